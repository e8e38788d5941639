// Evaluator of the expression language: parses a compiled token block by
// the language's grammar and computes its value in one pass. Statements are
// separated by commas; operators from the loosest: "? :", or, and, not,
// comparisons (not associative), + -, &, * / \, ^, prefix - +, "in"; then
// literals, "$$", names with subscripts and the functions.
#include "yy_regex.h"
#include "yy_tokens.h"

#include "al_env.h"
#include "al_float.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Callbacks the host installs through yy_set_setid_getid; as namespace-scope objects they start
// out null, and every use checks for null first, so an unset callback skips the assignment or
// lookup.
YySetId set_id;
YyGetId get_id;
YyMinMax min_val;
YyMinMax max_val;

// Passed to double_cmp whenever a double takes part in a comparison; two longs are always compared
// exactly.
constexpr double TOLERANCE = 9e-7;
// Added away from zero before int() truncates a double, so 2.99999995 becomes 3.00000005 and gives
// 3 rather than 2.
constexpr double INT_NUDGE = 1e-7;
constexpr double PI = 3.141592653589793;
// Deepest count of live Level guards; one more raises a syntax error instead of recursing further.
constexpr int MAX_NESTING = 32;
// Room for one intermediate string, as the evaluation's scratch area has.
constexpr size_t STRING_AREA = 131071;

// A double as a 32-bit long: truncated, and clamped to the long's range
// (NaN gives 0).
int32_t clamped_long(double d)
{
    if (std::isnan(d))
        return 0;
    // Truncation toward zero comes first, so -3.7 gives -3 and 1e20 reaches the clamp as a whole
    // number.
    double t = std::trunc(d);
    if (t <= double(INT32_MIN))
        return INT32_MIN;
    if (t >= double(INT32_MAX))
        return INT32_MAX;
    return int32_t(t);
}

// A computed value: kind selects which of l, d or s is meaningful, and the other fields keep their
// defaults.
struct Value {
    int kind = 0;  // 0: none, else YY_KIND_*
    int32_t l = 0;
    double d = 0.0;
    std::string s;

    // Takes 64 bits so callers can do long arithmetic without overflow, then keeps the low 32
    // bits: 2147483647 + 1 is computed as 2147483648 and stored as -2147483648.
    static Value of_long(int64_t v)
    {
        Value x;
        x.kind = YY_KIND_LONG;
        x.l = int32_t(uint32_t(uint64_t(v)));  // wraps like the 32-bit long it is
        return x;
    }
    static Value of_double(double v)
    {
        Value x;
        x.kind = YY_KIND_DOUBLE;
        x.d = v;
        return x;
    }
    static Value of_string(std::string v)
    {
        Value x;
        x.kind = YY_KIND_STRING;
        x.s = std::move(v);
        return x;
    }
    bool is_long() const { return kind == YY_KIND_LONG; }
    bool is_number() const { return kind == YY_KIND_LONG || kind == YY_KIND_DOUBLE; }
    bool is_string() const { return kind == YY_KIND_STRING; }
    // A long is widened to double, so mixed arithmetic and comparisons work on doubles.
    double number() const { return kind == YY_KIND_DOUBLE ? d : double(l); }
};

// Thrown from any depth of the parser and caught only in evaluate, which turns it into the value
// 0.
struct SyntaxError {};

// Raises the failure flag but does not stop evaluation; the caller goes on with whatever value it
// returns.
void message(const char *format, const char *argument = "")
{
    yy_express_failed = 1;
    yy_expr_message(format, argument);
}

// Gives long 0 so evaluation continues: "a" + 1 yields 0 and sets yy_express_failed.
Value type_error(const char *op)
{
    message("Incompatible types in expression with operator '%s'\n", op);
    return Value::of_long(0);
}

// 0 equal, 1 a greater, -1 a smaller, within the language's tolerance.
int compare_numbers(const Value &a, const Value &b)
{
    if (a.is_long() && b.is_long())
        return a.l == b.l ? 0 : a.l > b.l ? 1 : -1;
    return double_cmp(a.number(), b.number(), TOLERANCE);
}

// Day number of a date: 1 January of year 1 is day 1; -1 for a month
// outside 1-12 or a day outside the month.
int32_t day_number(int64_t year, int64_t month, int64_t day)
{
    // February has 28 here; the leap day is added separately for both the day check and the month
    // sum.
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years far beyond any calendar would overflow the count.
    constexpr int64_t YEAR_LIMIT = 999999;
    if (month < 1 || month > 12 || year < -YEAR_LIMIT || year > YEAR_LIMIT)
        return -1;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int length = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > length)
        return -1;
    int64_t y = year - 1;
    // Days in the whole years before year: for year 1, y is 0 and 1 January gives 0 + 1 = day 1;
    // for 1 March 2000, y is 1999, giving 729635 + 499 - 19 + 4 = 730119, then 31 + 29 for January
    // and February and 1 for the day, so 730180.
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m)
        days += DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
    // The year limit keeps the count near 365 million at most, inside the 32-bit range.
    return int32_t(days + day);
}

std::string number_text(const Value &v)
{
    if (v.is_long())
        return std::to_string(v.l);
    char buffer[F_FORMAT_SIZE];
    return f_format(v.d, buffer, 6);
}

// Recursive-descent parser with one method per precedence level, from list down to primary_inner;
// at indexes the token array, which ends in YT_END, and no method ever accepts YT_END, so reading
// stops there.
struct Parser {
    const YyToken *tokens;
    const char *strings;
    size_t at = 0;
    int nesting = 0;
    // Only arithmetic() looks at this; it makes + - * on two longs produce doubles, so no 32-bit
    // wrap occurs.
    bool as_double;  // started by yy_d_express: long arithmetic in doubles
    // Points at the value of "$$" for this evaluation, or is null when the caller passed none.
    const Value *dollars;

    int32_t peek() const { return tokens[at].code; }

    // Counts one level of nesting for as long as it lives; too deep a
    // nesting is a syntax error, as a full parser stack would be.
    struct Level {
        int &nesting;
        explicit Level(int &n) : nesting(n)
        {
            // The counter is undone by hand because a destructor does not run for a constructor
            // that throws.
            if (++nesting > MAX_NESTING) {
                --nesting;
                throw SyntaxError();
            }
        }
        ~Level() { --nesting; }
        Level(const Level &) = delete;
        Level &operator=(const Level &) = delete;
    };
    bool accept(int32_t code)
    {
        if (peek() != code)
            return false;
        ++at;
        return true;
    }
    void expect(int32_t code)
    {
        if (!accept(code))
            throw SyntaxError();
    }
    // word[0] of a string, identifier or regex token is an offset into the block's string pool.
    const char *text(const YyToken &t) const { return strings + t.word[0]; }

    // Every comma-separated statement is evaluated in order and only the last value is kept; the
    // earlier ones count only for their assignments.
    Value list()
    {
        Value v = statement();
        while (accept(YT_COMMA))
            v = statement();
        return v;
    }

    // Whether the statement here is an assignment: a name, its subscripts in
    // balanced parentheses, then ":=". Looks at the tokens only, so nothing
    // is evaluated twice.
    bool assignment_ahead() const
    {
        if (peek() != YT_IDENT)
            return false;
        size_t i = at + 1;
        // Parentheses are counted with nesting, so "a(1, (2)) := 3" finds the ":=" after the outer
        // ")"; unbalanced parentheses reach YT_END and mean "not an assignment".
        if (tokens[i].code == YT_LPAREN) {
            int depth = 0;
            for (; tokens[i].code != YT_END; ++i) {
                if (tokens[i].code == YT_LPAREN)
                    ++depth;
                else if (tokens[i].code == YT_RPAREN && --depth == 0)
                    break;
            }
            if (tokens[i].code == YT_END)
                return false;
            ++i;
        }
        return tokens[i].code == YT_ASSIGN;
    }

    Value statement()
    {
        if (assignment_ahead()) {
            YyValue id;
            // The subscripts are evaluated once here; id.string then borrows n, which stays alive
            // through the set_id call.
            std::string n = name(id);
            expect(YT_ASSIGN);
            // The assigned value is also the statement's value, so "x := 2, x + 1" can use it at
            // once.
            Value v = conditional();
            if (set_id != nullptr) {
                id.string = n.c_str();
                YyValue value = to_yy(v);
                set_id(&id, &value);
            }
            return v;
        }
        return conditional();
    }

    Value conditional()
    {
        // Both branches are parsed and evaluated before the condition is looked at, so any
        // assignments inside either branch take effect; the condition only picks the result.
        Level level(nesting);
        Value c = or_expr();
        if (!accept(YT_QUESTION))
            return c;
        Value a = conditional();
        expect(YT_COLON);
        Value b = conditional();
        if (!c.is_long())
            return type_error(" ? : ");
        return c.l != 0 ? a : b;
    }

    Value or_expr()
    {
        Value a = and_expr();
        while (accept(YT_OR)) {
            Value b = and_expr();
            // Both operands are always evaluated; there is no short-circuit, and a non-long on
            // either side turns the result into 0 with a message.
            a = a.is_long() && b.is_long() ? Value::of_long(a.l != 0 || b.l != 0) : type_error("or");
        }
        return a;
    }

    Value and_expr()
    {
        Value a = not_expr();
        while (accept(YT_AND)) {
            Value b = not_expr();
            a = a.is_long() && b.is_long() ? Value::of_long(a.l != 0 && b.l != 0) : type_error("and");
        }
        return a;
    }

    Value not_expr()
    {
        if (accept(YT_NOT)) {
            Level level(nesting);
            Value a = not_expr();
            return a.is_long() ? Value::of_long(a.l == 0) : type_error("not");
        }
        return comparison();
    }

    Value comparison()
    {
        Value a = additive();
        // Only one comparison is taken: in "a < b < c" the second "<" is left unread, and the
        // check for YT_END or ")" then raises a syntax error.
        int32_t op = peek();
        if (op < YT_EQ || op > YT_GT)
            return a;
        ++at;
        Value b = additive();
        // Indexed by op - YT_EQ, so it assumes the six comparison tokens run consecutively in this
        // order.
        static const char *const NAMES[] = {"==", "!=", "<=", ">=", "<", ">"};
        const char *name = NAMES[op - YT_EQ];
        int c;
        if (a.is_number() && b.is_number())
            c = compare_numbers(a, b);
        else if (a.is_string() && b.is_string())
            c = std::strcmp(a.s.c_str(), b.s.c_str());
        else
            return type_error(name);
        switch (op) {
        case YT_EQ: return Value::of_long(c == 0);
        case YT_NE: return Value::of_long(c != 0);
        case YT_LE: return Value::of_long(c <= 0);
        case YT_GE: return Value::of_long(c >= 0);
        case YT_LT: return Value::of_long(c < 0);
        default: return Value::of_long(c > 0);
        }
    }

    Value arithmetic(int32_t op, const Value &a, const Value &b)
    {
        const char *name = op == YT_PLUS ? "+" : op == YT_MINUS ? "-" : "*";
        if (!a.is_number() || !b.is_number())
            return type_error(name);
        // With as_double set, even two longs go the double way: 2147483647 + 1 gives 2147483648.0
        // instead of wrapping.
        if (a.is_long() && b.is_long() && !as_double) {
            int64_t x = a.l, y = b.l;
            return Value::of_long(op == YT_PLUS ? x + y : op == YT_MINUS ? x - y : x * y);
        }
        double x = a.number(), y = b.number();
        return Value::of_double(op == YT_PLUS ? x + y : op == YT_MINUS ? x - y : x * y);
    }

    Value additive()
    {
        Value a = concatenation();
        while (peek() == YT_PLUS || peek() == YT_MINUS) {
            int32_t op = tokens[at++].code;
            // The operator is consumed before its right operand is parsed, and the loop makes +
            // and - left-associative: 10 - 3 - 2 is 5.
            a = arithmetic(op, a, concatenation());
        }
        return a;
    }

    Value concatenation()
    {
        Value a = multiplicative();
        while (accept(YT_AMPERSAND)) {
            Value b = multiplicative();
            if (!a.is_string() || !b.is_string()) {
                a = type_error("&");
            } else if (a.s.size() + b.s.size() > STRING_AREA - 1) {
                message("String too long in expression with operator '%s'\n", "&");
                a = Value::of_long(0);
            } else {
                a.s += b.s;
            }
        }
        return a;
    }

    Value multiplicative()
    {
        Value a = power();
        for (;;) {
            int32_t op = peek();
            if (op != YT_TIMES && op != YT_SLASH && op != YT_BACKSLASH)
                return a;
            ++at;
            Value b = power();
            if (op == YT_TIMES) {
                a = arithmetic(op, a, b);
            } else if (!a.is_number() || !b.is_number()) {
                a = type_error(op == YT_SLASH ? "/" : "\\");
            } else if (op == YT_SLASH) {
                // "/" always gives a double, even for two longs (7 / 2 is 3.5); a zero divisor
                // yields 0.0 without any message.
                a = Value::of_double(b.number() == 0.0 ? 0.0 : a.number() / b.number());
            } else if (a.is_long() && b.is_long()) {
                a = Value::of_long(b.l == 0 ? 0 : int64_t(a.l) % int64_t(b.l));
            } else {
                a = Value::of_double(b.number() == 0.0 ? 0.0 : std::fmod(a.number(), b.number()));
            }
        }
    }

    Value power()
    {
        Value a = unary();
        // Left-associative, and binding looser than prefix minus: 2 ^ 3 ^ 2 is 64, and -2 ^ 2 is
        // 4. The result is always a double.
        while (accept(YT_CARET)) {
            Value b = unary();
            a = a.is_number() && b.is_number() ? Value::of_double(std::pow(a.number(), b.number()))
                                               : type_error("^");
        }
        return a;
    }

    Value unary()
    {
        if (accept(YT_MINUS)) {
            Level level(nesting);
            Value a = unary();
            if (a.is_long())
                return Value::of_long(-int64_t(a.l));
            if (a.kind == YY_KIND_DOUBLE)
                return Value::of_double(-a.d);
            return type_error("-");
        }
        if (accept(YT_PLUS)) {
            Level level(nesting);
            Value a = unary();
            return a.is_number() ? a : type_error("+");
        }
        return in_expr();
    }

    Value in_expr()
    {
        Value a = primary();
        if (!accept(YT_IN))
            return a;
        // Every regex token in the chain is consumed, but only the first pattern that matches sets
        // the result. Its length times 65536 plus its 1-based start: /abc/ in "xxabc" gives 3 *
        // 65536 + 3 = 196611, and no match gives 0.
        if (peek() == YT_REGEX) {
            int32_t result = 0;
            bool decided = false, bad = !a.is_string();
            while (peek() == YT_REGEX) {
                const char *code = text(tokens[at++]);
                if (!bad && !decided && yy_expr_step(a.s.c_str(), code)) {
                    decided = true;
                    result = int32_t((loc2 - loc1) * 65536 + (loc1 - a.s.c_str()) + 1);
                }
            }
            if (bad) {
                message("Only strings expexted as regular expression\n");
                return Value::of_long(0);
            }
            return Value::of_long(result);
        }
        if (peek() != YT_LBRACKET)
            throw SyntaxError();
        bool bad = !a.is_number(), inside = false;
        while (accept(YT_LBRACKET)) {
            // The bounds are parsed at additive level, so a comparison cannot appear inside a
            // range without parentheses. "x in [1, 5] [10, 20]" is true when x lies in any range,
            // ends included; a range whose low bound is above its high bound never holds.
            Value low = additive();
            expect(YT_COMMA);
            Value high = additive();
            expect(YT_RBRACKET);
            if (!low.is_number() || !high.is_number()) {
                bad = true;
                continue;
            }
            if (!bad && !inside && compare_numbers(low, a) <= 0 && compare_numbers(a, high) <= 0)
                inside = true;
        }
        if (bad) {
            message("Only numerics expected in ranges\n");
            return Value::of_long(0);
        }
        return Value::of_long(inside);
    }

    // A name and its subscripts "(l, l; l)" into id; returns the name.
    std::string name(YyValue &id)
    {
        if (peek() != YT_IDENT)
            throw SyntaxError();
        std::string n = text(tokens[at]);
        ++at;
        id = YyValue{};
        if (!accept(YT_LPAREN))
            return n;
        std::vector<int32_t> subscripts;
        auto subscript = [&] {
            Value v = conditional();
            if (!v.is_long())
                throw SyntaxError();
            subscripts.push_back(v.l);
        };
        subscript();
        while (accept(YT_COMMA))
            subscript();
        int32_t after = -1;
        if (accept(YT_SEMICOLON)) {
            subscript();
            after = subscripts.back();
            subscripts.pop_back();
        }
        expect(YT_RPAREN);
        // Checked before the trailing entry is appended, so at most YY_MAX_SUBSCRIPTS entries are
        // ever written to id.
        if (subscripts.size() >= YY_MAX_SUBSCRIPTS)
            throw SyntaxError();
        subscripts.push_back(after);
        for (size_t i = 0; i < subscripts.size(); ++i)
            id.subscripts[i] = subscripts[i];
        id.subscript_count = int16_t(subscripts.size());
        return n;
    }

    static YyValue to_yy(const Value &v)
    {
        YyValue y;
        y.kind = v.kind;
        y.l = v.l;
        y.d = v.d;
        // The string pointer borrows v's storage and is valid only while v is alive and unchanged.
        y.string = v.is_string() ? v.s.c_str() : nullptr;
        return y;
    }

    static Value from_yy(const YyValue &y)
    {
        switch (y.kind) {
        case YY_KIND_LONG: return Value::of_long(y.l);
        case YY_KIND_DOUBLE: return Value::of_double(y.d);
        // A null string from a callback becomes the empty text, and an unrecognised kind becomes
        // long 0.
        case YY_KIND_STRING: return Value::of_string(y.string != nullptr ? y.string : "");
        default: return Value::of_long(0);
        }
    }

    std::vector<Value> arguments(size_t count)
    {
        std::vector<Value> values;
        expect(YT_LPAREN);
        // The count is exact: every argument is a full conditional, and since commas separate
        // arguments here, a statement list needs its own parentheses.
        for (size_t i = 0; i < count; ++i) {
            if (i > 0)
                expect(YT_COMMA);
            values.push_back(conditional());
        }
        expect(YT_RPAREN);
        return values;
    }

    Value math(int32_t code)
    {
        static const struct {
            int32_t code;
            const char *name;
            double (*f)(double);
        } FUNCTIONS[] = {
            {YT_SIN, "sin()", std::sin},       {YT_COS, "cos()", std::cos},     {YT_TAN, "tan()", std::tan},
            {YT_SINH, "sinh()", std::sinh},    {YT_COSH, "cosh()", std::cosh},  {YT_TANH, "tanh()", std::tanh},
            {YT_ASIN, "asin()", std::asin},    {YT_ACOS, "acos()", std::acos},  {YT_ATAN, "atan()", std::atan},
            {YT_EXP, "exp()", std::exp},       {YT_LOG, "log()", std::log},     {YT_LOG10, "log10()", std::log10},
            {YT_SQRT, "sqrt()", std::sqrt},
        };
        // The argument is parsed before the lookup, so an unknown code still consumes its
        // parentheses before the syntax error. The result is always a double, even for a long
        // argument.
        Value a = arguments(1)[0];
        for (const auto &f : FUNCTIONS)
            if (f.code == code)
                return a.is_number() ? Value::of_double(f.f(a.number())) : type_error(f.name);
        throw SyntaxError();
    }

    Value min_max(bool want_max)
    {
        std::vector<Value> v = arguments(2);
        const char *name = want_max ? "max()" : "min()";
        int c;
        if (v[0].is_number() && v[1].is_number())
            c = compare_numbers(v[0], v[1]);
        else if (v[0].is_string() && v[1].is_string())
            c = std::strcmp(v[0].s.c_str(), v[1].s.c_str());
        else
            return type_error(name);
        // On a tie the first argument is returned, for min as well as max.
        return (want_max ? c >= 0 : c <= 0) ? v[0] : v[1];
    }

    Value position(bool last)
    {
        std::vector<Value> v = arguments(2);
        if (!v[0].is_string() || !v[1].is_string())
            return type_error(last ? "rpos()" : "pos()");
        // Positions are 1-based and 0 means not found; an empty search text also gives 0.
        // pos("abcabc", "c") is 3 and rpos is 6.
        if (v[1].s.empty())
            return Value::of_long(0);
        size_t found = last ? v[0].s.rfind(v[1].s) : v[0].s.find(v[1].s);
        return Value::of_long(found == std::string::npos ? 0 : int64_t(found) + 1);
    }

    Value function(int32_t code)
    {
        switch (code) {
        case YT_ABS: {
            Value a = arguments(1)[0];
            if (a.is_long())
                return Value::of_long(a.l < 0 ? -int64_t(a.l) : a.l);
            return a.kind == YY_KIND_DOUBLE ? Value::of_double(std::fabs(a.d)) : type_error("abs()");
        }
        case YT_INT: {
            Value a = arguments(1)[0];
            if (a.is_long())
                return a;
            if (a.is_string())
                return Value::of_long(clamped_long(double(std::strtoll(a.s.c_str(), nullptr, 10))));
            // Nudged away from zero before truncation, so -2.5 gives -2 and 2.99999995 gives 3.
            return Value::of_long(clamped_long(a.d < 0 ? a.d - INT_NUDGE : a.d + INT_NUDGE));
        }
        case YT_VAL: {
            Value a = arguments(1)[0];
            return Value::of_double(a.is_string() ? vorn_atof(a.s.c_str()) : a.number());
        }
        case YT_STR: {
            Value a = arguments(1)[0];
            return a.is_string() ? a : Value::of_string(number_text(a));
        }
        case YT_LEN: {
            Value a = arguments(1)[0];
            return a.is_string() ? Value::of_long(int64_t(a.s.size())) : type_error("len()");
        }
        case YT_STRIP: {
            Value a = arguments(1)[0];
            if (!a.is_string())
                return type_error("strip()");
            // Only trailing spaces go; an all-space text gives npos, npos + 1 wraps to 0, and the
            // whole text is erased.
            a.s.erase(a.s.find_last_not_of(' ') + 1);
            return a;
        }
        case YT_EDIT: {
            // The mask formatter belongs to forms, which this program does
            // not have: the value is given back as text.
            std::vector<Value> v = arguments(2);
            return v[0].is_string() ? v[0] : Value::of_string(number_text(v[0]));
        }
        case YT_ROUND: {
            std::vector<Value> v = arguments(3);
            // The first argument must already be a double; a long there is a type error, not a
            // conversion.
            if (v[0].kind != YY_KIND_DOUBLE || !v[1].is_long() || !v[2].is_long())
                return type_error("round()");
            return Value::of_double(b_round(v[0].d, v[1].l, v[2].l));
        }
        case YT_POW: {
            std::vector<Value> v = arguments(2);
            return v[0].is_number() && v[1].is_number() ? Value::of_double(std::pow(v[0].number(), v[1].number()))
                                                        : type_error("pow");
        }
        case YT_MIN: return min_max(false);
        case YT_MAX: return min_max(true);
        case YT_POS: return position(false);
        case YT_RPOS: return position(true);
        case YT_ASC: {
            Value a = arguments(1)[0];
            if (!a.is_string())
                return type_error("asc()");
            int64_t sum = 0;
            // The signed byte values are summed, not just the first character's: "AB" gives 131,
            // and bytes above 0x7F count as negative.
            for (char c : a.s)
                sum += static_cast<signed char>(c);
            return Value::of_long(sum);
        }
        case YT_CHR: {
            Value a = arguments(1)[0];
            if (!a.is_number())
                return type_error("chr()");
            // A double is first reduced modulo 2^32 and truncated; a non-finite value becomes 0.
            // Only the low byte is kept, so chr(321) is "A".
            int32_t n = a.is_long() ? a.l : int32_t(std::trunc(std::isfinite(a.d) ? std::fmod(a.d, 4294967296.0) : 0));
            // Texts end at a zero byte: chr(0) is the empty text.
            return Value::of_string((n & 0xFF) == 0 ? std::string() : std::string(1, char(n & 0xFF)));
        }
        default: return math(code);
        }
    }

    Value date()
    {
        // "date" alone or "date()" means the current date; anything else after "(" must be exactly
        // three arguments.
        if (!accept(YT_LPAREN) || accept(YT_RPAREN)) {
            struct tm now = al_getdate();
            return Value::of_long(day_number(now.tm_year + 1900, now.tm_mon, now.tm_mday));
        }
        std::vector<Value> v;
        v.push_back(conditional());
        expect(YT_COMMA);
        v.push_back(conditional());
        expect(YT_COMMA);
        v.push_back(conditional());
        expect(YT_RPAREN);
        // Clamping to plus or minus 1e12 before the conversion keeps it defined for huge values;
        // day_number then rejects them as out of range. Fractions are cut, so 2000.9 counts as
        // year 2000.
        auto whole = [](double d) {
            constexpr double LIMIT = 1e12;
            return std::isfinite(d) ? int64_t(std::clamp(d, -LIMIT, LIMIT)) : int64_t(0);
        };
        // The check runs after all three arguments and the ")" are consumed, so the token position
        // stays correct even on a type error.
        for (const Value &x : v)
            if (!x.is_number())
                return type_error("date()");
        return Value::of_long(day_number(whole(v[0].number()), whole(v[1].number()), whole(v[2].number())));
    }

    Value primary()
    {
        // Every primary takes one nesting level, so deep parenthesised or prefixed expressions hit
        // the limit as well.
        Level level(nesting);
        return primary_inner();
    }

    Value primary_inner()
    {
        const YyToken &t = tokens[at];
        switch (t.code) {
        case YT_LONG: ++at; return Value::of_long(int32_t(t.word[0]));
        case YT_DOUBLE: {
            ++at;
            // A double literal is stored as two 32-bit words, with word[1] as the high half;
            // memcpy reassembles the bits without aliasing issues.
            uint64_t bits = uint64_t(t.word[1]) << 32 | t.word[0];
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Value::of_double(d);
        }
        case YT_STRING: ++at; return Value::of_string(text(t));
        case YT_TRUE: ++at; return Value::of_long(1);
        case YT_FALSE: ++at; return Value::of_long(0);
        case YT_PI: ++at; return Value::of_double(PI);
        case YT_DOLLARS:
            ++at;
            if (dollars == nullptr) {
                message("Illegal use of '$$' in expression: value 0 assumed\n");
                return Value::of_long(0);
            }
            return *dollars;
        case YT_LPAREN: {
            ++at;
            // A parenthesised group is a full statement list, so "(a := 1, a + 1)" assigns and
            // gives 2.
            Value v = list();
            expect(YT_RPAREN);
            return v;
        }
        case YT_TIME: {
            ++at;
            if (accept(YT_LPAREN))
                expect(YT_RPAREN);
            struct tm now = al_getdate();
            // Hours and minutes are packed as a decimal hhmm: 14:05 gives 1405.
            return Value::of_long(now.tm_hour * 100 + now.tm_min);
        }
        case YT_DATE: ++at; return date();
        case YT_FMIN:
        case YT_FMAX: {
            ++at;
            expect(YT_LPAREN);
            YyValue id;
            std::string n = name(id);
            expect(YT_RPAREN);
            id.string = n.c_str();
            YyValue result;
            // t still refers to the fmin or fmax token, because name() only moves at and never
            // changes the token array.
            YyMinMax callback = t.code == YT_FMIN ? min_val : max_val;
            if (callback != nullptr)
                callback(&result, &id);
            return from_yy(result);
        }
        case YT_IDENT: {
            YyValue id;
            std::string n = name(id);
            id.string = n.c_str();
            YyValue result;
            if (get_id != nullptr)
                get_id(&result, &id);
            return from_yy(result);
        }
        default:
            // Assumes the function tokens lie between YT_VAL and YT_SQRT, with these keyword
            // tokens interleaved among them; anything else in that range that is not a function
            // ends in math()'s syntax error.
            if (t.code >= YT_VAL && t.code <= YT_SQRT && t.code != YT_AND && t.code != YT_IN && t.code != YT_NOT &&
                t.code != YT_OR && t.code != YT_PI && t.code != YT_TIME && t.code != YT_DATE) {
                ++at;
                return function(t.code);
            }
            throw SyntaxError();
        }
    }
};

// Evaluates handle with "$$" from the variable arguments.
Value evaluate(YyHandle handle, bool as_double, int kind, va_list args)
{
    yy_express_failed = 0;
    // The constant handles answer directly, without reading any variable argument or touching a
    // block.
    if (handle == YY_HANDLE_FALSE || handle == YY_HANDLE_TRUE)
        return Value::of_long(handle == YY_HANDLE_TRUE);
    Value dollars;
    bool have_dollars = true;
    switch (kind) {
    // kind tells which type to read for "$$"; any other kind reads nothing and makes "$$" an
    // error.
    case YY_KIND_LONG: dollars = Value::of_long(va_arg(args, int32_t)); break;
    case YY_KIND_DOUBLE: dollars = Value::of_double(va_arg(args, double)); break;
    case YY_KIND_STRING: {
        const char *s = va_arg(args, const char *);
        dollars = Value::of_string(s != nullptr ? s : "");
        break;
    }
    default: have_dollars = false;
    }
    const auto *block = reinterpret_cast<const YyBlock *>(handle);
    if (block == nullptr) {
        message("Syntax error in expression: value 0 assumed\n");
        return Value::of_long(0);
    }
    // dollars is a local variable; the parser only points at it, which is safe because the parser
    // does not outlive this call.
    Parser parser{yy_block_tokens(block), yy_block_strings(block), 0, 0, as_double,
                  have_dollars ? &dollars : nullptr};
    try {
        Value v = parser.list();
        // Anything left over after the list, such as an unmatched ")" or a second comparison, is a
        // syntax error. Assignments made by earlier statements have already reached set_id and
        // remain.
        if (parser.peek() != YT_END)
            throw SyntaxError();
        return v;
    } catch (const SyntaxError &) {
        message("Syntax error in expression: value 0 assumed\n");
        return Value::of_long(0);
    }
}

} // namespace

int yy_b_express(YyHandle handle, int kind, ...)
{
    va_list args;
    va_start(args, kind);
    Value v = evaluate(handle, false, kind, args);
    va_end(args);
    // A non-zero long or double is true; a string or no value is false.
    return v.is_long() ? v.l != 0 : v.kind == YY_KIND_DOUBLE ? v.d != 0.0 : 0;
}

int32_t yy_l_express(YyHandle handle, int kind, ...)
{
    va_list args;
    va_start(args, kind);
    Value v = evaluate(handle, false, kind, args);
    va_end(args);
    if (v.is_long())
        return v.l;
    // A double is truncated and clamped to the 32-bit range; a string gives 0.
    return v.kind == YY_KIND_DOUBLE ? clamped_long(v.d) : 0;
}

double yy_d_express(YyHandle handle, int kind, ...)
{
    va_list args;
    va_start(args, kind);
    Value v = evaluate(handle, true, kind, args);
    va_end(args);
    // Started with as_double, so long + - * are carried out in doubles throughout the evaluation.
    return v.is_number() ? v.number() : 0.0;
}

int yy_s_express(YyHandle handle, char *buffer, size_t size, int kind, ...)
{
    va_list args;
    va_start(args, kind);
    Value v = evaluate(handle, false, kind, args);
    va_end(args);
    // Numbers are formatted as str() does them, and no value becomes the empty text.
    std::string text = v.is_string() ? v.s : v.is_number() ? number_text(v) : std::string();
    // snprintf always terminates the text within size: with size 4, "hello" is stored as "hel" and
    // the failure flag is set.
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%s", text.c_str());
    // A result cut to the buffer is marked as an error of the evaluation.
    if (buffer == nullptr || text.size() >= size)
        yy_express_failed = 1;
    // The caller learns the value's kind, 0 when there was none, even when the text itself had to
    // be cut.
    return v.kind;
}

void yy_set_setid_getid(YySetId setid, YyGetId getid, YyMinMax minval, YyMinMax maxval)
{
    // A null argument leaves that callback unchanged, so callbacks cannot be cleared here;
    // yy_swap_getid does accept null for get_id.
    if (setid != nullptr)
        set_id = setid;
    if (getid != nullptr)
        get_id = getid;
    if (minval != nullptr)
        min_val = minval;
    if (maxval != nullptr)
        max_val = maxval;
}

YyGetId yy_swap_getid(YyGetId getid)
{
    // Hands back the callback it replaces so the caller can restore it afterwards.
    YyGetId previous = get_id;
    get_id = getid;
    return previous;
}

void yy_get_setid_getid(YySetId *setid, YyGetId *getid)
{
    // Null out-parameters are skipped; the min and max callbacks are not reported here.
    if (setid != nullptr)
        *setid = set_id;
    if (getid != nullptr)
        *getid = get_id;
}
