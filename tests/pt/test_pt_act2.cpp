// The test run of the test driver without a database: the insert groups of
// -I, the exchange of field values between two rows and how it rebalances
// them, the timing table and date line, runs without tables, checksums and
// dumps of tables without rows, and the access layer's handling of tables
// that have no cursor.
#include "../common/hand_table.h"

#include "al_rand.h"
#include "pt.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<HandSlot> every_kind()
{
    return {{PT_LONG, 4},  {PT_LONG, 4},   {PT_SHORT, 2},  {PT_SHORT, 2},   {PT_BYTE, 1},
            {PT_LONG, 4},  {PT_FLOAT, 4},  {PT_DOUBLE, 8}, {PT_STRING, 6},  {PT_STRING, 3}};
}

// Registers hand tables as the entries of the test-table list for one test
// and restores the run parameters and the output stream afterwards.
class Run : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_out_ = sOutFp;
        sOutFp = std::tmpfile();
        pt_option_print_all = pt_option_print_err = pt_option_time = 0;
        pt_quotum = 1;
        pt_duration = 0;
        vdb_errno = 0;
    }
    void TearDown() override
    {
        // The entries belong to the HandTables, not to the list.
        for (int i = 0; i < tbl_in_use; ++i)
            tbl_info[i] = TestTable{};
        tbl_in_use = 0;
        std::fclose(sOutFp);
        sOutFp = saved_out_;
        pt_option_print_all = pt_option_print_err = pt_option_time = 0;
    }
    void enter(std::vector<HandTable *> tables)
    {
        for (HandTable *t : tables)
            tbl_info[tbl_in_use++] = t->table;
    }
    FILE *saved_out_ = nullptr;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// ---- Insert groups --------------------------------------------------------------------

// The rows of each committed (here: aborted, as no insert can succeed
// without a cursor) group, read from the -p report lines.
std::vector<int> group_sizes(const std::string &report)
{
    std::vector<int> sizes;
    int rows = 0;
    for (const std::string &line : lines_of(report)) {
        if (line.find(":Insert Row") != std::string::npos)
            ++rows;
        else if (line.find(":Abort Transaction") != std::string::npos) {
            sizes.push_back(rows);
            rows = 0;
        }
    }
    EXPECT_EQ(rows, 0) << "rows after the last group";
    return sizes;
}

TEST_F(Run, InsertRowsGroupsEndAtMultiplesOf250)
{
    struct Case {
        int n;
        std::vector<int> sizes;
    };
    // The counter runs from n - 1 down to 0, one row each; a group ends with
    // the row at a multiple of 250 and the closing row after it.
    const Case cases[] = {
        {1, {1}},        {2, {2}},          {250, {250}},
        {251, {2, 249}}, {600, {101, 250, 249}}, {1000, {251, 250, 250, 249}},
    };
    HandTable t("ptabc001", every_kind());
    enter({&t});
    pt_option_print_all = pt_option_print_err = 1;
    for (const Case &c : cases) {
        std::fclose(sOutFp);
        sOutFp = std::tmpfile();
        insert_rows(c.n);
        EXPECT_EQ(group_sizes(pt_written()), c.sizes) << "n = " << c.n;
    }
}

TEST_F(Run, InsertRowsVisitsEveryTableInOrder)
{
    HandTable a("ptabc001", every_kind()), b("ptabc002", every_kind());
    enter({&a, &b});
    pt_option_print_all = pt_option_print_err = 1;
    insert_rows(2);
    std::vector<std::string> tables;
    for (const std::string &line : lines_of(pt_written()))
        tables.push_back(line.substr(0, line.find(':')));
    EXPECT_EQ(tables, (std::vector<std::string>{"ptabc001", "ptabc001", "ptabc001", "ptabc002",
                                                "ptabc002", "ptabc002"}));
}

// ---- Exchanging fields ------------------------------------------------------------------

TEST_F(Run, SelectXchangePairsFieldsOfOneKindFromSlotTwoOn)
{
    HandTable a("ptabc001", every_kind());
    // B shares only the double with A (slot 2 of B is a float).
    HandTable b("ptabc002", {{PT_LONG, 4}, {PT_LONG, 4}, {PT_FLOAT, 4}, {PT_DOUBLE, 8}});
    HandTable none("ptabc003", {{PT_DOUBLE, 8}, {PT_DOUBLE, 8}, {PT_STRING, 2}});
    HandTable tiny("ptabc004", {{PT_LONG, 4}, {PT_LONG, 4}});
    for (unsigned seed = 1; seed <= 60; ++seed) {
        rnd_init(int(seed));
        int fa = -1, fb = -1;
        ASSERT_EQ(_select_xchange(&a.table, &a.table, &fa, &fb), 1);
        EXPECT_GE(fa, 2);
        EXPECT_GE(fb, 2);
        EXPECT_EQ(a.slot(fa).kind, a.slot(fb).kind) << "seed " << seed;

        ASSERT_EQ(_select_xchange(&a.table, &b.table, &fa, &fb), 1);
        // B's double is 3; A's first kind shared with B in walk order is a
        // float (6) or the double (7), whichever A's walk reaches first.
        EXPECT_TRUE((fa == 6 && fb == 2) || (fa == 7 && fb == 3)) << fa << " " << fb;

        // Two draws per choice, whether or not a pair is found.
        rnd_init(int(seed));
        EXPECT_EQ(_select_xchange(&none.table, &b.table, &fa, &fb), 0);
        unsigned after = pt_rand();
        rnd_init(int(seed));
        pt_rand();
        pt_rand();
        EXPECT_EQ(pt_rand(), after);
    }
    int fa = -1, fb = -1;
    EXPECT_EQ(_select_xchange(&tiny.table, &a.table, &fa, &fb), 0);
    EXPECT_EQ(_select_xchange(&a.table, &tiny.table, &fa, &fb), 0);
}

TEST_F(Run, SelectXchangeNeverPicksTheCompanySlot)
{
    // The only short of each table is its company slot: no pair exists;
    // with a second short the pair is always that one.
    HandTable a("ptabc001", {{PT_LONG, 4}, {PT_LONG, 4}, {"ptabc001._compnr", PT_SHORT, 2}, {PT_DOUBLE, 8}});
    HandTable b("ptabc002", {{PT_LONG, 4}, {PT_LONG, 4}, {PT_FLOAT, 4}, {"ptabc002._compnr", PT_SHORT, 2}});
    HandTable c("ptabc003", {{PT_LONG, 4}, {PT_LONG, 4}, {"ptabc003._compnr", PT_SHORT, 2}, {PT_SHORT, 2}});
    for (unsigned seed = 1; seed <= 40; ++seed) {
        rnd_init(int(seed));
        int fa = -1, fb = -1;
        EXPECT_EQ(_select_xchange(&a.table, &b.table, &fa, &fb), 0) << "seed " << seed;
        ASSERT_EQ(_select_xchange(&c.table, &c.table, &fa, &fb), 1);
        EXPECT_EQ(fa, 3);
        EXPECT_EQ(fb, 3);
    }
}

TEST_F(Run, XchangeSwapsValuesAndKeepsBothRowsBalanced)
{
    rnd_init(11);
    for (int slot : {4, 5, 6, 7, 8}) {
        HandTable a("ptabc001", every_kind()), b("ptabc002", every_kind());
        fill_row(&a.table, 1);
        fill_row(&b.table, 1);
        a.slot(1).value[0] = 7;
        a.slot(1).value[1] = 250;  // row sum 1: the carriers are off as they come in
        b.slot(1).value[0] = 3;
        unsigned char va[8], vb[8];
        std::string sa = a.text(8), sb = b.text(9);
        std::memcpy(va, a.slot(slot).value, 8);
        std::memcpy(vb, b.slot(slot).value, 8);
        // Strings of different length: only the shorter length moves.
        int other = slot == 8 ? 9 : slot;
        _xchange_field(&a.table, slot, &b.table, other);
        if (slot == 8) {
            EXPECT_EQ(std::string(a.text(8)), sb + sa.substr(3));
            EXPECT_EQ(std::string(b.text(9)), sa.substr(0, 3));
        } else {
            EXPECT_EQ(std::memcmp(a.slot(slot).value, vb, 8), 0) << slot;
            EXPECT_EQ(std::memcmp(b.slot(slot).value, va, 8), 0) << slot;
        }
        EXPECT_EQ(calc_sum(&a.table, 1, 0), 0) << slot;
        EXPECT_EQ(calc_sum(&b.table, 1, 0), 0) << slot;
        EXPECT_EQ(a.slot(1).value[0], 7);  // only carrier byte 1 rebalances
        EXPECT_EQ(b.slot(1).value[0], 3);
    }
}

// ---- Timing and runs --------------------------------------------------------------------

TEST_F(Run, TimingTableLayout)
{
    TimeDiag saved[PT_NR_ACTIONS];
    std::memcpy(saved, time_diag, sizeof saved);
    std::memset(time_diag, 0, sizeof saved);
    time_diag[0] = {1, 2, 3, 3};
    time_diag[6] = {5, 0, 1, 2};
    print_times();
    std::memcpy(time_diag, saved, sizeof saved);
    EXPECT_EQ(pt_written(),
              "action     nr   stime  utime  rtime  stime/nr  utime/nr  rtime/nr\n"
              "-----------------------------------------------------------------\n"
              "write       3      1      2      3   0.333333  0.666667  1.000000\n"
              "delete      0      0      0      0   0.000000  0.000000  0.000000\n"
              "wrt/dlt     0      0      0      0   0.000000  0.000000  0.000000\n"
              "update      0      0      0      0   0.000000  0.000000  0.000000\n"
              "read seq    0      0      0      0   0.000000  0.000000  0.000000\n"
              "read ran    0      0      0      0   0.000000  0.000000  0.000000\n"
              "delete seq    2      5      0      1   2.500000  0.000000  0.500000\n");
}

TEST_F(Run, DateLineIsTimeThenDayMonthYear)
{
    print_curr_date();
    EXPECT_TRUE(std::regex_match(pt_written(), std::regex(R"(\d\d:\d\d:\d\d  \d\d/\d\d/2\d\d\d\n)")))
        << pt_written();
}

TEST_F(Run, NoRegisteredTableMeansNoTests)
{
    pt_option_print_all = pt_option_print_err = pt_option_time = 1;
    for (int action : {-1, 0, 3, 4, 6})
        do_action(5, action);
    EXPECT_EQ(pt_written(), "");
}

TEST_F(Run, UpdateWithOneTableSaysSoAndDoesNothingElse)
{
    HandTable t("ptabc001", every_kind());
    enter({&t});
    pt_option_print_all = pt_option_print_err = 1;
    pt_option_time = 1;
    TimeDiag before = time_diag[3];
    rnd_init(5);
    do_action(3, 3);
    std::string out = pt_written();
    // The date line opens and closes the run; between them only the three
    // tests (and a change of order the draw may add).
    size_t headers = 0;
    for (const std::string &line : lines_of(out)) {
        if (line == "Action:  update ")
            ++headers;
        EXPECT_EQ(line.find("Read Locked"), std::string::npos) << line;
        EXPECT_EQ(line.find("Transaction"), std::string::npos) << line;
    }
    EXPECT_EQ(headers, 3u);
    EXPECT_NE(out.find("Action:  update \noption update requires at least 2 tables\n"),
              std::string::npos);
    EXPECT_EQ(time_diag[3].count, before.count);
}

TEST_F(Run, FailedTestsAbortAndAreNotTimed)
{
    HandTable a("ptabc001", every_kind()), b("ptabc002", every_kind());
    enter({&a, &b});
    pt_option_print_all = pt_option_print_err = 1;
    pt_option_time = 1;
    int before[PT_NR_ACTIONS];
    for (int i = 0; i < PT_NR_ACTIONS; ++i)
        before[i] = time_diag[i].count;
    rnd_init(9);
    // Inserts, deletes and the sequential delete cannot succeed without a
    // cursor: each ends in an abort.
    for (int action : {0, 1, 6}) {
        std::fclose(sOutFp);
        sOutFp = std::tmpfile();
        do_action(2, action);
        std::string out = pt_written();
        EXPECT_EQ(out.find("ommit"), std::string::npos) << action << out;
        EXPECT_NE(out.find(":Abort Transaction"), std::string::npos) << action << out;
        EXPECT_EQ(time_diag[action].count, before[action]) << action;
    }
    // Insert+delete tries a pair only after a successful read: with no row
    // read it changed nothing and commits.
    std::fclose(sOutFp);
    sOutFp = std::tmpfile();
    do_action(2, 2);
    std::string out = pt_written();
    EXPECT_EQ(out.find("Abort"), std::string::npos) << out;
    EXPECT_NE(out.find(":Commit transaction"), std::string::npos) << out;
    EXPECT_EQ(time_diag[2].count, before[2] + 2);
}

// ---- Checksums and dump over tables without rows ---------------------------------------

TEST_F(Run, TablesWithoutFirstRowChecksumZeroAndEndTheDump)
{
    HandTable a("ptabc001", every_kind()), b("ptabc002", every_kind());
    enter({&a, &b});
    control_checksum(1);
    readall(1);
    EXPECT_EQ(pt_written(), "Checksum for ptabc001:   0\n"
                         "Checksum for ptabc002:   0\n"
                         "Total Checksum:        0\n");
    int value = 42;
    EXPECT_EQ(checksum(&a.table, &value, 0), 0);
    EXPECT_EQ(value, 42);
}

// ---- Access layer without a cursor --------------------------------------------------------

TEST_F(Run, TablesWithoutCursorFailWithBadCursor)
{
    HandTable t("ptabc001", every_kind());
    const std::function<int(TestTable *)> calls[] = {
        pt_read_first, pt_read_last, pt_read_next,  pt_read_prev, pt_read_lock,
        pt_insert_row, pt_delete_row, pt_update_row, pt_create_table,
    };
    testing::internal::CaptureStderr();
    for (const auto &call : calls) {
        vdb_errno = 0;
        EXPECT_EQ(call(&t.table), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
    }
    EXPECT_EQ(pt_close_table(&t.table), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Create table error E_VDB_BAD_CURSOR\n");
    vdb_errno = 0;
    EXPECT_EQ(pt_start_transaction(), -1) << "no registered table";
    EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
}

TEST_F(Run, MoreThan128ColumnsAreRefusedBeforeTheOpen)
{
    HandTable t("ptabc001", std::vector<HandSlot>(PT_MAX_BINDS + 1, HandSlot{PT_SHORT, 2}));
    t.table.cursor = reinterpret_cast<DbcCursor *>(&t);  // a stale value must not survive
    pt_customer_number = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pt_open_table(&t.table), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nError E_VDB_BAD_FLD in vdb_open for file ptabc001  7\n");
    pt_customer_number = 0;
    EXPECT_EQ(t.table.cursor, nullptr);
    EXPECT_EQ(vdb_errno, E_VDB_BAD_FLD);
}

} // namespace
