// Day numbers and dates, checked against the calendar of <chrono>: every day
// of years 1 to 9999 both ways, the month ends, leap years, and date
// patterns against fields printed with printf.
#include "al_date.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace std::chrono;

// 1970-01-01 is day 719163 when 0001-01-01 is day 1 (python's
// date(1970, 1, 1).toordinal()).
constexpr int32_t UNIX_EPOCH_DAY = 719163;

// Turns a day number into a chrono date by offsetting it to days since 1970-01-01: n = 719163
// gives an offset of 0, which is 1970-01-01, and n = 1 gives a negative offset that lands on
// 0001-01-01 in chrono's proleptic Gregorian calendar.
year_month_day chrono_date(int32_t n)
{
    return year_month_day{sys_days{days{n - UNIX_EPOCH_DAY}}};
}

// The inverse of chrono_date. The fields must form a valid date, because converting a
// year_month_day that is not ok() to sys_days gives an unspecified value.
int32_t chrono_day_number(int y, unsigned m, unsigned d)
{
    return int32_t(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()) +
           UNIX_EPOCH_DAY;
}

// Pins the oracle to the library's own scale at both ends, so that every later comparison against
// chrono_day_number measures the same numbering. DATE_LAST_DAY has to be the number of 9999-12-31.
TEST(Dates, OracleNumbering)
{
    EXPECT_EQ(chrono_day_number(1, 1, 1), 1);
    EXPECT_EQ(chrono_day_number(9999, 12, 31), DATE_LAST_DAY);
}

// Round trip over every valid day number: fields must match chrono, and date_to_num must give back
// n. ASSERT stops at the first mismatch instead of reporting a failure for each of the remaining
// days.
TEST(Dates, EveryDayNumberBothWays)
{
    for (int32_t n = DATE_FIRST_DAY; n <= DATE_LAST_DAY; ++n) {
        year_month_day expected = chrono_date(n);
        int y = 0, m = 0, d = 0;
        ASSERT_EQ(num_to_date(n, &y, &m, &d), 0) << n;
        ASSERT_EQ(y, int(expected.year())) << n;
        ASSERT_EQ(m, int(unsigned(expected.month()))) << n;
        ASSERT_EQ(d, int(unsigned(expected.day()))) << n;
        ASSERT_EQ(date_to_num(y, m, d), n);
    }
}

// year_month_day_last yields 28, 29, 30 or 31 for each month, so February is covered in both leap
// and common years. The last day must map to chrono's number, and the day after must be refused
// with -1.
TEST(Dates, MonthEndsAndTheDayAfter)
{
    for (int y = 1; y <= 9999; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            int end = int(unsigned(year_month_day_last{year{y} / month{m} / last}.day()));
            ASSERT_EQ(date_to_num(y, int(m), end), chrono_day_number(y, m, unsigned(end)))
                << y << "-" << m;
            ASSERT_EQ(date_to_num(y, int(m), end + 1), -1) << y << "-" << m;
        }
    }
}

TEST(Dates, InvalidDatesAreRejected)
{
    // Covers February 29 in the common years 1900, 2023 and 2100, days past a month's end, months
    // and days outside their ranges, and years outside 1..9999, including 0 and negative years.
    const struct { int y, m, d; } cases[] = {
        {1900, 2, 29}, {2023, 2, 29}, {2100, 2, 29}, {2000, 2, 30}, {2024, 4, 31},
        {2024, 13, 1}, {2024, 0, 1}, {2024, -1, 1}, {2024, 1, 0}, {2024, 1, -5},
        {2024, 1, 32}, {0, 1, 1}, {0, 12, 31}, {-1, 1, 1}, {-2004, 3, 5},
        {10000, 1, 1}, {99999, 6, 15},
    };
    for (const auto &c : cases)
        EXPECT_EQ(date_to_num(c.y, c.m, c.d), -1) << c.y << "-" << c.m << "-" << c.d;
    // 2000 is divisible by 400, so its February 29 is valid. This shows that the rejections above
    // are not a blanket refusal of that day.
    EXPECT_EQ(date_to_num(2000, 2, 29), chrono_day_number(2000, 2, 29));
}

TEST(Dates, DayNumbersOutsideTheRangeAreRejected)
{
    for (int32_t n : {0, -1, -3652059, DATE_LAST_DAY + 1, INT32_MAX, INT32_MIN}) {
        // The outputs are pre-filled with 77, so the sum check proves that a rejected number
        // leaves all three untouched.
        int y = 77, m = 77, d = 77;
        EXPECT_EQ(num_to_date(n, &y, &m, &d), -1) << n;
        EXPECT_EQ(y + m + d, 3 * 77) << n;
    }
    int y, m, d;
    // A null pointer for the year or for the day makes even the valid day 5 fail.
    EXPECT_EQ(num_to_date(5, nullptr, &m, &d), -1);
    EXPECT_EQ(num_to_date(5, &y, &m, nullptr), -1);
}

TEST(Dates, LeapYearsAndDaysOfWholeYears)
{
    // The range goes beyond the valid dates, into negative years and year 0, and must still follow
    // chrono's Gregorian rule; year 0 counts as leap because it divides by 400.
    for (int y = -800; y <= 10400; ++y)
        ASSERT_EQ(leap_year(y), year{y}.is_leap() ? 1 : 0) << y;
    EXPECT_EQ(days_in_year(0), 0);
    for (int y = 1; y <= 9998; ++y) {
        // days_in_year(y) is the number of days in years 1..y together, so days_in_year(1) is 365.
        // A negative year gives the same count as its absolute value.
        ASSERT_EQ(days_in_year(y), chrono_day_number(y + 1, 1, 1) - 1) << y;
        ASSERT_EQ(days_in_year(-y), days_in_year(y)) << y;
    }
}

TEST(Dates, TodayIsWithinADayOfTheUtcDate)
{
    // Local time differs from UTC by less than a day either way.
    int32_t today = date_num();
    // system_clock counts Unix time, so floor<days> gives the UTC day since 1970, and adding the
    // epoch offset converts it to this numbering.
    int32_t utc = int32_t(floor<days>(system_clock::now()).time_since_epoch().count()) +
                  UNIX_EPOCH_DAY;
    EXPECT_GE(today, utc - 1);
    EXPECT_LE(today, utc + 1);
}

// ----------------------------------------------------------------- patterns

struct Pattern {
    const char *pattern;
    // The expected text from the year, month and day, built with printf.
    std::function<std::string(int, int, int)> expected;
};

// snprintf ignores arguments beyond the format's conversions, so patterns with one field can leave
// b and c at zero. The output is capped at 63 characters.
std::string print(const char *format, int a, int b = 0, int c = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Worked with 2004-03-05: "YY/M/D." gives "04/0305", because lone M writes "03" over "M/" and lone
// D writes "05" over "D.". "YYY" gives "04" then 2004 % 100 / 10 = 0. Lowercase letters and other
// characters are copied as they are.
const Pattern patterns[] = {
    {"YYYY:MM:DD", [](int y, int m, int d) { return print("%04d:%02d:%02d", y, m, d); }},
    {"DDMMYY", [](int y, int m, int d) { return print("%02d%02d%02d", d, m, y % 100); }},
    {"DD.MM.YYYY", [](int y, int m, int d) { return print("%02d.%02d.%04d", d, m, y); }},
    {"on MM/DD/YY!", [](int y, int m, int d) { return print("on %02d/%02d/%02d!", m, d, y % 100); }},
    {"yyyy-mm-dd", [](int, int, int) { return std::string("yyyy-mm-dd"); }},
    {"", [](int, int, int) { return std::string(); }},
    // A lone letter takes two positions: its own and the next one.
    {"YY/M/D.", [](int y, int m, int d) { return print("%02d/%02d%02d", y % 100, m, d); }},
    {"Y-", [](int y, int, int) { return print("%02d", y % 100); }},
    // A lone letter at the end has one position left: the field's first digit.
    {"MMD", [](int, int m, int d) { return print("%02d%d", m, d / 10); }},
    {"D", [](int, int, int d) { return print("%d", d / 10); }},
    {"YYY", [](int y, int, int) { return print("%02d%d", y % 100, y % 100 / 10); }},
    {"YYYYY", [](int y, int, int) { return print("%04d%d", y, y % 100 / 10); }},
    {"x M", [](int, int m, int) { return print("x %d", m / 10); }},
};

TEST(DatePatterns, FieldsAgainstPrintf)
{
    const struct { int y; unsigned m, d; } dates[] = {
        {2004, 3, 5}, {1, 1, 1}, {7, 11, 29}, {987, 10, 20}, {1999, 12, 31}, {9999, 12, 31},
    };
    for (const auto &date : dates) {
        int32_t n = chrono_day_number(date.y, date.m, date.d);
        for (const auto &p : patterns) {
            char buffer[32];
            // Pre-filling with '#' exposes a missing terminator or any byte written after it.
            // Matching the length against the pattern also guards the table itself.
            std::memset(buffer, '#', sizeof buffer);
            std::string expected = p.expected(date.y, int(date.m), int(date.d));
            size_t length = std::strlen(p.pattern);
            ASSERT_EQ(expected.size(), length) << p.pattern;
            EXPECT_EQ(format_date(n, p.pattern, buffer), int(length));
            EXPECT_EQ(std::string(buffer), expected) << p.pattern << " " << date.y;
            // The string comparison already proves there is a terminator at length, so the next
            // byte must still be the fill character.
            EXPECT_EQ(buffer[length + 1], '#') << "written past the end: " << p.pattern;
        }
    }
}

TEST(DatePatterns, InvalidDayNumberLeavesFieldsBlank)
{
    // Every field position becomes a space, lone letters included, and other characters are
    // copied. "D.M.Y" blanks all five characters because each lone letter takes its neighbour too.
    // The return value is still the pattern length.
    const struct { int32_t n; const char *pattern, *expected; } cases[] = {
        {0, "YY:MM:DD", "  :  :  "},
        {DATE_LAST_DAY + 1, "YYYY-MM-DD", "    -  -  "},
        {-7, "D.M.Y", "     "},
        {0, "on MMD", "on    "},
        {0, "", ""},
    };
    for (const auto &c : cases) {
        char buffer[32];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(format_date(c.n, c.pattern, buffer), int(std::strlen(c.pattern)));
        EXPECT_STREQ(buffer, c.expected) << c.pattern;
    }
}

} // namespace
