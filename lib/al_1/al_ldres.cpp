// Resources: registration of resource tables with their defaults, the
// conversion of text into typed program variables, resource files with
// program-class lines, run-time update commands, reading values back as
// text, and the message table of the base library with its per-language
// text file.
#include "al_ldres.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_float.h"
#include "al_log.h"
#include "al_strm.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Line length limit handed to al_read_line, both for resource files and for the message file.
constexpr size_t MAX_RES_LINE = 1024;
constexpr int UNDEFINED_STEP = 32;
// Bit of DEBUG_LEVEL that turns on the stderr traces of this file, tested through debug().
constexpr int DEBUG_RES = 0x800;
constexpr const char *MASKED = "********";

// Registered tables in order of registration; every lookup walks them in this order, so the first
// table that defines a name wins. al_load_specified_res swaps in a single table for the time of
// one file and puts the registration back afterwards.
AlResource *tables[AL_MAX_RES_TABLES];
int n_tables;

// Resources met in files that no registered table defines. They live in
// blocks of UNDEFINED_STEP records so that a record handed out stays where
// it is when more are added.
struct UndefinedBlock {
    AlResource res[UNDEFINED_STEP];
    char *value[UNDEFINED_STEP];
    UndefinedBlock *next;
};
// Head and tail of the chain of blocks; new records are only ever added to the tail block.
UndefinedBlock *undefined_first;
UndefinedBlock *undefined_last;
// Counts the records used in the tail block only; starting at UNDEFINED_STEP makes the first
// new_undefined call allocate the first block.
int undefined_in_last = UNDEFINED_STEP;
// Set by al_load_specified_res and tested by al_setres_by_name, so only names read from a resource
// file can create undefined records.
bool undefined_allowed;   // only while a resource file is read

bool debug(int bit) { return (DEBUG_LEVEL & bit) != 0; }

// A reserved slot has no name yet but does not end its table.
bool at_end(const AlResource *res)
{
    // Every table must end with a record that has a null or empty name and no RES_RESERVED flag;
    // find_in, al_add_resources, al_addres_reserved and al_dump_res all walk a table until they
    // reach it.
    return !(res->flags & RES_RESERVED) && (res->name == nullptr || res->name[0] == '\0');
}

// The handler bit is masked off, so the type comparisons in this file never depend on whether a
// record has a handler.
uint32_t plain_type(uint32_t flags) { return flags & RES_TYPE & ~RES_HANDLER; }

// Only these types take the bitwise '+' and '-' operators in al_updres_by_res.
bool is_integer(uint32_t type) { return type == RES_SHORT || type == RES_INT || type == RES_LONG; }

// The variable that overrides or receives a resource: the record's own name
// for it, else the resource name in upper case; "" when there is none.
std::string variable_name(const AlResource *res)
{
    if (res->envname != nullptr)
        return res->envname;
    // With no envname, a resource "tmp_dir" gives the variable "TMP_DIR".
    std::string name = res->name;
    for (char &c : name)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Matches the whole of text against word without regard to case; only text is folded, so word must
// already be in lower case. "YES" matches "yes", "yess" does not.
bool same_lower(const char *text, const char *word)
{
    for (; *text && *word; ++text, ++word)
        if (std::tolower(static_cast<unsigned char>(*text)) != *word)
            return false;
    return *text == '\0' && *word == '\0';
}

// "yes"/"true" and "no"/"false" for numbers and characters.
const char *yes_no(const AlResource *res, const char *text)
{
    uint32_t type = plain_type(res->flags);
    // Type 0 and every type from RES_TEXT upwards keep their text unchanged; the test relies on
    // the numeric order of the type constants.
    if (type == 0 || type >= RES_TEXT)
        return text;
    // The results are static strings, so the caller's pointer changes; setres therefore decides
    // whether the text is the default before calling this.
    if (same_lower(text, "yes") || same_lower(text, "true"))
        return "1";
    if (same_lower(text, "no") || same_lower(text, "false"))
        return "0";
    return text;
}

// A password must not reach a trace even when every resource is traced.
bool is_secret(const AlResource *res)
{
    return (res->flags & RES_SECRET) || std::strcmp(res->name, "passwd") == 0;
}

// Appends the decoded form of text to out: "^X" gives a control character, a backslash gives a
// letter escape, a numeric byte or the next character as it is, and every other byte is copied.
void decode_into(std::string &out, const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    auto digit_value = [](unsigned char c, int base) -> int {
        // A non-digit maps to 99, which is above every base used here, so the lambda returns -1
        // for it.
        int v = std::isdigit(c) ? c - '0' : std::isxdigit(c) ? std::tolower(c) - 'a' + 10 : 99;
        return v < base ? v : -1;
    };
    // Reads at most max_digits further digits after any already counted in value, stops at the
    // first non-digit and keeps only the low eight bits. "\0777" gives octal 777, which is 511,
    // stored as 255.
    auto number = [&](int base, int max_digits, unsigned value) {
        for (int i = 0; i < max_digits; ++i) {
            int v = digit_value(*p, base);
            if (v < 0)
                break;
            value = value * unsigned(base) + unsigned(v);
            ++p;
        }
        out += char(value & 0xff);
    };
    while (*p) {
        unsigned char c = *p;
        if (c == 155) {
            // A four-byte KSS character is never decoded; a sequence cut off
            // by the end of the text ends with it.
            for (int i = 0; i < 4 && *p; ++i)
                out += char(*p++);
            continue;
        }
        if (c == '^') {
            if (p[1] == '\0') {
                out += '^';
                ++p;
            } else {
                // "^A" becomes 'A' & 0x1f, which is 1; a caret at the very end of the text is kept
                // as a plain caret.
                out += char(p[1] & 0x1f);
                p += 2;
            }
            continue;
        }
        if (c != '\\') {
            out += char(c);
            ++p;
            continue;
        }
        c = *++p;
        // A backslash that ends the text is dropped.
        if (c == '\0')
            break;
        ++p;
        // The letter escapes ignore case, so "\N" is a newline like "\n".
        switch (std::tolower(c)) {
        case 'b': out += '\b'; continue;
        case 'e': out += '\033'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 's': out += ' '; continue;
        case 't': out += '\t'; continue;
        case 'v': out += '\v'; continue;
        default: break;
        }
        // "\0x" takes up to two hex digits; "\0x" with no digit after it gives a byte 0.
        if (c == '0' && (*p == 'x' || *p == 'X')) {
            ++p;
            number(16, 2, 0);
        } else if (c == '0') {
            // "\0" takes up to three octal digits, so "\012" gives 10.
            number(8, 3, 0);
        } else if (c >= '1' && c <= '9') {
            // The first decimal digit is already part of the value and up to two more follow:
            // "\65" gives 65, "\123" gives 123, and "\300" gives 300 & 0xff, which is 44.
            number(10, 2, unsigned(c - '0'));
        } else {
            out += char(c);  // "\\", "\^" and any other escaped character
        }
    }
}

// Copies at most size - 1 bytes and always terminates when size is above zero; a size of 0 leaves
// to untouched.
void copy_bounded(char *to, size_t size, const char *from)
{
    if (size == 0)
        return;
    size_t length = std::strlen(from);
    if (length >= size)
        length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Going through memcpy means the destination needs no particular alignment for T.
template <typename T> void store(void *dest, T value) { std::memcpy(dest, &value, sizeof value); }

template <typename T> T load(const void *dest)
{
    T value;
    std::memcpy(&value, dest, sizeof value);
    return value;
}

// Puts "NAME=text" into the environment, with the name from variable_name; a record with no
// variable name is left out and counts as a success.
int export_value(AlResource *res, const char *text)
{
    std::string name = variable_name(res);
    if (name.empty())
        return 0;
    // One byte for the '=' and one for the terminating null.
    size_t size = name.size() + std::strlen(text) + 2;
    auto *entry = static_cast<char *>(mal_allocater(long(size), 50));
    if (entry == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "resource", 0, "No memory");
        return -1;
    }
    std::snprintf(entry, size, "%s=%s", name.c_str(), text);
    if (vorn_putenv(entry) != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "resource", 0, "Variable %s could not be added to environment",
                 name.c_str());
        return -1;
    }
    // A value exported while the record still holds its default marks it RES_EXPORTED, and setres
    // then skips the environment override, since that variable now holds the program's own value.
    if (!(res->flags & RES_CHANGED))
        res->flags |= RES_EXPORTED;
    return 0;
}

// Stores text into res->dest according to the record's type and returns 0, or -1 after logging
// AL_BADRESTYPE for an unknown type or a RES_TEXT record whose size is not positive.
int convert(AlResource *res, const char *text)
{
    uint32_t type = plain_type(res->flags);
    bool verbatim = (res->flags & RES_VERBATIM) != 0;
    switch (type) {
    case RES_CHAR: {
        std::string decoded;
        if (verbatim)
            decoded = text;
        else
            decode_into(decoded, text);
        // A character resource takes the first decoded byte, and '\0' for empty text.
        store<char>(res->dest, decoded.empty() ? '\0' : decoded[0]);
        return 0;
    }
    case RES_SHORT:
        store<int16_t>(res->dest, int16_t(ascii_to_long(text, res->flags)));
        return 0;
    case RES_INT:
    // RES_INT and RES_LONG are both stored as 32 bits, so the long from ascii_to_long is cut down
    // to that width.
    case RES_LONG:
        store<int32_t>(res->dest, int32_t(ascii_to_long(text, res->flags)));
        return 0;
    case RES_FLOAT:
        store<float>(res->dest, float(vorn_atof(text)));
        return 0;
    case RES_DOUBLE:
        store<double>(res->dest, vorn_atof(text));
        return 0;
    case RES_TEXT: {
        if (res->size <= 0)
            break;
        std::string decoded;
        if (verbatim)
            decoded = text;
        else
            decode_into(decoded, text);
        // Text is decoded first, unless RES_VERBATIM is set, and then cut to fit res->size bytes
        // including the terminator.
        copy_bounded(static_cast<char *>(res->dest), size_t(res->size), decoded.c_str());
        return 0;
    }
    case RES_STRING: {
        // String resources take the text without decoding; the new copy is stored before the old
        // one is freed, so dest must start as null or as memory from the mal allocator.
        char *copy = mal_strsave(text, 18);
        if (copy == nullptr)
            return -1;
        char *old = load<char *>(res->dest);
        store<char *>(res->dest, copy);
        if (old != nullptr)
            mal_free(old);
        return 0;
    }
    case RES_BYTE:
        // A byte is always read in base 10, whatever the RES_OCTAL or RES_HEX flags say.
        store<int8_t>(res->dest, int8_t(ascii_to_long(text, 0)));
        return 0;
    default:
        break;
    }
    log_mesg(__FILE_NAME__, __LINE__, "resource", 0, AL_BADRESTYPE, res->name);
    return -1;
}

// Sets one resource from text. A non-empty environment variable can replace the text first, the
// handler or convert then stores the value, and RES_EXPORT then publishes it.
int setres(AlResource *res, const char *text, int use_handler, bool environment)
{
    if (res == nullptr || text == nullptr)
        return -1;
    std::string override_text;
    // The environment overrides only records flagged RES_ENV that have not exported their own
    // value, and only when the caller asks for it; al_updres_by_res passes false.
    if (environment && (res->flags & RES_ENV) && !(res->flags & RES_EXPORTED)) {
        std::string name = variable_name(res);
        const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr && *value != '\0') {
            // The override is kept in a local string so that text stays valid up to the end of the
            // call.
            override_text = value;
            text = override_text.c_str();
        }
    }
    // Only the very pointer res->def counts as the default; equal text from a file, or an
    // environment override of the default, sets RES_CHANGED.
    bool is_default = text == res->def;
    text = yes_no(res, text);
    if (debug(DEBUG_RES))
        std::fprintf(stderr, "Setting resource '%s' to '%s'\n", res->name, is_secret(res) ? MASKED : text);
    if (!is_default)
        res->flags |= RES_CHANGED;
    int result;
    if (use_handler && (res->flags & RES_HANDLER) && res->handler != nullptr)
        result = res->handler(res, text) < 0 ? -1 : 0;
    else
        result = convert(res, text);
    if (result == 0 && (res->flags & RES_EXPORT))
        result = export_value(res, text);
    return result;
}

// Adds a RES_STRING record for a name that no table defines; its dest is the value slot beside it
// in the same block, so records and values never move.
AlResource *new_undefined(const char *name)
{
    if (undefined_in_last == UNDEFINED_STEP) {
        auto *block = static_cast<UndefinedBlock *>(mal_allocater(sizeof(UndefinedBlock), 33));
        if (block == nullptr)
            return nullptr;
        if (undefined_last)
            undefined_last->next = block;
        else
            undefined_first = block;
        undefined_last = block;
        undefined_in_last = 0;
    }
    char *copy = mal_strsave(name, 1);
    // If the name cannot be copied, a newly allocated block stays in the chain with none of its
    // records used.
    if (copy == nullptr)
        return nullptr;
    int i = undefined_in_last++;
    AlResource *res = &undefined_last->res[i];
    *res = AlResource{copy, &undefined_last->value[i], RES_STRING, 0, nullptr, nullptr, "", nullptr};
    if (debug(DEBUG_RES))
        std::fprintf(stderr, "Inserted undefined resource '%s'\n", name);
    return res;
}

// Reserved slots never match. By name the comparison is exact; by environment only RES_ENV records
// take part, compared with their variable name exactly as written, so "TMP_DIR" matches and
// "tmp_dir" does not.
bool name_matches(const AlResource *res, const char *name, int by_environment)
{
    if (res->flags & RES_RESERVED)
        return false;
    if (!by_environment)
        return std::strcmp(res->name, name) == 0;
    if (!(res->flags & RES_ENV))
        return false;
    std::string variable = variable_name(res);
    return !variable.empty() && variable == name;
}

AlResource *find_in(AlResource *table, const char *name, int by_environment)
{
    // A null table is passed over without a search.
    for (AlResource *res = table; res && !at_end(res); ++res)
        if (name_matches(res, name, by_environment))
            return res;
    return nullptr;
}

AlResource *find_in_list(std::initializer_list<AlResource *> list, const char *name, int by_environment)
{
    // An empty list searches all registered tables and then the undefined records; a given list
    // searches only its own tables, in order, and no undefined records.
    if (list.size() == 0)
        return al_findres_by_name(name, by_environment);
    for (AlResource *table : list)
        if (AlResource *res = find_in(table, name, by_environment))
            return res;
    return nullptr;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Keeps the outcomes apart so that al_updreses_by_comstring logs only real failures as failed.
enum class Update { done, not_found, immutable, failed };

Update update_by_name(const char *name, const char *text, int op, int by_environment,
                      std::initializer_list<AlResource *> list)
{
    AlResource *res = find_in_list(list, name, by_environment);
    if (res == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "resource update", 0, "WARNING: Resource '%s' was not found (ignored)\n",
                 name);
        return Update::not_found;
    }
    // Only records made mutable by al_setres_mutfun can be changed at run time.
    if (!(res->flags & RES_MUTABLE)) {
        log_mesg(__FILE_NAME__, __LINE__, "resource update", 0,
                 "WARNING: Resource '%s' cannot be changed at run time (ignored)\n", name);
        return Update::immutable;
    }
    return al_updres_by_res(res, text, op, 1) == 0 ? Update::done : Update::failed;
}

// The kinds of printf conversions of a format, in order; "%%" counts as none.
std::string conversions(const char *format)
{
    // Records the conversion letter of each '%' and a '*' for each starred width or precision, so
    // "%-5d of %s%%" gives "ds" and "%*d" gives "*d"; length modifiers are skipped, so "%ld" also
    // gives "d".
    std::string kinds;
    for (const char *p = format; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0123456789.*hlLqjzt", *p)) {
            if (*p == '*')
                kinds += '*';
            ++p;
        }
        if (*p == '\0')
            break;
        kinds += *p;
    }
    return kinds;
}

// One entry of the message table: the name used in the language file, the address of the public
// message pointer, the built-in text, and the loaded text, which is owned by the entry.
struct AlMessage {
    const char *name;
    const char **text;
    const char *builtin;
    char *loaded;   // the text from the language file, or nullptr
};

} // namespace

namespace {

// Built-in texts of the message table.
constexpr const char *BUILTIN_RESNOTFND = "Resource '%s' not found\n";
constexpr const char *BUILTIN_BADRESTYPE = "Bad resource type for '%s'\n";
constexpr const char *BUILTIN_MAXRES = "Can't add more resources. Limit is %d arrays\n";
constexpr const char *BUILTIN_UNEXEOL = "Unexpected end of line at line %d in file %s\n";
constexpr const char *BUILTIN_VRCN = "resource n_vrc_path should be defined before vrc_path\n";
constexpr const char *BUILTIN_MAXVRC = "Too many or changed vrc_path entries, maximum %d according to n_vrc_path\n";
constexpr const char *BUILTIN_CANTOPEN = "Can't open %s: error %d\n";
constexpr const char *BUILTIN_BADSETNO = "Bad character set number at line %d of %s\n";
constexpr const char *BUILTIN_DISCARD = "Discarded invalid sequence at line %d of %s\n";
constexpr const char *BUILTIN_IDENTICAL = "Identical key: '%s'";
constexpr const char *BUILTIN_OVERLAP = "Overlapping key: '%s'";
constexpr const char *BUILTIN_UNEXPEOF = "Unexpected end of file at line %d in file %s";
constexpr const char *BUILTIN_EMPTYSTR = "Empty string at line %d in file %s";
constexpr const char *BUILTIN_UNKENT = "Unknown entry at line %d in file %s (%s)";

} // namespace

// The public message pointers start at the built-in texts; init_al_messages points them at loaded
// texts and builtin_messages sets them back.
const char *AL_RESNOTFND = BUILTIN_RESNOTFND;
const char *AL_BADRESTYPE = BUILTIN_BADRESTYPE;
const char *AL_MAXRES = BUILTIN_MAXRES;
const char *AL_UNEXEOL = BUILTIN_UNEXEOL;
const char *AL_VRCN = BUILTIN_VRCN;
const char *AL_MAXVRC = BUILTIN_MAXVRC;
const char *AL_CANTOPEN = BUILTIN_CANTOPEN;
const char *AL_BADSETNO = BUILTIN_BADSETNO;
const char *AL_DISCARD = BUILTIN_DISCARD;
const char *AL_IDENTICAL = BUILTIN_IDENTICAL;
const char *AL_OVERLAP = BUILTIN_OVERLAP;
const char *AL_UNEXPEOF = BUILTIN_UNEXPEOF;
const char *AL_EMPTYSTR = BUILTIN_EMPTYSTR;
const char *AL_UNKENT = BUILTIN_UNKENT;

namespace {

AlMessage al_messages[] = {
    {"AL_RESNOTFND", &AL_RESNOTFND, BUILTIN_RESNOTFND, nullptr},
    {"AL_BADRESTYPE", &AL_BADRESTYPE, BUILTIN_BADRESTYPE, nullptr},
    {"AL_MAXRES", &AL_MAXRES, BUILTIN_MAXRES, nullptr},
    {"AL_UNEXEOL", &AL_UNEXEOL, BUILTIN_UNEXEOL, nullptr},
    {"AL_VRCN", &AL_VRCN, BUILTIN_VRCN, nullptr},
    {"AL_MAXVRC", &AL_MAXVRC, BUILTIN_MAXVRC, nullptr},
    {"AL_CANTOPEN", &AL_CANTOPEN, BUILTIN_CANTOPEN, nullptr},
    {"AL_BADSETNO", &AL_BADSETNO, BUILTIN_BADSETNO, nullptr},
    {"AL_DISCARD", &AL_DISCARD, BUILTIN_DISCARD, nullptr},
    {"AL_IDENTICAL", &AL_IDENTICAL, BUILTIN_IDENTICAL, nullptr},
    {"AL_OVERLAP", &AL_OVERLAP, BUILTIN_OVERLAP, nullptr},
    {"AL_UNEXPEOF", &AL_UNEXPEOF, BUILTIN_UNEXPEOF, nullptr},
    {"AL_EMPTYSTR", &AL_EMPTYSTR, BUILTIN_EMPTYSTR, nullptr},
    {"AL_UNKENT", &AL_UNKENT, BUILTIN_UNKENT, nullptr},
};

// Holds the character code of the loaded language, after 0 to 9 have been mapped to '0' to '9'.
int messages_language = -1;   // -1: the built-in texts

// Each public pointer is set back to its built-in text before the loaded copy is freed, so no
// pointer is left on freed memory.
void builtin_messages()
{
    for (AlMessage &m : al_messages) {
        *m.text = m.builtin;
        if (m.loaded != nullptr)
            mal_free(m.loaded);
        m.loaded = nullptr;
    }
}

} // namespace

// A table given a second time is accepted with 0 and its defaults are not applied again; at the
// limit the table is refused and AL_MAXRES is logged.
int al_add_resources(AlResource *table)
{
    if (table == nullptr)
        return -1;
    for (int i = 0; i < n_tables; ++i)
        if (tables[i] == table)
            return 0;
    if (n_tables == AL_MAX_RES_TABLES) {
        log_mesg(__FILE_NAME__, __LINE__, "resource", 0, AL_MAXRES, AL_MAX_RES_TABLES);
        return -1;
    }
    // The table is registered before its defaults are set, so lookups made while they are set
    // already find it.
    tables[n_tables++] = table;
    for (AlResource *res = table; !at_end(res); ++res)
        if (!(res->flags & (RES_RESERVED | RES_CHANGED)) && res->def != nullptr)
            setres(res, res->def, 1, true);
    return 0;
}

int al_setres(AlResource *res, const char *text, int use_handler) { return setres(res, text, use_handler, true); }

int al_setres_by_name(const char *name, const char *text, int use_handler)
{
    if (name == nullptr || *name == '\0')
        return -1;
    AlResource *res = al_findres_by_name(name, 0);
    // An unknown name becomes a new undefined record only while a resource file is being read.
    if (res == nullptr && undefined_allowed)
        res = new_undefined(name);
    if (res == nullptr)
        return -1;
    return al_setres(res, text, use_handler);
}

AlResource *al_findres_by_name(const char *name, int by_environment)
{
    if (name == nullptr)
        return nullptr;
    for (int i = 0; i < n_tables; ++i)
        if (AlResource *res = find_in(tables[i], name, by_environment))
            return res;
    for (UndefinedBlock *block = undefined_first; block; block = block->next) {
        // Only the tail block is partly used; every earlier block is full.
        int count = block == undefined_last ? undefined_in_last : UNDEFINED_STEP;
        for (int i = 0; i < count; ++i)
            if (name_matches(&block->res[i], name, by_environment))
                return &block->res[i];
    }
    return nullptr;
}

// Writes the current value as text into out and returns 1, or -1 for an unknown name, a null out,
// a zero size or an unknown type. Floats print with "%f", so 2.5 gives "2.500000", and a byte
// prints as a character, not as a number.
int al_getres_by_name(const char *name, char *out, size_t size)
{
    const AlResource *res = al_findres_by_name(name, 0);
    if (res == nullptr || out == nullptr || size == 0)
        return -1;
    switch (plain_type(res->flags)) {
    case RES_CHAR:
        std::snprintf(out, size, "%c", load<char>(res->dest));
        return 1;
    case RES_SHORT:
        std::snprintf(out, size, "%d", int(load<int16_t>(res->dest)));
        return 1;
    case RES_INT:
    case RES_LONG:
        std::snprintf(out, size, "%d", int(load<int32_t>(res->dest)));
        return 1;
    case RES_FLOAT:
        std::snprintf(out, size, "%f", double(load<float>(res->dest)));
        return 1;
    case RES_DOUBLE:
        std::snprintf(out, size, "%f", load<double>(res->dest));
        return 1;
    case RES_TEXT:
        copy_bounded(out, size, static_cast<const char *>(res->dest));
        return 1;
    case RES_STRING: {
        const char *text = load<char *>(res->dest);
        copy_bounded(out, size, text ? text : "");
        return 1;
    }
    case RES_BYTE:
        std::snprintf(out, size, "%c", char(load<int8_t>(res->dest)));
        return 1;
    default:
        return -1;
    }
}

int al_loadres(const char *file) { return al_load_specified_res(file, nullptr); }

// Reads "key: value" lines, where the key may carry a program class in front of '.' or '*', and
// returns the number of values that were set. A file name that starts with '@' is opened as a path
// with sopen; any other name goes to open_vse_file.
int al_load_specified_res(const char *file, AlResource *table)
{
    const char *progname = BasePrognameGet();
    if (progname == nullptr || *progname == '\0') {
        log_mesg(__FILE_NAME__, __LINE__, "user", 0, "Program error: progname unknown");
        return -1;
    }
    if (file == nullptr)
        return -1;
    Stream *stream = file[0] == '@' ? sopen(file + 1, "rt") : open_vse_file("%s", file);
    if (stream == nullptr)
        return -1;
    // The class cannot be longer than the program name, since cvt_class_name only drops
    // characters.
    std::vector<char> program_class(std::strlen(progname) + 1);
    cvt_class_name(program_class.data(), progname);
    if (debug(DEBUG_RES))
        std::fprintf(stderr, "Loading resource file %s (class = %s)\n", file, program_class.data());

    // A file read for one table sees that table alone; the registration of
    // the others comes back afterwards.
    AlResource *saved_tables[AL_MAX_RES_TABLES];
    int saved_count = n_tables;
    std::memcpy(saved_tables, tables, sizeof tables);
    if (table != nullptr) {
        tables[0] = table;
        n_tables = 1;
    }
    // The flag is saved, not just cleared afterwards, so a nested read leaves the outer one's
    // setting in place.
    bool saved_allowed = undefined_allowed;
    undefined_allowed = true;

    int count = 0;
    int line_number = 0;
    std::string line;
    while (al_read_line(stream, line, MAX_RES_LINE)) {
        ++line_number;
        const char *p = line.c_str();
        while (is_white(*p))
            ++p;
        // Blank lines and lines that start with '!' or '#' are comments.
        if (*p == '\0' || *p == '!' || *p == '#')
            continue;
        // A leading '*' or '.' is dropped, so "*tmp_dir: x" is the same as "tmp_dir: x".
        if (*p == '*' || *p == '.')
            ++p;
        const char *colon = std::strchr(p, ':');
        if (colon == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, "resource", 0, "Missing ':' at line %d of %s\n", line_number, file);
            continue;
        }
        std::string key(p, size_t(colon - p));
        // Only the first '*' or '.' splits the key. With the program "Abc", whose class is "abc",
        // the line "ABC*tmp_dir: /x" sets tmp_dir, while "other.tmp_dir: /x" is skipped.
        size_t mark = key.find_first_of("*.");
        if (mark != std::string::npos) {
            std::string line_class = key.substr(0, mark);
            res_tolower(line_class.data());
            // With an empty program class, every line that carries a class is skipped.
            if (program_class[0] == '\0' || line_class != program_class.data()) {
                if (debug(DEBUG_RES))
                    std::fprintf(stderr, "Skip %s.%s\n", line_class.c_str(), key.c_str() + mark + 1);
                continue;
            }
            key.erase(0, mark + 1);
        }
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        const char *value = colon + 1;
        while (is_white(*value))
            ++value;
        std::string text = value;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.pop_back();
        // A key with nothing after its colon is logged as AL_UNEXEOL and not set.
        if (text.empty()) {
            log_mesg(__FILE_NAME__, __LINE__, "resource", 0, AL_UNEXEOL, line_number, file);
            continue;
        }
        if (al_setres_by_name(key.c_str(), text.c_str(), 1) == 0)
            ++count;
    }
    sclose(stream);
    undefined_allowed = saved_allowed;
    std::memcpy(tables, saved_tables, sizeof tables);
    n_tables = saved_count;
    return count;
}

// Runs commands of the form name, operator and value, separated by white space, such as "LEVEL=3
// FLAGS+0x10 NAME='a b'". Names are looked up by their variable names, and every command is tried
// even after an earlier one fails; the result is -1 if any of them failed.
int al_updreses_by_comstring(const char *command, AlResource *table)
{
    if (command == nullptr)
        return -1;
    if (debug(DEBUG_RES))
        std::fprintf(stderr, "Resource command '%s'\n", command);
    int result = 0;
    const char *p = command;
    for (;;) {
        while (is_white(*p))
            ++p;
        if (*p == '\0')
            break;
        const char *start = p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')
            ++p;
        std::string name(start, size_t(p - start));
        char op = '\0';
        // The operator is whatever character follows the name; al_updres_by_res acts only on '=',
        // '+' and '-'.
        if (*p != '\0' && !is_white(*p))
            op = *p++;
        std::string value;
        // A quote with no closing partner is not treated as a quote, so the value runs to the next
        // white space and keeps the quote.
        const char *close = (*p == '"' || *p == '\'') ? std::strchr(p + 1, *p) : nullptr;
        if (close != nullptr) {
            value.assign(p + 1, size_t(close - p - 1));
            p = close + 1;
        } else {
            start = p;
            while (*p != '\0' && !is_white(*p))
                ++p;
            value.assign(start, size_t(p - start));
        }
        std::string word = name + (op ? std::string(1, op) : std::string()) + value;
        if (name.empty() || op == '\0' || value.empty()) {
            log_mesg(__FILE_NAME__, __LINE__, "resource update", 0, "Command \"%s\" not correct. (ignored)",
                     word.c_str());
            if (debug(DEBUG_RES))
                std::fprintf(stderr, "Command \"%s\" not correct. (ignored)\n", word.c_str());
            result = -1;
            continue;
        }
        if (debug(DEBUG_RES))
            std::fprintf(stderr, "Updating resource '%s' ('%c''%s')\n", name.c_str(), op, value.c_str());
        // Two calls, because a braced list cannot be chosen with ?:. The empty list searches every
        // registered table and the undefined records.
        Update done = table ? update_by_name(name.c_str(), value.c_str(), op, 1, {table})
                            : update_by_name(name.c_str(), value.c_str(), op, 1, {});
        if (done == Update::done)
            continue;
        result = -1;
        if (done == Update::failed)
            log_mesg(__FILE_NAME__, __LINE__, "resource update", 0, "Command \"%s\" failed. (ignored)", word.c_str());
        if (debug(DEBUG_RES))
            std::fprintf(stderr, "Command \"%s\" %s. (ignored)\n", word.c_str(),
                         done == Update::failed ? "failed" : "not applied");
    }
    return result;
}

int al_updres_by_name(const char *name, const char *text, int op, int by_environment,
                      std::initializer_list<AlResource *> tables_given)
{
    if (name == nullptr || text == nullptr)
        return -1;
    return update_by_name(name, text, op, by_environment, tables_given) == Update::done ? 0 : -1;
}

// Changes one resource at run time. Integers take '=', '+' (bits set) or '-' (bits cleared); other
// types are set through setres, without a handler or the environment. A successful change then
// calls the record's change function.
int al_updres_by_res(AlResource *res, const char *text, int op, int use_handler)
{
    if (res == nullptr || text == nullptr)
        return -1;
    text = yes_no(res, text);
    uint32_t type = plain_type(res->flags);
    int result = 0;
    if (use_handler && (res->flags & RES_HANDLER) && res->handler != nullptr) {
        result = res->handler(res, text) < 0 ? -1 : 0;
        res->flags |= RES_CHANGED;
    } else if (is_integer(type)) {
        // A bit word that still holds its default is built up from nothing
        // by the first change.
        bool from_zero = (res->flags & (RES_OCTAL | RES_HEX)) && !(res->flags & RES_CHANGED);
        int32_t current = type == RES_SHORT ? load<int16_t>(res->dest) : load<int32_t>(res->dest);
        if (from_zero)
            current = 0;
        auto given = int32_t(ascii_to_long(text, res->flags));
        switch (op) {
        case '=': current = given; break;
        case '+': current |= given; break;
        case '-': current &= ~given; break;
        default: break;
        }
        if (type == RES_SHORT)
            store<int16_t>(res->dest, int16_t(current));
        else
            store<int32_t>(res->dest, current);
        res->flags |= RES_CHANGED;
    } else {
        // A non-integer record flagged octal or hex refuses '+' and '-' while it is unchanged;
        // apart from that case, the operator has no effect on non-integer types.
        if ((res->flags & (RES_OCTAL | RES_HEX)) && !(res->flags & RES_CHANGED) && op != '=') {
            log_mesg(__FILE_NAME__, __LINE__, "change resource", 0,
                     "WARNING: No bitwise operators possible for %s (ignored)\n", res->name);
            return -1;
        }
        result = setres(res, text, 0, false);
    }
    // A negative result from the change function turns a successful update into -1.
    if (result == 0 && res->change != nullptr && res->change() < 0)
        result = -1;
    return result;
}

int al_setres_mutfun(const char *name, AlResChange function, std::initializer_list<AlResource *> list)
{
    // Finds the record by its exact name; a null function still makes the record mutable, and no
    // change function is then called.
    AlResource *res = name ? find_in_list(list, name, 0) : nullptr;
    if (res == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "change resource", 0, AL_RESNOTFND, name ? name : "");
        return -1;
    }
    res->change = function;
    res->flags |= RES_MUTABLE;
    return 0;
}

// Fills the first reserved slot of the searched tables with a copy of record, then applies its
// default. Since the copy is made member by member, the record's name and other pointers must stay
// valid afterwards.
int al_addres_reserved(const AlResource *record, std::initializer_list<AlResource *> list)
{
    if (record == nullptr || record->name == nullptr || *record->name == '\0')
        return -1;
    std::vector<AlResource *> search(list);
    // An empty list means every registered table, without the undefined records.
    if (search.empty())
        search.assign(tables, tables + n_tables);
    // All searched tables are checked for the name before any slot is used, so nothing is filled
    // when the name already exists anywhere.
    for (AlResource *table : search) {
        if (find_in(table, record->name, 0) != nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, "add resource", 0, "Resource '%s' already exists (ignored)",
                     record->name);
            return -1;
        }
    }
    for (AlResource *table : search) {
        for (AlResource *res = table; !at_end(res); ++res) {
            if (!(res->flags & RES_RESERVED))
                continue;
            *res = *record;
            res->flags &= ~RES_RESERVED;
            if (res->def != nullptr && !(res->flags & RES_CHANGED))
                setres(res, res->def, 1, true);
            return 0;
        }
    }
    log_mesg(__FILE_NAME__, __LINE__, "add resource", 0,
             "Resource '%s' could not be added (no reserved entries available)", record->name);
    return -1;
}

// Prints "class.name: default" for every registered record that is not reserved, with the key
// padded to 29 columns; it shows the defaults, not the current values.
void al_dump_res()
{
    const char *progname = BasePrognameGet();
    std::vector<char> program_class(std::strlen(progname) + 1);
    cvt_class_name(program_class.data(), progname);
    for (int i = 0; i < n_tables; ++i) {
        for (const AlResource *res = tables[i]; !at_end(res); ++res) {
            if (res->flags & RES_RESERVED)
                continue;
            std::string key = std::string(program_class.data()) + "." + res->name;
            std::fprintf(stderr, "%-29s: %s\n", key.c_str(), res->def ? res->def : "");
        }
    }
}

// Lower-cases program_name into out and drops every '.' and '*', so "A.b*C" gives "abc"; a null
// name gives "". out needs room for the length of the name plus one.
char *cvt_class_name(char *out, const char *program_name)
{
    char *o = out;
    for (const char *p = program_name; p && *p; ++p)
        if (*p != '.' && *p != '*')
            *o++ = char(std::tolower(static_cast<unsigned char>(*p)));
    *o = '\0';
    return out;
}

// Reads an optionally signed number in base 8, 16 or 10 as the flags choose, after leading white
// space, and stops at the first character that is not a digit of that base. "12ab" in base 10
// gives 12, text with no digits gives 0, and overflow saturates at LONG_MIN or LONG_MAX.
long ascii_to_long(const char *text, uint32_t flags)
{
    if (text == nullptr)
        return 0;
    int base = (flags & RES_OCTAL) ? 8 : (flags & RES_HEX) ? 16 : 10;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    auto digit = [base](unsigned char c) -> int {
        int v = std::isdigit(c) ? c - '0' : std::isalpha(c) ? std::tolower(c) - 'a' + 10 : base;
        return v < base ? v : -1;
    };
    // "0x" is skipped only in base 16, and only when a hex digit follows it.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) >= 0)
        p += 2;
    // Accumulated as a negative number, whose range is the larger one.
    long value = 0;
    bool overflow = false;
    for (int d; (d = digit(*p)) >= 0; ++p) {
        // Integer division rounds this negative bound towards zero, which is its ceiling, so the
        // test admits exactly the values for which value * base - d stays at or above LONG_MIN.
        // After an overflow the remaining digits are still consumed.
        if (value < (LONG_MIN + d) / base)
            overflow = true;
        else
            value = value * base - d;
    }
    if (overflow)
        return negative ? LONG_MIN : LONG_MAX;
    if (!negative)
        return value == LONG_MIN ? LONG_MAX : -value;
    return value;
}

// Folds text to lower case in place and returns it; a null text is returned as it is.
char *res_tolower(char *text)
{
    for (char *p = text; p && *p; ++p)
        *p = char(std::tolower(static_cast<unsigned char>(*p)));
    return text;
}

// Like snprintf, returns the full decoded length even when out is too small. With "^A^B" and a
// size of 1, out becomes "" and the result is 2. Decoded null bytes count in the length but end
// the text in out.
size_t al_decode_escapes(char *out, size_t size, const char *text)
{
    std::string decoded;
    if (text != nullptr)
        decode_into(decoded, text);
    if (out != nullptr && size > 0) {
        size_t n = decoded.size() < size ? decoded.size() : size - 1;
        std::memcpy(out, decoded.data(), n);
        out[n] = '\0';
    }
    return decoded.size();
}

void init_default_al_text()
{
    // Runs only once; later calls do nothing, even after init_al_messages has loaded texts.
    static bool done;
    if (done)
        return;
    done = true;
    builtin_messages();
}

int init_al_messages(int language)
{
    // Digits 0 to 9 become the characters '0' to '9'; any other value is used as a character code
    // as it stands.
    if (language >= 0 && language <= 9)
        language += '0';
    if (language == messages_language)
        return 0;
    // The language is recorded before the file is opened, so after a failed open a second call for
    // the same language returns 0 and the built-in texts stay.
    messages_language = language;
    builtin_messages();
    // Language 2 reads "lib/text/al_msg.2".
    std::string file = std::string("lib/text/al_msg.") + char(language);
    Stream *stream = open_vse_file("%s", file.c_str());
    if (stream == nullptr)
        return -1;
    std::string line;
    int line_number = 0;
    while (al_read_line(stream, line, MAX_RES_LINE)) {
        ++line_number;
        size_t start = line.find_first_not_of(" \t");
        // Each line is a message name, blanks and the text; blank lines and lines starting with
        // '#' are passed over.
        if (start == std::string::npos || line[start] == '#')
            continue;
        size_t name_end = line.find_first_of(" \t", start);
        std::string name = line.substr(start, name_end - start);
        // A name with no blank and text after it leaves text_start at npos and is logged as an
        // empty string.
        size_t text_start = name_end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", name_end);
        AlMessage *message = nullptr;
        for (AlMessage &m : al_messages)
            if (name == m.name)
                message = &m;
        if (message == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, "messages", 0, AL_UNKENT, line_number, file.c_str(), name.c_str());
            continue;
        }
        if (text_start == std::string::npos) {
            log_mesg(__FILE_NAME__, __LINE__, "messages", 0, AL_EMPTYSTR, line_number, file.c_str());
            continue;
        }
        std::string text;
        decode_into(text, line.c_str() + text_start);
        // The texts are printf formats: one that would read other arguments
        // than the built-in one cannot be used safely.
        if (conversions(text.c_str()) != conversions(message->builtin)) {
            log_mesg(__FILE_NAME__, __LINE__, "messages", 0, AL_UNKENT, line_number, file.c_str(), name.c_str());
            continue;
        }
        char *copy = mal_strsave(text.c_str(), 18);
        if (copy == nullptr)
            continue;
        // When a name appears twice in the file, the later text wins and the earlier copy is
        // freed.
        if (message->loaded != nullptr)
            mal_free(message->loaded);
        message->loaded = copy;
        *message->text = copy;
    }
    sclose(stream);
    return 0;
}
