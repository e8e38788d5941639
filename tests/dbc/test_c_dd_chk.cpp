// Domain checks and row printing over dictionary records built by hand:
// every error kind with its message, the order in which a string's checks
// run, arrays and composites, the multibyte variant, the domaincheck
// setting, and the printed form of each column type.
#include "dd_records.h"

#include "../common/stderr_capture.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc_dd_chk.h"
#include "dbc_print.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using ddrec::Domain;
using ddrec::Records;

namespace {

// A column with this flag turns a zero or blank value into a FILL error.
constexpr int MANDATORY = COL_F;

// One column check: the column's domain and flags, a value, and the error kind expected, where
// DOMA_OK means the check passes.
struct Case {
    const char *what;
    Domain domain;
    int flags;
    // One of the three is used, by the domain's type.
    int64_t integer;
    double real;
    const char *text;
    int kind;
};

// A zeroed buffer of the record's row length, so any column not written holds zero bytes.
std::vector<unsigned char> row_of(const Records &r) { return std::vector<unsigned char>(size_t(r.row_length()), 0); }

// Column checks run only while the user setting asks for them.
struct DomainChecks : ::testing::Test {
    void SetUp() override { user_info.domaincheck = 1; }
    // The setting goes back to off, so that other tests start without checks.
    void TearDown() override { user_info.domaincheck = 0; }
};

TEST_F(DomainChecks, EachKindOfValueMeetsItsConstraints)
{
    // The order of checks is fixed: range before digits, and forbidden before allowed characters.
    // A zero or blank optional value skips every other check. DIGV 4 refuses 10000 (five integer
    // digits) but passes 9999.99 and any negative value. DIGV above 15 behaves as 15, so 2e15
    // fails. A string's range sees the value at full width, "ab  ", so $$ = "ab" is false until
    // strip() is used.
    const Case cases[] = {
        {"mandatory short 0", {DDT_SHORT, 2}, MANDATORY, 0, 0, nullptr, DOMA_FILL},
        {"optional short 0 skips the range", {DDT_SHORT, 2, "$$ > 5"}, 0, 0, 0, nullptr, DOMA_OK},
        {"long inside its range", {DDT_LONG, 4, "$$ in [1,10]"}, 0, 7, 0, nullptr, DOMA_OK},
        {"long outside its range", {DDT_LONG, 4, "$$ in [1,10]"}, 0, 11, 0, nullptr, DOMA_RANG},
        {"negative byte read unsigned", {DDT_BYTE, 1, "$$ = 200"}, 0, 200, 0, nullptr, DOMA_OK},
        {"enumeration range", {DDT_ENUM, 1, "$$ < 3"}, MANDATORY, 4, 0, nullptr, DOMA_RANG},
        {"double DIGV 4 at 10000", {DDT_DOUBLE, 8, "", "", "", 0, 4}, 0, 0, 10000.0, nullptr, DOMA_DIGV},
        {"double DIGV 4 below", {DDT_DOUBLE, 8, "", "", "", 0, 4}, 0, 0, 9999.99, nullptr, DOMA_OK},
        {"negative never DIGV", {DDT_DOUBLE, 8, "", "", "", 0, 4}, 0, 0, -123456.0, nullptr, DOMA_OK},
        {"DIGV past 15 holds at 1e15", {DDT_DOUBLE, 8, "", "", "", 0, 40}, 0, 0, 2e15, nullptr, DOMA_DIGV},
        {"mandatory float 0", {DDT_FLOAT, 4}, MANDATORY, 0, 0.0, nullptr, DOMA_FILL},
        {"float range false", {DDT_FLOAT, 4, "$$ >= 0.5"}, 0, 0, 0.25, nullptr, DOMA_RANG},
        {"range before digits", {DDT_DOUBLE, 8, "$$ < 50", "", "", 0, 1}, 0, 0, 60.0, nullptr, DOMA_RANG},
        {"blank mandatory string", {DDT_STRING, 5}, MANDATORY, 0, 0, "", DOMA_FILL},
        {"blank optional string skips all", {DDT_STRING, 5, "len($$) > 3", "A"}, 0, 0, 0, "", DOMA_OK},
        {"allowed A B C with blanks", {DDT_STRING, 6, "", "ABC"}, 0, 0, 0, "AB  C", DOMA_OK},
        {"allowed A B C refuses D", {DDT_STRING, 6, "", "ABC"}, 0, 0, 0, "ABD", DOMA_LECH},
        {"forbidden character", {DDT_STRING, 6, "", "", "x"}, 0, 0, 0, "abxd", DOMA_ILCH},
        {"forbidden before allowed", {DDT_STRING, 6, "", "ab", "x"}, 0, 0, 0, "abx", DOMA_ILCH},
        {"upper-case domain", {DDT_STRING, 6, "", "", "", 'u'}, 0, 0, 0, "ABc", DOMA_CONV_U},
        {"upper-case Latin-1 lower letter", {DDT_STRING, 6, "", "", "", 'u'}, 0, 0, 0, "AB\xe9", DOMA_CONV_U},
        {"lower-case domain", {DDT_STRING, 6, "", "", "", 'l'}, 0, 0, 0, "abC", DOMA_CONV_L},
        {"lower-case domain passes", {DDT_STRING, 6, "", "", "", 'l'}, 0, 0, 0, "ab c1", DOMA_OK},
        {"string range on the value cut", {DDT_STRING, 4, "$$ = \"ab\""}, 0, 0, 0, "ab", DOMA_RANG},
        {"string range that holds", {DDT_STRING, 4, "strip($$) = \"ab\""}, 0, 0, 0, "ab", DOMA_OK},
        {"range before characters", {DDT_STRING, 4, "0", "", "z"}, 0, 0, 0, "z", DOMA_RANG},
    };
    for (const Case &c : cases) {
        Records r("ptdom001");
        DdColumn *col = r.add("f", c.domain, c.flags);
        std::vector<unsigned char> row = row_of(r);
        // The value is written with the writer that suits it: text for strings, reals for float
        // and double, integers for the rest.
        if (c.text != nullptr)
            ddrec::put_str(row, col, c.text);
        else if (c.domain.type == DDT_FLOAT || c.domain.type == DDT_DOUBLE)
            ddrec::put_real(row, col, c.real);
        else
            ddrec::put_int(row, col, c.integer);
        // The check returns 1 when the value passes and 0 when it fails. On failure the message
        // holds the name that vdb_dd_error_name gives for the kind.
        EXPECT_EQ(vdb_dd_check_column(col, row.data()), c.kind == DOMA_OK ? 1 : 0) << c.what;
        if (c.kind != DOMA_OK) {
            EXPECT_NE(std::string(vdb_dd_message()).find(vdb_dd_error_name(c.kind)), std::string::npos)
                << c.what << ": " << vdb_dd_message();
        }
    }
}

// A message reads table.column not according to KIND (value v). Doubles show six decimals, and
// strings show their quoted, blank-padded width, so "ABD" in five places becomes 'ABD  '.
TEST_F(DomainChecks, MessagesNameTheColumnTheKindAndTheValue)
{
    Records r("ptdom001");
    DdColumn *s = r.add("amount", {DDT_SHORT, 2}, MANDATORY);
    DdColumn *d = r.add("price", {DDT_DOUBLE, 8, "", "", "", 0, 4});
    DdColumn *t = r.add("code", {DDT_STRING, 5, "", "ABC"});
    std::vector<unsigned char> row = row_of(r);
    EXPECT_EQ(vdb_dd_check_column(s, row.data()), 0);
    EXPECT_STREQ(vdb_dd_message(), "ptdom001.amount not according to FILL (value 0)");
    ddrec::put_real(row, d, 10000.0);
    EXPECT_EQ(vdb_dd_check_column(d, row.data()), 0);
    EXPECT_STREQ(vdb_dd_message(), "ptdom001.price not according to DIGV (value 10000.000000)");
    ddrec::put_str(row, t, "ABD");
    EXPECT_EQ(vdb_dd_check_column(t, row.data()), 0);
    EXPECT_STREQ(vdb_dd_message(), "ptdom001.code not according to LECH (value 'ABD  ')");
}

TEST_F(DomainChecks, ArraysAndCompositesFailOnTheirFirstBadElement)
{
    Records r("ptdom002");
    // This is an array of three longs.
    DdColumn *a = r.add("list", {DDT_LONG, 4, "$$ < 100"}, 0, 3);
    DdColumn *k1 = r.add("k1", {DDT_SHORT, 2}, MANDATORY);
    DdColumn *k2 = r.add("k2", {DDT_STRING, 3, "", "", "", 'u'});
    DdColumn *key = r.composite("key", {k1, k2});
    std::vector<unsigned char> row = row_of(r);
    ddrec::put_int(row, a, 5, 0);
    ddrec::put_int(row, a, 500, 2);
    // Element 0 is 5, element 1 is still 0, and element 2 is 500. The message shows the value of
    // the failing element, 500.
    EXPECT_EQ(vdb_dd_check_column(a, row.data()), 0);
    EXPECT_STREQ(vdb_dd_message(), "ptdom002.list not according to RANG (value 500)");
    ddrec::put_int(row, a, 50, 2);
    EXPECT_EQ(vdb_dd_check_column(a, row.data()), 1);

    ddrec::put_int(row, k1, 3);
    ddrec::put_str(row, k2, "AbC");
    // A composite checks its parts, and the message names the failing part (k2) with its
    // conversion kind, CONV:u.
    EXPECT_EQ(vdb_dd_check_column(key, row.data()), 0);
    EXPECT_STREQ(vdb_dd_message(), "ptdom002.k2 not according to CONV:u (value 'AbC')");
    ddrec::put_str(row, k2, "ABC");
    EXPECT_EQ(vdb_dd_check_column(key, row.data()), 1);
}

TEST_F(DomainChecks, TheSettingDecidesForWholeRows)
{
    Records r("ptdom003");
    r.add("a", {DDT_SHORT, 2, "$$ > 1"});
    DdColumn *b = r.add("b", {DDT_STRING, 4}, MANDATORY);
    DdTable *table = r.table();
    std::vector<unsigned char> row = row_of(r);
    ddrec::put_str(row, b, "");

    // With the setting off, both checks pass. vdb_domain_check still names the first failing
    // column, b, because column a's 0 is optional and skips its range.
    user_info.domaincheck = 0;
    EXPECT_EQ(vdb_dd_check(table, row.data()), 1);
    EXPECT_EQ(vdb_dd_check_column(b, row.data()), 1);
    EXPECT_STREQ(vdb_domain_check(table, row.data()), "ptdom003.b");
    user_info.domaincheck = 1;
    // Logging goes to stderr so that stderr_during can capture the message a failed check writes.
    log_set_progname("test_c_dd_chk", LOG_STDERR);
    std::string err = stderrcap::stderr_during([&] { EXPECT_EQ(vdb_dd_check(table, row.data()), 0); });
    EXPECT_NE(err.find("ptdom003.b not according to FILL (value '    ')"), std::string::npos) << err;
    err = stderrcap::stderr_during([&] { EXPECT_EQ(vdb_dd_check_column(b, row.data()), 0); });
    EXPECT_NE(err.find("ptdom003.b not according to FILL (value '    ')"), std::string::npos) << err;
    ddrec::put_str(row, b, "x");
    EXPECT_EQ(vdb_dd_check(table, row.data()), 1);
    EXPECT_EQ(vdb_domain_check(table, row.data()), nullptr);
    user_info.domaincheck = 0;
}

// According to these results, a range counts for long but not for DDT_INT_T, and digits count for
// double but not for long. For strings, a conversion or a forbidden set counts, while a bare
// string has no constraints.
TEST_F(DomainChecks, ConstraintsPresentByType)
{
    Records r("ptdom004");
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("a", {DDT_LONG, 4})), 0);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("b", {DDT_LONG, 4, "$$ > 0"})), 1);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("c", {DDT_DOUBLE, 8, "", "", "", 0, 3})), 1);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("d", {DDT_LONG, 4, "", "", "", 0, 3})), 0);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("e", {DDT_STRING, 4, "", "", "", 'u'})), 1);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("f", {DDT_STRING, 4, "", "", "q"})), 1);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("g", {DDT_STRING, 4})), 0);
    EXPECT_EQ(vdb_dd_column_has_domain_constraints(r.add("h", {DDT_INT_T, 4, "$$ > 0"})), 0);
}

TEST_F(DomainChecks, MultibyteStringsCountWholeCharacters)
{
    // The internal form of U+0416 and U+0436 (Cyrillic capital and small zhe).
    const std::string big = "\x9b\x80\x88\x96", small = "\x9b\x80\x88\xb6";
    Records r("ptdom005");
    // The allowed set holds the four-byte character and "A".
    DdColumn *allowed = r.add("a", {DDT_MSTRING, 12, "", (big + "A").c_str()});
    DdColumn *forbidden = r.add("f", {DDT_MSTRING, 12, "", "", small.c_str()});
    std::vector<unsigned char> row = row_of(r);
    // Each four-byte sequence counts as one character, and the blank between them is accepted.
    ddrec::put_str(row, allowed, big + "A " + big);
    EXPECT_EQ(vdb_dd_check_column(allowed, row.data()), 1) << vdb_dd_message();
    ddrec::put_str(row, allowed, big + small);
    EXPECT_EQ(vdb_dd_check_column(allowed, row.data()), 0);
    EXPECT_NE(std::string(vdb_dd_message()).find("LECH"), std::string::npos);
    // The capital and small letters share their first three bytes, so this passes only because
    // whole characters are compared.
    ddrec::put_str(row, forbidden, "ab" + big);
    EXPECT_EQ(vdb_dd_check_column(forbidden, row.data()), 1) << vdb_dd_message();
    ddrec::put_str(row, forbidden, "ab" + small);
    EXPECT_EQ(vdb_dd_check_column(forbidden, row.data()), 0);
    EXPECT_NE(std::string(vdb_dd_message()).find("ILCH"), std::string::npos);
}

TEST(RowPrinting, EachTypeHasItsForm)
{
    Records r("ptprt001");
    DdColumn *b = r.add("b", {DDT_BYTE, 1});
    DdColumn *s = r.add("s", {DDT_SHORT, 2});
    DdColumn *l = r.add("l", {DDT_LONG, 4});
    DdColumn *f = r.add("f", {DDT_FLOAT, 4});
    DdColumn *d = r.add("d", {DDT_DOUBLE, 8});
    DdColumn *t = r.add("t", {DDT_STRING, 5});
    DdColumn *day = r.add("u", {DDT_INT_T, 4});
    DdColumn *arr = r.add("v", {DDT_SHORT, 2}, 0, 2);
    std::vector<unsigned char> row = row_of(r);
    ddrec::put_int(row, b, 200);
    ddrec::put_int(row, s, -2);
    ddrec::put_int(row, l, 70000);
    ddrec::put_real(row, f, 1.5);
    ddrec::put_real(row, d, -0.25);
    ddrec::put_str(row, t, "ab");
    ddrec::put_int(row, day, 0);
    ddrec::put_int(row, arr, 1, 0);
    ddrec::put_int(row, arr, 2, 1);
    DdTable *table = r.table();

    std::string printed = stderrcap::stderr_during([&] { print_row_from_table(table, row.data(), "Row:"); });
    // Each value is followed by a blank. Byte 200 prints unsigned, floats print six decimals,
    // strings print quoted at full width, the DDT_INT_T 0 prints as blanks, and the array prints
    // each element.
    EXPECT_EQ(printed, "Row: 200 -2 70000 1.500000 -0.250000 'ab   '          1 2 \n");

    std::string text;
    const unsigned char *at = row.data() + arr->offset;
    // Index 1 appends only the second element, but it moves the pointer past the whole array: two
    // shorts, so offset + 4.
    print_one_col_index(arr, &at, &text, 1);
    EXPECT_EQ(text, "2 ");
    EXPECT_EQ(at, row.data() + arr->offset + 4);
    // An element the column does not have prints nothing.
    at = row.data() + arr->offset;
    // Index 2 is past the column's two elements, so nothing is appended and the pointer stays
    // where it was.
    print_one_col_index(arr, &at, &text, 2);
    EXPECT_EQ(text, "2 ");
    EXPECT_EQ(at, row.data() + arr->offset);

    // The largest doubles print whole, with the blank after them.
    ddrec::put_real(row, d, 1e300);
    text.clear();
    at = row.data() + d->offset;
    _print_one_col(d, &at, &text);
    // 1e300 prints as 301 integer digits, then a point and six decimals (7 characters), then the
    // blank.
    EXPECT_EQ(text.size(), 301u + 7u + 1u);
    EXPECT_EQ(text.back(), ' ');
}

TEST(RowPrinting, ColumnListsTakeConsecutivePlacesAndCompositesTheirParts)
{
    Records r("ptprt002");
    DdColumn *k1 = r.add("k1", {DDT_SHORT, 2});
    DdColumn *k2 = r.add("k2", {DDT_STRING, 3});
    DdColumn *key = r.composite("key", {k1, k2});
    // A key buffer: the parts one after the other.
    const unsigned char key_bytes[] = {0x01, 0x02, 'x', 'y', ' '};
    DdColumn *list[] = {key, nullptr};
    std::string text;
    // The list ends at a null entry. A composite prints its parts from consecutive bytes, and the
    // bytes 0x01 0x02 read as 1 * 256 + 2 = 258.
    row_from_column(&text, list, key_bytes);
    EXPECT_EQ(text, "258 'xy ' ");
    std::string err = stderrcap::stderr_during([&] {
        const unsigned char *at = key_bytes;
        std::string none;
        // An index into a composite is refused: nothing is appended and a line goes to stderr.
        print_one_col_index(key, &at, &none, 0);
        EXPECT_EQ(none, "");
    });
    EXPECT_EQ(err, "Combined & Array not allowed\n");
}

} // namespace
