// read_baseline: the floor under `dpt -t 5 -d SECONDS` (random reads) and
// `dpt -t -1 -d SECONDS` (the random mix): the least work a program must do
// for the same tests, with no client stack and no query processor. A child
// process stands for the driver: it owns the SQLite database (a copy of a
// filled product root's data/visam.db, in the driver's table layout, WAL and
// synchronous=FULL, or NORMAL when VDBDRV_SYNCHRONOUS=NORMAL, as the driver
// reads it) and answers one request at a time over a pipe pair with one
// prepared statement per kind of row action. The parent plays the porting
// test: it draws the tests with dpt's weights, draws keys and rows with the
// value ranges of dpt's row filling, and sends each row action as a request
// of a driver exchange's size (a 32-byte header and the row image; two
// images for an update), reading an answer of a 4-byte result, plus a
// length and the row for a read. Every test is one transaction that starts
// with a read of the first row of the first table and ends with a commit or
// an abort, each its own exchange, as dpt's tests do.
//
// Usage: read_baseline read|mix WORK_DB SOURCE_DB ROOT SECONDS QUOTUM TABLE...
// SOURCE_DB is copied to WORK_DB first (an earlier WORK_DB is replaced); the
// layouts come from the DD files below the product root ROOT. Prints
// "TESTS tests ACTIONS actions in SECONDS s, ROWS rows read".
#include "bench_sqlite.h"
#include "pt_rows.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- The exchange -------------------------------------------------------------------

enum Op : uint32_t { OP_FIRST, OP_LAST, OP_NEXT, OP_PREV, OP_GE, OP_GE_LOCKED, OP_INSERT, OP_DELETE, OP_UPDATE,
                     OP_COMMIT, OP_ABORT, OP_END };

constexpr size_t HEADER_BYTES = 32;
constexpr uint32_t E_ENDFILE = 110, E_DUPL = 100, E_FAILED = 215;

bool write_all(int fd, const void *data, size_t n)
{
    auto *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool read_all(int fd, void *data, size_t n)
{
    auto *p = static_cast<char *>(data);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void put32(uint8_t *p, uint32_t v)
{
    for (int k = 3; k >= 0; --k, v >>= 8)
        p[k] = uint8_t(v);
}

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ---- The driver's side ------------------------------------------------------------------

bool exec(sqlite3 *db, const char *sql) { return benchsql::exec(db, "read_baseline", sql); }

std::string column_ident(const std::string &field) { return "\"c_" + field + "\""; }

// Binds one column's value from a row image, typed as the driver stores it.
int bind_value(sqlite3_stmt *st, int i, const ptrows::RowColumn &c, const uint8_t *image)
{
    const uint8_t *p = image + c.offset;
    auto be = [p](int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k)
            v = v << 8 | p[k];
        return v;
    };
    switch (c.type) {
    case 'b': return sqlite3_bind_int64(st, i, p[0]);
    case 'i': return sqlite3_bind_int64(st, i, int16_t(be(2)));
    case 'f': {
        float f;
        std::memcpy(&f, p, 4);
        return sqlite3_bind_double(st, i, double(f));
    }
    case 'd': {
        double d;
        std::memcpy(&d, p, 8);
        return sqlite3_bind_double(st, i, d);
    }
    case 's': {
        int n = c.length;
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == 0))
            --n;
        return sqlite3_bind_text(st, i, reinterpret_cast<const char *>(p), n, SQLITE_TRANSIENT);
    }
    default: return sqlite3_bind_int64(st, i, int32_t(be(4)));
    }
}

// The prepared statements of one table.
struct TableStatements {
    const ptrows::RowLayout *layout = nullptr;
    std::vector<const ptrows::RowColumn *> key;  // the columns of index 1
    sqlite3_stmt *first = nullptr, *last = nullptr, *next = nullptr, *prev = nullptr, *ge = nullptr;
    sqlite3_stmt *insert = nullptr, *remove = nullptr, *update = nullptr;
};

bool prepare(sqlite3 *db, const std::string &sql, sqlite3_stmt **st)
{
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "read_baseline: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    return false;
}

bool prepare_table(sqlite3 *db, const ptrows::RowLayout &t, TableStatements &s)
{
    s.layout = &t;
    for (const auto &x : t.indexes)
        if (x.number == 1)
            for (const auto &f : x.fields)
                for (const auto &c : t.columns)
                    if (c.field == f)
                        s.key.push_back(&c);
    if (s.key.empty()) {
        std::fprintf(stderr, "read_baseline: %s has no key 1\n", t.table.c_str());
        return false;
    }
    std::string name = ptrows::physical_table(t.table, 0);
    name.insert(name.begin(), '"');
    name += '"';
    std::string cols, marks, asc, desc, equal;
    for (const auto *c : s.key) {
        cols += (cols.empty() ? "" : ", ") + column_ident(c->field);
        marks += marks.empty() ? "?" : ", ?";
        asc += (asc.empty() ? "" : ", ") + column_ident(c->field);
        desc += (desc.empty() ? "" : ", ") + column_ident(c->field) + " DESC";
        equal += (equal.empty() ? "" : " AND ") + column_ident(c->field) + " = ?";
    }
    std::string select = "SELECT \"_row\" FROM " + name;
    std::string all = "\"_row\"", values = "?", set = "\"_row\" = ?";
    for (const auto &c : t.columns) {
        all += ", " + column_ident(c.field);
        values += ", ?";
        set += ", " + column_ident(c.field) + " = ?";
    }
    return prepare(db, select + " ORDER BY " + asc + " LIMIT 1", &s.first) &&
           prepare(db, select + " ORDER BY " + desc + " LIMIT 1", &s.last) &&
           prepare(db, select + " WHERE (" + cols + ") > (" + marks + ") ORDER BY " + asc + " LIMIT 1", &s.next) &&
           prepare(db, select + " WHERE (" + cols + ") < (" + marks + ") ORDER BY " + desc + " LIMIT 1", &s.prev) &&
           prepare(db, select + " WHERE (" + cols + ") >= (" + marks + ") ORDER BY " + asc + " LIMIT 1", &s.ge) &&
           prepare(db, "INSERT INTO " + name + " (" + all + ") VALUES (" + values + ")", &s.insert) &&
           prepare(db, "DELETE FROM " + name + " WHERE " + equal, &s.remove) &&
           prepare(db, "UPDATE " + name + " SET " + set + " WHERE " + equal, &s.update);
}

int bind_key(sqlite3_stmt *st, int first, const TableStatements &s, const uint8_t *image)
{
    int rc = SQLITE_OK;
    for (const auto *c : s.key)
        if (rc == SQLITE_OK)
            rc = bind_value(st, first++, *c, image);
    return rc;
}

int bind_row(sqlite3_stmt *st, const TableStatements &s, const uint8_t *image)
{
    int rc = sqlite3_bind_blob(st, 1, image, s.layout->row_length, SQLITE_TRANSIENT);
    int i = 2;
    for (const auto &c : s.layout->columns)
        if (rc == SQLITE_OK)
            rc = bind_value(st, i++, c, image);
    return rc;
}

uint32_t result_of(int rc) { return (rc & 0xff) == SQLITE_CONSTRAINT ? E_DUPL : E_FAILED; }

// One request of the driver's loop: the statement of the action, its answer.
// A writing action or a locked read begins the write transaction first.
void serve(sqlite3 *db, std::vector<TableStatements> &tables, uint32_t op, uint32_t table, const uint8_t *payload,
           std::vector<uint8_t> &answer)
{
    answer.assign(4, 0);
    uint32_t result = 0;
    if (op == OP_COMMIT || op == OP_ABORT) {
        if (!sqlite3_get_autocommit(db) && !exec(db, op == OP_COMMIT ? "COMMIT" : "ROLLBACK"))
            result = E_FAILED;
        put32(answer.data(), result);
        return;
    }
    TableStatements &s = tables[table];
    bool writes = op == OP_GE_LOCKED || op == OP_INSERT || op == OP_DELETE || op == OP_UPDATE;
    if (writes && sqlite3_get_autocommit(db) && !exec(db, "BEGIN IMMEDIATE")) {
        put32(answer.data(), E_FAILED);
        return;
    }
    sqlite3_stmt *st = nullptr;
    int rc = SQLITE_OK;
    switch (op) {
    case OP_FIRST: st = s.first; break;
    case OP_LAST: st = s.last; break;
    case OP_NEXT: st = s.next; rc = bind_key(st, 1, s, payload); break;
    case OP_PREV: st = s.prev; rc = bind_key(st, 1, s, payload); break;
    case OP_GE:
    case OP_GE_LOCKED: st = s.ge; rc = bind_key(st, 1, s, payload); break;
    case OP_INSERT: st = s.insert; rc = bind_row(st, s, payload); break;
    case OP_DELETE: st = s.remove; rc = bind_key(st, 1, s, payload); break;
    case OP_UPDATE:
        st = s.update;
        rc = bind_row(st, s, payload + s.layout->row_length);
        if (rc == SQLITE_OK)
            rc = bind_key(st, 2 + int(s.layout->columns.size()), s, payload);
        break;
    default: rc = SQLITE_MISUSE;
    }
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            auto *row = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
            int n = sqlite3_column_bytes(st, 0);
            answer.resize(8 + size_t(n));
            put32(answer.data() + 4, uint32_t(n));
            if (n > 0)
                std::memcpy(answer.data() + 8, row, size_t(n));
        } else if (rc == SQLITE_DONE) {
            if (op <= OP_GE_LOCKED)
                result = E_ENDFILE;
        } else {
            result = result_of(rc);
        }
    } else {
        result = E_FAILED;
    }
    if (st)
        sqlite3_reset(st);
    put32(answer.data(), result);
}

int driver_loop(int in, int out, const char *path, const std::vector<ptrows::RowLayout> &layouts)
{
    sqlite3 *db = benchsql::open_db("read_baseline", path, SQLITE_OPEN_READWRITE);
    if (!db)
        return 1;
    std::vector<TableStatements> tables(layouts.size());
    for (size_t i = 0; i < layouts.size(); ++i)
        if (!prepare_table(db, layouts[i], tables[i]))
            return 1;
    uint8_t header[HEADER_BYTES];
    std::vector<uint8_t> payload, answer;
    while (read_all(in, header, sizeof header)) {
        uint32_t op = get32(header), table = get32(header + 4), length = get32(header + 8);
        payload.resize(length);
        if (op == OP_END || table >= tables.size() || !read_all(in, payload.data(), length))
            break;
        serve(db, tables, op, table, payload.data(), answer);
        if (!write_all(out, answer.data(), answer.size()))
            break;
    }
    if (!sqlite3_get_autocommit(db))
        exec(db, "ROLLBACK");
    for (auto &s : tables)
        for (sqlite3_stmt *st : {s.first, s.last, s.next, s.prev, s.ge, s.insert, s.remove, s.update})
            sqlite3_finalize(st);
    sqlite3_close(db);
    return 0;
}

// ---- The porting test's side ---------------------------------------------------------

struct Client {
    int to_driver = -1, from_driver = -1;
    const std::vector<ptrows::RowLayout> *layouts = nullptr;
    std::mt19937 random{12345};
    long actions = 0;
    long rows_read = 0;  // reads that found a row: a floor that found none would be too cheap
    std::vector<uint8_t> request, row;  // row: the image of the last read that found one

    unsigned draw() { return unsigned(random() & 0xffff); }

    // One exchange; false when the connection broke.
    bool exchange(Op op, size_t table, const uint8_t *image, size_t length, uint32_t &result)
    {
        ++actions;
        request.assign(HEADER_BYTES, 0);
        put32(request.data(), op);
        put32(request.data() + 4, uint32_t(table));
        put32(request.data() + 8, uint32_t(length));
        if (length > 0)
            request.insert(request.end(), image, image + length);
        uint8_t head[4];
        if (!write_all(to_driver, request.data(), request.size()) || !read_all(from_driver, head, 4))
            return false;
        result = get32(head);
        bool is_read = op <= OP_GE_LOCKED;
        if (is_read && result == 0) {
            uint8_t n[4];
            if (!read_all(from_driver, n, 4))
                return false;
            row.resize(get32(n));
            ++rows_read;
            return read_all(from_driver, row.data(), row.size());
        }
        return true;
    }

    // A row with new random values in every column, as dpt fills one.
    std::vector<uint8_t> random_row(size_t table)
    {
        const ptrows::RowLayout &t = (*layouts)[table];
        std::vector<uint8_t> image(size_t(t.row_length), 0);
        for (const auto &c : t.columns) {
            uint8_t *p = image.data() + c.offset;
            switch (c.type) {
            case 'b': p[0] = uint8_t(draw() & 127); break;
            case 'i': {
                uint16_t v = uint16_t(draw() - draw());
                p[0] = uint8_t(v >> 8);
                p[1] = uint8_t(v);
                break;
            }
            case 'f': {
                float f = float(draw() % 10000) + float(draw() % 100) / 100.0f;
                std::memcpy(p, &f, 4);
                break;
            }
            case 'd': {
                double d = double(draw()) + double(draw() % 10000) / 10000.0;
                std::memcpy(p, &d, 8);
                break;
            }
            case 's':
                for (int k = 0; k < c.length; ++k)
                    p[k] = uint8_t('A' + draw() % 26);
                break;
            default: {
                unsigned a = draw(), b = draw(), d = draw();
                put32(p, uint32_t(a * (b - d)));
            }
            }
        }
        return image;
    }

    // Old and new image of an update of the row last read: the new one
    // moves a carrier byte, as dpt's updates do.
    std::vector<uint8_t> update_of(size_t table)
    {
        std::vector<uint8_t> both = row;
        both.insert(both.end(), row.begin(), row.end());
        const ptrows::RowLayout &t = (*layouts)[table];
        both[row.size() + size_t(t.columns[size_t(t.refcntu)].offset) + 3] ^= 1;
        return both;
    }

    size_t random_table() { return draw() % layouts->size(); }
    size_t row_length(size_t table) const { return size_t((*layouts)[table].row_length); }
};

// The weights of dpt's random choice of a test: insert 5, delete 5,
// insert+delete 5, update 5, sequential read 30, random read 45, sequential
// delete 5.
int draw_action(Client &c)
{
    static const int weights[] = {5, 5, 5, 5, 30, 45, 5};
    int r = int(c.draw() % 100);
    int a = 0;
    while (r >= weights[a])
        r -= weights[a++];
    return a;
}

// One test of the given action, a transaction like dpt's; false when the
// connection to the driver broke.
bool run_test(Client &c, int action, int q)
{
    uint32_t rc = 0;
    bool failed = false;
    // The start of a transaction: the first row of the first table.
    if (!c.exchange(OP_FIRST, 0, nullptr, 0, rc))
        return false;
    size_t table = c.random_table();
    auto locked_read = [&](size_t t, uint32_t &result) {
        std::vector<uint8_t> key = c.random_row(t);
        return c.exchange(OP_GE_LOCKED, t, key.data(), key.size(), result);
    };
    switch (action) {
    case 0:
        for (int i = 0; i < 3 * q && !failed; ++i) {
            size_t t = c.random_table();
            std::vector<uint8_t> image = c.random_row(t);
            if (!c.exchange(OP_INSERT, t, image.data(), image.size(), rc))
                return false;
            failed = rc != 0;
        }
        break;
    case 1:
    case 2:
        for (int i = 0; i < 2 * q - 1 && !failed; ++i) {
            size_t t = c.random_table();
            if (!locked_read(t, rc))
                return false;
            if (rc != 0)
                continue;
            if (!c.exchange(OP_DELETE, t, c.row.data(), c.row.size(), rc))
                return false;
            failed = rc != 0;
            if (action == 2) {
                size_t u = c.random_table();
                std::vector<uint8_t> image = c.random_row(u);
                if (!c.exchange(OP_INSERT, u, image.data(), image.size(), rc))
                    return false;
                failed = failed || rc != 0;
            }
        }
        if (action == 1 && !failed) {
            size_t t = c.random_table();
            if (!locked_read(t, rc))
                return false;
            failed = rc != 0;
            if (!failed) {
                std::vector<uint8_t> both = c.update_of(t);
                if (!c.exchange(OP_UPDATE, t, both.data(), both.size(), rc))
                    return false;
                failed = rc != 0;
            }
        }
        break;
    case 3:
        if (c.layouts->size() < 2)
            break;
        for (int i = 0; i < 2 * q && !failed; ++i) {
            size_t a = c.random_table();
            size_t b = (a + 1 + c.draw() % (c.layouts->size() - 1)) % c.layouts->size();
            uint32_t ra = 0, rb = 0;
            if (!locked_read(a, ra))
                return false;
            std::vector<uint8_t> row_a = c.row;
            if (!locked_read(b, rb))
                return false;
            if (ra != 0 || rb != 0)
                continue;
            std::vector<uint8_t> row_b = c.row;
            for (size_t t : {a, b}) {
                c.row = t == a ? row_a : row_b;
                std::vector<uint8_t> both = c.update_of(t);
                if (!c.exchange(OP_UPDATE, t, both.data(), both.size(), rc))
                    return false;
                failed = rc != 0;
                if (failed)
                    break;
            }
        }
        break;
    case 4: {
        bool forward = c.draw() & 1;
        if (!c.exchange(forward ? OP_FIRST : OP_LAST, table, nullptr, 0, rc))
            return false;
        for (int i = 0; rc == 0 && i < 10 * q - 1; ++i) {
            std::vector<uint8_t> key = c.row;
            if (!c.exchange(forward ? OP_NEXT : OP_PREV, table, key.data(), key.size(), rc))
                return false;
        }
        break;
    }
    case 5:
        for (int remaining = 10 * q - 1; remaining > 0; --remaining) {
            std::vector<uint8_t> key = c.random_row(table);
            if (!c.exchange(OP_GE, table, key.data(), key.size(), rc))
                return false;
            if (remaining % 100 == 0)
                table = c.random_table();
        }
        break;
    case 6: {
        if (!c.exchange(OP_FIRST, table, nullptr, 0, rc))
            return false;
        bool found = rc == 0;
        for (int i = 0; found && i < 10 * q - 1 && !failed; ++i) {
            std::vector<uint8_t> key = c.row;
            if (!c.exchange(OP_GE_LOCKED, table, key.data(), key.size(), rc))
                return false;
            if (rc == 0) {
                if (!c.exchange(OP_DELETE, table, c.row.data(), c.row.size(), rc))
                    return false;
                failed = rc != 0;
            }
            if (!c.exchange(OP_FIRST, table, nullptr, 0, rc))
                return false;
            found = rc == 0;
        }
        failed = failed || !found;
        if (!failed) {
            std::vector<uint8_t> image = c.random_row(table);
            if (!c.exchange(OP_INSERT, table, image.data(), image.size(), rc))
                return false;
            failed = rc != 0;
        }
        break;
    }
    }
    return c.exchange(failed ? OP_ABORT : OP_COMMIT, 0, nullptr, 0, rc);
}

// A copy of the filled database through SQLite's backup, so that its WAL
// is taken in too.
bool copy_database(const char *source, const std::string &work)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((work + suffix).c_str());
    sqlite3 *from = nullptr, *to = nullptr;
    bool ok = sqlite3_open_v2(source, &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(work.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
        ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
    }
    if (!ok)
        std::fprintf(stderr, "read_baseline: cannot copy %s to %s\n", source, work.c_str());
    sqlite3_close(from);
    sqlite3_close(to);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool reads = argc >= 8 && std::strcmp(argv[1], "read") == 0;
    bool mix = argc >= 8 && std::strcmp(argv[1], "mix") == 0;
    if (!reads && !mix) {
        std::fprintf(stderr, "usage: %s read|mix WORK_DB SOURCE_DB ROOT SECONDS QUOTUM TABLE...\n", argv[0]);
        return 2;
    }
    const char *work = argv[2];
    int seconds = std::atoi(argv[5]);
    int q = std::max(1, std::atoi(argv[6]));
    std::vector<ptrows::RowLayout> layouts;
    for (int i = 7; i < argc; ++i) {
        ptrows::RowLayout t;
        std::string why;
        if (!ptrows::read_row_layout(argv[4], argv[i], t, why)) {
            std::fprintf(stderr, "read_baseline: %s\n", why.c_str());
            return 1;
        }
        layouts.push_back(t);
    }
    if (!copy_database(argv[3], work))
        return 1;

    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
        std::perror("read_baseline: pipe");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    pid_t child = fork();
    if (child < 0) {
        std::perror("read_baseline: fork");
        return 1;
    }
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        _exit(driver_loop(down[0], up[1], work, layouts));
    }
    close(down[0]);
    close(up[1]);

    Client c;
    c.to_driver = down[1];
    c.from_driver = up[0];
    c.layouts = &layouts;
    long tests = 0;
    bool ok = true;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> took{};
    do {
        ok = run_test(c, mix ? draw_action(c) : 5, q);
        ++tests;
        took = std::chrono::steady_clock::now() - start;
    } while (ok && took.count() < seconds);

    uint8_t end[HEADER_BYTES] = {};
    put32(end, OP_END);
    write_all(c.to_driver, end, sizeof end);
    close(c.to_driver);
    close(c.from_driver);
    int status = 0;
    waitpid(child, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "read_baseline: the driver side ended early\n");
        return 1;
    }
    std::printf("%ld tests %ld actions in %.3f s, %ld rows read\n", tests, c.actions, took.count(), c.rows_read);
    return 0;
}
