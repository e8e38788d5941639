// Decimal numbers in doubles. Rounding scales to an integer and decides the
// last digit with a tolerance that depends on how many reliable decimals are
// left beyond the requested ones, so that 2.675 (2.67499999... in binary)
// still rounds half up to 2.68. Text in and out is locale-independent: the
// C library's conversions would follow the decimal point of the locale that
// the character-set layer selects.
#include "al_float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr int MAX_INDEX = 10;

// Indexed by the reliable decimals left over (precision minus digits).
constexpr double truncation_tolerance[MAX_INDEX + 1] = {
    0.9, 0.99, 0.999, 0.9999, 0.99999, 0.999999,
    0.9999999, 0.99999999, 0.999999999, 0.9999999999, 0.99999999999,
};
constexpr double half_tolerance[MAX_INDEX + 1] = {
    0.49, 0.49, 0.499, 0.499, 0.4999, 0.49999,
    0.499999, 0.4999999, 0.49999999, 0.499999999, 0.4999999999,
};
constexpr double ceiling_tolerance[MAX_INDEX + 1] = {
    0.01, 0.01, 0.001, 0.0001, 1e-05, 1e-06, 1e-07, 1e-08, 1e-09, 1e-10, 1e-11,
};

// Every power of ten up to 10^22 is exact in a double; digits never exceed
// 14, so one multiplication scales and one division gives the correctly
// rounded decimal back.
constexpr int MAX_DIGITS = 14;
constexpr double power_of_ten[MAX_DIGITS + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14,
};

// Lower than the precision of any finite double (the largest has -294).
constexpr int NO_PRECISION = -400;

// Exponents beyond this already over- or underflow every mantissa we read.
constexpr long EXPONENT_CAP = 100000;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

double vorn_atof(const char *text)
{
    if (!text)
        return 0.0;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    // The number is rebuilt in the plain form that from_chars reads,
    // whatever separator the text used.
    std::string number;
    long magnitude = 0;       // decimal exponent of the first significant digit
    bool significant = false;
    while (is_digit(*p)) {
        significant = significant || *p != '0';
        magnitude += significant;
        number += *p++;
    }
    if (*p == '.' || *p == ',') {
        ++p;
        number += '.';
        while (is_digit(*p)) {
            if (!significant)
                magnitude -= *p == '0';
            significant = significant || *p != '0';
            number += *p++;
        }
    }
    if (number.empty() || number == ".")
        return 0.0;

    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool exponent_negative = false;
        if (*p == '+' || *p == '-')
            exponent_negative = *p++ == '-';
        if (!is_digit(*p))
            return 0.0;
        while (is_digit(*p))
            exponent = std::min(exponent * 10 + (*p++ - '0'), EXPONENT_CAP);
        if (exponent_negative)
            exponent = -exponent;
        number += 'e';
        number += std::to_string(exponent);
    }
    while (is_blank(*p))
        ++p;
    if (*p)
        return 0.0;

    double value = 0.0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range)
        value = significant && magnitude + exponent > 0 ? HUGE_VAL : 0.0;
    else if (error != std::errc() || end != number.data() + number.size())
        return 0.0;
    return negative ? -value : value;
}

int dbl_precision(double x)
{
    if (!std::isfinite(x))
        return NO_PRECISION;
    double magnitude = std::fabs(x);
    if (magnitude < 1.0)
        return 14;
    return int(std::floor(14.45 - std::log10(magnitude)));
}

int d_p_round(double *out, double x, int digits, int mode)
{
    // Negative digits are refused rather than rounding to tens or hundreds.
    if (!out || digits < 0)
        return -1;
    int precision = dbl_precision(x);
    if (digits > precision)
        return -1;
    int index = std::min(precision - digits, MAX_INDEX);

    double scale = power_of_ten[digits];
    double c = x * scale;
    double d, fraction;
    if (c >= 0) {
        d = std::floor(c);
        fraction = c - d;
    } else {
        d = std::ceil(c);
        fraction = d - c;
    }
    bool away = false;
    switch (mode) {
    case ROUND_TRUNCATE: away = fraction > truncation_tolerance[index]; break;
    case ROUND_HALF_UP: away = fraction >= half_tolerance[index]; break;
    case ROUND_AWAY: away = fraction > ceiling_tolerance[index]; break;
    default: break;
    }
    if (away)
        d += c >= 0 ? 1.0 : -1.0;
    *out = d / scale;
    return 0;
}

double b_round(double x, int digits, int mode)
{
    double rounded;
    return d_p_round(&rounded, x, digits, mode) == 0 ? rounded : x;
}

double halfadj(double x, int digits) { return b_round(x, digits, ROUND_HALF_UP); }

int double_cmp(double a, double b, double tolerance)
{
    if (std::fabs(a - b) < tolerance * 0.9999)
        return 0;
    return a > b ? 1 : -1;
}

char *f_format(double x, char *buffer, int decimals)
{
    if (!std::isfinite(x)) {
        std::strcpy(buffer, std::isnan(x) ? "nan" : x < 0 ? "-inf" : "inf");
        return buffer;
    }
    if (decimals == -1)
        decimals = 6;
    if (decimals <= 6) {
        // A decimal half such as 0.1234565 is a little less in binary and
        // would be written 0.123456; the nudge gives the expected 0.123457.
        x += std::copysign(1e-9, x);
        if (std::fabs(x) >= 1e9)
            decimals = std::min(decimals, dbl_precision(x));
    } else {
        decimals = std::min(decimals, dbl_precision(x));
    }
    decimals = std::max(decimals, 0);

    char text[F_FORMAT_SIZE];
    auto [end, error] =
        std::to_chars(text, text + sizeof text - 1, x, std::chars_format::fixed, decimals);
    if (error != std::errc()) {
        std::strcpy(buffer, "0");
        return buffer;
    }
    *end = '\0';

    const char *digits = text[0] == '-' ? text + 1 : text;
    const char *point = std::strchr(digits, '.');
    size_t whole_length = point ? size_t(point - digits) : std::strlen(digits);
    std::string fraction = point ? std::string(point + 1) : std::string();
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();

    bool whole_zero = std::all_of(digits, digits + whole_length, [](char c) { return c == '0'; });
    if (whole_zero && fraction.empty()) {
        std::strcpy(buffer, "0");
        return buffer;
    }
    // Values whose first significant digit lies beyond the seventh decimal
    // are written as 0, however many decimals were asked for.
    if (whole_zero && fraction.find_first_not_of('0') > 6) {
        std::strcpy(buffer, "0");
        return buffer;
    }

    char *out = buffer;
    if (text[0] == '-')
        *out++ = '-';
    std::memcpy(out, digits, whole_length);  // "0" at least, as to_chars writes it
    out += whole_length;
    if (!fraction.empty()) {
        *out++ = '.';
        std::memcpy(out, fraction.data(), fraction.size());
        out += fraction.size();
    }
    *out = '\0';
    return buffer;
}
