// Checkpoint timing log of the base library: a caller marks the start of an
// operation with a checkpoint record and writes, at its end, one line with
// the elapsed wall-clock, user and system time, a tag and a message. The log
// is off unless the product variable CHKPNT begins with "1"; it then goes to
// the file named by CHKPNT_FILE, or "<root>/log/chkpnt<pid>.log".
// Single-threaded; each line is one append write, so lines of several
// processes sharing a file interleave only whole.
#pragma once

#include <cstdint>

// Owned by the caller, usually on its stack.
struct ChkpntRecord {
    int64_t seconds;      // wall-clock start
    int64_t nanoseconds;
    int64_t user_ticks;   // process CPU times at the start
    int64_t system_ticks;
    int32_t level;        // nesting level when started
};

// Decides once per process whether the log is on, opening the file and
// writing its header and the "Start" line when it is.
void ChkpntInit();

// When the log is on: fills the record and goes one nesting level deeper.
void ChkpntStart(ChkpntRecord *record);

// When the log is on: writes the line of the record with tag and the
// message formatted from format (trailing line ends dropped) and returns to
// the record's level. The record's level; 0 when the log is off.
int ChkpntStop(const ChkpntRecord *record, const char *tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
