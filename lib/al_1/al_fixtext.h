// Text built in fixed room, for writers that run inside a signal handler:
// no allocation, no stdio, no locale. Text that does not fit is cut off.
#pragma once

#include <cstddef>
#include <cstring>

template <size_t Size> struct AlFixedText {
    char data[Size];
    size_t length = 0;

    void add(const char *text, size_t count)
    {
        if (count > Size - 1 - length)
            count = Size - 1 - length;
        std::memcpy(data + length, text, count);
        length += count;
        data[length] = '\0';
    }
    void add(const char *text) { add(text, text ? std::strlen(text) : 0); }
    void add(char c) { add(&c, 1); }

    // A decimal number, at least width digits (zero-padded).
    void add_number(long long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
        do {
            digits[n++] = char('0' + rest % 10);
            rest /= 10;
        } while (rest != 0);
        while (n < width && n < int(sizeof digits))
            digits[n++] = '0';
        if (value < 0)
            add('-');
        while (n > 0)
            add(digits[--n]);
    }
};
