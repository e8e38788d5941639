// The client's side of the conversation with its database drivers: the
// exchange cycle over a server's stream pair, attaching and detaching
// drivers (started through the IPC layer, or by hand in manual mode) and
// sessions, the requests of sessions, servers, transactions and reads by
// key, sending dictionary definitions a driver asks for, the SQL entry
// points, gati stamps, detail errors, the host ids of drivers and the
// traces of VDB_DEBUG. Every exchange is timed in the checkpoint log when
// that log is on.
//
// A broken stream never comes back to a caller: the server-death handler
// runs and the process ends with status 1.
#include "dbc_commu.h"
#include "dbc_print.h"
#include "rds.h"
#include "al_byteorder.h"

#include "al_chkpnt.h"
#include "al_env.h"
#include "al_fpath.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc.h"
#include "dd.h"
#include "ipc.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives each request through the one shared commu record: a caller calls prepare, fills the
// fields its type uses, and client_commu or commu_exchange sends the request through the type's
// send function, flushes, reads the answer through the matching get function, and leaves the
// driver's result in vdb_errno. Attaching a server opens its stream pair, sends system codes 5 and
// 6, then ATT_SERVER, and ATT_SERVER2 when the driver's level has bit 0x20; session, row and SQL
// requests then name the driver's own session id. Since commu is shared, each request is filled
// and exchanged before the next prepare. death_handler is what a broken or terminated stream runs.
ServerDeathHandler death_handler = server_death;
// The server vdb_attach_server is attaching, before it is in the client state.
const DbcServer *attaching = nullptr;

// A driver that keeps answering "dictionary missing" after this many
// rounds of sending what it asked for is not going to be satisfied.
constexpr int MAX_DD_ROUNDS = 64;

// The protocol level sent to the driver in system code 5; the lower one is used when
// vdb_init_commu found the 61b mode.
constexpr int PROTOCOL_LEVEL_61B = 144;
constexpr int PROTOCOL_LEVEL_61C = 156;

bool tracing()
{
    // Every trace in this file depends on this one bit of VDB_DEBUG; each trace goes to stderr.
    return (VDB_DEBUG & VDB_DEBUG_MESSAGE) != 0;
}

// Servers are named in traces by their number in the client state.
unsigned server_tag(const DbcServer *server)
{
    return server ? unsigned(server->server_id) : 0u;
}

const char *server_name(const DbcServer *server)
{
    // Any missing link in the chain gives the empty name, so traces and messages can take a
    // half-built server or a null one.
    return server && server->server_def && server->server_def->name ? server->server_def->name : "";
}

// How long a driver may pause in the middle of an answer it has begun:
// VDB_ANSWER_TIMEOUT seconds (0: no limit), read once; 60 by default. A
// driver writes each answer whole, so a pause this long means a malformed
// answer that the client is reading past its end.
int32_t answer_stall_ms()
{
    constexpr int32_t DEFAULT_SECONDS = 60;
    // The environment is read on the first call only, so later changes to VDB_ANSWER_TIMEOUT do
    // not apply. For example "90" gives 90000 ms, while "abc" (strtol stops at once), "-5" and
    // "100000" all fall back to 60000. The 86400 cap keeps seconds*1000 within int32.
    static const int32_t ms = [] {
        const char *text = std::getenv("VDB_ANSWER_TIMEOUT");
        char *end = nullptr;
        long seconds = text && *text ? std::strtol(text, &end, 10) : DEFAULT_SECONDS;
        if (text && *text && (*end != '\0' || seconds < 0 || seconds > 86400))
            seconds = DEFAULT_SECONDS;
        return int32_t(seconds * 1000);
    }();
    return ms;
}

[[noreturn]] void connection_broken(Stream *read_stream)
{
    // The IPC connection, when there is one, is detached before the handler runs. exit(1) follows
    // in case the handler returns, which is what lets this function be noreturn.
    if (IpcConnection *c = read_stream ? ipc_connection(read_stream) : nullptr)
        detach_on_io_error(c);
    // Not an IPC connection (manual mode): the handler is called here.
    death_handler(read_stream, 0);
    std::exit(1);
}

// Manual mode: a named pipe in the temporary directory that only this user
// can use. An existing name is taken only when it is such a pipe already.
int make_private_fifo(const char *path)
{
    // Mode 0600 keeps a new pipe to its owner. On EEXIST, lstat rather than stat is used, so a
    // symlink at the name is not followed and fails the FIFO test. A foreign owner, or a group or
    // other write bit, gives -1 with errno EPERM.
    if (mkfifo(path, 0600) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    struct stat st {};
    if (lstat(path, &st) != 0)
        return -1;
    if (!S_ISFIFO(st.st_mode) || st.st_uid != getuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int attach_manual(DbcServer *server)
{
    // Both names are fixed below the temporary directory, so only one manual driver at a time can
    // use them; without a directory setting, /tmp is used.
    const char *tmp = get_vse_tmp();
    std::string to_client = std::string(tmp ? tmp : "/tmp") + "/dbs.to.client";
    std::string to_dbs = std::string(tmp ? tmp : "/tmp") + "/client.to.dbs";
    for (const std::string &path : {to_client, to_dbs})
        if (make_private_fifo(path.c_str()) != 0) {
            std::fprintf(stderr, "Can't create stream %s (error %d)\n", path.c_str(), errno);
            return -1;
        }
    std::fprintf(stderr, "Start database server '%s' manually\n", server_name(server));
    // The driver opens "dbs.to.client" first: each open waits for the other
    // side, so the order must mirror the driver's.
    int rfd = open(to_client.c_str(), O_RDONLY | O_CLOEXEC);
    Stream *rd = rfd >= 0 ? sdopen(rfd, "r") : nullptr;
    if (!rd) {
        std::fprintf(stderr, "Can't open stream %s error %d\n", to_client.c_str(), errno);
        if (rfd >= 0)
            close(rfd);
        return -1;
    }
    int wfd = open(to_dbs.c_str(), O_WRONLY | O_CLOEXEC);
    Stream *wr = wfd >= 0 ? sdopen(wfd, "w") : nullptr;
    if (!wr) {
        std::fprintf(stderr, "Can't open stream %s error %d\n", to_dbs.c_str(), errno);
        if (wfd >= 0)
            close(wfd);
        sclose(rd);
        return -1;
    }
    // The names are unlinked once both ends are open. The open descriptors keep the pipes usable,
    // and a later manual attach creates them afresh.
    unlink(to_client.c_str());
    unlink(to_dbs.c_str());
    server->rd = rd;
    server->wr = wr;
    // No IPC connection stands behind a manual pair, so none is recorded.
    server->connection = nullptr;
    return 0;
}

// Sets only the request type, which indexes the send and get tables in commu_exchange, and clears
// the result. Every other commu field keeps what the previous request left, so each caller sets
// all the fields its type sends.
void prepare(int type)
{
    commu.type = uint8_t(type);
    commu.result = 0;
}

// EXE_SYSTEM with its traces; the answer text, when there is one, replaces
// the caller's.
int exec_system(DbcServer *server, int code, const void **msg, int *msglen)
{
    // When the driver's answer is empty, *msg and *msglen stay as the caller sent them.
    prepare(EXE_SYSTEM);
    commu.code = code;
    commu.msg = *msg;
    commu.msglen = *msglen;
    if (tracing())
        std::fprintf(stderr, "-> EXE_SYSTEM on server %x code %d msglen %d (%.*s)\n", server_tag(server),
                     code, *msglen, *msglen, static_cast<const char *>(*msg ? *msg : ""));
    if (client_commu(server) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- EXE_SYSTEM error %d\n", vdb_errno);
        return -1;
    }
    if (commu.answer_len != 0) {
        *msg = commu.answer;
        *msglen = commu.answer_len;
    }
    if (tracing())
        std::fprintf(stderr, "<- EXE_SYSTEM answer len %d (%.*s)\n", commu.answer_len, commu.answer_len,
                     static_cast<const char *>(commu.answer));
    return 0;
}

int init_vdb_server(DbcServer *server)
{
    // System code 5 carries the protocol level as four big-endian bytes; for 156 they are 00 00 00
    // 9c.
    int level = commu_psmode_61b ? PROTOCOL_LEVEL_61B : PROTOCOL_LEVEL_61C;
    uint8_t level_bytes[4];
    be_put32(level_bytes, uint32_t(level));
    const void *msg = level_bytes;
    int msglen = 4;
    if (exec_system(server, 5, &msg, &msglen) != 0)
        return -1;

    // The code 6 text is one length byte, then the server name cut to 255 characters so its length
    // fits that byte, then the definition's args with no separator, all clipped to
    // COMMU_SHORT_MAX. A name "fin" with args "-x" gives the byte 3 followed by "fin-x", six bytes
    // in all.
    std::string name = server_name(server);
    name.resize(std::min<size_t>(name.size(), 255));
    std::string text(1, char(name.size()));
    text += name;
    if (server->server_def && server->server_def->args)
        text += server->server_def->args;
    msg = text.data();
    msglen = int(std::min<size_t>(text.size(), size_t(COMMU_SHORT_MAX)));
    // Only traced: older drivers do not know code 6.
    exec_system(server, 6, &msg, &msglen);
    return 0;
}

// Lets a failed attach step undo the connection while the caller still sees that step's error, not
// what the DET_SERVER exchange leaves in vdb_errno.
void detach_keeping_errno(DbcServer *server)
{
    int saved = vdb_errno;
    vdb_detach_server(server);
    vdb_errno = saved;
}

// The company mapping of a table as DD_INFO_TABLE sends it.
void mapping_words(const DdTable *table, std::vector<int16_t> &words)
{
    // Each entry becomes its physical number, its count and then count logical numbers: physical 5
    // with logicals 1 and 2 gives 5, 2, 1, 2. A failed lookup leaves the vector empty, and
    // send_ddinfo sends it as it is.
    words.clear();
    // The list is built and freed through these same allocators, so malloc and free stay paired.
    CompnrMapAllocators allocators{[](long size) { return std::malloc(size_t(size)); }, std::free};
    CompnrMapEntry *list = nullptr;
    if (get_mapping_list(table->name, &list, &allocators) != 0)
        return;
    for (const CompnrMapEntry *e = list; e; e = e->next) {
        words.push_back(e->physical);
        words.push_back(e->count);
        for (int i = 0; i < e->count; ++i)
            words.push_back(e->logical[i]);
    }
    free_mapping_list(list, &allocators);
}

// Gives mode 3 for a table of the alternative dictionary and 1 otherwise. vdb_send_dd_to_server
// picks the same pair from a name's first letter.
int dictionary_mode_of(const DdTable *table)
{
    return (table->mode & DD_MODE_NEW) ? 3 : 1;
}

// Sends one table definition on the session's server, under the given company and dictionary mode,
// together with the references flag and the company mapping. A failed exchange is also logged by
// table name, and vdb_errno keeps the exchange's error.
int send_ddinfo(DbcSession *session, const DdTable *table, int compnr, int dd_mode)
{
    DbcServer *server = session->server;
    if (tracing())
        std::fprintf(stderr, "-> DD_INFO_TABLE: send DD of %s compnr %03d to server %x level %#o\n",
                     table->name, compnr, server_tag(server), unsigned(server->level));
    prepare(DD_INFO_TABLE);
    commu.session_id = session->driver_session_id;
    commu.compnr = int16_t(compnr);
    commu.dd_table = table;
    commu.dd_mode = dd_mode;
    commu.refs_enabled = !vdb_info.references_disabled;
    mapping_words(table, commu.mapping);
    if (client_commu(server) != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "Sending DD", 0, "Sending DD '%s' failed\n", table->name);
        return -1;
    }
    return 0;
}

// The checkpoint tag of every exchange, built once for the process.
const char *chkpnt_tag()
{
    // The pid is read once, at the first exchange, giving for example db.4242 for process 4242.
    static const std::string tag = "db." + std::to_string(getpid());
    return tag.c_str();
}

// Traces name objects by their address.
unsigned ptr_tag(const void *p)
{
    // Where pointers are wider than unsigned, only the low bits remain after the cast.
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

// Writes two lowercase hex digits per byte with no separators, so a 3-byte key prints as 6
// characters.
void trace_bytes(const unsigned char *bytes, int length)
{
    for (int i = 0; i < length; ++i)
        std::fprintf(stderr, "%02x", bytes[i]);
}

// The key of a read: its columns' values, which lie one after another in
// the key; without a column list the bytes as they are.
void trace_key(const unsigned char *key, int key_len, DdColumn *const *columns)
{
    // A list whose first entry is null counts as no list, and the key is printed as hex.
    if (columns != nullptr && columns[0] != nullptr) {
        print_row_from_column(columns, key, "Send row :");
        return;
    }
    std::fprintf(stderr, "Send row : ");
    trace_bytes(key, key_len);
    std::fputc('\n', stderr);
}

}  // namespace

// ---- The exchange ----------------------------------------------------------------

void server_death(Stream *stream, int32_t)
{
    // The stream decides which driver was lost. The server being attached is checked first, since
    // it is not yet in vdb_info.servers; then each listed server is checked by either of its
    // streams. The pid comes from the server when the driver reported one, else from the IPC
    // child, else 0. The second argument is not used.
    log_mesg(__FILE_NAME__, __LINE__, "server_death", 0, "Detected server disconnection");
    // The log keeps the details; the user running the program learns on
    // its own output which driver went, and where to look.
    const DbcServer *server = attaching != nullptr && stream != nullptr &&
                                      (attaching->rd == stream || attaching->wr == stream)
                                  ? attaching
                                  : nullptr;
    for (const DbcServer *s = vdb_info.servers; s != nullptr && server == nullptr; s = s->next)
        if (stream != nullptr && (s->rd == stream || s->wr == stream))
            server = s;
    const IpcConnection *c = stream != nullptr ? ipc_connection(stream) : nullptr;
    int pid = server != nullptr && server->pid > 0 ? int(server->pid) : c != nullptr ? int(c->child_pid) : 0;
    std::fprintf(stderr, "%s: lost the database driver of server '%s' (process %d); see the log %s\n",
                 log_get_progname(), server != nullptr ? server_name(server) : "?", pid, log_get_path());
    std::exit(1);
}

// A null handler restores server_death. Streams attached earlier keep the handler that was current
// at their attach, because it is passed to IpcSetOnTermination then. connection_broken reads the
// variable at each break.
void vdb_set_server_death_handler(ServerDeathHandler handler)
{
    death_handler = handler ? handler : server_death;
}

// Runs one request/answer round for the request already in commu. A type outside the tables or a
// missing stream gives E_VDB_ILLEGAL_STATE before anything is written. A step reporting
// COMMU_BROKEN, or a failed flush, never returns. Other failures return -1 without copying a
// result. Only after a full answer does vdb_errno take the driver's result, so 0 means the driver
// accepted the request.
int commu_exchange(Stream *read_stream, Stream *write_stream)
{
    int type = commu.type;
    if (type >= COMMU_TYPES || !read_stream || !write_stream) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    // A driver sends nothing but answers: bytes waiting before a request
    // mean that an earlier answer was longer than its reader took, and every
    // answer from here on would be read out of step.
    if (ipc_unread_input(read_stream) == 1) {
        log_mesg(__FILE_NAME__, __LINE__, "server_death", 0,
                 "The driver sent bytes that no request asked for: its answers are out of step");
        connection_broken(read_stream);
    }
    // The send function writes into the stream; sflush must follow so the driver has the whole
    // request before the client waits for its answer.
    int r = client_send_commu_funcs[type](write_stream);
    if (r == COMMU_BROKEN)
        connection_broken(read_stream);
    if (r != 0)
        return -1;
    if (sflush(write_stream) != 0)
        connection_broken(read_stream);
    // Timing starts after the flush, so the logged time covers the driver's work and the reading
    // of the answer, not the sending.
    ChkpntRecord timer{};
    ChkpntStart(&timer);
    ipc_answer_begin(read_stream, answer_stall_ms());
    r = client_get_commu_funcs[type](read_stream);
    ipc_answer_end(read_stream);
    if (r == COMMU_BROKEN)
        connection_broken(read_stream);
    // A failed answer closes its timer too, so that later lines keep their
    // nesting level.
    ChkpntStop(&timer, chkpnt_tag(), "DBC request type %2d: retval = %d", type, commu.result);
    if (r != 0)
        return -1;
    vdb_errno = commu.result;
    return commu.result == 0 ? 0 : -1;
}

// The usual entry for an exchange. A null server is an illegal state, not a broken stream, so it
// returns -1 instead of ending the process.
int client_commu(DbcServer *server)
{
    if (!server) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    return commu_exchange(server->rd, server->wr);
}

void vdb_init_commu()
{
    // init_vdb_server picks the protocol level from this flag, so this belongs before the first
    // server attach.
    commu_psmode_61b = is_psmode_61b() ? 1 : 0;
}

// ---- Servers --------------------------------------------------------------------------

int vdb_attach_server(DbcServer *server)
{
    // Clearing vdb_errno first lets a failed attach_process be recognised: if it set no error of
    // its own, E_VDB_NO_SERVER is used. A null server returns -1 with vdb_errno still 0.
    vdb_errno = 0;
    if (!server)
        return -1;
    // Until the server joins the client state, the death handler learns
    // from here which driver it lost.
    struct Attaching {
        // The guard clears the marker on every return, including failures, so a later death is not
        // blamed on this server through the marker.
        explicit Attaching(const DbcServer *s) { attaching = s; }
        ~Attaching() { attaching = nullptr; }
    } marked(server);
    // Any value of DB_MANUAL, even an empty one, selects the named pipes instead of starting the
    // driver through IPC.
    if (std::getenv("DB_MANUAL")) {
        if (attach_manual(server) != 0)
            return -1;
    } else {
        Stream *io[2] = {nullptr, nullptr};
        if (attach_process(server_name(server), io, 0, nullptr) != 0) {
            if (tracing())
                std::fprintf(stderr, "Client %s failed to connect %d\n", server_name(server), errno);
            if (vdb_errno == 0)
                vdb_errno = E_VDB_NO_SERVER;
            return -1;
        }
        // attach_process gives the read stream first and the write stream second. Both get the
        // death handler, so a termination seen on either stream runs it.
        server->rd = io[0];
        server->wr = io[1];
        server->connection = ipc_connection(io[0]);
        IpcSetOnTermination(io[0], death_handler, 0);
        IpcSetOnTermination(io[1], death_handler, 0);
    }

    // From here on both streams exist, so each failure detaches before returning.
    if (init_vdb_server(server) != 0) {
        detach_keeping_errno(server);
        return -1;
    }

    prepare(ATT_SERVER);
    // Only the low byte of the definition's type goes to the driver; a server without a definition
    // sends type 0.
    commu.driver_type = uint8_t(server->server_def ? server->server_def->type & 0xff : 0);
    commu.fformat = 2;
    // snprintf cuts a long logon name to the field's size and always ends it with a null.
    std::snprintf(commu.logon_name, sizeof commu.logon_name, "%s", vdb_info.logon_name);
    if (tracing())
        std::fprintf(stderr, "-> ATT_SERVER: name '%s' type %d fformat %d\n", commu.logon_name,
                     commu.driver_type, commu.fformat);
    if (client_commu(server) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- ATT_SERVER failed error %d => do detach\n", vdb_errno);
        detach_keeping_errno(server);
        return -1;
    }
    // An empty peer name maps to host id 0, the local host's id, in vlat_get_hid_host. That covers
    // the case where the control call writes nothing.
    char peer[128] = "";
    ipc_control(server->rd, IPC_CTL_GET_PEER_HOST, peer);
    server->host_id = vlat_get_hid_host(peer);
    // These are the values from the driver's ATT_SERVER answer; vdb_sql_get_server compares
    // session_count with max_sessions to decide whether this server can take another session.
    server->pid = commu.pid;
    server->max_sessions = commu.max_sessions;
    server->level = commu.level;
    server->max_idle_session = commu.idle_limit;
    if (tracing())
        std::fprintf(stderr, "<- ATT_SERVER ok: id %x pid %d sessions %d level %#o\n", server_tag(server),
                     server->pid, server->max_sessions, unsigned(server->level));

    // Bit 0x20 of the driver's level asks for the second attach step; a driver without it is ready
    // after ATT_SERVER.
    if (server->level & 0x20) {
        prepare(ATT_SERVER2);
        commu.store_order = 2;
        commu.sql_protocol = 6;
        if (tracing())
            std::fprintf(stderr, "-> ATT_SERVER2: store_order %d sql_protocol %d\n", commu.store_order,
                         commu.sql_protocol);
        if (client_commu(server) != 0) {
            if (tracing())
                std::fprintf(stderr, "<- ATT_SERVER2 failed error %d => do detach\n", vdb_errno);
            detach_keeping_errno(server);
            return -1;
        }
        if (tracing())
            std::fprintf(stderr, "<- ATT_SERVER2 ok\n");
    }
    if (VDB_DEBUG & VDB_DEBUG_TREE)
        dump_s_tree("attach server", server->server_id);
    return 0;
}

int vdb_detach_server(DbcServer *server)
{
    // Both streams are required, so a server that was detached or never attached gets
    // E_VDB_ILLEGAL_STATE. If the driver refuses DET_SERVER, the streams stay open and set.
    if (!server || !server->rd || !server->wr) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    prepare(DET_SERVER);
    if (tracing())
        std::fprintf(stderr, "-> DET_SERVER %x\n", server_tag(server));
    if (client_commu(server) != 0)
        return -1;
    // The second close frees the connection and waits for the driver.
    sclose(server->wr);
    sclose(server->rd);
    // Clearing the pointers lets the check above refuse a second detach.
    server->wr = nullptr;
    server->rd = nullptr;
    server->connection = nullptr;
    return 0;
}

int vdb_do_exec_server(DbcServer *server, int code, const void **msg, int *msglen)
{
    // The message pointers are checked here because exec_system reads them and may replace them.
    if (!server || !msg || !msglen) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    return exec_system(server, code, msg, msglen);
}

// ---- Sessions ------------------------------------------------------------------------

int vdb_attach_session(DbcSession *session)
{
    // The transaction's name goes with the request, cut by snprintf to the field. The driver
    // answers with its own session id, which every later request for this session carries.
    if (!session || !session->server || !session->transaction) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    DbcServer *server = session->server;
    prepare(ATT_SESSION);
    std::snprintf(commu.trans_name, sizeof commu.trans_name, "%s", session->transaction->name);
    if (tracing())
        std::fprintf(stderr, "-> ATT_SESSION trans_id %d name '%s' on server %x\n", session->transaction->id,
                     commu.trans_name, server_tag(server));
    if (client_commu(server) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- ATT_SESSION on server %x failed, error %d\n", server_tag(server),
                         vdb_errno);
        return -1;
    }
    session->driver_session_id = commu.session_id;
    if (tracing())
        std::fprintf(stderr, "<- ATT_SESSION ok s_id %d on server %x\n", session->driver_session_id,
                     server_tag(server));
    return 0;
}

int vdb_detach_session(DbcSession *session)
{
    if (!session || !session->server) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    DbcServer *server = session->server;
    prepare(DET_SESSION);
    // det_mode is 2 on every session detach. The client's session record is not changed here,
    // whatever the outcome.
    commu.session_id = session->driver_session_id;
    commu.det_mode = 2;
    if (tracing())
        std::fprintf(stderr, "-> DET_SESSION t_id %d s_id %d server %x\n",
                     session->transaction ? session->transaction->id : 0, session->driver_session_id,
                     server_tag(server));
    if (client_commu(server) != 0)
        return -1;
    if (tracing())
        std::fprintf(stderr, "<- DET_SESSION s_id %d ok on server %x\n", session->driver_session_id,
                     server_tag(server));
    return 0;
}

// ---- Cursors -----------------------------------------------------------------------------

int vdb_attach_cursor(DbcCursorPart *part)
{
    // No request goes to a driver here: attaching a cursor part only settles its company number
    // and marks the part attached.
    if (!part || !part->shared) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    const DbcCursor *cursor = part->cursor;
    const char *table = part->tis && part->tis->info && part->tis->info->table ? part->tis->info->table->name : "";
    // Nothing outside 0..999 may reach a driver; -1 stands for the
    // cursor's default.
    int company = part->shared->mapped_compnr;
    // A company of -1 takes the cursor's default: mapped -1 with default 12 gives 12. A default of
    // 1000, or -1 with no cursor, is refused with E_VDB_NO_COMPNR.
    if (company == -1 && cursor != nullptr)
        company = cursor->default_compnr;
    if (company < 0 || company > 999) {
        vdb_errno = E_VDB_NO_COMPNR;
        if (tracing())
            std::fprintf(stderr, "<-> ATT_CURSOR failed, error %d\n", vdb_errno);
        log_mesg(__FILE_NAME__, __LINE__, "Wrong Compnr", 0, "Wrong compnr %d for '%s'.", company, table);
        return -1;
    }
    part->attached = 1;
    return 0;
}

int vdb_detach_cursor(DbcCursorPart *part)
{
    // Detaching is local too and returns 0 in every case, including a null part.
    if (!part)
        return 0;
    // Both row sets of the part's shared dub info, when present, are emptied through rds_reset
    // with 1.
    if (DbcDubInfo *dub = part->shared ? part->shared->dub : nullptr)
        for (Rds *set : {dub->update_set, dub->refcount_set})
            if (set)
                rds_reset(set, 1);
    part->attached = 0;
    return 0;
}

int vdb_do_exec_session(DbcSession *session, int code, const void **msg, int *msglen)
{
    if (!session || !session->server || !msg || !msglen) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    // Works like exec_system, but the request names the driver's session; an empty answer leaves
    // *msg and *msglen as they were sent.
    prepare(EXE_SESSION);
    commu.session_id = session->driver_session_id;
    commu.code = code;
    commu.msg = *msg;
    commu.msglen = *msglen;
    if (tracing())
        std::fprintf(stderr, "-> EXE_SESSION on server %#x s_id %d code %d msglen %d (%.*s)\n",
                     server_tag(session->server), session->driver_session_id, code, *msglen, *msglen,
                     static_cast<const char *>(*msg ? *msg : ""));
    if (client_commu(session->server) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- EXE_SESSION error %d\n", vdb_errno);
        return -1;
    }
    if (commu.answer_len != 0) {
        *msg = commu.answer;
        *msglen = commu.answer_len;
    }
    if (tracing())
        std::fprintf(stderr, "<- EXE_SESSION answer len %d (%.*s)\n", commu.answer_len, commu.answer_len,
                     static_cast<const char *>(commu.answer));
    return 0;
}

int vdb_do_exec_db(DbcSession *session, int action)
{
    if (!session || !session->server) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    prepare(EXE_DB_CNTR);
    commu.session_id = session->driver_session_id;
    commu.action = action;
    if (tracing())
        std::fprintf(stderr, "-> EXE_DB_CNTR on srv %x s_id %d action (%d)%s\n", server_tag(session->server),
                     session->driver_session_id, action & 0xff, vdb_db_action(action & 0xff));
    if (client_commu(session->server) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- EXE_DB_CNTR failed errno %d\n", vdb_errno);
        return -1;
    }
    if (tracing())
        std::fprintf(stderr, "<- EXE_DB_CNTR ok\n");
    return 0;
}

// ---- Missing dictionaries -------------------------------------------------------------

void show_missing_dd(const char *title, int count, const MissingDd *list)
{
    // Names are printed with at most 8 characters, because a list name need not end in a null. Ten
    // entries go on each line: 23 entries give lines of 10, 10 and 3 plus a final newline, while
    // 20 end on the tenth entry and need none.
    std::fprintf(stderr, "%s: Some DD missing: %d:\n", title, count);
    for (int i = 0; i < count; ++i) {
        std::fprintf(stderr, "%.8s%03d ", list[i].name, list[i].compnr);
        if (i % 10 == 9)
            std::fputc('\n', stderr);
    }
    if (count % 10 != 0)
        std::fputc('\n', stderr);
}

int vdb_send_dd_to_server(DbcSession *session, int count, const MissingDd *list, int compnr)
{
    // A count of 0 with a null list is accepted and sends nothing, and so does a negative count.
    if (!session || !session->server || (count > 0 && !list)) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    // Mode 0 means none was chosen yet: nothing to put back then.
    int saved_mode = get_dd_mode();
    // The dictionary mode is process state that ddtable reads. It is set for each entry and put
    // back after each one, whether the entry is sent, skipped or fails.
    auto restore = [saved_mode] {
        if (saved_mode != 0)
            init_dd_mode(saved_mode);
    };
    for (int i = 0; i < count; ++i) {
        // A compnr of 0 or more overrides every entry's own company; -1 keeps each entry's.
        int company = compnr >= 0 ? compnr : list[i].compnr;
        char name[COMMU_NAME_LEN + 1] = {};
        // The zero-filled buffer is one byte longer than the field, so a name using all
        // COMMU_NAME_LEN bytes still ends in a null.
        std::memcpy(name, list[i].name, COMMU_NAME_LEN);
        // A capital first letter names a table of the alternative dictionary.
        int mode = 1;
        // This reverses ddname: "Orders" is looked up as "orders" in mode 3.
        if (std::isupper(static_cast<unsigned char>(name[0]))) {
            name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
            mode = 3;
        }
        init_dd_mode(mode);
        const DdTable *table = ddtable(name);
        if (!table) {
            restore();
            vdb_errno = E_VDB_NO_DD;
            log_mesg(__FILE_NAME__, __LINE__, "NO DD", 0, "Tname '%s' not found\n", name);
            return -1;
        }
        DbcServer *server = session->server;
        // A table that the server's definition does not hold is skipped without error, and the
        // next entry is still handled.
        if (!table_in_driver(name, server->server_def)) {
            if (tracing())
                std::fprintf(stderr, "-- DD_INFO_TABLE: no send DD of %s to server %x level %#o\n", name,
                             server_tag(server), unsigned(server->level));
            restore();
            continue;
        }
        int r = send_ddinfo(session, table, company, mode);
        // The first failed send stops the loop; the entries after it are not sent.
        restore();
        if (r != 0)
            return -1;
    }
    return 0;
}

// Sends one definition on demand, taking the mode from the table itself rather than from the case
// of a name.
int vdb_exec_map_dd(DbcSession *session, const DdTable *table, int compnr)
{
    if (!session || !session->server || !table) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    return send_ddinfo(session, table, compnr, dictionary_mode_of(table));
}

// Runs the request the caller already put in commu, answering the driver's requests for
// dictionaries until it accepts. A copy of the request is kept because each send of definitions
// rebuilds commu for DD_INFO_TABLE. The loop ends on success, on any other error, or after
// MAX_DD_ROUNDS rounds of sending, which is 65 exchanges of the request in all.
int dbc_commu_serving_dd(DbcSession *session, const char *title, int compnr)
{
    if (!session || !session->server) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    Commu request = commu;
    for (int round = 0;; ++round) {
        if (client_commu(session->server) == 0)
            return 0;
        // Only an answer whose result says E_VDB_NO_DD, with vdb_errno taken from that result,
        // leads to another round.
        if (vdb_errno != E_VDB_NO_DD || commu.result != E_VDB_NO_DD)
            return -1;
        if (round == MAX_DD_ROUNDS)
            return -1;
        // The list lives in in_buf, which the next exchange overwrites.
        std::vector<MissingDd> missing(commu.missing, commu.missing + commu.missing_count);
        if (tracing())
            show_missing_dd(title, int(missing.size()), missing.data());
        if (vdb_send_dd_to_server(session, int(missing.size()), missing.data(), compnr) != 0)
            return -1;
        // The packet buffer is kept as the exchanges left it, not as the copy had it. The missing
        // list is cleared so that the restored request does not carry it.
        unsigned char *packets = commu.nqp_buf;
        int32_t packets_size = commu.nqp_size;
        commu = request;
        commu.nqp_buf = packets;
        commu.nqp_size = packets_size;
        commu.missing_count = 0;
        commu.missing = nullptr;
    }
}

// ---- Reads by key ------------------------------------------------------------------------

const char *ddname(const DdTable *table, char *buffer, int copy)
{
    // Gives the table name as a driver knows it: a table of the alternative dictionary gets a
    // capital first letter, so "orders" becomes "Orders". Without copy, a plain name is returned
    // in place. With no buffer, the plain name comes back even for an alternative table. A buffer
    // must hold COMMU_NAME_LEN + 1 bytes, and longer names are cut to fit.
    if (!table)
        return "";
    bool alternative = (table->mode & DD_MODE_NEW) != 0;
    if (!copy && !alternative)
        return table->name;
    if (!buffer)
        return table->name;
    std::snprintf(buffer, COMMU_NAME_LEN + 1, "%s", table->name);
    if (alternative)
        buffer[0] = char(std::toupper(static_cast<unsigned char>(buffer[0])));
    return buffer;
}

int vdb_do_exec_read_eq(DbcCursorPart *part, int action, unsigned char *key, int key_len,
                        DdColumn *const *columns, int compnr)
{
    // The session, server and table are all reached through the part, so a part missing any link
    // gets E_VDB_BADARG.
    DbcTableInSession *tis = part ? part->tis : nullptr;
    DbcSession *session = tis ? tis->session : nullptr;
    const DdTable *table = tis && tis->info ? tis->info->table : nullptr;
    if (!session || !session->server || !table || !key || key_len < 0) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    prepare(EXE_ROW_CNTR);
    commu.session_id = session->driver_session_id;
    ddname(table, commu.table_name, 1);
    commu.compnr = int16_t(compnr);
    commu.action = action;
    commu.row = key;
    commu.row_len = key_len;
    // The found row comes back into the key's buffer.
    commu.row_size = std::max<int>(key_len, table->row_length);
    if (tracing()) {
        std::fprintf(stderr, "-> EXE_ROW_CNTR on cursor %x (%s%03d) arg : %d\n", ptr_tag(part), commu.table_name,
                     compnr, action);
        if (key_len > 0)
            trace_key(key, key_len, columns);
    }
    // With -1, each missing definition is sent under its own company number from the driver's
    // list.
    if (dbc_commu_serving_dd(session, "<- EXE_ROW_CNTR", -1) != 0) {
        if (tracing())
            std::fprintf(stderr, "<- EXE_ROW_CNTR failed errno %d\n", vdb_errno);
        return -1;
    }
    if (tracing()) {
        std::fprintf(stderr, "<- EXE_ROW_CNTR ok\n");
        if (commu.row_answer_len > 0) {
            // A full row is printed column by column from the key buffer, and a shorter answer as
            // hex.
            if (commu.row_answer_len >= table->row_length) {
                print_row_from_table(table, key, "Rcvd row :");
            } else {
                std::fprintf(stderr, "Rcvd row : ");
                trace_bytes(key, commu.row_answer_len);
                std::fputc('\n', stderr);
            }
        } else {
            std::fprintf(stderr, "No row\n");
        }
    }
    return 0;
}

// ---- SQL --------------------------------------------------------------------------------

bool compare_single_spec(const ServerGroup *a, const ServerGroup *b)
{
    // Walks both alternative chains in step. It is true only when they reach the same node, null
    // included, with every pair before it sharing a spec. Chains with specs x then y on both sides
    // match, but x alone against x then y fails when one side runs out first.
    for (; a != b; a = a->next_alt, b = b->next_alt)
        if (!a || !b || a->spec != b->spec)
            return false;
    return true;
}

int vdb_sql_get_server(ServerGroup *spec, int trans_id, DbcSession **session, DbcServer **server, int)
{
    // Looks first for a session the transaction already has on a matching server. Then it looks
    // for a listed matching server below its session limit, and last it starts a new server. A new
    // session is made only in the last two cases. The final int argument is not used.
    if (!spec || !session || !server) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    DbcTransaction *trans = vdb_get_trans_by_id(trans_id);
    if (!trans)
        return -1;
    for (DbcSession *s = trans->sessions; s; s = s->next_in_trans)
        if (s->server && compare_single_spec(s->server->server_spec, spec)) {
            *session = s;
            *server = s->server;
            return 0;
        }
    DbcServer *chosen = nullptr;
    for (DbcServer *v = vdb_info.servers; v && !chosen; v = v->next)
        if (compare_single_spec(v->server_spec, spec) && v->session_count < v->max_sessions)
            chosen = v;
    if (!chosen)
        chosen = dbc_start_server(spec);
    if (!chosen)
        return -1;
    DbcSession *s = dbc_start_session(chosen, trans);
    if (!s)
        return -1;
    *session = s;
    *server = chosen;
    return 0;
}

int vdb_exec_sql(DbcServer *server, DbcSession *session, void *view, void *query, int32_t *view_id,
                 void *answer)
{
    if (!server || !session || !view_id) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    prepare(SQL_MESSAGE);
    // A view id of 0 asks for a new view, and only then is the driver's id written back, even when
    // the request failed. A 0 that the driver answers with 17 comes back as 17, while a caller's 5
    // stays 5.
    int32_t was = *view_id;
    commu.view_id = was;
    commu.session_id = session->driver_session_id;
    commu.sql_view = view;
    commu.sql_query = query;
    commu.sql_answer = answer;
    if (tracing())
        std::fprintf(stderr, "-> SQL_MESSAGE: do sql_function on view %x from session %x\n", unsigned(was),
                     unsigned(session->driver_session_id));
    int r = client_commu(server);
    if (tracing())
        std::fprintf(stderr, "<- SQL_MESSAGE returns %d view_id %d (was %d)\n", r, commu.view_id, was);
    if (was == 0)
        *view_id = commu.view_id;
    return r;
}

int vdb_sql_commu_packets(DbcServer *server, const void *packets, int32_t length)
{
    // There is no argument check here: a null server reaches client_commu and gets
    // E_VDB_ILLEGAL_STATE.
    prepare(NQP_SQL);
    commu.packets = packets;
    commu.packets_len = length;
    if (tracing())
        std::fprintf(stderr, "-> SQL_MESSAGE\n");
    return client_commu(server);
}

// ---- Gati and detail errors ---------------------------------------------------------------

int set_gati(int kind, int msg_type)
{
    // Only table and database requests carry a gati record; any other type is logged and refused.
    // Kinds other than 2 and 4 clear the record. Kinds 2 and 4 fill it with the current time, a
    // non-negative 31-bit random number and a UTC stamp of fourteen digits, from the year down to
    // the second.
    CommuGati *g = msg_type == EXE_TBL_CNTR ? &commu.tbl_gati : msg_type == EXE_DB_CNTR ? &commu.db_gati : nullptr;
    if (!g) {
        log_mesg(__FILE_NAME__, __LINE__, "set_gati", 0, "Invalid communication msg_type %d\n", msg_type);
        return -1;
    }
    if (kind != 2 && kind != 4) {
        *g = CommuGati{};
        return 0;
    }
    // A generator of its own: the program's generator drives reproducible
    // test data and must not be advanced by stamps.
    static std::mt19937 generator(unsigned(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                  unsigned(getpid()));
    time_t now = time(nullptr);
    struct tm utc {};
    if (!gmtime_r(&now, &utc))
        return -1;
    g->time = int32_t(now);
    g->random = int32_t(generator() & 0x7fffffff);
    // If strftime does not give exactly COMMU_GATI_STAMP_LEN characters, the stamp is left empty
    // rather than partial, while the time and the random number stay set.
    if (std::strftime(g->stamp, sizeof g->stamp, "%Y%m%d%H%M%S", &utc) != COMMU_GATI_STAMP_LEN)
        g->stamp[0] = '\0';
    return 0;
}

int vdb_get_detail_error_by_trans(char **table, int *compnr, char **text, DbcTransaction *trans)
{
    // With no error recorded, the outputs are cleared, compnr becomes -1, and 0 is returned.
    // Otherwise the record's table and text pointers are handed out as stored, not copied, and the
    // error code is returned. Any output pointer may be null to skip it, and a null transaction
    // gives -1.
    if (!trans)
        return -1;
    const DbcDetailError &d = trans->detail;
    if (d.error == 0) {
        if (table)
            *table = nullptr;
        if (compnr)
            *compnr = -1;
        if (text)
            *text = nullptr;
        return 0;
    }
    if (table)
        *table = trans->detail.table;
    if (compnr)
        *compnr = d.compnr;
    if (text)
        *text = d.extra;
    return d.error;
}

int vdb_get_detail_error(char **table, int *compnr, char **text, int trans_id)
{
    DbcTransaction *trans = nullptr;
    // A failed lookup of the id returns -1 before any output is touched.
    if (vdb_get_trans(trans_id, &trans) != 0)
        return -1;
    return vdb_get_detail_error_by_trans(table, compnr, text, trans);
}

// ---- Host ids ---------------------------------------------------------------------------------

int32_t vlat_get_hid_host(const char *host)
{
    // Id 0 is the local host: an empty name, or one equal to this machine's name ignoring case.
    // Other hosts are numbered from 1 in the order they are first seen and never dropped, so the
    // ids hold only within this process. "alpha" gives 1, then "beta" gives 2, and "ALPHA" gives 1
    // again.
    if (!host || !*host)
        return 0;
    const char *self = getsyshostname();
    if (self && *self && strcasecmp(host, self) == 0)
        return 0;
    // Host names are few and live as long as their servers may come back.
    static std::vector<std::string> others;
    for (size_t i = 0; i < others.size(); ++i)
        if (strcasecmp(others[i].c_str(), host) == 0)
            return int32_t(i + 1);
    others.emplace_back(host);
    return int32_t(others.size());
}

// ---- Server tree ----------------------------------------------------------------------------

void dump_s_tree(const char *title, int number)
{
    // Prints each server, then each of its sessions with the transaction id in brackets, then each
    // session's tables with the company numbers of their cursor parts, as in "{[3] orders(001,002)
    // }". A part without shared info shows 000.
    std::fprintf(stderr, "***************** %s %d **************\n", title, number);
    for (const DbcServer *s = vdb_info.servers; s; s = s->next) {
        std::fprintf(stderr, "--- server %#x, type %d, sessions %d ---\n", server_tag(s),
                     s->server_def ? int(s->server_def->type & 0xff) : 0, s->session_count);
        for (const DbcSession *x = s->sessions; x; x = x->next_in_server) {
            std::fprintf(stderr, "{[%d] ", x->transaction ? x->transaction->id : 0);
            for (const DbcTableInSession *t = x->tables; t; t = t->next) {
                std::fprintf(stderr, "%s(", t->info && t->info->table ? t->info->table->name : "");
                for (const DbcCursorPart *p = t->parts; p; p = p->next)
                    std::fprintf(stderr, p == t->parts ? "%03d" : ",%03d", p->shared ? p->shared->mapped_compnr : 0);
                std::fprintf(stderr, ") ");
            }
            std::fprintf(stderr, "}\n");
        }
    }
    std::fprintf(stderr, "*******************************************\n");
}
