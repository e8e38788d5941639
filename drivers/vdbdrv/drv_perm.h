// Permissions of the database driver: an optional permission file in the
// product root, read once at start, whose entries are answered with each
// table's dictionary information and enforced when the client leaves the
// permission check of an action to the driver (flag 0x80000).
#pragma once

#include "drv_dd.h"

#include <cstdint>
#include <string>
#include <vector>

// The client sets this on an action it wants the driver to check.
constexpr int32_t DRV_CHECK_PERMISSION = 0x80000;


// One line of the permission file.
struct DrvPermission {
    std::string pattern;    // table name pattern (shell wildcards)
    int32_t company = -1;   // -1: every company
    int16_t level = 0;      // permission code
    int16_t mode = 0;       // entry code
    std::string column;     // empty: the whole table
    std::string condition;  // empty: unconditional
};

// Reads path; a missing file is no permissions (0). -1 when a line cannot
// be followed (its number in *bad_line); nothing is kept then.
int drv_perm_load(const std::string &path, std::vector<DrvPermission> &out, int *bad_line);

// The permission list of a DD_INFO_TABLE answer for table, without the
// result: marker -2, the groups, -3.
void drv_perm_answer(const std::vector<DrvPermission> &perms, const std::string &table, DrvOut &out);

// 0 when the permissions for the table and compnr allow an action of kind
// ('e' insert, 'f' delete, 'g' update, or a table action code 4-7) on row
// (a row image of the table; unused for table actions), or when none
// apply; else E_VDB_NO_PERMISSION. The first whole-table entry in the
// client's order that applies decides: its mode must lie above 7 for an
// insert, 3 for an update and 15 for a delete or a table action.
int drv_perm_check(const std::vector<DrvPermission> &perms, const DrvTable &table, int compnr, int kind,
                   const std::vector<uint8_t> *row);
