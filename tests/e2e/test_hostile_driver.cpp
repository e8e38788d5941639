// The client against drivers whose answers are wrong: the real driver
// behind mutproxy, which changes one byte of everything the driver answers
// at a chosen place, and a "driver" that sends every request back as its
// answer. Whatever the change, the porting test must end within a bound,
// with success or a clean error (status 0 or 1), and without a report of
// the sanitizers in the trees that have them: an answer it can recognise
// as malformed ends the connection; an answer that stops in its middle
// ends it after VDB_ANSWER_TIMEOUT seconds.
#include "run_process.h"

#include "../common/pt_root_case.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string DPT = std::string(VDB_BIN_DIR) + "/dpt";
const std::string PROXY = std::string(VDB_BIN_DIR) + "/mutproxy";
const std::string T1 = "ptabc001", T2 = "ptabc002";
// A run that has not ended after this long hangs.
constexpr int BOUND_SECONDS = 90;

class HostileDriver : public PtRootCase {
protected:
    void SetUp() override
    {
        PtRootCase::SetUp();
        if (HasFatalFailure())
            return;
        for (std::vector<std::string> args : {std::vector<std::string>{"-r", "7", "-D", T1, T2},
                                              {"-C", T1, T2},
                                              {"-n", "30", "-I", T1, T2}}) {
            args.insert(args.begin(), DPT);
            auto r = run_process(args, env(), dir_.path);
            ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
        }
        // From here on the driver is reached through the proxy.
        fixture::write_file(root_ + "/lib/ipc_info", "visam  pipe  " + PROXY + "\n");
    }

    // One porting-test run through the proxy, with the proxy's settings.
    ProcessResult run(const std::vector<std::string> &proxy, bool *timed_out) const
    {
        std::vector<std::string> environment = env();
        environment.push_back("MUTPROXY_DRIVER=" + root_ + "/bin/vdbdrv");
        environment.push_back("VDB_ANSWER_TIMEOUT=2");
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *v = std::getenv(keep))
                environment.push_back(std::string(keep) + "=" + v);
        environment.insert(environment.end(), proxy.begin(), proxy.end());
        return run_process_for({DPT, "-r", "5", "-t", "-1", "-k", "1", "-n", "6", "-T", T1, T2}, environment,
                               dir_.path, BOUND_SECONDS, timed_out);
    }

    static void expect_clean_end(const ProcessResult &r, bool timed_out, const std::string &what)
    {
        EXPECT_FALSE(timed_out) << what << ": still running after " << BOUND_SECONDS << " s";
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status << "\n" << r.err;
        for (const char *report : {"Sanitizer", "runtime error"})
            EXPECT_EQ(r.err.find(report), std::string::npos) << what << "\n" << r.err;
    }
};

TEST_F(HostileDriver, EveryChangedAnswerEndsInTimeAndCleanly)
{
    // The run as it is: success, and the number of bytes the driver sends.
    const std::string count_file = dir_.path + "/count";
    bool timed_out = false;
    auto plain = run({"MUTPROXY_COUNT=" + count_file}, &timed_out);
    ASSERT_FALSE(timed_out);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The proxy writes its count when it sees the client's end, which may
    // be just after the client has gone.
    long total = 0;
    for (int tries = 0; tries < 500 && total == 0; ++tries) {
        if (FILE *f = std::fopen(count_file.c_str(), "r")) {
            if (std::fscanf(f, "%ld", &total) != 1)
                total = 0;
            std::fclose(f);
        }
        if (total == 0)
            usleep(20000);
    }
    ASSERT_GT(total, 100);

    // The first answers (the attach and the dictionary) byte by byte for a
    // while, then places spread over the whole conversation, each with a
    // different change: a bit, a sign, all bits.
    std::set<long> places;
    for (long at = 0; at < 24; ++at)
        places.insert(at);
    std::mt19937 random(4711);
    while (places.size() < 48)
        places.insert(long(random() % unsigned(total)));
    const int masks[] = {0x01, 0x80, 0xff, 0x10, 0x7f};
    int n = 0;
    std::set<int> statuses;
    for (long at : places) {
        int mask = masks[n++ % 5];
        std::string what = "byte " + std::to_string(at) + " xor " + std::to_string(mask);
        auto r = run({"MUTPROXY_AT=" + std::to_string(at), "MUTPROXY_XOR=" + std::to_string(mask)}, &timed_out);
        expect_clean_end(r, timed_out, what);
        statuses.insert(r.status);
    }
    // Some changes are taken as data, some break the connection.
    EXPECT_TRUE(statuses.count(1)) << "no change was ever noticed";
}

// A peer that answers every request with the request itself: the first
// answer already is no answer, and the client must not wait for the rest
// of it for ever.
TEST_F(HostileDriver, AnEchoingDriverEndsTheRun)
{
    bool timed_out = false;
    auto r = run({"MUTPROXY_ECHO=1"}, &timed_out);
    expect_clean_end(r, timed_out, "echo");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lost the database driver of server 'visam'"), std::string::npos) << r.err;
}

} // namespace
