// Decimal numbers held in doubles: reading a number from text, rounding to a
// number of decimal digits with a tolerance that absorbs binary
// representation error, comparing with a tolerance, and writing plain
// fixed-point text. The test driver rounds generated and summed values with
// it, the portable row image rounds doubles before they travel, and the
// expression language uses all four operations.
#pragma once

// Rounding modes of d_p_round and b_round; any other mode truncates without
// tolerance.
inline constexpr int ROUND_TRUNCATE = 0;
inline constexpr int ROUND_HALF_UP = 1;
inline constexpr int ROUND_AWAY = 2;   // up in magnitude

// Room f_format may need, the NUL included: the largest double has 309
// integer digits, and more than 14 decimals are never written.
inline constexpr int F_FORMAT_SIZE = 336;

// The number in text: blanks, an optional sign, digits with '.' or ',' as the
// decimal separator, an optional exponent (e or E, optional sign, digits) and
// trailing blanks. Anything else, or text without a digit, gives 0.
double vorn_atof(const char *text);

// Decimals a double still carries reliably: 14 when |x| < 1, otherwise
// floor(14.45 - log10|x|). Far below any finite value's for inf and NaN.
int dbl_precision(double x);

// Rounds x to `digits` decimals in `mode` into *out: 0, or -1 (out untouched)
// when out is null, digits is negative or digits exceeds the precision of x.
int d_p_round(double *out, double x, int digits, int mode);

// x rounded, or x itself when d_p_round cannot round it.
double b_round(double x, int digits, int mode);
double halfadj(double x, int digits);   // b_round in ROUND_HALF_UP

// 0 when |a - b| is below tolerance * 0.9999, 1 when a is greater, else -1.
int double_cmp(double a, double b, double tolerance);

// Writes x as fixed-point text with at most `decimals` decimals (-1 means 6),
// trailing zeros dropped, never an exponent; buffer holds F_FORMAT_SIZE.
// Infinities and NaN are written "inf", "-inf" and "nan". Returns buffer.
char *f_format(double x, char *buffer, int decimals);
