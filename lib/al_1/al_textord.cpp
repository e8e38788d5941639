// The extent of a text in a fixed-width field (see al_textord.h).
#include "al_textord.h"

#include <cstring>

size_t text_length(const char *text, size_t limit) { return strnlen(text, limit); }

// Swaps the from byte for the to byte only in the three bytes that follow an MB_LEAD byte; all
// other bytes are copied as they are. Example with to_format: MB_LEAD, 'x', '%', 'y', '%' becomes
// MB_LEAD, 'x', STAND_IN, 'y', '%' and returns 1.
int text_prep_format(char *out, const char *s, size_t n, bool to_format)
{
    constexpr unsigned char MB_LEAD = 0x9B;
    constexpr unsigned char PERCENT = '%';
    constexpr unsigned char STAND_IN = 1;
    constexpr size_t MB_TAIL = 3;
    if (n == 0)
        return 0;
    auto *p = reinterpret_cast<const unsigned char *>(s);
    auto *o = reinterpret_cast<unsigned char *>(out);
    unsigned char from = to_format ? PERCENT : STAND_IN;
    unsigned char to = to_format ? STAND_IN : PERCENT;
    int replaced = 0;
    size_t at = 0, inside = 0;  // bytes of a four-byte character still to come
    // at + 1 < n leaves room for the terminator, so at most n - 1 bytes are copied.
    while (at + 1 < n && p[at] != 0) {
        unsigned char c = p[at];
        if (inside > 0) {
            --inside;
            if (c == from) {
                c = to;
                ++replaced;
            }
        } else if (c == MB_LEAD) {
            inside = MB_TAIL;
        }
        o[at++] = c;
    }
    o[at] = 0;
    return replaced;
}
