// Table, database and transaction actions: create, clear and drop through
// vdb_exec_table, commit and abort through vdb_exec_db, buffered rows that
// must reach the driver before a clear or drop, a failed flush that turns
// the next commit into an abort, against the real driver vdbdrv with the
// rows checked in its SQLite database directly. The order of the commit
// steps across an audit driver and an ordinary driver, and what is (not)
// sent, are checked against a recording driver: this program itself,
// started by the client as "visam" or "audit" when EXECDB_PEER_LOG is set.
//
// The client state lives for the process, so every case runs in a forked
// child.
#include "../al_1/product_root_fixture.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"
#include "../common/sqlite_rows.h"
#include "../common/text_lines.h"

#include "al_env.h"
#include "al_log.h"
#include "al_rand.h"
#include "al_strm.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fixture::logged;

constexpr int COMPANY = 1;

// ---- The recording driver ------------------------------------------------------------------

// Its side of the 6.1b and 6.1c layouts. Every request is answered with
// success, except those named in EXECDB_PEER_FAIL ("name kind action error",
// separated by ';', kind "db" or "tbl"); one line per request goes to the
// log: "name db ACTION", "name tbl CODE ARGUMENT" or "name T<type>".
struct Peer {
    Stream *in = nullptr;
    Stream *out = nullptr;
    std::string name = "?";
    bool mode_61b = false;
    int32_t sessions = 0;
    FILE *log = nullptr;

    std::string text()
    {
        std::string t;
        for (int c; (c = sgetc(in)) > 0;)
            t += char(c);
        return t;
    }
    void skip(int n)
    {
        for (int i = 0; i < n; ++i)
            sgetc(in);
    }
    std::string message()
    {
        int32_t n = r_short(in);
        std::string m(size_t(n > 0 ? n : 0), '\0');
        if (n > 0)
            sread_blok(m.data(), n, in);
        return m;
    }
    void gati()
    {
        r_long(in);
        r_long(in);
        text();
    }
    int32_t failure(const char *kind, int32_t action) const
    {
        const char *spec = std::getenv("EXECDB_PEER_FAIL");
        std::string all = spec != nullptr ? spec : "";
        for (size_t at = 0; at < all.size();) {
            size_t end = all.find(';', at);
            std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            char who[32] = {}, what[8] = {};
            int code = 0, error = 0;
            if (std::sscanf(entry.c_str(), "%31s %7s %d %d", who, what, &code, &error) == 4 && name == who &&
                std::strcmp(what, kind) == 0 && code == (action & 0xff))
                return error;
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return 0;
    }

    int serve()
    {
        for (int type; (type = sgetc(in)) >= 0;) {
            switch (type) {
            case EXE_SYSTEM: {
                int32_t code = r_long(in);
                std::string m = message();
                if (code == 5 && m.size() == 4)
                    mode_61b = m[3] == char(144);
                if (code == 6 && !m.empty())
                    name = m.substr(1, size_t(uint8_t(m[0])));
                w_short(out, 0);
                w_long(out, 0);
                break;
            }
            case ATT_SERVER:
                skip(3);
                text();
                w_long(out, 16);
                w_long(out, int32_t(getpid()));
                w_long(out, 0);
                sputc(3, out);
                w_long(out, 0);
                break;
            case ATT_SESSION:
                text();
                w_long(out, ++sessions);
                w_long(out, 0);
                break;
            case DET_SESSION:
                skip(5);
                w_long(out, 0);
                break;
            case DET_SERVER:
                w_long(out, 0);
                break;
            case EXE_SESSION:
                r_long(in);
                r_long(in);
                message();
                w_short(out, 0);
                w_long(out, 0);
                break;
            case EXE_DB_CNTR: {
                r_long(in);
                int32_t action = r_long(in);
                if (!mode_61b)
                    gati();
                std::fprintf(log, "%s db %d\n", name.c_str(), action & 0xff);
                w_long(out, failure("db", action));
                break;
            }
            case EXE_TBL_CNTR: {
                r_long(in);
                text();
                r_short(in);
                int32_t action = r_long(in);
                int32_t argument = r_long(in);
                if (!mode_61b) {
                    r_long(in);
                    gati();
                }
                std::fprintf(log, "%s tbl %d %d\n", name.c_str(), action & 0xff, argument);
                w_long(out, argument);
                w_long(out, failure("tbl", action));
                break;
            }
            default:
                // Nothing else is sent in these cases; its layout is unknown here.
                std::fprintf(log, "%s T%d\n", name.c_str(), type);
                return 3;
            }
            if (type != EXE_DB_CNTR && type != EXE_TBL_CNTR)
                std::fprintf(log, "%s T%d\n", name.c_str(), type);
            sflush(out);
        }
        return 0;
    }
};

int run_peer(int argc, char **argv)
{
    Peer peer;
    Stream *io[2] = {nullptr, nullptr};
    if (init_server(argc, argv, nullptr, io) != 0)
        return 2;
    peer.in = io[0];
    peer.out = io[1];
    peer.log = std::fopen(std::getenv("EXECDB_PEER_LOG"), "a");
    if (peer.log == nullptr)
        return 2;
    setvbuf(peer.log, nullptr, _IOLBF, 0);
    return peer.serve();
}

// ---- Product roots ----------------------------------------------------------------------------

// A root from tools/mkroot with the test table ptabc001: a long key
// "fld000" and a 10-character "name" that a second, inactive index orders
// by. The table is held by vdbdrv, or by the recording driver as "visam"
// (with "audit" beside it when the table definition asks for one).
struct ExecRoot : driverroot::DriverRoot {
    explicit ExecRoot(bool recording = false, const char *tabledef = "ptabc:*:visam\n") : DriverRoot("execdb")
    {
        write_test_domains();
        write_test_table("ptabc001", "", "I\n:IDNO:2\n:KEYF:ptabc001.name\n:ACTI:0\n:DUPL:1\n");
        if (recording) {
            char self[4096] = {};
            if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
                throw std::runtime_error("no /proc/self/exe");
            fixture::fs::create_symlink(self, root + "/bin/execdb_peer");
            write("lib/ipc_info", "visam p ${VSE}/bin/execdb_peer\n"
                                  "audit p ${VSE}/bin/execdb_peer\n");
        }
        write("lib/tabledef6.1", tabledef);
    }

    std::string peer_log() const { return base + "/peer.log"; }

    // Runs body in a logged-on child of this root, in 6.1b or 6.1c mode;
    // fail is the recording driver's EXECDB_PEER_FAIL.
    fixture::Child run(const std::function<void()> &body, bool mode_61b = false, const char *fail = "") const
    {
        return fixture::run_child([&] {
            enter();
            setenv("EXECDB_PEER_LOG", peer_log().c_str(), 1);
            setenv("EXECDB_PEER_FAIL", fail, 1);
            unsetenv("VDB_ALWAYS_FLUSH");
            setenv("TZ", "UTC", 1);
            tzset();
            ASSERT_EQ(BaseInit("dpt"), 0);
            ASSERT_NO_FATAL_FAILURE(client_logon());
            // The mode of the message layouts, before any driver is attached.
            commu_psmode_61b = mode_61b ? 1 : 0;
            body();
        });
    }

    // Number of rows of the table as another connection sees it: only
    // what was committed. -1 when the table does not exist.
    int committed_rows() const { return sqliterows::count_rows(database(), "ptabc001", COMPANY); }

    std::vector<std::string> peer_lines() const { return lines_of(fixture::read_file(peer_log())); }
    // The recording driver's lines of one kind ("db" or "tbl").
    std::vector<std::string> peer_lines(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const std::string &line : peer_lines())
            if (line.find(" " + kind + " ") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

void expect_ok(const fixture::Child &child) { EXPECT_TRUE(child.ok()) << "child status " << child.status; }

// The test table in a session of the child, with buffered inserts.
struct Table {
    int session = 0;
    DbcCursor *cursor = nullptr;
    DbcCursorPart *part = nullptr;

    void open()
    {
        session = vdb_start_session("dpt");
        ASSERT_GT(session, 0);
        ASSERT_EQ(vdb_open(&cursor, "ptabc001", COMPANY, nullptr, 0, session), 0) << vdb_errno;
        ASSERT_EQ(vdb_get_internal_cursor(&part, cursor, -1), 0) << vdb_errno;
    }

    void open_created()
    {
        open();
        ASSERT_EQ(table(TA_CREATE_TABLE), 0) << vdb_errno;
    }

    int table(int action, int argument = 0) { return vdb_exec_table(cursor, action, &argument, -1); }
    int db(int action) { return vdb_exec_db(action, session); }

    // Buffers the insert of a row: the key big-endian, the name blank-padded.
    void insert(int32_t key)
    {
        const DdTable *dd = cursor->table;
        std::vector<unsigned char> row(dd->row_length + 2u, 0);
        const DdColumn *k = ddcolumn_by_ddtable(dd, "fld000");
        const DdColumn *n = ddcolumn_by_ddtable(dd, "name");
        for (int i = 0; i < 4; ++i)
            row[k->offset + size_t(i)] = uint8_t(uint32_t(key) >> (24 - 8 * i));
        std::memset(row.data() + n->offset, ' ', n->length);
        row[n->offset] = uint8_t('a' + key % 26);
        DbcRowRecord record{1, 0, row.data()};
        ASSERT_EQ(vdb_do_exec_row(part, &record, 0, 0), 0) << vdb_errno;
    }
};

// Runs body in a child of root with the test table open in a session of its
// own and created at the driver.
fixture::Child run_created(const ExecRoot &root, const std::function<void(Table &)> &body, bool mode_61b = false)
{
    return root.run(
        [&] {
            Table t;
            ASSERT_NO_FATAL_FAILURE(t.open_created());
            body(t);
        },
        mode_61b);
}

// ---- Against vdbdrv ------------------------------------------------------------------------------

TEST(TableActions, CreateClearAndDropReachTheDriver)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        EXPECT_EQ(root.committed_rows(), 0);
        EXPECT_EQ(t.table(TA_CREATE_TABLE), -1);
        EXPECT_EQ(vdb_errno, E_VDB_TABLE_EXISTS);

        for (int32_t k = 1; k <= 3; ++k)
            t.insert(k);
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 3);

        // Argument 1: the clear is committed at once.
        ASSERT_EQ(t.table(TA_CLEAR_TABLE, 1), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 0);

        ASSERT_EQ(t.table(TA_DROP_TABLE), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), -1);
        EXPECT_EQ(t.table(TA_DROP_TABLE), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_TABLE);
    }));
}

class CommitModes : public testing::TestWithParam<bool> {};

TEST_P(CommitModes, CommitKeepsAndAbortDropsTheBufferedRows)
{
    ExecRoot root;
    expect_ok(run_created(
        root,
        [&](Table &t) {
            for (int32_t k = 1; k <= 3; ++k)
                t.insert(k);
            ASSERT_EQ(t.db(DB_ABORT_TRANS), 0) << vdb_errno;
            EXPECT_EQ(transaction_has_buffered_updates(t.cursor->transaction), 0);
            ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
            EXPECT_EQ(root.committed_rows(), 0);

            t.insert(4);
            t.insert(5);
            ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
            EXPECT_EQ(root.committed_rows(), 2);
            EXPECT_EQ(t.cursor->transaction->commit_state, 0);
        },
        GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitModes, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "m61b" : "m61c"; });

// Argument 0 only flushes: the clear waits in the open transaction.
TEST(TableActions, ClearWithoutCommitStaysInTheTransaction)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        t.insert(1);
        t.insert(2);
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;

        ASSERT_EQ(t.table(TA_CLEAR_TABLE, 0), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 2);
        DbcTransaction *trans = t.cursor->transaction;
        EXPECT_EQ(trans->updated, t.part->tis);
        EXPECT_TRUE(t.part->tis->flags & DBC_TIS_UPDATED);
        ASSERT_EQ(t.db(DB_ABORT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 2);
        EXPECT_EQ(trans->updated, nullptr);
        EXPECT_FALSE(t.part->tis->flags & DBC_TIS_UPDATED);

        ASSERT_EQ(t.table(TA_CLEAR_TABLE, 0), 0) << vdb_errno;
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 0);
    }));
}

// Rows buffered before a clear or a drop reach the driver before it.
TEST(TableActions, BufferedRowsGoOutBeforeClearAndDrop)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        t.insert(1);
        ASSERT_EQ(t.table(TA_CLEAR_TABLE, 0), 0) << vdb_errno;
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 0);

        t.insert(2);
        ASSERT_EQ(t.table(TA_CLEAR_TABLE, 1), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 0);

        // Sent after the drop, the row would find no table at commit.
        t.insert(3);
        ASSERT_EQ(t.table(TA_DROP_TABLE), 0) << vdb_errno;
        EXPECT_EQ(transaction_has_buffered_updates(t.cursor->transaction), 0);
        EXPECT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), -1);
    }));
}

// A flush that fails outside a commit has dropped rows: the next commit
// aborts and says so; the one after it is a normal commit again.
TEST(Transactions, FailedFlushTurnsTheNextCommitIntoAnAbort)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        t.insert(1);
        t.insert(1);
        t.insert(2);
        EXPECT_EQ(vdb_flush(t.session), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BUFFERED);
        EXPECT_EQ(t.cursor->transaction->flush_failed, 1);

        EXPECT_EQ(t.db(DB_COMMIT_TRANS), -1);
        EXPECT_EQ(vdb_errno, E_VDB_TRANS_ABORTED);
        EXPECT_EQ(root.committed_rows(), 0);
        EXPECT_EQ(t.cursor->transaction->flush_failed, 0);

        t.insert(3);
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 1);
    }));
}

// The clear's own flush failing counts as well; an abort clears the mark.
TEST(Transactions, FailedFlushOfAClearIsRemembered)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        t.insert(7);
        t.insert(7);
        EXPECT_EQ(t.table(TA_CLEAR_TABLE, 0), -1);
        // The real error behind the refused buffered row.
        EXPECT_EQ(vdb_errno, E_VDB_DUPL);
        EXPECT_EQ(t.cursor->transaction->flush_failed, 1);
        ASSERT_EQ(t.db(DB_ABORT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(t.cursor->transaction->flush_failed, 0);
        t.insert(8);
        EXPECT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 1);
    }));
}

TEST(Transactions, NotActiveWhileRowsWait)
{
    ExecRoot root;
    expect_ok(run_created(root, [&](Table &t) {
        ASSERT_EQ(t.db(DB_TRANS_NOT_ACTIVE), 0) << vdb_errno;
        t.insert(1);
        // Still only in the client: the driver has no open work yet.
        EXPECT_EQ(t.db(DB_TRANS_NOT_ACTIVE), -1);
        EXPECT_EQ(vdb_errno, E_VDB_TRANSACTION_IS_ON);
        EXPECT_EQ(transaction_has_buffered_updates(t.cursor->transaction), 1);
        // Flushed, the driver itself has the transaction open.
        ASSERT_EQ(vdb_flush(t.session), 0) << vdb_errno;
        EXPECT_EQ(t.db(DB_TRANS_NOT_ACTIVE), -1);
        EXPECT_EQ(vdb_errno, E_VDB_TRANSACTION_IS_ON);
        ASSERT_EQ(t.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(t.db(DB_TRANS_NOT_ACTIVE), 0) << vdb_errno;
        EXPECT_EQ(root.committed_rows(), 1);
    }));
}

// ---- Without a driver ------------------------------------------------------------------------------

TEST(Transactions, SessionIdsWithoutWork)
{
    ExecRoot root;
    expect_ok(root.run([&] {
        int id = vdb_start_session("dpt");
        ASSERT_GT(id, 0);
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, id), 0) << vdb_errno;
        EXPECT_EQ(vdb_exec_db(DB_ABORT_TRANS, id), 0) << vdb_errno;
        EXPECT_EQ(vdb_flush(id), 0) << vdb_errno;
        EXPECT_EQ(vdb_info.servers, nullptr);

        for (int bad : {0, id + 1, 256}) {
            fixture::messages().clear();
            EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, bad), -1);
            EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION);
            EXPECT_TRUE(logged("Invalid transaction id " + std::to_string(bad) + " specified.")) << bad;
            EXPECT_EQ(vdb_flush(bad), -1);
            EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION);
        }
    }));
}

TEST(TableActions, CursorsThatAreNotThere)
{
    ExecRoot root;
    expect_ok(root.run([&] {
        int argument = 0;
        EXPECT_EQ(vdb_exec_table(nullptr, TA_CREATE_TABLE, &argument, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
        EXPECT_EQ(vdb_exec_table_internal(nullptr, TA_CREATE_TABLE, &argument), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);

        int id = vdb_start_session("dpt");
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "ptabc001", -1, nullptr, 0, id), 0) << vdb_errno;
        fixture::messages().clear();
        EXPECT_EQ(vdb_exec_table(cursor, TA_CREATE_TABLE, &argument, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);
        EXPECT_TRUE(logged("Unknown compnr for create_table on 'ptabc001'."));
        ASSERT_EQ(vdb_close(cursor), 0);
        EXPECT_EQ(vdb_exec_table(cursor, TA_CREATE_TABLE, &argument, COMPANY), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
        EXPECT_EQ(vdb_info.servers, nullptr);
    }));
}

TEST(Gati, TimeFromTheUtcFieldsAndNumbersFromTheSeededGenerator)
{
    ExecRoot root;
    expect_ok(root.run([&] {
        int32_t time1 = 0, number1 = 0, number2 = 0, time2 = 0;
        time_t before = std::time(nullptr);
        ASSERT_EQ(get_new_gati(&time1, &number1), 0);
        ASSERT_EQ(get_new_gati(&time2, &number2), 0);
        time_t after = std::time(nullptr);
        // In UTC the fields read as local time give the time itself.
        EXPECT_GE(time1, int32_t(before));
        EXPECT_LE(time2, int32_t(after));
        // Seeded with the process id on the first call only.
        rnd_init(long(getpid()));
        EXPECT_EQ(number1, int32_t(rnd_i()));
        EXPECT_EQ(number2, int32_t(rnd_i()));
    }));
}

// ---- Against the recording driver ---------------------------------------------------------------------

TEST(TableActions, ChangeOrderStaysInTheClient)
{
    ExecRoot root(true);
    expect_ok(root.run([&] {
        Table t;
        t.open();
        DbcScanState *scan = dbc_scan_state(t.part->shared->scan);
        scan->flags = SCAN_CURRENT | SCAN_POSITIONED | SCAN_LOCKED;
        fixture::messages().clear();
        EXPECT_EQ(t.table(TA_CHANGE_ORDER, 7), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BADKEY);
        EXPECT_TRUE(logged("Illegal key 7 specified for table 'ptabc001'."));
        EXPECT_EQ(t.part->shared->key_number, 1);
        EXPECT_EQ(scan->flags, SCAN_CURRENT | SCAN_POSITIONED | SCAN_LOCKED);

        ASSERT_EQ(t.table(TA_CHANGE_ORDER, 2), 0) << vdb_errno;
        EXPECT_EQ(t.part->shared->key_number, 2);
        EXPECT_EQ(t.part->shared->key_length, 10);
        EXPECT_EQ(scan->flags, SCAN_LOCKED);
    }));
    EXPECT_TRUE(root.peer_lines("tbl").empty());
    EXPECT_FALSE(root.peer_lines().empty());
}

// Counts the SQL handles broken per cursor part.
// A lock marks the table locked and updated; a commit clears the marks.
// (What the commit does to the scans of other transactions is a scan test.)
TEST(TableActions, LockAndCommitBookkeeping)
{
    ExecRoot root(true);
    expect_ok(root.run([&] {
        Table mine, other;
        mine.open();
        other.open();
        ASSERT_EQ(mine.table(TA_LOCK_TABLE), 0) << vdb_errno;
        DbcTableInSession *tis = mine.part->tis;
        EXPECT_EQ(tis->flags & (DBC_TIS_UPDATED | DBC_TIS_LOCKED), DBC_TIS_UPDATED | DBC_TIS_LOCKED);
        EXPECT_TRUE(dbc_scan_state(mine.part->shared->scan)->flags & SCAN_TABLE_LOCKED);

        ASSERT_EQ(mine.db(DB_COMMIT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(tis->flags & (DBC_TIS_UPDATED | DBC_TIS_LOCKED), 0);
        EXPECT_EQ(mine.cursor->transaction->updated, nullptr);

        // A clear puts the table on the updated list; the abort takes it off.
        ASSERT_EQ(mine.table(TA_CLEAR_TABLE, 0), 0) << vdb_errno;
        EXPECT_EQ(mine.cursor->transaction->updated, tis);
        ASSERT_EQ(mine.db(DB_ABORT_TRANS), 0) << vdb_errno;
        EXPECT_EQ(mine.cursor->transaction->updated, nullptr);
    }));
    // 6.1c: the table actions carry the driver-check bit (no permissions known).
    std::vector<std::string> expected = {"visam tbl 7 524288", "visam tbl 5 524288"};
    EXPECT_EQ(root.peer_lines("tbl"), expected);
}

// The commit across an audit driver and an ordinary driver.
struct CommitCase {
    const char *name;
    bool replay;       // the transaction changed an audited table
    bool prepare;      // "dbcinit" bit 0
    const char *fail;  // what the recording drivers refuse
    int error;         // vdb_errno afterwards
    std::vector<std::string> sent;
};

void PrintTo(const CommitCase &c, std::ostream *os) { *os << c.name; }

class AuditCommit : public testing::TestWithParam<CommitCase> {};

TEST_P(AuditCommit, AuditDriversBeforeAndAfterTheOrdinaryOnes)
{
    const CommitCase &c = GetParam();
    ExecRoot root(true, "ptabc:*:visam:Y\n");
    expect_ok(root.run(
        [&] {
            Table t;
            t.open();
            ASSERT_NE(t.part->shared->audit, nullptr);
            vdb_info.dbcinit = c.prepare ? 1 : 0;
            if (c.replay)
                t.cursor->transaction->commit_state |= CS_REPLAY;
            EXPECT_EQ(t.db(DB_COMMIT_TRANS), c.error == 0 ? 0 : -1);
            EXPECT_EQ(vdb_errno, c.error);
            EXPECT_EQ(t.cursor->transaction->commit_state, 0);
        },
        false, c.fail));
    EXPECT_EQ(root.peer_lines("db"), c.sent);
}

const CommitCase COMMIT_CASES[] = {
    {"plain", false, false, "", 0, {"audit db 1", "visam db 1"}},
    {"prepared", false, true, "", 0, {"audit db 1", "visam db 1", "audit db 7"}},
    {"replayed", true, false, "", 0, {"audit db 4", "visam db 1", "audit db 7"}},
    {"ordinary_fails", false, true, "visam db 1 107", E_VDB_LOCKED, {"audit db 1", "visam db 1", "audit db 8"}},
    {"replayed_ordinary_fails", true, false, "visam db 1 107", E_VDB_LOCKED, {"audit db 4", "visam db 1", "audit db 8"}},
    {"prepare_fails", true, false, "audit db 4 254", E_VDB_AUDIT_COMMIT, {"audit db 4", "visam db 3"}},
};

INSTANTIATE_TEST_SUITE_P(Phases, AuditCommit, testing::ValuesIn(COMMIT_CASES),
                         [](const testing::TestParamInfo<CommitCase> &info) { return info.param.name; });

} // namespace

// Started by the client as a driver, this program is the recording driver.
int main(int argc, char **argv)
{
    if (std::getenv("EXECDB_PEER_LOG") != nullptr)
        _exit(run_peer(argc, argv));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
