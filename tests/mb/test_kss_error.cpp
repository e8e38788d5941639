// The character-set layer's error path: the message a handler gets, what
// happens without one, KSSABORT and the silent mode. Each case runs in a
// child, as the path may end the process.
#include "../al_1/product_root_fixture.h"
#include "kss.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::pair<int, std::string>> &received()
{
    static std::vector<std::pair<int, std::string>> messages;
    return messages;
}

void keep(int severity, const char *message) { received().emplace_back(severity, message); }

// Runs body in a child whose standard error goes to a file; the child's
// status and that text.
std::pair<fixture::Child, std::string> in_child(const std::function<void()> &body)
{
    // The parent's process id keeps the file name apart from other test processes running at once;
    // the file is read back and removed here in the parent once the child is done.
    std::string path = testing::TempDir() + "kss_error_" + std::to_string(getpid());
    fixture::Child child = fixture::run_child([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        // An inherited KSSABORT could end a child at its first error; the one case that needs it
        // sets it inside the child.
        unsetenv("KSSABORT");
        body();
    });
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return {child, text.str()};
}

TEST(KssError, TheHandlerGetsLocaleFunctionAndNumberedText)
{
    // Each message is checked whole, so the locale prefix, the function header and the numbered
    // text must all match.
    auto [child, err] = in_child([] {
        // No handler was set before, so the first set returns nullptr as the previous one.
        EXPECT_EQ(kss_set_error_handler(keep), nullptr);
        // The number goes to kss_errno, and 7 and the path fill that number's text; with no locale
        // name set, the prefix reads "(Unknown locale)".
        kss_error("KSSsetlocale", KSS_WARNING, 34, 7, "lib/nlsinf/de");
        EXPECT_EQ(kss_errno, 34);
        kss_set_default_error_locale_name("ISO-8859-1");
        // With no function name there is no "*** Error in" header, and the default locale name now
        // fills the prefix.
        kss_error(nullptr, KSS_FATAL, 18, 0x10, 0x1f, 0x18, 0x20, "latin");
        kss_set_current_locale_name("de_DE");
        kss_error("f", KSS_WARNING, 50, "set", "de_DE");
        // Numbers 54 and -1 have no text (see TextsByNumber), so the message falls back to "Error
        // N".
        kss_error(nullptr, KSS_WARNING, 54);
        kss_error(nullptr, KSS_WARNING, -1);
        ASSERT_EQ(received().size(), 5u);
        EXPECT_EQ(received()[0],
                  std::make_pair(KSS_WARNING,
                                 std::string("(Unknown locale) *** Error in KSSsetlocale:\nError at line 7 of "
                                             "lib/nlsinf/de\n")));
        EXPECT_EQ(received()[1], std::make_pair(KSS_FATAL, std::string("(ISO-8859-1) Range 0x10-0x1f overlaps "
                                                                        "0x18-0x20 (latin)\n")));
        EXPECT_EQ(received()[2].second,
                  "(de_DE) *** Error in f:\nCharacterset 'set' defined but empty (locale = 'de_DE')\n");
        EXPECT_EQ(received()[3].second, "(de_DE) Error 54\n");
        EXPECT_EQ(received()[4].second, "(de_DE) Error -1\n");
        EXPECT_EQ(kss_errno, -1);
    });
    EXPECT_TRUE(child.ok()) << err;
    // With a handler set, nothing reaches standard error.
    EXPECT_EQ(err, "");
}

TEST(KssError, TextsByNumber)
{
    EXPECT_STREQ(kss_error_text(0), "Error 0");
    EXPECT_STREQ(kss_error_text(15), "%d : bad set number; must be between 0 and %d\n");
    EXPECT_STREQ(kss_error_text(53), "Database error %d while opening ktaad110 in company 000\n");
    EXPECT_EQ(kss_error_text(54), nullptr);
    EXPECT_EQ(kss_error_text(-1), nullptr);
    // Two numbers share a text: the font file and the compiled file.
    EXPECT_STREQ(kss_error_text(24), kss_error_text(33));
}

TEST(KssError, WithoutAHandlerWarningsGoOnAndAFatalErrorEndsTheProcess)
{
    // Without a handler a warning goes to standard error with no locale prefix, and the child
    // carries on.
    auto [warned, warning_text] = in_child([] { kss_error("f", KSS_WARNING, 23, "x"); });
    EXPECT_TRUE(warned.ok());
    EXPECT_EQ(warning_text, "*** Error in f:\nCan't open x\n");

    auto [ended, fatal_text] = in_child([] {
        kss_error(nullptr, KSS_FATAL, 37, 300);
        ADD_FAILURE() << "a fatal error without a handler returned";
    });
    // A fatal error without a handler exits with status 1 instead of returning.
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << ended.status;
    EXPECT_EQ(fatal_text, "Bad set number: 300\n");
}

TEST(KssError, SilentModeDropsWarningsAndKeepsTheHandlerForLater)
{
    auto [child, err] = in_child([] {
        kss_set_error_handler(keep);
        KSSsilent(1);
        KSSsilent(1);  // a second "on" keeps nothing new
        kss_error(nullptr, KSS_WARNING, 4);
        EXPECT_TRUE(received().empty());
        KSSsilent(0);
        kss_error(nullptr, KSS_WARNING, 4);
        EXPECT_EQ(received().size(), 1u);
        // Save and restore put back the handler kept.
        kss_save_error_handler();
        kss_set_error_handler(nullptr);
        kss_restore_error_handler();
        EXPECT_EQ(kss_set_error_handler(keep), keep);
        // A fatal error in silent mode ends the process after its message.
        KSSsilent(1);
        kss_error(nullptr, KSS_FATAL, 35);
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << child.status;
    // Only the fatal message appears: the silent warning was dropped, and the later warning went
    // to the handler.
    EXPECT_EQ(err, "(Unknown locale) Seek error\n");
}

TEST(KssError, KssAbortEndsTheProcessAtTheNthError)
{
    auto [child, err] = in_child([] {
        // With the value 2, the first error passes and the second aborts the process.
        setenv("KSSABORT", "2", 1);
        kss_set_error_handler(keep);
        kss_error(nullptr, KSS_WARNING, 4);
        EXPECT_EQ(received().size(), 1u);
        // Abort does not flush stdio buffers, so output is flushed first; a failed expectation
        // ends the child with status 1, which fails the signal check below instead of being hidden
        // by the abort.
        std::fflush(nullptr);
        if (testing::Test::HasFailure())
            _exit(1);
        kss_error(nullptr, KSS_WARNING, 4);
        // This is reached only if the second error did not abort, and the check below then fails.
        _exit(0);
    });
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT) << child.status;
    EXPECT_NE(err.find(": kss_error: aborting process...\n"), std::string::npos) << err;
}

} // namespace
