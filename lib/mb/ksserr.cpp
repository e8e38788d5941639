// The character-set layer's error path (see kss.h).
#include "kss.h"

#include "al_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

// Set to the number of every error that kss_error reports, before the text is formatted or any
// handler runs. Nothing in this file clears it, so it keeps the last error number until the next
// report.
int kss_errno;

namespace {

// Texts by number; each is a printf format of its arguments.
constexpr const char *TEXTS[KSS_ERROR_COUNT] = {
    "Error 0",
    "Set number 0 is reserved for ISO Latin 1.\n",
    "Illegal character value for set 0 (ISO Latin 1).\n",
    "Bad token: %s.\n",
    "syntax error.\n",
    "Bad escape character: %s.\n",
    "Bad character set specification.\n",
    "%s: Too many sort items.\n",
    "%s: Too many case items.\n",
    "%s: Too many digit items.\n",
    "%s: Too many space items.\n",
    "Bad allocation syntax\n",
    "Bad expression construct\n",
    "Bad header\n",
    "Bad allocation syntax error\n",
    "%d : bad set number; must be between 0 and %d\n",
    "set %d already used by %s\n",
    "Expression error\n",
    "Range 0x%x-0x%x overlaps 0x%x-0x%x (%s)\n",
    "Range 0x%x-0x%x overlaps 0x%x-0x%x after conversion (%s)\n",
    "*** Error at line %d:\n",
    "*** Error in %s:\n",
    "Write error %d\n",
    "Can't open %s\n",
    "Can't open or read %s\n",
    "Can't find KSS characterset '%s' for locale '%s'\n",
    "Can't set NLS locale '%s'\n",
    "Bad line in %s (%s)\n",
    "Can't find locale '%s' in %s\n",
    "Can't convert EXT character 0x%x\n",
    "Can't convert KSS character 0x%x\n",
    "Can't convert intrinsic character 0x%x (set %d)\n",
    "Error in locale '%s'\n",
    "Can't open or read %s\n",
    "Error at line %d of %s\n",
    "Seek error\n",
    "Set number %d referenced in %s not available in %s\n",
    "Bad set number: %d\n",
    "Illegal switch value: %d\n",
    "Partial multibyte character at end of string\n",
    "Incomplete multibyte character\n",
    "Target string (%d) not big enough (source %d)\n",
    "Incomplete multibyte string detected\n",
    "Scanner: %s\n",
    "Can't determine weight of character 0x%x\n",
    "Too many code features (>%d)\n",
    "Bad range\n",
    "Unexpected end of string detected during conversion\n",
    "Invalid internal factor: %d\n",
    "Invalid external factor: %d\n",
    "Characterset '%s' defined but empty (locale = '%s')\n",
    "Couldn't link shared memory\n",
    "IMPLEMENTATION ERROR (%s[%d])\n",
    "Database error %d while opening ktaad110 in company 000\n",
};

// Index into TEXTS of the line that names the reporting function. kss_error puts it before the
// message text whenever a function name is passed.
constexpr int FUNCTION_LINE = 21;  // "*** Error in %s:\n"

// When null, kss_error writes straight to stderr, with no locale prefix, and exits on a fatal
// error. When set, the handler alone decides what a fatal error does.
KssErrorHandler handler;
// A single slot, so a second kss_save_error_handler overwrites the first; save and restore do not
// nest.
KssErrorHandler saved_handler;
// The handler that was active when KSSsilent(1) took over; KSSsilent(0) puts it back.
KssErrorHandler silent_saved;
bool silent;
std::string default_locale_name;
std::string current_locale_name;

// KSSABORT is read once, on the first report, and kept in abort_after.
bool abort_limit_read;
long abort_after;  // 0: never
// Counts every report, warnings included, once abort_after is positive.
long errors_reported;

// KSSsilent's handler: warnings are dropped, a fatal error ends the process.
void silent_handler(int severity, const char *message)
{
    // Warnings are dropped with no output at all, so callers that go silent only ever see fatal
    // errors.
    if (severity != KSS_FATAL)
        return;
    std::fputs(message, stderr);
    std::exit(1);
}

std::string formatted(const char *format, va_list args)
{
    // Messages longer than 4095 characters are cut short. If vsnprintf fails, the unformatted text
    // is returned instead.
    char text[4096];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        return format;
    return text;
}

std::string function_line(const char *function)
{
    // The function line is cut at 511 characters.
    char line[512];
    std::snprintf(line, sizeof line, TEXTS[FUNCTION_LINE], function);
    return line;
}

} // namespace

const char *kss_error_text(int number)
{
    // Null outside 0..KSS_ERROR_COUNT-1, which makes kss_error fall back to the text "Error <n>".
    return number >= 0 && number < KSS_ERROR_COUNT ? TEXTS[number] : nullptr;
}

void kss_error(const char *function, int severity, int number, ...)
{
    if (!abort_limit_read) {
        abort_limit_read = true;
        const char *limit = getvar("KSSABORT");
        // Text that is not a number makes strtol return 0, which means never abort; for example,
        // KSSABORT=3 aborts on the third report.
        abort_after = limit != nullptr ? std::strtol(limit, nullptr, 10) : 0;
    }
    kss_errno = number;
    std::string text;
    if (const char *format = kss_error_text(number)) {
        va_list args;
        // The arguments are consumed only when a format exists; for an unknown number they are
        // ignored.
        va_start(args, number);
        text = formatted(format, args);
        va_end(args);
    } else {
        text = "Error " + std::to_string(number) + "\n";
    }
    std::string function_part = function != nullptr ? function_line(function) : std::string();
    if (handler != nullptr) {
        // Prefix order: the current locale name, then the default one, then "Unknown locale". For
        // example: "(de) *** Error in KSSsetlocale:\nCan't set NLS locale 'x'\n".
        const std::string &locale = !current_locale_name.empty() ? current_locale_name
                                    : !default_locale_name.empty() ? default_locale_name
                                                                    : std::string("Unknown locale");
        std::string message = "(" + locale + ") " + function_part + text;
        handler(severity, message.c_str());
    } else {
        std::fputs((function_part + text).c_str(), stderr);
        if (severity == KSS_FATAL)
            std::exit(1);
    }
    // Reached only if the handler returned, or for a non-fatal error when no handler is set. With
    // KSSABORT=2, the second such report aborts the process.
    if (abort_after > 0 && ++errors_reported >= abort_after) {
        std::fprintf(stderr, "%s: kss_error: aborting process...\n", BasePrognameGet());
        std::abort();
    }
}

// Returns the previous handler so the caller can reinstall it; null restores the stderr fallback.
KssErrorHandler kss_set_error_handler(KssErrorHandler installed)
{
    KssErrorHandler old = handler;
    handler = installed;
    return old;
}

void kss_save_error_handler() { saved_handler = handler; }

void kss_restore_error_handler() { handler = saved_handler; }

// Null is stored as empty, and an empty name is skipped when kss_error builds its prefix.
void kss_set_default_error_locale_name(const char *name) { default_locale_name = name != nullptr ? name : ""; }

void kss_set_current_locale_name(const char *name) { current_locale_name = name != nullptr ? name : ""; }

// Calls are not counted: two KSSsilent(1) calls are undone by a single KSSsilent(0), and repeated
// calls with the same value do nothing.
void KSSsilent(int on)
{
    if (on && !silent) {
        silent_saved = handler;
        handler = silent_handler;
        silent = true;
    } else if (!on && silent) {
        handler = silent_saved;
        silent = false;
    }
}
