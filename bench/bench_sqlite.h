// The SQLite side shared by the benchmark baselines: the driver's blank-padded
// "VDB" collation and opening its database the way the driver does (WAL, the
// synchronous level chosen by VDBDRV_SYNCHRONOUS, a 2 s busy wait), so that a
// baseline measures the same storage settings as the run it is compared with.
#pragma once

#include "al_textord.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchsql {

inline int vdb_collation(void *, int n1, const void *p1, int n2, const void *p2)
{
    return text_compare_padded(p1, size_t(n1), p2, size_t(n2));
}

// Runs one statement; a failure is told on stderr under the tool's name.
inline bool exec(sqlite3 *db, const char *tool, const std::string &sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s: %s: %s\n", tool, sql.c_str(), message ? message : "?");
    sqlite3_free(message);
    return false;
}

// Opens the database at path with the given open flags (NOMUTEX is added),
// or says "cannot open" and returns nullptr.
inline sqlite3 *open_db(const char *tool, const char *path, int flags)
{
    sqlite3 *db = nullptr;
    const char *sync = std::getenv("VDBDRV_SYNCHRONOUS");
    int rc = sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_busy_timeout(db, 2000);  // before the pragmas, which may meet a lock too
    if (rc != SQLITE_OK ||
        sqlite3_create_collation(db, "VDB", SQLITE_UTF8, nullptr, vdb_collation) != SQLITE_OK ||
        !exec(db, tool, "PRAGMA journal_mode=WAL") ||
        !exec(db, tool, sync && std::strcmp(sync, "NORMAL") == 0 ? "PRAGMA synchronous=NORMAL"
                                                                  : "PRAGMA synchronous=FULL")) {
        std::fprintf(stderr, "%s: cannot open %s\n", tool, path);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace benchsql
