// SQL_MESSAGE of the driver: the client's database views. A request is the
// envelope (view id, session id) and sections up to 206: breaks and closes
// of other views, a view's definition, its parameters and a fetch. Views
// live per session under ids this process hands out; a fetch evaluates the
// view's pass once (drv_dbv_eval.cpp) and sends its rows in batches of
// reduced rows, 221 while more follow and 222 with the last. Faults can be
// injected for the client's tests through VDBDRV_DBV_FAULT.
#include "drv_dbv.h"
#include "al_byteorder.h"

#include "al_log.h"
#include "al_strm.h"
#include "ipc.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Section codes of requests and replies.
enum : int {
    S_TABLES = 170, S_OUTCOLS = 171, S_INCOLS = 172, S_WHERE = 173, S_HAVING = 174, S_HOSTVAR = 175,
    S_ORDERBY = 176, S_GROUPBY = 177, S_END_QUERY = 178, S_QUERY_TBL = 179, S_MAP_IN_OUT = 181,
    S_SUBQ_VAR = 182, S_QID = 183, S_RDS_FULL = 184,
    R_QUERY = 200, R_HVARS = 201, R_INCOLS = 202, R_FETCH = 203, R_BREAK = 204, R_CLOSE = 205,
    R_END = 206, R_COMPNR = 207, R_NR_ROWS = 208, R_PREPARED = 209, R_SUBQ_RESULT = 210,
    R_ALLOWED = 211, R_TIMEOUT = 215,
    A_DD_MISSING = 220, A_CONT = 221, A_END = 222, A_ERROR = 229,
};

// Bounds that no real request comes near: a list or block beyond them is
// not followed (the request is malformed).
constexpr int32_t MAX_IDS = 1 << 16;
constexpr int32_t MAX_BLOCK = 1 << 26;
constexpr int MAX_DEPTH = 200;
constexpr int32_t MAX_TEXT = 65535;
// What is left of a request that cannot be followed is drained until the
// pipe stays quiet this long.
constexpr int DRAIN_QUIET_MS = 100;
constexpr int DEFAULT_BATCH = 100;

std::map<int32_t, std::map<int32_t, DbvView>> views;  // by session, by view id
int32_t next_view_id = 1;

// ---- Faults for the client's tests ----------------------------------------------------

struct Fault {
    bool die = false, error = false, missing = false, badrds = false;
    int delay_ms = 0;
};

const Fault &fault()
{
    static Fault f = [] {
        Fault r;
        const char *e = std::getenv("VDBDRV_DBV_FAULT");
        std::string v = e ? e : "";
        r.die = v == "die";
        r.error = v == "error";
        r.missing = v == "missing";
        r.badrds = v == "badrds";
        if (v.rfind("delay=", 0) == 0)
            r.delay_ms = std::max(0, std::atoi(v.c_str() + 6));
        return r;
    }();
    return f;
}

int batch_size(const DbvView &v)
{
    static int env = [] {
        const char *e = std::getenv("VDBDRV_DBV_BATCH");
        int n = e ? std::atoi(e) : 0;
        return n > 0 ? n : DEFAULT_BATCH;
    }();
    int n = env;
    if (v.def && v.def->rds_full > 0)
        n = std::min(n, int(v.def->rds_full));
    return n;
}

// ---- Reading --------------------------------------------------------------------------

// A request being read: the stream and whether it still makes sense.
struct Reader {
    DrvIn &in;
    bool bad = false;
    std::string why;

    bool ok() const { return !bad && !in.broken; }
    void fail(const char *reason)
    {
        if (!bad)
            why = reason;
        bad = true;
    }
    int u8() { return ok() ? in.byte() : 0; }
    int u16() { return ok() ? uint16_t(in.shrt()) : 0; }
    int32_t s32() { return ok() ? in.lng() : 0; }
    std::string text()
    {
        if (!ok())
            return {};
        std::string t = in.text(MAX_TEXT);
        if (in.bad)
            fail("text too long");
        return t;
    }
};

struct ColDesc {
    uint8_t type;
    int size;
    int depth;
};

int col_bytes(const ColDesc &c)
{
    return c.size * std::max(1, c.depth);
}

// The value of an RDS column in its raw row form.
DbvValue value_of(const ColDesc &c, const uint8_t *p)
{
    DbvValue v;
    switch (c.type) {
    case 1: v.kind = DBV_LONG; v.l = p[0]; break;
    case 2: v.kind = DBV_LONG; v.l = be_get_s16(p); break;
    case 3:
        v.kind = DBV_LONG;
        v.l = be_get_s32(p);
        break;
    case 4: {
        float f;
        std::memcpy(&f, p, 4);
        v.kind = DBV_DOUBLE;
        v.d = f;
        break;
    }
    case 5:
        v.kind = DBV_DOUBLE;
        std::memcpy(&v.d, p, 8);
        break;
    default: {
        int n = col_bytes(c);
        v.kind = DBV_STRING;
        v.s.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), size_t(n)));
        break;
    }
    }
    return v;
}

// Rows of an RDS block's data: fixed rows when the size says so, reduced
// rows otherwise. false for data that does not follow either form.
bool decode_rows(const std::vector<uint8_t> &data, uint32_t rows, const std::vector<ColDesc> &cols,
                 std::vector<std::vector<DbvValue>> &out)
{
    std::vector<int> offsets;
    int row_len = 0;
    for (const ColDesc &c : cols) {
        if (c.type < 1 || c.type > 7 || c.size <= 0)
            return false;
        offsets.push_back(row_len);
        row_len += col_bytes(c);
    }
    if (cols.empty())
        return false;
    if (uint64_t(rows) * uint64_t(row_len) == data.size()) {
        for (uint32_t r = 0; r < rows; ++r) {
            std::vector<DbvValue> row;
            for (size_t i = 0; i < cols.size(); ++i)
                row.push_back(value_of(cols[i], data.data() + size_t(r) * size_t(row_len) + size_t(offsets[i])));
            out.push_back(std::move(row));
        }
        return true;
    }
    std::vector<uint8_t> prev(size_t(row_len), 0);
    std::vector<uint8_t> state(cols.size(), 0);
    size_t at = 0;
    auto get = [&](void *dst, size_t n) {
        if (at + n > data.size())
            return false;
        std::memcpy(dst, data.data() + at, n);
        at += n;
        return true;
    };
    for (uint32_t r = 0; r < rows; ++r) {
        uint8_t hdr[4];
        if (!get(hdr, 4))
            return false;
        for (size_t entries = 0;; ++entries) {
            uint8_t e[3];
            if (entries > cols.size() || !get(e, 3))
                return false;
            int col = be_get_u16(e);
            if (col < 1 || size_t(col) > cols.size())
                return false;
            if ((e[2] & 0x30) == 0x30)
                break;
            const ColDesc &c = cols[size_t(col - 1)];
            int max = col_bytes(c);
            if (e[2] & 1) {
                int len = max;
                if (c.type == 7) {
                    uint8_t l[2];
                    if (!get(l, 2))
                        return false;
                    len = be_get_u16(l);
                    if (len > max)
                        return false;
                }
                uint8_t *dst = prev.data() + offsets[size_t(col - 1)];
                if (!get(dst, size_t(len)))
                    return false;
                std::memset(dst + len, ' ', size_t(max - len));
            }
            state[size_t(col - 1)] = e[2] & 0x47;
            if (e[2] & 0x10)
                break;
        }
        std::vector<DbvValue> row;
        for (size_t i = 0; i < cols.size(); ++i)
            row.push_back(state[i] & 1 ? value_of(cols[i], prev.data() + offsets[i]) : DbvValue{});
        out.push_back(std::move(row));
    }
    return at == data.size();
}

// An RDS block: size, and when not 0 the row count and the data.
bool read_block(Reader &r, const std::vector<ColDesc> &cols, std::vector<std::vector<DbvValue>> &rows)
{
    int32_t size = r.s32();
    if (!r.ok())
        return false;
    if (size == 0)
        return true;
    if (size < 0 || size > MAX_BLOCK) {
        r.fail("RDS block of impossible size");
        return false;
    }
    auto count = uint32_t(r.s32());
    std::vector<uint8_t> data = r.in.bytes(size);
    if (!r.ok())
        return false;
    if (!decode_rows(data, count, cols, rows)) {
        r.fail("malformed RDS block");
        return false;
    }
    return true;
}

DbvValue read_value(Reader &r, int kind)
{
    DbvValue v;
    v.kind = kind;
    switch (kind) {
    case DBV_STRING: v.s = r.text(); break;
    case DBV_LONG: v.l = r.s32(); break;
    case DBV_DOUBLE: {
        uint8_t b[8] = {};
        if (r.ok())
            r.in.exact(b, 8);
        std::memcpy(&v.d, b, 8);  // least significant byte first, the host's own order
        v.digits = r.u8();
        v.rounding = r.u8();
        break;
    }
    case DBV_SET: {
        ColDesc c{uint8_t(r.u8()), r.u16(), 1};
        r.s32();  // the element count; the block says it again
        std::vector<std::vector<DbvValue>> rows;
        if (read_block(r, {c}, rows))
            for (auto &row : rows)
                v.elems.push_back(std::move(row[0]));
        break;
    }
    case DBV_NULL: break;
    default: r.fail("unknown value kind");
    }
    return v;
}

void read_query(Reader &r, DbvQuery &q, int depth, bool subquery);

void read_operand(Reader &r, int code, DbvNode &n, int depth)
{
    n.code = code;
    if (depth > MAX_DEPTH) {
        r.fail("condition nested too deep");
        return;
    }
    auto operand = [&]() {
        DbvNode k;
        read_operand(r, r.u8(), k, depth + 1);
        n.kids.push_back(std::move(k));
    };
    switch (code) {
    case DBV_STRING: case DBV_LONG: case DBV_DOUBLE: case DBV_SET: case DBV_NULL:
        n.value = read_value(r, code);
        break;
    case 40:
        n.table = r.u8();
        n.column = r.text();
        break;
    case 42:
        n.table = r.u8();
        n.column = r.text();
        n.func = r.u8();
        break;
    case 43: case 52: n.index = r.u8(); break;
    case 46: n.table = r.u8(); break;
    case 47: operand(); break;
    case 48:
        n.func = r.u8();
        if (n.func != 7 && n.func != 10) {
            n.table = r.u8();
            n.column = r.text();
        }
        n.subq = std::make_shared<DbvQuery>();
        read_query(r, *n.subq, depth + 1, true);
        break;
    case DBV_COMBINED: {
        int k = r.u8();
        for (int i = 0; i < k && r.ok(); ++i)
            operand();
        break;
    }
    case 165: n.index = r.u16(); break;
    case 150: case 151: case 152: case 153: case 154: case 155: case 156:
        operand();
        operand();
        break;
    case 157: operand(); break;
    case 158:
        for (int i = 0; i < 4 && r.ok(); ++i)
            operand();
        break;
    case 163: break;
    default: r.fail("unknown operand code");
    }
}

// A condition node whose code was read: a list (160 OR, 161 AND; the
// connector before every node that has a successor, 166 after the last)
// or a predicate with its two operands. A nested list of one node is that
// node followed by 166: after a node that has a successor such closings
// are passed over (the list cannot end there); after the last node the
// first 166 ends the list and the others close lists around it, which the
// caller passes over the same way.
void read_node(Reader &r, int code, DbvNode &n, int depth)
{
    n.code = code;
    if (depth > MAX_DEPTH) {
        r.fail("condition nested too deep");
        return;
    }
    if (code == 160 || code == 161) {
        for (;;) {
            DbvNode k;
            read_node(r, r.u8(), k, depth + 1);
            n.kids.push_back(std::move(k));
            if (!r.ok())
                return;
            int next = r.u8();
            while (next == 166 && r.ok())
                next = r.u8();
            if (next == code)
                continue;
            DbvNode last;
            read_node(r, next, last, depth + 1);
            n.kids.push_back(std::move(last));
            if (r.u8() != 166)
                r.fail("condition list without its end");
            return;
        }
    }
    if (code < 1 || code > 32) {
        r.fail("unknown predicate");
        return;
    }
    for (int i = 0; i < 2 && r.ok(); ++i) {
        DbvNode k;
        read_operand(r, r.u8(), k, depth + 1);
        n.kids.push_back(std::move(k));
    }
}

// A condition up to its closing 164. A list whose last node is a list of
// the same connector ends in two 166 that read as one longer list; the
// second is passed over here.
void read_condition(Reader &r, DbvNode &n, int depth)
{
    read_node(r, r.u8(), n, depth);
    int code = r.u8();
    while (code == 166 && r.ok())
        code = r.u8();
    if (code != 164)
        r.fail("condition without its end");
}

// The definition proper: where, group by, having, order by up to 178; a
// subquery's starts with its tables (179).
void read_query(Reader &r, DbvQuery &q, int depth, bool subquery)
{
    if (subquery) {
        if (r.u8() != S_QUERY_TBL) {
            r.fail("subquery without its tables");
            return;
        }
        int n = r.u8();
        for (int i = 0; i < n && r.ok(); ++i)
            q.tables.push_back(r.u8());
    }
    while (r.ok()) {
        int code = r.u8();
        switch (code) {
        case S_WHERE:
            q.has_where = true;
            read_condition(r, q.where, depth + 1);
            break;
        case S_GROUPBY: {
            int n = r.u8();
            for (int i = 0; i < n && r.ok(); ++i)
                q.group.push_back(r.u16());
            break;
        }
        case S_HAVING:
            q.has_having = true;
            read_condition(r, q.having, depth + 1);
            break;
        case S_ORDERBY: {
            int n = r.u8();
            for (int i = 0; i < n && r.ok(); ++i) {
                int col = r.u16();
                q.order.emplace_back(col, r.u8() != 0);
            }
            break;
        }
        case S_END_QUERY: return;
        default: r.fail("unknown query section"); return;
        }
    }
}

// The sections after 200, up to and including 178.
void read_definition(Reader &r, DbvDef &d)
{
    while (r.ok()) {
        int code = r.u8();
        switch (code) {
        case S_TABLES: {
            d.compnr = int16_t(r.u16());
            int n = r.u8();
            for (int i = 0; i < n && r.ok(); ++i) {
                char name8[8] = {};
                if (r.ok())
                    r.in.exact(name8, 8);
                DbvTable t;
                t.name.assign(name8, strnlen(name8, 8));
                while (!t.name.empty() && t.name.back() == ' ')
                    t.name.pop_back();
                t.order = r.u8();
                d.tables.push_back(std::move(t));
            }
            break;
        }
        case S_OUTCOLS: {
            int n = r.u16();
            for (int i = 0; i < n && r.ok(); ++i) {
                DbvOutcol c;
                c.func = r.u8();
                c.table = r.u8();
                c.column = r.text();
                c.rds_col = r.u16();
                c.type = uint8_t(r.u8());
                c.size = r.u16();
                c.depth = std::max(1, r.u16());
                d.outcols.push_back(std::move(c));
            }
            break;
        }
        case S_INCOLS: {
            int n = r.u16();
            for (int i = 0; i < n && r.ok(); ++i) {
                DbvIncol c;
                c.source_col = r.u16();
                c.type = uint8_t(r.u8());
                c.size = r.u16();
                c.depth = std::max(1, r.u16());
                d.incols.push_back(c);
            }
            break;
        }
        case S_MAP_IN_OUT: {
            int n = r.u16();
            for (int i = 0; i < n && r.ok(); ++i) {
                int a = r.u16();
                d.in_groups.emplace_back(a, r.u16());
            }
            break;
        }
        case S_HOSTVAR: d.nr_hostvars = r.u8(); break;
        case S_SUBQ_VAR: d.nr_subqs = r.u8(); break;
        case S_RDS_FULL: d.rds_full = r.s32(); break;
        case S_QID: d.qid = r.s32(); break;
        case S_WHERE: case S_GROUPBY: case S_HAVING: case S_ORDERBY: case S_END_QUERY: {
            // The definition proper: give the code back to read_query.
            DbvQuery &q = d.query;
            if (code == S_END_QUERY)
                return;
            if (code == S_WHERE) {
                q.has_where = true;
                read_condition(r, q.where, 1);
            } else if (code == S_HAVING) {
                q.has_having = true;
                read_condition(r, q.having, 1);
            } else if (code == S_GROUPBY) {
                int n = r.u8();
                for (int i = 0; i < n && r.ok(); ++i)
                    q.group.push_back(r.u16());
            } else {
                int n = r.u8();
                for (int i = 0; i < n && r.ok(); ++i) {
                    int col = r.u16();
                    q.order.emplace_back(col, r.u8() != 0);
                }
            }
            break;
        }
        default: r.fail("unknown definition section"); return;
        }
    }
}

// What a definition asks that this driver cannot serve: 0 or an error
// number with its message. Checked when it arrives, answered at the fetch.
int check_definition(const DbvDef &d, std::string &message)
{
    if (d.tables.empty()) {
        message = "database view without tables";
        return E_VDB_SQL;
    }
    if (d.outcols.empty()) {
        message = "database view without output columns";
        return E_VDB_SQL;
    }
    for (const DbvOutcol &c : d.outcols) {
        if (c.rds_col < 1 || c.rds_col > 4096 || c.type < 1 || c.type > 7 || c.size < 1 ||
            c.size * c.depth > RDS_MAX_ROW_BYTES) {
            message = "output column " + std::to_string(c.rds_col) + " has an impossible RDS layout";
            return E_VDB_SQL;
        }
        if (c.table > int(d.tables.size()) || (c.func == 0 && c.table == 0)) {
            message = "output column " + std::to_string(c.rds_col) + " names no table of the view";
            return E_VDB_SQL;
        }
        if (c.func > 10) {
            message = "unknown aggregate code " + std::to_string(c.func);
            return E_VDB_SQL;
        }
    }
    DbvRowLayout l = dbv_layout(d);
    if (l.length > RDS_MAX_ROW_BYTES) {
        message = "output row too long";
        return E_VDB_SQL;
    }
    for (auto [col, desc] : d.query.order)
        if (col < 1 || col > int(l.offsets.size())) {
            message = "ORDER BY of an unknown output column";
            return E_VDB_SQL;
        }
    for (int col : d.query.group)
        if (col < 1 || col > int(l.offsets.size())) {
            message = "GROUP BY of an unknown output column";
            return E_VDB_SQL;
        }
    return 0;
}

// Drains what is left of a request that cannot be followed, so that the
// next request starts in step.
void drain(DrvIn &in)
{
    int32_t buffered = in.s->read_count;
    if (buffered > 0)
        in.bytes(buffered);
    IpcConnection *c = ipc_connection(in.s);
    if (!c)
        return;
    uint8_t scratch[4096];
    pollfd p{c->read_fd, POLLIN, 0};
    while (poll(&p, 1, DRAIN_QUIET_MS) > 0 && (p.revents & POLLIN)) {
        ssize_t n = ::read(c->read_fd, scratch, sizeof scratch);
        if (n <= 0) {
            in.broken = true;
            return;
        }
    }
}

// ---- Answers ----------------------------------------------------------------------------

void put_error(DrvOut &out, int number, const std::string &message)
{
    out.byte(A_ERROR);
    out.lng(number);
    out.text(message);
}

// The reduced rows of one batch: the first row in full (every block can be
// read on its own), every other one as its changes against the row before.
std::vector<uint8_t> encode_rows(const DbvView &v, size_t from, size_t count, int32_t first_number)
{
    DbvRowLayout l = dbv_layout(*v.def);
    size_t ncols = l.offsets.size();
    std::vector<ColDesc> cols(ncols, ColDesc{1, 1, 1});
    for (const DbvOutcol &c : v.def->outcols)
        cols[size_t(c.rds_col - 1)] = ColDesc{c.type, c.size, c.depth};
    std::vector<uint8_t> data;
    auto be16 = [&](int x) { be_append16(data, uint16_t(x)); };
    for (size_t r = 0; r < count; ++r) {
        const std::vector<uint8_t> &row = v.rows[from + r];
        const std::vector<uint8_t> *prev = r > 0 ? &v.rows[from + r - 1] : nullptr;
        auto number = uint32_t(first_number + int32_t(r) + 1);
        for (int s = 24; s >= 0; s -= 8)
            data.push_back(uint8_t(number >> s));
        long last = -1;
        for (size_t i = 0; i < ncols; ++i) {
            const ColDesc &c = cols[i];
            int len = col_bytes(c);
            uint8_t st = row[size_t(l.length) + i];
            const uint8_t *value = row.data() + l.offsets[i];
            bool differs = !prev || st != (*prev)[size_t(l.length) + i] ||
                           ((st & 1) && std::memcmp(value, prev->data() + l.offsets[i], size_t(len)) != 0);
            if (!differs)
                continue;
            be16(int(i + 1));
            last = long(data.size());
            data.push_back(st);
            if (!(st & 1))
                continue;
            if (c.type == 7) {
                while (len > 0 && value[len - 1] == ' ')
                    --len;
                be16(len);
            }
            data.insert(data.end(), value, value + len);
        }
        if (last < 0) {
            be16(1);
            data.push_back(0x30);
        } else {
            data[size_t(last)] |= 0x10;
        }
    }
    return data;
}

// One reply section for a fetch of v.
void answer_fetch(const DbvHost &host, DbvView &v, DrvOut &out, Stream *out_stream)
{
    const Fault &f = fault();
    if (f.delay_ms > 0)
        usleep(useconds_t(f.delay_ms) * 1000);
    if (f.error) {
        put_error(out, E_VDB_SQL, "database view failed (injected fault)");
        return;
    }
    if (v.def_error != 0) {
        put_error(out, v.def_error, v.def_message);
        return;
    }
    if (f.missing && !v.missing_faked) {
        v.missing_faked = true;
        out.byte(A_DD_MISSING);
        out.lng(int32_t(v.def->tables.size()));
        for (const DbvTable &t : v.def->tables) {
            out.name8(t.name);
            out.shrt(v.compnr);
        }
        return;
    }
    if (!v.open) {
        std::vector<std::pair<std::string, int>> missing;
        std::string message;
        int rc = dbv_evaluate(host, v, &missing, &message);
        if (rc == E_VDB_NO_DD) {
            out.byte(A_DD_MISSING);
            out.lng(int32_t(missing.size()));
            for (const auto &[name, compnr] : missing) {
                out.name8(name);
                out.shrt(compnr);
            }
            return;
        }
        if (rc != 0) {
            // A lost database is logged once by the driver, not per view.
            if (rc != E_VDB_LOST_CONNECTION)
                log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "database view %d: %s", v.id, message.c_str());
            put_error(out, rc, message);
            return;
        }
        v.open = true;
        v.next = 0;
        v.sent = 0;
    }
    size_t left = v.rows.size() - v.next;
    size_t n = std::min(left, size_t(batch_size(v)));
    bool more = n < left;
    out.byte(more ? A_CONT : A_END);
    std::vector<uint8_t> data = encode_rows(v, v.next, n, v.sent);
    int32_t count = int32_t(n);
    if (f.badrds && !data.empty()) {
        // A row count the data does not hold, and a column the view lacks.
        count += 1;
        if (data.size() > 5)
            data[5] = 0xff;
    }
    out.lng(int32_t(data.size()));
    if (!data.empty()) {
        out.lng(count);
        out.raw(data.data(), data.size());
    }
    v.next += n;
    v.sent += int32_t(n);
    if (!more) {
        // The pass is over: the next fetch starts it again.
        v.open = false;
        v.rows.clear();
        v.rows.shrink_to_fit();
    }
    if (f.die) {
        // The connection ends half-way through the answer.
        size_t half = out.bytes.size() / 2;
        swrite_blok(out.bytes.data(), int32_t(half), out_stream);
        sflush(out_stream);
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "ending in the middle of a database view answer (injected fault)");
        std::_Exit(1);
    }
}

}  // namespace

void dbv_drop_session(int32_t session)
{
    views.erase(session);
}

void dbv_sql_message(DrvIn &in, DrvOut &out, Stream *out_stream,
                     const std::function<bool(int32_t, DbvHost *)> &host_of)
{
    int32_t view_id = in.lng();
    int32_t session = in.lng();
    if (in.broken)
        return;
    DbvHost host;
    bool known = host_of(session, &host);
    std::map<int32_t, DbvView> scratch;  // the views of an unknown session live only here
    std::map<int32_t, DbvView> &list = known ? views[session] : scratch;

    Reader r{in, false, {}};
    DbvView *view = nullptr;
    auto current = [&]() -> DbvView * {
        if (!view) {
            auto it = list.find(view_id);
            view = it == list.end() ? nullptr : &it->second;
        }
        return view;
    };
    // New parameters end the view's open pass: the next fetch starts anew.
    auto changed = [&](DbvView *v) {
        if (v) {
            v->open = false;
            v->rows.clear();
        }
    };
    bool fetch = false;
    bool unknown_view = false;
    for (bool end = false; !end && r.ok();) {
        int code = r.u8();
        if (!r.ok())
            break;
        switch (code) {
        case R_BREAK: case R_CLOSE: {
            int32_t n = r.s32();
            if (n < 0 || n > MAX_IDS) {
                r.fail("impossible number of view ids");
                break;
            }
            for (int32_t i = 0; i < n && r.ok(); ++i) {
                int32_t id = r.s32();
                auto it = list.find(id);
                if (it == list.end())
                    continue;
                if (code == R_BREAK) {
                    changed(&it->second);
                } else {
                    if (view == &it->second)
                        view = nullptr;
                    list.erase(it);
                }
            }
            break;
        }
        case R_QUERY: {
            auto def = std::make_shared<DbvDef>();
            read_definition(r, *def);
            if (!r.ok())
                break;
            if (view_id == 0)
                view_id = next_view_id++;
            DbvView &v = list[view_id];
            // A definition sent again keeps the parameters the client
            // already sent for this id (it sends only changed ones).
            DbvView fresh;
            fresh.hostvars = std::move(v.hostvars);
            fresh.subq_values = std::move(v.subq_values);
            fresh.input = std::move(v.input);
            fresh.row_limit = v.row_limit;
            v = std::move(fresh);
            v.id = view_id;
            v.def = def;
            v.compnr = def->compnr;
            v.def_error = check_definition(*def, v.def_message);
            view = &v;
            break;
        }
        case R_PREPARED:
            if (current())
                view->prepared = true;
            break;
        case R_NR_ROWS: {
            int32_t n = r.s32();
            if (current()) {
                view->row_limit = n;
                changed(view);
            }
            break;
        }
        case R_COMPNR: {
            int c = int16_t(r.u16());
            if (current()) {
                view->compnr = c;
                changed(view);
            }
            break;
        }
        case R_HVARS: case R_SUBQ_RESULT: {
            int n = r.u8();
            for (int i = 0; i < n && r.ok(); ++i) {
                int index = r.u8();
                DbvValue value = read_value(r, r.u8());
                if (current() && r.ok())
                    (code == R_HVARS ? view->hostvars : view->subq_values)[index] = std::move(value);
            }
            changed(current());
            break;
        }
        case R_TIMEOUT: {
            int32_t t = r.s32();
            if (current())
                view->timeout = t;
            break;
        }
        case R_INCOLS: {
            std::vector<ColDesc> cols;
            if (current() && view->def)
                for (const DbvIncol &c : view->def->incols)
                    cols.push_back(ColDesc{c.type, c.size, c.depth});
            if (cols.empty()) {
                // Input for a view this driver does not know: read past it.
                int32_t size = r.s32();
                if (size < 0 || size > MAX_BLOCK)
                    r.fail("RDS block of impossible size");
                else if (size > 0) {
                    r.s32();
                    r.in.bytes(size);
                }
                break;
            }
            std::vector<std::vector<DbvValue>> rows;
            if (read_block(r, cols, rows)) {
                view->input = rows.empty() ? std::vector<DbvValue>(cols.size()) : rows.back();
                changed(view);
            }
            break;
        }
        case R_ALLOWED: {
            int n = r.u16();
            std::vector<int> companies;
            for (int i = 0; i < n && r.ok(); ++i)
                companies.push_back(int16_t(r.u16()));
            if (current()) {
                view->allowed = std::move(companies);
                changed(view);
            }
            break;
        }
        case R_FETCH:
            fetch = true;
            if (!current())
                unknown_view = true;
            break;
        case R_END: end = true; break;
        default: r.fail("unknown request section"); break;
        }
    }
    if (in.broken)
        return;
    if (!r.ok()) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "database view request cannot be followed: %s", r.why.c_str());
        drain(in);
        if (in.broken)
            return;
        out.lng(view_id);
        put_error(out, E_VDB_SQL, "malformed database view request: " + r.why);
        return;
    }
    out.lng(view_id);
    if (!fetch)
        return;
    if (!known) {
        put_error(out, E_VDB_BAD_SESSION, "database view of an unknown session");
        return;
    }
    if (unknown_view || !current() || !view->def) {
        put_error(out, E_VDB_ILLEGAL_STATE, "database view " + std::to_string(view_id) +
                                                " is unknown: a fetch without its definition is not supported");
        return;
    }
    answer_fetch(host, *view, out, out_stream);
}
