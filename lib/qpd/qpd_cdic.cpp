// Work on column values through the dictionary: copying key columns between
// rows and key buffers, comparing columns and keys, writing a column's value
// from text and reading it back as text, translating enumeration and set
// values to and from their texts, and listing the plain columns behind
// composites. Rows are portable row images: integers big-endian, floats and
// doubles least significant byte first, strings blank-padded.
#include "dd.h"
#include "iso8859f.h"
#include "kss.h"
#include "al_byteorder.h"
#include "qpd_int.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_float.h"
#include "al_log.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Column lists handed out without a caller's array: freeable and cleared.
constexpr int LIST_MEMORY = MAL_FREEABLE | MAL_ZERO | MAL_GROUP2;
static_assert(LIST_MEMORY == 50);
// Nesting limit for composites: at this depth walk_columns hands a composite to its callback as
// one column (its own offset and length), and plain_of lists the composite itself instead of its
// children.
constexpr int MAX_LEVELS = 32;  // composites within composites

// ---- Portable values --------------------------------------------------------------------

template <typename T>
T get_le(const unsigned char *p)
{
    // The bytes go through a local array, so p needs no alignment for T; on big-endian hosts they
    // are reversed because rows keep floats and doubles least significant byte first.
    unsigned char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = p[i];
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(bytes, bytes + sizeof(T));
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Mirror of get_le: the native bytes of value are reversed on big-endian hosts and then written to
// p, which needs no alignment.
template <typename T>
void put_le(unsigned char *p, T value)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(p, bytes, sizeof bytes);
}

// Only operator< is used, so a NaN float or double is neither less nor greater than anything and
// compares as 0, equal to every value.
template <typename T>
int sign_of(T a, T b)
{
    return a < b ? -1 : b < a ? 1 : 0;
}

// Types read and printed here as four-byte big-endian signed integers.
bool is_four_byte_kind(int type)
{
    return type == DDT_LONG || type == DDT_INT_T || type == DDT_INT_8 || type == DDT_INT_U ||
           type == DDT_INT_V || type == DDT_SET;
}

// Compares one value of a plain column; false for a type without an order.
bool compare_value(const unsigned char *a, const unsigned char *b, int type, int length, int &result)
{
    // On a type with no case here, result is left as the caller set it and false is returned; the
    // callers log this.
    switch (type) {
    case DDT_BYTE:
    case DDT_ENUM:
        // One unsigned byte, so values order from 0 to 255.
        result = sign_of(a[0], b[0]);
        return true;
    case DDT_SHORT:
        result = sign_of(be_get_s16(a), be_get_s16(b));
        return true;
    case DDT_FLOAT:
        result = sign_of(get_le<float>(a), get_le<float>(b));
        return true;
    case DDT_DOUBLE:
        result = sign_of(get_le<double>(a), get_le<double>(b));
        return true;
    // Strings by the locale's collation over the column length: national
    // single-byte strings by the national weights, multibyte strings
    // character by character.
    case DDT_STRING:
        // The multibyte comparison below is returned as it comes, while this one is reduced to -1,
        // 0 or 1.
        result = sign_of(iso_strncmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b),
                                     size_t(length)), 0);
        return true;
    case DDT_MSTRING:
        result = KSSmbs_strncmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b), size_t(length));
        return true;
    default:
        if (is_four_byte_kind(type)) {
            result = sign_of(be_get_s32(a), be_get_s32(b));
            return true;
        }
        return false;
    }
}

// ---- Key buffers ------------------------------------------------------------------------

template <typename Copy>
void walk_columns(DdColumn *const *columns, int limit, int level, Copy &copy)
{
    // A null list visits nothing. The walk stops at limit or at the first null entry, whichever
    // comes first, and goes depth first, so a composite's children appear in order where the
    // composite stands; children lists are read up to DD_MAX_LIST or their null end.
    if (!columns)
        return;
    for (int i = 0; i < limit && columns[i]; ++i) {
        const DdColumn *c = columns[i];
        if (dd_has_children(c) && level < MAX_LEVELS)
            walk_columns(c->children, DD_MAX_LIST, level + 1, copy);
        else
            copy(c);
    }
}

unsigned char *extract(unsigned char *buffer, const unsigned char *row, DdColumn *const *columns, int n)
{
    // buffer is captured by reference so each copy advances it. For columns a (short, 2 bytes) and
    // composite c of b (long, 4) and d (string, 5), 11 bytes are written: a, then b, then d.
    auto copy = [&buffer, row](const DdColumn *c) {
        std::memcpy(buffer, row + c->offset, c->length);
        buffer += c->length;
    };
    walk_columns(columns, n, 0, copy);
    return buffer;
}

// Inverse of extract: the same walk and layout, reading the buffer into each column's offset; the
// returned pointer is the first byte not consumed.
const unsigned char *fill(unsigned char *row, const unsigned char *buffer, DdColumn *const *columns, int n)
{
    auto copy = [&buffer, row](const DdColumn *c) {
        std::memcpy(row + c->offset, buffer, c->length);
        buffer += c->length;
    };
    walk_columns(columns, n, 0, copy);
    return buffer;
}

// A not-stored column is dropped together with everything under it. Children are taken up to their
// null end.
void plain_of(const DdColumn *column, std::vector<DdColumn *> &out, int level)
{
    if (column->flags & COL_NOT_STORED)
        return;
    if (dd_has_children(column) && level < MAX_LEVELS) {
        for (DdColumn **c = column->children; *c; ++c)
            plain_of(*c, out, level + 1);
    } else {
        out.push_back(const_cast<DdColumn *>(column));
    }
}

// Without a caller's array, size plus one pointers are allocated, and nullptr comes back if that
// fails; a caller's array must hold as many, since the list is always ended by a null entry.
DdColumn **hand_out(const std::vector<DdColumn *> &list, DdColumn **out)
{
    if (!out) {
        out = static_cast<DdColumn **>(mal_allocater(long((list.size() + 1) * sizeof(DdColumn *)), LIST_MEMORY));
        if (!out)
            return nullptr;
    }
    std::copy(list.begin(), list.end(), out);
    out[list.size()] = nullptr;
    return out;
}

} // namespace

unsigned char *vdb_extract_key(unsigned char *key, const unsigned char *row, const DdIndex *index)
{
    // Without an index nothing is written and key comes back unchanged, so a following write would
    // start at the same place.
    return index ? extract(key, row, index->columns, DD_MAX_LIST) : key;
}

unsigned char *vdb_extract_cols(unsigned char *buffer, const unsigned char *row, DdColumn *const *columns)
{
    return extract(buffer, row, columns, DD_MAX_LIST);
}

unsigned char *vdb_extract_n_cols(unsigned char *buffer, const unsigned char *row,
                                  DdColumn *const *columns, int n)
{
    return extract(buffer, row, columns, n);
}

const unsigned char *vdb_fill_key(unsigned char *row, const unsigned char *key, const DdIndex *index)
{
    return index ? fill(row, key, index->columns, DD_MAX_LIST) : key;
}

const unsigned char *vdb_fill_cols(unsigned char *row, const unsigned char *buffer, DdColumn *const *columns)
{
    return fill(row, buffer, columns, DD_MAX_LIST);
}

const unsigned char *vdb_fill_n_cols(unsigned char *row, const unsigned char *buffer,
                                     DdColumn *const *columns, int n)
{
    return fill(row, buffer, columns, n);
}

// A composite compares its children in order and the first difference decides, giving a
// lexicographic order; one without children is equal. A type compare_value does not know is logged
// and counts as equal.
int compare_column(const unsigned char *row_a, const unsigned char *row_b, const DdColumn *column)
{
    if (column->type == DDT_COMPOSITE) {
        if (!column->children)
            return 0;
        for (DdColumn **c = column->children; *c; ++c)
            if (int r = compare_column(row_a, row_b, *c))
                return r;
        return 0;
    }
    int result = 0;
    if (!compare_value(row_a + column->offset, row_b + column->offset, column->type, column->length,
                       result))
        log_mesg(__FILE_NAME__, __LINE__, "_compare_cols", 0, "Unknown type in compare_column %s : 0%o\n",
                 column->name, unsigned(column->type));
    return result;
}

// Index columns are compared in order and the first nonzero result is returned; no index or no
// columns means equal.
int vdb_compare_key_in_row(const unsigned char *row_a, const unsigned char *row_b, const DdIndex *index)
{
    if (!index || !index->columns)
        return 0;
    for (DdColumn **c = index->columns; *c; ++c)
        if (int r = compare_column(row_a, row_b, *c))
            return r;
    return 0;
}

// Works on buffers laid out by extract with the same list, not on rows, so both must come from the
// same columns.
int vdb_compare_cols(const unsigned char *key_a, const unsigned char *key_b, DdColumn *const *columns)
{
    int result = 0;
    // The buffers hold each plain column whole, arrays included, so both
    // advance by the column's full length.
    auto compare = [&](const DdColumn *c) {
        // Once a difference is found later columns are no longer compared, but the pointers still
        // advance.
        if (result == 0 && !compare_value(key_a, key_b, c->type, c->length, result))
            log_mesg(__FILE_NAME__, __LINE__, "_compare_cols", 0, "unknown type in compare cols 0%o\n",
                     unsigned(c->type));
        key_a += c->length;
        key_b += c->length;
    };
    walk_columns(columns, DD_MAX_LIST, 0, compare);
    return result;
}

int vdb_compare_key(const unsigned char *key_a, const unsigned char *key_b, const DdIndex *index)
{
    return index ? vdb_compare_cols(key_a, key_b, index->columns) : 0;
}

// Sum of the plain column lengths, the same number of bytes extract writes for this list; 0 for a
// null list.
int _vdb_key_size(DdColumn *const *columns)
{
    int size = 0;
    auto add = [&size](const DdColumn *c) { size += c->length; };
    walk_columns(columns, DD_MAX_LIST, 0, add);
    return size;
}

// 0 for a null table, a table without indexes or one with no index columns.
int vdb_max_key_size_of_table(const DdTable *table)
{
    int longest = 0;
    for (int i = 0; table && table->indexes && i < table->index_count; ++i)
        longest = std::max(longest, _vdb_key_size(table->indexes[i].columns));
    return longest;
}

// Matches by pointer identity, searching into composites at any depth, so a column inside a
// composite key column counts as a key part.
int is_key_part(DdColumn *const *columns, const DdColumn *column)
{
    for (int i = 0; columns && columns[i]; ++i) {
        if (columns[i] == column)
            return 1;
        if (dd_has_children(columns[i]) && columns[i] != column && is_key_part(columns[i]->children, column))
            return 1;
    }
    return 0;
}

// ---- Values as text --------------------------------------------------------------------------

int fill_default(const DdColumn *column, unsigned char *row, const char *text)
{
    // Strings fill every element of depth whether or not the column is flagged as an array, while
    // numbers fill only the first element unless it is. For a string column of length 12 and depth
    // 3, text "ab" gives three 4-byte elements "ab" followed by two blanks.
    if (!column || !row)
        return -1;
    if (!text)
        text = "";
    int depth = column->depth > 0 ? column->depth : 1;
    int element = column->length / depth;
    int elements = (column->flags & COL_ARRAY) ? depth : 1;
    unsigned char *at = row + column->offset;
    int type = column->type;

    if (type == DDT_STRING || type == DDT_MSTRING) {
        // Texts are taken as single bytes.
        size_t taken = std::min(std::strlen(text), size_t(element));
        for (int e = 0; e < depth; ++e, at += element) {
            std::memcpy(at, text, taken);
            std::memset(at + taken, ' ', size_t(element) - taken);
        }
        return 0;
    }

    unsigned char value[8];
    int size = 0;
    // Parsing stops at the first non-digit, so text that is not a number gives 0 and "12x" gives
    // 12.
    long long number = std::strtoll(text, nullptr, 10);
    if (type == DDT_BYTE || type == DDT_ENUM) {
        size = 1;
        be_put_n(value, uint64_t(number), 1);
    } else if (type == DDT_SHORT) {
        size = 2;
        be_put_n(value, uint64_t(number), 2);
    } else if (type == DDT_LONG || type == DDT_INT_T || type == DDT_INT_U || type == DDT_INT_V ||
               type == DDT_SET) {
        size = 4;
        be_put_n(value, uint64_t(number), 4);
    } else if (type == DDT_FLOAT) {
        size = 4;
        put_le(value, float(vorn_atof(text)));
    } else if (type == DDT_DOUBLE) {
        size = 8;
        put_le(value, vorn_atof(text));
    } else {
        log_mesg(__FILE_NAME__, __LINE__, "fill_default", 0,
                 (column->flags & COL_ARRAY) ? "(1) unknown type in fill_default 0%o\n"
                                             : "(2) unknown type in fill_default 0%o\n",
                 unsigned(type));
        return -1;
    }
    // An element shorter than its type's value (a length given against the
    // type) is left alone rather than overrun.
    for (int e = 0; e < elements && element >= size; ++e, at += element)
        std::memcpy(at, value, size_t(size));
    return 0;
}

// Only the first element of an array is rendered. Floats and doubles print with six decimals, so
// 2.5 becomes "2.500000"; strings are copied raw with their blank padding, cut to size minus one
// bytes; a composite yields an empty string without a log entry.
char *defa_domain(const unsigned char *row, const DdColumn *column, char *out, size_t size)
{
    if (!out || size == 0)
        return out;
    out[0] = '\0';
    if (!row || !column)
        return out;
    const unsigned char *at = row + column->offset;
    int type = column->type;
    if (type == DDT_BYTE || type == DDT_ENUM) {
        std::snprintf(out, size, "%d", int(at[0]));
    } else if (type == DDT_SHORT) {
        std::snprintf(out, size, "%d", int(be_get_s16(at)));
    } else if (is_four_byte_kind(type)) {
        std::snprintf(out, size, "%d", int(be_get_s32(at)));
    } else if (type == DDT_FLOAT) {
        std::snprintf(out, size, "%f", double(get_le<float>(at)));
    } else if (type == DDT_DOUBLE) {
        std::snprintf(out, size, "%f", get_le<double>(at));
    } else if (type == DDT_STRING || type == DDT_MSTRING) {
        size_t element = column->length / (column->depth > 0 ? column->depth : 1);
        size_t n = std::min(element, size - 1);
        std::memcpy(out, at, n);
        out[n] = '\0';
    } else if (type != DDT_COMPOSITE) {
        log_mesg(__FILE_NAME__, __LINE__, "_defa_domain", 0, "unknown type in defa domain 0%o\n", unsigned(type));
    }
    return out;
}

// ---- Enumerations and sets ------------------------------------------------------------------------

DdEnumLang *get_enum_def(const DdDomain *domain, int language)
{
    // The language is matched as a single char against each list in turn; when none matches the
    // miss is logged and nullptr returned.
    if (!domain)
        return nullptr;
    for (DdEnumLang *l = domain->enum_lang; l; l = l->next)
        if (l->language == char(language))
            return l;
    log_mesg(__FILE_NAME__, __LINE__, "get_enum_def", 0, "Language %c error in domain '%s'", language,
             dddomainname_from_domain(domain, nullptr));
    return nullptr;
}

namespace {

bool is_values_domain(const DdDomain *domain)
{
    return domain && (domain->type == DDT_ENUM || domain->type == DDT_SET);
}

// Lower case for comparisons that ignore case, byte by byte.
std::string lowered(const char *text)
{
    std::string s(text);
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Earliest position of word in text at the text's start or after a blank;
// -1 when there is none.
long word_position(const std::string &text, const std::string &word)
{
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if (at == 0 || text[at - 1] == ' ')
            return long(at);
    return -1;
}

} // namespace

// language -1 selects the current user's language. Returns 1 and the text when the value is
// described, otherwise 0 with out empty; out is always ended within size.
int get_enum_descr(const DdDomain *domain, int32_t value, int language, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (!is_values_domain(domain))
        return 0;
    const DdEnumLang *lang = get_enum_def(domain, language == -1 ? user_info.language : language);
    if (!lang)
        return 0;
    if (domain->type == DDT_ENUM) {
        // Binary search, so the language's values must be sorted ascending by value.
        int low = 0;
        int high = lang->count - 1;
        while (low <= high) {
            int middle = (low + high) / 2;
            int32_t v = lang->values[middle].value;
            if (v == value) {
                std::snprintf(out, size, "%s", lang->values[middle].text);
                return 1;
            }
            if (value < v)
                high = middle - 1;
            else
                low = middle + 1;
        }
        return 0;
    }
    // A set value is rejected if it has any bit no defined value has. With texts 1 "Red", 2
    // "Blue", 4 "Green", value 5 gives "Red/Green" in definition order and value 8 gives 0; value
    // 0 gives an empty text but still returns 1.
    uint32_t defined = 0;
    for (int k = 0; k < lang->count; ++k)
        defined |= uint32_t(lang->values[k].value);
    if (uint32_t(value) & ~defined)
        return 0;
    std::string joined;
    for (int k = 0; k < lang->count; ++k) {
        if (!(uint32_t(value) & uint32_t(lang->values[k].value)))
            continue;
        if (!joined.empty())
            joined += '/';
        joined += lang->values[k].text;
    }
    std::snprintf(out, size, "%s", joined.c_str());
    return 1;
}

// Looks only at the first language list. Returns 0 when nothing matches, so a keyword whose value
// is 0 cannot be told from an unknown one.
int32_t enum_keyw_const(const DdDomain *domain, const char *keyword)
{
    if (!is_values_domain(domain) || !domain->enum_lang || !keyword)
        return 0;
    const DdEnumLang *lang = domain->enum_lang;
    for (int k = 0; k < lang->count; ++k)
        if (std::strcmp(lang->values[k].keyword, keyword) == 0)
            return lang->values[k].value;
    return 0;
}

// Tries every dot as the split between domain name and keyword, last dot first: "a.b.C" tries
// domain "a.b" with keyword "C", then domain "a" with "b.C". A dot at position 0 is never tried.
DdDomain *dddomain_from_enum_keyw(const char *name, int32_t *value)
{
    if (!name)
        return nullptr;
    std::string text(name);
    for (size_t dot = text.rfind('.'); dot != std::string::npos && dot > 0;
         dot = text.rfind('.', dot - 1)) {
        std::string domain_name = text.substr(0, dot);
        DdDomain *domain = dddomain(domain_name.c_str());
        if (!is_values_domain(domain))
            continue;
        // Without a value pointer the first enumeration or set domain found is returned and the
        // keyword is not checked.
        if (!value)
            return domain;
        int32_t v = enum_keyw_const(domain, text.c_str() + dot + 1);
        if (v != 0) {
            *value = v;
            return domain;
        }
    }
    return nullptr;
}

// Returns -1 for a domain that is not an enumeration or set, has no values list, or when a pointer
// is null; otherwise 0.
int get_enum_minmax(const DdDomain *domain, int32_t *min, int32_t *max)
{
    if (!is_values_domain(domain) || !domain->enum_lang || !min || !max)
        return -1;
    const DdEnumLang *lang = domain->enum_lang;
    // Bounds are found on unsigned values, so negative enumeration values count as large: values
    // -1 and 3 give min 3 and max -1.
    uint32_t low = UINT32_MAX;
    uint32_t high = 0;
    uint32_t all = 0;
    for (int k = 0; k < lang->count; ++k) {
        auto v = uint32_t(lang->values[k].value);
        low = std::min(low, v);
        high = std::max(high, v);
        all |= v;
    }
    // A set ranges from 0 to every defined bit together; an enumeration without values gets 0 and
    // 0.
    if (domain->type == DDT_SET) {
        *min = 0;
        *max = int32_t(all);
    } else {
        *min = lang->count ? int32_t(low) : 0;
        *max = int32_t(high);
    }
    return 0;
}

// Returns 0 when nothing matches, as it does for a text whose value is 0.
int32_t get_enum_const(const DdDomain *domain, const char *text, const char *allowed)
{
    if (!is_values_domain(domain) || !text)
        return 0;
    const DdEnumLang *lang = get_enum_def(domain, user_info.language);
    if (!lang)
        return 0;

    // Set text is split at each '/'; each part adds the bits of the first text it starts, case
    // sensitive, and empty or unknown parts add nothing. With the texts above, "Re/Gr" gives 5.
    if (domain->type == DDT_SET) {
        int32_t bits = 0;
        std::string all(text);
        for (size_t start = 0; start <= all.size();) {
            size_t end = std::min(all.find('/', start), all.size());
            std::string part = all.substr(start, end - start);
            for (int k = 0; !part.empty() && k < lang->count; ++k)
                if (starts_with(lang->values[k].text, part)) {
                    bits |= lang->values[k].value;
                    break;
                }
            start = end + 1;
        }
        return bits;
    }

    // allowed lists permitted values as single bytes, so a value below 0 or above 255 never
    // matches it; a null or empty list allows every value.
    auto allows = [allowed](int32_t v) {
        if (!allowed || !*allowed)
            return true;
        for (const char *c = allowed; *c; ++c)
            if (static_cast<unsigned char>(*c) == v)
                return true;
        return false;
    };
    // First with case as given, then ignoring case. Within a pass an exact text wins, otherwise
    // the first entry where either text starts the other; an empty text therefore picks the first
    // allowed entry.
    for (int pass = 0; pass < 2; ++pass) {
        std::string given = pass ? lowered(text) : std::string(text);
        int prefix = -1;
        for (int k = 0; k < lang->count; ++k) {
            if (!allows(lang->values[k].value))
                continue;
            std::string t = pass ? lowered(lang->values[k].text) : std::string(lang->values[k].text);
            if (t == given)
                return lang->values[k].value;
            if (prefix < 0 && (starts_with(t, given) || starts_with(given, t)))
                prefix = k;
        }
        if (prefix >= 0)
            return lang->values[prefix].value;
    }
    // Last resort: the text may start any word of a value's text, and the earliest such position
    // wins, ties going to the earlier entry. "blue" misses "Dark Blue" in the first pass and finds
    // it at 5 in the second.
    for (int pass = 0; pass < 2; ++pass) {
        std::string given = pass ? lowered(text) : std::string(text);
        int best = -1;
        long best_at = LONG_MAX;
        for (int k = 0; k < lang->count; ++k) {
            if (!allows(lang->values[k].value))
                continue;
            std::string t = pass ? lowered(lang->values[k].text) : std::string(lang->values[k].text);
            long at = word_position(t, given);
            if (at >= 0 && at < best_at) {
                best = k;
                best_at = at;
            }
        }
        if (best >= 0)
            return lang->values[best].value;
    }
    return 0;
}

// ---- Column lists ---------------------------------------------------------------------------------

int get_nr_columns(DdColumn *const *list)
{
    // A null list has 0 columns.
    int n = 0;
    while (list && list[n])
        ++n;
    return n;
}

// Composites are expanded to their plain columns and not-stored columns dropped, in list order.
DdColumn **list_all_columns(DdColumn **out, DdColumn *const *columns)
{
    std::vector<DdColumn *> plain;
    for (int i = 0; columns && columns[i]; ++i)
        plain_of(columns[i], plain, 0);
    return hand_out(plain, out);
}

DdColumn **list_column_columns(const DdColumn *column, DdColumn **out)
{
    std::vector<DdColumn *> plain;
    if (column)
        plain_of(column, plain, 0);
    return hand_out(plain, out);
}

DdColumn **list_index_columns(const DdTable *table, int number, DdColumn **out)
{
    // An unknown index returns nullptr and leaves out untouched.
    const DdIndex *index = key_desc(table, number);
    return index ? list_all_columns(out, index->columns) : nullptr;
}

DdColumn **sort_columns_by_offset(const DdTable *table, DdColumn **out)
{
    std::vector<DdColumn *> columns;
    // Only stored plain columns of the table itself; composites are skipped, not expanded.
    for (int i = 0; table && i < table->column_count; ++i) {
        DdColumn *c = &table->columns[i];
        if (c->type != DDT_COMPOSITE && !(c->flags & COL_NOT_STORED))
            columns.push_back(c);
    }
    // Stable, so columns sharing an offset keep table order.
    std::stable_sort(columns.begin(), columns.end(),
                     [](const DdColumn *a, const DdColumn *b) { return a->offset < b->offset; });
    return hand_out(columns, out);
}
