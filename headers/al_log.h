// Logging of the base library: one function, log_mesg, through which every
// subsystem reports problems. A message goes to the program's log file
// ("$VSE/log/log.<program>", framed by lines naming process, user and error
// numbers), and as configured to standard error, standard output, the
// console, a hook function and an external error-hook program. The log file
// is shared by all processes of one program name and rotated past 512 kB.
#pragma once

#include <cstdint>

// Level and destination word of log_mesg. Destination bits outside 0x1e0
// are ANDed with the default destinations (0 means the defaults); the bits
// of 0x1e0 are taken from the word as they are.
inline constexpr int LOG_FILE = 0x01;
inline constexpr int LOG_STDERR = 0x02;
inline constexpr int LOG_STDOUT = 0x04;
inline constexpr int LOG_CONSOLE = 0x08;
inline constexpr int LOG_FLUSH = 0x10;
inline constexpr int LOG_ERRNO = 0x20;    // append the system error (stderr, stdout)
inline constexpr int LOG_HOOK = 0x40;     // call the hook function
inline constexpr int LOG_WARNING = 0x80;  // a warning (wins over LOG_INFO)
inline constexpr int LOG_INFO = 0x100;    // an information message

using LogHookFunction = void (*)(const char *text);
using LogLockFunction = int (*)();

// Command run for crash mail and program run on every message; allocated
// texts owned by the resource table, nullptr when unset.
extern char *log_mailcmd;
extern char *log_errorhook;

// Resource enable_all_logs: when greater than 0 after the defaults files,
// logging is switched on for good.
extern int32_t enable_all_logs;

// Start-up: default destinations, program name and process set (BaseInit),
// crash notification, and opening of the log file and console as the
// destinations ask. Always 0; what cannot be opened is dropped from the
// defaults.
int log_set_progname(const char *first_argument, int destinations);

// Logs one message. Returns the result of the unlock function or 0; the busy
// count when the message was dropped because another one is being written.
int log_mesg(const char *file, int line, const char *subject, int level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Formatted text to the current destinations, without frame lines of its own
// (lines in the log file still get their line headers).
int log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The frame writer, also usable for multi-line messages: the frame start
// locks the log file (until log_stop_mesg), rotates it when needed and
// writes the header lines; log_write writes text with line headers.
void log_start_mesg(const char *file, int line, const char *subject, int level);
void log_write(const char *text, int length);
void log_stop_mesg();

// The frame of a crash, written from a signal handler: the same header lines
// as log_mesg (time in the offset from UTC that was in force when the
// program name was set), then "Log_mesg: " and the text, through fixed
// buffers and system calls only. No hook function, no error-hook program and
// no rotation run, and a frame another message had begun is not waited for.
// Writes nothing when logging is switched off.
void log_crash_mesg(const char *file, int line, const char *subject, const char *text);

// Sets the default destinations; returns the old ones.
int log_set_dest(int destinations);

// Installs the hook function and adds LOG_HOOK to the defaults (nullptr
// removes it); log_set_hook only installs it. Both return the old hook.
LogHookFunction log_set_log_hook(LogHookFunction function);
LogHookFunction log_set_hook(LogHookFunction function);

// Functions called before and after every message.
void log_mesg_set_lock_unlock(LogLockFunction lock, LogLockFunction unlock);

// Switch logging on or off; no effect when ENABLE_ALL_LOGS forced it on.
void al_enable_log_mesg();
void al_disable_log_mesg();

// Switches logging on for good, as ENABLE_ALL_LOGS does at start-up.
void al_enable_all_logs();

const char *log_get_progname();

// The names of the current character-set locale and of its operating-system
// locale, for the frame of every message (copied, cut to 63 characters;
// nullptr is empty). The character-set layer sets them when it selects a
// locale.
void log_set_locale_names(const char *kss_locale, const char *nls_locale);
// The program's log file, "<VSE>/log/log.<program>"; "" before
// log_set_progname. Owned by the log.
const char *log_get_path();
const char *log_get_process_set();

// Crash mail through the command log_mailcmd: 0, or -1 when there is no
// command or it cannot be started.
int log_send_mail(const char *text);
void log_no_default_mail();

// Emergency function registered by log_set_progname: sends the default mail
// message unless log_no_default_mail was called.
void crash_notification();

// Reopens standard error on path (mode "w" when mode is nullptr), unbuffered;
// with path nullptr, puts back the standard error of before. 0 or -1.
int redirect_stderr_for_trace(const char *path, const char *mode);

// Formatted text (at most 16383 characters) to standard error or output.
// Result: the number of characters written, or -1.
int al_printerr(const char *format, ...) __attribute__((format(printf, 1, 2)));
int al_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
