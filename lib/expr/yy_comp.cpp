// Compilers of the expression language: regular expressions become the
// byte code that yy_expr_step runs, in an area the caller provides (every
// byte is written through one bounds check, so a pattern too large for its
// area is an error and never an overrun); expressions become a block of
// tokens. Also the language's message function.
#include "yy_regex.h"
#include "yy_tokens.h"

#include "al_alloc.h"
#include "al_env.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Error number of the last regular expression compilation, reset to 0 at each call and left at 0
// on success.
int yy_expr_error = 0;

namespace {

void default_message(const char *text)
{
    std::fputs(text, stderr);
}

// Never null: yy_set_message_fn puts the default back when given null.
YyMessageFn message_fn = default_message;

// Error numbers of the compiler.
enum {
    ERR_CLASS_CHAR = 10,   // a character above 255 in a class
    ERR_BOUND_BIG = 11,    // a repetition bound of 256 or more
    ERR_BRACE_CHAR = 16,   // something else than digits, comma, brace in braces
    ERR_BACKREF = 25,      // back reference to a group not closed yet
    ERR_NEWLINE = 36,      // a line end (or a backslash before one) in the pattern
    // The pattern ends (at its terminator or delimiter) before any character.
    ERR_EMPTY = 41,
    ERR_PARENS = 42,       // unbalanced parentheses
    ERR_GROUPS = 43,       // more than nine groups
    ERR_BRACE_NUMS = 44,   // more than two numbers in braces
    ERR_BRACE_ORDER = 46,  // minimum above maximum
    ERR_CLASS_OPEN = 49,   // class not closed
    ERR_SPACE = 50,        // the code does not fit the area
};

// Lead byte of a four-byte character; the three bytes after it must be nonzero.
const unsigned char MB = 0x9B;

// Bytes of the character at p: 4 for a complete four-byte character.
int char_len(const unsigned char *p)
{
    // A zero among the three following bytes gives 1, which compile then reports as ERR_NEWLINE.
    return p[0] == MB && p[1] && p[2] && p[3] ? 4 : 1;
}

// Walks the pattern once through p and writes code through ep; the first failure's number is kept
// in error and every later step returns false.
struct Compiler {
    const unsigned char *p;  // next pattern byte
    // With 0 only the terminating NUL ends the pattern.
    int delimiter;
    unsigned char *ep;       // next code byte
    // One past the last writable code byte.
    unsigned char *end;
    int error = 0;

    bool at_end(const unsigned char *q) const
    {
        // A delimiter of 0x9B never ends the pattern, because the comparison with MB rules that
        // byte out.
        return *q == 0 || (delimiter && *q == delimiter && *q != MB);
    }

    // Only the first error number is kept; returning false lets callers write return fail(...).
    bool fail(int number)
    {
        if (!error)
            error = number;
        return false;
    }

    // Every code byte goes through here, so a full area stops compilation with ERR_SPACE instead
    // of writing past end.
    bool put(unsigned char byte)
    {
        if (ep >= end)
            return fail(ERR_SPACE);
        *ep++ = byte;
        return true;
    }

    // One character after a backslash (already consumed): a line end for n,
    // else the character itself.
    bool escaped(int &c)
    {
        // A backslash right before a line end is rejected.
        if (*p == '\n')
            return fail(ERR_NEWLINE);
        if (*p == 'n') {
            ++p;
            c = '\n';
            return true;
        }
        // Any other character, including a delimiter, is taken literally, e.g. with delimiter '/'
        // the pattern "\/" matches a slash.
        c = *p++;
        return true;
    }

    // A class from just after "[" to just after its "]".
    bool bracket()
    {
        // A 256-bit set: character c is bit c & 7 of byte c >> 3.
        unsigned char bits[32] = {};
        bool negate = false;
        if (*p == '^') {
            negate = true;
            ++p;
        }
        // A "]" right after "[" or "[^" is a member, so "[]a]" matches "]" and "a".
        bool first = true;
        for (;;) {
            if (*p == 0)
                return fail(ERR_CLASS_OPEN);
            if (*p == ']' && !first)
                break;
            first = false;
            int lo;
            if (!member(lo))
                return false;
            int hi = lo;
            // A hyphen between two members makes a range; first or last it
            // is a member itself (it came through member() above when first).
            if (*p == '-' && p[1] != ']' && p[1] != 0) {
                ++p;
                if (!member(hi))
                    return false;
            }
            // A reversed range such as "z-a" adds nothing, since the loop never runs.
            for (int c = lo; c <= hi; ++c)
                bits[c >> 3] |= uint8_t(1u << (c & 7));
        }
        ++p;  // the closing bracket
        // Byte 0x9B alone never occurs in a text: its bit stands for every
        // four-byte character, which a negated class matches and a plain
        // one never does. The end of the text is never a member.
        bits[MB >> 3] &= uint8_t(~(1u << (MB & 7)));
        // Negation comes after the 0x9B bit is cleared, so only a negated class has that bit set.
        if (negate)
            for (auto &b : bits)
                b = uint8_t(~b);
        // Cleared after negation, so not even "[^a]" matches the terminating NUL; the class takes
        // 33 code bytes, the opcode and 32 set bytes.
        bits[0] &= uint8_t(~1u);
        if (!put(YY_CCL))
            return false;
        for (auto b : bits)
            if (!put(b))
                return false;
        return true;
    }

    // One member of a class, a character up to 255.
    bool member(int &c)
    {
        if (*p == '\n')
            return fail(ERR_NEWLINE);
        // A 0x9B byte cannot be a member, escaped or not.
        if (*p == MB)
            return fail(ERR_CLASS_CHAR);
        // A backslash that is the pattern's last byte is a member itself.
        if (*p == '\\' && p[1] != 0) {
            ++p;
            if (*p == MB)
                return fail(ERR_CLASS_CHAR);
            return escaped(c);
        }
        c = *p++;
        return true;
    }

    // A decimal number below 256 inside braces.
    bool number(int &value)
    {
        if (*p < '0' || *p > '9')
            return fail(ERR_BRACE_CHAR);
        value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p++ - '0');
            // Checked after each digit, so "256" fails at its third digit and a long digit run can
            // never overflow an int.
            if (value > 255)
                return fail(ERR_BOUND_BIG);
        }
        return true;
    }

    // Braces from just after "{": the bounds of the item at item.
    bool braces(unsigned char *item)
    {
        int lo = 0;
        if (!number(lo))
            return false;
        int hi = lo;
        if (*p == ',') {
            ++p;
            // "{m,}" has no upper bound.
            if (*p == '}') {
                hi = YY_NO_MAX;
            } else if (!number(hi)) {
                return false;
            }
            // A third number, as in "{1,2,3}", is an error.
            if (*p == ',')
                return fail(ERR_BRACE_NUMS);
        }
        if (*p != '}')
            return fail(ERR_BRACE_CHAR);
        ++p;
        if (lo > hi)
            return fail(ERR_BRACE_ORDER);
        *item = uint8_t(*item + YY_RNGE);
        return put(uint8_t(lo)) && put(uint8_t(hi));
    }

    // Returns the byte after YY_CCEOF, or null with error set; area is written from its start up
    // to end.
    unsigned char *compile(unsigned char *area)
    {
        ep = area;
        if (at_end(p))
            return fail(ERR_EMPTY), nullptr;
        // "^" anchors only as the pattern's first character; anywhere else it is an ordinary
        // character.
        if (*p == '^') {
            ++p;
            if (!put(YY_ANCHOR))
                return nullptr;
        }
        int groups = 0;
        // open is a stack of the group numbers not closed yet; closed is indexed by group number 1
        // to 9.
        int open[YY_MAX_GROUPS];
        int nr_open = 0;
        bool closed[YY_MAX_GROUPS + 1] = {};
        unsigned char *last = nullptr;  // the single item a "*" or "{" would repeat
        while (!at_end(p)) {
            int c = *p;
            unsigned char *item = ep;
            // A four-byte character is copied as it stands after YY_CCHR and can be repeated like
            // one byte.
            if (c == MB) {
                int n = char_len(p);
                if (n != 4)
                    return fail(ERR_NEWLINE), nullptr;
                if (!put(YY_CCHR))
                    return nullptr;
                for (int i = 0; i < 4; ++i)
                    if (!put(*p++))
                        return nullptr;
                last = item;
                continue;
            }
            ++p;
            switch (c) {
            case '\n':
                return fail(ERR_NEWLINE), nullptr;
            case '.':
                if (!put(YY_CDOT))
                    return nullptr;
                last = item;
                continue;
            case '[':
                if (!bracket())
                    return nullptr;
                last = item;
                continue;
            case '*':
                // With nothing to repeat, e.g. "*" first, after ")" or in "a**" the second one,
                // the star is an ordinary character.
                if (!last)
                    break;  // ordinary character
                *last = uint8_t(*last + YY_STAR);
                last = nullptr;
                continue;
            case '{':
                if (!last)
                    break;
                if (!braces(last))
                    return nullptr;
                last = nullptr;
                continue;
            case '$':
                // "$" anchors only as the last character; "a$b" matches a literal dollar.
                if (!at_end(p))
                    break;
                if (!put(YY_CDOL))
                    return nullptr;
                last = nullptr;
                continue;
            case '(':
                // Groups are numbered in the order of their "(", so the tenth fails.
                if (groups == YY_MAX_GROUPS)
                    return fail(ERR_GROUPS), nullptr;
                open[nr_open++] = ++groups;
                if (!put(YY_CBRA) || !put(uint8_t(groups)))
                    return nullptr;
                last = nullptr;
                continue;
            case ')':
                if (nr_open == 0)
                    return fail(ERR_PARENS), nullptr;
                // Marks the innermost group closed, e.g. in "(a(b))" the first ")" closes group 2.
                closed[open[--nr_open]] = true;
                if (!put(YY_CKET) || !put(uint8_t(open[nr_open])))
                    return nullptr;
                last = nullptr;
                continue;
            case '\\':
                if (*p >= '1' && *p <= '9') {
                    int n = *p++ - '0';
                    // A group can be referred to only after its ")", so "(a\1)" fails.
                    if (!closed[n])
                        return fail(ERR_BACKREF), nullptr;
                    if (!put(YY_CBACK) || !put(uint8_t(n)))
                        return nullptr;
                    last = nullptr;
                    continue;
                }
                // p still points at the 0x9B byte, so the next pass copies the four-byte character
                // and the backslash is dropped.
                if (*p == MB)
                    continue;  // the four-byte character stands for itself
                if (*p == 0)
                    break;     // a backslash at the very end is itself
                if (!escaped(c))
                    return nullptr;
                break;
            default:
                break;
            }
            // An ordinary single-byte character.
            if (!put(YY_CCHR) || !put(uint8_t(c)))
                return nullptr;
            last = item;
        }
        // Any "(" still open at the end is an error.
        if (nr_open)
            return fail(ERR_PARENS), nullptr;
        if (!put(YY_CCEOF))
            return nullptr;
        return ep;
    }
};

} // namespace

// Returns the function in place before, so a caller can put it back later.
YyMessageFn yy_set_message_fn(YyMessageFn function)
{
    YyMessageFn old = message_fn;
    message_fn = function ? function : default_message;
    return old;
}

YyMessageFunc yy_set_message_func(YyMessageFunc function) { return yy_set_message_fn(function); }

// The message is cut to 511 bytes by vsnprintf.
void yy_expr_message(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    message_fn(text);
}

// Returns the end of the code written into area, or null after printing the error number; a null
// pattern is compiled as empty and fails with ERR_EMPTY.
char *yy_expr_compile_low_level(const char *pattern, char *area, char *area_end, int delimiter)
{
    yy_expr_error = 0;
    Compiler comp;
    comp.p = reinterpret_cast<const unsigned char *>(pattern ? pattern : "");
    comp.delimiter = delimiter & 0xff;
    comp.end = reinterpret_cast<unsigned char *>(area_end);
    unsigned char *done = nullptr;
    if (area && area_end && area < area_end)
        done = comp.compile(reinterpret_cast<unsigned char *>(area));
    else
        comp.error = ERR_SPACE;
    if (!done) {
        // A failure that set no number counts as ERR_SPACE.
        yy_expr_error = comp.error ? comp.error : ERR_SPACE;
        yy_expr_message("Regular expression error nr %d\n", yy_expr_error);
        return nullptr;
    }
    return reinterpret_cast<char *>(done);
}

// ---- the expression compiler --------------------------------------------------
//
// The lexical pass of the expression language: the text becomes a block of
// tokens and a string area (texts, names, compiled patterns). The grammar
// is applied when the block is evaluated (yy_exp.cpp).

int yy_express_failed = 0;

namespace {

struct Keyword {
    const char *word;
    int32_t code;
};

// Sorted, for a binary search.
constexpr Keyword KEYWORDS[] = {
    {"abs", YT_ABS},     {"acos", YT_ACOS},   {"and", YT_AND},     {"asc", YT_ASC},     {"asin", YT_ASIN},
    {"atan", YT_ATAN},   {"chr", YT_CHR},     {"cos", YT_COS},     {"cosh", YT_COSH},   {"date", YT_DATE},
    {"edit", YT_EDIT},   {"exp", YT_EXP},     {"false", YT_FALSE}, {"fmax", YT_FMAX},   {"fmin", YT_FMIN},
    {"in", YT_IN},       {"int", YT_INT},     {"len", YT_LEN},     {"log", YT_LOG},     {"log10", YT_LOG10},
    {"max", YT_MAX},     {"min", YT_MIN},     {"not", YT_NOT},     {"or", YT_OR},       {"pi", YT_PI},
    {"pos", YT_POS},     {"pow", YT_POW},     {"round", YT_ROUND}, {"rpos", YT_RPOS},   {"sin", YT_SIN},
    {"sinh", YT_SINH},   {"sqrt", YT_SQRT},   {"str", YT_STR},     {"strip", YT_STRIP}, {"tan", YT_TAN},
    {"tanh", YT_TANH},   {"time", YT_TIME},   {"true", YT_TRUE},   {"val", YT_VAL},
};
// Guards the count of the table, which must stay sorted for keyword_code.
static_assert(sizeof KEYWORDS / sizeof KEYWORDS[0] == 39);

// Binary search with strcmp over the lowered word; the order matters, e.g. "log" sorts before
// "log10", and any word not found is an identifier.
int32_t keyword_code(const std::string &word)
{
    size_t low = 0, high = sizeof KEYWORDS / sizeof KEYWORDS[0];
    while (low < high) {
        size_t mid = (low + high) / 2;
        int c = std::strcmp(word.c_str(), KEYWORDS[mid].word);
        if (c == 0)
            return KEYWORDS[mid].code;
        if (c < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return YT_IDENT;
}

struct TwoChar {
    char a, b;
    int32_t code;
};
// Both orders are accepted, so "=<" is "<=" and "><" is "<>".
constexpr TwoChar TWO_CHAR[] = {
    {':', '=', YT_ASSIGN}, {'<', '>', YT_NE}, {'>', '<', YT_NE}, {'<', '=', YT_LE},
    {'=', '<', YT_LE},     {'>', '=', YT_GE}, {'=', '>', YT_GE},
};

int32_t one_char_code(uint32_t c)
{
    switch (c) {
    case ',': return YT_COMMA;
    case '(': return YT_LPAREN;
    case ')': return YT_RPAREN;
    case '[': return YT_LBRACKET;
    case ']': return YT_RBRACKET;
    case ';': return YT_SEMICOLON;
    case '?': return YT_QUESTION;
    case ':': return YT_COLON;
    case '=': return YT_EQ;
    case '<': return YT_LT;
    case '>': return YT_GT;
    case '+': return YT_PLUS;
    case '-': return YT_MINUS;
    case '&': return YT_AMPERSAND;
    case '*': return YT_TIMES;
    case '/': return YT_SLASH;
    case '\\': return YT_BACKSLASH;
    case '^': return YT_CARET;
    // The code equals the character, e.g. "$" alone or "." gives its own byte value.
    default: return int32_t(c);  // not a token: the parse fails on it
    }
}

// The text as wide characters: a byte 0x9B and the next three bytes are one
// character; a four-byte character cut short ends the text.
std::vector<uint32_t> widen(const char *text)
{
    std::vector<uint32_t> wide;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        if (*p == MB) {
            if (!p[1] || !p[2] || !p[3])
                break;
            // Packed with the lead byte highest, e.g. bytes 9B 41 42 43 give 0x9B414243, so every
            // such character is above 255.
            wide.push_back(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
            p += 4;
        } else {
            wide.push_back(*p++);
        }
    }
    return wide;
}

// Writes one byte below 256, else the four bytes widen packed, highest first.
void put_char(std::string &out, uint32_t c)
{
    if (c < 256) {
        out += char(c);
    } else {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += char((c >> shift) & 0xFF);
    }
}

// Latin-1 letters; 215 and 247 are excluded.
bool is_latin1_letter(uint32_t c) { return (c >= 192 && c <= 214) || (c >= 216 && c <= 246) || c >= 248; }

bool word_start(uint32_t c) { return (c < 128 && (std::isalpha(int(c)) || c == '_')) || is_latin1_letter(c); }

// Digits, "$" and "." continue a word, so "a.b" and "x$1" are single words.
bool word_part(uint32_t c) { return word_start(c) || (c < 128 && (std::isdigit(int(c)) || c == '$' || c == '.')); }

uint32_t lowered(uint32_t c)
{
    if (c < 128)
        return uint32_t(std::tolower(int(c)));
    // Upper-case Latin-1 moves up by 32, e.g. 192 becomes 224; 215 is skipped and 223 is below 224
    // anyway, so it is unchanged.
    if (c >= 192 && c <= 222 && c != 215)
        return c + 32;
    return c;
}

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

// Turns the wide text into tokens, with texts, names and compiled patterns in strings; token_limit
// and string_limit come from yy_expr_compile, and the first overflow stops run.
struct Lexer {
    std::vector<uint32_t> text;
    size_t at = 0;
    std::vector<YyToken> tokens;
    std::string strings;
    size_t token_limit, string_limit;
    bool overflow = false;

    // 0 before the first token.
    int32_t last_code() const { return tokens.empty() ? 0 : tokens.back().code; }

    void add(int32_t code, uint32_t w0 = 0, uint32_t w1 = 0)
    {
        // Past the limit the token is dropped and the message is printed only on the first
        // overflow.
        if (tokens.size() >= token_limit) {
            if (!overflow)
                yy_expr_message("Overflow of expression compilation token buffer\n");
            overflow = true;
            return;
        }
        tokens.push_back(YyToken{code, {w0, w1}});
    }

    // The text's offset in the string area; false when it would not fit.
    bool save(const std::string &text, uint32_t &offset)
    {
        // One more byte for the terminator each text gets.
        if (strings.size() + text.size() + 1 > string_limit) {
            if (!overflow)
                yy_expr_message("Overflow of expression compilation save buffer\n");
            overflow = true;
            return false;
        }
        offset = uint32_t(strings.size());
        strings += text;
        strings += '\0';
        return true;
    }

    void number()
    {
        size_t start = at;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        // A fraction needs a digit after the dot, so "5." is 5 followed by a "." token; an
        // exponent is read only after a fraction, so "1e5" is 1 followed by the word "e5".
        bool fraction = at + 1 < text.size() && text[at] == '.' && is_digit(text[at + 1]);
        if (fraction) {
            at += 2;
            while (at < text.size() && is_digit(text[at]))
                ++at;
            if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
                size_t e = at + 1;
                if (e < text.size() && (text[e] == '+' || text[e] == '-'))
                    ++e;
                if (e < text.size() && is_digit(text[e])) {
                    at = e;
                    while (at < text.size() && is_digit(text[at]))
                        ++at;
                }
            }
        }
        std::string digits;
        for (size_t i = start; i < at; ++i)
            digits += char(text[i]);
        double value = std::strtod(digits.c_str(), nullptr);
        // A whole number up to 2147483647 is YT_LONG; a larger one, e.g. 3000000000, becomes a
        // double like any fraction.
        if (!fraction && value <= 2147483647.0) {
            add(YT_LONG, uint32_t(std::strtol(digits.c_str(), nullptr, 10)));
            return;
        }
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // The double's bits are split, the low 32 in the first word and the high 32 in the second.
        add(YT_DOUBLE, uint32_t(bits), uint32_t(bits >> 32));
    }

    // A literal in double quotes; false when the text ends inside it.
    bool literal()
    {
        std::string value;
        ++at;
        for (;;) {
            if (at >= text.size())
                return false;
            uint32_t c = text[at++];
            if (c == '"') {
                // A doubled quote inside the literal stands for one quote.
                if (at < text.size() && text[at] == '"') {
                    value += '"';
                    ++at;
                    continue;
                }
                break;
            }
            put_char(value, c);
        }
        int32_t previous = last_code();
        // A literal right after "in" or after another pattern is compiled as a pattern into the
        // room left in the string area; if that fails (printing its message) it is kept as an
        // ordinary string.
        if (previous == YT_IN || previous == YT_REGEX) {
            size_t room = string_limit > strings.size() ? string_limit - strings.size() : 0;
            std::string area(room, '\0');
            char *end = yy_expr_compile_low_level(value.c_str(), area.data(), area.data() + area.size(), 0);
            if (end != nullptr) {
                uint32_t offset = uint32_t(strings.size());
                // Only the code up to and including YY_CCEOF is kept, and the token holds its
                // offset.
                strings.append(area.data(), size_t(end - area.data()));
                add(YT_REGEX, offset);
                return true;
            }
        }
        uint32_t offset;
        if (save(value, offset))
            add(YT_STRING, offset);
        return true;
    }

    void word()
    {
        std::string name;
        // Characters above 255 belong to words, and every character is lowered, so "ABS" is the
        // keyword abs.
        while (at < text.size() && (word_part(text[at]) || text[at] > 255))
            put_char(name, lowered(text[at++]));
        int32_t code = keyword_code(name);
        uint32_t offset = 0;
        // A keyword is a token without a string; only identifiers are saved.
        if (code != YT_IDENT)
            add(code);
        else if (save(name, offset))
            add(YT_IDENT, offset);
    }

    void run()
    {
        // A literal without its closing quote ends the scan, keeping the tokens made before it.
        while (at < text.size() && !overflow) {
            uint32_t c = text[at];
            if (c == ' ' || c == '\t') {
                ++at;
            } else if (is_digit(c)) {
                number();
            } else if (c == '"') {
                if (!literal())
                    return;
            } else if (word_start(c) || c > 255) {
                word();
            } else if (c == '$' && at + 1 < text.size() && text[at + 1] == '$') {
                add(YT_DOLLARS);
                at += 2;
            } else {
                int32_t code = 0;
                if (at + 1 < text.size())
                    for (const TwoChar &t : TWO_CHAR)
                        if (c == uint32_t(t.a) && text[at + 1] == uint32_t(t.b))
                            code = t.code;
                if (code != 0) {
                    add(code);
                    at += 2;
                } else {
                    add(one_char_code(c));
                    ++at;
                }
            }
        }
    }
};

bool debug_expressions()
{
    constexpr int EXPRESSION_DEBUG_BIT = 8;
    // Bit 8 of DEBUG_LEVEL turns on the trace below.
    return (DEBUG_LEVEL & EXPRESSION_DEBUG_BIT) != 0;
}

} // namespace

YyHandle yy_expr_compile(const char *text, YyAllocFunction allocate)
{
    yy_express_failed = 0;
    if (text == nullptr)
        text = "";
    if (debug_expressions())
        std::fprintf(stderr, "YY: before compile: expr_len = %d expr = '%s'\n", int(std::strlen(text)), text);
    Lexer lexer;
    lexer.text = widen(text);
    // Limits scale with the character count, e.g. "x+1" allows 5 tokens and 40 string bytes.
    lexer.token_limit = lexer.text.size() + 2;
    lexer.string_limit = 8 * (lexer.text.size() + 2);
    lexer.run();
    if (debug_expressions())
        std::fprintf(stderr, "YY: after  compile: nr of tokens %d\n", int(lexer.tokens.size()));
    if (lexer.overflow)
        yy_express_failed = 1;
    const auto &t = lexer.tokens;
    // An empty or blank text is the false handle, and a lone 0 or 1 is the false or true handle,
    // all without allocation.
    if (t.empty())
        return YY_HANDLE_FALSE;
    if (t.size() == 1 && t[0].code == YT_LONG && (t[0].word[0] == 0 || t[0].word[0] == 1))
        return t[0].word[0] == 1 ? YY_HANDLE_TRUE : YY_HANDLE_FALSE;
    // A failed compilation keeps no tokens: its evaluation is a syntax error.
    std::vector<YyToken> tokens = lexer.overflow ? std::vector<YyToken>{} : t;
    tokens.push_back(YyToken{YT_END, {0, 0}});
    // The block is the header, the tokens with YT_END after them, then the string area.
    size_t size = sizeof(YyBlock) + tokens.size() * sizeof(YyToken) + lexer.strings.size();
    auto *block = static_cast<YyBlock *>(allocate != nullptr ? allocate(long(size)) : nullptr);
    // A missing allocator or a failed allocation gives YY_HANDLE_NONE.
    if (block == nullptr)
        return YY_HANDLE_NONE;
    // token_count leaves YT_END out.
    block->token_count = uint32_t(tokens.size() - 1);
    block->string_bytes = uint32_t(lexer.strings.size());
    std::memcpy(block + 1, tokens.data(), tokens.size() * sizeof(YyToken));
    std::memcpy(reinterpret_cast<char *>(block + 1) + tokens.size() * sizeof(YyToken), lexer.strings.data(),
                lexer.strings.size());
    return reinterpret_cast<YyHandle>(block);
}

// Allocator for yy_expr_compile whose blocks yy_free_express can release.
void *yy_alloc_express(long size) { return mal_allocater(size, MAL_FREEABLE); }

// Cuts the last n characters off each identifier in place, e.g. n = 2 turns "abcd" into "ab"; a
// name of n characters or fewer, or one whose terminator is not inside the string area, is left as
// it is.
void yy_trim_identifiers(YyHandle handle, size_t n)
{
    if (handle == YY_HANDLE_NONE || handle == YY_HANDLE_FALSE || handle == YY_HANDLE_TRUE)
        return;
    auto *block = reinterpret_cast<YyBlock *>(handle);
    const YyToken *tokens = yy_block_tokens(block);
    char *strings = const_cast<char *>(yy_block_strings(block));
    for (uint32_t i = 0; i < block->token_count; ++i) {
        if (tokens[i].code != YT_IDENT || tokens[i].word[0] >= block->string_bytes)
            continue;
        char *name = strings + tokens[i].word[0];
        size_t length = strnlen(name, block->string_bytes - tokens[i].word[0]);
        if (length > n && length < block->string_bytes - tokens[i].word[0])
            name[length - n] = '\0';
    }
}

void yy_free_express(YyHandle handle)
{
    // The three special handles were never allocated, so only real blocks are freed.
    if (handle != YY_HANDLE_NONE && handle != YY_HANDLE_FALSE && handle != YY_HANDLE_TRUE)
        mal_free(reinterpret_cast<void *>(handle));
}
