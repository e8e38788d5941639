// Row actions of the database client: one read, insert, delete or update of
// a row through a cursor. The bound variables become the row image, the
// current-row and lock state of the cursor is checked and kept, reads by
// primary key go straight to the driver while every positioned read goes to
// the table scans, and changes are handed to the buffered updates as
// records for the drivers. Before each change the client also decides what
// the driver can do by itself (reference counters, run-time restriction
// checks, cascades) and, for audited tables, whether the transaction is
// replayed. The child and parent reference lists of a cursor are built
// here, and so is the table (DbcActionHooks) through which the row actions
// reach the domain checks, the permissions and the reference work, with its
// defaults.
//
// Besides them, the table, database and transaction actions: the table
// actions of a cursor (create, clear, drop, lock, change of the reading
// order and the others), the transaction actions of a session id with the commit
// protocol across the transaction's sessions (in 6.1c mode audit drivers
// first, then the ordinary drivers, then the audit drivers' second phase),
// the bookkeeping of the tables updated in a transaction, flushing the
// buffered updates, session and system messages to the drivers, and the
// global transaction id (gati).
//
// A flush that fails outside a commit has already dropped records the
// drivers never applied, so the transaction remembers it and its next
// commit becomes an abort reporting E_VDB_TRANS_ABORTED.
#include "dbc.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_log.h"
#include "al_rand.h"
#include "dbc_commu.h"
#include "dbc_dd_chk.h"
#include "dbc_perm.h"
#include "dbc_print.h"
#include "dbc_refer.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "rds.h"
#include "vdb_errno.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

unsigned ptr_tag(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

DdTable *table_of(const DbcCursorPart *part) { return part->tis->info->table; }

DbcTransaction *trans_of(const DbcCursorPart *part) { return part->tis->session->transaction; }

DbcScanState *scan_of(const DbcCursorPart *part) { return dbc_scan_state(part->shared->scan); }

// ---- Reference modes ----------------------------------------------------------------

// type 1 (delete) or 2 (update), and the kinds 102 and 103 of buffered rows.
int mode_for(uint16_t mode, int type) { return type == 1 || type == 102 ? ref_delete_mode(mode) : ref_update_mode(mode); }

bool refs_disabled(const DbcCursorPart *part)
{
    return part->shared->cascading == DBC_REFS_DISABLED || (part->flags & DBC_CURSOR_NO_REFERENCES);
}

// The first 8 characters of a "table.field" name.
void table_name_of(const char *full, char out[DD_TABLE_NAME_LEN + 1])
{
    size_t n = 0;
    while (n < size_t(DD_TABLE_NAME_LEN) && full[n] != '\0' && full[n] != '.')
        ++n;
    std::memcpy(out, full, n);
    out[n] = '\0';
}

void *zalloc(size_t size) { return mal_allocater(long(size), MAL_FREEABLE | MAL_ZERO); }

void refs_memory_failure()
{
    log_mesg(__FILE_NAME__, __LINE__, "References", 0, "Not enough memory for references");
    vdb_errno = E_VDB_MEMORY;
}

// A reference that the dictionary does not hold, reported with its column.
int ref_undefined(DbcCursorPart *part, const char *column)
{
    return set_ref_error(part, E_VDB_REF_UNDEFINED, "%s", column);
}

void free_ref_lists(DbcSharedInfo *shared)
{
    mal_free(shared->children);
    mal_free(shared->parents);
    shared->children = nullptr;
    shared->parents = nullptr;
    shared->child_count = 0;
    shared->parent_count = 0;
    shared->ref_init = 0;
}

// ---- Defaults of the domain, permission and reference work ------------------------------

constexpr DbcActionHooks DEFAULT_HOOKS = {
    vdb_dd_check,       vdb_action_allowed, vdb_reference_before, vdb_reference_after,
    reference_for_table_oper, vdb_permissions_received,
};

DbcActionHooks installed = DEFAULT_HOOKS;

// ---- Row image and bound variables ------------------------------------------------------

DbcBindDesc desc_of(const DbcMappedBind &m)
{
    DbcBindDesc d{};
    d.variable = m.variable;
    d.elem_len = m.length;
    d.offset = m.offset;
    d.row_type = m.column_type;
    d.var_type = m.bind_type;
    d.count = m.depth;
    d.decimals = m.diga;
    d.round_mode = m.rn_value;
    return d;
}

} // namespace

void dbc_binds_to_row(const DbcSharedInfo *shared, unsigned char *row)
{
    for (int i = 0; i < shared->bind_count; ++i) {
        const DbcMappedBind &m = shared->mapped[i];
        DbcBindDesc d = desc_of(m);
        system_to_independent(m.variable, row + m.offset, m.bind_type, m.column_type, &d);
    }
}

namespace {

void binds_to_row(const DbcSharedInfo *shared, unsigned char *row) { dbc_binds_to_row(shared, row); }

void row_to_binds(const DbcSharedInfo *shared, const unsigned char *row)
{
    for (int i = 0; i < shared->bind_count; ++i) {
        const DbcMappedBind &m = shared->mapped[i];
        DbcBindDesc d = desc_of(m);
        independent_to_system(row + m.offset, m.variable, m.column_type, m.bind_type, &d);
    }
}

// The company number goes into the variable bound to "_compnr".
void company_to_bind(const DbcCursor *cursor, int compnr)
{
    const DbcMappedBind *m = cursor->compnr_bind;
    if (m == nullptr)
        return;
    unsigned char value[2];
    be_put16(value, uint16_t(compnr));
    DbcBindDesc d = desc_of(*m);
    d.count = 1;
    independent_to_system(value, m->variable, DDT_SHORT, m->bind_type, &d);
}

// ---- Scan state after an action --------------------------------------------------------

void update_scan_state(DbcScanState *st, int code, int result, int error)
{
    constexpr uint16_t POSITION = SCAN_CURRENT | SCAN_POSITIONED;
    auto fail_clears = [&](bool keep_on_lock) {
        if (error == E_VDB_NO_PERMISSION)
            st->flags |= POSITION;
        else if (!(keep_on_lock && error == E_VDB_LOCKED))
            st->flags &= uint16_t(~POSITION);
    };
    switch (code) {
    case 22:
    case 62:
        return;
    case 5: case 6: case 7: case 8: case 15: case 16: case 33: case 34: case 38: case 53: case 54: case 58:
        if (result == 0)
            st->flags |= POSITION;
        else
            fail_clears(true);
        return;
    case 21: case 41: case 61:
        if (result == 0)
            st->flags &= uint16_t(~SCAN_CURRENT);
        return;
    case 23: case 42: case 63: case 64:
        if (result == 0)
            st->flags |= POSITION;
        return;
    default:
        if ((code >= 24 && code <= 30) || (code >= 43 && code <= 50) || code > 64)
            return;
        if (result == 0)
            st->flags |= POSITION;
        else
            fail_clears(false);
        return;
    }
}

// ---- Sending records ----------------------------------------------------------------------

int send_record(DbcCursorPart *part, int operation, int flags, unsigned char *row, int flush)
{
    DbcRowRecord record{operation, flags, row};
    return vdb_do_exec_row(part, &record, flags, flush);
}

// A buffered send whose failure is the given detail error counts as done.
bool tolerated_detail(DbcCursorPart *part, int detail)
{
    if (vdb_errno != E_VDB_BUFFERED || trans_of(part)->detail.error != detail)
        return false;
    vdb_errno = 0;
    return true;
}

// The permission answer of the permission layer turned into the flags.
int apply_permission(DbcCursorPart *part, int kind, const unsigned char *row, int *flags)
{
    int allowed = installed.action_allowed(part, kind, row);
    const DbcSharedInfo *shared = part->shared;
    if (allowed == 1 || (allowed == 0 && !commu_psmode_61b && shared->compnr != shared->mapped_compnr)) {
        *flags |= VDB_DRIVER_CHECK;
        return 0;
    }
    if (allowed == 0)
        return 0;
    if (allowed == -1)
        return -1;
    log_mesg(__FILE_NAME__, __LINE__, "Illegal action", 0, "Illegal action specified");
    vdb_errno = E_VDB_ILLEGAL_STATE;
    return -1;
}

void refcnt_bit(DbcCursorPart *part, int *flags)
{
    if (part->shared->audit == nullptr && server_updates_refcnt(part) != 0)
        *flags |= VDB_DRIVER_REFCNT;
    else
        *flags &= ~VDB_DRIVER_REFCNT;
}

// The locked copy of the row a delete or an update works on.
unsigned char *locked_copy(DbcCursorPart *part, const unsigned char *row)
{
    int32_t id = get_dlock_from_row(table_of(part), row);
    if (id < 0) {
        log_mesg(__FILE_NAME__, __LINE__, "Delayed lock", 0, "get dlock_id failed (id = %d, cursor = %x)", id,
                 ptr_tag(part));
        vdb_errno = E_VDB_DLOCK;
        return nullptr;
    }
    unsigned char *copy = get_dlock_row(part, id);
    if (copy == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Delayed lock", 0, "get dlock failed (id = %d, cursor = %x)", id,
                 ptr_tag(part));
        vdb_errno = E_VDB_DLOCK;
    }
    return copy;
}

// The locked copy of the row, when the permission layer allows the change
// of the given kind ('f' delete, 'g' update) on it.
unsigned char *allowed_locked_copy(DbcCursorPart *part, const unsigned char *row, int kind, int *flags)
{
    unsigned char *locked = locked_copy(part, row);
    if (locked == nullptr || apply_permission(part, kind, locked, flags) < 0)
        return nullptr;
    return locked;
}

// What the driver does itself for a delete or an update: the reference
// counters, and the run-time restriction checks when no audit driver must
// see them done by the client.
void driver_bits(DbcCursorPart *part, int kind, int *flags)
{
    refcnt_bit(part, flags);
    if (part->shared->audit == nullptr && server_checks_runtime(part, kind) != 0)
        *flags |= VDB_DRIVER_RUNTIME;
}

// 1 when the driver cascades the change (type 1 delete, 2 update) itself,
// 0 when it goes as a plain record, -1 on failure. An audited table's
// changes always go as plain records.
int cascade_in_driver(DbcCursorPart *part, int type)
{
    return part->shared->audit == nullptr ? cascade_childs_in_server(nullptr, part, type) : 0;
}

// Hands a change on as its records: the before-image first when there is
// one (an update), then the record itself. tolerate holds the bits of the
// refusals the caller takes when restricted references make the driver
// check the row: the records then go out at once without those bits, and a
// refusal with the detail error counts as done, setting *tolerated.
int send_change(DbcCursorPart *part, unsigned char *before, int operation, int flags, unsigned char *row,
                int buffered, int tolerate, int detail, bool *tolerated)
{
    int flush = tolerate != 0 ? 0 : !buffered;
    if ((before == nullptr || send_record(part, 3, 0, before, 0) == 0) &&
        send_record(part, operation, flags & ~tolerate, row, flush) == 0)
        return 0;
    if (tolerate == 0 || !tolerated_detail(part, detail))
        return -1;
    *tolerated = true;
    return 0;
}

// After a change was handed on: the table counts as updated in the
// transaction, the table scans learn of the row, and the reference logic
// does its after-work, unless the driver's refusal was taken.
int after_change(DbcCursorPart *part, unsigned char *row, int action, int kind, const unsigned char *old_row,
                 const unsigned char *new_row, int flags, bool tolerated)
{
    if (dbc_on_table_update(part->tis, 0) < 0)
        return -1;
    ssts_call(SSTS_WRITTEN, row, action, part);
    if (!tolerated && installed.reference_after(part, old_row, new_row, kind, flags & ~VDB_REFERENCE_AFTER_CLEARED) < 0)
        return -1;
    return 0;
}

int do_complex_delete(DbcCursorPart *part, DbcRowRecord *record, int flags)
{
    return send_record(part, 6, flags, record->row, 1);
}

// The after-image leaves with its before-image in one exchange: the driver
// pairs them only within one list.
int do_complex_update(DbcCursorPart *part, DbcRowRecord *before, DbcRowRecord *record, int flags)
{
    if (send_record(part, 3, 0, before->row, 0) < 0)
        return -1;
    return send_record(part, 7, flags, record->row, 1);
}

// A refresh record from the first row buffered for the part's table, or
// from the given row when nothing is buffered.
int send_refresh(DbcCursorPart *part, unsigned char *row)
{
    DdTable *table = table_of(part);
    std::vector<unsigned char> image(row, row + table->row_length);
    Rds *set = part->shared->dub != nullptr ? part->shared->dub->update_set : nullptr;
    if (set != nullptr && set->tot_entry > 0) {
        RdsColMap *map = nullptr;
        int count = 0;
        Rds *layout = rds_open_update_actions(table, &map, &count);
        if (layout == nullptr) {
            vdb_errno = E_VDB_MEMORY;
            return -1;
        }
        std::vector<unsigned char> entry(size_t(set->row_len));
        int got = rds_start_get_seq(set) < 0 ? -1 : rds_get_seq(set, entry.data());
        if (got == 0)
            for (int i = 0; i < count; ++i)
                std::memcpy(image.data() + map[i].column->offset,
                            entry.data() + layout->cols[map[i].rds_col - 1].offset, map[i].column->length);
        rds_close(layout);
        if (got < 0) {
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
    }
    return send_record(part, 8, 0, image.data(), 1);
}

// Flag bits of a row action code; none for the kinds of buffered rows,
// which are not actions of their own.
int row_bits(int action)
{
    return action >= 1 && action <= 64 ? type_commu_row_action(action) : 0;
}

} // namespace

// ---- Hooks ---------------------------------------------------------------------------------

void dbc_set_action_hooks(const DbcActionHooks &hooks)
{
    installed.dd_check = hooks.dd_check ? hooks.dd_check : DEFAULT_HOOKS.dd_check;
    installed.action_allowed = hooks.action_allowed ? hooks.action_allowed : DEFAULT_HOOKS.action_allowed;
    installed.reference_before = hooks.reference_before ? hooks.reference_before : DEFAULT_HOOKS.reference_before;
    installed.reference_after = hooks.reference_after ? hooks.reference_after : DEFAULT_HOOKS.reference_after;
    installed.table_oper = hooks.table_oper ? hooks.table_oper : DEFAULT_HOOKS.table_oper;
    installed.permissions_received =
        hooks.permissions_received ? hooks.permissions_received : DEFAULT_HOOKS.permissions_received;
}

const DbcActionHooks &dbc_action_hooks() { return installed; }

// ---- Delayed-lock id in the row ---------------------------------------------------------------

int32_t get_dlock_from_row(const DdTable *table, const unsigned char *row)
{
    const DdColumn *column = ddcolumn_by_ddtable(table, "_dlock");
    if (column == nullptr || row == nullptr)
        return 0;
    const unsigned char *p = row + column->offset;
    return be_get_s32(p);
}

void put_dlock_in_row(const DdTable *table, unsigned char *row, int32_t id)
{
    const DdColumn *column = ddcolumn_by_ddtable(table, "_dlock");
    if (column == nullptr || row == nullptr)
        return;
    unsigned char *p = row + column->offset;
    be_put32(p, uint32_t(id));
}

int add_lock_command(int action)
{
    switch (action) {
    case 1: return 31;
    case 3: return 32;
    case 5: return 33;
    case 7: return 34;
    case 9: return 35;
    case 11: return 36;
    case 13: return 37;
    case 15: return 38;
    case 17: return 39;
    case 19: return 40;
    default: return action;
    }
}

// ---- Row actions ---------------------------------------------------------------------------------

int vdb_exec_row(DbcCursor *cursor, int action, int flags, int compnr)
{
    if (vdb_start() < 0)
        return -1;
    if (!dbc_cursor_known(cursor)) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    compnr = dbc_resolve_compnr(compnr, cursor->default_compnr, vdb_row_action(action), cursor->table->name);
    if (compnr < 0)
        return -1;
    DbcCursorPart *part = nullptr;
    if (vdb_get_internal_cursor(&part, cursor, compnr) < 0)
        return -1;
    DbcTransaction *trans = cursor->transaction;
    trans->detail.error = 0;
    int result = vdb_exec_row_internal(part, action, flags);
    if (result < 0) {
        // The failing buffered row tells what went wrong; the detail error
        // number then says that it came from the buffer.
        if (vdb_errno == E_VDB_BUFFERED) {
            vdb_errno = trans->detail.error;
            trans->detail.error = E_VDB_BUFFERED;
        }
        if (vdb_errno == E_VDB_NOREC && (row_bits(action) & ACT_NEEDS_CURRENT))
            vdb_errno = E_VDB_NOCURR;
    }
    company_to_bind(cursor, compnr);
    return result;
}

int vdb_exec_row_internal(DbcCursorPart *part, int action, int flags)
{
    if (vdb_start() < 0 || vdb_cursor_check(part) < 0)
        return -1;
    DbcSharedInfo *shared = part->shared;
    DbcScanState *st = scan_of(part);
    DdTable *table = table_of(part);
    int bits = row_bits(action);
    if (((bits & ACT_NEEDS_CURRENT) && !(st->flags & SCAN_CURRENT)) ||
        ((bits & ACT_CONTINUES_SCAN) && !(st->flags & SCAN_POSITIONED))) {
        vdb_errno = E_VDB_NOCURR;
        return -1;
    }
    unsigned char *row = shared->row;
    binds_to_row(shared, row);

    bool delayed_mode = (part->tis->flags & DBC_TIS_LOCKED) != 0;
    if ((bits & (ACT_UPDATE | ACT_DELETE)) && action <= 30 && !(st->flags & SCAN_LOCKED)) {
        if (!delayed_mode) {
            vdb_errno = E_VDB_NOT_LOCKED;
            if (VDB_DEBUG & VDB_DEBUG_MESSAGE)
                std::fprintf(stderr, "<-> EXE_ROW_CNTR on cursor %x (%s%03d) action %s - error %d\n", ptr_tag(part),
                             table->name, shared->compnr, vdb_row_action(action), vdb_errno);
            return -1;
        }
        // The current row is locked now, in a buffer of its own so that the
        // new values of an update stay where they are.
        std::vector<unsigned char> again(row, row + table->row_length + 2);
        if (vdb_exec_row_1(part, again.data(), DB_CURR_DELAYED, flags) < 0)
            return -1;
    }
    if ((bits & ACT_RETURNS_ROW) && !(bits & ACT_PHYSICAL_LOCK) && action <= 30 && delayed_mode)
        action = add_lock_command(action);

    mal_free(shared->extra);
    shared->extra = nullptr;
    int result = vdb_exec_row_1(part, row, action, flags);
    int error = result < 0 ? vdb_errno : 0;
    if (result < 0 && (((flags & VDB_TOLERATE_DUPL) && error == E_VDB_DUPL) ||
                       ((flags & VDB_TOLERATE_NOREC) && error == E_VDB_NOREC) ||
                       ((flags & VDB_TOLERATE_ROW_CHANGED) && error == E_VDB_ROW_CHANGED))) {
        result = 0;
        vdb_errno = 0;
    }
    int done_bits = row_bits(action);
    if (result == 0 && (done_bits & ACT_RETURNS_ROW))
        row_to_binds(shared, row);

    update_scan_state(st, action, error == 0 ? 0 : -1, error);
    if (error == 0) {
        if (done_bits & ACT_PHYSICAL_LOCK)
            st->flags |= SCAN_LOCKED;
        else if (action != DB_INSERT && action != DB_CHECK_ROW_CHANGED)
            st->flags &= uint16_t(~SCAN_LOCKED);
    }
    return result;
}

int vdb_exec_row_1(DbcCursorPart *part, unsigned char *row, int action, int flags)
{
    if (vdb_cursor_check(part) < 0)
        return -1;
    DbcSharedInfo *shared = part->shared;
    DdTable *table = table_of(part);
    if (shared->dub == nullptr && vdb_attach_cursor(part) < 0)
        return -1;
    int bits = row_bits(action);
    if ((bits & ACT_DOMAIN_CHECK) && installed.dd_check(table, row) != 1) {
        vdb_errno = E_VDB_NOT_IN_RANGE;
        return -1;
    }
    if (!commu_psmode_61b && (bits & ACT_CHANGES) && set_table_replay(part) < 0)
        return -1;

    int32_t dlock = scan_of(part)->dlock_id;
    int result;
    switch (action) {
    case DB_DELETE:
    case DB_DELETE_DELAYED:
        put_dlock_in_row(table, row, dlock);
        result = do_delete(part, row, flags | VDB_APPL_ACTION, 1);
        break;
    case DB_INSERT:
        result = do_insert(part, row, flags | VDB_APPL_ACTION, 1);
        break;
    case DB_UPDATE:
    case DB_UPDATE_DELAYED:
        put_dlock_in_row(table, row, dlock);
        result = do_update(part, row, flags | VDB_APPL_ACTION, 1);
        break;
    case DB_CHECK_ROW_CHANGED:
        put_dlock_in_row(table, row, dlock);
        result = do_update(part, row, VDB_CHECK_ROW_CHANGED | VDB_APPL_ACTION, 1);
        break;
    case DB_DELETE_INT:
        result = do_delete(part, row, flags, 0);
        break;
    case DB_INSERT_INT:
        result = do_insert(part, row, flags, 0);
        break;
    case DB_UPDATE_INT:
        result = do_update(part, row, flags, 0);
        break;
    case DB_REFCNT_INT:
        result = do_refcount(part, row, flags);
        break;
    case DB_REFRESH_BFRD:
        result = send_refresh(part, row);
        break;
    default:
        if (installed.reference_before(part, nullptr, row, action, flags) < 0)
            return -1;
        if (shared->key_number == 1 && (action == DB_EQ || action == DB_EQ_LOCKED || action == DB_EQ_DELAYED)) {
            result = vdb_exec_read_eq(part, action == DB_EQ_LOCKED ? 1 : action == DB_EQ_DELAYED ? 2 : 0, row);
            if (result == 0 && action != DB_EQ) {
                int id = put_dlock_row(part, row);
                if (id < 0) {
                    result = -1;
                } else {
                    put_dlock_in_row(table, row, id);
                    scan_of(part)->dlock_id = id;
                }
            }
            if (result == 0)
                vdb_set_ssts_curr_info(part, row);
        } else {
            result = ssts_call(SSTS_READ, row, action, part) == 0 ? 0 : -1;
        }
        break;
    }
    part->tis->session->flags |= DBC_SESSION_ACTIONS;
    return result;
}

int do_insert(DbcCursorPart *part, unsigned char *row, int flags, int buffered)
{
    DdTable *table = table_of(part);
    refcnt_bit(part, &flags);
    if (apply_permission(part, 'e', row, &flags) < 0)
        return -1;
    flags &= ~VDB_INSERT_CLEARED;
    std::vector<unsigned char> copy(row, row + table->row_length);
    if (installed.reference_before(part, nullptr, copy.data(), DB_INSERT_BFRD, flags) < 0)
        return -1;
    bool tolerated = false;
    // The driver sees the duplicate; counters are then left alone.
    bool driver_checks =
        (flags & VDB_TOLERATE_DUPL) && !(flags & VDB_DRIVER_REFCNT) && restricted_references_exists(part, flags);
    if (send_change(part, nullptr, 1, flags, copy.data(), buffered, driver_checks ? VDB_TOLERATE_DUPL : 0, E_VDB_DUPL,
                    &tolerated) < 0)
        return -1;
    return after_change(part, row, DB_INSERT, DB_INSERT_BFRD, nullptr, copy.data(), flags, tolerated);
}

int do_delete(DbcCursorPart *part, unsigned char *row, int flags, int buffered)
{
    DdTable *table = table_of(part);
    driver_bits(part, DB_DELETE_BFRD, &flags);
    unsigned char *locked = allowed_locked_copy(part, row, 'f', &flags);
    if (locked == nullptr)
        return -1;
    flags &= ~VDB_DELETE_UPDATE_CLEARED;
    std::vector<unsigned char> copy(locked, locked + table->row_length);
    if (installed.reference_before(part, copy.data(), nullptr, DB_DELETE_BFRD, flags) < 0)
        return -1;
    DbcRowRecord record{2, flags, copy.data()};
    bool tolerated = false;
    int cascade = cascade_in_driver(part, 1);
    if (cascade < 0)
        return -1;
    if (cascade == 1) {
        if (do_complex_delete(part, &record, flags) < 0)
            return -1;
    } else {
        bool driver_checks =
            (flags & VDB_TOLERATE_NOREC) && !(flags & VDB_DRIVER_REFCNT) && restricted_references_exists(part, flags);
        if (send_change(part, nullptr, 2, flags, copy.data(), buffered, driver_checks ? VDB_TOLERATE_NOREC : 0,
                        E_VDB_NOREC, &tolerated) < 0)
            return -1;
    }
    return after_change(part, row, DB_DELETE, DB_DELETE_BFRD, copy.data(), row, flags, tolerated);
}

int do_update(DbcCursorPart *part, unsigned char *row, int flags, int buffered)
{
    DdTable *table = table_of(part);
    DbcSharedInfo *shared = part->shared;
    unsigned char *locked = allowed_locked_copy(part, row, 'g', &flags);
    if (locked == nullptr)
        return -1;
    bool check_only = (flags & VDB_CHECK_ROW_CHANGED) != 0;
    if (!check_only) {
        // The stored columns decide: the "_dlock" and "_compnr" bytes behind
        // them differ between a read row and its locked copy.
        if (std::memcmp(row, locked, table->extra_offset) == 0) {
            if (VDB_DEBUG & VDB_DEBUG_MESSAGE)
                std::fprintf(stderr, "<-> EXE_ROW_CNTR on cursor %x (%s%03d) - row not modified\n", ptr_tag(part),
                             table->name, shared->compnr);
            return 0;
        }
        if (apply_permission(part, 'g', row, &flags) < 0)
            return -1;
        driver_bits(part, DB_UPDATE_BFRD, &flags);
        if (installed.reference_before(part, locked, row, DB_UPDATE_BFRD, flags) < 0)
            return -1;
    }
    // Like every buffered change, the record does not carry the bits that
    // would flush it at once only because an application asked for it.
    flags &= ~VDB_DELETE_UPDATE_CLEARED;
    std::vector<unsigned char> old_row(locked, locked + table->row_length);
    std::vector<unsigned char> new_row(row, row + table->row_length);
    DbcRowRecord before{3, 0, old_row.data()};
    DbcRowRecord after{4, flags, new_row.data()};
    bool tolerated = false;
    int cascade = cascade_in_driver(part, 2);
    if (cascade < 0)
        return -1;
    if (cascade == 1) {
        if (do_complex_update(part, &before, &after, flags) < 0)
            return -1;
    } else {
        bool driver_checks = ((flags & (VDB_TOLERATE_NOREC | VDB_TOLERATE_ROW_CHANGED)) &&
                              restricted_references_changed(part, old_row.data(), new_row.data(), flags)) ||
                             ((flags & VDB_TOLERATE_DUPL) && restricted_references_exists(part, flags));
        int tolerate = driver_checks ? VDB_TOLERATE_NOREC | VDB_TOLERATE_ROW_CHANGED | VDB_TOLERATE_DUPL : 0;
        if (send_change(part, old_row.data(), 4, flags, new_row.data(), buffered, tolerate, E_VDB_NOREC,
                        &tolerated) < 0)
            return -1;
    }
    if (after_change(part, row, DB_UPDATE, DB_UPDATE_BFRD, old_row.data(), new_row.data(), flags, tolerated) < 0)
        return -1;
    if (!check_only) {
        auto trace = [&](const char *when) {
            if (VDB_DEBUG & VDB_DEBUG_DLOCK) {
                std::fprintf(stderr, "Dlock %s copy on table %s%03d\n", when, table->name, shared->compnr);
                print_row_from_table(table, locked, "Row:");
            }
        };
        trace("before");
        std::memcpy(locked, row, table->row_length);
        trace("after");
    }
    return 0;
}

int do_refcount(DbcCursorPart *part, const unsigned char *row, int flags)
{
    DdTable *table = table_of(part);
    DbcDubInfo *dub = part->shared->dub;
    const DdIndex *key = key_desc(table, 1);
    if (dub == nullptr || key == nullptr || table->refcnt_d == nullptr || table->refcnt_u == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Key description", 0, "Get key description failed");
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    if (dub->refcount_set == nullptr && (dub->refcount_set = rds_open_refcount_actions(table)) == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    Rds *set = dub->refcount_set;
    std::vector<unsigned char> entry(size_t(set->row_len) + DD_MAX_KEY, 0);
    unsigned char *end = vdb_extract_key(entry.data(), row, key);
    std::memcpy(end, row + table->refcnt_d->offset, 4);
    std::memcpy(end + 4, row + table->refcnt_u->offset, 4);
    // Bits 0-2 fold the delete counter, bits 3-5 the update counter: add,
    // subtract, or both (set).
    int mode = 0;
    bool increment = (flags & VDB_REFCNT_INCREMENT) != 0;
    bool decrement = (flags & VDB_REFCNT_DECREMENT) != 0;
    if (flags & VDB_REFCNT_D)
        mode |= (increment ? 1 : 0) | (decrement ? 2 : 0);
    if (flags & VDB_REFCNT_U)
        mode |= (increment ? 8 : 0) | (decrement ? 16 : 0);
    for (int i = 0; i < set->nr_cols; ++i)
        set->cols[i].state = RDS_ST_VALUE;
    if (rds_put_group(set, entry.data(), mode) < 0) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    // A failed flush marks the transaction for abort itself.
    if ((flags & ACT_FLUSH_NOW) && flush_updates(part->tis->session) < 0)
        return -1;
    return 0;
}

int vdb_exec_read_eq(DbcCursorPart *part, int locked, unsigned char *row)
{
    DbcSession *session = part->tis->session;
    if (flush_updates(session) < 0)
        return -1;
    DdTable *table = table_of(part);
    const DdIndex *key = key_desc(table, 1);
    if (key == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Key description", 0, "Get key description failed");
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    // Room for the key going out and the found row coming back.
    std::vector<unsigned char> buffer(size_t(table->row_length) + DD_MAX_KEY, 0);
    int key_len = int(vdb_extract_key(buffer.data(), row, key) - buffer.data());
    // 1: a physical lock in the driver; 2: a delayed lock, kept by the client.
    int code = locked == 1 ? DB_EQ_LOCKED : locked == 2 ? DB_EQ_DELAYED : DB_EQ;
    if (vdb_do_exec_read_eq(part, code | type_commu_row_action(code), buffer.data(), key_len, key->columns,
                            part->shared->compnr) < 0)
        return -1;
    if (commu.row_answer_len > 0)
        std::memcpy(row, buffer.data(), table->row_length);
    return 0;
}

// ---- Reference lists ------------------------------------------------------------------------------

int dbc_build_child_list(DbcCursorPart *part)
{
    DbcSharedInfo *shared = part->shared;
    if (shared->ref_init & DBC_REF_CHILDREN_BUILT)
        return 0;
    const DdTable *table = table_of(part);
    int count = table->reference_count;
    DbcRefEntry *entries = nullptr;
    if (count > 0 && (entries = static_cast<DbcRefEntry *>(zalloc(sizeof(DbcRefEntry) * size_t(count)))) == nullptr) {
        refs_memory_failure();
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const DdReference *ref = ddfrom_ref(table->references[i].column_name);
        if (ref == nullptr) {
            mal_free(entries);
            return ref_undefined(part, table->references[i].column_name);
        }
        entries[i].reference = ref;
        entries[i].compnr = (ref->mode & REF_PHYSICAL_COMPANY) ? shared->mapped_compnr : shared->compnr;
    }
    shared->children = entries;
    shared->child_count = count;
    shared->ref_init |= DBC_REF_CHILDREN_BUILT;
    return 0;
}

int dbc_build_parent_list(DbcCursorPart *part)
{
    DbcSharedInfo *shared = part->shared;
    if (shared->ref_init & DBC_REF_PARENTS_BUILT)
        return 0;
    const DdTable *table = table_of(part);
    std::vector<DbcRefEntry> entries;
    static const CompnrMapAllocators allocators = {[](long size) { return zalloc(size_t(size)); },
                                                   [](void *block) { mal_free(block); }};
    for (int k = 0; k < table->referenced_by_count; ++k) {
        const char *name = table->referenced_by[k].column_name;
        const DdReference *ref = table->ref_slots != nullptr ? table->ref_slots[k] : nullptr;
        char child[DD_TABLE_NAME_LEN + 1];
        table_name_of(name, child);
        if (ref == nullptr && ddtable(child) != nullptr)
            ref = ddfrom_ref(name);
        if (ref == nullptr)
            return ref_undefined(part, name);
        // The child's company numbers whose rows point at this cursor's
        // rows: the requested one, and every logical number of the child's
        // mapping; one entry per physical company of the child.
        std::vector<int> candidates{shared->compnr};
        CompnrMapEntry *list = nullptr;
        if (get_mapping_list(child, &list, &allocators) < 0) {
            refs_memory_failure();
            return -1;
        }
        for (const CompnrMapEntry *e = list; e != nullptr; e = e->next)
            for (int i = 0; i < e->count; ++i)
                candidates.push_back(e->logical[i]);
        free_mapping_list(list, &allocators);
        std::vector<int> physicals;
        for (int c : candidates) {
            int physical = map_compnr(child, c);
            int parent = (ref->mode & REF_PHYSICAL_COMPANY) ? physical : c;
            if (map_compnr(table->name, parent) != shared->mapped_compnr)
                continue;
            bool seen = false;
            for (int p : physicals)
                seen = seen || p == physical;
            if (seen)
                continue;
            physicals.push_back(physical);
            entries.push_back(DbcRefEntry{nullptr, ref, int16_t(c), 0});
        }
    }
    DbcRefEntry *array = nullptr;
    if (!entries.empty()) {
        array = static_cast<DbcRefEntry *>(zalloc(sizeof(DbcRefEntry) * entries.size()));
        if (array == nullptr) {
            refs_memory_failure();
            return -1;
        }
        std::memcpy(array, entries.data(), sizeof(DbcRefEntry) * entries.size());
    }
    shared->parents = array;
    shared->parent_count = int(entries.size());
    shared->ref_init |= DBC_REF_PARENTS_BUILT;
    return 0;
}

// ---- Driver-side reference decisions ----------------------------------------------------------------

int server_updates_refcnt(DbcCursorPart *part)
{
    if (vdb_info.references_disabled)
        return 1;
    if (refs_disabled(part))
        return 0;
    DbcTableInSession *tis = part->tis;
    if (tis->driver_check & 0x01)
        return 1;
    if (tis->driver_check & 0x02)
        return 0;
    if (dbc_build_child_list(part) < 0 || dbc_build_parent_list(part) < 0)
        return -1;
    const ServerSpec *driver = get_dbc_read_driver(table_of(part)->name, part->shared->mapped_compnr);
    if (check_from_nodes(part, driver, 0) == 0) {
        tis->driver_check |= 0x01;
        return 1;
    }
    tis->driver_check |= 0x02;
    return 0;
}

int check_from_nodes(DbcCursorPart *part, const ServerSpec *driver, int type)
{
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->child_count; ++i) {
        const DdReference *ref = shared->children[i].reference;
        if (type != 0 && mode_for(ref->mode, type) != 1)
            continue;
        char parent[DD_TABLE_NAME_LEN + 1];
        table_name_of(ref->target, parent);
        if (get_dbc_read_driver(parent, map_compnr(parent, shared->compnr)) != driver)
            return -1;
    }
    return 0;
}

int server_checks_runtime(DbcCursorPart *part, int kind)
{
    if (vdb_info.references_disabled)
        return 1;
    DbcTableInSession *tis = part->tis;
    bool update = kind == DB_UPDATE_BFRD;
    uint8_t yes = update ? 0x10 : 0x04;
    uint8_t no = update ? 0x20 : 0x08;
    if (tis->driver_check & yes)
        return 1;
    if (tis->driver_check & no)
        return 0;
    const ServerSpec *driver = get_dbc_read_driver(table_of(part)->name, part->shared->mapped_compnr);
    if (dbc_build_parent_list(part) < 0)
        return 0;
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry &e = shared->parents[i];
        if (mode_for(e.reference->mode, kind) != 4)
            continue;
        char child[DD_TABLE_NAME_LEN + 1];
        table_name_of(e.reference->column_name, child);
        if (get_dbc_read_driver(child, map_compnr(child, e.compnr)) != driver) {
            tis->driver_check |= no;
            return 0;
        }
    }
    tis->driver_check |= yes;
    return 1;
}

int cascade_childs_in_server(void *, DbcCursorPart *part, int type)
{
    if (vdb_info.references_disabled)
        return 1;
    // A part without reference handling sends its changes as they are.
    if (refs_disabled(part))
        return 0;
    if (dbc_build_parent_list(part) < 0)
        return -1;
    const DbcSharedInfo *shared = part->shared;
    bool cascades = false;
    for (int i = 0; i < shared->parent_count && !cascades; ++i) {
        int mode = mode_for(shared->parents[i].reference->mode, type);
        cascades = mode == 2 || mode == 3;
    }
    if (!cascades)
        return 1;
    uint8_t &state = type == 1 ? part->tis->delete_cascade : part->tis->update_cascade;
    if (state == 1 || state == 2)
        return state & 0x1;
    std::vector<DbcTableInSession *> visited(2000);
    int count = 0;
    const ServerSpec *driver = get_dbc_read_driver(table_of(part)->name, shared->mapped_compnr);
    if (check_complex_operation(part, driver, type, visited.data(), &count, int(visited.size())) < 0)
        return -1;
    return state & 0x1;
}

int check_complex_operation(DbcCursorPart *part, const ServerSpec *driver, int type, DbcTableInSession **visited,
                            int *count, int maximum)
{
    if (*count >= maximum) {
        log_mesg(__FILE_NAME__, __LINE__, "Table list", 0, "Used table list exceeded");
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    visited[(*count)++] = part->tis;
    uint8_t &state = type == 1 ? part->tis->delete_cascade : part->tis->update_cascade;
    if (dbc_build_parent_list(part) < 0)
        return -1;
    bool same_driver = true;
    bool audit_seen = false;
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry entry = shared->parents[i];
        int mode = mode_for(entry.reference->mode, type);
        if (mode != 2 && mode != 3 && mode != 4)
            continue;
        char child_name[DD_TABLE_NAME_LEN + 1];
        table_name_of(entry.reference->column_name, child_name);
        DdTable *child_table = ddtable(child_name);
        if (child_table == nullptr)
            return -1;
        DbcCursorPart *child = nullptr;
        if (vdb_open_internal(&child, child_table, entry.compnr, nullptr, 0, trans_of(part)) < 0)
            return -1;
        // A part taken back keeps the lists (and foreign cursors) it had.
        bool lists_were_built = child->shared->ref_init != 0;
        int r = 0;
        if (dbc_build_parent_list(child) < 0 || dbc_build_child_list(child) < 0) {
            r = -1;
        } else {
            if (child->shared->audit != nullptr)
                audit_seen = true;
            const ServerSpec *child_driver = get_dbc_read_driver(child_name, child->shared->mapped_compnr);
            bool on_list = false;
            for (int v = 0; v < *count && !on_list; ++v)
                on_list = visited[v] == child->tis;
            uint8_t child_state = type == 1 ? child->tis->delete_cascade : child->tis->update_cascade;
            if (on_list) {
                // A table met again is not decided twice.
                if (child_driver == driver && (child_state == 0 || child_state == 1)) {
                    state = 1;
                } else {
                    state = 2;
                    same_driver = false;
                }
            } else if (mode == 4) {
                if (child_driver != driver)
                    same_driver = false;
            } else if (child_driver != driver) {
                r = check_complex_operation(child, child_driver, type, visited, count, maximum);
                same_driver = false;
            } else {
                r = check_complex_operation(child, driver, type, visited, count, maximum);
                if (r != 1)
                    same_driver = false;
            }
        }
        // The child's lists were built for this decision only.
        int error = vdb_errno;
        if (!lists_were_built)
            free_ref_lists(child->shared);
        if (vdb_close_internal(child) < 0)
            return -1;
        if (r < 0) {
            vdb_errno = error;
            return -1;
        }
    }
    const ServerSpec *own = get_dbc_read_driver(table_of(part)->name, shared->mapped_compnr);
    if (same_driver && !audit_seen && own == driver && dbc_build_child_list(part) == 0 &&
        check_from_nodes(part, driver, type) == 0) {
        state = 1;
        return 1;
    }
    state = 2;
    return 0;
}

namespace {

// 1 when a restricted reference of the part's row to a parent meets the
// test; the reference being cascaded now, and optional references without a
// domain check, do not count.
template <typename Test>
int any_restricted_reference(DbcCursorPart *part, int flags, Test test)
{
    if (refs_disabled(part) || dbc_build_child_list(part) < 0)
        return 0;
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->child_count; ++i) {
        const DdReference *ref = shared->children[i].reference;
        if (ref == shared->cascading || (ref_optional(ref->mode) && !(flags & ACT_DOMAIN_CHECK)))
            continue;
        if ((ref_delete_mode(ref->mode) == 1 || ref_update_mode(ref->mode) == 1) && test(ref))
            return 1;
    }
    return 0;
}

} // namespace

int restricted_references_exists(DbcCursorPart *part, int flags)
{
    return any_restricted_reference(part, flags, [](const DdReference *) { return true; });
}

int restricted_references_changed(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row,
                                  int flags)
{
    return any_restricted_reference(part, flags, [&](const DdReference *ref) {
        return ref->column != nullptr && compare_column(old_row, new_row, ref->column) != 0;
    });
}

int set_table_replay(DbcCursorPart *part)
{
    DbcTransaction *trans = trans_of(part);
    if (part->shared->audit == nullptr || (trans->commit_state & CS_REPLAY))
        return 0;
    DbcTableInfo *info = part->tis->info;
    if (info->audit_replay == 0) {
        int listed = tbl_in_xchdef(info->table->name, info->compnr);
        if (listed < 0) {
            if (vdb_errno == 0)
                vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        info->audit_replay = listed == 1 ? 0x01 : 0x02;
    }
    if (info->audit_replay & 0x01)
        trans->commit_state |= CS_REPLAY;
    else
        trans->commit_state &= uint16_t(~CS_REPLAY);
    return 0;
}

// ==== Table, database and transaction actions ====

namespace {

bool mode_61c() { return commu_psmode_61b == 0; }

const char *table_name(const DbcCursorPart *part)
{
    const DdTable *table = part->tis->info->table;
    return table != nullptr ? table->name : "";
}

bool is_audit_server(const DbcServer *server)
{
    return server != nullptr && server->server_def != nullptr &&
           int(server_vdb_type(server->server_def) & SPEC_KIND) == DBC_AUDIT_DRIVER;
}

// The transaction of a session id: 0 with the record, 1 when the id is
// handed out but has no record (nothing to do), -1 for an id not handed out.
int find_transaction(int session_id, DbcTransaction **transaction)
{
    switch (vdb_get_trans(session_id, transaction)) {
    case 0:
        return 0;
    case 2:
        return 1;
    default:
        log_mesg(__FILE_NAME__, __LINE__, "Invalid transaction", 0, "Invalid transaction id %d specified.",
                 session_id);
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
}

// The start of a transaction action: as find_transaction, and -1 when the
// client is not logged on.
int transaction_for(int session_id, DbcTransaction **transaction)
{
    return vdb_start() < 0 ? -1 : find_transaction(session_id, transaction);
}

// Sends the transaction's buffered updates; flush_updates covers every
// session of the transaction of the session it is given.
int flush_transaction(DbcTransaction *transaction)
{
    transaction->reset = 1;
    if (transaction->sessions == nullptr)
        return 0;
    return flush_updates(transaction->sessions);
}

// The real error behind E_VDB_BUFFERED is the transaction's detail error.
void adopt_detail_error(DbcTransaction *transaction)
{
    if (vdb_errno != E_VDB_BUFFERED)
        return;
    int detail = vdb_get_detail_error_by_trans(nullptr, nullptr, nullptr, transaction);
    if (detail > 0)
        vdb_errno = detail;
}

// Every cursor part on a table-in-session, those kept after their cursor
// closed included: they hold the same dub infos.
template <typename Visit>
void for_each_part(DbcTransaction *transaction, Visit visit)
{
    for (DbcSession *s = transaction->sessions; s != nullptr; s = s->next_in_trans)
        for (DbcTableInSession *t = s->tables; t != nullptr; t = t->next)
            for (DbcCursorPart *list : {t->parts, t->free_parts})
                for (DbcCursorPart *p = list; p != nullptr; p = p->next)
                    visit(p);
}

bool holds_rows(const Rds *set) { return set != nullptr && set->tot_entry > 0; }

// Breaks the open SQL handles of every part on a table-in-session: their
// result sets may show rows that a change of the table made stale.
// A handle is marked broken even when the driver could not be told to end
// its query, so the next read starts afresh either way: such a failure does
// not fail the commit or the table action that broke the handle.
void break_handles(DbcTableInSession *tis)
{
    for (DbcCursorPart *p = tis->parts; p != nullptr; p = p->next)
        break_all_sql_handle(p);
}

bool on_updated_list(const DbcTransaction *transaction, const DbcTableInfo *info)
{
    for (const DbcTableInSession *u = transaction->updated; u != nullptr; u = u->next_updated)
        if (u->info == info)
            return true;
    return false;
}

// Takes every table-in-session off the transaction's updated list, clearing
// its updated and locked flags, breaking its handles first when asked.
void empty_updated_list(DbcTransaction *transaction, bool break_first)
{
    while (DbcTableInSession *u = transaction->updated) {
        transaction->updated = u->next_updated;
        u->next_updated = nullptr;
        if (break_first)
            break_handles(u);
        u->flags &= uint8_t(~(DBC_TIS_UPDATED | DBC_TIS_LOCKED));
    }
}

// The permission of a table action in 6.1c mode; a driver-side check or a
// mapped company number is passed on in the argument.
int check_table_permission(DbcCursorPart *part, int code, int *argument)
{
    int allowed = installed.action_allowed(part, code, nullptr);
    bool mapped = part->shared->mapped_compnr != part->shared->compnr;
    if (allowed == 1 || (allowed == 0 && mapped)) {
        *argument |= VDB_DRIVER_CHECK;
        return 0;
    }
    if (allowed == 0)
        return 0;
    if (allowed != -1) {
        log_mesg(__FILE_NAME__, __LINE__, "Illegal action", 0, "Illegal action specified");
        vdb_errno = E_VDB_ILLEGAL_STATE;
    }
    log_mesg(__FILE_NAME__, __LINE__, "check_perm", 0, "Unallowed operation (%s) on '%s'", vdb_table_action(code),
             table_name(part));
    return -1;
}

int change_order(DbcCursorPart *part, int key_number)
{
    const DdTable *table = part->tis->info->table;
    const DdIndex *index = key_desc(table, key_number);
    if (index == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Wrong order", 0, "Illegal key %d specified for table '%s'.", key_number,
                 table_name(part));
        vdb_errno = E_VDB_BADKEY;
        return -1;
    }
    DbcSharedInfo *shared = part->shared;
    shared->key_number = int16_t(key_number);
    shared->key_length = int16_t(_vdb_key_size(index->columns));
    if (shared->scan != nullptr)
        dbc_scan_state(shared->scan)->flags &= uint16_t(~(SCAN_CURRENT | SCAN_POSITIONED));
    return 0;
}

// Sends the transaction action to one session; the caller decides what a
// failure means.
int send_db_action(DbcSession *session, int action)
{
    return vdb_do_exec_db(session, action | type_commu_db_action(action));
}

} // namespace

// ---- Table actions -------------------------------------------------------------------

int vdb_exec_table(DbcCursor *cursor, int action, int *argument, int compnr)
{
    if (vdb_start() < 0)
        return -1;
    if (!dbc_cursor_known(cursor)) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    int company = compnr == -1 ? cursor->default_compnr : compnr;
    if (company == -1) {
        log_mesg(__FILE_NAME__, __LINE__, "No Compnr", 0, "Unknown compnr for %s on '%s'.", vdb_table_action(action),
                 cursor->table->name);
        vdb_errno = E_VDB_NO_COMPNR;
        return -1;
    }
    DbcCursorPart *part = nullptr;
    if (vdb_get_internal_cursor(&part, cursor, company) < 0)
        return -1;
    DbcTransaction *transaction = trans_of(part);

    int own_argument = 0;
    if (argument == nullptr)
        argument = &own_argument;
    int argument_on_entry = *argument;
    int code = action & 0xff;

    int result = vdb_exec_table_internal(part, action, argument);
    if (result < 0)
        adopt_detail_error(transaction);
    int error = vdb_errno;

    if (code == TA_CLEAR_TABLE && argument_on_entry == 0) {
        // The clear stays in the open transaction; only what is buffered
        // goes out. A failed clear stays failed whatever the flush does.
        int flushed = vdb_flush(transaction->id);
        if (flushed < 0)
            adopt_detail_error(transaction);
        if (error != 0)
            vdb_errno = error;
        return result < 0 || flushed < 0 ? -1 : 0;
    }
    if ((code == TA_CLEAR_TABLE && argument_on_entry != 0) || code == TA_CLR_REF_CNT) {
        int ended = vdb_exec_db(result < 0 ? DB_ABORT_TRANS : DB_COMMIT_TRANS, transaction->id);
        // The table action's error is the one to report; a commit that
        // fails after a successful action reports its own.
        if (error != 0 || ended == 0)
            vdb_errno = error;
        return result < 0 || ended < 0 ? -1 : 0;
    }
    return result;
}

int vdb_exec_table_internal(DbcCursorPart *part, int action, int *argument)
{
    if (vdb_start() < 0)
        return -1;
    if (part == nullptr || vdb_cursor_check(part) < 0) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    if (!part->attached && vdb_attach_cursor(part) < 0)
        return -1;
    int own_argument = 0;
    if (argument == nullptr)
        argument = &own_argument;
    int code = action & 0xff;
    DbcSharedInfo *shared = part->shared;

    if (mode_61c() && code >= TA_CREATE_TABLE && code <= TA_LOCK_TABLE &&
        check_table_permission(part, code, argument) < 0)
        return -1;

    if (code == TA_DROP_TABLE && shared->mapped_compnr != shared->compnr) {
        log_mesg(__FILE_NAME__, __LINE__, "compnr", 0, "Unallowed operation (%s) for mapped compnr (%03d mapped to %03d)",
                 vdb_table_action(code), int(shared->compnr), int(shared->mapped_compnr));
        vdb_errno = E_VDB_MAPPED_COMPNR;
        return -1;
    }

    if (code == TA_CLEAR_TABLE || code == TA_DROP_TABLE) {
        int done = installed.table_oper(part, action, argument);
        if (done < 0)
            return -1;
        if (done > 0)
            return 0;
    }

    if (code == TA_CHANGE_ORDER)
        return change_order(part, *argument);

    if (code == TA_CLEAR_TABLE || code == TA_DROP_TABLE) {
        // Rows buffered before the clear or drop must reach the driver
        // before it, or they would survive it.
        DbcTransaction *transaction = trans_of(part);
        if (flush_transaction(transaction) < 0)
            return -1;
    }

    if (vdb_do_exec_table(part, code | type_commu_table_action(code), argument) < 0)
        return -1;

    if (code == TA_CLEAR_TABLE)
        return dbc_on_table_update(part->tis, 1);
    if (code == TA_LOCK_TABLE) {
        if (shared->scan != nullptr)
            dbc_scan_state(shared->scan)->flags |= SCAN_TABLE_LOCKED;
        part->tis->flags |= DBC_TIS_LOCKED;
        return dbc_on_table_update(part->tis, 0);
    }
    return 0;
}

// ---- Transaction actions ---------------------------------------------------------------

int vdb_exec_db(int action, int session_id)
{
    DbcTransaction *transaction = nullptr;
    if (int found = transaction_for(session_id, &transaction); found != 0)
        return found < 0 ? -1 : 0;

    const int asked = action;
    int saved = 0;
    int passes = 1;
    bool c61 = mode_61c();

    if (asked == DB_COMMIT_TRANS || asked == DB_ABORT_TRANS) {
        // Rows were lost by an earlier flush of this transaction (every
        // failed flush marks it): what is left must not commit.
        if (transaction->flush_failed && asked == DB_COMMIT_TRANS) {
            action = DB_ABORT_TRANS;
            saved = E_VDB_TRANS_ABORTED;
        }
    }

    if (action == DB_COMMIT_TRANS) {
        if (flush_transaction(transaction) < 0) {
            action = DB_ABORT_TRANS;
            saved = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;
        } else if (c61) {
            uint16_t &state = transaction->commit_state;
            if (set_gati((state & CS_REPLAY) ? 4 : 2, EXE_DB_CNTR) < 0) {
                action = DB_ABORT_TRANS;
                saved = vdb_errno != 0 ? vdb_errno : E_VDB_AUDIT_COMMIT;
            } else {
                if (state & CS_REPLAY) {
                    state |= CS_PREPARE;
                    action = DB_PREPARE_COMMIT;
                } else if (vdb_info.dbcinit > 0 && (vdb_info.dbcinit & 1)) {
                    state |= CS_PREPARE;
                }
                passes = (state & CS_PREPARE) ? 3 : 2;
                state |= CS_PHASE1;
            }
        }
    }
    // Every action without a fresh gati carries none.
    if (c61 && action != DB_COMMIT_TRANS && action != DB_PREPARE_COMMIT)
        set_gati(1, EXE_DB_CNTR);

    if (action == DB_ABORT_TRANS) {
        transaction->reset = 1;
        reset_all_buffers(transaction);
    }
    if (action == DB_TRANS_NOT_ACTIVE && transaction_has_buffered_updates(transaction)) {
        vdb_errno = E_VDB_TRANSACTION_IS_ON;
        return -1;
    }

    uint16_t &state = transaction->commit_state;
    for (int pass = 0; pass < passes; ++pass) {
        for (DbcSession *s = transaction->sessions; s != nullptr; s = s->next_in_trans) {
            if (c61) {
                bool audit = is_audit_server(s->server);
                if ((state & (CS_PHASE1 | CS_PHASE3)) && !audit)
                    continue;
                if ((state & CS_PHASE2) && audit)
                    continue;
            }
            if (send_db_action(s, action) == 0)
                continue;
            int error = vdb_errno;
            if (action == DB_TRANS_NOT_ACTIVE && error == E_VDB_NOT_UPDATED)
                continue;
            // The first failure is what the caller sees, whatever the
            // exchanges after it answer.
            if (saved == 0)
                saved = error;
            if (action == DB_ABORT_TRANS || action == DB_AUDIT_2PH_COMMIT || action == DB_AUDIT_2PH_ABORT)
                continue;
            if (action == DB_PREPARE_COMMIT || action == DB_COMMIT_TRANS) {
                if (action == DB_PREPARE_COMMIT && (state & CS_PHASE1)) {
                    // The audit drivers that prepared before this one learn
                    // that the commit is off.
                    for (DbcSession *a = transaction->sessions; a != s; a = a->next_in_trans)
                        if (is_audit_server(a->server))
                            send_db_action(a, DB_AUDIT_2PH_ABORT);
                    state |= CS_AUDIT_ABORTED;
                }
                action = DB_ABORT_TRANS;
                continue;
            }
            if (c61)
                state &= uint16_t(~CS_BITS);
            vdb_errno = saved;
            return -1;
        }
        if (!c61)
            continue;
        if (state & CS_PHASE1) {
            state = uint16_t((state & ~CS_PHASE1) | CS_PHASE2);
            if (action == DB_PREPARE_COMMIT)
                action = DB_COMMIT_TRANS;
        } else if (state & CS_PHASE2) {
            if (state & CS_AUDIT_ABORTED)
                break;
            state = uint16_t((state & ~CS_PHASE2) | CS_PHASE3);
            if (action == DB_COMMIT_TRANS)
                action = DB_AUDIT_2PH_COMMIT;
            else if (action == DB_ABORT_TRANS)
                action = DB_AUDIT_2PH_ABORT;
        }
    }
    if (c61)
        state &= uint16_t(~CS_BITS);

    if (asked == DB_COMMIT_TRANS || asked == DB_ABORT_TRANS) {
        dlock_on_transaction_end(transaction);
        // The transaction has ended (the commit's own failed flush turned it
        // into an abort): the next one starts clean.
        transaction->flush_failed = 0;
    }

    int bookkeeping = 0;
    if (action == DB_ABORT_TRANS || action == DB_AUDIT_2PH_ABORT)
        bookkeeping = dbc_on_transaction_rollback(transaction);
    else if (action == DB_COMMIT_TRANS || action == DB_AUDIT_2PH_COMMIT)
        bookkeeping = dbc_on_transaction_commit(transaction);
    if (bookkeeping < 0 && saved == 0)
        saved = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;

    vdb_errno = saved;
    return saved != 0 ? -1 : 0;
}

int vdb_flush(int session_id)
{
    DbcTransaction *transaction = nullptr;
    if (int found = transaction_for(session_id, &transaction); found != 0)
        return found < 0 ? -1 : 0;
    if (VDB_DEBUG & VDB_DEBUG_MESSAGE)
        std::fprintf(stderr, "-> DB_FLUSH:\n");
    return flush_transaction(transaction) < 0 ? -1 : 0;
}

int vdb_exec_transaction(int code, const void *data, int length, int session_id)
{
    DbcTransaction *transaction = nullptr;
    if (int found = transaction_for(session_id, &transaction); found != 0)
        return found < 0 ? -1 : 0;
    for (DbcSession *s = transaction->sessions; s != nullptr; s = s->next_in_trans) {
        // Each session gets the caller's message, not the previous answer.
        const void *message = data;
        int message_length = length;
        if (vdb_do_exec_session(s, code, &message, &message_length) < 0)
            return -1;
    }
    return 0;
}

int vdb_exec_server(int code, const void **msg, int *msglen, int session_id)
{
    if (vdb_start() < 0)
        return -1;
    if (msg == nullptr || msglen == nullptr) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    DbcTransaction *transaction = nullptr;
    int found = find_transaction(session_id, &transaction);
    if (found != 0)
        return found < 0 ? -1 : 0;
    for (DbcServer *server = vdb_info.servers; server != nullptr; server = server->next) {
        bool used = false;
        for (DbcSession *s = server->sessions; s != nullptr && !used; s = s->next_in_server)
            used = s->transaction == transaction;
        if (!used)
            continue;
        if (vdb_do_exec_server(server, code, msg, msglen) < 0)
            return -1;
        // For these codes the first server with a non-empty answer decides.
        if ((code == 4 || code == 7) && commu.answer_len != 0 &&
            static_cast<const unsigned char *>(commu.answer)[0] != 0)
            break;
    }
    return 0;
}

// ---- Gati -----------------------------------------------------------------------------

int get_new_gati(int32_t *time_out, int32_t *number)
{
    static bool seeded = false;
    if (!seeded) {
        rnd_init(long(getpid()));
        seeded = true;
    }
    time_t now = std::time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    // The UTC fields read as local time, as every peer of the protocol does.
    time_t seconds = std::mktime(&utc);
    if (seconds < 0) {
        log_mesg(__FILE_NAME__, __LINE__, "GEN_GATI", 0, "mktime() failed. errno = %d\n", errno);
        vdb_errno = E_VDB_AUDIT_COMMIT;
        return -1;
    }
    if (time_out != nullptr)
        *time_out = int32_t(seconds);
    int32_t drawn = int32_t(rnd_i());
    if (number != nullptr)
        *number = drawn;
    return 0;
}

// ---- Locks and buffers ------------------------------------------------------------------

int place_physic_lock(DbcCursorPart *part, unsigned char *row)
{
    return vdb_exec_read_eq(part, 1, row);
}

int transaction_has_buffered_updates(DbcTransaction *transaction)
{
    if (transaction == nullptr)
        return 0;
    bool found = false;
    for_each_part(transaction, [&](DbcCursorPart *p) {
        if (const DbcDubInfo *dub = p->shared != nullptr ? p->shared->dub : nullptr)
            found = found || holds_rows(dub->update_set) || holds_rows(dub->refcount_set);
    });
    return found ? 1 : 0;
}

int reset_all_buffers(DbcTransaction *transaction)
{
    if (transaction == nullptr)
        return 0;
    for_each_part(transaction, [](DbcCursorPart *p) {
        if (DbcDubInfo *dub = p->shared != nullptr ? p->shared->dub : nullptr)
            for (Rds *set : {dub->update_set, dub->refcount_set})
                if (holds_rows(set))
                    rds_reset(set, 1);
    });
    return 0;
}

// ---- Updated tables -----------------------------------------------------------------------

int dbc_on_table_update(DbcTableInSession *tis, int refresh)
{
    if (tis == nullptr || tis->session == nullptr || tis->session->transaction == nullptr) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    DbcTransaction *transaction = tis->session->transaction;
    if (!(tis->flags & DBC_TIS_UPDATED)) {
        tis->next_updated = transaction->updated;
        transaction->updated = tis;
        tis->flags |= DBC_TIS_UPDATED;
    }
    if (refresh)
        break_handles(tis);
    return 0;
}

int dbc_on_transaction_commit(DbcTransaction *transaction)
{
    if (transaction == nullptr)
        return 0;
    // Other transactions reading the tables this one changed must read
    // them again.
    for (DbcTransaction *other = vdb_info.transactions; other != nullptr; other = other->next) {
        if (other == transaction)
            continue;
        for (DbcSession *s = other->sessions; s != nullptr; s = s->next_in_trans)
            for (DbcTableInSession *t = s->tables; t != nullptr; t = t->next)
                if (on_updated_list(transaction, t->info))
                    break_handles(t);
    }
    empty_updated_list(transaction, false);
    return 0;
}

int dbc_on_transaction_rollback(DbcTransaction *transaction)
{
    if (transaction == nullptr)
        return 0;
    empty_updated_list(transaction, true);
    return 0;
}
