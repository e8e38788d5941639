// National single-byte tables: the case pairs, collation weights, blanks and
// digits of the 256 single-byte characters of the current national
// language. They hold the Latin-1 defaults from the start of the process;
// everything that compares or case-folds single-byte text reads them.
// Process-wide and unguarded, like the rest of the client.
#pragma once

#include <array>
#include <cstddef>

// For a lower-case letter its upper-case partner, for an upper-case letter
// the letter itself, 0 for a character without case (iso8859_lower mirrors
// it). 223 and 255 hold their own code in both: neither lower nor upper.
extern std::array<unsigned char, 256> iso8859_upper;
extern std::array<unsigned char, 256> iso8859_lower;
// Collation weight of each character.
extern std::array<unsigned char, 256> iso8859_sort_table;
// Sets of 256 bits: bit c % 8 of byte c / 8.
extern std::array<unsigned char, 32> iso8859_space;
extern std::array<unsigned char, 32> iso8859_digit;

// Loads the tables of locale name: the file "lib/nlsinf/<name>" below the
// product root with every section, else the case file (SH_TABLE, else
// "lib/nlsinf/shift.tab") and the collation file (SORT_TABLE, else
// "lib/nlsinf/sort.tab"). Lines: "#" comments; the commands "(shift)",
// "(sort)", "(space)", "(digit)", "(clear)", "(end)", "(debug on)",
// "(debug off)"; entries of one-byte tokens in the escape notation of
// resource texts (case: lower then upper, the same byte twice clears it;
// sort: character then weight; space, digit: one character). A malformed
// entry, or a line longer than 255 characters, is character-set error 34
// (a warning) and is skipped. A name that is not a plain file name (empty,
// "/", "..", "$", ";", "!", ":", braces, blanks) reads no locale file. What a
// file does not set keeps its value. With debug on, the final tables go to
// standard error.
void init_iso(const char *name);

// Rebuilds the blank set (space, tab, carriage return, newline, vertical tab,
// form feed) and the digit set (0-9) from their default members.
void init_iso_defaults();

// True when c has a partner of the other case (a non-zero entry different
// from c): iso_islower reads iso8859_upper, iso_isupper iso8859_lower.
bool iso_islower(int c);
bool iso_isupper(int c);
// The partner of c, or c itself when the table holds 0.
int iso_toupper(int c);
int iso_tolower(int c);
int iso_weight(int c);
bool iso_isspace(int c);
bool iso_isdigit(int c);

// Compares at most n bytes by collation weight: the difference of the first
// differing weights, or 0; stops after the zero byte of a.
int iso_strncmp(const char *a, const char *b, size_t n);

// Case-insensitive comparison by weight: each byte of a is lowered through
// iso8859_lower (when its entry is not 0), each byte of b through the C
// library's tolower; stops at the first differing weight or at the end of a
// and returns the difference of the weights there (the end of a against
// the byte of b at that place).
int iso_stricmp(const char *a, const char *b);
