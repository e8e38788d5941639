// Compiler of regular expressions: turns a pattern into the byte code that
// yy_expr_step runs, in an area the caller provides. Every byte is written
// through one bounds check, so a pattern too large for its area is an error
// and never an overrun. Also the expression language's message function.
#include "yy_regex.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

int yy_expr_error = 0;

namespace {

void default_message(const char *text)
{
    std::fputs(text, stderr);
}

YyMessageFn message_fn = default_message;

// Error numbers of the compiler.
enum {
    ERR_CLASS_CHAR = 10,   // a character above 255 in a class
    ERR_BOUND_BIG = 11,    // a repetition bound of 256 or more
    ERR_BRACE_CHAR = 16,   // something else than digits, comma, brace in braces
    ERR_BACKREF = 25,      // back reference to a group not closed yet
    ERR_NEWLINE = 36,      // a line end (or a backslash before one) in the pattern
    ERR_EMPTY = 41,
    ERR_PARENS = 42,       // unbalanced parentheses
    ERR_GROUPS = 43,       // more than nine groups
    ERR_BRACE_NUMS = 44,   // more than two numbers in braces
    ERR_BRACE_ORDER = 46,  // minimum above maximum
    ERR_CLASS_OPEN = 49,   // class not closed
    ERR_SPACE = 50,        // the code does not fit the area
};

const unsigned char MB = 0x9B;

// Bytes of the character at p: 4 for a complete four-byte character.
int char_len(const unsigned char *p)
{
    return p[0] == MB && p[1] && p[2] && p[3] ? 4 : 1;
}

struct Compiler {
    const unsigned char *p;  // next pattern byte
    int delimiter;
    unsigned char *ep;       // next code byte
    unsigned char *end;
    int error = 0;

    bool at_end(const unsigned char *q) const
    {
        return *q == 0 || (delimiter && *q == delimiter && *q != MB);
    }

    bool fail(int number)
    {
        if (!error)
            error = number;
        return false;
    }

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
        if (*p == '\n')
            return fail(ERR_NEWLINE);
        if (*p == 'n') {
            ++p;
            c = '\n';
            return true;
        }
        c = *p++;
        return true;
    }

    // A class from just after "[" to just after its "]".
    bool bracket()
    {
        unsigned char bits[32] = {};
        bool negate = false;
        if (*p == '^') {
            negate = true;
            ++p;
        }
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
            for (int c = lo; c <= hi; ++c)
                bits[c >> 3] |= uint8_t(1u << (c & 7));
        }
        ++p;  // the closing bracket
        // Byte 0x9B alone never occurs in a text: its bit stands for every
        // four-byte character, which a negated class matches and a plain
        // one never does. The end of the text is never a member.
        bits[MB >> 3] &= uint8_t(~(1u << (MB & 7)));
        if (negate)
            for (auto &b : bits)
                b = uint8_t(~b);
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
        if (*p == MB)
            return fail(ERR_CLASS_CHAR);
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
            if (*p == '}') {
                hi = YY_NO_MAX;
            } else if (!number(hi)) {
                return false;
            }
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

    unsigned char *compile(unsigned char *area)
    {
        ep = area;
        if (at_end(p))
            return fail(ERR_EMPTY), nullptr;
        if (*p == '^') {
            ++p;
            if (!put(YY_ANCHOR))
                return nullptr;
        }
        int groups = 0;
        int open[YY_MAX_GROUPS];
        int nr_open = 0;
        bool closed[YY_MAX_GROUPS + 1] = {};
        unsigned char *last = nullptr;  // the single item a "*" or "{" would repeat
        while (!at_end(p)) {
            int c = *p;
            unsigned char *item = ep;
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
                if (!at_end(p))
                    break;
                if (!put(YY_CDOL))
                    return nullptr;
                last = nullptr;
                continue;
            case '(':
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
                closed[open[--nr_open]] = true;
                if (!put(YY_CKET) || !put(uint8_t(open[nr_open])))
                    return nullptr;
                last = nullptr;
                continue;
            case '\\':
                if (*p >= '1' && *p <= '9') {
                    int n = *p++ - '0';
                    if (!closed[n])
                        return fail(ERR_BACKREF), nullptr;
                    if (!put(YY_CBACK) || !put(uint8_t(n)))
                        return nullptr;
                    last = nullptr;
                    continue;
                }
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
        if (nr_open)
            return fail(ERR_PARENS), nullptr;
        if (!put(YY_CCEOF))
            return nullptr;
        return ep;
    }
};

} // namespace

YyMessageFn yy_set_message_fn(YyMessageFn function)
{
    YyMessageFn old = message_fn;
    message_fn = function ? function : default_message;
    return old;
}

void yy_expr_message(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    message_fn(text);
}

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
        yy_expr_error = comp.error ? comp.error : ERR_SPACE;
        yy_expr_message("Regular expression error nr %d\n", yy_expr_error);
        return nullptr;
    }
    return reinterpret_cast<char *>(done);
}
