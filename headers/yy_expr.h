// The expression language: typed expressions that other parts store as text
// (character-set conversion formats, domain constraints, row conditions),
// compiled once into a token block and evaluated many times. The value being
// checked or converted appears in an expression as "$$".
//
// Process-wide state (callbacks, message function, the value of "$$" during
// one evaluation): single-threaded use only, and an evaluation is not
// reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int YY_KIND_LONG = 1;
inline constexpr int YY_KIND_DOUBLE = 2;
inline constexpr int YY_KIND_STRING = 3;

// A compiled expression: a block, or one of the two constants below, or
// YY_HANDLE_NONE when compiling could not allocate its block.
using YyHandle = uintptr_t;
inline constexpr YyHandle YY_HANDLE_NONE = 0;
inline constexpr YyHandle YY_HANDLE_FALSE = 1;  // empty text, or the text 0
inline constexpr YyHandle YY_HANDLE_TRUE = 2;   // the text 1

inline constexpr int YY_MAX_SUBSCRIPTS = 5;

// A value of the language, also the identifier record of the callbacks:
// there the name (lowered) is in string and its subscripts follow.
struct YyValue {
    int32_t kind = 0;
    const char *string = nullptr;
    int32_t l = 0;
    double d = 0.0;
    int32_t subscripts[YY_MAX_SUBSCRIPTS] = {};
    int16_t subscript_count = 0;
};

// Compiled token: code and two words (a long, a double's bits low word
// first, or the offset of a text in the block's string area).
struct YyToken {
    int32_t code;
    uint32_t word[2];
};

using YyAllocFunction = void *(*)(long size);

// Compiles text (internal multibyte form). "", "0" and "1" give the
// constant handles without allocating; otherwise allocate is called once
// with the exact size of tokens and strings, and the block it returns
// belongs to the caller. YY_HANDLE_NONE when allocate fails. Lexical faults are found
// when the expression is evaluated (a syntax error, value 0).
YyHandle yy_expr_compile(const char *text, YyAllocFunction allocate);

// Evaluate a handle. kind gives the value of "$$" (YY_KIND_LONG: an int32_t
// follows, YY_KIND_DOUBLE: a double, YY_KIND_STRING: a const char *); any
// other kind means there is none. Errors issue their message and count as
// the long 0.
int yy_b_express(YyHandle handle, int kind, ...);
int32_t yy_l_express(YyHandle handle, int kind, ...);
double yy_d_express(YyHandle handle, int kind, ...);
// Writes the result as text into buffer (size bytes) and returns its kind
// (0 when it had none); a text cut to fit sets yy_express_failed. A double
// read as a long is truncated and clamped to the long's range; so is int().
// A string result longer than 131070 bytes is an error (value 0).
int yy_s_express(YyHandle handle, char *buffer, size_t size, int kind, ...);

// An allocation function for yy_expr_compile whose blocks yy_free_express
// releases (freeable memory of the product allocator).
void *yy_alloc_express(long size);
// Releases a block of yy_alloc_express; the constants are left alone.
void yy_free_express(YyHandle handle);
// Shortens every identifier of a compiled block by its last n characters
// (one that is not longer than n is left alone): a caller that marked its
// names to keep them apart from the language's words takes the mark off.
void yy_trim_identifiers(YyHandle handle, size_t n);

// Callbacks of identifiers, assignments and fmin/fmax; nullptr leaves one
// unchanged.
using YyGetId = void (*)(YyValue *result, const YyValue *identifier);
using YySetId = void (*)(const YyValue *identifier, const YyValue *value);
using YyMinMax = void (*)(YyValue *result, const YyValue *identifier);
void yy_set_setid_getid(YySetId setid, YyGetId getid, YyMinMax minval, YyMinMax maxval);
void yy_get_setid_getid(YySetId *setid, YyGetId *getid);
// Installs getid (nullptr included) as the identifier callback and returns
// the one it replaces, so that a caller can put back exactly what it found.
YyGetId yy_swap_getid(YyGetId getid);

// Routes the language's messages (each a finished line) to function;
// nullptr restores the default, standard error. Returns the previous one.
using YyMessageFunc = void (*)(const char *text);
YyMessageFunc yy_set_message_func(YyMessageFunc function);

// Set when the last compilation or evaluation issued an error message.
extern int yy_express_failed;
