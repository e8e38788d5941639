// The order of texts: the one comparison of string values that the client's
// evaluation, the driver's evaluation, the driver's SQLite collation and the
// dictionary's key comparison all use, so that a scan, a sort, a key lookup
// and a filter agree wherever they run. A shorter text compares as if padded
// with blanks to the length of the longer one; bytes compare unsigned.
#pragma once

#include <cstddef>

// -1, 0 or 1 as the a_length bytes at a sort before, with or after the
// b_length bytes at b. Zero bytes are ordinary bytes here: callers that hold
// zero-terminated texts pass the length up to the terminator (text_length).
int text_compare_padded(const void *a, size_t a_length, const void *b, size_t b_length);

// The length of a zero-terminated text, at most limit bytes.
size_t text_length(const char *text, size_t limit);
