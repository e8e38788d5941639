// The reference check of one row: whether the row a cursor's variables
// name may be deleted (kind 1) or re-keyed (kind 2), and if not, the text
// that names the restriction. A driver that serves every child table
// answers by itself through a keyed read with a check code; otherwise the
// counters are asked from the parent's driver and the query restrictions
// checked by query, one child table after the other.
#include "dbc_refer.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int RESULT_BAD_REQUEST = 102;
constexpr int MAX_COMPANY = 999;
// Read codes of the checks: the whole check (counter and query children),
// the counter only, and the counter and every child table.
constexpr int CHECK_ALL[3] = {0, 3, 4};
constexpr int CHECK_COUNTER[3] = {0, 5, 6};
constexpr int CHECK_EVERY_CHILD[3] = {0, 7, 8};

// A keyed read of row with a check code: 1 when the driver answers that a
// reference exists, 0 when none does, -1 on another failure.
int checked_read(DbcCursorPart *part, const unsigned char *row, int code)
{
    const DdTable *table = part->tis->info->table;
    const DdIndex *primary = key_desc(table, 1);
    if (primary == nullptr) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    // What the transaction buffered counts: children and counters first.
    if (flush_updates(part->tis->session) < 0)
        return -1;
    std::vector<unsigned char> buffer(size_t(table->row_length) + DD_MAX_KEY, 0);
    int key_len = int(vdb_extract_key(buffer.data(), row, primary) - buffer.data());
    if (vdb_do_exec_read_eq(part, code, buffer.data(), key_len, primary->columns, part->shared->compnr) == 0)
        return 0;
    return vdb_errno == E_VDB_REF_EXISTS ? 1 : -1;
}

}  // namespace

struct VdbChkRes {
    DbcCursor *cursor;
    int kind;
    int compnr;
    int mode;
};

VdbChkRes *vdbchkres_Construct()
{
    return static_cast<VdbChkRes *>(mal_allocater(long(sizeof(VdbChkRes)), MAL_FREEABLE | MAL_ZERO));
}

void vdbchkres_Destruct(VdbChkRes *object) { mal_free(object); }

int vdbchkres_Initialize(VdbChkRes *object, DbcCursor *cursor, int kind, int compnr, int mode)
{
    if (object == nullptr || cursor == nullptr || (kind != 1 && kind != 2) || (mode != 1 && mode != 2))
        return RESULT_BAD_REQUEST;
    object->cursor = cursor;
    object->kind = kind;
    object->compnr = compnr == -1 ? cursor->default_compnr : compnr;
    object->mode = mode;
    return 0;
}

int vdbchkres_Execute(VdbChkRes *object, char *text, size_t size)
{
    if (text != nullptr && size > 0)
        text[0] = '\0';
    if (object == nullptr || object->cursor == nullptr)
        return RESULT_BAD_REQUEST;
    DbcCursor *cursor = object->cursor;
    if (object->compnr < 0 || object->compnr > MAX_COMPANY) {
        log_mesg(__FILE_NAME__, __LINE__, "No Compnr", 0, "Unknown compnr %d for %s on '%s'.", object->compnr,
                 cursor->table->name, object->kind == 1 ? "delete" : "update");
        vdb_errno = E_VDB_NO_COMPNR;
        return -1;
    }
    DbcCursorPart *part = nullptr;
    if (vdb_get_internal_cursor(&part, cursor, object->compnr) < 0)
        return -1;
    if (part->shared->dub == nullptr && vdb_attach_cursor(part) < 0)
        return -1;
    if (dbc_build_parent_list(part) < 0)
        return -1;
    const DdTable *table = part->tis->info->table;
    const DbcSharedInfo *shared = part->shared;
    const ServerSpec *driver = get_dbc_read_driver(table->name, shared->mapped_compnr);
    bool counted = false, queried = false, one_driver = true;
    for (int i = 0; i < shared->parent_count; ++i) {
        const DbcRefEntry &e = shared->parents[i];
        uint16_t mode = e.reference->mode;
        if (ref_optional(mode))
            continue;
        char child[DD_TABLE_NAME_LEN + 1];
        std::snprintf(child, sizeof child, "%.*s", DD_TABLE_NAME_LEN, e.reference->column_name);
        int child_physical = map_compnr(child, e.compnr);
        if ((mode & REF_PHYSICAL_COMPANY) && map_compnr(table->name, child_physical) != shared->mapped_compnr)
            continue;
        int m = ref_mode_for(mode, object->kind);
        counted = counted || m == 1;
        queried = queried || m == 4;
        if (get_dbc_read_driver(child, child_physical) != driver)
            one_driver = false;
    }
    std::vector<unsigned char> row(size_t(table->row_length) + 2, 0);
    dbc_binds_to_row(shared, row.data());
    auto found = [&] {
        if (text != nullptr && size > 0)
            std::snprintf(text, size, "%.14s", object->kind == 1 ? table->text_d : table->text_u);
        vdb_errno = 0;
        return 1;
    };

    if (one_driver) {
        const int *codes = object->mode == 1 ? CHECK_EVERY_CHILD : CHECK_ALL;
        int r = checked_read(part, row.data(), codes[object->kind]);
        if (r < 0)
            return -1;
        return r == 1 ? found() : 0;
    }
    if (counted) {
        int r = checked_read(part, row.data(), CHECK_COUNTER[object->kind]);
        if (r < 0)
            return -1;
        if (r == 1)
            return found();
    }
    if (queried || object->mode == 1) {
        for (int i = 0; i < shared->parent_count; ++i) {
            const DbcRefEntry &e = shared->parents[i];
            int m = ref_mode_for(e.reference->mode, object->kind);
            if (ref_optional(e.reference->mode) || (object->mode == 2 && m != 4))
                continue;
            char child[DD_TABLE_NAME_LEN + 1];
            std::snprintf(child, sizeof child, "%.*s", DD_TABLE_NAME_LEN, e.reference->column_name);
            if (ddtable(child) == nullptr) {
                log_mesg(__FILE_NAME__, __LINE__, "DD_TABLE", 0, "DD of %s not found\n", child);
                vdb_errno = E_VDB_ILLEGAL_STATE;
                return -1;
            }
            int r = cascade_operation(part, e.reference, CASCADE_CHECK, row.data(), nullptr, e, nullptr, 0);
            if (r < 0)
                return -1;
            if (r == 1)
                return found();
        }
    }
    return 0;
}

int vdb_get_refcount(DbcCursor *cursor, int kind, char *text, size_t size, int compnr)
{
    VdbChkRes *object = vdbchkres_Construct();
    if (object == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    int r = vdbchkres_Initialize(object, cursor, kind, compnr, 2);
    if (r == 0)
        r = vdbchkres_Execute(object, text, size);
    vdbchkres_Destruct(object);
    return r;
}
