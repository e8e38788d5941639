// Referential integrity on the client, for a cursor's table as a child: the
// parent row of each reference must exist before an insert or an update
// that changes the referencing column, and the parent's reference counters
// follow every insert, delete and update of a child row. Parents are
// reached through foreign cursors, shared by the child cursors of one
// transaction on the same table and company. Failures are reported with the
// reference error texts, kept as the cursor's last reference error.
#pragma once

#include <cstdint>

struct DbcCursorPart;
struct DbcTableInfo;
struct DdReference;
struct DdTable;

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
