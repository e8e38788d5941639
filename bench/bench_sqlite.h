// The SQLite side shared by the benchmark baselines: a blank-padded "VDB"
// collation of bytes (what a plain application would compare by; the
// driver itself orders by stored collation keys) and opening its database
// the way the driver does (WAL, the synchronous level chosen by
// VDBDRV_SYNCHRONOUS, a 2 s busy wait), so that a baseline measures the same
// storage settings as the run it is compared with.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchsql {

// Bytes unsigned, the shorter text padded with blanks.
inline int vdb_collation(void *, int n1, const void *p1, int n2, const void *p2)
{
    auto *a = static_cast<const unsigned char *>(p1);
    auto *b = static_cast<const unsigned char *>(p2);
    for (int i = 0; i < (n1 > n2 ? n1 : n2); ++i) {
        unsigned ca = i < n1 ? a[i] : ' ', cb = i < n2 ? b[i] : ' ';
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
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
