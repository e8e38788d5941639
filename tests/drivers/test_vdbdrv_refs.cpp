// The reference work of the database driver vdbdrv as the client leaves it
// to the driver: parents' counters kept with flag 0x200000, restrictions,
// cascades of record kinds 6 and 7, counter deltas (kind 5), drop_table in
// a batch (kind 10), clr_ref_cnt, alter_table and the reference-check codes
// of EXE_ROW_CNTR. Requests are written and answers read by the client's
// own message functions; the definitions are hand-made dictionary tables
// with references both ways, sent through DD_INFO_TABLE as the client sends
// them. Every case runs in a forked child (the IPC layer is per process).
#include <cstring>
#include <deque>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "../al_1/product_root_fixture.h"
#include "../common/driver_client.h"
#include "../common/driver_root.h"
#include "../common/hand_columns.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "ipc.h"
#include "rds.h"
#include "vdb_errno.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int COMPANY = 5;
// Row action flags the client sets for the driver.
constexpr int32_t COUNTERS = 0x200000;
constexpr int32_t RUNTIME = 0x100000;
constexpr int32_t TABLE_WORK = 0x380000;
// Reference modes: key check in bits 0-1, update mode 2-4, delete mode 5-7.
constexpr int mode(int check, int update, int remove)
{
    return check | update << 2 | remove << 5;
}
constexpr int COUNTED = mode(1, 1, 1);
constexpr int CASCADE = mode(2, 2, 2);
constexpr int NULLIFY = mode(2, 3, 3);
constexpr int BY_QUERY = mode(1, 4, 4);

// A product root from tools/mkroot with the driver of this build.
struct DriverRoot : driverroot::DriverRoot {
    DriverRoot() : driverroot::DriverRoot("vdbrefs") {}

    void run(const std::function<void()> &body) const
    {
        EXPECT_TRUE(driverclient::run_in(*this, "drvtest", body).ok());
    }
};

using handcols::Col;

// A dictionary table of plain columns laid out one after the other, key 1
// on the first, the extra columns behind them, and references both ways.
struct Table {
    std::deque<DdColumn> cols;
    DdColumn *key[2] = {nullptr, nullptr};
    DdIndex index{};
    std::vector<DdReference> refs;
    std::vector<DdRefBy> refby;
    DdTable t{};
    std::vector<DdColumn> flat;

    Table(const char *name, const std::vector<Col> &plain)
    {
        std::strcpy(t.name, name);
        int offset = handcols::add_row(cols, name, plain);
        t.extra_offset = uint16_t(offset);
        handcols::add(cols, name, "_index1", DDT_COMPOSITE, 0, plain[0].length, COL_INDEX);
        t.row_length = uint16_t(offset + 6);
    }

    // A column of this table that references target ("table.field").
    void references(const char *field, const char *target, int m)
    {
        DdReference r{};
        std::snprintf(r.column_name, sizeof r.column_name, "%s.%s", t.name, field);
        std::snprintf(r.target, sizeof r.target, "%s", target);
        r.mode = uint16_t(m);
        refs.push_back(r);
    }

    // A column of another table ("table.field") that references this one.
    void referenced_by(const char *column, int m)
    {
        DdRefBy r{};
        std::snprintf(r.column_name, sizeof r.column_name, "%s", column);
        r.mode = uint16_t(m);
        refby.push_back(r);
    }

    // The pointers of the dictionary record, once the table is complete.
    DdTable *dd()
    {
        flat.assign(cols.begin(), cols.end());
        key[0] = &flat[0];
        flat[flat.size() - 1].children = key;
        index.columns = key;
        index.number = 1;
        index.active = 1;
        t.columns = flat.data();
        t.column_count = uint16_t(flat.size());
        t.indexes = &index;
        t.index_count = 1;
        for (DdReference &r : refs)
            r.table = &t;
        t.references = refs.empty() ? nullptr : refs.data();
        t.reference_count = uint16_t(refs.size());
        t.referenced_by = refby.empty() ? nullptr : refby.data();
        t.referenced_by_count = uint16_t(refby.size());
        return &t;
    }

    const DdColumn &col(const char *field) const { return handcols::find(cols, field); }
};

// Tables of longs: a row from the values of its plain columns in order.
Bytes longs(const Table &t, std::vector<int32_t> values)
{
    Bytes row(t.t.row_length, 0);
    for (size_t i = 0; i < values.size(); ++i)
        for (int b = 0; b < 4; ++b)
            row[4 * i + size_t(b)] = uint8_t(uint32_t(values[i]) >> (24 - 8 * b));
    return row;
}

int32_t long_at(const Table &t, const Bytes &row, const char *field)
{
    const DdColumn &c = t.col(field);
    if (row.size() < size_t(c.offset + 4))
        return -999;
    const uint8_t *p = row.data() + c.offset;
    return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

// ---- Buffered records of several tables in one EXE_UPDATE ------------------------------

// Sequence, operation, action flags and row image.
using Record = driverclient::UpdateRecord;

struct Block {
    Table *table;
    std::vector<Record> records;
};

struct UpdateList {
    std::vector<Block> blocks;  // none: the empty resend after 513
    int32_t detail = 0;
};

using driverclient::put_be32;

int write_updates(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    if (w_short(s, int(list->blocks.size())) != 0)
        return -1;
    for (Block &b : list->blocks)
        if (driverclient::write_update_block(s, b.table->dd(), COMPANY, b.records, [](const Record &rec) { return rec; }) !=
            0)
            return -1;
    return 0;
}

int read_update_error(Stream *s, void *p)
{
    auto *list = static_cast<UpdateList *>(p);
    list->detail = r_long(s);
    char name8[8];
    if (sread_blok(name8, 8, s) != 8)
        return -1;
    r_short(s);
    int32_t n = r_long(s);
    std::string text(size_t(std::max(n, 0)), '\0');
    return n >= 0 && n <= 4096 && (n == 0 || sread_blok(text.data(), n, s) == n) ? 0 : -1;
}

// ---- A client of one driver -------------------------------------------------------------

struct Client : driverclient::Client {
    void attach()
    {
        ASSERT_NO_FATAL_FAILURE(launch());
        ASSERT_NO_FATAL_FAILURE(send_level(write_updates, read_update_error));
        ASSERT_NO_FATAL_FAILURE(attach_server(0x10));
        attach_session();
    }

    int send_dd(Table &t) { return send_table(t.dd(), COMPANY, 1); }

    int tbl(Table &t, int action, int32_t argument = 0)
    {
        start(EXE_TBL_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, t.t.name);
        commu.compnr = COMPANY;
        commu.action = action;
        commu.argument = argument;
        std::strcpy(commu.tbl_gati.stamp, "20261216093000");
        return exchange();
    }

    void create(Table &t)
    {
        ASSERT_EQ(send_dd(t), 0);
        ASSERT_EQ(tbl(t, 4), 0);
    }

    int db(int action)
    {
        start(EXE_DB_CNTR);
        commu.session_id = session;
        commu.action = action;
        return exchange();
    }

    int update(UpdateList &list) { return send_updates(&list); }

    // One-table batch; the detail error of a 520 answer in *detail.
    int update(Table &t, std::vector<Record> records, int32_t *detail = nullptr)
    {
        UpdateList list{{{&t, std::move(records)}}, 0};
        int r = update(list);
        if (detail)
            *detail = list.detail;
        return r;
    }

    // Reads by the long key with the row action code; the row found in row.
    int read(Table &t, int32_t key, Bytes &row, int action = 0)
    {
        Bytes buffer(t.t.row_length, 0xee);
        put_be32(buffer.data(), key);
        start(EXE_ROW_CNTR);
        commu.session_id = session;
        std::strcpy(commu.table_name, t.t.name);
        commu.compnr = COMPANY;
        commu.action = action;
        commu.row = buffer.data();
        commu.row_len = 4;
        commu.row_size = t.t.row_length;
        int r = exchange();
        row.assign(buffer.begin(), buffer.begin() + commu.row_answer_len);
        return r;
    }

    std::vector<std::string> missing() const
    {
        std::vector<std::string> names;
        for (int i = 0; i < commu.missing_count; ++i)
            names.emplace_back(commu.missing[i].name, 8);
        return names;
    }
};

// A parent of longs k, Refcntd, Refcntu, and a child c, pk referencing it.
struct Parent : Table {
    Parent() : Table("ptpar001", {{"k", DDT_LONG, 4}, {"Refcntd", DDT_LONG, 4}, {"Refcntu", DDT_LONG, 4}}) {}
};

struct Child : Table {
    Child(const char *name, int m) : Table(name, {{"c", DDT_LONG, 4}, {"pk", DDT_LONG, 4}})
    {
        references("pk", "ptpar001.k", m);
    }
};

// The parent and child whose references the driver counts (ptchd001.pk
// refers to ptpar001.k, counted); create() makes both tables on a client.
struct CountedPair {
    Parent p;
    Child ch{"ptchd001", COUNTED};
    CountedPair() { p.referenced_by("ptchd001.pk", COUNTED); }
    void create(Client &c)
    {
        c.attach();
        c.create(p);
        c.create(ch);
    }
};

// ---- Counters ---------------------------------------------------------------------------

// A refused record is undone to its savepoint; when that undo fails, part
// of the record stays applied, so nothing of the transaction may commit:
// the driver rolls it back whole and answers 516 until the client ends it
// (commit 516, abort 0); the next transaction works.
TEST(VdbdrvRefs, ARecordThatCannotBeUndoneRollsTheTransactionBackWhole)
{
    DriverRoot root;
    root.run([&] {
        setenv("VDBDRV_FAULT", "rollback", 1);  // before the driver starts
        CountedPair pair;
        Parent &p = pair.p;
        Child &ch = pair.ch;
        Client c;
        pair.create(c);
        ASSERT_EQ(c.update(p, {{1, 1, 0, longs(p, {1, 0, 0})}}), 0);
        int32_t detail = 0;
        // A child of a parent that does not exist is refused, and cannot
        // be undone.
        EXPECT_EQ(c.update(ch, {{2, 1, COUNTERS, longs(ch, {12, 9})}}, &detail), E_VDB_ROLLBACK);
        EXPECT_EQ(c.update(p, {{3, 1, 0, longs(p, {2, 0, 0})}}), E_VDB_ROLLBACK);
        EXPECT_EQ(c.db(1 /* commit */), E_VDB_ROLLBACK);
        Bytes row;
        EXPECT_EQ(c.read(p, 1, row), E_VDB_NOREC) << "the parent went with the transaction";
        ASSERT_EQ(c.update(p, {{4, 1, 0, longs(p, {5, 0, 0})}}), 0);
        EXPECT_EQ(c.db(1 /* commit */), 0);
        EXPECT_EQ(c.read(p, 5, row), 0);
    });
}

TEST(VdbdrvRefs, CountersFollowTheChildrenAndRestrictTheirParents)
{
    DriverRoot root;
    root.run([&] {
        CountedPair pair;
        Parent &p = pair.p;
        Child &ch = pair.ch;
        Client c;
        pair.create(c);
        // The children's block comes first; applied in sequence order the
        // parents exist before their children arrive.
        UpdateList list{{{&ch, {{3, 1, COUNTERS, longs(ch, {10, 1})}, {4, 1, COUNTERS, longs(ch, {11, 1})}}},
                         {&p, {{1, 1, 0, longs(p, {1, 0, 0})}, {2, 1, 0, longs(p, {2, 0, 0})}}}},
                        0};
        ASSERT_EQ(c.update(list), 0);
        Bytes row;
        ASSERT_EQ(c.read(p, 1, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 2);
        EXPECT_EQ(long_at(p, row, "Refcntu"), 2);

        int32_t detail = 0;
        // A child of a parent that does not exist.
        EXPECT_EQ(c.update(ch, {{5, 1, COUNTERS, longs(ch, {12, 9})}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_NOREC);
        // A referenced parent can be neither deleted nor re-keyed.
        EXPECT_EQ(c.update(p, {{6, 2, 0, longs(p, {1, 0, 0})}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_REF_EXISTS);
        // A child moving to another parent moves its counts along.
        ASSERT_EQ(c.update(ch, {{7, 3, COUNTERS, longs(ch, {11, 1})}, {8, 4, COUNTERS, longs(ch, {11, 2})}}), 0);
        EXPECT_EQ(c.update(p, {{9, 3, 0, longs(p, {2, 1, 1})}, {10, 4, 0, longs(p, {3, 1, 1})}}, &detail),
                  E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_REF_EXISTS);
        // Changing a parent otherwise keeps the driver's counts, not the
        // client's older copy of them.
        ASSERT_EQ(c.update(p, {{11, 3, 0, longs(p, {2, 0, 0})}, {12, 4, 0, longs(p, {2, 0, 0})}}), 0);
        ASSERT_EQ(c.read(p, 2, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 1);
        EXPECT_EQ(long_at(p, row, "Refcntu"), 1);
        ASSERT_EQ(c.read(p, 1, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 1);

        // Kind 5: the parent's key and the two counters folded as the
        // client's counter sets fold them: twice a change (+3, -1), or
        // twice a new value plus one.
        ASSERT_EQ(c.update(p, {{13, 5, 0, longs(p, {2, 6, -2})}}), 0);
        ASSERT_EQ(c.read(p, 2, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 4);
        EXPECT_EQ(long_at(p, row, "Refcntu"), 0);
        ASSERT_EQ(c.update(p, {{13, 5, 0, longs(p, {2, 2 * 7 + 1, 0})}}), 0);
        ASSERT_EQ(c.read(p, 2, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 7);
        EXPECT_EQ(long_at(p, row, "Refcntu"), 0);
        ASSERT_EQ(c.update(p, {{13, 5, 0, longs(p, {2, 2 * 4 + 1, 0})}}), 0);
        EXPECT_EQ(c.update(p, {{14, 5, 0, longs(p, {9, 2, 2})}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_REF_NOT_EXIST);
        // A check (no change) needs its parent; a decrease of one that is
        // gone takes nothing.
        EXPECT_EQ(c.update(p, {{14, 5, 0, longs(p, {9, 0, 0})}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_REF_NOT_EXIST);
        ASSERT_EQ(c.update(p, {{14, 5, 0, longs(p, {9, -2, -2})}}), 0);

        // The last child gone, the parent may go.
        ASSERT_EQ(c.update(ch, {{15, 2, COUNTERS, longs(ch, {10, 1})}}), 0);
        ASSERT_EQ(c.update(p, {{16, 2, 0, longs(p, {1, 0, 0})}}), 0);
        EXPECT_EQ(c.read(p, 1, row), E_VDB_NOREC);
        ASSERT_EQ(c.db(1), 0);

        // clr_ref_cnt: both counters of every row to 0, undone by an abort.
        EXPECT_EQ(c.tbl(p, 9), 0);
        ASSERT_EQ(c.read(p, 2, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 0);
        ASSERT_EQ(c.db(3), 0);
        ASSERT_EQ(c.read(p, 2, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 4);
        EXPECT_EQ(c.tbl(p, 9), 0);
        ASSERT_EQ(c.db(1), 0);
        // A table without counters has none to clear.
        EXPECT_EQ(c.tbl(ch, 9), E_VDB_NO_REFCOUNT);
        IpcConnection *conn = ipc_connection(c.io[0]);
        ::close(conn->write_fd);
        int status = 0;
        waitpid(conn->child_pid, &status, 0);
    });
    // The typed columns were cleared with the row bytes.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root.root + "/data/visam.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*), sum(\"c_Refcntd\" != 0) FROM \"t_ptpar001_005\"", -1, &s,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 1);
    EXPECT_EQ(sqlite3_column_int(s, 1), 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(VdbdrvRefs, TheParentsDefinitionIsAskedForBeforeAnythingIsApplied)
{
    DriverRoot root;
    root.run([&] {
        CountedPair pair;
        Parent &p = pair.p;
        Child &ch = pair.ch;
        {
            Client c;
            pair.create(c);
            ASSERT_EQ(c.update(p, {{1, 1, 0, longs(p, {1, 0, 0})}}), 0);
            ASSERT_EQ(c.db(1), 0);
        }
        // A new driver knows neither definition: first the child's, then
        // (once the child's references are known) the parent's.
        Client c;
        c.attach();
        UpdateList list{{{&ch, {{2, 1, COUNTERS, longs(ch, {10, 1})}}}}, 0};
        ASSERT_EQ(c.update(list), E_VDB_NO_DD);
        EXPECT_EQ(c.missing(), std::vector<std::string>{"ptchd001"});
        ASSERT_EQ(c.send_dd(ch), 0);
        UpdateList resend;
        ASSERT_EQ(c.update(resend), E_VDB_NO_DD);
        EXPECT_EQ(c.missing(), std::vector<std::string>{"ptpar001"});
        ASSERT_EQ(c.send_dd(p), 0);
        ASSERT_EQ(c.update(resend), 0);
        Bytes row;
        ASSERT_EQ(c.read(p, 1, row), 0);
        EXPECT_EQ(long_at(p, row, "Refcntd"), 1);
    });
}

// ---- Cascades and checks -------------------------------------------------------------------

struct Family {
    Parent p;
    Child cas{"ptcas001", CASCADE};
    Child nul{"ptnul001", NULLIFY};
    Child qry{"ptqry001", BY_QUERY};

    Family()
    {
        p.referenced_by("ptcas001.pk", CASCADE);
        p.referenced_by("ptnul001.pk", NULLIFY);
        p.referenced_by("ptqry001.pk", BY_QUERY);
    }

    void create(Client &c)
    {
        for (Table *t : {static_cast<Table *>(&p), static_cast<Table *>(&cas), static_cast<Table *>(&nul),
                         static_cast<Table *>(&qry)})
            c.create(*t);
        UpdateList list{{{&p, {{1, 1, 0, longs(p, {1, 0, 0})}, {2, 1, 0, longs(p, {2, 0, 0})},
                               {3, 1, 0, longs(p, {3, 0, 0})}}},
                         {&cas, {{4, 1, COUNTERS, longs(cas, {10, 1})}, {5, 1, COUNTERS, longs(cas, {11, 2})}}},
                         {&nul, {{6, 1, COUNTERS, longs(nul, {20, 1})}, {7, 1, COUNTERS, longs(nul, {21, 2})}}},
                         {&qry, {{8, 1, COUNTERS, longs(qry, {30, 3})}}}},
                        0};
        ASSERT_EQ(c.update(list), 0);
        ASSERT_EQ(c.db(1), 0);
    }
};

TEST(VdbdrvRefs, DeletesAndKeyChangesCascadeNullifyAndRestrict)
{
    DriverRoot root;
    root.run([&] {
        Family f;
        Client c;
        c.attach();
        f.create(c);
        Bytes row;
        // Kind 6: cascaded children go, nullified ones lose their key.
        ASSERT_EQ(c.update(f.p, {{9, 6, COUNTERS | RUNTIME, longs(f.p, {1, 0, 0})}}), 0);
        EXPECT_EQ(c.read(f.p, 1, row), E_VDB_NOREC);
        EXPECT_EQ(c.read(f.cas, 10, row), E_VDB_NOREC);
        ASSERT_EQ(c.read(f.nul, 20, row), 0);
        EXPECT_EQ(long_at(f.nul, row, "pk"), 0);
        // Kinds 3 and 7: the new key reaches cascaded children.
        ASSERT_EQ(c.update(f.p, {{10, 3, 0, longs(f.p, {2, 0, 0})}, {11, 7, COUNTERS, longs(f.p, {22, 0, 0})}}), 0);
        ASSERT_EQ(c.read(f.cas, 11, row), 0);
        EXPECT_EQ(long_at(f.cas, row, "pk"), 22);
        ASSERT_EQ(c.read(f.nul, 21, row), 0);
        EXPECT_EQ(long_at(f.nul, row, "pk"), 0);
        // A child checked by query holds its parent when the driver is asked
        // to check at run time, and the failed record leaves nothing behind.
        int32_t detail = 0;
        for (int op : {2, 6}) {
            EXPECT_EQ(c.update(f.p, {{12, op, RUNTIME, longs(f.p, {3, 0, 0})}}, &detail), E_VDB_BUFFERED) << op;
            EXPECT_EQ(detail, E_VDB_REF_EXISTS);
            EXPECT_EQ(c.read(f.p, 3, row), 0);
        }
        ASSERT_EQ(c.db(1), 0);

        // Reference checks by EXE_ROW_CNTR: 605 when a reference holds the
        // row, else the row itself.
        struct Check {
            int32_t key;
            int code;
            int result;
        } const checks[] = {
            {3, 3, E_VDB_REF_EXISTS}, {3, 4, E_VDB_REF_EXISTS}, {3, 5, 0}, {3, 7, E_VDB_REF_EXISTS},
            {22, 3, 0},               {22, 7, E_VDB_REF_EXISTS}, {22, 8, E_VDB_REF_EXISTS}, {9, 3, E_VDB_NOREC},
        };
        for (const Check &k : checks) {
            EXPECT_EQ(c.read(f.p, k.key, row, k.code), k.result) << k.key << " code " << k.code;
            EXPECT_EQ(row.size(), k.result == 0 ? size_t(f.p.t.row_length) : 0u) << k.key << " code " << k.code;
        }
        // Without the run-time flag the query check is the client's.
        EXPECT_EQ(c.update(f.p, {{13, 2, 0, longs(f.p, {3, 0, 0})}}), 0);
    });
}

TEST(VdbdrvRefs, ChecksAndCascadesAskForTheChildrensDefinitions)
{
    DriverRoot root;
    root.run([&] {
        Family f;
        {
            Client c;
            c.attach();
            f.create(c);
        }
        Client c;
        c.attach();
        ASSERT_EQ(c.send_dd(f.p), 0);
        Bytes row;
        ASSERT_EQ(c.read(f.p, 3, row, 7), E_VDB_NO_DD);
        EXPECT_EQ(c.missing(), (std::vector<std::string>{"ptcas001", "ptnul001", "ptqry001"}));
        ASSERT_EQ(c.update(f.p, {{1, 6, RUNTIME, longs(f.p, {1, 0, 0})}}), E_VDB_NO_DD);
        EXPECT_EQ(c.missing(), (std::vector<std::string>{"ptcas001", "ptnul001", "ptqry001"}));
        EXPECT_EQ(c.read(f.p, 1, row), 0);  // nothing applied
    });
}

TEST(VdbdrvRefs, DropTableInABatchDoesTheReferenceWorkAndFollowsTheTransaction)
{
    DriverRoot root;
    root.run([&] {
        Family f;
        Client c;
        c.attach();
        f.create(c);
        Bytes row;
        // The query-checked child holds parent 3 back, for clear_table
        // through the reference path as for a drop in a batch.
        EXPECT_EQ(c.tbl(f.p, 5, TABLE_WORK), E_VDB_REF_EXISTS);
        EXPECT_EQ(c.read(f.p, 1, row), 0);
        int32_t detail = 0;
        EXPECT_EQ(c.update(f.p, {{20, 10, TABLE_WORK, longs(f.p, {0, 0, 0})}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_REF_EXISTS);
        // The rows cleared before the refusal are back, children included.
        EXPECT_EQ(c.read(f.p, 1, row), 0);
        EXPECT_EQ(c.read(f.cas, 10, row), 0);
        ASSERT_EQ(c.update(f.qry, {{21, 2, COUNTERS, longs(f.qry, {30, 3})}}), 0);
        ASSERT_EQ(c.update(f.p, {{22, 10, TABLE_WORK, longs(f.p, {0, 0, 0})}}), 0);
        EXPECT_EQ(c.read(f.p, 2, row), E_VDB_NO_TABLE);
        EXPECT_EQ(c.read(f.cas, 10, row), E_VDB_NOREC);
        // An abort brings table, rows and children back.
        ASSERT_EQ(c.db(3), 0);
        EXPECT_EQ(c.read(f.p, 2, row), 0);
        EXPECT_EQ(c.read(f.cas, 10, row), 0);
        ASSERT_EQ(c.update(f.qry, {{23, 2, COUNTERS, longs(f.qry, {30, 3})}}), 0);
        ASSERT_EQ(c.update(f.p, {{24, 10, TABLE_WORK, longs(f.p, {0, 0, 0})}}), 0);
        ASSERT_EQ(c.db(1), 0);
        EXPECT_EQ(c.tbl(f.p, 8), E_VDB_NO_TABLE);
        ASSERT_EQ(c.read(f.nul, 21, row), 0);
        EXPECT_EQ(long_at(f.nul, row, "pk"), 0);
        // Kind 10 without the reference bits is a plain drop.
        ASSERT_EQ(c.update(f.cas, {{25, 10, 0, longs(f.cas, {0, 0})}}), 0);
        EXPECT_EQ(c.tbl(f.cas, 8), E_VDB_NO_TABLE);
    });
}

// ---- alter_table ----------------------------------------------------------------------------

TEST(VdbdrvRefs, AlterTableRebuildsToTheNewDefinitionKeepingTheRows)
{
    DriverRoot root;
    root.run([&] {
        Table v1("ptalt001", {{"k", DDT_LONG, 4}, {"name", DDT_STRING, 12}, {"amount", DDT_DOUBLE, 8},
                              {"qty", DDT_LONG, 4}});
        Table v2("ptalt001", {{"k", DDT_LONG, 4}, {"qty", DDT_SHORT, 2}, {"name", DDT_STRING, 6},
                              {"extra", DDT_STRING, 3}});
        Client c;
        c.attach();
        c.create(v1);
        for (int32_t k : {1, 2}) {
            Bytes row = longs(v1, {k});
            std::memcpy(row.data() + 4, "abcdefghij  ", 12);
            double amount = 2.5 * k;
            std::memcpy(row.data() + 16, &amount, 8);
            put_be32(row.data() + 24, -7 * k);
            ASSERT_EQ(c.update(v1, {{k, 1, 0, row}}), 0);
        }
        ASSERT_EQ(c.db(1), 0);
        // Nothing changes while the definition is the one it was made with.
        EXPECT_EQ(c.tbl(v1, 10), 0);
        ASSERT_EQ(c.send_dd(v2), 0);
        Bytes row;
        EXPECT_EQ(c.read(v2, 1, row), E_VDB_DD_CORRUPT);
        EXPECT_EQ(c.tbl(v2, 10), 0);
        ASSERT_EQ(c.read(v2, 2, row), 0);
        ASSERT_EQ(row.size(), size_t(v2.t.row_length));
        EXPECT_EQ(row[4], 0xff);  // qty -14 as a short
        EXPECT_EQ(row[5], 0xf2);
        EXPECT_EQ(std::string(row.begin() + 6, row.begin() + 12), "abcdef");
        EXPECT_EQ(std::string(row.begin() + 12, row.begin() + 15), "   ");
        // The rebuilt table takes rows of the new layout and still has its key.
        Bytes fresh = longs(v2, {3});
        std::memcpy(fresh.data() + 6, "xyz   new", 9);
        EXPECT_EQ(c.update(v2, {{3, 1, 0, fresh}}), 0);
        int32_t detail = 0;
        EXPECT_EQ(c.update(v2, {{4, 1, 0, fresh}}, &detail), E_VDB_BUFFERED);
        EXPECT_EQ(detail, E_VDB_DUPL);
        EXPECT_EQ(c.tbl(v2, 10), 0);
    });
}

}  // namespace
