// Action codes of the client: the names that traces and messages print for
// row, table and transaction actions, and the flag bits that travel with an
// action to the driver and tell the client what an action does (returns a
// row, needs a current row, locks, changes a row, continues a scan).
#include "dbc.h"

#include "dbc_commu.h"

#include <cstdio>
#include <iterator>

namespace {

// Flags of the row actions, indexed by code - 1. The holes in the numbering
// (25..30, 44..50) are no actions and carry no flags.
constexpr int ROW_FLAGS[] = {
    /*  1 db_first            */ 0x900,
    /*  2 db_first(locked)    */ 0x7900,
    /*  3 db_last             */ 0x900,
    /*  4 db_last(locked)     */ 0x7900,
    /*  5 db_next             */ 0x100900,
    /*  6 db_next(locked)     */ 0x107900,
    /*  7 db_prev             */ 0x100900,
    /*  8 db_prev(locked)     */ 0x107900,
    /*  9 db_gt               */ 0xb00,
    /* 10 db_gt(locked)       */ 0x7b00,
    /* 11 db_ge               */ 0xb00,
    /* 12 db_ge(locked)       */ 0x7b00,
    /* 13 db_eq               */ 0xb00,
    /* 14 db_eq(locked)       */ 0x7b00,
    /* 15 db_curr             */ 0xd00,
    /* 16 db_curr(locked)     */ 0x7d00,
    /* 17 db_lt               */ 0xb00,
    /* 18 db_lt(locked)       */ 0x7b00,
    /* 19 db_le               */ 0xb00,
    /* 20 db_le(locked)       */ 0x7b00,
    /* 21 db_delete           */ 0x86400,
    /* 22 db_insert           */ 0x36200,
    /* 23 db_update           */ 0x57e00,
    /* 24 db_lock_ref         */ 0x6b00,
    /* 25..30                 */ 0, 0, 0, 0, 0, 0,
    /* 31 db_first(delayed)   */ 0x6900,
    /* 32 db_last(delayed)    */ 0x6900,
    /* 33 db_next(delayed)    */ 0x106900,
    /* 34 db_prev(delayed)    */ 0x106900,
    /* 35 db_gt(delayed)      */ 0x6b00,
    /* 36 db_ge(delayed)      */ 0x6b00,
    /* 37 db_eq(delayed)      */ 0x6b00,
    /* 38 db_curr(delayed)    */ 0x6500,
    /* 39 db_lt(delayed)      */ 0x6b00,
    /* 40 db_le(delayed)      */ 0x6b00,
    /* 41 db_delete(delayed)  */ 0x86400,
    /* 42 db_update(delayed)  */ 0x56e00,
    /* 43 db_check_row_changed*/ 0x6e00,
    /* 44..50                 */ 0, 0, 0, 0, 0, 0, 0,
    /* 51 db_first(51)        */ 0x7900,
    /* 52 db_last(51)         */ 0x7900,
    /* 53 db_next(51)         */ 0x107900,
    /* 54 db_prev(51)         */ 0x107900,
    /* 55 db_gt(51)           */ 0x7b00,
    /* 56 db_ge(51)           */ 0x7b00,
    /* 57 db_eq(51)           */ 0x7b00,
    /* 58 db_curr(51)         */ 0x7500,
    /* 59 db_lt(51)           */ 0x7b00,
    /* 60 db_le(51)           */ 0x7b00,
    /* 61 db_delete(51)       */ 0x86200,
    /* 62 db_insert(51)       */ 0x36200,
    /* 63 db_update(51)       */ 0x56200,
    /* 64 db_refcnt(51)       */ 0x46200,
};
static_assert(std::size(ROW_FLAGS) == 64);

// Indexed by code - 1; empty where the code has no name.
constexpr const char *ROW_NAMES[] = {
    "db_first", "db_first(locked)", "db_last", "db_last(locked)",
    "db_next", "db_next(locked)", "db_prev", "db_prev(locked)",
    "db_gt", "db_gt(locked)", "db_ge", "db_ge(locked)",
    "db_eq", "db_eq(locked)", "db_curr", "db_curr(locked)",
    "db_lt", "db_lt(locked)", "db_le", "db_le(locked)",
    "db_delete", "db_insert", "db_update", "db_lock_ref",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "db_first(delayed)", "db_last(delayed)", "db_next(delayed)", "db_prev(delayed)",
    "db_gt(delayed)", "db_ge(delayed)", "db_eq(delayed)", "db_curr(delayed)",
    "db_lt(delayed)", "db_le(delayed)", "db_delete(delayed)", "db_update(delayed)",
    "db_check_row_changed",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "db_first(51)", "db_last(51)", "db_next(51)", "db_prev(51)",
    "db_gt(51)", "db_ge(51)", "db_eq(51)", "db_curr(51)",
    "db_lt(51)", "db_le(51)", "db_delete(51)", "db_insert(51)",
    "db_update(51)", "db_refcnt(51)",
};
static_assert(std::size(ROW_NAMES) == 64);

// The kinds of buffered rows share the numbering with the row actions so
// that traces can name them, but they never go out as row actions.
constexpr int BUFFERED_FIRST = DB_INSERT_BFRD;
constexpr const char *BUFFERED_NAMES[] = {
    "insert(bfrd)", "delete(bfrd)", "update(bfrd)", "refcnt(bfrd)", "refresh(bfrd)",
};
static_assert(std::size(BUFFERED_NAMES) == DB_REFRESH_BFRD - DB_INSERT_BFRD + 1);

struct TableAction {
    const char *name;
    int flags;
};
constexpr TableAction TABLE_ACTIONS[] = {
    {"create_index", 0xc000}, {"drop_index", 0xc000}, {"change_order", 0},
    {"create_table", 0xc000}, {"clear_table", 0x6000}, {"drop_table", 0xc000},
    {"lock_table", 0x6000},   {"nr_rows", 0},          {"clr_ref_cnt", 0xe000},
    {"alter_table", 0},       {"start_import", 0x4000}, {"end_import", 0x4000},
    {"upd_statistics", 0},
};
static_assert(std::size(TABLE_ACTIONS) == TA_UPD_STATISTICS);

constexpr TableAction DB_ACTIONS[] = {
    {"commit_trans", 0},     {"set_readonly", 0x8000},   {"abort_trans", 0},
    {"prepare_commit", 0},   {"trans_not_active", 0x8000}, {"start_transaction", 0},
    {"audit_2ph_commit", 0}, {"audit_2ph_abort", 0},     {"db_flush", 0},
};
static_assert(std::size(DB_ACTIONS) == DB_FLUSH);

// The 6.1b drivers know the transaction actions up to start_transaction;
// the audit two-phase steps and db_flush came with 6.1c.
constexpr int LAST_DB_ACTION_61B = DB_START_TRANSACTION;

// A code that no table knows is a programming error of the caller: it is
// named on standard error and treated as an action without flags, so that
// nothing is done on its account.
void wrong_command(int line, int code)
{
    std::fprintf(stderr, "Wrong command in %s: %d command %d\n", __FILE_NAME__, line, code);
}

}  // namespace

int type_commu_row_action(int code)
{
    if (code >= 1 && code <= int(std::size(ROW_FLAGS)))
        return ROW_FLAGS[code - 1];
    // Buffered kinds are known codes but carry no action bits: they are
    // records inside a flush, not requests of their own.
    if (code >= DB_INSERT_BFRD && code <= DB_REFRESH_BFRD)
        return 0;
    wrong_command(__LINE__, code);
    return 0;
}

int type_commu_table_action(int code)
{
    if (code >= 1 && code <= int(std::size(TABLE_ACTIONS)))
        return TABLE_ACTIONS[code - 1].flags;
    wrong_command(__LINE__, code);
    return 0;
}

int type_commu_db_action(int code)
{
    int last = commu_psmode_61b != 0 ? LAST_DB_ACTION_61B : int(std::size(DB_ACTIONS));
    if (code >= 1 && code <= last)
        return DB_ACTIONS[code - 1].flags;
    wrong_command(__LINE__, code);
    return 0;
}

const char *vdb_row_action(int code)
{
    const char *name = nullptr;
    if (code >= 1 && code <= int(std::size(ROW_NAMES)))
        name = ROW_NAMES[code - 1];
    else if (code >= BUFFERED_FIRST && code <= DB_REFRESH_BFRD)
        name = BUFFERED_NAMES[code - BUFFERED_FIRST];
    return name != nullptr ? name : "?";
}

const char *vdb_table_action(int code)
{
    if (code >= 1 && code <= int(std::size(TABLE_ACTIONS)))
        return TABLE_ACTIONS[code - 1].name;
    return "?";
}

const char *vdb_db_action(int code)
{
    if (code >= 1 && code <= int(std::size(DB_ACTIONS)))
        return DB_ACTIONS[code - 1].name;
    return "?";
}
