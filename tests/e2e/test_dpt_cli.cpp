// dpt's command line as a user meets it: the finished line, the usage text,
// the version print, -o and the exit statuses.
#include "run_process.h"

#include <gtest/gtest.h>
#include <regex>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The full path is also what dpt prints as its own name, so expected outputs below are built from
// this same string.
const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";

// Each test gets a fresh temporary directory holding a product root with a log directory and
// compiled character sets; the dpt helper runs the program against that root.
class DptCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // When mkdtemp fails the path stays empty, and every path below would fall back to the
        // filesystem root, so the test stops here.
        ASSERT_FALSE(dir_.path.empty());
        root_ = dir_.path + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/log").c_str(), 0755), 0);
        // The character sets: without them dpt cannot select a locale.
        std::string kss = std::string(VDB_SOURCE_DIR) + "/tools/kssgen root " + VDB_SOURCE_DIR + "/tools/kss " +
                          root_ + " 6.1";
        // kssgen writes the compiled sets below root_, among them lib/kss_c6.1, which a later test
        // deletes to check the failure.
        ASSERT_EQ(std::system(kss.c_str()), 0);
    }
    // The environment is replaced, not extended: dpt sees only the caller's entries plus VSE and a
    // minimal PATH. Captured output goes through files in dir_.path.
    ProcessResult dpt(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), DPT);
        env.push_back("VSE=" + root_);
        env.push_back("PATH=/usr/bin:/bin");
        return run_process(args, env, dir_.path);
    }
    TempDir dir_;
    std::string root_;
};

// Everything of the usage text after the program name. The tests compare it byte for byte, so the
// trailing spaces after the defaults matter.
const char USAGE_TAIL[] =
    " [-cdiknoqrt arg] [-emp] [-CDITPQSYZ] tbl1 [ tbl2 [ ..]]\n"
    "\nOptions with one argument ( [ default value ] )\n"
    "\t -c <arg> : define customer number [ 0 ] \n"
    "\t -d <arg> : durance for test of one run\n"
    "\t -k <arg> : specify number of runs [ 1 ]\n"
    "\t -n <arg> : specify number of tests in one run [ 1 ]\n"
    "\t -o <arg> : output file [ stdout ]\n"
    "\t -q <arg> : nr of sets of actions within one transaction [ 1 ]\n"
    "\t -r <arg> : seed value for randomizer\n"
    "\t -t <arg> : specify action\n"
    "\nOptions without argument ( [ default value ] )\n"
    "\t -e : print error messages [ no printing ]\n"
    "\t -m : time measurement per action on [ off ]\n"
    "\t -p : print each (single) action [ no printing ]\n"
    "\nMain option\n"
    "\t -C : create tables\n"
    "\t -D : generate DD\n"
    "\t -I : insert rows\n"
    "\t -P : sequential dump of all rows\n"
    "\t -Q : sequential dump of all rows including column names\n"
    "\t -S : drop table\n"
    "\t -T : perform testrun\n"
    "\t -Y : checksum for table\n"
    "\t -Z : checksum per row\n";

TEST_F(DptCli, NoOptionsPrintsOnlyTheFinishedLine)
{
    auto r = dpt({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DPT + " finished.\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(DptCli, RunParametersAloneJustFinish)
{
    // Run parameters without a main option are accepted and do nothing, even odd values such as "
    // -5x" for -d or 0 for -n.
    auto r = dpt({"-c", "12", "-d", " -5x", "-i", "in", "-k", "3", "-n", "0", "-q", "2", "-r", "77",
                  "-t", "9", "-e", "-m", "-p"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DPT + " finished.\n");
}

TEST_F(DptCli, UsageErrorsPrintUsageAndFail)
{
    // -x is an unknown option and a bare -c lacks its argument. Both end with status 1 and the
    // full usage on stdout, while stderr is checked only for a part of the message.
    for (auto args : {std::vector<std::string>{"-x"}, std::vector<std::string>{"-c"}}) {
        auto r = dpt(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "Usage of " + DPT + "\n\n" + DPT + USAGE_TAIL) << args[0];
        EXPECT_NE(r.err.find(args[0] == "-x" ? "invalid option" : "requires an argument"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(DptCli, VersionPrint)
{
    for (const char *opt : {"-v", "-V"}) {
        // A trailing -x does not turn the version print into a usage error, for either spelling of
        // the option.
        auto r = dpt({opt, "-x"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        const std::string dashes(55, '-');
        // Only the shape of the version block on stderr is fixed: dashed lines of 55, the field
        // labels, the portingset and a date pattern. CFLAGS and LOADFLAGS may be empty, and a last
        // line of any text follows.
        std::regex shape(dashes + "\n"
                         "Portingset  : 6\\.1c\\.07\\.08\n"
                         "Port no\\.    : [^\n]+\n"
                         "Date        : \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
                         "Uname       : [^\n]+\n"
                         "Machine-id  : [^\n]+\n"
                         "OS-release  : [^\n]+\n"
                         "CFLAGS      : [^\n]*\n"
                         "LOADFLAGS   : [^\n]*\n" +
                         dashes + "\n[^\n]+\n");
        EXPECT_TRUE(std::regex_match(r.err, shape)) << r.err;
        EXPECT_EQ(r.err.find("@(#)"), std::string::npos);
    }
}

TEST_F(DptCli, ConfigSpecPrintedOnlyOnRequest)
{
    // Only the exact value PRINT enables the config spec; the lowercase spelling leaves it out.
    auto plain = dpt({"-v"}, {"CONFIGSPEC=print"});
    EXPECT_EQ(plain.err.find("Config spec"), std::string::npos);
    auto r = dpt({"-v"}, {"CONFIGSPEC=PRINT"});
    EXPECT_EQ(r.status, 0);
    auto at = r.err.find("Config spec: \n");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of "Config spec: \n", so spec starts with the first character after that
    // header.
    std::string spec = r.err.substr(at + 14);
    EXPECT_NE(spec.find("build type "), std::string::npos);
    EXPECT_EQ(spec.find("\n#"), std::string::npos);
    EXPECT_NE(spec[0], '#');
    // 56 is the 55 dashes plus the newline: the spec must end with the dashed line.
    EXPECT_EQ(spec.substr(spec.size() - 56), std::string(55, '-') + "\n");
}

TEST_F(DptCli, OutputFileIsCreatedAndFinishedLineStaysOnStdout)
{
    std::string file = dir_.path + "/report.txt";
    // -o creates the file even though nothing is written to it, and the finished line still goes
    // to stdout.
    auto r = dpt({"-o", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DPT + " finished.\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DptCli, UnopenableOutputFileFallsBackToStdout)
{
    // The directory does not exist, so the open fails. dpt reports it on stdout and carries on
    // with status 0.
    std::string file = dir_.path + "/no/such/dir/report.txt";
    auto r = dpt({"-o", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Can't open " + file + "\n" + DPT + " finished.\n");
}

TEST_F(DptCli, OptionsAfterATableNameAreNotPermuted)
{
    // A non-option word ends the options: the -x after it is never read.
    auto r = dpt({"-p", "table", "-x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DPT + " finished.\n");
}

TEST_F(DptCli, WithoutCharacterSetsNothingRuns)
{
    // An unknown locale is the built-in ISO-8859-1 one.
    auto r = dpt({}, {"VSE_LOCALE=xx_XX"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, DPT + " finished.\n");

    // A root without the compiled character sets: the locale cannot be
    // selected, dpt says why and does nothing else.
    ASSERT_EQ(unlink((root_ + "/lib/kss_c6.1").c_str()), 0);
    r = dpt({"-D", "ptabc001"});
    EXPECT_EQ(r.status, 1);
    // The message names the character-set file by its path relative to the root, and the run ends
    // with status 1.
    EXPECT_EQ(r.out, "(Unknown locale) *** Error in KSSinitialize:\nCan't open or read lib/kss_c6.1\n" + DPT +
                         ": cannot select the locale 'ISO-8859-1'\n");
}

TEST_F(DptCli, StartUpLogsToTheProductLog)
{
    // The program name is registered for logging: the log file is opened
    // below the product root at start-up.
    auto r = dpt({});
    EXPECT_EQ(r.status, 0);
    struct stat st;
    // The log directory exists only because SetUp made it; dpt creates log.dpt inside it.
    EXPECT_EQ(stat((root_ + "/log/log.dpt").c_str(), &st), 0);
}

} // namespace
