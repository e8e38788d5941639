// Logging: log_mesg and its frame writer. Messages are framed in the
// program's log file by header lines (process, user, error numbers), every
// line of it prefixed with time, level letter and user; the same text can
// go to standard error and output, the console, a hook function and an
// external error-hook program. All processes of one program name share the
// log file: a whole-file lock keeps their frames apart, and the file is
// rotated to "olg.<program>" once it reaches 512 kB.
#include "al_log.h"
#include "al_textord.h"

#include "al_env.h"
#include "al_fixtext.h"
#include "al_ldres.h"
#include "vdb_errno.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

char *log_mailcmd = nullptr;
char *log_errorhook = nullptr;
int32_t enable_all_logs = 0;

namespace {

// Names of the current character-set locale and its operating-system
// locale; fixed buffers, so that the crash handler can read them.
constexpr size_t LOCALE_NAME_SIZE = 64;
char kss_locale_name[LOCALE_NAME_SIZE];
char nls_locale_name[LOCALE_NAME_SIZE];

constexpr int FIXED_BITS = 0x1e0;           // taken from the word as they are
constexpr off_t ROTATE_SIZE = 0x80000;
constexpr size_t TEXT_SIZE = 16384;          // message text, with its zero byte
constexpr int LOCK_ATTEMPTS = 5;

// Before log_set_progname no file is open, so early messages go nowhere.
int default_dest = LOG_FILE;
int cur_dest = LOG_FILE;
int cur_level = 0;

int log_fd = -1;
int console_fd = -1;
char log_path[PATH_MAX];
char old_log_path[PATH_MAX];
bool reopen_pending;        // the log could not be recreated; try again next frame
bool file_locked;

int no_log_mesg;            // 0 normal, 1 switched off, -1 forced on
int busy;
LogLockFunction lock_function;
LogLockFunction unlock_function;
LogHookFunction hook_function;
bool no_mail;
bool header_pending = true;

int saved_stderr = -1;      // standard error of before redirect_stderr_for_trace
long utc_offset;            // seconds east of UTC when the program name was set

int destinations_of(int level)
{
    int given = level & ~FIXED_BITS;
    return (given ? given & default_dest : default_dest) | (level & FIXED_BITS);
}

const char *kind_of(int level)
{
    if (level & LOG_WARNING)
        return "Warning";
    return (level & LOG_INFO) ? "Information" : "Error";
}

bool file_open(int dest) { return (dest & LOG_FILE) && (log_fd >= 0 || reopen_pending); }

bool console_open(int dest) { return (dest & LOG_CONSOLE) && console_fd >= 0; }

void write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= size_t(n);
    }
}

// The log is shared by processes of several users: the file must come out
// writable for all of them whatever the umask of the one that creates it.
int open_log_file()
{
    mode_t mask = umask(0);
    int fd = ::open(log_path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    umask(mask);
    return fd;
}

// Write lock (lock 1) or unlock (lock 0) of the whole file. A busy lock is
// retried once a second, five times at most; then the writer goes on without
// it rather than lose the message. 0 when done, -1 when not.
int lock_handling(int lock, int fd, bool abort_on_error)
{
    struct flock region {};
    region.l_type = lock ? F_WRLCK : F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    for (int attempt = 1;; ++attempt) {
        if (fcntl(fd, F_SETLK, &region) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (lock && (errno == EAGAIN || errno == EACCES)) {
            if (attempt == LOCK_ATTEMPTS)
                return -1;
            sleep(1);
            continue;
        }
        int error = errno;
        std::fprintf(stderr, "\a\rlock problem; lock type %d errno %d: %s\n", lock ? 1 : 2, error,
                     std::strerror(error));
        if (abort_on_error)
            std::abort();
        return -1;
    }
}

void reopen_log_file()
{
    if (log_fd >= 0)
        ::close(log_fd);  // also drops our lock on it
    file_locked = false;
    log_fd = open_log_file();
    reopen_pending = log_fd < 0;
    if (log_fd >= 0)
        file_locked = lock_handling(1, log_fd, true) == 0;
}

// Locks the log file and makes sure the open file is the one behind the log
// path and smaller than the rotation size. Only the process whose open file
// is still the one behind the path renames it, so a log is rotated once
// however many processes see it grow.
void prepare_log_file()
{
    if (log_fd < 0) {
        reopen_log_file();
        if (log_fd < 0)
            return;
    } else {
        file_locked = lock_handling(1, log_fd, true) == 0;
    }
    for (;;) {
        struct stat open_status;
        struct stat path_status;
        if (fstat(log_fd, &open_status) != 0)
            return;
        if (stat(log_path, &path_status) != 0) {
            // Removed or renamed away and not yet recreated: begin a new log
            // instead of writing into a file nobody can find. Other errors
            // leave no way to tell, so the open file takes the message.
            if (errno != ENOENT)
                return;
            reopen_log_file();
            if (log_fd < 0)
                return;
            continue;
        }
        if (path_status.st_dev != open_status.st_dev || path_status.st_ino != open_status.st_ino) {
            reopen_log_file();  // another process rotated it
            if (log_fd < 0)
                return;
            continue;
        }
        if (open_status.st_size < ROTATE_SIZE)
            return;
        if (std::rename(log_path, old_log_path) != 0)
            return;  // go on in the big file rather than lose messages
        reopen_log_file();
        if (log_fd < 0)
            return;
    }
}

std::string line_header()
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char letter = (cur_level & LOG_WARNING) ? 'W' : (cur_level & LOG_INFO) ? 'I' : 'E';
    char header[128];
    std::snprintf(header, sizeof header, "%04d-%02d-%02d[%02d:%02d:%02d]:%c:%s: ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, letter, user_info.username);
    return header;
}

__attribute__((format(printf, 1, 2))) void log_writef(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0)
        log_write(line, int(std::strlen(line)));
}

// Formats in the "C" character type, so that the caller's locale cannot turn
// bytes of the texts into multibyte sequences; a percent sign inside a
// four-byte character of the format stands in as byte 1 meanwhile, and the
// result is turned back.
void format_text(char *text, const char *format, va_list args)
{
    std::string prepared(std::strlen(format) + 1, '\0');
    text_prep_format(prepared.data(), format, prepared.size(), true);
    const char *current = std::setlocale(LC_CTYPE, nullptr);
    std::string saved = current ? current : "C";
    std::setlocale(LC_CTYPE, "C");
    if (std::vsnprintf(text, TEXT_SIZE, prepared.c_str(), args) < 0)
        text[0] = '\0';
    std::setlocale(LC_CTYPE, saved.c_str());
    std::string formatted(text);
    text_prep_format(text, formatted.c_str(), TEXT_SIZE, false);
}

// The hook program gets each value as one argument of its own: no shell sees
// them, so quotes and "$(...)" in a message stay plain text.
void run_error_hook(const char *file, int line, const char *subject, int kept_errno, const char *text)
{
    char line_text[16], uid_text[16], pid_text[16], errno_text[16], vdb_text[16];
    std::snprintf(line_text, sizeof line_text, "%d", line);
    std::snprintf(uid_text, sizeof uid_text, "%d", int(getuid()));
    std::snprintf(pid_text, sizeof pid_text, "%d", int(getpid()));
    std::snprintf(errno_text, sizeof errno_text, "%d", kept_errno);
    std::snprintf(vdb_text, sizeof vdb_text, "%d", vdb_errno);
    const char *argv[] = {log_errorhook, BasePrognameGet(), file ? file : "", line_text, subject ? subject : "",
                          user_info.username, uid_text, pid_text, errno_text, vdb_text, text, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execvp(log_errorhook, const_cast<char *const *>(argv));
        _exit(127);
    }
    if (pid < 0)
        return;
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void print_message(FILE *stream, const char *text, int dest, int kept_errno)
{
    std::fprintf(stream, "%s: %s", BasePrognameGet(), text);
    if ((dest & LOG_ERRNO) && kept_errno != 0)
        std::fprintf(stream, " - error %d (%s)\n", kept_errno, std::strerror(kept_errno));
    else
        std::fputc('\n', stream);
    std::fflush(stream);
}

int print_formatted(FILE *stream, const char *format, va_list args)
{
    char text[TEXT_SIZE];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        return -1;
    if (std::fputs(text, stream) == EOF)
        return -1;
    return int(std::strlen(text));
}


// ---- The crash frame -------------------------------------------------------
// Everything below runs inside a signal handler: fixed buffers, system calls,
// and no function that may take a lock the interrupted code could hold.

constexpr size_t CRASH_FRAME_SIZE = 8192;
using CrashText = AlFixedText<CRASH_FRAME_SIZE>;

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(long long days, int &year, int &month, int &day)
{
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long day_of_era = days - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    long long shifted_month = (5 * day_of_year + 2) / 153;
    day = int(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = int(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = int(year_of_era + era * 400 + (month <= 2));
}

// The line header of log_write, from the clock and the offset kept at start.
void add_crash_header(CrashText &out, char letter)
{
    long long now = static_cast<long long>(time(nullptr)) + utc_offset;
    long long days = now >= 0 ? now / 86400 : (now - 86399) / 86400;
    long long second_of_day = now - days * 86400;
    int year = 0, month = 0, day = 0;
    civil_from_days(days, year, month, day);
    out.add_number(year, 4);
    out.add('-');
    out.add_number(month, 2);
    out.add('-');
    out.add_number(day, 2);
    out.add('[');
    out.add_number(second_of_day / 3600, 2);
    out.add(':');
    out.add_number(second_of_day / 60 % 60, 2);
    out.add(':');
    out.add_number(second_of_day % 60, 2);
    out.add("]:");
    out.add(letter);
    out.add(':');
    out.add(user_info.username);
    out.add(": ");
}

// Copies body to out with a line header at the start of every line, the way
// log_write does.
void add_with_headers(CrashText &out, const CrashText &body)
{
    for (size_t i = 0; i < body.length; ++i) {
        if (header_pending) {
            add_crash_header(out, 'E');
            header_pending = false;
        }
        out.add(body.data[i]);
        if (body.data[i] == '\n')
            header_pending = true;
    }
}

void add_crash_frame(CrashText &body, const char *file, int line, const char *subject, const char *text,
                     int kept_errno)
{
    const char *slash = file ? std::strrchr(file, '/') : nullptr;
    body.add("\n******* S T A R T of Error message *******\nLog message called from ");
    body.add(slash ? slash + 1 : file);
    body.add(": #");
    body.add_number(line);
    body.add(" keyword: ");
    body.add(subject);
    body.add("\nPid ");
    body.add_number(getpid());
    body.add(" Uid ");
    body.add_number(getuid());
    body.add(" Euid ");
    body.add_number(geteuid());
    body.add(" Gid ");
    body.add_number(getgid());
    body.add(" Egid ");
    body.add_number(getegid());
    body.add("\nuser_type ");
    body.add(user_info.usertype);
    body.add(" language ");
    body.add(user_info.language);
    body.add(" user_name ");
    body.add(user_info.username);
    body.add(" tty ");
    body.add(user_info.terminal);
    body.add(" locale ");
    body.add(kss_locale_name);
    body.add("/");
    body.add(nls_locale_name);
    body.add("\nErrno ");
    body.add_number(kept_errno);
    if (kept_errno != 0) {
        const char *description = strerrordesc_np(kept_errno);
        body.add(" (");
        body.add(description ? description : "Unknown error");
        body.add(')');
    }
    body.add(" vdb_errno ");
    body.add_number(vdb_errno);
    if (const char *message = vdb_error_message(vdb_errno)) {
        body.add(" (");
        body.add(message);
        body.add(')');
    }
    body.add("\nLog_mesg: ");
    body.add(text);
    body.add("\n******* E N D of Error message *******\n");
}

// The line print_message writes to standard error or output.
void write_crash_line(int fd, const char *text, int dest, int kept_errno)
{
    CrashText out;
    out.add(BasePrognameGet());
    out.add(": ");
    out.add(text);
    if ((dest & LOG_ERRNO) && kept_errno != 0) {
        const char *description = strerrordesc_np(kept_errno);
        out.add(" - error ");
        out.add_number(kept_errno);
        out.add(" (");
        out.add(description ? description : "Unknown error");
        out.add(')');
    }
    out.add('\n');
    write_all(fd, out.data, out.length);
}

} // namespace

int log_set_progname(const char *first_argument, int destinations)
{
    default_dest = destinations;
    no_log_mesg = getvar("ENABLE_ALL_LOGS") ? -1 : 0;
    BaseInit(first_argument);
    init_default_al_text();
    // The crash writer cannot ask for the local time zone.
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr)
        utc_offset = local.tm_gmtoff;
    static bool registered;
    if (!registered)
        registered = al_register_emergency(crash_notification) == 0;
    if (log_path[0] == '\0') {
        std::snprintf(log_path, sizeof log_path, "%s/log/log.%s", get_vse(), BasePrognameGet());
        std::snprintf(old_log_path, sizeof old_log_path, "%s/log/olg.%s", get_vse(), BasePrognameGet());
    }
    if (destinations & LOG_FILE) {
        if (log_fd < 0)
            log_fd = open_log_file();
        if (log_fd < 0)
            default_dest &= ~LOG_FILE;
    }
    if (destinations & LOG_CONSOLE) {
        // No controlling terminal may come with it.
        if (console_fd < 0)
            console_fd = ::open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (console_fd < 0) {
            std::fprintf(stderr, "Error %d while opening console.\n", errno);
            default_dest &= ~LOG_CONSOLE;
        }
    }
    cur_dest = default_dest;
    return 0;
}

int log_mesg(const char *file, int line, const char *subject, int level, const char *format, ...)
{
    if (busy || no_log_mesg == 1)
        return busy;
    if (lock_function)
        lock_function();
    ++busy;
    int kept_errno = errno;
    int dest = destinations_of(level);
    cur_dest = dest;
    cur_level = level;

    char text[TEXT_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';

    if (log_errorhook && *log_errorhook)
        run_error_hook(file, line, subject, kept_errno, text);
    if ((dest & LOG_HOOK) && hook_function)
        hook_function(text);
    if (dest & LOG_STDERR)
        print_message(stderr, text, dest, kept_errno);
    if (dest & LOG_STDOUT)
        print_message(stdout, text, dest, kept_errno);
    if (file_open(dest) || console_open(dest)) {
        errno = kept_errno;  // the frame shows the caller's error, not ours
        log_start_mesg(file, line, subject, level);
        log_write("Log_mesg: ", 10);
        log_write(text, int(length));
        log_stop_mesg();
    }
    cur_dest = default_dest;
    cur_level = 0;
    busy = 0;
    int result = unlock_function ? unlock_function() : 0;
    errno = kept_errno;
    return result;
}

void log_crash_mesg(const char *file, int line, const char *subject, const char *text)
{
    if (no_log_mesg == 1)
        return;
    int kept_errno = errno;
    int dest = destinations_of(0);
    if (dest & LOG_STDERR)
        write_crash_line(STDERR_FILENO, text, dest, kept_errno);
    if (dest & LOG_STDOUT)
        write_crash_line(STDOUT_FILENO, text, dest, kept_errno);
    if ((dest & LOG_FILE) && log_fd < 0 && log_path[0] != '\0')
        log_fd = open_log_file();
    bool to_file = (dest & LOG_FILE) && log_fd >= 0;
    bool to_console = (dest & LOG_CONSOLE) && console_fd >= 0;
    if (!to_file && !to_console)
        return;
    CrashText body;
    add_crash_frame(body, file, line, subject, text, kept_errno);
    CrashText out;
    add_with_headers(out, body);
    // One attempt at the lock: a crashing process does not wait for others.
    // A frame this process had begun holds it already.
    struct flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    bool locked_here = to_file && !file_locked && fcntl(log_fd, F_SETLK, &region) == 0;
    if (to_file)
        write_all(log_fd, out.data, out.length);
    if (to_console)
        write_all(console_fd, out.data, out.length);
    if (locked_here) {
        region.l_type = F_UNLCK;
        fcntl(log_fd, F_SETLK, &region);
    }
    errno = kept_errno;
}

int log_printf(const char *format, ...)
{
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    if (cur_dest & LOG_STDERR)
        std::fputs(text, stderr);
    if (cur_dest & LOG_STDOUT)
        std::fputs(text, stdout);
    log_write(text, int(std::strlen(text)));
    return 0;
}

void log_start_mesg(const char *file, int line, const char *subject, int level)
{
    int kept_errno = errno;
    cur_dest = destinations_of(level);
    cur_level = level;
    if (file_open(cur_dest))
        prepare_log_file();

    const char *kind = kind_of(level);
    // A source file is named without the directories of the machine it
    // was built on.
    const char *slash = file ? std::strrchr(file, '/') : nullptr;
    const char *source = slash ? slash + 1 : file ? file : "";
    log_writef("\n******* S T A R T of %s message *******\n", kind);
    log_writef("Log message called from %s: #%d keyword: %s\n", source, line, subject ? subject : "");
    log_writef("Pid %d Uid %d Euid %d Gid %d Egid %d\n", int(getpid()), int(getuid()), int(geteuid()), int(getgid()),
               int(getegid()));
    log_writef("user_type %c language %c user_name %s tty %s locale %s/%s\n", user_info.usertype, user_info.language,
               user_info.username, user_info.terminal, kss_locale_name, nls_locale_name);
    const char *vdb_text = vdberrorstr(vdb_errno);
    std::string vdb_part = *vdb_text ? std::string(" (") + vdb_text + ")" : std::string();
    log_writef("Errno %d%s%s%s vdb_errno %d%s\n", kept_errno, kept_errno ? " (" : "",
               kept_errno ? std::strerror(kept_errno) : "", kept_errno ? ")" : "", vdb_errno, vdb_part.c_str());
    errno = kept_errno;
}

// Every line begins with a line header; the header of a line is written with
// its first output, so a frame's last line end leaves none dangling.
// Writes go straight to the descriptors, so the file and the console are
// flushed by every write.
void log_write(const char *text, int length)
{
    bool to_file = (cur_dest & LOG_FILE) && log_fd >= 0;
    bool to_console = (cur_dest & LOG_CONSOLE) && console_fd >= 0;
    if ((!to_file && !to_console) || text == nullptr || length <= 0)
        return;
    std::string out;
    std::string header;
    for (int i = 0; i < length;) {
        if (header_pending) {
            if (header.empty())
                header = line_header();
            out += header;
            header_pending = false;
        }
        const void *end_of_line = std::memchr(text + i, '\n', size_t(length - i));
        int next = end_of_line ? int(static_cast<const char *>(end_of_line) - text) + 1 : length;
        out.append(text + i, size_t(next - i));
        header_pending = end_of_line != nullptr;
        i = next;
    }
    if (to_file)
        write_all(log_fd, out.data(), out.size());
    if (to_console)
        write_all(console_fd, out.data(), out.size());
}

void log_stop_mesg()
{
    int kept_errno = errno;
    log_writef("\n******* E N D of %s message *******\n", kind_of(cur_level));
    if (file_locked && log_fd >= 0)
        lock_handling(0, log_fd, true);
    file_locked = false;
    cur_dest = default_dest;
    cur_level = 0;
    errno = kept_errno;
}

int log_set_dest(int destinations)
{
    int old = default_dest;
    default_dest = destinations;
    if (!busy)
        cur_dest = destinations;
    return old;
}

LogHookFunction log_set_log_hook(LogHookFunction function)
{
    LogHookFunction old = log_set_hook(function);
    if (function)
        default_dest |= LOG_HOOK;
    else
        default_dest &= ~LOG_HOOK;
    if (!busy)
        cur_dest = default_dest;
    return old;
}

LogHookFunction log_set_hook(LogHookFunction function)
{
    LogHookFunction old = hook_function;
    hook_function = function;
    return old;
}

void log_mesg_set_lock_unlock(LogLockFunction lock, LogLockFunction unlock)
{
    lock_function = lock;
    unlock_function = unlock;
}

void al_enable_log_mesg()
{
    if (no_log_mesg != -1)
        no_log_mesg = 0;
}

void al_disable_log_mesg()
{
    if (no_log_mesg != -1)
        no_log_mesg = 1;
}

void al_enable_all_logs() { no_log_mesg = -1; }

const char *log_get_progname() { return BasePrognameGet(); }

void log_set_locale_names(const char *kss_locale, const char *nls_locale)
{
    std::snprintf(kss_locale_name, sizeof kss_locale_name, "%s", kss_locale ? kss_locale : "");
    std::snprintf(nls_locale_name, sizeof nls_locale_name, "%s", nls_locale ? nls_locale : "");
}

const char *log_get_path() { return log_path; }

const char *log_get_process_set() { return BaseProcessSetGet(); }

int log_send_mail(const char *text)
{
    if (log_mailcmd == nullptr || *log_mailcmd == '\0')
        return -1;
    FILE *mail = popen(log_mailcmd, "w");
    if (mail == nullptr)
        return -1;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    // A mail command that stops reading early must not kill a crashing
    // process before its other emergency functions have run.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    std::fprintf(mail, "Subject: %s crashed.\n", BasePrognameGet());
    std::fprintf(mail, "Current directory is %s\n\n", cwd);
    if (text && *text)
        std::fprintf(mail, "%s\n", text);
    pclose(mail);
    sigaction(SIGPIPE, &old, nullptr);
    return 0;
}

void log_no_default_mail() { no_mail = true; }

void crash_notification()
{
    if (!no_mail)
        log_send_mail("(default mail message)");
}

int redirect_stderr_for_trace(const char *path, const char *mode)
{
    std::fflush(stderr);
    if (path == nullptr) {
        if (saved_stderr < 0)
            return 0;
        int result = dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
        saved_stderr = -1;
        return result < 0 ? -1 : 0;
    }
    FILE *trace = std::fopen(path, mode ? mode : "w");
    if (trace == nullptr)
        return -1;
    if (saved_stderr < 0)
        saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int result = dup2(fileno(trace), STDERR_FILENO);
    std::fclose(trace);
    // The stream stays the process's stderr, which is unbuffered already, so
    // every trace line reaches the file at once.
    return result < 0 ? -1 : 0;
}

int al_printerr(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = print_formatted(stderr, format, args);
    va_end(args);
    return n;
}

int al_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = print_formatted(stdout, format, args);
    va_end(args);
    return n;
}
