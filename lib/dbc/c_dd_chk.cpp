// Domain checks of row images against the dictionary: each value is read
// from the portable row image by its column type and held against its
// domain. Integers and reals are tested for filling, range and digits;
// strings for filling, range, forbidden and allowed characters and case,
// byte by byte for single-byte strings and character by character for
// multibyte ones.
#include "dbc_dd_chk.h"

#include "al_byteorder.h"
#include "al_env.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "dbc_print.h"
#include "dd.h"
#include "iso8859f.h"
#include "kss.h"
#include "yy_expr.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The checks are reached through vdb_dd_check for a whole row and vdb_dd_check_column for one
// column. Both return 1 at once when user_info.domaincheck is 0, and otherwise run check_column,
// which descends into composite children and steps through array elements. check_element decodes
// each element by type and passes it to the typed checker, which returns a DOMA_ kind. The first
// failing element writes its text into the one static message buffer, which vdb_dd_message
// returns; the next failure overwrites it. vdb_domain_check makes the same walk without the
// user_info gate and without logging, and returns only the failing column's name.
constexpr const char *ERROR_NAMES[] = {"No domain errors", "FILL", "RANG", "ILCH", "LECH", "CONV:u", "CONV:l", "DIGV"};

// Room of the message: a column name, a kind and a string of the longest row.
char message[DD_MAX_ROW + 128];

constexpr int MAX_DIGITS = 15;  // highest power of ten a digit limit reaches
constexpr double POWERS[MAX_DIGITS + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The COL_F flag marks a column that must be filled; an empty value of such a column gives
// DOMA_FILL.
bool mandatory(const DdColumn *column) { return (column->flags & COL_F) != 0; }

YyHandle range_of(const DdColumn *column)
{
    const DdDomain *d = column->domain;
    // The domain's range pointer is used as the expression handle passed to yy_b_express; a
    // missing domain or range means no range check.
    return d != nullptr && d->range != nullptr ? reinterpret_cast<YyHandle>(d->range) : YY_HANDLE_NONE;
}

bool is_integer_type(int type) { return type == DDT_BYTE || type == DDT_SHORT || type == DDT_LONG || type == DDT_ENUM; }
bool is_real_type(int type) { return type == DDT_FLOAT || type == DDT_DOUBLE; }
bool is_string_type(int type) { return type == DDT_STRING || type == DDT_MSTRING; }

int domain_length(const DdColumn *column) { return dbc_element_length(column); }

// The string value of a column, cut at the domain's length and at a zero byte.
std::string cut_value(const DdColumn *column, const char *text)
{
    // For a domain length 5 and text "AB" followed by a zero byte, the value is "AB".
    size_t n = 0;
    size_t length = size_t(domain_length(column));
    while (n < length && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

// Blanks over the whole length; a zero byte before the first other
// character makes the value not empty.
bool blank_over_length(const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] != ' ')
            return false;
    return true;
}

std::vector<KssChar> wide_of(const char *text, size_t bytes)
{
    // Room for one wide character per byte plus one. When the conversion reports no characters or
    // fails, the vector is empty: an empty allowed set then restricts nothing, and an empty value
    // passes the character checks.
    std::vector<KssChar> wide(bytes + 1);
    int n = KSSmbs_n2wcs_n(wide.data(), text, bytes, wide.size());
    wide.resize(n > 0 ? size_t(n) : 0);
    return wide;
}

template <typename Char> bool contains(const std::vector<Char> &set, Char c)
{
    for (Char s : set)
        if (s == c)
            return true;
    return false;
}

// The low byte of the domain's value0 picks the case rule: 'u' forbids lower case, any other
// non-zero byte forbids upper case, and 0 means no case rule.
int case_letter(const DdColumn *column) { return column->domain != nullptr ? column->domain->value0 & 0xff : 0; }

// Filling and range of a string value: its kind, or -1 when the character
// checks decide; value is the string cut at the domain's length.
int string_prelude(const DdColumn *column, const char *text, std::string &value)
{
    size_t length = size_t(domain_length(column));
    // A value of only blanks over the domain length counts as empty, so range and character checks
    // are not run on it.
    if (blank_over_length(text, length))
        return mandatory(column) ? DOMA_FILL : DOMA_OK;
    value = cut_value(column, text);
    YyHandle range = range_of(column);
    if (range != YY_HANDLE_NONE && !yy_b_express(range, YY_KIND_STRING, value.c_str()))
        return DOMA_RANG;
    return -1;
}

// Forbidden, allowed and case checks over whole characters.
template <typename Char, typename IsLower, typename IsUpper>
int character_checks(const DdColumn *column, const std::vector<Char> &chars, const std::vector<Char> &allowed,
                     const std::vector<Char> &forbidden, IsLower is_lower, IsUpper is_upper)
{
    // Forbidden characters are checked first, then the allowed set, in which a blank always
    // passes, and the case rule last; the first rule broken gives the kind.
    for (Char c : chars)
        if (contains(forbidden, c))
            return DOMA_ILCH;
    if (!allowed.empty())
        for (Char c : chars)
            if (c != ' ' && !contains(allowed, c))
                return DOMA_LECH;
    int letter = case_letter(column);
    for (Char c : chars) {
        if (letter == 'u' && is_lower(c))
            return DOMA_CONV_U;
        if (letter != 0 && letter != 'u' && is_upper(c))
            return DOMA_CONV_L;
    }
    return DOMA_OK;
}

// The error kind of the element at p.
int check_element(const DdColumn *column, const unsigned char *p)
{
    // Bytes and enums are read as one unsigned byte, and shorts and longs as big-endian. Column
    // types with no branch here always pass.
    switch (column->type) {
    case DDT_BYTE:
    case DDT_ENUM:
        return vdb_dd_check_integer(column, p[0]);
    case DDT_SHORT:
        return vdb_dd_check_integer(column, be_get_s16(p));
    case DDT_LONG:
        return vdb_dd_check_integer(column, be_get_s32(p));
    case DDT_FLOAT:
        return vdb_dd_check_real(column, float_out(p));
    case DDT_DOUBLE:
        return vdb_dd_check_real(column, double_out(p));
    case DDT_STRING:
        return vdb_dd_check_str(column, reinterpret_cast<const char *>(p));
    case DDT_MSTRING:
        return vdb_dd_check_mbstr(column, reinterpret_cast<const char *>(p));
    default:
        return DOMA_OK;
    }
}

void set_message(const DdColumn *column, int kind, const unsigned char *p)
{
    const char *name = vdb_dd_error_name(kind);
    if (is_integer_type(column->type)) {
        int32_t v = column->type == DDT_SHORT  ? be_get_s16(p)
                    : column->type == DDT_LONG ? be_get_s32(p)
                                               : int32_t(p[0]);
        std::snprintf(message, sizeof message, "%s not according to %s (value %d)", column->name, name, int(v));
    } else if (is_real_type(column->type)) {
        double v = column->type == DDT_FLOAT ? double(float_out(p)) : double_out(p);
        std::snprintf(message, sizeof message, "%s not according to %s (value %f)", column->name, name, v);
    } else {
        // A string is printed with at most the domain length in bytes, since it need not end in a
        // zero byte.
        std::snprintf(message, sizeof message, "%s not according to %s (value '%.*s')", column->name, name,
                      domain_length(column), reinterpret_cast<const char *>(p));
    }
}

// The first failing column of the table, its message set; nullptr when
// every column passes. log: each failing composite child is logged too.
const DdColumn *first_failure(const DdTable *table, const unsigned char *row, bool log);

// 1 pass, 0 fail (message set).
int check_column(const DdColumn *column, const unsigned char *row, bool log)
{
    // A composite passes only if every child passes, and it stops at the first failing child. With
    // log set, that child's message is logged at each composite level, and the outer caller logs
    // the same text again.
    if (column->type == DDT_COMPOSITE) {
        int pass = 1;
        for (DdColumn *const *c = column->children; c != nullptr && *c != nullptr; ++c)
            if (check_column(*c, row, log) == 0) {
                if (log)
                    log_mesg(__FILE_NAME__, __LINE__, "Check dd", 0, "%s\n", message);
                pass = 0;
                break;
            }
        return pass;
    }
    if (column->domain == nullptr)
        return 1;
    // Array elements lie one domain length apart: with offset 10, length 4 and depth 3 they are
    // read at 10, 14 and 18.
    int count = (column->flags & COL_ARRAY) ? column->depth : 1;
    int step = domain_length(column);
    for (int i = 0; i < count; ++i) {
        const unsigned char *p = row + column->offset + size_t(i) * size_t(step);
        int kind = check_element(column, p);
        if (kind != DOMA_OK) {
            set_message(column, kind, p);
            return 0;
        }
    }
    return 1;
}

const DdColumn *first_failure(const DdTable *table, const unsigned char *row, bool log)
{
    for (int i = 0; i < table->column_count; ++i)
        if (check_column(&table->columns[i], row, log) == 0)
            return &table->columns[i];
    return nullptr;
}

}  // namespace

// Kinds outside 0 to DOMA_DIGV give "?".
const char *vdb_dd_error_name(int kind) { return kind >= 0 && kind <= DOMA_DIGV ? ERROR_NAMES[kind] : "?"; }

const char *vdb_dd_message() { return message; }

// The domain's attributes are consecutive zero-terminated strings. Five are taken in turn, and all
// are "" when there is no domain or attribute text; index 0 is the allowed set and index 1 the
// forbidden set.
void extract_dom_attributes(const DdDomain *domain, const char *texts[5])
{
    const char *p = domain != nullptr ? domain->attributes : nullptr;
    for (int i = 0; i < 5; ++i) {
        texts[i] = p != nullptr ? p : "";
        if (p != nullptr)
            p += std::strlen(p) + 1;
    }
}

int vdb_dd_check_integer(const DdColumn *column, int32_t value)
{
    // Zero counts as an empty integer, so it is only an error for a mandatory column and is never
    // range-checked.
    if (value == 0)
        return mandatory(column) ? DOMA_FILL : DOMA_OK;
    YyHandle range = range_of(column);
    if (range != YY_HANDLE_NONE && !yy_b_express(range, YY_KIND_LONG, value))
        return DOMA_RANG;
    return DOMA_OK;
}

int vdb_dd_check_real(const DdColumn *column, double value)
{
    YyHandle range = range_of(column);
    int digits = column->domain != nullptr ? column->domain->digv : 0;
    // Without a range, a digit limit or a fill rule there is nothing to check.
    if (range == YY_HANDLE_NONE && digits == 0 && !mandatory(column))
        return DOMA_OK;
    if (value == 0.0)
        return mandatory(column) ? DOMA_FILL : DOMA_OK;
    if (range != YY_HANDLE_NONE && !yy_b_express(range, YY_KIND_DOUBLE, value))
        return DOMA_RANG;
    // A limit beyond the table's last power is held at 10 to the 15.
    if (digits > 0 && value >= POWERS[digits < MAX_DIGITS ? digits : MAX_DIGITS])
        return DOMA_DIGV;
    return DOMA_OK;
}

int vdb_dd_check_str(const DdColumn *column, const char *text)
{
    std::string value;
    int kind = string_prelude(column, text, value);
    if (kind >= 0)
        return kind;
    const char *attributes[5];
    extract_dom_attributes(column->domain, attributes);
    // Copies the bytes as unsigned so they compare with the iso_ case tests as character codes.
    auto bytes = [](const char *t, size_t n) {
        return std::vector<unsigned char>(reinterpret_cast<const unsigned char *>(t),
                                          reinterpret_cast<const unsigned char *>(t) + n);
    };
    return character_checks(column, bytes(value.data(), value.size()),
                            bytes(attributes[0], std::strlen(attributes[0])),
                            bytes(attributes[1], std::strlen(attributes[1])), iso_islower, iso_isupper);
}

int vdb_dd_check_mbstr(const DdColumn *column, const char *text)
{
    std::string value;
    int kind = string_prelude(column, text, value);
    if (kind >= 0)
        return kind;
    const char *attributes[5];
    extract_dom_attributes(column->domain, attributes);
    return character_checks(column, wide_of(value.data(), value.size()),
                            wide_of(attributes[0], std::strlen(attributes[0])),
                            wide_of(attributes[1], std::strlen(attributes[1])), KSSwc_islower, KSSwc_isupper);
}

int vdb_dd_check_column(const DdColumn *column, const unsigned char *row)
{
    if (user_info.domaincheck == 0)
        return 1;
    if (check_column(column, row, true) == 1)
        return 1;
    log_mesg(__FILE_NAME__, __LINE__, "Check dd", 0, "%s\n", message);
    return 0;
}

int vdb_dd_check(const DdTable *table, const unsigned char *row)
{
    if (user_info.domaincheck == 0)
        return 1;
    if (first_failure(table, row, true) == nullptr)
        return 1;
    log_mesg(__FILE_NAME__, __LINE__, "Check dd", 0, "%s\n", message);
    return 0;
}

const char *vdb_domain_check(const DdTable *table, const unsigned char *row)
{
    const DdColumn *failed = first_failure(table, row, false);
    return failed != nullptr ? failed->name : nullptr;
}

// Tells whether a check could reject a filled value: the fill flag does not count. Integers count
// only a range, reals a range or digit limit, and strings a range, case rule, allowed set or
// forbidden set; other types never.
int vdb_dd_column_has_domain_constraints(const DdColumn *column)
{
    const DdDomain *d = column->domain;
    if (d == nullptr)
        return 0;
    bool range = d->range != nullptr;
    if (is_integer_type(column->type))
        return range;
    if (is_real_type(column->type))
        return range || d->digv != 0;
    if (is_string_type(column->type)) {
        const char *attributes[5];
        extract_dom_attributes(d, attributes);
        return range || case_letter(column) != 0 || *attributes[0] != '\0' || *attributes[1] != '\0';
    }
    return 0;
}
