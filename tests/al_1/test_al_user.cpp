// Product environment and user settings: variable files, product root,
// temporary directory, release and program paths, host facts, the clock,
// and the user initialisation with its user files, user class files,
// terminal, working directory, file creation mask, company number, working
// hours, unixuser check, handlers of the user resource table and the
// datecurr lookups.
//
// All of it is built once per process, so every case runs in a child
// process of its own with a product root of its own. The cases that need
// another operating-system user than root drop to "dptuser" in the child.
#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "al_strm.h"
#include "product_root_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using fixture::count_of;
using fixture::ProductRoot;
using fixture::read_file;
using fixture::run_child;

namespace {

// In a child: the product root entered and logging started for prog.
void start(const ProductRoot &root, const char *prog = "dpt")
{
    // The root is entered before logging starts under prog with LOG_FILE. Later checks read what
    // was logged through root.log_text(prog).
    root.enter();
    log_set_progname(prog, LOG_FILE);
}

// This is the time that fake_clock returns once it is installed with al_set_clock. It is a global
// so that a plain function without captures can hand it out.
time_t fake_now;
time_t fake_clock() { return fake_now; }

void set_time(int hour, int minute)
{
    // The result is seconds from the epoch: 23:30 gives 23*3600+30*60 = 84600. The library clock
    // then reports that time of day.
    fake_now = time_t(hour * 3600 + minute * 60);   // 1970-01-01 in UTC
    al_set_clock(fake_clock);
}

std::string umask_of_process()
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("Umask:");
    if (at == std::string::npos)
        return "<none>";
    // at + 6 skips the six characters of "Umask:". The spaces and tabs that follow are skipped
    // too, and the value runs to the end of that line.
    size_t start = status.find_first_not_of(" \t", at + 6);
    return status.substr(start, status.find('\n', start) - start);
}

// The cases that need a second user fail without one: the suite's set-up
// provides it, and a skip would hide that these cases never ran.
#define REQUIRE_SECOND_USER(pw)                                                                                    \
    std::string why_;                                                                                              \
    const passwd *pw = fixture::second_user(why_);                                                                 \
    ASSERT_NE(pw, nullptr) << why_

// ---- Variables, locations, release, host, clock ------------------------------------

TEST(ProductVariables, EnvironmentFirstThenTheFirstFileThatDefinesIt)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        root.enter();
        // ROOT_ONLY is set in the environment after the root is entered. getvar looks at the
        // environment before any variable file. The remaining expectations rely on the variable
        // files that root.standard() writes. When a name is in several files, the value comes from
        // the first file that defines it. A value may itself contain '='. A line without '='
        // defines nothing.
        setenv("ROOT_ONLY", "env", 1);
        EXPECT_STREQ(getvar("ROOT_ONLY"), "env");
        EXPECT_STREQ(getvar("BOTH"), "from-work");
        EXPECT_STREQ(getvar("FIRST_ONLY"), "work");
        EXPECT_STREQ(getvar("EQUALS"), "a=b");
        EXPECT_STREQ(getvar("HIDDEN"), "root") << "a '#' line defines nothing";
        EXPECT_EQ(getvar("no equals sign here"), nullptr);
        EXPECT_EQ(getvar("UNDEFINED_ANYWHERE"), nullptr);
        EXPECT_EQ(VarlistGet("ROOT_ONLY"), nullptr) << "defined by the environment, so not listed";
    });
    EXPECT_TRUE(child.ok());
}

TEST(ProductRoot, TrailingSlashDefaultAndSecondSlot)
{
    // Each case pairs a VSE value with the root that get_vse must report. A trailing slash is
    // dropped, but a lone "/" stays. Without VSE the root is /usr/vse.
    const struct {
        const char *vse;
        const char *root;
    } cases[] = {{"/opt/p/", "/opt/p"}, {"/", "/"}, {"/opt/p", "/opt/p"}, {nullptr, "/usr/vse"}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            if (c.vse)
                setenv("VSE", c.vse, 1);
            else
                unsetenv("VSE");
            EXPECT_STREQ(get_vse(), c.root);
            // An empty text leaves the root unchanged. A real path replaces what get_vse returns
            // from then on, while slot 1 of get_vse_ex keeps the root found at start.
            set_vse("");
            EXPECT_STREQ(get_vse(), c.root);
            set_vse("/elsewhere");
            EXPECT_STREQ(get_vse(), "/elsewhere");
            EXPECT_STREQ(get_vse_ex(1), c.root) << "set_vse replaces the ordinary slot only";
        });
        EXPECT_TRUE(child.ok()) << (c.vse ? c.vse : "(unset)");
    }
}

TEST(ProductRoot, ReleaseTextAndProgramPath)
{
    ProductRoot root;
    root.write("bin/xyz6.1", "");
    fixture::write_file(root.base + "/altbin/alt6.1", "");
    auto child = run_child([&] {
        root.enter();
        EXPECT_STREQ(get_release(), "6.1");
        // set_release takes the release as a whole number with one decimal digit: 72 gives "7.2".
        // Setting 61 afterwards puts the release back to 6.1, which the program paths below end
        // in.
        set_release(72);
        EXPECT_STREQ(get_release(), "7.2");
        set_release(61);

        char out[512];
        // The program path is root/bin/<name><release>. The result is 1 only when that file
        // exists. For a missing program the path is still written but the result is 0.
        EXPECT_EQ(expand_vorn_prog("xyz", out, sizeof out), 1);
        EXPECT_EQ(std::string(out), root.root + "/bin/xyz6.1");
        EXPECT_EQ(expand_vorn_prog("abc", out, sizeof out), 0);
        EXPECT_EQ(std::string(out), root.root + "/bin/abc6.1");

        // With VSE_BIN set, that directory is searched first. The product root's bin is used when
        // the program is not there.
        setenv("VSE_BIN", (root.base + "/altbin").c_str(), 1);
        EXPECT_EQ(expand_vorn_prog("alt", out, sizeof out), 1);
        EXPECT_EQ(std::string(out), root.base + "/altbin/alt6.1");
        EXPECT_EQ(expand_vorn_prog("xyz", out, sizeof out), 1) << "falls back to the product root's bin";
        EXPECT_EQ(std::string(out), root.root + "/bin/xyz6.1");

        // An 8-byte buffer cannot hold the path, so the call yields 0 rather than a truncated
        // path.
        char small[8];
        EXPECT_EQ(expand_vorn_prog("xyz", small, sizeof small), 0) << "a cut path is no path";
    });
    EXPECT_TRUE(child.ok());
}

TEST(ProductRoot, FilesBelowTheRootWithAlternatives)
{
    ProductRoot root;
    root.write("lib/old.txt", "old\n");
    auto child = run_child([&] {
        root.enter();
        // The pattern list is split at ';', and each alternative is filled with the next argument
        // in turn. lib/new.txt does not exist, so lib/old.txt is opened. sgets hands the line back
        // without its newline.
        Stream *s = open_vse_file("lib/%s.txt;lib/%s.txt", "new", "old");
        ASSERT_NE(s, nullptr);
        char line[32];
        ASSERT_NE(sgets(line, sizeof line, s), nullptr);
        EXPECT_STREQ(line, "old");
        sclose(s);
        EXPECT_EQ(open_vse_file("lib/%s.txt", "new"), nullptr);

        // The _ext form takes an open mode. With "w" it creates the file that the plain call above
        // could not find.
        Stream *w = open_vse_file_ext("lib/%s.txt", "w", "new");
        ASSERT_NE(w, nullptr);
        sputs("written\n", w);
        sclose(w);
        EXPECT_EQ(read_file(root.path("lib/new.txt")), "written\n");
    });
    EXPECT_TRUE(child.ok());
}

TEST(HostFacts, MatchUnameAndOverrides)
{
    ProductRoot root;
    root.write("lib/defaults/all", "hostname: reshost\n");
    auto child = run_child([&] {
        // Before any resources are loaded, the four host facts are the uname values. The hostname
        // resource from lib/defaults/all overrides the name once al_load_default_res has run.
        // VSE_HOSTNAME in turn overrides the resource.
        start(root);
        EXPECT_EQ(std::string(getsyshostname()), fixture::command_line("uname -n"));
        EXPECT_EQ(std::string(getsyshostsysname()), fixture::command_line("uname -s"));
        EXPECT_EQ(std::string(getsyshostrelease()), fixture::command_line("uname -r"));
        EXPECT_EQ(std::string(getsyshostversion()), fixture::command_line("uname -v"));
        ASSERT_EQ(al_load_default_res(), 0);
        EXPECT_STREQ(getsyshostname(), "reshost");
        setenv("VSE_HOSTNAME", "varhost", 1);
        EXPECT_STREQ(getsyshostname(), "varhost");
    });
    EXPECT_TRUE(child.ok());
}

TEST(Clock, BrokenDownTimeAndDteAgainstDate)
{
    const struct {
        const char *tz;
        time_t when;
    } cases[] = {{"UTC", 1078529400}, {"XYZ-2", 1078529400}, {"UTC", 946684799}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            setenv("TZ", c.tz, 1);
            tzset();
            fake_now = c.when;
            al_set_clock(fake_clock);
            // This buffer has room for the twelve characters of MMDDYYHHMMSS plus the terminating
            // zero.
            char out[13];
            std::string expected = fixture::command_line("date -d @" + std::to_string(c.when) + " +%m%d%y%H%M%S");
            EXPECT_EQ(std::string(dte(out)), expected);
            struct tm local = al_getdate();
            // The month from al_getdate is padded to two digits so that it can be compared with
            // date's %m as it stands.
            EXPECT_EQ(fixture::command_line("date -d @" + std::to_string(c.when) + " +%m"),
                      (local.tm_mon < 10 ? "0" : "") + std::to_string(local.tm_mon))
                << "months count from 1";
            // Unlike al_getdate, the UTC variant keeps the standard struct tm meaning of tm_year,
            // which counts from 1900.
            struct tm utc = al_getdate_utc();
            EXPECT_EQ(utc.tm_year + 1900, std::stoi(fixture::command_line(
                                              "date -u -d @" + std::to_string(c.when) + " +%Y")));
            EXPECT_EQ(utc.tm_hour, std::stoi(fixture::command_line("date -u -d @" + std::to_string(c.when) + " +%-H")));
        });
        EXPECT_TRUE(child.ok()) << c.tz << " " << c.when;
    }
}

// ---- Temporary directory ---------------------------------------------------------------

TEST(TemporaryDirectory, AccessibleVariableOrTheRootsTmp)
{
    ProductRoot root;
    fixture::write_file(root.base + "/mytmp/keep", "");
    // Mode 0777 makes the directory writable for everyone. VSE_TMP is then taken as is, by both
    // getters, and no "not accessable" message is logged.
    chmod((root.base + "/mytmp").c_str(), 0777);
    auto child = run_child([&] {
        start(root);
        setenv("VSE_TMP", (root.base + "/mytmp").c_str(), 1);
        EXPECT_EQ(std::string(get_vse_tmp()), root.base + "/mytmp");
        EXPECT_EQ(std::string(get_vse_tmp_ex(1)), root.base + "/mytmp");
        EXPECT_EQ(count_of(root.log_text("dpt"), "not accessable"), 0);
    });
    EXPECT_TRUE(child.ok());

    // With the root's tmp gone and no VSE_TMP, the fallback is /usr/tmp. Exactly one message names
    // the missing directory.
    root.remove("tmp");
    auto fallback = run_child([&] {
        start(root);
        EXPECT_STREQ(get_vse_tmp(), "/usr/tmp");
        EXPECT_EQ(count_of(root.log_text("dpt"), root.root + "/tmp: not accessable; defaulting to /usr/tmp"), 1);
    });
    EXPECT_TRUE(fallback.ok());
}

TEST(TemporaryDirectory, VariableWithoutWriteAccessFallsBackWithOneMessage)
{
    REQUIRE_SECOND_USER(pw);
    ProductRoot root;
    std::string locked = root.base + "/locked";
    fixture::write_file(locked + "/keep", "");
    // Mode 0755 lets others read but not write. For the second user VSE_TMP is therefore rejected
    // and the root's tmp is used instead. The second call to get_vse_tmp must add no further
    // message.
    chmod(locked.c_str(), 0755);   // readable, not writable for others
    auto child = run_child([&] {
        // The switch to the second user comes before start, so the access check and the log both
        // belong to that user.
        ASSERT_TRUE(fixture::become(pw));
        start(root);
        setenv("VSE_TMP", locked.c_str(), 1);
        EXPECT_EQ(std::string(get_vse_tmp()), root.root + "/tmp");
        EXPECT_EQ(std::string(get_vse_tmp()), root.root + "/tmp");
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, locked + ": not accessable; defaulting to $VSE/tmp"), 1) << log;
        EXPECT_EQ(count_of(log, "not accessable"), 1) << log;
    });
    EXPECT_TRUE(child.ok());
}

// ---- User initialisation -----------------------------------------------------------------

TEST(UserInit, TerminalNamesFromT)
{
    ProductRoot root;
    root.standard();
    // Each case pairs T with the full name (the part after the last '/') and with TERMINAL. A name
    // ending in digits after other characters gives the first three of those digits: "ttyp123456"
    // gives "123". A name of digits only is kept whole. A name without trailing digits gives its
    // last three characters: "console" gives "ole". Shorter names stay as they are.
    const struct {
        const char *t;
        const char *full;
        const char *terminal;
    } cases[] = {{"/dev/tty12", "tty12", "12"},      {"/dev/pts/3", "3", "3"},   {"console", "console", "ole"},
                 {"ttyp123456", "ttyp123456", "123"}, {"12345", "12345", "12345"}, {"ab", "ab", "ab"}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            start(root);
            setenv("T", c.t, 1);
            setenv("USER", "jan", 1);
            EXPECT_EQ(init_user(), 0);
            EXPECT_STREQ(TERMINAL, c.terminal);
            EXPECT_STREQ(get_tty_name(), c.full);
            EXPECT_STREQ(user_info.terminal, c.terminal);
        });
        EXPECT_TRUE(child.ok()) << c.t;
    }
}

TEST(UserInit, TerminalOfAPseudoTerminal)
{
    ProductRoot root;
    root.standard();
    std::string result = root.base + "/tty-result";
    // Output still buffered at fork would otherwise be written by both processes.
    std::fflush(nullptr);
    int master = -1;
    // forkpty makes a new pseudo-terminal the child's controlling terminal and standard streams. T
    // is not set, so init_user has to derive the name from that terminal.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        start(root);
        setenv("USER", "jan", 1);
        int rc = init_user();
        // T is read back after init_user to see whether init_user exported the name it derived.
        const char *t = getenv("T");
        fixture::write_file(result, std::to_string(rc) + "\n" + fixture::command_line("tty") + "\n" + TERMINAL +
                                        "\n" + get_tty_name() + "\n" + (t ? t : "<unset>") + "\n");
        _exit(0);
    }
    char buffer[256];
    // The master side is drained so that the child never blocks writing to the terminal. read
    // stops returning data once the child has exited and its side is closed.
    while (read(master, buffer, sizeof buffer) > 0) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines;
    std::istringstream in(read_file(result));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "0");
    std::string tty = lines[1];
    ASSERT_EQ(tty.rfind("/dev/", 0), 0u) << tty;
    std::string name = tty.substr(tty.rfind('/') + 1);
    size_t digits = name.find_last_not_of("0123456789") + 1;
    // The expected TERMINAL is built by the same rule as in TerminalNamesFromT. For "/dev/pts/5"
    // the name "5" is all digits (digits is 0) and is kept whole. For "ttyp123456", digits is 4
    // and the result is "123".
    std::string expected = digits == 0 ? name : digits < name.size() ? name.substr(digits, 3) : name.substr(name.size() - 3);
    EXPECT_EQ(lines[2], expected);
    EXPECT_EQ(lines[3], name);
    EXPECT_EQ(lines[4], name) << "T is put into the environment";
}

TEST(UserInit, FileCreationMask)
{
    ProductRoot root;
    root.standard();
    const struct {
        const char *bmask;
        const char *absolute;
        const char *umask;
    } cases[] = {{nullptr, nullptr, "0026"}, {"077", nullptr, "0077"}, {"027", "1", "0027"}, {"0", "1", "0000"},
                 {"100", nullptr, "0126"}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            start(root);
            umask(022);
            if (c.bmask)
                setenv("BMASK", c.bmask, 1);
            if (c.absolute)
                setenv("USE_BMASK_AS_ABSOLUTE", c.absolute, 1);
            setenv("USER", "jan", 1);
            _init_user(2);
            EXPECT_EQ(umask_of_process(), c.umask);
        });
        EXPECT_TRUE(child.ok()) << (c.bmask ? c.bmask : "-") << " " << (c.absolute ? c.absolute : "-");
    }
}

TEST(UserInit, StartupVariablesWorkingDirectoryAndOsUser)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        start(root);
        setenv("USER", "jan", 1);
        // DEBUG_LEVEL and PACKAGE_COMB are read from the environment by init_user. PACKAGE_COMB is
        // kept whole, but alGetPacComb hands out only its first eight characters.
        setenv("DEBUG_LEVEL", "20", 1);
        setenv("PACKAGE_COMB", "pack123456789", 1);
        EXPECT_EQ(init_user(), 0);
        EXPECT_EQ(DEBUG_LEVEL, 16) << "the variable is octal";
        EXPECT_STREQ(PACKAGE_COMB, "pack123456789");
        EXPECT_STREQ(alGetPacComb(), "pack1234");
        // GETCWD is set to the working directory and also exported. LOGNAME is set to the
        // operating-system user as reported by id.
        EXPECT_EQ(std::string(GETCWD), root.work);
        EXPECT_EQ(std::string(getenv("GETCWD")), root.work);
        EXPECT_EQ(std::string(HAL_getcwd()), root.work);
        EXPECT_EQ(std::string(OSUSERNAME), fixture::command_line("id -un"));
        EXPECT_EQ(std::string(getenv("LOGNAME")), fixture::command_line("id -un"));
        EXPECT_EQ(init_user(), 0) << "only the first call does anything";
    });
    EXPECT_TRUE(child.ok());

    auto kept = run_child([&] {
        start(root);
        setenv("USER", "jan", 1);
        // GETCWD and LOGNAME already in the environment are both kept by init_server_user, so
        // HAL_getcwd reports the given directory.
        setenv("GETCWD", "/given/dir", 1);
        setenv("LOGNAME", "somebody", 1);
        EXPECT_EQ(init_server_user(), 0);
        EXPECT_STREQ(GETCWD, "/given/dir") << "flag 4 keeps GETCWD";
        EXPECT_STREQ(HAL_getcwd(), "/given/dir");
        EXPECT_STREQ(getenv("LOGNAME"), "somebody");
    });
    EXPECT_TRUE(kept.ok());
}

TEST(UserInit, OsUserOfAnotherUser)
{
    REQUIRE_SECOND_USER(pw);
    ProductRoot root;
    root.standard("dpt", "jan", "dptuser");
    auto child = run_child([&] {
        ASSERT_TRUE(fixture::become(pw));
        start(root);
        EXPECT_EQ(init_user(), 0);
        // After the switch, OSUSERNAME is the name of the process's own user, the same one that id
        // reports.
        EXPECT_STREQ(OSUSERNAME, "dptuser");
        EXPECT_EQ(std::string(OSUSERNAME), fixture::command_line("id -un"));
        EXPECT_STREQ(VORNUSERNAME, "jan") << "from the user class file";
    });
    EXPECT_TRUE(child.ok());
}

TEST(UserInit, UserMeansOsUser)
{
    ProductRoot root;
    root.standard();
    // Without the class file, the user name cannot come from there. USER_MEANS_OSUSER then makes
    // the operating-system name, lowered and cut to eight characters, the user name. That name is
    // also written back into USER and user_info, overriding the USER given.
    root.remove("lib/user/c/croot");
    auto child = run_child([&] {
        start(root);
        setenv("USER", "someone", 1);
        setenv("USER_MEANS_OSUSER", "1", 1);
        EXPECT_EQ(init_user(), 0);
        std::string os = fixture::command_line("id -un");
        res_tolower(os.data());
        EXPECT_EQ(std::string(VORNUSERNAME), os.substr(0, 8));
        EXPECT_EQ(std::string(getenv("USER")), os.substr(0, 8));
        EXPECT_EQ(std::string(user_info.username), os.substr(0, 8));
    });
    EXPECT_TRUE(child.ok());

    auto named = run_child([&] {
        start(root);
        setenv("USER", "someone", 1);
        // Without USER_MEANS_OSUSER, USER names the user. A user without a user file yields 4 and
        // one log message that names the last place searched.
        EXPECT_EQ(init_user(), 4) << "someone has no user file";
        EXPECT_STREQ(VORNUSERNAME, "someone");
        EXPECT_EQ(count_of(root.log_text("dpt"), "User file for user 'someone' does not exist. Last searched location '"),
                  1);
    });
    EXPECT_TRUE(named.ok());
}

TEST(UserInit, UserClassFile)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        start(root);
        // No USER is set here, so the user comes from the class file of the operating-system user.
        // USER and user_info are set to that user.
        EXPECT_EQ(init_user(), 0);
        EXPECT_STREQ(VORNUSERNAME, "jan");
        EXPECT_STREQ(getenv("USER"), "jan");
        EXPECT_STREQ(user_info.username, "jan");
    });
    EXPECT_TRUE(child.ok());

    // A class file without a vornuser entry leaves the operating-system name as the user. It still
    // yields 0, and one message names the file.
    root.write("lib/user/c/croot", "usertype: S\n");
    auto without = run_child([&] {
        start(root);
        EXPECT_EQ(init_user(), 0);
        EXPECT_STREQ(VORNUSERNAME, "root");
        EXPECT_EQ(count_of(root.log_text("dpt"), "vornuser resource not found in resource file 'lib/user/c/croot'"), 1);
    });
    EXPECT_TRUE(without.ok());
}

TEST(UserInit, UnixuserDecidesWhoMayActAsANamedUser)
{
    ProductRoot root;
    root.standard();
    const struct {
        const char *unixuser;
        int flags;
        int result;
    } cases[] = {{"root", 1, 0},   {" nobody ;\troot ", 1, 0}, {"nobody,daemon", 1, 4},
                 {"", 1, 4},       {"nobody", 2, 0}};
    for (const auto &c : cases) {
        root.write("lib/user/u/ujan", std::string("usertype: S\nunixuser: ") + c.unixuser + "\n");
        auto child = run_child([&] {
            start(root);
            EXPECT_EQ(_init_user(c.flags), c.result);
        });
        EXPECT_TRUE(child.ok()) << "'" << c.unixuser << "' flags " << c.flags;
    }

    // A user found from the operating-system name is not checked.
    root.remove("lib/user/c/croot");
    auto unnamed = run_child([&] {
        start(root);
        EXPECT_EQ(init_vshell_user(), 0);
        EXPECT_STREQ(VORNUSERNAME, "root");
    });
    EXPECT_TRUE(unnamed.ok());
}

TEST(UserInit, UnixuserAsAnotherOsUser)
{
    REQUIRE_SECOND_USER(pw);
    ProductRoot root;
    root.standard();
    // The entry "root" alone refuses the second user with 4, while "root:dptuser" admits it.
    for (const auto &[unixuser, result] : {std::pair{"root", 4}, std::pair{"root:dptuser", 0}}) {
        root.write("lib/user/u/ujan", std::string("usertype: S\nunixuser: ") + unixuser + "\n");
        auto child = run_child([&] {
            ASSERT_TRUE(fixture::become(pw));
            start(root);
            setenv("USER", "jan", 1);
            EXPECT_EQ(init_vshell_user(), result);
        });
        EXPECT_TRUE(child.ok()) << unixuser;
    }
}

TEST(UserInit, CompanyNumberFromTheEnvironment)
{
    ProductRoot root;
    root.standard();
    const struct {
        const char *compnr;
        int result;
        int value;
    } cases[] = {{"999", 0, 999}, {"0", 0, 0}, {"012", 0, 12}, {"1000", 1, -1}, {"-1", 1, -1}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            start(root);
            setenv("USER", "jan", 1);
            setenv("VSE_COMPNR", c.compnr, 1);
            EXPECT_EQ(init_user(), c.result);
            if (c.result == 0)
                EXPECT_EQ(user_info.compnr, c.value);
            else
                EXPECT_EQ(count_of(root.log_text("dpt"), std::string("Invalid VSE_COMPNR = ") + c.compnr), 1);
        });
        EXPECT_TRUE(child.ok()) << c.compnr;
    }
}

// ---- Loading a user ---------------------------------------------------------------------------

TEST(ReadUserInfo, DefaultsUserFileAndDerivedDateFormats)
{
    ProductRoot root;
    root.standard();
    root.language_file();
    // gerd's user file sets the language, date format and locale that the second read must pick
    // up.
    root.write("lib/user/u/ugerd", "language: 3\ndateformat: MMDDYY\nlocale: ISO-8859-15\n");
    auto child = run_child([&] {
        start(root);
        // read_user_info works without init_user. The values come from the defaults files and from
        // jan's user file written by root.standard().
        EXPECT_EQ(read_user_info("jan"), 0);
        EXPECT_STREQ(user_info.company, "Fixture company");
        EXPECT_EQ(user_info.datesep, '.') << "'*datesep' applies, 'other.datesep' does not";
        EXPECT_EQ(user_info.timesep, '.') << "from the program's own defaults file";
        EXPECT_STREQ(user_info.system_shell, "/bin/bash");
        EXPECT_STREQ(user_info.passwd, "secret-word");
        // The other three date formats are derived from dateformat. For DDMMYY, the date separator
        // is put between the pairs ("DD.MM.YY"), and YY becomes YYYY for the long forms. gerd's
        // MMDDYY likewise gives "MM.DD.YYYY".
        EXPECT_STREQ(user_info.dateformat, "DDMMYY");
        EXPECT_STREQ(user_info.dateformat_sep, "DD.MM.YY");
        EXPECT_STREQ(user_info.dateformat_long, "DDMMYYYY");
        EXPECT_STREQ(user_info.dateformat_long_sep, "DD.MM.YYYY");

        // A second call replaces the whole of user_info, including the username. Language 3 also
        // switches the message texts to those of the language file.
        EXPECT_EQ(read_user_info("gerd"), 0);
        EXPECT_STREQ(user_info.username, "gerd");
        EXPECT_STREQ(user_info.dateformat_long_sep, "MM.DD.YYYY");
        EXPECT_STREQ(user_info.locale, "ISO-8859-15");
        EXPECT_STREQ(AL_RESNOTFND, "Ressource '%s' nicht gefunden\n") << "the user's language texts";
    });
    EXPECT_TRUE(child.ok());

    auto overrides = run_child([&] {
        start(root);
        // The environment overrides the user file for language and locale. The language is stored
        // as the character '4', not the number 4.
        setenv("VSE_LANG", "4", 1);
        setenv("VSE_LOCALE", "UTF-8", 1);
        EXPECT_EQ(read_user_info("gerd"), 0);
        EXPECT_EQ(user_info.language, '4') << "VSE_LANG wins over the user file";
        EXPECT_STREQ(user_info.locale, "UTF-8");
    });
    EXPECT_TRUE(overrides.ok());
}

TEST(ReadUserInfo, UserFileLocations)
{
    ProductRoot root;
    root.standard();
    root.write("lib/user/uflat", "usertype: S\nshell: flatshell\n");
    auto child = run_child([&] {
        start(root);
        // Besides lib/user/u, a user file directly in lib/user is found. A user in neither place
        // yields 4, and the message quotes the last path tried, lib/user/ughost.
        EXPECT_EQ(read_user_info("flat"), 0) << "the second place of user files";
        EXPECT_STREQ(user_info.shell, "flatshell");
        EXPECT_EQ(read_user_info("ghost"), 4);
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "User file for user 'ghost' does not exist. Last searched location '"), 1) << log;
        EXPECT_EQ(count_of(log, "lib/user/ughost'"), 1) << log;
    });
    EXPECT_TRUE(child.ok());

    auto unnamed = run_child([&] {
        // Only the root is entered and logging is never started, so there is no program name and
        // the result is 1.
        root.enter();
        EXPECT_EQ(read_user_info("jan"), 1) << "no program name";
    });
    EXPECT_TRUE(unnamed.ok());
}

TEST(ReadUserInfo, WorkingHours)
{
    ProductRoot root;
    root.standard();
    // starttime and endtime are HHMM ("800" is 08:00), and both ends belong to the allowed span. A
    // start later than the end wraps past midnight. Outside the span the result is 3; usertype S
    // is not checked at all. Example: night accepts 06:00 and 22:00 but refuses 06:01 and 21:59.
    root.write("lib/user/u/unight", "usertype: N\nstarttime: 2200\nendtime: 0600\n");
    root.write("lib/user/u/uday", "usertype: N\nstarttime: 800\nendtime: 1700\n");
    root.write("lib/user/u/usuper", "usertype: S\nstarttime: 2200\nendtime: 0600\n");
    const struct {
        const char *user;
        int hour, minute;
        int result;
    } cases[] = {{"night", 23, 30, 0}, {"night", 6, 0, 0},  {"night", 22, 0, 0},  {"night", 0, 0, 0},
                 {"night", 12, 0, 3},  {"night", 6, 1, 3},  {"night", 21, 59, 3}, {"day", 7, 59, 3},
                 {"day", 8, 0, 0},     {"day", 17, 0, 0},   {"day", 17, 1, 3},    {"super", 12, 0, 0}};
    auto child = run_child([&] {
        start(root);
        for (const auto &c : cases) {
            // One child serves all cases, because set_time only changes the clock value and
            // read_user_info reads the user file anew each time.
            set_time(c.hour, c.minute);
            EXPECT_EQ(read_user_info(c.user), c.result) << c.user << " " << c.hour << ":" << c.minute;
        }
    });
    EXPECT_TRUE(child.ok());
}

TEST(ReadUserInfo, TerminalAuthorisation)
{
    ProductRoot root;
    root.standard();
    // termauth lists terminals separated by blanks, and trailing blanks are ignored. T must match
    // an entry whole ("tty" is refused), else init_user yields 2. A user without termauth may use
    // any terminal.
    root.write("lib/user/u/uterm", "usertype: N\ntermauth: ttyA  ttyC   \n");
    root.write("lib/user/u/uany", "usertype: N\n");
    const struct {
        const char *user;
        const char *t;
        int result;
    } cases[] = {{"term", "ttyA", 0}, {"term", "ttyC", 0}, {"term", "ttyB", 2}, {"term", "tty", 2}, {"any", "x", 0}};
    for (const auto &c : cases) {
        auto child = run_child([&] {
            start(root);
            setenv("T", c.t, 1);
            setenv("USER", c.user, 1);
            EXPECT_EQ(init_user(), c.result);
        });
        EXPECT_TRUE(child.ok()) << c.user << " on " << c.t;
    }
}

// ---- The user resource table and its handlers -----------------------------------------------

TEST(UserResources, KeysInOrderWithTheirDefaults)
{
    // This root is not filled by standard(), so the dump shows the resources as
    // al_load_default_res leaves them without a user file. al_dump_res writes to stderr, which is
    // redirected into a file and then restored.
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        ASSERT_EQ(al_load_default_res(), 0);
        std::string dump = root.base + "/dump";
        ASSERT_EQ(redirect_stderr_for_trace(dump.c_str(), "w"), 0);
        al_dump_res();
        redirect_stderr_for_trace(nullptr, nullptr);
        const char *expected[][2] = {
            {"ghoststart", "<"},   {"ghostend", ">"},      {"unixuser", ""},        {"vornuser", ""},
            {"usertype", "S"},     {"exec_perms", "1"},    {"startmenu", ""},       {"compnr", ""},
            {"company", "Porting test company"},           {"language", "2"},       {"dateformat", "YYMMDD"},
            {"datesep", "/"},      {"timesep", ":"},       {"thousep", "."},        {"radixchar", ","},
            {"starttime", "0"},    {"endtime", "2400"},    {"termauth", ""},        {"compauth", ""},
            {"history", "0"},      {"passwd", ""},         {"lockdelay", "-1"},     {"1st_dow", "1"},
            {"pacc", ""},          {"shell", ""},          {"domaincheck", "0"},    {"overflow_ch", "!"},
            {"hide_ch", "+"},      {"noref_ch", "*"},      {"input_ch", "u"},       {"timer", "0"},
            {"max_main", "5"},     {"locale", "ISO-8859-1"}, {"n_vrc_path", ""},    {"vrc_path", ""},
            {"bidi", "1"},         {"debug_level", ""},    {"appl_server", "vshell"}, {"std_program", ""},
            {"startprogram", ""},  {"startprogram_gui", ""}, {"system_shell", "/bin/sh"}, {"hostname", ""},
            {"log_mailcmd", ""},   {"log_errorhook", ""},  {"unicode_l2d", "1"},    {"enable_all_logs", "0"},
            {"compress_iobuf_size", "0"},
        };
        std::string want;
        for (const auto &e : expected) {
            char line[128];
            // Each expected line is the key prefixed with the program name "dpt.", padded to 29
            // characters, then ": " and the value, in table order.
            std::snprintf(line, sizeof line, "%-29s: %s\n", (std::string("dpt.") + e[0]).c_str(), e[1]);
            want += line;
        }
        EXPECT_EQ(read_file(dump), want);

        // The defaults are in force.
        EXPECT_EQ(user_info.usertype, 'S');
        EXPECT_EQ(user_info.exec_perms, 1);
        // termauth is 1 although its text is empty. The field records something other than the
        // terminal list itself.
        EXPECT_EQ(user_info.termauth, 1);
        EXPECT_EQ(user_info.endtime, 2400);
        EXPECT_EQ(user_info.lockdelay, -1);
        EXPECT_STREQ(user_info.appl_server, "vshell");
        EXPECT_STREQ(user_info.unixuser, "");
        EXPECT_EQ(unicode_l2d, 1);
    });
    EXPECT_TRUE(child.ok());
}

TEST(UserResources, ExecPermsHandler)
{
    ProductRoot root;
    auto child = run_child([&] {
        start(root);
        ASSERT_EQ(al_load_default_res(), 0);
        AlResource *res = al_findres_by_name("exec_perms", 0);
        ASSERT_NE(res, nullptr);
        const struct {
            const char *text;
            int perms;
        } cases[] = {{"1", 1}, {"2", 2}, {"x", 0}, {"11", 5}, {"111", 13}, {"101", 9}, {"210", 6}, {"", 6}};
        for (const auto &c : cases) {
            EXPECT_EQ(al_setres(res, c.text, 1), 0);
            EXPECT_EQ(user_info.exec_perms, c.perms) << "'" << c.text << "'";
        }
    });
    EXPECT_TRUE(child.ok());
}

TEST(UserResources, CompanyAuthorisation)
{
    ProductRoot root;
    root.standard();
    // compauth is a run of three-digit company numbers: "000123999" allows 0, 123 and 999. A
    // second compauth line adds 500. Users of type N may change only to listed companies, and 1000
    // and -1 are refused. Type S may change to any company.
    root.write("lib/user/u/uauth", "usertype: N\ncompauth: 000123999\ncompauth: 500\n");
    auto child = run_child([&] {
        start(root);
        ASSERT_EQ(read_user_info("auth"), 0);
        for (int company : {0, 123, 999, 500})
            EXPECT_NE(compnr_change_allowed(company), 0) << company;
        for (int company : {1, 122, 124, 998, 7, 1000, -1})
            EXPECT_EQ(compnr_change_allowed(company), 0) << company;
        user_info.usertype = 'S';
        for (int company : {1, 122, 998})
            EXPECT_NE(compnr_change_allowed(company), 0) << company;
    });
    EXPECT_TRUE(child.ok());
}

TEST(UserResources, VrcPathEntries)
{
    ProductRoot root;
    root.standard();
    // n_vrc_path is given twice. vrc_path entries are a two-character name followed by a path,
    // with a ':' or blank after the name dropped. With a maximum of 2, the third name "ef" is
    // refused. One message covers all the refused entries.
    root.write("lib/user/u/uvrc", "n_vrc_path: 2\nn_vrc_path: 9\nvrc_path: ab/x/y\nvrc_path: cd:/p\n"
                                  "vrc_path: ab/x/y\nvrc_path: ef /z\n");
    root.write("lib/user/u/uwide", "vrc_path: ab /one\n");
    auto child = run_child([&] {
        start(root);
        EXPECT_EQ(read_user_info("vrc"), 0);
        EXPECT_EQ(user_info.n_vrc_path, 2) << "the first value wins";
        EXPECT_STREQ(get_vrc_path("ab"), "x/y");
        EXPECT_STREQ(get_vrc_path("cd"), "/p");
        EXPECT_EQ(get_vrc_path("ef"), nullptr);
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "Too many or changed vrc_path entries, maximum 2 according to n_vrc_path"), 1)
            << log;
    });
    EXPECT_TRUE(child.ok());

    // vrc_path without an earlier n_vrc_path still works: n_vrc_path becomes 20 and one message
    // says to define it first.
    auto wide = run_child([&] {
        start(root);
        EXPECT_EQ(read_user_info("wide"), 0);
        EXPECT_EQ(user_info.n_vrc_path, 20);
        EXPECT_STREQ(get_vrc_path("ab"), "/one");
        EXPECT_EQ(count_of(root.log_text("dpt"), "resource n_vrc_path should be defined before vrc_path"), 1);
    });
    EXPECT_TRUE(wide.ok());
}

TEST(UserResources, LoggingResourcesReachLogging)
{
    ProductRoot root;
    // log_mailcmd discards whatever it is given. enable_all_logs 1 keeps log_mesg writing even
    // after al_disable_log_mesg. The control run with 0 shows that the disabling itself works.
    root.write("lib/defaults/all", "enable_all_logs: 1\nlog_mailcmd: cat >/dev/null\n");
    auto child = run_child([&] {
        start(root);
        ASSERT_EQ(al_load_default_res(), 0);
        EXPECT_EQ(enable_all_logs, 1);
        ASSERT_NE(log_mailcmd, nullptr);
        EXPECT_STREQ(log_mailcmd, "cat >/dev/null");
        al_disable_log_mesg();
        log_mesg("test", 1, "test", 0, "still logged");
        EXPECT_EQ(count_of(root.log_text("dpt"), "still logged"), 1);
    });
    EXPECT_TRUE(child.ok());

    root.write("lib/defaults/all", "enable_all_logs: 0\n");
    auto control = run_child([&] {
        start(root);
        ASSERT_EQ(al_load_default_res(), 0);
        al_disable_log_mesg();
        log_mesg("test", 1, "test", 0, "not logged");
        EXPECT_EQ(count_of(root.log_text("dpt"), "not logged"), 0);
    });
    EXPECT_TRUE(control.ok());
}

// ---- datecurr ------------------------------------------------------------------------------------

TEST(Datecurr, FormatEntriesAndDefaultCodes)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        start(root);
        char out[32], out2[32];
        // Before the datecurr file is read, no lookup can succeed. The first lookup yields 1 and
        // logs that the default currency code is not filled.
        EXPECT_EQ(get_format_entry(DATECURR_C, 0, "EUR", out, sizeof out), 1);
        EXPECT_EQ(count_of(root.log_text("dpt"), "default currency code not filled"), 1);

        ASSERT_EQ(read_datecurr_info(), 0);
        const struct {
            int kind;
            int field;
            const char *key;
            int result;
            const char *value;
        } cases[] = {
            {DATECURR_C, 0, "EUR", 0, "Euro"}, {DATECURR_C, 2, "EUR", 0, ","}, {DATECURR_C, 3, "CHF", 0, "'"},
            {DATECURR_C, 0, "CHF", 0, "Franken"}, {DATECURR_C, 1, "XXX", 1, ""}, {DATECURR_C, 9, "EUR", 1, ""},
            {DATECURR_A, 0, "012", 0, "CHF"},  {DATECURR_D, 0, "D2", 0, "YYYY-MM-DD"}, {DATECURR_T, 0, "T1", 0, "HH:MM:SS"},
            {DATECURR_C, 0, "EU", 1, ""},      {DATECURR_D, 0, "EUR", 1, ""},
        };
        for (const auto &c : cases) {
            std::strcpy(out, "junk");
            EXPECT_EQ(get_format_entry(c.kind, c.field, c.key, out, sizeof out), c.result) << c.key << " " << c.field;
            EXPECT_STREQ(out, c.value) << c.key << " " << c.field;
        }
        std::string log = root.log_text("dpt");
        EXPECT_EQ(count_of(log, "get_format_entry pattern 'EU' index 3 entry 0 not found"), 1) << log;
        EXPECT_EQ(count_of(log, "get_format_entry pattern 'EUR' index 5 entry 0 not found"), 1) << log;

        // A field that does not fit is not cut.
        char small[5];
        // small holds four characters plus the zero. "Euro" fits, but "Franken" does not, so that
        // lookup yields 1 and leaves the buffer empty.
        EXPECT_EQ(get_format_entry(DATECURR_C, 0, "CHF", small, sizeof small), 1);
        EXPECT_STREQ(small, "");
        EXPECT_EQ(get_format_entry(DATECURR_C, 0, "EUR", small, sizeof small), 0);
        EXPECT_STREQ(small, "Euro");

        // With 12 as the last argument the default currency is CHF, the code that the DATECURR_A
        // entry "012" holds. With 0, ReadByTheFullInitialisation gets EUR.
        EXPECT_EQ(get_default_currency_code(out, sizeof out, 12), 0);
        EXPECT_STREQ(out, "CHF");
        EXPECT_EQ(get_default_date_code(out, sizeof out, 0), 0);
        EXPECT_STREQ(out, "D1");
        EXPECT_EQ(get_default_time_code(out, sizeof out, 12), 0);
        EXPECT_STREQ(out, "T2");
        // A null code stands for the default code. A null buffer with size 0 skips that part, so
        // one call can fetch a single field.
        EXPECT_EQ(get_currency_format(nullptr, 1, out, sizeof out, out2, sizeof out2, 12), 0);
        EXPECT_STREQ(out, "Franken");
        EXPECT_STREQ(out2, "2");
        EXPECT_EQ(get_currency_format("EUR", 3, nullptr, 0, out2, sizeof out2, 12), 0);
        EXPECT_STREQ(out2, ".");
        EXPECT_EQ(get_date_format(nullptr, 1, out, sizeof out, out2, sizeof out2, 0), 0);
        EXPECT_STREQ(out, "DD.MM.YYYY");
        EXPECT_STREQ(out2, ".");
        EXPECT_EQ(get_time_format("T2", 0, out, sizeof out, nullptr, 0, 0), 0);
        EXPECT_STREQ(out, "HH.MM");
    });
    EXPECT_TRUE(child.ok());
}

TEST(Datecurr, ReadByTheFullInitialisation)
{
    ProductRoot root;
    root.standard();
    auto child = run_child([&] {
        start(root);
        // init_vshell_user reads the datecurr file itself, so the lookups work without calling
        // read_datecurr_info.
        EXPECT_EQ(init_vshell_user(), 0);
        char out[16];
        EXPECT_EQ(get_default_currency_code(out, sizeof out, 0), 0);
        EXPECT_STREQ(out, "EUR");
    });
    EXPECT_TRUE(child.ok());

    auto ordinary = run_child([&] {
        start(root);
        EXPECT_EQ(init_user(), 0);
        EXPECT_EQ(user_info.datecurr_text, nullptr) << "flag 2 stops before the datecurr file";
    });
    EXPECT_TRUE(ordinary.ok());
}

} // namespace
