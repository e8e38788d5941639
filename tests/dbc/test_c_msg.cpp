// Client-driver message bytes: every request type against hand-written
// bytes in both porting-set modes, the DD_INFO_TABLE table definition, and
// answers from hand-written bytes, hostile ones included (truncated,
// oversized lengths, wrong markers), which must fail cleanly and never
// write past a buffer.
#include "../common/byte_builder.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testbytes::Bytes;

using testbytes::B;

// Puts the global commu record, which every send and answer function reads and writes, back to its
// defaults between cases. The mapping and permissions vectors are swapped with empty ones, so
// their storage is released rather than only cleared. vdb_errno is zeroed, so each case sees only
// its own error.
void reset_commu()
{
    std::vector<int16_t>().swap(commu.mapping);
    std::vector<CommuPermission>().swap(commu.permissions);
    // The packet buffer pointer and size are saved and put back, because Commu{} would otherwise
    // null them and drop a buffer grown by an earlier NQP_SQL answer.
    unsigned char *nqp = commu.nqp_buf;
    int32_t nqp_size = commu.nqp_size;
    commu = Commu{};
    commu.nqp_buf = nqp;
    commu.nqp_size = nqp_size;
    vdb_errno = 0;
}

// Bytes the send function of type writes.
Bytes sent(int type, int *result = nullptr)
{
    // The type byte is stored in commu as well as used to pick the send function from
    // client_send_commu_funcs.
    commu.type = uint8_t(type);
    // A growable in-memory stream takes the request, so the exact bytes can be read back after the
    // send function returns.
    Stream *s = sopenVariableByteArray("w+", 0, 0);
    int r = client_send_commu_funcs[type](s);
    if (result)
        *result = r;
    void *data = nullptr;
    int32_t length = 0;
    getByteArrayProperties(s, &data, &length);
    // The bytes are copied out before the stream is closed.
    Bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
    sclose(s);
    return out;
}

// Runs the answer function of type on the bytes; next gets the first byte
// left unread (-1 at the end), which shows whether the stream stayed in step.
struct Answer {
    int result;
    int next;
};

// Works on a copy, so the caller's Bytes stays untouched. An empty vector passes a null data
// pointer.
Answer answered(int type, const Bytes &bytes)
{
    Bytes copy = bytes;
    Stream *s = sopenFixedByteArray(copy.empty() ? nullptr : copy.data(), int32_t(copy.size()), "r");
    // If no stream could be opened, as the null pointer of empty input may cause, an empty stream
    // over a one-byte static still lets the answer function hit end of input.
    if (!s) {
        static uint8_t nothing;
        s = sopenFixedByteArray(&nothing, 0, "r");
    }
    Answer a{client_get_commu_funcs[type](s), 0};
    // The cases put 0x77 right after an answer's last field: reading 0x77 here shows the function
    // consumed exactly its layout, and -1 shows it ran to the end.
    a.next = sgetc(s);
    sclose(s);
    return a;
}

// One request layout: a label, the type, the value for commu_psmode_61b, a setup that fills commu,
// and the exact bytes the send function must write.
struct RequestCase {
    const char *what;
    int type;
    int psmode_61b;
    void (*setup)();
    Bytes expected;
};

// Fixed time, random and stamp values, so the 6.1c layouts can spell them out in their expected
// bytes.
void gati_fields(CommuGati &g)
{
    g.time = 0x5f000001;
    g.random = 42;
    std::strcpy(g.stamp, "20260101120000");
}

// sequence and tbl_gati are filled in both modes; the 6.1b case shows they are not sent there.
void setup_tbl()
{
    commu.session_id = 1;
    std::strcpy(commu.table_name, "ptabc001");
    commu.compnr = 5;
    commu.action = 0x0102;
    commu.argument = 9;
    commu.sequence = 3;
    gati_fields(commu.tbl_gati);
}

void setup_db()
{
    commu.session_id = 2;
    commu.action = 1;
    gati_fields(commu.db_gati);
}

// The EXE_SYSTEM case expects these four bytes to go out unchanged, and they equal B().s32(156),
// so s32 writes big-endian.
const uint8_t level_156[4] = {0, 0, 0, 156};

// Layouts that do not depend on the mode are listed twice, b = 1 for 6.1b and b = 0 for 6.1c,
// proving their bytes are equal in both. Only EXE_TBL_CNTR and EXE_DB_CNTR get a case per mode.
std::vector<RequestCase> request_cases()
{
    std::vector<RequestCase> c;
    for (int b : {1, 0}) {
        // Type byte 0, the driver type as one byte, fformat as a short, then the logon name with
        // its terminating zero.
        c.push_back({"ATT_SERVER abc", ATT_SERVER, b,
                     [] {
                         commu.driver_type = 5;
                         commu.fformat = 2;
                         std::strcpy(commu.logon_name, "abc");
                     },
                     B().u8(0).u8(5).s16(2).str("abc").b});
        // Nothing follows the type byte.
        c.push_back({"DET_SERVER", DET_SERVER, b, [] {}, B().u8(1).b});
        c.push_back({"ATT_SESSION", ATT_SESSION, b, [] { std::strcpy(commu.trans_name, "dpt"); },
                     B().u8(2).str("dpt").b});
        // det_mode goes out as one byte after the session long.
        c.push_back({"DET_SESSION", DET_SESSION, b,
                     [] {
                         commu.session_id = 7;
                         commu.det_mode = 2;
                     },
                     B().u8(3).s32(7).u8(2).b});
        // The message is sent by its msglen without a terminator (raw, not str), and code -1 as a
        // signed long.
        c.push_back({"EXE_SESSION", EXE_SESSION, b,
                     [] {
                         commu.session_id = 4;
                         commu.code = -1;
                         commu.msg = "hi";
                         commu.msglen = 2;
                     },
                     B().u8(6).s32(4).s32(-1).s16(2).raw("hi").b});
        // For EXE_SYSTEM, unlike NQP_SQL, the message length is a short.
        c.push_back({"EXE_SYSTEM code 5", EXE_SYSTEM, b,
                     [] {
                         commu.code = 5;
                         commu.msg = level_156;
                         commu.msglen = 4;
                     },
                     B().u8(7).s32(5).s16(4).s32(156).b});
        // perm_short -2 follows the text as a signed short.
        c.push_back({"PERMISSION", PERMISSION, b,
                     [] {
                         commu.perm_value = 17;
                         std::strcpy(commu.perm_text, "x");
                         commu.perm_short = -2;
                     },
                     B().u8(9).s32(17).str("x").s16(-2).b});
        // The key holds 0x00 and 0xff, so the row must be copied by row_len, not as text. It is
        // static so the pointer outlives the lambda. compnr 999 goes out as a short.
        c.push_back({"EXE_ROW_CNTR", EXE_ROW_CNTR, b,
                     [] {
                         static unsigned char key[3] = {0xa1, 0x00, 0xff};
                         commu.session_id = 3;
                         std::strcpy(commu.table_name, "ptabc001");
                         commu.compnr = 999;
                         commu.action = 6;
                         commu.row = key;
                         commu.row_len = 3;
                     },
                     B().u8(12).s32(3).str("ptabc001").s16(999).s32(6).s16(3).u8(0xa1).u8(0).u8(0xff).b});
        // store_order goes out as a short and sql_protocol as a long.
        c.push_back({"ATT_SERVER2", ATT_SERVER2, b,
                     [] {
                         commu.store_order = 2;
                         commu.sql_protocol = 6;
                     },
                     B().u8(13).s16(2).s32(6).b});
        // Packets are prefixed by a long length, then the raw bytes.
        c.push_back({"NQP_SQL", NQP_SQL, b,
                     [] {
                         commu.packets = "\xaa\xbb\xcc";
                         commu.packets_len = 3;
                     },
                     B().u8(14).s32(3).u8(0xaa).u8(0xbb).u8(0xcc).b});
    }
    // Same fields as 6.1c up to the argument; sequence and gati are absent.
    c.push_back({"EXE_TBL_CNTR 6.1b ends after the argument", EXE_TBL_CNTR, 1, setup_tbl,
                 B().u8(4).s32(1).str("ptabc001").s16(5).s32(0x0102).s32(9).b});
    // 6.1c appends sequence 3, the time, the random number and the stamp text.
    c.push_back({"EXE_TBL_CNTR 6.1c", EXE_TBL_CNTR, 0, setup_tbl,
                 B().u8(4).s32(1).str("ptabc001").s16(5).s32(0x0102).s32(9).s32(3).s32(0x5f000001)
                     .s32(42).str("20260101120000").b});
    // In 6.1b only the session and the action follow the type byte.
    c.push_back({"EXE_DB_CNTR 6.1b", EXE_DB_CNTR, 1, setup_db, B().u8(5).s32(2).s32(1).b});
    c.push_back({"EXE_DB_CNTR 6.1c", EXE_DB_CNTR, 0, setup_db,
                 B().u8(5).s32(2).s32(1).s32(0x5f000001).s32(42).str("20260101120000").b});
    // An eight-character name goes out whole with its terminator, and driver type 0x41 as the
    // single byte it is.
    c.push_back({"names are cut to 8 characters", ATT_SERVER, 0,
                 [] {
                     commu.driver_type = 0x41;
                     commu.fformat = 2;
                     std::strcpy(commu.logon_name, "abcdefgh");
                 },
                 B().u8(0).u8(0x41).s16(2).str("abcdefgh").b});
    return c;
}

TEST(CommuRequest, EveryTypeByteForByte)
{
    for (const RequestCase &c : request_cases()) {
        SCOPED_TRACE(std::string(c.what) + (c.psmode_61b ? " (6.1b)" : " (6.1c)"));
        // Reset first, so fields a previous setup filled cannot leak into this case's bytes.
        reset_commu();
        commu_psmode_61b = c.psmode_61b;
        c.setup();
        // -9 is a sentinel that only a result written by sent can replace.
        int r = -9;
        EXPECT_EQ(sent(c.type, &r), c.expected);
        EXPECT_EQ(r, 0);
    }
    // The mode is process-wide, so it goes back to 0, 6.1c, for later tests.
    commu_psmode_61b = 0;
}

// The bytes are written out by hand here rather than through the builder, which also pins down how
// B encodes shorts, longs and str.
TEST(CommuRequest, SpecExamplesAreExactLength)
{
    reset_commu();
    commu.driver_type = 1;
    commu.fformat = 2;
    std::strcpy(commu.logon_name, "abc");
    // 0x00 type, 0x01 driver, 00 02 fformat, then "abc" and its zero: eight bytes.
    EXPECT_EQ(sent(ATT_SERVER), (Bytes{0x00, 0x01, 0x00, 0x02, 0x61, 0x62, 0x63, 0x00}));
    reset_commu();
    commu.code = 5;
    commu.msg = "\x01\x02\x03\x04";
    commu.msglen = 4;
    EXPECT_EQ(sent(EXE_SYSTEM), (Bytes{0x07, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4}));
}

// Payloads of the query processor and the buffered updates.
int sql_ok(Stream *s, void *, void *query)
{
    return sputs(static_cast<const char *>(query), s) >= 0 ? 0 : -1;
}
// Writes some bytes, then fails, to show the partial payload is discarded.
int sql_half_then_fail(Stream *s, void *, void *)
{
    sputs("partial", s);
    return -1;
}
// Reads one short as the SQL answer and refuses a negative one.
int sql_read_two(Stream *s, void *, void *answer)
{
    int32_t v = r_short(s);
    *static_cast<int32_t *>(answer) = v;
    return v < 0 ? -1 : 0;
}
// Writes a recognisable long as the update payload.
int upd_ok(Stream *s, void *)
{
    return w_long(s, 0x01020304);
}
// Reads one long into the update list the answer passes in.
int upd_error_read(Stream *s, void *list)
{
    *static_cast<int32_t *>(list) = r_long(s);
    return 0;
}

TEST(CommuRequest, PayloadsAndTheirFailure)
{
    reset_commu();
    // Payload slots in order: SQL writer, SQL reader, update writer, update reader.
    dbc_set_payloads({sql_ok, sql_read_two, nullptr, nullptr});
    commu.view_id = 0;
    commu.session_id = 9;
    commu.sql_query = const_cast<char *>("Q1");
    // Type 10, view id, session, then the payload's text without a terminator.
    EXPECT_EQ(sent(SQL_MESSAGE), B().u8(10).s32(0).s32(9).raw("Q1").b);

    // A payload that fails leaves nothing in the driver's stream.
    dbc_set_payloads({sql_half_then_fail, sql_read_two, nullptr, nullptr});
    int r = 0;
    // "partial" was written, yet nothing remains: the failed payload's bytes are dropped along
    // with the request.
    EXPECT_TRUE(sent(SQL_MESSAGE, &r).empty());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);

    reset_commu();
    // reset_commu does not touch the payloads, so they are set again here.
    dbc_set_payloads({nullptr, nullptr, upd_ok, upd_error_read});
    commu.session_id = 8;
    EXPECT_EQ(sent(EXE_UPDATE), B().u8(11).s32(8).s32(0x01020304).b);
    // Cleared, so no later test calls these payloads.
    dbc_set_payloads({});
}

// ---- DD_INFO_TABLE ----------------------------------------------------------------

// A hand-made dictionary table: a composite and an index column share
// offset 0 with the plain column a.
struct DdFixture {
    DdDomain dom_a{};
    DdColumn cols[6]{};
    DdColumn *ab[3];
    DdIndex index{};
    uint16_t groups[5] = {1, 2, 3, 4, 0};
    DdRefBy refby[2]{};
    DdReference ref{};
    DdTable t{};

    DdFixture()
    {
        dom_a.digv = 9;
        auto col = [](DdColumn &c, const char *name, int type, int off, int len, int flags) {
            std::snprintf(c.name, sizeof c.name, "ptabc001.%s", name);
            c.type = uint8_t(type);
            c.offset = uint16_t(off);
            c.length = uint16_t(len);
            c.flags = uint8_t(flags);
            c.depth = 1;
        };
        // Dictionary order: by field name.
        col(cols[0], "_compnr", DDT_SHORT, 10, 2, COL_NOT_STORED);
        col(cols[1], "_dlock", DDT_LONG, 6, 4, COL_NOT_STORED);
        col(cols[2], "_index1", DDT_COMPOSITE, 0, 6, COL_INDEX);
        col(cols[3], "a", DDT_LONG, 0, 4, 0);
        col(cols[4], "b", DDT_SHORT, 4, 2, 0);
        col(cols[5], "c", DDT_COMPOSITE, 0, 6, 0);
        // Only a has a domain; its digv 9 appears in a's column entry and nowhere else.
        cols[3].domain = &dom_a;
        ab[0] = &cols[3];
        ab[1] = &cols[4];
        ab[2] = nullptr;
        // The index column, the composite c and the index itself all combine a and b through the
        // same null-ended list.
        cols[2].children = ab;
        cols[5].children = ab;
        index.columns = ab;
        index.number = 1;
        index.active = 1;
        std::strcpy(refby[0].column_name, "ptxyz001.r");
        refby[0].mode = 1 << 2 | 2 << 5;  // update restricted, delete cascading
        std::strcpy(refby[1].column_name, "ptxyz002.s");
        refby[1].mode = 0;
        std::strcpy(ref.column_name, "ptabc001.b");
        std::strcpy(ref.target, "ptxyz001.k");
        // Sent unchanged as a short after the reference's column and target.
        ref.mode = 0x24;
        std::strcpy(t.name, "ptabc001");
        t.columns = cols;
        t.column_count = 6;
        t.indexes = &index;
        t.index_count = 1;
        t.groups = groups;
        t.referenced_by = refby;
        t.referenced_by_count = 2;
        t.references = &ref;
        t.reference_count = 1;
        // row_length 12 covers _compnr at offset 10 with length 2.
        t.extra_offset = 6;
        t.row_length = 12;
    }
};

// Builds the DD_INFO_TABLE request the fixture must produce. With capital set, as dd mode 3 gives,
// the first letter of the table name and of each reference name is upper case.
Bytes ddinfo_expected(bool capital, bool refs)
{
    auto cap = [capital](std::string s) {
        if (capital)
            s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
        return s;
    };
    B b;
    b.u8(8).s32(1);
    b.raw(cap("ptabc001")).u8(0);
    // The first row of shorts starts with the column count 6 and ends with the compnr 5; the
    // second ends with the mapping 5, 2, 7, 8.
    b.s16(6).s16(2).s16(1).s16(4).s16(5);
    b.s16(1).s16(5).s16(2).s16(7).s16(8);
    // With references on, three ones; without them three zeros and no reference entries at the
    // end.
    if (refs)
        b.s16(1).s16(1).s16(1);
    else
        b.s16(0).s16(0).s16(0);
    // Offset order, the plain column first at offset 0.
    b.str("a").s16(4).s16(0).u8(3).u8(0).u8(1).u8(9).u8(0);
    // Columns at offset 0 after a keep dictionary order, so _index1 precedes c; _compnr, at offset
    // 10, comes last.
    b.str("_index1").s16(6).s16(0).u8(13).u8(COL_INDEX).u8(1).u8(0).u8(0);
    b.str("c").s16(6).s16(0).u8(13).u8(0).u8(1).u8(0).u8(0);
    b.str("b").s16(2).s16(4).u8(2).u8(0).u8(1).u8(0).u8(0);
    b.str("_dlock").s16(4).s16(6).u8(3).u8(COL_NOT_STORED).u8(1).u8(0).u8(0);
    b.str("_compnr").s16(2).s16(10).u8(2).u8(COL_NOT_STORED).u8(1).u8(0).u8(0);
    // Combined columns in dictionary order; positions name a and b.
    b.str("_index1").s16(2).s16(0).s16(3);
    b.str("c").s16(2).s16(0).s16(3);
    b.u8(1).u8(0).u8(1).s16(2).s16(0).s16(3);
    b.s16(1).s16(2).s16(0).s16(3);
    if (refs) {
        // Of the two referencing columns only ptxyz001.r is written; ptxyz002.s, with mode 0, is
        // not.
        b.str(cap("ptxyz001.r")).s16(1 << 2 | 2 << 5);
        b.str(cap("ptabc001.b")).str(cap("ptxyz001.k")).s16(0x24);
    }
    return b.b;
}

TEST(CommuDdInfo, TableDefinitionByteForByte)
{
    struct Case {
        int dd_mode;
        int refs;
    } cases[] = {{1, 1}, {3, 1}, {1, 0}};
    // Modes 1 and 3 differ only in capitals; refs 0 zeroes the counts and drops the reference
    // entries.
    for (const Case &c : cases) {
        SCOPED_TRACE("dd mode " + std::to_string(c.dd_mode) + " refs " + std::to_string(c.refs));
        DdFixture f;
        reset_commu();
        commu.session_id = 1;
        commu.dd_table = &f.t;
        commu.dd_mode = c.dd_mode;
        commu.refs_enabled = c.refs;
        commu.compnr = 5;
        commu.mapping = {5, 2, 7, 8};
        int r = -9;
        EXPECT_EQ(sent(DD_INFO_TABLE, &r), ddinfo_expected(c.dd_mode == 3, c.refs));
        EXPECT_EQ(r, 0);
    }
}

TEST(CommuDdInfo, OffsetThatNoColumnHasFailsBeforeAnyByte)
{
    DdFixture f;
    DdColumn stray{};
    std::strcpy(stray.name, "ptabc001.z");
    stray.offset = 3;  // inside a, no column starts there
    // The index now names a column whose offset 3 no sorted column starts at.
    DdColumn *bad[2] = {&stray, nullptr};
    f.index.columns = bad;
    reset_commu();
    commu.dd_table = &f.t;
    int r = 0;
    // No byte is written: the offset lookups run before any output, so the driver never sees half
    // a definition.
    EXPECT_TRUE(sent(DD_INFO_TABLE, &r).empty());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(vdb_errno, E_VDB_DD_CORRUPT);
}

TEST(CommuDdInfo, PositionSearchSkipsComposites)
{
    DdFixture f;
    // Offset order as sent, a first at offset 0.
    std::vector<const DdColumn *> sorted = ddinfo_sorted_columns(&f.t);
    ASSERT_EQ(sorted.size(), 6u);
    EXPECT_STREQ(sorted[0]->name, "ptabc001.a");
    // Offset 0 finds a at position 0, not the composites _index1 and c that share it; offset 4
    // finds b at 3, offset 10 _compnr at 5.
    EXPECT_EQ(srch_col_on_offset(sorted, 0), 0);
    EXPECT_EQ(srch_col_on_offset(sorted, 4), 3);
    EXPECT_EQ(srch_col_on_offset(sorted, 10), 5);
    // Only composites at an offset: not found.
    f.cols[3].offset = 1;  // a moves away from 0 (sorted list rebuilt)
    std::vector<const DdColumn *> moved = ddinfo_sorted_columns(&f.t);
    vdb_errno = 0;
    EXPECT_EQ(srch_col_on_offset(moved, 0), -1);
    EXPECT_EQ(vdb_errno, E_VDB_DD_CORRUPT);
}

// Permission list answers.
std::vector<std::vector<CommuPermission>> stored;
int keep_permissions(const DdTable *, const std::vector<CommuPermission> &list)
{
    stored.push_back(list);
    return 0;
}

TEST(CommuDdInfo, PermissionListAnswers)
{
    DdFixture f;
    B good;
    // An answer opens with the marker -2 and ends with -3 and a result long; the 0x77 after it
    // shows the answer was read to its end.
    good.s16(-2).s32(-1).s16(1);
    good.s16(3).str("").s32(0).str("");
    good.s16(4).str("b").s32(5).str("b>1");
    good.s16(-2);
    good.s32(12).s16(2).s16(-2);
    good.s32(-3).s32(0).u8(0x77);

    reset_commu();
    commu.dd_table = &f.t;
    stored.clear();
    DbcActionHooks hooks{};
    hooks.permissions_received = keep_permissions;
    dbc_set_action_hooks(hooks);
    Answer a = answered(DD_INFO_TABLE, good.b);
    EXPECT_EQ(a.result, 0);
    // Both entries are parsed, and the hook is called once with the whole list.
    EXPECT_EQ(a.next, 0x77);
    ASSERT_EQ(commu.permissions.size(), 2u);
    EXPECT_EQ(commu.permissions[0].compnr, -1);
    EXPECT_EQ(commu.permissions[0].entry_code, 3);
    EXPECT_EQ(commu.permissions[0].column, "");
    EXPECT_EQ(commu.permissions[1].perm_code, 1);
    EXPECT_EQ(commu.permissions[1].column, "b");
    EXPECT_EQ(commu.permissions[1].condition, "b>1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].size(), 2u);

    // A wrong marker fails without reading further.
    reset_commu();
    commu.dd_table = &f.t;
    // -1 instead of -2 is refused at once, and next still finds a 0xff, so the bytes after the
    // marker were left unread.
    a = answered(DD_INFO_TABLE, B().s16(-1).s32(-3).s32(0).b);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.next, 0xff);

    // An unknown column fails, after the whole answer was read.
    B unknown;
    // "nosuch" names no column of the fixture table; the entry is refused, but the rest of the
    // answer is still consumed.
    unknown.s16(-2).s32(5).s16(1).s16(3).str("nosuch").s32(0).str("").s16(-2).s32(-3).s32(0).u8(0x77);
    reset_commu();
    commu.dd_table = &f.t;
    a = answered(DD_INFO_TABLE, unknown.b);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
    EXPECT_EQ(a.next, 0x77);

    // A condition longer than its announced length is cut and fails, in step.
    B longer;
    // The long before a condition bounds its length: 5 admits "b>1", while 2 cuts "abcdef" to "ab"
    // and fails the answer.
    longer.s16(-2).s32(5).s16(1).s16(3).str("").s32(2).str("abcdef").s16(-2).s32(-3).s32(0).u8(0x77);
    reset_commu();
    commu.dd_table = &f.t;
    a = answered(DD_INFO_TABLE, longer.b);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
    EXPECT_EQ(a.next, 0x77);
    ASSERT_EQ(commu.permissions.size(), 1u);
    EXPECT_EQ(commu.permissions[0].condition, "ab");
    dbc_set_action_hooks({});
    EXPECT_EQ(stored.size(), 1u);  // failed lists are not stored

    // A negative condition length or a cut-off list breaks the connection.
    const Bytes broken[] = {
        B().s16(-2).s32(5).s16(1).s16(3).str("").s32(-7).str("").b,
        B().s16(-2).s32(5).s16(1).s16(3).str("").s32(COMMU_CEILING + 1).b,
        B().s16(-2).s32(5).s16(1).s16(3).raw("abc").b,
        B().s16(-2).s32(5).b,
        B().u8(0xff).b,
    };
    // Each of these leaves the end of the answer unknowable: a negative or over-ceiling condition
    // length, text with no end, a list cut after the compnr, or a lone byte. The only outcome is
    // COMMU_BROKEN.
    for (const Bytes &bytes : broken) {
        reset_commu();
        commu.dd_table = &f.t;
        EXPECT_EQ(answered(DD_INFO_TABLE, bytes).result, COMMU_BROKEN);
    }
}

// ---- Other answers ------------------------------------------------------------------

TEST(CommuAnswer, FixedLayouts)
{
    reset_commu();
    // Read as max_sessions, pid and level longs, the idle_limit byte, then the result long.
    Answer a = answered(ATT_SERVER, B().s32(4).s32(0x1234).s32(0x20).u8(3).s32(0).u8(0x77).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.next, 0x77);
    EXPECT_EQ(commu.max_sessions, 4);
    EXPECT_EQ(commu.pid, 0x1234);
    EXPECT_EQ(commu.level, 0x20);
    EXPECT_EQ(commu.idle_limit, 3);

    a = answered(ATT_SESSION, B().s32(17).s32(E_VDB_LOCKED).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(commu.session_id, 17);
    EXPECT_EQ(commu.result, E_VDB_LOCKED);

    // These four answers are a single result long.
    for (int type : {DET_SERVER, DET_SESSION, EXE_DB_CNTR, ATT_SERVER2}) {
        reset_commu();
        EXPECT_EQ(answered(type, B().s32(E_VDB_LOCKED).u8(0x77).b).next, 0x77);
        EXPECT_EQ(commu.result, E_VDB_LOCKED);
        // No error number is negative: such a result is no driver's answer.
        reset_commu();
        EXPECT_EQ(answered(type, B().s32(-5).u8(0x77).b).result, COMMU_BROKEN);
    }
    // A driver that takes the client names its process and allows sessions.
    for (const B &bad : {B().s32(4).s32(0).s32(0x20).u8(3).s32(0), B().s32(-1).s32(0x1234).s32(0x20).u8(3).s32(0)}) {
        reset_commu();
        EXPECT_EQ(answered(ATT_SERVER, bad.b).result, COMMU_BROKEN);
    }
    reset_commu();
    // The table answer returns the argument first, then the result.
    EXPECT_EQ(answered(EXE_TBL_CNTR, B().s32(99).s32(0).b).result, 0);
    EXPECT_EQ(commu.argument, 99);
    EXPECT_EQ(answered(PERMISSION, B().u8(0x77).b).next, 0x77);  // reads nothing
}

// Each answer ends before its layout does: ATT_SERVER has a short where a long is due, EXE_SYSTEM
// announces 10 text bytes and sends 3, EXE_TBL_CNTR promises two missing entries and sends one and
// a part.
TEST(CommuAnswer, TruncatedAnswersBreakTheConnection)
{
    const struct {
        int type;
        Bytes bytes;
    } cases[] = {
        {ATT_SERVER, B().s32(4).s32(0x1234).s32(0x20).u8(3).s16(0).b},
        {ATT_SERVER, {}},
        {ATT_SESSION, B().s32(17).b},
        {DET_SERVER, B().u8(0).u8(0).u8(0).b},
        {EXE_TBL_CNTR, B().s32(1).s32(E_VDB_NO_DD).s32(2).raw("ptabc001").s16(1).raw("ptx").b},
        {EXE_SYSTEM, B().s16(10).raw("abc").b},
        {EXE_SESSION, B().s16(3).raw("abc").s16(0).b},
        {EXE_ROW_CNTR, B().s16(4).raw("ab").b},
        {NQP_SQL, B().s32(5).raw("ab").b},
        {SQL_MESSAGE, B().s16(1).b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(commu_type_name(c.type));
        reset_commu();
        EXPECT_EQ(answered(c.type, c.bytes).result, COMMU_BROKEN);
    }
}

TEST(CommuAnswer, TextAnswersIntoInBuf)
{
    for (int type : {EXE_SESSION, EXE_SYSTEM}) {
        SCOPED_TRACE(commu_type_name(type));
        reset_commu();
        // A short length, the text, then the result long.
        Answer a = answered(type, B().s16(3).raw("xyz").s32(0).u8(0x77).b);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.next, 0x77);
        ASSERT_EQ(commu.answer_len, 3);
        EXPECT_EQ(std::string(static_cast<const char *>(commu.answer), 3), "xyz");

        reset_commu();
        EXPECT_EQ(answered(type, B().s16(0).s32(E_VDB_LOCKED).b).result, 0);
        EXPECT_EQ(commu.answer_len, 0);
        EXPECT_EQ(commu.result, E_VDB_LOCKED);

        // Longer than in_buf: read, excess dropped, the stream stays in
        // step and the exchange fails.
        reset_commu();
        // 5000 bytes exceed in_buf: IN_BUF_SIZE of them are kept, the rest skipped, so the result
        // and 0x77 are still found.
        a = answered(type, B().s16(5000).fill(5000, 'q').s32(0).u8(0x77).b);
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
        EXPECT_EQ(commu.result, E_VDB_ILLEGAL_STATE);
        EXPECT_EQ(a.next, 0x77);
        EXPECT_EQ(commu.answer_len, IN_BUF_SIZE);

        // A negative length (a signed short) or a negative result is no
        // answer of a driver: nothing after it can be found, the connection
        // is broken at once, without reading on.
        for (const B &bad : {B().s16(-5).s32(0).u8(0x77), B().s16(40000).s32(0).u8(0x77),
                             B().s16(0).s32(-1).u8(0x77)}) {
            reset_commu();
            a = answered(type, bad.b);
            EXPECT_EQ(a.result, COMMU_BROKEN);
        }
    }
}

TEST(CommuAnswer, RowAnswerStaysInTheCallersBuffer)
{
    unsigned char buffer[8];
    // The eight-byte buffer is filled with 0xee and offered as four bytes, so a write past
    // row_size would show in its tail.
    auto prepare = [&buffer] {
        reset_commu();
        std::memset(buffer, 0xee, sizeof buffer);
        commu.row = buffer;
        commu.row_size = 4;
    };
    prepare();
    // The answer is a short length, the row bytes, then the result long; only the four announced
    // bytes land in the buffer.
    Answer a = answered(EXE_ROW_CNTR, B().s16(4).raw("rowx").s32(0).u8(0x77).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.next, 0x77);
    EXPECT_EQ(commu.row_answer_len, 4);
    EXPECT_EQ(std::memcmp(buffer, "rowx\xee\xee\xee\xee", 8), 0);

    prepare();
    // A length of 0 with E_VDB_NOREC leaves the buffer as it was.
    EXPECT_EQ(answered(EXE_ROW_CNTR, B().s16(0).s32(E_VDB_NOREC).b).result, 0);
    EXPECT_EQ(commu.result, E_VDB_NOREC);
    EXPECT_EQ(buffer[0], 0xee);

    prepare();
    // Seven bytes do not fit four: the answer fails, the tail stays 0xee, and the excess is
    // skipped so 0x77 follows.
    a = answered(EXE_ROW_CNTR, B().s16(7).raw("toolong").s32(0).u8(0x77).b);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
    EXPECT_EQ(a.next, 0x77);
    EXPECT_EQ(std::memcmp(buffer + 4, "\xee\xee\xee\xee", 4), 0);

    // A negative length: where the row ends is unknown.
    prepare();
    a = answered(EXE_ROW_CNTR, B().s16(-4).raw("rowx").s32(0).b);
    EXPECT_EQ(a.result, COMMU_BROKEN);
    EXPECT_EQ(buffer[0], 0xee);
}

TEST(CommuAnswer, MissingDictionaryLists)
{
    // Each answer carries a missing-dictionary list after its own lead: a row length short for
    // EXE_ROW_CNTR, the argument long for EXE_TBL_CNTR, nothing for EXE_UPDATE.
    for (int type : {EXE_ROW_CNTR, EXE_TBL_CNTR, EXE_UPDATE}) {
        SCOPED_TRACE(commu_type_name(type));
        B lead;
        if (type == EXE_ROW_CNTR)
            lead.s16(0);
        if (type == EXE_TBL_CNTR)
            lead.s32(0);
        B good = lead;
        // Each entry is eight name bytes and a compnr short. "Ptx" plus five zeros fills the
        // eight, and ptabc001 uses all of them, so the name is compared by length.
        good.s32(E_VDB_NO_DD).s32(2).raw("ptabc001").s16(7).raw("Ptx").fill(5, 0).s16(-1).u8(0x77);
        reset_commu();
        Answer a = answered(type, good.b);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.next, 0x77);
        EXPECT_EQ(commu.result, E_VDB_NO_DD);
        ASSERT_EQ(commu.missing_count, 2);
        EXPECT_EQ(std::string(commu.missing[0].name, 8), "ptabc001");
        EXPECT_EQ(commu.missing[0].compnr, 7);
        EXPECT_STREQ(commu.missing[1].name, "Ptx");
        EXPECT_EQ(commu.missing[1].compnr, -1);

        // 500 entries do not fit in_buf: read, dropped, failed, in step.
        B many = lead;
        many.s32(E_VDB_NO_DD).s32(500);
        for (int i = 0; i < 500; ++i)
            many.raw("ptabc001").s16(i);
        many.u8(0x77);
        reset_commu();
        a = answered(type, many.b);
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
        EXPECT_EQ(a.next, 0x77);
        // The first MISSING_DD_MAX entries are kept: the last kept one carries compnr
        // MISSING_DD_MAX - 1.
        EXPECT_EQ(commu.missing_count, MISSING_DD_MAX);
        EXPECT_EQ(commu.missing[MISSING_DD_MAX - 1].compnr, MISSING_DD_MAX - 1);

        // A negative count, INT32_MAX, or one entry more than COMMU_CEILING bytes can hold is
        // refused before any entry is read.
        for (int32_t count : {-1, INT32_MAX, COMMU_CEILING / MISSING_DD_ENTRY + 1}) {
            B bad = lead;
            bad.s32(E_VDB_NO_DD).s32(count).fill(64, 0);
            reset_commu();
            EXPECT_EQ(answered(type, bad.b).result, COMMU_BROKEN) << count;
        }
    }
}

TEST(CommuAnswer, UpdateErrorAndPayloadReaders)
{
    int32_t detail = 0;
    reset_commu();
    commu.upd_list = &detail;
    dbc_set_payloads({nullptr, nullptr, upd_ok, upd_error_read});
    // After the result the update reader runs with commu.upd_list, here filling detail.
    Answer a = answered(EXE_UPDATE, B().s32(E_VDB_BUFFERED).s32(0x0a0b0c0d).u8(0x77).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(commu.result, E_VDB_BUFFERED);
    EXPECT_EQ(detail, 0x0a0b0c0d);
    EXPECT_EQ(a.next, 0x77);
    // A reader that fails refuses the answer, in step.
    dbc_set_payloads({nullptr, nullptr, upd_ok, [](Stream *, void *) { return -1; }});
    EXPECT_EQ(answered(EXE_UPDATE, B().s32(E_VDB_BUFFERED).b).result, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);

    int32_t sql_answer = 0;
    reset_commu();
    commu.sql_answer = &sql_answer;
    dbc_set_payloads({sql_ok, sql_read_two, nullptr, nullptr});
    // The SQL answer is the view id long, then the payload reader's short, written into
    // commu.sql_answer.
    a = answered(SQL_MESSAGE, B().s32(33).s16(0x4142).u8(0x77).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(commu.view_id, 33);
    EXPECT_EQ(sql_answer, 0x4142);
    EXPECT_EQ(commu.result, 0);
    // One byte cannot make the short the reader expects, so the exchange fails.
    a = answered(SQL_MESSAGE, B().s32(33).u8(1).b);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
    dbc_set_payloads({});
}

int packets_seen;
// Records each packet length and refuses length 2, so the test can make the hook fail on demand.
int count_packets(Commu *record)
{
    packets_seen = record->nqp_len;
    return record->nqp_len == 2 ? -1 : 0;
}

TEST(CommuAnswer, PacketBufferGrowsAndRejectsImpossibleLengths)
{
    reset_commu();
    // The handler is a global function pointer called with commu once the packets are read.
    dbc2nqp_SQLNetAgentClientPacketsHandler = count_packets;
    Answer a = answered(NQP_SQL, B().s32(3).raw("abc").u8(0x77).b);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.next, 0x77);
    EXPECT_EQ(packets_seen, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(commu.nqp_buf), 3), "abc");
    // 5000 bytes outgrow the buffer; it is enlarged and the last byte lands at index 4999.
    a = answered(NQP_SQL, B().s32(5000).fill(5000, 'p').b);
    EXPECT_EQ(a.result, 0);
    EXPECT_GE(commu.nqp_size, 5000);
    EXPECT_EQ(commu.nqp_buf[4999], 'p');
    // A negative hook result fails the exchange.
    EXPECT_EQ(answered(NQP_SQL, B().s32(2).raw("xy").b).result, -1);
    // Cleared so no later test calls the hook; the lengths below are refused without it.
    dbc2nqp_SQLNetAgentClientPacketsHandler = nullptr;
    // A negative length or one past COMMU_CEILING is refused as COMMU_BROKEN.
    for (int32_t m : {-1, COMMU_CEILING + 1})
        EXPECT_EQ(answered(NQP_SQL, B().s32(m).fill(16, 0).b).result, COMMU_BROKEN) << m;
}

}  // namespace
