// Client state: logon and logoff, session ids and transaction records, the
// client resources (files, environment, run-time commands) and scheduling
// rounds. The client state lives for the process, so every case runs in a
// forked child over a product root of its own.
#include "../al_1/product_root_fixture.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "ipc.h"
#include "qp.h"
#include "qpc_view.h"
#include "qpd_tdef.h"
#include "sql.h"
#include "vdb_errno.h"

#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using fixture::ProductRoot;

using fixture::logged;
using fixture::messages;

// In the child: this root only, the program "dpt", a package combination
// that decides the porting-set mode without a marker object, messages caught.
void enter(const ProductRoot &root, const char *package = "Install")
{
    // The root is entered and VSE pointed at it before BaseInit, so the initialisation for the
    // program "dpt" and every later resource or driver file the child reads come from this root.
    root.enter();
    set_vse(root.root.c_str());
    BaseInit("dpt");
    // The package is copied in after BaseInit, so it is the value the logon sees;
    // UndecidedPortingSetModeFails passes "tst" to reach the case where no mode can be decided.
    std::strcpy(user_info.pacc, package);
    // Every logged text is kept in messages(), where logged() looks for it; the hook is a lambda
    // without captures, so it can stand where a plain function is expected.
    log_set_log_hook([](const char *text) { messages().push_back(text); });
}

// Standard error of the child goes to a file that the case reads back.
struct StderrCapture {
    std::string path;
    int saved;
    explicit StderrCapture(const ProductRoot &root) : path(root.base + "/stderr.txt")
    {
        // Output buffered before the redirect is flushed first, so it goes to the old standard
        // error and not into the file.
        std::fflush(stderr);
        // The original descriptor 2 is kept so that text() can put it back.
        saved = dup(2);
        // O_TRUNC makes every capture start empty; the file lies under the root's own base, so
        // cases running in parallel never share it.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After dup2 descriptor 2 names the file, so the descriptor returned by open is no longer
        // needed.
        dup2(fd, 2);
        close(fd);
    }
    std::string text()
    {
        // Flushing before the restore moves everything still buffered into the file, so the text
        // read back is complete.
        std::fflush(stderr);
        // Once standard error is restored, later output no longer reaches the file, so the text
        // returned holds only what was written between construction and this call.
        dup2(saved, 2);
        return fixture::read_file(path);
    }
};

// A failed expectation inside the forked child shows only through its exit status, so the parent
// has to check the status itself.
void expect_child_ok(const fixture::Child &child) { EXPECT_TRUE(child.ok()) << "child status " << child.status; }

TEST(ClientLogon, StatesAndErrors)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        // Before the logon every operation refuses.
        EXPECT_EQ(vdb_start(), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
        // Cleared so the next check proves that the logoff set the error itself.
        vdb_errno = 0;
        EXPECT_EQ(vdb_logoff(), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
        // A refused session start gives 0 and not -1, since session ids begin at 1.
        EXPECT_EQ(vdb_start_session("x"), 0);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
        EXPECT_EQ(vdb_stop_session(1), -1);
        EXPECT_EQ(vdb_schedule(), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);

        // The logon name keeps only its first 8 characters: "pt-test-longer" becomes "pt-test-".
        ASSERT_EQ(vdb_logon("pt-test-longer"), 0);
        EXPECT_STREQ(vdb_info.logon_name, "pt-test-");
        EXPECT_EQ(vdb_start(), 0);
        EXPECT_EQ(vdb_logon("again"), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ON);
        EXPECT_EQ(vdb_logoff(), 0);
        // The process stays logged on after logoff.
        EXPECT_EQ(vdb_logon("pt-test"), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ON);
        // vdb_start also clears vdb_errno on success: it still held E_VDB_ON from the logon just
        // refused.
        EXPECT_EQ(vdb_start(), 0);
        EXPECT_EQ(vdb_errno, 0);
    }));
}

TEST(ClientLogon, UndecidedPortingSetModeFails)
{
    ProductRoot root;
    // With package "tst" the only candidate names a path that does not exist, so no porting-set
    // mode can be found.
    root.write("lib/fd6.1.tst", "okt:${VSE}/nowhere\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root, "tst");
        EXPECT_EQ(vdb_logon("pt-test"), -1);
        EXPECT_TRUE(logged("Could not determine portingset mode"));
        // A failed logon leaves the process logged off, so vdb_start still refuses.
        EXPECT_EQ(vdb_info.logged_on, 0);
        EXPECT_EQ(vdb_start(), -1);
    }));
}

TEST(ClientLogon, LogoffStopsEveryTransactionAndServer)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        int id = vdb_start_session("dpt");
        ASSERT_EQ(id, 1);
        // The server is zeroed and linked by hand; linking hands out the id, 1 for the first
        // server.
        auto *server = static_cast<DbcServer *>(mal_allocater(sizeof(DbcServer), MAL_FREEABLE | MAL_ZERO));
        dbc_link_server(server);
        auto *session = static_cast<DbcSession *>(mal_allocater(sizeof(DbcSession), MAL_FREEABLE | MAL_ZERO));
        session->server = server;
        session->transaction = vdb_get_trans_by_id(id);
        // Linking the session raises its server's session_count and puts it into the transaction's
        // list.
        dbc_link_session(session);
        EXPECT_EQ(server->session_count, 1);
        EXPECT_EQ(server->server_id, 1);

        // Logoff ends the hand-made session and server as well as the transaction, leaving both
        // lists empty.
        EXPECT_EQ(vdb_logoff(), 0);
        EXPECT_EQ(vdb_info.transactions, nullptr);
        EXPECT_EQ(vdb_info.servers, nullptr);
    }));
}

TEST(ClientSessions, IdsAreHandedOutLowestFirstAndRecordsReused)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        // Ids 1 to 255 are handed out in order; the 256th start gives 0 without setting any error
        // number.
        for (int expected = 1; expected <= 255; ++expected)
            ASSERT_EQ(vdb_start_session("dpt"), expected);
        vdb_errno = 0;
        EXPECT_EQ(vdb_start_session("dpt"), 0);
        EXPECT_EQ(vdb_errno, 0);

        DbcTransaction *five = nullptr;
        ASSERT_EQ(vdb_get_trans(5, &five), 0);
        ASSERT_NE(five, nullptr);
        EXPECT_EQ(five->id, 5);
        EXPECT_STREQ(five->name, "dpt");
        // A timeout and a cleared reset are set here, so the later reuse of id 5 can show that
        // both are reset.
        ASSERT_EQ(vdb_set_default_query_timeout(5, 30), 0);
        five->reset = 0;

        EXPECT_EQ(vdb_stop_session(5), 0);
        // vdb_get_trans answers 1 for a stopped id and takes a null pointer when the record is not
        // wanted.
        EXPECT_EQ(vdb_get_trans(5, nullptr), 1);
        EXPECT_EQ(vdb_get_trans_by_id(5), nullptr);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION);

        // The id comes back with its old record, renamed and reset.
        EXPECT_EQ(vdb_start_session("a-much-longer-session-name"), 5);
        DbcTransaction *again = nullptr;
        ASSERT_EQ(vdb_get_trans(5, &again), 0);
        EXPECT_EQ(again, five);
        // The name keeps 15 characters: "a-much-longer-session-name" becomes "a-much-longer-s".
        EXPECT_STREQ(again->name, "a-much-longer-s");
        EXPECT_EQ(again->reset, 1);
        int seconds = -1;
        EXPECT_EQ(vdb_get_default_query_timeout(5, &seconds), 0);
        // The timeout of 30 set before the stop is back at 0 in the reused record.
        EXPECT_EQ(seconds, 0);
    }));
}

TEST(ClientSessions, InvalidIdsAreRefused)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        ASSERT_EQ(vdb_start_session("dpt"), 1);
        // Id 2 was never started, 255 and 256 are not in use, 0 and -1 are out of range; every one
        // is refused with the same message.
        for (int id : {0, 2, 255, 256, -1}) {
            // Messages and the error are cleared for each id, so each check sees only what this id
            // caused.
            messages().clear();
            vdb_errno = 0;
            EXPECT_EQ(vdb_stop_session(id), -1) << id;
            EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION) << id;
            EXPECT_TRUE(logged("Invalid transaction id " + std::to_string(id) + " specified.")) << id;
            EXPECT_EQ(vdb_set_default_query_timeout(id, 1), -1) << id;
        }
        EXPECT_EQ(vdb_stop_session(1), 0);
        // Stopping an id a second time is refused like any other unknown id.
        EXPECT_EQ(vdb_stop_session(1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_SESSION);
    }));
}

// A global, because the close hook is a lambda without captures; the child's copy dies with the
// child, so no other case sees it.
std::vector<int> closed_ids;

TEST(ClientSessions, SqlAgentHearsOfEveryClosedSessionId)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        dbc2nqp_SQLOnCloseSession = [](int id) {
            closed_ids.push_back(id);
            return 0;
        };
        ASSERT_EQ(vdb_start_session("one"), 1);
        ASSERT_EQ(vdb_start_session("two"), 2);
        ASSERT_EQ(vdb_stop_session(2), 0);
        EXPECT_EQ(vdb_stop_session(7), -1);  // never handed out: nobody hears of it
        EXPECT_EQ(closed_ids, std::vector<int>{2});
        // Logoff ends both transaction records, the newest first.
        ASSERT_EQ(vdb_logoff(), 0);
        // Id 2 is heard again at logoff after its own stop, so its record is still among those
        // logoff ends, which the stop of id 7 (never handed out) did not reach.
        EXPECT_EQ(closed_ids, (std::vector<int>{2, 2, 1}));
        // Reset before the child ends, so nothing later calls into the test's hook.
        dbc2nqp_SQLOnCloseSession = nullptr;
    }));
}

TEST(ClientResources, FilesThenEnvironment)
{
    ProductRoot root;
    root.write("lib/defaults/db_resource", "vdb_max_server_schedule: 5\n"
                                           "rds_full: 9\n"
                                           "ssts_set_rows: 10\n"
                                           "dpt.dbcinit: 1\n"
                                           "other.vorn_sql_cacherows: 77\n");
    root.write("user_res", "ssts_set_rows: 20\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        // The environment beats the file: RDS_FULL 11 wins over rds_full 9.
        setenv("RDS_FULL", "11", 1);
        // The user file named by USR_DBC_RES beats the defaults: ssts_set_rows 20 wins over 10.
        setenv("USR_DBC_RES", root.path("user_res").c_str(), 1);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        EXPECT_EQ(vdb_info.vdb_max_server_schedule, 5);
        // The server idle limit follows vdb_max_server_schedule, 5 here against the default 3.
        EXPECT_EQ(vdb_info.server_idle_limit, 5);
        EXPECT_EQ(vdb_info.rds_full, 11);
        EXPECT_EQ(vdb_info.ssts_set_rows, 20);
        EXPECT_EQ(vdb_info.dbcinit, 1);
        // Lines with a program prefix apply only to that program: "dpt.dbcinit" is taken,
        // "other.vorn_sql_cacherows" is not and stays -1.
        EXPECT_EQ(vdb_info.vorn_sql_cacherows, -1);
        EXPECT_EQ(vdb_info.kt_sql_trace, -1);
        EXPECT_EQ(VDB_DEBUG, 0);
    }));
}

TEST(ClientResources, DefaultsAndNegativeValues)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        // With no resource file the values are -1 for ssts_set_rows, 5 for rds_full, 3 for the
        // idle limit and an empty driver name.
        EXPECT_EQ(vdb_info.ssts_set_rows, -1);
        EXPECT_EQ(vdb_info.rds_full, 5);
        EXPECT_EQ(vdb_info.vorn_sql_trace, 0);
        EXPECT_EQ(vdb_info.server_idle_limit, 3);
        EXPECT_EQ(vdb_info.dbcinit, 0);
        EXPECT_STREQ(vdb_info.vdb_driver, "");
    }));
}

TEST(ClientResources, DebugFlagsAndRunTimeChanges)
{
    ProductRoot root;
    root.write("lib/defaults/db_resource", "vdb_debug: 3\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        StderrCapture capture(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        EXPECT_EQ(VDB_DEBUG, 3);
        // The value is read as octal: "14" gives 014.
        EXPECT_EQ(dbc_update_resources("VDB_DEBUG=14"), 0);
        EXPECT_EQ(VDB_DEBUG, 014);
        // The minus form clears bits: 014 without 04 leaves 010.
        EXPECT_EQ(dbc_update_resources("VDB_DEBUG-4"), 0);
        EXPECT_EQ(VDB_DEBUG, 010);
        std::string err = capture.text();
        // A debug word that is not zero at logon prints the porting-set mode, here 6.1c.
        EXPECT_NE(err.find("Portingset mode: 6.1c\n"), std::string::npos) << err;
        EXPECT_NE(err.find("---- VDB_DEBUG set to 014\n"), std::string::npos) << err;
        EXPECT_NE(err.find("---- VDB_DEBUG set to 010\n"), std::string::npos) << err;

        // Static, because the mutation function is a lambda without captures and so cannot capture
        // a counter.
        static int calls = 0;
        EXPECT_EQ(dbc_set_resource_mutfun("no_such_resource", [] { return 0; }), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
        // The function runs once when rds_full is changed at run time, which the count of 1 shows.
        EXPECT_EQ(dbc_set_resource_mutfun("rds_full", [] { return ++calls; }), 0);
        EXPECT_EQ(dbc_update_resources("RDS_FULL=8"), 0);
        EXPECT_EQ(vdb_info.rds_full, 8);
        EXPECT_EQ(calls, 1);
    }));
}

TEST(ClientResources, QueryTraceWordTakenAtLogonAndFollowed)
{
    ProductRoot root;
    // Bit 0400 never reaches the query processor's word.
    root.write("lib/defaults/db_resource", "kt_sql_trace: 540\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        // Unset so the environment cannot override the file's value.
        unsetenv("KT_SQL_TRACE");
        StderrCapture capture(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        // 540 is read as octal: 0540 without bit 0400 leaves 0140.
        EXPECT_EQ(QP_DBG, 0140);
        // The run-time change follows the same rule: 0600 without 0400 leaves 0200.
        EXPECT_EQ(dbc_update_resources("KT_SQL_TRACE=600"), 0);
        EXPECT_EQ(QP_DBG, 0200);
        std::string err = capture.text();
        EXPECT_NE(err.find("Tracing on: KT_SQL_TRACE = 0140\n"), std::string::npos) << err;
        EXPECT_NE(err.find("---- KT_SQL_TRACE set to 0200\n"), std::string::npos) << err;
    }));
}

TEST(ClientResources, QuietWithoutDebugAndDriverApplied)
{
    ProductRoot root;
    root.write("lib/defaults/db_resource", "vdb_driver: oracle+&visam\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        StderrCapture capture(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        // With the debug word at 0 the logon prints no porting-set mode.
        EXPECT_EQ(capture.text().find("Portingset mode"), std::string::npos);
        // The server list stands for every table; no table definition file.
        TabledefResult result{};
        ASSERT_EQ(client_get_tabledef("xyabc400", 7, &result), 0);
        ASSERT_EQ(result.count, 2);
        EXPECT_STREQ(result.groups[0]->spec->name, "oracle");
        // The read driver of any other table is the same first entry of the list.
        EXPECT_STREQ(get_dbc_read_driver("abcde123", 1)->name, "oracle");
    }));
}

// Scheduling works on servers and sessions linked in by hand, as the cursor
// layer would link them.
struct Tree {
    // max_idle_session is the number of idle rounds a session of this server may count before it
    // goes; linking hands out the next server id.
    DbcServer *server(int idle_session_limit)
    {
        auto *s = static_cast<DbcServer *>(mal_allocater(sizeof(DbcServer), MAL_FREEABLE | MAL_ZERO));
        s->max_idle_session = uint8_t(idle_session_limit);
        dbc_link_server(s);
        return s;
    }
    DbcSession *session(DbcServer *server, int id)
    {
        auto *s = static_cast<DbcSession *>(mal_allocater(sizeof(DbcSession), MAL_FREEABLE | MAL_ZERO));
        s->server = server;
        // The session belongs to the record of the given transaction id and is linked into both
        // that transaction and the server.
        s->transaction = vdb_get_trans_by_id(id);
        dbc_link_session(s);
        return s;
    }
};

// Walks the client's server list for one server, since a removed server no longer appears there.
bool has_server(const DbcServer *server)
{
    for (DbcServer *s = vdb_info.servers; s != nullptr; s = s->next)
        if (s == server)
            return true;
    return false;
}

// A global, so the busy function can be a lambda without captures.
DbcSession *busy_session = nullptr;

TEST(ClientScheduling, IdleRoundsCountAgainstTheLimits)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        int id = vdb_start_session("dpt");
        Tree tree;
        DbcServer *empty = tree.server(2);
        DbcServer *used = tree.server(2);
        DbcSession *idle = tree.session(used, id);
        // Server ids follow the order of linking.
        EXPECT_EQ(used->server_id, empty->server_id + 1);

        // A session counts an idle round; a server counts one only in a round it has no sessions,
        // so used stays at 0 while empty reaches 1.
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(idle->idle_rounds, 1);
        EXPECT_EQ(used->idle_rounds, 0);
        EXPECT_EQ(empty->idle_rounds, 1);

        // Second round: the session reaches its server's limit and goes; the
        // server counts its first round without sessions in the same round.
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(used->sessions, nullptr);
        EXPECT_EQ(used->session_count, 0);
        EXPECT_EQ(vdb_get_trans_by_id(id)->sessions, nullptr);
        EXPECT_EQ(used->idle_rounds, 1);
        EXPECT_TRUE(has_server(empty));

        // The default server limit is three rounds.
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_FALSE(has_server(empty));
        EXPECT_TRUE(has_server(used));
        EXPECT_EQ(used->idle_rounds, 2);
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(vdb_info.servers, nullptr);
    }));
}

TEST(ClientScheduling, BusySessionsAndTheirServersStay)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        int id = vdb_start_session("dpt");
        Tree tree;
        // A limit of 1 lets the idle session go in the first round.
        DbcServer *server = tree.server(1);
        busy_session = tree.session(server, id);
        tree.session(server, id);  // idle: stopped in the first round
        dbc_set_session_busy_function([](const DbcSession *s) { return s == busy_session; });
        // The tree debug bit makes the round print the tree before and after it, read back from
        // the capture.
        VDB_DEBUG = VDB_DEBUG_TREE;
        StderrCapture capture(root);
        ASSERT_EQ(vdb_schedule(), 0);
        std::string err = capture.text();
        EXPECT_NE(err.find("before schedule"), std::string::npos) << err;
        EXPECT_NE(err.find("after schedule"), std::string::npos) << err;
        VDB_DEBUG = 0;
        EXPECT_EQ(server->sessions, busy_session);
        EXPECT_EQ(busy_session->next_in_server, nullptr);
        EXPECT_EQ(vdb_get_trans_by_id(id)->sessions, busy_session);
        // The busy session keeps its server: ten more rounds leave both counts at 0.
        for (int round = 0; round < 10; ++round)
            ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_TRUE(has_server(server));
        EXPECT_EQ(busy_session->idle_rounds, 0);
        EXPECT_EQ(server->idle_rounds, 0);
    }));
}

// A session that a database view of an open query uses is busy, though no
// cursor part of it is open: the query processor still reads through it.
TEST(ClientScheduling, ASessionAnOpenQueryUsesStays)
{
    ProductRoot root;
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        int id = vdb_start_session("dpt");
        Tree tree;
        DbcServer *server = tree.server(1);
        DbcSession *used = tree.session(server, id);
        DbcSession *idle = tree.session(server, id);
        EXPECT_EQ(qpc_session_used(used), 0);
        QpcDrSession drs{};
        drs.session = used;
        drs.server = server;
        DbView view{};
        view.drs = &drs;
        QueryTop top{};
        top.db_views = &view;
        // The hand-made query goes in front of the open queries and is taken out again before the
        // objects on the stack end.
        QueryTop *saved = sql_top_list;
        top.next = saved;
        sql_top_list = &top;
        EXPECT_EQ(qpc_session_used(used), 1);
        EXPECT_EQ(qpc_session_used(idle), 0);
        // A null session is never used.
        EXPECT_EQ(qpc_session_used(nullptr), 0);
        for (int round = 0; round < 10; ++round)
            ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(server->sessions, used);
        EXPECT_EQ(used->next_in_server, nullptr);
        EXPECT_EQ(used->idle_rounds, 0);
        sql_top_list = saved;
        // The query is closed: the session is idle like any other.
        EXPECT_EQ(qpc_session_used(used), 0);
        ASSERT_EQ(vdb_schedule(), 0);
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(server->sessions, nullptr);
    }));
}

TEST(ClientScheduling, ServerLimitFromResourceAndBrokenLinks)
{
    ProductRoot root;
    root.write("lib/defaults/db_resource", "vdb_max_server_schedule: 1\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        int id = vdb_start_session("dpt");
        Tree tree;
        DbcServer *lone = tree.server(1);
        // vdb_max_server_schedule 1 removes a server without sessions in its first idle round.
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_FALSE(has_server(lone));

        // A session its transaction does not know cannot be stopped cleanly.
        DbcServer *server = tree.server(1);
        tree.session(server, id);
        // The transaction no longer knows the session, so stopping it fails and the round reports
        // the broken link.
        vdb_get_trans_by_id(id)->sessions = nullptr;
        EXPECT_EQ(vdb_schedule(), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
        EXPECT_TRUE(logged("Warning: Session not in trans's list"));
    }));
}

// ---- Against a real driver process ----------------------------------------

// Bytes of one request or answer, big-endian, as hex text for the scripted
// driver of the exchange tests.
struct Hex {
    std::string text;
    Hex &u8(int v)
    {
        // Only the low byte is written, as two hex digits.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", v & 0xff);
        text += b;
        return *this;
    }
    // The high byte first: s16(0x1234) gives "1234".
    Hex &s16(int v) { return u8(v >> 8).u8(v); }
    // The shift is done unsigned so a negative value is not sign-extended: s32(-1) gives
    // "ffffffff".
    Hex &s32(int32_t v) { return s16(int(uint32_t(v) >> 16)).s16(v & 0xffff); }
    Hex &str(const char *t)
    {
        // The bytes of the text and then a zero byte: "abc" gives "61626300".
        for (; *t; ++t)
            u8(*t);
        return u8(0);
    }
};

TEST(ClientDriver, LogoffAndSchedulingDetachRealSessionsAndServers)
{
    ProductRoot root;
    // The scripted peer goes into the root's bin, where ipc_info names it as the driver for
    // "visam".
    fixture::fs::create_symlink(std::string(VDB_BIN_DIR) + "/commu_peer", root.path("bin/commu_peer"));
    root.write("lib/ipc_info", "visam p ${VSE}/bin/commu_peer\n");
    // Attach in 6.1b mode (both system requests, ATT_SERVER for logon name
    // "abc" and driver type 16), two sessions, then what the client must do:
    // detach the idle session in a scheduling round, and at logoff the
    // remaining session and the server.
    std::vector<std::pair<std::string, std::string>> exchange = {
        {Hex().u8(7).s32(5).s16(4).s32(144).text, Hex().s16(0).s32(0).text},
        {Hex().u8(7).s32(6).s16(6).u8(5).u8('v').u8('i').u8('s').u8('a').u8('m').text,
         Hex().s16(0).s32(E_VDB_VERSION).text},
        {Hex().u8(0).u8(16).s16(2).str("abc").text, Hex().s32(4).s32(4242).s32(0).u8(1).s32(0).text},
        {Hex().u8(2).str("one").text, Hex().s32(5).s32(0).text},
        {Hex().u8(2).str("two").text, Hex().s32(6).s32(0).text},
        {Hex().u8(3).s32(6).u8(2).text, Hex().s32(0).text},
        {Hex().u8(3).s32(5).u8(2).text, Hex().s32(0).text},
        {Hex().u8(1).text, Hex().s32(0).text},
    };
    std::string script;
    // The script holds, for each step, the request the peer waits for and the answer it sends
    // back.
    for (const auto &[request, answer] : exchange)
        script += "expect " + request + "\nsend " + answer + "\n";
    root.write("script", script);

    expect_child_ok(fixture::run_child([&] {
        enter(root);
        // The peer finds its script and its log through these variables, which the driver process
        // inherits.
        setenv("COMMU_PEER_SCRIPT", root.path("script").c_str(), 1);
        setenv("COMMU_PEER_LOG", root.path("peer.log").c_str(), 1);
        ASSERT_EQ(vdb_logon("abc"), 0);
        commu_psmode_61b = 1;
        ASSERT_EQ(specify_server("visam"), 0);
        int one = vdb_start_session("one");
        int two = vdb_start_session("two");
        DbcServer *server = dbc_start_server(read_driver_for_table("xyabc001", 0));
        ASSERT_NE(server, nullptr) << vdb_errno;
        EXPECT_EQ(server->server_id, 1);
        EXPECT_EQ(server->max_idle_session, 1);
        DbcSession *busy = dbc_start_session(server, vdb_get_trans_by_id(one));
        DbcSession *idle = dbc_start_session(server, vdb_get_trans_by_id(two));
        ASSERT_NE(busy, nullptr);
        ASSERT_NE(idle, nullptr);
        EXPECT_EQ(server->session_count, 2);

        busy_session = busy;
        dbc_set_session_busy_function([](const DbcSession *s) { return s == busy_session; });
        // One round detaches the idle session, the request for id 6, and keeps the busy one.
        ASSERT_EQ(vdb_schedule(), 0);
        EXPECT_EQ(server->sessions, busy);
        EXPECT_EQ(server->session_count, 1);

        // The driver's pid is taken before the logoff frees the server and its connection.
        int32_t child = server->connection ? server->connection->child_pid : -1;
        EXPECT_GT(child, 0);
        ASSERT_EQ(vdb_logoff(), 0);
        EXPECT_EQ(vdb_info.servers, nullptr);
        EXPECT_EQ(vdb_info.transactions, nullptr);
        // The driver was waited for when its server was detached.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    }));

    // The peer logged every request it got in order and then END, so the client sent exactly the
    // scripted requests and closed the connection.
    std::vector<std::string> seen;
    std::istringstream log(fixture::read_file(root.path("peer.log")));
    for (std::string line; std::getline(log, line);)
        seen.push_back(line);
    std::vector<std::string> expected;
    for (const auto &[request, answer] : exchange)
        expected.push_back(request);
    expected.push_back("END");
    EXPECT_EQ(seen, expected);
}

TEST(ClientDriver, ServerThatCannotStartIsNotKept)
{
    ProductRoot root;
    // The driver program does not exist, so no server can be started.
    root.write("lib/ipc_info", "visam p ${VSE}/bin/no_such_driver\n");
    expect_child_ok(fixture::run_child([&] {
        enter(root);
        ASSERT_EQ(vdb_logon("abc"), 0);
        ASSERT_EQ(specify_server("informix|visam"), 0);
        vdb_errno = 0;
        EXPECT_EQ(dbc_start_server(read_driver_for_table("xyabc001", 0)), nullptr);
        EXPECT_NE(vdb_errno, 0);
        EXPECT_EQ(vdb_info.servers, nullptr);
        // A failed start uses up no server id.
        EXPECT_EQ(vdb_info.next_server_id, 0);
    }));
}

} // namespace
