// Decimal numbers: reading text, rounding with tolerance, comparing and
// writing fixed-point text, checked against values computed independently
// with python3 (decimal module, printf-style formatting, float()).
#include "al_float.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- rounding

struct RoundCase {
    double x;
    int digits;
    // Expected results of the three rounding modes, in field order: truncate, half-up, away from
    // zero.
    double truncated, half_up, away;
};

// Expected values: float(Decimal(s).quantize(Decimal(1).scaleb(-digits), R))
// with R = ROUND_DOWN, ROUND_HALF_UP, ROUND_UP for the decimal text s of x.
const RoundCase round_cases[] = {
    {0.125, 2, 0.12, 0.13, 0.13},
    {2.5, 0, 2.0, 3.0, 3.0},
    {-2.5, 0, -2.0, -3.0, -3.0},
    {2.675, 2, 2.67, 2.68, 2.68},
    {0.29, 2, 0.29, 0.29, 0.29},
    {-0.29, 2, -0.29, -0.29, -0.29},
    {1.005, 2, 1.0, 1.01, 1.01},
    {-1.005, 2, -1.0, -1.01, -1.01},
    {123.456, 1, 123.4, 123.5, 123.5},
    {-123.456, 1, -123.4, -123.5, -123.5},
    {0.0001, 3, 0.0, 0.0, 0.001},
    {99.995, 2, 99.99, 100.0, 100.0},
    {-99.995, 2, -99.99, -100.0, -100.0},
    {12345.6789, 3, 12345.678, 12345.679, 12345.679},
    {0.333333333, 5, 0.33333, 0.33333, 0.33334},
    {-7.77777, 4, -7.7777, -7.7778, -7.7778},
    {1234567.891, 2, 1234567.89, 1234567.89, 1234567.9},
    {3.0, 0, 3.0, 3.0, 3.0},
    {0.0, 4, 0.0, 0.0, 0.0},
    {123456789.123456, 4, 123456789.1234, 123456789.1235, 123456789.1235},
    {98765432109.87, 1, 98765432109.8, 98765432109.9, 98765432109.9},
    {-5e-07, 6, -0.0, -1e-06, -1e-06},
    {250000000000000.5, 0, 250000000000000.0, 250000000000001.0, 250000000000001.0},
    {-250000000000000.5, 0, -250000000000000.0, -250000000000001.0, -250000000000001.0},
    {281474976710656.7, 0, 281474976710656.0, 281474976710657.0, 281474976710657.0},
    {0.5, 14, 0.5, 0.5, 0.5},
    {1.15, 1, 1.1, 1.2, 1.2},
    {8.325, 2, 8.32, 8.33, 8.33},
    {-0.045, 2, -0.04, -0.05, -0.05},
    {4.35, 1, 4.3, 4.4, 4.4},
};

TEST(Rounding, ModesAgainstDecimalArithmetic)
{
    // halfadj must agree with half-up. d_p_round must return 0 and write the same result; out is
    // pre-filled with 12345 so a missing write shows. For 2.675, which is stored slightly below
    // 2.675 in binary, the expected values are the decimal-text results 2.67, 2.68 and 2.68. The
    // truncated -0.0 for -5e-07 passes EXPECT_EQ because -0.0 == 0.0.
    for (const auto &c : round_cases) {
        SCOPED_TRACE(testing::Message() << c.x << " to " << c.digits);
        EXPECT_EQ(b_round(c.x, c.digits, ROUND_TRUNCATE), c.truncated);
        EXPECT_EQ(b_round(c.x, c.digits, ROUND_HALF_UP), c.half_up);
        EXPECT_EQ(b_round(c.x, c.digits, ROUND_AWAY), c.away);
        EXPECT_EQ(halfadj(c.x, c.digits), c.half_up);
        double out = 12345;
        EXPECT_EQ(d_p_round(&out, c.x, c.digits, ROUND_HALF_UP), 0);
        EXPECT_EQ(out, c.half_up);
    }
}

// With the mode values 3 and -1, b_round truncates the exact binary value with no tolerance. So
// 0.29, stored as 0.28999..., gives 0.28 here, while ROUND_TRUNCATE in round_cases gives 0.29.
TEST(Rounding, UnknownModeTruncatesTheBinaryValue)
{
    // float(Decimal(x).quantize(..., ROUND_DOWN)) of the exact binary value
    // of x: no tolerance lifts 28.999... back to 29.
    const struct { double x; int digits; double expected; } cases[] = {
        {0.29, 2, 0.28}, {-0.29, 2, -0.28}, {2.675, 2, 2.67}, {0.57, 2, 0.56}, {1.15, 1, 1.1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(b_round(c.x, c.digits, 3), c.expected) << c.x;
        EXPECT_EQ(b_round(c.x, c.digits, -1), c.expected) << c.x;
    }
}

TEST(Rounding, ToleranceAbsorbsErrorNearTheLastReliableDigit)
{
    // Fourteen nines beyond the point exceed the truncation tolerance of
    // 0.99999999999 and count as the next integer, unlike in exact decimal.
    EXPECT_EQ(b_round(1.99999999999999, 0, ROUND_TRUNCATE), 2.0);
    // Ten nines stay under the truncation tolerance, so the result is 1.
    EXPECT_EQ(b_round(1.9999999999, 0, ROUND_TRUNCATE), 1.0);
    // A fraction of exactly the half tolerance 0.4999999999 (ten or more
    // spare digits) already counts as a half.
    EXPECT_EQ(b_round(0.4999999999, 0, ROUND_HALF_UP), 1.0);
    EXPECT_EQ(b_round(-0.4999999999, 0, ROUND_HALF_UP), -1.0);
    // Seven nines fall short of the half tolerance, so the result is 0.
    EXPECT_EQ(b_round(0.4999999, 0, ROUND_HALF_UP), 0.0);
    // The ceiling tolerance ignores a tiny excess over an integer.
    EXPECT_EQ(b_round(3.00000000000001, 0, ROUND_AWAY), 3.0);
    // An excess of 1e-6 is beyond the ceiling tolerance, so rounding away from zero reaches 4.
    EXPECT_EQ(b_round(3.000001, 0, ROUND_AWAY), 4.0);
}

TEST(Rounding, ValuesThatCannotBeRoundedComeBackUnchanged)
{
    // Refused cases: more digits than dbl_precision allows (1e15 has precision -1, so even 0
    // digits is too many), negative digits, and infinities. b_round returns x unchanged in every
    // mode, while d_p_round returns -1 and leaves out at its pre-filled 42.
    const struct { double x; int digits; } cases[] = {
        {1e15, 2},                 // precision -1
        {1e15, 0},
        {999999999999999.9, 0},    // precision -1
        {123456789012345.67, 1},   // precision 0
        {0.5, 15},                 // precision 14
        {2.5, -1},                 // negative digits are refused
        {12345.0, -3},
        {inf, 2},
        {-inf, 0},
    };
    for (const auto &c : cases) {
        for (int mode : {ROUND_TRUNCATE, ROUND_HALF_UP, ROUND_AWAY}) {
            EXPECT_EQ(b_round(c.x, c.digits, mode), c.x) << c.x << " " << c.digits;
            double out = 42.0;
            EXPECT_EQ(d_p_round(&out, c.x, c.digits, mode), -1) << c.x << " " << c.digits;
            EXPECT_EQ(out, 42.0);
        }
    }
    // NaN never equals itself, so only isnan can check that it passes through. A null output
    // pointer also makes d_p_round fail.
    EXPECT_TRUE(std::isnan(b_round(nan_value, 2, ROUND_HALF_UP)));
    EXPECT_EQ(d_p_round(nullptr, 2.5, 0, ROUND_HALF_UP), -1);
}

TEST(Rounding, PrecisionOfADouble)
{
    // 14 below 1, else floor(14.45 - log10|x|), from python's math module.
    const struct { double x; int precision; } cases[] = {
        {0.0, 14}, {0.999, 14}, {-0.5, 14}, {1.0, 14}, {3.5, 13}, {-3.5, 13},
        {99.0, 12}, {123456.0, 9}, {2.8e14, 0}, {1e15, -1}, {-1e16, -2}, {1.7e308, -294},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dbl_precision(c.x), c.precision) << c.x;
    // Infinity and NaN give a precision below that of the largest finite double.
    EXPECT_LT(dbl_precision(inf), -294);
    EXPECT_LT(dbl_precision(nan_value), -294);
}

// -------------------------------------------------------------- comparison

TEST(Comparison, ToleranceIsScaledBy09999)
{
    // double_cmp counts a and b as equal when their difference is below tolerance * 0.9999;
    // otherwise it returns -1 when a < b and 1 when a > b. Worked with tolerance 1e-3, which
    // scales to 0.0009999: a difference of 0.00099985 is equal, but 0.00099995 is not. With 9e-7,
    // a difference of 1e-6 exceeds 8.9991e-7.
    const struct { double a, b, tolerance; int expected; } cases[] = {
        {1.0, 1.0000005, 9e-7, 0},
        {1.0000005, 1.0, 9e-7, 0},
        {1.0, 1.000001, 9e-7, -1},
        {1.000001, 1.0, 9e-7, 1},
        {-1.0, -1.0000005, 9e-7, 0},
        {-1.0, -2.0, 0.1, 1},
        {-2.0, -1.0, 0.1, -1},
        {1.0, 1.00099985, 1e-3, 0},    // below 0.0009999
        {1.0, 1.00099995, 1e-3, -1},   // under 1e-3, but not under 0.0009999
        {1.00099995, 1.0, 1e-3, 1},
        {5.0, 5.0, 1e-9, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(double_cmp(c.a, c.b, c.tolerance), c.expected)
            << c.a << " " << c.b << " " << c.tolerance;
}

// -------------------------------------------------------------------- text

struct FormatCase {
    double x;
    int decimals;
    const char *text;
};

// Up to 6 decimals: '%.*f' % (d, x + math.copysign(1e-9, x)) in python, d
// limited to floor(14.45 - log10|x|) from 1e9 on, trailing zeros and the
// point stripped, "-0" written "0".
const FormatCase format_cases[] = {
    {0.30000000000000004, 6, "0.3"},
    {-1e-07, 6, "0"},
    {1234.5, -1, "1234.5"},
    {0.1234565, 6, "0.123457"},
    {2.5, 0, "3"},
    {-2.5, 0, "-3"},
    {0.125, 2, "0.13"},
    {-0.125, 2, "-0.13"},
    {100.0, 2, "100"},
    {-100.5, 6, "-100.5"},
    {0.0, 6, "0"},
    {-0.0, 3, "0"},
    {1e-06, 6, "0.000001"},
    {123456789.123456, 6, "123456789.123456"},
    {999999.9999996, 6, "1000000"},
    {4e-07, 6, "0"},
    {-5e-07, 6, "-0.000001"},
    {5.0, 3, "5"},
    {-7.0, 0, "-7"},
    {3.14159, 4, "3.1416"},
    {12.7, -3, "13"},
    {1234567890.123456, 6, "1234567890.12346"},
    {1000000000000000.2, 2, "1000000000000000"},
    {-3e+20, 6, "-300000000000000000000"},
    {-987654321.987654, 6, "-987654321.987654"},
    {1e+300, -1,
     "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371"
     "3750804478640437044438328838781769425232353604305756447921847867069828483872009265758037"
     "3783023379478809005936895323497079994508111903896764088007465274278014249457925878882005"
     "6842838115669472196386865459400540160"},
    // More than 6 decimals: '%.*f' % (min(d, precision), x), stripped the
    // same way, and "0" when the first significant digit lies beyond the
    // seventh decimal ('%.10f' % 1e-08 is 0.0000000100).
    {0.3333333333333333, 10, "0.3333333333"},
    {0.6666666666666666, 20, "0.66666666666667"},
    {123.456789012345, 12, "123.456789012345"},
    {-0.1, 8, "-0.1"},
    {-1234.5678, 9, "-1234.5678"},
    {1.5e-07, 10, "0.00000015"},
    {1e-08, 10, "0"},
    {5e-08, 20, "0"},
};

TEST(Text, FixedPointAgainstPrintf)
{
    // Worked: 0.125 is exact in binary, so plain '%.2f' ties to even and prints 0.12, but the
    // added 1e-9 makes it 0.125000001 and gives "0.13". For 1234567890.123456 the precision is
    // floor(14.45 - 9.09) = 5, so the text ends at "0.12346".
    for (const auto &c : format_cases) {
        char buffer[F_FORMAT_SIZE];
        std::memset(buffer, '#', sizeof buffer);
        // f_format returns the buffer it was given and writes terminated text into it.
        EXPECT_EQ(f_format(c.x, buffer, c.decimals), buffer);
        EXPECT_STREQ(buffer, c.text) << c.x << " with " << c.decimals;
    }
}

TEST(Text, LargestMagnitudesFitTheBufferAndNeverUseAnExponent)
{
    char buffer[F_FORMAT_SIZE];
    // With no exponent, the largest double takes 309 digits plus a minus sign, so F_FORMAT_SIZE
    // must hold at least 311 bytes including the terminator. Even 30 requested decimals must add
    // no point, because the precision of such values is far below zero.
    for (double x : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}) {
        for (int decimals : {-1, 0, 6, 30}) {
            f_format(x, buffer, decimals);
            // '%.0f' % 1.7976931348623157e308 has 309 digits.
            EXPECT_EQ(std::strlen(buffer), x < 0 ? 310u : 309u);
            EXPECT_EQ(std::strpbrk(buffer, "eE."), nullptr);
        }
    }
    f_format(-inf, buffer, 2);
    EXPECT_STREQ(buffer, "-inf");
    f_format(nan_value, buffer, 2);
    EXPECT_STREQ(buffer, "nan");
}

// ----------------------------------------------------------------- reading

// Expected values: float(s.replace(',', '.')) in python (correctly rounded).
const struct { const char *text; double value; } atof_cases[] = {
    {" 12,5 ", 12.5},
    {"12.5", 12.5},
    {"-3E2", -300.0},
    {"+0.5", 0.5},
    {".5", 0.5},
    {"5.", 5.0},
    {"1e10", 10000000000.0},
    {"1.5e-3", 0.0015},
    {"  -0,001  ", -0.001},
    {"123456789012345678901234567890", 1.2345678901234568e+29},
    {"3.14159265358979323846264338327950288", 3.141592653589793},
    {"0.1", 0.1},
    {"0,3", 0.3},
    {"1e308", 1e+308},
    {"2.2250738585072014e-308", 2.2250738585072014e-308},
    {"9007199254740993", 9007199254740992.0},
    {"1.7976931348623157e308", 1.7976931348623157e+308},
    {"\t7\t", 7.0},
    {"1E+2", 100.0},
    {"000123.4500", 123.45},
    {"0.000000000000000000000000000001234e30", 1.234},
    {"1e400", inf},
    {"-1e400", -inf},
    {"1e-400", 0.0},
    {"1e999999999999999999999", inf},
};

TEST(Reading, NumbersAgainstCorrectlyRoundedConversion)
{
    // A comma works as the decimal point, blanks and tabs may surround the number, and the
    // conversion must be correctly rounded. Overflow gives plus or minus infinity, and underflow
    // gives 0.
    for (const auto &c : atof_cases)
        EXPECT_EQ(vorn_atof(c.text), c.value) << '"' << c.text << '"';
    // -0.0 == 0.0, so only signbit can show that the sign of "-0" is kept.
    EXPECT_TRUE(std::signbit(vorn_atof("-0")));
}

TEST(Reading, JunkGivesZero)
{
    // Only one complete number, optionally surrounded by blanks or tabs, is read. Trailing junk,
    // an unfinished exponent, doubled signs or separators, inner spaces, hex, the words inf and
    // nan, and a trailing newline all give 0.
    for (const char *text : {"1.5x", "2e", "2e+", "2E-", "abc", "", "   ", "-", "+", ".", ",",
                             "1.2.3", "1,2,3", "1,2.3", "1 2", "--1", "+-1", "e5", ".e5", "0x10",
                             "inf", "nan", "1e5.5", "12,5,", "7\n", "- 1", "1e 5"})
        EXPECT_EQ(vorn_atof(text), 0.0) << '"' << text << '"';
    // A null pointer also gives 0.
    EXPECT_EQ(vorn_atof(nullptr), 0.0);
}

} // namespace
