// The bytes of every client-driver message: one send function and one answer
// function per message type, kept in two tables indexed by the type. A
// request is built completely in memory and written in one piece, so a
// request that cannot be built leaves nothing behind in the stream. Answers
// are read field by field; lengths and counts from the driver never write
// past a buffer: an oversized 16-bit length is read and its excess dropped
// (the exchange then fails with E_VDB_ILLEGAL_STATE), while a negative or
// absurd 32-bit one means the stream can no longer be followed.
#include "dbc_commu.h"
#include "al_byteorder.h"

#include "al_log.h"
#include "al_strm.h"
#include "dbc.h"
#include "dd.h"
#include "qpc_view.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

Commu commu;
// Receives the missing-dictionary list and the text answers of EXE_SESSION and EXE_SYSTEM.
// commu.missing and commu.answer point into it, so the next answer that fills it replaces what
// they show. The 8-byte alignment lets read_missing place MissingDd objects at its start.
alignas(8) unsigned char in_buf[IN_BUF_SIZE];
// When nonzero, the EXE_TBL_CNTR and EXE_DB_CNTR requests leave out their sequence and gati
// fields; the answers are read the same way either way.
int commu_psmode_61b = 0;

// read_missing places one MissingDd every MISSING_DD_ENTRY bytes of in_buf and copies the wire
// entry into it, so the struct must be exactly as long as an entry on the wire.
static_assert(sizeof(MissingDd) == MISSING_DD_ENTRY, "missing-DD entries are 10 bytes");

namespace {

// The writers and readers that dbc_set_payloads falls back to for any slot it is given as null.
constexpr CommuPayloads DEFAULT_PAYLOADS = {client_send_commu_sql, client_get_commu_sql, dbc_write_update_payload,
                                             dbc_read_update_error};
// send_sql, send_update, get_sql and get_update all call through this copy, so a dbc_set_payloads
// call changes every later exchange.
CommuPayloads payloads = DEFAULT_PAYLOADS;

// Texts of a driver that are longer than this are not followed.
constexpr size_t PERM_COLUMN_MAX = 64;
// Counts entries across all companies of one permission answer; one entry more is taken as a
// stream that can no longer be followed.
constexpr int32_t PERM_ENTRIES_MAX = 65535;

// ---- Writing -------------------------------------------------------------------

struct Msg {
    // The whole request; put hands it to the stream in a single write.
    std::vector<uint8_t> bytes;

    // byte keeps only the low 8 bits. shrt and lng append big-endian, so shrt(0x1234) appends 0x12
    // then 0x34.
    void byte(int v) { bytes.push_back(uint8_t(v)); }
    void shrt(int v) { be_append16(bytes, uint16_t(v)); }
    void lng(int32_t v) { be_append32(bytes, uint32_t(v)); }
    void raw(const void *data, size_t n)
    {
        auto *p = static_cast<const uint8_t *>(data);
        if (n)
            bytes.insert(bytes.end(), p, p + n);
    }
    // Writes at most max characters and then a zero byte, so text("abc") adds four bytes. A null
    // text becomes the zero byte alone.
    void text(const char *t, size_t max = SIZE_MAX)
    {
        size_t n = t ? strnlen(t, max) : 0;
        raw(t, n);
        byte(0);
    }
    // A table name: at most 8 characters, the first in upper case when the
    // table comes from the alternative dictionary.
    void table_text(const char *name, bool capital)
    {
        // One byte more than a short name, so the name always stays zero-terminated when text
        // writes it.
        char buf[COMMU_NAME_LEN + 1];
        short_name(buf, name, capital);
        text(buf);
    }
    // A name of exactly 9 bytes, zero-padded.
    void name9(const char *name, bool capital)
    {
        char buf[COMMU_NAME_LEN + 1];
        short_name(buf, name, capital);
        raw(buf, sizeof buf);
    }
    // At most 8 characters of a name, zero-padded, the first in upper case
    // when asked.
    static void short_name(char (&buf)[COMMU_NAME_LEN + 1], const char *name, bool capital)
    {
        // Zeroing first pads a short name, so name9 sends zero bytes after the name's end and
        // never leftover stack contents.
        std::memset(buf, 0, sizeof buf);
        if (name)
            std::memcpy(buf, name, strnlen(name, COMMU_NAME_LEN));
        // On an empty name buf[0] stays zero, because toupper leaves 0 unchanged.
        if (capital)
            buf[0] = char(std::toupper(static_cast<unsigned char>(buf[0])));
    }
    // Unlike table_text the text is not cut. It is copied into a std::string, so uppercasing never
    // touches the caller's text.
    void capital_text(const char *t, bool capital)
    {
        std::string s = t ? t : "";
        if (capital && !s.empty())
            s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
        text(s.c_str());
    }
};

// Returns 0 only when every byte went out. A short write leaves part of a request in the stream,
// which is why it reports COMMU_BROKEN and not an ordinary error.
int put(Stream *stream, const Msg &m)
{
    auto n = int32_t(m.bytes.size());
    return swrite_blok(m.bytes.data(), n, stream) == n ? 0 : COMMU_BROKEN;
}

// A payload written by another layer goes through a memory stream first,
// so that a payload that fails leaves no bytes in the driver's stream.
template <typename Write>
int payload(Msg &m, Write write)
{
    // The payload writer only ever sees this memory stream, never the driver's.
    Stream *mem = sopenVariableByteArray("w+", 0, 0);
    if (!mem) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    // The bytes are appended only when the writer returned 0 and the memory stream gives up its
    // contents. The stream is closed on every path before the error is set.
    int r = write(mem);
    void *data = nullptr;
    int32_t length = 0;
    if (r == 0 && getByteArrayProperties(mem, &data, &length) == 0)
        m.raw(data, size_t(length));
    else
        r = -1;
    sclose(mem);
    if (r != 0)
        vdb_errno = E_VDB_ILLEGAL_STATE;
    return r;
}

// ---- Reading -------------------------------------------------------------------

struct In {
    // broken is sticky. After the first short read every later read does nothing and yields zeros,
    // so a parser may read several fields and check once.
    Stream *s;
    bool broken = false;

    bool exact(void *buffer, int32_t n)
    {
        if (broken)
            return false;
        // A length of zero or less reads nothing and still succeeds, as long as the stream is not
        // already broken.
        if (n > 0 && sread_blok(buffer, n, s) != n)
            broken = true;
        return !broken;
    }
    uint8_t byte()
    {
        uint8_t b = 0;
        exact(&b, 1);
        return b;
    }
    int16_t shrt()
    {
        uint8_t b[2] = {};
        exact(b, 2);
        // After a failed read b is still all zeros, so a broken stream yields 0 here rather than
        // stack garbage.
        return be_get_s16(b);
    }
    int32_t lng()
    {
        uint8_t b[4] = {};
        exact(b, 4);
        return be_get_s32(b);
    }
    // Reads in 512-byte chunks, so 1300 bytes go as 512, 512 and 276. A zero or negative n reads
    // nothing.
    void skip(int64_t n)
    {
        uint8_t scratch[512];
        while (n > 0 && !broken) {
            auto take = int32_t(std::min<int64_t>(n, sizeof scratch));
            exact(scratch, take);
            n -= take;
        }
    }
    // n bytes into buffer of room bytes: the excess is dropped. false when
    // it did not fit.
    bool bounded(void *buffer, int32_t room, int32_t n)
    {
        // With room 100 and n 130, 100 bytes land in buffer, 30 are skipped, and the result is
        // false. With room 0 a null buffer is never touched.
        int32_t keep = std::min(room, n);
        exact(buffer, keep);
        skip(n - keep);
        return n <= room;
    }
    // A text of at most max characters; a longer one is followed to its end
    // and cut (false), unless it runs past COMMU_SHORT_MAX.
    bool text(std::string &out, size_t max)
    {
        // Reads up to the zero byte. Characters past max are read and dropped. After
        // COMMU_SHORT_MAX characters, a further non-zero byte marks the stream broken. With max 0
        // any character makes the result false.
        out.clear();
        bool fits = true;
        for (int32_t n = 0;; ++n) {
            uint8_t c = byte();
            if (broken || c == 0)
                break;
            if (n >= COMMU_SHORT_MAX) {
                broken = true;
                break;
            }
            if (out.size() < max)
                out.push_back(char(c));
            else
                fits = false;
        }
        return fits;
    }
    // Because broken is sticky, this reports a failure of any earlier read of the same In.
    int done() const { return broken ? COMMU_BROKEN : 0; }
};

// The exchange failed but the stream is in step.
int refuse(int error)
{
    // Sets both commu.result and vdb_errno. It returns -1, which callers can tell apart from
    // COMMU_BROKEN, the code for a stream that can no longer be followed.
    commu.result = error;
    vdb_errno = error;
    return -1;
}

// The missing-dictionary list after result 513, into in_buf.
int read_missing(In &in)
{
    // The count is checked in bytes against COMMU_CEILING before anything is skipped. If count is
    // MISSING_DD_MAX + 2, MISSING_DD_MAX entries are kept, 2 * MISSING_DD_ENTRY bytes are skipped,
    // and the exchange is refused with the stream still in step.
    int32_t count = in.lng();
    if (in.broken || count < 0 || int64_t(count) * MISSING_DD_ENTRY > COMMU_CEILING)
        return COMMU_BROKEN;
    int32_t keep = std::min<int32_t>(count, MISSING_DD_MAX);
    for (int32_t i = 0; i < keep; ++i) {
        uint8_t wire[MISSING_DD_ENTRY];
        if (!in.exact(wire, sizeof wire))
            return COMMU_BROKEN;
        // Bytes 0 to 7 of the wire entry are the name and bytes 8 and 9 a big-endian company
        // number; each entry object is created in place in in_buf.
        auto *entry = new (in_buf + i * MISSING_DD_ENTRY) MissingDd;
        std::memcpy(entry->name, wire, COMMU_NAME_LEN);
        entry->compnr = be_get_s16(wire + 8);
    }
    in.skip(int64_t(count - keep) * MISSING_DD_ENTRY);
    if (in.broken)
        return COMMU_BROKEN;
    commu.missing_count = keep;
    // The objects were made by placement new inside in_buf, so the pointer is laundered before
    // being handed out as a MissingDd array.
    commu.missing = std::launder(reinterpret_cast<const MissingDd *>(in_buf));
    if (count > keep)
        return refuse(E_VDB_ILLEGAL_STATE);
    return 0;
}

// Result, then by result the missing-dictionary list.
// A result is 0 or an error number of the catalogue, never negative: a
// negative one is no answer of a driver, and what follows it cannot be
// found.
int read_result(In &in)
{
    // The missing list is cleared before any check, so a list from an earlier answer never
    // survives the next result.
    commu.result = in.lng();
    commu.missing_count = 0;
    commu.missing = nullptr;
    if (in.broken || commu.result < 0)
        return COMMU_BROKEN;
    return commu.result == E_VDB_NO_DD ? read_missing(in) : 0;
}

int read_plain_result(In &in)
{
    // A negative result counts as a broken stream. Otherwise the outcome is whatever the earlier
    // reads of this In left behind.
    commu.result = in.lng();
    return commu.result < 0 ? COMMU_BROKEN : in.done();
}

// The length of a variable answer part is a signed short: a negative one
// is malformed, and where the part ends is unknown.
int32_t answer_length(In &in)
{
    // A wire value of 0xFFFF reads as -1 and breaks the stream.
    int32_t m = in.shrt();
    if (m < 0)
        in.broken = true;
    return m;
}

// The text answer of EXE_SESSION and EXE_SYSTEM, into in_buf.
int read_text_answer(In &in)
{
    // The result after the text is read even when the text did not fit, so the stream stays in
    // step. Only then is the answer refused. answer_len never exceeds IN_BUF_SIZE.
    int32_t m = answer_length(in);
    if (in.broken)
        return COMMU_BROKEN;
    bool fits = in.bounded(in_buf, IN_BUF_SIZE, m);
    commu.answer = in_buf;
    commu.answer_len = std::min(m, IN_BUF_SIZE);
    int r = read_plain_result(in);
    if (r != 0)
        return r;
    return fits ? 0 : refuse(E_VDB_ILLEGAL_STATE);
}

// Two longs, then the stamp cut to COMMU_GATI_STAMP_LEN characters and zero-terminated.
void gati(Msg &m, const CommuGati &g)
{
    m.lng(g.time);
    m.lng(g.random);
    m.text(g.stamp, COMMU_GATI_STAMP_LEN);
}

// ---- Send functions --------------------------------------------------------------

int send_att_server(Stream *s)
{
    Msg m;
    m.byte(ATT_SERVER);
    m.byte(commu.driver_type);
    m.shrt(commu.fformat);
    m.text(commu.logon_name, COMMU_NAME_LEN);
    return put(s, m);
}

// Sends whatever type the caller stored in commu.type. In the send table this function fills the
// DET_SERVER slot.
int send_type_only(Stream *s)
{
    Msg m;
    m.byte(commu.type);
    return put(s, m);
}

int send_att_session(Stream *s)
{
    Msg m;
    m.byte(ATT_SESSION);
    m.text(commu.trans_name, COMMU_TRANS_NAME_LEN);
    return put(s, m);
}

int send_det_session(Stream *s)
{
    Msg m;
    m.byte(DET_SESSION);
    m.lng(commu.session_id);
    m.byte(commu.det_mode);
    return put(s, m);
}

int send_tbl_cntr(Stream *s)
{
    Msg m;
    m.byte(EXE_TBL_CNTR);
    m.lng(commu.session_id);
    m.table_text(commu.table_name, false);
    m.shrt(commu.compnr);
    m.lng(commu.action);
    m.lng(commu.argument);
    // These fields are sent only when commu_psmode_61b is zero; every other field is the same in
    // both modes.
    if (!commu_psmode_61b) {
        m.lng(commu.sequence);
        gati(m, commu.tbl_gati);
    }
    return put(s, m);
}

int send_db_cntr(Stream *s)
{
    Msg m;
    m.byte(EXE_DB_CNTR);
    m.lng(commu.session_id);
    m.lng(commu.action);
    if (!commu_psmode_61b)
        gati(m, commu.db_gati);
    return put(s, m);
}

void message_text(Msg &m)
{
    // A negative msglen sends length 0, and a longer one sends only COMMU_SHORT_MAX bytes. With no
    // message the same number of zero bytes is sent, so the declared length always matches the
    // bytes that follow.
    int32_t n = std::clamp(commu.msglen, 0, COMMU_SHORT_MAX);
    m.shrt(n);
    m.raw(commu.msg, commu.msg ? size_t(n) : 0);
    if (!commu.msg)
        m.bytes.resize(m.bytes.size() + size_t(n), 0);
}

int send_exe_session(Stream *s)
{
    Msg m;
    m.byte(EXE_SESSION);
    m.lng(commu.session_id);
    m.lng(commu.code);
    message_text(m);
    return put(s, m);
}

int send_exe_system(Stream *s)
{
    Msg m;
    m.byte(EXE_SYSTEM);
    m.lng(commu.code);
    message_text(m);
    return put(s, m);
}

// Declared here for send_ddinfo; the definition further down sits in the same unnamed namespace.
int ddinfo_bytes(Msg &m);

int send_ddinfo(Stream *s)
{
    Msg m;
    m.byte(DD_INFO_TABLE);
    m.lng(commu.session_id);
    // ddinfo_bytes has already set vdb_errno. Returning before put means no part of the request
    // reaches the stream.
    if (ddinfo_bytes(m) != 0)
        return -1;
    return put(s, m);
}

int send_permission(Stream *s)
{
    Msg m;
    m.byte(PERMISSION);
    m.lng(commu.perm_value);
    m.text(commu.perm_text, sizeof commu.perm_text - 1);
    m.shrt(commu.perm_short);
    return put(s, m);
}

int send_sql(Stream *s)
{
    Msg m;
    m.byte(SQL_MESSAGE);
    m.lng(commu.view_id);
    m.lng(commu.session_id);
    // The lambda captures nothing; the writer reads the view and query from the shared commu
    // record.
    if (payload(m, [](Stream *mem) { return payloads.sql_write(mem, commu.sql_view, commu.sql_query); }) != 0)
        return -1;
    return put(s, m);
}

int send_update(Stream *s)
{
    Msg m;
    m.byte(EXE_UPDATE);
    m.lng(commu.session_id);
    if (payload(m, [](Stream *mem) { return payloads.upd_write(mem, commu.upd_list); }) != 0)
        return -1;
    return put(s, m);
}

int send_row_cntr(Stream *s)
{
    Msg m;
    m.byte(EXE_ROW_CNTR);
    m.lng(commu.session_id);
    m.table_text(commu.table_name, false);
    m.shrt(commu.compnr);
    m.lng(commu.action);
    // Clamped as in message_text, and a null row sends zero bytes of the declared length.
    int32_t n = std::clamp(commu.row_len, 0, COMMU_SHORT_MAX);
    m.shrt(n);
    if (commu.row)
        m.raw(commu.row, size_t(n));
    else
        m.bytes.resize(m.bytes.size() + size_t(n), 0);
    return put(s, m);
}

int send_att_server2(Stream *s)
{
    Msg m;
    m.byte(ATT_SERVER2);
    m.shrt(commu.store_order);
    m.lng(commu.sql_protocol);
    return put(s, m);
}

int send_nqp(Stream *s)
{
    Msg m;
    m.byte(NQP_SQL);
    // Only a negative length is corrected here. The length goes out as a 32-bit value, unlike the
    // 16-bit lengths of the other requests.
    int32_t n = std::max(commu.packets_len, 0);
    m.lng(n);
    if (commu.packets)
        m.raw(commu.packets, size_t(n));
    else
        m.bytes.resize(m.bytes.size() + size_t(n), 0);
    return put(s, m);
}

// ---- Answer functions ---------------------------------------------------------------

int get_att_server(Stream *s)
{
    // All four fields are read before the stream state is checked; sticky broken makes that single
    // check cover them.
    In in{s};
    commu.max_sessions = in.lng();
    commu.pid = in.lng();
    commu.level = in.lng();
    commu.idle_limit = in.byte();
    int r = read_plain_result(in);
    // A driver that takes the client names its process and allows sessions:
    // anything else is no driver answering this request.
    if (r == 0 && commu.result == 0 && (commu.max_sessions < 0 || commu.pid <= 0))
        return COMMU_BROKEN;
    return r;
}

int get_result(Stream *s)
{
    In in{s};
    return read_plain_result(in);
}

int get_att_session(Stream *s)
{
    In in{s};
    commu.session_id = in.lng();
    return read_plain_result(in);
}

int get_tbl_cntr(Stream *s)
{
    In in{s};
    commu.argument = in.lng();
    return read_result(in);
}

int get_text_answer(Stream *s)
{
    In in{s};
    return read_text_answer(in);
}

int get_nothing(Stream *)
{
    commu.result = 0;
    return 0;
}

// After view_id the SQL payload reader takes over the driver stream directly, so it alone decides
// how much of the answer it consumes.
int get_sql(Stream *s)
{
    In in{s};
    commu.view_id = in.lng();
    if (in.broken)
        return COMMU_BROKEN;
    commu.result = 0;
    if (payloads.sql_read(s, commu.sql_view, commu.sql_answer) != 0)
        return refuse(E_VDB_ILLEGAL_STATE);
    return 0;
}

int get_update(Stream *s)
{
    In in{s};
    int r = read_result(in);
    // Only a buffered result carries an error part; every other result, or a failure, ends the
    // answer here.
    if (r != 0 || commu.result != E_VDB_BUFFERED)
        return r;
    // The error part belongs to the buffered updates, whose reader knows
    // its length.
    if (payloads.upd_read_error(s, commu.upd_list) != 0)
        return refuse(E_VDB_ILLEGAL_STATE);
    return 0;
}

int get_row_cntr(Stream *s)
{
    In in{s};
    int32_t m = answer_length(in);
    if (in.broken)
        return COMMU_BROKEN;
    bool fits = true;
    if (m > 0) {
        // With no row buffer, room is 0, so a non-empty row answer is skipped whole and the
        // exchange is refused. row_answer_len is 0 whenever the row did not fit.
        int32_t room = commu.row ? std::max(commu.row_size, 0) : 0;
        fits = in.bounded(commu.row, room, m);
    }
    commu.row_answer_len = fits ? m : 0;
    int r = read_result(in);
    if (r != 0)
        return r;
    return fits ? 0 : refuse(E_VDB_ILLEGAL_STATE);
}

int get_nqp(Stream *s)
{
    In in{s};
    // The packet length is a signed 32-bit value; a negative one or one past COMMU_CEILING leaves
    // the stream's end unknown.
    int32_t m = in.lng();
    if (in.broken || m < 0 || m > COMMU_CEILING)
        return COMMU_BROKEN;
    // The buffer only ever grows and is kept for later answers, so it is reallocated only when m
    // exceeds the current size.
    if (m > commu.nqp_size) {
        delete[] commu.nqp_buf;
        commu.nqp_buf = new (std::nothrow) unsigned char[size_t(m)];
        commu.nqp_size = commu.nqp_buf ? m : 0;
        if (!commu.nqp_buf) {
            // The packets are still skipped, so the stream stays in step and only the exchange
            // fails with E_VDB_MEMORY.
            in.skip(m);
            commu.nqp_len = 0;
            return in.broken ? COMMU_BROKEN : refuse(E_VDB_MEMORY);
        }
    }
    if (!in.exact(commu.nqp_buf, m))
        return COMMU_BROKEN;
    commu.nqp_len = m;
    commu.result = 0;
    // The handler is optional. A negative return from it gives -1 without going through refuse, so
    // commu.result stays 0.
    if (dbc2nqp_SQLNetAgentClientPacketsHandler && dbc2nqp_SQLNetAgentClientPacketsHandler(&commu) < 0)
        return -1;
    return 0;
}

}  // namespace

// ---- The table definition of DD_INFO_TABLE -------------------------------------------

std::vector<const DdColumn *> ddinfo_sorted_columns(const DdTable *table)
{
    std::vector<const DdColumn *> columns;
    for (int i = 0; table && table->columns && i < table->column_count; ++i)
        columns.push_back(&table->columns[i]);
    // Composites and index columns share their offset with their first
    // plain column: the plain one goes first so that a position found by
    // offset names it.
    std::stable_sort(columns.begin(), columns.end(), [](const DdColumn *a, const DdColumn *b) {
        // Stable sorting keeps dictionary order within one kind. Plain A at 0, composite C at 0
        // and B at 4, given as C, A, B, come out as A, C, B.
        if (a->offset != b->offset)
            return a->offset < b->offset;
        return (a->type != DDT_COMPOSITE) && (b->type == DDT_COMPOSITE);
    });
    return columns;
}

int srch_col_on_offset(const std::vector<const DdColumn *> &columns, int offset)
{
    // The binary search relies on the order from ddinfo_sorted_columns. For A, C, B, offset 0
    // gives position 0 and offset 4 gives position 2.
    auto it = std::lower_bound(columns.begin(), columns.end(), offset,
                               [](const DdColumn *c, int o) { return c->offset < o; });
    for (; it != columns.end() && (*it)->offset == offset; ++it)
        if ((*it)->type != DDT_COMPOSITE)
            return int(it - columns.begin());
    vdb_errno = E_VDB_DD_CORRUPT;
    log_mesg(__FILE_NAME__, __LINE__, "DD corrupt", 0, "Cannot find column with offset %d", offset);
    return -1;
}

namespace {

// Field part of a full column name ("table.field").
const char *field_of(const char *name)
{
    // A name of DD_TABLE_NAME_LEN + 1 characters or fewer has no field part and gives an empty
    // text. The name must not be null.
    size_t n = strnlen(name, DD_COLUMN_NAME_LEN + 1);
    return n > size_t(DD_TABLE_NAME_LEN) + 1 ? name + DD_TABLE_NAME_LEN + 1 : "";
}

int update_mode(uint16_t flags)
{
    // The update mode is bits 2 to 4 and the delete mode bits 5 to 7. For flags 0x2C the update
    // mode is 3 and the delete mode is 1.
    return flags >> 2 & 7;
}

int delete_mode(uint16_t flags)
{
    return flags >> 5 & 7;
}

bool cascades(int mode)
{
    // Modes 2 to 4 cascade. The flags 0x2C above cascade on update, and their delete mode of 1
    // sets bit 2 of ref_flags.
    return mode >= 2 && mode <= 4;
}

// Counts up to the null that ends the list; a null list counts as 0.
int column_count(DdColumn *const *list)
{
    int n = 0;
    while (list && list[n])
        ++n;
    return n;
}

// Positions of a column list, found by offset; false when one is missing.
bool positions(Msg &m, const std::vector<const DdColumn *> &sorted, DdColumn *const *list)
{
    for (int i = 0; list && list[i]; ++i) {
        int p = srch_col_on_offset(sorted, list[i]->offset);
        if (p < 0)
            return false;
        m.shrt(p);
    }
    return true;
}

int ddinfo_bytes(Msg &m)
{
    const DdTable *t = commu.dd_table;
    if (!t) {
        vdb_errno = E_VDB_NO_DD;
        return -1;
    }
    // Only dictionary mode 3 sends table and reference names with their first letter in upper
    // case.
    bool capital = commu.dd_mode == 3;
    std::vector<const DdColumn *> sorted = ddinfo_sorted_columns(t);

    std::vector<const DdColumn *> combined;
    for (int i = 0; i < t->column_count; ++i) {
        const DdColumn &c = t->columns[i];
        if (c.type == DDT_COMPOSITE && c.children && c.children[0])
            combined.push_back(&c);
    }

    // Relation words: group counts stay, column references become positions.
    std::vector<int> relation;
    // The words are a group count, then for each group its size followed by that many column
    // indexes. {1, 2, 5, 0} becomes {1, 2, pos(col 5), pos(col 0)}, and an index past column_count
    // is refused as a corrupt dictionary.
    if (t->groups) {
        const uint16_t *g = t->groups;
        int groups = *g++;
        relation.push_back(groups);
        for (int i = 0; i < groups; ++i) {
            int k = *g++;
            relation.push_back(k);
            for (int j = 0; j < k; ++j, ++g) {
                if (*g >= t->column_count) {
                    vdb_errno = E_VDB_DD_CORRUPT;
                    return -1;
                }
                int p = srch_col_on_offset(sorted, t->columns[*g].offset);
                if (p < 0)
                    return -1;
                relation.push_back(p);
            }
        }
    }

    int ref_flags = 0;
    std::vector<const DdRefBy *> refc;
    int refr_count = 0;
    // With references disabled, both reference counts and the flags go out as 0.
    if (commu.refs_enabled) {
        for (int i = 0; t->referenced_by && i < t->referenced_by_count; ++i) {
            const DdRefBy &r = t->referenced_by[i];
            if (update_mode(r.mode) == 1)
                ref_flags |= 1;
            if (delete_mode(r.mode) == 1)
                ref_flags |= 2;
            if (cascades(update_mode(r.mode)) || cascades(delete_mode(r.mode)))
                refc.push_back(&r);
        }
        refr_count = t->references ? t->reference_count : 0;
    }

    // The header counts announce the lists that follow. Each must equal what the loops below
    // write: no index array counts 0, and relation counts words, not groups.
    m.name9(t->name, capital);
    m.shrt(int(sorted.size()));
    m.shrt(int(combined.size()));
    m.shrt(t->indexes ? t->index_count : 0);
    m.shrt(int(relation.size()));
    m.shrt(commu.compnr);

    // The mapping is a run of (value, k) pairs, each followed by k words, and a negative k counts
    // as 0. The entry count is taken with the same stepping as the writing loop so that both
    // agree. {7, 2, 10, 11, 8, 0} gives 2 entries.
    const std::vector<int16_t> &map = commu.mapping;
    int entries = 0;
    for (size_t i = 0; i + 1 < map.size(); i += 2 + size_t(std::max<int16_t>(map[i + 1], 0)))
        ++entries;
    m.shrt(entries);
    // Words beyond the vector's end go out as 0. {7, 3, 10} is sent as 7, 3, 10, 0, 0, and a
    // single trailing word with no count is not sent.
    for (size_t i = 0; i + 1 < map.size();) {
        int k = std::max<int16_t>(map[i + 1], 0);
        m.shrt(map[i]);
        m.shrt(k);
        for (int j = 0; j < k; ++j)
            m.shrt(i + 2 + size_t(j) < map.size() ? map[i + 2 + size_t(j)] : 0);
        i += 2 + size_t(k);
    }

    m.shrt(int(refc.size()));
    m.shrt(refr_count);
    m.shrt(ref_flags);

    // A column without a domain sends 0 for both digit counts.
    for (const DdColumn *c : sorted) {
        m.text(field_of(c->name));
        m.shrt(c->length);
        m.shrt(c->offset);
        m.byte(c->type);
        m.byte(c->flags);
        m.byte(c->depth);
        m.byte(c->domain ? c->domain->digv : 0);
        m.byte(c->domain ? c->domain->diga : 0);
    }
    for (const DdColumn *c : combined) {
        m.text(field_of(c->name));
        m.shrt(column_count(c->children));
        // A failure leaves m half built. Neither caller writes a message that failed, so nothing
        // reaches the driver.
        if (!positions(m, sorted, c->children))
            return -1;
    }
    for (int i = 0; t->indexes && i < t->index_count; ++i) {
        const DdIndex &x = t->indexes[i];
        m.byte(x.number);
        m.byte(x.duplicates);
        m.byte(x.active);
        m.shrt(column_count(x.columns));
        if (!positions(m, sorted, x.columns))
            return -1;
    }
    for (int w : relation)
        m.shrt(w);
    for (const DdRefBy *r : refc) {
        m.capital_text(r->column_name, capital);
        m.shrt(r->mode);
    }
    for (int i = 0; i < refr_count; ++i) {
        const DdReference &r = t->references[i];
        m.capital_text(r.column_name, capital);
        m.capital_text(r.target, capital);
        m.shrt(r.mode);
    }
    return 0;
}

}  // namespace

// The same table definition as DD_INFO_TABLE, but without the type byte and session number that
// send_ddinfo puts in front.
int client_send_commu_ddinfo(Stream *stream)
{
    Msg m;
    if (ddinfo_bytes(m) != 0)
        return -1;
    return put(stream, m);
}

// The answer is a short -2, then per company a long number (-3 ends the list) and a short code,
// then entries each ending on a short -2, then the result. The permission list is cleared first,
// so after a failure it holds only the entries read so far.
int client_get_commu_ddinfo(Stream *stream)
{
    In in{stream};
    commu.permissions.clear();
    int16_t marker = in.shrt();
    if (in.broken)
        return COMMU_BROKEN;
    if (marker != -2)
        return -1;
    const DdTable *t = commu.dd_table;
    bool unknown_column = false;
    bool too_long = false;
    int32_t entries = 0;
    // Unknown columns and overlong texts are read to their end and refused only after the result,
    // so the stream stays in step.
    for (;;) {
        int32_t compnr = in.lng();
        if (in.broken)
            return COMMU_BROKEN;
        if (compnr == -3)
            break;
        int16_t perm_code = in.shrt();
        for (;;) {
            int16_t entry_code = in.shrt();
            if (in.broken)
                return COMMU_BROKEN;
            if (entry_code == -2)
                break;
            // Counts entries across all companies of the answer, not per company.
            if (++entries > PERM_ENTRIES_MAX)
                return COMMU_BROKEN;
            CommuPermission p{compnr, perm_code, entry_code, {}, {}};
            if (!in.text(p.column, PERM_COLUMN_MAX))
                too_long = true;
            // The condition's length comes before its text and also caps how much of it is kept.
            int32_t length = in.lng();
            if (in.broken || length < 0 || length > COMMU_CEILING)
                return COMMU_BROKEN;
            if (!in.text(p.condition, size_t(length)))
                too_long = true;
            if (in.broken)
                return COMMU_BROKEN;
            if (!p.column.empty() && t && !ddcolumn_by_ddtable(t, p.column.c_str())) {
                log_mesg(__FILE_NAME__, __LINE__, "Unknown column", 0,
                         "Permission for unknown column %s in table %s", p.column.c_str(), t->name);
                unknown_column = true;
            }
            commu.permissions.push_back(std::move(p));
        }
    }
    // A negative result is accepted here, unlike in read_plain_result.
    commu.result = in.lng();
    if (in.broken)
        return COMMU_BROKEN;
    if (unknown_column || too_long)
        return refuse(E_VDB_ILLEGAL_STATE);
    // The hook sees the list only when the table is known and nothing was refused.
    if (t && dbc_action_hooks().permissions_received(t, commu.permissions) != 0)
        return refuse(E_VDB_ILLEGAL_STATE);
    return 0;
}

namespace {

int get_ddinfo(Stream *s)
{
    return client_get_commu_ddinfo(s);
}

}  // namespace

// ---- Tables and settings ----------------------------------------------------------------

const CommuFn client_send_commu_funcs[COMMU_TYPES] = {
    send_att_server, send_type_only, send_att_session, send_det_session, send_tbl_cntr,
    send_db_cntr,    send_exe_session, send_exe_system, send_ddinfo,    send_permission,
    send_sql,        send_update,    send_row_cntr,    send_att_server2, send_nqp,
};

// Both tables and the names in commu_type_name are indexed by message type, so their orders must
// match. At index 9, PERMISSION is sent and get_nothing reads no answer.
const CommuFn client_get_commu_funcs[COMMU_TYPES] = {
    get_att_server,  get_result,  get_att_session, get_result,  get_tbl_cntr,
    get_result,      get_text_answer, get_text_answer, get_ddinfo, get_nothing,
    get_sql,         get_update,  get_row_cntr,    get_result,  get_nqp,
};

const char *commu_type_name(int type)
{
    static const char *const names[COMMU_TYPES] = {
        "ATT_SERVER",    "DET_SERVER", "ATT_SESSION", "DET_SESSION", "EXE_TBL_CNTR",
        "EXE_DB_CNTR",   "EXE_SESSION", "EXE_SYSTEM", "DD_INFO_TABLE", "PERMISSION",
        "SQL_MESSAGE",   "EXE_UPDATE", "EXE_ROW_CNTR", "ATT_SERVER2", "NQP_SQL",
    };
    // Any type outside 0..COMMU_TYPES-1 gives "?".
    return type >= 0 && type < COMMU_TYPES ? names[type] : "?";
}

// Each null slot gets its default, so a zero-filled CommuPayloads restores all four defaults.
void dbc_set_payloads(const CommuPayloads &given)
{
    payloads.sql_write = given.sql_write ? given.sql_write : DEFAULT_PAYLOADS.sql_write;
    payloads.sql_read = given.sql_read ? given.sql_read : DEFAULT_PAYLOADS.sql_read;
    payloads.upd_write = given.upd_write ? given.upd_write : DEFAULT_PAYLOADS.upd_write;
    payloads.upd_read_error = given.upd_read_error ? given.upd_read_error : DEFAULT_PAYLOADS.upd_read_error;
}


// Null until set elsewhere; get_nqp calls the packets handler only when it has been set.
int (*dbc2nqp_SQLNetAgentClientPacketsHandler)(Commu *record);
int (*dbc2nqp_SQLNetAgentClientEndServer)(DbcServer *server);
int (*dbc2nqp_SQLNetAgentClientEndSession)(DbcSession *session);
int (*dbc2nqp_SQLOnCloseSession)(int session_id);
