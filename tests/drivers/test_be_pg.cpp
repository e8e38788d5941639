// The PostgreSQL backend of vdbdrv through the functions of its Backend
// record, against a private database server started for the test run
// (initdb into a temporary directory, reachable only through a Unix socket
// there). The server refuses to run as root, so under root it runs as the
// second user dptuser. Also the choice of backend from the argument text of
// a server specification.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <glob.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>

#include "../al_1/product_root_fixture.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"
#include "../e2e/run_process.h"
#include "backend.h"
#include "dbc.h"
#include "be_select.h"
#include "dd.h"
#include "drv_dd.h"
#include "vdb_errno.h"

namespace {

namespace fs = std::filesystem;

// The newest installed server binaries, "" when there are none.
std::string server_bin_dir()
{
    glob_t g{};
    std::string found;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
        std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
            return std::stoi(a.substr(20)) < std::stoi(b.substr(20));
        });
        found = fs::path(all.back()).parent_path();
    }
    globfree(&g);
    return found;
}

// A database server of our own for the whole test program.
struct PgServer {
    std::string dir;     // socket directory, log and data below it
    std::string skip;    // why there is none
    bool no_program = false;  // the server's programs are not installed
    const passwd *user = nullptr;
    bool running = false;

    // Runs a server program as the server's user; its exit status.
    int run(const std::vector<std::string> &args)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (user && !fixture::become(user))
                _exit(126);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::string log = dir + "/commands.log";
            FILE *f = std::fopen(log.c_str(), "a");
            if (f) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void start()
    {
        std::string bin = server_bin_dir();
        if (bin.empty()) {
            skip = "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin";
            no_program = true;
            return;
        }
        if (geteuid() == 0) {
            std::string why;
            user = fixture::second_user(why);
            if (!user) {
                skip = "the server cannot run as root and " + why;
                return;
            }
        }
        char name[] = "/tmp/vdbpg_XXXXXX";
        if (!mkdtemp(name)) {
            skip = "mkdtemp failed";
            return;
        }
        dir = name;
        if (user && chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
            skip = "cannot hand " + dir + " to " + user->pw_name;
            return;
        }
        std::string data = dir + "/data";
        if (run({bin + "/initdb", "-D", data, "-U", "vdb", "--auth=trust", "--no-sync", "-E", "UTF8"}) != 0) {
            skip = "initdb failed, see " + dir + "/commands.log";
            return;
        }
        // Only the socket in our directory; fsync off: nothing here tests
        // the server's own durability.
        std::FILE *conf = std::fopen((data + "/postgresql.conf").c_str(), "a");
        if (!conf) {
            skip = "cannot extend postgresql.conf";
            return;
        }
        std::fprintf(conf, "listen_addresses = ''\nport = 5432\nunix_socket_directories = '%s'\nfsync = off\n", dir.c_str());
        std::fclose(conf);
        if (run({bin + "/pg_ctl", "-D", data, "-l", dir + "/server.log", "-w", "-t", "60", "start"}) != 0) {
            skip = "the server did not start, see " + dir + "/server.log";
            return;
        }
        running = true;
    }

    void stop()
    {
        if (running)
            run({server_bin_dir() + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
        running = false;
        if (!dir.empty())
            fs::remove_all(dir);
    }

    std::string conninfo() const { return "host=" + dir + " port=5432 user=vdb dbname=postgres"; }

    // A fast restart: every connection of a client is closed by the server.
    bool restart()
    {
        return run({server_bin_dir() + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/server.log", "-m", "fast",
                    "-w", "-t", "60", "restart"}) == 0;
    }
};

PgServer server;

// Row images of a table with a column of every plain kind.
struct Row {
    std::vector<uint8_t> b;
    explicit Row(size_t n) : b(n, 0) {}
    Row &lng(int offset, int32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[size_t(offset + i)] = uint8_t(uint32_t(v) >> (24 - 8 * i));
        return *this;
    }
    Row &shrt(int offset, int16_t v)
    {
        b[size_t(offset)] = uint8_t(uint16_t(v) >> 8);
        b[size_t(offset) + 1] = uint8_t(v);
        return *this;
    }
    Row &str(int offset, int length, const std::string &s, char fill = ' ')
    {
        std::fill(b.begin() + offset, b.begin() + offset + length, uint8_t(fill));
        std::memcpy(b.data() + offset, s.data(), s.size());
        return *this;
    }
    Row &raw(int offset, const void *p, size_t n)
    {
        std::memcpy(b.data() + offset, p, n);
        return *this;
    }
    const uint8_t *data() const { return b.data(); }
};

// kunde: nr long (key 1), name string 10 (key 2, unique), kind byte
// (key 3, duplicates), cnt short, amount double, f float, vals long[3],
// note string 6 not stored.
DrvTable kunde_dd()
{
    DrvTable t;
    t.name = "kunde";
    auto col = [&t](const char *name, int type, int length, int offset, int flags = 0, int depth = 1) {
        DrvColumn c;
        c.name = name;
        c.type = type;
        c.length = length;
        c.offset = offset;
        c.flags = flags;
        c.depth = depth;
        t.columns.push_back(c);
    };
    col("nr", DDT_LONG, 4, 0);
    col("name", DDT_STRING, 10, 4);
    col("kind", DDT_BYTE, 1, 14);
    col("cnt", DDT_SHORT, 2, 15);
    col("amount", DDT_DOUBLE, 8, 17);
    col("f", DDT_FLOAT, 4, 25);
    col("vals", DDT_LONG, 12, 29, COL_ARRAY, 3);
    col("note", DDT_STRING, 6, 41, COL_NOT_STORED);
    t.row_length = 47;
    t.stored = {0, 1, 2, 3, 4, 5, 6};
    t.indexes = {{1, 0, 1, {0}}, {2, 0, 1, {1}}, {3, 1, 1, {2}}, {4, 0, 0, {3}}};
    t.primary = 0;
    return t;
}

Row kunde_row(int32_t nr, const std::string &name, uint8_t kind = 1)
{
    Row r(47);
    r.lng(0, nr).str(4, 10, name);
    r.b[14] = kind;
    r.shrt(15, -3);
    double amount = -2.25;
    float f = 1.5f;
    r.raw(17, &amount, 8).raw(25, &f, 4);
    r.lng(29, 7).lng(33, -1).lng(37, 0x01020304);
    r.str(41, 6, "memo");
    return r;
}

class PgBackend : public testing::Test {
protected:
    static void SetUpTestSuite() { server.start(); }
    static void TearDownTestSuite() { server.stop(); }

    DrvTable dd = kunde_dd();
    BackendTable t{&dd, "kunde", 5};
    std::vector<BackendConn *> conns;
    int error = 0;

    void SetUp() override
    {
        // Only a missing external program is a reason to skip (the suite's
        // set-up installs it); a server that does not start is a failure.
        if (!server.running && server.no_program)
            GTEST_SKIP() << server.skip;
        ASSERT_TRUE(server.running) << server.skip;
        // What an earlier case left behind when it failed half-way.
        BackendConn *c = open();
        if (c)
            pg_backend.drop_table(c, &t, &error);
    }
    void TearDown() override
    {
        for (BackendConn *c : conns)
            pg_backend.close(c);
    }

    BackendConn *open()
    {
        BackendConn *c = nullptr;
        EXPECT_EQ(pg_backend.open(server.conninfo().c_str(), &c, &error), 0) << error;
        if (c)
            conns.push_back(c);
        return c;
    }

    void close(BackendConn *c)
    {
        conns.erase(std::find(conns.begin(), conns.end(), c));
        pg_backend.close(c);
    }

    // The row stored under key nr, empty when there is none (the error in
    // error).
    std::vector<uint8_t> read(BackendConn *c, int32_t nr)
    {
        uint8_t key[4] = {uint8_t(uint32_t(nr) >> 24), uint8_t(uint32_t(nr) >> 16), uint8_t(uint32_t(nr) >> 8),
                          uint8_t(nr)};
        std::vector<uint8_t> row;
        error = 0;
        if (pg_backend.read_row(c, &t, key, &row, &error) != 0)
            row.clear();
        return row;
    }

    int64_t count(BackendConn *c)
    {
        int64_t n = -1;
        EXPECT_EQ(pg_backend.count_rows(c, &t, &n, &error), 0) << error;
        return n;
    }

    // One value of the first row of a query, in text form, by a plain
    // connection of the test's own.
    static std::string sql_value(const std::string &sql)
    {
        PGconn *pg = PQconnectdb(server.conninfo().c_str());
        PGresult *r = PQexec(pg, sql.c_str());
        std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                                                                                   : "error: " + std::string(PQresultErrorMessage(r));
        PQclear(r);
        PQfinish(pg);
        return v;
    }
};

TEST_F(PgBackend, RowsLiveThroughCommitAbortUpdateAndDelete)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    int exists = -1;
    std::string fingerprint;
    ASSERT_EQ(pg_backend.table_exists(c, &t, &exists, &fingerprint, &error), 0);
    EXPECT_EQ(exists, 0);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    EXPECT_EQ(pg_backend.in_transaction(c), 0) << "DDL commits by itself";
    ASSERT_EQ(pg_backend.table_exists(c, &t, &exists, &fingerprint, &error), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(fingerprint, drv_fingerprint(dd));
    // The same table of another physical company is another table.
    BackendTable other{&dd, "kunde", 6};
    ASSERT_EQ(pg_backend.table_exists(c, &other, &exists, nullptr, &error), 0);
    EXPECT_EQ(exists, 0);

    Row a = kunde_row(1, "alpha"), b = kunde_row(-2, "beta");
    ASSERT_EQ(pg_backend.begin(c, &error), 0) << error;
    EXPECT_EQ(pg_backend.in_transaction(c), 1);
    ASSERT_EQ(pg_backend.insert_row(c, &t, a.data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, b.data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.commit(c, &error), 0) << error;
    EXPECT_EQ(pg_backend.in_transaction(c), 0);

    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(3, "gamma").data(), &error), 0);
    EXPECT_EQ(count(c), 3);
    ASSERT_EQ(pg_backend.rollback(c, &error), 0);
    EXPECT_TRUE(read(c, 3).empty());
    EXPECT_EQ(error, E_VDB_NOREC);
    EXPECT_EQ(count(c), 2);

    // Committed rows are there for a new connection, byte for byte (the
    // column that is not stored included: the image is authoritative).
    close(c);
    c = open();
    EXPECT_EQ(read(c, 1), a.b);
    EXPECT_EQ(read(c, -2), b.b);

    // An update may change the key; the old key is then gone.
    Row a2 = kunde_row(10, "alpha2", 9);
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.update_row(c, &t, a.data(), a2.data(), &error), 0) << error;
    EXPECT_EQ(pg_backend.update_row(c, &t, a.data(), a2.data(), &error), -1);
    EXPECT_EQ(error, E_VDB_NOREC);
    ASSERT_EQ(pg_backend.delete_row(c, &t, b.data(), &error), 0) << error;
    EXPECT_EQ(pg_backend.delete_row(c, &t, b.data(), &error), -1);
    EXPECT_EQ(error, E_VDB_NOREC);
    EXPECT_EQ(pg_backend.in_transaction(c), 1) << "a row not found does not end the transaction";
    ASSERT_EQ(pg_backend.commit(c, &error), 0) << error;
    EXPECT_TRUE(read(c, 1).empty());
    EXPECT_EQ(read(c, 10), a2.b);
    EXPECT_TRUE(read(c, -2).empty());

    // clear_table is transactional.
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.clear_table(c, &t, &error), 0);
    EXPECT_EQ(count(c), 0);
    ASSERT_EQ(pg_backend.rollback(c, &error), 0);
    EXPECT_EQ(count(c), 1);
    EXPECT_EQ(pg_backend.analyze(c, &t, &error), 0) << error;

    ASSERT_EQ(pg_backend.drop_table(c, &t, &error), 0) << error;
    ASSERT_EQ(pg_backend.table_exists(c, &t, &exists, nullptr, &error), 0);
    EXPECT_EQ(exists, 0);
    EXPECT_TRUE(read(c, 10).empty());
    EXPECT_EQ(error, E_VDB_NO_TABLE);
}

// A failing statement costs itself only: the rest of the transaction
// stays and commits, as a batch of buffered records needs.
TEST_F(PgBackend, FailedStatementLeavesTheTransactionUsable)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    BackendTable missing{&dd, "kunde", 77};
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(1, "alpha").data(), &error), 0);
    struct Case {
        const char *what;
        Row row;
        const BackendTable *table;
        int error;
    } cases[] = {
        {"same primary key", kunde_row(1, "other"), &t, E_VDB_DUPL},
        {"same name, unique key 2", kunde_row(2, "alpha"), &t, E_VDB_DUPL},
        {"name differing in trailing NULs only", kunde_row(3, "alpha").str(4, 10, "alpha", '\0'), &t, E_VDB_DUPL},
        {"table not there", kunde_row(4, "delta"), &missing, E_VDB_NO_TABLE},
    };
    for (const Case &k : cases) {
        error = 0;
        EXPECT_EQ(pg_backend.insert_row(c, k.table, k.row.data(), &error), -1) << k.what;
        EXPECT_EQ(error, k.error) << k.what;
        EXPECT_EQ(pg_backend.in_transaction(c), 1) << k.what;
    }
    // Key 3 allows duplicates.
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(5, "echo", 1).data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.commit(c, &error), 0) << error;
    EXPECT_EQ(count(c), 2);
    EXPECT_FALSE(read(c, 1).empty());
    EXPECT_FALSE(read(c, 5).empty());

    // A connection closed in the middle of a transaction takes it along.
    BackendConn *d = open();
    ASSERT_EQ(pg_backend.begin(d, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(d, &t, kunde_row(6, "fox").data(), &error), 0);
    close(d);
    EXPECT_TRUE(read(c, 6).empty());
    ASSERT_EQ(pg_backend.drop_table(c, &t, &error), 0);
}

TEST_F(PgBackend, TypedColumnsHoldTheValues)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(-5, "ab", 200).data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(6, "ab\x01").data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(7, "a").data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(8, "B").data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(9, "\xC0").data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.commit(c, &error), 0);
    const std::string from = " FROM t_kunde_005 WHERE c_nr = -5";
    struct Case {
        const char *column;
        std::string text;
    } cases[] = {
        {"c_nr", "-5"},
        {"c_name", "\\x61622020202020202020"},  // blank-padded to the column length
        {"c_kind", "200"},                      // bytes are unsigned
        {"c_cnt", "-3"},
        {"c_amount", "-2.25"},
        {"c_f", "1.5"},
        {"c_vals", "\\x00000007ffffffff01020304"},
        {"pg_typeof(c_f)::text", "real"},
        {"pg_typeof(c_name)::text", "bytea"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(sql_value(std::string("SELECT ") + k.column + from), k.text) << k.column;
    EXPECT_EQ(sql_value("SELECT count(*) FROM information_schema.columns WHERE table_name = 't_kunde_005' "
                        "AND column_name = 'c_note'"),
              "0")
        << "a column that is not stored has no typed column";
    // The key column orders as the client does, by the Latin-1 weights and
    // blank-padded: A grave (weight 66) before B (73) before a (127), where
    // bytes would put B first and A grave last; "ab\x01" before "ab" (a
    // blank is above \x01), "a" before both.
    EXPECT_EQ(sql_value("SELECT string_agg(c_nr::text, ',' ORDER BY k_name) FROM t_kunde_005"), "9,8,7,6,-5");
    EXPECT_EQ(sql_value("SELECT string_agg(c_nr::text, ',' ORDER BY c_name) FROM t_kunde_005"), "8,7,6,-5,9");
    EXPECT_EQ(sql_value("SELECT pg_typeof(k_name)::text" + from), "bytea");
    // The indexes the DD makes active, unique where it allows no
    // duplicates; key 4 is not active.
    EXPECT_EQ(sql_value("SELECT string_agg(indexname || ':' || (indexdef LIKE 'CREATE UNIQUE%')::text, ',' "
                        "ORDER BY indexname) FROM pg_indexes WHERE tablename = 't_kunde_005'"),
              "t_kunde_005_ix1:true,t_kunde_005_ix2:true,t_kunde_005_ix3:false");
    ASSERT_EQ(pg_backend.drop_table(c, &t, &error), 0);
}

TEST_F(PgBackend, IndexesFollowTheDictionary)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(1, "a").data(), &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(2, "b").data(), &error), 0);
    ASSERT_EQ(pg_backend.commit(c, &error), 0);
    // Key 4 (cnt, no duplicates) over two rows with the same cnt.
    EXPECT_EQ(pg_backend.create_index(c, &t, 4, &error), -1);
    EXPECT_EQ(error, E_VDB_DUPL);
    EXPECT_EQ(pg_backend.in_transaction(c), 0);
    EXPECT_EQ(pg_backend.create_index(c, &t, 9, &error), -1);
    EXPECT_EQ(error, E_VDB_BADKEY);
    EXPECT_EQ(pg_backend.drop_index(c, &t, 1, &error), -1);
    EXPECT_EQ(error, E_VDB_PRIMKEY);
    // Without index 2 a second "a" goes in; making it again finds the pair.
    ASSERT_EQ(pg_backend.drop_index(c, &t, 2, &error), 0) << error;
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(3, "a").data(), &error), 0) << error;
    ASSERT_EQ(pg_backend.commit(c, &error), 0);
    EXPECT_EQ(pg_backend.create_index(c, &t, 2, &error), -1);
    EXPECT_EQ(error, E_VDB_DUPL);
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    uint8_t key[4] = {0, 0, 0, 3};
    std::vector<uint8_t> row;
    ASSERT_EQ(pg_backend.read_row(c, &t, key, &row, &error), 0);
    ASSERT_EQ(pg_backend.delete_row(c, &t, row.data(), &error), 0);
    ASSERT_EQ(pg_backend.commit(c, &error), 0);
    EXPECT_EQ(pg_backend.create_index(c, &t, 2, &error), 0) << error;
    EXPECT_EQ(pg_backend.create_table(c, &t, &error), -1) << "the table is there";
    EXPECT_EQ(error, E_VDB_TABLE_EXISTS);
    EXPECT_EQ(pg_backend.in_transaction(c), 0);
    ASSERT_EQ(pg_backend.drop_table(c, &t, &error), 0);
}

// Two connections (two driver processes, say): the second writer is told
// "locked" instead of waiting for good, and readers are not held up.
TEST_F(PgBackend, SecondWriterIsToldLocked)
{
    BackendConn *a = open();
    BackendConn *b = open();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(pg_backend.create_table(a, &t, &error), 0) << error;
    Row one = kunde_row(1, "one");
    ASSERT_EQ(pg_backend.begin(a, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(a, &t, one.data(), &error), 0);
    ASSERT_EQ(pg_backend.commit(a, &error), 0);

    ASSERT_EQ(pg_backend.begin(a, &error), 0);
    Row changed = kunde_row(1, "changed");
    ASSERT_EQ(pg_backend.update_row(a, &t, one.data(), changed.data(), &error), 0);
    EXPECT_EQ(read(b, 1), one.b) << "the reader sees the committed row at once";
    EXPECT_EQ(pg_backend.begin(b, &error), -1);
    EXPECT_EQ(error, E_VDB_LOCKED);
    EXPECT_EQ(pg_backend.in_transaction(b), 0);
    EXPECT_EQ(pg_backend.drop_table(b, &t, &error), -1) << "DDL is a writer too";
    EXPECT_EQ(error, E_VDB_LOCKED);
    ASSERT_EQ(pg_backend.commit(a, &error), 0);

    // Once the first is done the second goes ahead and sees its work.
    ASSERT_EQ(pg_backend.begin(b, &error), 0) << error;
    EXPECT_EQ(read(b, 1), changed.b);
    ASSERT_EQ(pg_backend.delete_row(b, &t, changed.data(), &error), 0);
    ASSERT_EQ(pg_backend.commit(b, &error), 0);
    EXPECT_TRUE(read(a, 1).empty());
    ASSERT_EQ(pg_backend.drop_table(a, &t, &error), 0);
}

// What the reference work uses: rows by typed columns, savepoints inside
// a transaction, and a drop that belongs to the open transaction.
TEST_F(PgBackend, FindRowsSavepointsAndDropInATransaction)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    Row r1 = kunde_row(1, "a", 4), r2 = kunde_row(2, "b", 4), r3 = kunde_row(3, "c", 5);
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, r1.data(), &error), 0);
    ASSERT_EQ(pg_backend.savepoint(c, "sp1", &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, r2.data(), &error), 0);
    ASSERT_EQ(pg_backend.rollback_to(c, "sp1", &error), 0) << error;
    EXPECT_EQ(pg_backend.release(c, "sp1", &error), -1) << "rollback_to ends the savepoint";
    EXPECT_EQ(pg_backend.savepoint(c, "x\" x", &error), -1) << "not an identifier";
    EXPECT_EQ(error, E_VDB_BADARG);
    ASSERT_EQ(pg_backend.in_transaction(c), 1);
    ASSERT_EQ(pg_backend.savepoint(c, "sp2", &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, r2.data(), &error), 0);
    ASSERT_EQ(pg_backend.insert_row(c, &t, r3.data(), &error), 0);
    ASSERT_EQ(pg_backend.release(c, "sp2", &error), 0) << error;
    ASSERT_EQ(pg_backend.commit(c, &error), 0) << error;
    EXPECT_EQ(count(c), 3);

    struct Case {
        std::vector<int> positions;
        Row match;
        std::vector<std::vector<uint8_t>> rows;
    } cases[] = {
        {{2}, kunde_row(0, "", 4), {r1.b, r2.b}},
        {{1}, kunde_row(0, "").str(4, 10, "b", '\0'), {r2.b}},  // trailing NULs are blanks
        {{1, 2}, kunde_row(0, "c", 4), {}},
        {{}, kunde_row(0, ""), {r1.b, r2.b, r3.b}},
    };
    for (const Case &k : cases) {
        std::vector<std::vector<uint8_t>> rows;
        ASSERT_EQ(pg_backend.find_rows(c, &t, k.positions, k.match.data(), &rows, &error), 0) << error;
        // In key order (the keys here are 1 to 3: the last byte of nr).
        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.at(3) < b.at(3); });
        EXPECT_EQ(rows, k.rows) << k.positions.size() << " columns";
    }

    // A drop in a batch goes with the transaction's rollback.
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    ASSERT_EQ(pg_backend.drop_table(c, &t, &error), 0) << error;
    EXPECT_EQ(pg_backend.in_transaction(c), 1);
    ASSERT_EQ(pg_backend.rollback(c, &error), 0);
    int exists = 0;
    ASSERT_EQ(pg_backend.table_exists(c, &t, &exists, nullptr, &error), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(count(c), 3);
}

// Converts a kunde row to the layout of the table context points to,
// whose "extra" (when it has one, at offset 47) becomes nr * 2; rows with
// a negative nr are dropped.
int widen(const void *context, const uint8_t *old_row, size_t old_length, uint8_t *new_row)
{
    std::memcpy(new_row, old_row, std::min<size_t>(old_length, 47));
    int32_t nr = int32_t(uint32_t(old_row[0]) << 24 | uint32_t(old_row[1]) << 16 | uint32_t(old_row[2]) << 8 |
                         old_row[3]);
    if (nr < 0)
        return 1;
    if (static_cast<const DrvTable *>(context)->row_length >= 51) {
        Row extra(4);
        extra.lng(0, nr * 2);
        std::memcpy(new_row + 47, extra.data(), 4);
    }
    return 0;
}

TEST_F(PgBackend, RebuildMovesRowsToTheNewLayout)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    for (int32_t nr : {1, 2, -3})
        ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(nr, "n" + std::to_string(nr)).data(), &error), 0);
    ASSERT_EQ(pg_backend.commit(c, &error), 0);
    std::vector<uint8_t> before = read(c, 1);

    // Key 4 made active and unique over rows that share cnt: refused, and
    // the table stays as it was.
    DrvTable strict = kunde_dd();
    strict.indexes[3].active = 1;
    BackendTable ts{&strict, "kunde", 5};
    EXPECT_EQ(pg_backend.rebuild_table(c, &ts, widen, &strict, &error), -1);
    EXPECT_EQ(error, E_VDB_DUPL);
    EXPECT_EQ(pg_backend.in_transaction(c), 0);
    std::string fingerprint;
    int exists = 0;
    ASSERT_EQ(pg_backend.table_exists(c, &t, &exists, &fingerprint, &error), 0);
    EXPECT_EQ(fingerprint, drv_fingerprint(dd));
    EXPECT_EQ(count(c), 3);

    DrvTable wide = kunde_dd();
    DrvColumn extra;
    extra.name = "extra";
    extra.type = DDT_LONG;
    extra.length = 4;
    extra.offset = 47;
    wide.columns.push_back(extra);
    wide.stored.push_back(int(wide.columns.size()) - 1);
    wide.row_length = 51;
    BackendTable tw{&wide, "kunde", 5};
    ASSERT_EQ(pg_backend.rebuild_table(c, &tw, widen, &wide, &error), 0) << error;
    ASSERT_EQ(pg_backend.table_exists(c, &tw, &exists, &fingerprint, &error), 0);
    EXPECT_EQ(fingerprint, drv_fingerprint(wide));
    EXPECT_EQ(sql_value("SELECT string_agg(c_nr || '=' || c_extra, ',' ORDER BY c_nr) FROM t_kunde_005"),
              "1=2,2=4");
    uint8_t key[4] = {0, 0, 0, 1};
    std::vector<uint8_t> row;
    ASSERT_EQ(pg_backend.read_row(c, &tw, key, &row, &error), 0) << error;
    ASSERT_EQ(row.size(), 51u);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + 47), before);
    // The indexes are there again: key 2 still refuses a second name.
    ASSERT_EQ(pg_backend.begin(c, &error), 0);
    Row again(51);
    again.b.assign(row.begin(), row.end());
    again.lng(0, 9);
    EXPECT_EQ(pg_backend.insert_row(c, &tw, again.data(), &error), -1);
    EXPECT_EQ(error, E_VDB_DUPL);
    ASSERT_EQ(pg_backend.rollback(c, &error), 0);
    ASSERT_EQ(pg_backend.drop_table(c, &tw, &error), 0);
}

// The server's own reason for a refused open, on one line, never with the
// password of the connection text.
TEST_F(PgBackend, ARefusedOpenGivesTheServersReasonWithoutThePassword)
{
    BackendConn *c = nullptr;
    std::string text = "host=" + server.dir + " port=5432 user=vdb dbname=nosuch password=sekret99";
    EXPECT_EQ(pg_backend.open(text.c_str(), &c, &error), -1);
    EXPECT_EQ(error, E_VDB_NO_SERVER);
    std::string why = pg_backend.failure(nullptr);
    EXPECT_NE(why.find("\"nosuch\" does not exist"), std::string::npos) << why;
    EXPECT_EQ(why.find("sekret99"), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
}

// A restarted server: the open connection is lost (522, and lost() says so,
// with the reason); what its transaction did is gone; a new connection
// serves.
TEST_F(PgBackend, ARestartedServerLosesTheConnectionAndANewOneServes)
{
    BackendConn *c = open();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pg_backend.create_table(c, &t, &error), 0) << error;
    ASSERT_EQ(pg_backend.begin(c, &error), 0) << error;
    ASSERT_EQ(pg_backend.insert_row(c, &t, kunde_row(1, "a").data(), &error), 0) << error;
    EXPECT_EQ(pg_backend.lost(c), 0);
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(pg_backend.insert_row(c, &t, kunde_row(2, "b").data(), &error), -1);
    EXPECT_EQ(error, E_VDB_LOST_CONNECTION);
    EXPECT_EQ(pg_backend.lost(c), 1);
    EXPECT_STRNE(pg_backend.failure(c), "");
    BackendConn *fresh = open();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(count(fresh), 0);
}

// Through the driver and dpt, on a product root whose table definitions
// name the server: a database that cannot be opened fails every main
// option, with the reason logged once over many driver processes; a
// restart in the middle of a run fails what was open, the driver connects
// again, and the log holds a few lines, not one per request.
class PgDriver : public PgBackend {
protected:
    void SetUp() override
    {
        PgBackend::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        root_ = std::make_unique<driverroot::DriverRoot>("pgdriver");
        for (std::vector<std::string> args : {std::vector<std::string>{"-r", "7", "-D", "ptabc001", "ptabc002"}}) {
            auto r = dpt(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    void use_database(const std::string &name)
    {
        root_->write("lib/tabledef6.1", "*:*:visam(pg: host=" + server.dir + " port=5432 user=vdb dbname=" + name +
                                            ")\n");
    }
    ProcessResult dpt(std::vector<std::string> args, int seconds = 120) const
    {
        args.insert(args.begin(), std::string(VDB_BIN_DIR) + "/dpt");
        bool timed_out = false;
        auto r = run_process_for(args, {"VSE=" + root_->root, "USER=ptuser", "PATH=/usr/bin:/bin"}, root_->base,
                                 seconds, &timed_out);
        EXPECT_FALSE(timed_out) << args[1];
        return r;
    }
    std::string driver_log() const { return slurp(root_->root + "/log/log.vdbdrv"); }
    static size_t count_of(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    std::unique_ptr<driverroot::DriverRoot> root_;
};

TEST_F(PgDriver, ADatabaseThatCannotBeOpenedFailsEveryOptionAndIsLoggedOnce)
{
    use_database("nosuch");
    auto c = dpt({"-C", "ptabc001"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "Create table error E_VDB_NO_SERVER\ndpt: the create of table ptabc001 failed: E_VDB_NO_SERVER\n");
    auto i = dpt({"-n", "5", "-I", "ptabc001", "ptabc002"});
    EXPECT_EQ(i.status, 1);
    EXPECT_NE(i.err.find("dpt: the insert of table ptabc001 failed: E_VDB_NO_SERVER"), std::string::npos) << i.err;
    std::string log = driver_log();
    EXPECT_EQ(count_of(log, "cannot open the postgresql database of server visam: "), 1u) << log;
    EXPECT_EQ(count_of(log, "\"nosuch\" does not exist"), 1u) << log;
    EXPECT_EQ(log.find("dbname="), std::string::npos) << "the connection text is never logged";

    // The database serves: that is logged once too, and dpt succeeds.
    use_database("postgres");
    EXPECT_EQ(dpt({"-C", "ptabc001"}).status, 0);
    EXPECT_EQ(count_of(driver_log(), "the postgresql database of server visam serves again"), 1u) << driver_log();
    EXPECT_EQ(dpt({"-S", "ptabc001"}).status, 0);
}

TEST_F(PgDriver, ARestartInTheMiddleOfARunFailsOnlyWhatWasOpen)
{
    use_database("postgres");
    ASSERT_EQ(dpt({"-C", "ptabc001", "ptabc002"}).status, 0);
    ASSERT_EQ(dpt({"-n", "40", "-I", "ptabc001", "ptabc002"}).status, 0);

    std::string program = std::string(VDB_BIN_DIR) + "/dpt";
    std::vector<std::string> args = {program, "-t", "-1", "-d", "6", "-T", "ptabc001", "ptabc002"};
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"VSE=" + root_->root, "USER=ptuser", "PATH=/usr/bin:/bin"};
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = root_->base + "/run.out", err = root_->base + "/run.err";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    sleep(2);
    ASSERT_TRUE(server.restart());
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The run met the lost database: it did not do all its work.
    EXPECT_EQ(WEXITSTATUS(status), 1) << slurp(err);
    EXPECT_NE(slurp(err).find("failed: 522"), std::string::npos) << slurp(err);
    // Tests went on after the restart, on a new connection.
    std::string log = driver_log();
    EXPECT_GE(count_of(log, "was lost: "), 1u) << log;
    EXPECT_GE(count_of(log, "serves again"), 1u) << log;
    EXPECT_LE(count_of(log, "S T A R T of"), 8u) << log;
    EXPECT_LT(log.size(), 16384u);
    // What was open went whole: the invariants hold.
    auto y = dpt({"-Y", "ptabc001", "ptabc002"});
    EXPECT_EQ(y.status, 0) << y.err;
    EXPECT_NE(y.out.find("Total Checksum:        0\n"), std::string::npos) << y.out;
}

// Through the client: a transaction whose rows reached the driver, then a
// restart, then its commit: the commit fails (522), and the very next
// transaction works on a new connection, whether the loss was met by the
// commit (the driver had nothing left to lose) or by a read.
TEST_F(PgDriver, AfterALossMetByACommitTheNextTransactionWorks)
{
    use_database("postgres");
    root_->write_test_domains();
    root_->write_test_table("ptabc001");
    fixture::Child child = fixture::run_child([&] {
        root_->enter();
        log_set_progname("test_be_pg", LOG_FILE);
        ASSERT_NO_FATAL_FAILURE(client_logon());
        int session = vdb_start_session("dpt");
        ASSERT_GT(session, 0);
        int32_t key = 0;
        char name[10] = {};
        DbcBind binds[2] = {};
        binds[0].variable = &key;
        binds[0].length = 4;
        binds[0].depth = 1;
        std::snprintf(binds[0].column, sizeof binds[0].column, "ptabc001.fld000");
        binds[0].type = DDT_LONG;
        binds[1].variable = name;
        binds[1].length = sizeof name;
        binds[1].depth = 1;
        std::snprintf(binds[1].column, sizeof binds[1].column, "ptabc001.name");
        binds[1].type = DDT_STRING;
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, "ptabc001", 0, binds, 2, session), 0) << vdb_errno;
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(cursor, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        auto insert = [&](int32_t k) {
            key = k;
            std::memset(name, ' ', sizeof name);
            return vdb_exec_row(cursor, DB_INSERT, 0, -1);
        };
        ASSERT_EQ(insert(1), 0) << vdb_errno;
        ASSERT_EQ(vdb_flush(session), 0) << vdb_errno;  // the row is in the driver's transaction
        ASSERT_TRUE(server.restart());
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), -1);
        EXPECT_EQ(vdb_errno, E_VDB_LOST_CONNECTION);
        ASSERT_EQ(insert(2), 0) << vdb_errno;
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        // A loss met by a read outside a writing transaction: the read
        // fails, the next one is served.
        ASSERT_TRUE(server.restart());
        key = 2;
        EXPECT_EQ(vdb_exec_row(cursor, DB_EQ, 0, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_LOST_CONNECTION);
        EXPECT_EQ(vdb_exec_row(cursor, DB_EQ, 0, -1), 0) << vdb_errno;
        EXPECT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        // Only the committed row is there.
        key = 1;
        EXPECT_EQ(vdb_exec_row(cursor, DB_EQ, 0, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
        vdb_exec_db(DB_ABORT_TRANS, session);
        vdb_exec_table(cursor, TA_DROP_TABLE, &argument, -1);
        vdb_logoff();
    });
    EXPECT_TRUE(child.ok()) << "child status " << child.status;
}

TEST(PgBackendOpen, UnreachableServerIsAnError)
{
    BackendConn *c = nullptr;
    int error = 0;
    EXPECT_EQ(pg_backend.open("host=/nonexistent/vdbpg dbname=x connect_timeout=2", &c, &error), -1);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(error, E_VDB_NO_SERVER);
}

TEST(SelectBackend, ArgumentTextDecides)
{
    static fixture::ProductRoot root;
    setenv("VSE", root.root.c_str(), 1);
    const std::string r = root.root;
    struct Case {
        std::string arguments;
        std::string server;
        const Backend *backend;
        std::string location;
    } cases[] = {
        {"", "visam", &sqlite_backend, r + "/data/visam.db"},
        {" \n", "stock", &sqlite_backend, r + "/data/stock.db"},
        {"db/main.db", "visam", &sqlite_backend, r + "/db/main.db"},
        {"${VSE}/x.db ", "visam", &sqlite_backend, r + "/x.db"},
        {"/var/lib/x.db\n", "visam", &sqlite_backend, "/var/lib/x.db"},
        {"postgresql://vdb@dbhost/shop", "visam", &pg_backend, "postgresql://vdb@dbhost/shop"},
        {"  postgres://dbhost:5433/shop\n", "visam", &pg_backend, "postgres://dbhost:5433/shop"},
        {"pg: host=${VSE}/run dbname=shop", "visam", &pg_backend, "host=" + r + "/run dbname=shop"},
        {"pg:", "visam", &pg_backend, ""},
        {"pg:host=a\1b port=5432\1" "5433", "visam", &pg_backend, "host=a,b port=5432,5433"},
        {"pgdata/x.db", "visam", &sqlite_backend, r + "/pgdata/x.db"},
    };
    for (const Case &k : cases) {
        std::string location = "unset";
        EXPECT_EQ(select_backend(k.arguments, &location, k.server), k.backend) << k.arguments;
        EXPECT_EQ(location, k.location) << k.arguments;
    }
    struct stat st{};
    ASSERT_EQ(stat((r + "/data").c_str(), &st), 0) << "the default data directory is made";
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
