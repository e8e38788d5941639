// Table definitions: table and company patterns, mirrors and alternatives,
// the read driver, machines, arguments, user lists, the audit part, remote
// definitions, a server list given for all tables, the exchange definition
// and the host cache. Everything read is kept for the process, so every case
// runs in a forked child over a product root of its own.
#include "../al_1/product_root_fixture.h"

#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using fixture::ProductRoot;

using fixture::logged;
using fixture::messages;

// In the child: this root only, the local host known as "localhost" so that
// no name needs a name server, messages caught.
void enter(const ProductRoot &root, const char *user = "root")
{
    // Product root lookups resolve against this fixture's root, so "lib/tabledef6.1" and
    // "lib/xchdef6.1" are read from the files each test writes into it.
    root.enter();
    set_vse(root.root.c_str());
    setenv("VSE_HOSTNAME", "localhost", 1);
    BaseInit("dpt");
    // Set after BaseInit, so the user lists in definition files, such as "{jan,kim}", are matched
    // against the name a test passes in.
    std::strcpy(user_info.username, user);
    // Every log line is collected into messages(), which logged() searches when a test checks for
    // a failure text.
    log_set_log_hook([](const char *text) { messages().push_back(text); });
}

// The groups of a lookup as text: groups separated by " & ", alternatives by
// " | " (unreachable ones left out), each "name(arguments)" with byte 1 shown as ";" and "+" for a read
// driver; "-" when the lookup failed.
std::string describe(const char *table, int company)
{
    // A negative return means no server could be found for the table; "-" then stands for that
    // case, and callers check vdb_errno separately.
    TabledefResult result{};
    if (client_get_tabledef(table, company, &result) < 0)
        return "-";
    std::string text;
    for (int i = 0; i < result.count; ++i) {
        if (i > 0)
            text += " & ";
        bool first = true;
        // Alternatives are a chain through next_alt that starts at each group. first is reset per
        // group, so an unreachable alternative that is skipped at the head leaves no leading " |
        // ". For example, with "qwert:*:<unreadable host>|visam", only "visam" is printed.
        for (const ServerGroup *alt = result.groups[i]; alt != nullptr; alt = alt->next_alt) {
            if (alt->spec->type & SPEC_UNREACHABLE)
                continue;
            if (!first)
                text += " | ";
            first = false;
            text += alt->spec->name;
            if (alt->spec->type & SPEC_READ)
                text += "+";
            // Arguments are stored with byte 1 between unquoted values. "visam(a,b)" shows as
            // "visam(a;b)", while a quoted "'a,b'" keeps its comma and "x&y|z" inside parentheses
            // is not split into groups.
            if (*alt->spec->args) {
                std::string args = alt->spec->args;
                for (char &c : args)
                    if (c == '\1')
                        c = ';';
                text += "(" + args + ")";
            }
        }
    }
    return text;
}

// The child status is printed with the case name, so a child that died on a signal or assertion
// can be told apart in the output.
void expect_ok(const fixture::Child &child, const std::string &what = "")
{
    EXPECT_TRUE(child.ok()) << what << " (child status " << child.status << ")";
}

// One expected lookup: the table and company passed to describe, and the exact text describe
// should return, or "-" for no server.
struct Lookup {
    const char *table;
    int company;
    const char *groups;
};

// what labels a failing case; file becomes the whole of lib/tabledef6.1; user is copied into
// user_info before any lookup.
struct LookupCase {
    const char *what;
    const char *file;
    const char *user;
    std::vector<Lookup> lookups;
};

TEST(TableDefinitions, LookupsByFileContent)
{
    // Traced examples: "xyab" matches neither xyabc400 nor xyab1234, since a five-character prefix
    // or a full name is needed. A "broken:line" after qwert stops the read, so xyabc is never
    // reached and gives "-". Eleven "&" groups are refused, while ten pass.
    const LookupCase cases[] = {
        {"module prefix and full names only", "xyab:*:oracle\nxyabc:*:visam\n", "root",
         {{"xyabc400", 5, "visam"}, {"xyabc999", 0, "visam"}, {"xyab1234", 5, "-"}}},
        {"company list", "xyabc400:001,002:oracle\nxyabc:*:visam\n", "root",
         {{"xyabc400", 1, "oracle"}, {"xyabc400", 2, "oracle"}, {"xyabc400", 3, "visam"}, {"xyabc401", 1, "visam"}}},
        {"empty company pattern and table lists", "abcde123,xyabc:  :kbase\n", "root",
         {{"abcde123", 7, "kbase"}, {"xyabc777", 999, "kbase"}, {"abcde124", 7, "-"}}},
        {"mirrors and alternatives", "xyabc:*:visam&oracle\nqwert:*:oracle|informix\n", "root",
         {{"xyabc400", 5, "visam & oracle"}, {"qwert400", 5, "oracle | informix"}}},
        {"arguments", "xyabc:*:visam(a,b)&oracle('a,b')&db2(x&y|z)\n", "root",
         {{"xyabc400", 5, "visam(a;b) & oracle(a,b) & db2(x&y|z)"}}},
        {"read flag", "xyabc:*:oracle+&visam\n", "root", {{"xyabc400", 5, "oracle+ & visam"}}},
        {"machines", "xyabc:*:127.0.0.1!visam&192.0.2.7!oracle(q)\n", "root",
         {{"xyabc400", 5, "visam & 192.0.2.7!oracle(q)"}}},
        {"user list", "{jan,kim}xyabc:*:oracle\nxyabc:*:visam\n", "kim", {{"xyabc400", 5, "oracle"}}},
        {"user list hides the line", "{jan,kim}xyabc:*:oracle\nxyabc:*:visam\n", "bob", {{"xyabc400", 5, "visam"}}},
        {"comments and blank lines", "# xyabc:*:oracle\n\nxyabc:*:visam\n", "root", {{"xyabc400", 5, "visam"}}},
        {"a line without two colons ends the file", "qwert:*:oracle\nbroken:line\nxyabc:*:visam\n", "root",
         {{"xyabc400", 5, "-"}, {"qwert400", 5, "oracle"}}},
        {"audit part", "xyabc:*:visam:Y\nqwert:*:visam:192.0.2.7(a)\nasdfg:*:visam:n\n", "root",
         {{"xyabc400", 5, "visam & audit"}, {"qwert400", 5, "visam & 192.0.2.7!audit(a)"}, {"asdfg400", 5, "visam"}}},
        {"unknown type with a machine is dropped", "xyabc:*:far!nosuch&visam\n", "root",
         {{"xyabc400", 5, "visam"}}},
        {"eleven mirrors are too many",
         "xyabc:*:visam&oracle&informix&sybase&db2&msql&kbase&vtam&kbase_tp&visam(2)&visam(3)\n", "root",
         {{"xyabc400", 5, "-"}}},
        {"ten mirrors are not",
         "xyabc:*:visam&oracle&informix&sybase&db2&msql&kbase&vtam&kbase_tp&visam(2)\n", "root",
         {{"xyabc400", 5, "visam & oracle & informix & sybase & db2 & msql & kbase & vtam & kbase_tp & visam(2)"}}},
    };
    // A fresh root per case, written before the fork, means each child reads only its own file on
    // its first lookup.
    for (const LookupCase &c : cases) {
        ProductRoot root;
        root.write("lib/tabledef6.1", c.file);
        expect_ok(fixture::run_child([&] {
            enter(root, c.user);
            for (const Lookup &l : c.lookups) {
                // Cleared so that the E_VDB_NO_SERVER check sees only what this lookup set.
                vdb_errno = 0;
                EXPECT_EQ(describe(l.table, l.company), l.groups) << l.table << " " << l.company;
                if (std::string(l.groups) == "-") {
                    EXPECT_EQ(vdb_errno, E_VDB_NO_SERVER);
                }
            }
        }), c.what);
    }
}

TEST(TableDefinitions, FailureMessages)
{
    ProductRoot root;
    // The first line holds an unknown driver type that carries a machine; the second holds eleven
    // mirrors. Each failure is checked by its own log text.
    root.write("lib/tabledef6.1", "xyabc:*:far!nosuch&visam\n"
                                  "qwert:*:visam&oracle&informix&sybase&db2&msql&kbase&vtam&kbase_tp&"
                                  "visam(2)&visam(3)\n");
    expect_ok(fixture::run_child([&] {
        enter(root);
        EXPECT_EQ(describe("xyabc400", 5), "visam");
        EXPECT_TRUE(logged("Unknown driver type: far!nosuch"));
        EXPECT_EQ(describe("qwert400", 5), "-");
        EXPECT_TRUE(logged("More than 10 servers defined for table qwert400 compnr 5"));
        // The key in the message is the table followed by the company in three digits: company 12
        // gives "zzzzz400012".
        EXPECT_EQ(describe("zzzzz400", 12), "-");
        EXPECT_TRUE(logged("no server defined for 'zzzzz400012', cannot start driver"));
        // With no definition at all, there is no read driver either, and a separate message is
        // logged.
        EXPECT_EQ(read_driver_for_table("zzzzz400", 12), nullptr);
        EXPECT_TRUE(logged("No ReadDriver defined for 'zzzzz400012'"));
    }));

    ProductRoot empty;
    // No tabledef file exists here. Open error 2 is the missing-file errno.
    expect_ok(fixture::run_child([&] {
        enter(empty);
        EXPECT_EQ(describe("xyabc400", 5), "-");
        EXPECT_EQ(vdb_errno, E_VDB_NO_SERVER);
        EXPECT_TRUE(logged("lib/tabledef6.1 open error 2"));
        EXPECT_TRUE(logged("could not read tabledef for txyabc400005"));
        // The file is tried again on the next lookup.
        empty.write("lib/tabledef6.1", "xyabc:*:visam\n");
        EXPECT_EQ(describe("xyabc400", 5), "visam");
    }));
}

TEST(TableDefinitions, ReadDriverAndSharedSpecifications)
{
    ProductRoot root;
    root.write("lib/tabledef6.1", "xyabc:*:oracle+&visam\n"
                                  "qwert:*:audit&visam&oracle\n"
                                  "asdfg:*:visam&oracle+&informix+\n"
                                  "poiuy:*:visam&oracle\n"
                                  "lkjhg:001:oracle\n"
                                  "lkjhg:*:oracle\n"
                                  "mnbvc:001:oracle\n"
                                  "mnbvc:*:visam\n");
    expect_ok(fixture::run_child([&] {
        enter(root);
        // The test expects the "+" alternative to be chosen. With no flag, audit is passed over
        // and visam chosen. With two flags, the later one, informix, is chosen.
        EXPECT_STREQ(get_dbc_read_driver("xyabc400", 5)->name, "oracle");
        EXPECT_STREQ(get_dbc_read_driver("qwert400", 5)->name, "visam");
        EXPECT_STREQ(get_dbc_read_driver("asdfg400", 5)->name, "informix");

        // One specification per distinct server.
        ServerSpec *visam = get_dbc_read_driver("poiuy400", 5);
        ASSERT_NE(visam, nullptr);
        EXPECT_EQ(get_dbc_read_driver("qwert400", 5), visam);
        EXPECT_EQ(server_vdb_type(visam), SPEC_DRIVER);
        EXPECT_NE(get_dbc_read_driver("xyabc400", 5), get_dbc_read_driver("lkjhg400", 1))
            << "the read flag makes another specification";

        // lkjhg names oracle on both of its lines, so it has a fixed driver. mnbvc uses oracle for
        // company 1 and visam otherwise, so it has none.
        EXPECT_NE(table_fixed_driver("lkjhg400"), nullptr);
        EXPECT_STREQ(table_fixed_driver("lkjhg400")->name, "oracle");
        EXPECT_EQ(table_fixed_driver("mnbvc400"), nullptr);

        EXPECT_TRUE(table_in_driver("poiuy400", visam));
        // Matching goes by the five-character module: qwert123 counts although only qwert lines
        // exist. mnbvc counts because one of its lines uses visam.
        EXPECT_TRUE(table_in_driver("qwert123", visam));
        EXPECT_FALSE(table_in_driver("lkjhg400", visam));
        EXPECT_TRUE(table_in_driver("mnbvc400", visam));

        char hosts[64];
        // The local audit part reports the host name set in enter, not a numeric address.
        ASSERT_EQ(get_audit_hosts("qwert400", 5, hosts, sizeof hosts), 0);
        EXPECT_STREQ(hosts, "localhost");
    }));
}

// Remote definition files served from memory, by path.
std::map<std::string, std::string> &remote_files()
{
    // Function-local statics, filled only inside a forked child, so each child starts with an
    // empty map.
    static std::map<std::string, std::string> files;
    return files;
}
std::vector<std::string> &remote_opened()
{
    static std::vector<std::string> opened;
    return opened;
}
// Every path asked for is recorded, so tests can count reads. An unknown path fails with ENOENT,
// which the library logs as "open error 2".
Stream *open_remote(const char *path)
{
    remote_opened().push_back(path);
    auto found = remote_files().find(path);
    if (found == remote_files().end()) {
        errno = ENOENT;
        return nullptr;
    }
    return sopenFixedByteArray(found->second.data(), int32_t(found->second.size()), "r");
}

TEST(TableDefinitions, RemoteDefinitions)
{
    ProductRoot root;
    root.write("lib/tabledef6.1", "xyabc:*:192.0.2.9\n"
                                  "qwert:*:192.0.2.10|visam\n"
                                  "asdfg:*:192.0.2.10\n"
                                  "poiuy:*:192.0.2.9&oracle\n");
    expect_ok(fixture::run_child([&] {
        enter(root);
        // The key keeps the literal "${VSE}": the remote path is passed on unexpanded.
        remote_files()["192.0.2.9!${VSE}/lib/tabledef6.1"] =
            "# the host's own definitions\n"
            "xyabc400:001:db2\n"
            "xyabc:*:127.0.0.1|informix(r)&localhost!visam:Y\n"
            "poiuy:*:kbase\n";
        tabledef_set_remote_open(open_remote);

        // The host's drivers run on the host; a remote definition of this
        // machine in the host's file is dropped.
        EXPECT_EQ(describe("xyabc400", 5), "192.0.2.9!informix(r) & visam & 192.0.2.9!audit");
        // Company 1 is served by the host's more specific "xyabc400:001" line.
        EXPECT_EQ(describe("xyabc400", 1), "192.0.2.9!db2");
        EXPECT_EQ(describe("poiuy400", 1), "192.0.2.9!kbase & oracle");
        // xyabc and poiuy use the same host, and that host's file is read only once.
        EXPECT_EQ(remote_opened().size(), 1u) << "the file is read once";

        // An unreadable host is skipped for good.
        EXPECT_EQ(describe("qwert400", 5), "visam");
        EXPECT_TRUE(logged("192.0.2.10!${VSE}/lib/tabledef6.1 open error 2"));
        EXPECT_EQ(describe("asdfg400", 5), "-");
        EXPECT_EQ(remote_opened().size(), 2u);

        // A read driver taken from a host's file carries the host prefix in its name.
        ServerSpec *kbase = get_dbc_read_driver("poiuy400", 1);
        ASSERT_NE(kbase, nullptr);
        EXPECT_STREQ(kbase->name, "192.0.2.9!kbase");
        EXPECT_TRUE(table_in_driver("poiuy400", kbase));
        EXPECT_FALSE(table_in_driver("qwert400", kbase));

        char hosts[64];
        ASSERT_EQ(get_audit_hosts("xyabc400", 5, hosts, sizeof hosts), 0);
        EXPECT_STREQ(hosts, "192.0.2.9");

    }));
}

TEST(TableDefinitions, SpecifiedServerListServesEveryTable)
{
    ProductRoot root;
    root.write("lib/tabledef6.1", "xyabc:*:oracle\n");
    expect_ok(fixture::run_child([&] {
        enter(root);
        // After a list is given, every table, even one missing from the file, gets it. A second
        // list is refused and the first one stays.
        ASSERT_EQ(specify_server("visam(a,b)|oracle"), 0);
        EXPECT_EQ(describe("xyabc400", 5), "visam(a;b) | oracle");
        EXPECT_EQ(describe("zzzzz999", 0), "visam(a;b) | oracle");
        EXPECT_EQ(specify_server("informix"), -1);
        EXPECT_TRUE(logged("Can't redefine server ('informix' ignored)"));
        EXPECT_EQ(describe("xyabc400", 5), "visam(a;b) | oracle");
        // The first alternative of the given list is reported as the fixed driver for any table.
        EXPECT_STREQ(table_fixed_driver("qwert400")->name, "visam");
    }));
}

TEST(TableDefinitions, DumpAndDebugOutput)
{
    ProductRoot root;
    root.write("lib/tabledef6.1", "xyabc:*:visam(a)&192.0.2.10|oracle\n");
    expect_ok(fixture::run_child([&] {
        enter(root);
        // This debug level makes the lookup dump its drivers and the global server list to stderr.
        // Stderr is flushed before and after it is redirected, so no output lands on the wrong
        // descriptor.
        DEBUG_LEVEL = 0x20;
        std::string path = root.base + "/stderr.txt";
        std::fflush(stderr);
        int saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        // The alternative with the remote host is unreachable and left out, yet the server list
        // still shows it.
        EXPECT_EQ(describe("xyabc400", 5), "visam(a) & oracle");
        std::fflush(stderr);
        dup2(saved, 2);
        std::string err = fixture::read_file(path);
        EXPECT_NE(err.find("Driver(s) for xyabc400005, total 2:\n[0] dr_type 'visam' specs 'a"), std::string::npos)
            << err;
        EXPECT_NE(err.find("---------- start global server list -------------\n"), std::string::npos);
        EXPECT_NE(err.find("server '192.0.2.10' specs '*remote*' server 0x"), std::string::npos) << err;
        EXPECT_NE(err.find(" type 02040\n"), std::string::npos) << err;
        EXPECT_NE(err.find("--------------- end server list -----------------\n"), std::string::npos);
    }));
}

TEST(ExchangeDefinition, MarksTablesForReplay)
{
    ProductRoot root;
    expect_ok(fixture::run_child([&] {
        enter(root, "jan");
        // With no exchange file, the answer is 0, and this is remembered. The file written next is
        // not seen by this child but is seen by the next one.
        EXPECT_EQ(tbl_in_xchdef("xyabc400", 5), 0);
        // A missing file is remembered.
        root.write("lib/xchdef6.1", "xyabc:*:Y\n");
        EXPECT_EQ(tbl_in_xchdef("xyabc400", 5), 0);
    }));

    root.write("lib/xchdef6.1", "# replay\n"
                                "{kim}xyabc:*:Y\n"
                                "xyabc400:001:N\n"
                                "xyabc:*:yes\n"
                                "qwert:002:n\n"
                                "bad line\n");
    expect_ok(fixture::run_child([&] {
        enter(root, "jan");
        // jan is not in "{kim}", so that line is skipped. Company 1 hits the "N" line and gives 0.
        // Company 5 falls through to "yes" and gives 1.
        EXPECT_EQ(tbl_in_xchdef("xyabc400", 1), 0);
        EXPECT_EQ(tbl_in_xchdef("xyabc400", 5), 1);
        EXPECT_EQ(tbl_in_xchdef("qwert400", 2), 0);
        // No line matches qwert for company 3 before "bad line" is reached, so the result is -1
        // with a format message. For company 2, the earlier "n" line answers first.
        EXPECT_EQ(tbl_in_xchdef("qwert400", 3), -1);
        EXPECT_TRUE(logged("Bad format while reading xchdef file for table qwert400003"));
    }));
}

TEST(HostCache, NumericAndAliasedNames)
{
    // No product root is entered here: numeric names and "localhost" resolve without one.
    expect_ok(fixture::run_child([&] {
        unsigned char address[4] = {};
        ASSERT_EQ(getprimaryaddrbyname("127.0.0.1", address), 0);
        EXPECT_EQ(address[0], 127);
        EXPECT_EQ(address[3], 1);
        EXPECT_EQ(hosts_are_aliases("localhost", "127.0.0.1"), 1);
        EXPECT_EQ(hosts_are_aliases("192.0.2.1", "127.0.0.1"), 0);
        EXPECT_EQ(getprimaryaddrbyname("", address), -1);
        int before = host_cache_count();
        // The three names looked up above are counted; the empty name failed.
        EXPECT_EQ(before, 3);
        // Past 32 names the answers still come, uncached.
        for (int i = 1; i <= 40; ++i) {
            std::string name = "192.0.2." + std::to_string(100 + i);
            ASSERT_EQ(getprimaryaddrbyname(name.c_str(), address), 0) << name;
            EXPECT_EQ(address[3], 100 + i);
        }
        EXPECT_EQ(host_cache_count(), HOST_CACHE_SIZE);
    }));
}

} // namespace
