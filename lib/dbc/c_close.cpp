// Closing table cursors and their parts, and the validity check every
// operation on a part makes first. A part whose transaction still holds
// buffered rows for it is not closed but kept on its table-in-session's free
// list: the rows must still reach the driver through that part, and a later
// open of the same table and company in the transaction takes it back.
#include "dbc.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "dd.h"
#include "rds.h"
#include "vdb_errno.h"

#include <cstdint>
#include <cstdio>

namespace {

unsigned ptr_tag(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

bool holds_rows(const Rds *set) { return set != nullptr && set->tot_entry > 0; }

DbcCursorPart *unit_head(const DbcSharedInfo *shared)
{
    return shared->replicas != nullptr ? shared->replicas : shared->audit;
}

void unlink_from_cursor(DbcCursorPart *part)
{
    if (part->cursor == nullptr)
        return;
    for (DbcCursorPart **p = &part->cursor->parts; *p != nullptr; p = &(*p)->next_of_cursor)
        if (*p == part) {
            *p = part->next_of_cursor;
            break;
        }
    part->next_of_cursor = nullptr;
}

void unlink_from_tis(DbcCursorPart *part)
{
    for (DbcCursorPart **list : {&part->tis->parts, &part->tis->free_parts})
        for (DbcCursorPart **p = list; *p != nullptr; p = &(*p)->next)
            if (*p == part) {
                *p = part->next;
                return;
            }
}

void close_dub(DbcDubInfo *dub)
{
    for (Rds *set : {dub->update_set, dub->refcount_set})
        if (set != nullptr)
            rds_close(set);
    mal_free(dub->buffer);
    mal_free(dub);
}

// Closes one chain (replicas or audit parts) from its head.
int close_chain(DbcCursorPart *head)
{
    if (vdb_cursor_check(head) < 0)
        return -1;
    if (head->attached)
        vdb_detach_cursor(head);
    for (DbcCursorPart *part = head; part != nullptr;) {
        DbcCursorPart *next = part->next_replica;
        DbcSharedInfo *shared = part->shared;
        unlink_from_tis(part);
        part->valid = DBC_PART_CLOSED;
        if (shared->dub != nullptr && --shared->dub->count <= 0) {
            close_dub(shared->dub);
            shared->dub = nullptr;
        }
        dbc_forget_part(part);
        mal_free(part);
        part = next;
    }
    return 0;
}

// The buffers of a shared information, and its foreign cursors.
void free_shared(DbcSharedInfo *shared, const DdTable *table)
{
    if ((shared->flags & DBC_SHARED_FOREIGN) && shared->foreign != nullptr) {
        for (int i = 0; table != nullptr && i < table->reference_count; ++i) {
            DbcForeignCursor *entry = shared->foreign[i];
            if (entry == nullptr || entry->use_count-- > 1)
                continue;
            if (entry->part != nullptr) {
                rm_frgn_cursor(entry);
                if (dbc_part_known(entry->part))
                    vdb_close_internal(entry->part);
            }
            mal_free(entry);
        }
        mal_free(shared->foreign);
    }
    if (shared->flags & DBC_SHARED_SECOND)
        mal_free(shared->second);
    mal_free(shared->extra);
    mal_free(shared->row);
    ssts_scan_close(shared->scan);
    mal_free(shared->scan);
    mal_free(shared->children);
    mal_free(shared->parents);
    mal_free(shared->ref_error);
    mal_free(shared);
}

// Closes a part with both its chains at once, rows waiting or not.
int close_unit(DbcSharedInfo *shared)
{
    DbcCursorPart *head = unit_head(shared);
    const DdTable *table = head != nullptr ? head->tis->info->table : nullptr;
    if (head != nullptr)
        unlink_from_cursor(head);
    if (shared->audit != nullptr) {
        if (close_chain(shared->audit) < 0)
            return -1;
        shared->audit = nullptr;
    }
    if (shared->replicas != nullptr) {
        if (close_chain(shared->replicas) < 0)
            return -1;
        shared->replicas = nullptr;
    }
    free_shared(shared, table);
    return 0;
}

} // namespace


int vdb_cursor_check(DbcCursorPart *part)
{
    bool ok = dbc_part_known(part) && part->valid == DBC_PART_OPEN && part->tis != nullptr &&
              part->tis->session != nullptr && part->tis->info != nullptr && part->shared != nullptr;
    if (ok)
        for (const DbcCursorPart *chain : {part->shared->replicas, part->shared->audit})
            for (const DbcCursorPart *p = chain; p != nullptr && ok; p = p->next_replica)
                ok = dbc_part_known(p) && p->valid == DBC_PART_OPEN;
    if (!ok) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    return 0;
}

int vdb_close_internal(DbcCursorPart *part)
{
    if (vdb_start() < 0 || vdb_cursor_check(part) < 0)
        return -1;
    DbcSharedInfo *shared = part->shared;
    if (VDB_DEBUG & VDB_DEBUG_OPEN)
        std::fprintf(stderr, "vdb_close(int) on %8s company %03d (cursor %08x)\n", part->tis->info->table->name,
                     shared->compnr, ptr_tag(part));

    DbcDubInfo *dub = shared->dub;
    if (dub != nullptr && (holds_rows(dub->update_set) || holds_rows(dub->refcount_set))) {
        // Rows wait for this part: keep it, with its chains, for a later open.
        unlink_from_cursor(unit_head(shared));
        for (DbcCursorPart *chain : {shared->replicas, shared->audit})
            for (DbcCursorPart *p = chain; p != nullptr; p = p->next_replica) {
                unlink_from_tis(p);
                p->next = p->tis->free_parts;
                p->tis->free_parts = p;
                p->cursor = nullptr;
            }
        // The binds belong to the cursor, which may go now.
        shared->mapped = nullptr;
        shared->bind_count = 0;
        return 0;
    }
    if (part == shared->audit && shared->replicas != nullptr) {
        int r = close_chain(shared->audit);
        shared->audit = nullptr;
        return r;
    }
    return close_unit(shared);
}

int vdb_close(DbcCursor *cursor)
{
    if (vdb_start() < 0)
        return -1;
    if (!dbc_cursor_known(cursor)) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    if (VDB_DEBUG & VDB_DEBUG_OPEN)
        std::fprintf(stderr, "vdb_close      on %8s             (cursor %08x)\n", cursor->table->name,
                     ptr_tag(cursor));
    while (DbcCursorPart *part = cursor->parts) {
        cursor->parts = part->next_of_cursor;
        part->next_of_cursor = nullptr;
        if (vdb_close_internal(part) < 0)
            return -1;
    }
    for (DbcCursor **c = &cursor->transaction->cursors; *c != nullptr; c = &(*c)->next)
        if (*c == cursor) {
            *c = cursor->next;
            break;
        }
    if (cursor->bind_count != 0)
        mal_free(cursor->mapped);
    dbc_forget_part(cursor);
    mal_free(cursor);
    return 0;
}

int rm_frgn_cursor(DbcForeignCursor *foreign)
{
    DbcTableInSession *tis = foreign->part != nullptr && dbc_part_known(foreign->part) ? foreign->part->tis : nullptr;
    for (DbcForeignCursor **f = tis != nullptr ? &tis->foreign : nullptr; f != nullptr && *f != nullptr;
         f = &(*f)->next)
        if (*f == foreign) {
            *f = foreign->next;
            return 0;
        }
    log_mesg(__FILE_NAME__, __LINE__, "Undefined cursor", 0, "ref_cursor %x not found\n", ptr_tag(foreign));
    vdb_errno = E_VDB_ILLEGAL_STATE;
    return -1;
}

int dbc_close_session_parts(DbcSession *session)
{
    while (DbcTableInSession *tis = session->tables) {
        // Foreign cursors on this table lose their parts here; the child
        // cursors that share them let go of what is left when they close.
        for (DbcForeignCursor *f = tis->foreign; f != nullptr; f = f->next)
            f->part = nullptr;
        tis->foreign = nullptr;
        // Deferred parts go too: their rows can no longer reach this driver.
        while (DbcCursorPart *part = tis->parts != nullptr ? tis->parts : tis->free_parts)
            if (close_unit(part->shared) < 0)
                return -1;
        session->tables = tis->next;
        rm_dlock(tis);
        mal_free(tis);
    }
    return 0;
}
