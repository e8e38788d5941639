// Whole porting-test runs: dpt against the vdbdrv driver on a fresh product
// root laid out by tools/mkroot, with the tables checked directly in the
// driver's SQLite database (data/visam.db) rather than through the client:
// create, insert in committed groups, insert-only test runs with the timing
// table, drop, the report lines of -p and -e, a main option following -C on
// one command line, and a driver killed mid-run.
#include "run_process.h"

#include "../../bench/pt_rows.h"
#include "../common/driver_root.h"
#include "../common/pt_root_case.h"
#include "../common/text_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";
const std::string T1 = "ptabc001", T2 = "ptabc002";
const std::string FINISHED = DPT + " finished.\n";

// Row counts of one table after each commit of `dpt -n n -I`: the count-down
// from n - 1 ends a group after every multiple of 250, a closing row follows,
// and the next group starts two lower.
std::set<long> committed_counts(long n)
{
    std::set<long> counts{0};
    long rows = 0;
    for (long c = n - 1;; c -= 2) {
        bool more = false;
        for (; c > 0; --c) {
            ++rows;
            if (c % 250 == 0) {
                more = true;
                break;
            }
        }
        counts.insert(++rows);
        if (!more)
            return counts;
    }
}

class DptRun : public PtRootCase {
protected:
    void SetUp() override
    {
        PtRootCase::SetUp();
        if (HasFatalFailure())
            return;
        auto d = dpt({"-r", "7", "-D", T1, T2});
        ASSERT_EQ(d.status, 0) << d.err;
        // stored() then gives the tables as index 0 ptabc001, 1 ptabc002.
        for (const std::string &t : {T1, T2}) {
            ptrows::RowLayout layout;
            std::string why;
            ASSERT_TRUE(ptrows::read_row_layout(root_, t, layout, why)) << why;
            layouts_.push_back(layout);
        }
    }

    ProcessResult dpt(std::vector<std::string> args) const
    {
        args.insert(args.begin(), DPT);
        return run_process(args, env(), dir_.path);
    }

    // A run that ended with this status and exactly this output.
    static void expect_run(const ProcessResult &r, const std::string &out, const std::string &err = "",
                           int status = 0)
    {
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }

    // Every stored row sums to 0 and has the dictionary's length.
    static void expect_rows_sound(const std::vector<ptrows::TableCheck> &checks)
    {
        for (size_t i = 0; i < checks.size(); ++i) {
            EXPECT_TRUE(checks[i].exists) << "table " << i;
            EXPECT_EQ(checks[i].bad_length, 0) << "table " << i;
            EXPECT_EQ(checks[i].bad_sum, 0) << "table " << i;
        }
    }

    static int carrier_total(const std::vector<ptrows::TableCheck> &checks)
    {
        unsigned sum = 0;
        for (const auto &c : checks)
            sum += c.carrier_high;
        return uint8_t(sum);
    }
};

std::string utc_date()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%.2d/%.2d/%d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return text;
}

// One line of the timing table, reprinted from the numbers it shows: the
// line must be exactly what the format makes of them, with the averages in
// single precision.
void expect_timing_line(const std::string &line, const char *name, int count)
{
    int nr = -1, stime = -1, utime = -1, rtime = -1;
    double a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + std::strlen(name), "%d %d %d %d %lf %lf %lf", &nr, &stime, &utime,
                          &rtime, &a, &b, &c),
              7)
        << line;
    EXPECT_EQ(nr, count) << line;
    auto per = [nr](int sum) { return nr == 0 ? 0.0f : float(sum) / float(nr); };
    char expected[160];
    std::snprintf(expected, sizeof expected, "%-8s %4d   %4d   %4d   %4d   %.6f  %.6f  %.6f", name, nr, stime,
                  utime, rtime, double(per(stime)), double(per(utime)), double(per(rtime)));
    EXPECT_EQ(line, expected);
}

TEST_F(DptRun, CreateInsertInsertOnlyRunsAndDrop)
{
    auto c = dpt({"-C", T1, T2});
    expect_run(c, FINISHED);
    // The tables are the user's alone, whatever the driver's file mask.
    for (const auto &[file, mode] : {std::pair<std::string, unsigned>{"data", 0700}, {"data/visam.db", 0600}}) {
        struct stat st{};
        ASSERT_EQ(stat((root_ + "/" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, mode) << file;
    }
    auto created = stored();
    ASSERT_EQ(created.size(), 2u);
    for (const auto &t : created) {
        EXPECT_TRUE(t.exists);
        EXPECT_EQ(t.rows, 0);
    }

    auto i = dpt({"-n", "600", "-I", T1, T2});
    expect_run(i, FINISHED);
    auto filled = stored();
    expect_rows_sound(filled);
    EXPECT_EQ(filled[0].rows, 600);
    EXPECT_EQ(filled[1].rows, 600);
    // Each table's groups are whole, so each sums to 0 by itself.
    EXPECT_EQ(filled[0].carrier_high, 0);
    EXPECT_EQ(filled[1].carrier_high, 0);

    // Five insert tests of three rows each; the closing row of a test may
    // land in the other table, so only the sum over both is 0.
    std::string day_before = utc_date();
    auto t = dpt({"-m", "-t", "0", "-n", "5", "-T", T1, T2});
    std::string day_after = utc_date();
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    auto run = stored();
    expect_rows_sound(run);
    EXPECT_EQ(run[0].rows + run[1].rows, 1215);
    EXPECT_EQ(carrier_total(run), 0);

    auto lines = lines_of(t.out);
    ASSERT_EQ(lines.size(), 12u) << t.out;
    const std::regex date_line(R"(\d\d:[0-5]\d:[0-5]\d  (\d\d/\d\d/\d{4}))");
    for (int k : {0, 1}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, date_line)) << lines[k];
        EXPECT_TRUE(m[1] == day_before || m[1] == day_after) << lines[k];
    }
    EXPECT_EQ(lines[2], "action     nr   stime  utime  rtime  stime/nr  utime/nr  rtime/nr");
    EXPECT_EQ(lines[3], std::string(65, '-'));
    const char *names[] = {"write", "delete", "wrt/dlt", "update", "read seq", "read ran", "delete seq"};
    for (int a = 0; a < 7; ++a)
        expect_timing_line(lines[size_t(4 + a)], names[a], a == 0 ? 5 : 0);
    EXPECT_EQ(lines[11] + "\n", FINISHED);

    auto s = dpt({"-S", T1, T2});
    expect_run(s, FINISHED);
    for (const auto &gone : stored())
        EXPECT_FALSE(gone.exists);
}

TEST_F(DptRun, ReportLinesOfPrintAllAndPrintErrors)
{
    auto c = dpt({"-p", "-C", T1, T2});
    expect_run(c, "ptabc001:Init Table\nptabc002:Init Table\n"
                  "ptabc001:Create Table\nptabc002:Create Table\n" +
                      FINISHED);

    // -e reports only what failed; the access layer names it on stderr too.
    auto again = dpt({"-e", "-C", T1, T2});
    expect_run(again,
               "ptabc001:Create Table e E_VDB_TABLE_EXISTS\n"
               "ptabc002:Create Table e E_VDB_TABLE_EXISTS\n" +
                   FINISHED,
               "Create table error E_VDB_TABLE_EXISTS\n"
               "dpt: the create of table ptabc001 failed: E_VDB_TABLE_EXISTS\n"
               "Create table error E_VDB_TABLE_EXISTS\n"
               "dpt: the create of table ptabc002 failed: E_VDB_TABLE_EXISTS\n",
               1);

    // -I: one group of three rows, committed in its own spelling.
    auto i = dpt({"-p", "-n", "3", "-I", T1});
    expect_run(i, "ptabc001:Open Table\nptabc001:Insert Row\nptabc001:Insert Row\n"
                  "ptabc001:Insert Row\nptabc001:Commit Transaction\n" +
                      FINISHED);

    // -T -t 0, twenty tests: each may begin with a change of reading order
    // for its table (drawn 5 times in 100; seed 2 draws some), then its
    // header without a table, three inserts into tables drawn at random and
    // the insert test's spelling of the commit.
    auto t = dpt({"-r", "2", "-p", "-t", "0", "-n", "20", "-T", T1, T2});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    ASSERT_GE(t.out.size(), FINISHED.size());
    EXPECT_EQ(t.out.substr(t.out.size() - FINISHED.size()), FINISHED);
    const std::regex expected("ptabc001:Open Table\nptabc002:Open Table\n"
                              "("
                              "(ptabc00[12]:Change Order( e [A-Z_0-9]+)?\n)?"
                              "Action:  insert \n"
                              "(ptabc00[12]:Insert Row\n){3}"
                              "ptabc00[12]:Commit transaction\n"
                              "){20}");
    EXPECT_TRUE(std::regex_match(t.out.substr(0, t.out.size() - FINISHED.size()), expected)) << t.out;

    auto rows = stored();
    expect_rows_sound(rows);
    EXPECT_EQ(rows[0].rows + rows[1].rows, 63);
    EXPECT_EQ(carrier_total(rows), 0);
}

// -C's table list is "ptabc001 -I 5 ptabc001": "-I" and "5" have no
// dictionary and are skipped, the second ptabc001 finds its table made by
// the first; then "-I 5 ptabc001" is read again as an option. -C must leave
// no entries behind for -I to act on (its cursors went with the logoff):
// -I registers ptabc001 afresh and inserts its one row on the logon the
// process still holds.
TEST_F(DptRun, MainOptionAfterCreateStartsFromAnEmptyTableList)
{
    auto r = dpt({"-C", T1, "-I", "5", T1});
    expect_run(r, FINISHED,
               "dpt: reading the dictionary of table -I failed: E_VDB_NO_DD\n"
               "dpt: reading the dictionary of table 5 failed: E_VDB_NO_DD\n"
               "Create table error E_VDB_TABLE_EXISTS\n"
               "dpt: the create of table ptabc001 failed: E_VDB_TABLE_EXISTS\n"
               "Error for vdb_logon E_VDB_ON\n"
               "dpt: reading the dictionary of table 5 failed: E_VDB_NO_DD\n",
               1);
    auto rows = stored();
    EXPECT_EQ(rows[0].rows, 1);
    EXPECT_EQ(rows[0].bad_sum, 0);
    EXPECT_FALSE(rows[1].exists);
}

// A table whose key 1 is one byte column holds at most 256 rows, so random
// inserts often repeat a key. A repeated key of a buffered insert is refused
// only when the rows go out, often at the next positioned read of the test;
// that test must then be aborted as a whole (its delete without its insert
// would break the carrier sum), whatever the test makes of the failed read.
TEST_F(DptRun, RandomRunsOnAByteKeyTableKeepBothInvariants)
{
    const std::string BYTE_KEY = "ptabc191";  // -r 191 draws key 1 = one byte column
    auto d = dpt({"-r", "191", "-D", BYTE_KEY});
    ASSERT_EQ(d.status, 0) << d.err;
    ptrows::RowLayout layout;
    std::string why;
    ASSERT_TRUE(ptrows::read_row_layout(root_, BYTE_KEY, layout, why)) << why;
    ASSERT_FALSE(layout.indexes.empty());
    ASSERT_EQ(layout.indexes[0].fields.size(), 1u);
    const std::string key = layout.indexes[0].fields[0];
    auto column = std::find_if(layout.columns.begin(), layout.columns.end(),
                               [&](const ptrows::RowColumn &c) { return c.field == key; });
    ASSERT_NE(column, layout.columns.end());
    ASSERT_EQ(column->type, 'b') << "the seed no longer draws a byte key";
    layouts_ = {layout, layouts_[0]};

    ASSERT_EQ(dpt({"-C", BYTE_KEY, T1}).status, 0);
    // A group of -I cannot hold 200 keys of one byte (drawn from 0-127):
    // it is aborted whole, and -I says so and fails.
    auto fill = dpt({"-n", "200", "-I", BYTE_KEY, T1});
    EXPECT_EQ(fill.status, 1);
    EXPECT_EQ(fill.err, "dpt: the insert of table ptabc191 failed: E_VDB_DUPL\n");
    auto filled = stored();
    EXPECT_EQ(filled[0].rows, 0);
    EXPECT_EQ(filled[1].rows, 200);
    // Insert tests of three rows fill it, each aborted whole on a repeat.
    ASSERT_EQ(dpt({"-t", "0", "-n", "60", "-T", BYTE_KEY, T1}).status, 0);
    EXPECT_GT(stored()[0].rows, 20);
    for (const char *seed : {"1", "2", "3", "4"}) {
        auto t = dpt({"-r", seed, "-t", "-1", "-k", "1", "-n", "300", "-q", "3", "-T", BYTE_KEY, T1});
        EXPECT_EQ(t.status, 0) << t.err;
        auto rows = stored();
        expect_rows_sound(rows);
        EXPECT_EQ(carrier_total(rows), 0) << "seed " << seed;
        auto y = dpt({"-Y", BYTE_KEY, T1});
        EXPECT_NE(y.out.find("Total Checksum:        0\n"), std::string::npos) << "seed " << seed << "\n" << y.out;
    }
}

// A string domain of length 0 gives a column without bytes, which the
// dictionary keeps with a warning but no driver table can hold: the driver
// refuses the definition as corrupt, cleanly, before any row of it reaches
// code that would copy into a buffer of no bytes (the sanitizer tree
// checks), and dpt says so and fails.
TEST_F(DptRun, AColumnOfLengthZeroIsRefusedAsACorruptDefinition)
{
    const std::string EMPTY = "ptabc050";
    std::string domains = slurp(root_ + "/dd/dpt.pd/dpt.pd");
    ASSERT_FALSE(domains.empty());
    fixture::write_file(root_ + "/dd/dpt.pd/dpt.pd", domains + "D\n:NAME:ptabc.empty\n:TYPE:s\n:CLEN:0\n");
    std::string dd = ":RELE:6.1\n:DESC:DD for testfile ptabc050\n";
    const char *fields[][2] = {{"fld000", "short"}, {"fld001", "empty"}, {"fld002", "long"},
                               {"Refcntd", "long"}, {"Refcntu", "long"}};
    for (const auto &f : fields)
        dd += "F\n:NAME:" + EMPTY + "." + f[0] + "\n:DEPT:1\n:DOMA:ptabc." + f[1] + "\n";
    dd += "I\n:IDNO:001\n:KEYL:" + EMPTY + ".fld002  \n:KEYF:" + EMPTY + ".fld002  \n:ACTI:1\n";
    fixture::write_file(root_ + "/dd/dptabc/d" + EMPTY, dd);

    auto c = dpt({"-C", EMPTY});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, FINISHED);
    EXPECT_EQ(c.err, "Create table error E_VDB_DD_CORRUPT\ndpt: the create of table ptabc050 failed: E_VDB_DD_CORRUPT\n");
    auto i = dpt({"-n", "5", "-I", EMPTY});
    EXPECT_EQ(i.status, 1);
    EXPECT_EQ(i.err, "dpt: the insert of table ptabc050 failed: E_VDB_DD_CORRUPT\n");
    const std::string log = slurp(root_ + "/log/log.vdbdrv");
    EXPECT_NE(log.find("unusable definition of table ptabc050"), std::string::npos);
    // Source files are named without the directories of the build.
    EXPECT_NE(log.find("Log message called from vdbdrv.cpp: #"), std::string::npos) << log;
    EXPECT_EQ(log.find("called from /"), std::string::npos) << log;
}

// A checker must not pass what it could not read: every table that could
// not be read through is named on standard error with its error, the
// report lines stay as they are, and the status is 1.
TEST_F(DptRun, ChecksumsAndDumpsOfTablesThatCannotBeReadFail)
{
    ASSERT_EQ(dpt({"-C", T1}).status, 0);
    ASSERT_EQ(dpt({"-n", "10", "-I", T1}).status, 0);
    const std::string T1_LINE = "Checksum for ptabc001:   0\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        // No dictionary: the table is not registered at all.
        {{"-Y", T1, "ptabc099"}, T1_LINE + "Total Checksum:        0\n" + FINISHED,
         "dpt: reading the dictionary of table ptabc099 failed: E_VDB_NO_DD\n"},
        // Created, but no table of that company in the driver.
        {{"-Z", T2}, "Checksum for ptabc002:   0\nTotal Checksum:        0\n" + FINISHED,
         "dpt: the checksum of table ptabc002 failed: E_VDB_NO_TABLE\n"},
        {{"-P", T2}, FINISHED, "dpt: the dump of table ptabc002 failed: E_VDB_NO_TABLE\n"},
        // A company outside 0-999 reaches no driver.
        {{"-c", "99999", "-Y", T1}, T1_LINE + "Total Checksum:        0\n" + FINISHED,
         "dpt: the checksum of table ptabc001 failed: 519\n"},
    };
    for (const Case &c : cases) {
        auto r = dpt(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // A readable table alone still passes.
    expect_run(dpt({"-Y", T1}), T1_LINE + "Total Checksum:        0\n" + FINISHED);
}

// Reports that cannot be written and action numbers that do not exist end
// the run with status 1.
TEST_F(DptRun, UnwritableReportsAndUnknownActionsFail)
{
    ASSERT_EQ(dpt({"-C", T1}).status, 0);
    auto full = dpt({"-o", "/dev/full", "-p", "-n", "3", "-I", T1});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.out, FINISHED);
    EXPECT_EQ(full.err.substr(0, 42), "dpt: cannot write the report to /dev/full:") << full.err;
    EXPECT_EQ(stored()[0].rows, 3) << "the rows are written all the same";

    auto wrong = dpt({"-t", "9", "-k", "1", "-T", T1});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "PT_NR_ACTION is wrong (9)!?\n");
}

// The pid of the child of parent whose command name is name, or 0.
pid_t child_named(pid_t parent, const char *name)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (dirent *e = readdir(proc)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != 0 || pid <= 0)
            continue;
        std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        // "pid (comm) state ppid ...": the name may hold blanks, so the
        // fields after it are found from its closing parenthesis.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
            continue;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
            found = pid_t(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

long stored_rows(sqlite3 *db, const std::string &table)
{
    sqlite3_stmt *st = nullptr;
    std::string sql = "SELECT count(*) FROM \"" + ptrows::physical_table(table, 0) + "\"";
    long n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

TEST_F(DptRun, DriverKilledMidRunLeavesOnlyWholeGroups)
{
    auto c = dpt({"-C", T1, T2});
    ASSERT_EQ(c.status, 0) << c.err;

    const long n = 5000;
    std::vector<std::string> args = {DPT, "-n", std::to_string(n), "-I", T1, T2};
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = env();
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out_path = dir_.path + "/.run.out", err_path = dir_.path + "/.run.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, DPT.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Wait until the first group of ptabc001 is committed, then kill the
    // driver. The deadline only keeps a hung run from hanging the suite.
    sqlite3 *db = nullptr;
    std::string path = ptrows::database_of(root_);
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 2000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t driver = 0;
    int status = 0;
    bool ended_early = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended_early = true;
            break;
        }
        if (driver == 0)
            driver = child_named(pid, "vdbdrv");
        if (driver != 0 && stored_rows(db, T1) >= 251)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sqlite3_close(db);
    if (!ended_early) {
        if (driver != 0)
            kill(driver, SIGKILL);
        else
            kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0) {
        }
    }
    ASSERT_FALSE(ended_early) << "dpt ended before its driver could be killed:\n" << slurp(out_path)
                              << slurp(err_path);
    ASSERT_NE(driver, 0) << "no vdbdrv child of dpt found";
    ASSERT_TRUE(WIFEXITED(status)) << "dpt ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << slurp(err_path);
    // dpt says which driver went and where the reason is.
    const std::string err = slurp(err_path);
    EXPECT_NE(err.find("dpt: lost the database driver of server 'visam' (process " + std::to_string(driver) +
                       "); see the log " + root_ + "/log/log.dpt\n"),
              std::string::npos)
        << err;

    // Only whole committed groups are left: ptabc002 is begun only after
    // ptabc001 is done.
    auto rows = stored();
    expect_rows_sound(rows);
    std::set<long> whole = committed_counts(n);
    EXPECT_TRUE(whole.count(rows[0].rows)) << rows[0].rows << " rows in " << T1;
    EXPECT_TRUE(whole.count(rows[1].rows)) << rows[1].rows << " rows in " << T2;
    EXPECT_GE(rows[0].rows, 251);
    EXPECT_LT(rows[0].rows + rows[1].rows, 2 * n);
    if (rows[0].rows < n) {
        EXPECT_EQ(rows[1].rows, 0);
    }
    EXPECT_EQ(rows[0].carrier_high, 0);
    EXPECT_EQ(rows[1].carrier_high, 0);
}

}  // namespace
