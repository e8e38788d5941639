// Tests of object names and path explosion, in a product root built for each
// test. Definition files, the product root and the user's settings are kept
// for the life of a process, so every case runs in a child process of its
// own and hands its findings back as text.
#include "al_env.h"
#include "al_fpath.h"
#include "al_log.h"
#include "al_strm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs body in a child process; its result, or a note that the child died.
std::string in_child(const std::function<std::string()> &body)
{
    // The pipe carries the child's result text back to the parent. If no pipe can be made, nothing
    // is forked and the marker string becomes the result, so the comparison fails visibly.
    int p[2];
    if (pipe(p) != 0)
        return "<no pipe>";
    pid_t child = fork();
    // Only the child takes this branch. It closes the read end, runs body and writes the whole
    // result, looping because write may take fewer bytes than asked. _exit skips atexit handlers
    // and the destructors of objects in the enclosing frames, so the child never removes the
    // parent's ProductRoot.
    if (child == 0) {
        close(p[0]);
        std::string result = body();
        const char *at = result.data();
        size_t left = result.size();
        while (left > 0) {
            ssize_t n = write(p[1], at, left);
            // A failed write ends the child with status 2. The parent turns that into the "<child
            // failed>" prefix.
            if (n <= 0)
                _exit(2);
            at += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    // The parent must close its copy of the write end. While any write end stays open, read never
    // sees end of file and the loop below would block.
    close(p[1]);
    std::string result;
    char chunk[4096];
    ssize_t n;
    // Reads until end of file (0) or an error (-1), appending each chunk as it arrives.
    while ((n = read(p[0], chunk, sizeof chunk)) > 0)
        result.append(chunk, size_t(n));
    close(p[0]);
    int status = 0;
    // Reaps the child. A non-zero exit or a death by signal still returns whatever text arrived,
    // behind a prefix that no expected string contains.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed> " + result;
    return result;
}

// A product root in a temporary directory.
class ProductRoot {
public:
    // mkdtemp replaces the six X characters in place. If it fails, root_ stays empty.
    ProductRoot()
    {
        char pattern[] = "/tmp/fpath_XXXXXX";
        const char *made = mkdtemp(pattern);
        root_ = made ? made : "";
    }
    // The whole temporary tree is removed here, in the parent only, since children leave by _exit.
    ~ProductRoot() { fs::remove_all(root_); }
    const std::string &path() const { return root_; }
    // relative is taken under the root. Missing parent directories are created first, and an
    // existing file is overwritten.
    void file(const std::string &relative, const std::string &content) const
    {
        fs::path full = fs::path(root_) / relative;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << content;
    }

private:
    std::string root_;
};

// In the child: this root, package combination "tst", company 5, user root.
void enter(const ProductRoot &root, const char *user = "root")
{
    // set_vse makes this directory the product root that ${VSE} expands to (see the F_FORM and
    // ${VSE}/lib cases). FPATH_TEST_VAR=7 is what turns "/t${FPATH_TEST_VAR}" into "/t7". Company
    // 5 is what "#" in "/c#/o" and the default audit suffix 005 come from.
    set_vse(root.path().c_str());
    std::strcpy(user_info.pacc, "tst");
    std::strcpy(user_info.username, user);
    user_info.compnr = 5;
    // Language '2' is the suffix in the form candidate "fxyabc2/fabc2".
    user_info.language = '2';
    setenv("FPATH_TEST_VAR", "7", 1);
    unsetenv("VSE_REM");
}

// Explodes name again and again with one zeroed state and joins each candidate with "|". A name
// with no candidate gives "". More than 20 candidates is taken as a loop that never ends and is
// marked "<endless>", so the test cannot hang.
std::string candidates(const char *name)
{
    ExplodeState state{};
    char out[AL_FNAME_SIZE];
    std::string all;
    int count = 0;
    while (_explode_fname("test", name, out, 0, &state)) {
        all.append(count++ ? "|" : "").append(out);
        if (count > 20)
            return all + "|<endless>";
    }
    return all;
}

// Set by each child before it installs keep_message as the log hook. The hook appends every logged
// text to the vector this points to.
std::vector<std::string> *messages;
void keep_message(const char *text) { messages->push_back(text); }

// Definition lines as the cases below read them: a key, a colon, then directories separated by
// colons, optionally behind "{users}". The "#" line, the "\r\n" ending and the line without a
// colon are each there to be skipped. Lines after the colon-less line still resolve, so it does
// not end reading. Worked example: "oco:/c#/o" with company 5 gives "/c005/o". "oun" names an
// undefined variable, so that line does not count and ounabc falls through to "*".
const char fd_file[] =
    "# oxy:/commented/out\n"
    "dxy:/app/dd1:/app/dd2\n"
    "oxy:/app/o1:/app/o2\r\n"
    "{jan}oxy:/private/o\n"
    "{ann,bob}oab:/ann\n"
    "ofa:far!\n"
    "?zz:/kind\n"
    "d:/ddall\n"
    "*:/star\n"
    "oun:/x/${FPATH_UNDEFINED_VAR}\n"
    "a line without a colon\n"
    "fxy,mxy:${VSE}/forms\n"
    "sxy:/src\n"
    "oco:/c#/o\n"
    "oxq:/t${FPATH_TEST_VAR}\n";

// Audit lines carry key, company and directory. Per the expected results, "012" matches company 12
// and "*" matches any company, while zzabc with company 12 skips "zzabc:12" and ends at
// "*:*:/audall".
const char audit_file[] =
    "xyabc:*:/aud\n"
    "qqabc:012:/aud12\n"
    "qqabc:*:/audstar\n"
    "zzabc:12:/bad\n"
    "*:*:/audall\n";

// One definition file per package: "tst" for the user set by enter, "oth" for the {package=oth}
// cases. It also writes the audit file and the table file.
void build_definitions(const ProductRoot &root)
{
    root.file("lib/fd6.1.tst", fd_file);
    root.file("lib/fd6.1.oth", "oxy:/other\n");
    root.file("lib/auditdef6.1", audit_file);
    root.file("lib/isamdef6.1", "xyabc:*:/tab\n");
}

struct NameCase {
    const char *user;
    const char *name;
    std::string expected;  // candidates separated by "|"
};

}  // namespace

TEST(ObjectNames, DefinitionFilesGiveTheCandidatesInOrder)
{
    ProductRoot root;
    build_definitions(root);
    const std::string r = root.path();
    // Worked example: with "oxy:/app/o1:/app/o2", "F_OBJ:oxyabc4101" gives one candidate per
    // directory. The directory is followed by the first six characters ("oxyabc"), then the kind
    // letter plus everything after the third character ("oabc4101"). An audit name such as
    // "{cnum=12}F_AUD:xyabc400" instead becomes "a"+"xyabc" / "a"+"abc400" plus the three-digit
    // company and ".inf".
    const NameCase cases[] = {
        // One directory only for data-dictionary files.
        {"root", "F_BRDD:dxyabc400", "/app/dd1/dxyabc/dxyabc400"},
        // One candidate per directory for objects; reports take the language
        // from their last character.
        {"root", "F_OBJ:oxyabc4101", "/app/o1/oxyabc/oabc4101|/app/o2/oxyabc/oabc4101"},
        {"root", "F_OBJ:rxyabc41012", "/app/o1/oxyabc2/oabc41012|/app/o2/oxyabc2/oabc41012"},
        // Lines for some users only, found before the plain line.
        {"jan", "F_OBJ:oxyabc4101", "/private/o/oxyabc/oabc4101"},
        {"bob", "F_OBJ:oababc", "/ann/oababc/oabc"},
        {"root", "F_OBJ:oababc", "/star/oababc/oabc"},
        // A directory that is only a machine resolves the whole name there.
        {"root", "F_OBJ:ofaabc4101", "far!{package=tst}F_OBJ:ofaabc4101"},
        // Shorter keys: one kind of a package, one kind, everything.
        {"root", "F_OBJ:ozzabc", "/kind/ozzabc/oabc"},
        {"root", "F_BRDD:dqqabc", "/ddall/dqqabc/dqqabc"},
        {"root", "F_SRC:sqqabc", "/star/sqqabc/sabc"},
        // A line with an undefined variable does not count.
        {"root", "F_OBJ:ounabc", "/star/ounabc/oabc"},
        // Forms and menus: the user's language, or the 16th character.
        {"root", "F_FORM:fxyabc", r + "/forms/fxyabc2/fabc2"},
        {"root", "F_MENU:mxyabcdefghijkl3", r + "/forms/mxyabc3/mabcdefghijkl3"},
        {"root", "F_SRC:sxyabc", "/src/sxyabc/sabc"},
        {"root", "F_OBJ:ocoabc", "/c005/o/ocoabc/oabc"},
        {"root", "F_OBJ:oxqabc", "/t7/oxqabc/oabc"},
        // Alternatives, a trailing ";", paths and undefined variables.
        {"root", "F_BRDD:dx.new;F_BRDD:dx;", "/ddall/dx.new/dx.new|/ddall/dx/dx"},
        {"root", "F_OBJ:${VSE}/own/path  ", r + "/own/path"},
        {"root", "${FPATH_UNDEFINED_VAR}/a;/b", "/b"},
        {"root", "{nolog}/plain;far!${X}:${FPATH_TEST_VAR}", "/plain|far!${X}:7"},
        {"root", "{package=oth}F_OBJ:oxyabc4101", "/other/oxyabc/oabc4101"},
        {"root", "{package=oth}F_OBJ:onoabc", ""},
        // Audit and table files per company.
        {"root", "{cnum=12}F_AUD:xyabc400", "/aud/axyabc/aabc400012.inf"},
        {"root", "{cnum=12}F_AUD:txyabc400", "/aud/axyabc/aabc400012.inf"},
        {"root", "{cnum=-1}F_AUD:xyabc400", "/aud/axyabc/aabc400005.inf"},
        {"root", "{cnum=12}F_AUD:qqabc400", "/aud12/aqqabc/aabc400012.inf"},
        {"root", "{cnum=13}F_AUD:qqabc400", "/audstar/aqqabc/aabc400013.inf"},
        {"root", "{cnum=12}F_AUD:zzabc400", "/audall/azzabc/aabc400012.inf"},
        {"root", "{cnum=12}far!F_AUD:xyabc400", "far!{cnum=12}F_AUD:xyabc400"},
        {"root", "F_TABL:xyabc400", "/tab/txyabc/tabc400005"},
    };
    // Each case runs in a fresh child with its own user. The failure message names user and name
    // so the failing row can be found.
    for (const NameCase &c : cases) {
        std::string found = in_child([&] {
            enter(root, c.user);
            return candidates(c.name);
        });
        EXPECT_EQ(found, c.expected) << c.user << " " << c.name;
    }
}

TEST(ObjectNames, TableAndAuditLookups)
{
    ProductRoot root;
    build_definitions(root);
    std::string found = in_child([&] {
        enter(root);
        char out[AL_FNAME_SIZE];
        std::string result;
        // explode_aname takes the upper-case name and company 12 directly. explode_tname uses
        // company 5 from enter. Both return non-zero on success.
        result += explode_aname("XYABC400", out, sizeof out, 12) ? out : "-";
        result += "|";
        result += explode_tname("xyabc400", out, sizeof out) ? out : "-";
        result += "|";
        // An unknown table name fails and leaves out empty, so the result is exactly "-".
        result += explode_tname("nothere1", out, sizeof out) ? out : std::string("-") + out;
        char tiny[8];
        result += "|";
        // An 8-byte buffer cannot hold the table path. The call fails and leaves tiny empty
        // instead of a cut path.
        result += explode_tname("xyabc400", tiny, sizeof tiny) ? tiny : std::string("-") + tiny;
        return result;
    });
    EXPECT_EQ(found, "/aud/axyabc/aabc400012.inf|/tab/txyabc/tabc400005|-|-");
}

TEST(ObjectNames, VariablesAreExpandedExceptAfterAMachine)
{
    ProductRoot root;
    std::string found = in_child([&] {
        enter(root);
        std::string result;
        char out[64];
        // Per the expected results, "$b" without braces stays literal. After "m!" the undefined
        // ${X} is kept as written while ${FPATH_TEST_VAR} still expands. Before a machine, an
        // undefined variable returns 0 with the output cut where the variable began ("x/"). An
        // unclosed "${" returns 0 with empty output.
        for (const char *text : {"${FPATH_TEST_VAR}/x", "a$b${FPATH_TEST_VAR}", "m!${X}:${FPATH_TEST_VAR}",
                                 "x/${FPATH_UNDEFINED_VAR}/y", "${unclosed"}) {
            int ok = expand_fname(text, out, sizeof out);
            result += std::to_string(ok) + ":" + out + "|";
        }
        char vse[AL_FNAME_SIZE];
        expand_fname("${VSE}/lib", vse, sizeof vse);
        result += std::string(vse) == root.path() + "/lib" ? "root|" : "wrong root|";
        char tiny[4];
        errno = 0;
        // "7" plus "1234" needs 5 characters and the buffer holds 4. The call returns 0, empties
        // the output and sets errno to ENAMETOOLONG.
        int ok = expand_fname("${FPATH_TEST_VAR}1234", tiny, sizeof tiny);
        bool too_long = errno == ENAMETOOLONG;
        result += std::to_string(ok) + ":" + tiny + ":" + (too_long ? "toolong" : "other");
        return result;
    });
    EXPECT_EQ(found, "1:7/x|1:a$b7|1:m!${X}:7|0:x/|0:|root|0::toolong");
}

TEST(ObjectNames, EndOfSearchMessagesFollowTheOptions)
{
    ProductRoot root;
    build_definitions(root);
    // Longer than AL_FNAME_SIZE, for the "Error during sopen" and {nosyslog} cases.
    const std::string too_long(AL_FNAME_SIZE + 10, 'x');
    struct Case {
        std::string name;
        std::string message;  // "" for none
    } cases[] = {
        {"{package=oth}F_OBJ:onoabc",
         "\nNo definition in definition file for sopen({package=oth}F_OBJ:onoabc, )"},
        {"{nolog}{package=oth}F_OBJ:onoabc", ""},
        {"{nofdlog}{package=oth}F_OBJ:onoabc", ""},
        {"F_BRDD:dxyabc400", "\nNo definition in definition file for sopen(F_BRDD:dxyabc400, /app/dd1/dxyabc/dxyabc400)"},
        {"/no/such/file", ""},
        {"/" + too_long, "\nError during sopen(/" + too_long + ", )"},
        {"{nosyslog}/" + too_long, ""},
        {"{package=nofile}F_OBJ:oxyabc", "Can not open 'lib/fd6.1.nofile' error 2"},
    };
    // The hook is installed before sopen so every message of that one open is kept. An open that
    // succeeded would put "opened" in front, and no expected string has it. "{package=nofile}"
    // makes the code look for lib/fd6.1.nofile, and 2 is ENOENT.
    for (const Case &c : cases) {
        std::string found = in_child([&] {
            enter(root);
            std::vector<std::string> kept;
            messages = &kept;
            log_set_log_hook(keep_message);
            Stream *s = sopen(c.name.c_str(), "r");
            std::string result = s ? "opened" : "";
            for (const std::string &m : kept)
                result += m;
            return result;
        });
        EXPECT_EQ(found, c.message) << c.name;
    }
}

TEST(ObjectNames, OverLongNamesAreRefusedNotCut)
{
    ProductRoot root;
    // A file whose path is exactly as long as a name may be; the same path
    // with more characters after it must not open that file.
    std::string path = root.path() + "/long";
    // Builds a path exactly one character shorter than AL_FNAME_SIZE. It adds 200-character
    // directories until the path is within 201 of that length, then adds a file name sized to fill
    // the rest.
    while (path.size() < size_t(AL_FNAME_SIZE) - 1 - 200)
        path += "/" + std::string(200, 'd');
    path += "/" + std::string(size_t(AL_FNAME_SIZE) - 2 - path.size(), 'f');
    ASSERT_EQ(path.size(), size_t(AL_FNAME_SIZE) - 1);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    // A directory in a definition line longer than any name. Exploding through it yields nothing,
    // so the next directory "/short" is the only candidate.
    const std::string long_dir = "/" + std::string(AL_FNAME_SIZE, 'z');
    root.file("lib/fd6.1.tst", "olo:" + long_dir + ":/short\n");

    std::string found = in_child([&] {
        enter(root);
        std::string result;
        Stream *s = sopen(path.c_str(), "r");
        result += s ? "exact opens|" : "exact fails|";
        errno = 0;
        s = sopen((path + "xyz").c_str(), "r");
        result += s ? "longer opens|" : (errno == ENAMETOOLONG ? "longer refused|" : "longer other|");
        // The over-long alternative yields no candidate, but exploding goes on with the
        // alternative after ";".
        result += candidates((path + "xyz;/next").c_str()) + "|";
        result += candidates("F_OBJ:oloabc") + "|";
        // A 40-character package name yields no candidates at all, which shows up as an empty
        // field between the bars.
        result += candidates(("{package=" + std::string(40, 'p') + "}F_OBJ:oxy").c_str()) + "|";
        char small[4];  // "/etc" opens but does not fit
        // "/etc" does not fit in 4 bytes, so the call returns 0 with the buffer left empty.
        result += std::to_string(al_full_object_name("/etc", small, sizeof small)) + ":" + small;
        return result;
    });
    EXPECT_EQ(found, "exact opens|longer refused|/next|/short/oloabc/oabc||0:");
}

TEST(ObjectNames, PortingSetModeFollowsWhereTheMarkerObjectLives)
{
    // expected is the return of determine_psmode, a colon, then is_psmode_61b().
    struct Case {
        const char *package;
        const char *definition;  // "" for no marker object at all
        const char *directory;   // where the object is created
        std::string expected;    // decided:61b
    } cases[] = {
        {"tst", "okt:${VSE}/ktv40/obj", "ktv40/obj", "1:1"},
        {"tst", "okt:${VSE}/KTV40_C/obj", "KTV40_C/obj", "1:0"},
        {"tst", "okt:${VSE}/app/ktv40c_c/obj", "app/ktv40c_c/obj", "1:0"},
        {"tst", "okt:/nonexistent/KTV40_C:${VSE}/ktv40/obj", "ktv40/obj", "1:1"},
        {"tst", "okt:${VSE}/KTV40_C/obj", "", "0:0"},
        {"Install", "", "", "1:0"},
    };
    // Each case needs its own root because the definition file and the marker's place differ. Per
    // the expected results, a marker under "ktv40" gives 61b, one under "KTV40_C" or "ktv40c_c"
    // does not. A nonexistent first directory passes on to the second. With no marker in any
    // directory, determine_psmode returns 0. Package "Install" decides without 61b.
    for (const Case &c : cases) {
        ProductRoot root;
        root.file(std::string("lib/fd6.1.") + c.package, c.definition + std::string("\n"));
        if (*c.directory)
            root.file(std::string(c.directory) + "/oktiex/oiex1287", "marker");
        std::string found = in_child([&] {
            enter(root);
            // Overrides the "tst" that enter set, so the definition file of this case's package is
            // the one read.
            std::strcpy(user_info.pacc, c.package);
            std::vector<std::string> kept;
            messages = &kept;
            log_set_log_hook(keep_message);
            int decided = determine_psmode();
            std::string result = std::to_string(decided) + ":" + std::to_string(is_psmode_61b());
            // Only an undecided mode reports its last log message, or " silent" if nothing was
            // logged.
            if (!decided)
                result += kept.empty() ? " silent" : " " + kept.back();
            return result;
        });
        std::string expected = c.expected;
        // The undecided case must log exactly this message.
        if (expected == "0:0")
            expected += " Could not explode 'F_OBJ:oktiex1287'";
        EXPECT_EQ(found, expected) << c.definition;
    }
}

TEST(ObjectNames, FullObjectNameIsThePathThatOpened)
{
    ProductRoot root;
    // The first directory never exists, so the object opens only from the second, under this root.
    root.file("lib/fd6.1.tst", "oxy:/nonexistent:${VSE}/o2\n");
    root.file("o2/oxyabc/oabc4101", "object");
    std::string found = in_child([&] {
        enter(root);
        char out[AL_FNAME_SIZE];
        // al_full_object_name takes the bare name without "F_OBJ:". It returns 1 and the path of
        // the candidate that opened. al_object_avail is 1 for an object that opens and 0 for one
        // that does not.
        std::string result = std::to_string(al_full_object_name("oxyabc4101", out, sizeof out)) +
                             ":" + out + "|" + std::to_string(al_object_avail("oxyabc4101")) + "|" +
                             std::to_string(al_object_avail("oxyabc9999"));
        // get_explode_fname returns the first candidate whether or not it exists, here the
        // nonexistent directory.
        const char *first = get_explode_fname("F_OBJ:oxyabc4101");
        result += std::string("|") + (first ? first : "-");
        // With the package name emptied, no definition file applies, and the same object counts as
        // unavailable.
        user_info.pacc[0] = '\0';
        result += "|" + std::to_string(al_object_avail("oxyabc4101"));
        return result;
    });
    EXPECT_EQ(found, "1:" + root.path() + "/o2/oxyabc/oabc4101|1|0|/nonexistent/oxyabc/oabc4101|0");
}
