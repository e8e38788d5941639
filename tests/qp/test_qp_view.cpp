// Tests of view evaluation and fetch, end to end through the SQL interface
// against the real driver vdbdrv in a product root from tools/mkroot. The
// two tables are served by two driver entries, so that a join is a chain
// of two database views evaluated on the client: a join and a first view
// without rows, OR alternatives without duplicate rows, a subquery used
// with "=" that returns two rows, AS SET WITH 2 ROWS, and a client GROUP BY
// with HAVING COUNT(x) > 1.
//
// The client state is per process, so every case runs in a forked child.
#include "../al_1/product_root_fixture.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"

#include "dbc.h"
#include "dd.h"
#include "qp.h"
#include "sql.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int COMPANY = 5;
constexpr const char *ART = "ptabc001";  // fld000, name
constexpr const char *ORD = "ptabc003";  // fld000, name, art -> ptabc001.fld000

struct ViewRoot : driverroot::DriverRoot {
    ViewRoot() : DriverRoot("qp_view")
    {
        write_test_domains();
        write_test_table(ART);
        write_test_table(ORD, "F\n:NAME:ptabc003.art\n:DOMA:pt.long\n");
        // The second table has a driver entry of its own: the same program
        // started under another server name.
        write("lib/tabledef6.1", "# table:company:driver\nptabc003:*:visam2\n*:*:visam\n");
        write("lib/ipc_info", "visam  pipe  ${VSE}/bin/vdbdrv\nvisam2  pipe  ${VSE}/bin/vdbdrv\n");
    }

    fixture::Child run(const std::function<void()> &body) const
    {
        return fixture::run_child([&] {
            enter();
            log_set_progname("test_qp_view", LOG_FILE);
            ASSERT_NO_FATAL_FAILURE(client_logon());
            body();
        });
    }
};

// The caller's variables: a handle is the variable's name; delivered values
// are kept as text by name.
std::deque<std::string> handles;
std::map<std::string, std::string> row;
std::vector<std::string> reported;
std::string query_message;  // the error message of the last query

void *crt_extvar(const char *name, int, void *, int *size, long)
{
    *size = 4;
    return &handles.emplace_back(name ? name : "");
}

void put_extvar(void *handle, const void *value, int type, int length, const SqlTypeDetails *)
{
    const auto *b = static_cast<const unsigned char *>(value);
    std::string text;
    if (type == DDT_LONG && length == 4)
        text = std::to_string(int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]));
    else if (type == DDT_STRING) {
        text.assign(reinterpret_cast<const char *>(b), size_t(length));
        while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
            text.pop_back();
    } else
        text = "?";
    row[*static_cast<std::string *>(handle)] = text;
}

void catch_error(int, const char *text) { reported.push_back(text); }

void insert(DbcCursor *cursor, int32_t *key, char *name, int32_t k, const char *n)
{
    *key = k;
    std::memset(name, ' ', 10);
    std::memcpy(name, n, std::strlen(n));
    EXPECT_EQ(vdb_exec_row(cursor, DB_INSERT, 0, -1), 0) << vdb_errno;
}

DbcBind make_bind(void *variable, int length, const std::string &column, int type)
{
    DbcBind b{};
    b.variable = variable;
    b.length = uint16_t(length);
    b.depth = 1;
    std::snprintf(b.column, sizeof b.column, "%s", column.c_str());
    b.type = uint8_t(type);
    return b;
}

// A session with both tables created and filled, committed:
//   ptabc001: 1 aa, 2 bb, 3 cc, 4 bb
//   ptabc003: 10 x art 1, 11 y art 1, 12 z art 3, 13 w art 9
int filled_session()
{
    int session = vdb_start_session("dpt");
    EXPECT_GT(session, 0);
    int32_t key = 0, art = 0;
    char name[10];
    DbcBind a[2] = {make_bind(&key, 4, std::string(ART) + ".fld000", DDT_LONG),
                    make_bind(name, 10, std::string(ART) + ".name", DDT_STRING)};
    DbcBind o[3] = {make_bind(&key, 4, std::string(ORD) + ".fld000", DDT_LONG),
                    make_bind(name, 10, std::string(ORD) + ".name", DDT_STRING),
                    make_bind(&art, 4, std::string(ORD) + ".art", DDT_LONG)};
    DbcCursor *ca = nullptr, *co = nullptr;
    EXPECT_EQ(vdb_open(&ca, ART, COMPANY, a, 2, session), 0) << vdb_errno;
    EXPECT_EQ(vdb_open(&co, ORD, COMPANY, o, 3, session), 0) << vdb_errno;
    int argument = 0;
    EXPECT_EQ(vdb_exec_table(ca, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
    EXPECT_EQ(vdb_exec_table(co, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
    const std::pair<int32_t, const char *> arts[] = {{1, "aa"}, {2, "bb"}, {3, "cc"}, {4, "bb"}};
    for (const auto &[k, n] : arts)
        insert(ca, &key, name, k, n);
    const struct {
        int32_t k;
        const char *n;
        int32_t art;
    } ords[] = {{10, "x", 1}, {11, "y", 1}, {12, "z", 3}, {13, "w", 9}};
    for (const auto &r : ords) {
        art = r.art;
        insert(co, &key, name, r.k, r.n);
    }
    EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
    vdb_close(ca);
    vdb_close(co);
    sql_init_func(SQL_CRT_EXTVAR, sql_func(crt_extvar));
    sql_init_func(SQL_PUT_EXTVAR, sql_func(put_extvar));
    sql_init_func(SQL_FUNC_ERROR, sql_func(catch_error));
    return session;
}

using Rows = std::vector<std::string>;

// Every row of a query as "name=value,..." in the order of names, and the
// error number that ended the fetches.
Rows run_query(int session, const char *text, const std::vector<std::string> &names, int *end_error)
{
    Rows rows;
    reported.clear();
    QueryTop *top = sql_parse(text, vdb_get_trans_by_id(session), 0);
    EXPECT_NE(top, nullptr) << text << " " << vdb_errno;
    if (!top)
        return rows;
    if (sql_exec(top, COMPANY) < 0) {
        *end_error = vdb_errno;
        sql_close(top);
        return {"exec failed: " + (reported.empty() ? std::string() : reported.back())};
    }
    for (int guard = 0; guard < 100; ++guard) {
        row.clear();
        if (sql_fetch(top) < 0)
            break;
        std::string line;
        for (const std::string &n : names)
            line += (line.empty() ? "" : ",") + n + "=" + row[n];
        rows.push_back(line);
    }
    *end_error = vdb_errno;
    const char *message = nullptr;
    int number = 0;
    sql_get_error(top, &number, &message);
    query_message = message ? message : "";
    sql_close(top);
    return rows;
}

Rows sorted(Rows rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The driver evaluates database views: a plain query on one table.
void require_driver_views(int session)
{
    int error = 0;
    Rows r = run_query(session, "SELECT fld000 :k FROM ptabc001 WHERE fld000 = 2", {"k"}, &error);
    ASSERT_EQ(r, Rows{"k=2"}) << error << " " << query_message;
}

class Views : public ::testing::Test {
protected:
    void expect_ok(const std::function<void(int)> &body)
    {
        fixture::Child child = root_.run([&] {
            int session = filled_session();
            ASSERT_NO_FATAL_FAILURE(require_driver_views(session));
            body(session);
        });
        EXPECT_TRUE(child.ok()) << "child status " << child.status;
    }
    ViewRoot root_;
};

TEST_F(Views, JoinOfTwoViewsAsksTheSecondAgainForEachRowOfTheFirst)
{
    expect_ok([](int session) {
        int error = 0;
        Rows r = run_query(session, "SELECT a.fld000 :ka, b.fld000 :kb FROM ptabc001 a, ptabc003 b WHERE b.art = a.fld000",
                           {"ka", "kb"}, &error);
        EXPECT_EQ(sorted(r), (Rows{"ka=1,kb=10", "ka=1,kb=11", "ka=3,kb=12"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);

        // A first view without rows gives no result at all.
        r = run_query(session,
                      "SELECT a.fld000 :ka, b.fld000 :kb FROM ptabc001 a, ptabc003 b "
                      "WHERE b.art = a.fld000 AND a.fld000 > 100",
                      {"ka", "kb"}, &error);
        EXPECT_TRUE(r.empty()) << r[0];
        EXPECT_EQ(error, E_VDB_NOREC);

        // Ordering on a column of the second view is done on the client.
        r = run_query(session,
                      "SELECT a.fld000 :ka, b.fld000 :kb FROM ptabc001 a, ptabc003 b WHERE b.art = a.fld000 "
                      "ORDER BY b.fld000 DESC",
                      {"ka", "kb"}, &error);
        EXPECT_EQ(r, (Rows{"ka=3,kb=12", "ka=1,kb=11", "ka=1,kb=10"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
    });
}

TEST_F(Views, OrAlternativesGiveEachRowOnce)
{
    expect_ok([](int session) {
        int error = 0;
        // (3, 12) satisfies both alternatives and must come once.
        Rows r = run_query(session,
                           "SELECT a.fld000 :ka, b.fld000 :kb FROM ptabc001 a, ptabc003 b "
                           "WHERE b.art = a.fld000 OR b.fld000 = 12",
                           {"ka", "kb"}, &error);
        EXPECT_EQ(sorted(r), (Rows{"ka=1,kb=10", "ka=1,kb=11", "ka=1,kb=12", "ka=2,kb=12", "ka=3,kb=12",
                                   "ka=4,kb=12"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);

        // An OR inside the join: the second alternative is tried only when
        // the first fails for the current rows.
        r = run_query(session,
                      "SELECT a.fld000 :ka, b.fld000 :kb FROM ptabc001 a, ptabc003 b "
                      "WHERE b.art = a.fld000 AND (a.name = 'aa' OR b.name = 'z')",
                      {"ka", "kb"}, &error);
        EXPECT_EQ(sorted(r), (Rows{"ka=1,kb=10", "ka=1,kb=11", "ka=3,kb=12"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
    });
}

TEST_F(Views, SubqueryWithEqualsMustReturnOneRow)
{
    expect_ok([](int session) {
        int error = 0;
        Rows r = run_query(session, "SELECT fld000 :k FROM ptabc001 WHERE fld000 = (SELECT art FROM ptabc003 WHERE art = 3)",
                           {"k"}, &error);
        EXPECT_EQ(r, Rows{"k=3"});
        r = run_query(session, "SELECT fld000 :k FROM ptabc001 WHERE fld000 = (SELECT art FROM ptabc003 WHERE art = 1)",
                      {"k"}, &error);
        EXPECT_TRUE(r.empty());
        EXPECT_EQ(error, E_VDB_QUERY);
        EXPECT_NE(std::find(reported.begin(), reported.end(), "Subquery should return just 1 result"), reported.end());

        // The set of an IN subquery, and EXISTS with a value of the outer row.
        r = run_query(session, "SELECT fld000 :k FROM ptabc001 WHERE fld000 IN (SELECT art FROM ptabc003)", {"k"},
                      &error);
        EXPECT_EQ(sorted(r), (Rows{"k=1", "k=3"}));
        r = run_query(session,
                      "SELECT fld000 :k FROM ptabc001 WHERE NOT EXISTS (SELECT art FROM ptabc003 "
                      "WHERE art = ptabc001.fld000)",
                      {"k"}, &error);
        EXPECT_EQ(sorted(r), (Rows{"k=2", "k=4"}));
    });
}

TEST_F(Views, ReExecutionTakesNewValuesAndAbandonsTheOpenPass)
{
    expect_ok([](int session) {
        QueryTop *top = sql_parse("SELECT b.fld000 :kb FROM ptabc003 b WHERE b.art = :v", vdb_get_trans_by_id(session), 0);
        ASSERT_NE(top, nullptr) << vdb_errno;
        auto all = [&](int32_t v) {
            EXPECT_EQ(sql_wh_bind(top, "v", SQL_TYPE_LONG, 4, &v), 0);
            EXPECT_EQ(sql_exec(top, COMPANY), 0) << vdb_errno;
            Rows rows;
            row.clear();
            while (sql_fetch(top) == 0 && rows.size() < 10)
                rows.push_back(row["kb"]);
            return sorted(rows);
        };
        EXPECT_EQ(all(1), (Rows{"10", "11"}));
        EXPECT_EQ(all(3), Rows{"12"});
        // Executed again in the middle of a pass: the pass is given up.
        int32_t v = 1;
        ASSERT_EQ(sql_wh_bind(top, "v", SQL_TYPE_LONG, 4, &v), 0);
        ASSERT_EQ(sql_exec(top, COMPANY), 0);
        ASSERT_EQ(sql_fetch(top), 0);
        EXPECT_EQ(top->flags & SQL_RUN_SAME_COMPNR, SQL_RUN_SAME_COMPNR);
        EXPECT_EQ(all(9), Rows{"13"});
        EXPECT_EQ(all(7), Rows{});
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
        EXPECT_EQ(sql_close(top), 0);
    });
}

TEST_F(Views, AsSetWithTwoRowsEndsAfterTwoRows)
{
    expect_ok([](int session) {
        int error = 0;
        Rows r = run_query(session, "SELECT fld000 :k FROM ptabc001 AS SET WITH 2 ROWS", {"k"}, &error);
        EXPECT_EQ(r.size(), 2u);
        EXPECT_EQ(error, E_VDB_ENDFILE);
    });
}

TEST_F(Views, ClientGroupByDropsGroupsFailingHaving)
{
    expect_ok([](int session) {
        int error = 0;
        Rows r = run_query(session,
                           "SELECT b.art :art, COUNT(b.fld000) :n FROM ptabc001 a, ptabc003 b "
                           "WHERE b.art = a.fld000 GROUP BY b.art HAVING COUNT(b.fld000) > 1",
                           {"art", "n"}, &error);
        EXPECT_EQ(r, Rows{"art=1,n=2"});
        EXPECT_EQ(error, E_VDB_ENDFILE);
    });
}

}  // namespace
