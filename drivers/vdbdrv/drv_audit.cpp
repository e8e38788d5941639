// The audit journal of the database driver in audit mode. One table,
// vdb_audit_journal, in the SQLite database of the server; every statement
// runs by itself (autocommit, synchronous FULL), so that what a step
// answered 0 for is on disk. Entries are owned by (driver process, session):
// session ids are handed out per process.
#include "drv_audit.h"

#include "be_common.h"

#include "vdb_errno.h"

#include <sqlite3.h>
#include <unistd.h>

namespace {

// The one connection every function here uses; it stays null until audit_open succeeds and again
// after audit_close, and while it is null each Stmt fails with SQLITE_MISUSE.
sqlite3 *journal = nullptr;

constexpr const char *SCHEMA =
    "CREATE TABLE IF NOT EXISTS vdb_audit_journal ("
    " entry INTEGER PRIMARY KEY AUTOINCREMENT,"
    " pid INTEGER NOT NULL, session INTEGER NOT NULL, session_name TEXT NOT NULL,"
    " state INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"  // 4/5/6 table action, 11 buffered updates
    " tbl TEXT NOT NULL, compnr INTEGER NOT NULL,"
    " action INTEGER, argument INTEGER, seq INTEGER, rows INTEGER,"
    " gati_time INTEGER, gati_random INTEGER, gati_stamp TEXT,"
    " data BLOB)";

int error_of(int rc)
{
    // Masking keeps only the primary result code, so an extended code such as SQLITE_BUSY_SNAPSHOT
    // maps like SQLITE_BUSY; every other code, including SQLITE_MISUSE, becomes
    // E_VDB_ILLEGAL_STATE.
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return E_VDB_DB_LOCKED;
    case SQLITE_FULL: return E_VDB_DISKFULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return E_VDB_BADFILE;
    default: return E_VDB_ILLEGAL_STATE;
    }
}

// A statement with its parameters bound by the caller, run to its end.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    int rc = SQLITE_OK;
    explicit Stmt(const char *sql) { rc = journal ? sqlite3_prepare_v2(journal, sql, -1, &s, nullptr) : SQLITE_MISUSE; }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    // Each bind runs only while every earlier step succeeded, so run reports the first failure
    // rather than a later one.
    void i(int at, int64_t v) { if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, at, v); }
    void t(int at, const std::string &v)
    {
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(s, at, v.data(), int(v.size()), SQLITE_TRANSIENT);
    }
    void null(int at) { if (rc == SQLITE_OK) rc = sqlite3_bind_null(s, at); }
    int run(int *error)
    {
        if (rc == SQLITE_OK)
            rc = sqlite3_step(s);
        // Only SQLITE_DONE counts as success; an UPDATE or DELETE that matches no rows still ends
        // in DONE and returns 0.
        if (rc == SQLITE_DONE)
            return 0;
        *error = error_of(rc);
        return -1;
    }
};

bool has_gati(const AuditGati &g)
{
    return g.time != 0 || g.random != 0 || !g.stamp.empty();
}

// Binds the gati at first, first + 1, first + 2; NULLs when there is none.
void bind_gati(Stmt &st, int first, const AuditGati &g)
{
    // Binding NULLs leaves the gati columns open, so the COALESCE in move_entries can fill them at
    // stage or commit time.
    if (!has_gati(g)) {
        st.null(first);
        st.null(first + 1);
        st.null(first + 2);
        return;
    }
    st.i(first, g.time);
    st.i(first + 1, g.random);
    st.t(first + 2, g.stamp);
}

constexpr const char *INSERT =
    "INSERT INTO vdb_audit_journal (pid, session, session_name, state, kind, tbl, compnr,"
    " action, argument, seq, rows, gati_time, gati_random, gati_stamp, data)"
    " VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

}  // namespace

int audit_open(const std::string &path, int *error)
{
    // A second call returns 0 without opening anything, even when the path differs.
    if (journal)
        return 0;
    becommon::create_private_file(path);
    int rc = sqlite3_open_v2(path.c_str(), &journal, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        // Lock conflicts are retried for up to 2000 ms before the statement fails with
        // E_VDB_DB_LOCKED.
        sqlite3_busy_timeout(journal, 2000);
        rc = sqlite3_exec(journal, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(journal, SCHEMA, nullptr, nullptr, nullptr);
    // Any failure closes the connection and resets journal to null, so a later audit_open starts
    // over.
    if (rc != SQLITE_OK) {
        *error = error_of(rc);
        audit_close();
        return -1;
    }
    return 0;
}

void audit_close()
{
    sqlite3_close(journal);
    journal = nullptr;
}

int audit_table_action(int32_t session, const std::string &session_name, const std::string &table, int compnr,
                       int32_t action, int32_t argument, int32_t seq, const AuditGati &gati, int *error)
{
    Stmt st(INSERT);
    // The process id scopes the entry, because session ids are only unique within one process.
    st.i(1, getpid());
    st.i(2, session);
    st.t(3, session_name);
    // The low byte of action is the kind, while column 7 keeps the full value; for example, action
    // 0x0104 stores kind 4 and action 260.
    st.i(4, action & 0xff);
    st.t(5, table);
    st.i(6, compnr);
    st.i(7, action);
    st.i(8, argument);
    st.i(9, seq);
    st.null(10);
    bind_gati(st, 11, gati);
    st.null(14);
    return st.run(error);
}

int audit_update(int32_t session, const std::string &session_name, const std::string &table, int compnr,
                 int32_t rows, const uint8_t *data, size_t size, int *error)
{
    Stmt st(INSERT);
    st.i(1, getpid());
    st.i(2, session);
    st.t(3, session_name);
    // Kind 11 marks a buffered update; its gati stays NULL until the commit steps stamp it.
    st.i(4, 11);
    st.t(5, table);
    st.i(6, compnr);
    st.null(7);
    st.null(8);
    st.null(9);
    st.i(10, rows);
    bind_gati(st, 11, AuditGati{});
    if (st.rc == SQLITE_OK)
        st.rc = sqlite3_bind_blob(st.s, 14, size ? data : nullptr, int(size), SQLITE_TRANSIENT);
    return st.run(error);
}

namespace {

// Moves the session's entries in states below limit to state, stamping the
// gati on those without one.
int move_entries(int32_t session, int limit, int state, const AuditGati &gati, int *error)
{
    // Only rows of this process and session with state below limit change; COALESCE keeps any gati
    // a row already has.
    Stmt st("UPDATE vdb_audit_journal SET state = ?1,"
            " gati_time = COALESCE(gati_time, ?2), gati_random = COALESCE(gati_random, ?3),"
            " gati_stamp = COALESCE(gati_stamp, ?4)"
            " WHERE pid = ?5 AND session = ?6 AND state < ?7");
    st.i(1, state);
    // A gati with nothing set binds NULLs, and COALESCE then leaves the existing columns as they
    // are.
    bind_gati(st, 2, gati);
    st.i(5, getpid());
    st.i(6, session);
    st.i(7, limit);
    return st.run(error);
}

}  // namespace

int audit_stage(int32_t session, const AuditGati &gati, int *error)
{
    // With limit 1, only open entries (state 0) move to staged; staged and durable entries are
    // untouched.
    return move_entries(session, AUDIT_STAGED, AUDIT_STAGED, gati, error);
}

int audit_make_durable(int32_t session, const AuditGati &gati, int *error)
{
    // With limit 2, open and staged entries both become durable.
    return move_entries(session, AUDIT_DURABLE, AUDIT_DURABLE, gati, error);
}

int audit_discard(int32_t session, int *error)
{
    // State below 2 removes open and staged entries, while durable ones stay in the journal.
    Stmt st("DELETE FROM vdb_audit_journal WHERE pid = ?1 AND session = ?2 AND state < 2");
    st.i(1, getpid());
    st.i(2, session);
    return st.run(error);
}
