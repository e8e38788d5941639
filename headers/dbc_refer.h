// Referential integrity on the client, for a cursor's table as a child: the
// parent row of each reference must exist before an insert or an update
// that changes the referencing column, and the parent's reference counters
// follow every insert, delete and update of a child row. Parents are
// reached through foreign cursors, shared by the child cursors of one
// transaction on the same table and company. Failures are reported with the
// reference error texts, kept as the cursor's last reference error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DbcCursorPart;
struct DbcRefEntry;
struct DbcTableInfo;
struct DdColumn;
struct DdReference;
struct DdTable;

// The fields of a reference's 16-bit mode: key check in bits 0-1 (1
// always, 2 when the key is filled, 3 never), update mode in bits 2-4 and
// delete mode in bits 5-7 (1 restricted and counted, 2 cascade, 3 nullify,
// 4 restricted by query, 5 no action), and two flags.
inline constexpr uint16_t REF_OPTIONAL = 0x100;          // only with ACT_DOMAIN_CHECK
inline constexpr uint16_t REF_PHYSICAL_COMPANY = 0x1000;  // parent under the mapped company
inline int ref_key_check(uint16_t mode) { return mode & 3; }
inline int ref_update_mode(uint16_t mode) { return (mode >> 2) & 7; }
inline int ref_delete_mode(uint16_t mode) { return (mode >> 5) & 7; }
inline bool ref_optional(uint16_t mode) { return (mode & REF_OPTIONAL) != 0; }
// The mode for a delete (kind 1) or an update (kind 2).
inline int ref_mode_for(uint16_t mode, int kind) { return kind == 1 ? ref_delete_mode(mode) : ref_update_mode(mode); }

// The plain columns a column stands for (a composite's children, in
// order), zero-ended.
std::vector<DdColumn *> dbc_plain_columns(const DdColumn *column);
// Whether an entry of a part's child or parent list takes part in an
// action with flags: not the reference being cascaded through the part,
// not skipped, and not optional unless the action handles optional ones.
bool dbc_ref_entry_active(const DbcCursorPart *part, const DbcRefEntry &entry, int flags);

// Before row action (101 insert, 102 delete, 103 update) on the part:
// the existence of the parents of new_row. 0, or -1 with vdb_errno.
int vdb_reference_before(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row,
                         int action, int flags);
// After the action succeeded: the parents' counters. 0, or -1 with vdb_errno.
int vdb_reference_after(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int action,
                        int flags);

// Formats the detail and reports it: the message (the catalogue text filled
// with the detail for the reference errors that have one) becomes the
// part's last reference error, vdb_errno the number (E_VDB_LOCKED becomes
// E_VDB_REF_LOCKED; E_VDB_MEMORY when the text cannot be kept). Always -1.
int set_ref_error(DbcCursorPart *part, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The part's last reference error text, "" when there is none.
const char *vdb_get_ref_error(DbcCursorPart *part);

// Turns the reference handling of the part off.
void disable_all_references(DbcCursorPart *part);
// Turns reference handling off for the client (the dictionaries sent to
// drivers then carry no reference sections); returns 1.
int vdb_disable_references(DbcTableInfo *info);
// 1 when a child table of table with a cascade, nullify or query restriction
// for action (21 delete, 23 update) has no index starting with its
// referencing column, 0 when none, -1 for another action or a dictionary
// that cannot be loaded.
int vdb_reference_duration(const DdTable *table, int action);

// The parent side of a reference: the table a reference points at, or
// nullptr (loaded on first use).
DdTable *dbc_parent_table(const DdReference *reference);

// ---- Cascades and restriction queries (c_reffun) ------------------------------------------

struct DbcRefEntry;

// Operations of a cascade.
inline constexpr int CASCADE_CHECK = 1;   // is there a child row
inline constexpr int CASCADE_DELETE = 2;  // delete the child rows
inline constexpr int CASCADE_UPDATE = 3;  // give the child rows a new key (or empty values)

// Runs operation on the rows of child whose child_columns equal the values
// of key_columns in key_row (new_values: the new key bytes, one column
// after the other, for an update). Through the query processor, with the
// callbacks of the caller restored afterwards. 0, or -1 with vdb_errno
// (E_VDB_REF_EXISTS: a check found a child).
int refer_func(DbcCursorPart *child, const unsigned char *key_row, const std::vector<DdColumn *> &key_columns,
               const unsigned char *new_values, const std::vector<DdColumn *> &child_columns, int operation,
               int flags);
// One operation for the children of part's old_row through reference
// (entry: the parent-list entry; child: an open child part, or nullptr to
// open one for the entry's company). 0 done, 1 a check found a child
// (E_VDB_REF_EXISTS reported), -1 error (reported).
int cascade_operation(DbcCursorPart *part, const DdReference *reference, int operation, const unsigned char *old_row,
                      const unsigned char *new_row, const DbcRefEntry &entry, DbcCursorPart *child, int flags);
// After a parent row was deleted, or its key changed: the cascades and
// nullifications of its children. 0 or -1.
int delete_cascade(DbcCursorPart *part, const unsigned char *old_row, int flags);
int update_cascade(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int flags);
// Before a delete (102) or a key update (103) of a parent row: the
// restrictions checked by query (mode 4), unless the driver checks them
// (VDB_DRIVER_RUNTIME). 0, or -1 (E_VDB_REF_EXISTS when a child exists).
int ref_to_before(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int action,
                  int flags);
// Before a clear_table or drop_table (action) of a table with references:
// hands the work to a driver that holds every table concerned, or deletes
// the rows one by one through the client's own deletes (committing every
// 51 rows for a drop and for a clear with argument bit 0). 0 when the
// caller goes on with its own action, 1 when the action was done here, -1
// on failure (logged, the transaction aborted where it was committed).
int reference_for_table_oper(DbcCursorPart *part, int action, int *argument);

// ---- The reference check of one row (c_chkres) ----------------------------------------------

struct DbcCursor;
struct VdbChkRes;

// Whether the row named by the cursor's bound variables may be deleted
// (kind 1) or re-keyed (kind 2) for company compnr (-1: the cursor's
// default): 0 no reference holds it, 1 one does (text, size bytes, gets the
// table's delete or update reference text, at most 14 characters), -1 on
// failure (E_VDB_NO_COMPNR for a company above 999), 102 for a bad kind.
int vdb_get_refcount(DbcCursor *cursor, int kind, char *text, size_t size, int compnr);
// The steps of vdb_get_refcount. mode 1 checks every child table, mode 2
// (vdb_get_refcount's) the counters and the query-restricted ones.
VdbChkRes *vdbchkres_Construct();
int vdbchkres_Initialize(VdbChkRes *object, DbcCursor *cursor, int kind, int compnr, int mode);
int vdbchkres_Execute(VdbChkRes *object, char *text, size_t size);
void vdbchkres_Destruct(VdbChkRes *object);
