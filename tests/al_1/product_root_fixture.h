// Test fixture of the base library: a product root built per test in a
// temporary directory (variable files, defaults files, user and user class
// files, datecurr, definition files, the object that decides the porting-set
// mode, tmp/ and log/), a clean product environment for a child process,
// running a case in a forked child, and a second operating-system user for
// the cases that need one.
//
// The product environment (product root, variable list, process identity,
// user settings, registered resources) is built once per process, so every
// case that touches it runs in a child process of its own.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fixture {

namespace fs = std::filesystem;

// Log messages caught by a hook installed in a test's child process.
inline std::vector<std::string> &messages()
{
    static std::vector<std::string> caught;
    return caught;
}

inline bool logged(const std::string &text)
{
    for (const std::string &m : messages())
        if (m.find(text) != std::string::npos)
            return true;
    return false;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Number of times needle occurs in text.
inline int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

// First line printed by a shell command, without its line end.
inline std::string command_line(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, p) != nullptr)
            out = buffer;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Variables of the product that a case sets itself when it needs them.
inline const char *const PRODUCT_VARIABLES[] = {
    "VSE", "VSE_TMP", "VSE_BIN", "VSE_HOSTNAME", "VSE_REM", "VSE_COMPNR", "VSE_LANG", "VSE_LOCALE",
    "VSE_STD_PROGRAM", "USER_MEANS_OSUSER", "USER", "T", "GETCWD", "PACKAGE_COMB", "LOGNAME", "DEBUG_LEVEL",
    "BMASK", "USE_BMASK_AS_ABSOLUTE", "ENABLE_ALL_LOGS", "NEWBIDI", "SHMTYPE", "CORE",
};

struct Child {
    int status = -1;
    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs body in a forked child; failed checks there are printed by the child
// and make it exit with 1.
inline Child run_child(const std::function<void()> &body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    Child child;
    while (waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

// The second operating-system user, of the cases that act as another user
// (files of another user, the database server): nullptr with the reason
// when it does not exist.
inline const passwd *second_user(std::string &why)
{
    // scripts/setup.sh creates it (as root) before the suite runs.
    static const char *const NAME = "dptuser";
    if (const passwd *pw = getpwnam(NAME))
        return pw;
    why = "the user dptuser does not exist: run scripts/setup.sh as root first";
    return nullptr;
}

// In a child: drops to the user for good. false when that fails.
inline bool become(const passwd *pw)
{
    return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

// A product root in a fresh temporary directory: <base>/vse is the root,
// <base>/work the current directory of a case. Everything goes when the
// fixture does.
class ProductRoot {
public:
    std::string base;
    std::string root;
    std::string work;

    ProductRoot()
    {
        char name[] = "/tmp/al_root_XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        base = name;
        root = base + "/vse";
        work = base + "/work";
        for (const char *dir : {"", "/lib", "/lib/defaults", "/lib/user", "/lib/user/u", "/lib/user/c", "/bin"})
            fs::create_directories(root + dir);
        fs::create_directories(work);
        fs::create_directories(root + "/tmp");
        fs::create_directories(root + "/log");
        // A case may run as another user: it must read the tree and write
        // the log and tmp directories.
        chmod(base.c_str(), 0755);
        for (const auto &entry : fs::recursive_directory_iterator(base))
            chmod(entry.path().c_str(), 0755);
        chmod((root + "/tmp").c_str(), 0777);
        chmod((root + "/log").c_str(), 0777);
    }

    ~ProductRoot()
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    ProductRoot(const ProductRoot &) = delete;
    ProductRoot &operator=(const ProductRoot &) = delete;

    std::string path(const std::string &relative) const { return root + "/" + relative; }

    // Writes a file below the product root, readable by every user.
    void write(const std::string &relative, const std::string &content) const
    {
        write_file(path(relative), content);
        chmod(path(relative).c_str(), 0644);
        for (fs::path dir = fs::path(path(relative)).parent_path(); dir.string().size() > root.size();
             dir = dir.parent_path())
            chmod(dir.c_str(), 0755);
    }

    void write_work(const std::string &relative, const std::string &content) const
    {
        write_file(work + "/" + relative, content);
        chmod((work + "/" + relative).c_str(), 0644);
    }

    void remove(const std::string &relative) const
    {
        std::error_code ignored;
        fs::remove(path(relative), ignored);
    }

    std::string log_text(const std::string &program) const { return read_file(path("log/log." + program)); }

    // In a child: a product environment of this root only, with the working
    // directory as current directory.
    void enter() const
    {
        for (const char *variable : PRODUCT_VARIABLES)
            unsetenv(variable);
        setenv("VSE", root.c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
        if (chdir(work.c_str()) != 0)
            ADD_FAILURE() << "chdir " << work;
    }

    // The tree the base library's cases share. prog is the program name,
    // user the Vorn user with a user file in lib/user/u/, osuser the
    // operating-system user with a user class file, pacc the package
    // combination of the fd file.
    void standard(const std::string &prog = "dpt", const std::string &user = "jan",
                  const std::string &osuser = "root", const std::string &pacc = "std") const
    {
        // Variable files: the working directory's first, then the root's.
        write_work("vse_vars", "# product variables of the working directory\n"
                               "FIRST_ONLY=work\n"
                               "BOTH=from-work\n"
                               "EQUALS=a=b\n"
                               "#HIDDEN=1\n"
                               "no equals sign here\n");
        write("lib/vse_vars", "BOTH=from-root\n"
                              "ROOT_ONLY=root\n"
                              "HIDDEN=root\n");

        // Defaults of every program and of this program; class lines for
        // this program, for another one and for every program.
        write("lib/defaults/all", "! defaults of every program\n"
                                  "# comment line\n"
                                  "company: Fixture company\n"
                                  "*datesep: .\n"
                                  "other.datesep: -\n"
                                  "dateformat: DDMMYY\n");
        write("lib/defaults/" + prog, prog + ".timesep: .\n"
                                             "system_shell: /bin/bash\n");
        write("lib/defaults/db_resource", "dpt.x: for dpt\n"
                                          "*y: for every program\n"
                                          ".z: also for every program\n"
                                          "other.x: not for dpt\n"
                                          "missing colon\n"
                                          "empty:\n");

        // The user in both places a user file may be; the first one wins.
        write("lib/user/u/u" + user, "usertype: S\n"
                                     "language: 2\n"
                                     "unixuser: " + osuser + "\n"
                                     "compauth: 000123999\n"
                                     "passwd: secret-word\n");
        write("lib/user/u" + user, "usertype: N\n");
        write("lib/user/u/u" + osuser, "usertype: S\n");
        write("lib/user/c/c" + osuser, "vornuser: " + user + "\n");

        // Date and currency formats: per company (A) the currency, date and
        // time codes; then currency (C), date (D) and time (T) formats.
        write("lib/datecurr", "# datecurr\n"
                              "A|000|EUR|D1|T1\n"
                              "A|012|CHF|D2|T2\n"
                              "  C|EUR|Euro|2|,|.\n"
                              "C|CHF|Franken|2|.|'\n"
                              "C|XXX|Empty||\n"
                              "D|D1|DD.MM.YYYY|.\n"
                              "D|D2|YYYY-MM-DD|-\n"
                              "T|T1|HH:MM:SS\n"
                              "T|T2|HH.MM\n");

        // Definition files of the object layer.
        write("lib/fd6.1." + pacc, "dxy:/app/dd1:/app/dd2\n"
                                   "{jan}oxy:/private/o\n"
                                   "oxy:/app/o1:/app/o2\n"
                                   "ozz:far!\n");
        write("lib/auditdef6.1", "xyabc:*:/aud\n"
                                 "xyabc:012:/aud12\n");
        write("lib/isamdef6.1", "xyabc:*:/isam\n"
                                "xyabc:012:/isam12\n");
    }

    // The object that decides the porting-set mode, below a directory whose
    // name contains KTV40_C (6.1c) or not (6.1b), with an fd line for it.
    void psmode_object(bool mode_61c, const std::string &pacc = "std") const
    {
        std::string dir = mode_61c ? "obj/KTV40_C" : "obj/KTV40_B";
        write(dir + "/oktiex/oiex1287", "object\n");
        write("lib/fd6.1." + pacc, read_file(path("lib/fd6.1." + pacc)) + "okt:" + path(dir) + "\n");
    }

    // The language text file of the base library for language 3, as shipped.
    void language_file() const
    {
        write("lib/text/al_msg.3", read_file(std::string(VDB_SOURCE_DIR) + "/tools/sample-root/lib/text/al_msg.3"));
    }
};

} // namespace fixture
