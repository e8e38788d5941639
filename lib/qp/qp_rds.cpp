// Result data sets: storage of typed rows for the query processor. The data
// of a set is one byte address space: the first 64 KB in up to sixteen
// 4096-byte buffers recycled through a process-wide free list, the rest in an
// overflow file in the temporary directory, so small results never touch the
// disk. Sequential sets store each row as its difference from the previous
// one; fixed-row sets keep row n at n times the row length and can be sorted
// through an index of row numbers, with group functions folded in as rows
// arrive. The serialised block in which reduced rows travel is read here too,
// and every row that comes from a peer is checked before it is used.
#include "rds.h"
#include "al_textord.h"
#include "kss.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc.h"
#include "dd.h"
#include "qp.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// ---- Buffers and pools -------------------------------------------------------

unsigned char *free_bufs;  // linked through their first bytes

// Pops the head of the free list; the next pointer is copied out of the buffer's first bytes with
// memcpy. Only when the list is empty is a new RDS_BUF_SIZE buffer allocated, and that allocation
// may return null, which write_at reports as a failed write.
unsigned char *get_buf()
{
    if (free_bufs) {
        unsigned char *b = free_bufs;
        std::memcpy(&free_bufs, b, sizeof free_bufs);
        return b;
    }
    return static_cast<unsigned char *>(mal_allocater(RDS_BUF_SIZE, MAL_GROUP1));
}

// Pushes the buffer by storing the old head in its first bytes. Buffers are never handed back to
// the allocator, and their other bytes keep whatever the previous set left there.
void put_buf(unsigned char *b)
{
    std::memcpy(b, &free_bufs, sizeof free_bufs);
    free_bufs = b;
}

// Pool allocations come back zeroed; rds_open relies on this for empty buffer slots, a null
// overflow stream and zero counters, which it never sets itself.
void *pool_alloc(long pool, long size)
{
    return mal_allocater(size, MAL_FREEABLE | MAL_ZERO | MAL_BY_ID, pool);
}

// ---- Byte order of the column types ---------------------------------------------

float get_pfloat(const unsigned char *p)
{
    // Floats and doubles are stored least significant byte first, unlike the integer types, which
    // go through the big-endian helpers.
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return std::bit_cast<float>(bits);
}

double get_pdouble(const unsigned char *p)
{
    uint64_t bits = 0;
    // Walking from byte 7 down leaves byte 0 in the low bits, the same order put_pdouble writes.
    for (int i = 7; i >= 0; i--)
        bits = bits << 8 | p[i];
    return std::bit_cast<double>(bits);
}

void put_pfloat(unsigned char *p, float f)
{
    uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(bits >> (8 * i));
}

void put_pdouble(unsigned char *p, double d)
{
    uint64_t bits = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; i++)
        p[i] = uint8_t(bits >> (8 * i));
}

// Strings give 0 here; their size comes from the column definition instead, as make_rds_from_dd
// sets it.
int type_size(int type)
{
    switch (type) {
    case RDS_BYTE: return 1;
    case RDS_SHORT: return 2;
    case RDS_LONG: case RDS_FLOAT: return 4;
    case RDS_DOUBLE: return 8;
    default: return 0;
    }
}

// Bytes a column takes in a row: size 10 at depth 3 takes 30 bytes, and depth 0 counts as 1.
int col_bytes(const RdsColumn &c) { return int(c.size) * (c.depth ? c.depth : 1); }

// Status sets end each row with two bits per column rounded up to whole bytes: 5 columns need (5 +
// 3) / 4 = 2 bytes, 4 columns need 1.
int status_bytes(const Rds *rds) { return (rds->flags & RDS_STATUS) ? (rds->nr_cols + 3) / 4 : 0; }

// Status RDS: two bits per column; 0 is a present value so that a cleared
// row reads as all values present.
uint8_t state_code(uint8_t state)
{
    // The tests run in this order, so a state with several flags maps to the first that matches,
    // and one with none of the three becomes code 3, which reads back as RDS_ST_CLEAR.
    if (state & RDS_ST_VALUE) return 0;
    if (state & RDS_ST_NULL) return 1;
    if (state & RDS_ST_UNREF) return 2;
    return 3;
}

const uint8_t code_state[4] = {RDS_ST_VALUE, RDS_ST_NULL, RDS_ST_UNREF, RDS_ST_CLEAR};

uint8_t row_state(const Rds *rds, const unsigned char *row, int col)  // col from 0
{
    if (!(rds->flags & RDS_STATUS))
        return RDS_ST_VALUE;
    // The status bytes are the last status_bytes(rds) bytes of the row, behind all column data;
    // column 5 (from 0), for example, sits in status byte 1 at bits 2 and 3.
    const unsigned char *st = row + rds->row_len - status_bytes(rds);
    return code_state[(st[col / 4] >> (2 * (col % 4))) & 3];
}

void pack_states(Rds *rds, unsigned char *row)
{
    int n = status_bytes(rds);
    unsigned char *st = row + rds->row_len - n;
    // Cleared first because the codes are OR-ed into place.
    std::memset(st, 0, size_t(n));
    for (int i = 0; i < rds->nr_cols; i++)
        st[i / 4] |= uint8_t(state_code(rds->cols[i].state) << (2 * (i % 4)));
}

void unpack_states(Rds *rds, const unsigned char *row)
{
    // Overwrites every column's current state from the row; without RDS_STATUS every column
    // becomes a present value.
    for (int i = 0; i < rds->nr_cols; i++)
        rds->cols[i].state = row_state(rds, row, i);
}

// ---- The byte space: memory below 64 KB, the overflow file above --------------------

unsigned ovf_sequence;  // process-wide, in the file names in hexadecimal

// Mode "x+" creates the file only if the name is free, and the sequence number moves on with every
// try, so no name is tried twice in one process. On success the path is kept in the set's pool so
// drop_overflow_file can remove the file.
int open_overflow_file(Rds *rds)
{
    const char *tmp = get_vse_tmp();
    char path[1024];
    // Another process (or a file left behind) may hold a name: take the next.
    for (int tries = 0; tries < 4096; tries++) {
        std::snprintf(path, sizeof path, "%s/qp%06d.%x", tmp, int(getpid()), ovf_sequence++);
        // Cleared so the test below sees only what this open left in errno.
        errno = 0;
        Stream *s = sopen(path, "x+");
        if (s) {
            rds->ovf = s;
            rds->ovf_path = mal_strsave(path, MAL_FREEABLE | MAL_BY_ID, rds->pool);
            return 0;
        }
        // Only a name clash is retried, at most 4096 times; any other error gives up at once.
        if (errno != EEXIST)
            break;
    }
    // On failure path holds the last name tried, and the error is logged, set as the query error
    // and reported through sql_error.
    int err = errno;
    log_mesg(__FILE_NAME__, __LINE__, "open_overflow_file", 0, "Can't create overflow-file <%s>, errno %d", path,
             err);
    qpc_errno(E_VDB_SQL);
    sql_error("Can't open %s (error %d)", path, err);
    return -1;
}

void drop_overflow_file(Rds *rds)
{
    // The stream is closed before its file is removed.
    if (rds->ovf) {
        sclose(rds->ovf);
        rds->ovf = nullptr;
    }
    if (rds->ovf_path) {
        stream_unlink(rds->ovf_path);
        mal_free(rds->ovf_path);
        rds->ovf_path = nullptr;
    }
}

void release_storage(Rds *rds)
{
    // Buffers go to the process free list, not the allocator, and the set holds no buffer
    // afterwards.
    for (unsigned char *&b : rds->bufs)
        if (b) {
            put_buf(b);
            b = nullptr;
        }
    drop_overflow_file(rds);
}

int write_at(Rds *rds, int64_t off, const unsigned char *data, int64_t len)
{
    // A write may overwrite or extend the data but may not start beyond its end, so the byte space
    // has no gaps; off equal to tot_size appends.
    if (off > rds->tot_size) {
        qpdump(0, "W: Part of overflow skipped (tot %d offset %d)\n", int(rds->tot_size), int(off));
        return -1;
    }
    int64_t end = off + len;
    // The part below RDS_MEM_LIMIT is split at buffer edges: for off = RDS_BUF_SIZE - 10 and len
    // 30, ten bytes end buffer 0 and twenty start buffer 1. A buffer is taken only when first
    // touched.
    while (len > 0 && off < RDS_MEM_LIMIT) {
        int bi = int(off / RDS_BUF_SIZE);
        if (!rds->bufs[bi] && !(rds->bufs[bi] = get_buf()))
            return -1;
        int64_t n = std::min<int64_t>(len, RDS_BUF_SIZE - off % RDS_BUF_SIZE);
        std::memcpy(rds->bufs[bi] + off % RDS_BUF_SIZE, data, size_t(n));
        off += n;
        data += n;
        len -= n;
    }
    // Whatever lies at or beyond RDS_MEM_LIMIT goes to the overflow file at off - RDS_MEM_LIMIT,
    // and the file is opened on first need.
    if (len > 0) {
        if (!rds->ovf && open_overflow_file(rds) < 0)
            return -1;
        if (sseek(rds->ovf, off - RDS_MEM_LIMIT, SEEK_SET) < 0 || swrite_blok(data, int32_t(len), rds->ovf) != len) {
            sql_error("swrite error %d", errno);
            return -1;
        }
    }
    // tot_size grows only once the whole write succeeded, so bytes copied before a failure lie
    // outside the recorded data.
    rds->tot_size = std::max(rds->tot_size, end);
    return 0;
}

int read_at(Rds *rds, int64_t off, unsigned char *data, int64_t len)
{
    // The whole range must lie inside the written data; a read never returns part of a request.
    if (off + len > rds->tot_size || off < 0) {
        qpdump(0, "R: Part of overflow skipped (tot %d offset %d)\n", int(rds->tot_size), int(off));
        return -1;
    }
    while (len > 0 && off < RDS_MEM_LIMIT) {
        int bi = int(off / RDS_BUF_SIZE);
        int64_t n = std::min<int64_t>(len, RDS_BUF_SIZE - off % RDS_BUF_SIZE);
        // A buffer slot that is empty reads as zeros.
        if (rds->bufs[bi])
            std::memcpy(data, rds->bufs[bi] + off % RDS_BUF_SIZE, size_t(n));
        else
            std::memset(data, 0, size_t(n));
        off += n;
        data += n;
        len -= n;
    }
    if (len > 0) {
        if (!rds->ovf)
            return -1;
        // Writes to the overflow stream may still sit in its buffer, so a dirty stream is flushed
        // before seeking for a read.
        if ((rds->ovf->flags & S_DIRTY) && sflush(rds->ovf) != 0) {
            int err = errno;
            qpc_errno(err);
            qpc_errmsg("sflush error %d", err);
            return -1;
        }
        if (sseek(rds->ovf, off - RDS_MEM_LIMIT, SEEK_SET) < 0 || sread_blok(data, int32_t(len), rds->ovf) != len) {
            sql_error("sread error %d", errno);
            return -1;
        }
    }
    return 0;
}

// ---- Reduced rows ---------------------------------------------------------------------

// Bounded reading of encoded rows from memory or from the set's byte space.
struct Source {
    Rds *rds;                   // the byte space, when data is none
    const unsigned char *data;  // or memory
    // pos is the next byte to read and end the first byte that may not be read, both in the
    // coordinates of data or of the byte space.
    int64_t pos;
    int64_t end;

    int get(unsigned char *out, int64_t n)
    {
        // A read that would cross end fails without moving pos, so the caller can report where the
        // row broke.
        if (n < 0 || pos + n > end)
            return -1;
        if (data)
            std::memcpy(out, data + pos, size_t(n));
        else if (read_at(rds, pos, out, n) < 0)
            return -1;
        pos += n;
        return 0;
    }
};

// Sets the query error code and a message naming the byte position at which the row structure
// failed.
void bad_row(const char *why, int64_t pos)
{
    qpc_errno(E_VDB_SQL);
    qpc_errmsg("Corrupt RDS row at %ld: %s", long(pos), why);
}

// Expands one encoded row into row/states (which hold the previous row).
// With row none only the structure is checked.
int decode_row(Rds *rds, Source &src, unsigned char *row, uint8_t *states)
{
    // An encoded row is a four-byte row number, then three-byte entries (big-endian 1-based
    // column, state byte), each entry with a value followed by its bytes. The row number is only
    // skipped here.
    unsigned char hdr[4];
    if (src.get(hdr, 4) < 0) {
        bad_row("row number past the end", src.pos);
        return -1;
    }
    for (int entries = 0;; entries++) {
        unsigned char e[3];
        // At most nr_cols + 1 entries are read, which bounds the loop even when no entry carries
        // RDS_ST_LAST.
        if (entries > rds->nr_cols || src.get(e, 3) < 0) {
            bad_row("entry past the end", src.pos);
            return -1;
        }
        int col = be_get_u16(e);
        uint8_t st = e[2];
        if (col < 1 || col > rds->nr_cols) {
            qpdump(0, "RdsId out of range: %d (nr_cols %d)\n", col, rds->nr_cols);
            bad_row("column out of range", src.pos);
            return -1;
        }
        // A repeat entry stands for a row equal to the previous one. It is accepted only as the
        // first entry naming column 1, as rds_encode_row writes it, and leaves row and states
        // untouched.
        if ((st & RDS_ST_SAME) == RDS_ST_SAME) {
            if (col != 1 || entries != 0) {
                bad_row("misplaced repeat entry", src.pos);
                return -1;
            }
            return 0;
        }
        const RdsColumn &c = rds->cols[col - 1];
        int max = col_bytes(c);
        if (st & RDS_ST_VALUE) {
            // Fixed-width values carry all col_bytes of the column; an RDS_LSTRING value carries a
            // two-byte length first, which may not exceed the column width.
            int len = max;
            if (c.type == RDS_LSTRING) {
                unsigned char l[2];
                if (src.get(l, 2) < 0) {
                    bad_row("entry past the end", src.pos);
                    return -1;
                }
                len = be_get_u16(l);
                if (len > max) {
                    bad_row("value longer than its column", src.pos);
                    return -1;
                }
            }
            // Large enough for any value, since rds_open keeps every column inside a row of at
            // most RDS_MAX_ROW bytes; with row null the value lands here and is dropped.
            unsigned char scratch[RDS_MAX_ROW];
            unsigned char *dest = row ? row + c.offset : scratch;
            if (src.get(dest, len) < 0) {
                bad_row("value past the end", src.pos);
                return -1;
            }
            // Trimmed strings are padded back with blanks to the full column width.
            if (len < max)
                std::memset(dest + len, ' ', size_t(max - len));
        }
        // An entry without a value changes only the state; the row keeps its previous bytes for
        // that column.
        if (states)
            states[col - 1] = st & RDS_ST_MASK;
        if (st & RDS_ST_LAST)
            return 0;
    }
}

}  // namespace

// Column values ----------------------------------------------------------------------------

long long_from_rds(const void *value, int type)
{
    auto p = static_cast<const unsigned char *>(value);
    switch (type) {
    // BYTE is unsigned, SHORT and LONG are signed big-endian; floating values are truncated toward
    // zero by the conversion, and strings and unknown types give 0.
    case RDS_BYTE: return p[0];
    case RDS_SHORT: return be_get_s16(p);
    case RDS_LONG: return int32_t(be_get_u32(p));
    case RDS_FLOAT: return long(get_pfloat(p));
    case RDS_DOUBLE: return long(get_pdouble(p));
    default: return 0;
    }
}

double double_from_rds(const void *value, int type)
{
    auto p = static_cast<const unsigned char *>(value);
    switch (type) {
    case RDS_FLOAT: return get_pfloat(p);
    case RDS_DOUBLE: return get_pdouble(p);
    // Integer types are read as long and widened.
    default: return double(long_from_rds(value, type));
    }
}

static RdsColumn *rds_col(Rds *rds, int column)
{
    // Columns count from 1; a null set or a number outside 1..nr_cols gives a dump message and
    // null.
    if (!rds || column < 1 || column > rds->nr_cols) {
        qpdump(0, "RdsId out of range: %d (nr_cols %d)\n", column, rds ? rds->nr_cols : 0);
        return nullptr;
    }
    return &rds->cols[column - 1];
}

long long_from_rdscol(Rds *rds, const void *row, int column)
{
    RdsColumn *c = rds_col(rds, column);
    return c ? long_from_rds(static_cast<const unsigned char *>(row) + c->offset, c->type) : 0;
}

double double_from_rdscol(Rds *rds, const void *row, int column)
{
    RdsColumn *c = rds_col(rds, column);
    return c ? double_from_rds(static_cast<const unsigned char *>(row) + c->offset, c->type) : 0.0;
}

int long_to_rdscol(Rds *rds, void *row, int column, long value)
{
    RdsColumn *c = rds_col(rds, column);
    if (!c)
        return -1;
    unsigned char *p = static_cast<unsigned char *>(row) + c->offset;
    // The value is cut to the width of the column type with no range test, so 300 stored in a BYTE
    // column becomes 44. Strings and unknown types return -1 and leave the row unchanged.
    switch (c->type) {
    case RDS_BYTE: p[0] = uint8_t(value); return 0;
    case RDS_SHORT: be_put16(p, uint16_t(value)); return 0;
    case RDS_LONG: be_put32(p, uint32_t(value)); return 0;
    case RDS_FLOAT: put_pfloat(p, float(value)); return 0;
    case RDS_DOUBLE: put_pdouble(p, double(value)); return 0;
    default: return -1;
    }
}

int double_to_rdscol(Rds *rds, void *row, int column, double value)
{
    RdsColumn *c = rds_col(rds, column);
    if (!c)
        return -1;
    unsigned char *p = static_cast<unsigned char *>(row) + c->offset;
    switch (c->type) {
    case RDS_FLOAT: put_pfloat(p, float(value)); return 0;
    case RDS_DOUBLE: put_pdouble(p, value); return 0;
    // Integer columns get the value truncated toward zero through long_to_rdscol.
    default: return long_to_rdscol(rds, row, column, long(value));
    }
}

int rdscol_to_operand(Rds *rds, const void *row, int column, QpOperand *out)
{
    RdsColumn *c = rds_col(rds, column);
    // Qpc_top is required even for types that allocate nothing.
    if (!c || !out || !Qpc_top)
        return -1;
    const unsigned char *v = static_cast<const unsigned char *>(row) + c->offset;
    // The state used is the column's current state, as last set by rds_get_seq or a fixed read,
    // not the status bytes of row. A missing value becomes QpNullValue carrying the state itself
    // in v.l.
    if (!(c->state & RDS_ST_VALUE)) {
        out->kind = QpNullValue;
        out->v.l = c->state;
        return 0;
    }
    switch (c->type) {
    case RDS_BYTE: case RDS_SHORT: case RDS_LONG:
        out->kind = QpLong;
        // Integers are narrowed to 32 bits.
        out->v.l = int32_t(long_from_rds(v, c->type));
        return 0;
    case RDS_FLOAT: case RDS_DOUBLE: {
        // The double lives in the current query's pool and goes with that pool; diga and round are
        // set to -1.
        auto *d = static_cast<QpDoubleValue *>(qpc_alloc(Qpc_top, sizeof(QpDoubleValue)));
        if (!d)
            return -1;
        d->diga = -1;
        d->round = -1;
        d->value = double_from_rds(v, c->type);
        out->kind = QpDouble;
        out->v.d = d;
        return 0;
    }
    case RDS_STRING: case RDS_LSTRING: {
        // The whole column, padding included, is copied and zero-terminated, so a text of width n
        // takes n + 1 bytes.
        int len = col_bytes(*c);
        auto *text = static_cast<char *>(qpc_alloc(Qpc_top, len + 1));
        if (!text)
            return -1;
        std::memcpy(text, v, size_t(len));
        text[len] = '\0';
        out->kind = QpString;
        out->v.s = text;
        return 0;
    }
    default: return -1;
    }
}

int rdstype_to_qptype(int type)
{
    switch (type) {
    case RDS_BYTE: case RDS_SHORT: case RDS_LONG: return QpLong;
    case RDS_FLOAT: case RDS_DOUBLE: return QpDouble;
    case RDS_STRING: case RDS_LSTRING: return QpString;
    default: return -1;
    }
}

int make_rds_from_dd(const DdColumn *column, RdsColumn *out)
{
    if (!column || !out)
        return -1;
    RdsColumn c{};
    c.depth = column->depth ? column->depth : 1;
    c.state = RDS_ST_VALUE;
    c.last_state = RDS_ST_VALUE;
    switch (column->type) {
    case DDT_BYTE: case DDT_ENUM: c.type = RDS_BYTE; break;
    case DDT_SHORT: c.type = RDS_SHORT; break;
    case DDT_LONG: case DDT_INT_T: case DDT_INT_8: case DDT_INT_U: case DDT_INT_V: case DDT_SET:
        c.type = RDS_LONG;
        break;
    case DDT_FLOAT: c.type = RDS_FLOAT; break;
    case DDT_DOUBLE: c.type = RDS_DOUBLE; break;
    case DDT_STRING: case DDT_MSTRING: {
        // Width of one element: the domain's length when there is a domain, otherwise the column
        // length divided by its depth, e.g. length 30 at depth 3 gives 10.
        int len = column->domain ? column->domain->length : column->length / c.depth;
        c.size = uint16_t(len);
        // Arrays and strings of at most 8 bytes stay fixed-width; longer ones become RDS_LSTRING,
        // whose trailing blanks rds_encode_row drops.
        c.type = ((column->flags & COL_ARRAY) || len <= 8) ? RDS_STRING : RDS_LSTRING;
        *out = c;
        return 0;
    }
    default: return -1;
    }
    // The offset is left at 0; callers place the column themselves.
    c.size = uint16_t(type_size(c.type));
    *out = c;
    return 0;
}

// Opening and closing ----------------------------------------------------------------------

Rds *rds_open(int max_size, int row_len, int nr_cols, const RdsColumn *cols, long pool, int flags)
{
    // Both lengths are limited to RDS_MAX_ROW before any status bytes are added.
    if (max_size > RDS_MAX_ROW || row_len > RDS_MAX_ROW) {
        log_mesg(__FILE_NAME__, __LINE__, "rds", 0, "Rds size (%d,%d) exceeds internal limit (%d)\n", max_size,
                 row_len, RDS_MAX_ROW);
        return nullptr;
    }
    int kind = flags & RDS_KIND_BITS;
    // An unexpected kind is only reported, not refused.
    if (kind != RDS_REDUCED && kind != RDS_FIXED && kind != (RDS_FIXED | RDS_INDEXED))
        qpdump(0, "Illegal flag for RDS: %o (%o)\n", flags, kind);
    if (row_len < 0 || nr_cols < 0 || (nr_cols > 0 && !cols))
        return nullptr;
    for (int i = 0; i < nr_cols; i++) {
        int depth = cols[i].depth ? cols[i].depth : 1;
        // Every column must fit within row_len as given, so the status bytes added behind it never
        // overlap column data.
        if (cols[i].offset + int(cols[i].size) * depth > row_len) {
            qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
            return nullptr;
        }
    }
    // Without a pool the set reserves its own and frees it, together with the record, in
    // rds_close.
    bool own = pool == 0;
    if (own)
        pool = mal_reserve_id(MAL_ID_NONE, 1024);
    Rds *rds = static_cast<Rds *>(pool_alloc(pool, sizeof(Rds)));
    if (!rds) {
        if (own)
            mal_free_id(pool);
        return nullptr;
    }
    rds->pool = pool;
    rds->flags = flags | (own ? RDS_OWN_POOL : 0);
    rds->nr_cols = nr_cols;
    rds->max_size = max_size;
    // Status sets get their state bytes behind the caller's row: 6 columns add 2 bytes.
    rds->row_len = row_len + ((flags & RDS_STATUS) ? (nr_cols + 3) / 4 : 0);
    rds->cols = static_cast<RdsColumn *>(pool_alloc(pool, long(sizeof(RdsColumn)) * (nr_cols + 1)));
    rds->prev = static_cast<unsigned char *>(pool_alloc(pool, rds->row_len + 1));
    rds->rprev = static_cast<unsigned char *>(pool_alloc(pool, rds->row_len + 1));
    rds->rstate = static_cast<uint8_t *>(pool_alloc(pool, nr_cols + 1));
    if (!rds->cols || !rds->prev || !rds->rprev || !rds->rstate) {
        rds_close(rds);
        return nullptr;
    }
    for (int i = 0; i < nr_cols; i++) {
        rds->cols[i] = cols[i];
        if (!rds->cols[i].depth)
            rds->cols[i].depth = 1;
        rds->cols[i].state = RDS_ST_VALUE;
        rds->cols[i].last_state = RDS_ST_VALUE;
    }
    if (flags & RDS_INDEXED) {
        // The index starts with room for RDS_INDEX_STEP row numbers; grow_index extends it as rows
        // are inserted.
        rds->idx = static_cast<int32_t *>(pool_alloc(pool, RDS_INDEX_STEP * long(sizeof(int32_t))));
        if (!rds->idx) {
            rds_close(rds);
            return nullptr;
        }
        rds->tot_idx = RDS_INDEX_STEP;
    }
    // Sets sharing a pool are linked to the current query so rds_reset_all and rds_close_all reach
    // them; own-pool sets stay unlinked.
    if (!own && Qpc_top) {
        rds->next = Qpc_top->rds;
        Qpc_top->rds = rds;
    }
    return rds;
}

Rds *rds_open_set(int elem_len, int kind_or_type, int flags)
{
    // Bit 1 of flags means kind_or_type already is an RDS type; otherwise only QpString, QpLong
    // and QpDouble map to RDS types and anything else is refused.
    int type = kind_or_type;
    if (!(flags & 1))
        type = kind_or_type == QpString ? RDS_STRING : kind_or_type == QpLong ? RDS_LONG
             : kind_or_type == QpDouble ? RDS_DOUBLE : 0;
    if (type < RDS_BYTE || type > RDS_LSTRING)
        return nullptr;
    RdsColumn c{};
    c.type = uint8_t(type);
    c.size = uint16_t((type == RDS_STRING || type == RDS_LSTRING) ? elem_len : type_size(type));
    c.depth = 1;
    // Bit 2 makes the set resettable; without it the set is RDS_CONST and rds_reset keeps it
    // unless forced.
    int rflags = (flags & 2) ? RDS_FIXED : (RDS_FIXED | RDS_CONST);
    // Indexed unless bit 1 is set and bit 4 is clear; an indexed set compares its rows by their
    // one column, ascending.
    bool indexed = !((flags & 1) && !(flags & 4));
    if (indexed)
        rflags |= RDS_INDEXED;
    // A set of a query lives and dies with the query's pool.
    Rds *rds = rds_open(c.size, c.size, 1, &c, Qpc_top ? Qpc_top->mal_id : 0, rflags);
    if (rds && indexed) {
        int16_t one = 1;
        rds_set_index(rds, 1, &one);
    }
    return rds;
}

Rds *rds_open_update_actions(DdTable *table, RdsColMap **map, int *count)
{
    if (!table)
        return nullptr;
    std::vector<DdColumn *> sorted(size_t(table->column_count) + 1);
    sort_columns_by_offset(table, sorted.data());
    // Three leading LONG columns at offsets 0, 4 and 8 come before the table's columns, so the
    // first table column becomes set column 4.
    std::vector<RdsColumn> cols(3);
    std::vector<DdColumn *> used;
    int off = 0;
    for (RdsColumn &c : cols) {
        c.type = RDS_LONG;
        c.size = 4;
        c.depth = 1;
        c.offset = uint16_t(off);
        off += 4;
    }
    // sorted ends at a null pointer, the spare slot of the zero-filled vector. Composite,
    // not-stored and parent columns are skipped, as are types make_rds_from_dd refuses.
    for (DdColumn **p = sorted.data(); *p; p++) {
        DdColumn *d = *p;
        if (d->type == DDT_COMPOSITE || (d->flags & COL_NOT_STORED) || d->children)
            continue;
        RdsColumn c{};
        if (make_rds_from_dd(d, &c) < 0)
            continue;
        c.offset = uint16_t(off);
        off += col_bytes(c);
        cols.push_back(c);
        used.push_back(d);
    }
    // The columns sit back to back, so the row is exactly as long as their total; a table whose
    // columns exceed RDS_MAX_ROW gets no set.
    Rds *rds = rds_open(off, off, int(cols.size()), cols.data(), 0, RDS_REDUCED);
    if (!rds)
        return nullptr;
    // One spare, zeroed entry ends the map; entry i ties table column used[i] to set column i + 4.
    RdsColMap *m = static_cast<RdsColMap *>(pool_alloc(rds->pool, long(sizeof(RdsColMap)) * long(used.size() + 1)));
    if (!m) {
        rds_close(rds);
        return nullptr;
    }
    for (size_t i = 0; i < used.size(); i++)
        m[i] = {used[i], int(i) + 4};
    if (map)
        *map = m;
    if (count)
        *count = int(used.size());
    return rds;
}

Rds *rds_open_refcount_actions(DdTable *table)
{
    if (!table)
        return nullptr;
    std::vector<DdColumn *> keys(size_t(table->column_count) + 1);
    // Key columns come null-terminated from list_index_columns; one key of a type make_rds_from_dd
    // refuses makes the whole set fail.
    if (!list_index_columns(table, 1, keys.data()))
        return nullptr;
    std::vector<RdsColumn> cols;
    int off = 0;
    for (DdColumn **p = keys.data(); *p; p++) {
        RdsColumn c{};
        if (make_rds_from_dd(*p, &c) < 0)
            return nullptr;
        c.offset = uint16_t(off);
        off += col_bytes(c);
        cols.push_back(c);
    }
    int nkeys = int(cols.size());
    // Two LONG counters follow the keys, as columns nkeys + 1 and nkeys + 2.
    for (int i = 0; i < 2; i++) {
        RdsColumn c{};
        c.type = RDS_LONG;
        c.size = 4;
        c.depth = 1;
        c.offset = uint16_t(off);
        off += 4;
        cols.push_back(c);
    }
    Rds *rds = rds_open(off, off, int(cols.size()), cols.data(), 0, RDS_FIXED | RDS_INDEXED);
    if (!rds)
        return nullptr;
    // Rows are grouped by every key column, ascending, and rds_put_group folds the two counters
    // with REFCNTD and REFCNTU.
    std::vector<int16_t> g;
    for (int i = 1; i <= nkeys; i++)
        g.push_back(int16_t(i));
    RdsGroupFunc f[2] = {{int16_t(nkeys + 1), RDS_FN_REFCNTD}, {int16_t(nkeys + 2), RDS_FN_REFCNTU}};
    if (rds_set_group(rds, nkeys, g.data(), 2, f) < 0) {
        rds_close(rds);
        return nullptr;
    }
    return rds;
}

int rds_set_index(Rds *rds, int nr_cols, const int16_t *cols)
{
    if (!rds || nr_cols < 0)
        return -1;
    int16_t *copy = nullptr;
    if (nr_cols > 0) {
        copy = static_cast<int16_t *>(pool_alloc(rds->pool, long(sizeof(int16_t)) * nr_cols));
        if (!copy)
            return -1;
        for (int i = 0; i < nr_cols; i++) {
            // Numbers count from 1 and may be negative for descending order (see rds_compare_col);
            // 0 or a magnitude above nr_cols refuses the whole list and keeps the old one. An
            // empty list clears the index columns.
            if (cols[i] == 0 || std::abs(cols[i]) > rds->nr_cols) {
                qpdump(0, "RdsId out of range: %d (nr_cols %d)\n", cols[i], rds->nr_cols);
                mal_free(copy);
                return -1;
            }
            copy[i] = cols[i];
        }
    }
    if (rds->idx_cols)
        mal_free(rds->idx_cols);
    rds->idx_cols = copy;
    rds->nr_idx_cols = nr_cols;
    return 0;
}

int rds_set_group(Rds *rds, int nr_cols, const int16_t *cols, int nr_funcs, const RdsGroupFunc *funcs)
{
    // Groups need an indexed set; the group columns become the index columns, and g->cols shares
    // that same array.
    if (!rds || !(rds->flags & RDS_INDEXED) || rds_set_index(rds, nr_cols, cols) < 0)
        return -1;
    auto *g = static_cast<RdsGroup *>(pool_alloc(rds->pool, sizeof(RdsGroup)));
    // One extra zeroed slot follows the functions.
    auto *f = static_cast<RdsGroupFunc *>(pool_alloc(rds->pool, long(sizeof(RdsGroupFunc)) * (nr_funcs + 1)));
    if (!g || !f)
        return -1;
    for (int i = 0; i < nr_funcs; i++) {
        if (funcs[i].column < 1 || funcs[i].column > rds->nr_cols) {
            qpdump(0, "RdsId out of range: %d (nr_cols %d)\n", funcs[i].column, rds->nr_cols);
            return -1;
        }
        f[i] = funcs[i];
    }
    g->nr_cols = nr_cols;
    g->cols = rds->idx_cols;
    g->nr_funcs = nr_funcs;
    g->funcs = f;
    rds->group = g;
    return 0;
}

int rds_func_from_dbv(int code)
{
    // DBV codes 8 and 9 and anything outside 0..10 give 0.
    static const int map[] = {0, RDS_FN_MIN, RDS_FN_MAX, RDS_FN_SUM_LONG, RDS_FN_SUM_DBL, RDS_FN_AVG_LONG,
                              RDS_FN_AVG_DBL, RDS_FN_COUNT, 0, 0, RDS_FN_EXISTS};
    return code >= 0 && code <= 10 ? map[code] : 0;
}

const char *rds_func_name(int function)
{
    static const char *const names[] = {"MIN", "MAX", "COUNT", "SUM(long)", "AVG(long)",
                                        "SUM(dbl)", "AVG(dbl)", "REFCNTD", "REFCNTU"};
    // The name is picked by function - 1, so the table follows the numeric order of the function
    // codes 1 to 9.
    return function >= 1 && function <= 9 ? names[function - 1] : "Unknown RDS function";
}

static void clear_counts(Rds *rds)
{
    // With rows_since_reset at 0 and every last state a present value, the next reduced row is
    // written in full.
    rds->tot_entry = 0;
    rds->next_row = 0;
    rds->tot_size = 0;
    rds->wpos = 0;
    rds->rpos = 0;
    rds->rrow = 0;
    rds->rows_since_reset = 0;
    for (int i = 0; i < rds->nr_cols; i++)
        rds->cols[i].last_state = RDS_ST_VALUE;
}

int rds_reset(Rds *rds, int force)
{
    if (!rds)
        return -1;
    // Const sets survive a plain reset; force clears them too.
    if ((rds->flags & RDS_CONST) && !force)
        return 0;
    // A set that never stored anything is left alone.
    if (rds->tot_entry == 0 && rds->tot_size == 0 && !rds->ovf)
        return 0;
    // Only the data goes: columns, index array and group setup stay, so the set can be refilled at
    // once.
    release_storage(rds);
    clear_counts(rds);
    return 0;
}

int rds_reset_all(Rds *first)
{
    for (Rds *r = first; r; r = r->next)
        rds_reset(r, 0);
    return 0;
}

int rds_close(Rds *rds)
{
    if (!rds)
        return -1;
    release_storage(rds);
    clear_counts(rds);
    // Only an own pool is freed; a set in a shared pool keeps its record, arrays and list link
    // until that pool goes.
    if (rds->flags & RDS_OWN_POOL)
        mal_free_id(rds->pool);  // the record itself lives in that pool
    return 0;
}

int rds_close_all(Rds *first)
{
    for (Rds *r = first; r;) {
        // next is read first because closing an own-pool set frees the record.
        Rds *next = r->next;
        rds_close(r);
        r = next;
    }
    return 0;
}

int rds_close_all_non_const(Rds *first)
{
    for (Rds *r = first; r;) {
        Rds *next = r->next;
        if (!(r->flags & RDS_CONST))
            rds_close(r);
        r = next;
    }
    return 0;
}

// Writing ---------------------------------------------------------------------------------

int rds_encode_row(Rds *rds, const void *rowp, int row_number, unsigned char *out, int capacity)
{
    // Row numbers are stored plus one, so row 0 is written as 1. The result is the encoded length,
    // or -1 as soon as out would exceed capacity.
    auto row = static_cast<const unsigned char *>(rowp);
    int n = 0;
    auto room = [&](int k) { return n + k <= capacity; };
    if (!room(4))
        return -1;
    be_put32(out, uint32_t(row_number) + 1);
    n = 4;
    int last = -1;  // where the state byte of the last entry is
    // The first row since a reset writes every column, so a reader starting from zeros rebuilds it
    // completely.
    bool first = rds->rows_since_reset == 0;
    for (int i = 0; i < rds->nr_cols; i++) {
        const RdsColumn &c = rds->cols[i];
        uint8_t st = c.state & RDS_ST_MASK;
        int len = col_bytes(c);
        // A column is written when its state changed or, for a present value, its bytes differ
        // from the writer's previous row; an unchanged column costs nothing.
        bool differs = first || st != c.last_state ||
                       ((st & RDS_ST_VALUE) && std::memcmp(row + c.offset, rds->prev + c.offset, size_t(len)) != 0);
        if (!differs)
            continue;
        if (!room(3))
            return -1;
        be_put16(out + n, uint16_t(i + 1));
        out[n + 2] = st;
        last = n + 2;
        n += 3;
        if (st & RDS_ST_VALUE) {
            if (c.type == RDS_LSTRING) {
                // RDS_LSTRING values lose trailing blanks and carry their length: "ab" in a
                // width-10 column takes 2 + 2 bytes instead of 10.
                while (len > 0 && row[c.offset + len - 1] == ' ')
                    len--;
                if (!room(2))
                    return -1;
                be_put16(out + n, uint16_t(len));
                n += 2;
            }
            if (!room(len))
                return -1;
            std::memcpy(out + n, row + c.offset, size_t(len));
            n += len;
        }
    }
    // A row equal to the previous one becomes the single repeat entry on column 1 (bytes 0, 1,
    // RDS_ST_SAME); otherwise the last entry gets RDS_ST_LAST. A LONG change in one of three
    // columns gives 4 + 3 + 4 = 11 bytes.
    if (last < 0) {
        if (!room(3))
            return -1;
        out[n] = 0;
        out[n + 1] = 1;
        out[n + 2] = RDS_ST_SAME;
        n += 3;
    } else {
        out[last] |= RDS_ST_LAST;
    }
    return n;
}

static int put_reduced(Rds *rds, const unsigned char *row)
{
    // Worst case per column: 3 entry bytes, 2 length bytes and the value; the 3 added below cover
    // a repeat entry.
    int cap = 4;
    for (int i = 0; i < rds->nr_cols; i++)
        cap += 5 + col_bytes(rds->cols[i]);
    std::vector<unsigned char> out(size_t(cap) + 3);
    int n = rds_encode_row(rds, row, rds->next_row, out.data(), int(out.size()));
    if (n < 0 || write_at(rds, rds->wpos, out.data(), n) < 0)
        return -1;
    rds->wpos += n;
    // The previous row and last states move on only after the row is stored, so a failed write
    // leaves the next row encoded against the same reference.
    std::memcpy(rds->prev, row, size_t(rds->row_len));
    for (int i = 0; i < rds->nr_cols; i++)
        rds->cols[i].last_state = rds->cols[i].state & RDS_ST_MASK;
    rds->rows_since_reset++;
    rds->next_row++;
    rds->tot_entry++;
    return 0;
}

static int write_fixed(Rds *rds, int row_number, const unsigned char *row)
{
    // Row n lives at n * row_len.
    if (!(rds->flags & RDS_STATUS))
        return write_at(rds, int64_t(row_number) * rds->row_len, row, rds->row_len);
    // The caller's row is copied so its status bytes can be filled from the column states without
    // changing it.
    std::vector<unsigned char> copy(row, row + rds->row_len);
    pack_states(rds, copy.data());
    return write_at(rds, int64_t(row_number) * rds->row_len, copy.data(), rds->row_len);
}

static int grow_index(Rds *rds)
{
    // Grows only when full, by RDS_INDEX_STEP entries, so there is always room for one more
    // insert.
    if (rds->tot_entry < rds->tot_idx)
        return 0;
    auto *grown = static_cast<int32_t *>(
        mal_realloc(rds->idx, long(sizeof(int32_t)) * (rds->tot_idx + RDS_INDEX_STEP)));
    if (!grown)
        return -1;
    rds->idx = grown;
    rds->tot_idx += RDS_INDEX_STEP;
    return 0;
}

int rds_put_idx(Rds *rds, const void *rowp, int position, int replace)
{
    if (!rds || !rds->idx)
        return -1;
    auto row = static_cast<const unsigned char *>(rowp);
    // Replace overwrites in place the stored row behind that index position; its row number and
    // place in the index stay.
    if (replace) {
        if (position < 1 || position > rds->tot_entry)
            return -1;
        return write_fixed(rds, rds->idx[position - 1], row);
    }
    if (position < 1 || position > rds->tot_entry + 1) {
        qpdump(0, "InsIdx too large (rds->tot_entry %d ins_idx %d)\n", rds->tot_entry, position);
        return -1;
    }
    // Insertion stores the row physically at next_row and shifts the index: with 3 entries and
    // position 2, entries 2 and 3 move to 3 and 4, and entry 2 then names the new row. Position
    // tot_entry + 1 appends.
    if (grow_index(rds) < 0 || write_fixed(rds, rds->next_row, row) < 0)
        return -1;
    std::memmove(rds->idx + position, rds->idx + position - 1, sizeof(int32_t) * size_t(rds->tot_entry - position + 1));
    rds->idx[position - 1] = rds->next_row;
    rds->next_row++;
    rds->tot_entry++;
    return 0;
}

int rds_put_seq(Rds *rds, const void *rowp)
{
    if (!rds || !rowp)
        return -1;
    auto row = static_cast<const unsigned char *>(rowp);
    // Reduced sets store the row as a delta, indexed sets append it at the end of the index, and
    // plain fixed sets store it as row next_row.
    if (rds->flags & RDS_REDUCED)
        return put_reduced(rds, row);
    if (rds->idx)
        return rds_put_idx(rds, row, rds->tot_entry + 1, 0);
    if (write_fixed(rds, rds->next_row, row) < 0)
        return -1;
    rds->next_row++;
    rds->tot_entry++;
    return 0;
}

// Reading ---------------------------------------------------------------------------------

static int read_raw(Rds *rds, int row_number, unsigned char *buffer)
{
    // A raw read leaves the column states alone; sort and search compare the stored status bytes
    // directly.
    return read_at(rds, int64_t(row_number) * rds->row_len, buffer, rds->row_len);
}

static int read_fixed(Rds *rds, int row_number, unsigned char *buffer)
{
    if (read_raw(rds, row_number, buffer) < 0)
        return -1;
    // Loads the row's states into the columns, where rdscol_to_operand reads them.
    unpack_states(rds, buffer);
    return 0;
}

int rds_get_idx(Rds *rds, void *buffer, int position)
{
    if (!rds || !buffer || position < 1 || position > rds->tot_entry || (rds->flags & RDS_REDUCED))
        return -1;
    // Positions count from 1; with an index, position p reads row idx[p - 1], otherwise row p - 1.
    int row_number = rds->idx ? rds->idx[position - 1] : position - 1;
    return read_fixed(rds, row_number, static_cast<unsigned char *>(buffer));
}

int rds_start_get_seq(Rds *rds)
{
    if (!rds)
        return -1;
    rds->rpos = 0;
    rds->rrow = 0;
    return 0;
}

// True for a null set and once every row has been read.
int rds_get_eos(Rds *rds) { return !rds || rds->rrow >= rds->tot_entry; }

int rds_get_seq(Rds *rds, void *buffer)
{
    if (!rds || !buffer)
        return -1;
    // 1 signals the end, apart from -1 for an error.
    if (rds->rrow >= rds->tot_entry)
        return 1;
    if (!(rds->flags & RDS_REDUCED)) {
        // Fixed sets are read in index order when they have an index.
        if (rds_get_idx(rds, buffer, rds->rrow + 1) < 0)
            return -1;
        rds->rrow++;
        return 0;
    }
    // The reader keeps its own previous row: rows may still be appended
    // while the set is read, and the writer's previous row must stay its own.
    if (rds->rrow == 0) {
        // The first row carries every column, so these zeros only remain in columns whose first
        // state has no value.
        std::memset(rds->rprev, 0, size_t(rds->row_len));
        std::memset(rds->rstate, RDS_ST_VALUE, size_t(rds->nr_cols));
    }
    // Reading may go up to tot_size, so rows appended after reading began are reached too.
    Source src{rds, nullptr, rds->rpos, rds->tot_size};
    if (decode_row(rds, src, rds->rprev, rds->rstate) < 0)
        return -1;
    std::memcpy(buffer, rds->rprev, size_t(rds->row_len));
    for (int i = 0; i < rds->nr_cols; i++)
        rds->cols[i].state = rds->rstate[i];
    // rpos moves only after a row decoded completely; after a corrupt row the reader stays at its
    // start.
    rds->rpos = src.pos;
    rds->rrow++;
    return 0;
}

// Searching and sorting ---------------------------------------------------------------------

// Texts of a set compare as the client's expressions compare them: by the
// locale's collation, up to their zero byte, the shorter padded with blanks.
static int str_compare(const unsigned char *a, const unsigned char *b, int n)
{
    auto *ta = reinterpret_cast<const char *>(a);
    auto *tb = reinterpret_cast<const char *>(b);
    // Both lengths are bounded by the column width n, so a text filling the column without a zero
    // byte still stops at its end.
    return KSSmbs_strcmp_with_padding(ta, text_length(ta, size_t(n)), tb, text_length(tb, size_t(n)));
}

int rds_compare_col(Rds *rds, int column, const void *row1, const void *row2)
{
    // A negative column means descending order: sign flips every result. Column -2 holding 3 and 5
    // gives 1, so the row with 5 comes first.
    int sign = column < 0 ? -1 : 1;
    RdsColumn *c = rds_col(rds, column * sign);
    if (!c)
        return 0;
    auto a = static_cast<const unsigned char *>(row1) + c->offset;
    auto b = static_cast<const unsigned char *>(row2) + c->offset;
    if (rds->flags & RDS_STATUS) {
        int i = column * sign - 1;
        uint8_t s1 = row_state(rds, static_cast<const unsigned char *>(row1), i);
        uint8_t s2 = row_state(rds, static_cast<const unsigned char *>(row2), i);
        // With status bytes, rows whose states differ are ordered by the numeric state flags; two
        // rows without a value compare equal.
        if (s1 != s2)
            return sign * (s1 < s2 ? -1 : 1);
        if (s1 != RDS_ST_VALUE)
            return 0;
    }
    int r;
    switch (c->type) {
    case RDS_BYTE: case RDS_SHORT: case RDS_LONG: {
        long x = long_from_rds(a, c->type), y = long_from_rds(b, c->type);
        r = x < y ? -1 : x > y;
        break;
    }
    case RDS_FLOAT: case RDS_DOUBLE: {
        double x = double_from_rds(a, c->type), y = double_from_rds(b, c->type);
        r = x < y ? -1 : x > y;
        break;
    }
    case RDS_STRING: case RDS_LSTRING: r = str_compare(a, b, col_bytes(*c)); break;
    default:
        sql_error("Unknown type %d in rds_compare_col", c->type);
        return 0;
    }
    return sign * r;
}

int rds_compare(Rds *rds, const void *row1, const void *row2)
{
    // Index columns are tried in order and the first difference decides; with no index columns all
    // rows compare equal.
    for (int i = 0; i < rds->nr_idx_cols; i++)
        if (int r = rds_compare_col(rds, rds->idx_cols[i], row1, row2))
            return r;
    return 0;
}

int rds_sort(Rds *rds)
{
    if (!rds || !rds->idx || (rds->flags & RDS_REDUCED))
        return -1;
    std::vector<unsigned char> a(size_t(rds->row_len)), b(size_t(rds->row_len));
    bool failed = false;
    // Each comparison reads both rows from the byte space, possibly from the overflow file.
    auto before = [&](int32_t r1, int32_t r2) {
        // After a failure the comparator answers false throughout, which keeps it a valid ordering
        // for stable_sort; the index is then left as it was.
        if (failed)
            return false;
        // Row numbers must be below tot_entry; fixed sets number their rows 0..tot_entry - 1
        // because next_row and tot_entry move together.
        if (r1 >= rds->tot_entry || r2 >= rds->tot_entry) {
            if (r1 >= rds->tot_entry)
                qpdump(0, "Arg1 (%d) > rds->tot_idx (%d)\n", r1, rds->tot_entry);
            else
                qpdump(0, "Arg2 (%d) > rds->tot_idx (%d)\n", r2, rds->tot_entry);
            failed = true;
            return false;
        }
        if (read_raw(rds, r1, a.data()) < 0 || read_raw(rds, r2, b.data()) < 0) {
            failed = true;
            return false;
        }
        return rds_compare(rds, a.data(), b.data()) < 0;
    };
    std::vector<int32_t> order(rds->idx, rds->idx + rds->tot_entry);
    // stable_sort keeps equal rows in their current index order.
    std::stable_sort(order.begin(), order.end(), before);
    if (failed)
        return -1;
    // The index is replaced only once the sort finished without error.
    std::copy(order.begin(), order.end(), rds->idx);
    return 0;
}

// mode 0: any equal row; 1: past the last equal row; 2: before the first.
static int search(Rds *rds, const void *row, int *position, int mode)
{
    if (!rds || !rds->idx || (rds->flags & RDS_REDUCED))
        return -1;
    std::vector<unsigned char> probe(size_t(rds->row_len));
    // The states of the row searched for are the column states, as for a
    // write; the probes are compared as stored and must not disturb them.
    std::vector<unsigned char> packed;
    if (rds->flags & RDS_STATUS) {
        packed.assign(static_cast<const unsigned char *>(row), static_cast<const unsigned char *>(row) + rds->row_len);
        pack_states(rds, packed.data());
        row = packed.data();
    }
    // Binary search over index positions 1..tot_entry; the index must already follow rds_compare
    // order. With keys 1, 3, 3, 5, looking for 3 ends at position 2 in mode 2 and position 4 in
    // mode 1; looking for 4 ends at position 4 and returns 0.
    int lo = 1, hi = rds->tot_entry;
    bool found = false;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (read_raw(rds, rds->idx[mid - 1], probe.data()) < 0)
            return -1;
        int c = rds_compare(rds, row, probe.data());
        if (c == 0) {
            found = true;
            if (mode == 0) {
                *position = mid;
                return 1;
            }
        }
        // Mode 1 keeps going right past equal rows and mode 2 left, so lo ends at the insertion
        // point each mode wants.
        if (c > 0 || (c == 0 && mode == 1))
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    *position = lo;
    // When nothing is found, *position is where the row would be inserted.
    return found ? 1 : 0;
}

// position must not be null here.
int rds_stat_srch(Rds *rds, const void *row, int *position) { return search(rds, row, position, 0); }

int rds_srch(Rds *rds, const void *row, int *position)
{
    int pos = 0;
    int r = search(rds, row, &pos, 0);
    // Unlike rds_stat_srch, position may be null.
    if (position)
        *position = pos;
    return r;
}

int rds_put_unique(Rds *rds, const void *row)
{
    int pos = 0;
    int r = search(rds, row, &pos, 0);
    // An existing equal row is not inserted again, and that case also returns 0.
    if (r != 0)
        return r < 0 ? -1 : 0;
    return rds_put_idx(rds, row, pos, 0);
}

int rds_put_order(Rds *rds, const void *row)
{
    int pos = 0;
    // Inserts after the rows that compare equal, so equal rows keep their arrival order;
    // rds_put_first inserts before them.
    return search(rds, row, &pos, 1) < 0 ? -1 : rds_put_idx(rds, row, pos, 0);
}

int rds_put_first(Rds *rds, const void *row)
{
    int pos = 0;
    return search(rds, row, &pos, 2) < 0 ? -1 : rds_put_idx(rds, row, pos, 0);
}

// Groups ----------------------------------------------------------------------------------

static long refcnt_start(int bits, int one, long value)
{
    // bits is one field masked from the action and one is its unit (1 for the low three bits, 8
    // for the next three). From the incoming value v a group starts at 2v, -2v or 2v + 1; any
    // other field value starts it at 0.
    if (bits == one) return 2 * value;
    if (bits == 2 * one) return -2 * value;
    if (bits == 3 * one) return 2 * value + 1;
    return 0;
}

static long refcnt_update(int bits, int one, long stored)
{
    // An existing count gains 2, loses 2 or becomes 1; other field values keep it. Action 0x11,
    // for example, adds 2 through REFCNTD (bits 1) and subtracts 2 through REFCNTU (bits 0x10 = 2
    // * 8).
    if (bits == one) return stored + 2;
    if (bits == 2 * one) return stored - 2;
    if (bits == 3 * one) return 1;
    return stored;
}

// Folds the incoming row into the stored one; 1 when something changed.
static int upd_group(Rds *rds, unsigned char *stored, const unsigned char *in, int action, bool fresh)
{
    // fresh means stored is a copy of in that starts a new group.
    int changed = 0;
    for (int i = 0; i < rds->group->nr_funcs; i++) {
        const RdsGroupFunc &f = rds->group->funcs[i];
        const RdsColumn &c = rds->cols[f.column - 1];
        bool text = c.type == RDS_STRING || c.type == RDS_LSTRING;
        // Function codes outside RDS_FN_MIN..RDS_FN_REFCNTU and unknown column types refuse the
        // row, and text columns allow only MIN and MAX; stored may already hold changes from
        // earlier functions, but rds_put_group then writes nothing.
        if (f.function < RDS_FN_MIN || f.function > RDS_FN_REFCNTU) {
            sql_error("Illegal function in upd_group (%d)", f.function);
            return -1;
        }
        if (text && f.function != RDS_FN_MIN && f.function != RDS_FN_MAX) {
            qpdump(0, "Illegal function for strings\n");
            return -1;
        }
        if (!text && (c.type < RDS_BYTE || c.type > RDS_DOUBLE)) {
            sql_error("Illegal type in upd_group (%d)", c.type);
            return -1;
        }
        long old = long_from_rdscol(rds, stored, f.column);
        long inl = long_from_rdscol(rds, in, f.column);
        switch (f.function) {
        case RDS_FN_MIN: case RDS_FN_MAX:
            // For a fresh group the copied value already is the minimum or maximum.
            if (!fresh) {
                // Compared with the positive column number, so ascending, whatever the direction
                // of the index.
                int cmp = rds_compare_col(rds, f.column, in, stored);
                if ((f.function == RDS_FN_MIN && cmp < 0) || (f.function == RDS_FN_MAX && cmp > 0)) {
                    std::memcpy(stored + c.offset, in + c.offset, size_t(col_bytes(c)));
                    changed = 1;
                }
            }
            break;
        case RDS_FN_COUNT:
            // COUNT starts at 1 and adds one per row.
            long_to_rdscol(rds, stored, f.column, fresh ? 1 : old + 1);
            changed = 1;
            break;
        case RDS_FN_SUM_LONG: case RDS_FN_AVG_LONG:
            // Sums and averages add the incoming value to a running total, and a fresh group keeps
            // its own value; adding zero is not counted as a change.
            if (!fresh && inl != 0) {
                long_to_rdscol(rds, stored, f.column, old + inl);
                changed = 1;
            }
            break;
        case RDS_FN_SUM_DBL: case RDS_FN_AVG_DBL: {
            double ind = double_from_rdscol(rds, in, f.column);
            if (!fresh && ind != 0) {
                double_to_rdscol(rds, stored, f.column, double_from_rdscol(rds, stored, f.column) + ind);
                changed = 1;
            }
            break;
        }
        case RDS_FN_REFCNTD:
            long_to_rdscol(rds, stored, f.column, fresh ? refcnt_start(action & 7, 1, inl)
                                                         : refcnt_update(action & 7, 1, old));
            changed = 1;
            break;
        case RDS_FN_REFCNTU:
            long_to_rdscol(rds, stored, f.column, fresh ? refcnt_start(action & 0x38, 8, inl)
                                                         : refcnt_update(action & 0x38, 8, old));
            changed = 1;
            break;
        }
    }
    return changed;
}

int rds_put_group(Rds *rds, const void *rowp, int action)
{
    if (!rds || !rds->group || !rds->idx)
        return -1;
    auto in = static_cast<const unsigned char *>(rowp);
    std::vector<unsigned char> row(size_t(rds->row_len));
    int pos = 1;
    // With no group columns all rows form one group, held at position 1 once the set has a row.
    int found = rds->tot_entry > 0 ? 1 : 0;
    // Otherwise the group is found by searching on the index columns, which are the group columns.
    if (rds->group->nr_cols > 0 && (found = rds_stat_srch(rds, in, &pos)) < 0)
        return -1;
    if (found) {
        // rds_get_idx also loads the stored row's column states, so the rewrite packs back those
        // states and not the caller's.
        if (rds_get_idx(rds, row.data(), pos) < 0)
            return -1;
        int changed = upd_group(rds, row.data(), in, action, false);
        if (changed < 0)
            return -1;
        return changed ? rds_put_idx(rds, row.data(), pos, 1) : 0;
    }
    // A new group starts as a copy of the incoming row and goes where the search left pos, keeping
    // the index in order.
    std::memcpy(row.data(), in, row.size());
    if (upd_group(rds, row.data(), in, action, true) < 0)
        return -1;
    return rds_put_idx(rds, row.data(), pos, 0);
}

// Sizes -------------------------------------------------------------------------------------

int rds_size_of_row(Rds *rds) { return rds ? rds->row_len : 0; }

int rds_full_default()
{
    static int value;
    // Computed on the first call: RDS_FULL if positive, then vdb_info.rds_full if positive, else
    // 5. The result is always positive, so the environment is read only once.
    if (value == 0) {
        const char *env = std::getenv("RDS_FULL");
        int n = env ? std::atoi(env) : 0;
        value = n > 0 ? n : vdb_info.rds_full > 0 ? vdb_info.rds_full : 5;
        if (QP_DBG)
            qpdump(0, "RDS_FULL: %d\n", value);
    }
    return value;
}

int rds_full(Rds *rds, int n)
{
    if (!rds)
        return 0;
    // A positive n overrides the default; the set is full once it holds that many rows.
    return rds->tot_entry >= (n > 0 ? n : rds_full_default());
}

// Blocks ---------------------------------------------------------------------------------------

int rds_scan_reduced(Rds *rds, RdsRowFn function, void *context)
{
    if (!rds || !(rds->flags & RDS_REDUCED) || !function)
        return -1;
    // The whole byte space is copied into memory for the walk.
    std::vector<unsigned char> data(size_t(rds->tot_size));
    if (rds->tot_size > 0 && read_at(rds, 0, data.data(), rds->tot_size) < 0)
        return -1;
    // The structure was checked when the rows came in; the walk checks it
    // again so that it never reads past the data.
    Source src{rds, data.data(), 0, rds->tot_size};
    std::vector<RdsEntry> entries;
    while (src.pos < src.end) {
        int64_t start = src.pos;
        // Decoding with no row only finds where the row ends; the loop below walks the same bytes
        // again to build the entries.
        if (decode_row(rds, src, nullptr, nullptr) < 0)
            return -1;
        entries.clear();
        const unsigned char *p = data.data() + start;
        const unsigned char *end = data.data() + src.pos;
        // The row number is as stored, one above the writer's row number.
        int row_number = int(be_get_u32(p));
        for (p += 4; p < end;) {
            RdsEntry e{be_get_u16(p), p[2], nullptr, 0};
            p += 3;
            // Repeat entries and entries without a value keep a null value and length 0;
            // RDS_LSTRING entries report the trimmed length, and values are not padded.
            if ((e.state & RDS_ST_SAME) != RDS_ST_SAME && (e.state & RDS_ST_VALUE)) {
                const RdsColumn &c = rds->cols[e.column - 1];
                e.length = col_bytes(c);
                if (c.type == RDS_LSTRING) {
                    e.length = be_get_u16(p);
                    p += 2;
                }
                e.value = p;
                p += e.length;
            }
            entries.push_back(e);
        }
        // The entries and their values point into local vectors and stay valid only during the
        // call.
        function(context, row_number, entries.data(), int(entries.size()));
    }
    return 0;
}

int rds_write_block(Rds *rds, Stream *stream)
{
    if (!rds || !stream)
        return -1;
    // A block is a 32-bit size, then, if nonzero, a 32-bit row count and the raw bytes in pieces
    // of RDS_BLOCK_PIECE; an empty set writes the size alone. Fixed sets send their rows as
    // stored, status bytes included.
    if (w_long(stream, int32_t(rds->tot_size)) < 0)
        return -1;
    if (rds->tot_size == 0)
        return 0;
    if (w_long(stream, rds->tot_entry) < 0)
        return -1;
    unsigned char piece[RDS_BLOCK_PIECE];
    for (int64_t off = 0; off < rds->tot_size;) {
        int64_t n = std::min<int64_t>(RDS_BLOCK_PIECE, rds->tot_size - off);
        if (read_at(rds, off, piece, n) < 0 || swrite_blok(piece, int32_t(n), stream) != n)
            return -1;
        off += n;
    }
    return 0;
}

// Checks the structure of every row of a block and its row count.
static int check_block(Rds *rds, const unsigned char *data, int64_t size, uint32_t rows)
{
    if (!(rds->flags & RDS_REDUCED)) {
        // Fixed rows need size to be exactly rows times the row length: 3 rows of 12 bytes need
        // 36.
        if (rds->row_len == 0 || size != int64_t(rows) * rds->row_len) {
            bad_row("block size does not match its rows", 0);
            return -1;
        }
        return 0;
    }
    Source src{rds, data, 0, size};
    uint32_t n = 0;
    while (src.pos < size) {
        if (decode_row(rds, src, nullptr, nullptr) < 0)
            return -1;
        // Counting stops once there are more rows than announced, so an understated count fails
        // without walking the rest.
        if (++n > rows)
            break;
    }
    // Both the count and the end must match, so trailing partial data fails as well.
    if (n != rows || src.pos != size) {
        bad_row("row count does not match the block", src.pos);
        return -1;
    }
    return 0;
}

static int append_block(Rds *rds, const unsigned char *data, int64_t size, uint32_t rows)
{
    if (check_block(rds, data, size, rows) < 0)
        return -1;
    // Reduced data continues at wpos and fixed rows are placed from row next_row on; write_at
    // refuses a place beyond the data.
    int64_t at = (rds->flags & RDS_REDUCED) ? rds->wpos : int64_t(rds->next_row) * rds->row_len;
    if (write_at(rds, at, data, size) < 0)
        return -1;
    if (rds->flags & RDS_REDUCED)
        rds->wpos += size;
    rds->tot_entry += int(rows);
    rds->next_row += int(rows);
    return 0;
}

int rds_read_block(Rds *rds, Stream *stream)
{
    if (!rds || !stream)
        return -1;
    int32_t size = r_long(stream);
    // A negative result with EOF or error set means the size itself could not be read.
    if (size < 0 && (stream->flags & (S_EOF | S_ERR))) {
        bad_row("block size missing", 0);
        return -1;
    }
    if (size == 0)
        return 0;
    if (size < 0) {
        bad_row("block size out of range", 0);
        return -1;
    }
    // rows is later taken unsigned, so a negative count becomes a huge one, which check_block
    // rejects because the rows cannot add up to size.
    int32_t rows = r_long(stream);
    if (stream->flags & (S_EOF | S_ERR)) {
        bad_row("row count missing", 0);
        return -1;
    }
    // The data grows only as it arrives, so an absurd size ends at the end
    // of the stream instead of in one huge allocation.
    std::vector<unsigned char> data;
    unsigned char piece[RDS_BLOCK_PIECE];
    for (int64_t left = size; left > 0;) {
        int32_t n = int32_t(std::min<int64_t>(left, RDS_BLOCK_PIECE));
        if (sread_blok(piece, n, stream) != n) {
            bad_row("block shorter than its size", int64_t(data.size()));
            return -1;
        }
        data.insert(data.end(), piece, piece + n);
        left -= n;
    }
    return append_block(rds, data.data(), size, uint32_t(rows));
}

int rds_read_block_mem(Rds *rds, const unsigned char *data, size_t length)
{
    if (!rds || (!data && length))
        return -1;
    if (length < 4) {
        bad_row("block size missing", 0);
        return -1;
    }
    // In memory the block is a big-endian size, a big-endian row count, then exactly size bytes,
    // so size 12 needs length 20; an empty block is the size word alone.
    uint32_t size = be_get_u32(data);
    if (size == 0)
        return length == 4 ? 0 : (bad_row("data after an empty block", 4), -1);
    if (length < 8 || size > INT32_MAX || length - 8 != size) {
        bad_row("block size does not match its data", 0);
        return -1;
    }
    return append_block(rds, data + 8, size, be_get_u32(data + 4));
}
