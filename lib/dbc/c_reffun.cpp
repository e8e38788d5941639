// Reference cascades and restriction queries run by the client: when a
// parent row is deleted or its key changes, the child rows are found with a
// query of the query processor and deleted or updated through the normal
// row actions of a cursor on the child table, so that grandchildren follow
// the same way; a query also checks the restrictions that are not counted.
// The reference being cascaded is marked on the child cursor, so that the
// child's own checks skip it and a cycle in the references ends.
#include "dbc_refer.h"

#include "al_byteorder.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dbc_print.h"
#include "dd.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Size of the cascade's row buffer: cascade_crt_extvar reports it as the size of every external
// variable, cascade_put_extvar copies at most this many bytes, and refer_func allocates its buffer
// with it.
constexpr int FETCH_BUFFER = 4096;  // the cascade's row buffer

DbcTransaction *trans_of(const DbcCursorPart *part) { return part->tis->session->transaction; }

// What the query's callbacks deliver into and lock for, for the query under
// way; saved and restored around each query so that a cascade may run
// inside another.
struct Cascade {
    // Where cascade_put_extvar copies each delivered row; it is refer_func's own vector, so it is
    // valid only while that query runs.
    unsigned char *buffer;
    // The child cursor that cascade_for_update puts row locks on.
    DbcCursorPart *child;
};
// The single global the callbacks read. refer_func saves it, sets its own values and restores it,
// because a row action inside the fetch loop may start a nested cascade that replaces it.
Cascade current{};

// Hands the query processor &current as the handle of every external variable and FETCH_BUFFER as
// its size. The name, type and other arguments are ignored.
void *cascade_crt_extvar(const char *, int, void *, int *out_size, long)
{
    if (out_size != nullptr)
        *out_size = FETCH_BUFFER;
    return &current;
}

// Copies a delivered row into the current buffer, clamped to the buffer: a length of 5000 copies
// 4096 bytes. Handles other than &current, a missing buffer, a null value and a length of zero or
// less do nothing.
void cascade_put_extvar(void *handle, const void *value, int, int length, const SqlTypeDetails *)
{
    auto *c = static_cast<Cascade *>(handle);
    if (c != &current || c->buffer == nullptr || value == nullptr || length <= 0)
        return;
    std::memcpy(c->buffer, value, size_t(length < FETCH_BUFFER ? length : FETCH_BUFFER));
}

// Called for a row selected FOR UPDATE: the row is locked through the child cursor and the lock's
// id is returned. A failed lock (negative id), a missing child or a null row all give 0.
int32_t cascade_for_update(void *handle, void *row, int, int32_t)
{
    auto *c = static_cast<Cascade *>(handle);
    if (c != &current || c->child == nullptr || row == nullptr)
        return 0;
    int id = put_dlock_row(c->child, static_cast<const unsigned char *>(row));
    return id < 0 ? 0 : id;
}

// Error detail text: each listed column is read at its own offset in row, up to the list's
// terminating null, and trailing blanks are dropped.
std::string values_text(const std::vector<DdColumn *> &columns, const unsigned char *row)
{
    std::string text;
    for (const DdColumn *c : columns) {
        if (c == nullptr)
            break;
        const unsigned char *at = row + c->offset;
        print_one_col(c, &at, &text);
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// Binds under the decimal text of number ("1", "2"), which matches the :1, :2 placeholders
// refer_func writes. An illegal type is also traced, and r is returned either way.
int bind_value(QueryTop *top, int number, const DdColumn *c, const unsigned char *p)
{
    int r = dbc_bind_column(top, std::to_string(number).c_str(), c, p);
    if (r == DBC_BIND_BAD_TYPE)
        std::fprintf(stderr, "Illegal vdb_type : %d\n", c->type);
    return r;
}

// The empty value of each child key column: 0, or blanks for strings.
int nullify_key(const std::vector<DdColumn *> &columns, unsigned char *row)
{
    // The list ends at its first null. An unknown type stops with E_VDB_ILLEGAL_STATE, leaving the
    // earlier columns already written.
    for (const DdColumn *c : columns) {
        if (c == nullptr)
            break;
        unsigned char *p = row + c->offset;
        switch (c->type) {
        case DDT_BYTE: case DDT_ENUM: case DDT_SHORT: case DDT_LONG: case DDT_INT_T: case DDT_INT_8:
        case DDT_INT_U: case DDT_INT_V: case DDT_SET: case DDT_FLOAT: case DDT_DOUBLE:
            std::memset(p, 0, c->length);
            break;
        case DDT_STRING:
        case DDT_MSTRING:
            std::memset(p, ' ', c->length);
            break;
        default:
            log_mesg(__FILE_NAME__, __LINE__, "nullify_key", 0, "unknown type in nullify_key 0%o\n", unsigned(c->type));
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Finds the child rows whose child_columns equal the key_columns values at their offsets in
// key_row. Both lists must match in order and count, since value n binds :n. Each row found is
// deleted, or updated with new_values, through vdb_exec_row_1. For CASCADE_CHECK, finding one row
// fails with E_VDB_REF_EXISTS. Returns 0, or -1 with vdb_errno set.
int refer_func(DbcCursorPart *child, const unsigned char *key_row, const std::vector<DdColumn *> &key_columns,
               const unsigned char *new_values, const std::vector<DdColumn *> &child_columns, int operation,
               int flags)
{
    const DdTable *table = child->tis->info->table;
    std::string text;
    if (operation == CASCADE_CHECK) {
        DdColumn *const *primary = search_key_parts(table, 1);
        // Only the first primary key column is selected, or * when the table has no primary key
        // parts; the check needs existence only.
        text = std::string("SELECT ") + (primary != nullptr && primary[0] != nullptr ? primary[0]->name : "*");
    } else {
        text = std::string("SELECT FOR UPDATE ") + table->name + ".*";
    }
    text += std::string(" FROM ") + table->name + " WHERE ";
    int count = 0;
    for (const DdColumn *c : child_columns) {
        if (c == nullptr)
            break;
        text += std::string(count == 0 ? "{ " : " ,") + c->name;
        ++count;
    }
    text += " } = {";
    // For count 2: i=1 adds " :1" and i=2 adds " ,:2", giving "{ A ,B } = { :1 ,:2 }".
    for (int i = 1; i <= count; ++i)
        text += i == 1 ? " :1" : " ," + std::string(":") + std::to_string(i);
    text += " }";
    if (operation == CASCADE_CHECK)
        text += " AS SET WITH 1 ROWS ";

    // Fetched rows land here through the callbacks. The child's offsets index into it, so the
    // child row must fit in FETCH_BUFFER.
    std::vector<unsigned char> buffer(FETCH_BUFFER, 0);
    Cascade saved = current;
    current = Cascade{buffer.data(), child};
    SqlCallbacks mine = sql_callbacks();
    mine.crt_extvar = cascade_crt_extvar;
    mine.put_extvar = cascade_put_extvar;
    mine.for_update = cascade_for_update;
    // sql_set_callbacks returns the set it replaces, which restore reinstates together with
    // current.
    SqlCallbacks callers = sql_set_callbacks(mine);
    auto restore = [&] {
        sql_set_callbacks(callers);
        current = saved;
    };

    // On a failed parse, the error is kept before restore runs and set again afterwards, falling
    // back to E_VDB_QUERY when it is 0.
    QueryTop *top = sql_parse(text.c_str(), trans_of(child), SQL_RUN_SILENT | SQL_RUN_NO_DELIVER);
    if (top == nullptr) {
        int error = vdb_errno;
        log_mesg(__FILE_NAME__, __LINE__, "Sql_parse", 0, "Sql_parse returns error: %d", error);
        restore();
        vdb_errno = error != 0 ? error : E_VDB_QUERY;
        return -1;
    }
    int number = 0;
    int first_error = 0;
    // Values are read from key_row at the parent key columns' offsets. The first failed bind stops
    // binding and keeps sql_exec from running.
    for (const DdColumn *c : key_columns) {
        if (c == nullptr)
            break;
        ++number;
        if (bind_value(top, number, c, key_row + c->offset) < 0) {
            log_mesg(__FILE_NAME__, __LINE__, "Bind_variable", 0, "Binding of variable %d failed", number);
            first_error = E_VDB_QUERY;
            break;
        }
    }
    // A buffered failure is not logged but still fails the query.
    if (first_error == 0 && sql_exec(top, child->shared->compnr) < 0) {
        first_error = vdb_errno != 0 ? vdb_errno : E_VDB_QUERY;
        if (first_error != E_VDB_BUFFERED)
            log_mesg(__FILE_NAME__, __LINE__, "Sql_exec", 0, "Sql_exec returns error: %d", first_error);
    }
    // End of file or no record ends the loop without error. Any other fetch or row-action error
    // ends it with that error.
    while (first_error == 0) {
        if (sql_fetch(top) < 0) {
            if (vdb_errno != E_VDB_ENDFILE && vdb_errno != E_VDB_NOREC)
                first_error = vdb_errno != 0 ? vdb_errno : E_VDB_QUERY;
            break;
        }
        if (operation == CASCADE_CHECK) {
            first_error = E_VDB_REF_EXISTS;
            break;
        }
        int action = DB_DELETE_INT;
        if (operation == CASCADE_UPDATE) {
            action = DB_UPDATE_INT;
            // new_values is packed in child column order. With column lengths 4 and 6, bytes 0–3
            // go to the first column's offset and bytes 4–9 to the second's.
            size_t at = 0;
            for (const DdColumn *c : child_columns) {
                if (c == nullptr)
                    break;
                std::memcpy(buffer.data() + c->offset, new_values + at, c->length);
                at += c->length;
            }
        }
        // VDB_DRIVER_RUNTIME is cleared because ref_to_before returns at once when it is set.
        // Clearing it lets the child row's own restrictions and cascades run, so grandchildren
        // follow.
        if (vdb_exec_row_1(child, buffer.data(), action, flags & ~VDB_DRIVER_RUNTIME) < 0)
            first_error = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;
    }
    // The query is closed after errors too. The first error wins over a close error, and vdb_errno
    // ends as 0 on success.
    int close_error = sql_close(top) < 0 ? (vdb_errno != 0 ? vdb_errno : E_VDB_QUERY) : 0;
    restore();
    vdb_errno = first_error != 0 ? first_error : close_error;
    return vdb_errno == 0 ? 0 : -1;
}

// The child table name is the first DD_TABLE_NAME_LEN characters of reference->column_name.
// Returns 0 when done or when the child table does not exist, 1 when a check found a child, and -1
// otherwise, with the reference error set for query failures.
int cascade_operation(DbcCursorPart *part, const DdReference *reference, int operation, const unsigned char *old_row,
                      const unsigned char *new_row, const DbcRefEntry &entry, DbcCursorPart *child, int flags)
{
    char child_name[DD_TABLE_NAME_LEN + 1];
    std::snprintf(child_name, sizeof child_name, "%.*s", DD_TABLE_NAME_LEN, reference->column_name);
    DdTable *child_table = ddtable(child_name);
    if (child_table == nullptr || reference->column == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "DD_TABLE", 0, "DD of %s not found\n", child_name);
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    const DdTable *parent_table = part->tis->info->table;
    // The parent column's name follows the table name and one separator character in
    // reference->target.
    const DdColumn *target = ddcolumn_by_ddtable(parent_table, reference->target + DD_TABLE_NAME_LEN + 1);
    if (target == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "DD_TABLE", 0, "DD of %s not found\n", reference->target);
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    std::vector<DdColumn *> key_columns = dbc_plain_columns(target);
    std::vector<DdColumn *> child_columns = dbc_plain_columns(reference->column);
    // The child's new key values, one after the other.
    std::vector<unsigned char> new_values;
    if (operation == CASCADE_UPDATE) {
        // A key update takes the parent key's new values from new_row. Without new_row (setting
        // empty), the child columns get the empty values nullify_key writes into a scratch row at
        // their offsets.
        if (new_row != nullptr) {
            for (const DdColumn *c : key_columns)
                if (c != nullptr)
                    new_values.insert(new_values.end(), new_row + c->offset, new_row + c->offset + c->length);
        } else {
            std::vector<unsigned char> empty(DD_MAX_ROW, 0);
            if (nullify_key(child_columns, empty.data()) < 0)
                return -1;
            for (const DdColumn *c : child_columns)
                if (c != nullptr)
                    new_values.insert(new_values.end(), empty.data() + c->offset, empty.data() + c->offset + c->length);
        }
    }
    bool opened = false;
    if (child == nullptr) {
        if (vdb_open_internal(&child, child_table, entry.compnr, nullptr, 0, trans_of(part)) < 0) {
            // A child table that does not exist in the database means there is nothing to cascade.
            if (vdb_errno == E_VDB_NO_TABLE)
                return 0;
            return set_ref_error(part, vdb_errno, "%s->%s", reference->column_name, child_name);
        }
        opened = true;
    }
    // The previous mark is restored afterwards, so an outer cascade on the same shared info keeps
    // its own. dbc_ref_entry_active skips the entry whose reference is the one marked.
    const DdReference *before = child->shared->cascading;
    child->shared->cascading = reference;
    int r = refer_func(child, old_row, key_columns, new_values.data(), child_columns, operation, flags);
    // Kept before vdb_close_internal can change vdb_errno.
    int error = vdb_errno;
    child->shared->cascading = before;
    if (opened)
        vdb_close_internal(child);
    if (r == 0 || error == E_VDB_NO_TABLE) {
        vdb_errno = 0;
        return 0;
    }
    set_ref_error(part, error, "%s->%s ; %s", reference->column_name, reference->target,
                  values_text(key_columns, old_row).c_str());
    // Callers treat any nonzero result as failure, so a found child stops them just as an error
    // does.
    return error == E_VDB_REF_EXISTS && operation == CASCADE_CHECK ? 1 : -1;
}


// For every active entry of a table that refers to this one: delete mode 2 deletes the child rows
// and mode 3 sets their keys empty; other modes do nothing here. The first failure returns -1 with
// the error already set.
int delete_cascade(DbcCursorPart *part, const unsigned char *old_row, int flags)
{
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry &e = shared->parents[i];
        if (!dbc_ref_entry_active(part, e, flags))
            continue;
        int mode = ref_delete_mode(e.reference->mode);
        int r = 0;
        if (mode == 2)
            r = cascade_operation(part, e.reference, CASCADE_DELETE, old_row, nullptr, e, nullptr, flags);
        else if (mode == 3)
            r = cascade_operation(part, e.reference, CASCADE_UPDATE, old_row, nullptr, e, nullptr, flags);
        if (r != 0)
            return -1;
    }
    return 0;
}

// Update mode 2 writes the parent's new key into the child rows, and mode 3 sets their keys empty;
// other modes do nothing here.
int update_cascade(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int flags)
{
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry &e = shared->parents[i];
        if (!dbc_ref_entry_active(part, e, flags))
            continue;
        int mode = ref_update_mode(e.reference->mode);
        int r = 0;
        if (mode == 2)
            r = cascade_operation(part, e.reference, CASCADE_UPDATE, old_row, new_row, e, nullptr, flags);
        else if (mode == 3)
            r = cascade_operation(part, e.reference, CASCADE_UPDATE, old_row, nullptr, e, nullptr, flags);
        if (r != 0)
            return -1;
    }
    return 0;
}

// Checks the restricting references (mode 4) of a delete or of an update that changes the primary
// key. It returns 0 at once under VDB_DRIVER_RUNTIME, when the primary key is unchanged, and when
// no active entry restricts. A found child returns -1 with E_VDB_REF_EXISTS.
int ref_to_before(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int action,
                  int flags)
{
    if (flags & VDB_DRIVER_RUNTIME)
        return 0;
    const DbcSharedInfo *shared = part->shared;
    const DdTable *table = part->tis->info->table;
    bool update = action == DB_UPDATE_BFRD;
    if (update) {
        const DdIndex *primary = key_desc(table, 1);
        if (primary == nullptr || vdb_compare_key_in_row(old_row, new_row, primary) == 0)
            return 0;
    }
    bool any = false;
    for (int i = 0; i < shared->parent_count && !any; ++i)
        any = dbc_ref_entry_active(part, shared->parents[i], flags) &&
              (update ? ref_update_mode(shared->parents[i].reference->mode) : ref_delete_mode(shared->parents[i].reference->mode)) == 4;
    if (!any)
        return 0;
    // The row is locked first, so that no child can arrive while it is checked.
    std::vector<unsigned char> locked(old_row, old_row + table->row_length);
    // The read goes into a copy, so the caller's old_row stays as it was.
    if (vdb_exec_read_eq(part, 1, locked.data()) < 0)
        return -1;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry &e = shared->parents[i];
        int mode = update ? ref_update_mode(e.reference->mode) : ref_delete_mode(e.reference->mode);
        if (!dbc_ref_entry_active(part, e, flags) || mode != 4)
            continue;
        char child_name[DD_TABLE_NAME_LEN + 1];
        std::snprintf(child_name, sizeof child_name, "%.*s", DD_TABLE_NAME_LEN, e.reference->column_name);
        if (ddtable(child_name) == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, "ref_to_before", 0, "DD of %s not found\n", child_name);
            // A missing child dictionary fails an update with E_VDB_NO_DD and a delete with
            // E_VDB_ILLEGAL_STATE.
            vdb_errno = update ? E_VDB_NO_DD : E_VDB_ILLEGAL_STATE;
            return -1;
        }
        int r = cascade_operation(part, e.reference, CASCADE_CHECK, old_row, nullptr, e, nullptr, flags);
        if (r != 0)
            return -1;
    }
    return 0;
}

// ---- Clearing and dropping a referenced table ------------------------------------------------

namespace {

constexpr int ARG_NO_REFERENCES = 0x400;      // the caller handles references itself
constexpr int ARG_COMMIT = 0x1;               // commit as the clearing goes
constexpr int ARG_DRIVER_WORK = 0x380000;     // the driver checks, counts and cascades
constexpr int RECORD_CLEAR = 9;
constexpr int RECORD_DROP = 10;
constexpr int DB_FIRST_LOCKED = 2;
constexpr int DB_NEXT_LOCKED = 6;
// Rows deleted between two commits when committing as the clearing goes.
constexpr int ROWS_PER_COMMIT = 51;

// True when any child entry keeps counters (delete or update mode 1) or any parent entry has
// delete mode 1 to 4; otherwise clearing or dropping needs no reference work.
bool table_has_reference_work(const DbcCursorPart *part)
{
    const DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->child_count; ++i) {
        uint16_t mode = shared->children[i].reference->mode;
        if (ref_delete_mode(mode) == 1 || ref_update_mode(mode) == 1)
            return true;
    }
    for (int i = 0; i < shared->parent_count; ++i) {
        int mode = ref_delete_mode(shared->parents[i].reference->mode);
        if (mode >= 1 && mode <= 4)
            return true;
    }
    return false;
}

}  // namespace

// Returns 0 when there is no reference work or after a drop, 1 after a clear or when the driver
// took the work, and -1 on failure. For a clear or drop, argument may gain ARG_DRIVER_WORK.
int reference_for_table_oper(DbcCursorPart *part, int action, int *argument)
{
    // Only the low byte of action is the table operation.
    int code = action & 0xff;
    if ((code != TA_CLEAR_TABLE && code != TA_DROP_TABLE) || (*argument & ARG_NO_REFERENCES) ||
        vdb_info.references_disabled || part->shared->cascading == DBC_REFS_DISABLED ||
        (part->flags & DBC_CURSOR_NO_REFERENCES))
        return 0;
    if (dbc_build_child_list(part) < 0 || dbc_build_parent_list(part) < 0)
        return -1;
    if (!table_has_reference_work(part))
        return 0;
    const DdTable *table = part->tis->info->table;
    bool drop = code == TA_DROP_TABLE;
    // A drop always commits as it goes.
    bool commit_as_we_go = drop || (*argument & ARG_COMMIT);

    if (part->shared->audit == nullptr && server_updates_refcnt(part) != 0 &&
        server_checks_runtime(part, DB_DELETE_BFRD) != 0 && cascade_childs_in_server(nullptr, part, 1) == 1) {
        // The driver holds every table concerned: one record hands it the
        // whole work, row by row inside the driver.
        *argument |= ARG_DRIVER_WORK;
        std::vector<unsigned char> row(size_t(table->row_length) + 2, 0);
        DbcRowRecord record{drop ? RECORD_DROP : RECORD_CLEAR, *argument, row.data()};
        if (vdb_do_exec_row(part, &record, 0, commit_as_we_go) < 0)
            return -1;
        return 1;
    }

    // Row by row through the client's own deletes, so that every reference
    // is checked, counted and cascaded.
    DbcTransaction *trans = trans_of(part);
    unsigned char *row = part->shared->row;
    // Reads the first row locked into the shared row, deletes it through the client's delete with
    // all its reference work, then reads the next. Any nonzero result ends the loop.
    int result = vdb_exec_row_1(part, row, DB_FIRST_LOCKED, 0);
    int deleted = 0;
    while (result == 0) {
        result = vdb_exec_row_1(part, row, DB_DELETE_INT, 0);
        if (result < 0)
            break;
        // With 51 rows per commit, clearing 120 rows commits after rows 51 and 102; the last 18
        // are committed below.
        if (commit_as_we_go && ++deleted == ROWS_PER_COMMIT) {
            deleted = 0;
            if (vdb_exec_db(DB_COMMIT_TRANS, trans->id) < 0) {
                result = -1;
                break;
            }
        }
        result = vdb_exec_row_1(part, row, DB_NEXT_LOCKED, 0);
    }
    int error = vdb_errno;
    // End of file or no record means every row is gone.
    bool ended = result == 0 || error == E_VDB_ENDFILE || error == E_VDB_NOREC;
    if (!ended)
        log_mesg(__FILE_NAME__, __LINE__, "clear failed", 0,
                 "Clearance of table for clear table failed because of problem during reference counter update "
                 "(table: %s%03d)",
                 table->name, int(part->shared->compnr));
    // The transaction is ended when dropping, or when argument is exactly ARG_COMMIT with no other
    // bit set: it is committed on success and aborted otherwise.
    if (drop || *argument == ARG_COMMIT) {
        int ended_trans = vdb_exec_db(ended ? DB_COMMIT_TRANS : DB_ABORT_TRANS, trans->id);
        // Only a failed commit after success is returned here. After a failure, the loop's own
        // error is set again below.
        if (ended && ended_trans < 0)
            return -1;
    }
    if (!ended) {
        vdb_errno = error;
        return -1;
    }
    vdb_errno = 0;
    return drop ? 0 : 1;
}
