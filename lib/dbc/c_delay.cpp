// Delayed locks: instead of locking a row in the driver, the client keeps the
// row image as it was read and hands out an id for it, which the row carries
// in its "_dlock" column. An update or delete later fetches the image by that
// id to see whether somebody changed the row meanwhile. One store per
// table-in-session; ids only grow within it, so an id left over from an
// earlier transaction can never name a newer image. The images live in the
// transaction's memory group and go with it at the transaction's end.
#include "dbc.h"
#include "dbc_print.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "dd.h"
#include "vdb_errno.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr int ROWS_PER_BLOCK = 10;
constexpr int INITIAL_SLOTS = 8;
constexpr long POOL_STEP = 4096;
constexpr const char *KEYWORD = "dlock";

}  // namespace

struct DbcDlockStore {
    int start;                // the image at index i has the id start + i + 1
    int count;                // images stored since the last release
    int slots;                // entries of the block table
    int row_length;
    unsigned char **blocks;   // the initial table below, or a grown one in the pool
    unsigned char *initial[INITIAL_SLOTS];
};

namespace {

unsigned ptr_tag(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

const DdTable *table_of(const DbcCursorPart *part) { return part->tis->info->table; }

int compnr_of(const DbcCursorPart *part)
{
    return part->shared != nullptr ? part->shared->compnr : part->tis->info->compnr;
}

bool usable(const DbcCursorPart *part)
{
    return part != nullptr && part->tis != nullptr && part->tis->info != nullptr &&
           part->tis->info->table != nullptr;
}

DbcTransaction *transaction_of(const DbcCursorPart *part)
{
    return part->tis->session != nullptr ? part->tis->session->transaction : nullptr;
}

// The row on standard error, for the traces and the dump.
void print_row(const DbcCursorPart *part, const char *label, const unsigned char *row)
{
    print_row_from_table(part->tis->info->table, row, label);
}

void reset_block_table(DbcDlockStore *store)
{
    std::memset(store->initial, 0, sizeof store->initial);
    store->blocks = store->initial;
    store->slots = INITIAL_SLOTS;
}

// The store of the part's table-in-session, created when missing, and the
// transaction's memory group, reserved when missing.
DbcDlockStore *ready_store(DbcCursorPart *part)
{
    DbcTransaction *transaction = transaction_of(part);
    if (transaction == nullptr) {
        vdb_errno = E_VDB_DLOCK;
        return nullptr;
    }
    DbcTableInSession *tis = part->tis;
    if (tis->dlock == nullptr) {
        auto *store = static_cast<DbcDlockStore *>(
            mal_allocater(long(sizeof(DbcDlockStore)), MAL_GROUP2 | MAL_FREEABLE | MAL_ZERO));
        if (store == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, KEYWORD, 0, "Allocating Dlock_hdr failed (%d)",
                     int(sizeof(DbcDlockStore)));
            vdb_errno = E_VDB_DLOCK;
            return nullptr;
        }
        store->row_length = table_of(part)->row_length;
        reset_block_table(store);
        tis->dlock = store;
    }
    if (transaction->dlock_pool == 0) {
        long pool = mal_reserve_id(MAL_ID_NONE, POOL_STEP);
        if (pool < 0) {
            vdb_errno = E_VDB_DLOCK;
            return nullptr;
        }
        transaction->dlock_pool = pool;
    }
    return tis->dlock;
}

void *pool_memory(const DbcCursorPart *part, long size)
{
    return mal_allocater(size, MAL_BY_ID | MAL_FREEABLE | MAL_ZERO, transaction_of(part)->dlock_pool);
}

// The ready store of the part for a row about to be kept; nullptr, with
// vdb_errno set, when there is no row or no store to be had.
DbcDlockStore *store_for_row(DbcCursorPart *part, const unsigned char *row)
{
    if (!usable(part) || row == nullptr) {
        vdb_errno = E_VDB_DLOCK;
        return nullptr;
    }
    return ready_store(part);
}

// The place of the image at index i (from 0) of the store; nullptr when
// its block was never placed.
unsigned char *image_at(const DbcDlockStore *store, int i)
{
    int block = i / ROWS_PER_BLOCK;
    if (block >= store->slots || store->blocks[block] == nullptr)
        return nullptr;
    return store->blocks[block] + size_t(i % ROWS_PER_BLOCK) * size_t(store->row_length);
}

}  // namespace

int put_dlock_row_internal(DbcCursorPart *part, int index, const unsigned char *row)
{
    DbcDlockStore *store = store_for_row(part, row);
    if (store == nullptr)
        return -1;
    int block = index / ROWS_PER_BLOCK;
    if (index < 0 || block >= 2 * store->slots) {
        // The table grows by doubling only, so a block this far out means
        // an id that was never handed out by this store.
        log_mesg(__FILE_NAME__, __LINE__, KEYWORD, 0, "Illegal blocknr %d, nr_block %d.",
                 index < 0 ? -1 : block, store->slots);
        vdb_errno = E_VDB_DLOCK;
        return -1;
    }
    if (block >= store->slots) {
        int slots = 2 * store->slots;
        long size = long(slots) * long(sizeof(unsigned char *));
        auto *grown = static_cast<unsigned char **>(pool_memory(part, size));
        if (grown == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, KEYWORD, 0, "Allocating Dlock array failed (%d)", int(size));
            vdb_errno = E_VDB_DLOCK;
            return -1;
        }
        std::memcpy(grown, store->blocks, size_t(store->slots) * sizeof(unsigned char *));
        if (store->blocks != store->initial)
            mal_free(store->blocks);
        store->blocks = grown;
        store->slots = slots;
    }
    if (store->blocks[block] == nullptr) {
        long size = long(ROWS_PER_BLOCK) * store->row_length;
        store->blocks[block] = static_cast<unsigned char *>(pool_memory(part, size));
        if (store->blocks[block] == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, KEYWORD, 0, "Allocating Dlock block failed (%d)", int(size));
            vdb_errno = E_VDB_DLOCK;
            return -1;
        }
    }
    unsigned char *place = image_at(store, index);
    std::memcpy(place, row, size_t(store->row_length));
    if (VDB_DEBUG & VDB_DEBUG_DLOCK) {
        std::fprintf(stderr, "Put dlock id %d (start %d) for %s%03d cursor %x\n", store->start + index + 1,
                     store->start, table_of(part)->name, compnr_of(part), ptr_tag(part));
        print_row(part, "", place);
    }
    return 0;
}

int put_dlock_row(DbcCursorPart *part, const unsigned char *row)
{
    DbcDlockStore *store = store_for_row(part, row);
    if (store == nullptr)
        return -1;
    // A row read twice keeps one id: the newer image replaces the older.
    // Without a primary key no two rows can be told to be the same.
    if (const DdIndex *key = key_desc(table_of(part), 1)) {
        for (int i = 0; i < store->count; ++i) {
            const unsigned char *image = image_at(store, i);
            if (image != nullptr && vdb_compare_key_in_row(image, row, key) == 0)
                return put_dlock_row_internal(part, i, row) < 0 ? -1 : store->start + i + 1;
        }
    }
    if (put_dlock_row_internal(part, store->count, row) < 0)
        return -1;
    ++store->count;
    return store->start + store->count;
}

int put_dlock_row_fixed(DbcCursorPart *part, const unsigned char *row, int id)
{
    if (id <= 0)
        return put_dlock_row(part, row);
    if (!usable(part) || row == nullptr) {
        vdb_errno = E_VDB_DLOCK;
        return -1;
    }
    // An id at or below the start was handed out before the last release
    // and is only left over in a row buffer: it names no place any more, so
    // the row gets a new id, which the caller writes back into the row.
    const DbcDlockStore *store = part->tis->dlock;
    int start = store != nullptr ? store->start : 0;
    if (id <= start)
        return put_dlock_row(part, row);
    return put_dlock_row_internal(part, id - start - 1, row) < 0 ? -1 : id;
}

unsigned char *get_dlock_row(DbcCursorPart *part, int id)
{
    DbcDlockStore *store = usable(part) ? part->tis->dlock : nullptr;
    if (store == nullptr) {
        vdb_errno = E_VDB_NOT_LOCKED;
        return nullptr;
    }
    int index = id - store->start;
    if (index < 1 || index > store->count) {
        std::fprintf(stderr, "Illegal id %d (start %d) for dlock %x (max %d)\n", index, store->start,
                     ptr_tag(store), store->count);
        vdb_errno = E_VDB_NOT_LOCKED;
        return nullptr;
    }
    unsigned char *image = image_at(store, index - 1);
    if (image == nullptr) {
        std::fprintf(stderr, "Undefined block found (%d)\n", (index - 1) / ROWS_PER_BLOCK);
        vdb_errno = E_VDB_NOT_LOCKED;
        return nullptr;
    }
    if (VDB_DEBUG & VDB_DEBUG_DLOCK) {
        std::fprintf(stderr, "Get dlock id %d (start %d) from %s%03d cursor %x\n", id, store->start,
                     table_of(part)->name, compnr_of(part), ptr_tag(part));
        print_row(part, "", image);
    }
    return image;
}

int release_dlock(DbcTableInSession *tis)
{
    DbcDlockStore *store = tis != nullptr ? tis->dlock : nullptr;
    if (store == nullptr)
        return 0;
    store->start += store->count;
    store->count = 0;
    // The block table is dropped even when no image was counted: a fixed id
    // may have placed blocks, and they all go with the transaction's group.
    reset_block_table(store);
    return 0;
}

void rm_dlock(DbcTableInSession *tis)
{
    if (tis == nullptr || tis->dlock == nullptr)
        return;
    release_dlock(tis);
    mal_free(tis->dlock);
    tis->dlock = nullptr;
}

int init_dlock_offset(DbcCursorPart *part, int first_id)
{
    DbcDlockStore *store = usable(part) ? part->tis->dlock : nullptr;
    if (store == nullptr || store->count != 0) {
        vdb_errno = E_VDB_DLOCK;
        return -1;
    }
    store->start = first_id - 1;
    return 0;
}

int dlock_on_transaction_end(DbcTransaction *transaction)
{
    if (transaction == nullptr)
        return -1;
    for (DbcSession *session = transaction->sessions; session != nullptr; session = session->next_in_trans)
        for (DbcTableInSession *tis = session->tables; tis != nullptr; tis = tis->next) {
            // No row stays locked past the transaction, deferred parts included.
            for (DbcCursorPart *list : {tis->parts, tis->free_parts})
                for (DbcCursorPart *part = list; part != nullptr; part = part->next) {
                    if (part->shared == nullptr || part->shared->scan == nullptr)
                        continue;
                    DbcScanState *state = dbc_scan_state(part->shared->scan);
                    state->flags = uint16_t(state->flags & ~SCAN_LOCKED);
                    state->dlock_id = 0;
                }
            release_dlock(tis);
        }
    if (transaction->dlock_pool != 0) {
        mal_free_id(transaction->dlock_pool);
        transaction->dlock_pool = 0;
    }
    return 0;
}

void dump_dlock(DbcCursorPart *part)
{
    const DbcDlockStore *store = usable(part) ? part->tis->dlock : nullptr;
    if (store == nullptr)
        return;
    std::fprintf(stderr, "Dump delayed locks of %s%03d (%x) size %d total %d start %d\n", table_of(part)->name,
                 compnr_of(part), ptr_tag(part), store->row_length, store->count, store->start);
    for (int i = 0; i < store->count; ++i) {
        const unsigned char *image = image_at(store, i);
        if (image == nullptr)
            continue;
        char label[32];
        std::snprintf(label, sizeof label, "[%2d:%3d]", i / ROWS_PER_BLOCK, i);
        print_row(part, label, image);
    }
}

// ---- The cursor of a row described by bind descriptors ----------------------------------

namespace {

// The company held in the program variable of a descriptor bound to
// "_compnr", or -1 for a variable kind that cannot hold one.
int company_of(const DbcBindDesc &desc)
{
    const auto *v = static_cast<const unsigned char *>(desc.variable);
    switch (desc.var_type) {
    case DDT_BYTE:
        return v[0];
    case DDT_SHORT: {
        int16_t n;
        std::memcpy(&n, v, sizeof n);
        return n;
    }
    case DDT_LONG: {
        int32_t n;
        std::memcpy(&n, v, sizeof n);
        return n;
    }
    default:
        return -1;
    }
}

}  // namespace

int vdb_determine_row_cursor(DbcCursorPart **part, const DbcBindDescSet *set)
{
    if (part == nullptr || set == nullptr || set->table == nullptr || (set->count > 0 && set->descs == nullptr)) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    int company = -1;
    // The company column is found by the dictionary's offset of "_compnr".
    if (const DdColumn *column = ddcolumn_by_ddtable(set->table, "_compnr"))
        for (int i = 0; i < set->count; ++i)
            if (set->descs[i].offset == column->offset && set->descs[i].variable != nullptr) {
                company = company_of(set->descs[i]);
                break;
            }
    if (company < 0)
        company = set->default_compnr;
    if (company < 0) {
        log_mesg(__FILE_NAME__, __LINE__, "No Compnr", 0, "Unknown compnr for dlock on '%s'.", set->table->name);
        vdb_errno = E_VDB_NO_COMPNR;
        return -1;
    }
    return vdb_open_internal(part, set->table, company, nullptr, 0, set->transaction);
}
