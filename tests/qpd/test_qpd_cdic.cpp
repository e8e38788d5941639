// Tests of the column operations on hand-built dictionary records: column
// and key comparison by type, writing values from text and reading them
// back, key extraction and filling with composites, column lists, and the
// translation of enumeration and set values.
#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "dd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Messages caught by the log hook for the tests in this file. catch_messages empties it and
// installs the hook.
std::vector<std::string> caught;

void catch_messages()
{
    caught.clear();
    // The hook replaces any earlier one. The lambda captures nothing, so it can be passed where a
    // plain function pointer is expected.
    log_set_log_hook([](const char *text) { caught.emplace_back(text); });
}

// Matches on a part of a message, so a check can name only the words that matter.
bool logged(const std::string &text)
{
    for (const std::string &m : caught)
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

// Builds a column for the tests. depth above 1 sets COL_ARRAY by itself. length is the byte count
// of all elements together, so make(DDT_LONG, 6, 8, 2) is two 4-byte longs. The name is copied
// with strcpy, so it must fit the name field.
DdColumn make(int type, int offset, int length, int depth = 1, uint8_t flags = 0, const char *name = "xyabc400.col")
{
    DdColumn c{};
    c.type = uint8_t(type);
    c.offset = uint16_t(offset);
    c.length = uint16_t(length);
    c.depth = uint8_t(depth);
    c.flags = uint8_t(flags | (depth > 1 ? COL_ARRAY : 0));
    std::strcpy(c.name, name);
    return c;
}

using Bytes = std::vector<unsigned char>;

// ---- Comparison -----------------------------------------------------------------------------

TEST(CompareColumn, OrdersEachTypeAsStored)
{
    struct Case {
        int type;
        int length;
        Bytes a, b;
        int expected;
    } cases[] = {
        {DDT_SHORT, 2, {0xff, 0xff}, {0x00, 0x01}, -1},  // signed
        {DDT_BYTE, 1, {0xff}, {0x01}, 1},                // unsigned
        {DDT_ENUM, 1, {0x02}, {0x02}, 0},
        {DDT_LONG, 4, {0x80, 0, 0, 0}, {0, 0, 0, 1}, -1},
        {DDT_SET, 4, {0, 0, 1, 0}, {0, 0, 0, 0xff}, 1},
        {DDT_INT_U, 4, {0, 0, 0, 2}, {0, 0, 0, 2}, 0},
        {DDT_FLOAT, 4, {0, 0, 0xc0, 0x3f}, {0, 0, 0x20, 0x40}, -1},        // 1.5 < 2.5
        {DDT_DOUBLE, 8, {0, 0, 0, 0, 0, 0, 0x04, 0x40}, {0, 0, 0, 0, 0, 0, 0xf8, 0xbf}, 1},  // 2.5 > -1.5
        {DDT_STRING, 3, {'a', 'b', 'c'}, {'a', 'b', 'd'}, -1},
        {DDT_MSTRING, 3, {'a', 'b', 'c'}, {'a', 'b', 'c'}, 0},
    };
    // Each column is placed at offset 1. The two prefix bytes differ (0x55 and 0x66), so any
    // result other than the expected one would show bytes before the offset being read.
    for (const Case &c : cases) {
        DdColumn column = make(c.type, 1, c.length);
        Bytes a = c.a, b = c.b;
        a.insert(a.begin(), 0x55);
        b.insert(b.begin(), 0x66);  // bytes before the offset do not count
        EXPECT_EQ(compare_column(a.data(), b.data(), &column), c.expected) << "type " << c.type;
    }
}

TEST(CompareColumn, ArraysCompositesAndUnknownTypes)
{
    // Numeric arrays: the first element decides.
    DdColumn array = make(DDT_SHORT, 0, 4, 2);
    const unsigned char a[] = {0, 1, 0, 9};
    const unsigned char b[] = {0, 1, 0, 3};
    EXPECT_EQ(compare_column(a, b, &array), 0);

    DdColumn first = make(DDT_BYTE, 0, 1);
    DdColumn second = make(DDT_BYTE, 1, 1);
    DdColumn *children[] = {&second, &first, nullptr};
    DdColumn composite = make(DDT_COMPOSITE, 1, 2);
    composite.children = children;
    const unsigned char x[] = {1, 5};
    const unsigned char y[] = {2, 5};
    EXPECT_EQ(compare_column(x, y, &composite), -1);  // second equal, first decides

    catch_messages();
    // Type 0 is not known to compare_column: it returns 0 and logs a message with the column name.
    DdColumn odd = make(0, 0, 1, 1, 0, "xyabc400.odd");
    EXPECT_EQ(compare_column(x, y, &odd), 0);
    EXPECT_TRUE(logged("Unknown type in compare_column xyabc400.odd : 00"));
}

// ---- Values from and to text ---------------------------------------------------------------------

TEST(FillDefault, WritesEachTypeAndReadsItBack)
{
    // The cases also show narrowing and filling. "257" into a byte keeps 1. "2,5" is read as 2.5.
    // "abcd" into two 3-byte string elements fills each with "abc", and only the first element is
    // read back. "1" into a 3-element long array sets every element.
    struct Case {
        int type;
        int length;
        int depth;
        const char *text;
        Bytes bytes;
        const char *back;
    } cases[] = {
        {DDT_LONG, 4, 1, "12", {0, 0, 0, 0x0c}, "12"},
        {DDT_LONG, 4, 1, "", {0, 0, 0, 0}, "0"},
        {DDT_INT_V, 4, 1, "-1", {0xff, 0xff, 0xff, 0xff}, "-1"},
        {DDT_SHORT, 2, 1, "-2", {0xff, 0xfe}, "-2"},
        {DDT_BYTE, 1, 1, "257", {0x01}, "1"},
        {DDT_ENUM, 1, 1, "200", {200}, "200"},
        {DDT_FLOAT, 4, 1, "1.5", {0, 0, 0xc0, 0x3f}, "1.500000"},
        {DDT_DOUBLE, 8, 1, "2,5", {0, 0, 0, 0, 0, 0, 0x04, 0x40}, "2.500000"},
        {DDT_STRING, 5, 1, "ab", {'a', 'b', ' ', ' ', ' '}, "ab   "},
        {DDT_STRING, 3, 1, "", {' ', ' ', ' '}, "   "},
        {DDT_STRING, 6, 2, "abcd", {'a', 'b', 'c', 'a', 'b', 'c'}, "abc"},
        {DDT_MSTRING, 4, 1, "toolong", {'t', 'o', 'o', 'l'}, "tool"},
        {DDT_LONG, 12, 3, "1", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "1"},
    };
    for (const Case &c : cases) {
        DdColumn column = make(c.type, 2, c.length, c.depth);
        // The column sits at offset 2 in a row of its length plus 4 bytes of 0xee, so any write
        // outside it shows in the guard bytes on either side.
        Bytes row(c.length + 4, 0xee);
        ASSERT_EQ(fill_default(&column, row.data(), c.text), 0) << c.text;
        Bytes expected = {0xee, 0xee};
        for (unsigned char byte : c.bytes)
            expected.push_back(byte);
        expected.push_back(0xee);  // nothing past the column
        expected.push_back(0xee);
        EXPECT_EQ(row, expected) << "type " << c.type << " '" << c.text << "'";
        char text[64];
        // The value is read back as text. Strings keep their padding, and floats print with six
        // decimals.
        EXPECT_STREQ(defa_domain(row.data(), &column, text, sizeof text), c.back) << c.text;
    }
}

TEST(FillDefault, TypesWithoutTextFormAreLoggedAndLeftAlone)
{
    catch_messages();
    Bytes row(8, 0xee);
    // DDT_INT_8 has no text form: fill_default returns -1 and logs. The check after the second
    // call shows the row was left untouched.
    DdColumn eight = make(DDT_INT_8, 0, 4);
    EXPECT_EQ(fill_default(&eight, row.data(), "5"), -1);
    EXPECT_TRUE(logged("(2) unknown type in fill_default 010"));
    DdColumn array = make(0, 0, 4, 2);
    EXPECT_EQ(fill_default(&array, row.data(), "5"), -1);
    EXPECT_TRUE(logged("(1) unknown type in fill_default 00"));
    EXPECT_EQ(row, Bytes(8, 0xee));

    // text starts as "x", so the empty result shows defa_domain cleared it for an unknown type.
    char text[16] = "x";
    DdColumn bad = make(15, 0, 1);
    EXPECT_STREQ(defa_domain(row.data(), &bad, text, sizeof text), "");
    EXPECT_TRUE(logged("unknown type in defa domain 017"));
    DdColumn composite = make(DDT_COMPOSITE, 0, 2);
    // caught is emptied first, so the check that follows sees only this call: a composite gives an
    // empty text with no message.
    caught.clear();
    EXPECT_STREQ(defa_domain(row.data(), &composite, text, sizeof text), "");
    EXPECT_TRUE(caught.empty());
}

// ---- Keys ------------------------------------------------------------------------------------------

class Keys : public testing::Test {
protected:
    // Row: code (short) at 4, name (string 3) at 0, amount (long array of
    // two) at 6, hidden (not stored) at 14; pair is the composite of name
    // and code in that order.
    DdColumn name = make(DDT_STRING, 0, 3, 1, COL_IN_COMPOSITE);
    DdColumn code = make(DDT_SHORT, 4, 2, 1, COL_IN_COMPOSITE);
    DdColumn amount = make(DDT_LONG, 6, 8, 2);
    DdColumn hidden = make(DDT_SHORT, 14, 2, 1, COL_NOT_STORED);
    DdColumn *pair_children[3] = {&name, &code, nullptr};
    DdColumn pair = make(DDT_COMPOSITE, 0, 5);
    DdColumn *key1[3] = {&code, &name, nullptr};
    DdColumn *key2[4] = {&pair, &amount, &hidden, nullptr};
    DdIndex index1{key1, 1, 1, 0, 0};
    DdIndex index2{key2, 2, 1, 1, 0};

    // make leaves children unset, so the composite gets its list here.
    void SetUp() override { pair.children = pair_children; }

    // 16 bytes: the 3 name bytes at 0, code high byte first at 4 and 5, the low byte of each long
    // at 9 and 13, and 0x77 in the hidden column's second byte at 15.
    Bytes row(int code_value, const char *text, int first, int second) const
    {
        Bytes r(16, 0);
        std::memcpy(r.data(), text, 3);
        r[4] = uint8_t(code_value >> 8);
        r[5] = uint8_t(code_value);
        r[9] = uint8_t(first);
        r[13] = uint8_t(second);
        r[15] = 0x77;
        return r;
    }
};

TEST_F(Keys, ExtractionCopiesPlainColumnsInKeyOrder)
{
    Bytes r = row(5, "ab ", 1, 2);
    unsigned char key[32];
    // index1 is code then name, so the key is 2 + 3 = 5 bytes in key order, not row order: {0, 5,
    // 'a', 'b', ' '}.
    unsigned char *end = vdb_extract_key(key, r.data(), &index1);
    ASSERT_EQ(end - key, 5);
    EXPECT_EQ(Bytes(key, end), (Bytes{0, 5, 'a', 'b', ' '}));

    // index2 is pair (5 bytes, opened as name then code), amount (8) and hidden (2), so 15 bytes.
    // The unstored column is still copied, ending in 0, 0x77.
    end = vdb_extract_key(key, r.data(), &index2);
    ASSERT_EQ(end - key, 15);
    EXPECT_EQ(Bytes(key, end), (Bytes{'a', 'b', ' ', 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x77}));
    EXPECT_EQ(vdb_extract_n_cols(key, r.data(), key2, 1) - key, 5);

    Bytes back(16, 0);
    // Filling writes every key column back into its row place and returns the end of the key bytes
    // it used. These columns cover all 16 bytes, so the row comes back whole.
    EXPECT_EQ(vdb_fill_key(back.data(), key, &index2) - key, 15);
    EXPECT_EQ(back, r);
    Bytes partial(16, 0);
    // With only the first column (pair) filled, bytes 0 to 5 match the row, while the amount's low
    // byte at 9 stays 0.
    EXPECT_EQ(vdb_fill_n_cols(partial.data(), key, key2, 1) - key, 5);
    EXPECT_EQ(Bytes(partial.begin(), partial.begin() + 6), Bytes(r.begin(), r.begin() + 6));
    EXPECT_EQ(partial[9], 0);

    EXPECT_EQ(_vdb_key_size(key2), 15);
    // key2 holds code only inside pair, so the lookup looks into composites.
    EXPECT_TRUE(is_key_part(key2, &code));
    EXPECT_FALSE(is_key_part(key1, &amount));
}

TEST_F(Keys, ComparisonInRowsAndInKeyBuffers)
{
    struct Case {
        Bytes a, b;
        int in_rows;
    } cases[] = {
        {row(5, "ab ", 1, 2), row(5, "ab ", 1, 2), 0},
        {row(5, "ab ", 1, 2), row(6, "ab ", 1, 2), -1},
        {row(-1, "ab ", 1, 2), row(1, "aa ", 1, 2), 1},  // name decides within pair first
        {row(5, "ab ", 1, 9), row(5, "ab ", 1, 2), 0},   // second element of an array
        {row(5, "ab ", 3, 2), row(5, "ab ", 1, 2), 1},
    };
    // Each pair must compare the same in row form and after extraction into key buffers.
    for (const Case &c : cases) {
        EXPECT_EQ(vdb_compare_key_in_row(c.a.data(), c.b.data(), &index2), c.in_rows);
        unsigned char ka[32], kb[32];
        vdb_extract_key(ka, c.a.data(), &index2);
        vdb_extract_key(kb, c.b.data(), &index2);
        EXPECT_EQ(vdb_compare_key(ka, kb, &index2), c.in_rows);
    }
    // After an array the buffers go on at the next column, not inside it.
    DdColumn *tail[] = {&amount, &code, nullptr};
    Bytes a = row(5, "ab ", 1, 2), b = row(6, "ab ", 1, 2);
    unsigned char ka[32], kb[32];
    vdb_extract_cols(ka, a.data(), tail);
    vdb_extract_cols(kb, b.data(), tail);
    EXPECT_EQ(vdb_compare_cols(ka, kb, tail), -1);
}

TEST_F(Keys, ColumnListsOpenCompositesAndLeaveOutUnstoredColumns)
{
    DdColumn *out[8];
    // pair opens into name and code, hidden is left out as not stored, and the list ends with a
    // null entry that get_nr_columns counts up to.
    ASSERT_EQ(list_all_columns(out, key2), out);
    EXPECT_EQ(get_nr_columns(out), 3);
    EXPECT_EQ(out[0], &name);
    EXPECT_EQ(out[1], &code);
    EXPECT_EQ(out[2], &amount);

    // The list is allocated for the caller, which frees it with mal_free.
    DdColumn **own = list_column_columns(&pair, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(get_nr_columns(own), 2);
    EXPECT_EQ(own[0], &name);
    mal_free(own);

    DdColumn columns[] = {pair, amount, code, hidden, name};
    columns[0].children = pair_children;
    DdIndex indexes[] = {index1};
    DdTable table{};
    table.columns = columns;
    table.column_count = 5;
    table.indexes = indexes;
    table.index_count = 1;
    // Three of the five columns are left, ordered by offset: 0, 4, 6.
    ASSERT_EQ(sort_columns_by_offset(&table, out), out);
    ASSERT_EQ(get_nr_columns(out), 3);
    EXPECT_EQ(out[0]->offset, 0);
    EXPECT_EQ(out[1]->offset, 4);
    EXPECT_EQ(out[2]->offset, 6);
    // The table has one index, numbered 1, so index 2 gives nullptr.
    EXPECT_EQ(list_index_columns(&table, 2, out), nullptr);
    ASSERT_NE(list_index_columns(&table, 1, out), nullptr);
    EXPECT_EQ(out[0], &code);
    // The largest key is index1's code and name, 2 + 3 = 5 bytes.
    EXPECT_EQ(vdb_max_key_size_of_table(&table), 5);
    EXPECT_EQ(get_nr_columns(nullptr), 0);
}

// ---- Enumerations and sets ---------------------------------------------------------------------

class Enums : public testing::Test {
protected:
    DdEnumValue color_values[4] = {{(char *)"red", (char *)"Red", 1},
                                   {(char *)"green", (char *)"Green", 2},
                                   {(char *)"sky", (char *)"Blue sky", 5},
                                   {(char *)"navy", (char *)"Navy Blue", 9}};
    DdEnumLang color_lang{nullptr, color_values, 9, 4, 'E'};
    DdDomain color{};
    DdEnumValue set_values[3] = {{(char *)"a", (char *)"Alpha", 1},
                                 {(char *)"b", (char *)"Beta", 2},
                                 {(char *)"c", (char *)"Gamma", 4}};
    DdEnumLang set_lang{nullptr, set_values, 5, 3, 'E'};
    DdDomain flags{};

    // Sets up the two domains, sets the user language to E and starts catching messages before
    // each test.
    void SetUp() override
    {
        color.type = DDT_ENUM;
        color.enum_lang = &color_lang;
        std::strcpy(color.name, ".color");
        flags.type = DDT_SET;
        flags.enum_lang = &set_lang;
        user_info.language = 'E';
        catch_messages();
    }
};

TEST_F(Enums, TextsOfValues)
{
    char out[64];
    EXPECT_EQ(get_enum_descr(&color, 2, 'E', out, sizeof out), 1);
    EXPECT_STREQ(out, "Green");
    EXPECT_EQ(get_enum_descr(&color, 9, -1, out, sizeof out), 1);
    EXPECT_STREQ(out, "Navy Blue");
    EXPECT_EQ(get_enum_descr(&color, 3, 'E', out, sizeof out), 0);
    // 5 is 1 | 4, so the set prints Alpha and Gamma joined by '/'. 8 has no defined bit and gives
    // 0. 0 gives an empty text with result 1.
    EXPECT_EQ(get_enum_descr(&flags, 5, 'E', out, sizeof out), 1);
    EXPECT_STREQ(out, "Alpha/Gamma");
    EXPECT_EQ(get_enum_descr(&flags, 8, 'E', out, sizeof out), 0);
    EXPECT_EQ(get_enum_descr(&flags, 0, 'E', out, sizeof out), 1);
    EXPECT_STREQ(out, "");

    // No text list exists for language X, so the result is 0 and the message names the domain.
    EXPECT_EQ(get_enum_descr(&color, 2, 'X', out, sizeof out), 0);
    EXPECT_TRUE(logged("Language X error in domain '.color'"));
    EXPECT_EQ(get_enum_def(&color, 'E'), &color_lang);
}

TEST_F(Enums, ValuesOfTexts)
{
    // Each text is tried against the value texts, exactly first and then as a prefix of any word.
    // An allowed string lists the permitted values as bytes: "\x09" leaves only Navy Blue for
    // "blue", and "\x01\x05" leaves nothing for "Gr". An empty allowed string limits nothing.
    struct Case {
        const char *text;
        const char *allowed;
        int32_t value;
    } cases[] = {
        {"Green", nullptr, 2},     {"green", nullptr, 2},  // exact, then ignoring case
        {"Gr", nullptr, 2},        {"Greenish", nullptr, 2},
        {"Blue", nullptr, 5},      // "Blue sky" begins with it before "Navy Blue" holds it
        {"sky", nullptr, 5},       {"blue", "\x09", 9},    // allowed values limit the candidates
        {"Gr", "\x01\x05", 0},     {"Purple", nullptr, 0},
        {"ue", nullptr, 0},        // inside a word does not count
        {"Gr", "", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get_enum_const(&color, c.text, c.allowed), c.value) << c.text;

    // A set text is split at '/' and each part is matched as a prefix, with the values or'd
    // together: Al is 1 and Ga is 4, giving 5. An unknown part such as Zeta adds nothing.
    EXPECT_EQ(get_enum_const(&flags, "Al/Ga", nullptr), 5);
    EXPECT_EQ(get_enum_const(&flags, "Beta/Zeta", nullptr), 2);
    // A keyword must match exactly, case included, so "Sky" gives 0.
    EXPECT_EQ(enum_keyw_const(&color, "sky"), 5);
    EXPECT_EQ(enum_keyw_const(&color, "Sky"), 0);
}

TEST_F(Enums, SmallestAndLargestValues)
{
    // min and max start at -1 so the checks show both were written.
    int32_t min = -1, max = -1;
    EXPECT_EQ(get_enum_minmax(&color, &min, &max), 0);
    EXPECT_EQ(min, 1);
    EXPECT_EQ(max, 9);
    // For a set the range runs from 0 up to all bits together: 1 | 2 | 4 = 7.
    EXPECT_EQ(get_enum_minmax(&flags, &min, &max), 0);
    EXPECT_EQ(min, 0);
    EXPECT_EQ(max, 7);
    DdDomain plain{};
    plain.type = DDT_LONG;
    // A domain that is neither enumeration nor set gives -1.
    EXPECT_EQ(get_enum_minmax(&plain, &min, &max), -1);
}

} // namespace
