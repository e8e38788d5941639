// Character sets and locales: the compiled file as the generator writes it
// (samples and broken files), the locale list's field rules, every step of
// selecting a locale, the Unicode tables, and the conversion methods against
// Python's codecs.
#include "kss_root.h"

#include "al_ldres.h"
#include "al_log.h"
#include "iso8859f.h"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

using kssroot::in_child;
using kssroot::reported;

TEST(KssCharsets, SampleRootSelectsEachLocale)
{
    // Both locale tests run in in_child on a root laid out by lay_out_samples. Here three
    // selections happen in order, so each group of checks sees the state that replaced the
    // previous locale's.
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    in_child(root, [] {
        ASSERT_EQ(KSSsetlocale("ISO-8859-1", kssroot::catch_message), 0);
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
        EXPECT_TRUE(kss_iso_locale());
        EXPECT_EQ(kss_current_set()->name, "LATIN1");
        // Sets are numbered from the compiled file: CP1251 is set 2, and a name that is not there
        // gives -1 rather than 0.
        EXPECT_EQ(kss_find_set("CP1251"), 2);
        EXPECT_EQ(kss_find_set("nothing"), -1);
        // 1 and 247 are the default limits, the same ones the two-field locale lines in
        // KssLocaleList get.
        EXPECT_EQ(KSSmin(), 1u);
        EXPECT_EQ(KSSmax(), 247u);
        EXPECT_EQ(KSS_1B_min(), 1u);
        EXPECT_EQ(KSS_1B_max(), 247u);
        EXPECT_EQ(KSSbidi_locale(), 0);
        // Selecting this locale leaves LANG set to "C" in the process environment.
        EXPECT_STREQ(std::getenv("LANG"), "C");
        // Unicode tables of Latin 1: the identity on 0-255.
        ASSERT_EQ(kss_unicode_to_native().size(), 65535u);
        EXPECT_EQ(kss_unicode_to_native()[0xE9], 0xE9);
        EXPECT_EQ(kss_native_to_unicode()[0x41], 0x41);

        ASSERT_EQ(KSSsetlocale("C.UTF-8", kssroot::catch_message), 0);
        EXPECT_FALSE(kss_iso_locale());
        EXPECT_FALSE(kss_single_byte_locale());
        // Only LC_CTYPE takes the locale's name; LC_NUMERIC stays "C".
        EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
        // The limits of the list in internal form: U+FFFF and y diaeresis.
        EXPECT_EQ(KSSmax(), 0x9B83FFFFu);
        EXPECT_EQ(KSS_1B_max(), 0xFFu);
        // 0xEFBFBF is U+FFFF encoded in UTF-8. The internal 0x9B83FFFF above follows internal_of:
        // 0xFFFF >> 14 is 3, giving 0x83, and both lower seven-bit groups are 0x7F, giving 0xFF.
        EXPECT_EQ(kss_current_locale().ext_limits[KSS_MB_DB_MAX], 0xEFBFBFu);

        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        EXPECT_TRUE(kss_single_byte_locale());
        // The national table of the locale is loaded: small YO (0xB8) sorts
        // between small IE (0xE5) and small ZHE (0xE6).
        EXPECT_LT(iso_weight(0xE5), iso_weight(0xB8));
        EXPECT_LT(iso_weight(0xB8), iso_weight(0xE6));
        // In code page 1251, 0xE0 is small a and 0xC0 is capital A, so the case table came in with
        // the weights.
        EXPECT_EQ(iso_toupper(0xE0), 0xC0);
        // Limits recomputed from the weights: byte 1 lowest, and the
        // highest weight is the last letter of the alphabet, ya (0xFF).
        EXPECT_EQ(kss_current_locale().ext_limits[KSS_1B_DB_MIN], 1u);
        EXPECT_EQ(kss_current_locale().ext_limits[KSS_MB_DB_MAX], 0xFFu);
        // Traced through internal_of: 0x44F >> 14 is 0, giving 0x80; (0x44F >> 7) & 0x7F is 8,
        // giving 0x88; 0x44F & 0x7F is 0x4F, giving 0xCF.
        EXPECT_EQ(KSSmax(), 0x9B8088CFu);  // U+044F in internal form
        // No selection of the three reported anything.
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
    });
}

TEST(KssCharsets, AnUnknownLocaleSelectsTheBuiltInOneWithoutFontOrUnicodeFiles)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    // With the font and Unicode directories gone, the built-in locale must still be selectable.
    std::filesystem::remove_all(root.path("lib/locale"));
    std::filesystem::remove_all(root.path("lib/unicode"));
    in_child(root, [] {
        log_set_progname("kss_test", 0);
        init_user();  // registers the resource "locale"
        // The resource holds the unknown name before the selection, so the read-back below shows
        // that the selection rewrote it.
        ASSERT_EQ(al_setres_by_name("locale", "xx_YY", 0), 0);
        ASSERT_EQ(KSSsetlocale("xx_YY", kssroot::catch_message), 0);
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
        EXPECT_FALSE(kss_iso_locale());  // only the two ISO names set the flag
        EXPECT_EQ(kss_current_locale().name, "ISO-8859-1");
        EXPECT_EQ(KSSmax(), 247u);
        char value[32] = "";
        ASSERT_EQ(al_getres_by_name("locale", value, sizeof value), 1);
        // The fallback writes its own name, ISO-8859-1, back into the "locale" resource.
        EXPECT_STREQ(value, "ISO-8859-1");
        // A null name selects again, and this time the ISO flag is set.
        ASSERT_EQ(KSSsetlocale(nullptr, kssroot::catch_message), 0);
        EXPECT_TRUE(kss_iso_locale());
    });
}

// One locale line per case with what it must load.
struct LocaleLine {
    const char *line;
    const char *name;     // locale to look up, nullptr: none loaded
    uint32_t limits[8];   // internal limits expected
    // Expected flag bits, for example KSS_LOCALE_BIDI from the eleventh field.
    int flags;
    // Expected factors from fields twelve and thirteen; both default to 1, and are 0 in the error
    // cases, which load nothing.
    int internal_factor, db_factor;
    int error;            // the error reported, 0: none
};

TEST(KssLocaleList, FieldCountsDecideWhatIsRead)
{
    // The number of fields decides what is read. Two fields keep all eight default limits, six
    // replace the first four, and ten replace all eight. Empty fields keep their defaults, and ";"
    // separates fields as "," does. Errors 48 and 49 come from a bad internal or external factor,
    // 25 from an unknown set and 27 from too few fields.
    const LocaleLine cases[] = {
        {"two: LATIN1, C", "two", {1, 247, 32, 122, 1, 247, 32, 122}, 0, 1, 1, 0},
        {"six: LATIN1, C, 65, 90, 97, 122", "six", {65, 90, 97, 122, 1, 247, 32, 122}, 0, 1, 1, 0},
        {"ten: LATIN1; C; 2, 250, 33, 126, 3, 249, 34, 125", "ten", {2, 250, 33, 126, 3, 249, 34, 125}, 0, 1, 1, 0},
        {"eleven: LATIN1, C, , , , , , , , , 1", "eleven", {1, 247, 32, 122, 1, 247, 32, 122}, KSS_LOCALE_BIDI, 1, 1,
         0},
        {"thirteen: LATIN1, C, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 3", "thirteen", {1, 2, 3, 4, 5, 6, 7, 8}, 0, 2, 3, 0},
        // 0x80 is not in the set: the default takes its place.
        {"unconvertible: LATIN1, C, 128, 90", "unconvertible", {1, 247, 32, 122, 1, 247, 32, 122}, 0, 1, 1, 0},
        {"internal: LATIN1, C, 1, 2, 3, 4, 5, 6, 7, 8, 0, 5, 1", nullptr, {}, 0, 0, 0, 48},
        {"external: LATIN1, C, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0", nullptr, {}, 0, 0, 0, 49},
        {"noset: NOSUCH, C", nullptr, {}, 0, 0, 0, 25},
        {"few: LATIN1", nullptr, {}, 0, 0, 0, 27},
        // Not a decimal code: as if absent.
        {"letters: LATIN1, C, 1x, 90, 97, 122", "letters", {1, 90, 97, 122, 1, 247, 32, 122}, 0, 1, 1, 0},
    };
    for (const LocaleLine &c : cases) {
        SCOPED_TRACE(c.line);
        fixture::ProductRoot root;
        kssroot::lay_out_samples(root);
        // Comment lines (with "#" and "!") and a blank line come before the case. A good "after"
        // line follows it, so each case also shows whether reading went on past the case's line.
        root.write("lib/kss_locale6.1", std::string("# comment\n! comment\n\n") + c.line + "\nafter: LATIN1, C\n");
        in_child(root, [&] {
            // A bad line does not fail initialization: it returns 0 and reports through kss_errno
            // and exactly one message.
            ASSERT_EQ(KSSinitialize(kssroot::catch_message), 0);
            if (c.error != 0) {
                EXPECT_EQ(kss_errno, c.error);
                ASSERT_EQ(kssroot::messages().size(), 1u);
                // A bad factor stops the list; other bad lines are skipped.
                bool stops = c.error == 48 || c.error == 49;
                EXPECT_EQ(KSSfind_locale("after") == nullptr, stops);
                return;
            }
            EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
            const KssLocale *l = KSSfind_locale(c.name);
            ASSERT_NE(l, nullptr);
            for (int i = 0; i < KSS_LIMIT_COUNT; ++i)
                EXPECT_EQ(l->limits[i], c.limits[i]) << "limit " << i;
            EXPECT_EQ(l->flags, c.flags);
            EXPECT_EQ(l->internal_factor, c.internal_factor);
            EXPECT_EQ(l->db_factor, c.db_factor);
            // After any accepted line, reading continues to the next one.
            EXPECT_NE(KSSfind_locale("after"), nullptr);
        });
    }
}

TEST(KssLocaleList, ADuplicateIsSkippedAndTheDebugDumpShowsEachLocale)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    // Both lines define "one". The check below expects LATIN1, so the first definition is the one
    // kept.
    root.write("lib/kss_locale6.1", "one: LATIN1, C, 65, 90, 97, 122\none: CP1251, C\n");
    root.write("lib/locale/one", "iso8859-1 1\n");
    std::string err = in_child(root, [] {
        // The debug bit makes selection dump the loaded locales to the output that in_child
        // returns as err.
        DEBUG_LEVEL = KSS_DEBUG_BIT;
        ASSERT_EQ(KSSsetlocale("one", kssroot::catch_message), 0);
        EXPECT_EQ(KSSfind_locale("one")->charset_name, "LATIN1");
    });
    // " Database min.     : 0x41" is 65, the line's first limit. "already loaded." comes from the
    // duplicate line, and the last line is a bidi category range for the digits '0' to '9'.
    for (const char *line : {"KSSinitialize: no shared memory available\n",
                             "\tCharactersets and locales will be loaded in process memory\n",
                             "KSS locale         : one\n", "KSS characterset   : LATIN1\n",
                             "Multi byte strings (kss):\n", " Database min.     : 0x41\n", " BIDI              : 0\n",
                             "-------------------------------------\n", "already loaded.\n",
                             "Current locale = one\n", "Bidicategory for default\n",
                             "From: 00000030 to: 00000039 cat=EN\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}

// A compiled file and what loading it must report.
struct BrokenFile {
    const char *what;
    const char *description;
    // Options for the generator: --mark damages the header, and --truncate cuts the written file
    // at the given byte count.
    const char *options;
    // kss_errno expected after KSSinitialize: 13 for the header, 24 for every other case here.
    int error;
    const char *text;
};

TEST(KssCharsets, BrokenFilesFailTheLoad)
{
    // Truncation at 1120 cuts after the second set, and truncation at 1090 cuts inside the
    // allocation data. Both fail as an unreadable file. The other cases are rules the loader
    // checks on sets and ranges: numbers 1-255 and unused, a valid length switch, no overlap
    // before or after conversion, and low ≤ high in ascending external order.
    const BrokenFile cases[] = {
        {"bad header", "set 1 A\nrange 1-2 1-2\n", "--mark 11", 13, "Bad header"},
        {"truncated after a set", "set 1 A\nrange 1-2 1-2\nset 2 B\nrange 1-2 1-2\n", "--truncate 1120", 24,
         "Can't open or read lib/kss_c6.1"},
        {"set number 300", "set 300 A\nrange 1-2 1-2\n", "", 24, "300 : bad set number; must be between 0 and 255"},
        {"set number 0", "set 0 A\nrange 1-2 1-2\n", "", 24, "Set number 0 is reserved"},
        {"duplicate set", "set 1 A\nrange 1-2 1-2\nset 1 B\nrange 1-2 1-2\n", "", 24, "set 1 already used by A"},
        {"external length 5", "set 1 A\nrange 1-2 1-2 len=5\n", "", 24, "Illegal switch value: 5"},
        {"overlapping ranges", "set 1 A\nrange 1-9 1-9\nrange 5-12 20-27\n", "", 24,
         "Range 0x1-0x9 overlaps 0x5-0xc"},
        {"overlap after conversion", "set 1 A\nrange 1-9 1-9\nrange 10-12 5-7\n", "", 24,
         "Range 0x1-0x9 overlaps 0x5-0x7 after conversion"},
        {"unsorted external order", "set 1 A\nrange 10-12 10-12\nrange 1-2 1-2\n", "", 24, "Bad range"},
        {"low above high", "set 1 A\nrange 9-1 9-1\n", "", 24, "Bad range"},
        {"allocation count beyond the file", "set 1 A\nrange 1-2 1-2\n", "--truncate 1090", 24,
         "Can't open or read"},
    };
    for (const BrokenFile &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::ProductRoot root;
        kssroot::compile_sets(root, c.description, c.options);
        in_child(root, [&] {
            EXPECT_EQ(KSSinitialize(kssroot::catch_message), -1);
            EXPECT_EQ(kss_errno, c.error);
            EXPECT_TRUE(reported(c.text)) << (kssroot::messages().empty() ? "" : kssroot::messages().back());
            // Nothing of a failed file stays loaded.
            EXPECT_EQ(kss_find_set("A"), -1);
            // Not even ISO-8859-1 can be selected after the failed load.
            EXPECT_EQ(KSSsetlocale("ISO-8859-1", kssroot::catch_message), -1);
        });
    }
    // A root with no compiled file at all; the message starts with the "(Unknown locale)" frame
    // because no locale is current yet.
    fixture::ProductRoot missing;
    in_child(missing, [] {
        EXPECT_EQ(KSSinitialize(kssroot::catch_message), -1);
        EXPECT_TRUE(reported("(Unknown locale) *** Error in KSSinitialize:\nCan't open or read lib/kss_c6.1\n"));
    });
}

// A locale whose selection must fail, with the fatal error it reports.
struct FatalSelection {
    const char *what;
    const char *locale_line;
    // Font file for lib/locale/loc; with nullptr it is left out, which gives error 33.
    const char *font_file;  // nullptr: none
    int error;
    const char *text;
};

TEST(KssLocaleSelection, FatalErrorsReturnMinusOne)
{
    const FatalSelection cases[] = {
        {"missing font file", "loc: LATIN1, C", nullptr, 33, "Can't open or read lib/locale/loc"},
        {"set beyond the fonts", "loc: TWOFONTS, C", "one 1\n", 36,
         "Set number 2 referenced in TWOFONTS not available in lib/locale/loc"},
        {"operating-system locale refused", "loc: LATIN1, xx_NOWHERE.none", "one 1\n", 26,
         "Can't set NLS locale 'xx_NOWHERE.none'"},
        {"empty set", "loc: EMPTY, C", "one 1\n", 50, "Characterset 'EMPTY' defined but empty (locale = 'loc')"},
    };
    for (const FatalSelection &c : cases) {
        SCOPED_TRACE(c.what);
        fixture::ProductRoot root;
        // Three sets for the cases. TWOFONTS has a range on font 2, which the one-line font file
        // "one 1" does not provide. EMPTY has no ranges, which gives error 50.
        kssroot::compile_sets(root, "set 1 LATIN1\nrange 1-0x7F 1-0x7F\n"
                                    "set 2 TWOFONTS\nrange 1-0x7F 1-0x7F\nrange 0xA0-0xFF 0xA0-0xFF font=2\n"
                                    "set 3 EMPTY\n");
        root.write("lib/kss_locale6.1", std::string(c.locale_line) + "\n");
        if (c.font_file != nullptr)
            root.write("lib/locale/loc", c.font_file);
        in_child(root, [&] {
            std::vector<int> severities;
            // The callback is a captureless lambda, so it cannot capture severities; a static
            // pointer carries the vector into it instead.
            static std::vector<int> *seen;
            seen = &severities;
            EXPECT_EQ(KSSsetlocale("loc", [](int severity, const char *message) {
                          seen->push_back(severity);
                          kssroot::messages().push_back(message);
                      }),
                      -1);
            EXPECT_EQ(kss_errno, c.error);
            EXPECT_TRUE(reported(c.text)) << (kssroot::messages().empty() ? "" : kssroot::messages().back());
            ASSERT_FALSE(severities.empty());
            // Other messages may come first, but the last one has to be fatal.
            EXPECT_EQ(severities.back(), KSS_FATAL);
        });
    }
}

TEST(KssLocaleSelection, FontFileLinesAndUnicodeTableFaults)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    root.write("lib/locale/ru_RU.CP1251", "# fonts\n\nmicrosoft-cp1251 1\nbroken\niso8859-8-hebrew 2\n");
    // A short native table and a missing Unicode one.
    std::string n2u = fixture::read_file(root.path("lib/unicode/CP1251.N2U"));
    // Two bytes per entry: 0xC1 entries are kept, so 0xC0 is the last native code with a Unicode
    // value.
    root.write("lib/unicode/CP1251.N2U", n2u.substr(0, 0xC1 * 2));
    std::filesystem::remove(root.path("lib/unicode/CP1251.U2N"));
    std::string err = in_child(root, [] {
        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        EXPECT_TRUE(reported("Error at line 4 of lib/locale/ru_RU.CP1251"));
        EXPECT_TRUE(reported("Can't open or read lib/unicode/CP1251.U2N"));
        const auto &fonts = kss_current_locale().fonts;
        ASSERT_EQ(fonts.size(), 2u);
        // The first font gets bidi -1, and the Hebrew font gets 1 with a count of 2.
        EXPECT_EQ(fonts[0].bidi, -1);
        EXPECT_EQ(fonts[1].bidi, 1);
        EXPECT_EQ(fonts[1].count, 2);
        // As far as it was read: A (0xC0) is there, B (0xC1) is not.
        EXPECT_EQ(kss_native_to_unicode()[0xC0], 0x410);
        EXPECT_EQ(kss_native_to_unicode()[0xC1], 0);
        // Without the U2N file, the reverse table stays all zero.
        EXPECT_EQ(kss_unicode_to_native()[0x410], 0);
    });
    EXPECT_NE(err.find("UNI: Unable to read mapping table. \n"), std::string::npos) << err;

    // The variables name other tables.
    fixture::ProductRoot named;
    kssroot::lay_out_samples(named);
    std::string latin = named.path("lib/unicode/LATIN1.U2N");
    in_child(named, [&] {
        // UNI_2_NAT names the Unicode-to-native file. With the Latin 1 table, é maps to 0xE9 and
        // Cyrillic A to nothing, while the native-to-Unicode table is still CP1251's.
        setenv("UNI_2_NAT", latin.c_str(), 1);
        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        EXPECT_EQ(kss_unicode_to_native()[0xE9], 0xE9);
        EXPECT_EQ(kss_unicode_to_native()[0x410], 0);
        EXPECT_EQ(kss_native_to_unicode()[0xC0], 0x410);
    });
}

// Python's codec as the oracle: each byte the codec decodes, with the
// Unicode code point, "byte code" per line.
std::vector<std::pair<int, int>> codec_table(const char *codec)
{
    // The script uses only single quotes, so it can be passed to python3 inside double quotes on
    // the shell command line.
    std::string script = std::string("import sys\nfor b in range(1, 256):\n"
                                     "    try: u = ord(bytes([b]).decode('") +
                         codec + "'))\n    except UnicodeDecodeError: continue\n    print(b, u)\n";
    std::vector<std::pair<int, int>> table;
    FILE *out = popen(("python3 -c \"" + script + "\"").c_str(), "r");
    int b, u;
    // If popen fails, the table comes back empty; callers guard against that by checking its size.
    while (out != nullptr && std::fscanf(out, "%d %d", &b, &u) == 2)
        table.emplace_back(b, u);
    if (out != nullptr)
        pclose(out);
    return table;
}

// Code points 1-0x7F and 0xA0-0xFF are single bytes. All others, including 0 and 0x80-0x9F, become
// 0x9B followed by three seven-bit groups, each plus 0x80. For example, U+0416 gives 0x80, 0x88
// (0x416 >> 7 is 8) and 0x96 (0x416 & 0x7F is 0x16), so 0x9B808896.
KssChar internal_of(int u)
{
    if ((u >= 1 && u <= 0x7F) || (u >= 0xA0 && u <= 0xFF))
        return KssChar(u);
    return 0x9B000000u | (0x80u + (u >> 14)) << 16 | (0x80u + ((u >> 7) & 0x7F)) << 8 | (0x80u + (u & 0x7F));
}

TEST(KssConversions, SingleByteSetAgainstThePythonCodec)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    in_child(root, [] {
        ASSERT_EQ(KSSsetlocale("ru_RU.CP1251", kssroot::catch_message), 0);
        auto table = codec_table("cp1251");
        ASSERT_GT(table.size(), 200u);
        int checked = 0;
        for (auto [byte, u] : table) {
            // The C1 controls are left out of the comparison.
            if (u >= 0x80 && u <= 0x9F)
                continue;
            KssChar c = KSSextwc2tsswc(uint32_t(byte));
            EXPECT_EQ(c, internal_of(u)) << "byte " << byte;
            EXPECT_EQ(KSStsswc2extwc(c), uint32_t(byte)) << "byte " << byte;
            ++checked;
        }
        EXPECT_GT(checked, 200);
        EXPECT_TRUE(kssroot::messages().empty()) << kssroot::messages().front();
        // 0x98 is no character of the code page.
        EXPECT_EQ(KSSextwc2tsswc(0x98), 0u);
        EXPECT_EQ(kss_errno, 29);
    });
}

TEST(KssConversions, MethodsOneToFourAndExpressions)
{
    fixture::ProductRoot root;
    // Each range uses the method number given in in=/out=. Out values such as 0xFFFFFFF0 are -0x10
    // in 32-bit arithmetic.
    kssroot::compile_sets(root, "set 1 M\n"
                                "range 0x10-0x1F 0x100-0x10F base=0x100 in=1:0x10 out=1:0xFFFFFFF0\n"
                                "range 0x20-0x2F 0x200-0x20F base=0x1E0 in=2:0x20 out=2:0xFFFFFFE0\n"
                                "range 0x30-0x3F 0x300-0x30F base=0x300 in=3:0x0F out=3:0xFF\n"
                                "range 0x40-0x4F 0x450-0x45F base=0x400 in=4:0x50 out=4:0x40\n"
                                "range 0x50-0x5F 0x500-0x50F base=0x500 in=5:0 out=5:0 "
                                "inexpr=$$ - 80 outexpr=$$ + 80\n");
    root.write("lib/kss_locale6.1", "m: M, C\n");
    root.write("lib/locale/m", "one 1\n");
    in_child(root, [] {
        ASSERT_EQ(KSSsetlocale("m", kssroot::catch_message), 0);
        struct {
            uint32_t x;
            KssChar in;
            uint32_t intrinsic;
        } cases[] = {
            {0x13, 0x13 + 0x100 - 0x10, 0x13 - 0x10},   // method 1
            {0x25, 0x25 + 0x20 + 0x1E0, 0x25 + 0x20},   // method 2
            {0x3A, (0x3A & 0x0F) + 0x300, 0x3A & 0x0F}, // method 3
            {0x42, (0x42 | 0x50) + 0x400, 0x42 | 0x50}, // method 4
            {0x57, 0x57 - 80 + 0x500, 0x57 - 80},       // method 5
        };
        for (auto &c : cases) {
            const KssAllocation *a = kss_find_in_range(c.x);
            ASSERT_NE(a, nullptr) << c.x;
            EXPECT_EQ(calc_in(*a, c.x), c.in) << c.x;
            EXPECT_EQ(calc_ext_intrinsic(*a, c.x), c.intrinsic) << c.x;
        }
        // The ways out: y - b - q, y + q - b, (y - b) AND q, (y - b) OR q,
        // expression(y - b).
        EXPECT_EQ(KSStsswc2extwc(0x103), 0x103u - 0x100 + 0x10);
        // 0x205 - 0x1E0 + 0xFFFFFFE0 wraps to 5; this is not the inverse of the in value 0x225 of
        // 0x25.
        EXPECT_EQ(KSStsswc2extwc(0x205), 0x205u - 0x20 - 0x1E0);
        EXPECT_EQ(KSStsswc2extwc(0x30A), (0x30Au - 0x300) & 0xFF);
        EXPECT_EQ(KSStsswc2extwc(0x452), (0x452u - 0x400) | 0x40);
        EXPECT_EQ(KSStsswc2extwc(0x507), 0x507u - 0x500 + 80);
        // 0xFF lies below the first internal range, at 0x100, and 0x60 above the last external
        // one, which ends at 0x5F.
        EXPECT_EQ(kss_find_out_range(0x0FF), nullptr);
        EXPECT_EQ(kss_find_in_range(0x60), nullptr);
    });
}

TEST(KssConversions, UtfEightAgainstThePythonCodec)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    // Latin 1, Cyrillic (two bytes by lead byte), CJK and the euro sign
    // (three bytes, by expression).
    const std::string text = "Aé Ж ф € 中文 ÿ";
    std::string internal = kssroot::internal(text);
    in_child(root, [&] {
        ASSERT_EQ(KSSsetlocale("C.UTF-8", kssroot::catch_message), 0);
        char out[64];
        // The return value is the length of the external text in bytes.
        ASSERT_EQ(KSStssmbs2extmbs(out, sizeof out, internal.c_str()), int(text.size()));
        EXPECT_EQ(std::string(out), text);
        ASSERT_EQ(KSStssmbs_n2extmbs_n_id(out, internal.c_str(), internal.size(), sizeof out, 3), int(text.size()));
        EXPECT_EQ(std::string(out), text);
        // Back from each external code.
        EXPECT_EQ(KSSextwc2tsswc(0xE282AC), internal_of(0x20AC));
        EXPECT_EQ(KSSextwc2tsswc(0xD096), internal_of(0x416));
        EXPECT_EQ(KSSextwc2tsswc(0xC3A9), 0xE9u);
        KssCharInfo info;
        // 中 is E4 B8 AD in UTF-8, and its length class is 2.
        ASSERT_EQ(KSSextwc_charinfo(&info, 0xE4B8AD), 0);
        EXPECT_EQ(info.length_class, 2);
        // A lone 0xFF is no UTF-8 character. The call fails with -1, still sets intrinsic to a
        // blank, and reports exactly one message.
        EXPECT_EQ(KSSextwc_charinfo(&info, 0xFF), -1);
        EXPECT_EQ(info.intrinsic, uint32_t(' '));
        EXPECT_TRUE(kssroot::messages().size() == 1 && reported("Can't convert EXT character 0xff"));
    });
}

TEST(KssLocaleSelection, LogFrameNamesTheLocale)
{
    fixture::ProductRoot root;
    kssroot::lay_out_samples(root);
    in_child(root, [&] {
        log_set_progname("kss_test", LOG_FILE);
        ASSERT_EQ(KSSsetlocale("C.UTF-8", kssroot::catch_message), 0);
        // A percent sign inside a four-byte character of the format is the
        // character's, not a conversion.
        const char *format = "a message %d \x9B\x80\x25\x81 %s";
        log_mesg(__FILE__, __LINE__, "kss", LOG_FILE, format, 42, "end");
        std::string log = fixture::read_file(log_get_path());
        // The log frame carries the selected locale's name twice, joined by "/".
        EXPECT_NE(log.find("locale C.UTF-8/C.UTF-8\n"), std::string::npos) << log;
        EXPECT_NE(log.find("a message 42 \x9B\x80\x25\x81 end"), std::string::npos) << log;
    });
}

} // namespace
