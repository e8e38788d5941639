// The order of texts (see al_textord.h): unsigned bytes, the shorter text
// padded with blanks. This is the one place that decides it.
#include "al_textord.h"

#include <cstring>

namespace {

constexpr unsigned char PAD = ' ';

} // namespace

int text_compare_padded(const void *a, size_t a_length, const void *b, size_t b_length)
{
    auto *pa = static_cast<const unsigned char *>(a);
    auto *pb = static_cast<const unsigned char *>(b);
    size_t common = a_length < b_length ? a_length : b_length;
    if (common > 0) {
        int c = std::memcmp(pa, pb, common);
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    // The rest of the longer text against blanks.
    const unsigned char *rest = a_length > b_length ? pa : pb;
    size_t end = a_length > b_length ? a_length : b_length;
    for (size_t i = common; i < end; ++i) {
        if (rest[i] != PAD) {
            bool rest_is_greater = rest[i] > PAD;
            bool a_is_longer = a_length > b_length;
            return rest_is_greater == a_is_longer ? 1 : -1;
        }
    }
    return 0;
}

size_t text_length(const char *text, size_t limit) { return strnlen(text, limit); }
