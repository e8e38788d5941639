// National single-byte tables and their Latin-1 defaults (see iso8859f.h).
#include "iso8859f.h"
#include "kss_int.h"

#include "al_env.h"
#include "al_ldres.h"
#include "al_strm.h"
#include "kss.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Upper maps a code to its capital form and lower to its small form. A zero entry means the code
// has no case mapping.
struct CaseTables {
    std::array<unsigned char, 256> upper{};
    std::array<unsigned char, 256> lower{};
};

// A-Z with a-z, 192-214 with 224-246, 216-222 with 248-254; 223 and 255
// hold their own code in both tables.
constexpr CaseTables default_case()
{
    CaseTables t;
    // Sets both codes of a pair in both tables. For 'A' with offset 32: upper[65] = upper[97] = 65
    // and lower[65] = lower[97] = 97.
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

// Bit c % 8 of byte c / 8. For c = 65 ('A') that is bit 1 of byte 8.
constexpr void add_member(BitSet &set, int c)
{
    set[size_t(c / 8)] = (unsigned char)(set[size_t(c / 8)] | 1u << (c % 8));
}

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

// Restores only the blank and digit sets. The case and sort tables are not reset here.
void init_iso_defaults()
{
    iso8859_space = default_blanks();
    iso8859_digit = default_digits();
}

// A code is lower case when its upper entry is nonzero and differs from it. For 97 ('a'),
// upper[97] = 65, so the result is true. For 65, upper[65] = 65, so it is false. Codes 223 and 255
// map to themselves and count as neither case.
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

// A zero entry, left by a "(clear)" or a cleared shift entry, returns the code unchanged.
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

// Compares collation weights, not codes. By default 'B' (weight 73) sorts before 'a' (weight 127),
// giving -54. Stops after n bytes, or at a NUL in a once the weights are equal.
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
        // a is folded through the lower table only when its entry is nonzero, and b is folded with
        // std::tolower. Only after that are both compared by weight.
        if (iso8859_lower[ca] != 0)
            ca = iso8859_lower[ca];
        cb = (unsigned char)std::tolower(cb);
        int difference = iso8859_sort_table[ca] - iso8859_sort_table[cb];
        // The loop ends at the first weight difference or at the NUL of a. A NUL in b alone ends
        // it only through its weight.
        if (difference != 0 || a[i] == '\0')
            return difference;
    }
}

// ---- Loading national table files ----------------------------------------------------------

namespace {

// The limit applies to the whole line, leading blanks included. Longer lines are reported and
// skipped.
constexpr size_t MAX_TABLE_LINE = 255;
constexpr int LINE_ERROR = 34;  // "Error at line %d of %s\n"

// None is the state before any section command and after "(end)". Entries are rejected in it.
enum class Section { None, Shift, Sort, Space, Digit };

// Set and cleared by "(debug on)" and "(debug off)" lines, and reset at the start of each
// init_iso. When it is still set at the end, init_iso prints the final tables.
bool table_debug;

// One entry token in the escape notation: exactly one byte, or false.
bool one_byte(const std::string &token, unsigned char &byte)
{
    char decoded[8];
    if (al_decode_escapes(decoded, sizeof decoded, token.c_str()) != 1)
        return false;
    byte = (unsigned char)decoded[0];
    return true;
}

// Splits on spaces and tabs. For the last token, find_first_of gives npos, so substr takes the
// rest of the line and the loop ends. "a  A" gives ["a", "A"].
std::vector<std::string> tokens_of(const std::string &line)
{
    std::vector<std::string> tokens;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = line.find_first_of(" \t", at);
        tokens.push_back(line.substr(at, end - at));
        at = end;
    }
    return tokens;
}

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// A command line; false when the line is not one.
bool run_command(const std::string &line, Section &section, const char *path)
{
    struct {
        const char *text;
        Section section;
        const char *trace;
    } const sections[] = {
        {"(shift)", Section::Shift, "Reading shift table...\n"},
        {"(sort)", Section::Sort, "Reading sort table...\n"},
        {"(space)", Section::Space, "Reading space table...\n"},
        {"(digit)", Section::Digit, "Reading digit table...\n"},
    };
    // Commands match by prefix, so text after a command word is ignored. The debug commands are
    // checked first.
    if (starts_with(line, "(debug on)")) {
        table_debug = true;
        std::fprintf(stderr, "Debug set on for %s\n", path);
        return true;
    }
    if (starts_with(line, "(debug off)")) {
        table_debug = false;
        std::fprintf(stderr, "Debug set off for %s\n", path);
        return true;
    }
    for (const auto &s : sections)
        if (starts_with(line, s.text)) {
            section = s.section;
            if (table_debug)
                std::fputs(s.trace, stderr);
            return true;
        }
    // Zeroes only the tables of the current section. Under None it does nothing, but it still
    // counts as a command.
    if (starts_with(line, "(clear)")) {
        if (table_debug)
            std::fputs("Clearing...\n", stderr);
        switch (section) {
        case Section::Shift: iso8859_upper.fill(0); iso8859_lower.fill(0); break;
        case Section::Sort: iso8859_sort_table.fill(0); break;
        case Section::Space: iso8859_space.fill(0); break;
        case Section::Digit: iso8859_digit.fill(0); break;
        case Section::None: break;
        }
        return true;
    }
    if (starts_with(line, "(end)")) {
        section = Section::None;
        return true;
    }
    return false;
}

// One entry of the current section; false when it is malformed (nothing
// changed then).
bool take_entry(const std::string &line, Section section)
{
    std::vector<std::string> tokens = tokens_of(line);
    // Shift and sort entries take two tokens, while space and digit entries take one. Any other
    // token count is malformed.
    size_t wanted = section == Section::Shift || section == Section::Sort ? 2 : 1;
    if (section == Section::None || tokens.size() != wanted)
        return false;
    unsigned char first = 0;
    unsigned char second = 0;
    if (!one_byte(tokens[0], first) || (wanted == 2 && !one_byte(tokens[1], second)))
        return false;
    switch (section) {
    case Section::Shift:
        // Equal bytes remove the case mapping of that code. After that, iso_toupper and
        // iso_tolower return it unchanged and it is neither upper nor lower case.
        if (first == second) {
            if (table_debug)
                std::fprintf(stderr, "L=%3d, U=%3d (clearing entry)\n", first, second);
            iso8859_upper[first] = iso8859_lower[first] = 0;
        } else {
            if (table_debug)
                std::fprintf(stderr, "L=%3d, U=%3d\n", first, second);
            // The first token is the small form and the second the capital. "a A" sets upper['a']
            // = upper['A'] = 'A' and lower['a'] = lower['A'] = 'a'.
            iso8859_upper[first] = iso8859_upper[second] = second;
            iso8859_lower[first] = iso8859_lower[second] = first;
        }
        break;
    case Section::Sort:
        if (table_debug)
            std::fprintf(stderr, "%3d=%3d\n", first, second);
        // The first byte gets the second as its collation weight.
        iso8859_sort_table[first] = second;
        break;
    case Section::Space:
        if (table_debug)
            std::fprintf(stderr, "S=%3d\n", first);
        // Space and digit entries only add members. Removing a member takes a "(clear)" followed
        // by listing the wanted members again.
        add_member(iso8859_space, first);
        break;
    case Section::Digit:
        if (table_debug)
            std::fprintf(stderr, "D=%3d\n", first);
        add_member(iso8859_digit, first);
        break;
    case Section::None: break;
    }
    return true;
}

// The section is a local copy, so section commands in one file do not carry over to the next file.
void read_table_file(Stream *stream, const std::string &path, Section section)
{
    std::string line;
    int line_number = 0;
    while (al_read_line(stream, line, SIZE_MAX)) {
        // Line numbers count every line read, blank and comment lines included, so warnings name
        // the line as it stands in the file.
        ++line_number;
        size_t start = line.find_first_not_of(" \t");
        // Blank lines and lines whose first non-blank character is '#' are skipped before the
        // length check.
        if (start == std::string::npos || line[start] == '#')
            continue;
        if (line.size() > MAX_TABLE_LINE) {
            kss_error("init_iso", KSS_WARNING, LINE_ERROR, line_number, path.c_str());
            continue;
        }
        std::string text = line.substr(start);
        if (run_command(text, section, path.c_str()))
            continue;
        if (!take_entry(text, section))
            kss_error("init_iso", KSS_WARNING, LINE_ERROR, line_number, path.c_str());
    }
}

// Opens "lib/nlsinf/<file>" below the product root and reads it; false when
// it does not open.
bool read_nlsinf(const std::string &file, Section section)
{
    // The name is relative to the product root. Callers pass only names that kss_plain_name
    // accepts.
    std::string path = "lib/nlsinf/" + file;
    Stream *stream = open_vse_file("%s", path.c_str());
    if (stream == nullptr)
        return false;
    read_table_file(stream, path, section);
    sclose(stream);
    // True as soon as the file opens, even when some of its lines were rejected.
    return true;
}

// The table named by variable (SH_TABLE, SORT_TABLE), else the standard file.
void read_named_or_standard(const char *variable, const char *standard, Section section)
{
    const char *named = getvar(variable);
    // When the variable names no plain file, or that file does not open, the standard file is read
    // instead.
    if (named != nullptr && kss_plain_name(named) && read_nlsinf(named, section))
        return;
    read_nlsinf(standard, section);
}

void print_tables()
{
    const char *rule = "----+-----+---------+--------+---\n";
    std::fputs("Final result after loading the tables:\n", stderr);
    std::fputs(rule, stderr);
    std::fputs("CH# | WGT | LOWER   | UPPER  + SD\n", stderr);
    std::fputs(rule, stderr);
    // Zero entries print as a blank. Any other entry is printed as the raw byte.
    auto shown = [](unsigned char c) { return c != 0 ? char(c) : ' '; };
    for (int c = 0; c < 256; ++c)
        std::fprintf(stderr, "%3d | %3d | %3d (%c) | %3d (%c) | %c%c\n", c, iso8859_sort_table[size_t(c)],
                     iso8859_lower[size_t(c)], shown(iso8859_lower[size_t(c)]), iso8859_upper[size_t(c)],
                     shown(iso8859_upper[size_t(c)]), iso_isspace(c) ? 's' : ' ', iso_isdigit(c) ? 'd' : ' ');
}

// Makes init_iso_defaults run only on the first call. Later calls load on top of whatever the
// earlier loads left.
bool sets_built;

} // namespace

void init_iso(const char *name)
{
    if (!sets_built) {
        sets_built = true;
        init_iso_defaults();
    }
    table_debug = false;
    // A plain locale name that opens is read alone, starting outside any section, so that file
    // must select its sections with commands. Otherwise the shift table and then the sort table
    // are read, each from its variable or its standard file.
    if (!(kss_plain_name(name) && read_nlsinf(name, Section::None))) {
        read_named_or_standard("SH_TABLE", "shift.tab", Section::Shift);
        read_named_or_standard("SORT_TABLE", "sort.tab", Section::Sort);
    }
    if (table_debug)
        print_tables();
}
