// Test peer of the IPC layer: a server program started by the pipe transport
// that picks up its connection with init_server and then behaves as its
// fifth argument says:
//   echo        answers each request (32-bit length, then that many bytes)
//               with the same length and every byte XORed with 0x5a
//   dump FILE   writes what it was started with (arguments, variables,
//               connection, open descriptors) to FILE, then echoes
//   die         leaves at once without reading
//   half        answers the first request with two bytes of a length, leaves
// End of file on its input ends it through the server's failure procedure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ipc.h"

namespace {

constexpr int32_t MAX_REQUEST = 1 << 20;

void dump(const char *path, int argc, char **argv, Stream *in)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        std::exit(4);
    std::fprintf(f, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i)
        std::fprintf(f, "argv[%d]=%s\n", i, argv[i]);
    for (const char *name : {"VORNHOME", "LD_LIBRARY_PATH", "NW_MARK"}) {
        const char *value = getenv(name);
        std::fprintf(f, "%s=%s\n", name, value ? value : "(unset)");
    }
    IpcConnection *c = ipc_connection(in);
    std::fprintf(f, "flags=%d\n", c ? c->flags : -1);
    std::fprintf(f, "peer_pid=%d\n", ipc_client_pid(in));
    std::fprintf(f, "is_server=%d\n", is_server());
    mode_t mask = umask(0);
    std::fprintf(f, "umask=%o\n", unsigned(mask));
    std::fprintf(f, "session_leader=%d\n", getsid(0) == getpid() ? 1 : 0);
    std::string fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir) && fd != fileno(f))
                fds.append(" ").append(entry->d_name);
        }
        closedir(dir);
    }
    std::fprintf(f, "fds=%s\n", fds.c_str());
    std::fclose(f);
}

} // namespace

int main(int argc, char **argv)
{
    Stream *io[2];
    if (init_server(argc, argv, nullptr, io) != 0)
        return 3;
    std::string mode = argc > 5 ? argv[5] : "echo";
    if (mode == "dump")
        dump(argc > 6 ? argv[6] : "/dev/null", argc, argv, io[0]);
    else if (mode == "die")
        return 0;
    for (;;) {
        int32_t n = r_long(io[0]);
        if (n < 0 || n > MAX_REQUEST)
            return 2;
        if (mode == "half") {
            sputc(0, io[1]);
            sputc(0, io[1]);
            sflush(io[1]);
            return 0;
        }
        std::vector<unsigned char> data(size_t(n) + 1);
        if (n > 0 && sread_blok(data.data(), n, io[0]) != n)
            return 2;
        for (int32_t i = 0; i < n; ++i)
            data[size_t(i)] ^= 0x5a;
        if (w_long(io[1], n) != 0 || (n > 0 && swrite_blok(data.data(), n, io[1]) != n) ||
            sflush(io[1]) != 0)
            return 2;
    }
}
