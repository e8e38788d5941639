// The expression language: the lexical rules of compiling, the grammar's
// precedence and associativity, the operators' types and their errors, the
// functions, "$$", and the callbacks for names.
#include "yy_expr.h"
#include "yy_regex.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A function-local static, so the vector exists before any fixture runs and outlives each test.
// SetUp clears it, so messages from one test never reach the next.
std::vector<std::string> &messages()
{
    static std::vector<std::string> caught;
    return caught;
}

// Each test runs with the library's messages captured in messages(). Every handle made through
// compile() is freed when the test ends.
class Expressions : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages().clear();
        // The previous handler is kept in old_ so TearDown can put it back once the test ends.
        old_ = yy_set_message_fn([](const char *text) { messages().push_back(text); });
    }
    void TearDown() override
    {
        yy_set_message_fn(old_);
        // Handles are freed here, not where they are made, so an ASSERT that leaves the test body
        // early still releases them.
        for (YyHandle h : compiled_)
            yy_free_express(h);
    }
    YyHandle compile(const char *text)
    {
        // Uses the library's own allocator. ConstantTextsNeedNoBlock calls yy_expr_compile
        // directly instead, because it counts allocations through counting_alloc.
        YyHandle h = yy_expr_compile(text, yy_alloc_express);
        compiled_.push_back(h);
        return h;
    }
    // The result as text with its kind, "$$" absent.
    std::string text_of(const char *expression, int *kind = nullptr)
    {
        char buffer[256];
        // The kind argument 0 supplies no "$$" value. The return is the kind of the result, and
        // the text goes into the 256-byte buffer.
        int k = yy_s_express(compile(expression), buffer, sizeof buffer, 0);
        if (kind != nullptr)
            *kind = k;
        // The text is copied into the returned std::string before the local buffer goes out of
        // scope.
        return buffer;
    }
    YyMessageFn old_ = nullptr;
    std::vector<YyHandle> compiled_;
};

// Reset by the test that reads it. counting_alloc forwards to yy_alloc_express, so the block it
// returns is the library's own and is freed with yy_free_express.
int allocations;
void *counting_alloc(long size)
{
    ++allocations;
    return yy_alloc_express(size);
}

TEST_F(Expressions, ConstantTextsNeedNoBlock)
{
    allocations = 0;
    // Spaces around a constant still give the predefined handle, and the empty text gives the
    // false one. Neither calls the allocator.
    EXPECT_EQ(yy_expr_compile("1", counting_alloc), YY_HANDLE_TRUE);
    EXPECT_EQ(yy_expr_compile(" 0 ", counting_alloc), YY_HANDLE_FALSE);
    EXPECT_EQ(yy_expr_compile("", counting_alloc), YY_HANDLE_FALSE);
    EXPECT_EQ(allocations, 0);
    char buffer[8];
    // The predefined handles evaluate like compiled ones: kind long, text "1" or "0", double 1.0,
    // boolean 0.
    EXPECT_EQ(yy_s_express(YY_HANDLE_TRUE, buffer, sizeof buffer, 0), YY_KIND_LONG);
    EXPECT_STREQ(buffer, "1");
    EXPECT_EQ(yy_s_express(YY_HANDLE_FALSE, buffer, sizeof buffer, 0), YY_KIND_LONG);
    EXPECT_STREQ(buffer, "0");
    EXPECT_EQ(yy_d_express(YY_HANDLE_TRUE, 0), 1.0);
    EXPECT_EQ(yy_b_express(YY_HANDLE_FALSE, 0), 0);
    YyHandle h = yy_expr_compile("1 + 1", counting_alloc);
    // A non-constant expression takes exactly one block. This handle did not go through compile(),
    // so the test frees it itself.
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(yy_l_express(h, 0), 2);
    yy_free_express(h);
}

// One expression with the text and kind that yy_s_express must report for it.
struct Case {
    const char *expression;
    const char *text;  // the result as yy_s_express writes it
    int kind;
};

TEST_F(Expressions, OperatorsAndFunctions)
{
    const Case cases[] = {
        // Numbers: only a fraction makes a double; big integers are doubles.
        {"1.0e5", "100000", YY_KIND_DOUBLE},
        {"2.5E-1", "0.25", YY_KIND_DOUBLE},
        {"3000000000", "3000000000", YY_KIND_DOUBLE},
        {"7 / 2", "3.5", YY_KIND_DOUBLE},
        {"7 / 0", "0", YY_KIND_DOUBLE},
        {"7 \\ 0", "0", YY_KIND_LONG},
        {"-7 \\ 3", "-1", YY_KIND_LONG},
        {"7.5 \\ 2", "1.5", YY_KIND_DOUBLE},
        {"2 ^ 3 ^ 2", "64", YY_KIND_DOUBLE},
        {"-2 ^ 2", "4", YY_KIND_DOUBLE},
        {"1 + 2 * 3", "7", YY_KIND_LONG},
        {"2147483647 + 1", "-2147483648", YY_KIND_LONG},
        {"10 - 2 - 3", "5", YY_KIND_LONG},
        // Comparisons, tolerance, logic.
        {"3.0000001 = 3", "1", YY_KIND_LONG},
        {"3.00001 = 3", "0", YY_KIND_LONG},
        {"not 1 = 2", "1", YY_KIND_LONG},
        {"1 < 2 and 2 <> 3 or 0", "1", YY_KIND_LONG},
        {"2 >< 2", "0", YY_KIND_LONG},
        {"\"ab\" < \"b\"", "1", YY_KIND_LONG},
        {"1 ? 2 : 3", "2", YY_KIND_LONG},
        {"0 ? 2 : 1 ? 4.5 : 5", "4.5", YY_KIND_DOUBLE},
        {"1, 2, 3", "3", YY_KIND_LONG},
        // in: patterns and ranges.
        {"\"ab\" in \"b\"", "65538", YY_KIND_LONG},
        {"\"ab\" in \"x\" \"a\"", "65537", YY_KIND_LONG},
        {"\"ab\" in \"x\"", "0", YY_KIND_LONG},
        {"5 in [1,3] [4,6]", "1", YY_KIND_LONG},
        {"7 in [1,3] [4,6]", "0", YY_KIND_LONG},
        // Strings and functions.
        {"\"a\"\"b\" & \"c\"", "a\"bc", YY_KIND_STRING},
        {"int(2.99999995)", "3", YY_KIND_LONG},
        {"int(-1.5)", "-1", YY_KIND_LONG},
        {"int(\"42abc\")", "42", YY_KIND_LONG},
        {"asc(\"AB\")", "131", YY_KIND_LONG},
        {"chr(65.9)", "A", YY_KIND_STRING},
        {"len(\"abc\")", "3", YY_KIND_LONG},
        {"strip(\"ab  \") & \"|\"", "ab|", YY_KIND_STRING},
        {"pos(\"abcabc\", \"bc\")", "2", YY_KIND_LONG},
        {"rpos(\"abcabc\", \"bc\")", "5", YY_KIND_LONG},
        {"pos(\"abc\", \"\")", "0", YY_KIND_LONG},
        {"str(2.50)", "2.5", YY_KIND_STRING},
        {"val(\"1,5\") + 1", "2.5", YY_KIND_DOUBLE},
        {"abs(-3)", "3", YY_KIND_LONG},
        {"max(2, 2.5)", "2.5", YY_KIND_DOUBLE},
        {"min(\"b\", \"a\")", "a", YY_KIND_STRING},
        {"sqrt(16)", "4", YY_KIND_DOUBLE},
        {"pow(2, 10)", "1024", YY_KIND_DOUBLE},
        {"round(2.675, 2, 1)", "2.68", YY_KIND_DOUBLE},
        {"date(1, 1, 1)", "1", YY_KIND_LONG},
        {"date(2000, 3, 1)", "730180", YY_KIND_LONG},
        {"date(2001, 2, 29)", "-1", YY_KIND_LONG},
        {"date(2000, 13, 1)", "-1", YY_KIND_LONG},
        {"PI > 3.14 AND Pi < 3.15", "1", YY_KIND_LONG},
        {"true + FALSE", "1", YY_KIND_LONG},
    };
    // Each case checks text and kind. The streamed expression names the failing case.
    for (const Case &c : cases) {
        int kind = 0;
        EXPECT_EQ(text_of(c.expression, &kind), c.text) << c.expression;
        EXPECT_EQ(kind, c.kind) << c.expression;
    }
    // The streamed front() is evaluated only when the check fails, that is, only when the vector
    // is not empty.
    EXPECT_TRUE(messages().empty()) << messages().front();
}

// Each bad expression must evaluate to 0, set yy_express_failed to 1, and issue its message first.
TEST_F(Expressions, ErrorsIssueTheirMessageAndCountAsZero)
{
    const struct {
        const char *expression;
        const char *message;
    } cases[] = {
        {"1e5", "Syntax error in expression: value 0 assumed\n"},
        {"1 = 2 = 3", "Syntax error in expression: value 0 assumed\n"},
        {"(1 + 2", "Syntax error in expression: value 0 assumed\n"},
        {"1 $ 2", "Syntax error in expression: value 0 assumed\n"},
        {"\"a\" + 1", "Incompatible types in expression with operator '+'\n"},
        {"1 & 2", "Incompatible types in expression with operator '&'\n"},
        {"\"a\" ? 1 : 2", "Incompatible types in expression with operator ' ? : '\n"},
        {"sin(\"x\")", "Incompatible types in expression with operator 'sin()'\n"},
        {"not 1.5", "Incompatible types in expression with operator 'not'\n"},
        {"$$", "Illegal use of '$$' in expression: value 0 assumed\n"},
        {"1 in \"a\"", "Only strings expexted as regular expression\n"},
        {"\"a\" in [1, 2]", "Only numerics expected in ranges\n"},
        {"a(1, 2, 3, 4, 5)", "Syntax error in expression: value 0 assumed\n"},
        {"fmin(5)", "Syntax error in expression: value 0 assumed\n"},
        {"fmax()", "Syntax error in expression: value 0 assumed\n"},
    };
    for (const auto &c : cases) {
        messages().clear();
        YyHandle h = compile(c.expression);
        // yy_express_failed is read after each evaluation, and messages are cleared before each
        // case, so every case is checked alone.
        EXPECT_EQ(yy_l_express(h, 0), 0) << c.expression;
        EXPECT_EQ(yy_express_failed, 1) << c.expression;
        ASSERT_FALSE(messages().empty()) << c.expression;
        EXPECT_EQ(messages().front(), c.message) << c.expression;
    }
    // A type error yields 0 for its operation only.
    EXPECT_EQ(text_of("(\"a\" + 1) + 5"), "5");
    // A deep nesting is refused, not followed, whatever nests.
    std::string deep = std::string(200, '(') + "1" + std::string(200, ')');
    // 200 nested parentheses evaluate to 0. The chains below each put 5000 prefixes before their
    // operand.
    EXPECT_EQ(yy_l_express(compile(deep.c_str()), 0), 0);
    std::string nots, minuses, conditions;
    for (int i = 0; i < 5000; ++i) {
        nots += "not ";
        minuses += "- ";
        conditions += "1 ? 2 : ";
    }
    for (const std::string &chain : {nots + "1", minuses + "1", conditions + "3"}) {
        messages().clear();
        EXPECT_EQ(yy_l_express(compile(chain.c_str()), 0), 0);
        // However deep the chain, exactly one syntax message is issued, not one per level.
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0], "Syntax error in expression: value 0 assumed\n");
    }
    // The text ends inside a literal: the literal is dropped.
    EXPECT_EQ(text_of("\"ab\" & \"cd"), "0");
}

TEST_F(Expressions, DollarsTakesTheSuppliedValue)
{
    YyHandle h = compile("$$ * 2");
    // Each call supplies "$$" as a kind followed by a value of that kind. The same handle is
    // evaluated with a long and with a double.
    EXPECT_EQ(yy_l_express(h, YY_KIND_LONG, int32_t(21)), 42);
    EXPECT_DOUBLE_EQ(yy_d_express(h, YY_KIND_DOUBLE, 1.25), 2.5);
    // Started for a double, long arithmetic is done in doubles.
    EXPECT_DOUBLE_EQ(yy_d_express(compile("$$ * 65536 * 65536"), YY_KIND_LONG, int32_t(3)), 3.0 * 65536 * 65536);
    char buffer[32];
    EXPECT_EQ(yy_s_express(compile("$$ & \"!\""), buffer, sizeof buffer, YY_KIND_STRING, "hi"), YY_KIND_STRING);
    EXPECT_STREQ(buffer, "hi!");
    // The match of the pattern is read as a boolean: a match of the whole digit string gives 1.
    EXPECT_EQ(yy_b_express(compile("$$ in \"^[0-9]*$\""), YY_KIND_STRING, "123"), 1);
    EXPECT_TRUE(messages().empty()) << messages().front();
}

TEST_F(Expressions, NamesGoThroughTheCallbacks)
{
    static std::string seen;
    yy_set_setid_getid(
        [](const YyValue *id, const YyValue *value) {
            char text[128];
            // The text is "name=value subs" followed by each subscript. n is checked before each
            // append, so a cut snprintf never moves the write past text.
            int n = std::snprintf(text, sizeof text, "%s=%d subs", id->string, int(value->l));
            for (int i = 0; i < id->subscript_count && n > 0 && size_t(n) < sizeof text; ++i)
                n += std::snprintf(text + n, sizeof text - size_t(n), " %d", int(id->subscripts[i]));
            seen = text;
        },
        [](YyValue *result, const YyValue *id) {
            result->kind = YY_KIND_LONG;
            // "QTY" still gets 7, since 7 * 2 = 14 below. The name reaches getid in lower case.
            result->l = std::strcmp(id->string, "qty") == 0 ? 7 : id->subscript_count;
        },
        [](YyValue *result, const YyValue *) {
            result->kind = YY_KIND_LONG;
            result->l = -5;
        },
        [](YyValue *result, const YyValue *) {
            result->kind = YY_KIND_DOUBLE;
            result->d = 9.5;
        });
    // The third callback serves fmin (long -5) and the fourth serves fmax (double 9.5).
    EXPECT_EQ(text_of("QTY * 2"), "14");
    EXPECT_EQ(text_of("arr(1, 2; 3)"), "3");  // two subscripts and the value after ";"
    // qty gives 7, so the value is 8. setid receives total with two subscripts, 4 and -1, and the
    // assignment's value is also the result.
    EXPECT_EQ(text_of("total(4) := qty + 1"), "8");
    EXPECT_EQ(seen, "total=8 subs 4 -1");
    // A long joined with "&" is a type error, so the result is 0.
    EXPECT_EQ(text_of("fmin(qty) & \"\""), "0");  // a long is no string
    // 9.5 - (-5) = 14.5.
    EXPECT_EQ(text_of("fmax(qty) - fmin(qty)"), "14.5");
    // Deciding whether a statement is an assignment evaluates nothing: each
    // name is asked for once.
    static int asked;
    // b gives 2, then a(2) gives 2, and 2 + 1 = 3. Two calls mean neither name was looked up
    // twice.
    asked = 0;
    yy_set_setid_getid(nullptr,
                       [](YyValue *result, const YyValue *) {
                           ++asked;
                           result->kind = YY_KIND_LONG;
                           result->l = 2;
                       },
                       nullptr, nullptr);
    EXPECT_EQ(text_of("a(b) + 1"), "3");
    EXPECT_EQ(asked, 2);
    // setid and the two other callbacks were passed as nullptr, yet the getter must still report a
    // non-null setid.
    YySetId setid = nullptr;
    YyGetId getid = nullptr;
    yy_get_setid_getid(&setid, &getid);
    EXPECT_NE(setid, nullptr);
    EXPECT_NE(getid, nullptr);
}

// Random expressions whose values a Python program computes from their
// trees by the language's rules (tests/expr/expr_oracle.py).
TEST_F(Expressions, RandomExpressionsAgreeWithAnIndependentEvaluation)
{
    // The final argument, 600, matches the number of lines the test expects to read.
    std::string command = "python3 " + std::string(VDB_SOURCE_DIR) + "/tests/expr/expr_oracle.py 20261217 600";
    FILE *cases = popen(command.c_str(), "r");
    ASSERT_NE(cases, nullptr);
    char line[8192];
    int checked = 0;
    while (std::fgets(line, sizeof line, cases) != nullptr) {
        std::string entry(line);
        if (!entry.empty() && entry.back() == '\n')
            entry.pop_back();
        // Each line is text, tab, kind, tab, value. With no tab at all, tab1 + 1 wraps to 0 and
        // the second find also gives npos, so the ASSERT below catches it.
        size_t tab1 = entry.find('\t'), tab2 = entry.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << entry;
        std::string text = entry.substr(0, tab1), kind = entry.substr(tab1 + 1, tab2 - tab1 - 1),
                    value = entry.substr(tab2 + 1);
        char out[512];
        int got_kind = yy_s_express(compile(text.c_str()), out, sizeof out, 0);
        // yy_express_failed is checked before the values are compared. The last message is shown
        // with the text.
        ASSERT_FALSE(yy_express_failed) << text << "\n" << (messages().empty() ? "" : messages().back());
        if (kind == "L") {
            EXPECT_EQ(got_kind, YY_KIND_LONG) << text;
            EXPECT_EQ(std::string(out), value) << text;
        } else {
            EXPECT_EQ(got_kind, YY_KIND_DOUBLE) << text;
            double want = std::stod(value), got = std::stod(out);
            // The allowance is an absolute 2e-6 plus a relative 1e-12. For a wanted 1e6 that is
            // 2e-6 + 1e-6 = 3e-6.
            EXPECT_LE(std::fabs(got - want), 2e-6 + 1e-12 * std::fabs(want)) << text << " = " << out << ", not " << value;
        }
        ++checked;
    }
    pclose(cases);
    // Fewer lines mean the program ended early. The loop alone would pass in that case.
    EXPECT_EQ(checked, 600);
    EXPECT_TRUE(messages().empty()) << messages().front();
}

TEST_F(Expressions, LongsAreClampedAndLongStringsRefused)
{
    // A long read of an out-of-range value gives INT32_MAX or INT32_MIN, whether the value came
    // from a double or from text.
    EXPECT_EQ(yy_l_express(compile("int(3000000000.5)"), 0), INT32_MAX);
    EXPECT_EQ(yy_l_express(compile("int(-3000000000.5)"), 0), INT32_MIN);
    EXPECT_EQ(yy_l_express(compile("int(\"99999999999\")"), 0), INT32_MAX);
    EXPECT_EQ(yy_l_express(compile("4e0 * 0 + 5000000000.0"), 0), 0);  // a syntax error: 4 then e0
    EXPECT_EQ(yy_l_express(compile("5000000000.0"), 0), INT32_MAX);
    EXPECT_EQ(text_of("-2147483647 - 1 \\ -1"), "-2147483647");  // the remainder binds first: 1 \ -1 is 0
    EXPECT_EQ(text_of("(-2147483647 - 1) \\ -1"), "0");
    messages().clear();
    // Doubling a text past the evaluation's string room: an error, value 0.
    YyHandle h = compile("$$ & $$");
    // 70000 bytes doubled is 140000. The result is an error: kind long, text "0".
    std::string half(70000, 'x');
    char out[8];
    EXPECT_EQ(yy_s_express(h, out, sizeof out, YY_KIND_STRING, half.c_str()), YY_KIND_LONG);
    EXPECT_STREQ(out, "0");
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), "String too long in expression with operator '&'\n");
    // A result cut to the caller's buffer is marked.
    EXPECT_EQ(yy_s_express(compile("\"abcdef\""), out, 4, 0), YY_KIND_STRING);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(yy_express_failed, 1);
}

TEST_F(Expressions, MultibyteTextInLiteralsAndNames)
{
    // A four-byte character in a literal stays four bytes; in a name it is a
    // letter.
    const char text[] = "len(\"\x9B\x80\x88\x90\") + \xC4h\x9B\x80\x88\x91";
    static std::string name;
    yy_set_setid_getid(nullptr,
                       [](YyValue *result, const YyValue *id) {
                           name = id->string;
                           result->kind = YY_KIND_LONG;
                           result->l = 1;
                       },
                       nullptr, nullptr);
    // len counts the literal's four bytes, and getid returns 1 for the name: 4 + 1 = 5.
    EXPECT_EQ(text_of(text), "5");
    EXPECT_EQ(name, "\xE4h\x9B\x80\x88\x91");  // lowered Latin-1 capital
}

} // namespace
