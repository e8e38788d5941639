// Regular expressions of the expression language and of the query
// processor's LIKE: a compile step that writes byte code into a caller's
// area and a matcher with backtracking.
//
// Texts and patterns are NUL-terminated byte strings in the internal form: a
// byte 0x9B starts a four-byte character (the four bytes, most significant
// first); every other byte is a character of its own.
//
// Pattern syntax: "^" first anchors at the start, "$" last at the end, "."
// any character, "[...]" a class of bytes ("^" first negates; "]" first and
// "-" first or last are members), "*" after a character, point or class
// repeats it, "{m}", "{m,}", "{m,n}" bound the repetition (m, n below 256),
// "(" and ")" make groups (nine at most), "\1".."\9" match what a closed
// group matched, "\n" a line end and "\" before anything else that character.
//
// Process-wide state, single-threaded use only.
#pragma once

// Codes of the compiled pattern; each is followed by its operands.
inline constexpr unsigned char YY_CBRA = 2;    // group start, group number
inline constexpr unsigned char YY_CCHR = 4;    // one character, 1 or 4 bytes
inline constexpr unsigned char YY_CDOT = 8;    // any character
inline constexpr unsigned char YY_CCL = 12;    // class: 32-byte bit set
inline constexpr unsigned char YY_CDOL = 20;   // end anchor
inline constexpr unsigned char YY_CCEOF = 22;  // end of the pattern
inline constexpr unsigned char YY_CKET = 24;   // group end, group number
inline constexpr unsigned char YY_CBACK = 36;  // back reference, group number
inline constexpr unsigned char YY_STAR = 1;    // added to an item: zero or more times
inline constexpr unsigned char YY_RNGE = 3;    // added to an item: bounded, then min and max
inline constexpr unsigned char YY_ANCHOR = 64; // leading flag byte: anchored at the start
inline constexpr int YY_NO_MAX = 255;          // maximum byte of "{m,}"
inline constexpr int YY_OPEN_LIMIT = 20000;    // "{m,}" matches at most m + this many
inline constexpr int YY_MAX_GROUPS = 9;

// Compiles the pattern, which ends at the delimiter character (0: at the
// NUL), into [area, area_end). The address just past the compiled code, or
// nullptr after an error: then "Regular expression error nr %d\n" went to
// the message function and yy_expr_error holds the number. Nothing is ever
// written at or beyond area_end.
char *yy_expr_compile_low_level(const char *pattern, char *area, char *area_end, int delimiter);

// 1 when the compiled pattern matches somewhere in subject, with loc1 at the
// first byte of the leftmost match and loc2 just past it; 0 otherwise.
int yy_expr_step(const char *subject, const char *compiled);

// The last match and its groups (group n at index n - 1; nullptr when the
// group took no part). Overwritten by every yy_expr_step.
extern const char *loc1;
extern const char *loc2;
extern const char *yy_group_start[YY_MAX_GROUPS];
extern const char *yy_group_end[YY_MAX_GROUPS];

// Number of the last compile error (0 after a successful compile).
extern int yy_expr_error;

// The message function of the expression language: it receives every
// message as finished text. The default writes to standard error. Returns
// the function it replaces; nullptr restores the default.
using YyMessageFn = void (*)(const char *text);
YyMessageFn yy_set_message_fn(YyMessageFn function);
void yy_expr_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
