// Test tables of the test driver: the weighted choice, row filling and the
// row invariant it keeps, the sequential odometer, the row sum, the row
// print, and registering tables from their dictionary definition.
#include "../common/driver_root.h"
#include "../common/hand_table.h"

#include "al_env.h"
#include "al_log.h"
#include "al_rand.h"
#include "dd.h"
#include "pt.h"
#include "vdb_errno.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A product root holding the generated DD of table pjabc001.
class ProductRoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/vdbptfunc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_TRUE(driverroot::mkroot(root_, "pjabc"));
        // Both variables are set before init_user and init_local_dd are called, so those calls see
        // the temporary root and this user name.
        setenv("VSE", root_.c_str(), 1);
        setenv("USER", "ptuser", 1);
        log_set_progname("test_pt_func", LOG_FILE);
        ASSERT_EQ(init_user(), 0);
        ASSERT_EQ(init_local_dd(), 0);
        char name[] = "pjabc001";
        // generate_table takes a null-terminated list of writable names.
        char *list[] = {name, nullptr};
        generate_table(list);
        // The package had no list when -D looked; forget that.
        ASSERT_EQ(unlink_domain_list("pj"), 0);
        // Registering a table opens its cursor, which needs a logon.
        ASSERT_EQ(pt_open_db(), 0);
    }
    // The single quotes keep the root path one argument to rm.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

private:
    std::string root_;
};

// A registered environment has SetUp run once before the first test and TearDown after the last;
// gtest owns the object.
const auto *const env = ::testing::AddGlobalTestEnvironment(new ProductRoot);

// ---- A row of slots built by hand ------------------------------------------------

// The slot layout of a generated table, with one slot of every kind.
std::vector<HandSlot> generated_layout()
{
    // Slots 0 and 1 are longs, slot 2 the company short and slot 3 a short; only bytes 0 and 1 of
    // slot 1 enter the row sum, and the remaining slots give one of every kind.
    return {
        {"ptabc001.Refcntd", PT_LONG, 4}, {"ptabc001.Refcntu", PT_LONG, 4},
        {"ptabc001._compnr", PT_SHORT, 2}, {"ptabc001.fld000", PT_SHORT, 2},
        {"ptabc001.fld001", PT_BYTE, 1},   {"ptabc001.fld002", PT_SHORT, 2},
        {"ptabc001.fld003", PT_LONG, 4},   {"ptabc001.fld004", PT_FLOAT, 4},
        {"ptabc001.fld005", PT_DOUBLE, 8}, {"ptabc001.fld006", PT_STRING, 5},
        {"ptabc001.fld007", PT_STRING, 30}, {"ptabc001.fld008", PT_LONG, 4},
    };
}

// Sum of carrier bytes 0 and 1 and every value byte of slots 2 onwards,
// "_compnr" left out, computed apart from calc_sum.
unsigned row_sum(HandTable &t)
{
    // Slot 0 never counts and slot 1 counts only with its first two bytes, whatever its length.
    unsigned sum = t.slot(1).value[0] + t.slot(1).value[1];
    for (int i = 2; i < t.table.field_count; ++i) {
        TestField &f = t.slot(i);
        // The company column is recognised by its name, so it is skipped in any slot.
        if (std::strstr(f.column_name, "._compnr"))
            continue;
        // String slots are summed from their text buffer, exactly length bytes, the terminator
        // left out.
        const unsigned char *bytes =
            f.kind == PT_STRING ? reinterpret_cast<unsigned char *>(t.text(i)) : f.value;
        for (int b = 0; b < f.length; ++b)
            sum += bytes[b];
    }
    // Only the low byte matters: a balanced row sums to a multiple of 256, e.g. 300 + 212 = 512
    // gives 0.
    return sum & 0xff;
}

std::string captured_stdout_of(const std::function<void()> &body)
{
    // pt_written reads back the current sOutFp, so it must run before the temporary file is closed
    // and the old stream put back.
    FILE *saved = sOutFp;
    sOutFp = std::tmpfile();
    body();
    std::string s = pt_written();
    std::fclose(sOutFp);
    sOutFp = saved;
    return s;
}

// ---- Weighted choice -----------------------------------------------------------------

TEST(WeightedChoice, FollowsTheCumulativeWeights)
{
    struct Case {
        const char *weights;
        std::vector<int> w;
    };
    // Each choice's weight is two decimal digits of the string, so "9505" means 95 and 5.
    const Case cases[] = {
        {"9505", {95, 5}},
        {"05050505304505", {5, 5, 5, 5, 30, 45, 5}},
        {"0505101015252010", {5, 5, 10, 10, 15, 25, 20, 10}},
        {"8020", {80, 20}},
        {"003000", {0, 30, 0}},
    };
    for (const Case &c : cases) {
        int total = 0;
        for (int w : c.w)
            total += w;
        std::vector<int> seen(c.w.size());
        for (long seed = 0; seed < 400; ++seed) {
            rnd_init(seed);
            // Reference choice: subtract weights in order until the rest falls below one. For
            // "9505" a draw of 97 becomes 2 after the first weight, and 2 < 5 picks index 1.
            int r = int(pt_rand() % unsigned(total));
            int expected = 0;
            while (r >= c.w[size_t(expected)])
                r -= c.w[size_t(expected++)];
            // Reseeding gives pt_rand_within_range the same draw the reference used.
            rnd_init(seed);
            int got = pt_rand_within_range(c.weights);
            ASSERT_EQ(got, expected) << c.weights << " seed " << seed;
            ++seen[size_t(got)];
        }
        // Over 400 seeds every nonzero weight is chosen at least once and a zero weight never is.
        for (size_t i = 0; i < c.w.size(); ++i)
            EXPECT_EQ(seen[i] == 0, c.w[i] == 0) << c.weights << " index " << i;
    }
}

TEST(WeightedChoice, NoWeightsChooseTheFirst)
{
    // With a total of zero, or no weights at all, index 0 is returned without a draw being divided
    // by zero.
    EXPECT_EQ(pt_rand_within_range("0000"), 0);
    EXPECT_EQ(pt_rand_within_range(""), 0);
}

TEST(WeightedChoice, PtRandIsTheLow16BitsOfTheGenerator)
{
    rnd_init(5);
    std::vector<uint32_t> raw;
    for (int i = 0; i < 50; ++i)
        raw.push_back(rnd_i());
    rnd_init(5);
    // After the same seed, pt_rand repeats rnd_i's sequence masked to 16 bits.
    for (uint32_t v : raw)
        EXPECT_EQ(pt_rand(), v & 0xffffu);
}

// ---- Row filling --------------------------------------------------------------------------

TEST(FillRow, RowInvariantHoldsOverRandomAndSequentialFills)
{
    HandTable t("ptabc001", generated_layout());
    rnd_init(1234);
    for (int round = 0; round < 3000; ++round) {
        // The slots still hold the carrier of a row read before, whose two
        // bytes need not balance each other: byte 1 is kept and byte 0
        // balances it, so the new row sums to 0 all the same.
        unsigned char high = static_cast<unsigned char>(rnd_i());
        t.slot(1).value[0] = static_cast<unsigned char>(rnd_i());
        t.slot(1).value[1] = high;
        // The company number never counts, whatever it is.
        int16_t company = int16_t(round % 1000);
        std::memcpy(t.slot(2).value, &company, 2);
        // Every third round is a random fill (flag 1), the others sequential steps (flag 0), so
        // both paths keep the invariant.
        fill_row(&t.table, round % 3 == 0 ? 1 : 0);
        ASSERT_EQ(row_sum(t), 0u) << "round " << round;
        ASSERT_EQ(t.slot(1).value[1], high);
        // Capturing stderr proves no "Checksum of row" report is written for a balanced row.
        testing::internal::CaptureStderr();
        // With the flag the sum includes carrier byte 1 and is 0; without it byte 1 is left out,
        // so adding byte 1 back must give 0 modulo 256.
        ASSERT_EQ(calc_sum(&t.table, 1, 1), 0) << "round " << round;
        ASSERT_EQ(static_cast<unsigned char>(calc_sum(&t.table, 0, 1) + t.slot(1).value[1]), 0);
        ASSERT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(FillRow, RandomValuesStayInTheirRanges)
{
    HandTable t("ptabc001", generated_layout());
    rnd_init(99);
    for (int round = 0; round < 500; ++round) {
        fill_row(&t.table, 1);
        EXPECT_LE(t.slot(4).value[0], 127);
        float f;
        std::memcpy(&f, t.slot(7).value, 4);
        EXPECT_GE(f, 0.0f);
        EXPECT_LT(f, 10000.0f);
        // Two decimals: the float is the one nearest to a number of cents.
        EXPECT_EQ(float(std::round(double(f) * 100) / 100), f) << f;
        double d;
        std::memcpy(&d, t.slot(8).value, 8);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 65536.0);
        EXPECT_EQ(std::round(d * 10000) / 10000, d) << d;
        for (int s : {9, 10}) {
            const char *text = t.text(s);
            // A filled string takes its whole declared length, with the terminator right after it.
            ASSERT_EQ(std::strlen(text), size_t(t.slot(s).length));
            for (const char *p = text; *p; ++p)
                EXPECT_TRUE(*p >= 'A' && *p <= 'Z') << text;
        }
    }
}

TEST(FillRow, TouchesSlotsZeroToTwoOnlyToBalanceTheCarrier)
{
    HandTable t("ptabc001", generated_layout());
    for (int i = 0; i < 3; ++i)
        std::memset(t.slot(i).value, 0x5a, 8);
    // 0x5a fills all eight bytes of slots 0 to 2; afterwards only slot 1 byte 0 differs, as 0xa6,
    // because 0x5a + 0xa6 = 0x100 balances carrier byte 1.
    fill_row(&t.table, 1);
    fill_row(&t.table, 0);
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(t.slot(i).value[b], i == 1 && b == 0 ? 0xa6 : 0x5a) << "slot " << i << " byte " << b;
}

TEST(FillRow, FewerThanFourSlotsAreLeftAlone)
{
    // Below four slots neither fill changes anything (0x11 stays); at four, carrier byte 0 becomes
    // 0xef, as 0x11 + 0xef = 0x100.
    for (int count = 0; count <= 4; ++count) {
        std::vector<HandSlot> all = generated_layout();
        std::vector<HandSlot> specs(all.begin(), all.begin() + count);
        HandTable t("ptabc001", specs);
        for (int i = 0; i < count; ++i)
            std::memset(t.slot(i).value, 0x11, 8);
        fill_row(&t.table, 1);
        fill_row(&t.table, 0);
        // With the correction slot a row is built, and carrier byte 0
        // balances byte 1.
        for (int i = 0; i < count && i < 3; ++i)
            EXPECT_EQ(t.slot(i).value[0], count == 4 && i == 1 ? 0xef : 0x11) << count << " slots";
        if (count == 4) {
            // The correction slot alone: its two bytes balance each other.
            EXPECT_EQ((t.slot(3).value[0] + t.slot(3).value[1]) & 0xff, 0);
        }
    }
}

TEST(FillRow, SequentialOdometer)
{
    struct Case {
        unsigned char kind;
        int length;
        std::vector<unsigned char> before, after;
    };
    // Strings advance byte 0 first, e.g. "ZYK": Z+3 is above "[" so it wraps to C and carries, Y+3
    // wraps to B and carries, K+3 gives N. In "ZZ" the final carry is lost.
    const Case cases[] = {
        // Short: byte 1 counts, byte 0 takes the carry.
        {PT_SHORT, 2, {0x12, 0x34}, {0x12, 0x35}},
        {PT_SHORT, 2, {0x07, 0xff}, {0x08, 0x00}},
        {PT_SHORT, 2, {0xff, 0xff}, {0x00, 0x00}},
        // Long: byte 3 first, carrying towards byte 0.
        {PT_LONG, 4, {0x00, 0x00, 0x00, 0x41}, {0x00, 0x00, 0x00, 0x42}},
        {PT_LONG, 4, {0x00, 0x00, 0x00, 0xff}, {0x00, 0x00, 0x01, 0x00}},
        {PT_LONG, 4, {0x01, 0xff, 0xff, 0xff}, {0x02, 0x00, 0x00, 0x00}},
        {PT_LONG, 4, {0xff, 0xff, 0xff, 0xff}, {0x00, 0x00, 0x00, 0x00}},
        // String: +3 per step; above "[" wraps by 26 and carries.
        {PT_STRING, 1, {'X'}, {'['}},
        {PT_STRING, 2, {'Y', 'A'}, {'B', 'D'}},
        {PT_STRING, 3, {'A', 'Q', 'Z'}, {'D', 'Q', 'Z'}},
        {PT_STRING, 3, {'Z', 'Y', 'K'}, {'C', 'B', 'N'}},
        {PT_STRING, 2, {'[', 'Z'}, {'D', 'C'}},
        {PT_STRING, 2, {'Z', 'Z'}, {'C', 'C'}},
    };
    for (const Case &c : cases) {
        std::vector<HandSlot> specs = generated_layout();
        // The four fixed slots plus one data slot at index 4, which a sequential fill advances by
        // one step.
        specs.resize(4);
        specs.push_back({"ptabc001.fld001", c.kind, c.length});
        HandTable t("ptabc001", specs);
        unsigned char *bytes =
            c.kind == PT_STRING ? reinterpret_cast<unsigned char *>(t.text(4)) : t.slot(4).value;
        std::memcpy(bytes, c.before.data(), c.before.size());
        fill_row(&t.table, 0);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + c.length), c.after)
            << "kind " << int(c.kind) << " first byte " << int(c.before[0]);
        if (c.kind == PT_STRING) {
            EXPECT_EQ(bytes[c.length], 0);
        }
        // Slots from 2 on still sum to 0 after the step, so the correction slot has rebalanced the
        // changed slot.
        EXPECT_EQ(row_sum(t), (t.slot(1).value[0] + t.slot(1).value[1]) & 0xffu);
    }
}

// ---- Row sum ----------------------------------------------------------------------------------

TEST(CalcSum, ReportsAnUnbalancedRowWithItsSum)
{
    HandTable t("ptabc001", generated_layout());
    rnd_init(7);
    fill_row(&t.table, 1);
    // The fill left the rest balanced; setting byte 0 to 10 and byte 1 to 0 makes the full sum 10,
    // reported under the prefix "1.".
    t.slot(1).value[0] = 10;
    t.slot(1).value[1] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(calc_sum(&t.table, 1, 1), 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "1. Checksum of row != 0 (10)\n");

    // Without the flag the sum leaves carrier byte 1 out; the report adds it.
    t.slot(1).value[0] = 0;
    t.slot(1).value[1] = 200;
    testing::internal::CaptureStderr();
    // Without the flag the return leaves byte 1 out and is 0, but the check still counts byte 1 (0
    // + 200), so the row is reported under "2." with the returned 0.
    EXPECT_EQ(calc_sum(&t.table, 0, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "2. Checksum of row != 0 (0)\n");
    testing::internal::CaptureStderr();
    // The return is a signed byte, so a sum of 200 comes back as -56 while the report prints 200.
    EXPECT_EQ(calc_sum(&t.table, 1, 1), -56);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "1. Checksum of row != 0 (200)\n");

    // Nothing is reported unless asked.
    testing::internal::CaptureStderr();
    // A zero last argument computes the sum but writes no report.
    calc_sum(&t.table, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CalcSum, SlotTwoCountsWhenItIsNoCompanyNumber)
{
    // The fixed layout has no reference counters: "_compnr" is slot 0, the
    // carrier is fld000, slot 2 a string and slot 3 a single byte.
    HandTable t("ptabc001", {{"ptabc000._compnr", PT_SHORT, 2},
                 {"ptabc000.fld000", PT_SHORT, 2},
                 {"ptabc000.fld001", PT_STRING, 3},
                 {"ptabc000.fld002", PT_BYTE, 1}});
    t.slot(0).value[0] = 9;
    std::strcpy(t.text(2), "ABC");
    t.slot(3).value[0] = 4;
    t.slot(1).value[0] = 1;
    t.slot(1).value[1] = 2;
    // Without the flag: byte 0 (1) + "ABC" (65+66+67) + 4 = 203, as a signed byte -53; with it
    // byte 1 adds 2, giving 205, or -51. The company value 9 never counts.
    EXPECT_EQ(calc_sum(&t.table, 0, 0), static_cast<signed char>(1 + 65 + 66 + 67 + 4));
    EXPECT_EQ(calc_sum(&t.table, 1, 0), static_cast<signed char>(1 + 2 + 65 + 66 + 67 + 4));

    // Its one-byte correction column cannot balance the row.
    int unbalanced = 0;
    // Over 50 random fills at least one row must stay unbalanced.
    for (int round = 0; round < 50; ++round) {
        fill_row(&t.table, 1);
        unbalanced += calc_sum(&t.table, 1, 0) != 0;
    }
    EXPECT_GT(unbalanced, 0);
}

TEST(CalcSum, RoundsFloatsAndDoublesInPlace)
{
    HandTable t("ptabc001", generated_layout());
    fill_row(&t.table, 1);
    float f = 12.3449993f;
    double d = 7.123449999;
    std::memcpy(t.slot(7).value, &f, 4);
    std::memcpy(t.slot(8).value, &d, 8);
    // calc_sum rounds in place, floats to two decimals and doubles to four: 12.3449993 becomes
    // 12.34 and 7.123449999 becomes 7.1234.
    calc_sum(&t.table, 1, 0);
    std::memcpy(&f, t.slot(7).value, 4);
    std::memcpy(&d, t.slot(8).value, 8);
    EXPECT_EQ(f, 12.34f);
    EXPECT_EQ(d, 7.1234);
}

TEST(CalcSum, UnknownKindIsReportedAndSkipped)
{
    std::vector<HandSlot> specs = generated_layout();
    specs.resize(4);
    specs.push_back({"ptabc001.fld001", 9, 1});
    HandTable t("ptabc001", specs);
    t.slot(4).value[0] = 77;
    testing::internal::CaptureStderr();
    // Kind 9 is unknown: fill_row leaves its byte at 77 and calc_sum leaves it out of the sum,
    // each writing one "Unused type 9" line.
    fill_row(&t.table, 1);
    EXPECT_EQ(t.slot(4).value[0], 77);
    EXPECT_EQ(calc_sum(&t.table, 1, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unused type 9\nUnused type 9\n");
}

// ---- Row print ------------------------------------------------------------------------------------

TEST(PrintRecord, WithAndWithoutNames)
{
    HandTable t("ptabc001", {{"ptabc001.b", PT_BYTE, 1},
                 {"ptabc001.s", PT_SHORT, 2},
                 {"ptabc001.l", PT_LONG, 4},
                 {"ptabc001.f", PT_FLOAT, 4},
                 {"ptabc001.d", PT_DOUBLE, 8},
                 {"ptabc001.t", PT_STRING, 5}});
    t.slot(0).value[0] = 10;
    int16_t s = -5;
    std::memcpy(t.slot(1).value, &s, 2);
    int32_t l = -100000;
    std::memcpy(t.slot(2).value, &l, 4);
    float f = 12.5f;
    std::memcpy(t.slot(3).value, &f, 4);
    double d = 0.25;
    std::memcpy(t.slot(4).value, &d, 8);
    std::strcpy(t.text(5), "ABCDE");

    // Without names the values go on one line, each followed by a space; the byte 10 prints as a
    // backslash and its octal digits, \12.
    EXPECT_EQ(captured_stdout_of([&] { print_record(&t.table, 0); }),
              "\\12 -5 -100000 12.5 0.25 ABCDE \n");
    // With names, each line is a tab, the column name padded to 20 characters and ": "; numbers
    // are shown in angle brackets and strings in single quotes.
    EXPECT_EQ(captured_stdout_of([&] { print_record(&t.table, 1); }),
              "\tptabc001.b          : \\12\n"
              "\tptabc001.s          : <-5>\n"
              "\tptabc001.l          : <-100000>\n"
              "\tptabc001.f          : <12.5>\n"
              "\tptabc001.d          : <0.25>\n"
              "\tptabc001.t          : 'ABCDE'\n");
}

// ---- Registering tables ---------------------------------------------------------------

class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = sOutFp;
        sOutFp = std::tmpfile();
        pt_option_print_all = pt_option_print_err = 0;
        vdb_errno = 0;
    }
    void TearDown() override
    {
        // terminate_table releases the registered entries, so each test starts with an empty table
        // list.
        terminate_table();
        std::fclose(sOutFp);
        sOutFp = saved_;
        pt_option_print_all = pt_option_print_err = 0;
    }
    void init(std::vector<std::string> names, int mode)
    {
        // The list points into the names vector, which lives until init_table returns, and ends
        // with a null entry.
        std::vector<char *> list;
        for (auto &n : names)
            list.push_back(n.data());
        list.push_back(nullptr);
        init_table(list.data(), mode);
    }
    FILE *saved_ = nullptr;
};

TEST_F(Registration, ReportsEachStepWithP)
{
    pt_option_print_all = pt_option_print_err = 1;
    // Three names give two entries: a duplicate is registered again, while a name without a DD is
    // skipped.
    init({"pjabc001", "pjabc999", "pjabc001"}, 1);
    ASSERT_EQ(tbl_in_use, 2);
    EXPECT_STREQ(tbl_info[0].name, "pjabc001");
    EXPECT_STREQ(tbl_info[1].name, "pjabc001");
    std::string out = pt_written();
    // The missing DD leaves its error number to the report line.
    EXPECT_EQ(out.rfind("pjabc001:Open Table\npjabc999:Can't read DD e ", 0), 0u) << out;
    // "pjabc001:Open Table\n" is exactly 20 characters, so the output ends with the second table's
    // open line.
    EXPECT_EQ(out.substr(out.size() - 20), "pjabc001:Open Table\n");

    terminate_table();
    EXPECT_EQ(tbl_in_use, 0);
    pt_option_print_err = 0;
    // With print_all still on, mode 0 reports "Init Table" in place of "Open Table".
    init({"pjabc001"}, 0);
    EXPECT_NE(pt_written().find("pjabc001:Init Table\n"), std::string::npos);
}

TEST_F(Registration, SilentWithoutPrintOptions)
{
    // With both options off a missing DD is skipped without any line written.
    init({"pjabc999", "pjabc001"}, 1);
    EXPECT_EQ(tbl_in_use, 1);
    EXPECT_EQ(pt_written(), "");
}

TEST_F(Registration, AtMost256TablesTheRestReported)
{
    std::vector<std::string> names(PT_MAX_TABLES + 2, "pjabc001");
    testing::internal::CaptureStderr();
    init(names, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tbl_in_use, PT_MAX_TABLES);
    size_t lines = 0;
    // Each of the two names beyond the limit gives one stderr line naming the table.
    for (size_t at = 0; (at = err.find("pjabc001", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
    // Every registered entry has its own slots.
    EXPECT_NE(tbl_info[0].fields, tbl_info[PT_MAX_TABLES - 1].fields);
    EXPECT_GT(tbl_info[PT_MAX_TABLES - 1].field_count, 4);
}

} // namespace
