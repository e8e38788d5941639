// The character-set layer's error path: numbered error texts, the error
// handler a program installs, the abort limit of KSSABORT and the silent
// mode. Every character-set function reports through kss_error.
#pragma once

// The handler gets the severity and the whole message (locale, function
// line, numbered text).
using KssErrorHandler = void (*)(int severity, const char *message);

inline constexpr int KSS_FATAL = 1;
inline constexpr int KSS_WARNING = 2;
inline constexpr int KSS_ERROR_COUNT = 54;  // numbers 0 to 53

// Number of the last error reported.
extern int kss_errno;

// Reports error number (its text formatted with the arguments) for function
// (nullptr: none) with severity KSS_FATAL or KSS_WARNING. With a handler,
// the message "(<locale>) ", then "*** Error in <function>:\n" when a
// function is given, then the text, goes to the handler; the locale is the
// current locale's name, else the default error locale name, else
// "Unknown locale". Without a handler the function line and the text go to
// standard error and KSS_FATAL ends the process with status 1. On its first
// use the variable KSSABORT is read: a positive n aborts the process after
// the n-th error. A number outside 0..53 reports "Error <number>".
void kss_error(const char *function, int severity, int number, ...);

// The printf format of an error number's text, or nullptr outside 0..53.
const char *kss_error_text(int number);

// Installs handler (nullptr: none) and returns the previous one.
KssErrorHandler kss_set_error_handler(KssErrorHandler handler);
// Keeps the current handler in one slot / installs the one kept there.
void kss_save_error_handler();
void kss_restore_error_handler();
// The locale name of messages while no locale is current (copied; nullptr
// clears it).
void kss_set_default_error_locale_name(const char *name);
// The current locale's name for messages, given by the locale selection
// (copied; nullptr: none).
void kss_set_current_locale_name(const char *name);
// on: keeps the handler and installs one that ignores warnings and, for a
// fatal error, writes the message to standard error and ends the process
// with status 1. off: puts the kept handler back. A second "on" keeps
// nothing new; "off" without "on" changes nothing.
void KSSsilent(int on);
