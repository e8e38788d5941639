// Logging: framed messages in the program's log file, destinations, rotation,
// the whole-file lock, re-entry, the error-hook program and crash mail; and
// the parts of the product environment that logging stands on (product root,
// variable files, program name and process set, the crash handler).
//
// Logging keeps its state for the life of a process (program name, product
// root, open log file), so every case starts logging in a child process of
// its own, each with its own temporary product root.
#include "../common/text_lines.h"
#include "al_env.h"
#include "al_log.h"
#include "vdb_errno.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A path that does not exist reads as an empty string, and several
// checks rely on that to mean "nothing was written there".
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or truncates the file and writes the bytes exactly, so a prefilled log has precisely the
// size the rotation cases ask for.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The pid is kept so expected frame lines can name the child that logged them.
struct Child {
    pid_t pid;
    int status;
    // Only a normal exit with status 0 counts; a child killed by a signal is never ok.
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs body in a child process; checks failing there print in the child's
// output and make it exit with 1.
Child run_child(const std::function<void()> &body)
{
    // Flushes all stdio buffers before forking; otherwise text buffered in the parent would be
    // written a second time when the child flushes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        // _exit skips exit handlers and the framework's own shutdown in the child; HasFailure sees
        // only the failures recorded in the child's copy of the test state.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {pid, status};
}

// The program name handed to logging; the log file is named after it.
const char *const PROG = "ptest";
// Matches the timestamp at the start of every log line: date, then the time of day in brackets.
const std::string DATE = R"(\d{4}-\d{2}-\d{2}\[\d{2}:\d{2}:\d{2}\])";

class LogTest : public testing::Test {
protected:
    // Each test gets a fresh product root. mkdtemp replaces the XXXXXX in place, and the canonical
    // path is kept so it compares equal to the directory the library reports, as in the crash
    // mail.
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "al_log_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern).string();
        // log/ receives log.<program> and its rotated olg.<program>; lib/ holds the second
        // variable file in the variables test.
        fs::create_directory(root + "/log");
        fs::create_directory(root + "/lib");
    }
    void TearDown() override { fs::remove_all(root); }

    // The current log of PROG under this root.
    std::string log() const { return root + "/log/log." + PROG; }
    // Where rotation moves the previous log.
    std::string olg() const { return root + "/log/olg." + PROG; }

    // In the child: this test's product root and working directory, then
    // start-up as the test driver does it.
    void start(int destinations = LOG_FILE, const char *argument = "/opt/bin/ptest")
    {
        // The working directory is where the first variable file is looked for, and it is the
        // directory the crash mail reports.
        ASSERT_EQ(chdir(root.c_str()), 0);
        setenv("VSE", root.c_str(), 1);
        // A value inherited from the environment would force logging on or turn off the crash
        // handler, so both are cleared.
        unsetenv("ENABLE_ALL_LOGS");
        unsetenv("CORE");
        // The program name is taken from this first argument (its last path part), and
        // destinations become the defaults for later messages.
        log_set_progname(argument, destinations);
    }

    std::string root;
};

// ---- Frames and destinations ------------------------------------------------

struct FrameCase {
    // Level bits given to log_mesg for this case.
    int level;
    // The letter expected after the timestamp on every line of the frame.
    char letter;
    // The word that names the frame in its START and END lines.
    const char *kind;
};

TEST_F(LogTest, FrameHeaderLinesAndLineHeaders)
{
    // Level 0 counts as an error, and warning combined with information is still framed as a
    // warning.
    const FrameCase cases[] = {
        {0, 'E', "Error"},
        {LOG_WARNING, 'W', "Warning"},
        {LOG_INFO, 'I', "Information"},
        {LOG_WARNING | LOG_INFO, 'W', "Warning"},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.kind);
        // Removed so each case reads only its own frame.
        fs::remove(log());
        Child child = run_child([&] {
            start();
            // Both error numbers are set so the Errno line shows each with its text.
            errno = ENOENT;
            vdb_errno = E_VDB_NOREC;
            log_mesg("c_open.cpp", 42, "open", c.level, "table %s not found\n", "kunde");
        });
        ASSERT_TRUE(child.ok());

        // The child was forked from this process, so its user and group ids equal the parent's;
        // only the pid differs.
        char ids[128];
        std::snprintf(ids, sizeof ids, "Pid %d Uid %d Euid %d Gid %d Egid %d", int(child.pid), int(getuid()),
                      int(geteuid()), int(getgid()), int(getegid()));
        // A frame opens with an empty line, and the message text is prefixed "Log_mesg: "; the
        // trailing newline of the format gives no extra line.
        const std::vector<std::string> expected = {
            "",
            std::string("******* S T A R T of ") + c.kind + " message *******",
            "Log message called from c_open.cpp: #42 keyword: open",
            ids,
            "user_type S language 2 user_name root tty  locale /",
            std::string("Errno 2 (") + std::strerror(ENOENT) + ") vdb_errno 111 (" + vdberrorstr(E_VDB_NOREC) + ")",
            "Log_mesg: table kunde not found",
            std::string("******* E N D of ") + c.kind + " message *******",
        };
        std::string content = read_file(log());
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n');
        std::vector<std::string> lines = lines_of(content);
        ASSERT_EQ(lines.size(), expected.size()) << content;
        // Every line, the empty one included, starts with timestamp, level letter and the user
        // field.
        const std::regex header("^" + DATE + ":" + c.letter + ":root: ");
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(lines[i], m, header)) << lines[i];
            EXPECT_EQ(lines[i].substr(size_t(m.length())), expected[i]);
        }
    }
}

// With both error numbers zero the Errno line carries no texts in parentheses.
TEST_F(LogTest, ErrnoLineWithoutErrors)
{
    ASSERT_TRUE(run_child([&] {
                    start();
                    errno = 0;
                    vdb_errno = 0;
                    log_mesg("x.cpp", 1, "s", 0, "plain");
                }).ok());
    EXPECT_NE(read_file(log()).find(":E:root: Errno 0 vdb_errno 0\n"), std::string::npos) << read_file(log());
}

// Lines of the text after the first, empty ones included, get a header but no "Log_mesg: " prefix;
// the same holds for a frame built piecewise with log_start_mesg, log_printf and log_stop_mesg.
TEST_F(LogTest, EveryLineOfAMultiLineMessageGetsAHeader)
{
    ASSERT_TRUE(run_child([&] {
                    start();
                    log_mesg("x.cpp", 1, "s", LOG_INFO, "first\n\nthird");
                    log_start_mesg("y.cpp", 2, "t", LOG_WARNING);
                    log_printf("value %d\nnext", 5);
                    log_stop_mesg();
                }).ok());
    std::string content = read_file(log());
    for (const char *line : {":I:root: Log_mesg: first\n", ":I:root: \n", ":I:root: third\n", ":W:root: value 5\n",
                             ":W:root: next\n"})
        EXPECT_NE(content.find(line), std::string::npos) << line << content;
    // No line of either frame is left without a header.
    for (const std::string &line : lines_of(content))
        EXPECT_TRUE(std::regex_search(line, std::regex("^" + DATE + ":[IW]:root: "))) << line;
}

// Defaults for log_set_dest, the level and errno given to the message, and where the text is
// expected to show up.
struct DestCase {
    const char *name;
    int defaults;
    int level;
    int error;
    bool in_file;
    bool on_stderr;
    bool on_stdout;
    bool errno_suffix;
};

TEST_F(LogTest, DestinationsFromLevelAndDefaults)
{
    // Level 0 goes to every default destination; a level naming destinations reaches only those
    // also in the defaults, so with the driver's file-only defaults a stderr level writes nowhere.
    // The system error is appended only when asked for and errno is not zero.
    const DestCase cases[] = {
        {"driver defaults, level 0", LOG_FILE, 0, 0, true, false, false, false},
        {"driver defaults, level 2", LOG_FILE, LOG_STDERR, 0, false, false, false, false},
        {"defaults 3, level 2", 3, LOG_STDERR, 0, false, true, false, false},
        {"defaults 3, level 0", 3, 0, 0, true, true, false, false},
        {"defaults 3, level 1", 3, LOG_FILE, 0, true, false, false, false},
        {"defaults 5, level 4", LOG_FILE | LOG_STDOUT, LOG_STDOUT, 0, false, false, true, false},
        {"system error appended", 3, LOG_STDERR | LOG_ERRNO, ENOENT, false, true, false, true},
        {"system error not asked for", 3, LOG_STDERR, ENOENT, false, true, false, false},
        {"no system error to append", 3, LOG_STDERR | LOG_ERRNO, 0, false, true, false, false},
    };
    for (const DestCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        std::string out = root + "/out", err = root + "/err";
        ASSERT_TRUE(run_child([&] {
                        start();
                        // Set after start, replacing the destinations given there.
                        log_set_dest(c.defaults);
                        int fd1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                        int fd2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                        // Descriptors 1 and 2 are pointed at files so what logging writes to
                        // standard output and standard error can be read back.
                        dup2(fd1, 1);
                        dup2(fd2, 2);
                        errno = c.error;
                        log_mesg("x.cpp", 1, "s", c.level, "the %s", "text");
                    }).ok());
        // Outside the file a message is one plain line, program name and text, with no frame.
        std::string line = std::string(PROG) + ": the text";
        if (c.errno_suffix)
            line += std::string(" - error 2 (") + std::strerror(ENOENT) + ")";
        line += "\n";
        EXPECT_EQ(read_file(err), c.on_stderr ? line : "");
        EXPECT_EQ(read_file(out), c.on_stdout ? line : "");
        EXPECT_EQ(read_file(log()).find("Log_mesg: the text") != std::string::npos, c.in_file);
    }
}

// ---- Rotation ---------------------------------------------------------------

TEST_F(LogTest, RotatedAt512kReplacingTheOldLog)
{
    // 0x80000 bytes is the limit: a log of exactly that size or larger is rotated before the next
    // frame, one byte less is appended to.
    struct {
        off_t size;
        bool rotated;
    } const cases[] = {{0x80000, true}, {0x90000, true}, {0x7ffff, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        write_file(log(), std::string(size_t(c.size), 'x'));
        // An existing old log shows that rotation replaces it.
        write_file(olg(), "old log\n");
        ASSERT_TRUE(run_child([&] {
                        start();
                        log_mesg("x.cpp", 1, "s", 0, "after");
                    }).ok());
        std::string current = read_file(log()), old = read_file(olg());
        EXPECT_NE(current.find("Log_mesg: after"), std::string::npos);
        if (c.rotated) {
            // The old log now holds the whole previous log, byte for byte.
            EXPECT_EQ(old, std::string(size_t(c.size), 'x'));
            // The new log holds only the one frame written after rotation.
            EXPECT_LT(current.size(), 4096u);
        } else {
            EXPECT_EQ(old, "old log\n");
            // Without rotation the frame follows the prefilled bytes in the same file.
            EXPECT_EQ(current.substr(0, size_t(c.size)), std::string(size_t(c.size), 'x'));
        }
    }
}

// Two processes have the big log open; the first renames it, the second
// must follow to the new log instead of renaming that one away too.
TEST_F(LogTest, OnlyOneProcessRotates)
{
    // A log already at the limit, so the first message rotates it.
    write_file(log(), std::string(0x80000, 'x'));
    ASSERT_TRUE(run_child([&] {
                    start();
                    // The pipe holds the second process back until the first has logged and
                    // rotated.
                    int go[2];
                    ASSERT_EQ(pipe(go), 0);
                    // Forked after start, so the second process begins with the logging state set
                    // up there.
                    pid_t second = fork();
                    if (second == 0) {
                        char c;
                        if (read(go[0], &c, 1) != 1)
                            _exit(1);
                        log_mesg("x.cpp", 1, "s", 0, "from second");
                        _exit(0);
                    }
                    log_mesg("x.cpp", 1, "s", 0, "from first");
                    ASSERT_EQ(write(go[1], "g", 1), 1);
                    int status = 0;
                    waitpid(second, &status, 0);
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                }).ok());
    // Had the second process rotated too, the old log would hold the first process's new frame
    // instead of the big log.
    EXPECT_EQ(read_file(olg()), std::string(0x80000, 'x'));
    std::string current = read_file(log());
    EXPECT_NE(current.find("Log_mesg: from first"), std::string::npos) << current;
    EXPECT_NE(current.find("Log_mesg: from second"), std::string::npos) << current;
}

// A log taken away while a process has it open must not swallow messages.
TEST_F(LogTest, LogTakenAwayIsBegunAgain)
{
    struct {
        const char *name;
        // Each way changes the log path behind the back of the process that has it open.
        std::function<void()> take_away;
    } const cases[] = {
        {"removed", [&] { fs::remove(log()); }},
        {"renamed", [&] { fs::rename(log(), root + "/moved"); }},
        {"renamed and recreated", [&] {
             fs::rename(log(), root + "/moved");
             write_file(log(), "");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        ASSERT_TRUE(run_child([&] {
                        start();
                        log_mesg("x.cpp", 1, "s", 0, "first");
                        c.take_away();
                        log_mesg("x.cpp", 1, "s", 0, "second");
                    }).ok());
        std::string current = read_file(log());
        EXPECT_NE(current.find("Log_mesg: second"), std::string::npos) << current;
        // "first" went to the file that was then removed or moved, so the file now at the log path
        // holds only "second"; in the recreated case that is the empty file written there.
        EXPECT_EQ(current.find("Log_mesg: first"), std::string::npos) << current;
    }
}

// ---- Locking ----------------------------------------------------------------

TEST_F(LogTest, FrameWaitsForTheLockOfAnotherProcess)
{
    // The holder needs an existing log to open and lock.
    write_file(log(), "");
    // The logger is started only after the holder reports that it holds the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(log().c_str(), O_WRONLY | O_APPEND);
        // Zero-initialised start and length make the lock cover the whole file.
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        // F_SETLK does not wait; its outcome is sent to the parent as y or n.
        int locked = fcntl(fd, F_SETLK, &whole);
        if (write(ready[1], locked == 0 ? "y" : "n", 1) != 1)
            _exit(1);
        // Keeps the lock for two seconds while the logger tries to write its frame.
        sleep(2);
        _exit(write(fd, "holder done\n", 12) == 12 ? 0 : 1);  // the lock goes with the process
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    // run_child returns only when the logger has exited, which it can do only after taking the
    // lock the holder drops on exit.
    Child logger = run_child([&] {
        start();
        log_mesg("x.cpp", 1, "s", 0, "after the lock");
    });
    int status = 0;
    waitpid(holder, &status, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(logger.ok());
    std::string content = read_file(log());
    size_t holder_line = content.find("holder done");
    size_t message = content.find("Log_mesg: after the lock");
    ASSERT_NE(holder_line, std::string::npos) << content;
    ASSERT_NE(message, std::string::npos) << content;
    // The holder's line lies before the frame start, so the frame was written only after the lock
    // was gone.
    EXPECT_LT(holder_line, content.find("S T A R T")) << content;
}

// ---- Re-entry, hook, lock functions and the switch --------------------------

int inner_result = -1;
std::string hook_text;
// How often the lock and unlock functions were called.
int locks, unlocks;

// Records the text the hook receives, then tries to log from inside the hook; that inner call is
// dropped and its result kept.
void logging_hook(const char *text)
{
    hook_text = text;
    inner_result = log_mesg("x.cpp", 2, "inner", 0, "inner message");
}

TEST_F(LogTest, MessageFromTheHookIsDropped)
{
    ASSERT_TRUE(run_child([&] {
                    start();
                    log_set_log_hook(logging_hook);
                    // The lock function yields 1 and the unlock function 41 on their first calls;
                    // log_mesg returns the unlock result.
                    log_mesg_set_lock_unlock([] { return ++locks; }, [] { return 40 + ++unlocks; });
                    EXPECT_EQ(log_mesg("x.cpp", 1, "outer", 0, "outer message"), 41);
                    EXPECT_EQ(inner_result, 1);  // the busy count
                    // The hook receives the formatted text alone, without the frame.
                    EXPECT_EQ(hook_text, "outer message");
                    // The lock counters stay at one, so the dropped inner message never called the
                    // lock functions.
                    EXPECT_EQ(locks, 1);
                    EXPECT_EQ(unlocks, 1);
                    // Without LOG_HOOK in the defaults, the hook is only called on request.
                    log_set_log_hook(nullptr);
                    log_set_hook(logging_hook);
                    hook_text.clear();
                    // Level 0 without LOG_HOOK: the hook set by log_set_hook is not called.
                    log_mesg("x.cpp", 1, "outer", 0, "no hook");
                    EXPECT_EQ(hook_text, "");
                    // LOG_HOOK in the level asks for the hook on this message.
                    log_mesg("x.cpp", 1, "outer", LOG_HOOK, "hook asked for");
                    EXPECT_EQ(hook_text, "hook asked for");
                }).ok());
    std::string content = read_file(log());
    EXPECT_NE(content.find("Log_mesg: outer message"), std::string::npos);
    // The inner message reached neither the hook's output nor the file.
    EXPECT_EQ(content.find("inner message"), std::string::npos);
}

TEST_F(LogTest, EnableAllLogsDefeatsSwitchingOff)
{
    // Where ENABLE_ALL_LOGS comes from in a case, if anywhere.
    enum Source { NONE, ENVIRONMENT, VARIABLE_FILE };
    struct {
        const char *name;
        Source source;
        bool enable_again;
        bool logged;
    } const cases[] = {
        {"switched off", NONE, false, false},
        {"switched off and on", NONE, true, true},
        {"forced on by the environment", ENVIRONMENT, false, true},
        {"forced on by a variable file", VARIABLE_FILE, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log());
        // The variable file in the working directory, used by one case only.
        fs::remove(root + "/vse_vars");
        if (c.source == VARIABLE_FILE)
            write_file(root + "/vse_vars", "ENABLE_ALL_LOGS=1\n");
        ASSERT_TRUE(run_child([&] {
                        // start is not used here because it unsets ENABLE_ALL_LOGS.
                        ASSERT_EQ(chdir(root.c_str()), 0);
                        setenv("VSE", root.c_str(), 1);
                        if (c.source == ENVIRONMENT)
                            setenv("ENABLE_ALL_LOGS", "", 1);
                        else
                            unsetenv("ENABLE_ALL_LOGS");
                        log_set_progname(PROG, LOG_FILE);
                        // Switching logging off, which ENABLE_ALL_LOGS overrides and
                        // al_enable_log_mesg undoes.
                        al_disable_log_mesg();
                        if (c.enable_again)
                            al_enable_log_mesg();
                        log_mesg("x.cpp", 1, "s", 0, "switch test");
                    }).ok());
        EXPECT_EQ(read_file(log()).find("Log_mesg: switch test") != std::string::npos, c.logged);
    }
}

// ---- Error hook and crash mail ----------------------------------------------

TEST_F(LogTest, ErrorHookGetsTenUnchangedArguments)
{
    const std::string script = root + "/hook", dump = root + "/hook.out";
    // The script writes its argument count, then every argument on a line of its own, into the
    // dump file.
    write_file(script, "#!/bin/sh\nexec > '" + dump + "'\necho \"$#\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    // The owner may read, write and run the script.
    fs::permissions(script, fs::perms::owner_all);
    // Quotes, doubled spaces, both kinds of command substitution and a variable: if any shell
    // parsed the message, "ran" would appear or $HOME would be replaced.
    const std::string message = "it's  a 'quoted' \"text\" $(touch " + root + "/ran) `touch " + root + "/ran` $HOME";

    Child child = run_child([&] {
        start();
        // The hook program is named by this global.
        log_errorhook = strdup(script.c_str());
        errno = EACCES;
        vdb_errno = E_VDB_LOCKED;
        // A keyword with a space checks that it, too, stays one argument.
        log_mesg("c_top.cpp", 77, "two words", 0, "%s\n", message.c_str());
    });
    ASSERT_TRUE(child.ok());
    // Ten arguments: program name, source file, line, keyword, user name, uid, pid, errno,
    // vdb_errno and the message without its trailing newline.
    const std::vector<std::string> expected = {
        "10", PROG, "c_top.cpp", "77", "two words", "root", std::to_string(getuid()), std::to_string(child.pid),
        std::to_string(EACCES), std::to_string(E_VDB_LOCKED), message,
    };
    EXPECT_EQ(lines_of(read_file(dump)), expected);
    // No command substitution was run.
    EXPECT_FALSE(fs::exists(root + "/ran"));
    // The message is still logged as usual besides going to the hook.
    EXPECT_NE(read_file(log()).find("Log_mesg: " + message + "\n"), std::string::npos);
}

TEST_F(LogTest, CrashMailGoesToTheCommandsInput)
{
    const std::string mail = root + "/mail";
    struct {
        const char *name;
        bool command;
        // The sending step of a case, with the result it should return.
        std::function<int()> send;
        int result;
        const char *body;  // nullptr: no mail at all
    } const cases[] = {
        {"with text", true, [] { return log_send_mail("stack:\n  frame 1"); }, 0, "stack:\n  frame 1\n"},
        {"empty text", true, [] { return log_send_mail(""); }, 0, ""},
        {"default message", true, [] { crash_notification(); return 0; }, 0, "(default mail message)\n"},
        {"default message refused", true, [] { log_no_default_mail(); crash_notification(); return 0; }, 0, nullptr},
        {"no command", false, [] { return log_send_mail("text"); }, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mail);
        ASSERT_TRUE(run_child([&] {
                        start();
                        // The command gets the mail on its standard input; cat stores it in the
                        // mail file.
                        log_mailcmd = c.command ? strdup(("cat > '" + mail + "'").c_str()) : nullptr;
                        EXPECT_EQ(c.send(), c.result);
                    }).ok());
        // The mail starts with a subject naming the program and the current directory, then an
        // empty line. A text gets a newline appended, an empty text gives no body,
        // crash_notification sends a default text unless log_no_default_mail came first, and
        // without a command nothing is sent and -1 returned.
        if (c.body == nullptr)
            EXPECT_FALSE(fs::exists(mail));
        else
            EXPECT_EQ(read_file(mail),
                      std::string("Subject: ") + PROG + " crashed.\nCurrent directory is " + root + "\n\n" + c.body);
    }
}

// ---- The crash handler ------------------------------------------------------

std::string trace_path;

// Opens, appends and closes on every call, so each line is on disk before the next step of the
// crash.
void append_trace(const char *text)
{
    std::ofstream(trace_path, std::ios::app) << text;
}

TEST_F(LogTest, CrashRunsEmergencyFunctionsLogsAndAborts)
{
    trace_path = root + "/trace";
    const std::string mail = root + "/mail";
    // Once with CORE undefined, when the crash handler acts, and once with CORE defined, when it
    // must not.
    for (bool core : {false, true}) {
        SCOPED_TRACE(core ? "CORE defined" : "CORE undefined");
        fs::remove(trace_path);
        fs::remove(mail);
        fs::remove(log());
        Child child = run_child([&] {
            ASSERT_EQ(chdir(root.c_str()), 0);
            setenv("VSE", root.c_str(), 1);
            if (core) {
                setenv("CORE", "1", 1);
                // Standard error goes to /dev/null early so the report of the fault does not show
                // in the test output.
                int quiet = open("/dev/null", O_WRONLY);
                dup2(quiet, 2);  // the sanitizer's report of the fault is expected
            }
            // The crash writer keeps the offset from UTC of the start; a
            // zone without daylight saving and with half an hour shows it.
            setenv("TZ", "XST-5:30", 1);
            tzset();
            // The crash is reported to the file and to standard error, with the system error
            // appended.
            log_set_progname(PROG, LOG_FILE | LOG_STDERR | LOG_ERRNO);
            log_mailcmd = strdup(("cat > '" + mail + "'").c_str());
            al_register_emergency([] { append_trace("first\n"); });
            al_register_emergency([] { append_trace("second\n"); });
            // From here on standard error is captured in the .err file next to the trace.
            int err = open((trace_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            // These values appear in the crash frame and in the error suffix.
            errno = ENOENT;
            vdb_errno = E_VDB_NOREC;
            raise(SIGSEGV);
        });
        // With CORE defined none of the handler's work happens: no emergency functions, no abort,
        // no crash frame.
        if (core) {
            // No handler of ours: the signal (or the sanitizer's report) ends it.
            EXPECT_FALSE(child.ok());
            EXPECT_FALSE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT);
            EXPECT_FALSE(fs::exists(trace_path));
            EXPECT_EQ(read_file(log()).find("CORE DUMPED"), std::string::npos);
            continue;
        }
        // The handler ends the process with SIGABRT, not with the original signal.
        ASSERT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT) << child.status;
        // The emergency functions ran in reverse order of registration.
        EXPECT_EQ(read_file(trace_path), "second\nfirst\n");
        EXPECT_NE(read_file(mail).find("(default mail message)"), std::string::npos);
        // Taken after the child died; only the date and the minute of the timestamps are compared
        // with it below.
        time_t crashed = time(nullptr);
        // The text of the crash message: signal number and working directory.
        const std::string text = "core_dumped() signal " + std::to_string(SIGSEGV) + " cwd: '" + root + "'";
        // The standard error line carries the suffix because LOG_ERRNO is among the defaults.
        EXPECT_EQ(read_file(trace_path + ".err"),
                  std::string(PROG) + ": " + text + " - error 2 (" + std::strerror(ENOENT) + ")\n");

        // The frame is that of log_mesg, written without its formatting.
        std::string content = read_file(log());
        std::vector<std::string> lines = lines_of(content);
        char ids[128];
        std::snprintf(ids, sizeof ids, "Pid %d Uid %d Euid %d Gid %d Egid %d", int(child.pid), int(getuid()),
                      int(geteuid()), int(getgid()), int(getegid()));
        const std::vector<std::string> expected = {
            "",
            "******* S T A R T of Error message *******",
            "Log message called from al_env.cpp: #",
            ids,
            "user_type ",
            std::string("Errno 2 (") + std::strerror(ENOENT) + ") vdb_errno 111 (" + vdberrorstr(E_VDB_NOREC) + ")",
            "Log_mesg: " + text,
            "******* E N D of Error message *******",
        };
        ASSERT_EQ(lines.size(), expected.size()) << content;
        // The timestamp is captured so its time of day can be checked against the start's zone.
        const std::regex header("^(" + DATE + "):E:[^:]*: ");
        for (size_t i = 0; i < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(lines[i], m, header)) << lines[i];
            std::string rest = lines[i].substr(size_t(m.length()));
            // rfind at position 0 returns 0 only when the line begins with the expected text.
            if (i == 2 || i == 4)
                EXPECT_EQ(rest.rfind(expected[i], 0), 0u) << rest;
            else
                EXPECT_EQ(rest, expected[i]);
            // Time of day in the zone of the start, five and a half hours
            // east of UTC.
            time_t shifted = crashed + 5 * 3600 + 1800;
            struct tm t {};
            gmtime_r(&shifted, &t);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d[%H:%M", &t);
            // The first 16 characters hold date, bracket, hour and minute, e.g.
            // "2000-01-01[12:34".
            EXPECT_EQ(m.str(1).substr(0, 16), when) << m.str(1);
        }
        // The crash frame names "CORE DUMPED" as its keyword.
        EXPECT_NE(content.find("keyword: CORE DUMPED\n"), std::string::npos) << content;
    }
}

TEST(EmergencyFunctions, RunOnceLastRegisteredFirst)
{
    // Static so the lambdas, which capture nothing, can still reach it.
    static std::string order;
    ASSERT_TRUE(run_child([] {
                    al_register_emergency([] { order += "a"; });
                    al_register_emergency([] { order += "b"; });
                    al_register_emergency([] { order += "c"; });
                    al_run_emergency();
                    // The second run adds nothing, so each function runs once; "cba" shows last
                    // registered first.
                    al_run_emergency();
                    EXPECT_EQ(order, "cba");
                }).ok());
}

// ---- Program name, process set and product root -----------------------------

TEST_F(LogTest, ProgramNameAndProcessSetFromTheFirstArgument)
{
    // The program name is the last path part of the first word, cut to 31 characters. A "<...>"
    // part holding a colon gives the process set; without a colon the set is built as
    // user@host:pid.
    struct {
        const char *argument;
        const char *progname;
        const char *process_set;  // nullptr: built from user, host and pid
    } const cases[] = {
        {"/opt/p/bin/dpt", "dpt", nullptr},
        {"/opt/p/bin/dpt -x <alice@host7:4711>", "dpt", "alice@host7:4711"},
        {"drv <srv:12> more", "drv", "srv:12"},
        {"drv <no separator>", "drv", nullptr},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234", nullptr},
    };
    // The login name comes from the password entry, else from LOGNAME, else stays empty.
    const passwd *pw = getpwuid(getuid());
    std::string login = pw ? pw->pw_name : getenv("LOGNAME") ? getenv("LOGNAME") : "";
    // A failing or empty host name is shown as "unknown_host".
    char host[256] = "";
    if (gethostname(host, sizeof host) != 0 || host[0] == '\0')
        std::strcpy(host, "unknown_host");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        Child child = run_child([&] {
            start(LOG_FILE, c.argument);
            EXPECT_STREQ(log_get_progname(), c.progname);
            // Without a login the "@" is left out as well.
            std::string expected = c.process_set ? c.process_set
                                                 : login + (login.empty() ? "" : "@") + host + ":" +
                                                       std::to_string(getpid());
            EXPECT_EQ(log_get_process_set(), expected);
        });
        EXPECT_TRUE(child.ok());
        // Starting creates the log named after the program name even before any message.
        EXPECT_TRUE(fs::exists(root + "/log/log." + c.progname));
    }
}

TEST(ProductRoot, TrailingSlashAndDefault)
{
    struct {
        const char *vse;  // nullptr: VSE undefined
        const char *root;
    } const cases[] = {
        {"/opt/p/", "/opt/p"}, {"/opt/p", "/opt/p"}, {"/opt/p//", "/opt/p/"}, {"/", "/"}, {nullptr, "/usr/vse"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vse ? c.vse : "(undefined)");
        EXPECT_TRUE(run_child([&] {
                        ASSERT_EQ(chdir("/"), 0);  // no variable file of ours in the way
                        if (c.vse)
                            setenv("VSE", c.vse, 1);
                        else
                            unsetenv("VSE");
                        EXPECT_STREQ(get_vse(), c.root);
                        // The first slot gives the same root while nothing has been set.
                        EXPECT_STREQ(get_vse_ex(1), c.root);
                    }).ok());
    }
}

TEST_F(LogTest, SetVseMovesTheLogButNotTheSecondSlot)
{
    ASSERT_TRUE(run_child([&] {
                    ASSERT_EQ(chdir(root.c_str()), 0);
                    // The root from VSE has its trailing slash removed even though it does not
                    // exist.
                    setenv("VSE", "/nonexistent/root/", 1);
                    EXPECT_STREQ(get_vse(), "/nonexistent/root");
                    // An empty root is ignored, leaving the one from VSE.
                    set_vse("");
                    EXPECT_STREQ(get_vse(), "/nonexistent/root");
                    set_vse(root.c_str());
                    EXPECT_STREQ(get_vse(), root.c_str());
                    // set_vse changed what get_vse returns, but the first slot keeps the root from
                    // the environment.
                    EXPECT_STREQ(get_vse_ex(1), "/nonexistent/root");
                    // Started after set_vse, so the log lands under the root that was set.
                    log_set_progname(PROG, LOG_FILE);
                    log_mesg("x.cpp", 1, "s", 0, "under the set root");
                }).ok());
    EXPECT_NE(read_file(log()).find("Log_mesg: under the set root"), std::string::npos);
}

// ---- Variables --------------------------------------------------------------

TEST_F(LogTest, VariablesEnvironmentFirstThenFirstFileWins)
{
    // Longer than the 255 characters a line may have.
    const std::string long_value(300, 'v');
    // Lines starting with "#" and lines without "=" define nothing; the value runs from the first
    // "=" to the end of the line, spaces in name and value are kept, and an empty value is still a
    // value.
    write_file(root + "/vse_vars", "# a comment\n"
                                   "#HASHED=1\n"
                                   "A=from cwd\n"
                                   "B=from cwd\n"
                                   "NOEQUALS\n"
                                   "EQ=a=b\n"
                                   "EMPTY=\n"
                                   " SP = x \n"
                                   "LONG=" + long_value + "\n"
                                   "AFTER=long line\n");
    // Read after the working directory's file; for C only its first line counts, and a last line
    // without a newline is still read.
    write_file(root + "/lib/vse_vars", "A=from root\nC=from root\nB=from root\nC=second in root");
    ASSERT_TRUE(run_child([&] {
                    ASSERT_EQ(chdir(root.c_str()), 0);
                    setenv("VSE", root.c_str(), 1);
                    // Set in the environment, which wins over both files.
                    setenv("B", "from env", 1);
                    // Unset so that A and C can only come from the files.
                    unsetenv("A");
                    unsetenv("C");
                    struct {
                        const char *name;
                        const char *value;
                    } const cases[] = {
                        {"A", "from cwd"},    {"B", "from env"},     {"C", "from root"}, {"EQ", "a=b"},
                        {"EMPTY", ""},        {" SP ", " x "},       {"HASHED", nullptr}, {"#HASHED", nullptr},
                        {"NOEQUALS", nullptr}, {"AFTER", "long line"}, {"UNDEFINED", nullptr},
                    };
                    for (const auto &c : cases) {
                        const char *value = getvar(c.name);
                        if (c.value == nullptr)
                            EXPECT_EQ(value, nullptr) << c.name;
                        else
                            EXPECT_STREQ(value, c.value) << c.name;
                    }
                    // A line is 255 characters at most.
                    EXPECT_EQ(std::string(getvar("LONG")), long_value.substr(0, 250));
                    // The environment won before the files were read, so the
                    // file lines of B were never taken.
                    EXPECT_EQ(VarlistGet("B"), nullptr);
                    // A was taken from the working directory's file, not from the root's.
                    EXPECT_STREQ(VarlistGet("A"), "from cwd");
                }).ok());
}

// ---- Plain output -----------------------------------------------------------

TEST_F(LogTest, StderrRedirectedForTrace)
{
    const std::string trace = root + "/trace", err = root + "/err";
    // Existing content, which mode "a" keeps.
    write_file(trace, "kept\n");
    ASSERT_TRUE(run_child([&] {
                    // Standard error goes to a file before start so what stays on it can be
                    // checked.
                    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    dup2(fd, 2);
                    start(LOG_FILE | LOG_STDERR);
                    ASSERT_EQ(redirect_stderr_for_trace(trace.c_str(), "a"), 0);
                    // The result is the count of characters written: 8 for "value 7\n".
                    EXPECT_EQ(al_printerr("value %d\n", 7), 8);
                    // Plain lines that logging sends to standard error end up in the trace as
                    // well.
                    log_mesg("x.cpp", 1, "s", LOG_STDERR, "to stderr");
                    // Null arguments end tracing and put standard error back.
                    ASSERT_EQ(redirect_stderr_for_trace(nullptr, nullptr), 0);
                    al_printerr("not traced\n");
                    // A trace file that cannot be opened gives -1.
                    EXPECT_EQ(redirect_stderr_for_trace("/nonexistent/dir/trace", nullptr), -1);
                }).ok());
    // The trace holds its old content, then everything written while it was active.
    EXPECT_EQ(read_file(trace), std::string("kept\nvalue 7\n") + PROG + ": to stderr\n");
    EXPECT_EQ(read_file(err), "not traced\n");
}

} // namespace
