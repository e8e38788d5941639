// The extent of a text in a fixed-width field: a text ends at its zero byte
// or at the field's end. How texts order is the character-set layer's
// (KSSmbs_strcmp_with_padding and the collation keys), by the locale.
#pragma once

#include <cstddef>

// The length of a zero-terminated text, at most limit bytes.
size_t text_length(const char *text, size_t limit);

// Copies at most n - 1 bytes of s to out (NUL-terminated). Inside four-byte
// characters of the internal form (a byte 0x9B and the next three) a "%"
// becomes byte 1 when to_format, and byte 1 becomes "%" otherwise, so that
// a printf format never sees a percent sign that belongs to a character.
// The number of replacements.
int text_prep_format(char *out, const char *s, size_t n, bool to_format);
