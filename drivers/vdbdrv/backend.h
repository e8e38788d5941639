// The storage behind the driver: one record of functions per backend, so
// that a second backend (a client-server database) can be put in beside
// SQLite without touching the request handling. A backend stores, per
// physical table (dictionary table and physical company), the row image as
// bytes plus one typed, indexed column per stored plain column, and keeps a
// catalog of the tables it holds with the layout they were created with.
//
// Every function returns 0, or -1 with the catalogue error number in
// *error (E_VDB_DUPL, E_VDB_NOREC, E_VDB_LOCKED, E_VDB_NO_TABLE ...).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drv_dd.h"

// A range scan of a physical table in the order of some of its typed
// columns (a unique index's, so that the last row seen can continue it):
// rows whose leading order columns compare with op to the values found at
// those columns' offsets in a row image, at most limit rows (0: all).
struct BackendBound {
    int columns = 0;  // the first so many of BackendRange::order
    int op = 0;       // BE_EQ ... BE_LE
    std::vector<uint8_t> row;
};
inline constexpr int BE_EQ = 1;
inline constexpr int BE_GT = 3;
inline constexpr int BE_GE = 4;
inline constexpr int BE_LT = 5;
inline constexpr int BE_LE = 6;

struct BackendRange {
    std::vector<int> order;  // positions into t->dd->columns; integer or string kinds
    bool descending = false;
    std::vector<BackendBound> bounds;  // all must hold
    int64_t limit = 0;
};

// One open connection; a driver session owns one. Each backend keeps its
// state in a type of its own derived from this one: two backends defining
// one type each would be a single type to the linker, and one backend's
// code would build the other's connections.
struct BackendConn {};

// The entry of a Backend record for a function fn(Own *conn, ...) of a
// backend: the connection is handed over as the backend's own type.
template <auto Fn>
struct OwnConn;
template <typename R, typename Own, typename... A, R (*Fn)(Own *, A...)>
struct OwnConn<Fn> {
    static R call(BackendConn *conn, A... a) { return Fn(static_cast<Own *>(conn), a...); }
};

// A physical table: the definition and the company it holds rows of.
struct BackendTable {
    const DrvTable *dd;
    std::string physical;  // validated lower-case dictionary name
    int compnr;            // physical company
};

struct Backend {
    const char *name;
    // location: a database file path (SQLite) or connection text.
    int (*open)(const char *location, BackendConn **out, int *error);
    void (*close)(BackendConn *conn);  // rolls back what is open

    int (*begin)(BackendConn *conn, int *error);  // writing transaction
    int (*commit)(BackendConn *conn, int *error);
    int (*rollback)(BackendConn *conn, int *error);
    int (*in_transaction)(BackendConn *conn);  // 1 or 0

    // *exists 1 or 0; *fingerprint the stored layout text.
    int (*table_exists)(BackendConn *conn, const BackendTable *t, int *exists,
                        std::string *fingerprint, int *error);
    // DDL: each commits by itself when no transaction is open; drop_table
    // inside an open transaction (a drop in a batch of buffered records)
    // becomes part of it and goes with a rollback.
    int (*create_table)(BackendConn *conn, const BackendTable *t, int *error);
    int (*drop_table)(BackendConn *conn, const BackendTable *t, int *error);
    // The index of the DD index numbered number (IDNO), made or dropped;
    // DDL like create_table. Key 1 cannot be dropped (E_VDB_PRIMKEY).
    int (*create_index)(BackendConn *conn, const BackendTable *t, int number, int *error);
    int (*drop_index)(BackendConn *conn, const BackendTable *t, int number, int *error);
    // Refreshes the statistics the query planner uses for the table.
    int (*analyze)(BackendConn *conn, const BackendTable *t, int *error);
    // Inside the current transaction.
    int (*clear_table)(BackendConn *conn, const BackendTable *t, int *error);
    int (*count_rows)(BackendConn *conn, const BackendTable *t, int64_t *count, int *error);

    // Rows are images of the table's row length.
    int (*insert_row)(BackendConn *conn, const BackendTable *t, const uint8_t *row, int *error);
    // By the primary key of row; none there is E_VDB_NOREC.
    int (*delete_row)(BackendConn *conn, const BackendTable *t, const uint8_t *row, int *error);
    // The row keyed by before's primary key becomes after (the key may change).
    int (*update_row)(BackendConn *conn, const BackendTable *t, const uint8_t *before,
                      const uint8_t *after, int *error);
    // By the concatenated primary key columns; none there is E_VDB_NOREC.
    int (*read_row)(BackendConn *conn, const BackendTable *t, const uint8_t *key,
                    std::vector<uint8_t> *row, int *error);

    // ---- Reference work (counters, cascades, alter_table) ----
    // Row images of the rows whose typed columns at positions (indexes into
    // t->dd->columns) equal the values at those columns' offsets in match,
    // a row image of t; every row when positions is empty. Inside the
    // current transaction.
    int (*find_rows)(BackendConn *conn, const BackendTable *t, const std::vector<int> &positions,
                     const uint8_t *match, std::vector<std::vector<uint8_t>> *rows, int *error);
    // Savepoints inside the open transaction; name is a plain identifier.
    // rollback_to undoes what followed the savepoint and ends it.
    int (*savepoint)(BackendConn *conn, const char *name, int *error);
    int (*release)(BackendConn *conn, const char *name, int *error);
    int (*rollback_to)(BackendConn *conn, const char *name, int *error);
    // Rebuilds the physical table to t's definition, DDL like create_table:
    // every stored row image goes through convert (old image, its length,
    // out: the new image of t->dd->row_length bytes; non-zero drops the
    // row), the typed columns and indexes are made anew and the catalog
    // gets the new layout. A new unique index the rows violate is
    // E_VDB_DUPL and leaves the table as it was.
    int (*rebuild_table)(BackendConn *conn, const BackendTable *t,
                         int (*convert)(const void *context, const uint8_t *old_row, size_t old_length,
                                        uint8_t *new_row),
                         const void *context, int *error);

    // ---- Database views ----
    // The rows of a range scan (above) in its order, inside the current
    // transaction when one is open.
    int (*range_rows)(BackendConn *conn, const BackendTable *t, const BackendRange &range,
                      std::vector<std::vector<uint8_t>> *rows, int *error);

    // 1 when the connection to the database is gone (a client-server
    // database restarted or unreachable): nothing done on it since its
    // last commit is kept, and only a new connection serves again.
    int (*lost)(BackendConn *conn);
    // The database's own words for the last failed open, or for why conn
    // was lost (conn null: the open). One line, without any password the
    // connection text holds. Owned by the backend until its next call.
    const char *(*failure)(BackendConn *conn);
};

// The SQLite backend: one database file, WAL, synchronous FULL.
extern const Backend sqlite_backend;
