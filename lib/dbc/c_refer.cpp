// Referential integrity on the client for a table as a child. Before an
// insert or an update the parent of every reference must exist; it is
// asked through a counter record with no change (DB_REFCNT_INT), so that
// the parent's driver answers for its row in the same batch as the counter
// changes. After the action the counters of the parents follow: +1 for the
// new row's parents, -1 for the old row's. The checks run through foreign
// cursors, internal parts on the parent tables that the transaction's child
// cursors share, with references disabled on them so that a counter record
// never triggers reference work of its own.
#include "dbc_refer.h"

#include "al_alloc.h"
#include "al_byteorder.h"
#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_print.h"
#include "dd.h"
#include "vdb_errno.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int KEY_CHECK_ALWAYS = 1;
constexpr int KEY_CHECK_FILLED = 2;
constexpr int KEY_CHECK_NONE = 3;
constexpr int MODE_COUNTED = 1;
// Counter records: +1 and -1 of the delete counter and of the update counter.
constexpr int COUNT_D_UP = VDB_REFCNT_D | VDB_REFCNT_INCREMENT;
constexpr int COUNT_D_DOWN = VDB_REFCNT_D | VDB_REFCNT_DECREMENT;
constexpr int COUNT_U_UP = VDB_REFCNT_U | VDB_REFCNT_INCREMENT;
constexpr int COUNT_U_DOWN = VDB_REFCNT_U | VDB_REFCNT_DECREMENT;
// Bit of DEBUG_LEVEL that traces the reference errors as VDB_DEBUG 0x08 does.
constexpr int DEBUG_LEVEL_REFERENCES = 0x08;



bool tracing() { return (VDB_DEBUG & VDB_DEBUG_REFER) != 0 || (DEBUG_LEVEL & DEBUG_LEVEL_REFERENCES) != 0; }

void *zalloc(size_t size) { return mal_allocater(long(size), MAL_FREEABLE | MAL_ZERO); }

const DdTable *table_of(const DbcCursorPart *part) { return part->tis->info->table; }

bool refs_disabled(const DbcCursorPart *part)
{
    return vdb_info.references_disabled || part->shared->cascading == DBC_REFS_DISABLED ||
           (part->flags & DBC_CURSOR_NO_REFERENCES);
}

// 1 when the action changes a row of a part with reference handling and its
// lists are built; 0 when there is no reference work; -1 on failure.
int lists_for_change(DbcCursorPart *part, int action)
{
    if (refs_disabled(part))
        return 0;
    if (action != DB_INSERT_BFRD && action != DB_DELETE_BFRD && action != DB_UPDATE_BFRD)
        return 0;
    return dbc_build_child_list(part) < 0 || dbc_build_parent_list(part) < 0 ? -1 : 1;
}

// The foreign key of row: the referencing column's plain columns one after
// the other.
std::vector<unsigned char> foreign_key(const std::vector<DdColumn *> &columns, const unsigned char *row)
{
    std::vector<unsigned char> key(DD_MAX_ROW, 0);
    unsigned char *end = vdb_extract_cols(key.data(), row, columns.data());
    key.resize(size_t(end - key.data()));
    return key;
}

// A key is filled when none of its parts is empty: a number 0 or a string
// of blanks.
bool key_filled(const std::vector<DdColumn *> &columns, const std::vector<unsigned char> &key)
{
    size_t at = 0;
    for (const DdColumn *c : columns) {
        if (c == nullptr)
            break;
        const unsigned char *p = key.data() + at;
        bool empty = true;
        if (c->type == DDT_STRING || c->type == DDT_MSTRING) {
            for (int i = 0; i < c->length && empty; ++i)
                empty = p[i] == ' ';
        } else {
            for (int i = 0; i < c->length && empty; ++i)
                empty = p[i] == 0;
        }
        if (empty)
            return false;
        at += c->length;
    }
    return true;
}

std::string key_text(const std::vector<DdColumn *> &columns, const std::vector<unsigned char> &key)
{
    std::string text;
    row_from_column(&text, columns.data(), key.data());
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The catalogue text of a reference error with a detail; none for others.
const char *ref_message(int number)
{
    switch (number) {
    case E_VDB_REFERENCE: return "Unmappable error for reference %s";
    case E_VDB_REF_UNDEFINED: return "Undefined reference for column %s";
    case E_VDB_REF_EXISTS: return "There are still references for this table (%s)";
    case E_VDB_REF_NOT_EXIST: return "Reference does not exist: %s";
    case E_VDB_REF_TABLE: return "Parent table not found for reference %s";
    case E_VDB_NO_REFCOUNT: return "No reference counter(s) in table %s";
    case E_VDB_REFCOUNT_UPDATE: return "Error in update reference counter %s";
    default: return nullptr;
    }
}

// The part's slot for the foreign cursor of reference index i, kept in the
// shared array that closing the part releases.
DbcForeignCursor **foreign_slot(DbcCursorPart *part, int i)
{
    DbcSharedInfo *shared = part->shared;
    if (shared->foreign == nullptr) {
        int count = table_of(part)->reference_count;
        shared->foreign = static_cast<DbcForeignCursor **>(zalloc(sizeof(DbcForeignCursor *) * size_t(count)));
        if (shared->foreign == nullptr)
            return nullptr;
        shared->flags |= DBC_SHARED_FOREIGN;
    }
    return &shared->foreign[i];
}

// The foreign cursor on the parent of child entry i: one of the
// transaction's on the same table and company, or a new one.
DbcForeignCursor *foreign_cursor(DbcCursorPart *part, int i)
{
    DbcRefEntry &entry = part->shared->children[i];
    if (entry.foreign != nullptr && entry.foreign->part != nullptr)
        return entry.foreign;
    const DdReference *ref = entry.reference;
    DdTable *parent = dbc_parent_table(ref);
    if (parent == nullptr) {
        char name[DD_TABLE_NAME_LEN + 1];
        std::snprintf(name, sizeof name, "%.*s", DD_TABLE_NAME_LEN, ref->target);
        set_ref_error(part, E_VDB_REF_TABLE, "%s->%s", ref->column_name, name);
        return nullptr;
    }
    if (entry.foreign != nullptr) {
        // Its part went with the session of the parent table: a new one.
        DbcForeignCursor *f = entry.foreign;
        DbcCursorPart *foreign_part = nullptr;
        if (vdb_open_internal(&foreign_part, parent, entry.compnr, nullptr, 0, part->tis->session->transaction) < 0) {
            set_ref_error(part, vdb_errno, "%s->%s", ref->column_name, ref->target);
            return nullptr;
        }
        disable_all_references(foreign_part);
        f->part = foreign_part;
        f->next = foreign_part->tis->foreign;
        foreign_part->tis->foreign = f;
        return f;
    }
    DbcForeignCursor **slot = foreign_slot(part, i);
    if (slot == nullptr) {
        set_ref_error(part, E_VDB_MEMORY, "%s (%d bytes)", ref->column_name, int(sizeof(DbcForeignCursor *)));
        return nullptr;
    }
    DbcTransaction *trans = part->tis->session->transaction;
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans)
        for (DbcTableInSession *tis = s->tables; tis != nullptr; tis = tis->next) {
            if (tis->info->table != parent)
                continue;
            for (DbcForeignCursor *f = tis->foreign; f != nullptr; f = f->next)
                if (f->part != nullptr && f->part->shared->compnr == entry.compnr) {
                    ++f->use_count;
                    if (tracing())
                        std::fprintf(stderr, "RefCursor found for %s (total %d)\n", ref->column_name, f->use_count);
                    entry.foreign = *slot = f;
                    return f;
                }
        }
    if (tracing())
        std::fprintf(stderr, "No RefCursor found for %s\n", ref->column_name);
    DbcCursorPart *foreign_part = nullptr;
    if (vdb_open_internal(&foreign_part, parent, entry.compnr, nullptr, 0, trans) < 0) {
        set_ref_error(part, vdb_errno, "%s->%s", ref->column_name, ref->target);
        return nullptr;
    }
    auto *f = static_cast<DbcForeignCursor *>(zalloc(sizeof(DbcForeignCursor)));
    if (f == nullptr) {
        vdb_close_internal(foreign_part);
        set_ref_error(part, E_VDB_MEMORY, "%s (%d bytes)", ref->column_name, int(sizeof(DbcForeignCursor)));
        return nullptr;
    }
    disable_all_references(foreign_part);
    f->part = foreign_part;
    f->use_count = 1;
    f->next = foreign_part->tis->foreign;
    foreign_part->tis->foreign = f;
    entry.foreign = *slot = f;
    return f;
}

// A counter record on the parent of key: flags as the caller's plus the
// counter bits. counters: the value put into both counter columns. 0; -1
// when the record failed (vdb_errno); ALREADY_REPORTED when the parent
// could not be reached, which is reported already.
constexpr int ALREADY_REPORTED = -2;

int refcount_record(DbcCursorPart *part, int i, const std::vector<unsigned char> &key, int flags, int32_t counters)
{
    DbcForeignCursor *f = foreign_cursor(part, i);
    if (f == nullptr)
        return ALREADY_REPORTED;
    DbcCursorPart *parent = f->part;
    const DdTable *table = table_of(parent);
    const DdIndex *primary = key_desc(table, 1);
    if (primary == nullptr || table->refcnt_d == nullptr || table->refcnt_u == nullptr) {
        set_ref_error(part, E_VDB_NO_REFCOUNT, "%s->%s", part->shared->children[i].reference->column_name,
                      table->name);
        return ALREADY_REPORTED;
    }
    unsigned char *row = parent->shared->row;
    std::memset(row, 0, table->row_length);
    vdb_fill_key(row, key.data(), primary);
    be_put32(row + table->refcnt_d->offset, uint32_t(counters));
    be_put32(row + table->refcnt_u->offset, uint32_t(counters));
    return vdb_exec_row_1(parent, row, DB_REFCNT_INT, flags);
}

// The error of a failed counter record: a buffered failure names the
// driver's own in the transaction's detail.
int record_error(DbcCursorPart *part)
{
    int error = vdb_errno;
    if (error == E_VDB_BUFFERED)
        error = part->tis->session->transaction->detail.error;
    return error == E_VDB_NOREC ? E_VDB_REF_NOT_EXIST : error;
}

// Whether child entry i takes part: not the reference being cascaded, not
// skipped, not optional unless the caller handles optional references.
int check_parents(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int action,
                  int flags)
{
    DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->child_count; ++i) {
        DbcRefEntry &e = shared->children[i];
        const DdReference *ref = e.reference;
        if (!dbc_ref_entry_active(part, e, flags) || ref_key_check(ref->mode) == KEY_CHECK_NONE || ref->column == nullptr)
            continue;
        if (action == DB_UPDATE_BFRD && old_row != nullptr && compare_column(old_row, new_row, ref->column) == 0)
            continue;
        std::vector<DdColumn *> columns = dbc_plain_columns(ref->column);
        std::vector<unsigned char> key = foreign_key(columns, new_row);
        if (ref_key_check(ref->mode) == KEY_CHECK_FILLED && !key_filled(columns, key))
            continue;
        int r = refcount_record(part, i, key, flags, 1);
        if (r == ALREADY_REPORTED)
            return -1;
        if (r < 0)
            return set_ref_error(part, record_error(part), "%s->%s [%s]", ref->column_name, ref->target,
                                 key_text(columns, key).c_str());
    }
    return 0;
}

// +1 (delta 1) or -1 on the counters of the parent of row's foreign key.
int update_reference_count(DbcCursorPart *part, int i, const unsigned char *row, int delta, int flags)
{
    const DdReference *ref = part->shared->children[i].reference;
    bool counted_d = ref_delete_mode(ref->mode) == MODE_COUNTED;
    bool counted_u = ref_update_mode(ref->mode) == MODE_COUNTED;
    if (ref_key_check(ref->mode) == KEY_CHECK_NONE || (!counted_d && !counted_u) || ref->column == nullptr)
        return 0;
    std::vector<DdColumn *> columns = dbc_plain_columns(ref->column);
    std::vector<unsigned char> key = foreign_key(columns, row);
    if (ref_key_check(ref->mode) == KEY_CHECK_FILLED && !key_filled(columns, key))
        return 0;
    int bits = 0;
    if (counted_d)
        bits |= delta > 0 ? COUNT_D_UP : COUNT_D_DOWN;
    if (counted_u)
        bits |= delta > 0 ? COUNT_U_UP : COUNT_U_DOWN;
    int r = refcount_record(part, i, key, flags | bits, 1);
    if (r == 0)
        return 0;
    if (r == ALREADY_REPORTED)
        return -1;
    int error = record_error(part);
    // The parent of a row going away may be gone already.
    if (delta < 0 && (error == E_VDB_REF_NOT_EXIST || error == E_VDB_NO_TABLE)) {
        vdb_errno = 0;
        return 0;
    }
    return set_ref_error(part, error, "%s->%s [%s]", ref->column_name, ref->target, key_text(columns, key).c_str());
}

}  // namespace

bool dbc_ref_entry_active(const DbcCursorPart *part, const DbcRefEntry &entry, int flags)
{
    return entry.reference != part->shared->cascading && !(entry.flags & DBC_REF_SKIP) &&
           !(ref_optional(entry.reference->mode) && !(flags & ACT_DOMAIN_CHECK));
}

std::vector<DdColumn *> dbc_plain_columns(const DdColumn *column)
{
    std::vector<DdColumn *> list(DD_MAX_LIST + 1, nullptr);
    list_column_columns(column, list.data());
    size_t n = 0;
    while (n < list.size() && list[n] != nullptr)
        ++n;
    list.resize(n + 1);
    return list;
}

// ---- Reporting --------------------------------------------------------------------------

int set_ref_error(DbcCursorPart *part, int number, const char *format, ...)
{
    char detail[DD_MAX_ROW + 128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    char message[sizeof detail + 128];
    if (const char *text = ref_message(number))
        std::snprintf(message, sizeof message, text, detail);
    else
        std::snprintf(message, sizeof message, "%s", detail);
    DbcSharedInfo *shared = part->shared;
    mal_free(shared->ref_error);
    shared->ref_error = static_cast<char *>(zalloc(std::strlen(message) + 1));
    if (tracing())
        std::fprintf(stderr, "Cursor %s (error %d): >>%s<<\n", table_of(part)->name, number, message);
    if (shared->ref_error == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    std::strcpy(shared->ref_error, message);
    vdb_errno = number == E_VDB_LOCKED ? E_VDB_REF_LOCKED : number;
    return -1;
}

const char *vdb_get_ref_error(DbcCursorPart *part)
{
    return part != nullptr && part->shared->ref_error != nullptr ? part->shared->ref_error : "";
}

// ---- Switches ---------------------------------------------------------------------------

void disable_all_references(DbcCursorPart *part) { part->shared->cascading = DBC_REFS_DISABLED; }

int vdb_disable_references(DbcTableInfo *info)
{
    if (info != nullptr)
        info->flags |= DBC_TINFO_NO_REFERENCES;
    vdb_info.references_disabled = 1;
    return 1;
}

DdTable *dbc_parent_table(const DdReference *reference)
{
    if (reference->table != nullptr && std::strncmp(reference->table->name, reference->target, DD_TABLE_NAME_LEN) == 0)
        return reference->table;
    char name[DD_TABLE_NAME_LEN + 1];
    std::snprintf(name, sizeof name, "%.*s", DD_TABLE_NAME_LEN, reference->target);
    return ddtable(name);
}

int vdb_reference_duration(const DdTable *table, int action)
{
    if (action != DB_DELETE && action != DB_UPDATE)
        return -1;
    if (table == nullptr)
        return -1;
    for (int k = 0; k < table->referenced_by_count; ++k) {
        const DdRefBy &by = table->referenced_by[k];
        int mode = action == DB_DELETE ? ref_delete_mode(by.mode) : ref_update_mode(by.mode);
        if (mode != 2 && mode != 3 && mode != 4)
            continue;
        char name[DD_TABLE_NAME_LEN + 1];
        std::snprintf(name, sizeof name, "%.*s", DD_TABLE_NAME_LEN, by.column_name);
        DdTable *child = ddtable(name);
        if (child == nullptr)
            return -1;
        const DdColumn *column = ddcolumn_by_ddtable(child, by.column_name + DD_TABLE_NAME_LEN + 1);
        bool indexed = false;
        for (int i = 0; i < child->index_count && !indexed && column != nullptr; ++i) {
            DdColumn *const *parts = child->indexes[i].columns;
            indexed = parts != nullptr && parts[0] != nullptr &&
                      (parts[0] == column || (column->children != nullptr && parts[0] == column->children[0]));
        }
        if (!indexed)
            return 1;
    }
    return 0;
}

// ---- Row actions ------------------------------------------------------------------------

int vdb_reference_before(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row,
                         int action, int flags)
{
    if (int ready = lists_for_change(part, action); ready <= 0)
        return ready;
    if (part->shared->child_count > 0 && action != DB_DELETE_BFRD && !(flags & VDB_DRIVER_REFCNT) &&
        check_parents(part, old_row, new_row, action, flags) < 0)
        return -1;
    if (part->shared->parent_count > 0 && action != DB_INSERT_BFRD &&
        ref_to_before(part, old_row, new_row, action, flags) < 0)
        return -1;
    return 0;
}

int vdb_reference_after(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row, int action,
                        int flags)
{
    if (int ready = lists_for_change(part, action); ready <= 0)
        return ready;
    DbcSharedInfo *shared = part->shared;
    for (int i = 0; i < shared->child_count && !(flags & VDB_DRIVER_REFCNT); ++i) {
        const DbcRefEntry &e = shared->children[i];
        if (!dbc_ref_entry_active(part, e, flags))
            continue;
        const DdColumn *column = e.reference->column;
        if (action == DB_UPDATE_BFRD && (column == nullptr || compare_column(old_row, new_row, column) == 0))
            continue;
        if (action != DB_INSERT_BFRD && update_reference_count(part, i, old_row, -1, flags) < 0)
            return -1;
        if (action != DB_DELETE_BFRD && update_reference_count(part, i, new_row, +1, flags) < 0)
            return -1;
    }
    if (shared->parent_count == 0 || action == DB_INSERT_BFRD)
        return 0;
    // A driver that holds the whole tree of the cascade ran it already.
    int type = action == DB_DELETE_BFRD ? 1 : 2;
    if (shared->audit == nullptr && cascade_childs_in_server(nullptr, part, type) == 1)
        return 0;
    if (action == DB_DELETE_BFRD)
        return delete_cascade(part, old_row, flags);
    const DdIndex *primary = key_desc(table_of(part), 1);
    if (primary == nullptr || vdb_compare_key_in_row(old_row, new_row, primary) == 0)
        return 0;
    return update_cascade(part, old_row, new_row, flags);
}
