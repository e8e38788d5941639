// Permissions of the current user on a table, as the drivers send them with
// the table's dictionary information: per company number, optionally per
// column, a mode, a level and an optional condition over the row. The
// client keeps them per table info, refuses row and table actions the
// user may not do before they reach a driver, and answers the mode of a
// column. Conditions are expressions of the expression language whose
// identifiers name the table's columns.
#pragma once

#include "yy_expr.h"

#include <cstdint>
#include <string>
#include <vector>

struct CommuPermission;
struct DbcCursor;
struct DbcCursorPart;
struct DbcTableInfo;
struct DdColumn;
struct DdTable;

// Modes an action needs: the applying entry's mode must lie above them.
inline constexpr int PERM_NEEDS_INSERT = 7;
inline constexpr int PERM_NEEDS_UPDATE = 3;
inline constexpr int PERM_NEEDS_DELETE = 15;  // also create, clear, drop and lock table
// The mode of a column without entries, and of a conditional one asked
// without a row.
inline constexpr int PERM_MODE_ALL = 30;
inline constexpr int PERM_MODE_CONDITIONAL = 32;

// A permission as the driver delivered it, kept with the dictionary table
// (DdTable::permissions) for the table infos made later.
struct VdbPermTemplate {
    VdbPermTemplate *next;
    DdColumn *column;   // none: the whole table
    int8_t mode;
    uint8_t level;
    char *condition;    // none: unconditional
    int32_t compnr;     // -1: every company
};

// A permission of one table info, with its condition compiled.
struct VdbPermEntry {
    VdbPermEntry *next;
    DdColumn *column;
    int8_t mode;
    uint8_t level;
    YyHandle condition;  // YY_HANDLE_NONE: unconditional
    char *text;          // the condition's text, for the dump
};

// One template in freeable client memory; nullptr with E_VDB_MEMORY.
VdbPermTemplate *vdb_construct_perm(int compnr, int level, int mode, DdColumn *column, const char *condition);
// Replaces the table's templates by the list of a DD_INFO_TABLE answer and
// rebuilds the permissions of every table info of the table. 0, or -1 with
// vdb_errno (E_VDB_MEMORY; E_VDB_ILLEGAL_STATE for a column the table lacks).
int vdb_permissions_received(const DdTable *table, const std::vector<CommuPermission> &list);

// Builds the info's list from its table's templates: those of its company
// or of every company. A table not in the local dictionary, or without
// templates, leaves the info as it is. 0, or -1 with E_VDB_MEMORY.
int dbc_set_permission(DbcTableInfo *info);
// Inserts one entry into *list in the order the checks walk: conditional
// entries first, each group by level and then mode ascending. The condition
// (may be null or empty) is compiled. 0, or -1 with E_VDB_MEMORY.
int define_vdb_permission(VdbPermEntry **list, int level, int mode, DdColumn *column, const char *condition);
// Frees an info's list and marks its permissions as not loaded.
void vdb_free_permissions(DbcTableInfo *info);

// Compiles a condition over columns: identifiers other than "and" and "or"
// cannot be taken for the language's own words. YY_HANDLE_NONE when memory
// runs out. The block is freed by yy_free_express.
YyHandle vdb_compile_condition(const char *text);
// The text the compiler sees: every identifier suffixed by "$_".
std::string vdb_condition_text(const char *text);

// kind: 'e' insert, 'f' delete, 'g' update (the row actions 101-103) or a
// table action code 4-7 (row is then unused). 0 allowed; 1 no permissions
// known for the part's table (the driver decides); -1 refused with
// E_VDB_NO_PERMISSION.
int vdb_action_allowed(DbcCursorPart *part, int kind, const unsigned char *row);
// The mode of column (none: the table) for company compnr (-1: the cursor's
// default) on row (may be null); loads the permissions from the driver when
// the part has none yet. -1 when the part or the dictionary exchange fails.
int vdb_permission(DbcCursor *cursor, int compnr, const DdColumn *column, const unsigned char *row);
// The decision of an ordered list on an action of kind (as above) for row
// of table: 0 allowed (also when no whole-table entry applies), -1 refused;
// vdb_errno is not touched. A driver that checks for the client uses it too.
int vdb_perm_decide(const VdbPermEntry *list, const DdTable *table, int kind, const unsigned char *row);
// Non-zero when the entry's condition holds for row (of the part's table).
int row_matches_condition(DbcCursorPart *part, const VdbPermEntry *entry, const unsigned char *row);
int vdb_condition_holds(const DdTable *table, const VdbPermEntry *entry, const unsigned char *row);
// Resolves an identifier of a condition to the column of the current table
// in the current row (installed only while a condition is evaluated).
void vdb_c_yy_getid(YyValue *result, const YyValue *identifier);
// The info's list on standard error.
void dump_vdb_permission(const DbcTableInfo *info);
int srch_permission();
