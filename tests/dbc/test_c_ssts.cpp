// Table scans through SQL: the query texts the scans build for each kind of
// read on keys with and without duplicates (and that the query compiler
// accepts them), the lowest and highest key values of every column type,
// the error numbers a failed read reports; and, against the real driver
// vdbdrv in a product root from tools/mkroot, positioned reads through the
// client: empty tables, missing rows, reads forward and backward in key
// order, on a key with duplicates, locked and delayed-lock reads followed
// by an update, and the rows per set deciding how often the driver is
// asked.
//
// The client state is per process, so every case runs in a forked child.
#include "../al_1/product_root_fixture.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"
#include "../common/stderr_capture.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "sql.h"
#include "vdb_errno.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using fixture::logged;

namespace {

constexpr const char *TABLE = "ptabc001";  // created in the driver
constexpr const char *WIDE = "ptabc002";   // dictionary only: a key of every type
constexpr int COMPANY = 5;

std::string slot(const std::string &name)
{
    std::string s = name;
    s.resize(DD_SLOT_LEN, ' ');
    return s;
}

std::string field(const std::string &name, const std::string &domain)
{
    return "F\n:NAME:" + name + "\n:DOMA:" + domain + "\n";
}

std::string index(int number, const std::vector<std::string> &columns, int duplicates)
{
    std::string keys;
    for (const std::string &c : columns)
        keys += slot(c);
    return "I\n:IDNO:" + std::to_string(number) + "\n:KEYF:" + keys + "\n:ACTI:1\n:DUPL:" +
           std::to_string(duplicates) + "\n";
}

// ptabc001: fld000 (long, key 1) and name (10 characters, key 2 with
// duplicates). ptabc002: a column of each type and key 3 over all of them.
struct ScanRoot : driverroot::DriverRoot {
    ScanRoot() : DriverRoot("c_ssts")
    {
        write("dd/dpt.pd/dpt.pd", "D\n:NAME:pt.long\n:TYPE:l\n"
                                  "D\n:NAME:pt.str10\n:TYPE:s\n:CLEN:10\n"
                                  "D\n:NAME:pt.byte\n:TYPE:b\n"
                                  "D\n:NAME:pt.short\n:TYPE:i\n"
                                  "D\n:NAME:pt.float\n:TYPE:f\n"
                                  "D\n:NAME:pt.double\n:TYPE:d\n"
                                  "D\n:NAME:pt.date\n:TYPE:t\n");
        write_test_table(TABLE, "", index(2, {std::string(TABLE) + ".name"}, 1));
        std::string w = WIDE;
        write_test_table(WIDE,
                         field(w + ".flag", "pt.byte") + field(w + ".qty", "pt.short") +
                             field(w + ".weight", "pt.float") + field(w + ".price", "pt.double") +
                             field(w + ".day", "pt.date"),
                         index(2, {w + ".name"}, 0) +
                             index(3, {w + ".flag", w + ".qty", w + ".day", w + ".weight", w + ".price", w + ".name"},
                                   0));
    }

    fixture::Child run(const std::function<void()> &body) const
    {
        return fixture::run_child([&] {
            enter();
            log_set_progname("test_c_ssts", LOG_FILE);
            ASSERT_NO_FATAL_FAILURE(client_logon());
            body();
        });
    }
};

class Scans : public ::testing::Test {
protected:
    void expect_ok(const std::function<void()> &body)
    {
        fixture::Child child = root_.run(body);
        EXPECT_TRUE(child.ok()) << "child status " << child.status;
    }
    ScanRoot root_;
};

// ---- Query texts ----------------------------------------------------------------------------

struct TextCase {
    int key;
    int slot;
    int action;
    const char *text;
};

const TextCase TEXTS[] = {
    // Key 1, no duplicates: the operator and order of each slot.
    {1, 0, DB_CURR, "SELECT ptabc001.* WHERE ptabc001._index1 = { :1 }  AS SET WITH 3 ROWS"},
    {1, 1, DB_EQ, "SELECT ptabc001.* WHERE ptabc001._index1 = { :1 }  AS SET WITH 3 ROWS"},
    {1, 2, DB_GT, "SELECT ptabc001.* WHERE ptabc001._index1 > { :1 } ORDER BY  ptabc001.fld000 ASC AS SET WITH 3 ROWS"},
    {1, 3, DB_LAST,
     "SELECT ptabc001.* WHERE ptabc001._index1 <= { :1 } ORDER BY  ptabc001.fld000 DESC AS SET WITH 3 ROWS"},
    {1, 4, DB_LT, "SELECT ptabc001.* WHERE ptabc001._index1 < { :1 } ORDER BY  ptabc001.fld000 DESC AS SET WITH 3 ROWS"},
    {1, 5, DB_FIRST,
     "SELECT ptabc001.* WHERE ptabc001._index1 >= { :1 } ORDER BY  ptabc001.fld000 ASC AS SET WITH 3 ROWS"},
    {1, 6, DB_NEXT, "SELECT ptabc001.* WHERE ptabc001._index1 > { :1 } ORDER BY  ptabc001.fld000 ASC AS SET WITH 3 ROWS"},
    {1, 7, DB_PREV + 1,
     "SELECT ptabc001.* WHERE ptabc001._index1 < { :1 } ORDER BY  ptabc001.fld000 DESC AS SET WITH 3 ROWS"},
    // Key 2, duplicates: reads from the current row take the duplicates
    // after (before) it by key 1, and every order ends with key 1.
    {2, 6, DB_NEXT,
     "SELECT ptabc001.* WHERE ptabc001._index2 > { :1 } OR ( ptabc001._index2 = { :2 } AND ptabc001._index1 > {:3 } ) "
     "ORDER BY  ptabc001.name ASC,  ptabc001.fld000 ASC AS SET WITH 3 ROWS"},
    {2, 7, 34,
     "SELECT ptabc001.* WHERE ptabc001._index2 < { :1 } OR ( ptabc001._index2 = { :2 } AND ptabc001._index1 < {:3 } ) "
     "ORDER BY  ptabc001.name DESC,  ptabc001.fld000 DESC AS SET WITH 3 ROWS"},
    {2, 0, DB_CURR_DELAYED,
     "SELECT ptabc001.* WHERE ptabc001._index2 = { :1 } AND ptabc001._index1 = { :2 } "
     "ORDER BY  ptabc001.name ASC,  ptabc001.fld000 ASC AS SET WITH 3 ROWS"},
    {2, 1, DB_EQ,
     "SELECT ptabc001.* WHERE ptabc001._index2 = { :1 } ORDER BY  ptabc001.name ASC,  ptabc001.fld000 ASC "
     "AS SET WITH 3 ROWS"},
    {2, 5, DB_FIRST,
     "SELECT ptabc001.* WHERE ptabc001._index2 >= { :1 } ORDER BY  ptabc001.name ASC,  ptabc001.fld000 ASC "
     "AS SET WITH 3 ROWS"},
    {2, 3, DB_LE,
     "SELECT ptabc001.* WHERE ptabc001._index2 <= { :1 } ORDER BY  ptabc001.name DESC,  ptabc001.fld000 DESC "
     "AS SET WITH 3 ROWS"},
};

TEST_F(Scans, QueryTextsOfEverySlotOnKeysWithAndWithoutDuplicates)
{
    expect_ok([] {
        const DdTable *t = ddtable(TABLE);
        ASSERT_NE(t, nullptr);
        for (const TextCase &c : TEXTS) {
            std::string text;
            ASSERT_EQ(mk_ssts_query(t, c.key, c.slot, c.action, 3, &text), 0);
            EXPECT_EQ(text, c.text) << "key " << c.key << " slot " << c.slot;
            // The compiler takes every one of them.
            QueryTop *top = sql_parse(text.c_str(), nullptr, SQL_RUN_SILENT);
            EXPECT_NE(top, nullptr) << text << " " << vdb_errno;
            if (top != nullptr)
                sql_close(top);
        }

        // A combined key gives one parameter and one order term per column,
        // and the rows per set are those asked for.
        std::string text;
        ASSERT_EQ(mk_ssts_query(ddtable(WIDE), 3, 5, DB_GE, 1, &text), 0);
        EXPECT_EQ(text, "SELECT ptabc002.* WHERE ptabc002._index3 >= { :1, :2, :3, :4, :5, :6 } ORDER BY  "
                        "ptabc002.flag ASC,  ptabc002.qty ASC,  ptabc002.day ASC,  ptabc002.weight ASC,  "
                        "ptabc002.price ASC,  ptabc002.name ASC AS SET WITH 1 ROWS");
        QueryTop *top = sql_parse(text.c_str(), nullptr, SQL_RUN_SILENT);
        EXPECT_NE(top, nullptr) << vdb_errno;
        if (top != nullptr)
            sql_close(top);

        EXPECT_EQ(mk_ssts_query(t, 9, 5, DB_FIRST, 3, &text), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
        EXPECT_TRUE(logged("Get key desription failed"));
    });
}

// ---- Lowest and highest key values ---------------------------------------------------------------

std::vector<unsigned char> bytes_of(const unsigned char *row, const DdColumn *c)
{
    return std::vector<unsigned char>(row + c->offset, row + c->offset + c->length);
}

template <typename T, typename U>
std::vector<unsigned char> little_endian(T value)
{
    U v = std::bit_cast<U>(value);
    std::vector<unsigned char> out;
    for (size_t i = 0; i < sizeof(U); ++i)
        out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

TEST_F(Scans, LowestAndHighestValuesOfEveryKeyType)
{
    expect_ok([] {
        const DdTable *t = ddtable(WIDE);
        ASSERT_NE(t, nullptr);
        using Bytes = std::vector<unsigned char>;
        struct Expected {
            const char *field;
            Bytes low, high;
        };
        const Expected expected[] = {
            {"flag", {0x00}, {0x7f}},
            {"qty", {0x80, 0x00}, {0x7f, 0xff}},
            {"day", {0, 0, 0, 0}, {0x00, 0x37, 0xb9, 0xdb}},
            {"weight", little_endian<float, uint32_t>(-1.0000000331813535e32f),
             little_endian<float, uint32_t>(1.0000000331813535e32f)},
            {"price", little_endian<double, uint64_t>(-9.999999999999e+75),
             little_endian<double, uint64_t>(9.999999999999e+75)},
            {"name", Bytes(10, 0x01), Bytes(10, 0xf7)},
        };
        for (int highest : {0, 1}) {
            std::vector<unsigned char> row(t->row_length, 0xaa);
            ASSERT_EQ(ssts_fill_row(t, 3, row.data(), highest), 0);
            for (const Expected &e : expected) {
                const DdColumn *c = ddcolumn_by_ddtable(t, e.field);
                ASSERT_NE(c, nullptr) << e.field;
                EXPECT_EQ(bytes_of(row.data(), c), highest ? e.high : e.low) << e.field << " " << highest;
            }
            // Columns outside the key stay as they were.
            const DdColumn *key1 = ddcolumn_by_ddtable(t, "fld000");
            EXPECT_EQ(bytes_of(row.data(), key1), Bytes(4, 0xaa));
            ASSERT_EQ(ssts_fill_row(t, 1, row.data(), highest), 0);
            EXPECT_EQ(bytes_of(row.data(), key1), highest ? (Bytes{0x7f, 0xff, 0xff, 0xff}) : (Bytes{0x80, 0, 0, 0}));
        }
        std::vector<unsigned char> row(t->row_length, 0);
        EXPECT_EQ(ssts_fill_row(t, 7, row.data(), 0), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ILLEGAL_STATE);
    });
}

// ---- Error numbers ----------------------------------------------------------------------------------

TEST(ScanErrors, MissingRowBecomesEndOfFileOrNoCurrentByKindOfRead)
{
    const std::pair<int, int> cases[] = {
        {DB_FIRST, E_VDB_ENDFILE}, {DB_LAST + 1, E_VDB_ENDFILE}, {DB_NEXT, E_VDB_ENDFILE},
        {DB_PREV + 1, E_VDB_ENDFILE}, {31, E_VDB_ENDFILE},      {34, E_VDB_ENDFILE},
        {51, E_VDB_ENDFILE},        {54, E_VDB_ENDFILE},        {DB_CURR, E_VDB_NOCURR},
        {DB_CURR + 1, E_VDB_NOCURR}, {DB_CURR_DELAYED, E_VDB_NOCURR}, {58, E_VDB_NOCURR},
        {DB_EQ, E_VDB_NOREC},       {DB_GE, E_VDB_NOREC},       {DB_LT, E_VDB_NOREC},
        {35, E_VDB_NOREC},          {55, E_VDB_NOREC},          {DB_LE + 1, E_VDB_NOREC},
    };
    for (const auto &[action, expected] : cases)
        EXPECT_EQ(ssts_err_analyse(action, E_VDB_NOREC), expected) << action;
    // Other errors pass unchanged.
    EXPECT_EQ(ssts_err_analyse(DB_FIRST, E_VDB_LOCKED), E_VDB_LOCKED);
    EXPECT_EQ(ssts_err_analyse(DB_CURR, E_VDB_QUERY), E_VDB_QUERY);
}

// ---- Against the driver --------------------------------------------------------------------------------

// A cursor on ptabc001 with both columns bound.
struct Cursor {
    DbcCursor *cursor = nullptr;
    int32_t key = 0;
    char name[10] = {};
    DbcBind binds[2] = {};

    explicit Cursor(int session)
    {
        binds[0].variable = &key;
        binds[0].length = 4;
        binds[0].depth = 1;
        std::snprintf(binds[0].column, sizeof binds[0].column, "%s.fld000", TABLE);
        binds[0].type = DDT_LONG;
        binds[1].variable = name;
        binds[1].length = sizeof name;
        binds[1].depth = 1;
        std::snprintf(binds[1].column, sizeof binds[1].column, "%s.name", TABLE);
        binds[1].type = DDT_STRING;
        EXPECT_EQ(vdb_open(&cursor, TABLE, COMPANY, binds, 2, session), 0) << vdb_errno;
    }
    ~Cursor() { vdb_close(cursor); }
    void set(int32_t k, const char *n)
    {
        key = k;
        std::memset(name, ' ', sizeof name);
        std::memcpy(name, n, std::strlen(n));
    }
    int row(int action) { return vdb_exec_row(cursor, action, 0, -1); }
    int order(int key_number)
    {
        int argument = key_number;
        return vdb_exec_table(cursor, TA_CHANGE_ORDER, &argument, -1);
    }
    std::string text() const
    {
        std::string s(name, sizeof name);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    // The key and name read by each action until it fails, with the error;
    // a scan that never ends stops after more reads than there are rows.
    std::vector<std::string> walk(int first, int then, int *error)
    {
        std::vector<std::string> out;
        *error = 0;
        for (int action = first; out.size() < 10; action = then) {
            if (row(action) != 0) {
                *error = vdb_errno;
                break;
            }
            out.push_back(std::to_string(key) + text());
        }
        return out;
    }
};

// The rows of the driver cases: keys in one order, names in another, with
// duplicates.
const std::pair<int32_t, const char *> ROWS[] = {{30, "bb"}, {10, "bb"}, {50, "cc"}, {20, "aa"}, {40, "aa"}};

// A session with the created table holding ROWS, committed.
int filled_session()
{
    int session = vdb_start_session("dpt");
    EXPECT_GT(session, 0);
    Cursor c(session);
    int argument = 0;
    EXPECT_EQ(vdb_exec_table(c.cursor, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
    // An empty table has no first row.
    EXPECT_EQ(c.row(DB_FIRST), -1);
    EXPECT_EQ(vdb_errno, E_VDB_ENDFILE);
    for (const auto &[key, name] : ROWS) {
        c.set(key, name);
        EXPECT_EQ(c.row(DB_INSERT), 0) << vdb_errno;
    }
    EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
    return session;
}

using Lines = std::vector<std::string>;

TEST_F(Scans, PositionedReadsWalkTheKeyOrderBothWays)
{
    expect_ok([] {
        int session = filled_session();
        Cursor c(session);
        int error = 0;
        EXPECT_EQ(c.walk(DB_FIRST, DB_NEXT, &error), (Lines{"10bb", "20aa", "30bb", "40aa", "50cc"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
        EXPECT_EQ(c.walk(DB_LAST, DB_PREV, &error), (Lines{"50cc", "40aa", "30bb", "20aa", "10bb"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);

        // Greater and less, with and without equality, from a given key.
        struct Given {
            int action;
            int32_t key;
            int32_t found;  // 0: none
        };
        const Given given[] = {
            {DB_GE, 25, 30}, {DB_GE, 30, 30}, {DB_GT, 30, 40}, {DB_LE, 25, 20},
            {DB_LE, 20, 20}, {DB_LT, 20, 10}, {DB_GT, 50, 0},  {DB_LT, 10, 0},
        };
        for (const Given &g : given) {
            c.set(g.key, "");
            if (g.found == 0) {
                EXPECT_EQ(c.row(g.action), -1) << g.action << " " << g.key;
                EXPECT_EQ(vdb_errno, E_VDB_NOREC) << g.action << " " << g.key;
            } else {
                ASSERT_EQ(c.row(g.action), 0) << g.action << " " << g.key << " " << vdb_errno;
                EXPECT_EQ(c.key, g.found) << g.action << " " << g.key;
            }
        }
        // After a read from a given key, next goes on from the row found.
        c.set(25, "");
        ASSERT_EQ(c.row(DB_GE), 0);
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        EXPECT_EQ(c.key, 40);
        // And after a read by primary key too.
        c.set(20, "");
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        EXPECT_EQ(c.key, 30);
        ASSERT_EQ(c.row(DB_CURR), 0) << vdb_errno;
        EXPECT_EQ(c.key, 30);
        EXPECT_EQ(c.text(), "bb");
    });
}

TEST_F(Scans, KeyWithDuplicatesIsReadInKeyThenPrimaryKeyOrder)
{
    expect_ok([] {
        int session = filled_session();
        Cursor c(session);
        ASSERT_EQ(c.order(2), 0) << vdb_errno;
        int error = 0;
        EXPECT_EQ(c.walk(DB_FIRST, DB_NEXT, &error), (Lines{"20aa", "40aa", "10bb", "30bb", "50cc"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
        EXPECT_EQ(c.walk(DB_LAST, DB_PREV, &error), (Lines{"50cc", "30bb", "10bb", "40aa", "20aa"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);

        // Equality on a key with duplicates takes the first of them.
        c.set(0, "bb");
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_EQ(c.key, 10);
        c.set(0, "zz");
        EXPECT_EQ(c.row(DB_EQ), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
    });
}

TEST_F(Scans, CurrentRowGoneMeanwhileIsNoCurrentRow)
{
    expect_ok([] {
        int session = filled_session();
        Cursor reader(session);
        reader.set(30, "");
        ASSERT_EQ(reader.row(DB_EQ), 0) << vdb_errno;
        {
            Cursor writer(session);
            writer.set(30, "");
            ASSERT_EQ(writer.row(DB_EQ + 1), 0) << vdb_errno;
            ASSERT_EQ(writer.row(DB_DELETE), 0) << vdb_errno;
            ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        }
        EXPECT_EQ(reader.row(DB_CURR), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOCURR);
    });
}

TEST_F(Scans, LockedAndDelayedReadsAllowTheUpdateOfTheRow)
{
    expect_ok([] {
        int session = filled_session();
        Cursor c(session);
        ASSERT_EQ(c.row(DB_FIRST + 1), 0) << vdb_errno;
        EXPECT_EQ(c.key, 10);
        c.set(10, "zz");
        ASSERT_EQ(c.row(DB_UPDATE), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        c.set(10, "");
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_EQ(c.text(), "zz");

        // With delayed locks the read keeps the row's image under the id
        // in the scan, and the update reads the current row again first.
        c.cursor->parts->tis->flags |= DBC_TIS_LOCKED;
        ASSERT_EQ(c.row(DB_LAST), 0) << vdb_errno;
        EXPECT_EQ(c.key, 50);
        EXPECT_GT(dbc_scan_state(c.cursor->parts->shared->scan)->dlock_id, 0);
        c.set(50, "yy");
        ASSERT_EQ(c.row(DB_UPDATE), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        c.cursor->parts->tis->flags &= uint8_t(~DBC_TIS_LOCKED);
        c.set(50, "");
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_EQ(c.text(), "yy");
    });
}

// The query executions seen in the call trace of the query processor while
// work runs.
int executions_during(const std::function<void()> &work)
{
    std::string text = stderrcap::stderr_during([&] {
        int32_t old = QP_DBG;
        QP_DBG = QP_DBG_CALLS;
        work();
        QP_DBG = old;
    });
    return fixture::count_of(text, "SqlExec before exec");
}

TEST_F(Scans, NextReadsComeFromTheTransferredSetWhileItLasts)
{
    expect_ok([] {
        int session = filled_session();
        auto nexts = [&](int rows) {
            int old = ssts_set_rows(rows);
            Cursor c(session);
            std::vector<int32_t> keys;
            int runs = executions_during([&] {
                for (int action = DB_FIRST; keys.size() < 5 && c.row(action) == 0; action = DB_NEXT)
                    keys.push_back(c.key);
            });
            EXPECT_EQ(keys, (std::vector<int32_t>{10, 20, 30, 40, 50})) << rows;
            ssts_set_rows(old);
            return runs;
        };
        // First, then a new set of 3 for the next reads, then another one.
        EXPECT_EQ(nexts(3), 3);
        // One row per set: the driver is asked for every read.
        EXPECT_EQ(nexts(1), 5);
        EXPECT_EQ(ssts_set_rows(3), 3);
    });
}

// A commit that changed the table ends the sets other transactions took
// from it: their next read asks the driver again and sees the change. A
// clear and an abort end the sets of the transaction's own cursors.
TEST_F(Scans, ACommitOfAnotherTransactionEndsTheTransferredSets)
{
    expect_ok([] {
        int session = filled_session();
        int old = ssts_set_rows(3);
        Cursor c(session);
        // The first next read transfers the set 20, 30, 40.
        ASSERT_EQ(c.row(DB_FIRST), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        ASSERT_EQ(c.key, 20);

        int other_session = vdb_start_session("dpt");
        ASSERT_GT(other_session, 0);
        {
            Cursor other(other_session);
            other.set(30, "");
            ASSERT_EQ(other.row(DB_EQ + 1), 0) << vdb_errno;
            other.set(30, "qq");
            ASSERT_EQ(other.row(DB_UPDATE), 0) << vdb_errno;
            ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, other_session), 0) << vdb_errno;
        }
        EXPECT_EQ(executions_during([&] { ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno; }), 1);
        EXPECT_EQ(c.key, 30);
        EXPECT_EQ(c.text(), "qq");

        ASSERT_EQ(c.row(DB_FIRST), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        ASSERT_EQ(c.key, 20);
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(c.cursor, TA_CLEAR_TABLE, &argument, -1), 0) << vdb_errno;
        EXPECT_EQ(executions_during([&] { EXPECT_EQ(c.row(DB_NEXT), -1); }), 1);
        ASSERT_EQ(vdb_exec_db(DB_ABORT_TRANS, session), 0) << vdb_errno;
        ssts_set_rows(old);
    });
}

// A change by the cursor ends the set transferred before it: the next read
// asks the driver again, which first writes the transaction's buffered rows,
// and so sees what another cursor of the transaction changed meanwhile.
TEST_F(Scans, NextReadAfterAChangeOfTheCursorSeesTheTransactionsRows)
{
    expect_ok([] {
        int session = filled_session();
        int old = ssts_set_rows(3);
        Cursor c(session);
        // Another cursor of the transaction renames a row, buffered.
        auto rename = [&](int32_t key, const char *name) {
            Cursor other(session);
            other.set(key, "");
            ASSERT_EQ(other.row(DB_EQ + 1), 0) << vdb_errno;
            other.set(key, name);
            ASSERT_EQ(other.row(DB_UPDATE), 0) << vdb_errno;
        };
        // The locked next reads transfer the set 20, 30, 40 and lock each
        // row they take from it.
        ASSERT_EQ(c.row(DB_FIRST + 1), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT + 1), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT + 1), 0) << vdb_errno;
        ASSERT_EQ(c.key, 30);
        ASSERT_NO_FATAL_FAILURE(rename(40, "xx"));
        c.set(30, "yy");
        ASSERT_EQ(c.row(DB_UPDATE), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        EXPECT_EQ(c.key, 40);
        EXPECT_EQ(c.text(), "xx");
        ASSERT_EQ(vdb_exec_db(DB_ABORT_TRANS, session), 0) << vdb_errno;

        // The same after a delete of the current row.
        ASSERT_EQ(c.row(DB_FIRST + 1), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT + 1), 0) << vdb_errno;
        ASSERT_EQ(c.key, 20);
        ASSERT_NO_FATAL_FAILURE(rename(30, "ww"));
        ASSERT_EQ(c.row(DB_DELETE), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT), 0) << vdb_errno;
        EXPECT_EQ(c.key, 30);
        EXPECT_EQ(c.text(), "ww");
        ASSERT_EQ(vdb_exec_db(DB_ABORT_TRANS, session), 0) << vdb_errno;
        ssts_set_rows(old);
    });
}

// Sending every buffered row at once still sends an update's before-image
// together with its after-image: the driver takes the pair in one list only.
TEST_F(Scans, UpdatesWorkWhenEveryRowIsSentAtOnce)
{
    expect_ok([] {
        // Read once per process: this child has not asked yet.
        ASSERT_EQ(setenv("VDB_ALWAYS_FLUSH", "1", 1), 0);
        int session = filled_session();
        Cursor c(session);
        ASSERT_EQ(c.row(DB_FIRST + 1), 0) << vdb_errno;
        c.set(10, "zz");
        ASSERT_EQ(c.row(DB_UPDATE), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_NEXT + 1), 0) << vdb_errno;
        ASSERT_EQ(c.key, 20);
        c.set(20, "yy");
        ASSERT_EQ(c.row(DB_UPDATE), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        int error = 0;
        EXPECT_EQ(c.walk(DB_FIRST, DB_NEXT, &error), (Lines{"10zz", "20yy", "30bb", "40aa", "50cc"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
    });
}

// A buffered insert of a key that exists is refused only when the rows go
// out, here at the flush a positioned read forces: the driver applied the
// delete before it and dropped what came after. Whatever the caller makes of
// the failed read, the commit must become an abort, or the delete would be
// kept without its insert.
TEST_F(Scans, ARefusedRowAtAPositionedReadTurnsTheCommitIntoAnAbort)
{
    expect_ok([] {
        int session = filled_session();
        Cursor c(session);
        c.set(10, "");
        ASSERT_EQ(c.row(DB_EQ + 1), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_DELETE), 0) << vdb_errno;
        c.set(20, "dd");
        ASSERT_EQ(c.row(DB_INSERT), 0) << vdb_errno;  // buffered
        c.set(30, "");
        EXPECT_EQ(c.row(DB_GE + 1), -1);
        EXPECT_NE(vdb_errno, 0);
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), -1);
        EXPECT_EQ(vdb_errno, E_VDB_TRANS_ABORTED);
        // The next transaction starts clean and sees every row as before.
        int error = 0;
        EXPECT_EQ(c.walk(DB_FIRST, DB_NEXT, &error), (Lines{"10bb", "20aa", "30bb", "40aa", "50cc"}));
        EXPECT_EQ(error, E_VDB_ENDFILE);
        c.set(60, "ee");
        ASSERT_EQ(c.row(DB_INSERT), 0) << vdb_errno;
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
    });
}

} // namespace
