// Dates of the base library. A date travels through the system as a day
// number: a 32-bit count of days in the proleptic Gregorian calendar with
// 1 January of year 1 as day 1 and 31 December 9999 as the last valid day.
// Here are the conversions between day numbers and calendar dates, today's
// day number and the formatting of a day number with a date pattern.
#pragma once

#include <cstdint>

inline constexpr int32_t DATE_FIRST_DAY = 1;        // 0001-01-01
inline constexpr int32_t DATE_LAST_DAY = 3652059;   // 9999-12-31

// 1 when year is a leap year, else 0.
int leap_year(int year);

// Days of the years 1 to y; a negative y counts as its absolute value.
int32_t days_in_year(int y);

// Day number of a date, or -1 when the year is outside 1-9999, the month
// outside 1-12 or the day outside the month.
int32_t date_to_num(int year, int month, int day);

// Today's day number in local time, or -1 when the clock cannot tell.
int32_t date_num();

// 0 with the date of day number n, or -1 (outputs untouched) when n is
// outside 1-3652059 or an output is null.
int num_to_date(int32_t n, int *year, int *month, int *day);

// Writes n through pattern into buffer, which must hold the pattern's length
// plus one: "DD" the day, "MM" the month, "YY" the year modulo 100, all two
// digits, and "YYYY" the year as four digits; a lone D, M or Y writes the
// same two digits; every other character is copied. An invalid day number
// leaves the fields blank. Returns the pattern's length; the text is
// NUL-terminated.
int format_date(int32_t n, const char *pattern, char *buffer);
