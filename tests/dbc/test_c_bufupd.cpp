// Buffered updates and table actions against the real driver vdbdrv in a
// product root laid out by tools/mkroot: records collected per table with
// the transaction's sequence numbers, flushed in one EXE_UPDATE per session,
// refused records reported through the transaction's detail error, the
// dictionary sent when a fresh driver asks for it, and table actions on a
// table held by one driver. What reached the driver is checked in its
// SQLite database directly. Tables held by two mirrors and an audit driver
// are played against scripted drivers (commu_peer), which check every
// request byte for byte.
//
// The client state lives for the process, so every case runs in a forked
// child.
#include "../al_1/product_root_fixture.h"
#include "../common/byte_builder.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"
#include "../common/sqlite_rows.h"
#include "../common/text_lines.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "rds.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fixture::read_file;

constexpr int COMPANY = 1;

// A root from tools/mkroot with two test tables, ptabc001 and ptabc002:
// a long key "fld000" and a 10-character "name".
struct BufRoot : driverroot::DriverRoot {
    explicit BufRoot(bool mode_61b = false) : DriverRoot("bufupd")
    {
        write_test_domains();
        write_test_table("ptabc001");
        // ptabc002 is a parent table: it carries the reference counters.
        write_test_table("ptabc002", "F\n:NAME:ptabc002.Refcntd\n:DOMA:pt.long\n"
                                     "F\n:NAME:ptabc002.Refcntu\n:DOMA:pt.long\n");
        if (mode_61b) {
            // The object directory decides the porting-set mode.
            write("lib/fd6.1.pt", "d:${VSE}/dd\nokt:${VSE}/obj/ktv40_b\n");
            write("obj/ktv40_b/oktiex/oiex1287", "");
        }
    }

    std::string trace() const { return base + "/stderr.txt"; }

    // Runs body in a logged-on child of this root; with trace set, the
    // driver exchanges are traced into trace().
    fixture::Child run(const std::function<void()> &body, bool trace = false,
                       const char *always_flush = nullptr) const
    {
        return fixture::run_child([&] {
            enter();
            if (always_flush != nullptr)
                setenv("VDB_ALWAYS_FLUSH", always_flush, 1);
            else
                unsetenv("VDB_ALWAYS_FLUSH");
            log_set_progname("dpt", LOG_FILE);
            ASSERT_NO_FATAL_FAILURE(client_logon());
            if (trace) {
                int fd = open(this->trace().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0);
                std::fflush(stderr);
                dup2(fd, 2);
                close(fd);
                VDB_DEBUG |= VDB_DEBUG_MESSAGE;
            }
            body();
            std::fflush(stderr);
        });
    }

    // The stored row images of a table, in key order; empty when the table
    // does not exist.
    std::vector<std::string> rows(const char *table, bool *exists = nullptr) const
    {
        return sqliterows::row_images(database(), table, COMPANY, exists);
    }
};

void expect_ok(const fixture::Child &child) { EXPECT_TRUE(child.ok()) << "child status " << child.status; }

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Calls of the profile callback that brackets a flush which sends.
std::vector<int> &profile_calls()
{
    static std::vector<int> calls;
    return calls;
}
void record_profile(int phase) { profile_calls().push_back(phase); }

// A cursor's part on one of the test tables in the child's session.
struct Table {
    int id = 0;
    DbcCursor *cursor = nullptr;
    DbcCursorPart *part = nullptr;
    const DdTable *dd = nullptr;

    void open(const char *name, int session)
    {
        id = session;
        ASSERT_EQ(vdb_open(&cursor, name, COMPANY, nullptr, 0, session), 0) << vdb_errno;
        ASSERT_EQ(vdb_get_internal_cursor(&part, cursor, -1), 0) << vdb_errno;
        dd = cursor->table;
    }
    // The table in a session of its own, created at the driver.
    void open_created(const char *name)
    {
        open(name, vdb_start_session("dpt"));
        create();
    }

    int action(int code, int *argument)
    {
        return vdb_do_exec_table(part, code | type_commu_table_action(code), argument);
    }

    void create()
    {
        int argument = 0;
        ASSERT_EQ(action(TA_CREATE_TABLE, &argument), 0) << vdb_errno;
    }

    // The row image of a test row: the key big-endian, the name blank-padded.
    std::string row(int32_t key, const char *name) const
    {
        std::string r(dd->row_length, '\0');
        const DdColumn *k = ddcolumn_by_ddtable(dd, "fld000");
        const DdColumn *n = ddcolumn_by_ddtable(dd, "name");
        for (int i = 0; i < 4; ++i)
            r[size_t(k->offset) + size_t(i)] = char(uint32_t(key) >> (24 - 8 * i));
        r.replace(n->offset, n->length, std::string(n->length, ' '));
        r.replace(n->offset, std::strlen(name), name);
        return r;
    }
    // A row image as the driver keeps it: the extra columns stay zero.
    std::string stored(int32_t key, const char *name) const { return row(key, name); }

    int insert(int32_t key, const char *name, int action_flags = 0, int flush = 0)
    {
        std::string image = row(key, name);
        DbcRowRecord record{1, 0, reinterpret_cast<unsigned char *>(image.data())};
        return vdb_do_exec_row(part, &record, action_flags, flush);
    }

    Rds *set() const { return part->shared->dub->update_set; }

    // The buffered records as they are stored.
    std::vector<std::vector<unsigned char>> raw_records() const
    {
        std::vector<std::vector<unsigned char>> out;
        Rds *s = set();
        if (s == nullptr)
            return out;
        std::vector<unsigned char> buffer(size_t(s->row_len));
        EXPECT_EQ(rds_start_get_seq(s), 0);
        while (rds_get_seq(s, buffer.data()) == 0)
            out.push_back(buffer);
        return out;
    }

    // Sequence numbers and operations of the buffered records.
    std::vector<std::pair<int32_t, int32_t>> records() const
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const auto &r : raw_records())
            out.emplace_back(be32(r.data() + set()->cols[0].offset), be32(r.data() + set()->cols[1].offset));
        return out;
    }

    // A long column of a stored record, found through the set's column map.
    int32_t column_of(const std::vector<unsigned char> &record, const char *field) const
    {
        RdsColMap *map = nullptr;
        int count = 0;
        Rds *layout = rds_open_update_actions(const_cast<DdTable *>(dd), &map, &count);
        int32_t value = INT32_MIN;
        for (int i = 0; layout != nullptr && i < count; ++i)
            if (map[i].column == ddcolumn_by_ddtable(dd, field))
                value = be32(record.data() + layout->cols[map[i].rds_col - 1].offset);
        rds_close(layout);
        return value;
    }

    static int32_t be32(const unsigned char *p)
    {
        return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    }
};

DbcSession *session_of(const Table &t) { return t.part->tis->session; }

int commit(DbcSession *session)
{
    return vdb_do_exec_db(session, DB_COMMIT_TRANS | type_commu_db_action(DB_COMMIT_TRANS));
}

using Records = std::vector<std::pair<int32_t, int32_t>>;

// ---- Buffering and flushing ------------------------------------------------------------------

struct ModeCase {
    const char *name;
    bool mode_61b;
    int32_t after_flush;  // sequence number of the first record after a flush
};

class BufferedSequence : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BufferedSequence, TwoTablesShareOneCountAndTheRowsReachTheDatabase)
{
    const ModeCase mode = GetParam();
    BufRoot root(mode.mode_61b);
    expect_ok(root.run([&] {
        ASSERT_EQ(commu_psmode_61b, mode.mode_61b ? 1 : 0);
        int id = vdb_start_session("dpt");
        Table a, b;
        a.open("ptabc001", id);
        b.open("ptabc002", id);
        a.create();
        b.create();
        vdb_set_profile_callback(record_profile);

        ASSERT_EQ(a.insert(10, "ten"), 0) << vdb_errno;
        ASSERT_EQ(b.insert(20, "twenty"), 0) << vdb_errno;
        ASSERT_EQ(a.insert(11, "eleven"), 0) << vdb_errno;
        EXPECT_EQ(a.records(), (Records{{1, 1}, {3, 1}}));
        EXPECT_EQ(b.records(), (Records{{2, 1}}));
        EXPECT_TRUE(profile_calls().empty());

        ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
        // Both tables live in one session: one send, bracketed once.
        EXPECT_EQ(profile_calls(), (std::vector<int>{1, 0}));
        EXPECT_EQ(a.set()->tot_entry, 0);
        EXPECT_EQ(b.set()->tot_entry, 0);
        EXPECT_EQ(a.part->tis->flags & DBC_TIS_FLUSH, 0);

        ASSERT_EQ(b.insert(21, "later"), 0) << vdb_errno;
        EXPECT_EQ(b.records(), (Records{{mode.after_flush, 1}}));
        ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
        ASSERT_EQ(commit(session_of(a)), 0) << vdb_errno;

        EXPECT_EQ(root.rows("ptabc001"), (std::vector<std::string>{a.stored(10, "ten"), a.stored(11, "eleven")}));
        EXPECT_EQ(root.rows("ptabc002"), (std::vector<std::string>{b.stored(20, "twenty"), b.stored(21, "later")}));
    }));
}

INSTANTIATE_TEST_SUITE_P(Modes, BufferedSequence,
                         ::testing::Values(ModeCase{"c61c", false, 4}, ModeCase{"c61b", true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BufferedFlush, NothingBufferedSendsNothing)
{
    BufRoot root;
    expect_ok(root.run(
        [&] {
            Table a;
            a.open_created("ptabc001");
            vdb_set_profile_callback(record_profile);
            ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
            EXPECT_TRUE(profile_calls().empty());
            // A record, flushed, then a second flush with the set empty again.
            ASSERT_EQ(a.insert(1, "one"), 0);
            ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
            ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
            EXPECT_EQ(profile_calls(), (std::vector<int>{1, 0}));
        },
        true));
    EXPECT_EQ(count_of(read_file(root.trace()), "-> EXE_UPDATE: "), 1u);
}

struct FlushCase {
    const char *name;
    const char *always;  // VDB_ALWAYS_FLUSH, none for unset
    int action_flags;
    int flush;
    bool sent;
};

class FlushWhen : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushWhen, ARecordGoesOutAtOnceOnlyWhenAsked)
{
    const FlushCase c = GetParam();
    BufRoot root;
    expect_ok(root.run(
        [&] {
            Table a;
            a.open_created("ptabc001");
            ASSERT_EQ(a.insert(7, "seven", c.action_flags, c.flush), 0) << vdb_errno;
            EXPECT_EQ(a.set()->tot_entry, c.sent ? 0 : 1);
            ASSERT_EQ(flush_updates(session_of(a)), 0);
            ASSERT_EQ(commit(session_of(a)), 0);
            EXPECT_EQ(root.rows("ptabc001"), (std::vector<std::string>{a.stored(7, "seven")}));
        },
        true, c.always));
    EXPECT_EQ(count_of(read_file(root.trace()), "-> EXE_UPDATE: "), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushWhen,
    ::testing::Values(FlushCase{"unset", nullptr, 0, 0, false}, FlushCase{"always_1", "1", 0, 0, true},
                      FlushCase{"always_0", "0", 0, 0, false}, FlushCase{"always_empty", "", 0, 0, false},
                      FlushCase{"always_text", "yes", 0, 0, false},
                      FlushCase{"caller_asks", nullptr, 0, 1, true},
                      FlushCase{"physical_lock_bit", nullptr, ACT_PHYSICAL_LOCK, 0, true},
                      FlushCase{"flush_bit_0x400000", nullptr, 0x400000, 0, true},
                      FlushCase{"insert_bit_only", nullptr, ACT_INSERT | ACT_RETURNS_ROW, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Refusals -----------------------------------------------------------------------------------

TEST(BufferedRefusal, DuplicateKeyComesBackAsDetailErrorOfTheTransaction)
{
    BufRoot root;
    expect_ok(root.run([&] {
        Table a;
        a.open_created("ptabc001");
        ASSERT_EQ(a.insert(5, "first"), 0);
        ASSERT_EQ(flush_updates(session_of(a)), 0);
        ASSERT_EQ(commit(session_of(a)), 0);

        ASSERT_EQ(a.insert(6, "six"), 0);
        // The caller asks for the flush: the failure also marks the
        // transaction, whose rows not sent are lost.
        EXPECT_EQ(a.insert(5, "again", 0, 1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BUFFERED);
        EXPECT_EQ(vdb_get_trans_by_id(a.id)->flush_failed, 1);
        char *table = nullptr;
        int company = -1;
        char *text = nullptr;
        EXPECT_EQ(vdb_get_detail_error_by_trans(&table, &company, &text, vdb_get_trans_by_id(a.id)), E_VDB_DUPL);
        EXPECT_STREQ(table, "ptabc001");
        EXPECT_EQ(company, COMPANY);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::strlen(text), 0u);
        // Sent or refused, the records are gone.
        EXPECT_EQ(a.set()->tot_entry, 0);
        ASSERT_EQ(vdb_do_exec_db(session_of(a), DB_ABORT_TRANS | type_commu_db_action(DB_ABORT_TRANS)), 0);
        EXPECT_EQ(root.rows("ptabc001"), (std::vector<std::string>{a.stored(5, "first")}));
    }));
}

// ---- Reference counters ----------------------------------------------------------------------------

// A counter entry of the parent table: key, delete delta, update delta.
std::vector<unsigned char> counter_entry(Rds *counters, int32_t key, int32_t deleted, int32_t updated)
{
    std::vector<unsigned char> e(size_t(counters->row_len), 0);
    int32_t values[] = {key, deleted, updated};
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 4; ++i)
            e[size_t(counters->cols[c].offset) + size_t(i)] = uint8_t(uint32_t(values[c]) >> (24 - 8 * i));
    return e;
}

TEST(BufferedCounters, PendingCountersOfTheRowsKeyGoFirstTheRestAtTheFlush)
{
    BufRoot root;
    expect_ok(root.run([&] {
        Table b;
        b.open_created("ptabc002");
        Rds *counters = rds_open_refcount_actions(const_cast<DdTable *>(b.dd));
        ASSERT_NE(counters, nullptr);
        b.part->shared->dub->refcount_set = counters;
        for (int32_t key : {20, 30}) {
            std::vector<unsigned char> e = counter_entry(counters, key, 2 * key, -key);
            int position = 0;
            ASSERT_EQ(rds_srch(counters, e.data(), &position), 0);
            ASSERT_EQ(rds_put_idx(counters, e.data(), position, 0), 0);
        }

        ASSERT_EQ(b.insert(20, "parent"), 0) << vdb_errno;
        EXPECT_EQ(b.records(), (Records{{1, 5}, {2, 1}}));
        auto stored = b.raw_records();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(b.column_of(stored[0], "fld000"), 20);
        EXPECT_EQ(b.column_of(stored[0], "Refcntd"), 40);
        EXPECT_EQ(b.column_of(stored[0], "Refcntu"), -20);
        // Only the entry of key 30 waits still.
        ASSERT_EQ(counters->tot_entry, 1);
        std::vector<unsigned char> left(size_t(counters->row_len));
        ASSERT_EQ(rds_get_idx(counters, left.data(), 1), 0);
        EXPECT_EQ(left, counter_entry(counters, 30, 60, -30));

        // The flush moves the rest behind the rows. The counter record of
        // key 20 goes first, and no row has that key yet: the driver
        // refuses it as a missing parent.
        EXPECT_EQ(flush_updates(session_of(b)), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BUFFERED);
        EXPECT_EQ(counters->tot_entry, 0);
        EXPECT_EQ(b.set()->tot_entry, 0);
        char *text = nullptr;
        EXPECT_EQ(vdb_get_detail_error_by_trans(nullptr, nullptr, &text, vdb_get_trans_by_id(b.id)),
                  E_VDB_REF_NOT_EXIST);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "sequence 1 operation 5");
    }));
}

// ---- Missing dictionaries -------------------------------------------------------------------------

TEST(BufferedDictionary, AFreshDriverGetsTheDictionaryAndTheRecordsAfterIt)
{
    BufRoot root;
    expect_ok(root.run([&] {
        Table a;
        a.open_created("ptabc001");
        ASSERT_EQ(commit(session_of(a)), 0);
    }));
    // A new process starts a new driver, which knows no dictionary yet.
    expect_ok(root.run(
        [&] {
            Table a;
            a.open("ptabc001", vdb_start_session("dpt"));
            ASSERT_EQ(a.insert(3, "three"), 0);
            ASSERT_EQ(a.insert(4, "four"), 0);
            ASSERT_EQ(flush_updates(session_of(a)), 0) << vdb_errno;
            EXPECT_EQ(session_of(a)->flags & 0x01, 0);
            ASSERT_EQ(commit(session_of(a)), 0);
            EXPECT_EQ(root.rows("ptabc001"), (std::vector<std::string>{a.stored(3, "three"), a.stored(4, "four")}));
        },
        true));
    std::string trace = read_file(root.trace());
    EXPECT_EQ(count_of(trace, "-> EXE_UPDATE: "), 1u) << trace;
    EXPECT_EQ(count_of(trace, "<- EXE_UPDATE: Some DD missing: 1:"), 1u) << trace;
    EXPECT_EQ(count_of(trace, "-> DD_INFO_TABLE: send DD of ptabc001"), 1u) << trace;
    EXPECT_EQ(count_of(trace, "-> EXE_UPDATE2: "), 1u) << trace;
    // The repeat carries an empty list: the driver kept the records.
    EXPECT_EQ(count_of(trace, "Update actions on ptabc001001\n"), 1u) << trace;
}

// ---- Table actions --------------------------------------------------------------------------------

TEST(TableAction, OneDriverGetsExactlyOneRequestWithTheCallersArgument)
{
    BufRoot root;
    expect_ok(root.run(
        [&] {
            Table a;
            a.open_created("ptabc001");
            ASSERT_EQ(a.insert(1, "one"), 0);
            ASSERT_EQ(flush_updates(session_of(a)), 0);
            session_of(a)->flags = 0;
            std::fflush(stderr);
            std::fputs("== lock\n", stderr);
            int argument = 1;
            ASSERT_EQ(a.action(TA_LOCK_TABLE, &argument), 0) << vdb_errno;
            std::fflush(stderr);
            std::fputs("== count\n", stderr);
            EXPECT_EQ(session_of(a)->flags & 0x01, 0x01);
            argument = 0;
            ASSERT_EQ(a.action(TA_NR_ROWS, &argument), 0) << vdb_errno;
            EXPECT_EQ(argument, 1);
            std::fflush(stderr);
            std::fputs("== drop\n", stderr);
            argument = 0;
            ASSERT_EQ(a.action(TA_DROP_TABLE, &argument), 0) << vdb_errno;
            ASSERT_EQ(commit(session_of(a)), 0);
            bool exists = true;
            root.rows("ptabc001", &exists);
            EXPECT_FALSE(exists);
        },
        true));
    std::string trace = read_file(root.trace());
    auto section = [&](const char *from, const char *to) {
        size_t a = trace.find(from), b = trace.find(to);
        return a == std::string::npos || b == std::string::npos ? std::string() : trace.substr(a, b - a);
    };
    std::string lock = section("== lock", "== count");
    EXPECT_EQ(count_of(lock, "-> EXE_TBL_CNTR on "), 1u) << lock;
    EXPECT_EQ(count_of(lock, "(ptabc001001) action lock_table arg 1\n"), 1u) << lock;
    EXPECT_EQ(count_of(lock, "<- EXE_TBL_CNTR ok; arg = "), 1u) << lock;
    std::string drop = trace.substr(std::min(trace.size(), trace.find("== drop")));
    EXPECT_EQ(count_of(drop, "-> EXE_TBL_CNTR on "), 1u) << drop;
    EXPECT_EQ(count_of(drop, "action drop_table arg 0\n"), 1u) << drop;
}

// ---- Table actions on mirrored and audited tables --------------------------------------------

using testbytes::B;

// Request and answer bytes as hex text, as the scripted driver reads them.
std::string hex(const B &bytes)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes.b) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

constexpr int MIRROR_COMPANY = 4;

// What one scripted driver is to see and answer.
struct Peer {
    std::string script;
    std::vector<std::string> requests;
    int session = 0;
    bool c61c = false;  // the 6.1c layouts: sequence number and gati

    Peer &exchange(const B &request, const B &answer)
    {
        requests.push_back(hex(request));
        script += "expect " + hex(request) + "\nsend " + hex(answer) + "\n";
        return *this;
    }
    // Attach with logon name "abc", then a session of "dpt".
    Peer &attach(const char *name, int type, int32_t level, int session_id, bool mode_61c)
    {
        session = session_id;
        c61c = mode_61c;
        B system;
        system.u8(7).s32(6).s16(1 + int(std::strlen(name))).u8(int(std::strlen(name))).raw(std::string(name));
        exchange(B().u8(7).s32(5).s16(4).s32(c61c ? 156 : 144), B().s16(0).s32(0));
        exchange(system, B().s16(0).s32(0));
        exchange(B().u8(0).u8(type).s16(2).str("abc"), B().s32(4).s32(4242).s32(level).u8(3).s32(0));
        return exchange(B().u8(2).str("dpt"), B().s32(session_id).s32(0));
    }
    // One EXE_TBL_CNTR on xyabc001 and its answer; in 6.1c with sequence
    // number 1 and no gati.
    Peer &table(int action, int32_t argument, int32_t answer_argument, int32_t result = 0)
    {
        B request;
        request.u8(EXE_TBL_CNTR).s32(session).str("xyabc001").s16(MIRROR_COMPANY).s32(action).s32(argument);
        if (c61c)
            request.s32(1).s32(0).s32(0).str("");
        return exchange(request, B().s32(answer_argument).s32(result));
    }
    // One EXE_DB_CNTR; in 6.1c without gati.
    Peer &db(int action, int32_t result = 0)
    {
        B request;
        request.u8(EXE_DB_CNTR).s32(session).s32(action);
        if (c61c)
            request.s32(0).s32(0).str("");
        return exchange(request, B().s32(result));
    }
    Peer &detach()
    {
        exchange(B().u8(3).s32(session).u8(2), B().s32(0));
        return exchange(B().u8(1), B().s32(0));
    }
};

// Table xyabc001 held by the mirrors "visam" and "oracle" and by the audit
// driver "audit", each a scripted peer. The drivers start from the last of
// the definition: audit, oracle, visam.
struct MirrorRoot : fixture::ProductRoot {
    Peer audit, oracle, visam;
    bool c61c;

    explicit MirrorRoot(bool mode_61c = false) : c61c(mode_61c)
    {
        fixture::fs::create_symlink(std::string(VDB_BIN_DIR) + "/commu_peer", path("bin/commu_peer"));
        write("lib/ipc_info", "visam p ${VSE}/bin/commu_peer\n"
                              "oracle p ${VSE}/bin/commu_peer\n"
                              "audit p ${VSE}/bin/commu_peer\n");
        write("lib/tabledef6.1", "xyabc:*:visam&oracle:Y\n");
        write("lib/fd6.1.Install", "d:${VSE}/dd\n");
        write("dd/dxy.pd/dxy.pd", "D\n:NAME:xy.long\n:TYPE:l\n");
        write("dd/dxyabc/dxyabc001", ":RELE:6.1\n:DESC:test table\n"
                                     "F\n:NAME:xyabc001.fld000\n:DOMA:xy.long\n"
                                     "I\n:IDNO:1\n:KEYF:xyabc001.fld000\n");
        audit.attach("audit", 8, 0, 7, c61c);
        oracle.attach("oracle", 16, 0x200, 6, c61c);
        visam.attach("visam", 16, 0x100, 5, c61c);
    }

    Peer *peers[3] = {&audit, &oracle, &visam};

    // Runs body with the cursor's own part (on visam) in a child.
    fixture::Child run(const std::function<void(DbcCursorPart *)> &body)
    {
        for (int n = 0; n < 3; ++n)
            write("script." + std::to_string(n + 1), peers[n]->detach().script);
        return fixture::run_child([&] {
            enter();
            set_vse(root.c_str());
            BaseInit("dpt");
            std::strcpy(user_info.pacc, "Install");
            log_set_log_hook([](const char *text) { fixture::messages().push_back(text); });
            setenv("COMMU_PEER_SCRIPT", path("script").c_str(), 1);
            setenv("COMMU_PEER_LOG", path("peer.log").c_str(), 1);
            setenv("COMMU_PEER_MULTI", "1", 1);
            ASSERT_EQ(init_local_dd(), 0);
            ASSERT_EQ(vdb_logon("abc"), 0);
            commu_psmode_61b = c61c ? 0 : 1;
            int id = vdb_start_session("dpt");
            DbcCursor *cursor = nullptr;
            ASSERT_EQ(vdb_open(&cursor, "xyabc001", MIRROR_COMPANY, nullptr, 0, id), 0);
            DbcCursorPart *part = nullptr;
            ASSERT_EQ(vdb_get_internal_cursor(&part, cursor, -1), 0) << vdb_errno;
            ASSERT_NE(part->next_replica, nullptr);
            ASSERT_NE(part->shared->audit, nullptr);
            body(part);
            ASSERT_EQ(vdb_logoff(), 0);
        });
    }

    // Every peer saw exactly its requests and ran to the end of its script.
    void expect_peers_done() const
    {
        for (int n = 0; n < 3; ++n) {
            std::vector<std::string> expected = peers[n]->requests;
            expected.push_back("END");
            EXPECT_EQ(lines_of(read_file(path("peer.log." + std::to_string(n + 1)))), expected) << "peer " << n + 1;
        }
    }
};

constexpr int CREATE = TA_CREATE_TABLE | 0xc000;
constexpr int LOCK = TA_LOCK_TABLE | 0x6000;

TEST(MirroredTable, LockAndCountGoToTheMirrorsOnlyAndCreateReachesTheAuditDriverLast)
{
    MirrorRoot root;
    // lock_table: the replica lock with argument 0 is all, on both mirrors.
    root.visam.table(LOCK, 0, 9);
    root.oracle.table(LOCK, 0, 9);
    // nr_rows: both mirrors, the last answer is handed back.
    root.visam.table(TA_NR_ROWS, 0, 3);
    root.oracle.table(TA_NR_ROWS, 0, 4);
    // create_table: the mirrors first, then the audit driver, whose refusal
    // therefore finds both copies made; they are kept, the audit driver not
    // being a copy.
    root.visam.table(CREATE, 0, 0);
    root.oracle.table(CREATE, 0, 0);
    root.audit.table(CREATE, 0, 0, E_VDB_NO_PERMISSION);
    expect_ok(root.run([](DbcCursorPart *part) {
        int argument = 1;
        ASSERT_EQ(vdb_do_exec_table(part, LOCK, &argument), 0) << vdb_errno;
        EXPECT_EQ(argument, 0);
        EXPECT_EQ(part->tis->session->flags & 0x01, 0x01);
        EXPECT_EQ(part->next_replica->tis->session->flags & 0x01, 0x01);
        EXPECT_EQ(part->shared->audit->tis->session->flags & 0x01, 0);
        argument = 0;
        ASSERT_EQ(vdb_do_exec_table(part, TA_NR_ROWS, &argument), 0) << vdb_errno;
        EXPECT_EQ(argument, 4);
        argument = 0;
        EXPECT_EQ(vdb_do_exec_table(part, CREATE, &argument), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
    }));
    root.expect_peers_done();
}

TEST(MirroredTable, CreateRefusedByTheSecondMirrorIsDroppedFromTheFirst)
{
    MirrorRoot root;
    root.visam.table(CREATE, 0, 0);
    root.oracle.table(CREATE, 0, 12, E_VDB_NO_PERMISSION);
    root.visam.table(TA_DROP_TABLE, 0, 0);
    expect_ok(root.run([](DbcCursorPart *part) {
        int argument = 0;
        EXPECT_EQ(vdb_do_exec_table(part, CREATE, &argument), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
        EXPECT_EQ(argument, 12);
        EXPECT_TRUE(fixture::logged("error in copy db on 'xyabc001' error 208"));
        EXPECT_FALSE(fixture::logged("undo action"));
    }));
    root.expect_peers_done();
}

TEST(MirroredTable, RefusedReplicaLockAbortsOnTheMirrorsLockedBefore)
{
    MirrorRoot root;
    root.visam.table(LOCK, 2, 0);
    root.oracle.table(LOCK, 2, 0, E_VDB_LOCKED);
    root.visam.db(DB_ABORT_TRANS);
    expect_ok(root.run([](DbcCursorPart *part) {
        int argument = 0;
        EXPECT_EQ(vdb_do_exec_table(part, TA_CLEAR_TABLE | 0x6000, &argument), -1);
        EXPECT_EQ(vdb_errno, E_VDB_LOCKED);
    }));
    root.expect_peers_done();
}

constexpr int CLEAR = TA_CLEAR_TABLE | 0x6000;

// 6.1c: after the replica lock the audit driver gets the clear first; when
// the second mirror refuses it, the audit driver is told to abort.
TEST(MirroredTable, In61cTheAuditDriverGoesFirstAndIsAbortedOnARefusal)
{
    MirrorRoot root(true);
    root.visam.table(LOCK, 2, 0);
    root.oracle.table(LOCK, 2, 0);
    root.audit.table(CLEAR, 1, 1);
    root.visam.table(CLEAR, 1, 1);
    root.oracle.table(CLEAR, 1, 5, E_VDB_NO_PERMISSION);
    root.audit.db(DB_AUDIT_2PH_ABORT);
    expect_ok(root.run([](DbcCursorPart *part) {
        DbcTransaction *trans = part->tis->session->transaction;
        trans->commit_state = CS_PREPARE | CS_PHASE1 | 0x100;
        int argument = 1;
        EXPECT_EQ(vdb_do_exec_table(part, CLEAR, &argument), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
        EXPECT_EQ(argument, 5);
        EXPECT_EQ(trans->commit_state, 0x100);
        EXPECT_TRUE(fixture::logged("error in copy db on 'xyabc001' error 208"));
    }));
    root.expect_peers_done();
}

} // namespace
