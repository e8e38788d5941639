// The database driver vdbdrv as the client meets it: a product root laid out
// by tools/mkroot, the driver started through attach_process from its
// lib/ipc_info, and requests written and answers read by the client's own
// message functions; a few requests and answers are also spelled out byte
// by byte, so that a misunderstanding shared by client and driver shows.
// Updates travel as the client's buffered-update blocks (the RDS code of the
// query processor). Durability is checked by killing the driver and opening
// its SQLite database directly.
//
// The IPC layer and the product root are per process, so every case runs in
// a forked child.
#include "../common/byte_builder.h"
#include "../common/driver_client.h"
#include "../common/driver_root.h"
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "../al_1/product_root_fixture.h"
#include "al_env.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "rds.h"
#include "vdb_errno.h"

namespace {

using testbytes::Bytes;

// A product root from tools/mkroot, with the driver of this build.
struct DriverRoot : driverroot::DriverRoot {
    DriverRoot() : driverroot::DriverRoot("vdbdrv") {}

    // Runs body in a child inside this root.
    fixture::Child run(const std::function<void()> &body) const
    {
        return driverclient::run_in(*this, "drvtest", body);
    }
};

// ptabc001: k long (key 1), name string of 12, amount double, then the
// extra columns; an index column stands for key 1. Index 2 on name allows
// no duplicates and is not active, so creating the table leaves it out.
struct Table {
    DdColumn cols[6]{};
    DdColumn *key[2];
    DdColumn *by_name[2];
    DdIndex index[2]{};
    DdTable t{};

    Table()
    {
        auto col = [](DdColumn &c, const char *name, int type, int off, int len, int flags) {
            std::snprintf(c.name, sizeof c.name, "ptabc001.%s", name);
            c.type = uint8_t(type);
            c.offset = uint16_t(off);
            c.length = uint16_t(len);
            c.flags = uint8_t(flags);
            c.depth = 1;
        };
        col(cols[0], "_compnr", DDT_SHORT, 28, 2, COL_NOT_STORED);
        col(cols[1], "_dlock", DDT_LONG, 24, 4, COL_NOT_STORED);
        col(cols[2], "_index1", DDT_COMPOSITE, 0, 4, COL_INDEX);
        col(cols[3], "amount", DDT_DOUBLE, 16, 8, 0);
        col(cols[4], "k", DDT_LONG, 0, 4, 0);
        col(cols[5], "name", DDT_STRING, 4, 12, 0);
        key[0] = &cols[4];
        key[1] = nullptr;
        cols[2].children = key;
        index[0].columns = key;
        index[0].number = 1;
        index[0].active = 1;
        by_name[0] = &cols[5];
        by_name[1] = nullptr;
        index[1].columns = by_name;
        index[1].number = 2;
        std::strcpy(t.name, "ptabc001");
        t.columns = cols;
        t.column_count = 6;
        t.indexes = index;
        t.index_count = 2;
        t.extra_offset = 24;
        t.row_length = 30;
    }
};

constexpr int ROW = 30;
constexpr int COMPANY = 5;

Bytes make_row(int32_t k, const char *name, double amount)
{
    Bytes row(ROW, 0);
    for (int i = 0; i < 4; ++i)
        row[size_t(i)] = uint8_t(uint32_t(k) >> (24 - 8 * i));
    std::memset(row.data() + 4, ' ', 12);
    std::memcpy(row.data() + 4, name, std::strlen(name));
    std::memcpy(row.data() + 16, &amount, 8);
    return row;
}

Bytes key_of(int32_t k)
{
    Bytes row = make_row(k, "", 0);
    return Bytes(row.begin(), row.begin() + 4);
}

// ---- Buffered updates as the client writes them ----------------------------------------

struct Record {
    int32_t seq;
    int32_t op;
    Bytes row;
};

struct UpdateList {
    DdTable *table = nullptr;
    int compnr = COMPANY;
    std::vector<Record> records;
    // The error part of a 520 answer.
    int32_t detail = 0;
    std::string detail_table;
    int detail_compnr = -1;
    std::string detail_text;
};

int write_updates(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    if (list->records.empty())
        return w_short(s, 0);
    if (w_short(s, 1) != 0)
        return -1;
    return driverclient::write_update_block(s, list->table, list->compnr, list->records, [](const Record &rec) {
        return driverclient::UpdateRecord{rec.seq, rec.op, 0, rec.row};
    });
}

int read_update_error(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    list->detail = r_long(s);
    char name8[9] = {};
    if (sread_blok(name8, 8, s) != 8)
        return -1;
    list->detail_table = name8;
    list->detail_compnr = int16_t(r_short(s));
    int32_t n = r_long(s);
    if (n < 0 || n > 4096)
        return -1;
    list->detail_text.assign(size_t(n), '\0');
    return n == 0 || sread_blok(list->detail_text.data(), n, s) == n ? 0 : -1;
}

// Waits until the driver has ended, without collecting it; its wait status.
int driver_end_status(pid_t pid)
{
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    return info.si_code == CLD_EXITED ? info.si_status : 1000 + info.si_status;
}

// ---- A client of one driver -------------------------------------------------------------

struct Client : driverclient::Client {
    int32_t pid = 0;
    Table table;

    // Starts the driver and attaches a session in 6.1c mode.
    void attach(const std::string &server = std::string("\005visam"))
    {
        ASSERT_NO_FATAL_FAILURE(launch());
        handshake(server);
        EXPECT_EQ(pid, ipc_connection(io[0])->child_pid);
    }

    // Protocol level, server and session on streams already connected;
    // server is the EXE_SYSTEM code 6 text (name length, name, arguments).
    void handshake(const std::string &server = std::string("\005visam"))
    {
        ASSERT_NO_FATAL_FAILURE(send_level(write_updates, read_update_error));
        // The server's name and no arguments: the database is data/visam.db.
        start(EXE_SYSTEM);
        commu.code = 6;
        commu.msg = server.data();
        commu.msglen = int32_t(server.size());
        ASSERT_EQ(exchange(), 0);
        ASSERT_NO_FATAL_FAILURE(attach_server(0x10));
        EXPECT_EQ(commu.level & 0x20, 0x20);
        pid = commu.pid;
        start(ATT_SERVER2);
        commu.store_order = 2;
        commu.sql_protocol = 6;
        ASSERT_EQ(exchange(), 0);
        attach_session();
    }

    int send_dd() { return send_table(&table.t, COMPANY); }

    // A table action; *argument in and out.
    int tbl(int action, int32_t *argument = nullptr)
    {
        start(EXE_TBL_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, "ptabc001");
        commu.compnr = COMPANY;
        commu.action = action;
        commu.argument = argument ? *argument : 0;
        std::strcpy(commu.tbl_gati.stamp, "20261216093000");
        int r = exchange();
        if (argument)
            *argument = commu.argument;
        return r;
    }

    int db(int action)
    {
        start(EXE_DB_CNTR);
        commu.session_id = session;
        commu.action = action;
        return exchange();
    }

    int update(UpdateList &list)
    {
        list.table = &table.t;
        return send_updates(&list);
    }

    // Reads by key into row; the result.
    int read(int32_t k, Bytes &row)
    {
        Bytes buffer(ROW, 0xee);
        Bytes key = key_of(k);
        std::memcpy(buffer.data(), key.data(), key.size());
        start(EXE_ROW_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, "ptabc001");
        commu.compnr = COMPANY;
        commu.row = buffer.data();
        commu.row_len = int32_t(key.size());
        commu.row_size = ROW;
        int r = exchange();
        row.assign(buffer.begin(), buffer.begin() + commu.row_answer_len);
        return r;
    }

    // Ends the driver through the end of its input and waits for it, so
    // that its database is closed; true when it ended with status 0.
    bool finish()
    {
        IpcConnection *conn = ipc_connection(io[0]);
        ::close(conn->write_fd);
        return driver_end_status(conn->child_pid) == 0;
    }

    // A created table holding nothing yet.
    void create()
    {
        ASSERT_EQ(send_dd(), 0);
        ASSERT_EQ(tbl(4), 0);
    }
};

// Bytes of a raw request, and reading a raw answer.
using testbytes::B;

void send_raw(Client &c, const Bytes &b)
{
    ASSERT_EQ(swrite_blok(b.data(), int32_t(b.size()), c.io[1]), int32_t(b.size()));
    ASSERT_EQ(sflush(c.io[1]), 0);
}

Bytes recv_raw(Client &c, int n)
{
    Bytes b(size_t(n), 0);
    EXPECT_EQ(sread_blok(b.data(), n, c.io[0]), n);
    return b;
}

// Rows of a physical table and the integrity check, read directly.
struct DbState {
    std::string integrity;
    int rows = -1;
};

DbState inspect(const std::string &path, const char *table)
{
    DbState st;
    sqlite3 *db = nullptr;
    // Read-write: a database in WAL mode whose last connection has closed
    // needs its shared-memory file made again to be read.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            st.integrity = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        std::string sql = std::string("SELECT count(*) FROM \"") + table + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            st.rows = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return st;
}

// ---- Byte vectors -----------------------------------------------------------------------

TEST(VdbdrvWire, HandshakeAndAnswersByteForByte)
{
    DriverRoot root;
    auto child = root.run([] {
        Client c;
        ASSERT_EQ(attach_process("visam", c.io, 0, nullptr), 0);
        pid_t pid = ipc_connection(c.io[0])->child_pid;
        // EXE_SYSTEM code 5, protocol level 144: 6.1b layouts from here on.
        send_raw(c, B().u8(7).s32(5).s16(4).s32(144).b);
        EXPECT_EQ(recv_raw(c, 6), B().s16(0).s32(0).b);
        send_raw(c, B().u8(0).u8(0x10).s16(2).str("abc").b);
        EXPECT_EQ(recv_raw(c, 17), B().s32(16).s32(pid).s32(0x20).u8(3).s32(0).b);
        // A file format other than 2 is refused.
        send_raw(c, B().u8(0).u8(0x10).s16(3).str("abc").b);
        EXPECT_EQ(recv_raw(c, 17), B().s32(16).s32(pid).s32(0x20).u8(3).s32(E_VDB_VERSION).b);
        send_raw(c, B().u8(2).str("trans").b);
        EXPECT_EQ(recv_raw(c, 8), B().s32(1).s32(0).b);
        // PERMISSION is never answered: the next bytes belong to EXE_SESSION.
        send_raw(c, B().u8(9).s32(7).str("x").s16(1).b);
        send_raw(c, B().u8(6).s32(1).s32(2).s16(3).u8('a').u8('b').u8('c').b);
        EXPECT_EQ(recv_raw(c, 6), B().s16(0).s32(0).b);
        // In 6.1b an EXE_TBL_CNTR ends after the argument; an unknown table
        // is answered with 513 and the missing list.
        send_raw(c, B().u8(4).s32(1).str("ptabc001").s16(5).s32(8).s32(77).b);
        Bytes name8 = {'p', 't', 'a', 'b', 'c', '0', '0', '1'};
        EXPECT_EQ(recv_raw(c, 22), B().s32(77).s32(E_VDB_NO_DD).s32(1).raw(name8).s16(5).b);
        // The minimal DD_INFO_TABLE answer, for a definition of one long key.
        Bytes dd = B().u8(8).s32(1).raw(name8).u8(0)
                       .s16(1).s16(0).s16(1).s16(0).s16(5).s16(0).s16(0).s16(0).s16(0)
                       .str("k").s16(4).s16(0).u8(DDT_LONG).u8(0).u8(1).u8(0).u8(0)
                       .u8(1).u8(0).u8(1).s16(1).s16(0).b;
        send_raw(c, dd);
        EXPECT_EQ(recv_raw(c, 10), B().s16(-2).s32(-3).s32(0).b);
        // Still 6.1b: a transaction action without gati fields.
        send_raw(c, B().u8(5).s32(1).s32(5).b);
        EXPECT_EQ(recv_raw(c, 4), B().s32(0).b);
        send_raw(c, B().u8(14).s32(2).u8(1).u8(2).b);
        EXPECT_EQ(recv_raw(c, 4), B().s32(0).b);
        send_raw(c, B().u8(1).b);
        EXPECT_EQ(recv_raw(c, 4), B().s32(0).b);
        // End of input ends the driver cleanly.
        ::close(ipc_connection(c.io[0])->write_fd);
        EXPECT_EQ(driver_end_status(pid), 0);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_TRUE(child.ok());
}

// The company of a physical table: a 6.1c client sends the requested company,
// which the driver maps through the definition's mapping list; a 6.1b client
// sends it mapped already, and it is used as sent even when the list names
// it as a logical company of another one.
TEST(VdbdrvWire, CompaniesAreMappedOnlyWhenTheClientSendsThemUnmapped)
{
    for (int level : {156, 144}) {
        DriverRoot root;
        auto child = root.run([level] {
            Client c;
            ASSERT_EQ(attach_process("visam", c.io, 0, nullptr), 0);
            pid_t pid = ipc_connection(c.io[0])->child_pid;
            send_raw(c, B().u8(7).s32(5).s16(4).s32(level).b);
            EXPECT_EQ(recv_raw(c, 6), B().s16(0).s32(0).b);
            send_raw(c, B().u8(0).u8(0x10).s16(2).str("abc").b);
            EXPECT_EQ(recv_raw(c, 17), B().s32(16).s32(pid).s32(0x20).u8(3).s32(0).b);
            send_raw(c, B().u8(2).str("trans").b);
            EXPECT_EQ(recv_raw(c, 8), B().s32(1).s32(0).b);
            // One long key; company 5 is a logical company of physical 1.
            Bytes name8 = {'p', 't', 'a', 'b', 'c', '0', '0', '1'};
            send_raw(c, B().u8(8).s32(1).raw(name8).u8(0)
                            .s16(1).s16(0).s16(1).s16(0).s16(5).s16(1).s16(1).s16(1).s16(5).s16(0).s16(0).s16(0)
                            .str("k").s16(4).s16(0).u8(DDT_LONG).u8(0).u8(1).u8(0).u8(0)
                            .u8(1).u8(0).u8(1).s16(1).s16(0).b);
            EXPECT_EQ(recv_raw(c, 10), B().s16(-2).s32(-3).s32(0).b);
            // create_table for company 5, with the gati fields in 6.1c.
            Bytes create = B().u8(4).s32(1).str("ptabc001").s16(5).s32(4).s32(0).b;
            if (level == 156)
                create = B().raw(create).s32(1).s32(0).s32(0).str("").b;
            send_raw(c, create);
            EXPECT_EQ(recv_raw(c, 8), B().s32(0).s32(0).b);
            send_raw(c, B().u8(1).b);
            EXPECT_EQ(recv_raw(c, 4), B().s32(0).b);
            ::close(ipc_connection(c.io[0])->write_fd);
            EXPECT_EQ(driver_end_status(pid), 0);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        });
        EXPECT_TRUE(child.ok()) << "level " << level;
        EXPECT_EQ(inspect(root.database(), level == 156 ? "t_ptabc001_001" : "t_ptabc001_005").rows, 0)
            << "level " << level;
        EXPECT_EQ(inspect(root.database(), level == 156 ? "t_ptabc001_005" : "t_ptabc001_001").rows, -1)
            << "level " << level;
    }
}

// ---- Tables, rows and transactions -------------------------------------------------------

TEST(VdbdrvRows, CreateInsertReadCommitAndTheErrorsAround)
{
    DriverRoot root;
    auto child = root.run([] {
        Client c;
        c.attach();
        // Before the definition arrives the driver asks for it.
        EXPECT_EQ(c.tbl(4), E_VDB_NO_DD);
        ASSERT_EQ(commu.missing_count, 1);
        EXPECT_EQ(std::string(commu.missing[0].name, 8), "ptabc001");
        EXPECT_EQ(commu.missing[0].compnr, COMPANY);
        c.create();
        EXPECT_EQ(c.tbl(4), E_VDB_TABLE_EXISTS);

        UpdateList list;
        list.records = {{1, 1, make_row(7, "seven", 7.5)}, {2, 1, make_row(3, "three", -0.0)}};
        ASSERT_EQ(c.update(list), 0);
        Bytes row;
        ASSERT_EQ(c.read(7, row), 0);
        Bytes want = make_row(7, "seven", 7.5);
        want[29] = COMPANY;  // _compnr is the company asked for, _dlock zero
        EXPECT_EQ(row, want);
        // -0.0 comes back as it was stored: the row bytes are authoritative.
        ASSERT_EQ(c.read(3, row), 0);
        Bytes negative_zero = make_row(3, "three", -0.0);
        negative_zero[29] = COMPANY;
        EXPECT_EQ(row, negative_zero);
        int32_t n = 0;
        EXPECT_EQ(c.tbl(8, &n), 0);
        EXPECT_EQ(n, 2);
        EXPECT_EQ(c.db(1), 0);

        // Not found: no row bytes, 111, the caller's buffer untouched.
        EXPECT_EQ(c.read(99, row), E_VDB_NOREC);
        EXPECT_TRUE(row.empty());

        // A duplicate stops the batch at that record with 520 and its detail;
        // the record before it stays applied in the open transaction.
        list.records = {{3, 1, make_row(8, "eight", 8)}, {4, 1, make_row(7, "again", 0)}, {5, 1, make_row(9, "nine", 9)}};
        EXPECT_EQ(c.update(list), E_VDB_BUFFERED);
        EXPECT_EQ(list.detail, E_VDB_DUPL);
        EXPECT_EQ(list.detail_table, "ptabc001");
        EXPECT_EQ(list.detail_compnr, COMPANY);
        EXPECT_EQ(c.read(8, row), 0);
        EXPECT_EQ(c.read(9, row), E_VDB_NOREC);
        // Abort loses what was not committed.
        EXPECT_EQ(c.db(3), 0);
        EXPECT_EQ(c.read(8, row), E_VDB_NOREC);
        EXPECT_EQ(c.read(7, row), 0);

        // An update pair may change the key; a delete of a missing row is 111.
        list.records = {{6, 3, make_row(7, "seven", 7.5)}, {7, 4, make_row(17, "seventeen", 1)}};
        EXPECT_EQ(c.update(list), 0);
        EXPECT_EQ(c.read(7, row), E_VDB_NOREC);
        ASSERT_EQ(c.read(17, row), 0);
        EXPECT_EQ(std::string(row.begin() + 4, row.begin() + 16), "seventeen   ");
        list.records = {{8, 2, make_row(3, "three", 0)}, {9, 2, make_row(3, "three", 0)}};
        EXPECT_EQ(c.update(list), E_VDB_BUFFERED);
        EXPECT_EQ(list.detail, E_VDB_NOREC);
        EXPECT_EQ(c.db(1), 0);
        EXPECT_EQ(c.read(3, row), E_VDB_NOREC);

        // trans_not_active: nothing open now; updated after an insert.
        EXPECT_EQ(c.db(5), 0);
        list.records = {{10, 1, make_row(4, "four", 4)}};
        EXPECT_EQ(c.update(list), 0);
        EXPECT_EQ(c.db(5), E_VDB_TRANSACTION_IS_ON);
        // clear_table is part of the transaction.
        EXPECT_EQ(c.tbl(5), 0);
        EXPECT_EQ(c.read(17, row), E_VDB_NOREC);
        EXPECT_EQ(c.db(3), 0);
        EXPECT_EQ(c.read(17, row), 0);

        // A read-only session refuses updates.
        EXPECT_EQ(c.db(2 | 0x8000), 0);
        EXPECT_EQ(c.update(list), E_VDB_IS_READONLY);
        EXPECT_EQ(c.db(3), 0);

        EXPECT_EQ(c.tbl(6), 0);
        EXPECT_EQ(c.tbl(6), E_VDB_NO_TABLE);
        EXPECT_EQ(c.tbl(8), E_VDB_NO_TABLE);
        EXPECT_EQ(c.read(17, row), E_VDB_NO_TABLE);
    });
    EXPECT_TRUE(child.ok());
}

TEST(VdbdrvRows, UpdatesWaitingForTheirDictionaryAreAppliedOnTheEmptyResend)
{
    DriverRoot root;
    auto child = root.run([] {
        // A first driver creates the table; a second one has not seen its DD.
        {
            Client c;
            c.attach();
            c.create();
        }
        Client c;
        c.attach();
        UpdateList list;
        list.records = {{1, 1, make_row(5, "five", 5)}};
        EXPECT_EQ(c.update(list), E_VDB_NO_DD);
        ASSERT_EQ(commu.missing_count, 1);
        ASSERT_EQ(c.send_dd(), 0);
        UpdateList empty;
        EXPECT_EQ(c.update(empty), 0);
        Bytes row;
        EXPECT_EQ(c.read(5, row), 0);
    });
    EXPECT_TRUE(child.ok());
}

TEST(VdbdrvRows, ADefinitionThatContradictsTheStoredTableIsRefused)
{
    DriverRoot root;
    auto child = root.run([] {
        {
            Client c;
            c.attach();
            c.create();
        }
        Client c;
        c.attach();
        c.table.cols[5].length = 10;  // name shorter than the table was made with
        ASSERT_EQ(c.send_dd(), 0);
        Bytes row;
        EXPECT_EQ(c.read(1, row), E_VDB_DD_CORRUPT);
        EXPECT_EQ(c.tbl(8), E_VDB_DD_CORRUPT);
        // Dropping it is still allowed.
        EXPECT_EQ(c.tbl(6), 0);
    });
    EXPECT_TRUE(child.ok());
}

// A definition no table can have is refused as corrupt when it arrives,
// not later by the database: two columns of one name, and a stored column
// without bytes (a string domain of length 0).
TEST(VdbdrvRows, SelfContradictingDefinitionsAreCorrupt)
{
    const std::vector<std::function<void(Table &)>> spoil = {
        [](Table &t) { std::snprintf(t.cols[3].name, sizeof t.cols[3].name, "ptabc001.name"); },
        [](Table &t) { t.cols[5].length = 0; },
    };
    for (const auto &change : spoil) {
        DriverRoot root;
        auto child = root.run([&] {
            Client c;
            c.attach();
            change(c.table);
            // The definition is refused, so the driver still lacks it.
            EXPECT_EQ(c.send_dd(), E_VDB_DD_CORRUPT);
            EXPECT_EQ(c.tbl(4), E_VDB_NO_DD);
        });
        EXPECT_TRUE(child.ok());
    }
}

TEST(VdbdrvRows, IndexActionsFollowTheDictionary)
{
    DriverRoot root;
    auto child = root.run([] {
        Client c;
        c.attach();
        c.create();
        UpdateList list;
        list.records = {{1, 1, make_row(1, "same", 1)}, {2, 1, make_row(2, "same", 2)}};
        ASSERT_EQ(c.update(list), 0);
        ASSERT_EQ(c.db(1), 0);
        // Index 2 allows no duplicates: not while the rows have them.
        int32_t number = 2;
        EXPECT_EQ(c.tbl(1, &number), E_VDB_DUPL);
        list.records = {{3, 2, make_row(2, "same", 2)}};
        ASSERT_EQ(c.update(list), 0);
        ASSERT_EQ(c.db(1), 0);
        EXPECT_EQ(c.tbl(1, &number), 0);
        list.records = {{4, 1, make_row(3, "same", 3)}};
        EXPECT_EQ(c.update(list), E_VDB_BUFFERED);
        EXPECT_EQ(list.detail, E_VDB_DUPL);
        EXPECT_EQ(c.db(3), 0);
        EXPECT_EQ(c.tbl(2, &number), 0);
        EXPECT_EQ(c.update(list), 0);
        EXPECT_EQ(c.db(1), 0);
        int32_t primary = 1;
        int32_t unknown = 9;
        EXPECT_EQ(c.tbl(2, &primary), E_VDB_PRIMKEY);
        EXPECT_EQ(c.tbl(1, &unknown), E_VDB_BADKEY);
        EXPECT_EQ(c.tbl(13), 0);
    });
    EXPECT_TRUE(child.ok());
}

TEST(VdbdrvRows, AStartedByHandDriverServesTheNamedPipes)
{
    DriverRoot root;
    std::string tmp = root.root + "/tmp";
    auto child = root.run([&] {
        // Opening a FIFO waits for its other end: a driver that never comes
        // must fail this case, not hang the suite.
        alarm(60);
        std::string to_client = tmp + "/dbs.to.client";
        std::string to_dbs = tmp + "/client.to.dbs";
        ASSERT_EQ(mkfifo(to_client.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(to_dbs.c_str(), 0600), 0);
        std::string driver = root.root + "/bin/vdbdrv";
        pid_t pid = fork();
        if (pid == 0) {
            execl(driver.c_str(), "vdbdrv", tmp.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // The client's order: its read side first.
        int rfd = open(to_client.c_str(), O_RDONLY | O_CLOEXEC);
        int wfd = open(to_dbs.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(rfd, 0);
        ASSERT_GE(wfd, 0);
        Client c;
        c.io[0] = sdopen(rfd, "r");
        c.io[1] = sdopen(wfd, "w");
        c.handshake();
        EXPECT_EQ(c.pid, pid);
        c.create();
        UpdateList list;
        list.records = {{1, 1, make_row(1, "one", 1)}};
        EXPECT_EQ(c.update(list), 0);
        EXPECT_EQ(c.db(1), 0);
        Bytes row;
        EXPECT_EQ(c.read(1, row), 0);
        // End of input ends it.
        sclose(c.io[1]);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        sclose(c.io[0]);
    });
    EXPECT_TRUE(child.ok());
    EXPECT_EQ(inspect(root.database(), "t_ptabc001_005").rows, 1);
}

TEST(VdbdrvRows, TheServerSpecificationPlacesTheDatabase)
{
    DriverRoot root;
    struct Case {
        std::string server;  // EXE_SYSTEM code 6 text
        std::string file;    // below the root
    } cases[] = {
        {std::string("\005visam") + "${VSE}/data/custom.db", "data/custom.db"},
        {std::string("\005visam") + "  data/relative.db ", "data/relative.db"},
        {std::string("\006stock2"), "data/stock2.db"},
        // A name that would leave the data directory is not taken.
        {std::string("\005../up"), "data/visam.db"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        auto child = root.run([&] {
            Client c;
            c.attach(k.server);
            c.create();
            EXPECT_TRUE(c.finish());
        });
        EXPECT_TRUE(child.ok());
        EXPECT_EQ(inspect(root.root + "/" + k.file, "t_ptabc001_005").rows, 0);
    }
}

// ---- Conflicts --------------------------------------------------------------------------

TEST(VdbdrvLocks, ASecondWriterGetsALockErrorAndNothingIsLost)
{
    DriverRoot root;
    auto child = root.run([] {
        Client a;
        a.attach();
        a.create();
        // A second session of the same driver: answered at once.
        Client::start(ATT_SESSION);
        std::strcpy(commu.trans_name, "t2");
        ASSERT_EQ(a.exchange(), 0);
        Client same;
        same.io[0] = a.io[0];
        same.io[1] = a.io[1];
        same.session = commu.session_id;
        // Another client process with a driver of its own: after the wait
        // for the other process's write lock.
        Client other;
        other.attach();
        ASSERT_EQ(other.send_dd(), 0);

        UpdateList list;
        list.records = {{1, 1, make_row(1, "first", 1)}};
        ASSERT_EQ(a.update(list), 0);
        UpdateList second;
        second.records = {{1, 1, make_row(2, "second", 2)}};
        EXPECT_EQ(same.update(second), E_VDB_LOCKED);
        EXPECT_EQ(same.tbl(7), E_VDB_FLOCKED);
        UpdateList third;
        third.records = {{1, 1, make_row(3, "third", 3)}};
        EXPECT_EQ(other.update(third), E_VDB_LOCKED);
        ASSERT_EQ(a.db(1), 0);
        // Once the first has committed, both go through in turn.
        EXPECT_EQ(same.update(second), 0);
        EXPECT_EQ(same.db(1), 0);
        EXPECT_EQ(other.update(third), 0);
        EXPECT_EQ(other.db(1), 0);
        int32_t n = 0;
        EXPECT_EQ(a.tbl(8, &n), 0);
        EXPECT_EQ(n, 3);
    });
    EXPECT_TRUE(child.ok());
}

// ---- Durability -------------------------------------------------------------------------

TEST(VdbdrvDurability, AKilledDriverKeepsWhatItCommittedAndNothingElse)
{
    DriverRoot root;
    std::string db = root.database();
    auto child = root.run([] {
        Client c;
        c.attach();
        c.create();
        UpdateList list;
        list.records = {{1, 1, make_row(1, "one", 1)}, {2, 1, make_row(2, "two", 2)}};
        ASSERT_EQ(c.update(list), 0);
        ASSERT_EQ(c.db(1), 0);
        // Open work at the moment of the kill.
        list.records = {{3, 1, make_row(3, "three", 3)}, {4, 2, make_row(1, "one", 1)}};
        ASSERT_EQ(c.update(list), 0);
        ASSERT_EQ(kill(c.pid, SIGKILL), 0);
        EXPECT_EQ(driver_end_status(c.pid), 1000 + SIGKILL);
        // Leave without touching the dead connection.
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    ASSERT_TRUE(child.ok());
    DbState st = inspect(db, "t_ptabc001_005");
    EXPECT_EQ(st.integrity, "ok");
    EXPECT_EQ(st.rows, 2);
    // A new driver sees exactly the committed rows.
    child = root.run([] {
        Client c;
        c.attach();
        ASSERT_EQ(c.send_dd(), 0);
        Bytes row;
        EXPECT_EQ(c.read(1, row), 0);
        EXPECT_EQ(c.read(2, row), 0);
        EXPECT_EQ(c.read(3, row), E_VDB_NOREC);
    });
    EXPECT_TRUE(child.ok());
}

TEST(VdbdrvDurability, DetachingASessionRollsItsWorkBack)
{
    DriverRoot root;
    std::string db = root.database();
    auto child = root.run([] {
        Client c;
        c.attach();
        c.create();
        UpdateList list;
        list.records = {{1, 1, make_row(1, "one", 1)}};
        ASSERT_EQ(c.update(list), 0);
        Client::start(DET_SESSION);
        commu.session_id = c.session;
        commu.det_mode = 2;
        EXPECT_EQ(c.exchange(), 0);
        EXPECT_TRUE(c.finish());
    });
    ASSERT_TRUE(child.ok());
    DbState st = inspect(db, "t_ptabc001_005");
    EXPECT_EQ(st.integrity, "ok");
    EXPECT_EQ(st.rows, 0);
}

// ---- Hostile requests -------------------------------------------------------------------

TEST(VdbdrvHostile, BadRequestsGetAnErrorOrACleanExit)
{
    DriverRoot root;
    struct Case {
        const char *what;
        Bytes request;
        int answer_bytes;    // 0: the driver is expected to end
        Bytes answer;
    };
    Bytes name8 = {'p', 't', 'a', 'b', 'c', '0', '0', '1'};
    const Case cases[] = {
        {"unknown type", B().u8(99).b, 0, {}},
        {"cut off in a text", B().u8(2).u8('a').b, 0, {}},
        {"cut off in a long", B().u8(5).s32(1).u8(0).b, 0, {}},
        {"impossible update block size", B().u8(11).s32(1).s16(1).raw(name8).s16(5).s32(-5).b, 0, {}},
        {"DD position out of range",
         B().u8(8).s32(1).raw(name8).u8(0).s16(1).s16(0).s16(1).s16(0).s16(5).s16(0).s16(0).s16(0).s16(0)
             .str("k").s16(4).s16(0).u8(DDT_LONG).u8(0).u8(1).u8(0).u8(0)
             .u8(1).u8(0).u8(1).s16(1).s16(9).b,
         10, B().s16(-2).s32(-3).s32(E_VDB_DD_CORRUPT).b},
        {"DD column name with a quote",
         B().u8(8).s32(1).raw(name8).u8(0).s16(1).s16(0).s16(0).s16(0).s16(5).s16(0).s16(0).s16(0).s16(0)
             .str("k\"x").s16(4).s16(0).u8(DDT_LONG).u8(0).u8(1).u8(0).u8(0).b,
         10, B().s16(-2).s32(-3).s32(E_VDB_DD_CORRUPT).b},
        {"unknown session", B().u8(5).s32(42).s32(1).s32(0).s32(0).u8(0).b, 4, B().s32(E_VDB_BAD_SESSION).b},
        {"row read with a short key",
         B().u8(12).s32(1).str("ptabc001").s16(5).s32(0).s16(2).u8(0).u8(1).b, 6, B().s16(0).s32(E_VDB_BADKEY).b},
        {"update block of garbage", B().u8(11).s32(1).s16(1).raw(name8).s16(5).s32(3).s32(1).u8(1).u8(2).u8(3).b,
         4, B().s32(E_VDB_ILLEGAL_STATE).b},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string db = root.database();
        auto child = root.run([&] {
            Client c;
            c.attach();
            c.create();
            send_raw(c, k.request);
            if (k.answer_bytes > 0) {
                EXPECT_EQ(recv_raw(c, k.answer_bytes), k.answer);
                // Still in step: the next request is served.
                int32_t n = -1;
                EXPECT_EQ(c.tbl(8, &n), 0);
                EXPECT_EQ(n, 0);
            }
            // A request the driver cannot follow ends it without a crash, as
            // does the end of its input; either way it is gone before the
            // next case lays out its database.
            IpcConnection *conn = ipc_connection(c.io[0]);
            ::close(conn->write_fd);
            EXPECT_EQ(driver_end_status(conn->child_pid), 0);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        });
        EXPECT_TRUE(child.ok());
        EXPECT_EQ(inspect(db, "t_ptabc001_005").integrity, "ok");
        std::filesystem::remove(db);
        std::filesystem::remove(db + "-wal");
        std::filesystem::remove(db + "-shm");
    }
}

TEST(VdbdrvHostile, FetchOfAViewNeverDefinedIsRefusedWithAnErrorSection)
{
    DriverRoot root;
    auto child = root.run([] {
        Client c;
        c.attach();
        send_raw(c, B().u8(10).s32(0).s32(c.session).u8(203).u8(206).b);
        Bytes want = B().s32(0).u8(229).s32(E_VDB_ILLEGAL_STATE).b;
        EXPECT_EQ(recv_raw(c, int(want.size())), want);
        std::string text;
        for (int ch; (ch = sgetc(c.io[0])) > 0;)
            text.push_back(char(ch));
        EXPECT_NE(text.find("a fetch without its definition is not supported"), std::string::npos) << text;
        int32_t n = -1;
        EXPECT_EQ(c.tbl(8, &n), E_VDB_NO_DD);
    });
    EXPECT_TRUE(child.ok());
}

}  // namespace
