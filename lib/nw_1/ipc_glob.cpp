// Process attach and connection control of the IPC layer: finding a server
// by name (lib/ipc_info for local servers, the name itself for remote ones),
// handing its start to a transport, the connection records with their
// two-phase close, the reaction to a lost peer, the per-user remote info
// file, ipc_control, and the server-side entry init_server.
//
// Everything here is process-global and single-threaded.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "ipc.h"

namespace {

// Client records are pushed at the front and server records appended at the end, so sServerList is
// the oldest server record.
IpcConnection *sClientList;
IpcConnection *sServerList;
// Set by IPC_CTL_SET_OWN_HOST and cut at the first dot. A peer host equal to it is reported as
// empty.
char own_hostname[128];
// Set by init_server and read by is_server.
int _is_server;
// Cleared by disable_disassociate. init_server then skips setsid.
int disassociate_process = 1;
// Last code given to nw_seterror and returned by nw_geterror. Nothing here resets it.
int con_error;

// lib/ipc_info, read once per process.
bool sIpcInfoLoaded;
// Once loaded, later changes to the file are not seen by this process.
std::string sIpcInfo;

// The remote info file as last read, and the modification time it had then.
struct RemoteInfoCache {
    // loaded means text is valid. have_mtime means mtime holds a stat result; it is also set for
    // an empty file that left nothing loaded.
    bool loaded;
    bool have_mtime;
    timespec mtime;
    std::string text;
} sIpcRemoteInfo;

// Connection records come and go with drivers; a few are kept ready.
IpcConnection connection_array[8];
// mal_new_entry and mal_free_entry hand out records from this pool and take them back.
MalEntryPool connection_pool = {connection_array, 8, int(sizeof(IpcConnection)), -1, 0};

// Line limits of the two configuration files.
constexpr size_t IPC_INFO_LINE_MAX = 511;
// Longer lines are skipped whole, not cut.
constexpr size_t REMOTE_INFO_LINE_MAX = 767;
// A remote info line with more blanks and tabs than this is skipped.
constexpr int REMOTE_INFO_MAX_SEPARATORS = 31;
// A login name carries exactly this many password characters. A remote info file field may carry
// up to this many.
constexpr size_t ENCODED_PASSWD_LENGTH = 32;

// LD_LIBRARY_PATH value that setSystemVars exports when getvar has none.
const char DEFAULT_LD_LIBRARY_PATH[] = "/usr/lib/java/jre/lib/i386:/usr/lib/java/jre/lib/i386/client";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies text into a fixed field; false (field untouched) when it does not fit.
template <size_t N>
bool copy_field(char (&field)[N], std::string_view text)
{
    // N includes the terminator, so N-1 characters is the longest text that fits.
    if (text.size() >= N)
        return false;
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// Case folding of ISO 8859-1: A-Z and the accented capitals (without the
// multiplication sign) have their small letter 0x20 above.
unsigned char fold(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return static_cast<unsigned char>(c + 0x20);
    return c;
}

// Equal ignoring case, after both sides are folded to small letters. The lengths must match first.
bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits a configuration line (leading blanks already skipped) into fields
// separated by runs of blanks and tabs.
std::vector<std::string_view> split_fields(std::string_view line)
{
    // Empty or all-blank input gives no fields. for_each_line never passes such lines, so
    // fields[0] exists in both lookups.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Calls body(line_number, line) for every line that is not blank or a
// comment, with its leading blanks removed; lines longer than max_length
// are passed over. body returns false to stop.
template <typename Body>
void for_each_line(std::string_view text, size_t max_length, Body body)
{
    // number counts every physical line, skipped ones included, so messages name the line as it
    // stands in the file.
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // A last line without a newline is still handled, and a final newline adds no empty line.
        pos = end + 1;
        ++number;
        // The \r of a CRLF line is removed before the length check.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The length limit applies before the leading blanks are removed.
        if (line.size() > max_length)
            continue;
        size_t first = 0;
        while (first < line.size() && is_blank(line[first]))
            ++first;
        line.remove_prefix(first);
        if (line.empty() || line[0] == '#')
            continue;
        if (!body(number, line))
            return;
    }
}

bool load_ipc_info()
{
    // Only a successful load is remembered, so a failed open is tried again on the next lookup.
    if (sIpcInfoLoaded)
        return true;
    Stream *s = open_vse_file("lib/ipc_info");
    if (s == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Error %d: cannot open ipc_info", errno);
        return false;
    }
    std::string text;
    char block[4096];
    int32_t n;
    // A read error ends the text without a message.
    while ((n = sread_blok(block, int32_t(sizeof block), s)) > 0)
        text.append(block, size_t(n));
    sclose(s);
    sIpcInfo = std::move(text);
    sIpcInfoLoaded = true;
    return true;
}

// The path with every "${VSE}" of the original text replaced by the product
// root, in one pass: a root that itself holds "${VSE}" is not expanded
// again. false when the result does not fit the field.
bool expand_vse(std::string_view path, char (&out)[128])
{
    // For example, "${VSE}/bin/x" with root "/opt/v" gives "/opt/v/bin/x".
    static constexpr std::string_view KEY = "${VSE}";
    std::string result;
    const char *root = get_vse();
    size_t pos = 0;
    // The search goes on in path after the key, never in result, which is why the root's own text
    // is never scanned.
    for (size_t hit; (hit = path.find(KEY, pos)) != std::string_view::npos; pos = hit + KEY.size()) {
        result.append(path.substr(pos, hit - pos));
        result.append(root);
    }
    result.append(path.substr(pos));
    return copy_field(out, result);
}

// Returns 0 with the transport flag and path taken from the first line whose first field is name.
// Returns -1 when no line matches or the matching line is bad.
int lookup_local(const char *name, IpcServerInfo *info)
{
    if (!load_ipc_info())
        return -1;
    int result = 1;  // 1: not found
    for_each_line(sIpcInfo, IPC_INFO_LINE_MAX, [&](int number, std::string_view line) {
        std::vector<std::string_view> fields = split_fields(line);
        // Lines of more than seven fields are passed over silently. Lines of seven fields are
        // logged below. The name is compared with case.
        if (fields.size() > 7 || fields[0] != name)
            return true;
        std::string_view protocol, path;
        if (fields.size() == 3) {
            protocol = fields[1];
            path = fields[2];
        } else if (fields.size() == 6) {
            protocol = fields[4];
            path = fields[5];
        } else {
            log_mesg(__FILE_NAME__, __LINE__, "ipc_info", 0,
                     "File %s/lib/ipc_info, line %d, tag \"%s\" - Unexpected number of entries (%d).\n",
                     get_vse(), number, name, int(fields.size()));
            return true;
        }
        // Only the first letter of the protocol counts: M or P means pipe and S means socket, in
        // either case.
        switch (protocol[0]) {
        case 'M': case 'm': case 'P': case 'p':
            info->flags |= IPC_PIPE;
            break;
        case 'S': case 's':
            info->flags |= IPC_SOCKET;
            break;
        default:
            log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Unknown protocol '%c'.", protocol[0]);
            result = -1;
            // Returning false stops the scan, so a bad matching line fails the lookup even if a
            // later line would fit.
            return false;
        }
        if (!expand_vse(path, info->path)) {
            log_mesg(__FILE_NAME__, __LINE__, "ipc", 0,
                     "File %s/lib/ipc_info, line %d, tag \"%s\" - path too long.\n", get_vse(), number,
                     name);
            result = -1;
            return false;
        }
        result = 0;
        return false;
    });
    // result still 1 means no line had name as its first field.
    if (result == 1) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Server '%s' not listed in ipc_info file.", name);
        return -1;
    }
    return result;
}

// ":user:<32 characters of encoded password><separator>root@host!server".
int parse_login_name(const char *name, IpcServerInfo *info)
{
    // name+1 skips the leading colon. For example, ":u:<32 characters>;r@h!srv" gives user "u",
    // root "r", host "h" and name "srv".
    std::string_view text(name + 1);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || !copy_field(info->user, text.substr(0, colon)))
        return -1;
    text.remove_prefix(colon + 1);
    // There must be the 32 password characters plus one separator. The separator's value is not
    // checked.
    if (text.size() < ENCODED_PASSWD_LENGTH + 1)
        return -1;
    // The password is kept in its encoded form, as the name carries it.
    copy_field(info->passwd, text.substr(0, ENCODED_PASSWD_LENGTH));
    text.remove_prefix(ENCODED_PASSWD_LENGTH + 1);
    size_t at = text.find('@');
    if (at == std::string_view::npos || !copy_field(info->root, text.substr(0, at)))
        return -1;
    text.remove_prefix(at + 1);
    size_t bang = text.find('!');
    if (bang == std::string_view::npos || !copy_field(info->host, text.substr(0, bang)) ||
        !copy_field(info->name, text.substr(bang + 1)))
        return -1;
    // Assigns flags outright; get_server_info has already zeroed info.
    info->flags = IPC_REMOTE | IPC_SOCKET;
    return 0;
}

// Exports the variables every started server needs.
void setSystemVars()
{
    // Sets a variable only when its value differs, so an unchanged environment is left as it is.
    auto put = [](const char *variable, const char *value) {
        const char *current = getenv(variable);
        if (current == nullptr || std::strcmp(current, value) != 0)
            vorn_setenv(variable, value, 1);
    };
    // VORNHOME is exported only when getvar finds it. LD_LIBRARY_PATH always gets a value, the
    // fallback when getvar has none.
    if (const char *home = getvar("VORNHOME"))
        put("VORNHOME", std::string(home).c_str());
    const char *library = getvar("LD_LIBRARY_PATH");
    put("LD_LIBRARY_PATH", library ? std::string(library).c_str() : DEFAULT_LD_LIBRARY_PATH);
}

// A record flagged as neither server nor client belongs to no list.
IpcConnection **list_of(int32_t flags)
{
    if (flags & IPC_SERVER)
        return &sServerList;
    if (flags & IPC_CLIENT)
        return &sClientList;
    return nullptr;
}

// false means c was on no list. detach_ipc_connect takes that as already detached and does nothing
// more.
bool unlink_connection(IpcConnection *c)
{
    IpcConnection **head = list_of(c->flags);
    if (head == nullptr)
        return false;
    // link always points at the pointer that holds the current record, so removing the head and
    // removing an inner record are the same step.
    for (IpcConnection **link = head; *link; link = &(*link)->next)
        if (*link == c) {
            *link = c->next;
            c->next = nullptr;
            return true;
        }
    return false;
}

// The streams' close functions: they forget the stream in the record, so
// that closing "both streams" later never touches a stream already gone,
// then run the transport's close.
int close_read_stream(intptr_t handle)
{
    // handle is the record itself, as passed to screate_remote.
    auto *c = reinterpret_cast<IpcConnection *>(handle);
    c->read_stream = nullptr;
    // The transport's close runs once per stream. With fd_close, the first call only marks the
    // record and the second detaches it.
    return c->transport_close(handle);
}

int close_write_stream(intptr_t handle)
{
    auto *c = reinterpret_cast<IpcConnection *>(handle);
    c->write_stream = nullptr;
    return c->transport_close(handle);
}

void close_streams(IpcConnection *c)
{
    // Both pointers are read before any close, because the close functions clear these fields and
    // the second close can free the record.
    Stream *read_stream = c->read_stream;
    Stream *write_stream = c->write_stream;
    if (read_stream)
        sclose(read_stream);
    if (write_stream)
        sclose(write_stream);
}

// Keeps detach_on_io_error from running again inside itself.
bool in_failure;  // the failure procedure is running

} // namespace

// ---- Server names ----------------------------------------------------------------

int get_server_info(const char *name, IpcServerInfo *info)
{
    // info is zeroed first, so every field a branch does not set is empty or 0.
    std::memset(info, 0, sizeof *info);
    if (name == nullptr)
        return -1;
    // Three forms: ":user:..." is a login name, "host!name" is a remote server, and anything else
    // is a local server looked up in lib/ipc_info.
    if (name[0] == ':')
        return parse_login_name(name, info);
    if (const char *bang = std::strchr(name, '!')) {
        if (!copy_field(info->host, std::string_view(name, size_t(bang - name))) ||
            !copy_field(info->name, bang + 1))
            return -1;
        info->flags = IPC_REMOTE | IPC_SOCKET;
        return 0;
    }
    info->flags = IPC_LOCAL;
    // A name too long for the field is reported as not listed.
    if (!copy_field(info->name, name)) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Server '%s' not listed in ipc_info file.", name);
        return -1;
    }
    return lookup_local(name, info);
}

int attach_process(const char *name, Stream **out, int argc, char **argv)
{
    IpcServerInfo info;
    // Any lookup failure is recorded as unreachable.
    if (get_server_info(name, &info) != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "cannot get the hostname of the server");
        nw_seterror(IPC_ERR_UNREACHABLE);
        return -1;
    }
    info.flags |= IPC_CLIENT;
    if (info.flags & IPC_LOCAL) {
        // A local server must be executable before it is started.
        if (access(info.path, X_OK) != 0) {
            log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "%s path '%s' not executable", name, info.path);
            return -1;
        }
        setSystemVars();
    }
    // The comparison requires exactly the pipe bit among the transport bits.
    if ((info.flags & IPC_TRANSPORT) == IPC_PIPE)
        return p_attach(&info, out, nullptr, argc, argv);
    // Only the pipe transport starts servers: socket and remote ones are
    // refused as an unsupported protocol.
    if ((info.flags & IPC_TRANSPORT) == IPC_SOCKET)
        nw_seterror(IPC_ERR_UNREACHABLE);
    // flags are printed in octal.
    log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "%s: Protocol -%o- not supported", name, unsigned(info.flags));
    return -1;
}

// ---- The remote info file ----------------------------------------------------------

int ipc_remote_info(IpcRemoteInfo *info, const char *host)
{
    // The file is lib/user/r/r<user> under the root, with lib/user/r<user> as the fallback.
    const char *root = get_vse();
    const char *user = user_info.username;
    char path[1024];
    struct stat status;
    std::snprintf(path, sizeof path, "%s/lib/user/r/r%s", root, user);
    if (stat(path, &status) != 0) {
        std::snprintf(path, sizeof path, "%s/lib/user/r%s", root, user);
        if (stat(path, &status) != 0) {
            log_mesg(__FILE_NAME__, __LINE__, "remote info file", 0, "Error %d: cannot stat '%s'.\n", errno, path);
            return -1;
        }
    }
    RemoteInfoCache &cache = sIpcRemoteInfo;
    // Both seconds and nanoseconds must match. A rewrite that keeps the same time stamp is not
    // read again.
    bool changed = !cache.have_mtime || cache.mtime.tv_sec != status.st_mtim.tv_sec ||
                   cache.mtime.tv_nsec != status.st_mtim.tv_nsec;
    // An empty file fails and drops the cached text, but its time is still recorded.
    if (status.st_size == 0) {
        cache.mtime = status.st_mtim;
        cache.have_mtime = true;
        cache.loaded = false;
        log_mesg(__FILE_NAME__, __LINE__, "remote info file", 0, "Error: nothing in '%s'.\n", path);
        return -1;
    }
    if (!cache.loaded || changed) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        std::string text;
        bool ok = fd >= 0;
        char block[4096];
        ssize_t n = 0;
        // Reads to end of file and retries on EINTR. A failed open or read ends the loop with ok
        // false.
        while (ok && (n = read(fd, block, sizeof block)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            else
                text.append(block, size_t(n));
        }
        // errno is saved before close, so the message shows the open or read error.
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (!ok) {
            log_mesg(__FILE_NAME__, __LINE__, "remote info", 0, "Error %d: cannot open '%s'.\n", error, path);
            return -1;
        }
        cache.text = std::move(text);
        cache.mtime = status.st_mtim;
        cache.have_mtime = true;
        cache.loaded = true;
    }

    // user defaults to the current user; six-field lines replace it.
    std::memset(info, 0, sizeof *info);
    copy_field(info->user, user);
    int result = 1;  // 1: not found
    for_each_line(cache.text, REMOTE_INFO_LINE_MAX, [&](int number, std::string_view line) {
        int separators = 0;
        // Counts every blank and tab, not runs of them.
        for (char c : line)
            separators += is_blank(c);
        if (separators > REMOTE_INFO_MAX_SEPARATORS)
            return true;
        std::vector<std::string_view> fields = split_fields(line);
        // The host is matched without regard to case.
        if (!equal_nocase(fields[0], host))
            return true;
        size_t count = fields.size();
        // Accepted layouts: 3 fields "host spec password", 4 fields "host spec domain password", 6
        // fields "host spec user password option1 option2".
        if (count != 3 && count != 4 && count != 6) {
            log_mesg(__FILE_NAME__, __LINE__, "remote info", 0,
                     "File %s, line %d, tag \"%s\" - Unexpected number of entries (%d).\n", path, number,
                     host, int(count));
            return true;
        }
        // A field that does not fit its place makes the line unusable.
        result = -1;
        // From here on, a field that does not fit ends the scan with -1.
        if (!copy_field(info->host, fields[0]))
            return false;
        // spec is "kind[:port]!root" or a bare root. For example, "VORN:99!/r" gives port "99",
        // login_daemon 1 and root "/r". Without '!', port and login_daemon stay empty and 0.
        std::string_view spec = fields[1];
        size_t bang = spec.find('!');
        if (bang != std::string_view::npos) {
            std::string_view kind = spec.substr(0, bang);
            // rfind makes the port whatever follows the last colon before '!'.
            size_t colon = kind.rfind(':');
            if (colon != std::string_view::npos) {
                if (!copy_field(info->port, kind.substr(colon + 1)))
                    return false;
                kind = kind.substr(0, colon);
            }
            info->login_daemon = equal_nocase(kind, "VORN") ? 1 : 0;
            spec.remove_prefix(bang + 1);
        }
        if (!copy_field(info->root, spec))
            return false;
        // The password is the third field of a three-field line and the fourth otherwise.
        std::string_view password = fields[count == 3 ? 2 : 3];
        // Passwords are kept encoded, as the file holds them.
        if (password.size() > ENCODED_PASSWD_LENGTH || !copy_field(info->passwd, password))
            return false;
        if (count == 4) {
            std::string domain(fields[2]);
            if (domain.find('\\') == std::string::npos)
                domain += std::string("\\") + user;
            if (!copy_field(info->domain_user, domain))
                return false;
        } else if (count == 6) {
            if (!copy_field(info->user, fields[2]))
                return false;
            // The two yes/no options are read only when the line names a user other than the
            // current one; otherwise they stay 0.
            if (fields[2] != user) {
                info->option1 = equal_nocase(fields[4], "yes") ? 1 : 0;
                info->option2 = equal_nocase(fields[5], "yes") ? 1 : 0;
            }
        }
        // The first usable matching line decides, and later lines are not read.
        result = 0;
        return false;
    });
    // result 1 means no matching line and -1 a malformed one. Only the malformed case also sets
    // unreachable.
    if (result != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "Host '%s' not listed (or error in format line) in %s file.",
                 host, path);
        if (result < 0)
            nw_seterror(IPC_ERR_UNREACHABLE);
        return -1;
    }
    return 0;
}

// ---- Connection records -------------------------------------------------------------

IpcConnection *creat_ipc_connect(int32_t flags, int buffer_size, StreamReadFn read, StreamWriteFn write,
                                 StreamCloseFn close, StreamSeekFn seek)
{
    // Registers ipc_fileno with the stream layer on every creation.
    stream_set_ipc_fileno(ipc_fileno);
    auto *c = static_cast<IpcConnection *>(mal_new_entry(&connection_pool));
    if (c == nullptr)
        return nullptr;
    // Both descriptors start at -1 for the transport to fill. fd_clean and ipc_fileno treat -1 as
    // none.
    c->read_fd = c->write_fd = -1;
    c->answer_stall_ms = 0;
    c->answer_state = IPC_ANSWER_NONE;
    if (flags & IPC_SERVER) {
        IpcConnection **link = &sServerList;
        while (*link)
            link = &(*link)->next;
        *link = c;
    } else if (flags & IPC_CLIENT) {
        c->next = sClientList;
        sClientList = c;
    }
    c->flags = flags;
    c->own_pid = int32_t(getpid());
    c->transport_close = close;
    int kind = S_IPC | ((flags & IPC_SOCKET) ? S_SOCKET : 0) | ((flags & IPC_PIPE) ? S_PIPE : 0);
    auto handle = reinterpret_cast<intptr_t>(c);
    // Both streams share the record as handle and the same read, write and seek functions. Only
    // their close functions differ.
    c->read_stream = screate_remote(handle, "r+", kind, buffer_size, read, write, seek,
                                    close_read_stream, nullptr);
    if (c->read_stream)
        c->write_stream = screate_remote(handle, "r+", kind, buffer_size, read, write, seek,
                                         close_write_stream, nullptr);
    // If either stream is missing, the record is unlinked and returned to the pool, with errno
    // from the failure restored after the cleanup.
    if (c->write_stream == nullptr) {
        int error = errno;
        if (c->read_stream)
            sclose(c->read_stream);
        unlink_connection(c);
        mal_free_entry(&connection_pool, c);
        errno = error;
        return nullptr;
    }
    return c;
}

int detach_ipc_connect(IpcConnection *c, void (*clean)(IpcConnection *))
{
    if (c == nullptr)
        return 0;
    // The first call, from closing one stream, only marks the record. The second call detaches it.
    // Both return 0.
    if (!(c->flags & IPC_CLOSING)) {
        c->flags |= IPC_CLOSING;
        return 0;
    }
    // A record already off its list is left alone, so any further call does nothing.
    if (!unlink_connection(c))
        return 0;
    if (clean)
        clean(c);
    if (c->peer_host)
        mal_free(c->peer_host);
    c->peer_host = nullptr;
    // Only the server this connection started is waited for: another
    // driver's exit must stay for its own connection to collect.
    if ((c->flags & IPC_LOCAL) && (c->flags & IPC_CLIENT) && c->child_pid > 0) {
        int error = errno;
        // Retries on EINTR and keeps the caller's errno.
        while (waitpid(c->child_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = error;
    }
    mal_free_entry(&connection_pool, c);
    return 0;
}

int detach_on_io_error(IpcConnection *c)
{
    // Closing the streams below may flush and fail again; that second
    // failure just fails.
    if (in_failure)
        return -1;
    // on_termination runs first, with the read stream and its argument, before anything is closed.
    in_failure = true;
    if (c->on_termination)
        c->on_termination(c->read_stream, c->termination_arg);
    // A server closes its streams and exits with 0. A client exits with 1 without closing them.
    // Neither branch returns.
    if (c->flags & IPC_SERVER) {
        close_streams(c);
        al_run_emergency();
        exit(0);
    }
    if (c->flags & IPC_CLIENT) {
        al_run_emergency();
        exit(1);
    }
    // Only a record that is neither server nor client gets here, and the guard is reset for it.
    in_failure = false;
    return 0;
}

// ---- Control -----------------------------------------------------------------------------

IpcConnection *ipc_connection(Stream *stream)
{
    // Only streams flagged S_IPC carry a record as their handle.
    if (stream == nullptr || !(stream->flags & S_IPC) || stream->handle == 0)
        return nullptr;
    return reinterpret_cast<IpcConnection *>(stream->handle);
}

// Returns -1 only for a stream without a record or a failed remote root lookup. Unknown commands
// are ignored and give 0.
int ipc_control(Stream *stream, int command, void *argument)
{
    IpcConnection *c = ipc_connection(stream);
    if (c == nullptr)
        return -1;
    switch (command) {
    case IPC_CTL_SET_TERMINATION:
        c->on_termination = reinterpret_cast<IpcTerminationFn>(argument);
        break;
    case IPC_CTL_GET_PEER_HOST: {
        auto *out = static_cast<char *>(argument);
        // argument must hold 128 bytes. A peer on this host gives an empty string.
        std::snprintf(out, 128, "%s", c->peer_host ? c->peer_host : "");
        if (std::strcmp(out, own_hostname) == 0)
            out[0] = '\0';
        break;
    }
    case IPC_CTL_SET_USER_DATA:
        c->user_data = argument;
        break;
    case IPC_CTL_GET_USER_DATA:
        *static_cast<void **>(argument) = c->user_data;
        break;
    case IPC_CTL_SET_OWN_HOST: {
        const char *name = argument ? static_cast<const char *>(argument) : "";
        // Keeps at most 127 bytes, then cuts at the first dot: "a.b.c" becomes "a".
        size_t length = strnlen(name, sizeof own_hostname - 1);
        std::memcpy(own_hostname, name, length);
        own_hostname[length] = '\0';
        if (char *dot = std::strchr(own_hostname, '.'))
            *dot = '\0';
        break;
    }
    case IPC_CTL_GET_REMOTE_ROOT: {
        auto *text = static_cast<char *>(argument);
        // The host is copied out first because the same buffer receives the root, so it must be
        // large enough for it.
        std::string host(text);
        IpcRemoteInfo info;
        if (ipc_remote_info(&info, host.c_str()) != 0)
            return -1;
        std::memcpy(text, info.root, std::strlen(info.root) + 1);
        break;
    }
    default:
        break;
    }
    return 0;
}

// Like IPC_CTL_SET_TERMINATION, but also sets the argument the handler receives.
int IpcSetOnTermination(Stream *stream, IpcTerminationFn handler, int32_t argument)
{
    IpcConnection *c = ipc_connection(stream);
    if (c == nullptr)
        return -1;
    c->on_termination = handler;
    c->termination_arg = argument;
    return 0;
}

int ipc_client_pid(Stream *stream)
{
    IpcConnection *c = ipc_connection(stream);
    return c ? c->peer_pid : -1;
}

int ipc_fileno(intptr_t handle)
{
    auto *c = reinterpret_cast<IpcConnection *>(handle);
    // Only pipe and socket records have a descriptor, and read_fd may still be -1.
    if (c == nullptr || !(c->flags & (IPC_SOCKET | IPC_PIPE)))
        return -1;
    return c->read_fd;
}

void nw_seterror(int code) { con_error = code; }
int nw_geterror() { return con_error; }
const char *get_hostname() { return own_hostname; }

// ---- Server side ------------------------------------------------------------------------

int is_server() { return _is_server; }
void disable_disassociate() { disassociate_process = 0; }

int init_server(int argc, char **argv, void *, Stream **out)
{
    _is_server = 1;
    if (getppid() != 1) {
        // Started by a client: job control and the client's terminal must
        // not stop or end the server.
        std::signal(SIGTTOU, SIG_IGN);
        std::signal(SIGTTIN, SIG_IGN);
        std::signal(SIGTSTP, SIG_IGN);
        // setsid is skipped for a process group leader, for which it would fail.
        if (disassociate_process && getpgrp() != getpid())
            setsid();
        std::signal(SIGHUP, SIG_IGN);
    }
    // With mask 0, files get exactly the modes their creators ask for.
    umask(0);
    errno = 0;
    get_vse();
    int32_t flags = 0;
    // argv[2] carries the flags in decimal. Whatever it held, the client bit is cleared and the
    // server bit set.
    if (argc > 2 && argv[2] != nullptr)
        flags = int32_t(std::strtol(argv[2], nullptr, 10));
    flags = (flags & ~IPC_CLIENT) | IPC_SERVER;
    const char *self = argc > 0 && argv[0] ? argv[0] : "server";
    if ((flags & IPC_TRANSPORT) == IPC_PIPE)
        return p_main(argc, argv, &flags, out);
    // Only pipe connections are served; any other protocol is refused.
    log_mesg(__FILE_NAME__, __LINE__, "ipc", 0, "%s: Protocol -%o- not supported", self, unsigned(flags));
    return -1;
}

void server_exit()
{
    while (IpcConnection *c = sServerList) {
        // Each server record's handler runs once, before its streams close.
        if (c->on_termination)
            c->on_termination(c->read_stream, c->termination_arg);
        close_streams(c);
        // A record whose streams were closed elsewhere is gone by now; one
        // that is not must still leave the list.
        if (sServerList == c)
            sServerList = c->next;
    }
    al_run_emergency();
    exit(0);
}

void check_clients()
{
    // Only the first server record's streams are closed before the exit.
    if (sServerList)
        close_streams(sServerList);
    al_run_emergency();
    exit(0);
}

void detach_client(IpcConnection *c)
{
    // Closes one client's streams and then ends the process. The call never returns.
    if (c)
        close_streams(c);
    al_run_emergency();
    exit(0);
}
