// Tests of the SQL interface: the states of a query from parse to close and
// the errors of calls made in the wrong state or on a closed handle, error
// counting and the caller's error callback, binding host variables with the
// type rules, the values read through the caller's variable callbacks at
// execution, the check parse with its variable records, and the trace and
// timing reports.
#include "qp_fixture.h"

#include "dbc.h"
#include "rds.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using qptest::errors;

// The caller's variables behind the callbacks of an execution: a handle is
// the variable's name, kept here.
struct Caller {
    // A deque keeps earlier elements in place as more are added, so the handles given out stay
    // valid.
    std::deque<std::string> handles;
    // Every request is recorded, including names the caller refuses.
    std::vector<std::pair<std::string, int>> created;
    std::map<std::string, int32_t> values;
    std::set<std::string> unknown;  // names the caller has no variable for
};
// Global because the callbacks are plain functions; SetUp points it at the case's Caller and
// TearDown clears it.
Caller *caller;

// Returns null for names in unknown; otherwise sets the size to 4 and returns the stored name as
// the handle.
void *crt_extvar(const char *name, int kind, void *, int *size, long)
{
    caller->created.emplace_back(name, kind);
    if (caller->unknown.count(name))
        return nullptr;
    *size = 4;
    // The address of the new element is the handle that get_extvar gets back.
    return &caller->handles.emplace_back(name);
}

// The handle is the name; a name without a value gives -1, which the execution reports as a failed
// read. Otherwise four bytes go out as SQL_TYPE_LONG.
int get_extvar(void *handle, void *value, int *type, int *length)
{
    auto it = caller->values.find(*static_cast<std::string *>(handle));
    if (it == caller->values.end())
        return -1;
    std::memcpy(value, &it->second, 4);
    *type = SQL_TYPE_LONG;
    *length = 4;
    return 0;
}

// QueryCase::SetUp is not called, so no top is made here; queries come from sql_parse, and the
// caller's callbacks are installed with the old ones saved.
class Iface : public qptest::QueryCase {
protected:
    Caller vars;
    SqlFunc old_crt = nullptr, old_get = nullptr;

    void SetUp() override
    {
        errors().clear();
        qpc_errors = 0;
        QP_DBG = 0;
        Qpc_top = nullptr;
        caller = &vars;
        old_crt = sql_init_func(SQL_CRT_EXTVAR, sql_func(crt_extvar));
        old_get = sql_init_func(SQL_GET_EXTVAR, sql_func(get_extvar));
    }
    void TearDown() override
    {
        // Closes every query left by the case, so sql_top_list starts empty for the next one.
        sql_close_all();
        Qpc_top = nullptr;
        QP_DBG = 0;
        sql_init_func(SQL_CRT_EXTVAR, old_crt);
        sql_init_func(SQL_GET_EXTVAR, old_get);
        caller = nullptr;
    }
    // The text the interface gives for a handle it does not know; the pointer is cut to unsigned
    // for %x.
    static std::string undefined(const void *top)
    {
        char text[80];
        std::snprintf(text, sizeof text, "Undefined SqlId (%x) .. can't continue",
                      unsigned(reinterpret_cast<uintptr_t>(top)));
        return text;
    }
    // A query counts as open only while it is on sql_top_list.
    static bool listed(const QueryTop *top)
    {
        for (QueryTop *t = sql_top_list; t; t = t->next)
            if (t == top)
                return true;
        return false;
    }
};

TEST_F(Iface, LifecycleStatesAndWrongStateCalls)
{
    // The trailing spaces and newline are dropped from the stored text, as the check below shows.
    QueryTop *q = sql_parse("SELECT code, name FROM qpart100 WHERE code = 1  \n", nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    EXPECT_EQ(q->status, QP_STATUS_PARSED);
    EXPECT_TRUE(listed(q));
    EXPECT_STREQ(q->text, "SELECT code, name FROM qpart100 WHERE code = 1");
    // Parsing leaves no current top behind.
    EXPECT_EQ(Qpc_top, nullptr);
    EXPECT_EQ(vdb_errno, 0);

    // A fetch before any execution is refused.
    EXPECT_EQ(sql_fetch(q), -1);
    EXPECT_EQ(last_error(), "Query should be in Exec Status or Eval Status");
    EXPECT_EQ(vdb_errno, E_VDB_QUERY);

    // The fixture's tables are served by no driver: planning stops the
    // execution, which leaves the query parsed.
    EXPECT_EQ(sql_exec(q, 1), -1);
    // The second argument of sql_exec appears as the company: sql_exec(q, 1) gives 001, while
    // sql_exec(q, 0) in a later test gives 000.
    EXPECT_EQ(last_error(), "No database specified for 'qpart100' (company 001)");
    EXPECT_EQ(vdb_errno, E_VDB_QUERY);
    EXPECT_EQ(q->status, QP_STATUS_PARSED);

    // A parsed query can be broken, and after that it still cannot be fetched.
    EXPECT_EQ(sql_break(q), 0);
    EXPECT_EQ(q->status, QP_STATUS_BROKEN);
    EXPECT_EQ(sql_fetch(q), -1);
    EXPECT_EQ(last_error(), "Query should be in Exec Status or Eval Status");

    EXPECT_EQ(sql_close(q), 0);
    EXPECT_FALSE(listed(q));
    // The handle now points into released memory: every call must refuse
    // it without reading it.
    for (int call = 0; call < 5; call++) {
        // Only the last error of each call is compared.
        errors().clear();
        int r = call == 0 ? sql_fetch(q) : call == 1 ? sql_exec(q, 1) : call == 2 ? sql_break(q)
              : call == 3 ? sql_close(q) : sql_wh_bind(q, "x", SQL_TYPE_LONG, 4, "\0\0\0\1");
        EXPECT_EQ(r, -1) << call;
        EXPECT_EQ(last_error(), undefined(q)) << call;
    }
    errors().clear();
    // A null handle gets the same message, with 0 printed.
    EXPECT_EQ(sql_close(nullptr), -1);
    EXPECT_EQ(last_error(), undefined(nullptr));
}

TEST_F(Iface, ParseFailuresAndTheErrorCount)
{
    QueryTop *good = sql_parse("SELECT code FROM qpart100", nullptr, 0);
    ASSERT_NE(good, nullptr);
    int qid = good->qid;

    struct Case {
        const char *text;
        int mode;
        int vdb;
        bool delivered;
    };
    // A syntax error sets E_VDB_SQL_SYNTAX, and an unknown column or table sets E_VDB_QUERY.
    // SQL_RUN_SILENT counts the errors but delivers none.
    const Case cases[] = {
        {"SELECT FROM qpart100", 0, E_VDB_SQL_SYNTAX, true},
        {"SELECT nosuch FROM qpart100", 0, E_VDB_QUERY, true},
        {"SELECT code FROM qpnone99", 0, E_VDB_QUERY, true},
        {"SELECT nosuch FROM qpart100", SQL_RUN_SILENT, E_VDB_QUERY, false},
    };
    for (const Case &c : cases) {
        errors().clear();
        EXPECT_EQ(sql_parse(c.text, nullptr, c.mode), nullptr) << c.text;
        EXPECT_EQ(vdb_errno, c.vdb) << c.text;
        EXPECT_GT(qpc_errors, 0) << c.text;
        if (c.delivered) {
            char last[80];
            // The closing message is counted too, so one parse error leaves qpc_errors at 2 and
            // the text says Found 1 errors.
            std::snprintf(last, sizeof last, "Found %d errors during scanning/parsing .. Stopped.", qpc_errors - 1);
            EXPECT_EQ(last_error(), last) << c.text;
        } else {
            EXPECT_TRUE(errors().empty()) << c.text;
        }
    }
    // Failed parses take their QID too; the list holds only the good query.
    QueryTop *next = sql_parse("SELECT code FROM qpart100", nullptr, 0);
    ASSERT_NE(next, nullptr);
    // The four failed parses and this one each took a QID.
    EXPECT_EQ(next->qid, qid + 5);
    EXPECT_EQ(sql_top_list, next);
    // The newest query is first in the list.
    EXPECT_EQ(next->next, good);
    // The silent mode of a failed parse does not carry over to the next one.
    EXPECT_EQ(next->flags & SQL_RUN_SILENT, 0);
}

TEST_F(Iface, ErrorReportingAndErrorState)
{
    std::vector<int> lines;
    // Static, because a lambda turned into a plain function pointer by + cannot capture lines.
    static std::vector<int> *seen;
    seen = &lines;
    SqlFunc old = sql_init_func(SQL_FUNC_ERROR, sql_func(+[](int line, const char *text) {
        seen->push_back(line);
        errors().push_back(text);
    }));
    // The previous handler is the one SetUpTestSuite installed.
    EXPECT_EQ(old, sql_func(qptest::catch_error));
    // An unknown code installs nothing and returns null.
    EXPECT_EQ(sql_init_func(2, nullptr), nullptr);  // unknown code

    qpc_errors = 0;
    // Each call returns -1 and counts one error; the line number is 0 when no parse is running.
    EXPECT_EQ(sql_error("first %d", 1), -1);
    EXPECT_EQ(sql_error("second %s", "x"), -1);
    EXPECT_EQ(qpc_errors, 2);
    EXPECT_EQ(errors(), (std::vector<std::string>{"first 1", "second x"}));
    EXPECT_EQ(lines, (std::vector<int>{0, 0}));  // outside a parse

    QueryTop *q = sql_parse("SELECT code FROM qpart100", nullptr, 0);
    ASSERT_NE(q, nullptr);
    // Set by hand so that qpc_errno and qpc_errmsg record on q.
    Qpc_top = q;
    qpc_errno(E_VDB_QUERY_REF);
    qpc_errno(E_VDB_SQL);  // the first number wins
    // Messages are appended, so the two texts end up joined with the comma given.
    qpc_errmsg("%s", "qpord200.art");
    qpc_errmsg(",%s", "qpord200.cust");
    int number = 0;
    const char *message = nullptr;
    ASSERT_EQ(sql_get_error(q, &number, &message), 0);
    EXPECT_EQ(number, E_VDB_QUERY_REF);
    EXPECT_STREQ(message, "qpord200.art,qpord200.cust");
    // Other calls start with a clean error state.
    ASSERT_EQ(sql_set_timeout(q, 5), 0);
    ASSERT_EQ(sql_get_error(q, &number, &message), 0);
    EXPECT_EQ(number, 0);
    EXPECT_STREQ(message, "");

    // A silent query counts its errors without delivering them.
    q->flags |= SQL_RUN_SILENT;
    // The error is counted against the current top, whose silent flag stops delivery.
    Qpc_top = q;
    errors().clear();
    qpc_errors = 0;
    sql_error("quiet");
    EXPECT_EQ(qpc_errors, 1);
    EXPECT_TRUE(errors().empty());

    // The handler is restored before the checks below, whose errors go back to the fixture.
    sql_init_func(SQL_FUNC_ERROR, old);
    // 0 is refused and a positive value is stored.
    EXPECT_EQ(sql_set_rds_full(q, 0), -1);
    EXPECT_EQ(sql_set_rds_full(q, 3), 0);
    EXPECT_EQ(q->rds_full, 3);
    EXPECT_EQ(sql_get_prof_qid(q), q->qid);
    sql_set_prof_qid(q, 77);
    EXPECT_EQ(sql_get_prof_qid(q), 77);
    EXPECT_STREQ(sql_action(1), "select");
    EXPECT_STREQ(sql_action(2), "unknown sql statement");
}

TEST_F(Iface, BindingFollowsTheTypeRules)
{
    QueryTop *q = sql_parse("SELECT code FROM qpart100 WHERE name = :s AND code = :n", nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    // Finds a host variable by name in the parsed query's list.
    auto var = [&](const char *name) -> QpHostvar * {
        for (QpHostvar *h = q->hostvars; h; h = h->next)
            if (std::strcmp(h->name, name) == 0)
                return h;
        return nullptr;
    };
    ASSERT_NE(var("s"), nullptr);
    ASSERT_NE(var("n"), nullptr);
    const int32_t five = 5;
    const double half = 0.5;
    // 3072 is one above the largest string accepted, 3071.
    const std::string big(3072, 'x');
    struct Case {
        const char *name;
        int type;
        int length;
        const void *value;
        int result;
        const char *error;
    };
    // s is compared with a string column and takes only strings; n is compared with a long and
    // takes a long or a double. A leading colon names the same variable, and a name the query
    // lacks is accepted without error.
    const Case cases[] = {
        {"s", SQL_TYPE_STRING, 3, "abc", 0, nullptr},
        {"s", SQL_TYPE_LONG, 4, &five, -1, "Illegal type assigned to s, expected [STRING]"},
        {"n", SQL_TYPE_LONG, 4, &five, 0, nullptr},
        {"n", SQL_TYPE_DOUBLE, 8, &half, 0, nullptr},
        {"n", SQL_TYPE_STRING, 1, "a", -1, "Illegal type assigned to n, expected [NUMBER]"},
        {"s", SQL_TYPE_STRING, 3072, big.data(), -1, "Size of bind variable 's' too large, size 3072, max. 3071"},
        {"s", SQL_TYPE_STRING, 3071, big.data(), 0, nullptr},
        {"s", 9, 0, "", -1, "Type 9 not implemented in fill_where_var"},
        {":s", SQL_TYPE_STRING, 2, "zz", 0, nullptr},
        {"unused", SQL_TYPE_LONG, 4, &five, 0, nullptr},
    };
    for (const Case &c : cases) {
        errors().clear();
        EXPECT_EQ(sql_wh_bind(q, c.name, c.type, c.length, c.value), c.result) << c.name << " " << c.type;
        EXPECT_EQ(last_error(), c.error ? c.error : "") << c.name << " " << c.type;
    }
    // The last accepted bind wins: zz for s and 0.5 for n, stored as a double with round 1.
    EXPECT_EQ(var("s")->value.kind, QpString);
    EXPECT_STREQ(var("s")->value.v.s, "zz");
    EXPECT_EQ(var("n")->value.kind, QpDouble);
    EXPECT_EQ(var("n")->value.v.d->value, 0.5);
    EXPECT_EQ(var("n")->value.v.d->round, 1);
    EXPECT_TRUE(var("n")->flags & QPH_BOUND);

    // The changed flag tells the distribution what to send again.
    var("s")->flags &= ~QPH_CHANGED;
    // Binding the same value again leaves the changed flag cleared; a different value sets it.
    sql_wh_bind(q, "s", SQL_TYPE_STRING, 2, "zz");
    EXPECT_FALSE(var("s")->flags & QPH_CHANGED);
    sql_wh_bind(q, "s", SQL_TYPE_STRING, 2, "zy");
    EXPECT_TRUE(var("s")->flags & QPH_CHANGED);
}

TEST_F(Iface, ExecutionReadsUnboundVariablesFromTheCaller)
{
    Caller &c = vars;
    c.values["n"] = 42;
    c.unknown.insert("missing");

    // :1 is a pseudo variable that only a bind can set; the caller refuses to create :missing.
    QueryTop *q = sql_parse("SELECT code FROM qpart100 WHERE code = :n AND qty = :1 AND flag = :missing",
                            nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    errors().clear();
    // Both errors below appear, so the failure does not stop at the first variable.
    EXPECT_EQ(sql_exec(q, 0), -1);
    // Every variable is tried before the execution fails.
    EXPECT_NE(std::find(errors().begin(), errors().end(), "Pseudo var '1' not binded before sql_exec()"),
              errors().end());
    EXPECT_NE(std::find(errors().begin(), errors().end(), "Extern var 'missing' not found"), errors().end());
    QpHostvar *n = nullptr;
    for (QpHostvar *h = q->hostvars; h; h = h->next)
        if (std::strcmp(h->name, "n") == 0)
            n = h;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value.kind, QpLong);
    EXPECT_EQ(n->value.v.l, 42);
    // Values read from the caller are not marked bound, so the next execution reads them again.
    EXPECT_FALSE(n->flags & QPH_BOUND);  // read again at every execution
    // The caller was asked for n as a single variable.
    EXPECT_NE(std::find(c.created.begin(), c.created.end(), std::make_pair(std::string("n"), SQL_VAR_SINGLE)),
              c.created.end());

    // A failed read is reported by name.
    c.values.erase("n");
    // Binding :1 removes the pseudo-variable error, so the failed read of n is the one reported.
    const int32_t one = 1;
    sql_wh_bind(q, "1", SQL_TYPE_LONG, 4, &one);
    errors().clear();
    EXPECT_EQ(sql_exec(q, 0), -1);
    EXPECT_NE(std::find(errors().begin(), errors().end(), "Get value of extern var 'n' failed"), errors().end());

    // With every variable in place the execution gets as far as planning
    // (where the fixture's driverless tables stop it).
    c.values["n"] = 7;
    // With all values in place, only planning stops the execution, and n has been read again as 7.
    c.values["missing"] = 1;
    c.unknown.clear();
    errors().clear();
    EXPECT_EQ(sql_exec(q, 0), -1);
    EXPECT_EQ(n->value.v.l, 7);
    EXPECT_EQ(errors(), std::vector<std::string>{"No database specified for 'qpart100' (company 000)"});
}

// ---- Check parse ------------------------------------------------------------------------------

std::vector<std::pair<std::string, int>> *used;

TEST_F(Iface, CheckParseWritesVariableRecordsWithinCapacity)
{
    const std::string long_name(300, 'v');
    const std::string text = "SELECT code :out FROM qpart100 WHERE code = :a AND name = :b AND qty = :1 AND flag = :" +
                             long_name;
    // Filled with 0x55 so that any byte written past the records shows.
    std::vector<char> buffer(64, char(0x55));
    QueryTop *before = sql_top_list;
    ASSERT_EQ(sql_query_check(text.c_str(), SQL_CHECK_VARS, buffer.data(), buffer.size()), 0) << last_error();
    // Records for out, a and b, followed by a zero that ends the list; the pseudo variable and the
    // 300-character name get no record.
    const char want[] = "\1\0\3out\0\2\0\1a\0\2\0\1b\0";
    EXPECT_EQ(std::string(buffer.data(), sizeof want), std::string(want, sizeof want));
    EXPECT_EQ(buffer[sizeof want], char(0x55));
    // The checked query is closed before the call returns.
    EXPECT_EQ(sql_top_list, before);  // the query is gone at once

    // Too small: stops, ends the list, reports -1 and writes nothing beyond.
    std::vector<char> small(12, char(0x55));
    // With capacity 10, the first record takes 7 bytes and the end mark 1. Adding the 5-byte
    // record of a would need 12, so writing stops after the end mark.
    EXPECT_EQ(sql_query_check(text.c_str(), SQL_CHECK_VARS, small.data(), 10), -1);
    EXPECT_EQ(std::string(small.data(), 8), std::string("\1\0\3out\0\0", 8));
    EXPECT_EQ(small[10], char(0x55));

    // A statement that does not parse gives -1.
    EXPECT_EQ(sql_query_check("SELECT FROM", SQL_CHECK_VARS, buffer.data(), buffer.size()), -1);
}

TEST_F(Iface, CheckParseReportsWhereUsed)
{
    std::vector<std::pair<std::string, int>> seen;
    used = &seen;
    // The callback gets each table and column name with its kind.
    SqlFunc old = sql_init_func(SQL_WHERE_USED, sql_func(+[](const char *name, int kind) {
        used->emplace_back(name, kind);
    }));
    ASSERT_EQ(sql_query_check("SELECT code FROM qpart100 WHERE qty = 1", SQL_CHECK_WHERE_USED), 0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("qpart100"), SQL_USED_TABLE)),
              seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(std::string("qpart100.qty"), SQL_USED_COLUMN)),
              seen.end());
    // An ordinary parse does not report.
    seen.clear();
    // Without SQL_CHECK_WHERE_USED the callback is not called.
    ASSERT_NE(sql_parse("SELECT code FROM qpart100", nullptr, 0), nullptr);
    EXPECT_TRUE(seen.empty());
    sql_init_func(SQL_WHERE_USED, old);
}

// ---- Tracing --------------------------------------------------------------------------------------

TEST_F(Iface, FetchTimeReport)
{
    // With the times bit on, parsing gives the query a times record.
    QP_DBG = QP_DBG_TIMES;
    QueryTop *q = sql_parse("SELECT code FROM qpart100", nullptr, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_NE(q->times, nullptr);
    *q->times = QpFetchTimes{10, 50, 120, 3};
    // From first 10, max 50, total 120 and 3 rows, the report shows 0.100, 0.500 and 1.200 sec, an
    // average of 1.200 / 3 = 0.400 and, without the max, 0.700 / 2 = 0.350.
    testing::internal::CaptureStderr();
    qpc_times(q, "SqlClose");
    std::string out = testing::internal::GetCapturedStderr();
    char head[200];
    std::snprintf(head, sizeof head, "Fetch times of Query (QID : %d) Trans 0 (< unknown >) in SqlClose :\n\n"
                  "SELECT code FROM qpart100\n", q->qid);
    const std::string want = std::string("================================================\n") + head +
                             "------------------------------------------------\n"
                             "Nr Rows Fetched                 :     3\n"
                             "Fetch Time for 1st Row          :  0.100 sec\n"
                             "Max Fetch Time                  :  0.500 sec\n"
                             "Average Fetch Time              :  0.400 sec\n"
                             "Average Fetch Time (except Max) :  0.350 sec\n"
                             "Total Time                      :  1.200 sec\n"
                             "================================================\n";
    EXPECT_EQ(out, want);
    // After the report the counters are zeroed, and a second report prints nothing.
    EXPECT_EQ(q->times->rows, 0);  // zeroed after the report
    testing::internal::CaptureStderr();
    qpc_times(q, "SqlClose");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Iface, TraceWordChangesAtRunTime)
{
    QueryTop *q = sql_parse("SELECT code FROM qpart100", nullptr, 0);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->times, nullptr);
    // Cleared so that the check below sees only what change_kt_sql_trace writes.
    unsetenv("KT_SQL_TRACE");
    int32_t saved = vdb_info.kt_sql_trace;
    // The ignored bit is dropped, and QP_DBG gets only the calls and times bits.
    vdb_info.kt_sql_trace = QP_DBG_CALLS | QP_DBG_TIMES | QP_DBG_IGNORED;
    testing::internal::CaptureStderr();
    // Dumps the open queries, gives them times records and writes the new word into the
    // environment as octal 02200.
    ASSERT_EQ(change_kt_sql_trace(), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QP_DBG, QP_DBG_CALLS | QP_DBG_TIMES);
    char info[120];
    std::snprintf(info, sizeof info, "[SqlParse: before parsed] SqlId : %x - QID : %d - Status : 2\n",
                  unsigned(reinterpret_cast<uintptr_t>(q)), q->qid);
    for (const std::string &line : {std::string("---- start of query dump\n"), std::string(info),
                                    std::string("Trans 0 (< unknown >) Query:\nSELECT code FROM qpart100\n"),
                                    std::string("---- end of query dump\n"), std::string("---- initialize times\n"),
                                    std::string("\n---- KT_SQL_TRACE set to 02200\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    EXPECT_NE(q->times, nullptr);
    ASSERT_NE(std::getenv("KT_SQL_TRACE"), nullptr);
    EXPECT_STREQ(std::getenv("KT_SQL_TRACE"), "02200");

    // At logon the word is taken only when it is still 0.
    QP_DBG = 0;
    // init_qpc_debug takes the word only while QP_DBG is 0, so a second call with another word
    // keeps QP_DBG_FINAL.
    vdb_info.kt_sql_trace = QP_DBG_FINAL | QP_DBG_IGNORED;
    testing::internal::CaptureStderr();
    init_qpc_debug();
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QP_DBG, QP_DBG_FINAL);
    EXPECT_NE(out.find("Tracing on: KT_SQL_TRACE = 04\n"), std::string::npos) << out;
    vdb_info.kt_sql_trace = QP_DBG_CALLS;
    init_qpc_debug();
    EXPECT_EQ(QP_DBG, QP_DBG_FINAL);
    // Restored so that later cases start with the word and environment they had.
    vdb_info.kt_sql_trace = saved;
    unsetenv("KT_SQL_TRACE");
}

}  // namespace
