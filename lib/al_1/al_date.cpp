// Day numbers and calendar dates: conversions both ways, today's day number
// and date patterns. Everything is plain integer arithmetic on the proleptic
// Gregorian calendar; only date_num asks the system clock.
#include "al_date.h"

#include <cstring>
#include <ctime>

namespace {

// Days before the start of each month, common and leap year; the 13th entry
// closes the year.
constexpr int32_t month_start[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int MIN_YEAR = 1;
constexpr int MAX_YEAR = 9999;

// Two digits of value (0-99) at out, but no further than end: a lone field
// letter at the very end of a pattern has one position left.
void put_two(char *out, const char *end, int value)
{
    if (out < end)
        out[0] = char('0' + value / 10);
    if (out + 1 < end)
        out[1] = char('0' + value % 10);
}

} // namespace

int leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

int32_t days_in_year(int y)
{
    // Wide enough for any int year; only years up to 9999 give meaningful
    // day numbers.
    int64_t a = y < 0 ? -int64_t(y) : int64_t(y);
    return int32_t(365 * a + a / 4 - a / 100 + a / 400);
}

int32_t date_to_num(int year, int month, int day)
{
    // Years outside 1-9999 have no day number that num_to_date would accept
    // (and year 0 would alias year 2 through the absolute value above).
    if (year < MIN_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1)
        return -1;
    const int32_t *starts = month_start[leap_year(year)];
    if (day > starts[month] - starts[month - 1])
        return -1;
    return days_in_year(year - 1) + starts[month - 1] + day;
}

int32_t date_num()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == std::time_t(-1) || !localtime_r(&now, &local))
        return -1;
    return date_to_num(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int num_to_date(int32_t n, int *year, int *month, int *day)
{
    if (n < DATE_FIRST_DAY || n > DATE_LAST_DAY || !year || !month || !day)
        return -1;
    // The estimate (n - 1) / 365 + 1 is never below the number of whole
    // years before n, so stepping down finds it.
    int whole = (n - 1) / 365 + 1;
    while (days_in_year(whole) >= n)
        --whole;
    int y = whole + 1;
    int32_t in_year = n - days_in_year(whole);  // 1-366
    const int32_t *starts = month_start[leap_year(y)];
    // Month m (from 0) ends at most 31 * (m + 1) days into the year, so the
    // walk never starts past the right month.
    int m = (in_year - 1) / 31;
    while (in_year > starts[m + 1])
        ++m;
    *year = y;
    *month = m + 1;
    *day = int(in_year - starts[m]);
    return 0;
}

int format_date(int32_t n, const char *pattern, char *buffer)
{
    size_t length = std::strlen(pattern);
    std::memset(buffer, ' ', length);
    buffer[length] = '\0';
    int year = 0, month = 0, day = 0;
    bool valid = num_to_date(n, &year, &month, &day) == 0;
    const char *end = buffer + length;

    size_t i = 0;
    while (i < length) {
        char c = pattern[i];
        if (c == 'Y' && i + 4 <= length && std::memcmp(pattern + i, "YYYY", 4) == 0) {
            if (valid) {
                put_two(buffer + i, end, year / 100);
                put_two(buffer + i + 2, end, year % 100);
            }
            i += 4;
        } else if (c == 'D' || c == 'M' || c == 'Y') {
            // A lone letter takes two positions like a doubled one.
            if (valid)
                put_two(buffer + i, end, c == 'D' ? day : c == 'M' ? month : year % 100);
            i += 2;
        } else {
            buffer[i] = c;
            ++i;
        }
    }
    return int(length);
}
