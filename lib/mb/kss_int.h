// Inside the character-set layer: the conversion method numbers, the check
// of names that become file names and the bidirectional table.
#pragma once

#include "kss.h"

#include <cstdint>
#include <vector>

// Conversion methods of an allocation; any other number adds the base only.
enum KssMethod : uint8_t {
    KSS_METHOD_BASE = 0,
    KSS_METHOD_SUBTRACT = 1,   // x + base - parameter
    KSS_METHOD_ADD = 2,        // x + parameter + base
    KSS_METHOD_AND = 3,        // (x AND parameter) + base
    KSS_METHOD_OR = 4,         // (x OR parameter) + base
    KSS_METHOD_EXPRESSION = 5, // expression(x) + base
};

// A locale or table name becomes part of a path below the product root: it
// must name a plain file, and carry nothing the object-name layer would
// expand (variables, alternatives, machines, kinds, options).
bool kss_plain_name(const char *name);

// Builds the bidirectional category table of the selected locale (printed
// with debugging on).
void kss_build_bidi_table(const KssLocale &locale, const KssCharset &set);
