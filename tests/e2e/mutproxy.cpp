// mutproxy: a stand-in driver for hostile-peer tests. The client starts it
// as it would start a driver over pipes (the arguments of a pipe server:
// name, client pid, flags, write descriptor, read descriptor, further
// arguments); it starts the real driver named by MUTPROXY_DRIVER the same
// way and passes the bytes between the two, changing what the driver
// answers:
//
//   MUTPROXY_AT=N       the N-th byte (from 0) the driver sends over the
//   MUTPROXY_XOR=M      whole conversation is sent XOR M (M from 1 to 255)
//   MUTPROXY_ECHO=1     no driver at all: every request comes back as its
//                       own answer
//   MUTPROXY_COUNT=FILE at the end, the number of bytes the driver sent is
//                       written to FILE (to choose positions for N)
//
// The proxy ends when either side closes; the driver's standard error is
// the proxy's. Exit status 0, or 2 when it could not be set up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long env_number(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 0) : fallback;
}

bool write_all(int fd, const unsigned char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Requests answered by themselves, until the client goes.
int echo(int from_client, int to_client)
{
    unsigned char buffer[4096];
    for (;;) {
        ssize_t n = ::read(from_client, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !write_all(to_client, buffer, size_t(n)))
            return 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 5) {
        std::fprintf(stderr, "mutproxy: started without the arguments of a pipe server\n");
        return 2;
    }
    int to_client = std::atoi(argv[3]);
    int from_client = std::atoi(argv[4]);
    if (env_number("MUTPROXY_ECHO", 0) != 0)
        return echo(from_client, to_client);

    const char *driver = std::getenv("MUTPROXY_DRIVER");
    int to_driver[2], from_driver[2];
    if (!driver || pipe2(to_driver, O_CLOEXEC) != 0 || pipe2(from_driver, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "mutproxy: no driver to start (MUTPROXY_DRIVER)\n");
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        fcntl(from_driver[1], F_SETFD, 0);
        fcntl(to_driver[0], F_SETFD, 0);
        std::string write_fd = std::to_string(from_driver[1]), read_fd = std::to_string(to_driver[0]);
        std::vector<char *> args(argv, argv + argc);
        args[3] = write_fd.data();
        args[4] = read_fd.data();
        args.push_back(nullptr);
        execv(driver, args.data());
        _exit(127);
    }
    ::close(to_driver[0]);
    ::close(from_driver[1]);

    const long at = env_number("MUTPROXY_AT", -1);
    const auto mask = static_cast<unsigned char>(env_number("MUTPROXY_XOR", 0));
    long sent = 0;  // bytes of the driver so far
    pollfd fds[2] = {{from_client, POLLIN, 0}, {from_driver[0], POLLIN, 0}};
    unsigned char buffer[4096];
    for (bool open = true; open;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int side = 0; side < 2 && open; ++side) {
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                open = false;
                break;
            }
            if (side == 1) {
                if (at >= sent && at < sent + n)
                    buffer[at - sent] ^= mask;
                sent += n;
            }
            if (!write_all(side == 0 ? to_driver[1] : to_client, buffer, size_t(n)))
                open = false;
        }
    }
    // Either side gone: the count first (the test reads it once the client
    // has ended), then both ends close and the driver sees its end of input.
    if (const char *count = std::getenv("MUTPROXY_COUNT")) {
        if (FILE *f = std::fopen(count, "w")) {
            std::fprintf(f, "%ld\n", sent);
            std::fclose(f);
        }
    }
    ::close(to_driver[1]);
    ::close(from_driver[0]);
    ::close(to_client);
    ::close(from_client);
    waitpid(child, nullptr, 0);
    return 0;
}
