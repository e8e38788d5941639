// Checkpoint timing log: one line per finished operation with its elapsed
// wall-clock, user and system time, written with a single append so that
// processes sharing the file never mix their lines. Switched on by the
// product variable CHKPNT; everything here is a no-op otherwise.
#include "al_chkpnt.h"

#include "al_env.h"
#include "al_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/times.h>
#include <unistd.h>

namespace {

// Undecided until ChkpntInit first runs; afterwards On only when CHKPNT starts with '1' and the
// log file opened, Off in every other case.
enum class State { Undecided, On, Off };

State state = State::Undecided;
int log_fd = -1;
// Nesting depth of open checkpoints: ChkpntStart stores it in the record and then increments it,
// and ChkpntStop sets it back from the record, so a stop that skips inner stops still returns to
// the right depth.
int32_t current_level = 0;

double ticks_per_second()
{
    // Computed once; falls back to 100 ticks per second when sysconf gives no positive value.
    static const double rate = [] {
        long r = sysconf(_SC_CLK_TCK);
        return r > 0 ? double(r) : 100.0;
    }();
    return rate;
}

// Snapshots wall-clock time, process CPU ticks and the current level, which write_line later
// subtracts from its own readings.
void fill(ChkpntRecord *record)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tms cpu {};
    times(&cpu);
    record->seconds = now.tv_sec;
    record->nanoseconds = now.tv_nsec;
    record->user_ticks = int64_t(cpu.tms_utime);
    record->system_ticks = int64_t(cpu.tms_stime);
    record->level = current_level;
}

void write_line(const ChkpntRecord *record, const char *tag, const char *format, va_list arguments)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tms cpu {};
    times(&cpu);
    struct tm local {};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);

    double rate = ticks_per_second();
    // The nanosecond part may be negative and is simply added: a start at 10.9 s and an end at
    // 12.1 s give 2 + (-0.8) = 1.2 s.
    double wall = double(now.tv_sec - record->seconds) + double(now.tv_nsec - record->nanoseconds) / 1e9;
    char head[160];
    std::snprintf(head, sizeof head, "%02d%02d%02d:%02d%02d%02d.%03d:%03d:%08.3f:%08.3f:%08.3f:%08.3f:%08.3f:",
                  local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  int(now.tv_nsec / 1000000), record->level + 1, wall,
                  double(int64_t(cpu.tms_utime) - record->user_ticks) / rate,
                  double(int64_t(cpu.tms_stime) - record->system_ticks) / rate, double(cpu.tms_utime) / rate,
                  double(cpu.tms_stime) / rate);

    std::string line = head;
    line += tag != nullptr ? tag : "";
    line += ':';
    va_list copy;
    va_copy(copy, arguments);
    // A first pass on a copy of the arguments only measures the message, because a va_list cannot
    // be read twice; the buffer then gets room for the terminator, which resize drops again.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::string message(size_t(n) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, arguments);
        message.resize(size_t(n));
        // Trailing newlines are stripped so that every record stays on exactly one line.
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        line += message;
    }
    line += '\n';
    // Write failures are of no concern to the operation being timed.
    [[maybe_unused]] ssize_t written = write(log_fd, line.data(), line.size());
}

void write_start_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void write_start_line(const char *format, ...)
{
    // A fresh record taken just now makes the deltas of the start line close to zero.
    ChkpntRecord record{};
    fill(&record);
    va_list arguments;
    va_start(arguments, format);
    write_line(&record, "Start", format, arguments);
    va_end(arguments);
}

} // namespace

void ChkpntInit()
{
    if (state != State::Undecided)
        return;
    // Off is set before the variables are read, so a failed setup is never retried on later calls.
    state = State::Off;
    const char *wanted = getvar("CHKPNT");
    if (wanted == nullptr || wanted[0] != '1')
        return;
    std::string path;
    const char *named = getvar("CHKPNT_FILE");
    if (named != nullptr && *named != '\0') {
        path = named;
    } else {
        char buffer[1024];
        std::snprintf(buffer, sizeof buffer, "%s/log/chkpnt%d.log", get_vse(), int(getpid()));
        path = buffer;
    }
    // The mode 0666 is still reduced by the process umask.
    log_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd < 0) {
        log_mesg(__FILE_NAME__, __LINE__, "Chkpnt", 0, "Failed to open file '%s'", path.c_str());
        return;
    }
    state = State::On;
    static const char header[] =
        "DATE  :TIME .msec:LVL:deltaTim:deltaUsr:deltaSys:totalUsr:totalSys:tag                 :message\n";
    [[maybe_unused]] ssize_t written = write(log_fd, header, sizeof header - 1);
    const char *progname = log_get_progname();
    write_start_line("progname=%s, pid=%d", progname != nullptr ? progname : "", int(getpid()));
}

void ChkpntStart(ChkpntRecord *record)
{
    // Initialisation happens lazily here; a null record or a disabled log leaves the level
    // unchanged.
    ChkpntInit();
    if (state != State::On || record == nullptr)
        return;
    fill(record);
    ++current_level;
}

int ChkpntStop(const ChkpntRecord *record, const char *tag, const char *format, ...)
{
    ChkpntInit();
    if (state != State::On || record == nullptr)
        return 0;
    va_list arguments;
    va_start(arguments, format);
    write_line(record, tag, format, arguments);
    va_end(arguments);
    // The level is restored from the record rather than decremented, so unbalanced inner starts do
    // not shift later lines.
    current_level = record->level;
    return record->level;
}
