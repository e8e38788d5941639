// Row actions of the client against the real driver vdbdrv: a product root
// laid out by tools/mkroot, a test table made by `dpt -D` and created
// through the client, rows written from bound variables and read back into
// them, locked reads followed by updates and deletes, the cursor's position
// rules, the records the driver receives for changes (seen in the message
// traces), and the decisions about driver-side reference work.
//
// The client state is per process, so every case runs in a forked child.
#include "../al_1/product_root_fixture.h"
#include "../common/client_logon.h"
#include "../common/driver_root.h"
#include "../common/stderr_capture.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dbc_perm.h"
#include "dbc_refer.h"
#include "al_byteorder.h"
#include "dd.h"
#include "rds.h"
#include "vdb_errno.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <tuple>
#include <string>
#include <unistd.h>
#include <vector>

using fixture::logged;
using fixture::messages;

namespace {

constexpr const char *TABLE = "ptabc001";
constexpr int COMPANY = 5;

// A product root with the driver of this build and the DD of ptabc001.
struct ExFetRoot : driverroot::DriverRoot {
    bool have_dd = false;

    ExFetRoot() : DriverRoot("c_ex_fet")
    {
        std::string dd = "VSE=" + root + " USER=ptuser " + VDB_BIN_DIR + "/dpt -r 7 -D " + TABLE + " >/dev/null";
        have_dd = std::system(dd.c_str()) == 0;
    }

    // Runs body in a child logged on with one session.
    fixture::Child run(const std::function<void(int session)> &body) const
    {
        return fixture::run_child([&] {
            enter();
            log_set_progname("test_c_ex_fet", LOG_FILE);
            ASSERT_NO_FATAL_FAILURE(client_logon());
            int session = vdb_start_session("dpt");
            ASSERT_GT(session, 0);
            body(session);
        });
    }
};

// Every stored column of the table bound to a variable of its own, and the
// company column too.
struct Bound {
    const DdTable *table = nullptr;
    std::vector<const DdColumn *> columns;
    std::vector<std::vector<unsigned char>> vars;
    std::vector<DbcBind> binds;
    int16_t company = -1;

    static int width(const DdColumn *c)
    {
        switch (c->type) {
        case DDT_BYTE: case DDT_ENUM: return 1;
        case DDT_SHORT: return 2;
        case DDT_DOUBLE: return 8;
        case DDT_STRING: case DDT_MSTRING: return c->length / c->depth;
        default: return 4;
        }
    }

    explicit Bound(const DdTable *t) : table(t)
    {
        for (int i = 0; i < t->column_count; ++i) {
            const DdColumn *c = &t->columns[i];
            if (!(c->flags & (COL_NOT_STORED | COL_INDEX)) && c->type != DDT_COMPOSITE)
                columns.push_back(c);
        }
        vars.resize(columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            const DdColumn *c = columns[i];
            vars[i].assign(size_t(width(c)) * c->depth, 0);
            DbcBind b{};
            b.variable = vars[i].data();
            b.length = uint16_t(width(c));
            b.depth = c->depth;
            std::memcpy(b.column, c->name, strnlen(c->name, sizeof b.column));
            b.type = c->type;
            binds.push_back(b);
        }
        DbcBind b{};
        b.variable = &company;
        b.length = 2;
        b.depth = 1;
        std::snprintf(b.column, sizeof b.column, "%s._compnr", t->name);
        b.type = DDT_SHORT;
        binds.push_back(b);
    }

    // The values of row n; every column differs between rows, keys too.
    std::vector<unsigned char> value(size_t i, int n) const
    {
        const DdColumn *c = columns[i];
        std::vector<unsigned char> v(vars[i].size(), 0);
        for (int e = 0; e < c->depth; ++e) {
            unsigned char *p = v.data() + size_t(e) * size_t(width(c));
            int seed = n * 31 + int(i) + e;
            switch (c->type) {
            case DDT_BYTE: case DDT_ENUM: *p = uint8_t(seed & 0x7f); break;
            case DDT_SHORT: { int16_t x = int16_t(seed); std::memcpy(p, &x, 2); break; }
            case DDT_FLOAT: { float x = float(seed) + 0.25f; std::memcpy(p, &x, 4); break; }
            case DDT_DOUBLE: { double x = seed + 0.5; std::memcpy(p, &x, 8); break; }
            case DDT_STRING: case DDT_MSTRING: {
                char text[32];
                int n = std::snprintf(text, sizeof text, "r%d", seed);
                std::memset(p, ' ', size_t(width(c)));
                std::memcpy(p, text, size_t(std::min(n, width(c))));
                break;
            }
            default: { int32_t x = seed * 1000; std::memcpy(p, &x, 4); break; }
            }
        }
        return v;
    }
    // In place: the cursor holds the variables' addresses.
    void set(size_t i, int n)
    {
        std::vector<unsigned char> v = value(i, n);
        std::copy(v.begin(), v.end(), vars[i].begin());
    }
    void fill(int n)
    {
        for (size_t i = 0; i < vars.size(); ++i)
            set(i, n);
    }
    void clear()
    {
        for (auto &v : vars)
            std::fill(v.begin(), v.end(), 0);
    }
    // Only the key columns of row n, the rest cleared.
    void fill_key(int n)
    {
        clear();
        for (DdColumn **k = key_desc(table, 1)->columns; *k != nullptr; ++k)
            for (size_t i = 0; i < columns.size(); ++i)
                if (columns[i] == *k)
                    set(i, n);
    }
    bool holds(int n) const
    {
        for (size_t i = 0; i < vars.size(); ++i)
            if (vars[i] != value(i, n))
                return false;
        return true;
    }
    int32_t &refcntu()
    {
        for (size_t i = 0; i < columns.size(); ++i)
            if (std::strcmp(columns[i]->name + 9, "Refcntu") == 0)
                return *reinterpret_cast<int32_t *>(vars[i].data());
        throw std::runtime_error("no Refcntu");
    }
};

// Standard error of the child, with the message traces on, while a piece of
// work runs.
std::string stderr_of(const std::function<void()> &work)
{
    return stderrcap::stderr_during([&] {
        VDB_DEBUG = VDB_DEBUG_MESSAGE;
        work();
        VDB_DEBUG = 0;
    });
}

// The operations of the records in the update-action traces, in order.
std::vector<int> operations(const std::string &trace)
{
    std::vector<int> ops;
    std::regex row(R"(\[\d+\] 1:\d+ 2:(\d+))");
    for (std::sregex_iterator i(trace.begin(), trace.end(), row), end; i != end; ++i)
        ops.push_back(std::stoi((*i)[1]));
    return ops;
}

class RowActions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root_.have_dd) << "dpt -D did not write the dictionary of " << TABLE;
    }
    void expect_ok(const std::function<void(int)> &body)
    {
        fixture::Child child = root_.run(body);
        EXPECT_TRUE(child.ok()) << "child status " << child.status;
    }
    ExFetRoot root_;
};

// A cursor on the created table, with every column bound.
struct Open {
    DbcCursor *cursor = nullptr;
    Bound bound;
    explicit Open(int session) : bound(ddtable(TABLE))
    {
        EXPECT_EQ(vdb_open(&cursor, TABLE, COMPANY, bound.binds.data(), int(bound.binds.size()), session), 0);
        int argument = 0;
        EXPECT_EQ(vdb_exec_table(cursor, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
    }
    int row(int action, int flags = 0) { return vdb_exec_row(cursor, action, flags, -1); }
};

TEST_F(RowActions, ChangesReachTheDriverAndReadBackIntoTheVariables)
{
    expect_ok([](int session) {
        Open c(session);
        for (int n = 1; n <= 3; ++n) {
            c.bound.fill(n);
            ASSERT_EQ(c.row(DB_INSERT), 0) << n << " " << vdb_errno;
        }
        // The company bind tells which company the action ran for.
        EXPECT_EQ(c.bound.company, COMPANY);
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;

        c.bound.fill_key(2);
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_TRUE(c.bound.holds(2));

        // Locked, changed, updated: the driver gets the before-image and the
        // after-image at once, as an update it may cascade itself.
        c.bound.fill_key(2);
        ASSERT_EQ(c.row(DB_EQ_LOCKED), 0) << vdb_errno;
        c.bound.refcntu() = 4242;
        std::string trace = stderr_of([&] { EXPECT_EQ(c.row(DB_UPDATE), 0) << vdb_errno; });
        EXPECT_EQ(operations(trace), (std::vector<int>{3, 7})) << trace;

        // The same values again: nothing goes to the driver.
        trace = stderr_of([&] { EXPECT_EQ(c.row(DB_UPDATE), 0) << vdb_errno; });
        EXPECT_NE(trace.find(" - row not modified\n"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("EXE_UPDATE"), std::string::npos) << trace;

        c.bound.fill_key(3);
        ASSERT_EQ(c.row(DB_EQ_LOCKED), 0) << vdb_errno;
        trace = stderr_of([&] { EXPECT_EQ(c.row(DB_DELETE), 0) << vdb_errno; });
        EXPECT_EQ(operations(trace), (std::vector<int>{6})) << trace;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;

        c.bound.fill_key(2);
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_EQ(c.bound.refcntu(), 4242);
        c.bound.fill_key(3);
        EXPECT_EQ(c.row(DB_EQ), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
        // A caller that expects the row may be missing is told nothing.
        EXPECT_EQ(c.row(DB_EQ, VDB_TOLERATE_NOREC), 0);
        EXPECT_EQ(vdb_errno, 0);
        c.bound.fill_key(1);
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        EXPECT_TRUE(c.bound.holds(1));
    });
}

TEST_F(RowActions, ChangesNeedALockedCurrentRow)
{
    expect_ok([](int session) {
        Open c(session);
        c.bound.fill(1);
        ASSERT_EQ(c.row(DB_INSERT), 0);
        // A plain read gives a current row but no lock.
        c.bound.fill_key(1);
        ASSERT_EQ(c.row(DB_EQ), 0) << vdb_errno;
        for (int action : {DB_UPDATE, DB_DELETE}) {
            EXPECT_EQ(c.row(action), -1);
            EXPECT_EQ(vdb_errno, E_VDB_NOT_LOCKED) << action;
        }
        // A delete takes the current row away.
        ASSERT_EQ(c.row(DB_EQ_LOCKED), 0) << vdb_errno;
        ASSERT_EQ(c.row(DB_DELETE), 0) << vdb_errno;
        EXPECT_EQ(c.row(DB_UPDATE), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOCURR);
    });
}

TEST_F(RowActions, ABufferedDuplicateSurfacesAsItsDetailError)
{
    expect_ok([](int session) {
        Open c(session);
        c.bound.fill(1);
        ASSERT_EQ(c.row(DB_INSERT), 0);
        ASSERT_EQ(c.row(DB_INSERT), 0);  // buffered: the driver has not seen it yet
        // The keyed read flushes first; the refused row is what it reports.
        c.bound.fill_key(1);
        EXPECT_EQ(c.row(DB_EQ), -1);
        EXPECT_EQ(vdb_errno, E_VDB_DUPL);
        EXPECT_EQ(c.cursor->transaction->detail.error, E_VDB_BUFFERED);
    });
}

TEST_F(RowActions, PositionRulesAndReadsThatNeedScans)
{
    expect_ok([](int session) {
        Open c(session);
        // Never positioned.
        EXPECT_EQ(c.row(5), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOCURR);

        // A positioned read goes through the table scans: an empty table
        // has no first row, and the cursor has no current row afterwards.
        EXPECT_EQ(c.row(DB_FIRST), -1);
        EXPECT_EQ(vdb_errno, E_VDB_ENDFILE);
        EXPECT_EQ(c.row(DB_CURR), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOCURR);
    });
}

TEST_F(RowActions, RefusedBeforeAnyDriver)
{
    expect_ok([](int session) {
        Bound bound(ddtable(TABLE));
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, TABLE, COMPANY, bound.binds.data(), int(bound.binds.size()), session), 0);
        EXPECT_EQ(vdb_exec_row(cursor, DB_INSERT, 0, 1000), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);
        EXPECT_TRUE(logged("Unknown compnr 1000 for db_insert on 'ptabc001'."));
        EXPECT_EQ(vdb_info.servers, nullptr);
        EXPECT_EQ(vdb_exec_row(nullptr, DB_EQ, 0, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_BAD_CURSOR);
        EXPECT_EQ(vdb_info.servers, nullptr);
    });
}

TEST_F(RowActions, DomainChecksRefuseARowBeforeItLeaves)
{
    expect_ok([](int session) {
        Open c(session);
        user_info.domaincheck = 1;
        // The generated float domain allows 4 digits before the point.
        size_t f = 0;
        while (f < c.bound.columns.size() && c.bound.columns[f]->type != DDT_FLOAT)
            ++f;
        ASSERT_LT(f, c.bound.columns.size());
        c.bound.fill(1);
        float big = 10000.0f;
        std::memcpy(c.bound.vars[f].data(), &big, sizeof big);
        EXPECT_EQ(c.row(DB_INSERT), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOT_IN_RANGE);
        std::string expected = std::string(c.bound.columns[f]->name) + " not according to DIGV (value 10000.000000)";
        EXPECT_TRUE(logged(expected.c_str())) << expected;
        float fits = 9999.5f;
        std::memcpy(c.bound.vars[f].data(), &fits, sizeof fits);
        EXPECT_EQ(c.row(DB_INSERT), 0) << vdb_errno;
        user_info.domaincheck = 0;
    });
}

// The driver's permission file as the client meets it. vdb_permission asks
// for the dictionary exchange, whose answer carries the entries, and gives
// the mode of the table and of single columns (a conditional column entry
// by the row). With the table's unconditional mode 7 an insert and a drop
// are refused on the client, traced, and never sent.
TEST_F(RowActions, ThePermissionsOfTheDriverDecideOnTheClient)
{
    expect_ok([](int session) {
        Open c(session);
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
    });
    root_.write("lib/vdbdrv.perm", "ptabc001|-1|0|7||\n"
                                   "ptabc001|-1|0|12|fld001|\n"
                                   "ptabc001|-1|0|3|fld002|fld000 > 10\n"
                                   "ptabc001|-1|0|20||fld000 < 0\n");
    expect_ok([](int session) {
        Bound bound(ddtable(TABLE));
        DbcCursor *cursor = nullptr;
        ASSERT_EQ(vdb_open(&cursor, TABLE, COMPANY, bound.binds.data(), int(bound.binds.size()), session), 0);
        const DdTable *t = bound.table;
        const DdColumn *key = ddcolumn_by_ddtable(t, "fld000");
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->type == DDT_SHORT || key->type == DDT_LONG) << "the seed no longer makes fld000 a number";
        std::vector<unsigned char> row(t->row_length, 0);
        auto put_key = [&](int v) {
            if (key->type == DDT_SHORT)
                be_put16(row.data() + key->offset, uint16_t(v));
            else
                be_put32(row.data() + key->offset, uint32_t(v));
        };

        // The conditional table entry comes first: without a row it says 32.
        EXPECT_EQ(vdb_permission(cursor, -1, nullptr, nullptr), 32);
        EXPECT_EQ(vdb_permission(cursor, -1, ddcolumn_by_ddtable(t, "fld001"), nullptr), 12);
        EXPECT_EQ(vdb_permission(cursor, -1, ddcolumn_by_ddtable(t, "fld002"), nullptr), 32);
        EXPECT_EQ(vdb_permission(cursor, -1, ddcolumn_by_ddtable(t, "fld003"), nullptr), 30);
        put_key(20);
        EXPECT_EQ(vdb_permission(cursor, -1, ddcolumn_by_ddtable(t, "fld002"), row.data()), 3);
        EXPECT_EQ(vdb_permission(cursor, -1, nullptr, row.data()), 7);
        put_key(-4);
        EXPECT_EQ(vdb_permission(cursor, -1, nullptr, row.data()), 20);
        put_key(5);
        EXPECT_EQ(vdb_permission(cursor, -1, ddcolumn_by_ddtable(t, "fld002"), row.data()), 30);

        // A second answer for the table replaces the first one's entries.
        DbcCursorPart *part = nullptr;
        ASSERT_EQ(vdb_get_internal_cursor(&part, cursor, -1), 0);
        ASSERT_EQ(vdb_exec_map_dd(part->tis->session, t, COMPANY), 0);
        std::string dump = stderrcap::stderr_during([&] { dump_vdb_permission(part->tis->info); });
        EXPECT_EQ(dump, "Permissions for table: ptabc001\n"
                        "\tMode 3 Level 0 Col ptabc001.fld002 Condition 'fld000 > 10'\n"
                        "\tMode 20 Level 0 Col NIL Condition 'fld000 < 0'\n"
                        "\tMode 7 Level 0 Col NIL Condition 'NIL'\n"
                        "\tMode 12 Level 0 Col ptabc001.fld001 Condition 'NIL'\n");

        bound.fill(1);
        std::string trace = stderr_of([&] {
            EXPECT_EQ(vdb_exec_row(cursor, DB_INSERT, 0, -1), -1);
            EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
            int argument = 0;
            EXPECT_EQ(vdb_exec_table(cursor, TA_DROP_TABLE, &argument, -1), -1);
            EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
        });
        EXPECT_NE(trace.find("<-> PERM_READ no permission for cursor "), std::string::npos) << trace;
        EXPECT_NE(trace.find("(ptabc001005) action insert(bfrd)\n"), std::string::npos) << trace;
        EXPECT_FALSE(std::regex_search(trace, std::regex("(^|\n)-> "))) << "a refused action reached the driver:\n"
                                                                        << trace;
        EXPECT_TRUE(logged("Unallowed operation (drop_table) on 'ptabc001'"));
    });
}

TEST_F(RowActions, DelayedLockIdLivesInTheDlockColumn)
{
    expect_ok([](int) {
        const DdTable *t = ddtable(TABLE);
        const DdColumn *dlock = ddcolumn_by_ddtable(t, "_dlock");
        ASSERT_NE(dlock, nullptr);
        // The cursor's row buffer: the row length and 2 bytes, guarded.
        std::vector<unsigned char> row(size_t(t->row_length) + 2 + 8, 0xee);
        put_dlock_in_row(t, row.data(), 0x01020304);
        EXPECT_EQ(get_dlock_from_row(t, row.data()), 0x01020304);
        const unsigned char *p = row.data() + dlock->offset;
        EXPECT_EQ(std::vector<unsigned char>(p, p + 4), (std::vector<unsigned char>{1, 2, 3, 4}));
        EXPECT_EQ(std::count(row.begin() + dlock->offset + 4, row.end(), 0xee),
                  long(row.size()) - dlock->offset - 4);
    });
}

// The company of a row described by bind descriptors: the variable bound to
// "_compnr" when there is one, else the set's default, else none.
TEST_F(RowActions, ARowsCursorTakesTheCompanyOfItsDescriptors)
{
    expect_ok([](int session) {
        DdTable *t = ddtable(TABLE);
        const DdColumn *compnr = ddcolumn_by_ddtable(t, "_compnr");
        ASSERT_NE(compnr, nullptr);
        int16_t bound_company = 7;
        DbcBindDesc desc{};
        desc.variable = &bound_company;
        desc.offset = compnr->offset;
        desc.row_type = DDT_SHORT;
        desc.var_type = DDT_SHORT;
        desc.count = 1;
        DbcBindDescSet set{t, vdb_get_trans_by_id(session), &desc, 1, 3};
        DbcCursorPart *part = nullptr;
        ASSERT_EQ(vdb_determine_row_cursor(&part, &set), 0) << vdb_errno;
        EXPECT_EQ(part->shared->compnr, 7);
        EXPECT_EQ(vdb_close_internal(part), 0);

        set.count = 0;
        ASSERT_EQ(vdb_determine_row_cursor(&part, &set), 0) << vdb_errno;
        EXPECT_EQ(part->shared->compnr, 3);
        EXPECT_EQ(vdb_close_internal(part), 0);

        set.default_compnr = -1;
        EXPECT_EQ(vdb_determine_row_cursor(&part, &set), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);
        EXPECT_TRUE(logged("Unknown compnr for dlock on 'ptabc001'."));
    });
}

TEST_F(RowActions, DriverDoesTheReferenceWorkOfATableWithoutReferences)
{
    expect_ok([](int session) {
        Open c(session);
        DbcCursorPart *part = c.cursor->parts;
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(dbc_build_child_list(part), 0);
        EXPECT_EQ(dbc_build_parent_list(part), 0);
        EXPECT_EQ(part->shared->child_count + part->shared->parent_count, 0);
        EXPECT_EQ(server_updates_refcnt(part), 1);
        EXPECT_EQ(part->tis->driver_check & 0x03, 0x01);
        EXPECT_EQ(server_checks_runtime(part, DB_DELETE_BFRD), 1);
        EXPECT_EQ(part->tis->driver_check & 0x0c, 0x04);
        EXPECT_EQ(cascade_childs_in_server(nullptr, part, 1), 1);
        EXPECT_EQ(restricted_references_exists(part, VDB_TOLERATE_DUPL), 0);

        // With references disabled for the client the driver does it all,
        // whatever was decided before.
        part->tis->driver_check = 0x02 | 0x08 | 0x20;
        vdb_info.references_disabled = 1;
        EXPECT_EQ(server_updates_refcnt(part), 1);
        EXPECT_EQ(server_checks_runtime(part, DB_UPDATE_BFRD), 1);
        EXPECT_EQ(cascade_childs_in_server(nullptr, part, 2), 1);
        vdb_info.references_disabled = 0;
        EXPECT_EQ(server_updates_refcnt(part), 0);
    });
}


TEST_F(RowActions, CounterChangesAreQueuedPerParentKey)
{
    expect_ok([](int session) {
        Open c(session);
        const DdTable *t = c.bound.table;
        DbcCursorPart *part = c.cursor->parts;
        std::vector<std::vector<unsigned char>> rows;
        for (int n = 1; n <= 2; ++n) {
            c.bound.fill(n);
            ASSERT_EQ(c.row(DB_INSERT), 0) << vdb_errno;
            rows.emplace_back(part->shared->row, part->shared->row + t->row_length);
            for (const DdColumn *counter : {t->refcnt_d, t->refcnt_u})
                std::memcpy(rows.back().data() + counter->offset, "\0\0\0\1", 4);
        }
        // Twice the delete counter of row 1, once the update counter of row 2.
        ASSERT_EQ(do_refcount(part, rows[0].data(), 0x900), 0) << vdb_errno;
        ASSERT_EQ(do_refcount(part, rows[0].data(), 0x900), 0) << vdb_errno;
        ASSERT_EQ(do_refcount(part, rows[1].data(), 0x500), 0) << vdb_errno;
        Rds *set = part->shared->dub->refcount_set;
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(set->tot_entry, 2);
        std::vector<unsigned char> key(size_t(set->row_len) + DD_MAX_KEY, 0);
        for (int n = 0; n < 2; ++n) {
            std::fill(key.begin(), key.end(), 0);
            vdb_extract_key(key.data(), rows[size_t(n)].data(), key_desc(t, 1));
            int position = 0;
            ASSERT_EQ(rds_srch(set, key.data(), &position), 1) << n;
            std::vector<unsigned char> entry(size_t(set->row_len), 0);
            ASSERT_EQ(rds_get_idx(set, entry.data(), position), 0);
            long deleted = long_from_rdscol(set, entry.data(), set->nr_cols - 1);
            long updated = long_from_rdscol(set, entry.data(), set->nr_cols);
            EXPECT_EQ(deleted > 0, n == 0) << deleted;
            EXPECT_EQ(updated > 0, n == 1) << updated;
        }
    });
}

// ---- References between a parent table and a child table ------------------------------------

// rfpar001 (pk, counters) is referenced by rfchd001.pref with the parent
// always checked and deletes and key updates restricted by the counters
// ("0rr"). Both tables on one driver, or the parent on a driver of its own:
// the driver does the reference work in the first layout, the client in
// the second, with the same results.
void write_reference_schema(const driverroot::DriverRoot &root, bool split, const std::string &mode = "0rr")
{
    root.write("dd/drfpar/drfpar001", ":RELE:6.1\n:DESC:parent\n:RTXD:has children\n"
                                      "F\n:NAME:rfpar001.pk\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfpar001.Refcntd\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfpar001.Refcntu\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "I\n:IDNO:001\n:KEYL:rfpar001.pk      \n:KEYF:rfpar001.pk      \n:ACTI:1\n"
                                      "R\n:REFC:rfchd001.pref    " + mode + "\n");
    root.write("dd/drfchd/drfchd001", ":RELE:6.1\n:DESC:child\n"
                                      "F\n:NAME:rfchd001.ck\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfchd001.pref\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      ":REFR:rfpar001.pk\n:REMM:" + mode + "\n"
                                      "I\n:IDNO:001\n:KEYL:rfchd001.ck      \n:KEYF:rfchd001.ck      \n:ACTI:1\n");
    root.write("lib/ipc_info", "visam  pipe  ${VSE}/bin/vdbdrv\noracle  pipe  ${VSE}/bin/vdbdrv\n");
    root.write("lib/tabledef6.1", split ? "rfpar001:*:oracle\n*:*:visam\n" : "*:*:visam\n");
}

// Cursors on both tables with every column bound.
struct RefCursors {
    int32_t pk = 0, refcntd = 0, refcntu = 0;
    int32_t ck = 0, pref = 0;
    DbcCursor *parent = nullptr;
    DbcCursor *child = nullptr;
    int session;

    static DbcBind bind(int32_t *v, const char *column)
    {
        DbcBind b{};
        b.variable = v;
        b.length = 4;
        b.depth = 1;
        std::memcpy(b.column, column, std::strlen(column));
        b.type = DDT_LONG;
        return b;
    }

    explicit RefCursors(int s) : session(s)
    {
        DbcBind p[3] = {bind(&pk, "rfpar001.pk"), bind(&refcntd, "rfpar001.Refcntd"),
                        bind(&refcntu, "rfpar001.Refcntu")};
        DbcBind c[2] = {bind(&ck, "rfchd001.ck"), bind(&pref, "rfchd001.pref")};
        EXPECT_EQ(vdb_open(&parent, "rfpar001", COMPANY, p, 3, session), 0) << vdb_errno;
        EXPECT_EQ(vdb_open(&child, "rfchd001", COMPANY, c, 2, session), 0) << vdb_errno;
        parent_binds.assign(p, p + 3);
        child_binds.assign(c, c + 2);
    }
    std::vector<DbcBind> parent_binds, child_binds;

    int commit() { return vdb_exec_db(DB_COMMIT_TRANS, session); }
    int abort() { return vdb_exec_db(DB_ABORT_TRANS, session); }
    int add_parent(int32_t k)
    {
        pk = k;
        refcntd = refcntu = 0;
        return vdb_exec_row(parent, DB_INSERT, 0, -1);
    }
    int add_child(int32_t k, int32_t p)
    {
        ck = k;
        pref = p;
        return vdb_exec_row(child, DB_INSERT, 0, -1);
    }
    // The counters of parent k, or -1 -1 when it cannot be read.
    std::pair<int32_t, int32_t> counters(int32_t k)
    {
        pk = k;
        if (vdb_exec_row(parent, DB_EQ, 0, -1) < 0)
            return {-1, -1};
        return {refcntd, refcntu};
    }
    int move_child(int32_t k, int32_t p)
    {
        ck = k;
        if (vdb_exec_row(child, DB_EQ_LOCKED, 0, -1) < 0)
            return -1;
        pref = p;
        return vdb_exec_row(child, DB_UPDATE, 0, -1);
    }
    int remove(DbcCursor *cursor, int32_t *key, int32_t k)
    {
        *key = k;
        if (vdb_exec_row(cursor, DB_EQ_LOCKED, 0, -1) < 0)
            return -1;
        return vdb_exec_row(cursor, DB_DELETE, 0, -1);
    }
};

class References : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(root_.have_dd); }
    ExFetRoot root_;
};

TEST_P(References, ParentsAreCheckedAndCountedInBothLayouts)
{
    bool split = GetParam();
    write_reference_schema(root_, split);
    fixture::Child child = root_.run([split](int session) {
        RefCursors r(session);
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(r.parent, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_table(r.child, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        // The client keeps the counters exactly when the parent is elsewhere.
        EXPECT_EQ(server_updates_refcnt(r.child->parts), split ? 0 : 1);

        ASSERT_EQ(r.add_parent(1), 0);
        ASSERT_EQ(r.add_parent(2), 0);
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        ASSERT_EQ(r.add_child(10, 1), 0) << vdb_errno;
        ASSERT_EQ(r.add_child(11, 1), 0) << vdb_errno;
        ASSERT_EQ(r.add_child(12, 2), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(2, 2));
        EXPECT_EQ(r.counters(2), std::make_pair(1, 1));
        // The check of one row: parent 1 is held, a parent without children
        // is not.
        char text[32] = "left over";
        r.pk = 1;
        EXPECT_EQ(vdb_get_refcount(r.parent, 1, text, sizeof text, -1), 1) << vdb_errno;
        EXPECT_STREQ(text, "has children");
        ASSERT_EQ(r.add_parent(3), 0);
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        r.pk = 3;
        EXPECT_EQ(vdb_get_refcount(r.parent, 1, text, sizeof text, -1), 0) << vdb_errno;
        EXPECT_STREQ(text, "");
        EXPECT_EQ(vdb_get_refcount(r.parent, 3, text, sizeof text, -1), 102);
        EXPECT_EQ(vdb_get_refcount(r.parent, 1, text, sizeof text, 1000), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NO_COMPNR);

        // A child without its parent does not stay.
        EXPECT_EQ(r.add_child(13, 99), 0) << vdb_errno;
        EXPECT_EQ(r.commit(), -1);
        r.ck = 13;
        EXPECT_EQ(vdb_exec_row(r.child, DB_EQ, 0, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
        EXPECT_EQ(r.counters(1), std::make_pair(2, 2));

        // A referenced parent cannot go: its driver refuses by the counter.
        EXPECT_EQ(r.remove(r.parent, &r.pk, 1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_REF_EXISTS);
        ASSERT_EQ(r.abort(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(2, 2));

        // A child moving to another parent moves its count along; an update
        // that keeps the reference changes no counter.
        ASSERT_EQ(r.move_child(11, 2), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(1, 1));
        EXPECT_EQ(r.counters(2), std::make_pair(2, 2));
        ASSERT_EQ(r.move_child(11, 2), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(2), std::make_pair(2, 2));
        // Moving to a parent that does not exist is refused at once.
        EXPECT_EQ(r.move_child(12, 77), -1);
        if (split) {
            EXPECT_EQ(vdb_errno, E_VDB_REF_NOT_EXIST);
            EXPECT_STREQ(vdb_get_ref_error(r.child->parts), "Reference does not exist: rfchd001.pref->rfpar001.pk [77]");
        }
        ASSERT_EQ(r.abort(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(2), std::make_pair(2, 2));
        r.ck = 12;
        ASSERT_EQ(vdb_exec_row(r.child, DB_EQ, 0, -1), 0);
        EXPECT_EQ(r.pref, 2);

        // The last child gone, the parent may go.
        ASSERT_EQ(r.remove(r.child, &r.ck, 10), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(0, 0));
        ASSERT_EQ(r.remove(r.parent, &r.pk, 1), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(-1, -1));

        // A child whose parent table went without the reference work (its
        // caller took that on) leaves the parent without a word.
        argument = 0x400;
        ASSERT_EQ(vdb_exec_table(r.parent, TA_DROP_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.remove(r.child, &r.ck, 12), 0) << vdb_errno;
        EXPECT_EQ(r.commit(), 0) << vdb_errno;
    });
    EXPECT_TRUE(child.ok()) << "child status " << child.status;
}

// Clearing a child table takes its counts from the parents row by row;
// a parent whose rows are still referenced can be neither cleared nor
// dropped, and goes once its children are gone.
TEST_P(References, ClearingAndDroppingKeepTheCounters)
{
    bool split = GetParam();
    write_reference_schema(root_, split);
    fixture::Child child = root_.run([](int session) {
        RefCursors r(session);
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(r.parent, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_table(r.child, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(r.add_parent(1), 0);
        ASSERT_EQ(r.add_parent(2), 0);
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        // More children than one commit of a clear takes.
        for (int k = 0; k < 60; ++k)
            ASSERT_EQ(r.add_child(100 + k, 1 + k % 2), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(30, 30));

        argument = 0;
        EXPECT_EQ(vdb_exec_table(r.parent, TA_CLEAR_TABLE, &argument, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_REF_EXISTS);
        ASSERT_EQ(r.abort(), 0);
        argument = 0;
        EXPECT_EQ(vdb_exec_table(r.parent, TA_DROP_TABLE, &argument, -1), -1);
        ASSERT_EQ(r.abort(), 0);
        EXPECT_EQ(r.counters(2), std::make_pair(30, 30));

        argument = 1;
        ASSERT_EQ(vdb_exec_table(r.child, TA_CLEAR_TABLE, &argument, -1), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(0, 0));
        EXPECT_EQ(r.counters(2), std::make_pair(0, 0));
        r.ck = 100;
        EXPECT_EQ(vdb_exec_row(r.child, DB_EQ, 0, -1), -1);
        argument = 0;
        ASSERT_EQ(vdb_exec_table(r.parent, TA_DROP_TABLE, &argument, -1), 0) << vdb_errno;
        EXPECT_EQ(r.counters(1), std::make_pair(-1, -1));
    });
    EXPECT_TRUE(child.ok()) << "child status " << child.status;
}

// Two tables that reference each other with cascading deletes, each on a
// driver of its own: the cascade through the cycle ends, and both rows go.
// The references are checked only when filled ("1cc"), so the rows can be
// made one after the other; a checked parent has its counter columns.
TEST(ReferenceCycles, ACascadeRoundACycleEnds)
{
    ExFetRoot root;
    ASSERT_TRUE(root.have_dd);
    root.write("dd/drfcya/drfcya001", ":RELE:6.1\n:DESC:a\n"
                                      "F\n:NAME:rfcya001.ka\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcya001.Refcntd\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcya001.Refcntu\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcya001.tob\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      ":REFR:rfcyb001.kb\n:REMM:1cc\n"
                                      "I\n:IDNO:001\n:KEYL:rfcya001.ka      \n:KEYF:rfcya001.ka      \n:ACTI:1\n"
                                      "R\n:REFC:rfcyb001.toa     1cc\n");
    root.write("dd/drfcyb/drfcyb001", ":RELE:6.1\n:DESC:b\n"
                                      "F\n:NAME:rfcyb001.kb\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcyb001.Refcntd\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcyb001.Refcntu\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      "F\n:NAME:rfcyb001.toa\n:DEPT:1\n:DOMA:ptabc.long\n"
                                      ":REFR:rfcya001.ka\n:REMM:1cc\n"
                                      "I\n:IDNO:001\n:KEYL:rfcyb001.kb      \n:KEYF:rfcyb001.kb      \n:ACTI:1\n"
                                      "R\n:REFC:rfcya001.tob     1cc\n");
    root.write("lib/ipc_info", "visam  pipe  ${VSE}/bin/vdbdrv\noracle  pipe  ${VSE}/bin/vdbdrv\n");
    root.write("lib/tabledef6.1", "rfcya001:*:oracle\n*:*:visam\n");
    fixture::Child child = root.run([](int session) {
        int32_t ka = 0, tob = 0, kb = 0, toa = 0;
        DbcBind a[2] = {RefCursors::bind(&ka, "rfcya001.ka"), RefCursors::bind(&tob, "rfcya001.tob")};
        DbcBind b[2] = {RefCursors::bind(&kb, "rfcyb001.kb"), RefCursors::bind(&toa, "rfcyb001.toa")};
        DbcCursor *ca = nullptr, *cb = nullptr;
        ASSERT_EQ(vdb_open(&ca, "rfcya001", COMPANY, a, 2, session), 0) << vdb_errno;
        ASSERT_EQ(vdb_open(&cb, "rfcyb001", COMPANY, b, 2, session), 0) << vdb_errno;
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(ca, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_table(cb, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ka = 1;
        tob = 0;
        ASSERT_EQ(vdb_exec_row(ca, DB_INSERT, 0, -1), 0) << vdb_errno;
        kb = 7;
        toa = 1;
        ASSERT_EQ(vdb_exec_row(cb, DB_INSERT, 0, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        ka = 1;
        ASSERT_EQ(vdb_exec_row(ca, DB_EQ_LOCKED, 0, -1), 0) << vdb_errno;
        tob = 7;
        ASSERT_EQ(vdb_exec_row(ca, DB_UPDATE, 0, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;

        ka = 1;
        ASSERT_EQ(vdb_exec_row(ca, DB_EQ_LOCKED, 0, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_row(ca, DB_DELETE, 0, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_db(DB_COMMIT_TRANS, session), 0) << vdb_errno;
        ka = 1;
        EXPECT_EQ(vdb_exec_row(ca, DB_EQ, 0, -1), -1);
        kb = 7;
        EXPECT_EQ(vdb_exec_row(cb, DB_EQ, 0, -1), -1);
        EXPECT_EQ(vdb_errno, E_VDB_NOREC);
    });
    EXPECT_TRUE(child.ok()) << "child status " << child.status;
}

// What a delete or a key change of a parent does to its children, by the
// reference's modes: cascade ("0cc"), nullify ("0nn"), restrict by query
// ("0tt"). One driver does it itself; across drivers the client finds the
// children with a query and changes them through its own row actions.
class Cascades : public ::testing::TestWithParam<std::tuple<bool, const char *>> {
protected:
    void SetUp() override { ASSERT_TRUE(root_.have_dd); }
    ExFetRoot root_;
};

TEST_P(Cascades, ChildrenFollowTheirParentAsTheModeSays)
{
    auto [split, mode] = GetParam();
    write_reference_schema(root_, split, mode);
    std::string m = mode;
    fixture::Child child = root_.run([m, split](int session) {
        RefCursors r(session);
        int argument = 0;
        ASSERT_EQ(vdb_exec_table(r.parent, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(vdb_exec_table(r.child, TA_CREATE_TABLE, &argument, -1), 0) << vdb_errno;
        ASSERT_EQ(r.add_parent(1), 0);
        ASSERT_EQ(r.add_parent(2), 0);
        ASSERT_EQ(r.add_child(10, 1), 0) << vdb_errno;
        ASSERT_EQ(r.add_child(11, 2), 0) << vdb_errno;
        ASSERT_EQ(r.commit(), 0) << vdb_errno;
        auto child_ref = [&](int32_t k) {
            r.ck = k;
            return vdb_exec_row(r.child, DB_EQ, 0, -1) == 0 ? r.pref : -1;
        };

        // Only a restriction holds the parent; cascades and nullification
        // let it go.
        char text[32];
        r.pk = 1;
        EXPECT_EQ(vdb_get_refcount(r.parent, 1, text, sizeof text, -1), m == "0tt" ? 1 : 0) << vdb_errno;
        r.pk = 1;
        int removed = 0;
        std::string trace = stderr_of([&] {
            removed = r.remove(r.parent, &r.pk, 1);
            if (removed == 0)
                removed = r.commit();
        });
        // Across drivers the client asks for the children with a query;
        // one driver finds them itself.
        EXPECT_EQ(trace.find("-> SQL_MESSAGE") != std::string::npos, split) << trace;
        if (m == "0tt") {
            EXPECT_EQ(removed, -1);
            EXPECT_EQ(vdb_errno, E_VDB_REF_EXISTS);
            ASSERT_EQ(r.abort(), 0);
        } else {
            EXPECT_EQ(removed, 0) << vdb_errno;
        }
        EXPECT_EQ(child_ref(10), m == "0cc" ? -1 : m == "0nn" ? 0 : 1);

        // The key of parent 2 becomes 5.
        r.pk = 2;
        ASSERT_EQ(vdb_exec_row(r.parent, DB_EQ_LOCKED, 0, -1), 0) << vdb_errno;
        r.pk = 5;
        int changed = vdb_exec_row(r.parent, DB_UPDATE, 0, -1);
        if (m == "0tt") {
            EXPECT_EQ(changed, -1);
            EXPECT_EQ(vdb_errno, E_VDB_REF_EXISTS);
            ASSERT_EQ(r.abort(), 0);
        } else {
            EXPECT_EQ(changed, 0) << vdb_errno;
            ASSERT_EQ(r.commit(), 0) << vdb_errno;
        }
        EXPECT_EQ(child_ref(11), m == "0cc" ? 5 : m == "0nn" ? 0 : 2);
    });
    EXPECT_TRUE(child.ok()) << "child status " << child.status;
}

INSTANTIATE_TEST_SUITE_P(Modes, Cascades,
                         ::testing::Combine(::testing::Values(false, true), ::testing::Values("0cc", "0nn", "0tt")),
                         [](const auto &i) {
                             return std::string(std::get<0>(i.param) ? "ParentOnItsOwnDriver_" : "OneDriver_") +
                                    std::get<1>(i.param);
                         });

INSTANTIATE_TEST_SUITE_P(Layouts, References, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ParentOnItsOwnDriver" : "OneDriver"; });

} // namespace
