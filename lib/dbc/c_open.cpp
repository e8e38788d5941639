// Opening table cursors: binding the application's variables to a table's
// columns, and building the connection side of a cursor lazily, one part per
// company number, the first time an action needs it. Building a part finds
// (or starts) a session of the cursor's transaction on every server that
// holds the table, the table-in-session there, the table info shared by all
// transactions, and the dub info shared by the parts of one transaction.
// Opening a cursor itself contacts no driver.
#include "dbc.h"
#include "dbc_perm.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

// Parts and cursors alive now. A caller that keeps a pointer past a close
// gets a refusal instead of a read of freed memory.
std::unordered_set<const void *> &live()
{
    // A function-local static exists before the first registration. dbc_register_part inserts into
    // it, dbc_forget_part erases from it, and the two known checks look it up.
    static std::unordered_set<const void *> objects;
    return objects;
}

void *zalloc(size_t size)
{
    // Zero-filled memory makes every new object start with null links and zero counts. A failure
    // sets E_VDB_MEMORY, so callers only need to return -1.
    void *p = mal_allocater(long(size), MAL_FREEABLE | MAL_ZERO);
    if (p == nullptr)
        vdb_errno = E_VDB_MEMORY;
    return p;
}

// Only for the debug line in vdb_open; the address is cut to unsigned.
unsigned ptr_tag(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// Column and bind types reduced to the kinds that convert into each other:
// every 4-byte integer kind is a long, an enumeration is a byte.
int normal_type(int type, bool column)
{
    // For a column, 0 or a composite gives -1, meaning it cannot be bound; a bind type stays as
    // given. A DDT_INT_U column and a DDT_LONG bind both become DDT_LONG.
    switch (type) {
    case DDT_INT_T:
    case DDT_INT_U:
    case DDT_INT_V:
    case DDT_SET:
        return DDT_LONG;
    case DDT_ENUM:
        return DDT_BYTE;
    case 0:
    case DDT_COMPOSITE:
        return column ? -1 : type;
    default:
        return type;
    }
}

bool is_integer(int type) { return type == DDT_BYTE || type == DDT_SHORT || type == DDT_LONG; }
bool is_floating(int type) { return type == DDT_FLOAT || type == DDT_DOUBLE; }

DbcTableInfo *find_table_info(const DdTable *table, int compnr)
{
    // A linear search of the global list; the key is the table pointer together with the company.
    for (DbcTableInfo *i = vdb_info.table_infos; i != nullptr; i = i->next)
        if (i->table == table && i->compnr == compnr)
            return i;
    return nullptr;
}

DbcTableInSession *tis_of(const DbcSession *session, const DbcTableInfo *info)
{
    for (DbcTableInSession *t = session->tables; t != nullptr; t = t->next)
        if (t->info == info)
            return t;
    return nullptr;
}

// Moves a part between the open list and the free list of its table-in-session.
void move_part(DbcCursorPart *part, bool to_free)
{
    // Removes the part from one list if it is found there and pushes it on the front of the other
    // list.
    DbcTableInSession *tis = part->tis;
    DbcCursorPart **from = to_free ? &tis->parts : &tis->free_parts;
    for (DbcCursorPart **p = from; *p != nullptr; p = &(*p)->next)
        if (*p == part) {
            *p = part->next;
            break;
        }
    DbcCursorPart **to = to_free ? &tis->free_parts : &tis->parts;
    part->next = *to;
    *to = part;
}

// A deferred part with its chains comes back for a new owner.
DbcCursorPart *take_back(DbcCursorPart *part, DbcMappedBind *mapped, int bind_count)
{
    // Every part of both chains returns to its open list, and the binds become the new owner's.
    // The head is chosen as vdb_open_internal chooses it.
    DbcSharedInfo *shared = part->shared;
    for (DbcCursorPart *chain : {shared->replicas, shared->audit})
        for (DbcCursorPart *p = chain; p != nullptr; p = p->next_replica)
            move_part(p, false);
    shared->mapped = mapped;
    shared->bind_count = bind_count;
    // A part kept from a foreign cursor or a cascade comes back with the
    // reference handling its new owner expects, not its last one's.
    shared->cascading = nullptr;
    return shared->replicas != nullptr ? shared->replicas : shared->audit;
}

DbcSharedInfo *new_shared(const DdTable *table)
{
    auto *shared = static_cast<DbcSharedInfo *>(zalloc(sizeof(DbcSharedInfo)));
    if (shared == nullptr)
        return nullptr;
    // Both key buffers sit right after the scan block in one allocation. With a key size of 20,
    // key_a starts at the block's end and key_b 20 bytes later.
    int key = vdb_max_key_size_of_table(table);
    auto *scan = static_cast<DbcScanBlock *>(zalloc(sizeof(DbcScanBlock) + 2 * size_t(key)));
    if (scan == nullptr) {
        mal_free(shared);
        return nullptr;
    }
    scan->key_a = reinterpret_cast<unsigned char *>(scan + 1);
    scan->key_b = scan->key_a + key;
    shared->scan = scan;
    shared->key_number = 1;
    return shared;
}

} // namespace

// A null pointer is never known, so both checks return false for it.
void dbc_register_part(const void *object) { live().insert(object); }
void dbc_forget_part(const void *object) { live().erase(object); }
bool dbc_part_known(const DbcCursorPart *part) { return part != nullptr && live().count(part) != 0; }
bool dbc_cursor_known(const DbcCursor *cursor) { return cursor != nullptr && live().count(cursor) != 0; }

bool dbc_session_has_open_parts(const DbcSession *session)
{
    // A deferred part holds rows that have not reached the driver yet: the
    // session must live until they are sent.
    for (const DbcTableInSession *t = session->tables; t != nullptr; t = t->next)
        if (t->parts != nullptr || t->free_parts != nullptr)
            return true;
    return false;
}

// Returns -1 for a null variable, -2 for an unknown column or a type that does not convert, and 0
// on success.
int map_bind(DbcMappedBind *mapped, const DbcBind *bind)
{
    if (bind->variable == nullptr)
        return -1;
    char name[DBC_BIND_NAME_LEN + 1];
    // The column name need not be zero-terminated in the bind; at most DBC_BIND_NAME_LEN
    // characters are copied.
    size_t n = strnlen(bind->column, DBC_BIND_NAME_LEN);
    std::memcpy(name, bind->column, n);
    name[n] = '\0';
    const DdColumn *column = ddcolumn(name);
    if (column == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "Invalid dd column", 0, "Invalid column '%s'", name);
        return -2;
    }
    int column_type = normal_type(column->type, true);
    int bind_type = normal_type(bind->type, false);
    if (column_type < 0)
        return -2;
    // Integers of any width convert into each other, and so do floats. A DDT_SHORT column takes a
    // DDT_LONG bind, but a DDT_STRING column does not.
    bool match = column_type == bind_type || (is_integer(column_type) && is_integer(bind_type)) ||
                 (is_floating(column_type) && is_floating(bind_type));
    if (!match)
        return -2;
    std::memset(mapped, 0, sizeof *mapped);
    mapped->variable = bind->variable;
    mapped->length = bind->length;
    if (column_type == DDT_STRING || column_type == DDT_MSTRING) {
        // The length of one element: a 40-byte column of depth 4 gives 10, so a bind length of 16
        // is cut to 10. A depth of 0 counts as 1.
        uint16_t element = uint16_t(column->length / (column->depth ? column->depth : 1));
        if (element < mapped->length)
            mapped->length = element;
    }
    mapped->offset = column->offset;
    mapped->column_type = uint8_t(column_type);
    mapped->bind_type = uint8_t(bind_type);
    mapped->depth = uint8_t(column->depth < bind->depth ? column->depth : bind->depth);
    if (is_floating(column_type) && column->domain != nullptr) {
        mapped->diga = column->domain->diga;
        mapped->rn_value = column->domain->rn_value;
    }
    return 0;
}

// Only checks arguments, maps the binds and links the cursor into its transaction; no driver is
// contacted. *out is cleared only after out has been checked.
int vdb_open(DbcCursor **out, const char *table_name, int compnr, DbcBind *binds, int bind_count, int session_id)
{
    if (vdb_start() < 0)
        return -1;
    if (out == nullptr || bind_count < 0 || (bind_count > 0 && binds == nullptr)) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    *out = nullptr;
    if (table_name == nullptr || *table_name == '\0') {
        log_mesg(__FILE_NAME__, __LINE__, "No table-name", 0, "No table-name specified");
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    DdTable *table = ddtable(table_name);
    if (table == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "No DD", 0, "No DD found for %s", table_name);
        vdb_errno = E_VDB_NO_DD;
        return -1;
    }
    DbcTransaction *trans = vdb_get_trans_by_id(session_id);
    if (trans == nullptr)
        return -1;

    auto *cursor = static_cast<DbcCursor *>(zalloc(sizeof(DbcCursor)));
    if (cursor == nullptr)
        return -1;
    if (bind_count == 0) {
        // Without a count the caller's array is already in mapped form.
        cursor->mapped = reinterpret_cast<DbcMappedBind *>(binds);
    } else {
        cursor->mapped = static_cast<DbcMappedBind *>(zalloc(sizeof(DbcMappedBind) * size_t(bind_count)));
        if (cursor->mapped == nullptr) {
            mal_free(cursor);
            return -1;
        }
        // The company column sits where the dictionary puts "_compnr".
        const DdColumn *compnr_column = ddcolumn_by_ddtable(table, "_compnr");
        for (int i = 0; i < bind_count; ++i) {
            int r = map_bind(&cursor->mapped[i], &binds[i]);
            if (r < 0) {
                // -1 from map_bind means a bad address, and -2 a bad field.
                vdb_errno = r == -1 ? E_VDB_BAD_ADRS : E_VDB_BAD_FLD;
                mal_free(cursor->mapped);
                mal_free(cursor);
                return -1;
            }
            // Only the first bind at the offset of the company column becomes compnr_bind.
            if (compnr_column != nullptr && cursor->mapped[i].offset == compnr_column->offset &&
                cursor->compnr_bind == nullptr)
                cursor->compnr_bind = &cursor->mapped[i];
        }
    }
    cursor->table = table;
    cursor->transaction = trans;
    cursor->binds = binds;
    cursor->bind_count = bind_count;
    // Stored without a range check; vdb_get_internal_cursor resolves it when a part is first
    // needed.
    cursor->default_compnr = int16_t(compnr);
    cursor->next = trans->cursors;
    trans->cursors = cursor;
    dbc_register_part(cursor);
    *out = cursor;
    if (VDB_DEBUG & VDB_DEBUG_OPEN)
        std::fprintf(stderr, "vdb_open       on %8s company %03d (cursor %08x)\n", table->name, compnr,
                     ptr_tag(cursor));
    return 0;
}

int vdb_set_default_compnr(DbcCursor *cursor, int compnr)
{
    if (cursor == nullptr) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    // Returns -1 without setting vdb_errno.
    if (compnr > 999)
        return -1;
    cursor->default_compnr = int16_t(compnr);
    return 0;
}

int vdb_compnr_from_cursor(const DbcCursor *cursor) { return cursor == nullptr ? -1 : cursor->default_compnr; }

// Only companies whose part has already been built are found; any other company gives -1.
int vdb_get_phys_compnr(const DbcCursor *cursor, int compnr)
{
    if (!dbc_cursor_known(cursor))
        return -1;
    for (const DbcCursorPart *p = cursor->parts; p != nullptr; p = p->next_of_cursor)
        if (p->shared->compnr == compnr)
            return p->shared->mapped_compnr;
    return -1;
}

int vdb_get_internal_cursor(DbcCursorPart **out, DbcCursor *cursor, int compnr)
{
    if (vdb_start() < 0)
        return -1;
    if (!dbc_cursor_known(cursor) || out == nullptr) {
        vdb_errno = E_VDB_BAD_CURSOR;
        return -1;
    }
    // No company outside 0..999 may reach a driver, the default's included.
    compnr = dbc_resolve_compnr(compnr, cursor->default_compnr, "vdb_get_internal_cursor", cursor->table->name);
    if (compnr < 0)
        return -1;
    // One part per company. A company already built returns its part, so later actions on it
    // contact no driver.
    for (DbcCursorPart *p = cursor->parts; p != nullptr; p = p->next_of_cursor)
        if (p->shared->compnr == compnr) {
            *out = p;
            return 0;
        }
    DbcCursorPart *part = nullptr;
    if (vdb_open_internal(&part, cursor->table, compnr, cursor->mapped, cursor->bind_count,
                          cursor->transaction) < 0)
        return -1;
    // The cursor and its no-references flag are copied to every part of both chains, not only to
    // the head.
    DbcSharedInfo *shared = part->shared;
    for (DbcCursorPart *chain : {shared->replicas, shared->audit})
        for (DbcCursorPart *p = chain; p != nullptr; p = p->next_replica) {
            p->cursor = cursor;
            if (cursor->flags & DBC_CURSOR_NO_REFERENCES)
                p->flags |= DBC_CURSOR_NO_REFERENCES;
        }
    part->next_of_cursor = cursor->parts;
    cursor->parts = part;
    *out = part;
    return 0;
}

int vdb_open_internal(DbcCursorPart **out, DdTable *table, int compnr, DbcMappedBind *mapped, int bind_count,
                      DbcTransaction *trans)
{
    if (vdb_start() < 0)
        return -1;
    // map_compnr returns -2 on failure; any other value is the physical company, which may differ
    // from the one asked for.
    int physical = map_compnr(table->name, compnr);
    if (physical == -2)
        return -1;
    if (physical != compnr && (VDB_DEBUG & VDB_DEBUG_TREE))
        std::fprintf(stderr, "Warning: compnr %03d mapped to %03d for %s\n", compnr, physical, table->name);
    // The physical company is range-checked as well, because it and not the asked one reaches the
    // driver.
    if (dbc_resolve_compnr(physical, physical, "vdb_open_internal", table->name) < 0)
        return -1;
    TabledefResult def{};
    if (client_get_tabledef(table->name, physical, &def) < 0) {
        vdb_errno = E_VDB_NO_SERVER;
        return -1;
    }
    if (def.count <= 0) {
        vdb_errno = E_VDB_NO_SERVER;
        log_mesg(__FILE_NAME__, __LINE__, "No server", 0, "No server, server_nr: %d, tabledef.nr_server: %d", 0, 0);
        return -1;
    }

    // Every server's table-in-session first, the last server first; a part
    // deferred on one of them is taken back whole.
    DbcTableInSession *tis[TABLEDEF_MAX_GROUPS] = {};
    for (int i = def.count - 1; i >= 0; --i) {
        tis[i] = vdb_get_table(table, physical, trans, &def, i);
        if (tis[i] == nullptr)
            return -1;
        if (tis[i]->free_parts != nullptr) {
            *out = take_back(tis[i]->free_parts, mapped, bind_count);
            return 0;
        }
    }
    if (std::strcmp(tis[def.count - 1]->info->table->name, table->name) != 0)
        log_mesg(__FILE_NAME__, __LINE__, "Wrong table", 0, "Wrong table attached: srch %s found %s\n", table->name,
                 tis[def.count - 1]->info->table->name);

    // The shared info is allocated only after every server has a table-in-session; on any earlier
    // failure nothing has been allocated.
    DbcSharedInfo *shared = new_shared(table);
    if (shared == nullptr)
        return -1;
    // Parts of the same table and company in one transaction share one dub info, and dub->count
    // counts them.
    DbcDubInfo *dub = find_table_dub_info(trans, table, physical);
    if (dub == nullptr && (dub = static_cast<DbcDubInfo *>(zalloc(sizeof(DbcDubInfo)))) == nullptr) {
        mal_free(shared->scan);
        mal_free(shared);
        return -1;
    }
    shared->dub = dub;
    shared->compnr = int16_t(compnr);
    shared->mapped_compnr = int16_t(physical);
    // A failed allocation of the row is detected only after the parts, in the check below.
    shared->row = static_cast<unsigned char *>(zalloc(size_t(table->row_length) + 2));

    DbcCursorPart *first = nullptr;
    // Going from the last server to the first and pushing each part on the front leaves both
    // chains in server order. With 3 servers, server 0's part ends up as the head and in first.
    for (int i = def.count - 1; i >= 0; --i) {
        auto *part = static_cast<DbcCursorPart *>(zalloc(sizeof(DbcCursorPart)));
        if (part == nullptr)
            break;
        part->valid = DBC_PART_OPEN;
        part->tis = tis[i];
        part->shared = shared;
        part->next = tis[i]->parts;
        tis[i]->parts = part;
        ++dub->count;
        dbc_register_part(part);
        const DbcServer *server = tis[i]->session->server;
        bool audit = server->server_def != nullptr && (server->server_def->type & SPEC_KIND) == SPEC_AUDIT;
        DbcCursorPart **chain = audit ? &shared->audit : &shared->replicas;
        part->next_replica = *chain;
        *chain = part;
        first = part;
    }
    // Once any part is linked, vdb_close_internal takes it all down. Otherwise the pieces are
    // freed here, and the dub only when no part counts it.
    if (shared->row == nullptr || first == nullptr) {
        // Out of memory: what was built goes again.
        vdb_errno = E_VDB_MEMORY;
        DbcCursorPart *head = shared->replicas != nullptr ? shared->replicas : shared->audit;
        if (head != nullptr) {
            vdb_close_internal(head);
        } else {
            if (dub->count == 0)
                mal_free(dub);
            mal_free(shared->row);
            mal_free(shared->scan);
            mal_free(shared);
        }
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }

    // Single-driver requests go to a replica with read capability when the
    // first one lacks it, else to the one with the lowest level.
    DbcCursorPart *current = shared->replicas;
    // Levels 0x100, 0x050 and 0x280: the head lacks the capability bit, 0x050 becomes the lowest,
    // and 0x280 has the bit, so it is chosen and the scan stops.
    if (current != nullptr && current->next_replica != nullptr && !(current->tis->session->server->level & 0x200)) {
        DbcCursorPart *lowest = current;
        DbcCursorPart *reader = nullptr;
        for (DbcCursorPart *p = shared->replicas; p != nullptr && reader == nullptr; p = p->next_replica) {
            int32_t level = p->tis->session->server->level;
            if (level & 0x200)
                reader = p;
            else if (level < lowest->tis->session->server->level)
                lowest = p;
        }
        current = reader != nullptr ? reader : lowest;
    }
    // With only audit parts there is no replica, and the part of the first server is used.
    shared->current = current != nullptr ? current : first;
    shared->mapped = mapped;
    shared->bind_count = bind_count;

    // The driver side of every part; a refusal takes the new parts back down.
    for (DbcCursorPart *chain : {shared->replicas, shared->audit})
        for (DbcCursorPart *p = chain; p != nullptr; p = p->next_replica)
            if (vdb_attach_cursor(p) < 0) {
                int error = vdb_errno;
                vdb_close_internal(shared->replicas != nullptr ? shared->replicas : shared->audit);
                vdb_errno = error;
                return -1;
            }
    // The first server's part stands for the cursor; when only audit drivers
    // hold the table that is the audit chain's head.
    *out = shared->replicas != nullptr ? shared->replicas : shared->audit;
    return 0;
}

DbcTableInSession *vdb_get_table(DdTable *table, int compnr, DbcTransaction *trans, const TabledefResult *def,
                                 int server_index)
{
    // The table info is per table and company and shared by all transactions; a new one goes to
    // the front of the global list.
    DbcTableInfo *info = find_table_info(table, compnr);
    if (info == nullptr) {
        info = static_cast<DbcTableInfo *>(zalloc(sizeof(DbcTableInfo)));
        if (info == nullptr)
            return nullptr;
        info->table = table;
        info->compnr = int16_t(compnr);
        // The permissions a driver already sent for the table apply to the
        // new company at once; later answers rebuild them.
        if (dbc_set_permission(info) < 0) {
            mal_free(info);
            return nullptr;
        }
        info->next = vdb_info.table_infos;
        vdb_info.table_infos = info;
    }
    // On success the caller's vdb_errno is restored. A failure with no error of its own reports
    // the earlier one, or E_VDB_NO_SERVER.
    int before = vdb_errno;
    vdb_errno = 0;
    DbcTableInSession *tis = nullptr;
    DbcSession *session = VdbGetSession(info, trans, def, server_index, &tis);
    if (session == nullptr) {
        if (vdb_errno == 0)
            vdb_errno = before != 0 ? before : E_VDB_NO_SERVER;
        return nullptr;
    }
    // If this allocation fails, zalloc has set E_VDB_MEMORY, which the return path does not
    // overwrite.
    if (tis == nullptr) {
        tis = static_cast<DbcTableInSession *>(zalloc(sizeof(DbcTableInSession)));
        if (tis == nullptr)
            return nullptr;
        tis->session = session;
        tis->info = info;
        tis->next = session->tables;
        session->tables = tis;
    }
    vdb_errno = before;
    return tis;
}

// Tried in order: a session of the transaction on a matching server that already holds the table,
// then any such session, then a new session on a known server with a free slot, then a new server.
DbcSession *VdbGetSession(DbcTableInfo *info, DbcTransaction *trans, const TabledefResult *def, int server_index,
                          DbcTableInSession **tis)
{
    *tis = nullptr;
    ServerGroup *spec = def->groups[server_index];
    DbcSession *first = nullptr;
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans) {
        if (s->server == nullptr || !compare_single_spec(s->server->server_spec, spec))
            continue;
        if (DbcTableInSession *t = tis_of(s, info)) {
            *tis = t;
            return s;
        }
        if (first == nullptr)
            first = s;
    }
    if (first != nullptr)
        return first;
    for (DbcServer *v = vdb_info.servers; v != nullptr; v = v->next)
        if (compare_single_spec(v->server_spec, spec) && v->session_count < v->max_sessions)
            return get_new_vdb_session(v, trans);
    return get_new_vdb_server_and_session(spec, trans);
}

DbcSession *get_new_vdb_session(DbcServer *server, DbcTransaction *trans)
{
    return dbc_start_session(server, trans);
}

DbcSession *get_new_vdb_server_and_session(ServerGroup *spec, DbcTransaction *trans)
{
    int error = E_VDB_NO_SERVER;
    // Alternatives without a spec, or marked unreachable or remote, are skipped. A failed attach
    // or session start keeps its error and moves on to the next alternative. The last error, or
    // E_VDB_NO_SERVER, is reported.
    for (ServerGroup *alt = spec; alt != nullptr; alt = alt->next_alt) {
        if (alt->spec == nullptr || (alt->spec->type & (SPEC_UNREACHABLE | SPEC_REMOTE)))
            continue;
        auto *server = static_cast<DbcServer *>(zalloc(sizeof(DbcServer)));
        if (server == nullptr)
            return nullptr;
        server->server_spec = spec;
        server->server_def = alt->spec;
        server->server_id = vdb_info.next_server_id + 1;
        if (vdb_attach_server(server) < 0) {
            error = vdb_errno;
            mal_free(server);
            continue;
        }
        DbcSession *session = dbc_start_session(server, trans);
        if (session == nullptr) {
            // The alternative's driver goes again; its refusal is the answer.
            error = vdb_errno;
            vdb_detach_server(server);
            mal_free(server);
            continue;
        }
        dbc_link_server(server);
        return session;
    }
    vdb_errno = error;
    return nullptr;
}

// Takes the dub of the first session of the transaction whose table-in-session still has an open
// or deferred part. It returns null when no such part exists.
DbcDubInfo *find_table_dub_info(DbcTransaction *trans, const DdTable *table, int compnr)
{
    const DbcTableInfo *info = find_table_info(table, compnr);
    if (info == nullptr)
        return nullptr;
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans) {
        const DbcTableInSession *t = tis_of(s, info);
        if (t == nullptr)
            continue;
        const DbcCursorPart *p = t->parts != nullptr ? t->parts : t->free_parts;
        if (p == nullptr)
            continue;
        if (p->shared->dub == nullptr)
            log_mesg(__FILE_NAME__, __LINE__, "DubInfo", 0, "Warning: No dub-info table %s%03d", table->name, compnr);
        return p->shared->dub;
    }
    return nullptr;
}
