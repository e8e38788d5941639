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

// ---- Character sets and locales (kssfun, binio, bidifun, kssalloc) --------

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// An internal character: 0-255 are single bytes; a four-byte character has
// KSS_MB_LEAD in its top byte and is written as its four bytes, most
// significant first.
using KssChar = uint32_t;
inline constexpr unsigned char KSS_MB_LEAD = 0x9B;
// Internal bytes 128-138 pass to external text unchanged, 139-154 are
// dropped from it.
inline constexpr unsigned KSS_RESERVED_LOW = 128;
inline constexpr unsigned KSS_RESERVED_KEPT_HIGH = 138;
inline constexpr unsigned KSS_RESERVED_HIGH = 154;
// Special codes that become a blank in external text.
inline constexpr KssChar KSS_SPECIAL_LOW = 0x9B9B9C00;
inline constexpr KssChar KSS_SPECIAL_HIGH = 0x9B9B9CFF;
inline constexpr int KSS_MAX_SETS = 256;
// Process debug bit of the character-set layer.
inline constexpr int KSS_DEBUG_BIT = 0x100000;

// One contiguous range of codes of a character set. Arithmetic is modulo
// 2^32, as the file's 32-bit fields are.
struct KssAllocation {
    uint32_t ext_low = 0, ext_high = 0;
    uint32_t int_low = 0, int_high = 0;
    uint32_t intr_low = 0, intr_high = 0;
    uint16_t ext_length = 1;   // bytes of an external code, 1-4
    uint16_t set_number = 0;   // national (font) set of the range
    uint32_t base = 0;
    uint8_t in_method = 0, out_method = 0;
    uint32_t in_param = 0, out_param = 0;
    std::string in_expression, out_expression;
    uintptr_t in_compiled = 0, out_compiled = 0;  // expression handles (method 5)
};

struct KssCharset {
    uint16_t number = 0;
    uint16_t third = 0;  // read with the set, not used
    std::string name;
    std::string second;  // read with the set, not used
    std::vector<KssAllocation> allocations;          // in external order
    std::vector<const KssAllocation *> by_internal;  // internal low, high
    std::vector<const KssAllocation *> by_intrinsic; // set, intrinsic low, high
    bool bidi = false;
};

struct KssFont {
    std::string name;
    int count = 0;
    int bidi = -1;  // 1 for fonts of right-to-left scripts
};

// Order of the eight limits of a locale.
enum KssLimit {
    KSS_MB_DB_MIN, KSS_MB_DB_MAX, KSS_MB_FORMS_MIN, KSS_MB_FORMS_MAX,
    KSS_1B_DB_MIN, KSS_1B_DB_MAX, KSS_1B_FORMS_MIN, KSS_1B_FORMS_MAX,
    KSS_LIMIT_COUNT
};
inline constexpr int KSS_LOCALE_BIDI = 1;
inline constexpr int KSS_LOCALE_SINGLE_BYTE = 2;  // no external code above one byte

struct KssLocale {
    int set = 0;  // number of its character set
    std::string name, nls_name, charset_name;
    std::vector<KssFont> fonts;
    int internal_factor = 1, db_factor = 1;
    KssChar limits[KSS_LIMIT_COUNT] = {};
    uint32_t ext_limits[KSS_LIMIT_COUNT] = {};
    int flags = 0;
};

// Installs handler and, on the first call of the process, loads
// "lib/kss_c<release>" (error 24 when it cannot be opened or read, 13 for a
// bad header, 15/16/1 for a bad set number, 46/18/19 for ranges out of
// order or overlapping, 38 for an external length outside 1-4) and
// "lib/kss_locale<release>". 0, or -1 when the character sets did not load
// (the next call tries again).
int KSSinitialize(KssErrorHandler handler);
// Initialises, then selects locale name (nullptr: the default locale); an
// unknown name selects the built-in ISO-8859-1 locale. 0, or -1 after a
// fatal error (empty set: 50; missing font file: 33; set beyond the fonts:
// 36; operating-system locale refused: 26).
int KSSsetlocale(const char *name, KssErrorHandler handler);
// Makes the built-in ISO-8859-1 locale current / forgets that a default was
// selected.
void KSSset_default_locale();
void KSSreset_default_locale();
// The loaded locale of that name, or nullptr.
const KssLocale *KSSfind_locale(const char *name);
// The current locale and set (the built-in ones before any selection).
const KssLocale &kss_current_locale();
const KssCharset *kss_current_set();
// Loaded set of that number, or nullptr.
const KssCharset *kss_charset(int number);
// True when the current locale is ISO-8859-1 (by name) / when the built-in
// default locale was selected (an unknown or no name).
bool kss_iso_locale();
bool kss_default_locale();
bool kss_single_byte_locale();

KssChar KSSmin();
KssChar KSSmax();
KssChar KSS_1B_min();
KssChar KSS_1B_max();
int KSSbidi_locale();

// Number of the loaded set of that name, or -1.
int kss_find_set(const char *name);
// The allocation of a set whose external (internal) range holds the code,
// or nullptr. Without _id: the current set.
const KssAllocation *kss_find_in_range(uint32_t x);
const KssAllocation *kss_find_in_range_id(int set, uint32_t x);
const KssAllocation *kss_find_out_range(KssChar y);
const KssAllocation *kss_find_out_range_id(int set, KssChar y);
// The allocation's in method on an external code, out method on an internal
// code, intrinsic method on an external code.
KssChar calc_in(const KssAllocation &a, uint32_t x);
uint32_t calc_out(const KssAllocation &a, KssChar y);
uint32_t calc_ext_intrinsic(const KssAllocation &a, uint32_t x);

// The Unicode tables of the selected locale's set: 65535 entries each, 0
// where the table has none (also beyond a short file); empty until a locale
// with tables was selected.
const std::vector<uint16_t> &kss_unicode_to_native();
const std::vector<uint16_t> &kss_native_to_unicode();

// Bidirectional category of an internal code in the current table ("L",
// "R", ...).
const char *kss_bidi_category(KssChar c);

// Allocation of loaded tables: KSSset_alloc selects the function (nullptr:
// kss_malloc, permanent cleared memory of the product allocator) and
// returns the previous one. KSSstrsave copies a text with it. Both nullptr when out of
// memory.
using KssAllocFunction = void *(*)(long size);
KssAllocFunction KSSset_alloc(KssAllocFunction function);
void *kss_malloc(long size);
void *KSSmalloc(long size);
char *KSSstrsave(const char *text);

// ---- String operations (mbfun) -------------------------------------------
//
// Internal text is NUL-terminated; a byte KSS_MB_LEAD starts a four-byte
// character. Results follow the current locale: ISO-8859-1, single-byte
// national (every external code one byte) or multibyte. Failures are
// warnings through kss_error; the functions return what is said below.

struct KssCharInfo {
    uint16_t set = 0;
    uint16_t length_class = 0;  // 1: intrinsic code below 256, else 2
    uint32_t intrinsic = 0;
    uint32_t external = 0;
};

// The next character after p, or nullptr at the end (a four-byte character
// cut short by a NUL: error 40).
const char *KSSmbnext(const char *p);
// Characters in the first n bytes (or up to the NUL); a four-byte character
// cut off: error 39 (it is not counted).
int KSSmblen_n(const char *s, size_t n);
// The first occurrence in s of the character that starts at c, or nullptr.
const char *KSSstrchr_mb(const char *s, const char *c);
// At most n bytes into at most max - 1 wide characters and a 0; a character
// needing bytes beyond n is not converted. The number of characters.
int KSSmbs_n2wcs_n(KssChar *wide, const char *s, size_t n, size_t max);
// At most n wide characters into at most max bytes; a character that does
// not fit stops; a NUL is written when there is room. Bytes written.
int KSSwcs_n2mbs_n(char *s, const KssChar *wide, size_t n, size_t max);

// External code of one character (0 and error 30 when it has none).
uint32_t KSStsswc2extwc(KssChar c);
// The external bytes of c in set into buffer (4 bytes room): their number,
// 0 for an allocation whose external length is bad (error 38), -1 when c has
// no external code (error 30).
int KSStsswc2extmbs_id(char *buffer, KssChar c, int set);
// At most n bytes of internal text into dst (max bytes with the NUL):
// bytes written; -1 when dst is too small (error 41, dst emptied); -2 for a
// four-byte character cut off (error 42); -3 when a character has no
// external code.
int KSStssmbs_n2extmbs_n_id(char *dst, const char *src, size_t n, size_t max, int set);
// A wide string / an internal string in the current locale into dst (max
// bytes with the NUL); characters without external code are skipped (error
// 30). Bytes written, or -1 when dst is too small (error 41, dst emptied).
int KSStsswcs2extmbs(char *dst, size_t max, const KssChar *wide);
int KSStssmbs2extmbs(char *dst, size_t max, const char *src);
// Internal character of external code x in set / in the current set (0 and
// error 29 when no allocation holds x).
KssChar KSSextwc2tsswc_id(uint32_t x, int set);
KssChar KSSextwc2tsswc(uint32_t x);
// Set, length class and intrinsic code of external code x: 0, or -1 (error
// 29; set 1, class 1, intrinsic blank) when no allocation holds x.
int KSSextwc_charinfo(KssCharInfo *info, uint32_t x);

bool KSSwc_islower(KssChar c);
bool KSSwc_isupper(KssChar c);
// Fold at most n bytes in place; a four-byte character is folded in a
// single-byte national locale only, and only when its partner is a
// four-byte character too.
void KSSstr_tolower(char *s, size_t n);
void KSSstr_toupper(char *s, size_t n);
// Collation weight, compared unsigned.
uint32_t KSSwc_weight(KssChar c);

// 1, 0 or -1 (ISO-8859-1: the difference of iso_strncmp) over at most n
// bytes.
int KSSmbs_strncmp(const char *a, const char *b, size_t n);
// -1, 0 or 1 comparing texts of byte lengths alen and blen (a NUL ends one
// early) as if the shorter were padded with blanks.
int KSSmbs_strcmp_with_padding(const char *a, size_t alen, const char *b, size_t blen);

// Fills len bytes with c; a four-byte c as whole characters, the 1-3 bytes
// left at the end are blanks. No NUL is written.
void KSSmbs_replicate(char *buffer, KssChar c, size_t len);
// Copies at most n - 1 bytes of s to out (NUL-terminated); inside four-byte
// characters a "%" becomes byte 1 (to_format) or byte 1 becomes "%". The
// number of replacements.
int KSSprep_fmt(char *out, const char *s, size_t n, bool to_format);

// Bytes per character of a collation key.
inline constexpr size_t KSS_KEY_BYTES = 4;
// The collation key of the text of length bytes (it ends early at a NUL):
// each character's weight as KSS_KEY_BYTES bytes, most significant first,
// then the weight of a blank until the key holds chars characters. Keys of
// texts of at most chars characters compare bytewise as
// KSSmbs_strcmp_with_padding compares the texts. Returns key.
std::string &KSScollation_key(const char *text, size_t length, size_t chars, std::string &key);

// A client program's locale: selects name (KSSsetlocale) and, when that
// succeeded, puts VSE_LOCALE=<selected locale> into the environment, so
// that the drivers the process starts order and compare text as it does.
// 0, or -1 as KSSsetlocale.
int KSSsetlocale_for_clients(const char *name, KssErrorHandler handler);
// A handler for programs: the message to standard error; a fatal error ends
// the process with status 1.
void kss_stderr_handler(int severity, const char *message);
