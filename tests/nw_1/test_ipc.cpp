// Tests of the IPC layer: server-name resolution from lib/ipc_info and the
// remote info file, connection records and ipc_control, starting real
// peers (ipc_echo_peer) over pipe pairs, the reaction to a lost peer, the
// two-phase close that reaps exactly its own child, and descriptor I/O.
//
// The layer's state (ipc_info cache, lists, product root) is per process,
// so every case runs in a forked child with a product root of its own.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../al_1/product_root_fixture.h"
#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "ipc.h"

using fixture::count_of;
using fixture::read_file;
using fixture::run_child;

namespace {

// Path of the built echo peer; each IpcRoot links it into its own bin directory, so the ipc_info
// entry ${VSE}/bin/ipc_echo_peer resolves inside that root.
const std::string PEER = std::string(VDB_BIN_DIR) + "/ipc_echo_peer";
// Program name given to log_set_progname; log() reads the matching log text back in the parent
// after the child has ended.
const char *const PROG = "nwtest";

// A product root with the echo peer in its bin directory and lib/ipc_info.
struct IpcRoot : fixture::ProductRoot {
    // The default maps the server name "echo" to the peer with protocol letter p (pipe). An empty
    // text writes no lib/ipc_info at all, which lets a case check that the file is never opened.
    explicit IpcRoot(const std::string &ipc_info = "echo p ${VSE}/bin/ipc_echo_peer\n")
    {
        // A symlink rather than a copy, so the peer that runs is always the freshly built one.
        std::filesystem::create_symlink(PEER, path("bin/ipc_echo_peer"));
        if (!ipc_info.empty())
            write("lib/ipc_info", ipc_info);
    }

    // Runs body in a child inside this product root, logging to log.nwtest,
    // as the Vorn user jan.
    fixture::Child run(const std::function<void()> &body) const
    {
        // run_child forks, so whatever body changes (environment, user, layer caches, product
        // root) stays in the child and never leaks into the next case.
        return run_child([&] {
            enter();
            log_set_progname(PROG, LOG_FILE);
            // The remote info cases rely on this user: the remote file's name is built from it,
            // and entries that give no user get "jan".
            std::strcpy(user_info.username, "jan");
            body();
        });
    }

    // Only meaningful after run has returned, since the child writes the log.
    std::string log() const { return log_text(PROG); }
};

// Parses the peer's dump file into name=value pairs.
std::map<std::string, std::string> read_dump(const std::string &path)
{
    // The map keeps the last value for a repeated name.
    std::map<std::string, std::string> values;
    std::istringstream in(read_file(path));
    // Each line is split at its first '=' only, so "argv[0]=echo (jan:77/PIPE)" gives the key
    // "argv[0]"; lines without '=' are dropped, and a value keeps any leading space, as in "fds= 5
    // 6".
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// One request/answer exchange with an echo peer; true when the answer is
// the request with every byte XORed with 0x5a.
bool round_trip(Stream **io, const std::string &request)
{
    // Sends the 32-bit length and then the bytes; an empty request sends only the length. The
    // flush is needed before reading, or the request could stay buffered while both sides wait.
    if (w_long(io[1], int32_t(request.size())) != 0 ||
        (!request.empty() && swrite_blok(request.data(), int32_t(request.size()), io[1]) != int32_t(request.size())) ||
        sflush(io[1]) != 0)
        return false;
    // The peer reads the whole request before it answers, so writing even a large request before
    // reading cannot deadlock on a full pipe.
    if (r_long(io[0]) != int32_t(request.size()))
        return false;
    // Sized from the request, so a shorter answer shows up as a failed read, not as a mismatch.
    std::string answer(request.size(), '\0');
    if (!request.empty() && sread_blok(answer.data(), int32_t(answer.size()), io[0]) != int32_t(answer.size()))
        return false;
    // Example: the request byte 'a' (0x61) must come back as 0x3b. Both sides are promoted to int
    // the same way, so bytes with the high bit set compare correctly even with a signed char.
    for (size_t i = 0; i < request.size(); ++i)
        if ((answer[i] ^ 0x5a) != request[i])
            return false;
    return true;
}

// Descriptors above 2 of this process that a program it starts inherits
// (those that are not close-on-exec).
std::set<int> inheritable_fds()
{
    // Descriptors 0 to 2 are left out because the dump of the peer leaves them out too.
    std::set<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        // A descriptor listed but closed before fcntl gives -1 and is skipped.
        int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC))
            fds.insert(fd);
    }
    return fds;
}

// Used only on streams returned by attach_process, whose connection holds the pid of the started
// peer.
int32_t child_of(Stream *stream) { return ipc_connection(stream)->child_pid; }

// Blocks until the process has ended, without collecting it.
void wait_ended(pid_t pid)
{
    // WNOWAIT leaves the ended child unreaped, so a later close or waitpid can still collect it.
    // The call is retried only when interrupted by a signal; any other error ends the wait.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

// The termination handler of the cases: leaves a mark with its argument.
std::string g_mark_path;
// Example: with argument 42 and a non-null stream the mark file holds exactly "handler 42 stream".
// g_mark_path is set in the parent before the fork, so the child has the value.
void mark_termination(Stream *read_stream, int32_t argument)
{
    // The cases compare this text whole, so its format must not change without them.
    std::string text = "handler " + std::to_string(argument) + (read_stream ? " stream" : " none");
    fixture::write_file(g_mark_path, text);
}

} // namespace

// ---- Server names ------------------------------------------------------------

TEST(IpcServerInfo, LocalNamesFromIpcInfo)
{
    IpcRoot root("# servers of the test\n"
                 "\n"
                 "   \t# indented comment\n"
                 "alpha   pipe\t${VSE}/bin/alpha\n"
                 "beta x y z socket /opt/beta\n"
                 "twice M ${VSE}/a/${VSE}/b\n"
                 "four a b c\n"
                 "four P /ok/four\n"
                 "eight 1 2 3 4 5 6 7\n"
                 "tele telnet /x/tele\n"
                 "case M /upper\n");
    // One lookup per entry: the expected return value and, on success only, the flags and expanded
    // path; message is text expected exactly once in the log.
    struct Case {
        const char *name;
        int result;
        int32_t flags;
        std::string path;
        const char *message;  // expected in the log, or nullptr
    };
    // The product root that ${VSE} expands to in the expected paths.
    const std::string vse = root.root;
    // The accepted lines show the protocol taken from "pipe", "socket", "M" and "P"; a 4-field
    // line is logged and skipped so the next "four" line wins, while the 8-field line fails as
    // unlisted.
    const std::vector<Case> cases = {
        {"alpha", 0, IPC_LOCAL | IPC_PIPE, vse + "/bin/alpha", nullptr},
        {"beta", 0, IPC_LOCAL | IPC_SOCKET, "/opt/beta", nullptr},
        {"twice", 0, IPC_LOCAL | IPC_PIPE, vse + "/a/" + vse + "/b", nullptr},
        {"four", 0, IPC_LOCAL | IPC_PIPE, "/ok/four",
         "line 7, tag \"four\" - Unexpected number of entries (4)."},
        {"eight", -1, 0, "", "Server 'eight' not listed in ipc_info file."},
        {"tele", -1, 0, "", "Unknown protocol 't'."},
        {"CASE", -1, 0, "", "Server 'CASE' not listed in ipc_info file."},
    };
    // All seven lookups run in one child and every file message is expected only once, so the file
    // is parsed a single time, not per lookup.
    ASSERT_TRUE(root.run([&] {
        for (const Case &c : cases) {
            IpcServerInfo info;
            ASSERT_EQ(get_server_info(c.name, &info), c.result) << c.name;
            if (c.result == 0) {
                EXPECT_EQ(info.flags, c.flags) << c.name;
                EXPECT_EQ(std::string(info.path), c.path) << c.name;
                EXPECT_STREQ(info.name, c.name);
                // Names read from ipc_info are local, so the host stays empty.
                EXPECT_STREQ(info.host, "");
            }
        }
    }).ok());
    std::string log = root.log();
    for (const Case &c : cases) {
        if (c.message) {
            EXPECT_EQ(count_of(log, c.message), 1) << c.message << "\n" << log;
        }
    }
    // The 8-field line is refused silently as unlisted, with no field count message.
    EXPECT_EQ(count_of(log, "Unexpected number of entries (8)"), 0) << log;
    // Messages about the file start with its full path and line number.
    EXPECT_NE(log.find("File " + vse + "/lib/ipc_info, line 7"), std::string::npos) << log;
}

TEST(IpcServerInfo, VseExpansionIsOnePassAndBounded)
{
    IpcRoot root("twice p ${VSE}/a/${VSE}/b\n"
                 "once p ${VSE}/bin/x\n");
    ASSERT_TRUE(root.run([&] {
        IpcServerInfo info;
        // Reading here caches the raw text of ipc_info; later lookups find "twice" although
        // set_vse then points the root at a path that does not exist, so ${VSE} is expanded at
        // lookup time, not at parse time.
        ASSERT_EQ(get_server_info("once", &info), 0);  // reads ipc_info from the real root
        // A root that itself holds "${VSE}" is put in once, not expanded again.
        set_vse("/r${VSE}s");
        ASSERT_EQ(get_server_info("twice", &info), 0);
        // Each ${VSE} is replaced by "/r${VSE}s" once and the inserted text is not scanned again:
        // "/r${VSE}s" + "/a/" + "/r${VSE}s" + "/b".
        EXPECT_STREQ(info.path, "/r${VSE}s/a//r${VSE}s/b");
        // A result beyond the path field is refused, never cut.
        std::string long_root = "/" + std::string(70, 'x');
        set_vse(long_root.c_str());
        ASSERT_EQ(get_server_info("once", &info), 0);
        EXPECT_EQ(std::string(info.path), long_root + "/bin/x");
        EXPECT_EQ(get_server_info("twice", &info), -1);
    }).ok());
    // The refusal is logged once for the single failing lookup.
    EXPECT_EQ(count_of(root.log(), "tag \"twice\" - path too long."), 1) << root.log();
}

TEST(IpcServerInfo, RemoteNamesNeverReadIpcInfo)
{
    // No lib/ipc_info is written; the log check at the end proves remote names never try to open
    // it.
    IpcRoot root("");
    // The full login form is ":user:password#root@host!server" with a password of exactly 32
    // characters.
    const std::string password(32, 'P');
    ASSERT_TRUE(root.run([&] {
        IpcServerInfo info;
        // The short "host!server" form leaves path and user empty.
        ASSERT_EQ(get_server_info("far!db", &info), 0);
        EXPECT_EQ(info.flags, IPC_REMOTE | IPC_SOCKET);
        EXPECT_STREQ(info.host, "far");
        EXPECT_STREQ(info.name, "db");
        EXPECT_STREQ(info.path, "");
        EXPECT_STREQ(info.user, "");

        std::string login = ":bob:" + password + "#/remote/root@far.host!drv";
        ASSERT_EQ(get_server_info(login.c_str(), &info), 0);
        EXPECT_EQ(info.flags, IPC_REMOTE | IPC_SOCKET);
        EXPECT_STREQ(info.user, "bob");
        EXPECT_EQ(std::string(info.passwd), password);
        EXPECT_STREQ(info.root, "/remote/root");
        EXPECT_STREQ(info.host, "far.host");
        EXPECT_STREQ(info.name, "drv");

        // Malformed or oversized remote names fail instead of over-reading.
        const std::vector<std::string> bad = {
            ":bob:short@h!s",
            ":bob" + password,
            ":bob:" + password + "#/root-without-host",
            ":bob:" + password + "#/r@host-without-server",
            std::string(128, 'h') + "!s",
            "h!" + std::string(128, 's'),
            ":" + std::string(257, 'u') + ":" + password + "#/r@h!s",
        };
        for (const std::string &name : bad)
            EXPECT_EQ(get_server_info(name.c_str(), &info), -1) << name;
    }).ok());
    EXPECT_EQ(root.log().find("cannot open ipc_info"), std::string::npos) << root.log();
}

TEST(IpcAttach, RefusedServers)
{
    IpcRoot root("sock s ${VSE}/bin/ipc_echo_peer\n"
                 "plain p ${VSE}/lib/ipc_info\n"
                 "odd p ${VSE}/bin/ipc_echo_peer\n");
    ASSERT_TRUE(root.run([&] {
        Stream *io[2] = {nullptr, nullptr};
        EXPECT_EQ(nw_geterror(), 0);
        // An entry whose path is not executable fails without setting an error code.
        EXPECT_EQ(attach_process("plain", io, 0, nullptr), -1);
        EXPECT_EQ(nw_geterror(), 0);
        // The socket transport is not available: refused like an unknown one.
        EXPECT_EQ(attach_process("sock", io, 0, nullptr), -1);
        // Reset so that the code checked next comes from "missing" alone.
        EXPECT_EQ(nw_geterror(), IPC_ERR_UNREACHABLE);
        nw_seterror(0);
        EXPECT_EQ(attach_process("missing", io, 0, nullptr), -1);
        EXPECT_EQ(nw_geterror(), IPC_ERR_UNREACHABLE);
        // The failed attaches leave the caller's stream array as it was.
        EXPECT_EQ(io[0], nullptr);
    }).ok());
    std::string log = root.log();
    EXPECT_EQ(count_of(log, "plain path '" + root.root + "/lib/ipc_info' not executable"), 1) << log;
    EXPECT_EQ(count_of(log, "sock: Protocol -441- not supported"), 1) << log;
    EXPECT_EQ(count_of(log, "Server 'missing' not listed in ipc_info file."), 1) << log;
    // Expected once in all, although three attaches failed.
    EXPECT_EQ(count_of(log, "cannot get the hostname of the server"), 1) << log;
}

// ---- The remote info file -------------------------------------------------------------

TEST(IpcRemoteInfo, LinesAndFieldCounts)
{
    IpcRoot root;
    const std::string pw(32, 'p');
    // Lines read as host, root, password, then optional user and two options. A "name:port!"
    // prefix on the root selects the login daemon with that port; "rexec!" does not. A domain
    // without a backslash gets the user appended.
    root.write("lib/user/r/rjan", "# remote hosts\n"
                                  "hostA /remote/a " + pw + "\n"
                                  "  HOSTB  vorn:2001!/remote/b DOM pw\n"
                                  "hostc rexec!/remote/c dom\\bob pw\n"
                                  "hostd /remote/d bob pw YES no\n"
                                  "hoste /remote/e jan pw yes yes\n"
                                  "hostf /remote/f pw x y\n"
                                  "hostf /remote/f2 pw\n"
                                  "hostg /remote/g " + pw + "x\n"
                                  "hosth" + std::string(32, ' ') + "/remote/h pw\n"
                                  "h\xC4st /remote/latin pw\n");
    ASSERT_TRUE(root.run([&] {
        IpcRemoteInfo r;
        // Host matching ignores case: "hosta" finds "hostA", and the last lookup matches its
        // non-ASCII byte regardless of case as well.
        ASSERT_EQ(ipc_remote_info(&r, "hosta"), 0);
        EXPECT_STREQ(r.host, "hostA");
        EXPECT_STREQ(r.root, "/remote/a");
        EXPECT_EQ(std::string(r.passwd), pw);
        // The 3-field line names no user, so the current user jan is filled in.
        EXPECT_STREQ(r.user, "jan");
        EXPECT_EQ(r.login_daemon, 0);

        ASSERT_EQ(ipc_remote_info(&r, "hostb"), 0);
        EXPECT_STREQ(r.root, "/remote/b");
        // The "vorn:2001!" prefix of hostB yields the login daemon, port 2001 and the bare root.
        EXPECT_EQ(r.login_daemon, 1);
        EXPECT_STREQ(r.port, "2001");
        EXPECT_STREQ(r.domain_user, "DOM\\jan");

        ASSERT_EQ(ipc_remote_info(&r, "hostc"), 0);
        EXPECT_EQ(r.login_daemon, 0);
        EXPECT_STREQ(r.port, "");
        EXPECT_STREQ(r.domain_user, "dom\\bob");

        ASSERT_EQ(ipc_remote_info(&r, "hostd"), 0);
        EXPECT_STREQ(r.user, "bob");
        EXPECT_EQ(r.option1, 1);
        // hostd's "YES no" gives 1 and 0.
        EXPECT_EQ(r.option2, 0);

        ASSERT_EQ(ipc_remote_info(&r, "hoste"), 0);
        EXPECT_EQ(r.option1, 0);
        // hoste's lowercase "yes yes" still yields 0 for both options.
        EXPECT_EQ(r.option2, 0);

        ASSERT_EQ(ipc_remote_info(&r, "hostf"), 0);
        // The first hostf line has 5 fields and is skipped with a message; the second is used.
        EXPECT_STREQ(r.root, "/remote/f2");

        ASSERT_EQ(ipc_remote_info(&r, "H\xE4ST"), 0);
        EXPECT_STREQ(r.root, "/remote/latin");

        nw_seterror(0);
        // hostg's password is 33 characters, one beyond the required 32.
        EXPECT_EQ(ipc_remote_info(&r, "hostg"), -1);  // password field too long
        EXPECT_EQ(nw_geterror(), IPC_ERR_UNREACHABLE);
        // hosth has 32 spaces between host and root.
        EXPECT_EQ(ipc_remote_info(&r, "hosth"), -1);  // too many separators
        EXPECT_EQ(ipc_remote_info(&r, "nohost"), -1);
    }).ok());
    std::string log = root.log();
    const std::string file = root.path("lib/user/r/rjan");
    // Of the three refused hosts only hostf's bad line gets a field count message; each refused
    // lookup gets the "not listed" message once.
    EXPECT_EQ(count_of(log, "File " + file + ", line 7, tag \"hostf\" - Unexpected number of entries (5)."), 1)
        << log;
    for (const char *host : {"hostg", "hosth", "nohost"})
        EXPECT_EQ(count_of(log, "Host '" + std::string(host) + "' not listed (or error in format line) in " +
                                    file + " file."),
                  1)
            << host << "\n" << log;
}

TEST(IpcRemoteInfo, CacheFollowsModificationTime)
{
    IpcRoot root;
    // lib/user/r/rjan is not written in this case, so the lookup uses this path.
    const std::string file = root.path("lib/user/rjan");  // the second name
    root.write("lib/user/rjan", "far /old pw\n");
    ASSERT_TRUE(root.run([&] {
        IpcRemoteInfo r;
        ASSERT_EQ(ipc_remote_info(&r, "far"), 0);
        EXPECT_STREQ(r.root, "/old");
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        // New text with the old time: the cached text stays in use.
        fixture::write_file(file, "far /new pw\n");
        // Restoring the old access and modification times to the nanosecond makes the new text
        // look unchanged to the cache.
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(ipc_remote_info(&r, "far"), 0);
        EXPECT_STREQ(r.root, "/old");
        // Another time: reread.
        times[1].tv_sec -= 100;
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(ipc_remote_info(&r, "far"), 0);
        EXPECT_STREQ(r.root, "/new");

        // Through ipc_control on a connection's stream.
        IpcConnection *c = creat_ipc_connect(IPC_CLIENT | IPC_PIPE, -1, fd_read, fd_write, fd_close, nullptr);
        ASSERT_NE(c, nullptr);
        // The buffer carries the host name in and the remote root out.
        char text[256] = "far";
        EXPECT_EQ(ipc_control(c->read_stream, IPC_CTL_GET_REMOTE_ROOT, text), 0);
        EXPECT_STREQ(text, "/new");
        std::strcpy(text, "elsewhere");
        // An unknown host returns -1.
        EXPECT_EQ(ipc_control(c->read_stream, IPC_CTL_GET_REMOTE_ROOT, text), -1);
        // Both streams must be closed to free the record; the write stream is taken first because
        // closing the read stream clears the record's read_stream.
        Stream *write_stream = c->write_stream;
        sclose(c->read_stream);
        sclose(write_stream);

        // An empty file and a missing file each fail and log their own message once; errno 2 is
        // ENOENT.
        fixture::write_file(file, "");
        EXPECT_EQ(ipc_remote_info(&r, "far"), -1);
        std::remove(file.c_str());
        EXPECT_EQ(ipc_remote_info(&r, "far"), -1);
    }).ok());
    std::string log = root.log();
    EXPECT_EQ(count_of(log, "Error: nothing in '" + file + "'."), 1) << log;
    EXPECT_EQ(count_of(log, "Error 2: cannot stat '" + file + "'."), 1) << log;
}

// ---- Connection records and control ------------------------------------------------

TEST(IpcConnection, ControlAndTwoPhaseClose)
{
    IpcRoot root;
    ASSERT_TRUE(root.run([&] {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Created without descriptors; both are then set to one end of the socket pair, so the
        // record must close that single descriptor once.
        IpcConnection *c = creat_ipc_connect(IPC_CLIENT | IPC_SOCKET, -1, fd_read, fd_write, fd_close, nullptr);
        ASSERT_NE(c, nullptr);
        c->read_fd = c->write_fd = pair[0];
        Stream *in = c->read_stream, *out = c->write_stream;
        // The socket transport marks its streams as IPC and socket, never pipe.
        EXPECT_EQ(in->flags & (S_IPC | S_SOCKET | S_PIPE), S_IPC | S_SOCKET);
        EXPECT_EQ(sfileno(in), pair[0]);
        EXPECT_EQ(c->own_pid, getpid());
        // A record with no peer pid reports 0, while a non-IPC stream reports -1.
        EXPECT_EQ(ipc_client_pid(in), 0);

        // Not an IPC stream, or none at all.
        Stream *file = sopen(root.path("lib/ipc_info").c_str(), "r");
        ASSERT_NE(file, nullptr);
        // Control calls on a stream that is not IPC, or on no stream, fail with -1.
        EXPECT_EQ(ipc_control(file, IPC_CTL_SET_USER_DATA, nullptr), -1);
        EXPECT_EQ(ipc_control(nullptr, IPC_CTL_SET_USER_DATA, nullptr), -1);
        EXPECT_EQ(IpcSetOnTermination(file, mark_termination, 1), -1);
        EXPECT_EQ(ipc_client_pid(file), -1);
        sclose(file);

        int data = 7;
        void *back = nullptr;
        // User data set through one stream is read back through the other, so it lives in the
        // shared record.
        EXPECT_EQ(ipc_control(in, IPC_CTL_SET_USER_DATA, &data), 0);
        EXPECT_EQ(ipc_control(out, IPC_CTL_GET_USER_DATA, &back), 0);
        EXPECT_EQ(back, &data);
        // An unknown command is accepted and returns 0.
        EXPECT_EQ(ipc_control(in, 4096, nullptr), 0);

        char host[128] = "junk";
        EXPECT_EQ(ipc_control(in, IPC_CTL_GET_PEER_HOST, host), 0);
        EXPECT_STREQ(host, "");
        // Setting the own host keeps only the part before the first dot.
        EXPECT_EQ(ipc_control(in, IPC_CTL_SET_OWN_HOST, const_cast<char *>("alpha.example.com")), 0);
        EXPECT_STREQ(get_hostname(), "alpha");
        // A peer host equal to the own short host name is reported as empty; only a different name
        // such as "beta" is returned. The old name is freed before it is replaced.
        c->peer_host = mal_strsave("alpha", MAL_GROUP2 | MAL_FREEABLE);
        EXPECT_EQ(ipc_control(in, IPC_CTL_GET_PEER_HOST, host), 0);
        EXPECT_STREQ(host, "");
        mal_free(c->peer_host);
        c->peer_host = mal_strsave("beta", MAL_GROUP2 | MAL_FREEABLE);
        EXPECT_EQ(ipc_control(in, IPC_CTL_GET_PEER_HOST, host), 0);
        EXPECT_STREQ(host, "beta");

        // The handler goes through the void pointer argument; passing nullptr clears it again.
        EXPECT_EQ(ipc_control(in, IPC_CTL_SET_TERMINATION, reinterpret_cast<void *>(mark_termination)), 0);
        EXPECT_EQ(c->on_termination, mark_termination);
        EXPECT_EQ(ipc_control(in, IPC_CTL_SET_TERMINATION, nullptr), 0);
        EXPECT_EQ(c->on_termination, nullptr);

        // The first close only marks the connection; the other stream
        // still works.
        EXPECT_EQ(sclose(in), 0);
        EXPECT_TRUE(c->flags & IPC_CLOSING);
        EXPECT_EQ(c->read_stream, nullptr);
        // The bytes arrive as 1, 2, 3, 4, so w_long writes the most significant byte first.
        EXPECT_EQ(w_long(out, 0x01020304), 0);
        EXPECT_EQ(sflush(out), 0);
        unsigned char got[4] = {};
        EXPECT_EQ(read(pair[1], got, 4), 4);
        EXPECT_EQ(got[0], 1);
        EXPECT_EQ(got[3], 4);
        // The shared descriptor is still open after the first close.
        EXPECT_GE(fcntl(pair[0], F_GETFD), 0);
        // The second close frees it and closes the one descriptor once.
        EXPECT_EQ(sclose(out), 0);
        EXPECT_EQ(fcntl(pair[0], F_GETFD), -1);
        // End of file on the other end shows the one descriptor was really closed.
        EXPECT_EQ(read(pair[1], got, 1), 0);  // the peer sees the end
        close(pair[1]);
    }).ok());
}

// ---- Starting peers --------------------------------------------------------------------

TEST(IpcPipe, PeerGetsArgumentsEnvironmentAndOnlyItsPipeEnds)
{
    IpcRoot root;
    struct Case {
        const char *logname;
        const char *marker;
    };
    // When LOGNAME differs from the user, argv[0] of the peer carries "[other]"; when it is "jan",
    // nothing is added.
    for (const Case &k : {Case{"other", "[other]"}, Case{"jan", ""}}) {
        // The dumps are written outside the child's private state so the parent can read them
        // after the child ends.
        const std::string dump_a = root.base + "/dump_a", dump_b = root.base + "/dump_b";
        pid_t client = 0;
        fixture::Child child = root.run([&] {
            // The environment is set before the attaches; VORNHOME and NW_MARK pass through
            // unchanged, while the unset LD_LIBRARY_PATH arrives with a fixed value.
            setenv("LOGNAME", k.logname, 1);
            setenv("VORNHOME", "/vorn/home", 1);
            unsetenv("LD_LIBRARY_PATH");
            setenv("NW_MARK", "kept", 1);
            // What the test process itself leaves open is inherited anyway.
            std::set<int> expected = inheritable_fds();
            Stream *a[2], *b[2];
            char *args_a[] = {const_cast<char *>("dump"), const_cast<char *>(dump_a.c_str())};
            char *args_b[] = {const_cast<char *>("dump"), const_cast<char *>(dump_b.c_str())};
            // Two peers run at once so b's dump can show whether a's client ends leaked into b.
            ASSERT_EQ(attach_process("echo", a, 2, args_a), 0);
            ASSERT_EQ(attach_process("echo", b, 2, args_b), 0);
            // Each answer comes after the peer wrote its dump.
            EXPECT_TRUE(round_trip(a, "a"));
            EXPECT_TRUE(round_trip(b, "b"));
            IpcConnection *ca = ipc_connection(a[0]), *cb = ipc_connection(b[0]);
            EXPECT_EQ(ca->flags, IPC_LOCAL | IPC_PIPE | IPC_CLIENT);
            // The client ends are close-on-exec, so later children never inherit them.
            EXPECT_EQ(fcntl(ca->read_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(fcntl(ca->write_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            std::map<std::string, std::string> db = read_dump(dump_b);
            // Padding both sides with spaces makes " N " match whole numbers only: " 15 " does not
            // contain " 5 ".
            std::string fds = db["fds"] + " ";
            for (int fd : {ca->read_fd, ca->write_fd, cb->read_fd, cb->write_fd})
                EXPECT_EQ(fds.find(" " + std::to_string(fd) + " "), std::string::npos) << fd << " in" << fds;
            // The peer's own pipe ends reach it as argv[3] and argv[4].
            expected.insert(std::stoi(db["argv[3]"]));
            expected.insert(std::stoi(db["argv[4]"]));
            std::string wanted = " ";
            for (int fd : expected)
                wanted += std::to_string(fd) + " ";
            // This expects the dump to list descriptors in ascending order, the order a std::set
            // yields them.
            EXPECT_EQ(fds, wanted) << "only its own pipe ends";
            for (Stream *s : {a[0], a[1], b[0], b[1]})
                EXPECT_EQ(sclose(s), 0);
        });
        ASSERT_TRUE(child.ok()) << root.log();
        std::map<std::string, std::string> d = read_dump(dump_a);
        // The pid of the client child is in argv[1] and in argv[0].
        ASSERT_FALSE(d["argv[1]"].empty());
        client = pid_t(std::stoi(d["argv[1]"]));
        // Seven arguments: name, client pid, "321", the two descriptors, the mode and the dump
        // path.
        EXPECT_EQ(d["argc"], "7");
        // Example: "echo (jan[other]:1234/PIPE)" when LOGNAME is "other" and the client child is
        // 1234.
        EXPECT_EQ(d["argv[0]"], std::string("echo (jan") + k.marker + ":" + std::to_string(client) + "/PIPE)");
        EXPECT_EQ(d["argv[2]"], "321");
        EXPECT_NE(d["argv[3]"], d["argv[4]"]);
        EXPECT_EQ(d["argv[5]"], "dump");
        EXPECT_EQ(d["argv[6]"], dump_a);
        EXPECT_EQ(d["VORNHOME"], "/vorn/home");
        EXPECT_EQ(d["LD_LIBRARY_PATH"], "/usr/lib/java/jre/lib/i386:/usr/lib/java/jre/lib/i386/client");
        EXPECT_EQ(d["NW_MARK"], "kept");
        // The same connection seen from the peer carries the server flag instead of the client
        // flag.
        EXPECT_EQ(d["flags"], std::to_string(IPC_LOCAL | IPC_PIPE | IPC_SERVER));
        EXPECT_EQ(d["peer_pid"], std::to_string(client));
        EXPECT_EQ(d["is_server"], "1");
        // The peer runs with umask 0 and as leader of its own session.
        EXPECT_EQ(d["umask"], "0");
        EXPECT_EQ(d["session_leader"], "1");
    }
}

TEST(IpcPipe, RequestsAndAnswersThroughTheStreams)
{
    IpcRoot root;
    ASSERT_TRUE(root.run([&] {
        Stream *io[2];
        ASSERT_EQ(attach_process("echo", io, 0, nullptr), 0);
        // Sizes around the 4096-byte stream block and beyond a pipe's room.
        for (size_t size : {size_t(0), size_t(1), size_t(4091), size_t(4092), size_t(4096), size_t(20000),
                            size_t(100000)}) {
            std::string request(size, '\0');
            for (size_t i = 0; i < size; ++i)
                request[i] = char(i * 7 + size);
            EXPECT_TRUE(round_trip(io, request)) << size;
        }
        EXPECT_EQ(sclose(io[0]), 0);
        EXPECT_EQ(sclose(io[1]), 0);
    }).ok()) << root.log();
}

// A peer that goes away ends the client through its termination handler.
TEST(IpcPipe, LostPeerRunsHandlerAndEndsWithOne)
{
    struct Case {
        const char *what;
        const char *mode;        // peer mode; nullptr starts a program whose exec fails
        bool request;            // send a request before reading
        bool write_after_death;  // write to the ended peer instead of reading
        std::vector<std::string> logged;
    };
    // write_after_death waits until the peer has ended, so the write meets a closed pipe and fails
    // with errno 32 (EPIPE); the read cases hit end of input instead.
    const std::vector<Case> cases = {
        {"peer left, client reads", "die", false, false, {}},
        {"answer cut short", "half", true, false, {}},
        {"peer left, client writes", "die", false, true,
         {"Connection to server lost: fd_write ", ": num_bytes -1 errno 32\n"}},
        {"exec failed", nullptr, false, false, {"Exec failed on @/bin/broken : 2"}},
    };
    for (const Case &k : cases) {
        // A fresh root per case keeps the logs and mark files apart.
        IpcRoot root("echo p ${VSE}/bin/ipc_echo_peer\n"
                     "broken p ${VSE}/bin/broken\n");
        // Exec of this script fails because its interpreter does not exist, which gives errno 2.
        root.write("bin/broken", "#!/nonexistent/interpreter\n");
        chmod(root.path("bin/broken").c_str(), 0755);
        g_mark_path = root.base + "/mark";
        fixture::Child child = root.run([&] {
            Stream *io[2];
            // Holds the peer mode; in the exec case it is nullptr and the count passed is 0.
            char *args[] = {const_cast<char *>(k.mode)};
            ASSERT_EQ(attach_process(k.mode ? "echo" : "broken", io, k.mode ? 1 : 0, args), 0);
            EXPECT_EQ(IpcSetOnTermination(io[0], mark_termination, 42), 0);
            if (k.write_after_death) {
                wait_ended(child_of(io[0]));
                w_long(io[1], 4);
                sflush(io[1]);
            } else {
                if (k.request) {
                    w_long(io[1], 4);
                    swrite_blok("abcd", 4, io[1]);
                    sflush(io[1]);
                }
                // "die" leaves end of input at once; "half" answers with only two bytes of the
                // length.
                r_long(io[0]);
            }
            _exit(99);  // not reached: the lost peer ends the process
        });
        // Every case must end the child with status 1 after the handler has run with its argument.
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << k.what << " " << child.status;
        EXPECT_EQ(read_file(g_mark_path), "handler 42 stream") << k.what;
        std::string log = root.log();
        // Only the failed write logs the lost-connection message; the failed reads log none.
        EXPECT_EQ(count_of(log, "Connection to server lost"), k.write_after_death ? 1 : 0) << k.what << "\n" << log;
        for (std::string text : k.logged) {
            // Only the first '@' is replaced, which is enough for the one path in the message.
            if (size_t at = text.find('@'); at != std::string::npos)
                text.replace(at, 1, root.root);  // @ stands for the product root
            EXPECT_EQ(count_of(log, text), 1) << k.what << ": " << text << "\n" << log;
        }
    }
}

// A child whose exec failed must not write the parent's pending output again.
TEST(IpcPipe, FailedExecLeavesParentOutputAlone)
{
    IpcRoot root("broken p ${VSE}/bin/broken\n");
    root.write("bin/broken", "#!/nonexistent/interpreter\n");
    chmod(root.path("bin/broken").c_str(), 0755);
    const std::string out = root.base + "/stdout";
    ASSERT_TRUE(root.run([&] {
        // Full buffering keeps "pending once" in the stdio buffer while attach_process forks; if
        // the child whose exec failed flushed its copy, the file would hold the line twice.
        ASSERT_NE(std::freopen(out.c_str(), "w", stdout), nullptr);
        static char buffer[1024];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
        std::printf("pending once\n");
        Stream *io[2];
        ASSERT_EQ(attach_process("broken", io, 0, nullptr), 0);
        // Waiting for the child to end first ensures that any output of it is already in the file.
        wait_ended(child_of(io[0]));
        std::fflush(stdout);
        EXPECT_EQ(read_file(out), "pending once\n");
    }).ok()) << root.log();
    EXPECT_EQ(count_of(root.log(), "Exec failed on " + root.path("bin/broken") + " : 2"), 1) << root.log();
}

TEST(IpcPipe, SecondCloseReapsExactlyItsOwnChild)
{
    IpcRoot root;
    ASSERT_TRUE(root.run([&] {
        Stream *a[2], *b[2];
        char *echo[] = {const_cast<char *>("echo")};
        char *die[] = {const_cast<char *>("die")};
        ASSERT_EQ(attach_process("echo", a, 1, echo), 0);
        // b's peer runs "die" and ends at once while a keeps echoing.
        ASSERT_EQ(attach_process("echo", b, 1, die), 0);
        pid_t pa = child_of(a[0]), pb = child_of(b[0]);
        ASSERT_GT(pa, 0);
        ASSERT_GT(pb, 0);
        ASSERT_NE(pa, pb);
        // b has ended and waits to be collected: closing a must not take it.
        wait_ended(pb);
        EXPECT_TRUE(round_trip(a, "still there"));
        EXPECT_EQ(sclose(a[0]), 0);
        // After one close the peer is still running, so WNOHANG returns 0.
        EXPECT_EQ(waitpid(pa, nullptr, WNOHANG), 0) << "one close does not reap";
        EXPECT_EQ(sclose(a[1]), 0);
        // -1 shows the second close collected pa.
        EXPECT_EQ(waitpid(pa, nullptr, WNOHANG), -1) << "a was collected by the close";
        siginfo_t info{};
        // WNOHANG with WNOWAIT finds b ended but still uncollected, without collecting it.
        EXPECT_EQ(waitid(P_PID, id_t(pb), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        EXPECT_EQ(info.si_pid, pb) << "b is still there to be collected";
        // b's streams are closed in the other order; the second close still collects b.
        EXPECT_EQ(sclose(b[1]), 0);
        EXPECT_EQ(sclose(b[0]), 0);
        EXPECT_EQ(waitpid(pb, nullptr, WNOHANG), -1);
        // ECHILD: no child is left to collect.
        EXPECT_EQ(errno, ECHILD);
    }).ok()) << root.log();
}

// ---- Server side ------------------------------------------------------------------------

TEST(IpcServer, InitServerArguments)
{
    IpcRoot root;
    ASSERT_TRUE(root.run([&] {
        EXPECT_EQ(is_server(), 0);
        Stream *io[2] = {nullptr, nullptr};
        // With "289" as the third argument init_server fails and logs the unsupported-protocol
        // message, yet is_server already reports 1.
        const char *socket_args[] = {"srv", "1", "289", "5", "5"};
        EXPECT_EQ(init_server(5, const_cast<char **>(socket_args), nullptr, io), -1);
        EXPECT_EQ(is_server(), 1);
        // Three arguments are too few; the call fails and leaves the stream array as it was.
        const char *short_args[] = {"srv", "1", "321"};
        EXPECT_EQ(init_server(3, const_cast<char **>(short_args), nullptr, io), -1);
        EXPECT_EQ(io[0], nullptr);
    }).ok());
    EXPECT_EQ(count_of(root.log(), "srv: Protocol -442- not supported"), 1) << root.log();
}

// Ways a server ends: each runs handlers, closes its streams and leaves
// with status 0; the client end then sees the end of its input.
TEST(IpcServer, EndingTheServer)
{
    struct Case {
        const char *what;
        int how;  // 0 end of input, 1 server_exit, 2 check_clients, 3 detach_client
        bool close_one_first;
    };
    const std::vector<Case> cases = {
        {"end of input", 0, false},
        {"server_exit", 1, false},
        {"server_exit after one stream closed", 1, true},
        {"check_clients", 2, false},
        {"detach_client", 3, true},
    };
    for (const Case &k : cases) {
        IpcRoot root;
        g_mark_path = root.base + "/mark";
        // to_client carries the server's output to the parent; to_server feeds the server's input.
        int to_server[2], to_client[2];
        ASSERT_EQ(pipe(to_server), 0);
        ASSERT_EQ(pipe(to_client), 0);
        // Closed before the fork, so no process holds a write end and the server's first read
        // meets end of input.
        close(to_server[1]);  // the server's input ends when it has read everything
        fixture::Child child = root.run([&] {
            close(to_client[0]);
            disable_disassociate();
            std::string rfd = std::to_string(to_server[0]), wfd = std::to_string(to_client[1]);
            // Here argv[3] is the server's write descriptor and argv[4] its read descriptor; 77
            // becomes the client pid.
            const char *args[] = {"srv", "77", "321", wfd.c_str(), rfd.c_str()};
            Stream *io[2];
            ASSERT_EQ(init_server(5, const_cast<char **>(args), nullptr, io), 0);
            EXPECT_EQ(ipc_client_pid(io[0]), 77);
            EXPECT_EQ(IpcSetOnTermination(io[0], mark_termination, 5), 0);
            // "bye" stays buffered; each way of ending must flush it, which the parent checks.
            sputs("bye", io[1]);
            if (k.close_one_first)
                sclose(io[0]);
            IpcConnection *c = ipc_connection(io[1]);
            // Cases 1 to 3 have no break: each call is expected to end the process, and _exit(99)
            // would reveal one that returns.
            switch (k.how) {
            case 0:
                sflush(io[1]);
                r_long(io[0]);
                break;
            case 1:
                server_exit();
            case 2:
                check_clients();
            case 3:
                detach_client(c);
            }
            _exit(99);
        });
        // The parent closes its write end so the read below ends once the child has gone.
        close(to_server[0]);
        close(to_client[1]);
        EXPECT_TRUE(child.ok()) << k.what << " " << child.status;
        char text[8] = {};
        // Exactly three bytes arrive; the zeroed buffer keeps the text terminated.
        EXPECT_EQ(read(to_client[0], text, sizeof text), 3) << k.what;
        EXPECT_STREQ(text, "bye");
        close(to_client[0]);
        // The mark is expected only for end of input and server_exit; for check_clients and
        // detach_client it must be absent.
        bool handler = k.how == 0 || k.how == 1;
        EXPECT_EQ(read_file(g_mark_path).rfind("handler 5", 0) == 0, handler) << k.what;
        EXPECT_EQ(count_of(root.log(), "Connection to server lost"), 0) << root.log();
    }
}

// ---- Descriptor I/O ------------------------------------------------------------------------

TEST(IpcFdio, ReadsWhatIsThereAndRefusesBadCounts)
{
    IpcRoot root;
    ASSERT_TRUE(root.run([&] {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        IpcConnection *c = creat_ipc_connect(IPC_CLIENT | IPC_PIPE, -1, fd_read, fd_write, fd_close, nullptr);
        ASSERT_NE(c, nullptr);
        c->read_fd = p[0];
        c->write_fd = p[1];
        // fd_read and fd_write take the connection record, cast to an integer, as their handle.
        auto handle = reinterpret_cast<intptr_t>(c);
        char buffer[4096];
        EXPECT_EQ(fd_write(handle, "0123456789", 10), 10);
        // A short read is handed back as it is, never waited out.
        EXPECT_EQ(fd_read(handle, buffer, int32_t(sizeof buffer)), 10);
        EXPECT_EQ(std::string(buffer, 10), "0123456789");
        // A zero count returns 0 without touching the pipe, while a negative count returns -1 with
        // EINVAL.
        EXPECT_EQ(fd_read(handle, buffer, 0), 0);
        EXPECT_EQ(fd_write(handle, buffer, 0), 0);
        EXPECT_EQ(fd_read(handle, buffer, -1), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(fd_write(handle, buffer, -5), -1);
        EXPECT_EQ(errno, EINVAL);
        Stream *w = c->write_stream;
        sclose(c->read_stream);
        sclose(w);
        // The two closes closed both ends of the pipe.
        EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
        EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
    }).ok()) << root.log();
}

// Failures on a client connection: the message (if any), the handler, exit 1.
TEST(IpcFdio, FailuresEndTheClient)
{
    struct Case {
        const char *what;
        int kind;  // 0 read error, 1 partial write, 2 write that cannot proceed
        std::vector<std::string> logged;  // pieces of the one message
    };
    const std::vector<Case> cases = {
        {"read error", 0, {"Connection to server lost: fd_read ", ": num_bytes -1 errno 9\n"}},
        {"partial write", 1, {}},
        {"full pipe", 2, {"Connection to server lost: fd_write ", ": num_bytes -1 errno 11\n"}},
    };
    for (const Case &k : cases) {
        IpcRoot root;
        g_mark_path = root.base + "/mark";
        fixture::Child child = root.run([&] {
            int p[2];
            // Non-blocking, so a full pipe makes the write fail with errno 11 (EAGAIN) instead of
            // blocking.
            ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
            // The pipe's capacity must exceed the 8192 bytes written below.
            int room = fcntl(p[1], F_GETPIPE_SZ);
            ASSERT_GT(room, 8192);
            IpcConnection *c =
                creat_ipc_connect(IPC_CLIENT | IPC_PIPE, -1, fd_read, fd_write, fd_close, nullptr);
            ASSERT_NE(c, nullptr);
            IpcSetOnTermination(c->read_stream, mark_termination, k.kind);
            std::vector<char> data(size_t(room), 'x');
            if (k.kind == 0) {
                c->read_fd = p[1];  // reading a write end fails with EBADF
                char b[4];
                fd_read(reinterpret_cast<intptr_t>(c), b, 4);
            } else {
                c->write_fd = p[1];
                // Kind 1 leaves 4096 bytes free, so the 8192-byte write is accepted only in part
                // and logs no message; kind 2 leaves none, so the write fails.
                ASSERT_EQ(write(p[1], data.data(), size_t(room) - (k.kind == 1 ? 4096 : 0)),
                          room - (k.kind == 1 ? 4096 : 0));
                fd_write(reinterpret_cast<intptr_t>(c), data.data(), 8192);
            }
            _exit(99);
        });
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << k.what << " " << child.status;
        // The kind passed as handler argument shows the handler ran for this failure.
        EXPECT_EQ(read_file(g_mark_path), "handler " + std::to_string(k.kind) + " stream") << k.what;
        std::string log = root.log();
        EXPECT_EQ(count_of(log, "Connection to server lost"), k.logged.empty() ? 0 : 1) << k.what << "\n" << log;
        for (const std::string &text : k.logged)
            EXPECT_EQ(count_of(log, text), 1) << k.what << ": " << text << "\n" << log;
    }
}
