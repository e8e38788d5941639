// The national single-byte tables' Latin-1 defaults against independent
// oracles (the weight table as published, Python's Latin-1 case mapping,
// the C library's blanks and digits), and the two comparisons.
#include "kss_root.h"
#include "iso8859f.h"
#include "latin1_weights.h"
#include "kss.h"

#include <cctype>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {


TEST(NationalTables, DefaultWeightsAreThePublishedTable)
{
    std::vector<bool> used(256, false);
    for (int row = 0; row < 16; ++row) {
        std::istringstream in(WEIGHT_ROWS[row]);
        for (int column = 0; column < 16; ++column) {
            int weight = -1;
            ASSERT_TRUE(in >> weight);
            int c = row * 16 + column;
            EXPECT_EQ(iso_weight(c), weight) << "character " << c;
            used[size_t(weight)] = true;
        }
    }
    // The weights are a permutation: no two characters sort equal.
    for (int w = 0; w < 256; ++w)
        EXPECT_TRUE(used[size_t(w)]) << "weight " << w;
    EXPECT_EQ(iso_weight('A'), 65);
    EXPECT_EQ(iso_weight(192), 66);
    EXPECT_EQ(iso_weight('B'), 73);
    EXPECT_EQ(iso_weight('a'), 127);
    EXPECT_EQ(iso_weight(215), 254);
    EXPECT_EQ(iso_weight(247), 255);
}

// Python's Latin-1 case mapping: "u l" per character, the partner's code
// when it is a single Latin-1 character other than itself, else 0.
std::vector<std::pair<int, int>> python_case_partners()
{
    const char *script =
        "for c in range(256):\n"
        "    ch = chr(c); u = ch.upper(); l = ch.lower()\n"
        "    up = ord(u) if len(u) == 1 and ord(u) < 256 and u != ch else 0\n"
        "    lo = ord(l) if len(l) == 1 and ord(l) < 256 and l != ch else 0\n"
        "    print(up, lo)\n";
    std::string command = "python3 -c '" + std::string(script) + "'";
    std::vector<std::pair<int, int>> partners;
    FILE *out = popen(command.c_str(), "r");
    if (out == nullptr)
        return partners;
    int up = 0, lo = 0;
    while (std::fscanf(out, "%d %d", &up, &lo) == 2)
        partners.emplace_back(up, lo);
    pclose(out);
    return partners;
}

TEST(NationalTables, DefaultCasePairsAreLatin1s)
{
    std::vector<std::pair<int, int>> partners = python_case_partners();
    ASSERT_EQ(partners.size(), 256u) << "python3 is needed for the oracle";
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        auto [up, lo] = partners[size_t(c)];
        // 223 and 255 have no single-character partner in Latin-1, and
        // 170, 181 and 186 none at all: 223 and 255 hold their own code,
        // so that they count as neither case.
        if (c == 223 || c == 255) {
            EXPECT_EQ(iso8859_upper[size_t(c)], c);
            EXPECT_EQ(iso8859_lower[size_t(c)], c);
            EXPECT_FALSE(iso_islower(c));
            EXPECT_FALSE(iso_isupper(c));
            EXPECT_EQ(iso_toupper(c), c);
            continue;
        }
        bool lower = up != 0 && partners[size_t(up)].second == c;
        bool upper = lo != 0 && partners[size_t(lo)].first == c;
        EXPECT_EQ(iso_islower(c), lower);
        EXPECT_EQ(iso_isupper(c), upper);
        EXPECT_EQ(iso_toupper(c), lower ? up : c);
        EXPECT_EQ(iso_tolower(c), upper ? lo : c);
        EXPECT_EQ(iso8859_upper[size_t(c)], lower ? up : upper ? c : 0);
        EXPECT_EQ(iso8859_lower[size_t(c)], upper ? lo : lower ? c : 0);
    }
}

TEST(NationalTables, BlanksAndDigitsAreThoseOfTheCLocale)
{
    std::setlocale(LC_CTYPE, "C");
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(iso_isspace(c), std::isspace(c) != 0) << c;
        EXPECT_EQ(iso_isdigit(c), std::isdigit(c) != 0) << c;
    }
    // Rebuilding the sets gives the same sets back.
    iso8859_space.fill(0);
    iso8859_digit.fill(0xff);
    init_iso_defaults();
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(iso_isspace(c), std::isspace(c) != 0) << c;
        EXPECT_EQ(iso_isdigit(c), std::isdigit(c) != 0) << c;
    }
}

TEST(NationalTables, ComparisonsByWeight)
{
    struct {
        const char *a, *b;
        size_t n;
        int sign;
    } const ncases[] = {
        {"abc", "abc", 10, 0},
        {"Abc", "abc", 10, -1},          // every capital before every small letter
        {"\xc0" "b", "B", 10, -1},       // accented A directly after A, before B
        {"z", "\xe0", 10, 1},            // a with grave (224) directly after a
        {"abd", "abc", 2, 0},            // at most n bytes
        {"ab\0x", "ab\0y", 4, 0},        // stops after the zero byte of a
        {"ab", "abc", 10, -1},
        {"\xd7", "\xff", 10, 1},         // 215 and 247 sort last
    };
    for (const auto &c : ncases) {
        int r = iso_strncmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    }
    EXPECT_EQ(iso_strncmp("B", "\xc0", 1), 73 - 66);  // the difference of the weights

    std::setlocale(LC_CTYPE, "C");
    struct {
        const char *a, *b;
        int sign;
    } const icases[] = {
        {"ABC", "abc", 0},
        {"abc", "ABC", 0},
        {"abc", "abcd", -1},            // the end of a against d
        {"abcd", "abc", 1},
        {"\xc0", "\xe0", 0},             // a's capital is lowered by the table
        {"\xe0", "\xc0", 1},             // b's only by the C library, which keeps it
    };
    for (const auto &c : icases) {
        int r = iso_stricmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    }
}

} // namespace

// ---- National table files -----------------------------------------------------------------

namespace {

std::vector<std::string> &kss_messages() { return kssroot::messages(); }

// Loads name below root in a child (the tables are the process's) and runs
// check there; standard error goes to the returned text.
std::string load_in_child(const fixture::ProductRoot &root, const char *name, const std::function<void()> &check,
                          const std::function<void()> &before = [] {})
{
    return kssroot::in_child(root, [&] {
        kss_set_error_handler(kssroot::catch_message);
        before();
        init_iso(name);
        check();
    });
}

TEST(NationalTableFiles, EverySectionOfALocaleFile)
{
    fixture::ProductRoot root;
    root.write("lib/nlsinf/xx_XX", "# a national table\n"
                                   "\n"
                                   "(debug on)\n"
                                   "  (shift)\n"
                                   "^A \\0x02\n"
                                   "a a\n"
                                   "(sort)\n"
                                   "Z \\65\n"
                                   "A \\0132\n"
                                   "(space)\n"
                                   "_\n"
                                   "(digit)\n"
                                   "\\0x41\n"
                                   "(end)\n");
    std::string err = load_in_child(root, "xx_XX", [] {
        EXPECT_TRUE(kss_messages().empty());
        // A control-A / control-B pair; "a" lost its case entries.
        EXPECT_TRUE(iso_islower(1));
        EXPECT_EQ(iso_toupper(1), 2);
        EXPECT_TRUE(iso_isupper(2));
        EXPECT_EQ(iso_tolower(2), 1);
        EXPECT_FALSE(iso_islower('a'));
        EXPECT_EQ(iso_toupper('a'), 'a');
        EXPECT_EQ(iso8859_lower['A'], 'a');  // the other entries stay
        // Z now sorts first of the letters, A where Z was.
        EXPECT_EQ(iso_weight('Z'), 65);
        EXPECT_EQ(iso_weight('A'), 90);
        EXPECT_EQ(iso_weight('B'), 73);
        EXPECT_LT(iso_strncmp("Zebra", "Apple", 5), 0);
        EXPECT_TRUE(iso_isspace('_'));
        EXPECT_TRUE(iso_isspace(' '));
        EXPECT_TRUE(iso_isdigit('A'));
        EXPECT_TRUE(iso_isdigit('7'));
    });
    for (const char *line : {"Debug set on for lib/nlsinf/xx_XX\n", "Reading shift table...\n", "L=  1, U=  2\n",
                             "L= 97, U= 97 (clearing entry)\n", "Reading sort table...\n", " 90= 65\n",
                             " 65= 90\n", "Reading space table...\n", "S= 95\n", "Reading digit table...\n",
                             "D= 65\n", "Final result after loading the tables:\n",
                             "----+-----+---------+--------+---\nCH# | WGT | LOWER   | UPPER  + SD\n"
                             "----+-----+---------+--------+---\n",
                             " 65 |  90 |  97 (a) |  65 (A) |  d\n", " 95 | 125 |   0 ( ) |   0 ( ) | s \n",
                             " 97 | 127 |   0 ( ) |   0 ( ) |   \n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

TEST(NationalTableFiles, MalformedLinesAreReportedAndChangeNothing)
{
    fixture::ProductRoot root;
    root.write("lib/nlsinf/bad", "(sort)\n"
                                 "A ab\n"                 // line 2: a token of two bytes
                                 "B\n"                    // line 3: one token where two belong
                                 "# a comment counts as a line\n"
                                 "C \\0x01 x\n"           // line 5: three tokens
                                 "(end)\n"
                                 "D \\0x01\n"             // line 7: an entry outside any section
                                 "(sort)\n"
                                 "E " + std::string(260, 'x') + "\n"  // line 9: longer than 255
                                 "(clear)\n"
                                 "F \\0x01\n");
    load_in_child(root, "bad", [] {
        ASSERT_EQ(kss_messages().size(), 5u);
        int lines[] = {2, 3, 5, 7, 9};
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(kss_messages()[i], "(Unknown locale) *** Error in init_iso:\nError at line " +
                                             std::to_string(lines[i]) + " of lib/nlsinf/bad\n");
        EXPECT_EQ(kss_errno, 34);
        // The clear emptied the weights; only F's stands.
        EXPECT_EQ(iso_weight('F'), 1);
        EXPECT_EQ(iso_weight('A'), 0);
        EXPECT_EQ(iso_weight('E'), 0);
    });
}

TEST(NationalTableFiles, WithoutALocaleFileTheCaseAndSortFilesApply)
{
    fixture::ProductRoot root;
    root.write("lib/nlsinf/shift.tab", "\\0xe6 \\0xc6\n\\0xff \\0xff\n");
    root.write("lib/nlsinf/sort.tab", "a \\0x01\n");
    root.write("lib/nlsinf/mysort", "b \\0x02\n");
    load_in_child(root, "yy_YY", [] {
        EXPECT_TRUE(kss_messages().empty());
        EXPECT_FALSE(iso_islower(255));
        EXPECT_EQ(iso8859_upper[255], 0);  // cleared
        EXPECT_EQ(iso_toupper(0xe6), 0xc6);
        EXPECT_EQ(iso_weight('a'), 127);  // SORT_TABLE named another file
        EXPECT_EQ(iso_weight('b'), 2);
    }, [] { setenv("SORT_TABLE", "mysort", 1); });

    // No file at all: the defaults stay.
    fixture::ProductRoot empty;
    load_in_child(empty, "yy_YY", [] {
        EXPECT_TRUE(kss_messages().empty());
        EXPECT_EQ(iso_weight('a'), 127);
        EXPECT_EQ(iso_toupper(0xe6), 0xc6);
        EXPECT_TRUE(iso_isspace('\t'));
    });
}

TEST(NationalTableFiles, ANameThatLeavesTheTableDirectoryReadsNoLocaleFile)
{
    fixture::ProductRoot root;
    root.write("lib/evil", "(sort)\nA \\0x01\n");
    root.write("lib/nlsinf/shift.tab", "");
    for (const char *name : {"../evil", "${HOME}", "x;../evil", "", ".."}) {
        SCOPED_TRACE(name);
        load_in_child(root, name, [] { EXPECT_EQ(iso_weight('A'), 65); });
    }
}

} // namespace
