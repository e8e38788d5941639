// Tests of the regular expressions: matches with their positions, compile
// errors, the bounds of the compile area, and patterns that plain
// backtracking could not finish.
#include "yy_regex.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

namespace {

std::vector<std::string> messages;

void catch_message(const char *text)
{
    messages.push_back(text);
}

// Four-byte characters; the second has bytes that look like "b".
const std::string X = "\x9B\x01\x02\x03";
const std::string XB = "\x9B" "bbb";

struct Case {
    std::string pattern;
    std::string subject;
    int match;
    int from;  // loc1 - subject
    int to;    // loc2 - subject
};

class Regex : public testing::Test {
protected:
    char area[1024];
    void SetUp() override
    {
        messages.clear();
        yy_set_message_fn(catch_message);
    }
    void TearDown() override { yy_set_message_fn(nullptr); }
    char *compile(const std::string &pattern, int delimiter = 0)
    {
        return yy_expr_compile_low_level(pattern.c_str(), area, area + sizeof area, delimiter);
    }
};

TEST_F(Regex, MatchesWithPositions)
{
    const Case cases[] = {
        // Anchors and plain characters.
        {"b", "ab", 1, 1, 2},
        {"^b", "ab", 0, 0, 0},
        {"a$", "ba", 1, 1, 2},
        {"a$", "ab", 0, 0, 0},
        {"a$b", "xa$b", 1, 1, 4},   // "$" not last is a character
        {"^$", "", 1, 0, 0},
        {"x^", "ax^", 1, 1, 3},     // "^" not first is a character
        // Point.
        {"a.c", "xabcx", 1, 1, 4},
        {".", "", 0, 0, 0},
        {"a.", "a", 0, 0, 0},
        // Classes.
        {"[abc]", "xxc", 1, 2, 3},
        {"[^abc]", "abcd", 1, 3, 4},
        {"[a-c][x-z]", "cdby", 1, 2, 4},
        {"[]a]", "x]", 1, 1, 2},
        {"[^]a]", "]ab", 1, 2, 3},
        {"[a-]", "x-", 1, 1, 2},
        {"[-a]", "x-", 1, 1, 2},
        {"[\\n]", "a\nb", 1, 1, 2},
        {"[\\]]", "a]", 1, 1, 2},
        {"[^a]", "", 0, 0, 0},
        // Stars: greedy, give back, leftmost before longest.
        {"a*", "bbb", 1, 0, 0},
        {"ba*", "xbaaay", 1, 1, 5},
        {"a*ab", "aaab", 1, 0, 4},
        {"b*", "abb", 1, 0, 0},
        {"[a-c]*d", "xbcad", 1, 1, 5},
        {".*c", "abcabc", 1, 0, 6},
        {"*a", "x*a", 1, 1, 3},     // "*" at the start is a character
        {"a**", "a**", 1, 0, 2},    // a second "*" is a character
        // Bounded repetition.
        {"a{2,3}", "xaaaay", 1, 1, 4},
        {"a{2}", "xaaay", 1, 1, 3},
        {"a{2,}", "xaaaay", 1, 1, 5},
        {"^a{3}$", "aa", 0, 0, 0},
        {"x{0}y", "xy", 1, 1, 2},
        {"[0-9]{1,2}x", "123x", 1, 1, 4},
        {"{2}", "a{2}", 1, 1, 4},   // braces at the start are characters
        // Groups and back references.
        {"(ab)\\1", "xabab", 1, 1, 5},
        {"(ab)\\1", "xabac", 0, 0, 0},
        {"(a*)b\\1", "aaba", 1, 1, 4},
        {"(a)(b)\\2\\1", "abba", 1, 0, 4},
        {"((a)b)\\2", "aba", 1, 0, 3},
        {"(*)", "*", 1, 0, 1},      // "*" right after "(" is a character
        {"(a)*", "a*", 1, 0, 2},    // and after a group
        {"\\(x", "a(x", 1, 1, 3},
        {"a\\nb", "a\nb", 1, 0, 3},
        {"a\\", "xa\\", 1, 1, 3},   // a backslash at the end is itself
        // Four-byte characters are single characters.
        {"a.b", "a" + X + "b", 1, 0, 6},
        {"[^a]", X, 1, 0, 4},
        {"[^a]", "a" + X, 1, 1, 5},
        {"[a]", X, 0, 0, 0},
        {"[\x80-\xff]", X, 0, 0, 0},
        {"b", XB, 0, 0, 0},         // no match inside a four-byte character
        {".$", "a" + X, 1, 1, 5},
        {X + "*c", X + X + "c", 1, 0, 9},
        {X + "{2}", "a" + X + X + X, 1, 1, 9},
        {"a" + X, "a" + XB + "a" + X, 1, 5, 10},
        {"^" + X + "$", X, 1, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' subject '" + c.subject + "'");
        ASSERT_NE(compile(c.pattern), nullptr);
        const char *s = c.subject.c_str();
        ASSERT_EQ(yy_expr_step(s, area), c.match);
        if (c.match) {
            EXPECT_EQ(loc1 - s, c.from);
            EXPECT_EQ(loc2 - s, c.to);
        }
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(Regex, GroupPositions)
{
    ASSERT_NE(compile("(a*)(b)"), nullptr);
    const char *s = "xaab";
    ASSERT_EQ(yy_expr_step(s, area), 1);
    EXPECT_EQ(yy_group_start[0] - s, 1);
    EXPECT_EQ(yy_group_end[0] - s, 3);
    EXPECT_EQ(yy_group_start[1] - s, 3);
    EXPECT_EQ(yy_group_end[1] - s, 4);
    EXPECT_EQ(yy_group_start[2], nullptr);
}

TEST_F(Regex, DelimiterEndsThePattern)
{
    const char *text = "ab$/cd";
    char *end = yy_expr_compile_low_level(text, area, area + sizeof area, '/');
    ASSERT_NE(end, nullptr);
    // Anchor flag absent: CCHR a, CCHR b, CDOL, CCEOF.
    EXPECT_EQ(end - area, 6);
    EXPECT_EQ(yy_expr_step("xab", area), 1);
    EXPECT_EQ(yy_expr_step("xabcd", area), 0);
}

TEST_F(Regex, OpenRepetitionStopsAtTwentyThousandMore)
{
    ASSERT_NE(compile("^a{1,}$"), nullptr);
    std::string fits(20001, 'a');
    std::string over(20002, 'a');
    EXPECT_EQ(yy_expr_step(fits.c_str(), area), 1);
    EXPECT_EQ(yy_expr_step(over.c_str(), area), 0);
}

TEST_F(Regex, CompileErrors)
{
    const struct {
        std::string pattern;
        int error;
    } cases[] = {
        {"[" + X + "]", 10},
        {"[a-" + X + "]", 10},
        {"a{256}", 11},
        {"a{1,300}", 11},
        {"a{1x}", 16},
        {"a{}", 16},
        {"a{2", 16},
        {"\\1(ab)", 25},
        {"(a\\1)", 25},
        {"a\nb", 36},
        {"a\\\nb", 36},
        {"[a\n]", 36},
        {"", 41},
        {"(ab", 42},
        {"ab)", 42},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", 43},
        {"a{1,2,3}", 44},
        {"a{3,2}", 46},
        {"[abc", 49},
        {"[]", 49},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("pattern '" + c.pattern + "'");
        messages.clear();
        EXPECT_EQ(compile(c.pattern), nullptr);
        EXPECT_EQ(yy_expr_error, c.error);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Regular expression error nr " + std::to_string(c.error) + "\n");
    }
    EXPECT_NE(compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)"), nullptr);
    EXPECT_EQ(yy_expr_error, 0);
}

TEST_F(Regex, NeverWritesBeyondTheArea)
{
    const std::string pattern = "^(ab)[a-z]*x{2,5}\\1" + X + "$";
    ASSERT_NE(compile(pattern), nullptr);
    char *full_end = compile(pattern);
    long full = full_end - area;
    for (long size = 0; size <= full; ++size) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size_t(size) + 16, '\x5A');
        char *end = yy_expr_compile_low_level(pattern.c_str(), buffer.data(), buffer.data() + size, 0);
        if (size < full) {
            EXPECT_EQ(end, nullptr);
            EXPECT_EQ(yy_expr_error, 50);
        } else {
            EXPECT_EQ(end, buffer.data() + full);
        }
        for (size_t i = size_t(size); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '\x5A') << "byte " << i;
    }
}

// Patterns made of the syntax characters in every order, compiled into
// areas of every small size: a compile either fits or fails with 50 or its
// syntax error, never writes past the area, and the code it leaves runs.
TEST_F(Regex, RandomPatternsStayInsideTheirArea)
{
    const std::string alphabet[] = {"a", "b", ".", "^", "$", "*", "[", "]", "-", "{", "}", "1",
                                    "3", ",", "(", ")", "\\", "\\1", "\n", X};
    const char *subjects[] = {"", "ab", "aab-b]{", "ba*", "abab\n"};
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        for (unsigned n = next() % 12; n > 0; --n)
            pattern += alphabet[next() % (sizeof alphabet / sizeof alphabet[0])];
        size_t size = 1 + next() % 48;
        std::vector<char> buffer(size + 8, '\x5A');
        char *end = yy_expr_compile_low_level(pattern.c_str(), buffer.data(), buffer.data() + size, 0);
        for (size_t i = size; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '\x5A') << "pattern '" << pattern << "' area " << size;
        if (!end) {
            EXPECT_NE(yy_expr_error, 0);
            continue;
        }
        ASSERT_LE(end, buffer.data() + size);
        for (const char *s : subjects) {
            int m = yy_expr_step(s, buffer.data());
            ASSERT_TRUE(m == 0 || m == 1);
            if (m) {
                ASSERT_TRUE(loc1 >= s && loc1 <= loc2 && loc2 <= s + std::strlen(s)) << pattern;
            }
        }
    }
}

// Plain backtracking tries every split of the a's between the twenty
// repeated items: far beyond any run. Remembering failed continuations
// bounds the work by items x positions x (code + text).
TEST_F(Regex, PathologicalPatternsFinish)
{
    std::string stars;
    for (int i = 0; i < 20; ++i)
        stars += "a*";
    std::string text(300, 'a');

    ASSERT_NE(compile(stars + "c"), nullptr);
    EXPECT_EQ(yy_expr_step(text.c_str(), area), 0);

    ASSERT_NE(compile(stars + "b"), nullptr);
    std::string with_b = text + "b";
    ASSERT_EQ(yy_expr_step(with_b.c_str(), area), 1);
    EXPECT_EQ(loc1, with_b.c_str());
    EXPECT_EQ(loc2 - with_b.c_str(), 301);

    std::string bounded;
    for (int i = 0; i < 20; ++i)
        bounded += ".{0,200}";
    ASSERT_NE(compile(bounded + "x"), nullptr);
    std::string long_text(600, 'y');
    EXPECT_EQ(yy_expr_step(long_text.c_str(), area), 0);
}

} // namespace
