// Company-number mapping: the mapping file's lines, inheritance from package
// to module to table (including chains that loop), lookups, iteration, the
// mapping list, and the checks on company numbers. The file is read once per
// process, so every case runs in a forked child over a product root of its
// own.
#include "../al_1/product_root_fixture.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "vdb_errno.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fixture::ProductRoot;

using fixture::logged;
using fixture::messages;

void enter(const ProductRoot &root)
{
    root.enter();
    // The product root must be entered and the environment set before BaseInit, because the
    // mapping file is found under that root and is read only once per process. Sending every log
    // line into messages() is what lets logged() find a message afterwards.
    set_vse(root.root.c_str());
    BaseInit("dpt");
    std::strcpy(user_info.pacc, "Install");
    log_set_log_hook([](const char *text) { messages().push_back(text); });
    // A mapping chain that never ends would hang the case instead of failing it.
    alarm(30);
}

// One lookup: the table name and logical company number given to map_compnr, and the physical
// number it must return.
struct Query {
    const char *table;
    int company;
    int physical;
};

// One mapping file and the lookups run against it, each in a child of its own.
struct MappingCase {
    const char *what;
    std::string file;  // "" for no mapping file
    std::vector<Query> queries;
    const char *logged;  // a message expected in the log, or nullptr
};

TEST(CompanyMapping, LookupsByFileContent)
{
    // 255 characters, then what would read as a line of its own if the
    // over-long line were cut into pieces.
    std::string long_line = "tc:812:100" + std::string(244, ' ') + ",zz:999:300";
    // "ta:812:" is 7 characters, the blanks 245 and "5,2" 3, so 7 + 245 + 3 = 255. The blanks
    // between the colon and the 5 still let both numbers map.
    std::string exact = "ta:812:" + std::string(245, ' ') + "5,2";
    ASSERT_EQ(exact.size(), 255u);

    // A line reads spec:physical:logical,... and the spec names a package (two letters), a module
    // (five) or a table (eight). As a traced example, with tc:812:100 and tcmcs:900:812, tcmcs123
    // sends 100 to 812 through the package and then on to 900, while tcabc123 stops at 812. A
    // physical number of 1000 or -1 is dropped with a log line, so the valid range is 0..999.
    const MappingCase cases[] = {
        {"no file", "", {{"xyabc400", 5, 5}, {"tcmcs123", 100, 100}}, nullptr},
        {"package and inheriting module", "tc:812:100,200\ntcmcs:812:300\n",
         {{"tcabc400", 100, 812}, {"tcabc400", 300, 300}, {"tcmcs123", 100, 812}, {"tcmcs123", 200, 812},
          {"tcmcs123", 300, 812}, {"xyabc400", 100, 100}}, nullptr},
        {"table wins over package", "tc:812:100,200\ntcmcs123:500:100\n",
         {{"tcmcs123", 100, 500}, {"tcmcs123", 200, 812}, {"tcmcs124", 100, 812}}, nullptr},
        {"comments, empty and spec-only lines", "# tc:1:2\n\n:812:5\ntc\ntc:812\ntc:7:8\n",
         {{"tcabc400", 5, 5}, {"tcabc400", 2, 2}, {"tcabc400", 8, 7}}, nullptr},
        {"child keeps its own number", "tc:812:100\ntcmcs:700:100\n", {{"tcmcs123", 100, 700}}, nullptr},
        {"inherited number follows the child's replacement", "tc:812:100\ntcmcs:900:812\n",
         {{"tcmcs123", 100, 900}, {"tcmcs123", 812, 900}, {"tcabc123", 100, 812}}, nullptr},
        {"replacement chain that loops stops at the repeat", "tc:10:5\ntcmcs:20:10\ntcmcs:10:20\n",
         {{"tcmcs123", 5, 20}, {"tcmcs123", 10, 20}, {"tcmcs123", 20, 10}}, "Company number mapping of tcmcs"},
        {"three-level loop", "tc:10:5\ntcmcs:20:10\ntcmcs:30:20\ntcmcs:10:30\n", {{"tcmcs123", 5, 30}},
         "loops"},
        {"module to table", "tcmcs:812:100\ntcmcs123:1:2\n", {{"tcmcs123", 100, 812}, {"tcmcs123", 2, 1}}, nullptr},
        {"physical number out of range ignored", "tc:1000:5\ntc:-1:6\n", {{"tcabc400", 5, 5}, {"tcabc400", 6, 6}},
         "bad company number '1000'"},
        {"logical number out of range ignored", "tc:812:1200,7,x\n",
         {{"tcabc400", 7, 812}, {"tcabc400", 1200, 1200}}, "bad company number '1200' ignored"},
        {"line longer than 255 ignored whole", long_line + "\ntc:1:2\n",
         {{"tcabc400", 100, 100}, {"zzabc400", 300, 300}, {"tcabc400", 2, 1}}, "longer than 255 characters"},
        {"line of exactly 255 accepted", exact + "\n", {{"taabc400", 5, 812}, {"taabc400", 2, 812}}, nullptr},
    };
    // Each case gets a new root and a new child, since the mapping already read by one process
    // would hide the next file.
    for (const MappingCase &c : cases) {
        ProductRoot root;
        // With no file, map_compnr returns every number unchanged, and initialising still returns
        // 0.
        if (!c.file.empty())
            root.write("lib/compnr6.1", c.file);
        // An ASSERT failure inside the lambda ends only the child. The parent sees it through
        // child.ok().
        fixture::Child child = fixture::run_child([&] {
            enter(root);
            ASSERT_EQ(dbc_init_map_compnr(), 0);
            for (const Query &q : c.queries)
                EXPECT_EQ(map_compnr(q.table, q.company), q.physical) << q.table << " " << q.company;
            if (c.logged) {
                EXPECT_TRUE(logged(c.logged));
            }
        });
        // The checks fail inside the child, so c.what is what tells the parent's report which case
        // failed.
        EXPECT_TRUE(child.ok()) << c.what;
    }
}

TEST(CompanyMapping, ElevenNumbersFillASecondNode)
{
    ProductRoot root;
    // The 3 on the last line is already mapped to 812, so it does not add a twelfth number.
    root.write("lib/compnr6.1", "tc:812:1,2,3,4,5,6,7,8,9,10,11\ntc:900:12\ntc:812:3\n");
    EXPECT_TRUE(fixture::run_child([&] {
        enter(root);
        CompnrNode *node = nullptr;
        int index = 0;
        std::vector<int> numbers;
        std::vector<CompnrNode *> nodes;
        // The cursor starts at a null node and index 0. Each call returns the next logical number
        // and leaves node pointing at the node that holds it. A negative result ends the walk.
        for (int x; (x = retrieve_logic_compnr("tcabc400", 812, &node, &index)) >= 0;) {
            numbers.push_back(x);
            nodes.push_back(node);
        }
        EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
        ASSERT_EQ(nodes.size(), 11u);
        // The first ten numbers share one node and the eleventh starts a second one.
        EXPECT_EQ(nodes[0], nodes[9]);
        EXPECT_NE(nodes[9], nodes[10]);
        EXPECT_EQ(map_compnr("tcabc400", 11), 812);

        // The physical numbers of the mapping entry, in the order they appeared.
        int position = 0;
        // The position is a cursor. For 900, a physical number of this mapping, the calls give
        // 812, then 900, then -1.
        EXPECT_EQ(retrieve_phys_compnr("tcabc400", 900, &position), 812);
        EXPECT_EQ(retrieve_phys_compnr("tcabc400", 900, &position), 900);
        EXPECT_EQ(retrieve_phys_compnr("tcabc400", 900, &position), -1);
        // The cursor must go back to 0 before a new walk. A number that is not physical here (5),
        // or a table with no mapping, gives -1 at once.
        position = 0;
        EXPECT_EQ(retrieve_phys_compnr("tcabc400", 5, &position), -1);
        EXPECT_EQ(retrieve_phys_compnr("xyabc400", 812, &position), -1);
    }).ok());
}

TEST(CompanyMapping, MappingListLeavesOutNumbersMappedCloser)
{
    ProductRoot root;
    root.write("lib/compnr6.1", "tc:812:100,200\ntc:5:6\ntcmcs123:500:100\n");
    EXPECT_TRUE(fixture::run_child([&] {
        enter(root);
        // The list is allocated through these functions and must be released through the same ones
        // by free_mapping_list.
        CompnrMapAllocators allocators{[](long size) { return std::malloc(size_t(size)); }, std::free};
        CompnrMapEntry *list = nullptr;
        // For tcmcs123, logical 100 maps to 500 through the table's own line. It is therefore left
        // out of 812's entry, which keeps only 200, and the call counts 3 entries.
        ASSERT_EQ(get_mapping_list("tcmcs123", &list, &allocators), 3);
        std::string text;
        for (CompnrMapEntry *e = list; e != nullptr; e = e->next) {
            text += std::to_string(e->physical) + ":";
            for (int i = 0; i < e->count; ++i)
                text += std::to_string(e->logical[i]) + ",";
            text += " ";
        }
        EXPECT_EQ(text, "5:6, 812:200, 500:100, ");
        free_mapping_list(list, &allocators);

        // A table with no mapping gives a count of 0 and a null list.
        ASSERT_EQ(get_mapping_list("xyabc400", &list, &allocators), 0);
        EXPECT_EQ(list, nullptr);
    }).ok());
}

TEST(CompanyMapping, CompanyChecks)
{
    ProductRoot root;
    root.write("lib/compnr6.1", "tc:812:100\n");
    EXPECT_TRUE(fixture::run_child([&] {
        enter(root);
        // Before vdb_logon the lookup fails with E_VDB_NOT_ON.
        EXPECT_EQ(vdb_get_physical_compnr("tcabc400", 100), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_ON);
        ASSERT_EQ(vdb_logon("pt-test"), 0);
        EXPECT_EQ(vdb_get_physical_compnr("tcabc400", 100), 812);
        // A number with no mapping comes back unchanged.
        EXPECT_EQ(vdb_get_physical_compnr("tcabc400", 999), 999);
        struct Bad {
            const char *table;
            int company;
            int error;
        } bad[] = {{"tcabc40", 100, E_VDB_BADARG}, {"tcabc4000", 100, E_VDB_BADARG},
                   {"tcabc400", 1000, E_VDB_NO_COMPNR}, {"tcabc400", -5, E_VDB_NO_COMPNR}};
        for (const Bad &b : bad) {
            // vdb_errno is cleared so that each check sees only the code set by this call.
            vdb_errno = 0;
            EXPECT_EQ(vdb_get_physical_compnr(b.table, b.company), -1) << b.table << b.company;
            EXPECT_EQ(vdb_errno, b.error) << b.table << b.company;
        }

        // Resolving the default company: what comes out must be 0..999.
        EXPECT_EQ(dbc_resolve_compnr(-1, 12, "db_insert", "tcabc400"), 12);
        EXPECT_EQ(dbc_resolve_compnr(0, -1, "db_insert", "tcabc400"), 0);
        struct Refused {
            int company;
            int default_company;
        } refused[] = {{-1, -1}, {-1, -5}, {-5, 3}, {1000, 3}, {-1, 1000}};
        for (const Refused &r : refused) {
            messages().clear();
            vdb_errno = 0;
            EXPECT_EQ(dbc_resolve_compnr(r.company, r.default_company, "db_insert", "tcabc400"), -1);
            EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);
            // A company of -1 stands for the default. The message then shows the default, for
            // example 1000 in {-1, 1000}, and otherwise the company itself, for example -5 in {-5,
            // 3}.
            int shown = r.company == -1 ? r.default_company : r.company;
            EXPECT_TRUE(logged("Unknown compnr " + std::to_string(shown) + " for db_insert on 'tcabc400'."))
                << r.company << " " << r.default_company;
        }
    }).ok());
}

} // namespace
