// vdbdrv: the database driver the client starts for a table's server. It
// picks up its connection with init_server, then reads one request at a time
// from the client and answers it, keeping the tables in the backend
// (SQLite: one database file per server). End of input, a request it cannot
// follow, or the client going away end it; whatever a session had not
// committed is rolled back on the way out.
#include "backend.h"
#include "al_byteorder.h"
#include "be_select.h"
#include "drv_audit.h"
#include "drv_dbv.h"
#include "drv_dd.h"
#include "drv_perm.h"
#include "drv_refs.h"

#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "kss.h"
#include "ipc.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What ATT_SERVER offers: sessions per driver, the ATT_SERVER2 capability,
// and the session idle limit.
constexpr int32_t MAX_SESSIONS = 16;
constexpr int32_t LEVEL = 0x20;
constexpr uint8_t IDLE_LIMIT = 3;
constexpr int16_t FILE_FORMAT = 2;
// Protocol levels of EXE_SYSTEM code 5.
constexpr int32_t LEVEL_61B = 144;
// An update list above this many bytes per table is not followed.
constexpr int32_t MAX_BLOCK = 1 << 28;

// Table action codes and flags.
enum TableAction {
    TA_CREATE_INDEX = 1, TA_DROP_INDEX, TA_CHANGE_ORDER, TA_CREATE_TABLE, TA_CLEAR_TABLE,
    TA_DROP_TABLE, TA_LOCK_TABLE, TA_NR_ROWS, TA_CLR_REF_CNT, TA_ALTER_TABLE, TA_START_IMPORT,
    TA_END_IMPORT, TA_UPD_STATISTICS,
};

enum DbAction {
    DB_COMMIT = 1, DB_SET_READONLY, DB_ABORT, DB_PREPARE_COMMIT, DB_TRANS_NOT_ACTIVE,
    DB_START_TRANSACTION, DB_AUDIT_2PH_COMMIT, DB_AUDIT_2PH_ABORT, DB_FLUSH,
};

// Buffered record kinds of EXE_UPDATE.
enum UpdateOp {
    OP_INSERT = 1, OP_DELETE, OP_BEFORE, OP_AFTER, OP_REFCOUNT, OP_DELETE_CASCADE,
    OP_AFTER_CASCADE, OP_REFRESH, OP_CLEAR, OP_DROP,
};

struct Session {
    std::string name;
    BackendConn *conn = nullptr;
    bool readonly = false;
    bool updated = false;
    // EXE_UPDATE list waiting for the dictionaries it named (after 513).
    std::vector<uint8_t> pending_update;
    // Audit mode: a prepare_commit staged the journal entries, and the
    // commit_trans that may follow it leaves them for audit_2ph_commit.
    bool prepared = false;
    // A writing transaction was begun for the client and not yet ended.
    bool writing = false;
    // The connection to the database is gone (lost), and the client has
    // not yet ended the writing transaction that went with it (lost_tx).
    bool lost = false;
    bool lost_tx = false;
    // The transaction was rolled back whole behind the client's back.
    bool doomed = false;
};

struct Driver {
    const Backend *backend = &sqlite_backend;
    bool psmode_61b = false;
    std::string server_name = "visam";
    std::string server_args;
    int driver_type = 0;
    std::string logon;
    std::map<std::string, DrvTable> dds;  // by the name as sent
    std::map<int32_t, Session> sessions;
    int32_t next_session = 1;
    // The permission file's entries, read at start.
    std::vector<DrvPermission> perms;
    Stream *in = nullptr;
    Stream *out = nullptr;
};

Driver drv;

// Driver type 8 in the low six bits of ATT_SERVER's type byte.
bool audit_mode()
{
    return (drv.driver_type & 0x3f) == 8;
}

// ---- Process --------------------------------------------------------------------------

void close_sessions()
{
    int error = 0;
    for (auto &[id, s] : drv.sessions) {
        drv.backend->close(s.conn);  // rolls back what was not committed
        if (audit_mode())
            audit_discard(id, &error);
    }
    drv.sessions.clear();
    audit_close();
}

// Called by the IPC layer when the connection ends (end of input included).
void on_termination(Stream *, int32_t)
{
    close_sessions();
}

[[noreturn]] void leave(const char *why)
{
    if (why)
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "%s", why);
    close_sessions();
    server_exit();
}

Session *session_of(int32_t id)
{
    auto it = drv.sessions.find(id);
    return it == drv.sessions.end() ? nullptr : &it->second;
}

// A writing transaction on the session. Another session of this process
// holding one would make us wait on ourselves: that is locked at once.
int begin_write(Session &s, int *error)
{
    if (drv.backend->in_transaction(s.conn))
        return 0;
    for (auto &[id, other] : drv.sessions)
        if (&other != &s && drv.backend->in_transaction(other.conn)) {
            *error = E_VDB_LOCKED;
            return -1;
        }
    if (drv.backend->begin(s.conn, error) != 0)
        return -1;
    s.writing = true;
    return 0;
}

void end_transaction(Session &s)
{
    s.updated = false;
    s.readonly = false;
    s.writing = false;
}

// ---- The state of the database ---------------------------------------------------------

// A failure that every request would meet (the database cannot be opened,
// its connection is gone) is logged once per change of state, not once per
// request or per driver process: the failure logged last is kept in a file
// of the temporary directory that every driver of the server shares.
std::string state_file()
{
    const char *tmp = get_vse_tmp();
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vdbdrv." + drv.server_name + ".state";
}

// The state file keeps this much of a failure's text.
constexpr size_t STATE_TEXT = 1000;

// failure empty: the database serves (again).
void note_database_state(const std::string &failure)
{
    const std::string path = state_file();
    std::string last;
    if (FILE *f = std::fopen(path.c_str(), "re")) {
        char line[STATE_TEXT + 2];
        if (std::fgets(line, sizeof line, f))
            last = line;
        std::fclose(f);
        while (!last.empty() && last.back() == '\n')
            last.pop_back();
    }
    if (failure.substr(0, STATE_TEXT) == last)
        return;
    if (failure.empty()) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "the %s database of server %s serves again",
                 drv.backend ? drv.backend->name : "", drv.server_name.c_str());
        ::unlink(path.c_str());
        return;
    }
    log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "%s", failure.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string line = failure.substr(0, STATE_TEXT) + "\n";
        if (::write(fd, line.data(), line.size()) < 0) {
            // Only the next driver's log line depends on it.
        }
        ::close(fd);
    }
}

// The open of the session's database (its location in *location, when
// asked); the failure is noted as the state.
int open_database(BackendConn **conn, int *error, std::string *location = nullptr)
{
    std::string where_text;
    std::string &where_at = location ? *location : where_text;
    drv.backend = select_backend(drv.server_args, &where_at, drv.server_name);
    if (drv.backend->open(where_at.c_str(), conn, error) != 0) {
        // The backend's words never hold the connection text, which may
        // hold a password; a file path is named.
        std::string where = drv.backend == &sqlite_backend ? " at " + where_at : "";
        note_database_state("cannot open the " + std::string(drv.backend->name) + " database of server " +
                            drv.server_name + where + ": " + drv.backend->failure(nullptr));
        return -1;
    }
    note_database_state("");
    return 0;
}

// 0 when the session can serve the request, else the error to answer. A
// session whose connection was lost serves again on a new connection, but
// only after the client ended the transaction that went with it: that one
// fails as a whole (522), never in part. So does a transaction whose part
// could not be undone (doomed): it was rolled back whole (516).
int gate(Session &s)
{
    if (s.doomed)
        return E_VDB_ROLLBACK;
    if (!s.lost)
        return 0;
    if (s.lost_tx)
        return E_VDB_LOST_CONNECTION;
    BackendConn *fresh = nullptr;
    int error = 0;
    if (open_database(&fresh, &error) != 0)
        return E_VDB_LOST_CONNECTION;
    drv.backend->close(s.conn);
    s.conn = fresh;
    s.lost = false;
    return 0;
}

// Undoes what followed a savepoint and ends it. VDBDRV_FAULT=rollback makes
// every such undo fail, for the tests of a transaction part of which
// cannot be undone.
int undo_to(Session &s, const char *name, int *error)
{
    static const bool fault = [] {
        const char *f = std::getenv("VDBDRV_FAULT");
        return f && std::strcmp(f, "rollback") == 0;
    }();
    if (fault) {
        *error = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    return drv.backend->rollback_to(s.conn, name, error);
}

// A savepoint the session could not go back to leaves part of a record (or
// of a batch, or of a clear) applied: nothing of the transaction may then
// be committed. It is rolled back whole at once, and the session answers
// 516 until the client ends it.
void doom(Session &s)
{
    // When the connection went, the savepoint went with it, and so did the
    // whole transaction: that is the lost connection's case (522), which the
    // check after the request marks.
    if (drv.backend->lost(s.conn))
        return;
    int ignored = 0;
    drv.backend->rollback(s.conn, &ignored);
    log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0,
             "a savepoint of session %s could not be rolled back to: its transaction is rolled back whole",
             s.name.c_str());
    s.doomed = true;
}

// After each request: a session whose connection went is marked, once.
void notice_lost_connections()
{
    for (auto &[id, s] : drv.sessions) {
        if (s.lost || !drv.backend || !drv.backend->lost(s.conn))
            continue;
        // Only writes can be lost with it: a session that was reading, or
        // whose commit or abort met the loss, goes on with a new connection
        // at its next request.
        s.lost = true;
        s.lost_tx = s.writing || s.updated;
        note_database_state("the connection to the " + std::string(drv.backend->name) + " database of server " +
                            drv.server_name + " was lost: " + drv.backend->failure(s.conn));
    }
}

void put_missing(DrvOut &out, const std::vector<std::pair<std::string, int>> &missing)
{
    out.lng(int32_t(missing.size()));
    for (const auto &[name, compnr] : missing) {
        out.name8(name);
        out.shrt(compnr);
    }
}

// The reference work's view of a session: its connection and the
// definitions this driver holds.
RefContext context_of(Session &s)
{
    RefContext c;
    c.backend = drv.backend;
    c.conn = s.conn;
    c.dds = &drv.dds;
    c.companies_mapped = drv.psmode_61b;
    return c;
}

// The dictionary of a table and its physical table; 0, E_VDB_NO_DD, or
// another catalogue number when the stored table contradicts it.
int physical_table(Session &s, const std::string &name, int compnr, BackendTable &t, bool *exists,
                   bool allow_mismatch)
{
    RefContext c = context_of(s);
    return ref_table(c, name, compnr, t, exists, allow_mismatch) == 0 ? 0 : c.error;
}

// ---- Requests -----------------------------------------------------------------------------

void exe_system(DrvIn &in, DrvOut &out)
{
    int32_t code = in.lng();
    int32_t n = uint16_t(in.shrt());
    std::vector<uint8_t> msg = in.bytes(n);
    if (in.broken)
        return;
    if (code == 5 && msg.size() >= 4) {
        int32_t level = be_get_s32(msg.data());
        drv.psmode_61b = level == LEVEL_61B;
    } else if (code == 6 && !msg.empty()) {
        size_t l = msg[0];
        if (1 + l <= msg.size()) {
            drv.server_name.assign(reinterpret_cast<const char *>(msg.data()) + 1, l);
            drv.server_args.assign(reinterpret_cast<const char *>(msg.data()) + 1 + l, msg.size() - 1 - l);
            // The name becomes a file name: nothing that leaves the data directory.
            if (drv.server_name.empty() || drv.server_name.find('/') != std::string::npos ||
                drv.server_name[0] == '.')
                drv.server_name = "visam";
        }
    }
    out.shrt(0);
    out.lng(0);
}

void att_server(DrvIn &in, DrvOut &out)
{
    drv.driver_type = in.byte();
    int16_t format = in.shrt();
    drv.logon = in.text(COMMU_NAME_LEN);
    out.lng(MAX_SESSIONS);
    out.lng(int32_t(getpid()));
    out.lng(LEVEL);
    out.byte(IDLE_LIMIT);
    out.lng(format != FILE_FORMAT ? E_VDB_VERSION : in.bad ? E_VDB_BADARG : 0);
}

void att_server2(DrvIn &in, DrvOut &out)
{
    in.shrt();
    in.lng();
    out.lng(0);
}

void att_session(DrvIn &in, DrvOut &out)
{
    std::string name = in.text(COMMU_TRANS_NAME_LEN);
    if (in.broken)
        return;
    if (int32_t(drv.sessions.size()) >= MAX_SESSIONS) {
        out.lng(0);
        out.lng(E_VDB_TOOMANY);
        return;
    }
    Session s;
    s.name = name;
    int error = 0;
    // The backend and its location follow from the server specification's
    // arguments (EXE_SYSTEM code 6), which come before the first session.
    std::string location;
    if (open_database(&s.conn, &error, &location) != 0) {
        out.lng(0);
        out.lng(error);
        return;
    }
    // The audit journal lives in the same SQLite database as the tables.
    if (audit_mode() && (drv.backend != &sqlite_backend || audit_open(location, &error) != 0)) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "cannot open the audit journal of server %s",
                 drv.server_name.c_str());
        drv.backend->close(s.conn);
        out.lng(0);
        out.lng(error != 0 ? error : E_VDB_BADARG);
        return;
    }
    int32_t id = drv.next_session++;
    drv.sessions.emplace(id, std::move(s));
    out.lng(id);
    out.lng(0);
}

void det_session(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    in.byte();
    if (in.broken)
        return;
    Session *s = session_of(id);
    if (!s) {
        out.lng(E_VDB_BAD_SESSION);
        return;
    }
    drv.backend->close(s->conn);
    dbv_drop_session(id);
    int error = 0;
    int result = audit_mode() && audit_discard(id, &error) != 0 ? error : 0;
    drv.sessions.erase(id);
    out.lng(result);
}

void exe_session(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    in.lng();
    int32_t n = uint16_t(in.shrt());
    in.bytes(n);
    if (in.broken)
        return;
    out.shrt(0);
    out.lng(session_of(id) ? 0 : E_VDB_BAD_SESSION);
}

void dd_info_table(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    DrvTable t;
    int r = drv_read_table(in, t);
    if (in.broken)
        return;
    if (r != 0) {
        out.shrt(-2);
        out.lng(-3);
        log_mesg(__FILE_NAME__, __LINE__, "DD corrupt", 0, "unusable definition of table %s", t.name.c_str());
        out.lng(E_VDB_DD_CORRUPT);
        return;
    }
    if (!session_of(id)) {
        out.shrt(-2);
        out.lng(-3);
        out.lng(E_VDB_BAD_SESSION);
        return;
    }
    drv_perm_answer(drv.perms, t.name, out);
    std::string name = t.name;
    drv.dds[name] = std::move(t);
    out.lng(0);
}

// Notes the definitions the reference work of a record would need and
// does not find; true when there are some (the list then replaces missing).
bool missing_for(RefContext &c, const DrvTable &t, int compnr, int op, int32_t flags, DrvMissing &missing)
{
    c.missing.clear();
    ref_needed(c, t, compnr, op, flags);
    if (c.missing.empty())
        return false;
    missing = c.missing;
    return true;
}

// drop_table through the reference path: every row goes as a delete with
// cascade would, then the table; one transaction of its own, like any DDL.
int drop_with_references(Session &s, BackendTable &t, int compnr, int32_t argument, DrvMissing &missing)
{
    RefContext c = context_of(s);
    if (missing_for(c, *t.dd, compnr, OP_DROP, argument, missing))
        return E_VDB_NO_DD;
    int error = 0;
    const Backend &b = *drv.backend;
    if (b.commit(s.conn, &error) != 0)
        return error;
    end_transaction(s);
    if (begin_write(s, &error) != 0)
        return error == E_VDB_LOCKED ? E_VDB_FLOCKED : error;
    if (ref_clear(c, t, compnr, argument) != 0 || b.drop_table(s.conn, &t, &c.error) != 0 ||
        b.commit(s.conn, &c.error) != 0) {
        b.rollback(s.conn, &error);
        return c.error;
    }
    return 0;
}

// The old row of alter_table: converted from the layout the table was
// made with.
struct AlterLayout {
    std::vector<DrvColumn> old;
    const DrvTable *dd;
};

int convert_row(const void *context, const uint8_t *old_row, size_t old_length, uint8_t *new_row)
{
    auto *layout = static_cast<const AlterLayout *>(context);
    drv_convert_row(layout->old, old_row, old_length, *layout->dd, new_row);
    return 0;
}

// alter_table: the stored table follows the definition the client sent.
// Nothing to do (0) when it was made with that layout already; otherwise
// it is rebuilt, keeping every row with the values of the columns that
// still exist. DDL: what the session had open is committed first.
int alter_table(Session &s, BackendTable &t)
{
    const Backend &b = *drv.backend;
    int error = 0;
    int found = 0;
    std::string fingerprint;
    if (b.table_exists(s.conn, &t, &found, &fingerprint, &error) != 0)
        return error;
    if (fingerprint == drv_fingerprint(*t.dd))
        return 0;
    if (b.commit(s.conn, &error) != 0)
        return error;
    end_transaction(s);
    AlterLayout layout{drv_fingerprint_columns(fingerprint), t.dd};
    if (b.rebuild_table(s.conn, &t, convert_row, &layout, &error) != 0)
        return error;
    log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "table %s%03d rebuilt to its new definition", t.physical.c_str(),
             t.compnr);
    return 0;
}

void tbl_cntr(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    std::string name = in.text(COMMU_NAME_LEN);
    int16_t compnr = in.shrt();
    int32_t action = in.lng();
    int32_t argument = in.lng();
    int32_t seq = 0;
    AuditGati gati;
    if (!drv.psmode_61b) {
        seq = in.lng();
        gati.time = in.lng();
        gati.random = in.lng();
        gati.stamp = in.text(COMMU_GATI_STAMP_LEN);
    }
    if (in.broken)
        return;
    DrvMissing missing{{name, compnr}};
    auto answer = [&](int32_t arg, int result) {
        out.lng(arg);
        out.lng(result);
        if (result == E_VDB_NO_DD)
            put_missing(out, missing);
    };
    Session *s = session_of(id);
    if (!s)
        return answer(argument, E_VDB_BAD_SESSION);
    if (int closed = gate(*s))
        return answer(argument, closed);
    if (in.bad)
        return answer(argument, E_VDB_BADARG);
    int code = action & 0xff;
    int error = 0;
    if (audit_mode()) {
        // Only create, clear and drop come to an audit driver; they are
        // journalled, the data tables stay as they are.
        if (code != TA_CREATE_TABLE && code != TA_CLEAR_TABLE && code != TA_DROP_TABLE)
            return answer(argument, 0);
        return answer(argument, audit_table_action(id, s->name, name, compnr, action, argument, seq, gati,
                                                   &error) == 0 ? 0 : error);
    }
    BackendTable t{};
    bool exists = false;
    int r = physical_table(*s, name, compnr, t, &exists, code == TA_DROP_TABLE || code == TA_ALTER_TABLE);
    if (r != 0)
        return answer(argument, r);
    if ((argument & DRV_CHECK_PERMISSION) &&
        (code == TA_CREATE_TABLE || code == TA_CLEAR_TABLE || code == TA_DROP_TABLE || code == TA_LOCK_TABLE)) {
        int refused = drv_perm_check(drv.perms, *t.dd, compnr, code, nullptr);
        if (refused != 0)
            return answer(argument, refused);
    }
    const Backend &b = *drv.backend;
    switch (code) {
    case TA_DROP_TABLE:
        if (exists && (argument & REF_COUNTERS))
            return answer(argument, drop_with_references(*s, t, compnr, argument, missing));
        [[fallthrough]];
    case TA_CREATE_TABLE:
        if (exists != (code == TA_DROP_TABLE))
            return answer(argument, exists ? E_VDB_TABLE_EXISTS : E_VDB_NO_TABLE);
        // DDL is durable by itself: what the session had open is committed
        // first (a rollback at detach must not take a created table along).
        if (b.commit(s->conn, &error) != 0)
            return answer(argument, error);
        end_transaction(*s);
        r = code == TA_CREATE_TABLE ? b.create_table(s->conn, &t, &error) : b.drop_table(s->conn, &t, &error);
        return answer(argument, r == 0 ? 0 : error);
    case TA_CLEAR_TABLE:
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        if (s->readonly)
            return answer(argument, E_VDB_IS_READONLY);
        if (argument & REF_COUNTERS) {
            RefContext c = context_of(*s);
            if (missing_for(c, *t.dd, compnr, OP_CLEAR, argument, missing))
                return answer(argument, E_VDB_NO_DD);
            if (begin_write(*s, &error) != 0)
                return answer(argument, error == E_VDB_LOCKED ? E_VDB_FLOCKED : error);
            s->updated = true;
            // Whole or not at all, like a record of a batch.
            if (b.savepoint(s->conn, "vdb_clear", &error) != 0)
                return answer(argument, error);
            if (ref_clear(c, t, compnr, argument) != 0) {
                if (undo_to(*s, "vdb_clear", &error) != 0)
                    doom(*s);
                return answer(argument, c.error);
            }
            if (b.release(s->conn, "vdb_clear", &error) != 0) {
                doom(*s);
                return answer(argument, error);
            }
            return answer(argument, 0);
        }
        if (begin_write(*s, &error) != 0 || b.clear_table(s->conn, &t, &error) != 0)
            return answer(argument, error == E_VDB_LOCKED ? E_VDB_FLOCKED : error);
        s->updated = true;
        return answer(argument, 0);
    case TA_CLR_REF_CNT: {
        // Part of the session's transaction; the client commits right after.
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        if (s->readonly)
            return answer(argument, E_VDB_IS_READONLY);
        if (begin_write(*s, &error) != 0)
            return answer(argument, error == E_VDB_LOCKED ? E_VDB_FLOCKED : error);
        s->updated = true;
        RefContext c = context_of(*s);
        return answer(argument, ref_clear_counts(c, t) == 0 ? 0 : c.error);
    }
    case TA_ALTER_TABLE:
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        return answer(argument, alter_table(*s, t));
    case TA_LOCK_TABLE:
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        if (begin_write(*s, &error) != 0)
            return answer(argument, error == E_VDB_LOCKED ? E_VDB_FLOCKED : error);
        return answer(argument, 0);
    case TA_NR_ROWS: {
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        int64_t n = 0;
        if (b.count_rows(s->conn, &t, &n, &error) != 0)
            return answer(argument, error);
        return answer(int32_t(std::min<int64_t>(n, INT32_MAX)), 0);
    }
    case TA_CREATE_INDEX:
    case TA_DROP_INDEX:
        // The argument is the index number; DDL, committed by itself.
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        if (b.commit(s->conn, &error) != 0)
            return answer(argument, error);
        end_transaction(*s);
        r = code == TA_CREATE_INDEX ? b.create_index(s->conn, &t, argument, &error)
                                    : b.drop_index(s->conn, &t, argument, &error);
        return answer(argument, r == 0 ? 0 : error);
    case TA_UPD_STATISTICS:
        if (!exists)
            return answer(argument, E_VDB_NO_TABLE);
        return answer(argument, b.analyze(s->conn, &t, &error) == 0 ? 0 : error);
    case TA_START_IMPORT:
    case TA_END_IMPORT:
        // Rows are written the same way during an import.
        return answer(argument, exists ? 0 : E_VDB_NO_TABLE);
    default:
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "table action %d on %s is not supported", code, name.c_str());
        return answer(argument, E_VDB_ILLEGAL_STATE);
    }
}

// A transaction step on an audit driver's journal. A commit comes as
// prepare_commit then audit_2ph_commit when audited tables changed, as
// commit_trans alone otherwise.
int audit_step(Session &s, int32_t id, int action, const AuditGati &gati)
{
    int error = 0;
    int r = 0;
    switch (action) {
    case DB_PREPARE_COMMIT:
        r = audit_stage(id, gati, &error);
        s.prepared = r == 0;
        break;
    case DB_COMMIT:
        if (!s.prepared)
            r = audit_make_durable(id, gati, &error);
        break;
    case DB_AUDIT_2PH_COMMIT:
        r = audit_make_durable(id, gati, &error);
        s.prepared = false;
        break;
    case DB_ABORT:
    case DB_AUDIT_2PH_ABORT:
        r = audit_discard(id, &error);
        s.prepared = false;
        break;
    case DB_SET_READONLY:
    case DB_TRANS_NOT_ACTIVE:
    case DB_START_TRANSACTION:
    case DB_FLUSH:
        break;
    default:
        return E_VDB_BADARG;
    }
    return r == 0 ? 0 : error;
}

void db_cntr(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    int32_t action = in.lng();
    AuditGati gati;
    if (!drv.psmode_61b) {
        gati.time = in.lng();
        gati.random = in.lng();
        gati.stamp = in.text(COMMU_GATI_STAMP_LEN);
    }
    if (in.broken)
        return;
    Session *s = session_of(id);
    if (!s) {
        out.lng(E_VDB_BAD_SESSION);
        return;
    }
    if (s->lost_tx || s->doomed) {
        // The transaction went (with the connection, or rolled back whole):
        // its commit fails, its abort is what happened; either ends it, and
        // the next request finds a new connection.
        int code = action & 0xff;
        int gone = s->doomed ? E_VDB_ROLLBACK : E_VDB_LOST_CONNECTION;
        if (code == DB_COMMIT || code == DB_ABORT) {
            s->lost_tx = false;
            s->doomed = false;
            end_transaction(*s);
            out.lng(code == DB_COMMIT ? gone : 0);
        } else {
            out.lng(gone);
        }
        return;
    }
    if (int closed = gate(*s)) {
        out.lng(closed);
        return;
    }
    const Backend &b = *drv.backend;
    int error = 0;
    int result = 0;
    if (audit_mode()) {
        out.lng(audit_step(*s, id, action & 0xff, gati));
        return;
    }
    switch (action & 0xff) {
    case DB_COMMIT:
        result = b.commit(s->conn, &error) == 0 ? 0 : error;
        if (result != 0)
            b.rollback(s->conn, &error);
        end_transaction(*s);
        break;
    case DB_ABORT:
        result = b.rollback(s->conn, &error) == 0 ? 0 : error;
        end_transaction(*s);
        break;
    case DB_SET_READONLY:
        s->readonly = true;
        break;
    case DB_TRANS_NOT_ACTIVE:
        if (b.in_transaction(s->conn))
            result = s->updated ? E_VDB_TRANSACTION_IS_ON : E_VDB_NOT_UPDATED;
        break;
    case DB_START_TRANSACTION:
        result = begin_write(*s, &error) == 0 ? 0 : error;
        break;
    case DB_PREPARE_COMMIT:    // nothing is deferred: the commit does it all
    case DB_AUDIT_2PH_COMMIT:  // steps of audit drivers; nothing to do here
    case DB_AUDIT_2PH_ABORT:
    case DB_FLUSH:
        break;
    default:
        result = E_VDB_BADARG;
        break;
    }
    out.lng(result);
}

void row_cntr(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    std::string name = in.text(COMMU_NAME_LEN);
    int16_t compnr = in.shrt();
    int32_t action = in.lng();
    int32_t n = uint16_t(in.shrt());
    std::vector<uint8_t> key = in.bytes(n);
    if (in.broken)
        return;
    DrvMissing missing{{name, compnr}};
    auto answer = [&](const std::vector<uint8_t> *row, int result) {
        out.shrt(row ? int(row->size()) : 0);
        if (row)
            out.raw(row->data(), row->size());
        out.lng(result);
        if (result == E_VDB_NO_DD)
            put_missing(out, missing);
    };
    Session *s = session_of(id);
    if (!s)
        return answer(nullptr, E_VDB_BAD_SESSION);
    if (int closed = gate(*s))
        return answer(nullptr, closed);
    if (in.bad)
        return answer(nullptr, E_VDB_BADARG);
    BackendTable t{};
    bool exists = false;
    int r = physical_table(*s, name, compnr, t, &exists, false);
    if (r != 0)
        return answer(nullptr, r);
    if (!exists)
        return answer(nullptr, E_VDB_NO_TABLE);
    const DrvTable &dd = *t.dd;
    // The key is key 1's columns one after another; a whole row image is
    // taken too, its key columns read at their offsets.
    std::vector<uint8_t> k;
    int klen = drv_key_length(dd);
    if (dd.primary < 0)
        return answer(nullptr, E_VDB_NOPRIMKEY);
    if (int(key.size()) == klen) {
        k = key;
    } else if (int(key.size()) >= dd.row_length) {
        for (int p : dd.indexes[size_t(dd.primary)].positions) {
            const DrvColumn &c = dd.columns[size_t(p)];
            k.insert(k.end(), key.begin() + c.offset, key.begin() + c.offset + c.length);
        }
    } else {
        return answer(nullptr, E_VDB_BADKEY);
    }
    int error = 0;
    int code = action & 0xff;
    // Reference checks (3/4 everything, 5/6 the counters, 7/8 counters and
    // every child table) look into the child tables, whose definitions
    // must be here first.
    bool check = code >= 3 && code <= 8;
    RefContext c = context_of(*s);
    if (check) {
        ref_needed_check(c, dd, compnr, code);
        if (!c.missing.empty()) {
            missing = c.missing;
            return answer(nullptr, E_VDB_NO_DD);
        }
    }
    if (code == 1 || code == 14) {
        // A locked read holds the write lock until the transaction ends.
        if (begin_write(*s, &error) != 0)
            return answer(nullptr, error);
    }
    std::vector<uint8_t> row;
    if (drv.backend->read_row(s->conn, &t, k.data(), &row, &error) != 0)
        return answer(nullptr, error);
    row.resize(size_t(dd.row_length), 0);
    if (check && ref_check_row(c, t, compnr, row, code) != 0)
        return answer(nullptr, c.error);
    for (const DrvColumn &c : dd.columns) {
        if (c.name == "_dlock")
            std::fill(row.begin() + c.offset, row.begin() + c.offset + c.length, 0);
        else if (c.name == "_compnr" && c.length >= 2) {
            be_put16(&row[size_t(c.offset)], uint16_t(compnr));
        }
    }
    answer(&row, 0);
}

// ---- EXE_UPDATE -------------------------------------------------------------------------------

struct UpdateBlock {
    std::string name;
    int compnr = 0;
    int32_t rows = 0;
    std::vector<uint8_t> data;
};

struct UpdateRecord {
    int32_t seq;
    int32_t op;
    int32_t flags;
    size_t block;
    std::vector<uint8_t> row;  // in the table's row form
};

// One column of the buffered-record rows: RDS type, element size, depth.
struct RdsCol {
    int type;
    int size;
    int depth;
    int dd_column;  // -1 for the three leading longs
};

std::vector<RdsCol> rds_layout(const DrvTable &t)
{
    std::vector<RdsCol> cols(3, RdsCol{3, 4, 1, -1});
    for (int p : t.stored) {
        const DrvColumn &c = t.columns[size_t(p)];
        int type;
        int size;
        switch (c.type) {
        case DDT_BYTE: case DDT_ENUM: type = 1; size = 1; break;
        case DDT_SHORT: type = 2; size = 2; break;
        case DDT_LONG: case DDT_INT_T: case DDT_INT_8: case DDT_INT_U: case DDT_INT_V: case DDT_SET:
            type = 3; size = 4; break;
        case DDT_FLOAT: type = 4; size = 4; break;
        case DDT_DOUBLE: type = 5; size = 8; break;
        case DDT_STRING: case DDT_MSTRING:
            size = c.length / c.depth;
            type = ((c.flags & COL_ARRAY) || size <= 8) ? 6 : 7;
            break;
        default: continue;
        }
        cols.push_back({type, size, c.depth, p});
    }
    return cols;
}

// Decodes the reduced rows of one block into records. 0 or -1 (bad block).
int decode_block(const UpdateBlock &b, size_t index, const DrvTable &t, std::vector<UpdateRecord> &records)
{
    std::vector<RdsCol> cols = rds_layout(t);
    std::vector<std::vector<uint8_t>> prev(cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
        prev[i].assign(size_t(cols[i].size * cols[i].depth), cols[i].type == 7 ? ' ' : 0);
    const uint8_t *p = b.data.data();
    const uint8_t *end = p + b.data.size();
    for (int32_t r = 0; r < b.rows; ++r) {
        if (end - p < 4)
            return -1;
        p += 4;  // row number
        for (;;) {
            if (end - p < 3)
                return -1;
            int col = be_get_u16(p);
            uint8_t state = p[2];
            p += 3;
            if (col == 1 && state == 0x30)
                break;  // same as the previous row
            if (col < 1 || size_t(col) > cols.size())
                return -1;
            std::vector<uint8_t> &v = prev[size_t(col) - 1];
            if (state & 0x01) {
                size_t len = v.size();
                if (cols[size_t(col) - 1].type == 7) {
                    if (end - p < 2)
                        return -1;
                    len = be_get_u16(p);
                    p += 2;
                    if (len > v.size())
                        return -1;
                }
                if (size_t(end - p) < len)
                    return -1;
                std::fill(v.begin(), v.end(), cols[size_t(col) - 1].type == 7 ? ' ' : 0);
                // A column of a domain of length 0 has no bytes, and an
                // empty vector no buffer to copy to.
                if (len > 0)
                    std::memcpy(v.data(), p, len);
                p += len;
            } else {
                std::fill(v.begin(), v.end(), 0);  // absent: no value
            }
            if (state & 0x10)
                break;
        }
        UpdateRecord rec{int32_t(be_get_u32(prev[0].data())), int32_t(be_get_u32(prev[1].data())),
                         int32_t(be_get_u32(prev[2].data())), index, std::vector<uint8_t>(size_t(t.row_length), 0)};
        for (size_t i = 3; i < cols.size(); ++i) {
            const DrvColumn &c = t.columns[size_t(cols[i].dd_column)];
            if (size_t n = std::min<size_t>(prev[i].size(), size_t(c.length)); n > 0)
                std::memcpy(rec.row.data() + c.offset, prev[i].data(), n);
        }
        records.push_back(std::move(rec));
    }
    return p == end ? 0 : -1;
}

// Reads the update list of a request (after the session id) into blocks,
// keeping its bytes for a resend after a 513 round. 0, 1 for the empty
// resend (T = 0), -1 with in.bad for a list that cannot be followed.
int read_update_list(DrvIn &in, std::vector<UpdateBlock> &blocks)
{
    int16_t tables = in.shrt();
    if (tables < 0) {
        in.bad = true;
        return -1;
    }
    for (int i = 0; i < tables && !in.broken; ++i) {
        UpdateBlock b;
        char name8[COMMU_NAME_LEN] = {};
        in.exact(name8, sizeof name8);
        b.name.assign(name8, strnlen(name8, sizeof name8));
        b.compnr = in.shrt();
        int32_t size = in.lng();
        if (in.broken)
            return -1;
        if (size < 0 || size > MAX_BLOCK)
            leave("update block of impossible size");
        if (size != 0) {
            b.rows = in.lng();
            b.data = in.bytes(size);
            if (b.rows < 0)
                in.bad = true;
        }
        blocks.push_back(std::move(b));
    }
    if (in.broken || in.bad)
        return -1;
    return tables == 0 ? 1 : 0;
}

struct Failure {
    int error = 0;
    std::string table;
    int compnr = 0;
    std::string text;
};

// Applies one record with the reference work its kind and flags ask for.
int apply_record(Session &s, RefContext &c, const UpdateRecord &rec, const UpdateBlock &b,
                 std::vector<uint8_t> &before, Failure &f)
{
    BackendTable t{};
    bool exists = false;
    int r = 0;
    r = physical_table(s, b.name, b.compnr, t, &exists, rec.op == OP_DROP);
    if (r == 0 && (rec.flags & DRV_CHECK_PERMISSION)) {
        // The kinds of the client's row actions: insert, delete, update
        // (both images of an update are checked).
        int kind = rec.op == OP_INSERT                                  ? 'e'
                   : rec.op == OP_DELETE || rec.op == OP_DELETE_CASCADE ? 'f'
                   : rec.op == OP_BEFORE || rec.op == OP_AFTER || rec.op == OP_AFTER_CASCADE ? 'g'
                                                                                             : 0;
        if (kind != 0)
            r = drv_perm_check(drv.perms, *t.dd, b.compnr, kind, &rec.row);
    }
    if (r == 0 && !exists) {
        // A child leaving a parent whose table is gone takes nothing from it.
        if (rec.op == OP_REFCOUNT && ref_count_only_decreases(*t.dd, rec.row.data()))
            return 0;
        r = E_VDB_NO_TABLE;
    }
    if (r == 0) {
        const uint8_t *row = rec.row.data();
        int error = 0;
        int rc = 0;
        c.error = 0;
        const Backend &be = *drv.backend;
        switch (rec.op) {
        case OP_INSERT:
            rc = ref_insert(c, t, b.compnr, row, rec.flags);
            break;
        case OP_DELETE:
        case OP_DELETE_CASCADE:
            rc = ref_delete(c, t, b.compnr, row, rec.flags, rec.op == OP_DELETE_CASCADE);
            break;
        case OP_BEFORE:
            before = rec.row;
            break;
        case OP_AFTER:
        case OP_AFTER_CASCADE:
            if (before.size() != rec.row.size())
                r = E_VDB_ILLEGAL_STATE;
            else
                rc = ref_update(c, t, b.compnr, before.data(), row, rec.flags, rec.op == OP_AFTER_CASCADE);
            before.clear();
            break;
        case OP_REFCOUNT:
            rc = ref_count_delta(c, t, row);
            break;
        case OP_REFRESH:
            break;
        case OP_CLEAR:
        case OP_DROP:
            // The flags are the table action's argument: 0x380000 hands the
            // reference work of every row to us.
            if (rec.flags & REF_COUNTERS)
                rc = ref_clear(c, t, b.compnr, rec.flags);
            else if (rec.op == OP_CLEAR && be.clear_table(s.conn, &t, &error) != 0)
                r = error;
            // Inside the open transaction: a rollback keeps the table.
            if (rc == 0 && r == 0 && rec.op == OP_DROP && be.drop_table(s.conn, &t, &error) != 0)
                r = error;
            break;
        default:
            r = E_VDB_ILLEGAL_STATE;
            break;
        }
        if (rc != 0)
            r = c.error;
    }
    if (r != 0) {
        f.error = r;
        f.table = b.name;
        f.compnr = b.compnr;
        f.text = "sequence " + std::to_string(rec.seq) + " operation " + std::to_string(rec.op);
        return -1;
    }
    return 0;
}

// Keeps an update list as it was read, to be applied when the empty
// resend comes after the client has sent the missing definitions.
void keep_pending(Session &s, const std::vector<UpdateBlock> &blocks)
{
    DrvOut keep;
    keep.shrt(int(blocks.size()));
    for (const UpdateBlock &b : blocks) {
        keep.name8(b.name);
        keep.shrt(b.compnr);
        keep.lng(int32_t(b.data.size()));
        if (!b.data.empty()) {
            keep.lng(b.rows);
            keep.raw(b.data.data(), b.data.size());
        }
    }
    s.pending_update = std::move(keep.bytes);
}

// Savepoints of a batch and of one record in it.
constexpr const char *BATCH_MARK = "vdb_batch";
constexpr const char *RECORD_MARK = "vdb_record";

void exe_update(DrvIn &in, DrvOut &out)
{
    int32_t id = in.lng();
    // The list is read from the stream, or from the bytes kept after 513.
    std::vector<UpdateBlock> blocks;
    int r = read_update_list(in, blocks);
    if (in.broken)
        return;
    Session *s = session_of(id);
    if (!s) {
        out.lng(E_VDB_BAD_SESSION);
        return;
    }
    if (int closed = gate(*s)) {
        out.lng(closed);
        return;
    }
    if (r < 0) {
        out.lng(E_VDB_ILLEGAL_STATE);
        return;
    }
    if (audit_mode()) {
        // Journalled as they came; an audit driver needs no dictionary
        // for that, so there is never a 513 round and no resend to apply.
        int error = 0;
        for (const UpdateBlock &b : blocks)
            if (audit_update(id, s->name, b.name, b.compnr, b.rows, b.data.data(), b.data.size(), &error) != 0) {
                out.lng(error);
                return;
            }
        out.lng(0);
        return;
    }
    if (r == 1) {
        if (s->pending_update.empty()) {
            out.lng(0);
            return;
        }
        Stream *mem = sopenFixedByteArray(s->pending_update.data(), int32_t(s->pending_update.size()), "r");
        DrvIn kept{mem};
        r = read_update_list(kept, blocks);
        sclose(mem);
        s->pending_update.clear();
        if (r != 0) {
            out.lng(E_VDB_ILLEGAL_STATE);
            return;
        }
    }
    auto answer_missing = [&](const DrvMissing &missing) {
        keep_pending(*s, blocks);
        out.lng(E_VDB_NO_DD);
        put_missing(out, missing);
    };
    DrvMissing missing;
    for (const UpdateBlock &b : blocks)
        if (!drv.dds.count(b.name) &&
            std::find(missing.begin(), missing.end(), std::make_pair(b.name, b.compnr)) == missing.end())
            missing.emplace_back(b.name, b.compnr);
    if (!missing.empty())
        return answer_missing(missing);
    std::vector<UpdateRecord> records;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (!blocks[i].data.empty() && decode_block(blocks[i], i, drv.dds[blocks[i].name], records) != 0) {
            log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "bad update block for %s", blocks[i].name.c_str());
            out.lng(E_VDB_ILLEGAL_STATE);
            return;
        }
    if (records.empty()) {
        out.lng(0);
        return;
    }
    // The definitions of the parents and children the reference work will
    // touch are asked for before anything is applied.
    RefContext c = context_of(*s);
    for (const UpdateRecord &rec : records)
        ref_needed(c, drv.dds[blocks[rec.block].name], blocks[rec.block].compnr, rec.op, rec.flags);
    if (!c.missing.empty())
        return answer_missing(c.missing);
    if (s->readonly) {
        out.lng(E_VDB_IS_READONLY);
        return;
    }
    int error = 0;
    if (begin_write(*s, &error) != 0 || drv.backend->savepoint(s->conn, BATCH_MARK, &error) != 0) {
        out.lng(error);
        return;
    }
    s->updated = true;
    // Records of all tables in one order: an update pair stays together
    // because its after-image follows its before-image.
    std::stable_sort(records.begin(), records.end(),
                     [](const UpdateRecord &a, const UpdateRecord &b) { return a.seq < b.seq; });
    std::vector<uint8_t> before;
    Failure f;
    const Backend &be = *drv.backend;
    for (const UpdateRecord &rec : records) {
        // A record is applied whole or not at all, cascades included; a
        // plain row change is one statement and whole by itself.
        const UpdateBlock &b = blocks[rec.block];
        bool mark = rec.op == OP_REFCOUNT || rec.op == OP_CLEAR || rec.op == OP_DROP ||
                    !ref_plain(drv.dds[b.name], rec.flags);
        if (mark && be.savepoint(s->conn, RECORD_MARK, &error) != 0) {
            f = Failure{error, b.name, b.compnr, "savepoint"};
            break;
        }
        if (apply_record(*s, c, rec, b, before, f) == 0) {
            if (mark && be.release(s->conn, RECORD_MARK, &error) != 0) {
                f = Failure{error, b.name, b.compnr, "release"};
                break;
            }
            continue;
        }
        // A record goes whole or not at all: one whose part cannot be
        // undone dooms the transaction.
        if (mark && undo_to(*s, RECORD_MARK, &error) != 0) {
            doom(*s);
            out.lng(E_VDB_ROLLBACK);
            return;
        }
        if (f.error == E_VDB_NO_DD && !c.missing.empty()) {
            // A definition found missing only on the way: nothing of the
            // batch stays, it is applied whole on the resend.
            if (undo_to(*s, BATCH_MARK, &error) != 0) {
                doom(*s);
                out.lng(E_VDB_ROLLBACK);
                return;
            }
            return answer_missing(c.missing);
        }
        break;
    }
    if (be.release(s->conn, BATCH_MARK, &error) != 0) {
        doom(*s);
        out.lng(E_VDB_ROLLBACK);
        return;
    }
    if (f.error != 0) {
        // Earlier records stay applied in the open transaction.
        out.lng(E_VDB_BUFFERED);
        out.lng(f.error);
        out.name8(f.table);
        out.shrt(f.compnr);
        out.lng(int32_t(f.text.size()));
        out.raw(f.text.data(), f.text.size());
        return;
    }
    out.lng(0);
}

// ---- Database views -------------------------------------------------------------------------

// SQL_MESSAGE: the views of the session, evaluated on its own connection.
void sql_message(DrvIn &in, DrvOut &out)
{
    dbv_sql_message(in, out, drv.out, [](int32_t id, DbvHost *host) {
        Session *s = session_of(id);
        if (!s)
            return false;
        // A lost connection that cannot be had again fails the view (522).
        gate(*s);
        host->backend = drv.backend;
        host->conn = s->conn;
        host->dds = &drv.dds;
        host->companies_mapped = drv.psmode_61b;
        return true;
    });
}

void nqp_sql(DrvIn &in, DrvOut &out)
{
    int32_t n = in.lng();
    if (in.broken)
        return;
    if (n < 0 || n > COMMU_CEILING)
        leave("NQP_SQL of impossible length");
    in.bytes(n);
    out.lng(0);
}

void permission(DrvIn &in, DrvOut &)
{
    in.lng();
    in.text(COMMU_NAME_LEN * 4);
    in.shrt();
}

// Reads one request and writes its answer; a request the driver cannot
// follow ends the process.
void serve_one()
{
    DrvIn in{drv.in};
    int type = sgetc(drv.in);
    if (type < 0)
        leave(nullptr);
    DrvOut out;
    switch (type) {
    case EXE_SYSTEM: exe_system(in, out); break;
    case ATT_SERVER: att_server(in, out); break;
    case ATT_SERVER2: att_server2(in, out); break;
    case DET_SERVER: out.lng(0); break;
    case ATT_SESSION: att_session(in, out); break;
    case DET_SESSION: det_session(in, out); break;
    case EXE_SESSION: exe_session(in, out); break;
    case DD_INFO_TABLE: dd_info_table(in, out); break;
    case EXE_TBL_CNTR: tbl_cntr(in, out); break;
    case EXE_DB_CNTR: db_cntr(in, out); break;
    case EXE_ROW_CNTR: row_cntr(in, out); break;
    case EXE_UPDATE: exe_update(in, out); break;
    case SQL_MESSAGE: sql_message(in, out); break;
    case NQP_SQL: nqp_sql(in, out); break;
    case PERMISSION: permission(in, out); break;
    default:
        // Without the layout of the request the stream cannot be followed.
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "unknown request type %d", type);
        leave(nullptr);
    }
    if (in.broken)
        leave("request cut off");
    notice_lost_connections();
    if (!out.bytes.empty() && drv_send(drv.out, out) != 0)
        leave("answer could not be written");
}

// Standard output belongs to the client's report: it goes to /dev/null.
void silence_stdout(Stream *in)
{
    IpcConnection *c = ipc_connection(in);
    if (c && (c->read_fd == 1 || c->write_fd == 1))
        return;
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, 1);
        if (fd != 1)
            ::close(fd);
    }
}

}  // namespace

// Manual mode: started by hand with the client's temporary directory, the
// driver opens the two named pipes the client made, in the mirror of the
// client's order (each open waits for the other side).
int open_manual(const char *tmp, Stream **io)
{
    std::string dir = tmp;
    int wfd = ::open((dir + "/dbs.to.client").c_str(), O_WRONLY | O_CLOEXEC);
    if (wfd < 0)
        return -1;
    int rfd = ::open((dir + "/client.to.dbs").c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
        ::close(wfd);
        return -1;
    }
    io[0] = sdopen(rfd, "r");
    io[1] = sdopen(wfd, "w");
    return io[0] && io[1] ? 0 : -1;
}

static void log_kss_message(int, const char *message)
{
    log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "%s", message);
}

int main(int argc, char **argv)
{
    // The client names the driver in argv[0] as "<server> (user...)".
    if (argc > 0 && argv[0]) {
        std::string first = argv[0];
        first = first.substr(0, first.find(' '));
        first = first.substr(first.rfind('/') + 1);
        if (!first.empty() && first[0] != '.')
            drv.server_name = first;
    }
    Stream *io[2] = {nullptr, nullptr};
    if (argc == 2) {
        if (open_manual(argv[1], io) != 0) {
            std::perror(argv[1]);
            return 3;
        }
    } else if (init_server(argc, argv, nullptr, io) != 0) {
        return 3;
    }
    log_set_progname("vdbdrv", LOG_FILE);
    log_no_default_mail();
    silence_stdout(io[0]);
    // Text is ordered and compared in the locale of the client that started
    // the driver (it passes its locale in VSE_LOCALE); standard output is the
    // client's pipe, so the character-set layer's messages go to the log.
    const char *locale = getvar("VSE_LOCALE");
    if (KSSsetlocale(locale ? locale : "ISO-8859-1", log_kss_message) != 0) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "the locale '%s' cannot be selected: no text could be ordered",
                 locale ? locale : "ISO-8859-1");
        return 3;
    }
    // Permissions: none unless the product root has a permission file.
    const char *vse = get_vse();
    std::string perm_file = std::string(vse ? vse : ".") + "/lib/vdbdrv.perm";
    int bad_line = 0;
    if (drv_perm_load(perm_file, drv.perms, &bad_line) != 0)
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "%s line %d cannot be followed: no permissions are kept",
                 perm_file.c_str(), bad_line);
    drv.in = io[0];
    drv.out = io[1];
    IpcSetOnTermination(io[0], on_termination, 0);
    for (;;)
        serve_one();
}
