// Bidirectional categories of characters. Only the table is kept here (for
// KSSbidi_locale users and the debug print); reordering text is not part of
// this program.
#include "kss.h"
#include "kss_int.h"

#include "al_env.h"

#include <cstdio>
#include <iterator>
#include <string_view>
#include <vector>

namespace {

// One classification range; both ends are inclusive, so a single code is stored as from == to.
struct BidiRange {
    KssChar from, to;
    const char *category;
};

// The default table: the control, blank, digit, punctuation and letter
// classes of the single-byte codes, then every four-byte code as a
// left-to-right letter.
constexpr BidiRange DEFAULT_TABLE[] = {
    {0x00, 0x08, "BN"}, {0x09, 0x09, "S"},  {0x0A, 0x0A, "B"},  {0x0B, 0x0B, "S"},
    {0x0C, 0x0C, "WS"}, {0x0D, 0x0D, "B"},  {0x0E, 0x1B, "BN"}, {0x1C, 0x1E, "B"},
    {0x1F, 0x1F, "S"},  {0x20, 0x20, "WS"}, {0x21, 0x22, "ON"}, {0x23, 0x25, "ET"},
    {0x26, 0x2A, "ON"}, {0x2B, 0x2B, "ES"}, {0x2C, 0x2C, "CS"}, {0x2D, 0x2D, "ES"},
    {0x2E, 0x2F, "CS"}, {0x30, 0x39, "EN"}, {0x3A, 0x3A, "CS"}, {0x3B, 0x40, "ON"},
    {0x41, 0x5A, "L"},  {0x5B, 0x60, "ON"}, {0x61, 0x7A, "L"},  {0x7B, 0x9A, "ON"},
    {0x9B, 0xFFFFFFFF, "L"},
};
// Breaks the build if entries are added to or removed from the default table without this count
// being changed as well.
static_assert(std::size(DEFAULT_TABLE) == 25);

// The table of the selected locale. Each build empties it, and it is left empty when the locale
// has no bidirectional flag or uses the four-byte internal width.
std::vector<BidiRange> built;

// Returns the category of the first default range that contains c, or "L" when no range does.
const char *default_category(KssChar c)
{
    for (const BidiRange &r : DEFAULT_TABLE)
        if (c >= r.from && c <= r.to)
            return r.category;
    return "L";
}

void print_table(const char *name, const std::vector<BidiRange> &table)
{
    std::fprintf(stderr, "Bidicategory for %s\n", name);
    for (const BidiRange &r : table)
        std::fprintf(stderr, "From: %08x to: %08x cat=%2s\n", unsigned(r.from), unsigned(r.to), r.category);
}

} // namespace

void kss_build_bidi_table(const KssLocale &locale, const KssCharset &set)
{
    built.clear();
    // With the debug bit set, the default table is printed before the early return below, so it is
    // printed even when no locale table is built.
    bool debug = (DEBUG_LEVEL & KSS_DEBUG_BIT) != 0;
    if (debug)
        print_table("default", std::vector<BidiRange>(std::begin(DEFAULT_TABLE), std::end(DEFAULT_TABLE)));
    constexpr int FULL_WIDTH_FACTOR = 4;
    if (!(locale.flags & KSS_LOCALE_BIDI) || locale.internal_factor == FULL_WIDTH_FACTOR)
        return;
    // Only codes 1 to 255 are classified. Code 0 and codes above 255 are never in the built table,
    // so lookups for them fall through to the default table.
    for (KssChar c = 1; c < 256; ++c) {
        const char *category = default_category(c);
        const KssAllocation *a = kss_find_out_range_id(set.number, c);
        // The allocation's set_number is a 1-based index into the locale's fonts. A font marked
        // bidi == 1 turns each of its codes into a right-to-left "R", whatever its default
        // category.
        if (a != nullptr && a->set_number >= 1 && a->set_number <= locale.fonts.size() &&
            locale.fonts[a->set_number - 1].bidi == 1)
            category = "R";
        // Runs of consecutive codes with equal category text are merged. For example, 0x41 to 0x5A
        // stay one "L" range unless some code in it is "R", which splits the run.
        if (!built.empty() && built.back().to == c - 1 && std::string_view(built.back().category) == category)
            built.back().to = c;
        else
            built.push_back({c, c, category});
    }
    if (debug)
        print_table(locale.name.c_str(), built);
}

// Searches the locale table first and falls back to the default table when no built range matches,
// which includes every code when nothing was built.
const char *kss_bidi_category(KssChar c)
{
    for (const BidiRange &r : built)
        if (c >= r.from && c <= r.to)
            return r.category;
    return default_category(c);
}
