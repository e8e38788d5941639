// The database driver's audit mode and permissions over real pipes: an
// audit driver journals table actions and buffered updates and moves them
// through staged to durable or discards them with the transaction steps a
// client sends; a permission file in the product root is answered with the
// table's dictionary and enforced on actions the client hands over.
#include <gtest/gtest.h>

#include "../common/byte_builder.h"
#include "../common/driver_client.h"
#include "../common/driver_root.h"

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "../al_1/product_root_fixture.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "rds.h"
#include "vdb_errno.h"

namespace {

using testbytes::B;
using testbytes::Bytes;

constexpr int COMPANY = 5;
constexpr int ROW = 16;
constexpr int32_t CHECK_PERMISSION = 0x80000;

struct DriverRoot : driverroot::DriverRoot {
    DriverRoot() : driverroot::DriverRoot("vdbaudit") {}

    fixture::Child run(const std::function<void()> &body) const
    {
        return driverclient::run_in(*this, "audittest", body);
    }
};

// ptabc001: the long key k and a 12-character name.
struct Table {
    DdColumn cols[2]{};
    DdColumn *key[2];
    DdIndex index[1]{};
    DdTable t{};

    Table()
    {
        auto col = [](DdColumn &c, const char *name, int type, int off, int len) {
            std::snprintf(c.name, sizeof c.name, "ptabc001.%s", name);
            c.type = uint8_t(type);
            c.offset = uint16_t(off);
            c.length = uint16_t(len);
            c.depth = 1;
        };
        col(cols[0], "k", DDT_LONG, 0, 4);
        col(cols[1], "name", DDT_STRING, 4, 12);
        key[0] = &cols[0];
        key[1] = nullptr;
        index[0].columns = key;
        index[0].number = 1;
        index[0].active = 1;
        std::strcpy(t.name, "ptabc001");
        t.columns = cols;
        t.column_count = 2;
        t.indexes = index;
        t.index_count = 1;
        t.extra_offset = ROW;
        t.row_length = ROW;
    }
};

using driverclient::put_be32;

// One inserted row per record: (sequence, key, flags).
struct Insert {
    int32_t seq;
    int32_t k;
    int32_t flags;
};

struct UpdateList {
    DdTable *table;
    std::vector<Insert> rows;
    int32_t detail = 0;
};

int write_updates(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    if (w_short(s, 1) != 0)
        return -1;
    return driverclient::write_update_block(s, list->table, COMPANY, list->rows, [](const Insert &ins) {
        Bytes row(ROW, ' ');
        put_be32(row.data(), ins.k);
        return driverclient::UpdateRecord{ins.seq, 1, ins.flags, row};
    });
}

int read_update_error(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    list->detail = r_long(s);
    char rest[14];
    if (sread_blok(rest, 14, s) != 14)
        return -1;
    int32_t n = int32_t(uint32_t(uint8_t(rest[10])) << 24 | uint32_t(uint8_t(rest[11])) << 16 |
                        uint32_t(uint8_t(rest[12])) << 8 | uint8_t(rest[13]));
    std::vector<char> text(size_t(n > 0 && n < 4096 ? n : 0));
    return text.empty() || sread_blok(text.data(), n, s) == n ? 0 : -1;
}

// A client of one driver in 6.1c mode, through the client's own messages.
struct Client : driverclient::Client {
    Table table;

    void attach(int driver_type)
    {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(send_level(write_updates, read_update_error));
        ASSERT_NO_FATAL_FAILURE(attach_server(driver_type));
        attach_session();
    }

    int send_dd() { return send_table(&table.t, COMPANY); }

    int tbl(int action, int32_t argument = 0)
    {
        start(EXE_TBL_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, "ptabc001");
        commu.compnr = COMPANY;
        commu.action = action;
        commu.argument = argument;
        commu.tbl_gati = CommuGati{1000, 11, "20261216093000"};
        return exchange();
    }

    int db(int action, int32_t time = 0)
    {
        start(EXE_DB_CNTR);
        commu.session_id = session;
        commu.action = action;
        commu.db_gati = CommuGati{time, 22, "20261216093100"};
        return exchange();
    }

    int update(UpdateList &list)
    {
        list.table = &table.t;
        return send_updates(&list);
    }

    bool finish()
    {
        IpcConnection *conn = ipc_connection(io[0]);
        ::close(conn->write_fd);
        int status = 0;
        return waitpid(conn->child_pid, &status, 0) == conn->child_pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
};

// One journal line as text: "kind table state gati_time rows".
std::vector<std::string> journal(const std::string &path)
{
    std::vector<std::string> lines;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT kind || ' ' || tbl || ' ' || compnr || ' ' || state || ' ' ||"
                               " ifnull(gati_time, '-') || ' ' || ifnull(gati_stamp, '-') || ' ' ||"
                               " ifnull(rows, '-') || ' ' || ifnull(length(data), 0) FROM vdb_audit_journal ORDER BY entry",
                               -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                lines.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return lines;
}

bool has_table(const std::string &path, const char *name)
{
    sqlite3 *db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
            found = sqlite3_step(s) == SQLITE_ROW;
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return found;
}

// ---- Audit mode ---------------------------------------------------------------------------

TEST(VdbdrvAudit, JournalEntriesAreStagedMadeDurableOrDiscardedByTheCommitSteps)
{
    DriverRoot root;
    std::string db = root.database();
    auto child = root.run([&] {
        Client c;
        c.attach(0x08);
        ASSERT_EQ(c.send_dd(), 0);
        // A create_table is journalled with its own gati and left open
        // until the audit_2ph_commit that follows it.
        ASSERT_EQ(c.tbl(4), 0);
        EXPECT_EQ(journal(db), (std::vector<std::string>{"4 ptabc001 5 0 1000 20261216093000 - 0"}));
        ASSERT_EQ(c.db(7), 0);
        // 6.1c commit of audited changes: prepare_commit stages them with
        // the commit's gati, commit_trans keeps them staged, the second
        // phase makes them durable.
        UpdateList one{nullptr, {{1, 10, 0}, {2, 11, 0}}};
        ASSERT_EQ(c.update(one), 0);
        EXPECT_EQ(journal(db).back().substr(0, 21), "11 ptabc001 5 0 - - 2");
        ASSERT_EQ(c.db(4, 2000), 0);
        EXPECT_EQ(journal(db).back().substr(0, 38), "11 ptabc001 5 1 2000 20261216093100 2 ");
        ASSERT_EQ(c.db(1, 2000), 0);
        EXPECT_EQ(journal(db).back()[14], '1');
        ASSERT_EQ(c.db(7, 2000), 0);
        EXPECT_EQ(journal(db).back()[14], '2');
        // An ordinary driver failed: audit_2ph_abort discards what was staged.
        UpdateList two{nullptr, {{3, 12, 0}}};
        ASSERT_EQ(c.update(two), 0);
        ASSERT_EQ(c.db(4, 3000), 0);
        ASSERT_EQ(c.db(8, 3000), 0);
        // An abort discards what is open; a commit_trans with no prepare
        // before it makes the open entries durable.
        ASSERT_EQ(c.update(two), 0);
        ASSERT_EQ(c.db(3), 0);
        ASSERT_EQ(c.tbl(5), 0);
        ASSERT_EQ(c.db(1, 4000), 0);
        // Other table actions do nothing on an audit driver.
        ASSERT_EQ(c.tbl(8), 0);
        EXPECT_TRUE(c.finish());
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    ASSERT_TRUE(child.ok());
    std::vector<std::string> lines = journal(db);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "4 ptabc001 5 2 1000 20261216093000 - 0");
    EXPECT_EQ(lines[1].substr(0, 38), "11 ptabc001 5 2 2000 20261216093100 2 ");
    EXPECT_EQ(lines[2], "5 ptabc001 5 2 1000 20261216093000 - 0");
    // Nothing reached the data tables.
    EXPECT_FALSE(has_table(db, "t_ptabc001_005"));
}

TEST(VdbdrvAudit, OpenEntriesGoWhenTheSessionOrTheDriverGoes)
{
    DriverRoot root;
    std::string db = root.database();
    auto child = root.run([&] {
        Client c;
        c.attach(0x08);
        UpdateList one{nullptr, {{1, 10, 0}}};
        ASSERT_EQ(c.update(one), 0);
        ASSERT_EQ(c.db(4, 5000), 0);
        Client::start(DET_SESSION);
        commu.session_id = c.session;
        commu.det_mode = 2;
        ASSERT_EQ(c.exchange(), 0);
        EXPECT_TRUE(journal(db).empty());
        Client::start(ATT_SESSION);
        std::strcpy(commu.trans_name, "t2");
        ASSERT_EQ(c.exchange(), 0);
        c.session = commu.session_id;
        ASSERT_EQ(c.update(one), 0);
        EXPECT_EQ(journal(db).size(), 1u);
        EXPECT_TRUE(c.finish());
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    ASSERT_TRUE(child.ok());
    EXPECT_TRUE(journal(db).empty());
}

// ---- Permissions --------------------------------------------------------------------------

// Bytes of a raw request, and reading a raw answer.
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

constexpr const char *PERMISSIONS =
    "# table|company|level|mode|column|condition\n"
    "ptabc*|-1|2|4||\n"
    "ptabc001|5|3|1|name|\n"
    "ptabc001|-1|2|20||k > 100\n"
    "other|-1|1|30||\n";

TEST(VdbdrvPermissions, TheFileIsAnsweredWithTheDictionaryByteForByte)
{
    DriverRoot root;
    root.write("lib/vdbdrv.perm", PERMISSIONS);
    auto child = root.run([&] {
        Client c;
        c.attach(0x10);
        // A definition of one long key, as the client writes it.
        Bytes name8 = {'p', 't', 'a', 'b', 'c', '0', '0', '1'};
        send_raw(c, B().u8(8).s32(c.session).raw(name8).u8(0)
                        .s16(1).s16(0).s16(1).s16(0).s16(5).s16(0).s16(0).s16(0).s16(0)
                        .str("k").s16(4).s16(0).u8(DDT_LONG).u8(0).u8(1).u8(0).u8(0)
                        .u8(1).u8(0).u8(1).s16(1).s16(0).b);
        // Grouped by company and level in the order the file names them.
        Bytes want = B().s16(-2)
                         .s32(-1).s16(2)
                         .s16(4).str("").s32(0).str("")
                         .s16(20).str("").s32(7).str("k > 100")
                         .s16(-2)
                         .s32(5).s16(3)
                         .s16(1).str("name").s32(0).str("")
                         .s16(-2)
                         .s32(-3).s32(0).b;
        EXPECT_EQ(recv_raw(c, int(want.size())), want);
        // The client reads the same list.
        ASSERT_EQ(c.send_dd(), 0);
        ASSERT_EQ(commu.permissions.size(), 3u);
        EXPECT_EQ(commu.permissions[1].condition, "k > 100");
        EXPECT_EQ(commu.permissions[2].column, "name");
        EXPECT_TRUE(c.finish());
        _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_TRUE(child.ok());
}

// With the file, the only unconditional table entry (mode 4) allows
// updates but not inserts or table actions, unless the conditional entry
// (mode 20, k > 100) holds for the row: the driver evaluates conditions as
// the client would. Without the file everything goes.
TEST(VdbdrvPermissions, ActionsHandedToTheDriverAreCheckedAgainstTheFile)
{
    struct Case {
        bool file;
        int32_t flags;
        int32_t key;
        int insert_result;
        int create_result;
    } cases[] = {
        {true, CHECK_PERMISSION, 10, E_VDB_NO_PERMISSION, E_VDB_NO_PERMISSION},
        {true, CHECK_PERMISSION, 200, 0, E_VDB_NO_PERMISSION},
        {true, 0, 10, 0, 0},
        {false, CHECK_PERMISSION, 10, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.file) + " " + std::to_string(k.flags) + " " + std::to_string(k.key));
        DriverRoot root;
        if (k.file)
            root.write("lib/vdbdrv.perm", PERMISSIONS);
        auto child = root.run([&] {
            Client c;
            c.attach(0x10);
            ASSERT_EQ(c.send_dd(), 0);
            EXPECT_EQ(c.tbl(4, k.flags), k.create_result);
            if (k.create_result != 0) {
                ASSERT_EQ(c.tbl(4), 0);
            }
            UpdateList list{nullptr, {{1, k.key, k.flags}}};
            int r = c.update(list);
            EXPECT_EQ(r == 0 ? 0 : list.detail, k.insert_result);
            EXPECT_EQ(r, k.insert_result ? E_VDB_BUFFERED : 0);
            EXPECT_TRUE(c.finish());
            _exit(testing::Test::HasFailure() ? 1 : 0);
        });
        EXPECT_TRUE(child.ok());
    }
}

}  // namespace
