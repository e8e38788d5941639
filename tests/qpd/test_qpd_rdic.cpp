// Tests of the dictionary reader and its lookups over a real product root:
// domain lists with every tag, a table file with every record kind (column
// order, offsets, lengths, defaults, keys, groups, references both ways,
// audit ranges), DD modes with ".new" files, names that must not reach the
// file system, and reader errors down to every truncation of a valid file.
#include "dd_fixture.h"

#include "al_strm.h"
#include "dd.h"
#include "yy_expr.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ddtest::logged;
using ddtest::messages;
using ddtest::slots;

// Domain list with one record per type letter, a string domain carrying every tag, an enumeration
// with two languages and escapes, a set, and an enumeration whose first keyword has a byte spliced
// in between two raw literals; the text "end of the list" ends reading, so xy.after is never part
// of the list.
const std::string XY_DOMAINS = std::string(R"(D
:NAME:xy.byte
:TYPE:b
D
:NAME:xy.short
:TYPE:i
D
:NAME:xy.long
:TYPE:l
:DIVI:7
:PVAL:11
:DIGV:9
D
:NAME:xy.float
:TYPE:f
:DIGV:5
:DIGA:2
D
:NAME:xy.double
:TYPE:d
D
:NAME:xy.str5
:COMP:y
:TYPE:s
:CLEN:5
:COMP:x
:ATTR:q
:LABL:Label
:ILAB:Inline
:OUTP:Out
:IFMT:Fmt
:DMSK:Mask
:RANG:len($$) > 2
:RNUM:3
D
:NAME:xy.str3
:TYPE:s
:CLEN:3
D
:NAME:xy.s3000
:TYPE:s
:CLEN:3000
D
:NAME:xy.s66
:TYPE:s
:CLEN:66
D
:NAME:xy.s67
:TYPE:s
:CLEN:67
D
:NAME:xy.color
:TYPE:eDE
:BVAL:3
:001red~Rot~Red
:002green~Gr\~n~Gr\\een   
:005blue~Blau~Blue
D
:NAME:xy.flags
:TYPE:pE
:BSET:3
:001a~Alpha
:002b~Beta
:003c~Gamma
D
:NAME:xy.kss
:TYPE:eE
:BVAL:2
:007k)") + "\x9b~xy" + R"(~Text
:008abcdefghijklmnopqrstu~Text
D
:NAME:xy.zero
:TYPE:s
:CLEN:0
D
:NAME:xy.neg
:TYPE:s
:CLEN:-4
D
:NAME:xy.verylongdomainname
:TYPE:t
D
:NAME:xy.uu
:TYPE:u
D
:NAME:xy.vv
:TYPE:v
D
:NAME:xy.mm
:TYPE:m
D
:NAME:xy.cc
:TYPE:c
D
:NAME:xy.unk
:TYPE:z
end of the list
D
:NAME:xy.after
:TYPE:l
)";

// Minimal header for table files; the cases after it only need the records that follow.
const std::string HEADER = ":RELE:6.1\n:DESC:test table\n";

// Builds one column record; `more` is appended after the domain line, so extra tags such as
// defaults or depths follow NAME and DOMA.
std::string column(const std::string &name, const std::string &domain, const std::string &more = "")
{
    return "F\n:NAME:" + name + "\n:DOMA:" + domain + "\n" + more;
}

// Table file with every record kind: a stray D record, a default given before NAME, an array of
// depth 3, a composite "pair" of code and name referencing a table that is never written, a TEXT
// column with no domain, two indexes, two groups (one naming an unknown column), a referrer slot
// and an audit list.
const std::string XYABC400 =
    ":RELE:6.1\n:DESC:all tags\n:RTXU:upper text that is long\n:RTXD:down\n"
    "D\n:NAME:xy.ignored\n:TYPE:l\n" +
    column("xyabc400.fld000", "xy.long", ":DEFA:12\n") +
    "F\n:DEFA:99\n:NAME:xyabc400.name\n:DOMA:xy.str5\n:DEFA:ab\n" +
    column("xyabc400.arr", "xy.long", ":DEPT:3\n:DEFA:-2\n") +
    column("xyabc400.Refcntu", "xy.long") + column("xyabc400.Refcntd", "xy.long") +
    column("xyabc400.amount", "xy.double", ":DEFA:1.5\n:FLAG:\n") +
    column("xyabc400.virt", "xy.short", ":DBNS:\n") +
    column("xyabc400.code", "xy.short", ":DEFA:7\n") +
    "F\n:NAME:xyabc400.pair\n:COMP:" + slots({"xyabc400.code", "xyabc400.name"}) +
    "\n:REFR:xyabc500.key\n:REMM:1cn\n:RFTX:target text\n"
    "F\n:NAME:xyabc400.tmark\n:TEXT:\n" +
    column("xyabc400.color", "xy.color", ":DEFA:2\n") +
    "I\n:IDNO:1\n:KEYL:xyabc400.fld000\n:KEYF:xyabc400.fld000\n:ACTI:1\n:DUPL:0\n"
    "I\n:IDNO:2\n:KEYF:" + slots({"xyabc400.pair", "xyabc400.fld000"}) + "\n:ACTI:0\n:DUPL:1\n"
    "L\n:GRP1:" + slots({"xyabc400.pair"}) + "\n"
    "L\n:GRP2:" + slots({"xyabc400.fld000", "xyabc400.nosuch"}) + "\n"
    "R\n:REFC:" + slots({"xyabc600.ref"}) + "1rc0\n"
    "A\n:AUDI:" + slots({"xyabc400.fld000", "xyabc400.name"}) + "\n";

// Referring table whose "ref" column points at xyabc400.fld000, so loading either table links the
// two.
const std::string XYABC600 = HEADER + column("xyabc600.key", "xy.long") +
                             column("xyabc600.ref", "xy.long", ":REFR:xyabc400.fld000\n:REMM:0\n") +
                             "I\n:IDNO:1\n:KEYF:xyabc600.key\n";

// Fixture shared by every case: the product root is built once per suite with the "xy" domain list
// and the two tables, and each case starts with an empty message log and a zero vdb_errno and ends
// back in mode 1.
class Dictionary : public testing::Test {
protected:
    // Static because the root and everything read from it outlive single cases; later cases add
    // files to it, so some lookups depend on files written by earlier ones.
    static ddtest::Root *root;

    static void SetUpTestSuite()
    {
        root = new ddtest::Root;
        root->domains("xy", XY_DOMAINS);
        root->table("xyabc400", XYABC400);
        root->table("xyabc600", XYABC600);
        // Files are written before enter(), so the first lookup of any case already finds them.
        root->enter();
    }
    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }
    void SetUp() override
    {
        messages().clear();
        vdb_errno = 0;
    }
    // Mode and the referrer flag are global, so each case resets them; otherwise a mode-3 or
    // mode-4 case would change what later cases load.
    void TearDown() override
    {
        init_dd_mode(1);
        dd_info.flags &= ~DD_LOAD_REFERRERS;
    }

    // Reports the field name on a miss and still returns null, so the caller decides whether to
    // stop.
    static DdColumn *col(const DdTable *t, const char *field)
    {
        DdColumn *c = ddcolumn_by_ddtable(t, field);
        EXPECT_NE(c, nullptr) << field;
        return c;
    }
};

ddtest::Root *Dictionary::root = nullptr;

// ---- Domain lists -------------------------------------------------------------------------

TEST_F(Dictionary, DomainTypesAndLengthsFollowTheTypeLetter)
{
    // Expected type constant and byte length per domain: strings take CLEN as is, including 0 and
    // -4; composites get 0; the unknown letter z leaves type and length 0.
    struct Case {
        const char *name;
        int type;
        int length;
    } cases[] = {
        {"xy.byte", DDT_BYTE, 1},      {"xy.short", DDT_SHORT, 2},   {"xy.long", DDT_LONG, 4},
        {"xy.float", DDT_FLOAT, 4},    {"xy.double", DDT_DOUBLE, 8}, {"xy.str5", DDT_STRING, 5},
        {"xy.color", DDT_ENUM, 1},     {"xy.flags", DDT_SET, 4},     {"xy.uu", DDT_INT_U, 4},
        {"xy.vv", DDT_INT_V, 4},       {"xy.mm", DDT_MSTRING, 4},    {"xy.cc", DDT_COMPOSITE, 0},
        {"xy.unk", 0, 0},              {"xy.verylongdomainname", DDT_INT_T, 4},
        {"xy.zero", DDT_STRING, 0},    {"xy.neg", DDT_STRING, -4},
    };
    for (const Case &c : cases) {
        const DdDomain *d = dddomain_with_read(c.name);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(d->type, c.type) << c.name;
        EXPECT_EQ(d->length, c.length) << c.name;
    }
    // Only 12 characters are kept after the list prefix, so "verylongdomainname" is cut to
    // ".verylongdom".
    EXPECT_STREQ(dddomain("xy.verylongdomainname")->name, ".verylongdom");
    // The list ends at the first line that is neither a record nor a tag.
    EXPECT_EQ(dddomain("xy.after"), nullptr);
    // A D record inside a table file is not added to the domain list.
    EXPECT_EQ(dddomain("xy.ignored"), nullptr);
}

TEST_F(Dictionary, DomainListIsSortedAndKeepsEveryTag)
{
    DdDomainList *list = read_domain_list("xy");
    ASSERT_NE(list, nullptr);
    // 21 records come before the line that ends the list: every domain from xy.byte through
    // xy.unk.
    EXPECT_EQ(list->count, 21);
    for (int i = 1; i < list->count; ++i)
        EXPECT_LT(std::strcmp(list->domains[i - 1].name, list->domains[i].name), 0);

    const DdDomain *l = dddomain("xy.long");
    EXPECT_EQ(l->value0, 7);
    EXPECT_EQ(l->p_value, 11);
    EXPECT_EQ(l->digv, 9);
    const DdDomain *f = dddomain("xy.float");
    EXPECT_EQ(f->digv, 5);
    EXPECT_EQ(f->diga, 2);

    const DdDomain *s = dddomain("xy.str5");
    EXPECT_EQ(s->value0, 'x');  // only the CO tag after the type counts
    EXPECT_EQ(s->attr_a, 'q');
    EXPECT_EQ(s->rn_value, 3);
    // The five texts LABL, ILAB, OUTP, IFMT and DMSK are stored back to back, each ended by a NUL:
    // 6+7+4+4+5 = 26 bytes, and the 27th byte compared is a further NUL.
    EXPECT_EQ(std::string(s->attributes, 27), std::string("Label\0Inline\0Out\0Fmt\0Mask\0", 27));
    ASSERT_NE(s->range_text, nullptr);
    EXPECT_STREQ(s->range_text, "len($$) > 2");
    // The range is compiled when the list is read.
    ASSERT_NE(s->range, nullptr);
    EXPECT_EQ(yy_b_express(reinterpret_cast<YyHandle>(s->range), YY_KIND_STRING, "abc"), 1);
    EXPECT_EQ(yy_b_express(reinterpret_cast<YyHandle>(s->range), YY_KIND_STRING, "ab"), 0);
    // A domain without texts or range points at the shared empty attribute block rather than
    // holding its own, and its range is null.
    EXPECT_EQ(l->range, nullptr);
    EXPECT_EQ(l->attributes, dd_info.empty_attributes);
    EXPECT_EQ(l->range_text, nullptr);

    // The domain knows its list, and its full name is rebuilt from list prefix plus stored name.
    EXPECT_EQ(dddomain_list_from_domain(s), list);
    EXPECT_STREQ(dddomainname_from_domain(s, nullptr), "xy.str5");
}

TEST_F(Dictionary, LengthBelowOneIsKeptWithAWarning)
{
    // Read afresh: an earlier case of this process may have read it.
    unlink_domain_list("xy");
    // Unlinking forces a new read, so the warnings below are logged in this case whatever ran
    // before.
    ASSERT_NE(read_domain_list("xy"), nullptr);
    EXPECT_TRUE(logged("WARNING: invalid string len for xy.zero (CLEN): 0"));
    EXPECT_TRUE(logged("WARNING: invalid string len for xy.neg (CLEN): -4"));
    // The negative length is kept as read, not clamped.
    EXPECT_EQ(dddomain("xy.neg")->length, -4);
}

TEST_F(Dictionary, EnumerationValueLinesWithEscapesLanguagesAndCuts)
{
    const DdDomain *color = dddomain_with_read("xy.color");
    ASSERT_NE(color, nullptr);
    const DdEnumLang *de = color->enum_lang;
    ASSERT_NE(de, nullptr);
    const DdEnumLang *en = de->next;
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(de->language, 'D');
    EXPECT_EQ(en->language, 'E');
    ASSERT_EQ(de->count, 3);
    ASSERT_EQ(en->count, 3);
    // Backslash escapes the tilde, so "Gr\~n" is one text and not two fields.
    EXPECT_STREQ(de->values[1].text, "Gr~n");
    EXPECT_STREQ(en->values[1].text, "Gr\\een");  // trailing blanks gone
    EXPECT_STREQ(en->values[1].keyword, "green");
    EXPECT_EQ(en->values[2].value, 5);
    // Longest English text is "Gr\een" with 6 characters; Red and Blue are shorter.
    EXPECT_EQ(en->longest, 6);
    EXPECT_EQ(de->values[0].keyword, en->values[0].keyword);  // one keyword for all languages

    const DdDomain *flags = dddomain("xy.flags");
    ASSERT_NE(flags->enum_lang, nullptr);
    // Set numbers map to bits: numbers 1, 2, 3 give 1, 2, 4.
    EXPECT_EQ(flags->enum_lang->values[0].value, 1);
    EXPECT_EQ(flags->enum_lang->values[2].value, 4);  // number 3 of a set: bit 2

    const DdEnumLang *kss = dddomain("xy.kss")->enum_lang;
    ASSERT_EQ(kss->count, 2);
    // Byte 155 and the three bytes after it are one character, "~" included.
    EXPECT_STREQ(kss->values[0].keyword, "k\x9b~xy");
    EXPECT_STREQ(kss->values[0].text, "Text");
    // Keywords are cut to 16 characters: the 21 letters keep a through p.
    EXPECT_STREQ(kss->values[1].keyword, "abcdefghijklmnop");
    EXPECT_EQ(kss->values[0].text, kss->values[1].text);  // equal texts shared

    // Lookup takes "list.domain.keyword"; a keyword not in the domain, or a domain that is no
    // enumeration, gives null.
    int32_t value = 0;
    EXPECT_EQ(dddomain_from_enum_keyw("xy.color.green", &value), color);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(dddomain_from_enum_keyw("xy.color.nosuch", &value), nullptr);
    EXPECT_EQ(dddomain_from_enum_keyw("xy.long.x", nullptr), nullptr);
}

TEST_F(Dictionary, MissingDomainListIsLookedForOnce)
{
    // The first miss is remembered, so writing the list afterwards changes nothing until the list
    // is unlinked.
    EXPECT_EQ(dddomain_with_read("qq.code"), nullptr);
    root->domains("qq", "D\n:NAME:qq.code\n:TYPE:l\n");
    EXPECT_EQ(dddomain_with_read("qq.code"), nullptr);
    // Unlinking returns 0 here and clears the remembered miss; the next lookup reads the new file.
    EXPECT_EQ(unlink_domain_list("qq"), 0);
    EXPECT_NE(dddomain_with_read("qq.code"), nullptr);
}

// ---- Table file ------------------------------------------------------------------------------

TEST_F(Dictionary, ColumnsAreSortedByFieldNameWithExtraColumns)
{
    // Failure messages are shown with the assertion so a broken fixture is easy to find.
    DdTable *t = ddtable("xyabc400");
    ASSERT_NE(t, nullptr) << (messages().empty() ? "" : messages()[0]);
    const char *order[] = {"Refcntd", "Refcntu", "_compnr", "_dlock", "_index1", "_index2", "amount", "arr",
                           "code",    "color",   "fld000",  "name",   "pair",    "tmark",   "virt"};
    // 11 F records plus four added columns: _dlock and _compnr always, and one _index per index
    // record; names are in strcmp order, so upper case sorts first and "_" before lower case.
    ASSERT_EQ(t->column_count, 15);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(std::string(t->columns[i].name), std::string("xyabc400.") + order[i]);
    EXPECT_STREQ(t->name, "xyabc400");
    // The upper table text is cut to 13 characters.
    EXPECT_STREQ(t->text_u, "upper text th");
    EXPECT_STREQ(t->text_d, "down");
    EXPECT_EQ(t->mode, DD_MODE_CURRENT);
    EXPECT_EQ(ddtable("xyabc400"), t);
}

TEST_F(Dictionary, OffsetsLengthsTypesAndFlags)
{
    DdTable *t = ddtable("xyabc400");
    ASSERT_NE(t, nullptr);
    struct Case {
        const char *field;
        int offset, length, depth, type, flags;
    } cases[] = {
        {"fld000", 0, 4, 1, DDT_LONG, COL_AUDIT},
        {"name", 4, 5, 1, DDT_STRING, COL_IN_COMPOSITE | COL_IN_REF_COMPOSITE | COL_AUDIT},
        {"arr", 9, 12, 3, DDT_LONG, COL_ARRAY},
        {"Refcntu", 21, 4, 1, DDT_LONG, 0},
        {"Refcntd", 25, 4, 1, DDT_LONG, 0},
        {"amount", 29, 8, 1, DDT_DOUBLE, COL_F},
        {"virt", 37, 2, 1, DDT_SHORT, COL_NOT_STORED},
        {"code", 39, 2, 1, DDT_SHORT, COL_IN_COMPOSITE | COL_IN_REF_COMPOSITE},
        {"pair", 39, 7, 1, DDT_COMPOSITE, COL_REFERENCE},
        {"tmark", 0, 0, 1, DDT_COMPOSITE, 0},
        {"color", 41, 1, 1, DDT_ENUM, 0},
        {"_dlock", 42, 4, 1, DDT_LONG, COL_NOT_STORED},
        {"_compnr", 46, 2, 1, DDT_SHORT, COL_NOT_STORED},
        {"_index1", 0, 4, 1, DDT_COMPOSITE, COL_INDEX},
        {"_index2", 0, 11, 1, DDT_COMPOSITE, COL_INDEX},
    };
    // Offsets run in file order: fld000 0, name 4, arr 9 with 3 longs to 21, the two counters to
    // 29, amount 8 bytes to 37, virt 2 bytes to 39 though not stored, code 39, color 41; pair
    // overlays code and name at 39 with 2+5 = 7 bytes, and index columns have offset 0.
    for (const Case &c : cases) {
        const DdColumn *k = col(t, c.field);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->offset, c.offset) << c.field;
        EXPECT_EQ(k->length, c.length) << c.field;
        EXPECT_EQ(k->depth, c.depth) << c.field;
        EXPECT_EQ(k->type, c.type) << c.field;
        EXPECT_EQ(k->flags, c.flags) << c.field;
    }
    // Added columns follow the file's columns: _dlock at 42 and _compnr at 46, so the row is 42 +
    // 4 + 2 = 48 bytes.
    EXPECT_EQ(t->extra_offset, 42);
    EXPECT_EQ(t->row_length, 48);
    // Columns named Refcntu and Refcntd are remembered by the table as its two counters.
    EXPECT_EQ(t->refcnt_u, col(t, "Refcntu"));
    EXPECT_EQ(t->refcnt_d, col(t, "Refcntd"));
    EXPECT_EQ(col(t, "fld000")->domain, dddomain("xy.long"));
    // Added columns use built-in domains; _dlock's takes P value 11 and _compnr's has DIGV 6.
    EXPECT_STREQ(dddomainname_from_domain(col(t, "_dlock")->domain, nullptr), "Dom.dlock");
    EXPECT_EQ(col(t, "_dlock")->domain->p_value, 11);
    EXPECT_EQ(col(t, "_compnr")->domain->digv, 6);
    const DdColumn *pair = col(t, "pair");
    ASSERT_NE(pair->children, nullptr);
    // Composite children are listed in COMP order and ended by a null entry.
    EXPECT_EQ(pair->children[0], col(t, "code"));
    EXPECT_EQ(pair->children[1], col(t, "name"));
    EXPECT_EQ(pair->children[2], nullptr);
}

TEST_F(Dictionary, DefaultRowHoldsEveryColumnsDefault)
{
    DdTable *t = ddtable("xyabc400");
    ASSERT_NE(t, nullptr);
    const unsigned char *row = t->default_row;
    // Every byte not set below must be zero, since any column without a default is zeroed.
    std::vector<unsigned char> expected(48, 0);
    auto put = [&expected](int at, std::initializer_list<int> bytes) {
        for (int b : bytes)
            expected[size_t(at++)] = uint8_t(b);
    };
    put(0, {0, 0, 0, 12});
    put(4, {'a', 'b', ' ', ' ', ' '});  // ":DEFA:99" before ":NAME:" does not count
    // Each of the three array elements holds -2, stored with the most significant byte first like
    // the other integers.
    for (int e = 0; e < 3; ++e)
        put(9 + 4 * e, {0xff, 0xff, 0xff, 0xfe});
    put(29, {0, 0, 0, 0, 0, 0, 0xf8, 0x3f});  // 1.5, least significant byte first
    put(39, {0, 7});
    put(41, {2});
    // The _compnr slot is filled with 0xffff while no company is known.
    put(46, {0xff, 0xff});  // no company yet
    EXPECT_EQ(std::vector<unsigned char>(row, row + 48), expected);
}

TEST_F(Dictionary, IndexesKeysAndIndexColumns)
{
    DdTable *t = ddtable("xyabc400");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->index_count, 2);
    // Indexes are numbered from 1; number 3 does not exist and gives null.
    const DdIndex *i1 = key_desc(t, 1);
    const DdIndex *i2 = key_desc(t, 2);
    ASSERT_NE(i1, nullptr);
    ASSERT_NE(i2, nullptr);
    EXPECT_EQ(i1->active, 1);
    EXPECT_EQ(i1->duplicates, 0);
    EXPECT_EQ(i2->active, 0);
    EXPECT_EQ(i2->duplicates, 1);
    EXPECT_EQ(t->key_column, col(t, "fld000"));
    // Search key parts name the KEYF columns as written, so pair stays one part although the index
    // column lists its children.
    EXPECT_EQ(search_key_parts(t, 2)[0], col(t, "pair"));
    EXPECT_EQ(search_key_parts(t, 2)[1], col(t, "fld000"));
    EXPECT_EQ(key_desc(t, 3), nullptr);
    const DdColumn *ix = col(t, "_index2");
    ASSERT_NE(ix->children, nullptr);
    EXPECT_EQ(ix->children[0], col(t, "code"));
    EXPECT_EQ(ix->children[1], col(t, "name"));
    EXPECT_EQ(ix->children[2], col(t, "fld000"));
    // The largest key is index 2: code 2 + name 5 + fld000 4 = 11 bytes; index 1 is 4.
    EXPECT_EQ(vdb_max_key_size_of_table(t), 11);

    // Key extraction over the default row: code, name, fld000.
    unsigned char key[64];
    // Key bytes are copied from the row in index order and the end pointer is returned, so end -
    // key is the key length.
    unsigned char *end = vdb_extract_key(key, t->default_row, i2);
    ASSERT_EQ(end - key, 11);
    const unsigned char expected[] = {0, 7, 'a', 'b', ' ', ' ', ' ', 0, 0, 0, 12};
    EXPECT_EQ(std::memcmp(key, expected, 11), 0);
}

TEST_F(Dictionary, GroupsReferencesAndAuditRanges)
{
    DdTable *t = ddtable("xyabc400");
    ASSERT_NE(t, nullptr);
    // Two groups from the file (a composite stands for its children, an
    // unknown name is ignored), then one per remaining plain stored column.
    const uint16_t groups[] = {7, 2, 8, 11, 1, 10, 1, 0, 1, 1, 1, 6, 1, 7, 1, 9};
    // Layout is a count of groups, then per group its length and column positions in sorted order:
    // 7 groups; first 2 columns, code (8) and name (11) for pair; then fld000 (10) alone with
    // nosuch dropped; then Refcntd (0), Refcntu (1), amount (6), arr (7) and color (9), each
    // alone, while virt and the added columns are left out.
    ASSERT_NE(t->groups, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(t->groups, t->groups + 16), std::vector<uint16_t>(groups, groups + 16));

    ASSERT_EQ(t->reference_count, 1);
    const DdReference &r = t->references[0];
    EXPECT_STREQ(r.column_name, "xyabc400.pair");
    EXPECT_STREQ(r.target, "xyabc500.key");
    EXPECT_STREQ(r.target_text, "target text");
    // Mode packs three fields: 2 + 8 + 96 = 106.
    EXPECT_EQ(r.mode, 106);  // "1cn": 2 + (2 << 2) + (3 << 5)
    EXPECT_EQ(r.column, col(t, "pair"));
    EXPECT_EQ(r.table, t);
    EXPECT_EQ(ddfrom_ref("xyabc400.pair"), &r);
    EXPECT_EQ(ddfrom_ref("xyabc400.code"), nullptr);

    // The R record of xyabc400 lists xyabc600.ref, packed like a reference with 0x100 added: 2 + 4
    // + 64 + 256 = 326.
    ASSERT_EQ(t->referenced_by_count, 1);
    EXPECT_STREQ(t->referenced_by[0].column_name, "xyabc600.ref");
    EXPECT_EQ(t->referenced_by[0].mode, 2 + (1 << 2) + (2 << 5) + 0x100);

    // Audit pairs give offset and length: fld000 at 0 for 4 bytes and name at 4 for 5 bytes merge
    // into one range of 9, and a zero pair ends the list.
    const uint16_t audit[] = {0, 9, 0, 0};  // fld000 and name are adjacent
    ASSERT_NE(t->audit_ranges, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(t->audit_ranges, t->audit_ranges + 4), std::vector<uint16_t>(audit, audit + 4));

    // Without an audit record every plain stored column counts.
    DdTable *other = ddtable("xyabc600");
    ASSERT_NE(other, nullptr);
    // xyabc600 has key at 0 and ref at 4, both 4 bytes, so one range of 8; with no L record it has
    // no groups at all.
    const uint16_t all[] = {0, 8, 0, 0};
    EXPECT_EQ(std::vector<uint16_t>(other->audit_ranges, other->audit_ranges + 4), std::vector<uint16_t>(all, all + 4));
    EXPECT_EQ(other->groups, nullptr);
}

TEST_F(Dictionary, ReferencingTableFillsTheSlotsOfTheReferencedOne)
{
    DdTable *target = ddtable("xyabc400");
    DdTable *referrer = ddtable("xyabc600");
    ASSERT_NE(target, nullptr);
    ASSERT_NE(referrer, nullptr);
    DdReference *r = ddfrom_ref("xyabc600.ref");
    ASSERT_NE(r, nullptr);
    // REMM:0 in the file gives mode 1 here.
    EXPECT_EQ(r->mode, 1);
    int count = 0;
    DdReference **slots = ddto_ref_list("xyabc400.fld000", &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(slots[0], r);

    DdReference *chain[8] = {};
    // From the referrer to the target column there is a one-step route through xyabc600.ref; the
    // returned count is 1 and chain[0] holds it.
    EXPECT_EQ(ref_route(referrer, col(target, "fld000"), nullptr, chain, 0, 3), 1);
    EXPECT_EQ(chain[0], r);
    // Routes follow references one way only, so the reverse search fails with -1.
    EXPECT_EQ(ref_route(target, col(referrer, "key"), nullptr, chain, 0, 3), -1);
}

TEST_F(Dictionary, ModeFourLoadsReferencingTablesFirst)
{
    // xyabc410 names two referrer slots, one of them in a table that has no file.
    root->table("xyabc410", HEADER + column("xyabc410.key", "xy.long") + "R\n:REFC:" +
                                slots({"xyabc411.ref"}) + "1\n:REFC:" + slots({"xyabc999.x"}) + "1\n");
    root->table("xyabc411", HEADER + column("xyabc411.ref", "xy.long", ":REFR:xyabc410.key\n"));
    // Mode 4 loads the referencing tables named in R records before the requested table is
    // complete.
    init_dd_mode(4);
    DdTable *t = ddtable("xyabc410");
    ASSERT_NE(t, nullptr);
    EXPECT_NE(ddtable_local("xyabc411"), nullptr);
    ASSERT_EQ(t->referenced_by_count, 2);
    EXPECT_EQ(t->ref_slots[0], ddfrom_ref("xyabc411.ref"));
    EXPECT_NE(t->ref_slots[0], nullptr);
    // A slot whose table is missing stays null; the miss is only logged and leaves vdb_errno at 0.
    EXPECT_EQ(t->ref_slots[1], nullptr);
    EXPECT_TRUE(logged("DD for xyabc999 not found"));
    EXPECT_EQ(vdb_errno, 0);
}

// ---- Lookups --------------------------------------------------------------------------------------

TEST_F(Dictionary, ColumnLookupChecksTheNameBeforeLoading)
{
    // Lookup by column name loads the table on demand and returns the column.
    const DdColumn *c = ddcolumn("xyabc400.fld000");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->offset, 0);
    EXPECT_STREQ(ddtablename_from_column(c, nullptr), "xyabc400");
    EXPECT_EQ(ddtable_from_columnname("xyabc400.fld000"), ddtable_local("xyabc400"));

    // A file exists for this name, but the name is no column name.
    root->table("xyab1400", HEADER + column("xyab1400.fld000", "xy.long"));
    EXPECT_EQ(ddcolumn("xyab1400.fld000"), nullptr);
    EXPECT_EQ(ddtable_local("xyab1400"), nullptr);
    EXPECT_EQ(ddcolumn("xyabc400.x"), nullptr);
    EXPECT_EQ(ddcolumn("xyabc400.nosuch"), nullptr);
}

TEST_F(Dictionary, ColumnNameSyntax)
{
    struct Case {
        const char *name;
        int valid;
    } cases[] = {
        {"xyabc400.fld000", 1},     {"xyabc400._dlock", 1},   {"xyabc400.a1", 1},
        {"xyabc400.a1234567", 1},   {"xyabc400.a12345678", 0}, {"xyabc400.a", 0},
        {"xyab1400.fld000", 0},     {"xyabcd00.fld000", 0},   {"xyabc400_fld000", 0},
        {"xyabc400.1fld", 0},       {"xyabc400.f-ld", 0},     {"xyabc400.f.d_9", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_syntax_column_name(c.name), c.valid) << c.name;
}

TEST_F(Dictionary, NamesThatWouldLeaveTheDictionaryTreeAreRefused)
{
    // The object layer would take this one as a path below the working
    // directory, where a readable DD file waits.
    root->write("work/dxy/bc400", HEADER + column("xy/bc400.fld000", "xy.long"));
    Stream *reachable = sopen("F_BRDD:dxy/bc400", "r");
    ASSERT_NE(reachable, nullptr);
    sclose(reachable);
    struct Case {
        const char *name;
        int error;
    } cases[] = {
        {"xy/bc400", E_VDB_NO_DD}, {"xy!bc400", E_VDB_NO_DD}, {"xy;bc400", E_VDB_NO_DD},
        {"xy$bc400", E_VDB_NO_DD}, {"xy{bc400", E_VDB_NO_DD}, {"xy}bc400", E_VDB_NO_DD},
        {"xy bc400", E_VDB_NO_DD}, {"xy\tbc400", E_VDB_NO_DD}, {"xy\x7f" "bc400", E_VDB_NO_DD},
        {"xyabc40", 0},            {"xyabc4000", 0},           {" xyabc40", 0},
        {"xyab.400", 0},           {"", 0},
    };
    for (const Case &c : cases) {
        vdb_errno = 0;
        EXPECT_EQ(ddtable(c.name), nullptr) << c.name;
        EXPECT_EQ(vdb_errno, c.error) << c.name;
    }
    EXPECT_EQ(ddtable(nullptr), nullptr);
}

// ---- DD modes ------------------------------------------------------------------------------------

TEST_F(Dictionary, ModeThreeReadsNewFilesAndKeepsModesApart)
{
    // Same table twice: the current file with one column and a ".new" file with two.
    root->table("xymod001", HEADER + column("xymod001.fld000", "xy.long"));
    root->table("xymod001", HEADER + column("xymod001.fld000", "xy.long") + column("xymod001.fld001", "xy.short"),
                ".new");
    init_dd_mode(3);
    EXPECT_EQ(get_dd_mode(), 3);
    DdTable *fresh = ddtable("xymod001");
    ASSERT_NE(fresh, nullptr);
    // Two columns from the ".new" file plus _dlock and _compnr; the current file gives 3.
    EXPECT_EQ(fresh->column_count, 4);
    EXPECT_EQ(fresh->mode, DD_MODE_NEW);
    EXPECT_EQ(dd_info.new_found, 1);

    init_dd_mode(1);
    EXPECT_EQ(get_dd_mode(), 1);
    // Switching mode drops what was loaded under the other mode, so the current table is read
    // afresh.
    EXPECT_EQ(ddtable_local("xymod001"), nullptr);
    DdTable *current = ddtable("xymod001");
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->column_count, 3);
    EXPECT_EQ(dd_info.new_found, 0);

    init_dd_mode(3);
    // Back in mode 3, the table loaded earlier is found again instead of being reread.
    EXPECT_EQ(ddtable("xymod001"), fresh);
}

TEST_F(Dictionary, ModeThreeCountsOnlyLoadsThatUsedANewFile)
{
    root->table("xymod002", HEADER + column("xymod002.fld000", "xy.long"));
    init_dd_mode(3);
    // Without any ".new" file involved, mode 3 gives no table and keeps nothing.
    EXPECT_EQ(ddtable("xymod002"), nullptr);
    EXPECT_EQ(ddtable_local("xymod002"), nullptr);

    // A ".new" domain list is a new file too; a domain missing from it is
    // taken from the current list.
    root->domains("xn", "D\n:NAME:xn.code\n:TYPE:l\nD\n:NAME:xn.old\n:TYPE:b\n");
    root->domains("xn", "D\n:NAME:xn.code\n:TYPE:s\n:CLEN:6\n", ".new");
    root->table("xnabc001", HEADER + column("xnabc001.code", "xn.code") + column("xnabc001.old", "xn.old"));
    // No table ".new" file, but the ".new" domain list counts: code takes its 6-byte string from
    // it, while old, missing there, keeps 1 byte from the current list.
    DdTable *fresh = ddtable("xnabc001");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(col(fresh, "code")->length, 6);
    EXPECT_EQ(col(fresh, "old")->length, 1);

    init_dd_mode(1);
    DdTable *current = ddtable("xnabc001");
    ASSERT_NE(current, nullptr);
    // Mode 1 reads only the current list, where code is a 4-byte long.
    EXPECT_EQ(col(current, "code")->length, 4);
}

TEST_F(Dictionary, IllegalModeIsLoggedAndForgetsTheRememberedTable)
{
    ASSERT_NE(ddtable("xyabc400"), nullptr);
    ASSERT_NE(ddtable_local("xyabc400"), nullptr);
    ASSERT_NE(dd_info.last_table, nullptr);
    int flags = dd_info.flags;
    // Only modes 1, 3 and 4 appear as valid in these cases; 2 is logged and leaves the mode at 1
    // and the flags unchanged, but the remembered table is still cleared.
    init_dd_mode(2);
    EXPECT_TRUE(logged("\nIllegal dd_mode 2 set."));
    EXPECT_EQ(dd_info.flags, flags);
    EXPECT_EQ(dd_info.last_table, nullptr);
    EXPECT_EQ(get_dd_mode(), 1);
}

// ---- Reader errors -----------------------------------------------------------------------------------

TEST_F(Dictionary, ReaderErrorsGiveTheirNumbersAndMessages)
{
    const std::string child = "Can't find child column - dictionary may contain conflicting versions or could be corrupted";
    struct Case {
        const char *table;
        std::string content;
        int error;
        std::string message;
    } cases[] = {
        {"xyerr001", HEADER + "X\n" + column("xyerr001.f", "xy.long"), 0, ""},
        {"xyerr002", HEADER + column("xyerr002.fld000", "xy.nosuch"), 0, "search domain 'xy.nosuch' failed"},
        {"xyerr003", HEADER + column("xyerr003.fld000", "xy.long") + "I\n:IDNO:1\n:KEYF:xyerr003.nosuch\n",
         E_VDB_DD_CORRUPT, "column xyerr003.nosuch not found in DD"},
        {"xyerr004", HEADER + column("xyerr004.a", "xy.s3000") + column("xyerr004.b", "xy.s67"), E_VDB_DD_CORRUPT,
         "table xyerr004 exceeds max rowlength (=3072)"},
        {"xyerr005", HEADER + column("xyerr005.a", "xy.byte", ":DEPT:248\n") + "I\n:IDNO:1\n:KEYF:xyerr005.a\n",
         E_VDB_DD_CORRUPT, "table xyerr005 exceeds max indexlength (=247) for index 1"},
        {"xyerr006", HEADER + "F\n:NAME:xyerr006.c\n:COMP:" + slots({"xyerr006.nosuch"}) + "\n", E_VDB_DD_CORRUPT,
         child},
        {"xyerr007", HEADER + column("xyerr007.fld000", "xy.neg"), E_VDB_DD_CORRUPT, "column xyerr007.fld000"},
        {"xyerr008", HEADER + column("xyerr008.fld000", "xy.long", ":DEPT:256\n"), E_VDB_DD_CORRUPT,
         "column xyerr008.fld000"},
        {"xyerr009", HEADER + "F\n:NAME:xyerr009.c\n:COMP:" + slots({"xyerr009.c"}) + "\n", E_VDB_DD_CORRUPT, child},
        {"xyerr010", "", 0, ""},
        {"xyerr011", HEADER + "F\n:NAME:xyerr011.f\n:DOMA\n", 0, "search domain '' failed"},
        {"xyerr012", HEADER + "F\n:NAME:xyerr012.f\n:DOMA:xy.long\n:KEYL\n" + "I\n:IDNO:1\n:KEYL:xyerr012.g\n",
         E_VDB_DD_CORRUPT, "column xyerr012.g not found in DD"},
    };
    for (const Case &c : cases) {
        root->table(c.table, c.content);
        // Each case rewrites its own file and clears messages and errno, so every check sees only
        // that load.
        messages().clear();
        vdb_errno = 0;
        EXPECT_EQ(ddtable(c.table), nullptr) << c.table;
        EXPECT_EQ(vdb_errno, c.error) << c.table;
        if (!c.message.empty()) {
            EXPECT_TRUE(logged(c.message)) << c.table << ": " << (messages().empty() ? "" : messages()[0]);
        }
        // A failed load leaves nothing cached under the table name.
        EXPECT_EQ(ddtable_local(c.table), nullptr) << c.table;
    }
    vdb_errno = 0;
    // A table with no file at all differs from a broken one: E_VDB_NO_DD.
    EXPECT_EQ(ddtable("xyerr099"), nullptr);
    EXPECT_EQ(vdb_errno, E_VDB_NO_DD);
}

TEST_F(Dictionary, LimitsOfRowAndKeyLengthLoad)
{
    // The exact limits load: 3000 + 66 + 6 = 3072 row bytes and a 247-byte key.
    root->table("xylim001", HEADER + column("xylim001.a", "xy.s3000") + column("xylim001.b", "xy.s66"));
    root->table("xylim002", HEADER + column("xylim002.a", "xy.byte", ":DEPT:247\n") + "I\n:IDNO:1\n:KEYF:xylim002.a\n");
    DdTable *row = ddtable("xylim001");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->row_length, 3072);
    DdTable *key = ddtable("xylim002");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(vdb_max_key_size_of_table(key), 247);
}

TEST_F(Dictionary, FailedLoadCanBeRepeated)
{
    // Failures are not remembered, so the same name loads once the file is fixed.
    root->table("xyrep001", HEADER + column("xyrep001.fld000", "xy.nosuch"));
    EXPECT_EQ(ddtable("xyrep001"), nullptr);
    root->table("xyrep001", HEADER + column("xyrep001.fld000", "xy.long") + column("xyrep001.fld001", "xy.byte"));
    DdTable *t = ddtable("xyrep001");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->column_count, 4);
    // Two columns of 4 and 1 bytes plus the 6 added bytes: 5 + 6 = 11.
    EXPECT_EQ(t->row_length, 5 + 6);
}

TEST_F(Dictionary, EveryTruncationOfAValidFileReadsOrFailsCleanly)
{
    std::string text = XYABC400;
    int loaded = 0;
    // Every prefix of the file, from empty to complete, is read straight from memory, bypassing
    // the table cache.
    for (size_t length = 0; length <= text.size(); ++length) {
        Stream *s = sopenFixedByteArray(text.data(), int32_t(length), "r");
        ASSERT_NE(s, nullptr);
        DdTable t{};
        std::strcpy(t.name, "xyabc400");
        t.mode = DD_MODE_CURRENT;
        int rc = read_last_part_of_ddtable(&t, s);
        sclose(s);
        // Each prefix must either load (0) or fail with -1; any other result fails at that length.
        ASSERT_TRUE(rc == 0 || rc == -1) << length;
        if (rc != 0)
            continue;
        ++loaded;
        // Whatever loads is a consistent row layout.
        EXPECT_GE(t.row_length, t.extra_offset + 6) << length;
        EXPECT_LE(t.row_length, DD_MAX_ROW) << length;
        for (int i = 0; i < t.column_count; ++i) {
            const DdColumn &c = t.columns[i];
            if (!(c.flags & COL_INDEX)) {
                EXPECT_LE(c.offset + c.length, t.row_length) << length << " " << c.name;
            }
            if (i > 0) {
                EXPECT_LE(std::strcmp(t.columns[i - 1].name, c.name), 0) << length;
            }
        }
    }
    // At least one prefix must load, so the checks above actually ran.
    EXPECT_GT(loaded, 0);
    DdTable whole{};
    std::strcpy(whole.name, "xyabc400");
    Stream *s = sopenFixedByteArray(text.data(), int32_t(text.size()), "r");
    EXPECT_EQ(read_last_part_of_ddtable(&whole, s), 0);
    sclose(s);
    // The full text read this way gives the same 15 columns as the regular lookup.
    EXPECT_EQ(whole.column_count, 15);
}

} // namespace
