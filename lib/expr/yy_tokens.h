// Token codes of compiled expressions, shared by the compiler (yy_comp) and
// the evaluator (yy_exp).
#pragma once

#include "yy_expr.h"

#include <cstddef>

enum YyTokenCode : int32_t {
    YT_END = 0,
    YT_STRING = 257, YT_IDENT = 258, YT_LONG = 259, YT_DOUBLE = 260, YT_REGEX = 261, YT_DOLLARS = 262,
    YT_TRUE = 263, YT_FALSE = 264, YT_ASSIGN = 265,
    YT_VAL = 267, YT_ABS = 268, YT_ACOS = 269, YT_AND = 270, YT_ASC = 271, YT_ASIN = 272, YT_ATAN = 273,
    YT_CHR = 274, YT_COS = 275, YT_COSH = 276, YT_DATE = 277, YT_EDIT = 278, YT_EXP = 279, YT_IN = 280,
    YT_INT = 281, YT_LEN = 282, YT_LOG = 283, YT_LOG10 = 284, YT_MAX = 285, YT_MIN = 286, YT_NOT = 287,
    YT_OR = 288, YT_PI = 289, YT_POS = 290, YT_POW = 291, YT_ROUND = 292, YT_RPOS = 293, YT_STR = 294,
    YT_STRIP = 295, YT_TAN = 296, YT_TANH = 297, YT_TIME = 298, YT_SIN = 299, YT_SINH = 300, YT_SQRT = 301,
    YT_COMMA = 302, YT_LPAREN = 303, YT_RPAREN = 304, YT_LBRACKET = 305, YT_RBRACKET = 306,
    YT_SEMICOLON = 307, YT_FMIN = 308, YT_FMAX = 309, YT_QUESTION = 310, YT_COLON = 311,
    YT_EQ = 312, YT_NE = 313, YT_LE = 314, YT_GE = 315, YT_LT = 316, YT_GT = 317,
    YT_PLUS = 318, YT_MINUS = 319, YT_AMPERSAND = 320, YT_TIMES = 321, YT_SLASH = 322,
    YT_BACKSLASH = 323, YT_CARET = 324,
};

// A compiled block: the token count (without the closing YT_END), then the
// tokens, then the string area. Texts are addressed by their offset in the
// string area, so a block stays valid wherever it is copied.
struct YyBlock {
    uint32_t token_count;
    uint32_t string_bytes;
    // YyToken tokens[token_count + 1]; char strings[string_bytes];
};

inline const YyToken *yy_block_tokens(const YyBlock *block)
{
    return reinterpret_cast<const YyToken *>(block + 1);
}

inline const char *yy_block_strings(const YyBlock *block)
{
    return reinterpret_cast<const char *>(yy_block_tokens(block) + block->token_count + 1);
}
