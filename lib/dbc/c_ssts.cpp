// Table scans through SQL: every positioned read of a cursor (first, last,
// next, previous, greater, less, equal, current, plain, locked or delayed)
// is a small query over the cursor's current index, kept prepared in one of
// eight SQL handles of the cursor part, bound to the key values of the
// current or given row, executed for the cursor's company and fetched a set
// of rows at a time. A "next" or "previous" that follows a read of the same
// handle in the same direction takes the following row of the set already
// transferred instead of asking the driver again.
//
// The handles live in the scan block of the cursor's shared information,
// behind the position word and delayed-lock id that the row actions keep.
// The scan keeps its own direction word there: the row actions rewrite the
// position word after every action, and a set can only be continued when
// the direction of the previous read is still known.
#include "dbc.h"
#include "kss.h"
#include "al_byteorder.h"

#include "al_log.h"
#include "dd.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *SOURCE = "lib/dbc/c_ssts";

// Handle flags.
constexpr uint16_t H_PARSED = 0x01;
constexpr uint16_t H_BOUND = 0x02;
constexpr uint16_t H_EXECUTED = 0x04;
constexpr uint16_t H_FETCHED = 0x08;
constexpr uint16_t H_BROKEN = 0x10;
constexpr uint16_t H_CLOSED = 0x20;

// Scan flags, written whole when a read prepares its query.
constexpr uint16_t SF_EQUAL = 0x01;
constexpr uint16_t SF_ASC = 0x02;
constexpr uint16_t SF_DESC = 0x04;
constexpr uint16_t SF_RELATIVE = 0x08;
constexpr uint16_t SF_CLOSE = 0x10;  // set by others: close the handle after the read
constexpr uint16_t SF_CONTINUED = 0x20;

// Lock modes.
constexpr uint8_t LOCK_NONE = 1;
constexpr uint8_t LOCK_DELAYED = 2;
constexpr uint8_t LOCK_PHYSICAL = 4;

// Parameter shapes of a query text: the key alone; the key, then the key
// again with key 1 for the duplicates of the current row (next, previous);
// the key and key 1 (current).
constexpr uint8_t SHAPE_KEY = 0;
constexpr uint8_t SHAPE_OR = 1;
constexpr uint8_t SHAPE_AND = 2;

struct SstsHandle {
    QueryTop *top;
    int32_t error;      // of the last failed execution or fetch, 0 none
    uint16_t flags;     // H_*
    int16_t index;      // key number it was built for
    int16_t compnr;     // company it was executed for
    int16_t rows_left;  // of the current set
    int16_t set_rows;   // rows per set written into its text
    uint8_t shape;      // SHAPE_*
};

struct SstsBlock {
    uint8_t lock_mode;
    uint8_t in_use;         // slot of the last read
    uint16_t scan_flags;    // SF_*
    int16_t current_key;    // key number the current key buffer was taken with, 0 none
    SstsHandle handles[SSTS_SLOTS];
};

constexpr size_t BLOCK_OFFSET =
    (sizeof(DbcScanState) + alignof(SstsBlock) - 1) / alignof(SstsBlock) * alignof(SstsBlock);
static_assert(BLOCK_OFFSET + sizeof(SstsBlock) <= size_t(DBC_SCAN_STATE));

SstsBlock *block_of(DbcScanBlock *scan) { return reinterpret_cast<SstsBlock *>(scan->state + BLOCK_OFFSET); }
SstsBlock *block_of(const DbcCursorPart *part) { return block_of(part->shared->scan); }
DdTable *table_of(const DbcCursorPart *part) { return part->tis->info->table; }

// Kinds of positioned reads.
enum Read { R_FIRST, R_LAST, R_NEXT, R_PREV, R_GT, R_GE, R_EQ, R_CURR, R_LT, R_LE };

// The kind of a read code (plain, locked, delayed and internal variants),
// -1 for a code that is no positioned read.
int read_of(int action)
{
    if (action >= 1 && action <= 20)
        return (action - 1) / 2;
    if (action >= 31 && action <= 40)
        return action - 31;
    if (action >= 51 && action <= 60)
        return action - 51;
    return -1;
}

uint8_t lock_of(int action)
{
    if (action >= 2 && action <= 20 && action % 2 == 0)
        return LOCK_PHYSICAL;
    if (action >= 31 && action <= 40)
        return LOCK_DELAYED;
    return LOCK_NONE;
}

struct SlotInfo {
    const char *op;
    const char *dir;
    bool ordered;  // false: ordered only on a key with duplicates
};

constexpr SlotInfo SLOTS[SSTS_SLOTS] = {
    {"=", "ASC", false}, {"=", "ASC", false}, {">", "ASC", true},  {"<=", "DESC", true},
    {"<", "DESC", true}, {">=", "ASC", true}, {">", "ASC", true},  {"<", "DESC", true},
};

// word: the shared information's second 16-bit word (the length of the
// order's key, 0 until the order was changed).
int slot_of(int read, int word)
{
    switch (read) {
    case R_CURR: return 0;
    case R_EQ: return 1;
    case R_GT: return 2;
    case R_NEXT: return word == 0 ? 2 : 6;
    case R_LE: case R_LAST: return 3;
    case R_LT: return 4;
    case R_PREV: return word == 0 ? 4 : 7;
    default: return 5;  // R_GE, R_FIRST
    }
}

bool relative(int read) { return read == R_NEXT || read == R_PREV || read == R_CURR; }

uint8_t shape_of(const DdIndex *index, int read)
{
    if (!index->duplicates || !relative(read))
        return SHAPE_KEY;
    return read == R_CURR ? SHAPE_AND : SHAPE_OR;
}

// The plain columns of a key, composites expanded.
std::vector<DdColumn *> key_columns(const DdTable *table, int number)
{
    std::vector<DdColumn *> out(size_t(table->column_count) + 1, nullptr);
    if (list_index_columns(table, number, out.data()) == nullptr)
        return {};
    out.resize(size_t(get_nr_columns(out.data())));
    return out;
}

int key_missing()
{
    log_mesg(SOURCE, __LINE__, "Key desc", 0, "Get key desription failed");
    vdb_errno = E_VDB_ILLEGAL_STATE;
    return -1;
}

// The columns behind the parameters of a text, in their order.
std::vector<DdColumn *> param_columns(const DdTable *table, int key_number, uint8_t shape)
{
    std::vector<DdColumn *> key = key_columns(table, key_number);
    std::vector<DdColumn *> params = key;
    if (shape == SHAPE_OR)
        params.insert(params.end(), key.begin(), key.end());
    if (shape != SHAPE_KEY) {
        std::vector<DdColumn *> primary = key_columns(table, 1);
        params.insert(params.end(), primary.begin(), primary.end());
    }
    return params;
}

// ":n, " for count parameters from *next on, the last ", " left out.
void put_params(std::string &text, int count, int *next)
{
    for (int i = 0; i < count; ++i) {
        text += ':';
        text += std::to_string((*next)++);
        if (i + 1 < count)
            text += ", ";
    }
}

void put_order(std::string &text, const std::vector<DdColumn *> &columns, const char *dir)
{
    for (size_t i = 0; i < columns.size(); ++i) {
        text += " ";
        text += columns[i]->name;
        text += " ";
        text += dir;
        if (i + 1 < columns.size())
            text += ", ";
    }
}

// ---- Portable values ------------------------------------------------------------------------

template <typename U, typename F>
void put_le(unsigned char *p, F value)
{
    U v = std::bit_cast<U>(value);
    for (size_t i = 0; i < sizeof(U); ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// ---- Delivery of the fetched row ---------------------------------------------------------------

// The row buffer the current read delivers into. The query processor keeps
// the handle it was given at the first execution, so the handle names this
// record and the buffer is looked up at each delivery.
struct Delivery {
    unsigned char *row;
    int length;
};
Delivery delivery;

void *scan_crt_extvar(const char *, int kind, void *, int *out_size, long)
{
    if (kind != SQL_VAR_ROW)
        return nullptr;
    if (out_size != nullptr)
        *out_size = delivery.length;
    return &delivery;
}

void scan_put_extvar(void *handle, const void *value, int column_type, int length, const SqlTypeDetails *)
{
    auto *d = static_cast<Delivery *>(handle);
    if (d != &delivery || d->row == nullptr || value == nullptr || column_type != 0)
        return;
    int n = length > 0 ? std::min(length, d->length) : d->length;
    std::memcpy(d->row, value, size_t(n));
}

// ---- Handles ---------------------------------------------------------------------------------------

int break_handle(SstsHandle &h)
{
    int result = 0;
    if (h.top != nullptr && (h.flags & (H_EXECUTED | H_FETCHED)) && sql_break(h.top) < 0)
        result = -1;
    h.error = 0;
    h.rows_left = 0;
    h.flags = uint16_t((h.flags & ~(H_BOUND | H_EXECUTED | H_FETCHED)) | H_BROKEN);
    return result;
}

int close_handle(SstsHandle &h)
{
    int result = 0;
    if (h.top != nullptr && sql_close(h.top) < 0)
        result = -1;
    h = SstsHandle{};
    h.flags = H_CLOSED;
    return result;
}

int close_block(DbcScanBlock *scan)
{
    int result = 0;
    for (SstsHandle &h : block_of(scan)->handles) {
        if (h.top == nullptr)
            continue;
        int broken = break_handle(h);
        if (close_handle(h) < 0 || broken < 0)
            result = 1;
    }
    return result;
}


int set_rows_value;  // 0 until first asked

int current_set_rows()
{
    if (set_rows_value == 0)
        set_rows_value = vdb_info.ssts_set_rows >= 1 ? vdb_info.ssts_set_rows : 3;
    return set_rows_value;
}

// The current row's keys into the scan block: the order's key and key 1.
// Whether the order's key changed.
bool take_current(DbcCursorPart *part, const unsigned char *row)
{
    DbcSharedInfo *shared = part->shared;
    const DdTable *table = table_of(part);
    const DdIndex *key = key_desc(table, shared->key_number);
    const DdIndex *primary = key_desc(table, 1);
    SstsBlock *block = block_of(part);
    bool changed = true;
    if (key != nullptr) {
        std::vector<unsigned char> old(shared->scan->key_a, shared->scan->key_a + vdb_max_key_size_of_table(table));
        unsigned char *end = vdb_extract_key(shared->scan->key_a, row, key);
        changed = block->current_key != shared->key_number ||
                  std::memcmp(old.data(), shared->scan->key_a, size_t(end - shared->scan->key_a)) != 0;
        block->current_key = shared->key_number;
    }
    if (primary != nullptr)
        vdb_extract_key(shared->scan->key_b, row, primary);
    return changed;
}

} // namespace

// ---- Query text ---------------------------------------------------------------------------------------

// The text grows as it needs: a wide key of a long table name with its
// parameters, order and duplicate terms must never be cut off.
int mk_ssts_query(const DdTable *table, int key_number, int slot, int action, int rows, std::string *text)
{
    const DdIndex *index = table != nullptr ? key_desc(table, key_number) : nullptr;
    int read = read_of(action);
    if (index == nullptr || slot < 0 || slot >= SSTS_SLOTS || read < 0)
        return key_missing();
    std::vector<DdColumn *> key = key_columns(table, key_number);
    std::vector<DdColumn *> primary = key_columns(table, 1);
    if (key.empty() || (index->duplicates && primary.empty()))
        return key_missing();
    const SlotInfo &info = SLOTS[slot];
    const char *t = table->name;
    std::string q = std::string("SELECT ") + t + ".* ";
    q += std::string("WHERE ") + t + "._index" + std::to_string(key_number) + " " + info.op + " { ";
    int next = 1;
    put_params(q, int(key.size()), &next);
    q += " } ";
    switch (shape_of(index, read)) {
    case SHAPE_OR:
        q += std::string("OR ( ") + t + "._index" + std::to_string(key_number) + " = { ";
        put_params(q, int(key.size()), &next);
        q += std::string(" } AND ") + t + "._index1 " + info.op + " {";
        put_params(q, int(primary.size()), &next);
        q += " } ) ";
        break;
    case SHAPE_AND:
        q += std::string("AND ") + t + "._index1 " + info.op[0] + " { ";
        put_params(q, int(primary.size()), &next);
        q += " } ";
        break;
    default:
        break;
    }
    if (info.ordered || index->duplicates) {
        q += "ORDER BY ";
        put_order(q, key, info.dir);
        if (index->duplicates) {
            q += ", ";
            put_order(q, primary, info.dir);
        }
    }
    q += " AS SET WITH " + std::to_string(rows) + " ROWS";
    *text = std::move(q);
    return 0;
}

// ---- Key values ---------------------------------------------------------------------------------------

int ssts_fill_row(const DdTable *table, int key_number, unsigned char *row, int highest)
{
    if (table == nullptr || key_desc(table, key_number) == nullptr)
        return key_missing();
    for (const DdColumn *c : key_columns(table, key_number)) {
        unsigned char *p = row + c->offset;
        switch (c->type) {
        case DDT_BYTE:
        case DDT_ENUM:
            std::memset(p, highest ? 127 : 0, c->length);
            break;
        case DDT_SHORT:
            for (int e = 0; e + 1 < c->length; e += 2) {
                p[e] = highest ? 0x7F : 0x80;
                p[e + 1] = highest ? 0xFF : 0x00;
            }
            break;
        case DDT_LONG:
        case DDT_INT_8:
        case DDT_INT_U:
        case DDT_INT_V:
        case DDT_SET:
            for (int e = 0; e + 3 < c->length; e += 4)
                be_put32(p + e, highest ? 0x7FFFFFFFu : 0x80000000u);
            break;
        case DDT_INT_T:
            for (int e = 0; e + 3 < c->length; e += 4)
                be_put32(p + e, highest ? 3652059u : 0u);
            break;
        case DDT_FLOAT:
            for (int e = 0; e + 3 < c->length; e += 4)
                put_le<uint32_t>(p + e, highest ? 1.0000000331813535e32f : -1.0000000331813535e32f);
            break;
        case DDT_DOUBLE:
            for (int e = 0; e + 7 < c->length; e += 8)
                put_le<uint64_t>(p + e, highest ? 9.999999999999e+75 : -9.999999999999e+75);
            break;
        // The lowest and highest characters of the locale's collation: a
        // four-byte one is repeated as whole characters, blanks after.
        case DDT_STRING:
            KSSmbs_replicate(reinterpret_cast<char *>(p), highest ? KSS_1B_max() : KSS_1B_min(), size_t(c->length));
            break;
        case DDT_MSTRING:
            KSSmbs_replicate(reinterpret_cast<char *>(p), highest ? KSSmax() : KSSmin(), size_t(c->length));
            break;
        default:
            log_mesg(SOURCE, __LINE__, "Illegal type", 0, "Illegal column type %d specified for %s", c->type,
                     c->name);
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
    }
    return 0;
}

int ssts_err_analyse(int action, int error)
{
    if (error != E_VDB_NOREC)
        return error;
    bool positional = (action >= 1 && action <= 8) || (action >= 31 && action <= 34) || (action >= 51 && action <= 54);
    if (positional)
        return E_VDB_ENDFILE;
    if (action == 15 || action == 16 || action == 38 || action == 58)
        return E_VDB_NOCURR;
    return error;
}

// ---- A read --------------------------------------------------------------------------------------------

int get_sql_handle(DbcCursorPart *part, unsigned char *row, int action, bool *continued)
{
    *continued = false;
    int read = read_of(action);
    if (read < 0) {
        log_mesg(SOURCE, __LINE__, "Illegal q_type", 0, "Qtype (d) %d (o) %o\n", action, unsigned(action));
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    DbcSharedInfo *shared = part->shared;
    const DdTable *table = table_of(part);
    SstsBlock *block = block_of(part);
    int key_number = shared->key_number;
    const DdIndex *index = key_desc(table, key_number);
    if (index == nullptr)
        return key_missing();
    block->lock_mode = lock_of(action);
    int slot = slot_of(read, shared->key_length);
    SstsHandle &h = block->handles[slot];
    uint8_t shape = shape_of(index, read);

    if (read == R_FIRST || read == R_LAST) {
        if (ssts_fill_row(table, key_number, row, read == R_LAST) < 0)
            return -1;
    } else if (relative(read)) {
        // A set goes on only where the previous read of this very handle
        // left it, in the same direction: any other read in between moved
        // the current row.
        uint16_t dir = read == R_NEXT ? SF_ASC : SF_DESC;
        *continued = read != R_CURR && (h.flags & H_EXECUTED) && h.index == key_number && h.rows_left > 0 &&
                     h.error != E_VDB_LOCKED && block->in_use == slot && (block->scan_flags & dir) &&
                     h.shape == shape;
        if (!*continued) {
            if (block->current_key != key_number) {
                vdb_errno = E_VDB_NOCURR;
                return -1;
            }
            if (shape != SHAPE_KEY)
                vdb_fill_key(row, shared->scan->key_b, key_desc(table, 1));
            vdb_fill_key(row, shared->scan->key_a, index);
        }
    }

    if (h.top != nullptr && (h.index != key_number || h.shape != shape)) {
        // Built for another index, or with other parameters: the old query
        // goes, a new one is parsed.
        break_handle(h);
        close_handle(h);
    } else if (h.top != nullptr && !*continued && break_handle(h) < 0) {
        // The query processor no longer knows the query (all queries were
        // closed under the scan): it is parsed anew.
        close_handle(h);
    }
    h.index = int16_t(key_number);
    h.shape = shape;
    block->in_use = uint8_t(slot);
    uint16_t flags = block->scan_flags & SF_CLOSE;
    flags |= slot <= 1 ? SF_EQUAL : (std::strcmp(SLOTS[slot].dir, "ASC") == 0 ? SF_ASC : SF_DESC);
    if (relative(read))
        flags |= SF_RELATIVE;
    if (*continued)
        flags |= SF_CONTINUED;
    block->scan_flags = flags;
    return slot;
}

int dbc_bind_column(QueryTop *top, const char *name, const DdColumn *c, const unsigned char *p)
{
    switch (c->type) {
    case DDT_BYTE:
    case DDT_ENUM: {
        int32_t v = p[0];
        return sql_wh_bind(top, name, SQL_TYPE_LONG, 4, &v);
    }
    case DDT_SHORT: {
        int32_t v = be_get_s16(p);
        return sql_wh_bind(top, name, SQL_TYPE_LONG, 4, &v);
    }
    case DDT_LONG:
    case DDT_INT_T:
    case DDT_INT_8:
    case DDT_INT_U:
    case DDT_INT_V:
    case DDT_SET: {
        int32_t v = be_get_s32(p);
        return sql_wh_bind(top, name, SQL_TYPE_LONG, 4, &v);
    }
    case DDT_FLOAT:
    case DDT_DOUBLE: {
        double v = double_from_rds(p, c->type == DDT_FLOAT ? RDS_FLOAT : RDS_DOUBLE);
        return sql_wh_bind(top, name, SQL_TYPE_DOUBLE, 8, &v);
    }
    case DDT_STRING:
    case DDT_MSTRING:
        return sql_wh_bind(top, name, SQL_TYPE_STRING, c->length, p);
    default:
        return DBC_BIND_BAD_TYPE;
    }
}

int ssts_bind(DbcCursorPart *part, int slot, const unsigned char *row)
{
    SstsHandle &h = block_of(part)->handles[slot];
    const DdTable *table = table_of(part);
    std::vector<DdColumn *> params = param_columns(table, h.index, h.shape);
    for (size_t i = 0; i < params.size(); ++i) {
        const DdColumn *c = params[i];
        const unsigned char *p = row + c->offset;
        std::string name = std::to_string(i + 1);
        int r = dbc_bind_column(h.top, name.c_str(), c, p);
        if (r == DBC_BIND_BAD_TYPE) {
            log_mesg(SOURCE, __LINE__, "Illegal type", 0, "Unimplemented type %d in ssts_bind", c->type);
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        if (r < 0) {
            vdb_errno = E_VDB_QUERY;
            return -1;
        }
    }
    h.flags |= H_BOUND;
    return 0;
}

int ssts_execute(DbcCursorPart *part, int slot)
{
    SstsHandle &h = block_of(part)->handles[slot];
    if (h.flags & H_EXECUTED)
        return 0;
    int compnr = part->shared->compnr;
    if (sql_exec(h.top, compnr) < 0) {
        h.error = vdb_errno != 0 ? vdb_errno : E_VDB_QUERY;
        return -1;
    }
    h.flags |= H_EXECUTED;
    h.flags &= uint16_t(~H_BROKEN);
    h.compnr = int16_t(compnr);
    h.rows_left = h.set_rows;
    h.error = 0;
    return 0;
}

int ssts_fetch(DbcCursorPart *part, int slot)
{
    SstsHandle &h = block_of(part)->handles[slot];
    if (h.error != 0) {
        vdb_errno = h.error;
        return -1;
    }
    if (sql_fetch(h.top) < 0) {
        h.error = vdb_errno != 0 ? vdb_errno : E_VDB_NOREC;
        h.rows_left = 0;
        vdb_errno = h.error;
        return -1;
    }
    h.flags |= H_FETCHED;
    if (h.rows_left > 0)
        --h.rows_left;
    return 0;
}

namespace {

// Fetches the next row into row, locking it in the driver with the
// physical lock mode; a row gone meanwhile is passed over.
int fetch_row(DbcCursorPart *part, int slot, unsigned char *row)
{
    SstsBlock *block = block_of(part);
    SstsHandle &h = block->handles[slot];
    for (;;) {
        if (ssts_fetch(part, slot) < 0)
            return -1;
        if (block->lock_mode != LOCK_PHYSICAL || place_physic_lock(part, row) == 0)
            return 0;
        if (vdb_errno == E_VDB_NOREC)
            continue;
        int error = vdb_errno;
        break_handle(h);
        h.error = error;
        vdb_errno = error;
        return -1;
    }
}

int do_read(DbcCursorPart *part, unsigned char *row, int action)
{
    bool continued = false;
    int slot = get_sql_handle(part, row, action, &continued);
    if (slot < 0)
        return -1;
    SstsBlock *block = block_of(part);
    SstsHandle &h = block->handles[slot];
    DdTable *table = table_of(part);
    if (!(h.flags & H_PARSED)) {
        std::string text;
        int rows = current_set_rows();
        if (mk_ssts_query(table, h.index, slot, action, rows, &text) < 0)
            return -1;
        QueryTop *top = sql_parse(text.c_str(), part->tis->session->transaction, SQL_RUN_SILENT | SQL_RUN_NO_DELIVER);
        if (top == nullptr)
            return -1;
        h.top = top;
        h.flags = H_PARSED;
        h.set_rows = int16_t(rows);
        h.error = 0;
        h.rows_left = 0;
    }
    if (!(h.flags & H_BOUND) && ssts_bind(part, slot, row) < 0)
        return -1;
    delivery.row = row;
    delivery.length = table->row_length;
    int result = ssts_execute(part, slot);
    if (result == 0)
        result = fetch_row(part, slot, row);
    DbcScanState *state = dbc_scan_state(part->shared->scan);
    if (result == 0 && block->lock_mode != LOCK_NONE) {
        int id = put_dlock_row_fixed(part, row, state->dlock_id);
        if (id < 0) {
            std::fprintf(stderr, "put dlock failed (id %d)\n", state->dlock_id);
            result = -1;
        } else {
            put_dlock_in_row(table, row, id);
            state->dlock_id = id;
        }
    }
    if (result == 0)
        take_current(part, row);
    if (block->scan_flags & SF_CLOSE) {
        int error = vdb_errno;
        break_handle(h);
        close_handle(h);
        vdb_errno = error;
    }
    return result;
}

} // namespace

int ssts_read(DbcCursorPart *part, unsigned char *row, int action)
{
    if (part == nullptr || part->shared == nullptr || part->shared->scan == nullptr || row == nullptr) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    return do_read(part, row, action);
}

int ssts_call(int kind, unsigned char *row, int action, DbcCursorPart *part)
{
    if (kind == SSTS_WRITTEN) {
        if (part == nullptr || part->shared == nullptr || part->shared->scan == nullptr)
            return 0;
        // An updated row's keys are the current keys from now on.
        if ((action == DB_UPDATE || action == DB_UPDATE_DELAYED || action == DB_UPDATE_INT) && row != nullptr)
            take_current(part, row);
        // The set transferred before a change shows the rows as they were:
        // only an insert and the check of a changed row leave it to be
        // continued; after anything else the next read asks the driver
        // again, which first writes the transaction's buffered rows.
        if (action != DB_INSERT && action != DB_CHECK_ROW_CHANGED)
            block_of(part)->scan_flags &= SF_CLOSE;
        return 0;
    }
    if (kind != SSTS_READ)
        return 0;
    // The scan's own delivery, for this call only: the caller's callbacks
    // come back afterwards whatever happened.
    Delivery saved = delivery;
    SqlCallbacks scans = sql_callbacks();
    scans.crt_extvar = scan_crt_extvar;
    scans.put_extvar = scan_put_extvar;
    SqlCallbacks callers = sql_set_callbacks(scans);
    int result = ssts_read(part, row, action);
    int error = vdb_errno;
    sql_set_callbacks(callers);
    delivery = saved;
    if (result == 0)
        return 0;
    vdb_errno = ssts_err_analyse(action, error);
    return 1;
}

void vdb_set_ssts_curr_info(DbcCursorPart *part, const unsigned char *row)
{
    if (part == nullptr || part->shared == nullptr || part->shared->scan == nullptr || row == nullptr)
        return;
    take_current(part, row);
    // The row was not read through a scan: no set continues from it.
    block_of(part)->scan_flags &= SF_CLOSE;
}

int ssts_set_rows(int rows)
{
    int old = current_set_rows();
    // A set of no rows would never deliver one.
    if (rows >= 1)
        set_rows_value = rows;
    return old;
}

int break_all_sql_handle(DbcCursorPart *part)
{
    if (part == nullptr || part->shared == nullptr || part->shared->scan == nullptr)
        return 0;
    int result = 0;
    for (SstsHandle &h : block_of(part)->handles)
        if (h.top != nullptr && break_handle(h) < 0)
            result = 1;
    return result;
}

int close_all_sql_handle(DbcCursorPart *part)
{
    if (part == nullptr || part->shared == nullptr || part->shared->scan == nullptr)
        return 0;
    return close_block(part->shared->scan);
}

void ssts_scan_close(DbcScanBlock *scan)
{
    if (scan != nullptr)
        close_block(scan);
}
