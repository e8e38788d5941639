// The SQLite backend of the driver. One database file per server, written
// ahead (WAL) with synchronous FULL, so a commit the driver has answered
// survives a crash of the driver or the machine. A physical table
// "t_<name>_<ccc>" holds "_row" (the row image, authoritative) and one typed
// column "c_<field>" per stored plain column for keys and searching (a
// string with its collation key "k_<field>" beside it); the
// catalog "vdb_catalog" lists the tables with the layout they were made with.
// Identifiers are only ever built from validated dictionary names and put in
// double quotes; every value is a bound parameter.
#include "backend.h"
#include "al_byteorder.h"
#include "be_common.h"

#include "dd.h"
#include "vdb_errno.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

struct SqliteConn : BackendConn {
    // A statement of the cache: busy while some function is using it.
    struct Cached {
        sqlite3_stmt *s = nullptr;
        bool busy = false;
    };
    sqlite3 *db = nullptr;
    // Statements prepared once per connection and kept by their SQL text:
    // preparing costs more than most keyed reads. Each is reset when its
    // user is done, so none holds a read transaction or a lock between
    // calls. A change of schema on this connection empties the cache and
    // counts up `schema`, so a statement in use at that moment is finalized
    // rather than put back.
    std::unordered_map<std::string, Cached> cache;
    uint64_t schema = 0;
};

namespace {

using namespace becommon;

// Another process holding the write lock is waited for this long before
// the request is answered as locked.
constexpr int BUSY_TIMEOUT_MS = 2000;

int fail(int *error, int number)
{
    *error = number;
    return -1;
}

// Catalogue number of an SQLite result.
int error_of(int rc);

// The number of a failure on db: a plain error about a table that is not
// there is a missing table; any other failure keeps its own number.
int error_of(int rc, sqlite3 *db)
{
    if ((rc & 0xff) == SQLITE_ERROR && db) {
        const char *m = sqlite3_errmsg(db);
        if (m && std::strncmp(m, "no such table", 13) == 0)
            return E_VDB_NO_TABLE;
    }
    return error_of(rc);
}

// A cached statement is prepared again by SQLite when another process changed
// the schema; when its table is gone that fails as a plain error, which means
// no such table, as for a failed prepare.
int error_of(int rc, sqlite3_stmt *s)
{
    return error_of(rc, s ? sqlite3_db_handle(s) : nullptr);
}

int error_of(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_CONSTRAINT: return E_VDB_DUPL;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return E_VDB_LOCKED;
    case SQLITE_FULL: return E_VDB_DISKFULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return E_VDB_BADFILE;
    case SQLITE_NOMEM: return E_VDB_NOMEM;
    case SQLITE_READONLY: return E_VDB_IS_READONLY;
    default: return E_VDB_ILLEGAL_STATE;
    }
}

// Enough for every table's reads and writes of a busy session; past it
// statements are prepared for one use only, so the cache cannot grow
// without bound on range reads of ever new limits.
constexpr size_t CACHE_MAX = 512;

// A prepared statement, lent by the cache or of its own, that is reset and
// given back (or finalized) however the function is left.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    SqliteConn *conn = nullptr;
    SqliteConn::Cached *entry = nullptr;  // null: not cached, finalized at the end
    uint64_t schema = 0;
    ~Stmt()
    {
        if (entry && conn->schema == schema) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            entry->busy = false;
        } else {
            sqlite3_finalize(s);
        }
    }
};

void forget_statements(SqliteConn *conn)
{
    for (auto &e : conn->cache)
        if (!e.second.busy)
            sqlite3_finalize(e.second.s);
    conn->cache.clear();
    ++conn->schema;
}

int exec(sqlite3 *db, const char *sql, int *error)
{
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? 0 : fail(error, error_of(rc));
}

// Runs SQL that changes the schema (or may undo a change of it): no
// statement prepared before it is kept.
int exec_ddl(SqliteConn *conn, const std::string &sql, int *error)
{
    forget_statements(conn);
    return exec(conn->db, sql.c_str(), error);
}

const char *sql_type(const DrvColumn &c)
{
    if (is_array(c))
        return "BLOB";
    switch (c.type) {
    case DDT_FLOAT:
    case DDT_DOUBLE: return "REAL";
    // Plain text: the order is the key column's, so the file needs no
    // collation of ours to be read and checked.
    case DDT_STRING:
    case DDT_MSTRING: return "TEXT";
    default: return "INTEGER";
    }
}

// Binds the value of column c found at p (row form) to parameter i.
int bind_value(sqlite3_stmt *s, int i, const DrvColumn &c, const uint8_t *p)
{
    if (is_array(c))
        return sqlite3_bind_blob(s, i, p, c.length, SQLITE_TRANSIENT);
    switch (c.type) {
    case DDT_BYTE:
    case DDT_ENUM: return sqlite3_bind_int64(s, i, p[0]);
    case DDT_SHORT: return sqlite3_bind_int64(s, i, be_get_s16(p));
    case DDT_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);  // little-endian IEEE, the host's own form
        return sqlite3_bind_double(s, i, double(f));
    }
    case DDT_DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return sqlite3_bind_double(s, i, d);
    }
    case DDT_STRING:
    case DDT_MSTRING: {
        // Strings are looked up, bounded and ordered by their keys.
        std::string key = collation_key(c, p);
        return sqlite3_bind_blob(s, i, key.data(), int(key.size()), SQLITE_TRANSIENT);
    }
    default: return sqlite3_bind_int64(s, i, be_get_s32(p));
    }
}

// "c_a = ? AND c_b = ?" over the primary key.
std::string key_where(const BackendTable *t)
{
    std::string w;
    for (int p : key_positions(t)) {
        if (!w.empty())
            w += " AND ";
        w += order_ident(t->dd->columns[size_t(p)]) + " = ?";
    }
    return w.empty() ? "0" : w;
}

// Binds the primary key of a row image from parameter first on.
int bind_row_key(sqlite3_stmt *s, int first, const BackendTable *t, const uint8_t *row)
{
    for (int p : key_positions(t)) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        if (bind_value(s, first++, c, row + c.offset) != SQLITE_OK)
            return -1;
    }
    return 0;
}

int prepare(SqliteConn *conn, const std::string &sql, Stmt &st, int *error)
{
    st.conn = conn;
    st.schema = conn->schema;
    auto it = conn->cache.find(sql);
    if (it != conn->cache.end() && !it->second.busy) {
        st.s = it->second.s;
        st.entry = &it->second;
        st.entry->busy = true;
        return 0;
    }
    int rc = sqlite3_prepare_v2(conn->db, sql.c_str(), int(sql.size()) + 1, &st.s, nullptr);
    if (rc != SQLITE_OK)
        return fail(error, error_of(rc, conn->db));
    // A statement already in use under the same text stays with its user.
    if (it == conn->cache.end() && conn->cache.size() < CACHE_MAX) {
        st.entry = &conn->cache[sql];
        *st.entry = SqliteConn::Cached{st.s, true};
    }
    return 0;
}

// Binds the catalogue's key (table and company) at `first` and the text
// values after it, in order. 0, or -1 with the error when SQLite refused a
// bind (then the statement must not run with a parameter left unbound).
int bind_catalog(sqlite3_stmt *s, int first, const BackendTable *t, std::initializer_list<const std::string *> texts,
                 int *error)
{
    int rc = sqlite3_bind_text(s, first, t->physical.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int(s, first + 1, t->compnr);
    int at = first + 2;
    for (const std::string *text : texts)
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(s, at++, text->c_str(), -1, SQLITE_TRANSIENT);
    return rc == SQLITE_OK ? 0 : fail(error, error_of(rc));
}

int step_done(sqlite3_stmt *s, int *error)
{
    int rc = sqlite3_step(s);
    return rc == SQLITE_DONE ? 0 : fail(error, error_of(rc, s));
}

// ---- The functions of the record ----------------------------------------------------

// A commit is on disk when it is answered; VDBDRV_SYNCHRONOUS=NORMAL trades
// that for speed (a power loss may then take the last commits, a crash of
// the driver alone still does not).
const char *synchronous_pragma()
{
    const char *v = std::getenv("VDBDRV_SYNCHRONOUS");
    return v && std::strcmp(v, "NORMAL") == 0 ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
}

// The text of the last failed open, for sq_failure.
std::string open_failure;

int sq_open(const char *location, BackendConn **out, int *error)
{
    auto *conn = new SqliteConn;
    becommon::create_private_file(location);
    int rc = sqlite3_open_v2(location, &conn->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        open_failure = conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
        sqlite3_close(conn->db);
        delete conn;
        return fail(error, E_VDB_BADFILE);
    }
    sqlite3_busy_timeout(conn->db, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(conn->db, 0);
    if (exec(conn->db, "PRAGMA journal_mode=WAL", error) != 0 ||
        exec(conn->db, synchronous_pragma(), error) != 0 ||
        exec(conn->db,
             "CREATE TABLE IF NOT EXISTS vdb_catalog (tbl TEXT NOT NULL, compnr INTEGER NOT NULL, "
             "fingerprint TEXT NOT NULL, PRIMARY KEY (tbl, compnr))",
             error) != 0) {
        open_failure = sqlite3_errmsg(conn->db);
        sqlite3_close(conn->db);
        delete conn;
        return fail(error, E_VDB_BADFILE);
    }
    *out = conn;
    return 0;
}

void sq_close(SqliteConn *conn)
{
    if (!conn)
        return;
    if (!sqlite3_get_autocommit(conn->db))
        sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
    forget_statements(conn);
    sqlite3_close(conn->db);
    delete conn;
}

int sq_begin(SqliteConn *conn, int *error)
{
    return exec(conn->db, "BEGIN IMMEDIATE", error);
}

int sq_commit(SqliteConn *conn, int *error)
{
    if (sqlite3_get_autocommit(conn->db))
        return 0;
    return exec(conn->db, "COMMIT", error);
}

int sq_rollback(SqliteConn *conn, int *error)
{
    if (sqlite3_get_autocommit(conn->db))
        return 0;
    forget_statements(conn);  // the rollback may undo a change of schema
    return exec(conn->db, "ROLLBACK", error);
}

int sq_in_transaction(SqliteConn *conn)
{
    return sqlite3_get_autocommit(conn->db) ? 0 : 1;
}

int sq_table_exists(SqliteConn *conn, const BackendTable *t, int *exists, std::string *fingerprint,
                    int *error)
{
    Stmt st;
    if (prepare(conn, "SELECT fingerprint FROM vdb_catalog WHERE tbl = ? AND compnr = ?", st, error) != 0)
        return -1;
    if (bind_catalog(st.s, 1, t, {}, error) != 0)
        return -1;
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        *exists = 1;
        // The column is NOT NULL; a text SQLite cannot give (out of memory)
        // is no fingerprint.
        const unsigned char *text = sqlite3_column_text(st.s, 0);
        if (fingerprint && !text)
            return fail(error, E_VDB_NOMEM);
        if (fingerprint)
            fingerprint->assign(reinterpret_cast<const char *>(text));
        return 0;
    }
    if (rc != SQLITE_DONE)
        return fail(error, error_of(rc, st.s));
    *exists = 0;
    return 0;
}

// Runs body in a transaction of its own, or inside the open one under a
// savepoint; whatever body did is undone when it fails.
template <typename Body>
int atomically(SqliteConn *conn, int *error, Body body)
{
    bool nested = !sqlite3_get_autocommit(conn->db);
    if (exec(conn->db, nested ? "SAVEPOINT vdb_ddl" : "BEGIN IMMEDIATE", error) != 0)
        return -1;
    if (body() != 0) {
        forget_statements(conn);
        sqlite3_exec(conn->db, nested ? "ROLLBACK TO vdb_ddl; RELEASE vdb_ddl" : "ROLLBACK", nullptr, nullptr,
                     nullptr);
        return -1;
    }
    return exec(conn->db, nested ? "RELEASE vdb_ddl" : "COMMIT", error);
}

int make_index(SqliteConn *conn, const BackendTable *t, const DrvIndex &x, int *error)
{
    if (x.positions.empty())
        return 0;
    return exec_ddl(conn, becommon::create_index_sql(t, x), error);
}

int sq_create_index(SqliteConn *conn, const BackendTable *t, int number, int *error)
{
    const DrvIndex *x = dd_index(t, number);
    if (!x)
        return fail(error, E_VDB_BADKEY);
    return make_index(conn, t, *x, error);
}

int sq_drop_index(SqliteConn *conn, const BackendTable *t, int number, int *error)
{
    if (!dd_index(t, number))
        return fail(error, E_VDB_BADKEY);
    if (number == 1)
        return fail(error, E_VDB_PRIMKEY);
    return exec_ddl(conn, "DROP INDEX IF EXISTS " + index_ident(t, number), error);
}

int sq_analyze(SqliteConn *conn, const BackendTable *t, int *error)
{
    return exec_ddl(conn, "ANALYZE " + quoted(table_ident(t)), error);
}

// The physical table of t's layout under the name ident, without indexes.
int make_table(SqliteConn *conn, const BackendTable *t, const std::string &ident, int *error)
{
    return exec_ddl(conn, becommon::create_table_sql(t, ident, "BLOB", sql_type, "BLOB"), error);
}

// Key 1 and the active indexes of the definition.
int make_indexes(SqliteConn *conn, const BackendTable *t, int *error)
{
    for (const DrvIndex &x : t->dd->indexes)
        if ((x.active || x.number == 1) && make_index(conn, t, x, error) != 0)
            return -1;
    return 0;
}

int sq_create_table(SqliteConn *conn, const BackendTable *t, int *error)
{
    const DrvTable &dd = *t->dd;
    return atomically(conn, error, [&]() {
        if (make_table(conn, t, table_ident(t), error) != 0 || make_indexes(conn, t, error) != 0)
            return -1;
        Stmt st;
        if (prepare(conn, "INSERT INTO vdb_catalog (tbl, compnr, fingerprint) VALUES (?, ?, ?)", st, error) != 0)
            return -1;
        std::string f = drv_fingerprint(dd);
        if (bind_catalog(st.s, 1, t, {&f}, error) != 0)
            return -1;
        return step_done(st.s, error);
    });
}

int sq_drop_table(SqliteConn *conn, const BackendTable *t, int *error)
{
    return atomically(conn, error, [&]() {
        if (exec_ddl(conn, "DROP TABLE IF EXISTS " + quoted(table_ident(t)), error) != 0)
            return -1;
        Stmt st;
        if (prepare(conn, "DELETE FROM vdb_catalog WHERE tbl = ? AND compnr = ?", st, error) != 0 ||
            bind_catalog(st.s, 1, t, {}, error) != 0)
            return -1;
        return step_done(st.s, error);
    });
}

int sq_clear_table(SqliteConn *conn, const BackendTable *t, int *error)
{
    Stmt st;
    if (prepare(conn, "DELETE FROM " + quoted(table_ident(t)), st, error) != 0)
        return -1;
    return step_done(st.s, error);
}

int sq_count_rows(SqliteConn *conn, const BackendTable *t, int64_t *count, int *error)
{
    Stmt st;
    if (prepare(conn, "SELECT count(*) FROM " + quoted(table_ident(t)), st, error) != 0)
        return -1;
    int rc = sqlite3_step(st.s);
    if (rc != SQLITE_ROW)
        return fail(error, error_of(rc, st.s));
    *count = sqlite3_column_int64(st.s, 0);
    return 0;
}

// The text of a string column: trailing blanks and NULs carry no meaning
// under blank padding.
int bind_text(sqlite3_stmt *s, int i, const DrvColumn &c, const uint8_t *p)
{
    int n = c.length;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0))
        --n;
    return sqlite3_bind_text(s, i, reinterpret_cast<const char *>(p), n, SQLITE_TRANSIENT);
}

// Binds "_row" and every typed column of a row image (a string's text and
// then its key) from parameter first on.
int bind_row(sqlite3_stmt *s, int first, const BackendTable *t, const uint8_t *row)
{
    if (sqlite3_bind_blob(s, first++, row, t->dd->row_length, SQLITE_TRANSIENT) != SQLITE_OK)
        return -1;
    for (int p : t->dd->stored) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        if (is_string(c) && bind_text(s, first++, c, row + c.offset) != SQLITE_OK)
            return -1;
        if (bind_value(s, first++, c, row + c.offset) != SQLITE_OK)
            return -1;
    }
    return 0;
}

int insert_into(SqliteConn *conn, const BackendTable *t, const std::string &ident, const uint8_t *row,
                int *error)
{
    std::string sql = "INSERT INTO " + quoted(ident) + " (\"_row\"";
    std::string values = "?";
    for (const std::string &column : stored_idents(t)) {
        sql += ", " + column;
        values += ", ?";
    }
    sql += ") VALUES (" + values + ")";
    Stmt st;
    if (prepare(conn, sql, st, error) != 0)
        return -1;
    if (bind_row(st.s, 1, t, row) != 0)
        return fail(error, E_VDB_NOMEM);
    return step_done(st.s, error);
}

int sq_insert_row(SqliteConn *conn, const BackendTable *t, const uint8_t *row, int *error)
{
    return insert_into(conn, t, table_ident(t), row, error);
}

int changed_one(SqliteConn *conn, int *error)
{
    return sqlite3_changes(conn->db) > 0 ? 0 : fail(error, E_VDB_NOREC);
}

int sq_delete_row(SqliteConn *conn, const BackendTable *t, const uint8_t *row, int *error)
{
    Stmt st;
    if (prepare(conn, "DELETE FROM " + quoted(table_ident(t)) + " WHERE " + key_where(t), st, error) != 0)
        return -1;
    if (bind_row_key(st.s, 1, t, row) != 0)
        return fail(error, E_VDB_NOMEM);
    if (step_done(st.s, error) != 0)
        return -1;
    return changed_one(conn, error);
}

int sq_update_row(SqliteConn *conn, const BackendTable *t, const uint8_t *before, const uint8_t *after,
                  int *error)
{
    std::string sql = "UPDATE " + quoted(table_ident(t)) + " SET \"_row\" = ?";
    std::vector<std::string> columns = stored_idents(t);
    for (const std::string &column : columns)
        sql += ", " + column + " = ?";
    sql += " WHERE " + key_where(t);
    Stmt st;
    if (prepare(conn, sql, st, error) != 0)
        return -1;
    if (bind_row(st.s, 1, t, after) != 0 || bind_row_key(st.s, 2 + int(columns.size()), t, before) != 0)
        return fail(error, E_VDB_NOMEM);
    if (step_done(st.s, error) != 0)
        return -1;
    return changed_one(conn, error);
}

int sq_read_row(SqliteConn *conn, const BackendTable *t, const uint8_t *key, std::vector<uint8_t> *row,
                int *error)
{
    Stmt st;
    if (prepare(conn, "SELECT \"_row\" FROM " + quoted(table_ident(t)) + " WHERE " + key_where(t), st, error) != 0)
        return -1;
    int i = 1;
    for (int p : key_positions(t)) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        if (bind_value(st.s, i++, c, key) != SQLITE_OK)
            return fail(error, E_VDB_NOMEM);
        key += c.length;
    }
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return fail(error, E_VDB_NOREC);
    if (rc != SQLITE_ROW)
        return fail(error, error_of(rc, st.s));
    auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st.s, 0));
    int n = sqlite3_column_bytes(st.s, 0);
    row->assign(data, data + n);
    return 0;
}

// Every row image a bound statement selects, in its order (rows cleared first).
int step_rows(Stmt &st, std::vector<std::vector<uint8_t>> *rows, int *error)
{
    rows->clear();
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st.s, 0));
        rows->emplace_back(data, data + sqlite3_column_bytes(st.s, 0));
    }
    return rc == SQLITE_DONE ? 0 : fail(error, error_of(rc, st.s));
}

int sq_find_rows(SqliteConn *conn, const BackendTable *t, const std::vector<int> &positions,
                 const uint8_t *match, std::vector<std::vector<uint8_t>> *rows, int *error)
{
    std::string sql = "SELECT \"_row\" FROM " + quoted(table_ident(t));
    for (size_t i = 0; i < positions.size(); ++i)
        sql += (i ? " AND " : " WHERE ") + order_ident(t->dd->columns[size_t(positions[i])]) + " = ?";
    Stmt st;
    if (prepare(conn, sql, st, error) != 0)
        return -1;
    int n = 1;
    for (int p : positions) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        if (bind_value(st.s, n++, c, match + c.offset) != SQLITE_OK)
            return fail(error, E_VDB_NOMEM);
    }
    return step_rows(st, rows, error);
}

std::string sq_placeholder(int)
{
    return "?";
}

int sq_range_rows(SqliteConn *conn, const BackendTable *t, const BackendRange &range,
                  std::vector<std::vector<uint8_t>> *rows, int *error)
{
    Stmt st;
    if (prepare(conn, "SELECT \"_row\" FROM " + quoted(table_ident(t)) + range_sql(t, range, sq_placeholder), st,
                error) != 0)
        return -1;
    int n = 1;
    for (const BackendBound &b : range.bounds) {
        if (b.columns < 1 || size_t(b.columns) > range.order.size() || b.op < 1 || b.op > 6 || b.op == 2)
            continue;
        for (int i = 0; i < b.columns; ++i) {
            const DrvColumn &c = t->dd->columns[size_t(range.order[size_t(i)])];
            if (size_t(c.offset + c.length) > b.row.size() ||
                bind_value(st.s, n++, c, b.row.data() + c.offset) != SQLITE_OK)
                return fail(error, E_VDB_BADARG);
        }
    }
    return step_rows(st, rows, error);
}

int sq_savepoint(SqliteConn *conn, const char *name, int *error)
{
    return exec(conn->db, ("SAVEPOINT " + quoted(name)).c_str(), error);
}

int sq_release(SqliteConn *conn, const char *name, int *error)
{
    return exec(conn->db, ("RELEASE " + quoted(name)).c_str(), error);
}

int sq_rollback_to(SqliteConn *conn, const char *name, int *error)
{
    return exec_ddl(conn, "ROLLBACK TO " + quoted(name) + "; RELEASE " + quoted(name), error);
}

// The rows move into a table of the new layout, which then takes the old
// one's name; its indexes are made after the rename so that they carry
// their usual names.
int sq_rebuild_table(SqliteConn *conn, const BackendTable *t,
                     int (*convert)(const void *, const uint8_t *, size_t, uint8_t *), const void *context,
                     int *error)
{
    std::string ident = table_ident(t);
    std::string fresh = ident + "_new";
    return atomically(conn, error, [&]() {
        if (exec_ddl(conn, "DROP TABLE IF EXISTS " + quoted(fresh), error) != 0 ||
            make_table(conn, t, fresh, error) != 0)
            return -1;
        {
            Stmt st;
            if (prepare(conn, "SELECT \"_row\" FROM " + quoted(ident), st, error) != 0)
                return -1;
            std::vector<uint8_t> row(size_t(t->dd->row_length), 0);
            int rc;
            while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
                auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st.s, 0));
                size_t n = size_t(sqlite3_column_bytes(st.s, 0));
                if (convert(context, data, n, row.data()) == 0 &&
                    insert_into(conn, t, fresh, row.data(), error) != 0)
                    return -1;
            }
            if (rc != SQLITE_DONE)
                return fail(error, error_of(rc, st.s));
        }
        if (exec_ddl(conn, "DROP TABLE " + quoted(ident), error) != 0 ||
            exec_ddl(conn, "ALTER TABLE " + quoted(fresh) + " RENAME TO " + quoted(ident), error) != 0 ||
            make_indexes(conn, t, error) != 0)
            return -1;
        Stmt st;
        if (prepare(conn, "UPDATE vdb_catalog SET fingerprint = ?3 WHERE tbl = ?1 AND compnr = ?2", st, error) != 0)
            return -1;
        std::string f = drv_fingerprint(*t->dd);
        if (bind_catalog(st.s, 1, t, {&f}, error) != 0)
            return -1;
        return step_done(st.s, error);
    });
}

}  // namespace

// A file of this process is never lost as a server connection is.
int sq_lost(SqliteConn *) { return 0; }

const char *sq_failure(SqliteConn *) { return open_failure.c_str(); }

const Backend sqlite_backend = {
    "sqlite",
    sq_open, OwnConn<sq_close>::call, OwnConn<sq_begin>::call,
    OwnConn<sq_commit>::call, OwnConn<sq_rollback>::call, OwnConn<sq_in_transaction>::call,
    OwnConn<sq_table_exists>::call, OwnConn<sq_create_table>::call, OwnConn<sq_drop_table>::call,
    OwnConn<sq_create_index>::call, OwnConn<sq_drop_index>::call, OwnConn<sq_analyze>::call,
    OwnConn<sq_clear_table>::call, OwnConn<sq_count_rows>::call, OwnConn<sq_insert_row>::call,
    OwnConn<sq_delete_row>::call, OwnConn<sq_update_row>::call, OwnConn<sq_read_row>::call,
    OwnConn<sq_find_rows>::call, OwnConn<sq_savepoint>::call, OwnConn<sq_release>::call,
    OwnConn<sq_rollback_to>::call, OwnConn<sq_rebuild_table>::call, OwnConn<sq_range_rows>::call,
    OwnConn<sq_lost>::call, OwnConn<sq_failure>::call,
};
