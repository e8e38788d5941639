// Character sets and locales: loading the compiled character sets and the
// locale list, selecting the current locale (with its national tables,
// fonts, Unicode tables and operating-system locale), the limit characters
// of keys, and the range lookups and conversion methods that take a code
// from the external encoding to the internal form and back.
#include "kss.h"
#include "kss_int.h"

#include "binio.h"
#include "iso8859f.h"
#include "yy_expr.h"

#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "al_strm.h"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Error numbers used here.
enum {
    // Each value indexes the message table of kss_error_text, so the arguments passed with it must
    // match that text's printf format.
    E_SET_ZERO = 1, E_HEADER = 13, E_SET_NUMBER = 15, E_SET_USED = 16, E_EXPRESSION = 17,
    E_OVERLAP = 18, E_OVERLAP_INTERNAL = 19, E_CANT_READ = 24, E_NO_SET = 25, E_NLS = 26,
    E_BAD_LINE = 27, E_CANT_CONVERT = 30, E_FONT_FILE = 33, E_LINE = 34, E_FONT_SET = 36,
    E_EXT_LENGTH = 38, E_BAD_RANGE = 46, E_INTERNAL_FACTOR = 48, E_EXTERNAL_FACTOR = 49,
    E_EMPTY_SET = 50,
};

// The first short of the compiled character-set file must equal this value, or the load stops with
// E_HEADER.
constexpr uint16_t FORMAT_MARK = 10;
// Tables of the header that this program does not use.
constexpr size_t UNUSED_HEADER_BYTES = 1056;
// Locale-list and font-file lines longer than this are reported and skipped. It also sizes the
// sscanf name buffer in load_fonts (256 characters plus the terminator).
constexpr size_t MAX_LOCALE_LINE = 256;
// Both the internal and the database factor of a locale line must lie in 1..MAX_FACTOR.
constexpr int MAX_FACTOR = 4;
// Number of 16-bit entries in each Unicode table, read in file byte order by bin_short.
constexpr size_t UNICODE_ENTRIES = 65535;
// single_byte_limits scans bytes 1 up to, but not including, this value.
constexpr size_t SINGLE_BYTE_SCAN_END = 256;

// Default limits of a locale, for multibyte and single-byte strings alike.
constexpr uint32_t DEFAULT_LIMITS[KSS_LIMIT_COUNT] = {1, 247, 32, 122, 1, 247, 32, 122};

// A locale named by either spelling sets the iso flag in KSSsetlocale.
const char *const ISO_NAME = "ISO-8859-1";
const char *const ISO_NAME_SHORT = "ISO88591";

// The one process-wide state. Loaded sets are owned here, indexed by set number. current is a copy
// of a list entry (or of builtin_locale), so fonts and limits filled in at selection change only
// the copy. current_set points either into sets or at builtin_set.
struct State {
    // Becomes true only after the charset file loads; until then each KSSinitialize call tries
    // again.
    bool loaded = false;
    std::array<std::unique_ptr<KssCharset>, KSS_MAX_SETS> sets;
    int set_count = 0;
    std::map<std::string, KssLocale> locales;
    KssLocale current;
    const KssCharset *current_set = nullptr;
    bool iso = true;
    // True while the built-in ISO locale is selected instead of a list entry.
    bool default_selected = false;
    bool old_bidi = false;
    bool host_big_endian = false;
    std::vector<uint16_t> uni_to_native, native_to_uni;
    KssCharset builtin_set;
    KssLocale builtin_locale;
};

State &state()
{
    // Built on first use, so any entry point that reaches state() works before KSSinitialize.
    static State s;
    return s;
}

bool debugging() { return (DEBUG_LEVEL & KSS_DEBUG_BIT) != 0; }

// The built-in ISO-8859-1 set: every byte is its own code, one font.
void build_builtin()
{
    State &s = state();
    // The built-in set is created only once. On that first call it also becomes the current locale
    // and set, which gives kss_current_locale a value before any locale is chosen.
    if (!s.builtin_set.allocations.empty())
        return;
    KssCharset &set = s.builtin_set;
    set.number = 0;
    set.name = ISO_NAME;
    KssAllocation a;
    a.ext_low = a.int_low = a.intr_low = 0;
    a.ext_high = a.int_high = a.intr_high = 0xFF;
    a.ext_length = 1;
    a.set_number = 1;
    set.allocations.push_back(a);
    // The views hold pointers into allocations, which is never resized after this point.
    set.by_internal = {&set.allocations[0]};
    set.by_intrinsic = {&set.allocations[0]};
    KssLocale &l = s.builtin_locale;
    l.set = 0;
    l.name = ISO_NAME;
    l.nls_name.assign(1, 'C');
    l.charset_name = ISO_NAME;
    l.fonts.resize(1);
    l.fonts[0].name.assign(ISO_NAME);
    l.fonts[0].count = 1;
    for (int i = 0; i < KSS_LIMIT_COUNT; ++i)
        l.limits[i] = l.ext_limits[i] = DEFAULT_LIMITS[i];
    l.flags = KSS_LOCALE_SINGLE_BYTE;
    s.current = l;
    s.current_set = &set;
}

const KssCharset *set_by_number(int number)
{
    State &s = state();
    // read_set rejects set number 0, so slot 0 stays empty and number 0 always resolves to the
    // built-in set. Numbers out of range, and slots never loaded, give null.
    if (number == 0 && s.sets[0] == nullptr)
        return &s.builtin_set;
    if (number < 0 || number >= KSS_MAX_SETS)
        return nullptr;
    return s.sets[size_t(number)].get();
}

// ---- the compiled character-set file ---------------------------------------

bool read_allocation(BinInput &in, KssAllocation &a)
{
    // The methods are stored as shorts but kept as bytes, so only the low byte counts.
    uint16_t in_method = 0, out_method = 0;
    // The chain stops at the first failed read, and ok then reports the short input.
    bool ok = bin_long(in, a.ext_low) && bin_long(in, a.ext_high) && bin_long(in, a.int_low) &&
              bin_long(in, a.int_high) && bin_long(in, a.intr_low) && bin_long(in, a.intr_high) &&
              bin_short(in, a.ext_length) && bin_short(in, a.set_number) && bin_long(in, a.base) &&
              bin_short(in, in_method) && bin_short(in, out_method) && bin_long(in, a.in_param) &&
              bin_long(in, a.out_param) && bin_string(in, a.in_expression) && bin_string(in, a.out_expression);
    a.in_method = uint8_t(in_method);
    a.out_method = uint8_t(out_method);
    return ok;
}

// Ranges must be ordered (low <= high), in increasing external order without
// overlap, and their internal ranges must not overlap either: the lookups
// search them by halving.
bool check_ranges(KssCharset &set, const char *path)
{
    for (size_t i = 0; i < set.allocations.size(); ++i) {
        const KssAllocation &a = set.allocations[i];
        // External codes take 1 to 4 bytes.
        if (a.ext_length < 1 || a.ext_length > 4) {
            kss_error("KSSinitialize", KSS_WARNING, E_EXT_LENGTH, int(a.ext_length));
            return false;
        }
        if (a.ext_low > a.ext_high || a.int_low > a.int_high || a.intr_low > a.intr_high) {
            kss_error("KSSinitialize", KSS_WARNING, E_BAD_RANGE);
            return false;
        }
        if (i > 0) {
            const KssAllocation &p = set.allocations[i - 1];
            // The input lookup searches allocations in file order, so external ranges must rise
            // strictly. For example, with a previous range 0x00-0x7F, a next range 0x60-0xFF is an
            // overlap, while a next range whose low end lies below 0x00's successor order (ext_low
            // < previous ext_low) is reported as a bad range.
            if (a.ext_low <= p.ext_high) {
                kss_error("KSSinitialize", KSS_WARNING, a.ext_low < p.ext_low ? E_BAD_RANGE : E_OVERLAP,
                          unsigned(p.ext_low), unsigned(p.ext_high), unsigned(a.ext_low), unsigned(a.ext_high),
                          path);
                return false;
            }
        }
    }
    // Internal ranges are checked on the sorted view, so their order in the file does not matter,
    // only that they are disjoint.
    for (size_t i = 1; i < set.by_internal.size(); ++i) {
        const KssAllocation &p = *set.by_internal[i - 1];
        const KssAllocation &a = *set.by_internal[i];
        if (a.int_low <= p.int_high) {
            kss_error("KSSinitialize", KSS_WARNING, E_OVERLAP_INTERNAL, unsigned(p.int_low),
                      unsigned(p.int_high), unsigned(a.int_low), unsigned(a.int_high), path);
            return false;
        }
    }
    return true;
}

// Must run after allocations has its final size, since both views hold raw pointers into it.
// stable_sort keeps file order for equal keys.
void build_views(KssCharset &set)
{
    set.by_internal.clear();
    set.by_intrinsic.clear();
    for (const KssAllocation &a : set.allocations) {
        set.by_internal.push_back(&a);
        set.by_intrinsic.push_back(&a);
    }
    std::stable_sort(set.by_internal.begin(), set.by_internal.end(), [](auto *x, auto *y) {
        return x->int_low != y->int_low ? x->int_low < y->int_low : x->int_high < y->int_high;
    });
    // Sorted by font set number first, then by intrinsic range within each font.
    std::stable_sort(set.by_intrinsic.begin(), set.by_intrinsic.end(), [](auto *x, auto *y) {
        if (x->set_number != y->set_number)
            return x->set_number < y->set_number;
        return x->intr_low != y->intr_low ? x->intr_low < y->intr_low : x->intr_high < y->intr_high;
    });
}

bool compile_expressions(KssCharset &set)
{
    // Only allocations whose method is an expression are compiled, and the first failure stops the
    // whole set.
    for (KssAllocation &a : set.allocations) {
        if (a.in_method == KSS_METHOD_EXPRESSION) {
            a.in_compiled = yy_expr_compile(a.in_expression.c_str(), KSSmalloc);
            if (a.in_compiled == YY_HANDLE_NONE) {
                kss_error("KSSinitialize", KSS_WARNING, E_EXPRESSION);
                return false;
            }
        }
        if (a.out_method == KSS_METHOD_EXPRESSION) {
            a.out_compiled = yy_expr_compile(a.out_expression.c_str(), KSSmalloc);
            if (a.out_compiled == YY_HANDLE_NONE) {
                kss_error("KSSinitialize", KSS_WARNING, E_EXPRESSION);
                return false;
            }
        }
    }
    return true;
}

// Reads one set; false with the error reported when it is malformed.
bool read_set(BinInput &in, const char *path, std::array<std::unique_ptr<KssCharset>, KSS_MAX_SETS> &sets)
{
    // The set stays in this unique_ptr until every check passes, so a rejected set is freed and
    // never reaches sets.
    auto set = std::make_unique<KssCharset>();
    uint16_t count = 0;
    if (!bin_short(in, set->number) || !bin_short(in, count) || !bin_short(in, set->third) ||
        !bin_string(in, set->name) || !bin_string(in, set->second))
        return false;
    // Number 0 belongs to the built-in ISO-8859-1 set.
    if (set->number == 0) {
        kss_error("KSSinitialize", KSS_WARNING, E_SET_ZERO);
        return false;
    }
    if (set->number >= KSS_MAX_SETS) {
        kss_error("KSSinitialize", KSS_WARNING, E_SET_NUMBER, int(set->number), KSS_MAX_SETS - 1);
        return false;
    }
    if (sets[set->number] != nullptr) {
        kss_error("KSSinitialize", KSS_WARNING, E_SET_USED, int(set->number), sets[set->number]->name.c_str());
        return false;
    }
    // An allocation takes at least 46 bytes; a count the rest of the file
    // cannot hold is a damaged file, not a reason to reserve memory.
    constexpr size_t MIN_ALLOCATION_BYTES = 6 * 4 + 2 + 2 + 4 + 2 + 2 + 4 + 4 + 1 + 1;
    // For example, a count of 1000 needs at least 46000 unread bytes. With fewer bytes left, the
    // input is marked failed at once instead of allocating 1000 entries.
    if (size_t(count) * MIN_ALLOCATION_BYTES > in.bytes.size() - in.at) {
        in.failed = true;
        return false;
    }
    // The allocations are sized before build_views takes pointers into them.
    set->allocations.resize(count);
    for (KssAllocation &a : set->allocations)
        if (!read_allocation(in, a))
            return false;
    build_views(*set);
    if (!check_ranges(*set, path) || !compile_expressions(*set))
        return false;
    sets[set->number] = std::move(set);
    return true;
}

bool load_charsets()
{
    State &s = state();
    // The file name ends with the release string from get_release.
    std::string path = std::string("lib/kss_c") + get_release();
    Stream *stream = open_vse_file_ext("%s", "rb", path.c_str());
    BinInput in;
    bool read = stream != nullptr && bin_load(stream, in);
    if (stream != nullptr)
        sclose(stream);
    if (!read) {
        kss_error("KSSinitialize", KSS_WARNING, E_CANT_READ, path.c_str());
        return false;
    }
    uint16_t mark = 0, count = 0;
    if (!bin_short(in, mark) || mark != FORMAT_MARK) {
        kss_error("KSSinitialize", KSS_WARNING, E_HEADER);
        return false;
    }
    // Sets are collected locally and moved into the state only if all of them load, so a failed
    // load leaves any earlier state unchanged.
    std::array<std::unique_ptr<KssCharset>, KSS_MAX_SETS> sets;
    // Skips the header tables that are not used.
    bool ok = bin_short(in, count) && bin_skip(in, UNUSED_HEADER_BYTES);
    for (int i = 0; ok && i < count; ++i)
        ok = read_set(in, path.c_str(), sets);
    if (!ok) {
        // A malformed set was reported already; a short file is a read error.
        kss_error("KSSinitialize", KSS_WARNING, E_CANT_READ, path.c_str());
        return false;
    }
    s.sets = std::move(sets);
    // The count from the header, not the number of slots filled.
    s.set_count = count;
    return true;
}

// ---- the locale list --------------------------------------------------------

void print_locale(const KssLocale &l)
{
    std::fprintf(stderr, "KSS locale         : %s\n", l.name.c_str());
    std::fprintf(stderr, "KSS characterset   : %s\n", l.charset_name.c_str());
    std::fprintf(stderr, "NLS locale         : %s\n", l.nls_name.c_str());
    std::fprintf(stderr, "Internal Factor    : %d\n", l.internal_factor);
    std::fprintf(stderr, "Database Factor    : %d\n", l.db_factor);
    const char *headings[] = {"Multi byte strings (external):\n", "Single byte strings (external):\n",
                              "Multi byte strings (kss):\n", "Single byte strings (kss):\n"};
    // Headings 0 and 1 print ext_limits and headings 2 and 3 print limits. first is 0 for the
    // multibyte group and 4 for the single-byte group; for example, h=3 prints limits[4..7].
    for (int h = 0; h < 4; ++h) {
        const uint32_t *values = h < 2 ? l.ext_limits : l.limits;
        int first = (h % 2) * 4;
        std::fputs(headings[h], stderr);
        std::fprintf(stderr, " Database min.     : 0x%x\n", unsigned(values[first]));
        std::fprintf(stderr, " Database max.     : 0x%x\n", unsigned(values[first + 1]));
        std::fprintf(stderr, " Forms min.        : 0x%x\n", unsigned(values[first + 2]));
        std::fprintf(stderr, " Forms max.        : 0x%x\n", unsigned(values[first + 3]));
    }
    std::fprintf(stderr, " BIDI              : %d\n", (l.flags & KSS_LOCALE_BIDI) ? 1 : 0);
    std::fputs("-------------------------------------\n", stderr);
}

// Splits the fields after the colon at commas, colons and semicolons;
// blanks and tabs are dropped. Empty fields count (their limit is absent).
std::vector<std::string> split_fields(const std::string &text)
{
    // Starts with one empty field, so separators that follow one another give empty fields. For
    // example, "ISO-8859-1, C,,247" gives ISO-8859-1, C, an empty field, then 247. Text with no
    // characters other than blanks gives no fields.
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ',' || c == ':' || c == ';')
            fields.emplace_back();
        else if (c != ' ' && c != '\t')
            fields.back() += c;
    }
    if (fields.size() == 1 && fields[0].empty())
        fields.clear();
    return fields;
}

// A decimal code; false for anything else.
bool parse_code(const std::string &text, uint32_t &value)
{
    // At most ten digits, and digits only: signs, hex and blanks are rejected. Any value that
    // reaches strtoul therefore fits, and "4294967296" still fails the range check.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > UINT32_MAX)
        return false;
    value = uint32_t(v);
    return true;
}

// The eight limits in internal form: a limit that is absent, not a decimal
// code or does not convert through the set gets its default.
void convert_limits(KssLocale &l, const std::vector<std::string> &fields)
{
    // Conversion errors while reading limits are not printed; a fatal error still ends the process
    // through silent_handler.
    KSSsilent(1);
    for (int i = 0; i < KSS_LIMIT_COUNT; ++i) {
        // Limits 0..7 come from fields 2..9.
        size_t field = size_t(2 + i);
        // The multibyte limits need more than five fields and the single-byte limits more than
        // nine. A line with eight fields therefore sets limits 0-3 from fields 2-5 and gives
        // limits 4-7 their defaults.
        bool present = (i < 4 ? fields.size() > 5 : fields.size() > 9) && field < fields.size() &&
                       !fields[field].empty();
        uint32_t external = 0;
        KssChar internal = 0;
        if (present && parse_code(fields[field], external)) {
            const KssAllocation *a = kss_find_in_range_id(l.set, external);
            if (a != nullptr)
                internal = calc_in(*a, external);
        }
        // An internal value of 0 counts as a failed conversion, so a limit that converts to 0 also
        // falls back. The internal and external values are always replaced together, so they stay
        // a matching pair.
        if (internal == 0) {
            l.limits[i] = l.ext_limits[i] = DEFAULT_LIMITS[i];
        } else {
            l.limits[i] = internal;
            l.ext_limits[i] = external;
        }
    }
    KSSsilent(0);
}

// One line of the list; false when the list must stop loading.
bool take_locale_line(const std::string &line, const char *path)
{
    State &s = state();
    size_t colon = line.find(':');
    // The name is the text before the first colon with its blanks and tabs removed; the fields
    // come from the rest of the line.
    std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; }),
               name.end());
    std::vector<std::string> fields =
        colon == std::string::npos ? std::vector<std::string>() : split_fields(line.substr(colon + 1));
    if (name.empty() || fields.size() < 2 || fields[0].empty() || fields[1].empty()) {
        kss_error("KSSinitialize", KSS_WARNING, E_BAD_LINE, path, line.c_str());
        // A malformed line is reported and skipped, and the list goes on loading.
        return true;
    }
    // The first line for a name wins; later duplicates are ignored.
    if (s.locales.count(name) != 0) {
        if (debugging())
            std::fprintf(stderr, "KSS locale %s: already loaded.\n", name.c_str());
        return true;
    }
    int set = kss_find_set(fields[0].c_str());
    // Lines whose charset is not among the loaded sets are reported and skipped.
    if (set < 0) {
        kss_error("KSSinitialize", KSS_WARNING, E_NO_SET, fields[0].c_str(), name.c_str());
        return true;
    }
    KssLocale l;
    l.set = set;
    l.name = name;
    l.charset_name = fields[0];
    l.nls_name = fields[1];
    if (fields.size() > 10 && fields[10] == "1")
        l.flags |= KSS_LOCALE_BIDI;
    // Factors are taken only from lines with at least 13 fields; otherwise the KssLocale defaults
    // stay. A factor out of range stops the whole list: earlier locales stay loaded and later
    // lines are not read.
    if (fields.size() > 12) {
        int internal = std::atoi(fields[11].c_str());
        int external = std::atoi(fields[12].c_str());
        if (internal < 1 || internal > MAX_FACTOR) {
            kss_error("KSSinitialize", KSS_WARNING, E_INTERNAL_FACTOR, internal);
            return false;
        }
        if (external < 1 || external > MAX_FACTOR) {
            kss_error("KSSinitialize", KSS_WARNING, E_EXTERNAL_FACTOR, external);
            return false;
        }
        l.internal_factor = internal;
        l.db_factor = external;
    }
    // Needs the sets already in state(), because the limits are converted through the locale's
    // set.
    convert_limits(l, fields);
    if (debugging())
        print_locale(l);
    s.locales.emplace(name, std::move(l));
    return true;
}

void load_locales()
{
    std::string path = std::string("lib/kss_locale") + get_release();
    // A missing list file is not reported; no locales are loaded, and KSSsetlocale then always
    // falls back to the default locale.
    Stream *stream = open_vse_file("%s", path.c_str());
    if (stream == nullptr)
        return;
    std::string line;
    while (al_read_line(stream, line, SIZE_MAX)) {
        size_t start = line.find_first_not_of(" \t");
        // Blank lines, and lines whose first non-blank character is ! or #, are skipped.
        if (start == std::string::npos || line[start] == '!' || line[start] == '#')
            continue;
        if (line.size() > MAX_LOCALE_LINE) {
            // Only the first 40 characters of an overlong line go into the message.
            kss_error("KSSinitialize", KSS_WARNING, E_BAD_LINE, path.c_str(), line.substr(0, 40).c_str());
            continue;
        }
        if (!take_locale_line(line, path.c_str()))
            break;
    }
    sclose(stream);
}

// ---- locale selection -------------------------------------------------------

// "lib/unicode/<set>.<suffix>", or the file the variable names. A short file
// is used as far as it was read (the rest stays 0).
void load_unicode_table(const char *variable, const std::string &set_name, const char *suffix,
                        std::vector<uint16_t> &table)
{
    // The table is zeroed first, so a file that cannot be read leaves 65535 zero entries.
    table.assign(UNICODE_ENTRIES, 0);
    std::string path = "lib/unicode/" + set_name + suffix;
    // The variable, when set, names the file directly, and the error message then shows that name.
    const char *named = std::getenv(variable);
    Stream *stream = named != nullptr ? sopen(named, "rb") : open_vse_file_ext("%s", "rb", path.c_str());
    if (named != nullptr)
        path = named;
    BinInput in;
    bool read = stream != nullptr && bin_load(stream, in);
    if (stream != nullptr)
        sclose(stream);
    if (!read) {
        kss_error("KSSsetlocale", KSS_WARNING, E_CANT_READ, path.c_str());
        return;
    }
    // A short file is reported, but the entries read so far are still used.
    if (in.bytes.size() < UNICODE_ENTRIES * 2)
        std::fputs("UNI: Unable to read mapping table. \n", stderr);
    for (size_t i = 0; i < UNICODE_ENTRIES; ++i) {
        uint16_t v = 0;
        if (!bin_short(in, v))
            break;
        table[i] = v;
    }
}

// The font file of the locale; false (error reported) when it is missing.
bool load_fonts(KssLocale &l)
{
    std::string path = "lib/locale/" + l.name;
    // Names that kss_plain_name rejects are never opened and report the same fatal error as a
    // missing file.
    Stream *stream = kss_plain_name(l.name.c_str()) ? open_vse_file("%s", path.c_str()) : nullptr;
    if (stream == nullptr) {
        kss_error("KSSsetlocale", KSS_FATAL, E_FONT_FILE, path.c_str());
        return false;
    }
    // The fonts are rebuilt from the file on every selection of the locale.
    l.fonts.clear();
    std::string line;
    int number = 0;
    while (al_read_line(stream, line, SIZE_MAX)) {
        ++number;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '!' || line[start] == '#')
            continue;
        // 257 bytes hold a %256s conversion and its terminator.
        char name[MAX_LOCALE_LINE + 1];
        int count = 0;
        char rest = 0;
        // A line must hold exactly a name and a positive count. A third token makes sscanf return
        // 3 and the line is rejected. number counts every line, comments included, so messages
        // match the file.
        if (line.size() > MAX_LOCALE_LINE ||
            std::sscanf(line.c_str(), "%256s %d %c", name, &count, &rest) != 2 || count <= 0) {
            kss_error("KSSsetlocale", KSS_WARNING, E_LINE, number, path.c_str());
            continue;
        }
        // Fonts whose names contain 8859-6 or 8859-8 get 1 in the last field; all others get -1.
        bool right_to_left = std::strstr(name, "8859-6") != nullptr || std::strstr(name, "8859-8") != nullptr;
        l.fonts.push_back(KssFont{name, count, right_to_left ? 1 : -1});
    }
    sclose(stream);
    return true;
}

// Lowest and highest collation weight among the bytes 1-255 that the set
// converts; ties go to the lower byte.
void single_byte_limits(KssLocale &l)
{
    int low = -1, high = -1;
    KSSsilent(1);
    for (int c = 1; c < int(SINGLE_BYTE_SCAN_END); ++c) {
        if (kss_find_in_range_id(l.set, uint32_t(c)) == nullptr)
            continue;
        // The strict comparisons keep the earlier byte on equal weights, so ties go to the lower
        // byte.
        if (low < 0 || iso_weight(c) < iso_weight(low))
            low = c;
        if (high < 0 || iso_weight(c) > iso_weight(high))
            high = c;
    }
    // If no byte converts, the limits are left as they were. Both exits undo KSSsilent.
    if (low < 0) {
        KSSsilent(0);
        return;
    }
    // Both bytes were found by the scan above, so the lookups succeed here.
    KssChar low_internal = calc_in(*kss_find_in_range_id(l.set, uint32_t(low)), uint32_t(low));
    KssChar high_internal = calc_in(*kss_find_in_range_id(l.set, uint32_t(high)), uint32_t(high));
    KSSsilent(0);
    // Both groups get the same values: slots 0, 2, 4 and 6 take the lowest byte, and slots 1, 3, 5
    // and 7 take the highest.
    for (int group = 0; group < KSS_LIMIT_COUNT; group += 4) {
        for (int i : {group + 0, group + 2}) {
            l.limits[i] = low_internal;
            l.ext_limits[i] = uint32_t(low);
        }
        for (int i : {group + 1, group + 3}) {
            l.limits[i] = high_internal;
            l.ext_limits[i] = uint32_t(high);
        }
    }
}

void select_default()
{
    State &s = state();
    build_builtin();
    s.current = s.builtin_locale;
    s.current_set = &s.builtin_set;
    s.default_selected = true;
    al_setres_by_name("locale", ISO_NAME, 0);
    init_iso_defaults();
}

void announce(const KssLocale &l)
{
    kss_set_current_locale_name(l.name.c_str());
    log_set_locale_names(l.name.c_str(), l.nls_name.c_str());
}

} // namespace

// ---- interface ----------------------------------------------------------------

bool kss_plain_name(const char *name)
{
    // Rejects empty names, "." and "..", and any name that contains a path, variable or blank
    // character. For example, "de" passes and "../de" fails.
    if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; ++p)
        if (std::strchr("/$;!:{}\\ \t\n", *p) != nullptr)
            return false;
    return true;
}

int KSSinitialize(KssErrorHandler handler)
{
    State &s = state();
    // The handler is installed on every call, even when everything is already loaded.
    kss_set_error_handler(handler);
    build_builtin();
    if (s.loaded)
        return 0;
    if (debugging()) {
        std::fputs("KSSinitialize: no shared memory available\n", stderr);
        std::fputs("\tCharactersets and locales will be loaded in process memory\n", stderr);
    }
    s.default_selected = false;
    s.old_bidi = std::getenv("OLD_BIDI") != nullptr;
    // loaded stays false on failure, so the next call reads the file again.
    if (!load_charsets())
        return -1;
    s.loaded = true;
    // Runs after the sets are in state(), because each locale line looks up its set and converts
    // its limits through it.
    load_locales();
    uint16_t probe = 1;
    // The first byte of a 16-bit 1 is 0 only on a big-endian host.
    s.host_big_endian = *reinterpret_cast<unsigned char *>(&probe) == 0;
    return 0;
}

int KSSsetlocale(const char *name, KssErrorHandler handler)
{
    State &s = state();
    if (KSSinitialize(handler) != 0)
        return -1;
    // Cleared so that the flag below reflects only this selection.
    KSSreset_default_locale();
    const char *wanted = name != nullptr ? name : ISO_NAME;
    init_iso(wanted);
    s.iso = std::strcmp(wanted, ISO_NAME_SHORT) == 0 || std::strcmp(wanted, ISO_NAME) == 0;

    // A null or unknown name selects the built-in ISO locale.
    auto found = name != nullptr ? s.locales.find(name) : s.locales.end();
    if (found != s.locales.end()) {
        s.current = found->second;
        s.current_set = set_by_number(s.current.set);
    } else {
        select_default();
    }
    // When a handler that returns is installed, this fatal error ends the call with -1.
    if (s.current_set == nullptr || s.current_set->allocations.empty()) {
        kss_error("KSSsetlocale", KSS_FATAL, E_EMPTY_SET, s.current.charset_name.c_str(), s.current.name.c_str());
        return -1;
    }
    // The default path skips the Unicode tables, the font file and setlocale; the built-in locale
    // already carries one font.
    if (s.default_selected) {
        announce(s.current);
        kss_build_bidi_table(s.current, *s.current_set);
        return 0;
    }
    load_unicode_table("UNI_2_NAT", s.current_set->name, ".U2N", s.uni_to_native);
    load_unicode_table("NAT_2_UNI", s.current_set->name, ".N2U", s.native_to_uni);

    // Fonts go into s.current, the copy, and not into the list entry.
    if (!load_fonts(s.current))
        return -1;
    // Starts as single byte and is cleared when any allocation uses more than one external byte.
    s.current.flags |= KSS_LOCALE_SINGLE_BYTE;
    for (const KssAllocation &a : s.current_set->allocations) {
        // Font numbers start at 1: an allocation with set_number 3 needs at least three font
        // lines.
        if (a.set_number > s.current.fonts.size()) {
            std::string font_path = "lib/locale/" + s.current.name;
            kss_error("KSSsetlocale", KSS_FATAL, E_FONT_SET, int(a.set_number), s.current_set->name.c_str(),
                      font_path.c_str());
            return -1;
        }
        if (a.ext_length > 1)
            s.current.flags &= ~KSS_LOCALE_SINGLE_BYTE;
    }
    // The name "NULL" becomes the empty string, which makes setlocale take the locale from the
    // environment.
    const char *nls = s.current.nls_name == "NULL" ? "" : s.current.nls_name.c_str();
    if (std::setlocale(LC_ALL, nls) == nullptr) {
        kss_error("KSSsetlocale", KSS_FATAL, E_NLS, s.current.nls_name.c_str());
        return -1;
    }
    // Numbers keep the C formatting, with "." as the decimal point, whatever the NLS locale is.
    std::setlocale(LC_NUMERIC, "C");
    vorn_setenv("LANG", s.current.nls_name.c_str(), 1);
    // For single-byte locales, the limits read from the list are replaced by the scanned byte
    // limits.
    if (s.current.flags & KSS_LOCALE_SINGLE_BYTE)
        single_byte_limits(s.current);
    if (s.current.flags & KSS_LOCALE_BIDI)
        const_cast<KssCharset *>(s.current_set)->bidi = true;
    if (debugging())
        std::fprintf(stderr, "Current locale = %s\n", s.current.name.c_str());
    announce(s.current);
    kss_build_bidi_table(s.current, *s.current_set);
    return 0;
}

int KSSsetlocale_for_clients(const char *name, KssErrorHandler handler)
{
    if (KSSsetlocale(name, handler) != 0)
        return -1;
    // VSE_LOCALE is set only after a successful selection.
    vorn_setenv("VSE_LOCALE", state().current.name.c_str(), 1);
    return 0;
}

void kss_stderr_handler(int severity, const char *message)
{
    std::fputs(message, stderr);
    if (severity == KSS_FATAL)
        std::exit(1);
}

void KSSset_default_locale()
{
    select_default();
    announce(state().current);
}

void KSSreset_default_locale() { state().default_selected = false; }

// The pointer stays valid while no locale is added to the list.
const KssLocale *KSSfind_locale(const char *name)
{
    if (name == nullptr)
        return nullptr;
    auto found = state().locales.find(name);
    return found != state().locales.end() ? &found->second : nullptr;
}

const KssLocale &kss_current_locale()
{
    // Ensures a current locale, the built-in one, even before KSSinitialize.
    build_builtin();
    return state().current;
}

const KssCharset *kss_current_set()
{
    build_builtin();
    return state().current_set;
}

const KssCharset *kss_charset(int number) { return set_by_number(number); }

bool kss_iso_locale() { return state().iso; }

bool kss_default_locale() { return state().default_selected; }

bool kss_single_byte_locale() { return (kss_current_locale().flags & KSS_LOCALE_SINGLE_BYTE) != 0; }

KssChar KSSmin() { return kss_current_locale().limits[KSS_MB_DB_MIN]; }
KssChar KSSmax() { return kss_current_locale().limits[KSS_MB_DB_MAX]; }
KssChar KSS_1B_min() { return kss_current_locale().limits[KSS_1B_DB_MIN]; }
KssChar KSS_1B_max() { return kss_current_locale().limits[KSS_1B_DB_MAX]; }
int KSSbidi_locale() { return (kss_current_locale().flags & KSS_LOCALE_BIDI) ? 1 : 0; }

int kss_find_set(const char *name)
{
    // An exact name match over the loaded sets only; the built-in set is not in the array.
    if (name == nullptr)
        return -1;
    for (const auto &set : state().sets)
        if (set != nullptr && set->name == name)
            return set->number;
    return -1;
}

const KssAllocation *kss_find_in_range_id(int number, uint32_t x)
{
    const KssCharset *set = set_by_number(number);
    if (set == nullptr)
        return nullptr;
    const auto &all = set->allocations;
    // Binary search over allocations in file order, which relies on check_ranges. For example,
    // with ranges 0x00-0x7F and 0xA0-0xFF and x=0x90, upper_bound gives the second range; stepping
    // back gives the first, and 0x90 > 0x7F returns null.
    auto it = std::upper_bound(all.begin(), all.end(), x,
                               [](uint32_t v, const KssAllocation &a) { return v < a.ext_low; });
    if (it == all.begin())
        return nullptr;
    --it;
    return x <= it->ext_high ? &*it : nullptr;
}

const KssAllocation *kss_find_out_range_id(int number, KssChar y)
{
    const KssCharset *set = set_by_number(number);
    if (set == nullptr)
        return nullptr;
    const auto &view = set->by_internal;
    // The same search over the internal view, which is sorted by int_low.
    auto it = std::upper_bound(view.begin(), view.end(), y,
                               [](uint32_t v, const KssAllocation *a) { return v < a->int_low; });
    if (it == view.begin())
        return nullptr;
    --it;
    return y <= (*it)->int_high ? *it : nullptr;
}

const KssAllocation *kss_find_in_range(uint32_t x)
{
    const KssCharset *set = kss_current_set();
    return set != nullptr ? kss_find_in_range_id(set->number, x) : nullptr;
}

const KssAllocation *kss_find_out_range(KssChar y)
{
    const KssCharset *set = kss_current_set();
    return set != nullptr ? kss_find_out_range_id(set->number, y) : nullptr;
}

KssChar calc_in(const KssAllocation &a, uint32_t x)
{
    switch (a.in_method) {
    // The base is added after the method. For example, SUBTRACT with x=0x8141, in_param 0x8140 and
    // base 0x100 gives 0x101. The arithmetic is unsigned and wraps.
    case KSS_METHOD_SUBTRACT: return x + a.base - a.in_param;
    case KSS_METHOD_ADD: return x + a.in_param + a.base;
    case KSS_METHOD_AND: return (x & a.in_param) + a.base;
    case KSS_METHOD_OR: return (x | a.in_param) + a.base;
    case KSS_METHOD_EXPRESSION: return uint32_t(yy_l_express(a.in_compiled, YY_KIND_LONG, int32_t(x))) + a.base;
    default: return x + a.base;
    }
}

uint32_t calc_out(const KssAllocation &a, KssChar y)
{
    switch (a.out_method) {
    // The base comes off before the method, except for ADD, which adds out_param and then
    // subtracts the base. For example, ADD with y=0x101, base 0x100 and out_param 0x8140 gives
    // 0x8141.
    case KSS_METHOD_SUBTRACT: return y - a.base - a.out_param;
    case KSS_METHOD_ADD: return y + a.out_param - a.base;
    case KSS_METHOD_AND: return (y - a.base) & a.out_param;
    case KSS_METHOD_OR: return (y - a.base) | a.out_param;
    case KSS_METHOD_EXPRESSION: return uint32_t(yy_l_express(a.out_compiled, YY_KIND_LONG, int32_t(y - a.base)));
    default: return y - a.base;
    }
}

uint32_t calc_ext_intrinsic(const KssAllocation &a, uint32_t x)
{
    // The input method without the base, giving the code's position in its intrinsic range.
    switch (a.in_method) {
    case KSS_METHOD_SUBTRACT: return x - a.in_param;
    case KSS_METHOD_ADD: return x + a.in_param;
    case KSS_METHOD_AND: return x & a.in_param;
    case KSS_METHOD_OR: return x | a.in_param;
    case KSS_METHOD_EXPRESSION: return uint32_t(yy_l_express(a.in_compiled, YY_KIND_LONG, int32_t(x)));
    default: return x;
    }
}

// Both tables are empty until a locale other than the default has been selected.
const std::vector<uint16_t> &kss_unicode_to_native() { return state().uni_to_native; }
const std::vector<uint16_t> &kss_native_to_unicode() { return state().native_to_uni; }
