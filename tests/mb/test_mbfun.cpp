// Operations on internal text in the three kinds of locale (ISO-8859-1, the
// single-byte national ru_RU.CP1251 and the multibyte C.UTF-8): walking,
// wide characters, conversion, case folding, weights, and orders checked
// against a Python sort by the same weights with blank padding.
#include "kss_root.h"
#include "latin1_weights.h"

#include "iso8859f.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kssroot::in_child;
using kssroot::internal;
using kssroot::reported;

TEST(KssText, WalkingMeasuringAndWideCharacters)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    const std::string zhe = internal("Ж");  // four bytes
    ASSERT_EQ(zhe.size(), 4u);
    in_child(root, [&] {
        ASSERT_EQ(KSSsetlocale("C.UTF-8", kssroot::catch_message), 0);
        std::string s = "a" + zhe + "b";
        EXPECT_EQ(KSSmbnext(s.c_str() + 1), s.c_str() + 5);
        EXPECT_EQ(KSSmbnext(s.c_str() + 6), nullptr);
        EXPECT_EQ(KSSmblen_n(s.c_str(), s.size()), 3);
        EXPECT_EQ(KSSmblen_n(s.c_str(), 100), 3);
        EXPECT_TRUE(kssroot::messages().empty());
        // Cut by the byte limit: error 39, the part is not counted.
        EXPECT_EQ(KSSmblen_n(s.c_str(), 3), 1);
        EXPECT_EQ(kss_errno, 39);
        // Cut by the end of the text: error 40.
        std::string cut = "x\x9B\x80";
        EXPECT_EQ(KSSmbnext(cut.c_str() + 1), nullptr);
        EXPECT_EQ(kss_errno, 40);

        EXPECT_EQ(KSSstrchr_mb(s.c_str(), zhe.c_str()), s.c_str() + 1);
        EXPECT_EQ(KSSstrchr_mb(s.c_str(), "b"), s.c_str() + 5);
        EXPECT_EQ(KSSstrchr_mb(s.c_str(), "z"), nullptr);

        KssChar wide[8];
        EXPECT_EQ(KSSmbs_n2wcs_n(wide, s.c_str(), s.size(), 8), 3);
        EXPECT_EQ(wide[1], 0x9B808896u);  // U+0416
        EXPECT_EQ(wide[3], 0u);
        EXPECT_EQ(KSSmbs_n2wcs_n(wide, s.c_str(), 4, 8), 1);  // the cut character is left out
        EXPECT_EQ(KSSmbs_n2wcs_n(wide, s.c_str(), s.size(), 3), 2);
        KSSmbs_n2wcs_n(wide, s.c_str(), s.size(), 8);
        char back[16];
        EXPECT_EQ(KSSwcs_n2mbs_n(back, wide, 3, sizeof back), 6);
        EXPECT_EQ(std::string(back), s);
        EXPECT_EQ(KSSwcs_n2mbs_n(back, wide, 3, 4), 1);  // the four-byte one does not fit
        EXPECT_EQ(back[1], '\0');
    });
}

TEST(KssText, ConversionLimitsAndHelpers)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    const std::string zhe = internal("Ж");
    in_child(root, [&] {
        ASSERT_EQ(KSSsetlocale("ISO-8859-1", kssroot::catch_message), 0);
        char out[16] = "junk";
        EXPECT_EQ(KSStssmbs_n2extmbs_n_id(out, "abc", 3, 3, 1), -1);
        EXPECT_EQ(kss_errno, 41);
        EXPECT_STREQ(out, "");
        EXPECT_TRUE(reported("Target string (3) not big enough (source 3)"));
        EXPECT_EQ(KSStssmbs_n2extmbs_n_id(out, "abc", 3, 4, 1), 3);
        EXPECT_STREQ(out, "abc");
        // Reserved bytes: 128-138 pass, 139-154 are dropped.
        EXPECT_EQ(KSStssmbs_n2extmbs_n_id(out, "a\x80\x8F" "b", 4, sizeof out, 1), 3);
        EXPECT_STREQ(out, "a\x80" "b");
        // A cut four-byte character: -2; a character without external code
        // in the set: -3.
        EXPECT_EQ(KSStssmbs_n2extmbs_n_id(out, zhe.c_str(), 3, sizeof out, 1), -2);
        EXPECT_EQ(KSStssmbs_n2extmbs_n_id(out, zhe.c_str(), 4, sizeof out, 1), -3);
        EXPECT_EQ(kss_errno, 30);
        // The special codes are blanks.
        KssChar wide[] = {'a', 0x9B9B9C05, 'b', 0};
        EXPECT_EQ(KSStsswcs2extmbs(out, sizeof out, wide), 3);
        EXPECT_STREQ(out, "a b");
        EXPECT_EQ(KSStsswcs2extmbs(out, 3, wide), -1);  // the sized form refuses to overrun
        EXPECT_EQ(KSStsswc2extwc(0x9B9B9CFF), uint32_t(' '));

        // Helpers.
        char buffer[8];
        KSSmbs_replicate(buffer, 0x9B808896, 6);
        EXPECT_EQ(std::string(buffer, 6), zhe + "  ");
        KSSmbs_replicate(buffer, 'q', 3);
        EXPECT_EQ(std::string(buffer, 3), "qqq");
        std::string percent = "%d\x9B\x25\x80\x25%";
        char prepared[16];
        EXPECT_EQ(KSSprep_fmt(prepared, percent.c_str(), sizeof prepared, true), 2);
        EXPECT_EQ(std::string(prepared), "%d\x9B\x01\x80\x01%");
        EXPECT_EQ(KSSprep_fmt(buffer, prepared, sizeof buffer, false), 2);
        EXPECT_EQ(std::string(buffer), percent.substr(0, 7));
        KssCharInfo info;
        EXPECT_EQ(KSSextwc_charinfo(&info, 0xE9), 0);
        EXPECT_EQ(info.set, 1);
        EXPECT_EQ(info.intrinsic, 0xE9u);
    });
}

TEST(KssText, CaseAndWeightsFollowTheLocale)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    const std::string small = internal("жёé"), capital = internal("ЖЁÉ");
    in_child(root, [&] {
        ASSERT_EQ(KSSsetlocale("ISO-8859-1", kssroot::catch_message), 0);
        EXPECT_EQ(KSSwc_weight(224), 128u);
        EXPECT_EQ(KSSwc_weight(0x9B9B9C00), KSSwc_weight(' '));
        EXPECT_EQ(KSSwc_weight(0x9B808896), 0x9B808896u);
        EXPECT_TRUE(KSSwc_islower(0xE9));
        EXPECT_TRUE(KSSwc_isupper(0xC9));
        EXPECT_FALSE(KSSwc_islower(0x9B8088B6));  // a Cyrillic letter means nothing here
        std::string text = small;
        KSSstr_toupper(text.data(), text.size());
        EXPECT_EQ(text, small.substr(0, 8) + "\xC9");

        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        EXPECT_TRUE(KSSwc_islower(0x9B8088B6));  // zhe
        EXPECT_TRUE(KSSwc_isupper(0x9B808896));  // ZHE
        text = small;
        KSSstr_toupper(text.data(), text.size());
        // é is no character of the code page, but single bytes fold by the
        // locale's table, where 0xE9 is small short i with its capital 0xC9.
        EXPECT_EQ(text, capital.substr(0, 8) + "\xC9");
        KSSstr_tolower(text.data(), text.size());
        EXPECT_EQ(text, small);
        // Weights are the national table's weights of the external byte.
        EXPECT_EQ(KSSwc_weight(0x9B808896), uint32_t(iso_weight(0xC6)));
        EXPECT_EQ(KSSwc_weight('a'), uint32_t('a'));

        ASSERT_EQ(KSSsetlocale("C.UTF-8", kssroot::catch_message), 0);
        EXPECT_EQ(KSSwc_weight('A'), 0x41000000u);
        EXPECT_EQ(KSSwc_weight(0xE9), 0xC3A90000u);
        EXPECT_EQ(KSSwc_weight(0x9B808896), 0xD0960000u);
        EXPECT_EQ(KSSwc_weight(0x9B80C1AC), 0xE282AC00u);  // the euro sign, three bytes
        text = small;
        KSSstr_toupper(text.data(), text.size());
        EXPECT_EQ(text, small.substr(0, 8) + "\xC9");  // only single bytes fold
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
    });
}

TEST(KssText, TheBuiltInLocaleIsIsoLatinOneAndNationalComparesStopAtTheirLimit)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    const std::string zhe = internal("Ж"), ze = internal("З"), e_acute = internal("é");
    in_child(root, [&] {
        // An unknown name: the built-in locale, which weighs as ISO-8859-1.
        ASSERT_EQ(KSSsetlocale("xx_XX", kssroot::catch_message), 0);
        EXPECT_EQ(KSSwc_weight(0x9B808896), 0x9B808896u);
        EXPECT_EQ(KSSwc_weight(224), 128u);
        EXPECT_LT(KSSmbs_strncmp(zhe.c_str(), ze.c_str(), 8), 0);
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();

        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        // Only n bytes take part, and the texts need no end within them.
        std::string a = "abc" + zhe, b = "abd" + zhe;
        EXPECT_EQ(KSSmbs_strncmp(a.c_str(), b.c_str(), 2), 0);
        EXPECT_LT(KSSmbs_strncmp(a.c_str(), b.c_str(), 3), 0);
        // A character the code page lacks ends the text at that point: what
        // came before still decides.
        std::string c = "ab" + e_acute + "z", d = "ac" + e_acute;
        EXPECT_LT(KSSmbs_strncmp(c.c_str(), d.c_str(), 8), 0);
        EXPECT_EQ(KSSmbs_strncmp(c.c_str(), ("ab" + e_acute).c_str(), 8), 0);
        // Longer than the external limit: the first 3072 bytes compare.
        std::string long_a(5000, 'x'), long_b(5000, 'x');
        long_b[4000] = 'y';
        EXPECT_EQ(KSSmbs_strncmp(long_a.c_str(), long_b.c_str(), 5000), 0);
        long_b[3000] = 'y';
        EXPECT_LT(KSSmbs_strncmp(long_a.c_str(), long_b.c_str(), 5000), 0);
    });
}

// Python sorts the words by the locale's weights with blank padding and
// prints their indices in order.
std::vector<int> python_order(const std::string &mode, const std::vector<std::string> &words,
                              const std::string &national_table)
{
    std::string weights;
    for (const char *row : WEIGHT_ROWS)
        weights += std::string(row) + " ";
    std::string script = R"(
import sys
mode, table_path, weights = sys.argv[1], sys.argv[2], [int(w) for w in sys.argv[3].split()]
words = [w for w in open(sys.argv[4], encoding='utf-8').read().split('\n')[:-1]]
if mode == 'cp1251':
    sorting = False
    for line in open(table_path, encoding='latin-1'):
        line = line.strip()
        if line.startswith('('):
            sorting = line == '(sort)'
        elif sorting and line and not line.startswith('#'):
            a, b = line.split()
            weights[int(a[1:])] = int(b[1:])
def key(word):
    if mode == 'latin1':
        return [weights[b] for b in word.encode('latin-1')]
    if mode == 'cp1251':
        return [weights[b] for b in word.encode('cp1251')]
    return [int.from_bytes(ch.encode('utf-8').ljust(4, b'\0'), 'big') for ch in word]
blank = key(' ')[0]
keys = [key(w) for w in words]
longest = max(len(k) for k in keys)
padded = [k + [blank] * (longest - len(k)) for k in keys]
print(' '.join(str(i) for i in sorted(range(len(words)), key=lambda i: (padded[i], i))))
)";
    fixture::ProductRoot scratch;
    std::string script_path = scratch.base + "/order.py", words_path = scratch.base + "/words";
    fixture::write_file(script_path, script);
    std::string all;
    for (const std::string &w : words)
        all += w + "\n";
    fixture::write_file(words_path, all);
    std::string line = fixture::command_line("python3 " + script_path + " " + mode + " '" + national_table + "' '" +
                                             weights + "' " + words_path);
    std::vector<int> order;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        order.push_back(std::stoi(line.substr(at, end - at)));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    return order;
}

struct OrderCase {
    const char *locale;
    const char *mode;
    std::vector<std::string> words;
};

TEST(KssText, OrdersAgreeWithAPythonSortByTheSameWeights)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    const OrderCase cases[] = {
        {"ISO-8859-1", "latin1",
         {"apple", "Apple", "Äpfel", "zebra", "Zürich", "été", "ete", "Ete", "ab", "ab  ", "a", "", "ñu", "nu",
          "Øre", "ore", "a b", "ÿ", "ß"}},
        {"ru_RU.CP1251", "cp1251",
         {"яблоко", "Яблоко", "ёж", "еж", "жук", "apple", "Zebra", "Ёлка", "елка", "б", "аб", "а", "а  ", "Жук",
          "ель", "№1"}},
        {"C.UTF-8", "utf8",
         {"中文", "日本", "Жук", "жук", "été", "ete", "apple", "Zebra", "€uro", "ÿ", "ab", "ab ", "Ёлка", "ёж", "€"}},
    };
    for (const OrderCase &c : cases) {
        SCOPED_TRACE(c.locale);
        std::vector<int> expected = python_order(c.mode, c.words, root.path("lib/nlsinf/ru_RU.CP1251"));
        ASSERT_EQ(expected.size(), c.words.size());
        std::vector<std::string> texts = kssroot::internal_all(c.words);
        ASSERT_EQ(texts.size(), c.words.size());
        in_child(root, [&] {
            ASSERT_EQ(KSSsetlocale(c.locale, kssroot::catch_message), 0);
            std::vector<int> order(texts.size());
            for (size_t i = 0; i < order.size(); ++i)
                order[i] = int(i);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                const std::string &x = texts[size_t(a)], &y = texts[size_t(b)];
                return KSSmbs_strcmp_with_padding(x.c_str(), x.size(), y.c_str(), y.size()) < 0;
            });
            EXPECT_EQ(order, expected);
            // The unpadded comparison agrees wherever padding plays no part.
            for (size_t i = 0; i < texts.size(); ++i)
                for (size_t j = 0; j < texts.size(); ++j) {
                    const std::string &x = texts[i], &y = texts[j];
                    int padded = KSSmbs_strcmp_with_padding(x.c_str(), x.size(), y.c_str(), y.size());
                    int plain = KSSmbs_strncmp(x.c_str(), y.c_str(), 64);
                    // Collation keys, as a database stores them, compare bytewise
                    // as the texts compare.
                    std::string kx, ky;
                    KSScollation_key(x.c_str(), x.size(), 24, kx);
                    KSScollation_key(y.c_str(), y.size(), 24, ky);
                    int keyed = kx.compare(ky);
                    EXPECT_EQ((keyed > 0) - (keyed < 0), padded) << c.words[i] << " / " << c.words[j];
                    if (x.find(' ') == std::string::npos && y.find(' ') == std::string::npos && x.size() == y.size()) {
                        EXPECT_EQ(padded < 0, plain < 0) << c.words[i] << " / " << c.words[j];
                    }
                }
            EXPECT_EQ(KSSmbs_strcmp_with_padding("ab", 2, "ab  ", 4), 0);
            EXPECT_EQ(KSSmbs_strcmp_with_padding("ab\0zz", 5, "ab", 2), 0);  // a NUL ends the text
            EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
        });
    }
}

} // namespace
