// The IPC layer: starting or reaching a server process (a database driver, a
// file server) and talking to it through a pair of buffered streams, one to
// read from and one to write to. A server is named in lib/ipc_info (local
// servers) or by "host!name" / ":user:passwd root@host!name" (remote ones);
// attach_process starts it and hands out the streams (servers reached over
// a pipe; a socket or remote server is refused as an unsupported protocol).
// Both streams belong to the connection record: closing the first only
// marks it, closing the second frees the record, closes the descriptors and
// reaps a locally started server. Losing the peer ends the process (after the connection's
// termination handler), so a client never goes on with a dead server.
//
// Server programs built on this layer pick up the connection their client
// prepared with init_server.
#pragma once

#include <cstdint>

#include "al_strm.h"

// Connection flags; the same bits travel in IpcServerInfo and, in decimal,
// as argument 2 of a started server.
inline constexpr int32_t IPC_CLIENT = 0x1;    // client side, in the client list
inline constexpr int32_t IPC_SERVER = 0x2;    // server side, in the server list
inline constexpr int32_t IPC_SOCKET = 0x20;   // socket transport
inline constexpr int32_t IPC_PIPE = 0x40;     // pipe transport
inline constexpr int32_t IPC_CLOSING = 0x80;  // one of the two streams is closed
inline constexpr int32_t IPC_LOCAL = 0x100;   // started here from lib/ipc_info
inline constexpr int32_t IPC_REMOTE = 0x200;  // started on another host
inline constexpr int32_t IPC_TRANSPORT = 0x60;  // the transport bits

// Commands of ipc_control.
inline constexpr int IPC_CTL_SET_TERMINATION = 1;    // argument: IpcTerminationFn (nullptr removes)
inline constexpr int IPC_CTL_GET_PEER_HOST = 16;     // argument: char[128] receiving the peer host
inline constexpr int IPC_CTL_SET_USER_DATA = 32;     // argument: the user data
inline constexpr int IPC_CTL_GET_USER_DATA = 64;     // argument: void ** receiving it
inline constexpr int IPC_CTL_SET_OWN_HOST = 128;     // argument: this host's name
inline constexpr int IPC_CTL_GET_REMOTE_ROOT = 256;  // argument: char[256], host in, root out

// Connection error codes (nw_geterror).
inline constexpr int IPC_ERR_UNREACHABLE = 1;    // cannot be reached or started
inline constexpr int IPC_ERR_LOGIN_REFUSED = 2;  // login daemon refused the login
inline constexpr int IPC_ERR_LOGIN = 3;          // other login daemon failure
inline constexpr int IPC_ERR_HANDSHAKE = 4;      // handshake with boot program or server failed

// Called with the connection's read stream and the termination argument
// when I/O on the connection fails; the process ends after it unless the
// handler leaves by other means.
using IpcTerminationFn = void (*)(Stream *read_stream, int32_t argument);

struct IpcConnection {
    IpcConnection *next;            // link in the client or the server list
    int32_t flags;
    int32_t own_pid;                // the process that created the record
    int32_t peer_pid;               // server side: the client's pid; 0 on the client side
    Stream *read_stream;
    Stream *write_stream;
    int32_t read_fd;                // descriptor fd_read reads
    int32_t write_fd;               // descriptor fd_write writes (= read_fd for sockets)
    IpcTerminationFn on_termination;
    int32_t termination_arg;
    char *peer_host;                // remote connections only; freed with the record
    void *user_data;
    int32_t child_pid;              // locally started server, reaped by the second close
    StreamCloseFn transport_close;  // the transport's close, run by both streams' closes
    int32_t answer_stall_ms;        // how long an answer that has begun may pause (0: no limit)
    int32_t answer_state;           // IPC_ANSWER_*: what fd_read is reading
};

inline constexpr int32_t IPC_ANSWER_NONE = 0;
inline constexpr int32_t IPC_ANSWER_EXPECTED = 1;  // a request went out, nothing of its answer came yet
inline constexpr int32_t IPC_ANSWER_BEGUN = 2;     // the first bytes of the answer have come

// How to reach one named server; lives only during attach_process.
struct IpcServerInfo {
    int32_t flags;
    char name[128];
    char path[128];     // executable; empty for remote servers
    char host[128];     // empty for local servers
    char user[257];     // remote user; empty unless the name carries one
    char passwd[33];    // password of the remote user
    char root[256];     // remote product root (only with a user)
};

// One line of the user's remote info file.
struct IpcRemoteInfo {
    char host[128];         // host tag
    char root[256];         // remote product root
    char passwd[33];
    char user[257];         // remote user, preset to the local user name
    char domain_user[258];  // "domain\user" of the four-field form
    int32_t option1;        // 0 or 1
    int32_t option2;
    char port[12];          // login daemon port text, "" when not given
    int32_t login_daemon;   // 1: log in through the login daemon, not rexec
};

// ---- Client side (ipc_glob) --------------------------------------------------

// Starts or reaches the server name; out[0] gets the read stream, out[1]
// the write stream. argc/argv are extra arguments for the server. 0 or -1
// (logged; nw_geterror tells more where it applies).
int attach_process(const char *name, Stream **out, int argc, char **argv);
int get_server_info(const char *name, IpcServerInfo *info);  // 0 or -1
int ipc_remote_info(IpcRemoteInfo *info, const char *host);  // 0 or -1

// A new connection with its two "r+" streams (buffer_size -1: 4096).
IpcConnection *creat_ipc_connect(int32_t flags, int buffer_size, StreamReadFn read,
                                 StreamWriteFn write, StreamCloseFn close, StreamSeekFn seek);
// The close function of both streams: the first call marks the connection,
// the second frees it after clean(connection). Always 0.
int detach_ipc_connect(IpcConnection *connection, void (*clean)(IpcConnection *));
// Reaction to a failed read or write: the termination handler, then the end
// of the process (status 1 for a client, 0 for a server after closing its
// streams). Returns 0 only for a connection that is neither.
int detach_on_io_error(IpcConnection *connection);

// 0; -1 when the stream is absent, no IPC stream, or has no connection.
int ipc_control(Stream *stream, int command, void *argument);
int IpcSetOnTermination(Stream *stream, IpcTerminationFn handler, int32_t argument);
int ipc_client_pid(Stream *stream);  // the peer pid, or -1
// Read descriptor of a socket or pipe connection (handle of its streams), else -1.
int ipc_fileno(intptr_t connection);
IpcConnection *ipc_connection(Stream *stream);  // nullptr for other streams

// The answer to a request, from ipc_answer_begin to ipc_answer_end: a peer
// may take as long as it likes to begin it, but once its first bytes have
// come, fd_read waits at most stall_ms (0: no limit) for each further piece;
// a peer that stops in the middle of its answer has written no whole answer
// and is a lost peer (the connection's failure procedure runs). -1 for a
// stream that is no IPC connection, else 0.
int ipc_answer_begin(Stream *read_stream, int32_t stall_ms);
void ipc_answer_end(Stream *read_stream);
// Whether the peer sent bytes that no request asked for: bytes left in the
// read stream's buffer or waiting on its descriptor. 1 or 0; -1 for a
// stream that is no IPC connection.
int ipc_unread_input(Stream *read_stream);

void nw_seterror(int code);
int nw_geterror();
const char *get_hostname();

// ---- Server side (ipc_glob) --------------------------------------------------

int is_server();
void disable_disassociate();
// Picks up the connection from the arguments the client gave; out[0] read
// stream, out[1] write stream. 0, or -1 for an unusable protocol.
int init_server(int argc, char **argv, void *ignored, Stream **out);
[[noreturn]] void server_exit();
[[noreturn]] void check_clients();
[[noreturn]] void detach_client(IpcConnection *connection);

// ---- Pipe transport (ipc_pipe) --------------------------------------------------

int p_attach(IpcServerInfo *info, Stream **out, void *ignored, int argc, char **argv);
int p_main(int argc, char **argv, int32_t *flags, Stream **out);

// ---- Descriptor I/O (ipc_fdio): the handle is the IpcConnection ------------------

void ipc_get_fd_functions(StreamReadFn *read, StreamWriteFn *write, StreamCloseFn *close);
int32_t fd_read(intptr_t connection, void *buffer, int32_t count);
int32_t fd_write(intptr_t connection, const void *buffer, int32_t count);
int fd_close(intptr_t connection);
void fd_clean(IpcConnection *connection);
