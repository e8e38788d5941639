// The PostgreSQL backend of the driver, for servers whose tables live in a
// database server rather than in one file on this machine. It keeps the
// same layout as the SQLite backend: a physical table "t_<name>_<ccc>" with
// "_row" (the row image, authoritative) and one typed column "c_<field>" per
// stored plain column, and the catalog "vdb_catalog" with the layout each
// table was made with. Identifiers are only ever built from validated
// dictionary names and put in double quotes; every value is a bound
// parameter, sent in binary form.
//
// Writers take one advisory lock per database at the start of their
// transaction, so that (as with SQLite's write lock) a second writer is
// told "locked" instead of racing for rows and losing an update. Every
// lock wait ends after lock_timeout (2 s, like SQLite's busy timeout), and
// is answered E_VDB_LOCKED.
#include "backend.h"
#include "al_byteorder.h"
#include "be_common.h"
#include "be_select.h"

#include "dd.h"
#include "vdb_errno.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

struct PgConn : BackendConn {
    PGconn *pg = nullptr;
    // The caller's savepoints, innermost last. A release or rollback to a
    // name not here is refused before it reaches the server, where it would
    // spoil the whole transaction.
    std::vector<std::string> savepoints;
};

namespace {

using namespace becommon;

// Another connection holding a lock we need is waited for this long
// before the request is answered as locked.
constexpr const char *LOCK_TIMEOUT = "SET lock_timeout = 2000";
// The write lock of the database, and the lock that lets only one
// connection at a time create the catalog.
constexpr const char *TAKE_WRITE_LOCK = "SELECT pg_advisory_xact_lock(7666474495813287937)";
constexpr const char *TAKE_CATALOG_LOCK = "SELECT pg_advisory_xact_lock(7666474495813287938)";
// A server that does not answer the connection attempt in this many
// seconds is given up on; a connection text may set its own.
constexpr const char *CONNECT_TIMEOUT = "10";

// Type oids of the parameters we send (fixed in every server version).
constexpr Oid BYTEA_OID = 17;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid TEXT_OID = 25;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;

int fail(int *error, int number)
{
    *error = number;
    return -1;
}

// A result that is cleared however the function is left.
struct Result {
    PGresult *r = nullptr;
    ~Result() { PQclear(r); }
    void reset(PGresult *n)
    {
        PQclear(r);
        r = n;
    }
};

// Catalogue number of a failed result, by its SQLSTATE.
int error_of(PGconn *pg, const PGresult *r)
{
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!state || PQstatus(pg) != CONNECTION_OK)
        return E_VDB_LOST_CONNECTION;
    std::string s = state;
    if (s == "23505")
        return E_VDB_DUPL;
    // Lock wait timed out, deadlock, serialization failure: all are "another
    // transaction holds it", which the client may retry.
    if (s == "55P03" || s == "40P01" || s == "40001")
        return E_VDB_LOCKED;
    if (s == "42P01")
        return E_VDB_NO_TABLE;
    if (s == "42P07")
        return E_VDB_TABLE_EXISTS;
    if (s == "53100")
        return E_VDB_DISKFULL;
    if (s == "53200")
        return E_VDB_NOMEM;
    if (s == "25006")
        return E_VDB_IS_READONLY;
    if (s.compare(0, 2, "08") == 0)
        return E_VDB_LOST_CONNECTION;
    return E_VDB_ILLEGAL_STATE;
}

bool ok(const PGresult *r)
{
    ExecStatusType st = PQresultStatus(r);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// A statement without parameters.
int simple(PgConn *conn, const char *sql, int *error)
{
    Result res;
    res.reset(PQexec(conn->pg, sql));
    return ok(res.r) ? 0 : fail(error, error_of(conn->pg, res.r));
}

bool in_tx(PgConn *conn)
{
    PGTransactionStatusType st = PQtransactionStatus(conn->pg);
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

// Parameters of one statement, every one in binary form.
struct Params {
    std::vector<std::string> values;
    std::vector<Oid> types;

    void add(Oid type, const void *data, size_t n)
    {
        values.emplace_back(static_cast<const char *>(data), n);
        types.push_back(type);
    }
    void add_text(const std::string &t) { add(TEXT_OID, t.data(), t.size()); }
    void add_int4(int32_t v)
    {
        uint8_t b[4];
        be_put32(b, uint32_t(v));
        add(INT4_OID, b, 4);
    }
};

// Runs one statement. Inside a transaction a failure must cost only this
// statement, as it does in SQLite (the records of a batch before a failing
// one stay applied), so it runs under a savepoint; the savepoint, the
// statement and its release go out together in one round trip.
int statement(PgConn *conn, const std::string &sql, const Params &p, Result &res, int *error)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats(p.values.size(), 1);
    for (const std::string &v : p.values) {
        values.push_back(v.data());
        lengths.push_back(int(v.size()));
    }
    auto send = [&]() {
        return PQsendQueryParams(conn->pg, sql.c_str(), int(p.values.size()), p.types.data(), values.data(),
                                 lengths.data(), formats.data(), 1) == 1;
    };
    if (PQtransactionStatus(conn->pg) != PQTRANS_INTRANS) {
        res.reset(PQexecParams(conn->pg, sql.c_str(), int(p.values.size()), p.types.data(), values.data(),
                               lengths.data(), formats.data(), 1));
        return ok(res.r) ? 0 : fail(error, error_of(conn->pg, res.r));
    }
    auto plain = [&](const char *command) {
        return PQsendQueryParams(conn->pg, command, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    PGconn *pg = conn->pg;
    bool sent = PQenterPipelineMode(pg) == 1 && plain("SAVEPOINT vdb_statement") && send() &&
                plain("RELEASE SAVEPOINT vdb_statement") && PQpipelineSync(pg) == 1;
    // One result per command, each followed by a null, then the sync.
    Result step[3];
    int command = 0;
    while (sent && command <= 3) {
        PGresult *r = PQgetResult(pg);
        if (!r) {
            ++command;
        } else if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        } else if (command < 3) {
            step[command].reset(r);
        } else {
            PQclear(r);
        }
    }
    if (PQexitPipelineMode(pg) != 1)
        return fail(error, E_VDB_LOST_CONNECTION);
    std::swap(res.r, step[1].r);
    if (sent && ok(step[0].r) && ok(res.r) && ok(step[2].r))
        return 0;
    if (!sent || !ok(step[0].r))
        return fail(error, error_of(pg, step[0].r));
    *error = ok(res.r) ? error_of(pg, step[2].r) : error_of(pg, res.r);
    int ignored = 0;
    simple(conn, "ROLLBACK TO SAVEPOINT vdb_statement", &ignored);
    simple(conn, "RELEASE SAVEPOINT vdb_statement", &ignored);
    return -1;
}

// A string's text is a bytea of the column's full length, blank-padded (a
// text column would refuse bytes that are not in the database's encoding);
// its key column orders it.
const char *sql_type(const DrvColumn &c)
{
    if (is_array(c) || is_string(c))
        return "bytea";
    switch (c.type) {
    case DDT_BYTE:
    case DDT_ENUM:
    case DDT_SHORT: return "smallint";
    case DDT_FLOAT: return "real";
    case DDT_DOUBLE: return "double precision";
    default: return "integer";
    }
}

// Adds the value of column c found at p (row form) as a parameter.
void add_value(Params &params, const DrvColumn &c, const uint8_t *p)
{
    uint8_t b[8];
    if (is_array(c)) {
        params.add(BYTEA_OID, p, size_t(c.length));
        return;
    }
    switch (c.type) {
    case DDT_BYTE:
    case DDT_ENUM:
        be_put_n(b, p[0], 2);
        params.add(INT2_OID, b, 2);
        return;
    case DDT_SHORT:
        params.add(INT2_OID, p, 2);  // already big-endian
        return;
    case DDT_FLOAT: {
        float f;
        uint32_t bits;
        std::memcpy(&f, p, 4);  // little-endian IEEE, the host's own form
        std::memcpy(&bits, &f, 4);
        be_put_n(b, bits, 4);
        params.add(FLOAT4_OID, b, 4);
        return;
    }
    case DDT_DOUBLE: {
        double d;
        uint64_t bits;
        std::memcpy(&d, p, 8);
        std::memcpy(&bits, &d, 8);
        be_put_n(b, bits, 8);
        params.add(FLOAT8_OID, b, 8);
        return;
    }
    case DDT_STRING:
    case DDT_MSTRING: {
        // Strings are looked up, bounded and ordered by their keys.
        std::string key = collation_key(c, p);
        params.add(BYTEA_OID, key.data(), key.size());
        return;
    }
    default:
        be_put_n(b, be_get_u32(p), 4);
        params.add(INT4_OID, b, 4);
        return;
    }
}

// "c_a = $first AND c_b = $first+1" over the primary key.
std::string key_where(const BackendTable *t, int first)
{
    std::string w;
    for (int p : key_positions(t)) {
        if (!w.empty())
            w += " AND ";
        w += order_ident(t->dd->columns[size_t(p)]) + " = $" + std::to_string(first++);
    }
    return w.empty() ? "false" : w;
}

void add_row_key(Params &params, const BackendTable *t, const uint8_t *row)
{
    for (int p : key_positions(t)) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        add_value(params, c, row + c.offset);
    }
}

// The text of a string column: trailing blanks and NULs carry no meaning
// under blank padding, so both become blanks.
void add_text_value(Params &params, const DrvColumn &c, const uint8_t *p)
{
    std::string v(reinterpret_cast<const char *>(p), size_t(c.length));
    size_t n = v.size();
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\0'))
        v[--n] = ' ';
    params.add(BYTEA_OID, v.data(), v.size());
}

// "_row" and every typed column of a row image (a string's text and then
// its key).
void add_row(Params &params, const BackendTable *t, const uint8_t *row)
{
    params.add(BYTEA_OID, row, size_t(t->dd->row_length));
    for (int p : t->dd->stored) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        if (is_string(c))
            add_text_value(params, c, row + c.offset);
        add_value(params, c, row + c.offset);
    }
}

// The number of rows a DELETE or UPDATE touched; none is E_VDB_NOREC.
int changed_one(const Result &res, int *error)
{
    return std::atoi(PQcmdTuples(res.r)) > 0 ? 0 : fail(error, E_VDB_NOREC);
}

int make_index(PgConn *conn, const BackendTable *t, const DrvIndex &x, int *error)
{
    if (x.positions.empty())
        return 0;
    std::string sql = becommon::create_index_sql(t, x);
    return simple(conn, sql.c_str(), error);
}

// ---- The functions of the record ----------------------------------------------------

int pg_begin(PgConn *conn, int *error)
{
    if (in_tx(conn))
        return fail(error, E_VDB_ILLEGAL_STATE);
    conn->savepoints.clear();
    if (simple(conn, "BEGIN", error) != 0)
        return -1;
    if (simple(conn, TAKE_WRITE_LOCK, error) != 0) {
        int ignored = 0;
        simple(conn, "ROLLBACK", &ignored);
        return -1;
    }
    return 0;
}

int pg_commit(PgConn *conn, int *error)
{
    conn->savepoints.clear();
    if (!in_tx(conn))
        return 0;
    Result res;
    res.reset(PQexec(conn->pg, "COMMIT"));
    if (!ok(res.r))
        return fail(error, error_of(conn->pg, res.r));
    // A transaction that had failed ends in a rollback, reported as success.
    if (std::strcmp(PQcmdStatus(res.r), "COMMIT") != 0)
        return fail(error, E_VDB_ROLLBACK);
    return 0;
}

int pg_rollback(PgConn *conn, int *error)
{
    conn->savepoints.clear();
    if (!in_tx(conn))
        return 0;
    return simple(conn, "ROLLBACK", error);
}

int pg_in_transaction(PgConn *conn)
{
    return in_tx(conn) ? 1 : 0;
}

// Runs body in a writing transaction of its own, or inside the open one
// under a savepoint; whatever body did is undone when it fails.
template <typename Body>
int atomically(PgConn *conn, int *error, Body body)
{
    bool nested = in_tx(conn);
    if (nested ? simple(conn, "SAVEPOINT vdb_ddl", error) != 0 : pg_begin(conn, error) != 0)
        return -1;
    int ignored = 0;
    if (body() != 0) {
        if (nested) {
            simple(conn, "ROLLBACK TO SAVEPOINT vdb_ddl", &ignored);
            simple(conn, "RELEASE SAVEPOINT vdb_ddl", &ignored);
        } else {
            simple(conn, "ROLLBACK", &ignored);
        }
        return -1;
    }
    return nested ? simple(conn, "RELEASE SAVEPOINT vdb_ddl", error) : pg_commit(conn, error);
}

// Notices ("relation already exists, skipping") would go to standard
// error; nothing in them is worth keeping.
void no_notices(void *, const char *)
{
}

// A commit is on disk when it is answered; VDBDRV_SYNCHRONOUS=NORMAL trades
// that for speed (a crash of the database server may then take the last
// commits, a crash of the driver alone still does not).
const char *synchronous_setting()
{
    const char *v = std::getenv("VDBDRV_SYNCHRONOUS");
    return v && std::strcmp(v, "NORMAL") == 0 ? "SET synchronous_commit = off" : "SET synchronous_commit = on";
}

int make_catalog(PgConn *conn, int *error)
{
    Result res;
    if (statement(conn, "SELECT to_regclass('vdb_catalog') IS NOT NULL", Params{}, res, error) != 0)
        return -1;
    if (PQntuples(res.r) == 1 && PQgetlength(res.r, 0, 0) == 1 && PQgetvalue(res.r, 0, 0)[0] == 1)
        return 0;
    // Two connections creating the catalog at once would collide in the
    // system catalogs even with IF NOT EXISTS.
    if (simple(conn, "BEGIN", error) != 0)
        return -1;
    int ignored = 0;
    if (simple(conn, TAKE_CATALOG_LOCK, error) != 0 ||
        simple(conn,
               "CREATE TABLE IF NOT EXISTS vdb_catalog (tbl text NOT NULL, compnr integer NOT NULL, "
               "fingerprint text NOT NULL, PRIMARY KEY (tbl, compnr))",
               error) != 0) {
        simple(conn, "ROLLBACK", &ignored);
        return -1;
    }
    return pg_commit(conn, error);
}

// The text of the last failed open, for pg_failure.
std::string open_failure;

// libpq's message as one line, with the password of the connection text
// (should libpq ever repeat it) blanked out.
std::string one_line(const char *message, const char *location)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char &c : text)
        if (c == '\n' || c == '\t')
            c = ' ';
    if (PQconninfoOption *options = location ? PQconninfoParse(location, nullptr) : nullptr) {
        for (PQconninfoOption *o = options; o->keyword; ++o) {
            if (std::strcmp(o->keyword, "password") != 0 || !o->val || !*o->val)
                continue;
            for (size_t at = text.find(o->val); at != std::string::npos; at = text.find(o->val, at))
                text.replace(at, std::strlen(o->val), "********");
        }
        PQconninfoFree(options);
    }
    return text.empty() ? "no reason given" : text;
}

int pg_open(const char *location, BackendConn **out, int *error)
{
    // Defaults first: what the connection text names overrides them.
    const char *keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {CONNECT_TIMEOUT, "vdbdrv", location, nullptr};
    auto *conn = new PgConn;
    conn->pg = PQconnectdbParams(keywords, values, 1);
    if (!conn->pg || PQstatus(conn->pg) != CONNECTION_OK) {
        open_failure = one_line(conn->pg ? PQerrorMessage(conn->pg) : "out of memory", location);
        PQfinish(conn->pg);
        delete conn;
        return fail(error, E_VDB_NO_SERVER);
    }
    PQsetNoticeProcessor(conn->pg, no_notices, nullptr);
    if (simple(conn, LOCK_TIMEOUT, error) != 0 || simple(conn, "SET client_min_messages = warning", error) != 0 ||
        simple(conn, synchronous_setting(), error) != 0 || make_catalog(conn, error) != 0) {
        open_failure = one_line(PQerrorMessage(conn->pg), location);
        PQfinish(conn->pg);
        delete conn;
        return -1;
    }
    *out = conn;
    return 0;
}

int pg_lost(PgConn *conn)
{
    return conn && PQstatus(conn->pg) == CONNECTION_BAD ? 1 : 0;
}

const char *pg_failure(PgConn *conn)
{
    static std::string lost;
    if (!conn)
        return open_failure.c_str();
    lost = one_line(PQerrorMessage(conn->pg), nullptr);
    return lost.c_str();
}

void pg_close(PgConn *conn)
{
    if (!conn)
        return;
    int ignored = 0;
    if (in_tx(conn))
        simple(conn, "ROLLBACK", &ignored);
    PQfinish(conn->pg);
    delete conn;
}

int pg_table_exists(PgConn *conn, const BackendTable *t, int *exists, std::string *fingerprint, int *error)
{
    Params p;
    p.add_text(t->physical);
    p.add_int4(t->compnr);
    Result res;
    if (statement(conn, "SELECT fingerprint FROM vdb_catalog WHERE tbl = $1 AND compnr = $2", p, res, error) != 0)
        return -1;
    *exists = PQntuples(res.r) > 0 ? 1 : 0;
    if (*exists && fingerprint)
        fingerprint->assign(PQgetvalue(res.r, 0, 0), size_t(PQgetlength(res.r, 0, 0)));
    return 0;
}

// The physical table of t's layout under the name ident, without indexes.
int make_table(PgConn *conn, const BackendTable *t, const std::string &ident, int *error)
{
    std::string sql = becommon::create_table_sql(t, ident, "bytea", sql_type, "bytea");
    return simple(conn, sql.c_str(), error);
}

// Key 1 and the active indexes of the definition.
int make_indexes(PgConn *conn, const BackendTable *t, int *error)
{
    for (const DrvIndex &x : t->dd->indexes)
        if ((x.active || x.number == 1) && make_index(conn, t, x, error) != 0)
            return -1;
    return 0;
}

int pg_create_table(PgConn *conn, const BackendTable *t, int *error)
{
    return atomically(conn, error, [&]() {
        if (make_table(conn, t, table_ident(t), error) != 0 || make_indexes(conn, t, error) != 0)
            return -1;
        Params p;
        p.add_text(t->physical);
        p.add_int4(t->compnr);
        p.add_text(drv_fingerprint(*t->dd));
        Result res;
        return statement(conn, "INSERT INTO vdb_catalog (tbl, compnr, fingerprint) VALUES ($1, $2, $3)", p, res,
                         error);
    });
}

int pg_drop_table(PgConn *conn, const BackendTable *t, int *error)
{
    return atomically(conn, error, [&]() {
        if (simple(conn, ("DROP TABLE IF EXISTS " + quoted(table_ident(t))).c_str(), error) != 0)
            return -1;
        Params p;
        p.add_text(t->physical);
        p.add_int4(t->compnr);
        Result res;
        return statement(conn, "DELETE FROM vdb_catalog WHERE tbl = $1 AND compnr = $2", p, res, error);
    });
}

int pg_create_index(PgConn *conn, const BackendTable *t, int number, int *error)
{
    const DrvIndex *x = dd_index(t, number);
    if (!x)
        return fail(error, E_VDB_BADKEY);
    return atomically(conn, error, [&]() { return make_index(conn, t, *x, error); });
}

int pg_drop_index(PgConn *conn, const BackendTable *t, int number, int *error)
{
    if (!dd_index(t, number))
        return fail(error, E_VDB_BADKEY);
    if (number == 1)
        return fail(error, E_VDB_PRIMKEY);
    return atomically(conn, error, [&]() {
        return simple(conn, ("DROP INDEX IF EXISTS " + index_ident(t, number)).c_str(), error);
    });
}

int pg_analyze(PgConn *conn, const BackendTable *t, int *error)
{
    Result res;
    return statement(conn, "ANALYZE " + quoted(table_ident(t)), Params{}, res, error);
}

int pg_clear_table(PgConn *conn, const BackendTable *t, int *error)
{
    Result res;
    return statement(conn, "DELETE FROM " + quoted(table_ident(t)), Params{}, res, error);
}

int pg_count_rows(PgConn *conn, const BackendTable *t, int64_t *count, int *error)
{
    Result res;
    if (statement(conn, "SELECT count(*) FROM " + quoted(table_ident(t)), Params{}, res, error) != 0)
        return -1;
    if (PQntuples(res.r) != 1 || PQgetlength(res.r, 0, 0) != 8)
        return fail(error, E_VDB_ILLEGAL_STATE);
    auto *v = reinterpret_cast<const uint8_t *>(PQgetvalue(res.r, 0, 0));
    *count = int64_t(be_get_u64(v));
    return 0;
}

int insert_into(PgConn *conn, const BackendTable *t, const std::string &ident, const uint8_t *row,
                int *error)
{
    std::string sql = "INSERT INTO " + quoted(ident) + " (\"_row\"";
    std::string values = "$1";
    int n = 1;
    for (const std::string &column : stored_idents(t)) {
        sql += ", " + column;
        values += ", $" + std::to_string(++n);
    }
    sql += ") VALUES (" + values + ")";
    Params params;
    add_row(params, t, row);
    Result res;
    return statement(conn, sql, params, res, error);
}

int pg_insert_row(PgConn *conn, const BackendTable *t, const uint8_t *row, int *error)
{
    return insert_into(conn, t, table_ident(t), row, error);
}

int pg_delete_row(PgConn *conn, const BackendTable *t, const uint8_t *row, int *error)
{
    Params params;
    add_row_key(params, t, row);
    Result res;
    if (statement(conn, "DELETE FROM " + quoted(table_ident(t)) + " WHERE " + key_where(t, 1), params, res,
                  error) != 0)
        return -1;
    return changed_one(res, error);
}

int pg_update_row(PgConn *conn, const BackendTable *t, const uint8_t *before, const uint8_t *after,
                  int *error)
{
    std::string sql = "UPDATE " + quoted(table_ident(t)) + " SET \"_row\" = $1";
    int n = 1;
    for (const std::string &column : stored_idents(t))
        sql += ", " + column + " = $" + std::to_string(++n);
    sql += " WHERE " + key_where(t, n + 1);
    Params params;
    add_row(params, t, after);
    add_row_key(params, t, before);
    Result res;
    if (statement(conn, sql, params, res, error) != 0)
        return -1;
    return changed_one(res, error);
}

int pg_read_row(PgConn *conn, const BackendTable *t, const uint8_t *key, std::vector<uint8_t> *row,
                int *error)
{
    Params params;
    for (int p : key_positions(t)) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        add_value(params, c, key);
        key += c.length;
    }
    Result res;
    if (statement(conn, "SELECT \"_row\" FROM " + quoted(table_ident(t)) + " WHERE " + key_where(t, 1), params,
                  res, error) != 0)
        return -1;
    if (PQntuples(res.r) == 0)
        return fail(error, E_VDB_NOREC);
    auto *data = reinterpret_cast<const uint8_t *>(PQgetvalue(res.r, 0, 0));
    row->assign(data, data + PQgetlength(res.r, 0, 0));
    return 0;
}


// The row images a query selects, in its order.
int row_images(PgConn *conn, const std::string &sql, const Params &params, std::vector<std::vector<uint8_t>> *rows,
               int *error)
{
    Result res;
    if (statement(conn, sql, params, res, error) != 0)
        return -1;
    rows->clear();
    for (int i = 0; i < PQntuples(res.r); ++i) {
        auto *data = reinterpret_cast<const uint8_t *>(PQgetvalue(res.r, i, 0));
        rows->emplace_back(data, data + PQgetlength(res.r, i, 0));
    }
    return 0;
}

int pg_find_rows(PgConn *conn, const BackendTable *t, const std::vector<int> &positions, const uint8_t *match,
                 std::vector<std::vector<uint8_t>> *rows, int *error)
{
    std::string sql = "SELECT \"_row\" FROM " + quoted(table_ident(t));
    Params params;
    for (size_t i = 0; i < positions.size(); ++i) {
        const DrvColumn &c = t->dd->columns[size_t(positions[i])];
        sql += (i ? " AND " : " WHERE ") + order_ident(c) + " = $" + std::to_string(i + 1);
        add_value(params, c, match + c.offset);
    }
    return row_images(conn, sql, params, rows, error);
}

std::string pg_placeholder(int n)
{
    std::string text = std::to_string(n);
    text.insert(text.begin(), '$');
    return text;
}

int pg_range_rows(PgConn *conn, const BackendTable *t, const BackendRange &range,
                  std::vector<std::vector<uint8_t>> *rows, int *error)
{
    std::string sql = "SELECT \"_row\" FROM " + quoted(table_ident(t)) + range_sql(t, range, pg_placeholder);
    Params params;
    for (const BackendBound &b : range.bounds) {
        if (b.columns < 1 || size_t(b.columns) > range.order.size() || b.op < 1 || b.op > 6 || b.op == 2)
            continue;
        for (int i = 0; i < b.columns; ++i) {
            const DrvColumn &c = t->dd->columns[size_t(range.order[size_t(i)])];
            if (size_t(c.offset + c.length) > b.row.size())
                return fail(error, E_VDB_BADARG);
            add_value(params, c, b.row.data() + c.offset);
        }
    }
    return row_images(conn, sql, params, rows, error);
}

// Savepoint names become identifiers: letters, digits and '_' only.
bool plain_name(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_')
            return false;
    return true;
}

int pg_savepoint(PgConn *conn, const char *name, int *error)
{
    if (!plain_name(name))
        return fail(error, E_VDB_BADARG);
    if (simple(conn, ("SAVEPOINT " + quoted(name)).c_str(), error) != 0)
        return -1;
    conn->savepoints.emplace_back(name);
    return 0;
}

// Ends the innermost savepoint called name and every one made after it;
// false when there is none.
bool forget_savepoint(PgConn *conn, const char *name)
{
    auto &s = conn->savepoints;
    for (size_t i = s.size(); i-- > 0;)
        if (s[i] == name) {
            s.resize(i);
            return true;
        }
    return false;
}

int pg_release(PgConn *conn, const char *name, int *error)
{
    if (!forget_savepoint(conn, name))
        return fail(error, E_VDB_ILLEGAL_STATE);
    return simple(conn, ("RELEASE SAVEPOINT " + quoted(name)).c_str(), error);
}

int pg_rollback_to(PgConn *conn, const char *name, int *error)
{
    if (!forget_savepoint(conn, name))
        return fail(error, E_VDB_ILLEGAL_STATE);
    if (simple(conn, ("ROLLBACK TO SAVEPOINT " + quoted(name)).c_str(), error) != 0)
        return -1;
    return simple(conn, ("RELEASE SAVEPOINT " + quoted(name)).c_str(), error);
}

// Rows read per round trip while a table is rebuilt, so that a large table
// never sits in memory whole.
constexpr const char *REBUILD_FETCH = "FETCH 500 FROM vdb_rebuild";

// The rows move into a table of the new layout, which then takes the old
// one's name; its indexes are made after the rename so that they carry
// their usual names (the old ones went with the old table).
int pg_rebuild_table(PgConn *conn, const BackendTable *t,
                     int (*convert)(const void *, const uint8_t *, size_t, uint8_t *), const void *context,
                     int *error)
{
    std::string ident = table_ident(t);
    std::string fresh = ident + "_new";
    return atomically(conn, error, [&]() {
        if (simple(conn, ("DROP TABLE IF EXISTS " + quoted(fresh)).c_str(), error) != 0 ||
            make_table(conn, t, fresh, error) != 0)
            return -1;
        Result res;
        if (statement(conn, "DECLARE vdb_rebuild BINARY NO SCROLL CURSOR FOR SELECT \"_row\" FROM " + quoted(ident),
                      Params{}, res, error) != 0)
            return -1;
        std::vector<uint8_t> row(size_t(t->dd->row_length), 0);
        for (;;) {
            res.reset(PQexecParams(conn->pg, REBUILD_FETCH, 0, nullptr, nullptr, nullptr, nullptr, 1));
            if (!ok(res.r))
                return fail(error, error_of(conn->pg, res.r));
            int n = PQntuples(res.r);
            for (int i = 0; i < n; ++i) {
                auto *data = reinterpret_cast<const uint8_t *>(PQgetvalue(res.r, i, 0));
                std::fill(row.begin(), row.end(), 0);
                if (convert(context, data, size_t(PQgetlength(res.r, i, 0)), row.data()) == 0 &&
                    insert_into(conn, t, fresh, row.data(), error) != 0)
                    return -1;
            }
            if (n == 0)
                break;
        }
        if (simple(conn, "CLOSE vdb_rebuild", error) != 0 ||
            simple(conn, ("DROP TABLE " + quoted(ident)).c_str(), error) != 0 ||
            simple(conn, ("ALTER TABLE " + quoted(fresh) + " RENAME TO " + quoted(ident)).c_str(), error) != 0 ||
            make_indexes(conn, t, error) != 0)
            return -1;
        Params p;
        p.add_text(drv_fingerprint(*t->dd));
        p.add_text(t->physical);
        p.add_int4(t->compnr);
        return statement(conn, "UPDATE vdb_catalog SET fingerprint = $1 WHERE tbl = $2 AND compnr = $3", p, res,
                         error);
    });
}

}  // namespace

const Backend pg_backend = {
    "postgresql",
    pg_open, OwnConn<pg_close>::call, OwnConn<pg_begin>::call,
    OwnConn<pg_commit>::call, OwnConn<pg_rollback>::call, OwnConn<pg_in_transaction>::call,
    OwnConn<pg_table_exists>::call, OwnConn<pg_create_table>::call, OwnConn<pg_drop_table>::call,
    OwnConn<pg_create_index>::call, OwnConn<pg_drop_index>::call, OwnConn<pg_analyze>::call,
    OwnConn<pg_clear_table>::call, OwnConn<pg_count_rows>::call, OwnConn<pg_insert_row>::call,
    OwnConn<pg_delete_row>::call, OwnConn<pg_update_row>::call, OwnConn<pg_read_row>::call,
    OwnConn<pg_find_rows>::call, OwnConn<pg_savepoint>::call, OwnConn<pg_release>::call,
    OwnConn<pg_rollback_to>::call, OwnConn<pg_rebuild_table>::call, OwnConn<pg_range_rows>::call,
    OwnConn<pg_lost>::call, OwnConn<pg_failure>::call,
};
