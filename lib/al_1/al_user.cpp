// User initialisation: who the current user is and with which settings.
// The start-up globals come from product variables, the terminal and the
// working directory from the operating system, and the settings of
// user_info from the user resource table, the defaults files, the user's
// own file and the datecurr file; the checks of terminal, working hours,
// company number and operating-system user decide whether the user may run.
#include "al_env.h"

#include "al_alloc.h"
#include "al_ldres.h"
#include "al_log.h"
#include "al_strm.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

char OSUSERNAME[257];
char VORNUSERNAME[9];
char TERMINAL[21];
char GETCWD[256];
char PACKAGE_COMB[16];
int DEBUG_LEVEL;
// Bits added to the umask, read as octal from BMASK; the default 6 takes read and write from
// others.
int MASKER = 6;
int USE_BMASK_AS_ABSOLUTE;

int32_t unicode_l2d;
int32_t compress_iobuf_size;

namespace {

constexpr const char *SUBJECT = "user";
constexpr int VRC_PATH_PLACES = 20;   // when n_vrc_path was not given first
// At most this many non-blank names of unixuser are checked.
constexpr int MAX_UNIXUSERS = 255;

// Wider than the three digits of a company number, so that a number out of
// range is seen as such instead of being cut into a valid one.
char compnr_text[16];
char tty_full_name[32];
char vornuser[21];      // resource vornuser: the Vorn user of an OS user
char res_hostname[30];  // resource hostname: the host name override

// Cuts the text to size - 1 bytes and always terminates, so size must be at least 1.
void copy_text(char *to, size_t size, const char *from)
{
    size_t length = std::strlen(from);
    if (length >= size)
        length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// ---- Handlers of the user resource table --------------------------------------

int set_exec_perms(AlResource *, const char *text)
{
    // A first character of '1' gives 1 and '2' gives 2; any other gives 0. A '1' in the second or
    // third place adds 4 or 8. Example: "211" gives 2 | 4 | 8 = 14.
    if (*text == '\0')
        return 0;
    int8_t perms = text[0] == '1' ? 1 : text[0] == '2' ? 2 : 0;
    if (text[1] != '\0') {
        if (text[1] == '1')
            perms |= 4;
        if (text[2] == '1')
            perms |= 8;
    }
    user_info.exec_perms = perms;
    return 0;
}

int set_compauth(AlResource *, const char *text)
{
    // Reads three-digit groups and sets one bit per company. Groups containing a non-digit are
    // skipped, and one or two trailing characters are ignored. Example: "001017" sets bit 1 of
    // byte 0 and bit 1 of byte 2. Bits are only added, never cleared.
    for (const char *p = text; p[0] && p[1] && p[2]; p += 3) {
        if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])) ||
            !std::isdigit(static_cast<unsigned char>(p[2])))
            continue;
        int company = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
        user_info.compauth[company / 8] |= uint8_t(1u << (company % 8));
    }
    return 0;
}

// An empty or blank list allows every terminal. Otherwise access needs a blank-separated word
// equal to tty_full_name, so find_terminal must run before the resources are loaded.
int set_termauth(AlResource *, const char *text)
{
    std::string list = text;
    while (!list.empty() && list.back() == ' ')
        list.pop_back();
    if (list.empty()) {
        user_info.termauth = 1;
        return 0;
    }
    user_info.termauth = 0;
    size_t pos = 0;
    while ((pos = list.find_first_not_of(' ', pos)) != std::string::npos) {
        size_t end = list.find(' ', pos);
        if (list.compare(pos, end == std::string::npos ? std::string::npos : end - pos, tty_full_name) == 0)
            user_info.termauth = 1;
        pos = end;
    }
    return 0;
}

int set_n_vrc_path(AlResource *res, const char *text)
{
    // The first positive value is kept and later ones are ignored. A vrc_path given before it has
    // already fixed the count at VRC_PATH_PLACES.
    if (user_info.n_vrc_path != 0)
        return 0;
    long places = ascii_to_long(text, res->flags);
    if (places > 0 && places <= INT16_MAX)
        user_info.n_vrc_path = int16_t(places);
    return 0;
}

int add_vrc_path(AlResource *, const char *text)
{
    if (*text == '\0')
        return 0;
    // The slot array is allocated once, at the first path, with n_vrc_path slots; its size does
    // not change afterwards.
    if (user_info.vrc_path == nullptr) {
        if (user_info.n_vrc_path == 0) {
            log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "%s", AL_VRCN);
            user_info.n_vrc_path = VRC_PATH_PLACES;
        }
        user_info.vrc_path =
            static_cast<char **>(mal_allocater(long(sizeof(char *)) * user_info.n_vrc_path, 33));
        if (user_info.vrc_path == nullptr)
            return -1;
    }
    // A path already present is ignored and a new one takes the first empty slot. When all slots
    // are taken, AL_MAXVRC is logged and -1 returned.
    for (int i = 0; i < user_info.n_vrc_path; ++i) {
        char *&entry = user_info.vrc_path[i];
        if (entry != nullptr && std::strcmp(entry, text) == 0)
            return 0;
        if (entry == nullptr) {
            entry = mal_strsave(text, 1);
            return entry ? 0 : -1;
        }
    }
    log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, AL_MAXVRC, int(user_info.n_vrc_path));
    return -1;
}

// The user settings. The keys and their order are those every resource file
// of the product relies on; resources without a variable cannot be changed
// through the environment or commands.
AlResource user_resources[] = {
    {"ghoststart", &user_info.ghoststart, RES_CHAR, 0, "<", nullptr, "", nullptr},
    {"ghostend", &user_info.ghostend, RES_CHAR, 0, ">", nullptr, "", nullptr},
    {"unixuser", &user_info.unixuser, RES_STRING, 0, "", nullptr, "", nullptr},
    {"vornuser", vornuser, RES_TEXT | RES_VERBATIM, sizeof vornuser, nullptr, nullptr, "", nullptr},
    {"usertype", &user_info.usertype, RES_CHAR, 0, "S", nullptr, "", nullptr},
    {"exec_perms", &user_info.exec_perms, RES_BYTE | RES_HANDLER, 0, "1", set_exec_perms, "", nullptr},
    {"startmenu", user_info.startmenu, RES_TEXT, sizeof user_info.startmenu, "", nullptr, "", nullptr},
    {"compnr", &user_info.compnr, RES_SHORT, 0, nullptr, nullptr, "", nullptr},
    {"company", user_info.company, RES_TEXT, sizeof user_info.company, "Porting test company", nullptr, "",
     nullptr},
    {"language", &user_info.language, RES_CHAR | RES_ENV, 0, "2", nullptr, "VSE_LANG", nullptr},
    {"dateformat", user_info.dateformat, RES_TEXT, sizeof user_info.dateformat, "YYMMDD", nullptr, "", nullptr},
    {"datesep", &user_info.datesep, RES_CHAR, 0, "/", nullptr, "", nullptr},
    {"timesep", &user_info.timesep, RES_CHAR, 0, ":", nullptr, "", nullptr},
    {"thousep", &user_info.thousep, RES_CHAR, 0, ".", nullptr, "", nullptr},
    {"radixchar", &user_info.radixchar, RES_CHAR, 0, ",", nullptr, "", nullptr},
    {"starttime", &user_info.starttime, RES_SHORT, 0, "0", nullptr, "", nullptr},
    {"endtime", &user_info.endtime, RES_SHORT, 0, "2400", nullptr, "", nullptr},
    {"termauth", &user_info.termauth, RES_SHORT | RES_HANDLER, 0, "", set_termauth, "", nullptr},
    {"compauth", user_info.compauth, RES_HANDLER, 0, nullptr, set_compauth, "", nullptr},
    {"history", &user_info.history, RES_BYTE, 0, "0", nullptr, "", nullptr},
    {"passwd", user_info.passwd, RES_TEXT | RES_VERBATIM | RES_SECRET, sizeof user_info.passwd, nullptr, nullptr,
     "", nullptr},
    {"lockdelay", &user_info.lockdelay, RES_SHORT, 0, "-1", nullptr, "", nullptr},
    {"1st_dow", &user_info.first_dow, RES_CHAR, 0, "1", nullptr, "", nullptr},
    {"pacc", user_info.pacc, RES_TEXT, sizeof user_info.pacc, nullptr, nullptr, "", nullptr},
    {"shell", user_info.shell, RES_TEXT, sizeof user_info.shell, nullptr, nullptr, "", nullptr},
    {"domaincheck", &user_info.domaincheck, RES_SHORT, 0, "0", nullptr, "", nullptr},
    {"overflow_ch", &user_info.overflow_ch, RES_CHAR, 0, "!", nullptr, "", nullptr},
    {"hide_ch", &user_info.hide_ch, RES_CHAR, 0, "+", nullptr, "", nullptr},
    {"noref_ch", &user_info.noref_ch, RES_CHAR, 0, "*", nullptr, "", nullptr},
    {"input_ch", &user_info.input_ch, RES_CHAR, 0, "u", nullptr, "", nullptr},
    {"timer", &user_info.timer, RES_SHORT, 0, "0", nullptr, "", nullptr},
    {"max_main", &user_info.max_main, RES_BYTE, 0, "5", nullptr, "", nullptr},
    {"locale", user_info.locale, RES_TEXT | RES_ENV, sizeof user_info.locale, "ISO-8859-1", nullptr, "VSE_LOCALE",
     nullptr},
    {"n_vrc_path", &user_info.n_vrc_path, RES_SHORT | RES_HANDLER, 0, nullptr, set_n_vrc_path, "", nullptr},
    {"vrc_path", &user_info.vrc_path, RES_HANDLER, 0, nullptr, add_vrc_path, "", nullptr},
    {"bidi", &user_info.bidi, RES_INT, 0, "1", nullptr, "", nullptr},
    {"debug_level", &DEBUG_LEVEL, RES_INT | RES_OCTAL, 0, nullptr, nullptr, "", nullptr},
    {"appl_server", &user_info.appl_server, RES_STRING, 0, "vshell", nullptr, "", nullptr},
    {"std_program", user_info.std_program, RES_TEXT | RES_ENV, sizeof user_info.std_program, "", nullptr,
     "VSE_STD_PROGRAM", nullptr},
    {"startprogram", &user_info.startprogram, RES_STRING, 0, "", nullptr, "", nullptr},
    {"startprogram_gui", &user_info.startprogram_gui, RES_STRING, 0, "", nullptr, "", nullptr},
    {"system_shell", &user_info.system_shell, RES_STRING, 0, "/bin/sh", nullptr, "", nullptr},
    {"hostname", res_hostname, RES_TEXT, sizeof res_hostname, nullptr, nullptr, "", nullptr},
    {"log_mailcmd", &log_mailcmd, RES_STRING, 0, nullptr, nullptr, "", nullptr},
    {"log_errorhook", &log_errorhook, RES_STRING, 0, nullptr, nullptr, "", nullptr},
    {"unicode_l2d", &unicode_l2d, RES_LONG | RES_ENV, 0, "1", nullptr, "NEWBIDI", nullptr},
    {"enable_all_logs", &enable_all_logs, RES_INT | RES_ENV, 0, "0", nullptr, "ENABLE_ALL_LOGS", nullptr},
    {"compress_iobuf_size", &compress_iobuf_size, RES_INT, 0, "0", nullptr, "", nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

// ---- Start-up variables ----------------------------------------------------------

struct NumericVariable {
    const char *variable;
    int *destination;
};

// max is the number of characters kept, so destination must hold max + 1 bytes.
struct TextVariable {
    const char *variable;
    char *destination;
    size_t max;
};

void copy_startup_variables()
{
    // The numbers are bit words and are written in octal.
    const NumericVariable numbers[] = {
        {"DEBUG_LEVEL", &DEBUG_LEVEL},
        {"BMASK", &MASKER},
        {"USE_BMASK_AS_ABSOLUTE", &USE_BMASK_AS_ABSOLUTE},
    };
    // Values are parsed as octal, so "22" gives 18. A value that does not parse leaves the
    // default.
    for (const NumericVariable &n : numbers) {
        const char *value = getvar(n.variable);
        unsigned number;
        if (value != nullptr && std::sscanf(value, "%o", &number) == 1)
            *n.destination = int(number);
    }
    const TextVariable texts[] = {
        {"T", TERMINAL, 20},
        {"USER", VORNUSERNAME, 8},
        {"GETCWD", GETCWD, 255},
        {"PACKAGE_COMB", PACKAGE_COMB, 15},
        {"VSE_COMPNR", compnr_text, sizeof compnr_text - 1},
    };
    for (const TextVariable &t : texts) {
        const char *value = getvar(t.variable);
        // A destination that already holds text keeps it.
        if (value != nullptr && t.destination[0] == '\0')
            copy_text(t.destination, t.max + 1, value);
    }
}

// The short identifier of a terminal name: the first three digits of its
// trailing digits (all of a name made of digits), or its last three
// characters when it ends in no digit.
void short_terminal(const char *name)
{
    // Examples: "pts12345" gives "123", "console" gives "ole", and "12345" gives "12345".
    size_t length = std::strlen(name);
    size_t digits = length;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    if (digits == 0)
        copy_text(TERMINAL, sizeof TERMINAL, name);
    else if (digits < length)
        copy_text(TERMINAL, 4, name + digits);
    else
        copy_text(TERMINAL, sizeof TERMINAL, length > 3 ? name + length - 3 : name);
}

void find_terminal()
{
    std::string name;
    // A T already set only has its last path component taken. Otherwise stdin, stdout and stderr
    // are tried in that order, and the first terminal wins.
    if (TERMINAL[0] != '\0') {
        const char *slash = std::strrchr(TERMINAL, '/');
        name = slash ? slash + 1 : TERMINAL;
    } else {
        for (int fd = 0; fd <= 2 && name.empty(); ++fd) {
            const char *tty = ttyname(fd);
            if (tty == nullptr)
                continue;
            const char *slash = std::strrchr(tty, '/');
            name = slash ? slash + 1 : tty;
            // T is exported only when ttyname gave a path with a slash.
            if (slash != nullptr)
                vorn_setenv("T", name.c_str(), 1);
        }
    }
    if (name.empty())
        return;
    copy_text(tty_full_name, sizeof tty_full_name, name.c_str());
    short_terminal(tty_full_name);
}

void find_working_directory(int flags)
{
    // Flag 4, which init_server_user passes, keeps an inherited GETCWD. Every other start
    // recomputes GETCWD and exports it.
    if (!((flags & 4) && GETCWD[0] != '\0')) {
        // Determined afresh, not taken from what the host layer remembers:
        // the process may have moved since.
        HAL_setcwd(nullptr);
        copy_text(GETCWD, sizeof GETCWD, HAL_getcwd());
        vorn_setenv("GETCWD", GETCWD, 1);
    }
    // The host layer is pointed at GETCWD in both cases.
    HAL_setcwd(GETCWD);
}

void set_file_mask()
{
    // Absolute mode replaces the umask with MASKER. Otherwise MASKER and 6 are added to the
    // current mask; example: current 022 with MASKER 6 gives 026.
    if (USE_BMASK_AS_ABSOLUTE) {
        umask(mode_t(MASKER));
    } else {
        mode_t current = umask(0);
        umask(current | mode_t(MASKER) | 6);
    }
}

// The operating-system user check of the user initialisation: one of the
// names in unixuser must be an operating-system user with the real user id.
bool unixuser_allowed()
{
    // Names are separated by ':', ';' or ',' and trimmed of blanks; blank names do not count.
    // Example: "root; admin , ops" checks root, admin and ops. The real uid is compared, not the
    // effective one.
    const char *list = user_info.unixuser ? user_info.unixuser : "";
    uid_t uid = getuid();
    int names = 0;
    const char *p = list;
    while (*p != '\0' && names < MAX_UNIXUSERS) {
        p += std::strspn(p, ":;, \t");
        size_t length = std::strcspn(p, ":;,");
        std::string name(p, length);
        p += length;
        size_t first = name.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
        ++names;
        if (const passwd *pw = getpwnam(name.c_str()); pw != nullptr && pw->pw_uid == uid)
            return true;
    }
    return false;
}

void derive_date_formats()
{
    std::string sep, long_form, long_sep;
    size_t length = std::strlen(user_info.dateformat);
    // Takes the letters at places 0, 2 and 4, doubles each and widens Y to YYYY. Example: "YYMMDD"
    // with datesep '/' gives "YY/MM/DD", "YYYYMMDD" and "YYYY/MM/DD".
    for (size_t i = 0; i < 3 && 2 * i < length; ++i) {
        char letter = user_info.dateformat[2 * i];
        std::string group(2, letter);
        std::string long_group = letter == 'Y' ? std::string("YYYY") : group;
        if (i > 0) {
            sep += user_info.datesep;
            long_sep += user_info.datesep;
        }
        sep += group;
        long_form += long_group;
        long_sep += long_group;
    }
    copy_text(user_info.dateformat_sep, sizeof user_info.dateformat_sep, sep.c_str());
    copy_text(user_info.dateformat_long, sizeof user_info.dateformat_long, long_form.c_str());
    copy_text(user_info.dateformat_long_sep, sizeof user_info.dateformat_long_sep, long_sep.c_str());
}

bool progname_known()
{
    if (BasePrognameGet()[0] != '\0')
        return true;
    log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "Program error: progname unknown");
    return false;
}

// ---- The datecurr file -------------------------------------------------------------

const char KINDS[] = "ACDT";

// The kind letter of a line that begins with one followed by "|", else 0.
char line_kind(const char *line)
{
    // Blanks before the kind letter are allowed.
    line += std::strspn(line, " \t");
    if (line[0] != '\0' && std::strchr(KINDS, line[0]) && line[1] == '|')
        return line[0];
    return '\0';
}

const char *next_line(const char *line)
{
    const char *end = std::strchr(line, '\n');
    return end ? end + 1 : nullptr;
}

// Field n of a line, 0 being the key right after the kind letter.
std::string line_field(const char *line, int n)
{
    // Works on the line up to its newline and drops a trailing carriage return; a field that does
    // not exist is empty. Example: for "C|EUR|2|,", field 0 is "EUR" and field 1 is "2".
    line += std::strspn(line, " \t");
    const char *end = std::strchr(line, '\n');
    std::string text = end ? std::string(line, size_t(end - line)) : std::string(line);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    size_t pos = 1;   // the "|" after the kind letter
    for (int i = 0; i < n; ++i) {
        pos = text.find('|', pos + 1);
        if (pos == std::string::npos)
            return std::string();
    }
    size_t stop = text.find('|', pos + 1);
    return text.substr(pos + 1, stop == std::string::npos ? std::string::npos : stop - pos - 1);
}

bool matches(const char *line, char kind, const char *key)
{
    return line != nullptr && line_kind(line) == kind && line_field(line, 0) == key;
}

// Returns 1 for an empty or too long value and leaves out untouched; get_format_entry has already
// emptied it.
int copy_field(const std::string &value, char *out, size_t size)
{
    if (value.empty() || value.size() >= size)
        return 1;
    std::memcpy(out, value.c_str(), value.size() + 1);
    return 0;
}

// The company key has three digits, so company 7 looks up "007" among the A lines.
int company_default(int field, char *out, size_t size, int company)
{
    char key[16];
    std::snprintf(key, sizeof key, "%03d", company);
    return get_format_entry(DATECURR_A, field, key, out, size);
}

int format_of(int kind, int default_field, const char *code, int n, char *out, size_t out_size, char *out2,
              size_t out2_size, int company)
{
    char own_code[64] = "";
    // A null code takes the company's default code from the A line; when that lookup fails, the
    // empty code makes the lookups below fail too.
    if (code == nullptr) {
        company_default(default_field, own_code, sizeof own_code, company);
        code = own_code;
    }
    int result = 0;
    // out gets the first field after the key, and out2 gets field n.
    if (out != nullptr && get_format_entry(kind, 0, code, out, out_size) != 0)
        result = 1;
    if (out2 != nullptr && get_format_entry(kind, n, code, out2, out2_size) != 0)
        result = 1;
    return result;
}

} // namespace

int al_load_default_res()
{
    if (!progname_known())
        return -1;
    // The table is registered before any resource file is loaded, so the files' keys reach their
    // handlers and variables. The general defaults file is loaded before the program's own file.
    al_add_resources(user_resources);
    std::string root = get_vse();
    al_loadres(("@" + root + "/lib/defaults/all").c_str());
    al_loadres(("@" + root + "/lib/defaults/" + BasePrognameGet()).c_str());
    if (enable_all_logs > 0)
        al_enable_all_logs();
    return 0;
}

int find_vornusername(const char *osuser, int *found, char *name, size_t size)
{
    if (found != nullptr)
        *found = 0;
    if (osuser == nullptr || name == nullptr || size == 0)
        return 4;
    // A per-user file naming the user is tried first; failing that, the lower-cased OS name is
    // used. Both paths return 0, and found tells them apart.
    std::string file = std::string("lib/user/c/c") + osuser;
    if (al_loadres(file.c_str()) >= 0) {
        if (vornuser[0] != '\0') {
            if (found != nullptr)
                *found = 1;
            copy_text(name, size, vornuser);
            return 0;
        }
        log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "vornuser resource not found in resource file '%s'",
                 file.c_str());
    }
    // The 20-character limit fits the 21-byte vornuser buffer.
    if (std::strlen(osuser) <= 20) {
        std::string lower = osuser;
        res_tolower(lower.data());
        copy_text(name, size, lower.c_str());
        return 0;
    }
    log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "Current user '%s' is not a valid Vorn user: name too long",
             osuser);
    return 4;
}

int read_user_info(const char *user)
{
    if (user == nullptr)
        user = "";
    copy_text(user_info.username, sizeof user_info.username, user);
    if (!progname_known())
        return 1;
    al_load_default_res();

    // Two layouts of the user file are tried, with and without the extra "u/" directory.
    std::string path = std::string("lib/user/u/u") + user;
    if (al_loadres(path.c_str()) < 0) {
        path = std::string("lib/user/u") + user;
        if (al_loadres(path.c_str()) < 0) {
            const char *last = get_last_exploded_fname_ptr();
            log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0,
                     "User file for user '%s' does not exist. Last searched location '%s'", user,
                     last && *last ? last : path.c_str());
            return 4;
        }
    }
    // The language and date formats depend on the user file, so they are set only after it is
    // loaded.
    init_al_messages(user_info.language);
    derive_date_formats();
    // The terminal keeps at most 10 characters here.
    copy_text(user_info.terminal, 11, TERMINAL);

    // Type 'S' skips the terminal and hours checks. Results: 1 for an unknown program name or an
    // invalid company, 2 for a terminal not allowed, 3 for outside working hours, 4 for a missing
    // user file.
    if (user_info.usertype != 'S') {
        if (user_info.termauth == 0)
            return 2;
        struct tm now = al_getdate();
        int hhmm = now.tm_hour * 100 + now.tm_min;
        // Both ends belong to the window; a start after the end is a window
        // across midnight.
        if (user_info.starttime < user_info.endtime) {
            // Example: a window from 800 to 1700 allows 1700 but refuses 1701. A window from 2200
            // to 600 allows 2300 but refuses 1200.
            if (hhmm < user_info.starttime || hhmm > user_info.endtime)
                return 3;
        } else if (hhmm > user_info.endtime && hhmm < user_info.starttime) {
            return 3;
        }
    }

    // The datecurr tables are emptied here, so get_format_entry fails until read_datecurr_info
    // runs.
    user_info.datecurr_text = nullptr;
    std::memset(user_info.datecurr_entries, 0, sizeof user_info.datecurr_entries);
    if (PACKAGE_COMB[0] != '\0')
        copy_text(user_info.pacc, 9, PACKAGE_COMB);
    // VSE_COMPNR overrides the compnr resource and must lie from 0 to 999.
    if (compnr_text[0] != '\0') {
        long company = ascii_to_long(compnr_text, 0);
        if (company < 0 || company > 999) {
            log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "Invalid VSE_COMPNR = %d", int(company));
            return 1;
        }
        user_info.compnr = int16_t(company);
    }
    return 0;
}

int _init_user(int flags)
{
    static bool done;
    // Only the first call does the work; later calls return 0 even when the first one failed.
    if (done)
        return 0;
    done = true;

    // Emptying USER makes the user name come from the operating-system user.
    if (const char *means = std::getenv("USER_MEANS_OSUSER"); means != nullptr && *means != '\0')
        vorn_setenv("USER", "", 1);
    copy_startup_variables();
    // The terminal is found before the resources are loaded, because the termauth handler compares
    // against tty_full_name.
    find_terminal();
    find_working_directory(flags);
    set_file_mask();

    const passwd *pw = getpwuid(getuid());
    if (pw == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, SUBJECT, 0, "getpwuid() error");
        return 4;
    }
    copy_text(OSUSERNAME, sizeof OSUSERNAME, pw->pw_name);
    if (getvar("LOGNAME") == nullptr)
        vorn_setenv("LOGNAME", OSUSERNAME, 1);

    al_load_default_res();

    bool named = VORNUSERNAME[0] != '\0';
    if (!named) {
        int found = 0;
        char name[21];
        // A result of 4 from find_vornusername ends the initialisation.
        if (int result = find_vornusername(OSUSERNAME, &found, name, sizeof name); result != 0)
            return result;
        named = found != 0;
        copy_text(VORNUSERNAME, sizeof VORNUSERNAME, name);
        vorn_setenv("USER", VORNUSERNAME, 1);
    }

    int result = read_user_info(VORNUSERNAME);
    // Flag 2, passed by init_user and init_server_user, stops here. Only init_vshell_user reads
    // datecurr and checks unixuser.
    if (flags & 2)
        return result;
    read_datecurr_info();
    // The unixuser check applies only when the name came from USER or from a per-user file, not to
    // the lower-cased fallback.
    if (named && !unixuser_allowed())
        return 4;
    return result;
}

int init_user() { return _init_user(2); }
int init_vshell_user() { return _init_user(1); }
int init_server_user() { return _init_user(6); }

int read_datecurr_info()
{
    Stream *stream = open_vse_file("lib/datecurr");
    if (stream == nullptr)
        return -1;
    std::string content;
    char block[4096];
    for (int n; (n = sread_blok(block, sizeof block, stream)) > 0;)
        content.append(block, size_t(n));
    sclose(stream);
    // Two zero bytes end the text, so that a scan may look one byte past
    // the end of the last line.
    auto *text = static_cast<char *>(mal_allocater(long(content.size() + 2), 33));
    if (text == nullptr)
        return -1;
    std::memcpy(text, content.data(), content.size());
    // A zero byte inside the file ends the text there.
    user_info.datecurr_text = text;
    std::memset(user_info.datecurr_entries, 0, sizeof user_info.datecurr_entries);
    for (const char *line = text; line != nullptr && *line != '\0'; line = next_line(line)) {
        if (char kind = line_kind(line)) {
            // The slot is twice the letter's place in KINDS: A 0, C 2, D 4, T 6. The even slot
            // keeps the first line of that kind; get_format_entry uses the odd slot after it as a
            // cache of the last match.
            int slot = int(std::strchr(KINDS, kind) - KINDS) * 2;
            if (user_info.datecurr_entries[slot] == nullptr)
                user_info.datecurr_entries[slot] = const_cast<char *>(line);
        }
    }
    return 0;
}

int get_format_entry(int kind, int field, const char *key, char *out, size_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (user_info.datecurr_text == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "currency", 0, "default currency code not filled");
        return 1;
    }
    // Only odd kinds 1, 3, 5 and 7 are valid; kind / 2 picks the letter A, C, D or T.
    if (kind < 1 || kind > 7 || kind % 2 == 0 || key == nullptr || out == nullptr || field < 0)
        return 1;
    char letter = KINDS[kind / 2];
    const char *line = user_info.datecurr_entries[kind];
    // The cached line is tried first. On a miss, the scan runs from the kind's first line across
    // all following lines, and matches skips lines of other kinds. The hit is then cached, so
    // repeated lookups of one key need no scan.
    if (!matches(line, letter, key)) {
        line = user_info.datecurr_entries[kind - 1];
        while (line != nullptr && *line != '\0' && !matches(line, letter, key))
            line = next_line(line);
        if (line == nullptr || *line == '\0') {
            log_mesg(__FILE_NAME__, __LINE__, "get_format_entry", 0,
                     "get_format_entry pattern '%s' index %d entry %d not found", key, kind, field);
            return 1;
        }
        user_info.datecurr_entries[kind] = const_cast<char *>(line);
    }
    // field + 1 because field 0 of a line is its key.
    return copy_field(line_field(line, field + 1), out, size);
}

int get_default_currency_code(char *out, size_t size, int company) { return company_default(0, out, size, company); }
int get_default_date_code(char *out, size_t size, int company) { return company_default(1, out, size, company); }
int get_default_time_code(char *out, size_t size, int company) { return company_default(2, out, size, company); }

int get_currency_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                        int company)
{
    return format_of(DATECURR_C, 0, code, n, out, out_size, out2, out2_size, company);
}

int get_date_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                    int company)
{
    return format_of(DATECURR_D, 1, code, n, out, out_size, out2, out2_size, company);
}

int get_time_format(const char *code, int n, char *out, size_t out_size, char *out2, size_t out2_size,
                    int company)
{
    return format_of(DATECURR_T, 2, code, n, out, out_size, out2, out2_size, company);
}

int compnr_change_allowed(int company)
{
    // Type 'S' may change to any company, even one out of range.
    if (user_info.usertype == 'S')
        return 1;
    if (company < 0 || company > 999)
        return 0;
    return (user_info.compauth[company / 8] >> (company % 8)) & 1;
}

const char *get_vrc_path(const char *code)
{
    if (code == nullptr || user_info.vrc_path == nullptr)
        return nullptr;
    for (int i = 0; i < user_info.n_vrc_path; ++i) {
        const char *entry = user_info.vrc_path[i];
        if (entry == nullptr)
            break;
        // An entry is a two-character code, one separator character and a path. Example: "ab:/x/y"
        // with code "ab" gives "/x/y". The first empty slot ends the search.
        if (std::strncmp(entry, code, 2) == 0 && std::strlen(entry) >= 3)
            return entry + 3;
    }
    return nullptr;
}

const char *alGetPacComb() { return user_info.pacc; }

const char *get_tty_name() { return tty_full_name; }
