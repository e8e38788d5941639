// Object names and path explosion: turns an object name into candidate file
// paths through the definition files below the product root, product
// variables and the user's settings, and decides the porting-set mode from
// where a marker object lives.
#include "al_fpath.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Each row pairs a kind prefix with its bit and the prefix's length. start_alternative matches the
// prefix at that length and requires a ':' right after it. kind_of needs an exact bit match, so a
// combination of bits finds no row.
const ExplodeKind explode_list[7] = {
    {"F_OBJ", EXPLODE_OBJ, 5},   {"F_FORM", EXPLODE_FORM, 6}, {"F_MENU", EXPLODE_MENU, 6},
    {"F_BRDD", EXPLODE_BRDD, 6}, {"F_SRC", EXPLODE_SRC, 5},   {"F_AUD", EXPLODE_AUD, 5},
    {"F_TABL", EXPLODE_TABL, 6},
};

namespace {

// read_definition_line keeps one character beyond this, so a trailing carriage return still fits.
// A 4095-character line ending in "\r\n" is kept, while a 4096-character line is dropped as too
// long.
constexpr size_t MAX_LINE = 4095;   // longest line of a definition file
// Longer values are refused instead of cut, because a shortened machine, package or company text
// would name something else.
constexpr size_t MAX_SHORT = 31;    // machine, package combination, company text
// When this bit is set in DEBUG_LEVEL, record_candidate writes each accepted candidate to stderr.
constexpr int DEBUG_TRACE = 0x400;

// Head of the chain of per-package definition files that load_filedev extends. It is not loaded
// until first use, and then holds the current user's own package.
FileDev filedev{nullptr, -1, "", "", false, nullptr};   // the user's fd file first
// Filled once by load_auditdev from the auditdef file, for F_AUD names.
FileDev auditdev{nullptr, -1, "", "", false, nullptr};
// Filled once from the isamdef file, for F_TABL names found by _explode_fname.
FileDev isamdev{nullptr, -1, "", "", false, nullptr};   // for searches
// Loaded from the same isamdef file, but kept apart from isamdev and used only by explode_tname.
FileDev tnamedev{nullptr, -1, "", "", false, nullptr};  // for explode_tname

// Directory iteration, shared by the whole process: the rest of the current
// directory list and the definition file it belongs to. The key, company and
// count of directories handed out let find_path notice that another search
// came in between and start its own list again.
const char *position;
// The definition file whose table the current list came from. init_path sets it even when no key
// matches.
FileDev *p_node;
std::string p_key;
int p_company;
// Count of directories handed out from the current list; -1 means no list is valid. find_directory
// reuses the list only when this equals the index it is asked for.
int p_index = -1;

// Stays 0 until determine_psmode has found the marker object.
int psmode_61b;

// The format attribute lets each call be checked against its printf-style arguments.
std::string format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Measures the text with a null buffer first, then writes it into a string one character longer to
// hold the terminating nul, and trims that off. Returns an empty string when the length is zero or
// the formatting fails.
std::string format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf consumes the arguments, so the second one needs its own copy.
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(size_t(length));
    }
    va_end(again);
    return text;
}

void trim_right(std::string &text)
{
    // Only blanks and tabs are removed; other whitespace stays part of the name.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
}

std::string from(const std::string &text, size_t start)
{
    // Unlike substr, a start past the end gives an empty text instead of an exception, for example
    // from("ab", 3) gives "".
    return start < text.size() ? text.substr(start) : std::string();
}

bool copy_out(const std::string &text, char *out, size_t size)
{
    // The text must fit together with its nul: with size 8, a text of 8 characters is refused. On
    // refusal the output is left empty and errno is ENAMETOOLONG.
    if (out == nullptr || size == 0 || text.size() >= size) {
        if (out && size)
            out[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool expand(const char *text, std::string &out, int slot)
{
    out.clear();
    // After a '!' the text is copied verbatim up to the next ':', because the machine before the
    // '!' expands that part itself. For example "h!F_OBJ:${X}" copies "F_OBJ:" unchanged and then
    // resumes expanding ${X}.
    bool after_bang = false;
    for (const char *p = text; *p;) {
        if (after_bang) {
            if (*p == ':')
                after_bang = false;
            out += *p++;
            continue;
        }
        if (*p == '!') {
            // The machine named before "!" expands the rest itself.
            after_bang = true;
            out += *p++;
            continue;
        }
        // A '$' that is not followed by '{' is copied as it stands.
        if (p[0] == '$' && p[1] == '{') {
            const char *close = std::strchr(p + 2, '}');
            if (close == nullptr)
                return false;
            std::string name(p + 2, close);
            // VSE and VSE_TMP come from the chosen slot; every other name is looked up as a
            // product variable.
            const char *value = name == "VSE"       ? get_vse_ex(slot)
                                : name == "VSE_TMP" ? get_vse_tmp_ex(slot)
                                                    : getvar(name.c_str());
            // An unknown variable stops the expansion with false, and out keeps only the text
            // built so far.
            if (value == nullptr)
                return false;
            out += value;
            p = close + 1;
            continue;
        }
        out += *p++;
    }
    return true;
}

// ---- Definition files -------------------------------------------------------------

bool key_less(const char *a, const char *b)
{
    // Both stable_sort and lower_bound must use this same ordering, or lookup would miss entries
    // that are present.
    unsigned char x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
    if (x != y)
        return x < y;
    return std::strcmp(a, b) < 0;
}

const PathEntry *lookup(const FileDev *dev, const std::string &key)
{
    if (dev == nullptr || dev->count <= 0)
        return nullptr;
    // Binary search over the table that init_filepath sorted. Only an exact key counts. Because
    // the sort is stable and lower_bound returns the first equal entry, the earliest line in the
    // file wins when keys repeat.
    const PathEntry *begin = dev->table;
    const PathEntry *end = begin + dev->count;
    const PathEntry *hit = std::lower_bound(
        begin, end, key.c_str(),
        [](const PathEntry &entry, const char *k) { return key_less(entry.key, k); });
    return hit != end && key == hit->key ? hit : nullptr;
}

// One line without its line end (and a carriage return before it). A line
// longer than the format allows is reported as too long and not kept.
bool read_definition_line(Stream *s, std::string &line, bool &too_long)
{
    line.clear();
    too_long = false;
    bool any = false;
    int c;
    // A line that is too long is still read to its newline, so the next call starts at the next
    // line.
    while ((c = sgetc(s)) != -1) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() <= MAX_LINE)
            line.push_back(char(c));
        else
            too_long = true;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > MAX_LINE)
        too_long = true;
    // Returns false only at end of stream with nothing read; an empty line gives true with an
    // empty text.
    return any;
}

bool user_listed(const std::string &users)
{
    size_t start = 0;
    for (;;) {
        size_t comma = users.find(',', start);
        // Users are split on commas and compared exactly with the current username.
        std::string user = users.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start);
        if (user == user_info.username)
            return true;
        if (comma == std::string::npos)
            return false;
        start = comma + 1;
    }
}

struct DefinitionLine {
    // One line's colon-separated directory list, shared by every key on that line.
    std::string dirs;
    std::vector<std::string> keys;
};

// Parses one line; false when it does not apply.
bool parse_definition(const std::string &raw, bool qualified, DefinitionLine &entry)
{
    // Lines starting with '#' are comments. Each line is expanded before parsing, and a line whose
    // expansion fails is dropped.
    if (raw.empty() || raw[0] == '#')
        return false;
    std::string text;
    if (!expand(raw.c_str(), text, 0) || text.find(':') == std::string::npos)
        return false;
    size_t start = 0;
    std::string prefix;
    // A leading "{ann,bob}" limits the line to those users. The keys then get the prefix "{bob}"
    // (the current username), so that init_path finds them with its user-specific probe.
    if (text[0] == '{') {
        size_t close = text.find('}');
        if (close == std::string::npos || !user_listed(text.substr(1, close - 1)))
            return false;
        prefix = std::string("{") + user_info.username + "}";
        start = close + 1;
    }
    size_t colon = text.find(':', start);
    if (colon == std::string::npos)
        return false;
    std::string keys = text.substr(start, colon - start);
    std::string rest = text.substr(colon + 1);
    std::string suffix;
    if (qualified) {
        size_t end = rest.find(':');
        // The qualifier must be "*" or three characters such as "005"; it is appended as "|005",
        // the form key_probes asks for. So with qualified set, "tdsls001:005:/d1:/d2" gives key
        // "tdsls001|005" with directories "/d1:/d2".
        if (end != 1 && end != 3)
            return false;
        suffix = std::string("|").append(rest, 0, end);
        rest = rest.substr(end + 1);
    }
    entry.dirs = rest;
    entry.keys.clear();
    size_t from_pos = 0;
    for (;;) {
        size_t comma = keys.find(',', from_pos);
        std::string key = keys.substr(from_pos, comma == std::string::npos ? std::string::npos
                                                                            : comma - from_pos);
        // Empty keys from doubled commas are skipped; a line left with no key does not apply.
        if (!key.empty())
            entry.keys.push_back(prefix + key + suffix);
        if (comma == std::string::npos)
            break;
        from_pos = comma + 1;
    }
    return !entry.keys.empty();
}

// The shorter forms of a key, most specific first.
std::vector<std::string> key_probes(const std::string &key, int company)
{
    if (company < 0) {
        // Unqualified probes, from most to least specific. For "tdsls001" they are "tdsls001",
        // "tdsls0", "tds", "?dsls0", "?ds", "t" and "*".
        return {key,
                key.substr(0, 6),
                key.substr(0, 3),
                std::string("?").append(from(key, 1).substr(0, 5)),
                std::string("?").append(from(key, 1).substr(0, 2)),
                key.substr(0, 1),
                "*"};
    }
    // Company-qualified probes. For "tdsls001" and company 5 they are "tdsls001|005",
    // "tdsls001|*", "tdsls|005", "tdsls|*", "td|005", "td|*", "*|005" and "*|*".
    std::string c = format("%03d", company);
    std::string five = key.substr(0, 5), two = key.substr(0, 2);
    return {key + "|" + c,  key + "|*", five + "|" + c, five + "|*",
            two + "|" + c,  two + "|*", std::string("*|").append(c),       "*|*"};
}

// The next directory of the current list, "#" standing for the company.
bool next_directory(std::string &out, int company)
{
    out.clear();
    if (position == nullptr)
        return false;
    int number = company < 0 ? user_info.compnr : company;
    // Each '#' becomes the company as three digits; a negative company stands for the user's own
    // company number.
    while (*position && *position != ':') {
        if (*position == '#')
            out += format("%03d", number);
        else
            out += *position;
        ++position;
    }
    // After the last directory the position becomes null, so the next call returns false. An empty
    // segment still returns true, with an empty out.
    position = *position == ':' ? position + 1 : nullptr;
    ++p_index;
    return true;
}

bool find_directory(const std::string &key, std::string &out, int n, FileDev *dev, int company)
{
    out.clear();
    // n is the zero-based index of the wanted directory. Calls for 0, 1, 2 on the same key each
    // cost one step. Any other order, or another search in between, restarts the list through
    // init_path and skips the first n directories.
    if (n == 0 || p_node != dev || p_key != key || p_company != company || p_index != n) {
        p_index = -1;
        if (!init_path(key.c_str(), dev, company))
            return false;
        p_key = key;
        p_company = company;
        p_index = 0;
        for (int i = 0; i < n; ++i)
            if (!next_directory(out, company))
                return false;
    }
    // An empty directory counts as no result.
    return next_directory(out, company) && !out.empty();
}

FileDev *definition_for(const ExplodeKind *kind, const char *package)
{
    // Audit names use auditdef, table names use isamdef, and every other kind uses the package's
    // fd file. The result is null when that file cannot be loaded.
    if (kind->bit == EXPLODE_AUD)
        return load_auditdev(&auditdev, "auditdef") == 0 ? &auditdev : nullptr;
    if (kind->bit == EXPLODE_TABL)
        return load_auditdev(&isamdev, "isamdef") == 0 ? &isamdev : nullptr;
    return load_filedev(&filedev, package);
}

const ExplodeKind *kind_of(int bits)
{
    // Only an exact bit value matches.
    for (const ExplodeKind &row : explode_list)
        if (row.bit == bits)
            return &row;
    return nullptr;
}

// The object name to be resolved on another machine: prefix ends in "!".
std::string remote_name(const ExplodeKind *kind, const std::string &prefix, const char *package,
                        const std::string &plain, const std::string &name,
                        const std::string &language)
{
    // Forms and menus are padded to 15 characters before the language, which is the 16-character
    // form that explode_candidate splits again. For example "mabc" with language "2" becomes
    // "mabc", then eleven blanks, then "2".
    if (kind->bit & (EXPLODE_FORM | EXPLODE_MENU))
        return format("%s{package=%s}%s:%-*s%s", prefix.c_str(), package, kind->name, 15,
                      name.c_str(), language.c_str());
    return format("%s{package=%s}%s:%s", prefix.c_str(), package, kind->name, plain.c_str());
}

int explode_candidate(FileDev *dev, const char *name, std::string &out, int bits, int n,
                      int company, const char *machine)
{
    const ExplodeKind *kind = kind_of(bits);
    // A name that contains a '/', or that has no known kind, is already a path. It is offered only
    // as the first candidate.
    if (kind == nullptr || std::strchr(name, '/')) {
        if (n != 1)
            return 0;
        out = name;
        return 1;
    }
    std::string nm = name;
    trim_right(nm);
    const std::string plain = nm;
    std::string language;
    if (bits & (EXPLODE_FORM | EXPLODE_MENU)) {
        // For a form or menu name of 16 or more characters, the last character is its language;
        // shorter names take the user's language when one is set.
        if (nm.size() >= 16) {
            language = nm.back();
            nm.pop_back();
            trim_right(nm);
        } else if (user_info.language) {
            language = user_info.language;
        }
    } else if ((bits & EXPLODE_OBJ) && nm.size() >= 2 && nm[0] == 'r') {
        // A report: the language is its last character, and it lives as an object.
        language = nm.back();
        nm.pop_back();
        // For example the report "rabcde2" yields language "2" and object name "oabcde".
        nm[0] = 'o';
    }

    if (bits & EXPLODE_AUD) {
        if (machine && *machine) {
            if (n != 1)
                return 0;
            // For audit names a machine given with the alternative takes precedence, and the whole
            // name is resolved there, as the first candidate only.
            out = format("%s!{cnum=%d}F_AUD:%s", machine, company, plain.c_str());
            return 1;
        }
    } else if (dev && dev->machine[0]) {
        // The definition file itself lies there: the whole name is resolved there.
        if (n != 1)
            return 0;
        // dev->machine is set when init_filepath found the definition file on another machine; no
        // directory list is read locally in that case.
        out = remote_name(kind, std::string(dev->machine) + "!", dev->package, plain, nm, language);
        return 1;
    }
    // These kinds use only the first directory found, so later candidate numbers yield none.
    if ((bits & (EXPLODE_BRDD | EXPLODE_AUD | EXPLODE_TABL)) && n != 1)
        return 0;

    std::string key = nm;
    int search_company = -1;
    if (bits & (EXPLODE_AUD | EXPLODE_TABL)) {
        // A 9-character table name loses its first character, and the search uses the
        // company-qualified probes.
        key = nm.size() == 9 ? nm.substr(1) : nm;
        search_company = company;
    }
    std::string dir;
    // Candidate numbers count from 1 and directory indexes from 0, hence n - 1.
    if (!find_directory(key, dir, n - 1, dev, search_company))
        return 0;
    const std::string &table = key;
    if (bits & EXPLODE_AUD) {
        if (dir.find('!') != std::string::npos)
            out = format("%s{cnum=%d}F_AUD:%s", dir.c_str(), company, plain.c_str());
        else
            out = format("%s/a%.5s/a%s%03d.inf", dir.c_str(), table.c_str(), from(table, 2).c_str(),
                         company);
        return 1;
    }
    if (bits & EXPLODE_TABL) {
        // A table on another machine cannot be named as a local path, so it yields no candidate.
        if (dir.find('!') != std::string::npos)
            return 0;
        // With the same values as above, this gives "/d/ttdsls/tsls001005".
        out = format("%s/t%.5s/t%s%03d", dir.c_str(), table.c_str(), from(table, 2).c_str(),
                     company);
        return 1;
    }
    // A directory that ends in '!' names a machine, and the whole object name is handed there.
    if (dir.back() == '!') {
        out = remote_name(kind, dir, dev ? dev->package : "", plain, nm, language);
        return 1;
    }
    std::string six = nm.substr(0, 6);
    char first = nm.empty() ? 'o' : nm[0];
    switch (bits) {
    case EXPLODE_OBJ:
        // For example, with directory "/d", "oabcde" and language "2", this gives
        // "/d/oabcde2/ocde2".
        out = dir + "/" + six + language + "/o" + from(nm, 3) + language;
        break;
    case EXPLODE_FORM:
    case EXPLODE_MENU:
        out = dir + "/" + six + language + "/" + first + from(nm, 3) + language;
        break;
    case EXPLODE_BRDD:
        out = dir + "/" + six + "/" + nm;
        break;
    // The audit and table kinds returned earlier, and kind_of matched exactly one row, so only the
    // source kind reaches this branch.
    default:  // EXPLODE_SRC
        out = dir + "/" + six + "/" + first + from(nm, 3);
        break;
    }
    return 1;
}

// Options at the start of the name. false when an option value is too long
// to be taken (a cut one would name another package or company).
bool parse_options(const char *name, ExplodeState *st)
{
    // The options may come in any order. st->position ends at the first character after them.
    const char *p = name;
    while (*p == '{') {
        if (std::strncmp(p, "{nolog}", 7) == 0) {
            st->options |= EXPLODE_NOLOG;
            p += 7;
        } else if (std::strncmp(p, "{nosyslog}", 10) == 0) {
            st->options |= EXPLODE_NOSYSLOG;
            p += 10;
        } else if (std::strncmp(p, "{nofdlog}", 9) == 0) {
            st->options |= EXPLODE_NOFDLOG;
            p += 9;
        } else if (std::strncmp(p, "{package=", 9) == 0 || std::strncmp(p, "{cnum=", 6) == 0) {
            bool package = p[1] == 'p';
            const char *value = std::strchr(p, '=') + 1;
            const char *close = std::strchr(value, '}');
            if (close == nullptr) {
                // An option without a closing brace stops the option loop in the usual case, and
                // its value is then read as part of the name.
                p = value;
                continue;
            }
            std::string text(value, close);
            if (text.size() > MAX_SHORT) {
                // Setting the position to the end of the name leaves no alternatives to try.
                st->position = int(std::strlen(name));
                return false;
            }
            if (package) {
                std::strcpy(st->package, text.c_str());
            } else {
                int number = std::atoi(text.c_str());
                // A company number of -1 stands for the user's own company.
                st->company = number == -1 ? user_info.compnr : number;
            }
            p = close + 1;
        } else {
            break;
        }
    }
    st->position = int(p - name);
    return true;
}

void record_candidate(ExplodeState *st, const char *candidate)
{
    // Keeps the candidate without its login prefix for later log messages, and clears the errno
    // left behind by earlier failed tries.
    std::strcpy(st->last, strip_login_prefix(candidate));
    errno = 0;
    if (DEBUG_LEVEL & DEBUG_TRACE)
        std::fprintf(stderr, "_explode :(%s)\n", st->last);
}

int end_of_search(const char *caller, const char *name, const ExplodeState *st)
{
    // Always returns 0. errno 0, ENOENT and EEXIST count as "not found", which is logged only when
    // some alternative had a kind prefix and {nofdlog} was not given. Other errors are logged
    // unless {nosyslog} was given, and {nolog} silences both.
    int error = errno;
    if (st->options & EXPLODE_NOLOG)
        return 0;
    const char *shown = strip_login_prefix(name);
    if (error == 0 || error == ENOENT || error == EEXIST) {
        if (!st->def_matched || (st->options & EXPLODE_NOFDLOG))
            return 0;
        log_mesg(__FILE_NAME__, __LINE__, caller, 0,
                 "\nNo definition in definition file for %s(%s, %s)", caller, shown, st->last);
    } else {
        if (st->options & EXPLODE_NOSYSLOG)
            return 0;
        log_mesg(__FILE_NAME__, __LINE__, caller, 0, "\nError during %s(%s, %s)", caller, shown,
                 st->last);
    }
    // The caller sees the errno of the search, not one that logging may have set.
    errno = error;
    return 0;
}

// Sets up a new alternative: its kind prefix and the machine before it.
// false when the machine name is too long to be kept.
bool start_alternative(const std::string &alt, ExplodeState *st)
{
    st->alt_started = true;
    st->count = 0;
    st->kind = nullptr;
    st->machine[0] = '\0';
    st->kind_offset = 0;
    size_t colon = alt.find(':');
    if (colon == std::string::npos)
        return true;
    size_t start = 0;
    // Only a '!' before the first ':' names a machine. In "hostA!F_OBJ:oabc", kind_offset is 6 and
    // the machine is "hostA".
    size_t bang = alt.find('!');
    if (bang != std::string::npos && bang < colon)
        start = bang + 1;
    for (const ExplodeKind &row : explode_list) {
        size_t length = size_t(row.length);
        if (alt.compare(start, length, row.name) == 0 && alt.size() > start + length &&
            alt[start + length] == ':') {
            // A start beyond 32 means a machine name longer than 31 characters; that alternative
            // is skipped.
            if (start > MAX_SHORT + 1)
                return false;
            st->kind = &row;
            // Once any alternative has a kind prefix, def_matched stays set for the rest of the
            // search.
            st->def_matched = true;
            st->kind_offset = int(start);
            if (start)
                std::strcpy(st->machine, alt.substr(0, start - 1).c_str());
            break;
        }
    }
    return true;
}

}  // namespace

const char *strip_login_prefix(const char *name)
{
    // A name starting with ':' carries a login part that ends at its last '@'. Without an '@' the
    // result is empty.
    if (name == nullptr || name[0] != ':')
        return name;
    const char *at = std::strrchr(name, '@');
    return at ? at + 1 : "";
}

// ---- Expansion ------------------------------------------------------------------------

int _expand_fname(const char *text, char *out, size_t size, int slot)
{
    // Returns 1 only when every variable expanded and the result fits. After a failed expansion,
    // out still holds the partial text but the result is 0.
    if (text == nullptr || out == nullptr || size == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string result;
    bool ok = expand(text, result, slot);
    if (!copy_out(result, out, size))
        return 0;
    return ok ? 1 : 0;
}

int expand_fname(const char *text, char *out, size_t size)
{
    // Uses slot 0, the root that set_vse may replace.
    return _expand_fname(text, out, size, 0);
}

int expand_fname_ex(const char *text, char *out, size_t size, int slot)
{
    return _expand_fname(text, out, size, slot);
}

// ---- Key search -------------------------------------------------------------------------

int init_path(const char *key, FileDev *dev, int company)
{
    // The iterator is reset first, so a failed lookup leaves no list and next_directory returns
    // false.
    position = nullptr;
    p_node = dev;
    if (key == nullptr || dev == nullptr || dev->count <= 0)
        return 0;
    std::string user = std::string("{") + user_info.username + "}";
    for (const std::string &probe : key_probes(key, company)) {
        // Each probe is tried with the "{username}" prefix first. A user's line therefore wins at
        // the same specificity, but loses to a more specific line that holds for every user.
        for (const std::string &candidate : {user + probe, probe}) {
            if (const PathEntry *entry = lookup(dev, candidate)) {
                position = entry->dirs;
                return 1;
            }
        }
    }
    return 0;
}

int find_path(const char *key, char *out, size_t size, int n, FileDev *dev, int company)
{
    std::string dir;
    // The public form of find_directory, with a zero-based n. The output is left empty when
    // nothing is found, and the result is 0 when the directory does not fit.
    if (key == nullptr || n < 0 || !find_directory(key, dir, n, dev, company)) {
        if (out && size)
            out[0] = '\0';
        return 0;
    }
    return copy_out(dir, out, size) ? 1 : 0;
}

// ---- Loading definition files -------------------------------------------------------

int init_filepath(FileDev *dev, const char *file, int qualified, int refuse_remote)
{
    if (dev == nullptr || file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // count stays -1 when opening or reading fails.
    dev->count = -1;
    Stream *s = open_vse_file("%s", file);
    if (s == nullptr) {
        int error = errno;
        log_mesg(__FILE_NAME__, __LINE__, "init filedev", 0, "Can not open '%s' error %d", file,
                 error);
        errno = error;
        return -1;
    }
    const char *opened = get_last_exploded_fname_ptr();
    // open_vse_file tries local and remote alternatives. When the one that opened names a machine,
    // no table is read: the machine is kept and count is 0, so lookups find nothing and
    // explode_candidate sends whole names there.
    if (const char *bang = std::strchr(opened, '!')) {
        size_t length = size_t(bang - opened);
        sclose(s);
        if (refuse_remote || length > MAX_SHORT) {
            errno = ENOSYS;
            return -1;
        }
        std::memcpy(dev->machine, opened, length);
        dev->machine[length] = '\0';
        dev->table = nullptr;
        dev->count = 0;
        return 0;
    }

    std::vector<DefinitionLine> lines;
    size_t keys = 0;
    std::string line;
    bool too_long;
    while (read_definition_line(s, line, too_long)) {
        DefinitionLine entry;
        // Lines that are too long or do not apply are skipped without a message.
        if (!too_long && parse_definition(line, qualified != 0, entry)) {
            keys += entry.keys.size();
            lines.push_back(std::move(entry));
        }
    }
    sclose(s);

    PathEntry *table = nullptr;
    if (keys > 0) {
        table = static_cast<PathEntry *>(
            mal_allocater(long(keys * sizeof(PathEntry)), MAL_GROUP1 | MAL_ZERO));
        if (table == nullptr) {
            errno = ENOMEM;
            return -1;
        }
    }
    size_t n = 0;
    for (const DefinitionLine &entry : lines) {
        // Each line's directory text is saved once and shared by all its keys.
        const char *dirs = mal_strsave(entry.dirs.c_str(), MAL_GROUP1);
        for (const std::string &key : entry.keys)
            table[n++] = PathEntry{dirs, mal_strsave(key.c_str(), MAL_GROUP1)};
    }
    // The stable sort keeps the file order among equal keys, which is what lets lookup take the
    // earliest line.
    std::stable_sort(table, table + n, [](const PathEntry &a, const PathEntry &b) {
        return key_less(a.key, b.key);
    });
    dev->table = table;
    dev->count = int(n);
    dev->machine[0] = '\0';
    return 0;
}

FileDev *load_filedev(FileDev *first, const char *package)
{
    if (first == nullptr)
        first = &filedev;
    if (package == nullptr)
        package = "";
    // The head holds the user's own package. An empty package, or that same package, returns the
    // head, which is loaded on first use from a file such as "lib/fd6.1.abc".
    const char *users = first->loaded ? first->package : user_info.pacc;
    if (*package == '\0' || std::strcmp(package, users) == 0) {
        if (!first->loaded) {
            // The head is loaded into a copy and replaced only on success, so a failed load leaves
            // it unloaded and it is tried again next time.
            FileDev loaded = *first;
            if (init_filepath(&loaded, format("lib/fd%s.%s", get_release(), user_info.pacc).c_str(), 0,
                              0) != 0)
                return nullptr;
            *first = loaded;
            std::strcpy(first->package, user_info.pacc);
            first->loaded = true;
        }
        return first;
    }
    // Other packages are searched in the chain. A new one is loaded, then linked right after the
    // head.
    for (FileDev *dev = first->next; dev; dev = dev->next)
        if (std::strcmp(dev->package, package) == 0)
            return dev;
    if (std::strlen(package) > MAX_SHORT) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    FileDev loaded{nullptr, -1, "", "", false, nullptr};
    if (init_filepath(&loaded, format("lib/fd%s.%s", get_release(), package).c_str(), 0, 0) != 0)
        return nullptr;
    auto *dev = static_cast<FileDev *>(mal_allocater(sizeof(FileDev), MAL_GROUP1 | MAL_ZERO));
    if (dev == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    *dev = loaded;
    std::strcpy(dev->package, package);
    dev->loaded = true;
    dev->next = first->next;
    first->next = dev;
    return dev;
}

int load_auditdev(FileDev *dev, const char *kind_name)
{
    if (dev == nullptr || kind_name == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Loaded at most once, from a file such as "lib/auditdef6.1". The file is read as qualified,
    // and a definition file on another machine is refused. A failure leaves the entry unloaded, so
    // it is tried again.
    if (dev->loaded)
        return 0;
    if (init_filepath(dev, format("lib/%s%s", kind_name, get_release()).c_str(), 1, 1) != 0)
        return -1;
    dev->loaded = true;
    return 0;
}

// ---- The search ----------------------------------------------------------------------------

int explode_name(FileDev *dev, const char *name, char *out, size_t size, int bits, int n,
                 int company, const char *machine)
{
    // Returns 1 with the n-th candidate, where n counts from 1. It returns 0 when there is none,
    // and -1 when the candidate does not fit in size, in which case out is left empty.
    if (out && size)
        out[0] = '\0';
    if (name == nullptr || out == nullptr || n < 1) {
        errno = EINVAL;
        return 0;
    }
    std::string candidate;
    if (explode_candidate(dev, name, candidate, bits, n, company, machine) != 1)
        return 0;
    return copy_out(candidate, out, size) ? 1 : -1;
}

int _explode_fname(const char *caller, const char *name, char *out, int stop, ExplodeState *st)
{
    if (caller == nullptr || name == nullptr || out == nullptr || st == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Resumable search: each call with the same state returns the next candidate, or 0 at the end
    // after end_of_search. The state must start zeroed. With stop set, the first call only reads
    // the options.
    out[0] = '\0';
    if (!st->started) {
        st->started = true;
        st->company = user_info.compnr;
        if (!parse_options(name, st))
            errno = ENAMETOOLONG;  // nothing is left to try
    }
    if (stop)
        return 0;
    for (;;) {
        if (st->advance) {
            st->advance = false;
            st->alt_started = false;
            const char *semi = std::strchr(name + st->position, ';');
            // A trailing ';' with nothing after it ends the search.
            if (semi == nullptr || semi[1] == '\0')
                return end_of_search(caller, name, st);
            st->position = int(semi + 1 - name);
        }
        const char *start = name + st->position;
        std::string alt(start, std::strcspn(start, ";"));
        trim_right(alt);
        // start_alternative runs once per alternative, so count and kind carry over between calls.
        bool usable = st->alt_started || start_alternative(alt, st);
        st->advance = true;
        // An alternative that is too long, or whose machine name is too long, is skipped with
        // ENAMETOOLONG.
        if (!usable || alt.size() >= size_t(AL_FNAME_SIZE)) {
            errno = ENAMETOOLONG;
            continue;
        }
        if (alt.empty())
            continue;
        // Drops the machine part and the "F_KIND:" prefix.
        std::string body = alt.substr(size_t(st->kind_offset) + (st->kind ? st->kind->length + 1 : 0));
        if (st->kind && body.find('/') == std::string::npos) {
            FileDev *dev = definition_for(st->kind, st->package);
            if (dev == nullptr)
                return 0;
            st->filedev = dev;
            ++st->count;
            int found = explode_name(dev, body.c_str(), out, AL_FNAME_SIZE, st->kind->bit,
                                     st->count, st->company, st->machine);
            if (found == 1) {
                // The search stays on this alternative, so the next call asks explode_name for
                // candidate count + 1.
                st->advance = false;
                record_candidate(st, out);
                return 1;
            }
            if (found == -1) {
                st->advance = false;  // the next directory may still give a usable path
                errno = ENAMETOOLONG;
            }
            continue;
        }
        std::string path;
        // A literal path whose variables cannot be expanded moves on to the next alternative.
        if (!expand(body.c_str(), path, 0))
            continue;
        if (!copy_out(path, out, AL_FNAME_SIZE))
            continue;
        record_candidate(st, out);
        return 1;
    }
}

// ---- Lookups ----------------------------------------------------------------------------------

int explode_aname(const char *table, char *out, size_t size, int company)
{
    if (out && size)
        out[0] = '\0';
    if (table == nullptr || out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::string lower = table;
    // The table name is lowercased, and only the first candidate of "{cnum=N}F_AUD:<table>" is
    // taken.
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string object = format("{cnum=%d}F_AUD:%s", company, lower.c_str());
    ExplodeState state{};
    char candidate[AL_FNAME_SIZE];
    if (!_explode_fname("explode_audit", object.c_str(), candidate, 0, &state))
        return 0;
    return copy_out(candidate, out, size) ? 1 : 0;
}

int explode_tname(const char *table, char *out, size_t size)
{
    if (out && size)
        out[0] = '\0';
    if (table == nullptr || out == nullptr || load_auditdev(&tnamedev, "isamdef") != 0)
        return 0;
    std::string t = table;
    if (t.size() == 9)
        t = t.substr(1);
    std::string dir;
    // Uses only the first directory for the user's company, and refuses a remote one. The path
    // follows the same pattern as for F_TABL names.
    if (!find_directory(t, dir, 0, &tnamedev, user_info.compnr) ||
        dir.find('!') != std::string::npos)
        return 0;
    std::string path = format("%s/t%.5s/t%s%03d", dir.c_str(), t.c_str(), from(t, 2).c_str(),
                              int(user_info.compnr));
    return copy_out(path, out, size) ? 1 : 0;
}

int al_full_object_name(const char *object, char *out, size_t size)
{
    if (out && size)
        out[0] = '\0';
    if (object == nullptr || out == nullptr || size == 0 || user_info.pacc[0] == '\0') {
        errno = EINVAL;
        return 0;
    }
    std::string name = std::string("F_OBJ:") + object;
    // The object is found by opening it; the name that opened is read back before the stream is
    // closed. The user's package must be set.
    Stream *s = _sopen("_find_object", name.c_str(), "r", 0);
    if (s == nullptr)
        return 0;
    std::string full = get_last_exploded_fname_ptr();
    sclose(s);
    if (full.empty())
        return 0;
    return copy_out(full, out, size) ? 1 : 0;
}

int al_object_avail(const char *object)
{
    char full[AL_FNAME_SIZE];
    // 1 when the object can be opened, else 0.
    return al_full_object_name(object, full, sizeof full);
}

int determine_psmode()
{
    // The "Install" package sets the mode to 0 without looking for the marker object.
    if (std::strcmp(user_info.pacc, "Install") == 0) {
        psmode_61b = 0;
        return 1;
    }
    char full[513];
    if (!al_full_object_name("oktiex1287", full, sizeof full)) {
        log_mesg(__FILE_NAME__, __LINE__, "determine_psmode", 0,
                 "Could not explode 'F_OBJ:oktiex1287'");
        // When the marker object is not found, the previous mode stays as it was.
        return 0;
    }
    std::string upper = full;
    for (char &c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // The mode is 1 unless the marker's path, compared in upper case, contains "KTV40_C" or
    // "KTV40C_C".
    psmode_61b = upper.find("KTV40_C") == std::string::npos &&
                 upper.find("KTV40C_C") == std::string::npos;
    return 1;
}

// Gives 0 until determine_psmode has set the mode.
int is_psmode_61b() { return psmode_61b; }
