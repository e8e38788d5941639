// Resources: conversion of text into every resource type, defaults and
// registration, environment overrides and exports, resource files with
// program-class lines and bad lines, run-time update commands, traces that
// must not show secrets, reserved slots, and the message table with its
// language text file.
//
// Registered resources and the program name live for the process, so every
// case that registers a table runs in a child process of its own.
#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "product_root_fixture.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using fixture::count_of;
using fixture::ProductRoot;
using fixture::read_file;
using fixture::run_child;

namespace {

std::string value_of(const char *name)
{
    char out[256];
    if (al_getres_by_name(name, out, sizeof out) != 1)
        return "<none>";
    return out;
}

// In a child: the product root entered and logging started for prog.
void start(const ProductRoot &root, const char *prog = "dpt")
{
    // The program name set here is the class compared with resource-file lines. LOG_FILE sends
    // messages to the file that log_text reads back.
    root.enter();
    log_set_progname(prog, LOG_FILE);
}

// ---- Pure conversions ------------------------------------------------------------

TEST(AsciiToLong, ReadsTheLeadingNumberAsStrtolDoes)
{
    // Inputs include overflow cases, where strtol clamps to LONG_MAX or LONG_MIN, along with
    // empty, sign-only and prefix-only texts. Every input is compared with strtol in base 10 (no
    // flag), 8 (RES_OCTAL) and 16 (RES_HEX).
    const char *inputs[] = {"0", "12", "-12", "+7", " \t42abc", "abc", "", "   -", "0x1f", "0X1F", "1f", "-0x10",
                            "017", "8", "9", "777", "ffff", "-ff", "0x", "12 34", "9223372036854775807",
                            "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                            "777777777777777777777777", "fffffffffffffffffff"};
    const struct {
        uint32_t flags;
        int base;
    } bases[] = {{0, 10}, {RES_OCTAL, 8}, {RES_HEX, 16}};
    for (const auto &b : bases)
        for (const char *text : inputs)
            EXPECT_EQ(ascii_to_long(text, b.flags), std::strtol(text, nullptr, b.base))
                << "'" << text << "' base " << b.base;
    // A leading 0 is fine in octal ("010" is 8) and "0x" in hex gives 31. In decimal "0x1f" stops
    // at the x and gives 0.
    EXPECT_EQ(ascii_to_long("010", RES_OCTAL), 8);
    EXPECT_EQ(ascii_to_long("0x1f", RES_HEX), 31);
    EXPECT_EQ(ascii_to_long("0x1f", 0), 0);
}

TEST(Escapes, DecodeEveryForm)
{
    // Decoding as the cases show: "\T" is a tab, "\s" and "\S" spaces, "^" plus a character its
    // control code ('[' gives 0x1b), "\0x" up to two hex digits, "\0" octal digits ("\065" is '5',
    // then "8" stays). Plain "\" takes decimal digits: "\654" wraps to 654 - 512 = 142, 0x8e. An
    // unknown escape drops the backslash. A 0x9b lead byte copies up to four bytes unchanged.
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"a\\nb", "a\nb"},       {"\\T", "\t"},          {"\\s\\S", "  "},        {"\\e", "\033"},
        {"\\b\\f\\r\\v", "\b\f\r\v"}, {"\\\\", "\\"},     {"\\^", "^"},            {"^A^[", "\x01\x1b"},
        {"^", "^"},              {"\\0x41", "A"},        {"\\0X4g", "\x04g"},     {"\\0101", "A"},
        {"\\0658", "58"},        {"\\65", "A"},          {"\\6543", "\x8e" "3"},        {"\\q", "q"},
        {"end\\", "end"},        {"plain", "plain"},
        // A four-byte KSS character passes unchanged, escapes inside it too.
        {"\x9b\\n^A", "\x9b\\n^A"}, {"x\x9b" "ab", "x\x9b" "ab"},
    };
    for (const auto &c : cases) {
        char out[64];
        // The return value is the length of the decoded text.
        size_t n = al_decode_escapes(out, sizeof out, c.text.c_str());
        EXPECT_EQ(std::string(out), c.decoded) << c.text;
        EXPECT_EQ(n, c.decoded.size()) << c.text;
    }
    char small[4];
    // A 4-byte buffer keeps "ab\t" and its terminator, but the return is still the full decoded
    // length: "ab\tcdef" is 7.
    EXPECT_EQ(al_decode_escapes(small, sizeof small, "ab\\tcdef"), 7u);
    EXPECT_STREQ(small, "ab\t");
}

TEST(Escapes, KssSequenceCutByTheEndOfTheTextStopsThere)
{
    // The text ends one byte after the lead byte; nothing past it is read
    // (the sanitizer build would see an overrun).
    std::vector<char> text = {'a', char(155), 'b', '\0'};
    // Copies the text into a block of exactly its own size, so any read past the terminator leaves
    // the allocation where a sanitizer sees it.
    char *heap = static_cast<char *>(std::malloc(text.size()));
    std::memcpy(heap, text.data(), text.size());
    char out[16];
    // 3 counts 'a', the lead byte and 'b'. The cut sequence stops at the terminator.
    EXPECT_EQ(al_decode_escapes(out, sizeof out, heap), 3u);
    EXPECT_EQ(std::string(out), std::string("a\x9b" "b"));
    std::free(heap);
}

TEST(ClassName, LowerCaseWithoutDotsAndStars)
{
    const struct {
        const char *name;
        const char *cls;
    } cases[] = {{"dpt", "dpt"}, {"DPT", "dpt"}, {"d.p*t", "dpt"}, {"a.b.c", "abc"}, {"*", ""}, {"", ""}};
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(cvt_class_name(out, c.name), c.cls) << c.name;
    }
    char text[] = "MiXeD";
    // res_tolower changes the text in place and returns it.
    EXPECT_STREQ(res_tolower(text), "mixed");
}

// ---- Setting and reading back -------------------------------------------------------

struct Values {
    char c;
    char esc;
    int16_t s;
    int32_t i;
    int32_t l;
    float f;
    double d;
    // Nine bytes hold eight characters and a terminator, which is why "abcdefghijk" reads back as
    // "abcdefgh".
    char text[9];
    char verb[9];
    char *str;
    int8_t b;
    int32_t oct;
    int32_t hex;
    uint8_t raw[4];
};

TEST(Resources, EveryTypeConvertsFromTextAndReadsBack)
{
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        static Values v{};
        // Static because the library keeps the table: al_findres_by_name later returns addresses
        // inside registered arrays.
        static AlResource table[] = {
            {"c", &v.c, RES_CHAR, 0, "q", nullptr, "", nullptr},
            {"esc", &v.esc, RES_CHAR, 0, nullptr, nullptr, "", nullptr},
            {"s", &v.s, RES_SHORT, 0, "-1", nullptr, "", nullptr},
            {"i", &v.i, RES_INT, 0, nullptr, nullptr, "", nullptr},
            {"l", &v.l, RES_LONG, 0, nullptr, nullptr, "", nullptr},
            {"f", &v.f, RES_FLOAT, 0, nullptr, nullptr, "", nullptr},
            {"d", &v.d, RES_DOUBLE, 0, nullptr, nullptr, "", nullptr},
            {"text", v.text, RES_TEXT, sizeof v.text, "default", nullptr, "", nullptr},
            {"verb", v.verb, RES_TEXT | RES_VERBATIM, sizeof v.verb, nullptr, nullptr, "", nullptr},
            {"str", &v.str, RES_STRING, 0, "first", nullptr, "", nullptr},
            {"b", &v.b, RES_BYTE, 0, nullptr, nullptr, "", nullptr},
            {"oct", &v.oct, RES_INT | RES_OCTAL, 0, nullptr, nullptr, "", nullptr},
            {"hex", &v.hex, RES_INT | RES_HEX, 0, nullptr, nullptr, "", nullptr},
            {"raw", v.raw, RES_HANDLER, 0, nullptr, nullptr, "", nullptr},
            {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
        };
        // Registering applies the defaults at once. Entries without a default keep their zero.
        ASSERT_EQ(al_add_resources(table), 0);
        EXPECT_EQ(v.c, 'q');
        EXPECT_EQ(v.s, -1);
        EXPECT_STREQ(v.text, "default");
        EXPECT_STREQ(v.str, "first");
        EXPECT_FALSE(table[0].flags & RES_CHANGED) << "a default is no change";

        // Per the cases, a char takes the first character, words such as "YES", "no", "true" and
        // "FALSE" read back as 1 or 0, and an int stops at the first non-digit. A float accepts a
        // comma as decimal point. RES_TEXT decodes escapes while RES_VERBATIM keeps them, and a
        // byte of 65 reads back as "A".
        const struct {
            const char *name;
            const char *text;
            const char *back;
        } cases[] = {
            {"c", "xyz", "x"},           {"c", "YES", "1"},           {"esc", "\\t", "\t"},
            {"s", "-12", "-12"},         {"s", "no", "0"},            {"i", "true", "1"},
            {"i", "FALSE", "0"},         {"i", " 42abc", "42"},       {"l", "-2147483648", "-2147483648"},
            {"f", "2,5", "2.500000"},    {"d", "1.25e2", "125.000000"}, {"text", "abcdefghijk", "abcdefgh"},
            {"text", "a\\tb", "a\tb"},   {"verb", "a\\tb", "a\\tb"},  {"str", "hello world", "hello world"},
            {"b", "65", "A"},           {"oct", "017", "15"},
            {"hex", "0x1f", "31"},       {"hex", "ff", "255"},
        };
        for (const auto &c : cases) {
            AlResource *res = al_findres_by_name(c.name, 0);
            ASSERT_NE(res, nullptr) << c.name;
            // Unlike a default, each successful set marks the entry RES_CHANGED.
            EXPECT_EQ(al_setres(res, c.text, 1), 0) << c.name;
            EXPECT_EQ(value_of(c.name), c.back) << c.name << " = " << c.text;
            EXPECT_TRUE(res->flags & RES_CHANGED) << c.name;
        }
        // 2.5 and 125 are exact in binary, so equality is safe here.
        EXPECT_EQ(v.f, 2.5f);
        EXPECT_EQ(v.d, 125.0);

        // A record of no known type is refused and logged.
        EXPECT_EQ(al_setres(al_findres_by_name("raw", 0), "1", 1), -1);
        // The refused entry also cannot be read back as text.
        EXPECT_EQ(value_of("raw"), "<none>");
        EXPECT_EQ(value_of("nosuch"), "<none>");
        EXPECT_EQ(count_of(root.log_text("dpt"), "Bad resource type for 'raw'"), 1);
    });
    EXPECT_TRUE(child.ok());
}

TEST(Resources, RegistrationSetsDefaultsOnceAndStopsAtFiveTables)
{
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        // Six tables, one more than the limit of five.
        static int32_t values[6];
        static AlResource tables[6][2];
        static char names[6][8];
        for (int t = 0; t < 6; ++t) {
            std::snprintf(names[t], sizeof names[t], "r%d", t);
            tables[t][0] = {names[t], &values[t], RES_INT, 0, "5", nullptr, "", nullptr};
            tables[t][1] = {};
        }
        for (int t = 0; t < 5; ++t)
            EXPECT_EQ(al_add_resources(tables[t]), 0);
        // A value changed after registration shows whether registering the same table again
        // reapplies its default.
        values[0] = 9;
        EXPECT_EQ(al_add_resources(tables[0]), 0);
        EXPECT_EQ(values[0], 9) << "a table registered again is left alone";
        // The sixth table is refused whole: its default is never applied and its name is not
        // found.
        EXPECT_EQ(al_add_resources(tables[5]), -1);
        EXPECT_EQ(values[5], 0);
        EXPECT_EQ(al_findres_by_name("r5", 0), nullptr);
        EXPECT_EQ(count_of(root.log_text("dpt"), "Can't add more resources. Limit is 5 arrays"), 1);
    });
    EXPECT_TRUE(child.ok());
}

TEST(Resources, EnvironmentOverridesAndExports)
{
    ProductRoot root;
    root.write("lib/defaults/envtest", "lang: 1\nshade: 9\nexported: new value\n");
    auto child = run_child([&] {
        start(root);
        // VSE_LANG is named in the table. SHADE comes from "shade" in upper case, because that
        // entry names no variable. EMPTYVAR is set but empty.
        setenv("VSE_LANG", "3", 1);
        setenv("SHADE", "5", 1);
        setenv("EMPTYVAR", "", 1);
        static char lang;
        static int32_t shade;
        static int32_t empty;
        static char exported[16];
        static AlResource table[] = {
            {"lang", &lang, RES_CHAR | RES_ENV, 0, "2", nullptr, "VSE_LANG", nullptr},
            {"shade", &shade, RES_INT | RES_ENV, 0, "1", nullptr, nullptr, nullptr},
            {"empty", &empty, RES_INT | RES_ENV, 0, "4", nullptr, "EMPTYVAR", nullptr},
            {"exported", exported, RES_TEXT | RES_EXPORT, sizeof exported, "dflt", nullptr, "EXPVAR", nullptr},
            {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
        };
        ASSERT_EQ(al_add_resources(table), 0);
        EXPECT_EQ(lang, '3');
        EXPECT_EQ(shade, 5) << "no variable name means the resource name in upper case";
        EXPECT_EQ(empty, 4) << "an empty variable does not override";
        // RES_EXPORT puts the value into the environment as EXPVAR, so a shell started afterwards
        // sees it. It is exported again when the file changes the value.
        EXPECT_EQ(fixture::command_line("echo \"$EXPVAR\""), "dflt");
        EXPECT_TRUE(table[3].flags & RES_EXPORTED);

        // The count is 3 although lang and shade keep their variable values. Lines overridden by
        // the environment still count.
        EXPECT_EQ(al_loadres("lib/defaults/envtest"), 3);
        EXPECT_EQ(lang, '3') << "the variable wins over the file";
        EXPECT_EQ(shade, 5);
        EXPECT_STREQ(exported, "new value");
        EXPECT_EQ(fixture::command_line("echo \"$EXPVAR\""), "new value");
    });
    EXPECT_TRUE(child.ok());
}

// ---- Resource files ---------------------------------------------------------------

struct FileValues {
    char x[32], y[32], z[32], title[32];
    int16_t compnr;
    int32_t width, height, depth;
    char language;
};

AlResource *file_table(FileValues &v)
{
    // Built once, on the first call, from that call's v. A later call in the same process would
    // get entries pointing into the first FileValues. Each child here calls it once.
    static AlResource table[] = {
        {"x", v.x, RES_TEXT, sizeof v.x, nullptr, nullptr, "", nullptr},
        {"y", v.y, RES_TEXT, sizeof v.y, nullptr, nullptr, "", nullptr},
        {"z", v.z, RES_TEXT, sizeof v.z, nullptr, nullptr, "", nullptr},
        {"title", v.title, RES_TEXT, sizeof v.title, nullptr, nullptr, "", nullptr},
        {"compnr", &v.compnr, RES_SHORT, 0, "0", nullptr, "", nullptr},
        {"width", &v.width, RES_INT, 0, nullptr, nullptr, "", nullptr},
        {"height", &v.height, RES_INT, 0, nullptr, nullptr, "", nullptr},
        {"depth", &v.depth, RES_INT, 0, nullptr, nullptr, "", nullptr},
        {"language", &v.language, RES_CHAR, 0, "2", nullptr, "", nullptr},
        {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

const char *const RES_FILE = "! comment\n"
                             "# comment\n"
                             "\n"
                             "   dpt.compnr: 12\n"
                             "xyz.compnr: 99\n"
                             "*width: 7\n"
                             ".height:  8\n"
                             "DPT*depth: 3\n"
                             "language:\n"
                             "language 2\n"
                             "unknownres: hello\n"
                             "  title :   some text  with trailing  \t\r\n";

TEST(ResourceFiles, ClassLinesBadLinesAndUndefinedResources)
{
    ProductRoot root;
    root.standard();
    root.write("lib/defaults/test_res", RES_FILE);
    auto child = run_child([&] {
        start(root, "dpt");
        static FileValues v{};
        ASSERT_EQ(al_add_resources(file_table(v)), 0);
        // Six lines apply: compnr, width, height, depth, unknownres and title. xyz.compnr and the
        // two bad lines do not.
        EXPECT_EQ(al_loadres("lib/defaults/test_res"), 6);
        EXPECT_EQ(v.compnr, 12) << "a line of another class is skipped";
        EXPECT_EQ(v.width, 7);
        EXPECT_EQ(v.height, 8);
        EXPECT_EQ(v.depth, 3) << "the class is compared in lower case";
        EXPECT_EQ(v.language, '2');
        EXPECT_STREQ(v.title, "some text  with trailing");
        // A name no table defines is still kept and can be read back.
        EXPECT_EQ(value_of("unknownres"), "hello");
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "Unexpected end of line at line 9 in file lib/defaults/test_res"), 1) << log;
        EXPECT_EQ(count_of(log, "Missing ':' at line 10 of lib/defaults/test_res"), 1) << log;

        // The shared class-line file, by a path of its own.
        EXPECT_EQ(al_loadres(("@" + root.path("lib/defaults/db_resource")).c_str()), 3);
        EXPECT_STREQ(v.x, "for dpt");
        EXPECT_STREQ(v.y, "for every program");
        EXPECT_STREQ(v.z, "also for every program");

        // A missing file is no error worth a message.
        size_t before = root.log_text("dpt").size();
        EXPECT_EQ(al_loadres("lib/defaults/nosuch"), -1);
        EXPECT_EQ(al_loadres(("@" + root.path("lib/defaults/nosuch")).c_str()), -1);
        EXPECT_EQ(root.log_text("dpt").size(), before);
    });
    EXPECT_TRUE(child.ok());

    auto other = run_child([&] {
        // "Other.prog" gives the class "otherprog". From test_res, dpt.compnr and DPT*depth no
        // longer apply, so 6 - 2 = 4 lines count.
        start(root, "Other.prog");
        static FileValues v{};
        ASSERT_EQ(al_add_resources(file_table(v)), 0);
        EXPECT_EQ(al_loadres("lib/defaults/db_resource"), 2);
        EXPECT_STREQ(v.x, "") << "'other.x' belongs to class otherprog";
        EXPECT_EQ(al_loadres("lib/defaults/test_res"), 4);
        EXPECT_EQ(v.compnr, 0);
        EXPECT_EQ(v.depth, 0);
    });
    EXPECT_TRUE(other.ok());
}

TEST(ResourceFiles, UnknownProgramNameRefusesToLoad)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        // Without a program name there is no class, and loading is refused with -1.
        root.enter();
        EXPECT_EQ(al_loadres("lib/defaults/db_resource"), -1);
    });
    EXPECT_TRUE(child.ok());
}

TEST(ResourceFiles, SpecifiedTableIsTheOnlyOneSearched)
{
    ProductRoot root;
    root.write("lib/defaults/two", "alpha: 1\nbeta: 2\n");
    auto child = run_child([&] {
        start(root);
        static int32_t alpha = 0, beta = 0;
        static AlResource a[] = {{"alpha", &alpha, RES_INT, 0, nullptr, nullptr, "", nullptr}, {}};
        static AlResource b[] = {{"beta", &beta, RES_INT, 0, nullptr, nullptr, "", nullptr}, {}};
        ASSERT_EQ(al_add_resources(a), 0);
        ASSERT_EQ(al_add_resources(b), 0);
        // Only table b is searched, so "alpha: 1" is counted as an undefined resource and never
        // reaches alpha.
        EXPECT_EQ(al_load_specified_res("lib/defaults/two", b), 2);
        EXPECT_EQ(beta, 2);
        EXPECT_EQ(alpha, 0) << "alpha was read as an undefined resource";
        // After the call the registered tables apply again, and a plain load sets alpha.
        EXPECT_EQ(al_findres_by_name("alpha", 0), &a[0]) << "registered tables come back afterwards";
        EXPECT_EQ(al_loadres("lib/defaults/two"), 2);
        EXPECT_EQ(alpha, 1);
    });
    EXPECT_TRUE(child.ok());
}

TEST(ResourceFiles, TraceMasksSecrets)
{
    ProductRoot root;
    root.write("lib/defaults/secret", "passwd: secret-word\npin: 4711\nwidth: 7\n");
    auto child = run_child([&] {
        start(root);
        std::string trace = root.base + "/trace";
        // Trace output goes to stderr, so it is sent to a file. DEBUG_LEVEL 0x800 is the level at
        // which the expected loading and setting lines appear.
        ASSERT_EQ(redirect_stderr_for_trace(trace.c_str(), "w"), 0);
        static char passwd[32], pin[8];
        static int32_t width;
        static AlResource table[] = {
            {"passwd", passwd, RES_TEXT | RES_VERBATIM, sizeof passwd, nullptr, nullptr, "", nullptr},
            {"pin", pin, RES_TEXT | RES_VERBATIM | RES_SECRET, sizeof pin, nullptr, nullptr, "", nullptr},
            {"width", &width, RES_INT, 0, nullptr, nullptr, "", nullptr},
            {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
        };
        ASSERT_EQ(al_add_resources(table), 0);
        DEBUG_LEVEL = 0x800;
        EXPECT_EQ(al_loadres("lib/defaults/secret"), 3);
        DEBUG_LEVEL = 0;
        // Null arguments restore stderr before the trace file is read.
        redirect_stderr_for_trace(nullptr, nullptr);
        EXPECT_STREQ(passwd, "secret-word");
        EXPECT_STREQ(pin, "4711");
        std::string text = read_file(trace);
        EXPECT_EQ(count_of(text, "Loading resource file lib/defaults/secret (class = dpt)\n"), 1) << text;
        // Both secrets show as eight stars whatever their length: passwd without RES_SECRET, pin
        // with it. width shows its value.
        EXPECT_EQ(count_of(text, "Setting resource 'passwd' to '********'\n"), 1) << text;
        EXPECT_EQ(count_of(text, "Setting resource 'pin' to '********'\n"), 1) << text;
        EXPECT_EQ(count_of(text, "Setting resource 'width' to '7'\n"), 1) << text;
        EXPECT_EQ(count_of(text, "secret-word"), 0) << text;
        EXPECT_EQ(count_of(text, "4711"), 0) << text;
    });
    EXPECT_TRUE(child.ok());
}

// ---- Run-time update commands -------------------------------------------------------

int changes;
// Mutable callbacks: returning 0 accepts a run-time change and counts it, -1 refuses it.
int count_change() { return ++changes, 0; }
int refuse_change() { return -1; }

TEST(UpdateCommands, OperatorsQuotesAndRefusals)
{
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        static int32_t flags, oct, fixed, hidden, failing;
        static char title[16], otext[8];
        // The RES_ENV variable name is the word the update commands use. fixed gets no callback
        // and hidden has no variable, so commands cannot change either.
        static AlResource table[] = {
            {"flags", &flags, RES_INT | RES_ENV, 0, "3", nullptr, "FLAGS", nullptr},
            {"oct", &oct, RES_INT | RES_OCTAL | RES_ENV, 0, "017", nullptr, "OCT", nullptr},
            {"title", title, RES_TEXT | RES_ENV, sizeof title, "none", nullptr, "TITLE", nullptr},
            {"fixed", &fixed, RES_INT | RES_ENV, 0, "1", nullptr, "FIXED", nullptr},
            {"hidden", &hidden, RES_INT, 0, "1", nullptr, nullptr, nullptr},
            {"failing", &failing, RES_INT | RES_ENV, 0, "1", nullptr, "FAILING", nullptr},
            {"otext", otext, RES_TEXT | RES_OCTAL | RES_ENV, sizeof otext, "a", nullptr, "OTEXT", nullptr},
            {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
        };
        ASSERT_EQ(al_add_resources(table), 0);
        for (const char *name : {"flags", "oct", "title", "hidden", "otext"})
            ASSERT_EQ(al_setres_mutfun(name, count_change), 0) << name;
        ASSERT_EQ(al_setres_mutfun("failing", refuse_change), 0);

        // "+" sets bits and "-" clears them: 3 | 4 is 7, and 7 with bit 1 cleared is 6. The
        // callback runs once per command word, so changes is 2.
        EXPECT_EQ(al_updreses_by_comstring("FLAGS+4 FLAGS-1", nullptr), 0);
        EXPECT_EQ(flags, 6);
        EXPECT_EQ(changes, 2);
        EXPECT_EQ(al_updreses_by_comstring("OCT+4", nullptr), 0);
        EXPECT_EQ(oct, 4) << "a bit word still at its default starts from 0";
        // "=" sets a value, read in octal for this entry: 010 is 8.
        EXPECT_EQ(al_updreses_by_comstring("OCT=010", nullptr), 0);
        EXPECT_EQ(oct, 8);
        // Quotes keep the spaces in a value. Blanks around the command are ignored.
        EXPECT_EQ(al_updreses_by_comstring("  TITLE='a b c'\t", nullptr), 0);
        EXPECT_STREQ(title, "a b c");
        EXPECT_EQ(al_updreses_by_comstring("FLAGS*9", nullptr), 0);
        EXPECT_EQ(flags, 6) << "another operator changes nothing";

        // Refused commands return -1, leave the value alone and log a warning, matched below.
        EXPECT_EQ(al_updreses_by_comstring("FIXED=5", nullptr), -1);
        EXPECT_EQ(fixed, 1);
        EXPECT_EQ(al_updreses_by_comstring("HIDDEN=5", nullptr), -1);
        EXPECT_EQ(hidden, 1) << "without RES_ENV no command reaches it";
        // "X=" lacks a value and "=5" a name. Each is logged and the call returns -1, yet the
        // following FLAGS=1 is applied.
        EXPECT_EQ(al_updreses_by_comstring("X= =5 FLAGS=1", nullptr), -1);
        EXPECT_EQ(flags, 1) << "the words after a bad one are applied";
        EXPECT_EQ(al_updreses_by_comstring("FAILING=2", nullptr), -1);
        // Bit operators are refused for text entries even with RES_OCTAL set.
        EXPECT_EQ(al_updreses_by_comstring("OTEXT+b", nullptr), -1);
        EXPECT_STREQ(otext, "a");

        static int32_t other_value;
        // This entry has RES_MUTABLE and no callback, and OTHER=7 still succeeds.
        static AlResource other[] = {{"other", &other_value, RES_INT | RES_ENV | RES_MUTABLE, 0, nullptr, nullptr,
                                      "OTHER", nullptr},
                                     {}};
        // A table passed as second argument is the only one searched, so FLAGS is not found.
        EXPECT_EQ(al_updreses_by_comstring("FLAGS=7", other), -1) << "only the table given is searched";
        EXPECT_EQ(flags, 1);
        EXPECT_EQ(al_updreses_by_comstring("OTHER=7", other), 0);
        EXPECT_EQ(other_value, 7);

        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "WARNING: Resource 'FIXED' cannot be changed at run time (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "WARNING: Resource 'HIDDEN' was not found (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "Command \"X=\" not correct. (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "Command \"=5\" not correct. (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "Command \"FAILING=2\" failed. (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "WARNING: No bitwise operators possible for otext (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "WARNING: Resource 'FLAGS' was not found (ignored)"), 1) << log;
    });
    EXPECT_TRUE(child.ok());
}

TEST(UpdateCommands, MutableFunctionReservedSlotsAndDump)
{
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        static int32_t width;
        static int32_t extra;
        // The RES_RESERVED entry has no name but does not end the table.
        static AlResource table[] = {
            {"width", &width, RES_INT, 0, "7", nullptr, "", nullptr},
            {nullptr, nullptr, RES_RESERVED, 0, nullptr, nullptr, nullptr, nullptr},
            {"after", &extra, RES_INT, 0, nullptr, nullptr, "", nullptr},
            {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
        };
        ASSERT_EQ(al_add_resources(table), 0);
        EXPECT_EQ(al_findres_by_name("after", 0), &table[2]) << "a reserved slot does not end the table";
        EXPECT_EQ(al_setres_mutfun("nosuch", count_change), -1);

        AlResource added = {"extra", &extra, RES_INT, 0, "42", nullptr, "", nullptr};
        // The reserved slot takes the new entry and its default 42 is applied. The same name a
        // second time is refused, and once no slot is left any other entry is refused too.
        EXPECT_EQ(al_addres_reserved(&added), 0);
        EXPECT_EQ(extra, 42);
        EXPECT_EQ(al_findres_by_name("extra", 0), &table[1]);
        EXPECT_EQ(al_addres_reserved(&added), -1);
        AlResource more = {"more", &extra, RES_INT, 0, nullptr, nullptr, "", nullptr};
        EXPECT_EQ(al_addres_reserved(&more), -1);
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "Resource 'nosuch' not found"), 1) << log;
        EXPECT_EQ(count_of(log, "Resource 'extra' already exists (ignored)"), 1) << log;
        EXPECT_EQ(count_of(log, "Resource 'more' could not be added (no reserved entries available)"), 1) << log;

        std::string trace = root.base + "/dump";
        ASSERT_EQ(redirect_stderr_for_trace(trace.c_str(), "w"), 0);
        al_dump_res();
        redirect_stderr_for_trace(nullptr, nullptr);
        // The dump lists entries in slot order as class.name padded to a column, a colon, then the
        // value. after was never set and shows nothing.
        EXPECT_EQ(read_file(trace), "dpt.width                    : 7\n"
                                    "dpt.extra                    : 42\n"
                                    "dpt.after                    : \n");
    });
    EXPECT_TRUE(child.ok());
}

// ---- Message table --------------------------------------------------------------------

TEST(Messages, LanguageFileReplacesTextsWithTheSameConversions)
{
    ProductRoot root;
    root.language_file();
    root.write("lib/text/al_msg.4", "# test language\n"
                                    "AL_RESNOTFND  Missing resource '%s'\\n\n"
                                    "AL_MAXRES Limit %s\n"
                                    "AL_NOSUCH text\n"
                                    "AL_UNEXEOL\n");
    auto child = run_child([&] {
        start(root);
        EXPECT_STREQ(AL_RESNOTFND, "Resource '%s' not found\n");
        std::vector<std::string> builtin;
        // Addresses of the message pointers, so the test can compare the pointer values before and
        // after each load.
        const char **all[] = {&AL_RESNOTFND, &AL_BADRESTYPE, &AL_MAXRES,  &AL_UNEXEOL,    &AL_VRCN,
                              &AL_MAXVRC,    &AL_CANTOPEN,   &AL_BADSETNO, &AL_DISCARD,   &AL_IDENTICAL,
                              &AL_OVERLAP,   &AL_UNEXPEOF,   &AL_EMPTYSTR, &AL_UNKENT};
        for (const char **text : all)
            builtin.push_back(*text);

        // The shipped sample replaces every text.
        EXPECT_EQ(init_al_messages('3'), 0);
        for (size_t i = 0; i < builtin.size(); ++i)
            EXPECT_NE(builtin[i], *all[i]) << builtin[i];
        EXPECT_STREQ(AL_RESNOTFND, "Ressource '%s' nicht gefunden\n");
        EXPECT_EQ(count_of(root.log_text("dpt"), "al_msg.3"), 0) << "no line of the sample is refused";

        EXPECT_EQ(init_al_messages(4), 0);
        EXPECT_STREQ(AL_RESNOTFND, "Missing resource '%s'\n");
        // Language 3 had replaced AL_MAXRES, so getting the built-in pointer back shows each load
        // starts from the built-in texts.
        EXPECT_EQ(AL_MAXRES, builtin[2]) << "other conversions than the built-in text are refused";
        EXPECT_EQ(AL_UNEXEOL, builtin[3]);
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "Unknown entry at line 3 in file lib/text/al_msg.4 (AL_MAXRES)"), 1) << log;
        EXPECT_EQ(count_of(log, "Unknown entry at line 4 in file lib/text/al_msg.4 (AL_NOSUCH)"), 1) << log;
        EXPECT_EQ(count_of(log, "Empty string at line 5 in file lib/text/al_msg.4"), 1) << log;

        // The file is read when the language changes, not again.
        root.write("lib/text/al_msg.4", "AL_RESNOTFND changed '%s'\n");
        // The same language again does not reread the file, so the changed line has no effect.
        EXPECT_EQ(init_al_messages('4'), 0);
        EXPECT_STREQ(AL_RESNOTFND, "Missing resource '%s'\n");

        // Language '2' returns -1, and every pointer is back at its built-in text.
        EXPECT_EQ(init_al_messages('2'), -1);
        for (size_t i = 0; i < builtin.size(); ++i)
            EXPECT_EQ(builtin[i], *all[i]);
    });
    EXPECT_TRUE(child.ok());
}

} // namespace
