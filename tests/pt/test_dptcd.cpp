// Test data dictionary generation: the domain list and the fixed "000"
// layout byte for byte, the rules every generated DD keeps, reproducibility
// for one seed, refused names, and every written file read back through the
// dictionary reader with the slots the test driver builds from it.
#include "al_env.h"
#include "al_log.h"
#include "al_rand.h"
#include "dd.h"
#include "pt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A global gtest environment makes a fresh product root under /tmp with the source tree's mkroot
// script, points VSE and USER at it and runs init_user and init_local_dd before any test starts.
// Every test then writes dictionaries through generate_table and finds them again with dd_path
// under the shared root. Generated text is split by parse_dd and checked by check_generated, and
// the read-back tests load the same files through ddtable and init_table. Tests share the root,
// the process-wide domain list registry and the random generator, so each test reseeds with
// rnd_init wherever its output must be repeatable.
std::string root;  // the product root of this test program

// Prefixes whose dictionary directories the root needs; each test keeps to
// its own package, since a package's domain list is looked for once per
// process.
const char *const PREFIXES[] = {"paabc", "paxyz", "pbabc", "pcabc", "pdabc", "peabc",
                                "pfabc", "pgabc", "phabc", "piabc"};

class ProductRoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal; a null result fails the setup.
        char tmpl[] = "/tmp/vdbdptcd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The command is the mkroot script followed by the root and then each prefix, separated by
        // single spaces.
        std::string cmd = std::string(VDB_SOURCE_DIR) + "/tools/mkroot " + root;
        for (const char *p : PREFIXES)
            cmd += std::string(" ") + p;
        // The script's stdout is discarded; only a zero exit status lets setup continue.
        ASSERT_EQ(std::system((cmd + " >/dev/null").c_str()), 0);
        // The last argument 1 makes setenv overwrite any VSE or USER the caller's shell already
        // exported, so the root is always the fresh directory.
        setenv("VSE", root.c_str(), 1);
        setenv("USER", "ptuser", 1);
        log_set_progname("test_dptcd", LOG_FILE);
        ASSERT_EQ(init_user(), 0);
        ASSERT_EQ(init_local_dd(), 0);
    }
    // The root is quoted for the shell so the whole directory is removed as one argument.
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
};

// The namespace-scope initializer registers the environment before main runs the tests; gtest
// takes ownership of the object and calls SetUp once before the first test.
const auto *const env = ::testing::AddGlobalTestEnvironment(new ProductRoot);

std::string read_file(const std::string &path)
{
    // Binary mode keeps bytes exactly as written, which the byte-for-byte comparisons need; a file
    // that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names are taken by value so data() gives writable char pointers that stay valid through the
// call; the list ends with a null pointer as generate_table's terminator.
void generate(std::vector<std::string> names)
{
    std::vector<char *> list;
    for (auto &n : names)
        list.push_back(n.data());
    list.push_back(nullptr);
    generate_table(list.data());
}

// The directory is "d" plus the first five characters and the file is "d" plus the whole name,
// e.g. "pdabc001" gives root/dd/dpdabc/dpdabc001; a name shorter than five characters uses all of
// it.
std::string dd_path(const std::string &name)
{
    return root + "/dd/d" + name.substr(0, 5) + "/d" + name;
}

// The domain list as the package's first table with prefix "paabc" writes it.
const char DOMAIN_LIST_PAABC[] =
    "D\n:NAME:paabc.byte\n:TYPE:b\n:CLEN:1\n"
    "D\n:NAME:paabc.short\n:TYPE:i\n:CLEN:2\n"
    "D\n:NAME:paabc.long\n:TYPE:l\n:CLEN:4\n"
    "D\n:NAME:paabc.float\n:TYPE:f\n:CLEN:4\n:DIGV:4\n:DIGA:2\n"
    "D\n:NAME:paabc.double\n:TYPE:d\n:CLEN:8\n:DIGV:10\n:DIGA:5\n"
    "D\n:NAME:paabc.string5\n:TYPE:s\n:CLEN:5\n"
    "D\n:NAME:paabc.string10\n:TYPE:s\n:CLEN:10\n"
    "D\n:NAME:paabc.string15\n:TYPE:s\n:CLEN:15\n"
    "D\n:NAME:paabc.string20\n:TYPE:s\n:CLEN:20\n"
    "D\n:NAME:paabc.string25\n:TYPE:s\n:CLEN:25\n"
    "D\n:NAME:paabc.string30\n:TYPE:s\n:CLEN:30\n";

// The fixed layout's columns as the layout is described.
const char FIXED_COLUMNS[] =
    "000 short, 001 string15, 002 byte, 003 string10, 004 string10, 005 string5, 006 double, "
    "007 string15, 008 string15, 009 byte, 010 string5, 011 string5, 012 string5, 013 byte, "
    "014 long, 015 string5, 016 string5, 017 string5, 018 byte, 019 byte, 020 byte, 021 long, "
    "022 byte, 023 byte, 024 long, 025 long, 026 long, 027 byte, 028 byte, 029 long, 030 long, "
    "031 string5, 032 string5, 033 string5, 034 double, 035 double, 036 double, 037 double, "
    "038 double, 039 double, 040 long, 041 byte, 042 byte, 043 byte, 044 double, 045 long, "
    "046 long, 047 long, 048 long, 049 long, 050 short, 051 short, 052 short, 053 long, "
    "054 double, 055 byte, 056 byte, 057 long, 058 short, 059 short, 060 byte, 061 byte, "
    "062 byte, 063 short, 064 short, 065 string5, 066 string5, 067 string5, 068 string5, "
    "069 string5, 070 double, 071 long, 072 double, 073 double, 074 string5, 075 byte, "
    "076 double, 077 long, 078 string5, 079 string5, 080 string5, 081 string5, 082 double, "
    "083 long, 084 double, 085 float, 086 float, 087 long, 088 string5, 089 double, 090 double, "
    "091 double, 092 short, 093 long, 094 byte";

// Builds the exact text expected for the fixed layout: the head, one column record per entry of
// FIXED_COLUMNS, then eight index records. Domains take the first three characters of the table
// name, so "pcabc000" refers to "pca.short".
std::string fixed_layout(const std::string &name)
{
    std::string s = ":RELE:6.1\n:DESC:DD for testfile " + name + " (format like itm001)\n";
    std::stringstream cols(FIXED_COLUMNS);
    std::string number, domain;
    // Extraction splits on whitespace, so "000 short," reads as number "000" and domain "short,";
    // the trailing comma is dropped, and the last entry "094 byte" has none.
    while (cols >> number >> domain) {
        if (domain.back() == ',')
            domain.pop_back();
        s += "F\n:NAME:" + name + ".fld" + number + "\n:DEPT:1\n:DOMA:" + name.substr(0, 3) + "." +
             domain + "\n";
    }
    // Eight indexes. The sixth has three key columns in the order 062, 061, 064, and the order is
    // kept in the key text.
    const std::vector<std::vector<std::string>> keys = {
        {"001"}, {"009"}, {"042"}, {"007"}, {"008"}, {"062", "061", "064"}, {"012"}, {"010"}};
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string key;
        for (const auto &k : keys[i])
            key += name + ".fld" + k + "  ";
        char idno[24];
        // %03zu gives "001" through "008" for the eight indexes.
        std::snprintf(idno, sizeof idno, "%03zu", i + 1);
        s += std::string("I\n:IDNO:") + idno + "\n:KEYL:" + key + "\n:KEYF:" + key + "\n";
        // Only the first index omits :DUPL:, and :DUPL:1 comes before :ACTI:1 in every later
        // index.
        if (i > 0)
            s += ":DUPL:1\n";
        s += ":ACTI:1\n";
    }
    return s;
}

// ---- A generated DD as its text says ----------------------------------------------

struct ParsedColumn {
    std::string name, domain;
    int depth = 0;
};
// One index record as read from the text. columns is not filled by parse_dd; check_generated fills
// it from keyl.
struct ParsedIndex {
    std::string idno, keyl, keyf;
    int acti = 0, dupl = 0;
    std::vector<int> columns;
};
struct ParsedDd {
    std::vector<std::string> head;
    std::vector<ParsedColumn> columns;
    std::vector<ParsedIndex> indexes;
};

// Line-by-line state machine: a bare "F" or "I" opens a new column or index record and every
// following tagged line fills it. An untagged line inside a record fails the test but parsing goes
// on; atoi gives 0 for a value that is not a number.
ParsedDd parse_dd(const std::string &text)
{
    ParsedDd dd;
    std::stringstream in(text);
    std::string line;
    char record = 0;
    // Returns a pointer just past the tag when the line starts with it, otherwise null. The
    // pointer points into line and is only valid until the next getline.
    auto value = [&](const char *tag) -> const char * {
        size_t n = std::strlen(tag);
        return line.compare(0, n, tag) == 0 ? line.c_str() + n : nullptr;
    };
    while (std::getline(in, line)) {
        if (line == "F" || line == "I") {
            record = line[0];
            if (record == 'F')
                dd.columns.emplace_back();
            else
                dd.indexes.emplace_back();
            continue;
        }
        if (record == 0) {
            dd.head.push_back(line);
        } else if (record == 'F') {
            if (const char *v = value(":NAME:"))
                dd.columns.back().name = v;
            else if (const char *v = value(":DOMA:"))
                dd.columns.back().domain = v;
            else if (const char *v = value(":DEPT:"))
                dd.columns.back().depth = std::atoi(v);
            else
                ADD_FAILURE() << "unexpected column line " << line;
        } else {
            ParsedIndex &ix = dd.indexes.back();
            if (const char *v = value(":IDNO:"))
                ix.idno = v;
            else if (const char *v = value(":KEYL:"))
                ix.keyl = v;
            else if (const char *v = value(":KEYF:"))
                ix.keyf = v;
            else if (const char *v = value(":ACTI:"))
                ix.acti = std::atoi(v);
            else if (const char *v = value(":DUPL:"))
                ix.dupl = std::atoi(v);
            else
                ADD_FAILURE() << "unexpected index line " << line;
        }
    }
    return dd;
}

// Byte lengths matching each domain's :CLEN: in the written domain list, keyed by the part after
// the prefix.
const std::map<std::string, int> DOMAIN_LENGTH = {
    {"byte", 1},     {"short", 2},     {"long", 4},      {"float", 4},
    {"double", 8},   {"string5", 5},   {"string10", 10}, {"string15", 15},
    {"string20", 20}, {"string25", 25}, {"string30", 30},
};
const std::map<std::string, int> DOMAIN_TYPE = {
    {"byte", DDT_BYTE},     {"short", DDT_SHORT},     {"long", DDT_LONG},
    {"float", DDT_FLOAT},   {"double", DDT_DOUBLE},   {"string5", DDT_STRING},
    {"string10", DDT_STRING}, {"string15", DDT_STRING}, {"string20", DDT_STRING},
    {"string25", DDT_STRING}, {"string30", DDT_STRING},
};

// Expects "prefix." at the start and returns the rest, e.g. "pdabc.string5" with prefix "pdabc"
// gives "string5".
std::string domain_of(const ParsedColumn &c, const std::string &prefix)
{
    EXPECT_EQ(c.domain.compare(0, prefix.size() + 1, prefix + "."), 0) << c.domain;
    return c.domain.substr(prefix.size() + 1);
}

// Checks everything a generated DD must keep and fills the key columns of
// each index; the number of data columns.
int check_generated(const std::string &name, ParsedDd &dd)
{
    const std::string prefix = name.substr(0, 5);
    EXPECT_EQ(dd.head, (std::vector<std::string>{":RELE:6.1", ":DESC:DD for testfile " + name}));
    // The last two columns are the reference counters, so 14 written columns mean 12 data columns,
    // fld000 to fld011.
    int data = int(dd.columns.size()) - 2;
    EXPECT_GE(data, 10) << name;
    EXPECT_LE(data, 18) << name;
    // Without at least one data column, columns[data] and columns[data + 1] below would not exist,
    // so the remaining checks are skipped.
    if (data < 1)
        return 0;
    for (int j = 0; j < data; ++j) {
        char own[16];
        std::snprintf(own, sizeof own, ".fld%03d", j);
        EXPECT_EQ(dd.columns[size_t(j)].name, name + own);
        EXPECT_EQ(dd.columns[size_t(j)].depth, 1);
        EXPECT_EQ(DOMAIN_LENGTH.count(domain_of(dd.columns[size_t(j)], prefix)), 1u);
    }
    // The first data column is always a short, whatever the random draw.
    EXPECT_EQ(dd.columns[0].domain, prefix + ".short");
    EXPECT_EQ(dd.columns[size_t(data)].name, name + ".Refcntd");
    EXPECT_EQ(dd.columns[size_t(data) + 1].name, name + ".Refcntu");
    EXPECT_EQ(dd.columns[size_t(data)].domain, prefix + ".long");
    EXPECT_EQ(dd.columns[size_t(data) + 1].domain, prefix + ".long");

    EXPECT_GE(dd.indexes.size(), 1u) << name;
    EXPECT_LE(dd.indexes.size(), 7u) << name;
    std::set<std::vector<int>> distinct;
    for (size_t i = 0; i < dd.indexes.size(); ++i) {
        ParsedIndex &ix = dd.indexes[i];
        char idno[24];
        std::snprintf(idno, sizeof idno, "%03zu", i + 1);
        EXPECT_EQ(ix.idno, idno);
        // :KEYL: and :KEYF: must carry the same text.
        EXPECT_EQ(ix.keyl, ix.keyf);
        EXPECT_EQ(ix.acti, 1);
        if (i == 0) {
            EXPECT_EQ(ix.dupl, 0) << name << ": index 1 allows duplicates";
        }
        // "name.fldNNN  " per key column.
        const std::string unit = name + ".fld";
        std::set<int> seen;
        int key_length = 0;
        // Each unit is "name.fld", three digits and two spaces, so with "pdabc001.fld" (12
        // characters) the position advances 17 characters per key column.
        for (size_t at = 0; at < ix.keyl.size();) {
            EXPECT_EQ(ix.keyl.compare(at, unit.size(), unit), 0) << ix.keyl;
            int column = std::atoi(ix.keyl.substr(at + unit.size(), 3).c_str());
            EXPECT_EQ(ix.keyl.substr(at + unit.size() + 3, 2), "  ") << ix.keyl;
            at += unit.size() + 5;
            EXPECT_LT(column, data) << ix.keyl;
            // A column number outside the data columns would index a counter or past the end, so
            // reading this key stops.
            if (column >= data)
                break;
            EXPECT_TRUE(seen.insert(column).second) << name << " repeats a column: " << ix.keyl;
            // The key length sums the byte lengths of the key's column domains and must stay
            // within 247, e.g. eight string30 columns give 240.
            key_length += DOMAIN_LENGTH.at(domain_of(dd.columns[size_t(column)], prefix));
            ix.columns.push_back(column);
        }
        EXPECT_GE(ix.columns.size(), 1u);
        EXPECT_LE(ix.columns.size(), 8u);
        EXPECT_LE(key_length, 247) << name << " " << ix.keyl;
        // Keys are compared as ordered column lists, so the same columns in another order count as
        // a different index.
        EXPECT_TRUE(distinct.insert(ix.columns).second) << name << ": two equal indexes";
    }
    return data;
}

// ---- Domain list ------------------------------------------------------------------------

TEST(DomainList, WrittenOnceByTheFirstTableOfAPackage)
{
    // Both prefixes belong to package "pa", whose list is named from the first two characters:
    // dpa.pd/dpa.pd.
    generate({"paabc001", "paxyz001"});
    const std::string list = root + "/dd/dpa.pd/dpa.pd";
    EXPECT_EQ(read_file(list), DOMAIN_LIST_PAABC);
    // The second prefix of the package refers to domains the list lacks.
    EXPECT_NE(read_file(dd_path("paxyz001")).find(":DOMA:paxyz.short\n"), std::string::npos);

    // It reads back with every domain as written, once the registry forgets
    // that the package had no list when -D looked.
    ASSERT_EQ(unlink_domain_list("pa"), 0);
    ASSERT_NE(read_domain_list("pa"), nullptr);
    // Only a sample of the domains is checked; the precision fields are compared only where digv
    // is nonzero, that is for float and double.
    const struct {
        const char *name;
        int type, length, digv, diga;
    } expected[] = {
        {"paabc.byte", DDT_BYTE, 1, 0, 0},       {"paabc.short", DDT_SHORT, 2, 0, 0},
        {"paabc.long", DDT_LONG, 4, 0, 0},       {"paabc.float", DDT_FLOAT, 4, 4, 2},
        {"paabc.double", DDT_DOUBLE, 8, 10, 5},  {"paabc.string5", DDT_STRING, 5, 0, 0},
        {"paabc.string30", DDT_STRING, 30, 0, 0},
    };
    for (const auto &e : expected) {
        const DdDomain *d = dddomain(e.name);
        ASSERT_NE(d, nullptr) << e.name;
        EXPECT_EQ(d->type, e.type) << e.name;
        EXPECT_EQ(d->length, e.length) << e.name;
        if (e.digv) {
            EXPECT_EQ(d->digv, e.digv) << e.name;
            EXPECT_EQ(d->diga, e.diga) << e.name;
        }
    }
}

TEST(DomainList, AnExistingListIsKept)
{
    // A list written earlier with another prefix is found and not replaced.
    ASSERT_EQ(write_domain_list("pbold"), 0);
    const std::string list = root + "/dd/dpb.pd/dpb.pd";
    const std::string before = read_file(list);
    ASSERT_NE(before.find("pbold.short"), std::string::npos);
    generate({"pbabc001"});
    // The list must come back unchanged byte for byte, even though pbabc001 uses pbabc domains.
    EXPECT_EQ(read_file(list), before);
    EXPECT_TRUE(exists(dd_path("pbabc001")));
}

// ---- Fixed layout --------------------------------------------------------------------------

TEST(FixedLayout, WrittenByteForByte)
{
    generate({"pcabc000"});
    const std::string text = read_file(dd_path("pcabc000"));
    EXPECT_EQ(text, fixed_layout("pcabc000"));
    // The two indexes given as examples, exactly.
    EXPECT_NE(text.find("I\n:IDNO:001\n:KEYL:pcabc000.fld001  \n:KEYF:pcabc000.fld001  \n:ACTI:1\n"),
              std::string::npos);
    EXPECT_NE(text.find("I\n:IDNO:006\n:KEYL:pcabc000.fld062  pcabc000.fld061  pcabc000.fld064  \n"
                        ":KEYF:pcabc000.fld062  pcabc000.fld061  pcabc000.fld064  \n:DUPL:1\n:ACTI:1\n"),
              std::string::npos);
}

TEST(FixedLayout, OnlyForNamesOfEightCharacters)
{
    // "000" followed by more characters is no table name: it would be cut
    // to the first eight characters and write another table than named.
    testing::internal::CaptureStderr();
    generate({"pcabc0001"});
    // The refusal goes to stderr as exactly this one line, and no file is written under either the
    // cut or the full name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot generate DD for \"pcabc0001\": not a table name\n");
    EXPECT_FALSE(exists(dd_path("pcabc000")));
    EXPECT_FALSE(exists(dd_path("pcabc0001")));
}

// ---- Generated tables -------------------------------------------------------------------------

TEST(GeneratedDd, KeepsItsRulesOverManyTables)
{
    // A fixed seed makes the 300 tables the same on every run, so the sets of counts below are
    // always reached or never.
    rnd_init(4711);
    std::vector<std::string> names;
    for (int i = 1; i <= 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "pdabc%03d", i);
        names.push_back(name);
    }
    generate(names);
    std::set<int> data_counts, index_counts, key_sizes;
    int indexes = 0, with_duplicates = 0;
    for (const auto &name : names) {
        ParsedDd dd = parse_dd(read_file(dd_path(name)));
        data_counts.insert(check_generated(name, dd));
        index_counts.insert(int(dd.indexes.size()));
        // Index 1 is left out, since it never allows duplicates and would pull the share of
        // duplicates down.
        for (size_t i = 1; i < dd.indexes.size(); ++i) {
            ++indexes;
            with_duplicates += dd.indexes[i].dupl;
        }
        for (const auto &ix : dd.indexes)
            key_sizes.insert(int(ix.columns.size()));
    }
    // Every choice the weights allow occurs.
    EXPECT_EQ(data_counts, (std::set<int>{10, 11, 12, 13, 14, 15, 16, 17, 18}));
    EXPECT_EQ(index_counts, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(key_sizes, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Duplicates with weight 20 of 100.
    EXPECT_GT(with_duplicates * 100, indexes * 12);
    EXPECT_LT(with_duplicates * 100, indexes * 28);
}

TEST(GeneratedDd, SameSeedSameFiles)
{
    std::vector<std::string> names;
    // Names run from "peabc011" to "peabc030": "peabc0" followed by 11 to 30.
    for (int i = 1; i <= 20; ++i)
        names.push_back("peabc0" + std::to_string(10 + i));
    auto snapshot = [&] {
        std::vector<std::string> files;
        for (const auto &n : names)
            files.push_back(read_file(dd_path(n)));
        return files;
    };
    rnd_init(77);
    generate(names);
    auto first = snapshot();
    // Generating again overwrites the same files, so snapshot always reads the latest run; another
    // seed must change at least one file.
    rnd_init(78);
    generate(names);
    auto other = snapshot();
    rnd_init(77);
    generate(names);
    EXPECT_EQ(snapshot(), first);
    EXPECT_NE(other, first);
}

TEST(GeneratedDd, IndexesNeverExceedTheKeyLimit)
{
    // Long columns only: 247 bytes hold eight string30 columns (240) but
    // no ninth, and a column that would pass the limit ends the index.
    std::vector<GenColumn> columns(18, GenColumn{10, 30});
    // With 200-byte columns any two together exceed 247, so every index can hold only a single
    // column.
    std::vector<GenColumn> huge(18, GenColumn{10, 200});
    rnd_init(3);
    for (int round = 0; round < 200; ++round) {
        GenIndex ix[PT_GEN_MAX_INDEXES];
        int n = generate_indexes("pdabc", huge.data(), 18, ix);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(ix[i].count, 1);
        n = generate_indexes("pdabc", columns.data(), 18, ix);
        for (int i = 0; i < n; ++i) {
            EXPECT_GE(ix[i].count, 1);
            // 30-byte columns allow at most eight per key, since nine would take 270 bytes.
            EXPECT_LE(ix[i].count * 30, 247);
        }
    }
    // Too few distinct indexes to choose from: fewer indexes, no endless search.
    std::vector<GenColumn> two(2, GenColumn{10, 200});
    for (int round = 0; round < 20; ++round) {
        GenIndex ix[PT_GEN_MAX_INDEXES];
        int n = generate_indexes("pdabc", two.data(), 2, ix);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 2);
    }
    std::vector<GenColumn> oversized(12, GenColumn{10, 248});
    GenIndex ix[PT_GEN_MAX_INDEXES];
    // Each column alone exceeds the 247-byte limit, so no index can be formed and the count is
    // zero.
    EXPECT_EQ(generate_indexes("pdabc", oversized.data(), 12, ix), 0);
}

// ---- Names -------------------------------------------------------------------------------------

TEST(TableNames, RefusedWhenTheyCouldLeaveTheDictionaryTree)
{
    const struct {
        const char *name;
        int ok;
    } cases[] = {
        {"ptabc001", 1}, {"pt", 1},         {"ptabc0001", 0}, {"", 0},
        {"pt'abc01", 0}, {"pt\"abc01", 0}, {"pt|abc01", 0},  {"pt*abc01", 0},
        {"pt:abc01", 0}, {"pt\\abc01", 0}, {"pt@abc01", 0},  {"pt%abc01", 0},
        {"pt\xe9" "abc01", 0},
        {"pt/../x", 0},  {"/tmp/x", 0},     {"host!abc", 0},  {"pt;abc01", 0},
        {"${HOME}", 0},  {"pt{ab}c", 0},    {"pt abc", 0},    {"pt\tabc", 0},
        {"pt\x01" "abc", 0}, {"pt.pd", 0},  {"pt\x7f", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pt_gen_name_ok(c.name), c.ok) << c.name;
}

TEST(TableNames, ARefusedNameIsSkippedAndTheRestWritten)
{
    const std::string outside = root + "/dd/escaped";
    testing::internal::CaptureStderr();
    // The refused name comes first, so the test shows that generation goes on with the next name
    // instead of stopping.
    generate({"pgabc/../../escaped", "pgabc001"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pgabc/../../escaped"), std::string::npos) << err;
    EXPECT_FALSE(exists(outside));
    // This is the path dd_path's pattern would give the refused name.
    EXPECT_FALSE(exists(root + "/dd/dpgabc/dpgabc/../../escaped"));
    EXPECT_TRUE(exists(dd_path("pgabc001")));
}

TEST(TableNames, ShortNamesUseTheCharactersThereAre)
{
    // mkroot created directories only for the listed prefixes, which include phabc but not the
    // four-character phab, so its directory is made here.
    ASSERT_EQ(mkdir((root + "/dd/dphab").c_str(), 0755), 0);
    generate({"phab", "phabc01"});
    // "phab" is shorter than five characters, so both its directory and its file use the whole
    // name.
    EXPECT_TRUE(exists(root + "/dd/dphab/dphab"));
    EXPECT_TRUE(exists(root + "/dd/dphabc/dphabc01"));
    // The first name's prefix named the domains of the package's list.
    EXPECT_NE(read_file(root + "/dd/dph.pd/dph.pd").find(":NAME:phab.short\n"), std::string::npos);
    ParsedDd dd = parse_dd(read_file(root + "/dd/dphabc/dphabc01"));
    EXPECT_EQ(dd.head.at(1), ":DESC:DD for testfile phabc01");
}

// ---- Reading back -------------------------------------------------------------------------------

const char *own_name(const char *column_name) { return std::strchr(column_name, '.') + 1; }

TEST(ReadBack, GeneratedTablesLoadAsWrittenAndGiveTheSlotOrder)
{
    // A fixed seed and 40 tables give a repeatable mix of column and index layouts.
    rnd_init(2024);
    std::vector<std::string> names;
    for (int i = 1; i <= 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "pfabc%03d", i);
        names.push_back(name);
    }
    generate(names);
    // Drops the registry's memory of package pf so that ddtable reads the list this run has just
    // written.
    ASSERT_EQ(unlink_domain_list("pf"), 0);
    for (const auto &name : names) {
        SCOPED_TRACE(name);
        ParsedDd dd = parse_dd(read_file(dd_path(name)));
        int data = check_generated(name, dd);
        const DdTable *t = ddtable(name.c_str());
        ASSERT_NE(t, nullptr);
        // Written columns, "_dlock", "_compnr" and one compound per index.
        EXPECT_EQ(t->column_count, dd.columns.size() + 2 + dd.indexes.size());
        // Offsets accumulate the lengths in file order, e.g. a short then a string15 puts the
        // first at 0, the second at 2 and the next column at 17.
        int offset = 0;
        for (const auto &c : dd.columns) {
            const DdColumn *col = ddcolumn_by_ddtable(t, own_name(c.name.c_str()));
            ASSERT_NE(col, nullptr) << c.name;
            std::string domain = domain_of(c, "pfabc");
            EXPECT_EQ(col->type, DOMAIN_TYPE.at(domain)) << c.name;
            EXPECT_EQ(col->length, DOMAIN_LENGTH.at(domain)) << c.name;
            EXPECT_EQ(col->depth, 1);
            // Stored in file order, one after the other.
            EXPECT_EQ(col->offset, offset) << c.name;
            offset += col->length;
        }
        // extra_offset equals the summed length of all written columns, reference counters
        // included.
        EXPECT_EQ(t->extra_offset, offset);
        ASSERT_EQ(t->index_count, dd.indexes.size());
        for (size_t i = 0; i < dd.indexes.size(); ++i) {
            const DdIndex &ix = t->indexes[i];
            EXPECT_EQ(ix.number, i + 1);
            EXPECT_EQ(ix.active, 1);
            EXPECT_EQ(ix.duplicates != 0, dd.indexes[i].dupl != 0) << "index " << i + 1;
            size_t k = 0;
            // An index's key columns end with a null pointer, and the ASSERT_LT stops the loop
            // from running past the parsed key.
            for (; ix.columns[k] != nullptr; ++k) {
                ASSERT_LT(k, dd.indexes[i].columns.size());
                char own[16];
                std::snprintf(own, sizeof own, "fld%03d", dd.indexes[i].columns[k]);
                EXPECT_STREQ(own_name(ix.columns[k]->name), own);
            }
            EXPECT_EQ(k, dd.indexes[i].columns.size());
        }

        // The test driver's slots: the reference counters, the company,
        // then the data columns in order; slot 3 balances each row.
        char *list[] = {const_cast<char *>(name.c_str()), nullptr};
        init_table(list, 0);
        ASSERT_EQ(tbl_in_use, 1);
        TestTable &tt = tbl_info[0];
        // Two counters and _compnr come before the data columns fld000 to fld(data-1), giving data
        // + 3 slots.
        ASSERT_EQ(tt.field_count, data + 3);
        const struct {
            const char *name;
            unsigned char kind;
            int length;
        } head[] = {{"Refcntd", PT_LONG, 4}, {"Refcntu", PT_LONG, 4}, {"_compnr", PT_SHORT, 2},
                    {"fld000", PT_SHORT, 2}};
        for (int s = 0; s < 4; ++s) {
            EXPECT_STREQ(own_name(tt.fields[s].column_name), head[s].name);
            EXPECT_EQ(tt.fields[s].kind, head[s].kind);
            EXPECT_EQ(tt.fields[s].length, head[s].length);
        }
        const unsigned char kind_of[] = {PT_BYTE, PT_SHORT, PT_LONG, PT_FLOAT, PT_DOUBLE, PT_STRING};
        // From slot 4 onward the slot s holds fld(s-3), since fld000 is already slot 3.
        for (int s = 4; s < tt.field_count; ++s) {
            char own[16];
            std::snprintf(own, sizeof own, "fld%03d", s - 3);
            EXPECT_STREQ(own_name(tt.fields[s].column_name), own);
            // kind_of is indexed by the DDT_ type minus one, which requires the DDT_ values to run
            // from 1 in the order byte, short, long, float, double, string.
            EXPECT_EQ(tt.fields[s].kind, kind_of[DOMAIN_TYPE.at(domain_of(dd.columns[size_t(s - 3)], "pfabc")) - 1]);
        }
        for (int round = 0; round < 20; ++round) {
            // The first two bytes of slot 1 are set to the round and its negation modulo 256, e.g.
            // round 3 gives 3 and 253, so each row starts from a different value.
            tt.fields[1].value[0] = uint8_t(round);
            tt.fields[1].value[1] = uint8_t(-round);
            fill_row(&tt, round % 2);
            // Whatever fill_row writes, calc_sum over the row must come out zero in both modes of
            // the second argument.
            EXPECT_EQ(calc_sum(&tt, 1, 1), 0);
        }
        // Releasing the table brings tbl_in_use back to 0, so the next iteration's init_table
        // starts with an empty slot list.
        terminate_table();
        EXPECT_EQ(tbl_in_use, 0);
    }
}

TEST(ReadBack, FixedLayoutLoadsWhereItsDomainsAreDefined)
{
    // The layout names its domains after three characters of the table
    // name; a package list written with that prefix defines them.
    ASSERT_EQ(write_domain_list("pia"), 0);
    ASSERT_EQ(make_dd_000("piabc000"), 0);
    const DdTable *t = ddtable("piabc000");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->index_count, 8);
    // 95 written columns, _dlock and _compnr, and one compound per index; the fixed layout has no
    // reference counters.
    EXPECT_EQ(t->column_count, 95 + 2 + 8);
    EXPECT_EQ(t->indexes[0].duplicates, 0);
    for (int i = 1; i < 8; ++i)
        EXPECT_NE(t->indexes[i].duplicates, 0) << "index " << i + 1;
    // Checking that the third key column exists first means the name comparisons below never
    // follow a null pointer.
    ASSERT_NE(t->indexes[5].columns[2], nullptr);
    EXPECT_STREQ(t->indexes[5].columns[0]->name, "piabc000.fld062");
    EXPECT_STREQ(t->indexes[5].columns[1]->name, "piabc000.fld061");
    EXPECT_STREQ(t->indexes[5].columns[2]->name, "piabc000.fld064");

    // Without reference counters slot 1 is fld000 and slot 3 the one-byte fld002.
    char name[] = "piabc000";
    char *list[] = {name, nullptr};
    init_table(list, 0);
    ASSERT_EQ(tbl_in_use, 1);
    TestTable &tt = tbl_info[0];
    // 95 data columns plus _compnr, with no reference counter slots.
    EXPECT_EQ(tt.field_count, 96);
    EXPECT_STREQ(own_name(tt.fields[0].column_name), "_compnr");
    EXPECT_STREQ(own_name(tt.fields[1].column_name), "fld000");
    EXPECT_STREQ(own_name(tt.fields[3].column_name), "fld002");
    EXPECT_EQ(tt.fields[3].kind, PT_BYTE);
    terminate_table();
}

} // namespace
