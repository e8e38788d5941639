// National single-byte tables and their Latin-1 defaults (see iso8859f.h).
#include "iso8859f.h"

#include <array>
#include <cctype>

namespace {

// The Latin-1 collation: every upper-case letter, accented forms directly
// after their base letter, before every lower-case letter; the
// multiplication and division signs (215, 247) last.
constexpr unsigned char DEFAULT_WEIGHTS[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,   // 0-15
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,   // 16-31
    32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,   // 32-47
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,   // 48-63
    64,  65,  73,  74,  76,  78,  83,  84,  85,  86,  91,  92,  93,  94,  95,  97,   // 64-79
    104, 105, 106, 107, 108, 109, 114, 115, 116, 117, 119, 121, 122, 123, 124, 125,  // 80-95
    126, 127, 135, 136, 138, 140, 145, 146, 147, 148, 153, 154, 155, 156, 157, 159,  // 96-111
    166, 167, 168, 169, 171, 172, 177, 178, 179, 180, 183, 185, 186, 187, 188, 189,  // 112-127
    190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205,  // 128-143
    206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 220, 221,  // 144-159
    222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237,  // 160-175
    238, 239, 240, 241, 242, 243, 244, 245, 246, 247, 248, 249, 250, 251, 252, 253,  // 176-191
    66,  67,  68,  69,  70,  71,  72,  75,  79,  80,  81,  82,  87,  88,  89,  90,   // 192-207
    77,  96,  98,  99,  100, 101, 102, 254, 103, 110, 111, 112, 113, 118, 120, 170,  // 208-223
    128, 129, 130, 131, 132, 133, 134, 137, 141, 142, 143, 144, 149, 150, 151, 152,  // 224-239
    139, 158, 160, 161, 162, 163, 164, 255, 165, 173, 174, 175, 176, 181, 184, 182,  // 240-255
};

struct CaseTables {
    std::array<unsigned char, 256> upper{};
    std::array<unsigned char, 256> lower{};
};

// A-Z with a-z, 192-214 with 224-246, 216-222 with 248-254; 223 and 255
// hold their own code in both tables.
constexpr CaseTables default_case()
{
    CaseTables t;
    auto pair = [&t](int from_upper, int to_upper, int offset) {
        for (int u = from_upper; u <= to_upper; ++u) {
            int l = u + offset;
            t.upper[size_t(u)] = t.upper[size_t(l)] = (unsigned char)u;
            t.lower[size_t(u)] = t.lower[size_t(l)] = (unsigned char)l;
        }
    };
    pair('A', 'Z', 'a' - 'A');
    pair(192, 214, 32);
    pair(216, 222, 32);
    for (int own : {223, 255})
        t.upper[size_t(own)] = t.lower[size_t(own)] = (unsigned char)own;
    return t;
}

constexpr CaseTables DEFAULT_CASE = default_case();

using BitSet = std::array<unsigned char, 32>;

constexpr void add_member(BitSet &set, int c) { set[size_t(c / 8)] = (unsigned char)(set[size_t(c / 8)] | 1u << (c % 8)); }

constexpr bool is_member(const BitSet &set, int c) { return (set[size_t(c / 8)] >> (c % 8)) & 1; }

constexpr BitSet default_blanks()
{
    BitSet set{};
    for (int c : {' ', '\t', '\r', '\n', '\v', '\f'})
        add_member(set, c);
    return set;
}

constexpr BitSet default_digits()
{
    BitSet set{};
    for (int c = '0'; c <= '9'; ++c)
        add_member(set, c);
    return set;
}

unsigned char byte_of(int c) { return (unsigned char)c; }

} // namespace

// Constant-initialised: the defaults hold before any code of the process
// runs, whatever the order in which units start.
constinit std::array<unsigned char, 256> iso8859_upper = DEFAULT_CASE.upper;
constinit std::array<unsigned char, 256> iso8859_lower = DEFAULT_CASE.lower;
constinit std::array<unsigned char, 256> iso8859_sort_table = std::to_array(DEFAULT_WEIGHTS);
constinit std::array<unsigned char, 32> iso8859_space = default_blanks();
constinit std::array<unsigned char, 32> iso8859_digit = default_digits();

void init_iso_defaults()
{
    iso8859_space = default_blanks();
    iso8859_digit = default_digits();
}

bool iso_islower(int c)
{
    unsigned char u = iso8859_upper[byte_of(c)];
    return u != 0 && u != byte_of(c);
}

bool iso_isupper(int c)
{
    unsigned char l = iso8859_lower[byte_of(c)];
    return l != 0 && l != byte_of(c);
}

int iso_toupper(int c)
{
    unsigned char u = iso8859_upper[byte_of(c)];
    return u != 0 ? u : c;
}

int iso_tolower(int c)
{
    unsigned char l = iso8859_lower[byte_of(c)];
    return l != 0 ? l : c;
}

int iso_weight(int c) { return iso8859_sort_table[byte_of(c)]; }

bool iso_isspace(int c) { return is_member(iso8859_space, byte_of(c)); }

bool iso_isdigit(int c) { return is_member(iso8859_digit, byte_of(c)); }

int iso_strncmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        auto ca = (unsigned char)a[i];
        auto cb = (unsigned char)b[i];
        int difference = iso8859_sort_table[ca] - iso8859_sort_table[cb];
        if (difference != 0)
            return difference;
        if (ca == '\0')
            break;
    }
    return 0;
}

int iso_stricmp(const char *a, const char *b)
{
    for (size_t i = 0;; ++i) {
        auto ca = (unsigned char)a[i];
        auto cb = (unsigned char)b[i];
        if (iso8859_lower[ca] != 0)
            ca = iso8859_lower[ca];
        cb = (unsigned char)std::tolower(cb);
        int difference = iso8859_sort_table[ca] - iso8859_sort_table[cb];
        if (difference != 0 || a[i] == '\0')
            return difference;
    }
}
