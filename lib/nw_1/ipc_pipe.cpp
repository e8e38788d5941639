// Pipe transport: starts a local server as a child process connected by two
// anonymous pipes (server-to-client, client-to-server), and on the server
// side picks the pipe ends up from the arguments. The child inherits exactly
// its own two pipe ends: every other descriptor of the client, the ends of
// earlier connections included, is close-on-exec.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "al_env.h"
#include "al_log.h"
#include "ipc.h"

extern char **environ;

namespace {

// A decimal argument that must be a whole non-negative int.
bool parse_number(const char *text, int32_t *value)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > INT32_MAX)
        return false;
    *value = int32_t(v);
    return true;
}

// Runs in the child: the first argument names the server, the user and the
// client so that process listings tell which client a server belongs to.
std::string first_argument(const IpcServerInfo *info, pid_t client)
{
    const char *user = user_info.username;
    const char *logname = getvar("LOGNAME");
    std::string marker;
    if (logname != nullptr && std::strcmp(logname, user) != 0)
        marker = std::string("[") + logname + "]";
    char pid_text[24];
    std::snprintf(pid_text, sizeof pid_text, "%d", int(client));
    return std::string(info->name) + " (" + user + marker + ":" + pid_text + "/PIPE)";
}

} // namespace

int p_attach(IpcServerInfo *info, Stream **out, void *, int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    errno = 0;

    // Both pipes start close-on-exec; the child clears the flag on its own
    // two ends only.
    int to_client[2] = {-1, -1};
    int to_server[2] = {-1, -1};
    if (pipe2(to_client, O_CLOEXEC) != 0 || pipe2(to_server, O_CLOEXEC) != 0) {
        int error = errno;
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Create pipe failed on %s : %d", info->path, error);
        for (int fd : {to_client[0], to_client[1], to_server[0], to_server[1]})
            if (fd >= 0)
                ::close(fd);
        errno = error;
        return -1;
    }

    pid_t client = getpid();
    char pid_text[24], flags_text[24], write_text[24], read_text[24];
    std::snprintf(pid_text, sizeof pid_text, "%d", int(client));
    std::snprintf(flags_text, sizeof flags_text, "%d", int(info->flags));
    std::snprintf(write_text, sizeof write_text, "%d", to_client[1]);
    std::snprintf(read_text, sizeof read_text, "%d", to_server[0]);
    std::vector<char *> args;
    args.push_back(nullptr);  // filled in by the child
    args.push_back(pid_text);
    args.push_back(flags_text);
    args.push_back(write_text);
    args.push_back(read_text);
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Fork failed : %d", error);
        for (int fd : {to_client[0], to_client[1], to_server[0], to_server[1]})
            ::close(fd);
        errno = error;
        return -1;
    }
    if (child == 0) {
        ::close(to_client[0]);
        ::close(to_server[1]);
        fcntl(to_client[1], F_SETFD, 0);
        fcntl(to_server[0], F_SETFD, 0);
        std::string name = first_argument(info, client);
        args[0] = name.data();
        execve(info->path, args.data(), environ);
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Exec failed on %s : %d", info->path, errno);
        // _exit: the copies of the parent's unwritten stdio buffers must not
        // be written a second time by this child.
        _exit(1);
    }

    ::close(to_client[1]);
    ::close(to_server[0]);
    StreamReadFn read_fn;
    StreamWriteFn write_fn;
    StreamCloseFn close_fn;
    ipc_get_fd_functions(&read_fn, &write_fn, &close_fn);
    IpcConnection *c = creat_ipc_connect(info->flags, -1, read_fn, write_fn, close_fn, nullptr);
    if (c == nullptr) {
        // Without a connection nobody would reap the child: ending its input
        // makes it leave, and it is waited for here.
        ::close(to_client[0]);
        ::close(to_server[1]);
        waitpid(child, nullptr, 0);
        return -1;
    }
    c->read_fd = to_client[0];
    c->write_fd = to_server[1];
    c->child_pid = child;
    out[0] = c->read_stream;
    out[1] = c->write_stream;
    return 0;
}

int p_main(int argc, char **argv, int32_t *flags, Stream **out)
{
    int32_t peer = 0, write_fd = -1, read_fd = -1;
    if (argc < 5 || !parse_number(argv[1], &peer) || !parse_number(argv[3], &write_fd) ||
        !parse_number(argv[4], &read_fd)) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "%s: bad pipe arguments",
                 argc > 0 && argv[0] ? argv[0] : "server");
        return -1;
    }
    StreamReadFn read_fn;
    StreamWriteFn write_fn;
    StreamCloseFn close_fn;
    ipc_get_fd_functions(&read_fn, &write_fn, &close_fn);
    IpcConnection *c = creat_ipc_connect(*flags, -1, read_fn, write_fn, close_fn, nullptr);
    if (c == nullptr)
        return -1;
    c->peer_pid = peer;
    c->write_fd = write_fd;
    c->read_fd = read_fd;
    out[0] = c->read_stream;
    out[1] = c->write_stream;
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}
