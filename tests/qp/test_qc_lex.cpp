// Tests of the SQL scanner: the tokens and texts it hands the parser, its
// keyword table, the lexical error messages with their line numbers,
// continuation lines, comments, company-number comparisons, the token buffer
// limit and the token trace of the query debug word.
#include "qpc_yy.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collected error texts, one "line: message" string per report; the function-local static lives
// for the whole test program and is shared by every scan, so scan() clears it at the start of each
// one.
std::vector<std::string> &errors()
{
    static std::vector<std::string> caught;
    return caught;
}

void catch_error(int line, const char *text)
{
    errors().push_back(std::to_string(line) + ": " + text);
}

// Every token of text as "code text", the end of text included.
std::vector<std::string> scan(const std::string &text)
{
    // The handler is registered again before every scan and the list cleared after it, so errors()
    // holds only the reports of this text.
    sql_init_func(SQL_FUNC_ERROR, sql_func(catch_error));
    errors().clear();
    std::vector<std::string> tokens;
    qpc_lex_begin(text.c_str());
    // The guard bounds the loop if the scanner never returns TOK_END; the token list then lacks
    // its end entry and the comparison fails instead of the test hanging.
    for (int guard = 0; guard < 10000; ++guard) {
        int code = qp_yy_lex();
        // The returned code and tokptr->code must agree, because the texts in the expected lists
        // are read from tokptr after each call.
        EXPECT_EQ(code, tokptr->code);
        tokens.push_back(std::to_string(code) + " " + tokptr->text);
        // The end token is pushed before the loop breaks, so every list ends with "0 END-OF-FILE",
        // even for empty text.
        if (code == TOK_END)
            break;
    }
    // Ends the scan; LineNumberLivesOnlyDuringAScan shows the line number falls back to 0 after
    // this call.
    qpc_lex_end();
    return tokens;
}

using Tokens = std::vector<std::string>;

struct ScanCase {
    const char *text;
    Tokens tokens;
};

TEST(QcLex, TokensAndTheirTexts)
{
    // Names and keywords come back lowercased while strings keep their case; a doubled quote
    // inside a string gives one quote, "|" starts a comment only outside strings, and "12abc"
    // splits into the integer 12 and the name abc.
    const ScanCase cases[] = {
        {"SELECT A.B FROM T", {"272 select", "311 a.b", "273 from", "311 t", "0 END-OF-FILE"}},
        {"Date.To.Num(2004, 2, 29)",
         {"307 date.to.num", "258 (", "314 2004", "327 ,", "314 2", "327 ,", "314 29", "259 )",
          "0 END-OF-FILE"}},
        {"date.num() Date(1,2,3) current_date empty",
         {"306 date.num", "258 (", "259 )", "308 date", "258 (", "314 1", "327 ,", "314 2",
          "327 ,", "314 3", "259 )", "316 current_date", "309 empty", "0 END-OF-FILE"}},
        {"COUNT(t.*) Tab.* a.*b",
         {"317 count", "258 (", "315 t.*", "259 )", "315 tab.*", "315 a.*", "311 b",
          "0 END-OF-FILE"}},
        {"'it''s' \"say \"\"Hi\"\"\" 'A|b' ''",
         {"312 it's", "312 say \"Hi\"", "312 A|b", "312 ", "0 END-OF-FILE"}},
        {"1e5 1.5 .5 1. 1E+05 2e-3 12abc 007",
         {"313 1e5", "313 1.5", "313 .5", "313 1.", "313 1e+05", "313 2e-3", "314 12",
          "311 abc", "314 007", "0 END-OF-FILE"}},
        {":12 :Var_1 :x.y :_a", {"310 :12", "310 :var_1", "310 :x.y", "310 :_a", "0 END-OF-FILE"}},
        {"= <> != < <= > >= #> #>= #< #<=",
         {"281 =", "282 <>", "282 <>", "292 <", "294 <=", "288 >", "290 >=", "289 #>",
          "291 #>=", "293 #<", "295 #<=", "0 END-OF-FILE"}},
        {"&()*+,-/;=[\\]{}",
         {"267 &", "258 (", "259 )", "268 *", "265 +", "327 ,", "266 -", "269 /", "328 ;",
          "281 =", "325 [", "270 \\", "326 ]", "260 {", "261 }", "0 END-OF-FILE"}},
        // "#" before anything but an ordering comparison is dropped.
        {"#x #=1 a#", {"311 x", "281 =", "314 1", "311 a", "0 END-OF-FILE"}},
        {"a | comment to the end of the line\nb |last line without newline",
         {"311 a", "311 b", "0 END-OF-FILE"}},
        {"x$1_ _a select.x selects . @",
         {"311 x$1_", "311 _a", "311 select.x", "311 selects", "311 .", "311 @",
          "0 END-OF-FILE"}},
        {"\t a\r\n\n^b", {"311 a", "311 b", "0 END-OF-FILE"}},
        {"", {"0 END-OF-FILE"}},
    };
    for (const ScanCase &c : cases) {
        EXPECT_EQ(scan(c.text), c.tokens) << c.text;
        // The streamed message, and with it errors().front(), is evaluated only when the check
        // fails, so front() is never called on an empty list.
        EXPECT_TRUE(errors().empty()) << c.text << ": " << errors().front();
    }
}

struct ErrorCase {
    const char *text;
    Tokens tokens;
    std::vector<std::string> errors;
};

TEST(QcLex, LexicalErrorsAndRecovery)
{
    // Each case lists the tokens that still come out after the error. For example, "1e123" yields
    // "1e12" with "Exponent too large" while "1e12" passes, and an unterminated string yields no
    // token at all.
    const ErrorCase cases[] = {
        {"1e", {"313 1e", "0 END-OF-FILE"}, {"1: Digit(s) expected in exponent"}},
        {"1e+x", {"313 1e+", "311 x", "0 END-OF-FILE"}, {"1: Digit(s) expected in exponent"}},
        {"1e123 x", {"313 1e12", "311 x", "0 END-OF-FILE"}, {"1: Exponent too large"}},
        {"1e12 x", {"313 1e12", "311 x", "0 END-OF-FILE"}, {}},
        {": a", {"311 a", "0 END-OF-FILE"}, {"1: Host variable expected after ':'"}},
        {"a :", {"311 a", "0 END-OF-FILE"}, {"1: Host variable expected after ':'"}},
        {"a !x b", {"311 a", "311 b", "0 END-OF-FILE"}, {"1: Syntax error: 'x' not expected"}},
        {"a !", {"311 a", "0 END-OF-FILE"}, {"1: Syntax error: '!' not expected"}},
        {"a = 'abc", {"311 a", "281 =", "0 END-OF-FILE"}, {"1: Expected ' at end of string"}},
        {"\"ab\"\"", {"0 END-OF-FILE"}, {"1: Expected \" at end of string"}},
        // Several errors in one text, each on its own line.
        {"1e\n\nb !y\n: z",
         {"313 1e", "311 b", "311 z", "0 END-OF-FILE"},
         {"1: Digit(s) expected in exponent", "3: Syntax error: 'y' not expected",
          "4: Host variable expected after ':'"}},
        // A continuation mark keeps the line number; "^" elsewhere is a name.
        {"a\n^b\n^c\n!x ^", {"311 a", "311 b", "311 c", "311 ^", "0 END-OF-FILE"},
         {"2: Syntax error: 'x' not expected"}},
    };
    // Both the tokens and the full error list, in order, must match, so a missing or an extra
    // report fails the case.
    for (const ErrorCase &c : cases) {
        EXPECT_EQ(scan(c.text), c.tokens) << c.text;
        EXPECT_EQ(errors(), c.errors) << c.text;
    }
}

TEST(QcLex, KeywordTableIsCompleteAndCaseInsensitive)
{
    const std::pair<const char *, int> keywords[] = {
        {"or", 262}, {"and", 263}, {"not", 264}, {"select", 272}, {"from", 273},
        {"where", 274}, {"group", 275}, {"by", 276}, {"having", 277}, {"order", 278},
        {"asc", 279}, {"desc", 280}, {"between", 283}, {"inrange", 284}, {"like", 285},
        {"in", 286}, {"exists", 287}, {"referred", 296}, {"refers", 297}, {"to", 298},
        {"path", 299}, {"unref", 300}, {"skip", 301}, {"clear", 302}, {"error", 303},
        {"setunref", 304}, {"clearunref", 305}, {"date.num", 306}, {"date.to.num", 307},
        {"date", 308}, {"empty", 309}, {"current_date", 316}, {"count", 317}, {"max", 318},
        {"min", 319}, {"avg", 320}, {"sum", 321}, {"for", 322}, {"update", 323},
        {"using", 324}, {"as", 329}, {"prepared", 330}, {"set", 331}, {"with", 332},
        {"rows", 333}, {"retry", 334}, {"repeat", 335}, {"last", 336}, {"row", 337},
    };
    // The table must be exactly as long as QPC_KEYWORDS, so a keyword added to the scanner without
    // a row here fails this test.
    ASSERT_EQ(std::size(keywords), size_t(QPC_KEYWORDS));
    for (const auto &[text, code] : keywords) {
        EXPECT_EQ(qpc_keyword(text), code) << text;
        std::string upper = text;
        for (char &ch : upper)
            ch = char(toupper(static_cast<unsigned char>(ch)));
        // Uppercase input must give the same code and the lowercase text, which covers the
        // case-insensitive lookup through the scanner and not only through qpc_keyword.
        EXPECT_EQ(scan(upper), (Tokens{std::to_string(code) + " " + text, "0 END-OF-FILE"}));
    }
    // Prefixes, extensions and ordinary names, including "END-OF-LINE", must all return -1.
    for (const char *other : {"selec", "dates", "date.to", "table", "current", "END-OF-LINE"})
        EXPECT_EQ(qpc_keyword(other), -1) << other;
    // A host variable named like a keyword stays a host variable.
    EXPECT_EQ(scan(":select"), (Tokens{"310 :select", "0 END-OF-FILE"}));
}

TEST(QcLex, TokenBufferLimit)
{
    // A token of exactly QPC_TOKEN_MAX characters fits, as a name and as a string, with no report.
    const std::string longest(QPC_TOKEN_MAX, 'n');
    EXPECT_EQ(scan(longest + " x"), (Tokens{"311 " + longest, "311 x", "0 END-OF-FILE"}));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(scan("'" + longest + "'"), (Tokens{"312 " + longest, "0 END-OF-FILE"}));
    EXPECT_TRUE(errors().empty());

    // One character more is cut at the limit and reported once; the rest of
    // the token does not come back as another token.
    const std::string too_long = longest + "abc";
    // Four token kinds: a name, a quoted string, a 3000-digit integer and a host variable; " x" is
    // appended so that recovery after the cut is visible.
    for (const std::string &text : {too_long, "'" + too_long + "'", std::string(3000, '7'),
                                    ":" + too_long}) {
        Tokens tokens = scan(text + " x");
        ASSERT_EQ(tokens.size(), 3u) << text.substr(0, 3);
        // The text after the first space is the token text, and it must be exactly the limit long.
        EXPECT_EQ(tokens[0].size() - tokens[0].find(' ') - 1, size_t(QPC_TOKEN_MAX));
        EXPECT_EQ(tokens[1], "311 x");
        ASSERT_EQ(errors().size(), 1u) << text.substr(0, 3);
        EXPECT_NE(errors()[0].find("1: Token longer than 1023 characters"), std::string::npos)
            << errors()[0];
    }
}

TEST(QcLex, LineNumberLivesOnlyDuringAScan)
{
    EXPECT_EQ(qpc_lineno(), 0);
    qpc_lex_begin("a\nb\n^c\n\nd");
    EXPECT_EQ(qpc_lineno(), 1);
    std::vector<int> lines;
    while (qp_yy_lex() != TOK_END)
        lines.push_back(qpc_lineno());
    // Physical lines are a(1), b(2), ^c(3), an empty line (4) and d(5); the continuation line does
    // not count, so the numbers are 1, 2, 2 and 4.
    EXPECT_EQ(lines, (std::vector<int>{1, 2, 2, 4}));
    qpc_lex_end();
    EXPECT_EQ(qpc_lineno(), 0);
}

TEST(QcLex, TokenTraceGoesToTheDump)
{
    // QP_DBG is global; it is restored before the checks so that a failing check does not leave
    // the token trace on for later tests.
    int32_t saved = QP_DBG;
    QP_DBG = QP_DBG_TOKENS;
    testing::internal::CaptureStderr();
    scan("Select :V");
    std::string dump = testing::internal::GetCapturedStderr();
    QP_DBG = saved;
    // Each traced token prints its code right-aligned in four columns, then " -- " and its text.
    EXPECT_EQ(dump, " 272 -- select\n 310 -- :v\n   0 -- END-OF-FILE\n");

    // With the saved debug word back in place, the same scan must print nothing.
    testing::internal::CaptureStderr();
    scan("Select :V");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
