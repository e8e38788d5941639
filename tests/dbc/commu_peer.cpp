// Scripted driver for the exchange tests: started by the pipe transport (or
// by hand over the named pipes of manual mode when COMMU_PEER_MANUAL names
// the temporary directory), it follows the script file named by
// COMMU_PEER_SCRIPT line by line:
//   expect HEX   reads that many bytes and writes them in hex to the log
//                (COMMU_PEER_LOG); different bytes add "MISMATCH" and end it
//   send HEX     writes the bytes and flushes
//   pause MS     waits so many milliseconds
//   die          ends at once
// After the last line it writes "END" and reads until its input ends.
// With COMMU_PEER_MULTI set, several peers of one case each follow a script
// of their own: the n-th peer started takes "<script>.n" and logs to
// "<log>.n", n claimed through a file "<script>.n.claim".
#include "ipc.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> unhex(const std::string &text)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex(const std::vector<unsigned char> &bytes)
{
    std::string out;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    Stream *io[2] = {nullptr, nullptr};
    if (const char *dir = std::getenv("COMMU_PEER_MANUAL")) {
        // Started before the client made the pipes: wait for them (10 s at most).
        struct stat st {};
        std::string first = std::string(dir) + "/dbs.to.client";
        for (int i = 0; i < 1000 && !(stat(first.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)); ++i)
            usleep(10000);
        // The client opens "dbs.to.client" first; each open waits for the other side.
        int wfd = open((std::string(dir) + "/dbs.to.client").c_str(), O_WRONLY);
        int rfd = wfd >= 0 ? open((std::string(dir) + "/client.to.dbs").c_str(), O_RDONLY) : -1;
        if (rfd < 0)
            return 4;
        io[0] = sdopen(rfd, "r");
        io[1] = sdopen(wfd, "w");
    } else if (init_server(argc, argv, nullptr, io) != 0) {
        return 2;
    }
    const char *script_env = std::getenv("COMMU_PEER_SCRIPT");
    const char *log_env = std::getenv("COMMU_PEER_LOG");
    if (!script_env)
        return 2;
    std::string script_path = script_env;
    std::string log_path = log_env ? log_env : "/dev/null";
    if (std::getenv("COMMU_PEER_MULTI")) {
        for (int n = 1; n < 100; ++n) {
            int fd = open((script_path + "." + std::to_string(n) + ".claim").c_str(), O_CREAT | O_EXCL | O_WRONLY,
                          0600);
            if (fd < 0)
                continue;
            close(fd);
            script_path += "." + std::to_string(n);
            if (log_env)
                log_path += "." + std::to_string(n);
            break;
        }
    }
    FILE *log = std::fopen(log_path.c_str(), "w");
    if (!log || !io[0] || !io[1])
        return 2;
    setvbuf(log, nullptr, _IOLBF, 0);
    std::ifstream script(script_path);
    for (std::string line; std::getline(script, line);) {
        if (line.rfind("expect ", 0) == 0) {
            std::vector<unsigned char> want = unhex(line.substr(7));
            std::vector<unsigned char> got(want.size());
            int32_t n = got.empty() ? 0 : sread_blok(got.data(), int32_t(got.size()), io[0]);
            got.resize(size_t(n < 0 ? 0 : n));
            std::fprintf(log, "%s\n", hex(got).c_str());
            if (got != want) {
                std::fprintf(log, "MISMATCH\n");
                _exit(3);
            }
        } else if (line.rfind("send ", 0) == 0) {
            std::vector<unsigned char> bytes = unhex(line.substr(5));
            swrite_blok(bytes.data(), int32_t(bytes.size()), io[1]);
            sflush(io[1]);
        } else if (line.rfind("pause ", 0) == 0) {
            usleep(useconds_t(std::atoi(line.c_str() + 6)) * 1000);
        } else if (line == "die") {
            _exit(0);
        }
    }
    std::fprintf(log, "END\n");
    while (sgetc(io[0]) != -1) {
    }
    return 0;
}
