// Delayed locks and action codes: the store of row images kept per
// table-in-session (ids, blocks of ten, the growing block table, images kept
// per primary key, release at the transaction's end, fixed ids, left-over
// ids) on a transaction, session, table-in-session and cursor part wired by
// hand around a small dictionary table; and the flag bits and names of row,
// table and transaction actions. No driver is involved.
#include "../al_1/product_root_fixture.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "vdb_errno.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using fixture::logged;
using fixture::messages;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr int ROW_LENGTH = 16;
using Row = std::vector<unsigned char>;

// A row whose primary key (a big-endian long at offset 0) is key, and whose
// other bytes are fill.
Row make_row(int32_t key, unsigned char fill)
{
    Row row(ROW_LENGTH, fill);
    for (int i = 0; i < 4; ++i)
        row[size_t(i)] = static_cast<unsigned char>(uint32_t(key) >> (24 - 8 * i));
    return row;
}

Row image(const unsigned char *p) { return p == nullptr ? Row{} : Row(p, p + ROW_LENGTH); }

// Table "xyabc001" (company 7) with the primary key fld000, open on one
// session of a transaction through one cursor part with its scan block.
struct DlockFixture : testing::Test {
    DdColumn key_column{};
    DdColumn *key_columns[2] = {&key_column, nullptr};
    DdIndex key{};
    DdTable table{};
    DbcTableInfo info{};
    DbcTransaction transaction{};
    DbcSession session{};
    DbcTableInSession tis{};
    DbcScanBlock scan{};
    DbcSharedInfo shared{};
    DbcCursorPart part{};
    // A second session of the transaction, wired in by the cases that need it.
    DbcTableInfo other_info{};
    DbcSession other_session{};
    DbcTableInSession other_tis{};
    DbcSharedInfo other_shared{};
    DbcCursorPart other_part{};
    int debug_before = VDB_DEBUG;

    DlockFixture()
    {
        key_column.type = 3;  // long
        key_column.length = 4;
        key_column.depth = 1;
        std::strcpy(key_column.name, "fld000");
        key.columns = key_columns;
        key.number = 1;
        table.indexes = &key;
        table.index_count = 1;
        table.columns = &key_column;
        table.column_count = 1;
        table.row_length = ROW_LENGTH;
        table.extra_offset = ROW_LENGTH - 6;
        std::strcpy(table.name, "xyabc001");
        info.table = &table;
        info.compnr = 7;
        transaction.sessions = &session;
        transaction.id = 1;
        wire(session, tis, info, part, shared);
        shared.scan = &scan;
        shared.compnr = 7;
        part.valid = DBC_PART_OPEN;
        vdb_errno = 0;
        messages().clear();
        log_set_dest(0);
        log_set_log_hook([](const char *text) { messages().push_back(text); });
    }
    ~DlockFixture() override
    {
        // Parts a case linked in from its own body are gone by now.
        session.next_in_trans = nullptr;
        tis.free_parts = nullptr;
        rm_dlock(&tis);
        rm_dlock(&other_tis);
        dlock_on_transaction_end(&transaction);
        log_set_log_hook(nullptr);
        VDB_DEBUG = debug_before;
    }

    // A session of the transaction holding one table-in-session of info,
    // whose first part p is on shared.
    void wire(DbcSession &s, DbcTableInSession &t, DbcTableInfo &i, DbcCursorPart &p, DbcSharedInfo &sh)
    {
        s.transaction = &transaction;
        s.tables = &t;
        t.session = &s;
        t.info = &i;
        t.parts = &p;
        p.tis = &t;
        p.shared = &sh;
    }

    int put(int32_t key_value, unsigned char fill = 0xa0) { return put_dlock_row(&part, make_row(key_value, fill).data()); }
    // Stores n images with the keys first..first+n-1; true when they got
    // consecutive ids.
    bool put_many(int32_t first, int n, int first_id)
    {
        for (int i = 0; i < n; ++i)
            if (put(first + i, static_cast<unsigned char>(i)) != first_id + i)
                return false;
        return true;
    }
    Row get(int id) { return image(get_dlock_row(&part, id)); }
    std::string dump()
    {
        CaptureStderr();
        dump_dlock(&part);
        return GetCapturedStderr();
    }
};

// ---- Storing and fetching ---------------------------------------------------------------------

TEST_F(DlockFixture, IdsStartAtOneAndTheEleventhImageStartsTheSecondBlock)
{
    EXPECT_EQ(transaction.dlock_pool, 0);
    ASSERT_TRUE(put_many(100, 11, 1));
    EXPECT_NE(transaction.dlock_pool, 0) << "the first image reserves the transaction's group";
    ASSERT_NE(tis.dlock, nullptr);
    for (int id = 1; id <= 11; ++id)
        EXPECT_EQ(get(id), make_row(100 + id - 1, static_cast<unsigned char>(id - 1))) << "id " << id;

    std::string text = dump();
    EXPECT_NE(text.find("Dump delayed locks of xyabc001007 ("), std::string::npos) << text;
    EXPECT_NE(text.find(") size 16 total 11 start 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ 0:  9]"), std::string::npos) << text;
    EXPECT_NE(text.find("[ 1: 10]"), std::string::npos) << text;
    EXPECT_EQ(fixture::count_of(text, "["), 11);
}

TEST_F(DlockFixture, TheSameKeyKeepsItsIdAndTheNewerImage)
{
    EXPECT_EQ(put(5, 0x11), 1);
    EXPECT_EQ(put(6, 0x22), 2);
    EXPECT_EQ(put(5, 0x33), 1);
    EXPECT_EQ(get(1), make_row(5, 0x33));
    EXPECT_EQ(get(2), make_row(6, 0x22));
    EXPECT_EQ(put(7), 3) << "a replaced image is not counted again";
}

TEST_F(DlockFixture, FetchesOutsideTheHandedOutIdsAreNotLocked)
{
    // Before any image there is no store: no message at all.
    CaptureStderr();
    EXPECT_EQ(get_dlock_row(&part, 1), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(vdb_errno, E_VDB_NOT_LOCKED);

    ASSERT_TRUE(put_many(1, 3, 1));
    struct Case {
        int id;
        int index;  // as the message names it
    } cases[] = {{0, 0}, {-1, -1}, {4, 4}, {1000, 1000}};
    for (const Case &c : cases) {
        vdb_errno = 0;
        CaptureStderr();
        EXPECT_EQ(get_dlock_row(&part, c.id), nullptr) << "id " << c.id;
        std::string text = GetCapturedStderr();
        EXPECT_EQ(vdb_errno, E_VDB_NOT_LOCKED) << "id " << c.id;
        std::string head = "Illegal id " + std::to_string(c.index) + " (start 0) for dlock ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(" (max 3)\n"), std::string::npos) << text;
    }
}

TEST_F(DlockFixture, TheEightyFirstImageDoublesTheBlockTable)
{
    // Block numbers up to twice the table's entries may be asked for; a
    // refused one names the table's size, which shows the doubling.
    ASSERT_TRUE(put_many(1, 80, 1));
    EXPECT_EQ(put_dlock_row_fixed(&part, make_row(9999, 0).data(), 161), -1);
    EXPECT_EQ(vdb_errno, E_VDB_DLOCK);
    EXPECT_TRUE(logged("Illegal blocknr 16, nr_block 8."));

    ASSERT_EQ(put(81, 0x81), 81);
    messages().clear();
    EXPECT_EQ(put_dlock_row_fixed(&part, make_row(9999, 0).data(), 321), -1);
    EXPECT_TRUE(logged("Illegal blocknr 32, nr_block 16.")) << (messages().empty() ? "" : messages()[0]);
    // The entries of the first table were carried over.
    EXPECT_EQ(get(1), make_row(1, 0));
    EXPECT_EQ(get(80), make_row(80, 79));
    EXPECT_EQ(get(81), make_row(81, 0x81));
}

// ---- Transaction end ----------------------------------------------------------------------------

TEST_F(DlockFixture, TransactionEndReleasesEverySessionAndIdsGoOn)
{
    // A second session with a table whose parts have no scan block, and a
    // deferred part on the first table.
    other_info.table = &table;
    other_info.compnr = 8;
    DbcCursorPart bare{};  // no shared information; other_shared has no scan block
    wire(other_session, other_tis, other_info, other_part, other_shared);
    session.next_in_trans = &other_session;
    bare.next = &other_part;
    other_tis.parts = &bare;
    DbcScanBlock deferred_scan{};
    DbcSharedInfo deferred_shared{};
    deferred_shared.scan = &deferred_scan;
    DbcCursorPart deferred{};
    deferred.tis = &tis;
    deferred.shared = &deferred_shared;
    tis.free_parts = &deferred;

    ASSERT_TRUE(put_many(1, 12, 1));
    ASSERT_EQ(put_dlock_row(&other_part, make_row(1, 0).data()), 1);
    for (DbcScanBlock *s : {&scan, &deferred_scan}) {
        dbc_scan_state(s)->flags = SCAN_CURRENT | SCAN_LOCKED | SCAN_POSITIONED;
        dbc_scan_state(s)->dlock_id = 12;
    }

    EXPECT_EQ(dlock_on_transaction_end(&transaction), 0);
    EXPECT_EQ(transaction.dlock_pool, 0);
    for (DbcScanBlock *s : {&scan, &deferred_scan}) {
        EXPECT_EQ(dbc_scan_state(s)->flags, SCAN_CURRENT | SCAN_POSITIONED);
        EXPECT_EQ(dbc_scan_state(s)->dlock_id, 0);
    }
    for (int id : {1, 12}) {
        CaptureStderr();
        EXPECT_EQ(get_dlock_row(&part, id), nullptr);
        GetCapturedStderr();
    }
    CaptureStderr();
    EXPECT_EQ(get_dlock_row(&other_part, 1), nullptr);
    GetCapturedStderr();

    // The same key again gets a new id after the last one, in a new group.
    EXPECT_EQ(put(1, 0x55), 13);
    EXPECT_NE(transaction.dlock_pool, 0);
    EXPECT_EQ(get(13), make_row(1, 0x55));
    EXPECT_EQ(put_dlock_row(&other_part, make_row(1, 0).data()), 2);
    EXPECT_NE(dump().find("total 1 start 12\n"), std::string::npos);

    rm_dlock(&other_tis);
    EXPECT_EQ(other_tis.dlock, nullptr);
}

// ---- Fixed ids and the id offset ------------------------------------------------------------

TEST_F(DlockFixture, FixedIdsStoreInPlaceAndLeftOverIdsGetNewOnes)
{
    ASSERT_TRUE(put_many(1, 2, 1));
    EXPECT_EQ(put_dlock_row_fixed(&part, make_row(2, 0x77).data(), 2), 2);
    EXPECT_EQ(get(2), make_row(2, 0x77));
    EXPECT_EQ(put_dlock_row_fixed(&part, make_row(3, 0).data(), 0), 3) << "no fixed id: stored as new";
    EXPECT_EQ(put(4), 4) << "a fixed id does not count";

    dlock_on_transaction_end(&transaction);
    // Ids 1..4 are left over from the ended transaction: such a row is
    // stored as a new image instead of at a place before the store's start.
    for (int stale : {4, 1}) {
        int id = put_dlock_row_fixed(&part, make_row(10 + stale, 0x66).data(), stale);
        EXPECT_GT(id, 4) << "stale id " << stale;
        EXPECT_EQ(get(id), make_row(10 + stale, 0x66));
    }
    EXPECT_NE(dump().find("total 2 start 4\n"), std::string::npos);
}

TEST_F(DlockFixture, TheIdOffsetIsSetOnlyOnAnEmptyStore)
{
    EXPECT_EQ(init_dlock_offset(&part, 50), -1) << "no store yet";
    ASSERT_EQ(put(1), 1);
    EXPECT_EQ(init_dlock_offset(&part, 50), -1) << "the store holds an image";
    EXPECT_EQ(release_dlock(&tis), 0);
    EXPECT_EQ(init_dlock_offset(&part, 50), 0);
    EXPECT_EQ(put(1), 50);
    EXPECT_EQ(get(50), make_row(1, 0xa0));
}

TEST_F(DlockFixture, TracesNameTheIdTableAndCompany)
{
    VDB_DEBUG = VDB_DEBUG_DLOCK;
    CaptureStderr();
    ASSERT_EQ(put(1), 1);
    ASSERT_EQ(put(2), 2);
    ASSERT_FALSE(get(2).empty());
    std::string text = GetCapturedStderr();
    EXPECT_NE(text.find("Put dlock id 2 (start 0) for xyabc001007 cursor "), std::string::npos) << text;
    EXPECT_NE(text.find("Get dlock id 2 (start 0) from xyabc001007 cursor "), std::string::npos) << text;
    // The row follows each trace line by its columns' values.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
    EXPECT_NE(text.rfind("\n 2 \n"), std::string::npos) << "the row follows the trace\n" << text;

    VDB_DEBUG = 0;
    CaptureStderr();
    ASSERT_EQ(put(3), 3);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// ---- Action codes ----------------------------------------------------------------------------------

TEST(ActionFlags, RowActionsCarryTheirBits)
{
    struct Case {
        std::vector<int> codes;
        int flags;
    } cases[] = {
        {{1, 3}, 0x900},
        {{2, 4}, 0x7900},
        {{5, 7}, 0x100900},
        {{6, 8}, 0x107900},
        {{9, 11, 13, 17, 19}, 0xb00},
        {{10, 12, 14, 18, 20}, 0x7b00},
        {{15}, 0xd00},
        {{16}, 0x7d00},
        {{21, 41}, 0x86400},
        {{22}, 0x36200},
        {{23}, 0x57e00},
        {{24}, 0x6b00},
        {{31, 32}, 0x6900},
        {{33, 34}, 0x106900},
        {{35, 36, 37, 39, 40}, 0x6b00},
        {{38}, 0x6500},
        {{42}, 0x56e00},
        {{43}, 0x6e00},
        {{51, 52}, 0x7900},
        {{53, 54}, 0x107900},
        {{55, 56, 57, 59, 60}, 0x7b00},
        {{58}, 0x7500},
        {{61}, 0x86200},
        {{62}, 0x36200},
        {{63}, 0x56200},
        {{64}, 0x46200},
        // Holes in the numbering and the kinds of buffered rows: no flags,
        // and no complaint.
        {{25, 26, 27, 28, 29, 30, 44, 45, 46, 47, 48, 49, 50}, 0},
        {{101, 102, 103, 104, 105}, 0},
    };
    int seen = 0;
    CaptureStderr();
    for (const Case &c : cases)
        for (int code : c.codes) {
            EXPECT_EQ(type_commu_row_action(code), c.flags) << "code " << code;
            ++seen;
        }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(seen, 64 + 5);
}

TEST(ActionFlags, UnknownCodesAreNamedOnStandardError)
{
    struct Case {
        int (*flags)(int);
        int code;
    } cases[] = {
        {type_commu_row_action, 0},    {type_commu_row_action, 65},  {type_commu_row_action, 100},
        {type_commu_row_action, 106},  {type_commu_row_action, -1},  {type_commu_table_action, 0},
        {type_commu_table_action, 14}, {type_commu_db_action, 0},    {type_commu_db_action, 10},
    };
    int saved = commu_psmode_61b;
    commu_psmode_61b = 0;
    for (const Case &c : cases) {
        CaptureStderr();
        EXPECT_EQ(c.flags(c.code), 0) << "code " << c.code;
        std::string text = GetCapturedStderr();
        std::string tail = " command " + std::to_string(c.code) + "\n";
        EXPECT_EQ(text.rfind("Wrong command in c_flags.cpp: ", 0), 0u) << text;
        EXPECT_TRUE(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << text;
    }
    commu_psmode_61b = saved;
}

TEST(ActionFlags, TableAndTransactionActionsPerMode)
{
    const int table_flags[] = {0xc000, 0xc000, 0, 0xc000, 0x6000, 0xc000, 0x6000,
                               0,      0xe000, 0, 0x4000, 0x4000, 0};
    for (int code = 1; code <= 13; ++code)
        EXPECT_EQ(type_commu_table_action(code), table_flags[code - 1]) << "table action " << code;

    struct Case {
        int psmode_61b;
        int code;
        int flags;
        bool complaint;
    } cases[] = {
        {1, 1, 0, false},      {1, 2, 0x8000, false}, {1, 5, 0x8000, false}, {1, 6, 0, false},
        {1, 7, 0, true},       {1, 9, 0, true},       {0, 2, 0x8000, false}, {0, 5, 0x8000, false},
        {0, 7, 0, false},      {0, 9, 0, false},      {0, 3, 0, false},
    };
    int saved = commu_psmode_61b;
    for (const Case &c : cases) {
        commu_psmode_61b = c.psmode_61b;
        CaptureStderr();
        EXPECT_EQ(type_commu_db_action(c.code), c.flags) << "61b " << c.psmode_61b << " code " << c.code;
        EXPECT_EQ(!GetCapturedStderr().empty(), c.complaint) << "61b " << c.psmode_61b << " code " << c.code;
    }
    commu_psmode_61b = saved;
}

TEST(ActionNames, EveryCodeHasItsNameOrAQuestionMark)
{
    struct Case {
        const char *(*name)(int);
        int code;
        const char *expected;
    } cases[] = {
        {vdb_row_action, 1, "db_first"},
        {vdb_row_action, 12, "db_ge(locked)"},
        {vdb_row_action, 20, "db_le(locked)"},
        {vdb_row_action, 24, "db_lock_ref"},
        {vdb_row_action, 25, "?"},
        {vdb_row_action, 30, "?"},
        {vdb_row_action, 31, "db_first(delayed)"},
        {vdb_row_action, 38, "db_curr(delayed)"},
        {vdb_row_action, 42, "db_update(delayed)"},
        {vdb_row_action, 43, "db_check_row_changed"},
        {vdb_row_action, 44, "?"},
        {vdb_row_action, 51, "db_first(51)"},
        {vdb_row_action, 58, "db_curr(51)"},
        {vdb_row_action, 64, "db_refcnt(51)"},
        {vdb_row_action, 65, "?"},
        {vdb_row_action, 101, "insert(bfrd)"},
        {vdb_row_action, 105, "refresh(bfrd)"},
        {vdb_row_action, 106, "?"},
        {vdb_row_action, 0, "?"},
        {vdb_table_action, 1, "create_index"},
        {vdb_table_action, 5, "clear_table"},
        {vdb_table_action, 9, "clr_ref_cnt"},
        {vdb_table_action, 13, "upd_statistics"},
        {vdb_table_action, 14, "?"},
        {vdb_table_action, 0, "?"},
        {vdb_db_action, 1, "commit_trans"},
        {vdb_db_action, 5, "trans_not_active"},
        {vdb_db_action, 7, "audit_2ph_commit"},
        {vdb_db_action, 9, "db_flush"},
        {vdb_db_action, 10, "?"},
        {vdb_db_action, -3, "?"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(c.name(c.code), c.expected) << "code " << c.code;
}

}  // namespace
