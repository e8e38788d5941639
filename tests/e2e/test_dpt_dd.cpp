// `dpt -D` as a user runs it: a fresh product root laid out by tools/mkroot,
// the DD files written there, their reading back through the dictionary,
// reproducibility with -r, refused names and the failures that end the run.
#include "run_process.h"

#include "al_env.h"
#include "al_log.h"
#include "dd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";
const std::string MKROOT = std::string(VDB_SOURCE_DIR) + "/tools/mkroot";

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class DptDd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
    // A fresh root below the test's directory.
    std::string mkroot(const std::string &name, const std::string &prefixes = "")
    {
        std::string root = dir_.path + "/" + name;
        EXPECT_EQ(std::system((MKROOT + " " + root + " " + prefixes + " >/dev/null").c_str()), 0);
        return root;
    }
    ProcessResult dpt(const std::string &root, std::vector<std::string> args)
    {
        args.insert(args.begin(), DPT);
        return run_process(args, {"VSE=" + root, "USER=ptuser", "PATH=/usr/bin:/bin"}, dir_.path);
    }
    TempDir dir_;
};

const char DOMAIN_LIST_PTABC[] =
    "D\n:NAME:ptabc.byte\n:TYPE:b\n:CLEN:1\n"
    "D\n:NAME:ptabc.short\n:TYPE:i\n:CLEN:2\n"
    "D\n:NAME:ptabc.long\n:TYPE:l\n:CLEN:4\n"
    "D\n:NAME:ptabc.float\n:TYPE:f\n:CLEN:4\n:DIGV:4\n:DIGA:2\n"
    "D\n:NAME:ptabc.double\n:TYPE:d\n:CLEN:8\n:DIGV:10\n:DIGA:5\n"
    "D\n:NAME:ptabc.string5\n:TYPE:s\n:CLEN:5\n"
    "D\n:NAME:ptabc.string10\n:TYPE:s\n:CLEN:10\n"
    "D\n:NAME:ptabc.string15\n:TYPE:s\n:CLEN:15\n"
    "D\n:NAME:ptabc.string20\n:TYPE:s\n:CLEN:20\n"
    "D\n:NAME:ptabc.string25\n:TYPE:s\n:CLEN:25\n"
    "D\n:NAME:ptabc.string30\n:TYPE:s\n:CLEN:30\n";

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

TEST_F(DptDd, WritesTheTablesOfTheCommandLineAndTheyReadBack)
{
    std::string root = mkroot("demo-root", "ptabc");
    auto r = dpt(root, {"-D", "ptabc001", "ptabc002", "ptabc000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, DPT + " finished.\n");
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(slurp(root + "/dd/dpt.pd/dpt.pd"), DOMAIN_LIST_PTABC);
    for (const char *name : {"ptabc001", "ptabc002"}) {
        std::string text = slurp(root + "/dd/dptabc/d" + name);
        EXPECT_EQ(text.rfind(std::string(":RELE:6.1\n:DESC:DD for testfile ") + name + "\n", 0), 0u);
        EXPECT_EQ(count_of(text, std::string("\n:NAME:") + name + ".Refcntu\n"), 1u);
    }
    std::string fixed = slurp(root + "/dd/dptabc/dptabc000");
    EXPECT_EQ(fixed.rfind(":RELE:6.1\n:DESC:DD for testfile ptabc000 (format like itm001)\n"
                          "F\n:NAME:ptabc000.fld000\n:DEPT:1\n:DOMA:pta.short\n",
                          0),
              0u);
    EXPECT_EQ(count_of(fixed, "F\n:NAME:"), 95u);
    EXPECT_EQ(count_of(fixed, "I\n:IDNO:"), 8u);

    // This process reads the same root back through the dictionary.
    setenv("VSE", root.c_str(), 1);
    setenv("USER", "ptuser", 1);
    log_set_progname("test_dpt_dd", LOG_FILE);
    ASSERT_EQ(init_user(), 0);
    ASSERT_EQ(init_local_dd(), 0);
    for (const char *name : {"ptabc001", "ptabc002"}) {
        std::string text = slurp(root + "/dd/dptabc/d" + name);
        const DdTable *t = ddtable(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->index_count, count_of(text, "I\n:IDNO:"));
        EXPECT_EQ(t->column_count, count_of(text, "F\n:NAME:") + 2 + t->index_count);
        ASSERT_NE(ddcolumn_by_ddtable(t, "Refcntu"), nullptr);
        EXPECT_EQ(ddcolumn_by_ddtable(t, "fld000")->offset, 0);
        EXPECT_EQ(ddcolumn_by_ddtable(t, "Refcntu")->offset + 4, t->extra_offset);
    }
    // Its domains are named "pta.*", which this list does not define.
    EXPECT_EQ(ddtable("ptabc000"), nullptr);
}

TEST_F(DptDd, SameSeedSameFiles)
{
    auto files = [&](const std::string &root, const char *seed) {
        auto r = dpt(root, {"-r", seed, "-D", "ptabc001", "ptabc002", "ptabc003"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string all;
        for (const char *n : {"001", "002", "003"})
            all += slurp(root + "/dd/dptabc/dptabc" + n) + "\n--\n";
        return all;
    };
    std::string a = files(mkroot("a"), "42");
    EXPECT_EQ(files(mkroot("b"), "42"), a);
    EXPECT_NE(files(mkroot("c"), "43"), a);
}

TEST_F(DptDd, RefusedNamesAreSkipped)
{
    std::string root = mkroot("root");
    auto r = dpt(root, {"-D", "ptabc/../../../escaped", "pt|ab*01", "ptabc0001", "ptabc001"});
    // The rest is written, but what was asked for was not all done.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, DPT + " finished.\n");
    EXPECT_EQ(r.err, "cannot generate DD for \"ptabc/../../../escaped\": not a table name\n"
                     "cannot generate DD for \"pt|ab*01\": not a table name\n"
                     "cannot generate DD for \"ptabc0001\": not a table name\n");
    EXPECT_FALSE(exists(root + "/dd/dptabc/dptabc000"));
    EXPECT_FALSE(exists(dir_.path + "/escaped"));
    EXPECT_FALSE(exists(root + "/escaped"));
    EXPECT_TRUE(exists(root + "/dd/dptabc/dptabc001"));
}

TEST_F(DptDd, AFileThatCannotBeCreatedEndsTheRun)
{
    std::string root = mkroot("root");
    // No directory for the prefix: the domain list is written, the DD not.
    auto r = dpt(root, {"-D", "ptabc001", "ptxyz001", "ptabc002"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open " + root + "/dd/dptxyz/dptxyz001, error 2\n");
    EXPECT_TRUE(exists(root + "/dd/dptabc/dptabc001"));
    EXPECT_FALSE(exists(root + "/dd/dptabc/dptabc002"));

    r = dpt(root, {"-D", "ptxyz000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open " + root + "/dd/dptxyz/dptxyz000\n");

    // No directory for the package's domain list.
    ASSERT_EQ(mkdir((root + "/dd/dqqabc").c_str(), 0755), 0);
    r = dpt(root, {"-D", "qqabc001"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open " + root + "/dd/dqq.pd/dqq.pd errno 2\n");
    EXPECT_FALSE(exists(root + "/dd/dqqabc/dqqabc001"));
}

// The domain list is written with the domain names of the prefix of the
// table that needs it; when that table cannot be written, the list goes
// again, so that the next -D writes it for its own prefix.
TEST_F(DptDd, AListWrittenForATableThatFailedIsNotLeftBehind)
{
    std::string root = mkroot("root");  // no directory for ptxyz
    auto r = dpt(root, {"-D", "ptxyz001"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(root + "/dd/dpt.pd/dpt.pd"));
    ASSERT_EQ(dpt(root, {"-D", "ptabc001"}).status, 0);
    EXPECT_EQ(slurp(root + "/dd/dpt.pd/dpt.pd"), DOMAIN_LIST_PTABC);
}

// A root laid out by a user who then runs dpt as themselves: that user has
// a user file, so the start-up logs nothing.
TEST_F(DptDd, TheUserLayingOutTheRootHasAUserFile)
{
    std::string root = dir_.path + "/mine";
    ASSERT_EQ(std::system(("USER=alice " + MKROOT + " " + root + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(exists(root + "/lib/user/u/ualice"));
    EXPECT_TRUE(exists(root + "/lib/user/u/uptuser"));
    auto r = run_process({DPT, "-D", "ptabc001"}, {"VSE=" + root, "USER=alice", "PATH=/usr/bin:/bin"}, dir_.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(root + "/log/log.dpt").find("does not exist"), std::string::npos) << slurp(root + "/log/log.dpt");
    // A name that cannot be a file name gets none.
    std::string odd = dir_.path + "/odd";
    ASSERT_EQ(std::system(("USER='../x' " + MKROOT + " " + odd + " >/dev/null").c_str()), 0);
    EXPECT_FALSE(exists(odd + "/lib/user/x"));
    EXPECT_FALSE(exists(odd + "/lib/user/u/u../x"));
}

TEST_F(DptDd, AnExistingDomainListIsKept)
{
    std::string root = mkroot("root", "ptabc ptxyz");
    ASSERT_EQ(dpt(root, {"-D", "ptabc001"}).status, 0);
    ASSERT_EQ(dpt(root, {"-D", "ptxyz001"}).status, 0);
    EXPECT_EQ(slurp(root + "/dd/dpt.pd/dpt.pd"), DOMAIN_LIST_PTABC);
    EXPECT_TRUE(exists(root + "/dd/dptxyz/dptxyz001"));
}

} // namespace
