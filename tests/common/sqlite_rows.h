// What the driver vdbdrv stored, read from its SQLite database by a
// connection of the test's own: only committed rows are seen. A table of
// the dictionary lives there as "t_<table>_<company, three digits>".
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sqliterows {

inline std::string stored_name(const std::string &table, int company)
{
    char name[64];
    std::snprintf(name, sizeof name, "\"t_%s_%03d\"", table.c_str(), company);
    return name;
}

// Runs one query on the database, read-only; each result row goes to row.
// false when the database cannot be opened or the query not prepared (the
// table does not exist).
// A collation a query may use as "ORACLE"; nullptr: none.
using Collation = int (*)(void *, int, const void *, int, const void *);

template <typename Row>
bool query(const std::string &database, const std::string &sql, Row row, Collation oracle = nullptr)
{
    sqlite3 *db = nullptr;
    bool prepared = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        (oracle == nullptr || sqlite3_create_collation(db, "ORACLE", SQLITE_UTF8, nullptr, oracle) == SQLITE_OK)) {
        sqlite3_stmt *st = nullptr;
        prepared = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
        while (prepared && sqlite3_step(st) == SQLITE_ROW)
            row(st);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return prepared;
}

// Number of rows of the table; -1 when it does not exist.
inline int count_rows(const std::string &database, const std::string &table, int company)
{
    int count = -1;
    query(database, "SELECT count(*) FROM " + stored_name(table, company),
          [&](sqlite3_stmt *st) { count = sqlite3_column_int(st, 0); });
    return count;
}

// The stored row images of the table, in the order of its key "fld000";
// empty, and exists false, when the table does not exist.
inline std::vector<std::string> row_images(const std::string &database, const std::string &table, int company,
                                           bool *exists = nullptr)
{
    std::vector<std::string> out;
    bool found = query(database, "SELECT \"_row\" FROM " + stored_name(table, company) + " ORDER BY \"c_fld000\"",
                       [&](sqlite3_stmt *st) {
                           out.emplace_back(static_cast<const char *>(sqlite3_column_blob(st, 0)),
                                            size_t(sqlite3_column_bytes(st, 0)));
                       });
    if (exists != nullptr)
        *exists = found;
    return out;
}

} // namespace sqliterows
