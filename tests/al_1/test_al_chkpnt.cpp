// Checkpoint timing log: off without CHKPNT, the header and the start line
// of a new log, one line per finished record with its nesting level, the
// default file name below the product root, and a file that cannot be
// opened. The on/off decision is made once per process, so every case runs
// in a child of its own.
#include "../common/text_lines.h"
#include "product_root_fixture.h"

#include "al_chkpnt.h"
#include "al_env.h"
#include "al_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using fixture::ProductRoot;

const char HEADER[] =
    "DATE  :TIME .msec:LVL:deltaTim:deltaUsr:deltaSys:totalUsr:totalSys:tag                 :message\n";

// One log line: date, time with milliseconds, level, five times, tag and
// message.
std::string line_pattern(const std::string &level, const std::string &tag, const std::string &message)
{
    const std::string time = "[0-9]{4}\\.[0-9]{3}";
    return "[0-9]{6}:[0-9]{6}\\.[0-9]{3}:" + level + ":" + time + ":" + time + ":" + time + ":" + time + ":" +
           time + ":" + tag + ":" + message;
}

void expect_line(const std::string &line, const std::string &level, const std::string &tag,
                 const std::string &message)
{
    EXPECT_TRUE(std::regex_match(line, std::regex(line_pattern(level, tag, message)))) << line;
}

TEST(Chkpnt, OffWithoutTheVariable)
{
    ProductRoot root;
    fixture::Child c = fixture::run_child([&] {
        root.enter();
        setenv("CHKPNT", "0", 1);
        setenv("CHKPNT_FILE", root.path("log/chk.log").c_str(), 1);
        ChkpntRecord outer{}, inner{};
        ChkpntStart(&outer);
        ChkpntStart(&inner);
        EXPECT_EQ(ChkpntStop(&inner, "t", "x"), 0);
        EXPECT_EQ(ChkpntStop(&outer, "t", "x"), 0);
        EXPECT_FALSE(fixture::fs::exists(root.path("log/chk.log")));
    });
    EXPECT_TRUE(c.ok());
}

TEST(Chkpnt, HeaderStartLineAndNestedLevels)
{
    ProductRoot root;
    std::string file = root.path("log/chk.log");
    std::string pid_file = root.base + "/pid";
    fixture::Child c = fixture::run_child([&] {
        root.enter();
        log_set_progname("chktest", 0);
        setenv("CHKPNT", "1", 1);
        setenv("CHKPNT_FILE", file.c_str(), 1);
        fixture::write_file(pid_file, std::to_string(getpid()));
        ChkpntRecord outer{}, inner{}, again{};
        ChkpntStart(&outer);
        ChkpntStart(&inner);
        EXPECT_EQ(ChkpntStop(&inner, "db.1", "DBC request type %2d: retval = %d\n\n", 5, 0), 1);
        EXPECT_EQ(ChkpntStop(&outer, "outer", "done"), 0);
        // Back at the outer level: the next pair is level 1 again.
        ChkpntStart(&again);
        EXPECT_EQ(ChkpntStop(&again, "db.1", "%s", "last"), 0);
    });
    ASSERT_TRUE(c.ok());
    std::string text = fixture::read_file(file);
    ASSERT_EQ(text.compare(0, sizeof HEADER - 1, HEADER), 0) << text;
    std::vector<std::string> lines = lines_of(text.substr(sizeof HEADER - 1));
    ASSERT_EQ(lines.size(), 4u) << text;
    expect_line(lines[0], "001", "Start", "progname=chktest, pid=" + fixture::read_file(pid_file));
    // Trailing line ends of the message go; the inner record is one deeper.
    expect_line(lines[1], "002", "db\\.1", "DBC request type  5: retval = 0");
    expect_line(lines[2], "001", "outer", "done");
    expect_line(lines[3], "001", "db\\.1", "last");
}

TEST(Chkpnt, DefaultFileBelowTheRootAndAppended)
{
    ProductRoot root;
    std::string pid_file = root.base + "/pid";
    // An earlier run's lines stay in front.
    fixture::Child c = fixture::run_child([&] {
        root.enter();
        setenv("CHKPNT", "1yes", 1);
        fixture::write_file(pid_file, std::to_string(getpid()));
        fixture::write_file(root.path("log/chkpnt" + std::to_string(getpid()) + ".log"), "earlier\n");
        ChkpntRecord r{};
        ChkpntStart(&r);
        ChkpntStop(&r, "t", "m");
    });
    ASSERT_TRUE(c.ok());
    std::string text = fixture::read_file(root.path("log/chkpnt" + fixture::read_file(pid_file) + ".log"));
    EXPECT_EQ(text.compare(0, 8, "earlier\n"), 0) << text;
    EXPECT_EQ(fixture::count_of(text, HEADER), 1) << text;
    EXPECT_EQ(fixture::count_of(text, ":t:m\n"), 1) << text;
}

TEST(Chkpnt, FileThatCannotBeOpenedLeavesTheLogOff)
{
    ProductRoot root;
    fixture::Child c = fixture::run_child([&] {
        root.enter();
        fixture::messages().clear();
        log_set_log_hook([](const char *text) { fixture::messages().push_back(text); });
        std::string file = root.path("no/such/dir/chk.log");
        setenv("CHKPNT", "1", 1);
        setenv("CHKPNT_FILE", file.c_str(), 1);
        ChkpntRecord r{};
        ChkpntStart(&r);
        EXPECT_EQ(ChkpntStop(&r, "t", "m"), 0);
        EXPECT_TRUE(fixture::logged("Failed to open file '" + file + "'"));
    });
    EXPECT_TRUE(c.ok());
}

} // namespace
