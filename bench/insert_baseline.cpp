// insert_baseline: the direct SQLite work behind `dpt -I`, for comparison
// with the whole client stack and driver. It makes the tables the driver
// would make for the same test tables (the row image as "_row", one typed
// column per stored column, key 1 and the active indexes), then inserts the
// very rows a `dpt -I` run stored (read beforehand from that run's database,
// in the order they were inserted; the key values decide how many index
// pages a commit dirties, so made-up rows would not compare), in the same
// groups as dpt's insert_rows (a group ends at every multiple of 250 of the
// count-down, one commit per group), with the driver's durability: WAL and
// synchronous=FULL, or NORMAL when VDBDRV_SYNCHRONOUS=NORMAL, as the driver
// reads it. One prepared statement per table is reused: that is the least a
// direct program would do. Prints the rows and the seconds the inserts took.
//
// Usage: insert_baseline create DB ROOT TABLE...
//        insert_baseline replay DB ROOT SOURCE_DB TABLE...
// The layouts are read from the DD files of the product root ROOT.
#include "bench_sqlite.h"
#include "pt_rows.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool exec(sqlite3 *db, const std::string &sql) { return benchsql::exec(db, "insert_baseline", sql); }

std::string column_ident(const ptrows::RowColumn &c) { return "\"c_" + c.field + "\""; }

const char *sql_type(char type)
{
    switch (type) {
    case 'f':
    case 'd': return "REAL";
    case 's': return "TEXT COLLATE VDB";
    default: return "INTEGER";
    }
}

bool create_table(sqlite3 *db, const ptrows::RowLayout &t)
{
    std::string name = ptrows::physical_table(t.table, 0);
    std::string sql = "CREATE TABLE \"" + name + "\" (\"_row\" BLOB NOT NULL";
    for (const auto &c : t.columns)
        sql += ", " + column_ident(c) + " " + sql_type(c.type);
    if (!exec(db, "BEGIN IMMEDIATE") || !exec(db, sql + ")"))
        return false;
    for (const auto &x : t.indexes) {
        if (!(x.active || x.number == 1) || x.fields.empty())
            continue;
        sql = std::string("CREATE ") + (x.number == 1 || x.unique ? "UNIQUE " : "") + "INDEX \"" + name + "_ix" +
              std::to_string(x.number) + "\" ON \"" + name + "\" (";
        for (size_t i = 0; i < x.fields.size(); ++i)
            sql += (i ? ", \"c_" : "\"c_") + x.fields[i] + "\"";
        if (!exec(db, sql + ")"))
            return false;
    }
    return exec(db, "COMMIT");
}

bool bind_row(sqlite3_stmt *st, const ptrows::RowLayout &t, const std::vector<uint8_t> &image)
{
    int i = 1;
    bool ok = sqlite3_bind_blob(st, i++, image.data(), int(image.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    for (const auto &c : t.columns) {
        const uint8_t *p = image.data() + c.offset;
        auto be = [p](int n) {
            uint32_t v = 0;
            for (int k = 0; k < n; ++k)
                v = v << 8 | p[k];
            return v;
        };
        int rc;
        switch (c.type) {
        case 'b': rc = sqlite3_bind_int64(st, i, p[0]); break;
        case 'i': rc = sqlite3_bind_int64(st, i, int16_t(be(2))); break;
        case 'f': {
            float f;
            std::memcpy(&f, p, 4);
            rc = sqlite3_bind_double(st, i, double(f));
            break;
        }
        case 'd': {
            double d;
            std::memcpy(&d, p, 8);
            rc = sqlite3_bind_double(st, i, d);
            break;
        }
        case 's': {
            int n = c.length;
            while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0))
                --n;
            rc = sqlite3_bind_text(st, i, reinterpret_cast<const char *>(p), n, SQLITE_TRANSIENT);
            break;
        }
        default: rc = sqlite3_bind_int64(st, i, int32_t(be(4)));
        }
        ok = ok && rc == SQLITE_OK;
        ++i;
    }
    return ok;
}

// The row images of a table in the order they were inserted.
bool source_rows(sqlite3 *source, const ptrows::RowLayout &t, std::vector<std::vector<uint8_t>> &rows)
{
    std::string sql = "SELECT \"_row\" FROM \"" + ptrows::physical_table(t.table, 0) + "\" ORDER BY rowid";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(source, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "insert_baseline: %s\n", sqlite3_errmsg(source));
        return false;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
        int n = sqlite3_column_bytes(st, 0);
        if (n != t.row_length || p == nullptr) {
            std::fprintf(stderr, "insert_baseline: %s: a row of %d bytes, not %d\n", t.table.c_str(), n,
                         t.row_length);
            sqlite3_finalize(st);
            return false;
        }
        rows.emplace_back(p, p + n);
    }
    sqlite3_finalize(st);
    return true;
}

// The rows of one table in dpt's groups: count down from rows - 1; a group
// ends after the row whose count is a multiple of 250, then its closing row
// is inserted and the group committed; the next group starts two lower.
bool insert_rows(sqlite3 *db, const ptrows::RowLayout &t, const std::vector<std::vector<uint8_t>> &images,
                 long &inserted)
{
    long rows = long(images.size());
    if (rows == 0)
        return true;
    std::string sql = "INSERT INTO \"" + ptrows::physical_table(t.table, 0) + "\" (\"_row\"";
    std::string values = "?";
    for (const auto &c : t.columns) {
        sql += ", " + column_ident(c);
        values += ", ?";
    }
    sql += ") VALUES (" + values + ")";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "insert_baseline: %s\n", sqlite3_errmsg(db));
        return false;
    }
    long r = 0;
    auto insert = [&]() {
        sqlite3_reset(st);
        if (r >= rows || !bind_row(st, t, images[size_t(r++)]) || sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "insert_baseline: %s\n", sqlite3_errmsg(db));
            return false;
        }
        ++inserted;
        return true;
    };
    bool ok = true;
    long c = rows - 1;
    for (bool more = true; ok && more;) {
        ok = exec(db, "BEGIN IMMEDIATE");
        more = false;
        while (ok && c > 0) {
            ok = insert();
            if (c % 250 == 0) {
                more = true;
                break;
            }
            --c;
        }
        ok = ok && insert() && exec(db, "COMMIT");
        c -= 2;
    }
    sqlite3_finalize(st);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool create = argc >= 5 && std::strcmp(argv[1], "create") == 0;
    bool replay = argc >= 6 && std::strcmp(argv[1], "replay") == 0;
    if (!create && !replay) {
        std::fprintf(stderr,
                     "usage: %s create DB ROOT TABLE...\n"
                     "       %s replay DB ROOT SOURCE_DB TABLE...\n",
                     argv[0], argv[0]);
        return 2;
    }
    int first_table = create ? 4 : 5;
    std::vector<ptrows::RowLayout> tables;
    for (int i = first_table; i < argc; ++i) {
        ptrows::RowLayout t;
        std::string why;
        if (!ptrows::read_row_layout(argv[3], argv[i], t, why)) {
            std::fprintf(stderr, "insert_baseline: %s\n", why.c_str());
            return 1;
        }
        tables.push_back(t);
    }
    std::vector<std::vector<std::vector<uint8_t>>> images(tables.size());
    if (replay) {
        sqlite3 *source = nullptr;
        bool read = sqlite3_open_v2(argv[4], &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
        for (size_t i = 0; read && i < tables.size(); ++i)
            read = source_rows(source, tables[i], images[i]);
        if (!read)
            std::fprintf(stderr, "insert_baseline: cannot read the rows of %s\n", argv[4]);
        sqlite3_close(source);
        if (!read)
            return 1;
    }
    sqlite3 *db = benchsql::open_db("insert_baseline", argv[2], SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!db)
        return 1;
    bool ok = true;
    if (create) {
        for (const auto &t : tables)
            ok = ok && create_table(db, t);
    } else {
        long inserted = 0;
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < tables.size(); ++i)
            ok = ok && insert_rows(db, tables[i], images[i], inserted);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (ok)
            std::printf("%ld rows in %.3f s\n", inserted, took.count());
    }
    sqlite3_close(db);
    return ok ? 0 : 1;
}
