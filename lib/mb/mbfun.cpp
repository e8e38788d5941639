// Operations on internal multibyte text: walking and measuring, wide
// characters, conversion to the external encoding of the current locale,
// case folding, collation weights and comparisons, and two formatting
// helpers. Every result follows the current locale's mode.
#include "kss.h"

#include "al_textord.h"
#include "iso8859f.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Message numbers passed to kss_error. Every report here uses KSS_WARNING, and the function then
// goes on with a fallback result instead of stopping.
enum {
    E_EXT_CHARACTER = 29, E_KSS_CHARACTER = 30, E_EXT_LENGTH = 38, E_PARTIAL_AT_END = 39,
    E_INCOMPLETE = 40, E_TARGET_SMALL = 41, E_INCOMPLETE_STRING = 42,
};

// Special characters are written out as BLANK. Its weight is the padding weight in padded
// comparisons and collation keys.
constexpr unsigned char BLANK = ' ';
// An internal character is either one byte, or four bytes starting with KSS_MB_LEAD. No other
// lengths occur.
constexpr size_t MB_BYTES = 4;
// External text of one side of a single-byte national comparison.
constexpr size_t COMPARE_LIMIT = 3072;

// Special characters become a blank on output. Reserved codes pass through as their own byte.
// Single bytes in the reserved range above KSS_RESERVED_KEPT_HIGH are dropped by
// KSStssmbs_n2extmbs_n_id.
bool is_special(KssChar c) { return c >= KSS_SPECIAL_LOW && c <= KSS_SPECIAL_HIGH; }
bool is_reserved(KssChar c) { return c >= KSS_RESERVED_LOW && c <= KSS_RESERVED_HIGH; }
bool is_dropped(unsigned c) { return c > KSS_RESERVED_KEPT_HIGH && c <= KSS_RESERVED_HIGH; }

// Iso uses the internal code directly, SingleByte goes through one external byte per character,
// and MultiByte goes through external sequences of the current character set.
enum class Mode { Iso, SingleByte, MultiByte };

// The built-in default locale is ISO-8859-1 as much as the named one.
Mode mode()
{
    // The ISO test comes first, so a locale that is also single-byte still counts as Iso.
    if (kss_iso_locale() || kss_default_locale())
        return Mode::Iso;
    return kss_single_byte_locale() ? Mode::SingleByte : Mode::MultiByte;
}

// 0 stands for the absence of a current set and is passed as is to the _id lookups.
int current_set_number()
{
    const KssCharset *set = kss_current_set();
    return set != nullptr ? set->number : 0;
}

const unsigned char *bytes(const char *p) { return reinterpret_cast<const unsigned char *>(p); }

// Big-endian: the lead byte becomes the top byte of the code, and the three following bytes fill
// the rest in order.
KssChar four_byte(const unsigned char *p)
{
    return KssChar(p[0]) << 24 | KssChar(p[1]) << 16 | KssChar(p[2]) << 8 | p[3];
}

// Length of the four-byte character at p within limit bytes: 4, or 0 when
// a NUL or the limit cuts it.
size_t whole_mb(const unsigned char *p, size_t limit)
{
    // p[0] is not checked here, because every caller has already seen KSS_MB_LEAD there. A limit
    // below 4 returns before p[1..3] is read, so a cut at the limit is never read past.
    if (limit < MB_BYTES)
        return 0;
    for (size_t i = 1; i < MB_BYTES; ++i)
        if (p[i] == 0)
            return 0;
    return MB_BYTES;
}

// The inverse of four_byte. It always writes four bytes, so out needs room for all of them.
void put_mb(unsigned char *out, KssChar c)
{
    out[0] = uint8_t(c >> 24);
    out[1] = uint8_t(c >> 16);
    out[2] = uint8_t(c >> 8);
    out[3] = uint8_t(c);
}

// The next character of [p, end) into c, or false at the end; a four-byte
// character cut off counts as 0 (error 40, reported for function) and ends
// the text.
bool next_char(const unsigned char *&p, const unsigned char *end, KssChar &c, const char *function)
{
    // A NUL ends the text even before end, so end is only an upper bound.
    if (p >= end || *p == 0)
        return false;
    if (*p != KSS_MB_LEAD) {
        c = *p++;
        return true;
    }
    // p jumps to end so that the next call returns false. The caller sees one character 0 and then
    // the end of the text.
    if (whole_mb(p, size_t(end - p)) == 0) {
        kss_error(function, KSS_WARNING, E_INCOMPLETE);
        c = 0;
        p = end;
        return true;
    }
    c = four_byte(p);
    p += MB_BYTES;
    return true;
}

// Single-byte national locales fold and weigh the external byte.
bool external_byte(KssChar c, unsigned &byte)
{
    // KSStsswc2extwc gives 0 for a code it cannot map, so 0 from a non-zero c means no external
    // code. Only the low byte of the result is kept.
    uint32_t x = KSStsswc2extwc(c);
    if (x == 0 && c != 0)
        return false;
    byte = x & 0xFF;
    return true;
}

// Single bytes are folded directly by fold_byte. A four-byte character is folded only in
// SingleByte mode, through its external byte and back.
void fold(char *s, size_t n, int (*fold_byte)(int))
{
    auto *p = reinterpret_cast<unsigned char *>(s);
    unsigned char *end = p + n;
    while (p < end && *p) {
        if (*p != KSS_MB_LEAD) {
            *p = uint8_t(fold_byte(*p));
            ++p;
            continue;
        }
        // A cut four-byte character ends the folding. Bytes before it stay folded.
        if (whole_mb(p, size_t(end - p)) == 0)
            return;
        unsigned byte;
        // In Iso and MultiByte modes, four-byte characters are left as they are.
        if (mode() == Mode::SingleByte && external_byte(four_byte(p), byte)) {
            KSSsilent(1);
            // A folded byte with no internal code gives 0 here. That is not above 0xFF, so the
            // character stays unchanged.
            KssChar folded = KSSextwc2tsswc(uint32_t(fold_byte(int(byte))));
            KSSsilent(0);
            // A partner of one byte cannot replace four in place: kept.
            if (folded > 0xFF)
                put_mb(p, folded);
        }
        p += MB_BYTES;
    }
}

// External bytes of c for the wide-string conversions; 0 when skipped.
int external_of(unsigned char *out, KssChar c)
{
    // In Iso mode each character is exactly one byte: the low byte of its code, or a blank for a
    // special character.
    if (mode() == Mode::Iso) {
        out[0] = is_special(c) ? BLANK : uint8_t(c & 0xFF);
        return 1;
    }
    // A negative result (unmapped character) becomes 0, so the caller copies nothing and the
    // character is left out of the output.
    int n = KSStsswc2extmbs_id(reinterpret_cast<char *>(out), c, current_set_number());
    return n > 0 ? n : 0;
}

} // namespace

// ---- walking and measuring ---------------------------------------------------

const char *KSSmbnext(const char *p)
{
    // nullptr marks both the end of the text and a cut character, so a loop over the result stops
    // in either case.
    const unsigned char *u = bytes(p);
    if (u == nullptr || *u == 0)
        return nullptr;
    if (*u != KSS_MB_LEAD)
        return p + 1;
    // No length is known here, so the check spans MB_BYTES. The caller must have four readable
    // bytes, or a NUL within them.
    if (whole_mb(u, MB_BYTES) == 0) {
        kss_error("KSSmbnext", KSS_WARNING, E_INCOMPLETE);
        return nullptr;
    }
    return p + MB_BYTES;
}

// Counts characters, not bytes, within n bytes or up to a NUL. For example, 'a' followed by one
// four-byte character gives 2 from 5 bytes. A cut final character is not counted.
int KSSmblen_n(const char *s, size_t n)
{
    const unsigned char *p = bytes(s);
    int count = 0;
    size_t at = 0;
    while (at < n && p[at] != 0) {
        if (p[at] == KSS_MB_LEAD) {
            if (whole_mb(p + at, n - at) == 0) {
                kss_error("KSSmblen_n", KSS_WARNING, E_PARTIAL_AT_END);
                break;
            }
            at += MB_BYTES;
        } else {
            ++at;
        }
        ++count;
    }
    return count;
}

const char *KSSstrchr_mb(const char *s, const char *c)
{
    // The needle is one character: four bytes when c starts a whole four-byte character, otherwise
    // only its first byte.
    size_t length = bytes(c)[0] == KSS_MB_LEAD && whole_mb(bytes(c), MB_BYTES) ? MB_BYTES : 1;
    // Stepping with KSSmbnext keeps matches on character boundaries, so the needle is never found
    // inside a four-byte character. A cut character ends the search.
    for (const char *p = s; p != nullptr && *p; p = KSSmbnext(p)) {
        // The lengths must agree, so a one-byte needle never matches the lead of a four-byte
        // character.
        size_t here = bytes(p)[0] == KSS_MB_LEAD ? MB_BYTES : 1;
        if (here == length && std::memcmp(p, c, length) == 0)
            return p;
    }
    return nullptr;
}

int KSSmbs_n2wcs_n(KssChar *wide, const char *s, size_t n, size_t max)
{
    // wide has max slots and one of them takes the terminating 0, so at most max-1 characters are
    // stored. With max 0 nothing is written, not even the terminator.
    if (max == 0)
        return 0;
    const unsigned char *p = bytes(s);
    size_t at = 0, count = 0;
    while (count + 1 < max && at < n && p[at] != 0) {
        if (p[at] == KSS_MB_LEAD) {
            // A cut four-byte character ends the conversion without a warning, unlike KSSmblen_n.
            if (whole_mb(p + at, n - at) == 0)
                break;
            wide[count++] = four_byte(p + at);
            at += MB_BYTES;
        } else {
            wide[count++] = p[at++];
        }
    }
    wide[count] = 0;
    return int(count);
}

// Codes below 256 take one byte and all others four. A character that does not fit whole stops the
// output. The terminator goes in only if room is left, so a result equal to max means the text is
// unterminated.
int KSSwcs_n2mbs_n(char *s, const KssChar *wide, size_t n, size_t max)
{
    auto *out = reinterpret_cast<unsigned char *>(s);
    size_t written = 0;
    for (size_t i = 0; i < n && wide[i] != 0; ++i) {
        size_t need = wide[i] < 256 ? 1 : MB_BYTES;
        if (written + need > max)
            break;
        if (need == 1)
            out[written] = uint8_t(wide[i]);
        else
            put_mb(out + written, wide[i]);
        written += need;
    }
    if (written < max)
        out[written] = 0;
    return int(written);
}

// ---- conversion to the external encoding ---------------------------------------

uint32_t KSStsswc2extwc(KssChar c)
{
    // Reserved codes are checked before the range tables. A special character becomes a blank only
    // when no range covers it.
    if (mode() == Mode::Iso)
        return is_special(c) ? BLANK : c;
    if (is_reserved(c))
        return c;
    if (const KssAllocation *a = kss_find_out_range(c))
        return calc_out(*a, c);
    if (is_special(c))
        return BLANK;
    // 0 is also the result for a mapped character 0, which is why external_byte checks c != 0.
    kss_error("KSStsswc2extwc", KSS_WARNING, E_KSS_CHARACTER, unsigned(c));
    return 0;
}

// Returns 1 to 4 bytes written, 0 for a range whose external length is out of bounds, or -1 for an
// unmapped code. buffer must hold MB_BYTES bytes.
int KSStsswc2extmbs_id(char *buffer, KssChar c, int set)
{
    auto *out = reinterpret_cast<unsigned char *>(buffer);
    if (is_reserved(c)) {
        out[0] = uint8_t(c);
        return 1;
    }
    if (const KssAllocation *a = kss_find_out_range_id(set, c)) {
        if (a->ext_length < 1 || a->ext_length > MB_BYTES) {
            kss_error("KSStsswc2extmbs_id", KSS_WARNING, E_EXT_LENGTH, int(a->ext_length));
            return 0;
        }
        uint32_t x = calc_out(*a, c);
        // Writes the low ext_length bytes of x, most significant first. For example, length 2 with
        // x 0x1234 writes 0x12 and then 0x34.
        for (int i = 0; i < a->ext_length; ++i)
            out[i] = uint8_t(x >> (8 * (a->ext_length - 1 - i)));
        return a->ext_length;
    }
    if (is_special(c)) {
        out[0] = BLANK;
        return 1;
    }
    kss_error("KSStsswc2extmbs_id", KSS_WARNING, E_KSS_CHARACTER, unsigned(c));
    return -1;
}

// dst gets at most max-1 bytes plus a NUL. The result is the byte count, or -1 when dst is too
// small, -2 for a cut four-byte character, or -3 for an unmapped character.
int KSStssmbs_n2extmbs_n_id(char *dst, const char *src, size_t n, size_t max, int set)
{
    const unsigned char *p = bytes(src);
    size_t at = 0, written = 0;
    // The too-small case leaves dst empty rather than partly converted. The -2 and -3 cases keep
    // what was converted so far.
    auto too_small = [&] {
        kss_error("KSStssmbs_n2extmbs_n_id", KSS_WARNING, E_TARGET_SMALL, int(max), int(n));
        if (max > 0)
            dst[0] = 0;
        return -1;
    };
    if (max == 0)
        return too_small();
    while (at < n && p[at] != 0) {
        KssChar c;
        if (p[at] == KSS_MB_LEAD) {
            if (whole_mb(p + at, n - at) == 0) {
                kss_error("KSStssmbs_n2extmbs_n_id", KSS_WARNING, E_INCOMPLETE_STRING);
                dst[written] = 0;
                return -2;
            }
            c = four_byte(p + at);
            at += MB_BYTES;
        } else {
            c = p[at++];
            // Only single bytes are dropped. A four-byte character with a code in that range is
            // still converted.
            if (is_dropped(c))
                continue;
        }
        char piece[MB_BYTES];
        // A result of 0 (bad external length) adds nothing, and the conversion goes on.
        int length = KSStsswc2extmbs_id(piece, c, set);
        if (length < 0) {
            dst[written] = 0;
            return -3;
        }
        // max-1 keeps one byte for the terminator. For example, with max 4, written 2 and length
        // 2: 4 > 3, so the call fails.
        if (written + size_t(length) > max - 1)
            return too_small();
        std::memcpy(dst + written, piece, size_t(length));
        written += size_t(length);
    }
    dst[written] = 0;
    return int(written);
}

// Characters without an external form are skipped, because external_of gives them length 0; they
// do not fail the call.
int KSStsswcs2extmbs(char *dst, size_t max, const KssChar *wide)
{
    size_t written = 0;
    for (const KssChar *w = wide; *w != 0; ++w) {
        unsigned char piece[MB_BYTES];
        int length = external_of(piece, *w);
        // The +1 reserves the terminator. With max 0 the first character already fails, so the
        // check after the loop matters only for empty input.
        if (written + size_t(length) + 1 > max) {
            kss_error("KSStsswcs2extmbs", KSS_WARNING, E_TARGET_SMALL, int(max), int(w - wide));
            if (max > 0)
                dst[0] = 0;
            return -1;
        }
        std::memcpy(dst + written, piece, size_t(length));
        written += size_t(length);
    }
    if (max == 0) {
        kss_error("KSStsswcs2extmbs", KSS_WARNING, E_TARGET_SMALL, 0, 0);
        return -1;
    }
    dst[written] = 0;
    return int(written);
}

// Goes through wide characters so that unmapped characters are skipped instead of failing.
// length+1 slots always suffice, because every character takes at least one byte.
int KSStssmbs2extmbs(char *dst, size_t max, const char *src)
{
    size_t length = std::strlen(src);
    std::basic_string<KssChar> wide(length + 1, 0);
    KSSmbs_n2wcs_n(wide.data(), src, length, length + 1);
    return KSStsswcs2extmbs(dst, max, wide.c_str());
}

// Returns 0 after a warning when the code lies in no input range of the set.
KssChar KSSextwc2tsswc_id(uint32_t x, int set)
{
    if (const KssAllocation *a = kss_find_in_range_id(set, x))
        return calc_in(*a, x);
    kss_error("KSSextwc2tsswc_id", KSS_WARNING, E_EXT_CHARACTER, unsigned(x));
    return 0;
}

KssChar KSSextwc2tsswc(uint32_t x) { return KSSextwc2tsswc_id(x, current_set_number()); }

int KSSextwc_charinfo(KssCharInfo *info, uint32_t x)
{
    // external is set in every case, failure included.
    info->external = x;
    // In Iso mode the external code is the intrinsic one, in set 1.
    if (mode() == Mode::Iso) {
        info->set = 1;
        info->length_class = 1;
        info->intrinsic = x;
        return 0;
    }
    const KssAllocation *a = kss_find_in_range(x);
    // An unknown code still fills info as a blank of set 1, so a caller that ignores -1 gets a
    // usable record.
    if (a == nullptr) {
        kss_error("KSSextwc_charinfo", KSS_WARNING, E_EXT_CHARACTER, unsigned(x));
        info->set = 1;
        info->length_class = 1;
        info->intrinsic = BLANK;
        return -1;
    }
    info->set = a->set_number;
    info->intrinsic = calc_ext_intrinsic(*a, x);
    // Intrinsic codes of 256 and above are the ones stored as four bytes internally.
    info->length_class = info->intrinsic < 256 ? 1 : 2;
    return 0;
}

// ---- case and weights -------------------------------------------------------------

bool KSSwc_islower(KssChar c)
{
    // Codes below 256 are tested as ISO 8859-1 bytes in every locale. Larger codes are tested only
    // in single-byte locales, through their external byte.
    if (c < 256)
        return iso_islower(int(c));
    unsigned byte;
    return kss_single_byte_locale() && external_byte(c, byte) && iso_islower(int(byte));
}

bool KSSwc_isupper(KssChar c)
{
    if (c < 256)
        return iso_isupper(int(c));
    unsigned byte;
    // Unlike KSSwc_islower, this also requires !kss_iso_locale() before testing a large code.
    return kss_single_byte_locale() && !kss_iso_locale() && external_byte(c, byte) && iso_isupper(int(byte));
}

// Folds in place over n bytes, or up to a NUL.
void KSSstr_tolower(char *s, size_t n) { fold(s, n, iso_tolower); }

void KSSstr_toupper(char *s, size_t n) { fold(s, n, iso_toupper); }

uint32_t KSSwc_weight(KssChar c)
{
    switch (mode()) {
    case Mode::Iso:
        // In Iso mode codes of 256 or more are weighed by the code itself, and special characters
        // weigh as a blank.
        if (is_special(c))
            return uint32_t(iso_weight(BLANK));
        return c < 256 ? uint32_t(iso_weight(int(c))) : c;
    case Mode::SingleByte: {
        // byte stays 0 when the character has no external code, so such a character weighs
        // iso_weight(0).
        unsigned byte = 0;
        external_byte(c, byte);
        return uint32_t(iso_weight(int(byte)));
    }
    case Mode::MultiByte:
    default: {
        unsigned char piece[MB_BYTES];
        int length = KSStsswc2extmbs_id(reinterpret_cast<char *>(piece), c, current_set_number());
        uint32_t weight = 0;
        // The external bytes are left-aligned in 32 bits, so 0xA1 0xB2 gives 0xA1B20000 and the
        // single byte 0x41 (0x41000000) sorts before it. A result of -1 or 0 bytes weighs 0.
        for (int i = 0; i < length; ++i)
            weight |= uint32_t(piece[i]) << (8 * (3 - i));
        return weight;
    }
    }
}

// ---- comparisons ---------------------------------------------------------------------

int KSSmbs_strncmp(const char *a, const char *b, size_t n)
{
    switch (mode()) {
    case Mode::Iso:
        return iso_strncmp(a, b, n);
    case Mode::SingleByte: {
        // Every character is one external byte here, so the external text
        // of at most COMPARE_LIMIT bytes fits; a character without external
        // code ends it (what came before is compared).
        char ea[COMPARE_LIMIT + 1], eb[COMPARE_LIMIT + 1];
        int set = current_set_number();
        size_t limit = std::min(n, COMPARE_LIMIT);
        // A target that is too small empties that side entirely, so it compares as empty text.
        if (KSStssmbs_n2extmbs_n_id(ea, a, limit, sizeof ea, set) == -1)
            ea[0] = 0;
        if (KSStssmbs_n2extmbs_n_id(eb, b, limit, sizeof eb, set) == -1)
            eb[0] = 0;
        // sizeof ea only bounds the byte comparison; both sides are NUL-terminated within it.
        return iso_strncmp(ea, eb, sizeof ea);
    }
    case Mode::MultiByte:
    default: {
        // MultiByte: compares character by character on weights, each side limited to n bytes or a
        // NUL.
        const unsigned char *pa = bytes(a), *pb = bytes(b);
        const unsigned char *ea = pa + n, *eb = pb + n;
        for (;;) {
            KssChar ca = 0, cb = 0;
            bool more_a = next_char(pa, ea, ca, "KSSmbs_strncmp");
            bool more_b = next_char(pb, eb, cb, "KSSmbs_strncmp");
            if (!more_a && !more_b)
                return 0;
            // A side that has ended weighs 0. If the other side's character also weighs 0, the
            // check just below returns equal. Otherwise the shorter text sorts first.
            uint32_t wa = more_a ? KSSwc_weight(ca) : 0;
            uint32_t wb = more_b ? KSSwc_weight(cb) : 0;
            if (wa != wb)
                return wa < wb ? -1 : 1;
            if (!more_a || !more_b)
                return 0;
        }
    }
    }
}

// Unlike KSSmbs_strncmp, the shorter text is padded with the blank weight up to the longer one. So
// "ab" equals "ab  ", and "ab" precedes "ab!" only if '!' weighs more than a blank.
int KSSmbs_strcmp_with_padding(const char *a, size_t alen, const char *b, size_t blen)
{
    const unsigned char *pa = bytes(a), *pb = bytes(b);
    const unsigned char *ea = pa + alen, *eb = pb + blen;
    // Each side has its own length, and a NUL also ends a side early.
    uint32_t blank = KSSwc_weight(BLANK);
    for (;;) {
        KssChar ca = 0, cb = 0;
        bool more_a = next_char(pa, ea, ca, "KSSmbs_strcmp_with_padding");
        bool more_b = next_char(pb, eb, cb, "KSSmbs_strcmp_with_padding");
        if (!more_a && !more_b)
            return 0;
        uint32_t wa = more_a ? KSSwc_weight(ca) : blank;
        uint32_t wb = more_b ? KSSwc_weight(cb) : blank;
        if (wa != wb)
            return wa < wb ? -1 : 1;
    }
}

// ---- formatting helpers ----------------------------------------------------------------

void KSSmbs_replicate(char *buffer, KssChar c, size_t len)
{
    // Always fills exactly len bytes. A four-byte character is repeated as many whole times as fit
    // and the rest is blanks; for example, len 10 gives two copies and two blanks.
    auto *out = reinterpret_cast<unsigned char *>(buffer);
    if (c < 256) {
        std::memset(out, int(c), len);
        return;
    }
    size_t at = 0;
    for (; at + MB_BYTES <= len; at += MB_BYTES)
        put_mb(out + at, c);
    std::memset(out + at, BLANK, len - at);
}

int KSSprep_fmt(char *out, const char *s, size_t n, bool to_format)
{
    return text_prep_format(out, s, n, to_format);
}

// ---- collation keys ----------------------------------------------------------------------

std::string &KSScollation_key(const char *text, size_t length, size_t chars, std::string &key)
{
    // Each character adds four bytes, its weight most significant byte first. Keys compared as
    // unsigned bytes therefore follow KSSwc_weight order.
    key.clear();
    // Only a capacity hint: a text longer than chars still adds all its characters.
    key.reserve(chars * KSS_KEY_BYTES);
    auto put = [&key](uint32_t weight) {
        for (int shift = 24; shift >= 0; shift -= 8)
            key += char((weight >> shift) & 0xFF);
    };
    const unsigned char *p = bytes(text), *end = p + length;
    size_t count = 0;
    KssChar c = 0;
    while (next_char(p, end, c, "KSScollation_key")) {
        put(KSSwc_weight(c));
        ++count;
    }
    uint32_t blank = KSSwc_weight(BLANK);
    // Shorter texts are padded with blank weights up to chars, so trailing blanks do not change
    // the order. Longer texts are not cut.
    for (; count < chars; ++count)
        put(blank);
    return key;
}
