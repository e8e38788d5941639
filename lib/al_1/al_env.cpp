// Product environment: where the product lives (product root, temporary
// directory, program directory, release, host facts), files below the
// product root, the product's clock, the identity of the process (program
// name, process set, full path), the emergency functions run when the
// process crashes, and the record of the current user's settings.
#include "al_env.h"

#include "al_fixtext.h"

#include "al_ldres.h"
#include "al_log.h"
#include "al_strm.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

// Until the user's files are loaded, the settings are those a user of type
// "S" gets by default; logging shows usertype, language, username and
// terminal from the first message on. Allocated texts stay nullptr until the
// resource table fills them.
UserInfo user_info = {
    .usertype = 'S',
    .exec_perms = 1,
    .spare1 = {},
    .locale = "ISO-8859-1",
    .language = '2',
    .spare2 = {},
    .datesep = '/',
    .timesep = ':',
    .thousep = '.',
    .radixchar = ',',
    .history = 0,
    .first_dow = '1',
    .startmenu = "",
    .dateformat = "YYMMDD",
    .dateformat_long = "YYYYMMDD",
    .dateformat_sep = "YY:MM:DD",
    .dateformat_long_sep = "YYYY:MM:DD",
    .username = "root",
    .spare3 = {},
    .passwd = "",
    .compauth = {},
    .spare4 = {},
    .company = "",
    .terminal = "",
    .std_program = "",
    .compnr = 0,
    .starttime = 0,
    .endtime = 2400,
    .lockdelay = -1,
    .appl_server = nullptr,
    .unixuser = nullptr,
    .pacc = "",
    .datecurr_text = nullptr,
    .datecurr_entries = {},
    .shell = "",
    .max_main = 5,
    .domaincheck = 0,
    .overflow_ch = '!',
    .hide_ch = '+',
    .noref_ch = '*',
    .input_ch = 'u',
    .timer = 0,
    .vrc_path = nullptr,
    .n_vrc_path = 0,
    .termauth = 1,
    .spare5 = {},
    .ghoststart = '<',
    .ghostend = '>',
    .bidi = 1,
    .startprogram = nullptr,
    .startprogram_gui = nullptr,
    .system_shell = nullptr,
};

namespace {

// Two slots computed by the same rule; set_vse replaces only slot 0, so
// slot 1 keeps the root the environment names.
char vse_root[2][PATH_MAX];
bool vse_known[2];

char vse_tmp[2][PATH_MAX];
bool vse_tmp_known[2];

int release_number = 61;
char release_text[16];

char host_name[256];
char host_sysname[256];
char host_release[256];
char host_version[256];

AlClockFunction clock_source;

char hal_cwd[PATH_MAX];
bool hal_cwd_known;

char progname[32];          // at most 31 characters
char process_set[128];      // at most 127 characters
char program_fullpath[PATH_MAX];

// Fixed room, so that a crashing process needs no allocation to run them.
constexpr int MAX_EMERGENCY = 32;
AlEmergencyFunction emergency_functions[MAX_EMERGENCY];
int n_emergency;
volatile sig_atomic_t emergency_done;

void copy_text(char *to, size_t size, const char *from, size_t length)
{
    if (length >= size)
        length = size - 1;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

// Runs inside the signal handler: the message is built in fixed room and
// written by the crash writer of the log, which allocates nothing.
void core_dumped(int signal_number)
{
    al_run_emergency();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    AlFixedText<PATH_MAX + 64> text;
    text.add("core_dumped() signal ");
    text.add_number(signal_number);
    text.add(" cwd: '");
    text.add(cwd);
    text.add('\'');
    log_crash_mesg(__FILE_NAME__, __LINE__, "CORE DUMPED", text.data);
    std::abort();
}

void install_emergency_handlers()
{
    struct sigaction action {};
    action.sa_handler = core_dumped;
    sigemptyset(&action.sa_mask);
    // A second fault while the handler runs must end the process, not loop.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGILL, &action, nullptr);
}

} // namespace

const char *get_vse_ex(int slot)
{
    int s = slot ? 1 : 0;
    if (!vse_known[s]) {
        const char *root = getvar("VSE");
        if (root == nullptr)
            root = "/usr/vse";
        size_t length = std::strlen(root);
        if (length > 1 && root[length - 1] == '/')
            --length;
        copy_text(vse_root[s], sizeof vse_root[s], root, length);
        vse_known[s] = true;
    }
    return vse_root[s];
}

const char *get_vse() { return get_vse_ex(0); }

void set_vse(const char *path)
{
    if (path == nullptr || *path == '\0')
        return;
    copy_text(vse_root[0], sizeof vse_root[0], path, std::strlen(path));
    vse_known[0] = true;
}

const char *get_vse_tmp_ex(int slot)
{
    int s = slot ? 1 : 0;
    if (vse_tmp_known[s])
        return vse_tmp[s];
    if (const char *tmp = getvar("VSE_TMP")) {
        if (stream_access(tmp, 6) == 0) {
            copy_text(vse_tmp[s], sizeof vse_tmp[s], tmp, std::strlen(tmp));
            vse_tmp_known[s] = true;
            return vse_tmp[s];
        }
        log_mesg(__FILE_NAME__, __LINE__, "try_vse_tmp", 0, "%s: not accessable; defaulting to $VSE/tmp", tmp);
    }
    std::string root_tmp = std::string(get_vse_ex(s)) + "/tmp";
    if (stream_access(root_tmp.c_str(), 6) == 0) {
        copy_text(vse_tmp[s], sizeof vse_tmp[s], root_tmp.data(), root_tmp.size());
    } else {
        log_mesg(__FILE_NAME__, __LINE__, "try_vse_tmp", 0, "%s: not accessable; defaulting to /usr/tmp",
                 root_tmp.c_str());
        copy_text(vse_tmp[s], sizeof vse_tmp[s], "/usr/tmp", 8);
    }
    vse_tmp_known[s] = true;
    return vse_tmp[s];
}

const char *get_vse_tmp() { return get_vse_tmp_ex(0); }

const char *get_release()
{
    std::snprintf(release_text, sizeof release_text, "%1d.%1d", release_number / 10, release_number % 10);
    return release_text;
}

void set_release(int number) { release_number = number; }

int expand_vorn_prog(const char *name, char *out, size_t size)
{
    if (name == nullptr || out == nullptr || size == 0)
        return 0;
    struct stat status;
    auto try_in = [&](const char *directory) {
        int n = std::snprintf(out, size, "%s/%s%s", directory, name, get_release());
        if (n < 0 || size_t(n) >= size) {
            out[0] = '\0';   // a cut path would name another file
            return false;
        }
        return stat(out, &status) == 0;
    };
    const char *bin = getvar("VSE_BIN");
    if (bin != nullptr && *bin != '\0' && try_in(bin))
        return 1;
    std::string root_bin = std::string(get_vse()) + "/bin";
    return try_in(root_bin.c_str()) ? 1 : 0;
}

Stream *v_open_vse_file(const char *format, const char *mode, va_list arguments)
{
    char name[512];
    int n = std::vsnprintf(name, sizeof name, format, arguments);
    if (n < 0 || size_t(n) >= sizeof name) {
        errno = ENAMETOOLONG;   // never open a shortened name
        return nullptr;
    }
    // Each alternative is looked for below the local product root, then
    // below the product root of the machine named by VSE_REM.
    std::string list;
    const char *alternative = name;
    for (bool first = true;; first = false) {
        size_t length = std::strcspn(alternative, ";");
        std::string one(alternative, length);
        list += std::string(first ? "" : ";") + "${VSE}/" + one + ";${VSE_REM}!${VSE}/" + one;
        if (alternative[length] == '\0')
            break;
        alternative += length + 1;
    }
    if (list.size() > 1035) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return sopen(list.c_str(), mode);
}

Stream *open_vse_file(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Stream *stream = v_open_vse_file(format, "rt", arguments);
    va_end(arguments);
    return stream;
}

Stream *open_vse_file_ext(const char *format, const char *mode, ...)
{
    va_list arguments;
    va_start(arguments, mode);
    Stream *stream = v_open_vse_file(format, mode, arguments);
    va_end(arguments);
    return stream;
}

const char *getsyshostname()
{
    const char *name = getvar("VSE_HOSTNAME");
    char resource[64];
    if ((name == nullptr || *name == '\0') && al_getres_by_name("hostname", resource, sizeof resource) == 1 &&
        resource[0] != '\0')
        name = resource;
    if (name != nullptr && *name != '\0') {
        copy_text(host_name, sizeof host_name, name, std::strlen(name));
        return host_name;
    }
    if (gethostname(host_name, sizeof host_name) == 0) {
        host_name[sizeof host_name - 1] = '\0';
        return host_name;
    }
    struct utsname system {};
    if (uname(&system) == 0)
        copy_text(host_name, sizeof host_name, system.nodename, std::strlen(system.nodename));
    else
        host_name[0] = '\0';
    return host_name;
}

namespace {

// Field 0 the system name, 1 its release, 2 its version.
const char *uname_field(char *buffer, size_t size, int field)
{
    struct utsname system {};
    if (uname(&system) != 0) {
        buffer[0] = '\0';
        return buffer;
    }
    const char *value = field == 0 ? system.sysname : field == 1 ? system.release : system.version;
    copy_text(buffer, size, value, std::strlen(value));
    return buffer;
}

} // namespace

const char *getsyshostsysname() { return uname_field(host_sysname, sizeof host_sysname, 0); }
const char *getsyshostrelease() { return uname_field(host_release, sizeof host_release, 1); }
const char *getsyshostversion() { return uname_field(host_version, sizeof host_version, 2); }

AlClockFunction al_set_clock(AlClockFunction clock)
{
    AlClockFunction old = clock_source;
    clock_source = clock;
    return old;
}

namespace {

struct tm broken_down(bool utc)
{
    errno = 0;
    time_t now = clock_source ? clock_source() : time(nullptr);
    struct tm t {};
    if (now == time_t(-1) || (utc ? gmtime_r(&now, &t) : localtime_r(&now, &t)) == nullptr) {
        int error = errno;
        log_mesg(__FILE_NAME__, __LINE__, "al_getdate", 0, "Fatal error getting current time (error %d)", error);
        std::abort();
    }
    t.tm_mon += 1;
    return t;
}

} // namespace

struct tm al_getdate() { return broken_down(false); }

struct tm al_getdate_utc() { return broken_down(true); }

char *dte(char *out)
{
    struct tm t = al_getdate();
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", t.tm_mon, t.tm_mday, (t.tm_year % 100 + 100) % 100,
                  t.tm_hour, t.tm_min, t.tm_sec);
    copy_text(out, 13, text, std::strlen(text));
    return out;
}

const char *HAL_getcwd()
{
    if (hal_cwd_known)
        return hal_cwd;
    if (getcwd(hal_cwd, sizeof hal_cwd) == nullptr) {
        // The C library cannot tell (a directory above is not readable, or
        // was removed): ask the shell.
        hal_cwd[0] = '\0';
        if (FILE *pwd = popen("pwd", "r")) {
            if (std::fgets(hal_cwd, sizeof hal_cwd, pwd) == nullptr)
                hal_cwd[0] = '\0';
            hal_cwd[std::strcspn(hal_cwd, "\n")] = '\0';
            pclose(pwd);
        }
    }
    hal_cwd_known = hal_cwd[0] != '\0';
    return hal_cwd;
}

void HAL_setcwd(const char *path)
{
    if (path == nullptr) {
        hal_cwd_known = false;   // determined afresh on the next call
        return;
    }
    copy_text(hal_cwd, sizeof hal_cwd, path, std::strlen(path));
    hal_cwd_known = true;
}

int al_register_emergency(AlEmergencyFunction function)
{
    if (function == nullptr || n_emergency == MAX_EMERGENCY)
        return -1;
    emergency_functions[n_emergency++] = function;
    return 0;
}

void al_run_emergency()
{
    if (emergency_done)
        return;
    emergency_done = 1;
    for (int i = n_emergency - 1; i >= 0; --i)
        emergency_functions[i]();
}

int BaseInit(const char *first_argument)
{
    static bool done;
    if (done)
        return 0;
    done = true;

    if (getvar("CORE") == nullptr)
        install_emergency_handlers();
    if (first_argument != nullptr) {
        char argument[120];  // only the first 119 characters count
        copy_text(argument, sizeof argument, first_argument, std::strlen(first_argument));
        BaseProcessSetSet(argument);
        argument[std::strcspn(argument, " ")] = '\0';
        const char *slash = std::strrchr(argument, '/');
        const char *base = slash ? slash + 1 : argument;
        copy_text(progname, sizeof progname, base, std::strlen(base));
    }
    return 0;
}

const char *BasePrognameGet() { return progname; }

const char *BaseProcessSetGet() { return process_set; }

void BaseProcessSetSet(const char *text)
{
    // A caller that starts another process hands on its own process set as
    // "<user@host:pid>" in the first argument.
    const char *open = text ? std::strchr(text, '<') : nullptr;
    if (open != nullptr) {
        const char *at = std::strchr(open + 1, '@');
        if (at == nullptr)
            at = std::strchr(open + 1, ':');
        const char *close = at ? std::strchr(at + 1, '>') : nullptr;
        if (close != nullptr) {
            copy_text(process_set, sizeof process_set, open + 1, size_t(close - open - 1));
            return;
        }
    }
    const char *login = nullptr;
    if (const passwd *pw = getpwuid(getuid()))
        login = pw->pw_name;
    if (login == nullptr)
        login = getvar("LOGNAME");
    if (login == nullptr)
        login = "";
    const char *host = getsyshostname();
    if (*host == '\0')
        host = "unknown_host";
    std::string set = std::string(login) + (*login ? "@" : "") + host + ":" + std::to_string(getpid());
    copy_text(process_set, sizeof process_set, set.data(), set.size());
}

void set_program_fullpath(const char *path)
{
    if (path == nullptr)
        path = "";
    copy_text(program_fullpath, sizeof program_fullpath, path, std::strlen(path));
}

const char *get_program_fullpath() { return program_fullpath; }
