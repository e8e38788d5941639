// Servers and sessions of the client: linking them into the client state,
// stopping transactions, sessions and servers, the scheduling rounds that
// stop what stayed idle too long, and the client resources with the debug
// flags they set. Also the work that reaches every driver of a table: the
// buffered row updates of a transaction and the table actions carried to
// every replica and audit driver.
#include "dbc.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "al_strm.h"
#include "dbc_commu.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A session with open or deferred cursor parts, or one a database view of
// an open query uses, is busy.
bool open_parts_or_views(const DbcSession *session)
{
    return dbc_session_has_open_parts(session) || qpc_session_used(session) != 0;
}

DbcSessionBusyFunction is_busy = open_parts_or_views;

// Takes a session that a server-side stop has taken off its server's list
// off its transaction's list as well; a transaction that does not hold it is
// a broken tree.
int unlink_from_trans_logged(DbcSession *session, const char *warning)
{
    if (dbc_unlink_from_trans(session) == 0)
        return 0;
    log_mesg(__FILE_NAME__, __LINE__, "Remove session", 0, "%s", warning);
    vdb_errno = E_VDB_ILLEGAL_STATE;
    return -1;
}

AlResource client_resources[] = {
    {"ssts_set_rows", &vdb_info.ssts_set_rows, RES_INT | RES_ENV | RES_MUTABLE, 0, "-1", nullptr, nullptr, nullptr},
    {"vdb_max_server_schedule", &vdb_info.vdb_max_server_schedule, RES_INT | RES_ENV | RES_MUTABLE, 0, "-1",
     nullptr, nullptr, nullptr},
    {"rds_full", &vdb_info.rds_full, RES_INT | RES_ENV | RES_MUTABLE, 0, "5", nullptr, nullptr, nullptr},
    {"kt_sql_trace", &vdb_info.kt_sql_trace, RES_INT | RES_OCTAL | RES_ENV | RES_MUTABLE, 0, "-1", nullptr,
     nullptr, nullptr},
    {"vdb_debug", &vdb_info.vdb_debug, RES_INT | RES_OCTAL | RES_ENV | RES_MUTABLE, 0, "-1", nullptr, nullptr,
     nullptr},
    {"vdb_driver", &vdb_info.vdb_driver, RES_STRING | RES_ENV | RES_MUTABLE, 0, "", nullptr, nullptr, nullptr},
    {"dbcinit", &vdb_info.dbcinit, RES_INT | RES_OCTAL | RES_ENV | RES_MUTABLE, 0, "-1", nullptr, nullptr,
     nullptr},
    {"vorn_sql_trace", &vdb_info.vorn_sql_trace, RES_INT | RES_OCTAL | RES_ENV | RES_MUTABLE, 0, "0", nullptr,
     nullptr, nullptr},
    {"vorn_sql_stmt_cache_size", &vdb_info.vorn_sql_stmt_cache_size, RES_INT | RES_ENV | RES_MUTABLE, 0, "-1",
     nullptr, nullptr, nullptr},
    {"vorn_sql_cacherows", &vdb_info.vorn_sql_cacherows, RES_INT | RES_ENV | RES_MUTABLE, 0, "-1", nullptr,
     nullptr, nullptr},
    {"vorn_sql_soft_close_delay", &vdb_info.vorn_sql_soft_close_delay, RES_INT | RES_ENV | RES_MUTABLE, 0, "-1",
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
};

bool is_client_resource(const char *name)
{
    for (const AlResource *r = client_resources; r->name != nullptr; ++r)
        if (std::strcmp(r->name, name) == 0)
            return true;
    return false;
}

} // namespace

void dbc_set_session_busy_function(DbcSessionBusyFunction function)
{
    is_busy = function ? function : open_parts_or_views;
}

void dbc_link_server(DbcServer *server)
{
    server->server_id = ++vdb_info.next_server_id;
    server->next = vdb_info.servers;
    vdb_info.servers = server;
}

DbcServer *dbc_start_server(ServerGroup *group)
{
    auto *server = static_cast<DbcServer *>(mal_allocater(sizeof(DbcServer), MAL_FREEABLE | MAL_ZERO));
    if (server == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    server->server_spec = group;
    // The id shows in the attach traces; it is taken for good only when the
    // server is linked in.
    server->server_id = vdb_info.next_server_id + 1;
    vdb_errno = E_VDB_NO_SERVER;
    for (ServerGroup *alt = group; alt != nullptr; alt = alt->next_alt) {
        if (alt->spec == nullptr || (alt->spec->type & (SPEC_UNREACHABLE | SPEC_REMOTE)))
            continue;
        server->server_def = alt->spec;
        if (vdb_attach_server(server) == 0) {
            dbc_link_server(server);
            return server;
        }
    }
    mal_free(server);
    return nullptr;
}

DbcSession *dbc_start_session(DbcServer *server, DbcTransaction *transaction)
{
    auto *session = static_cast<DbcSession *>(mal_allocater(sizeof(DbcSession), MAL_FREEABLE | MAL_ZERO));
    if (session == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    session->server = server;
    session->transaction = transaction;
    if (vdb_attach_session(session) < 0) {
        mal_free(session);
        return nullptr;
    }
    dbc_link_session(session);
    return session;
}

void dbc_link_session(DbcSession *session)
{
    session->next_in_server = session->server->sessions;
    session->server->sessions = session;
    session->next_in_trans = session->transaction->sessions;
    session->transaction->sessions = session;
    ++session->server->session_count;
}

int dbc_unlink_from_server(DbcSession *session)
{
    for (DbcSession **p = &session->server->sessions; *p != nullptr; p = &(*p)->next_in_server)
        if (*p == session) {
            *p = session->next_in_server;
            session->next_in_server = nullptr;
            return 0;
        }
    return -1;
}

int dbc_unlink_from_trans(DbcSession *session)
{
    if (session->transaction == nullptr)
        return -1;
    for (DbcSession **p = &session->transaction->sessions; *p != nullptr; p = &(*p)->next_in_trans)
        if (*p == session) {
            *p = session->next_in_trans;
            session->next_in_trans = nullptr;
            return 0;
        }
    return -1;
}

int dbc_stop_session(DbcSession *session)
{
    // Closing the parts also releases each table's delayed locks (rm_dlock).
    if (dbc_close_session_parts(session) < 0)
        return -1;
    qpc_on_detach_session(session);
    if (dbc2nqp_SQLNetAgentClientEndSession != nullptr)
        dbc2nqp_SQLNetAgentClientEndSession(session);
    // A server that never got its connection has no driver to tell.
    if (session->server != nullptr && session->server->rd != nullptr && vdb_detach_session(session) < 0)
        return -1;
    if (session->server != nullptr && session->server->session_count > 0)
        --session->server->session_count;
    mal_free(session);
    return 0;
}

int dbc_stop_transaction(DbcTransaction *transaction)
{
    if (dbc2nqp_SQLOnCloseSession != nullptr)
        dbc2nqp_SQLOnCloseSession(transaction->id);
    while (DbcSession *s = transaction->sessions) {
        transaction->sessions = s->next_in_trans;
        s->next_in_trans = nullptr;
        if (dbc_unlink_from_server(s) < 0) {
            log_mesg(__FILE_NAME__, __LINE__, "Remove session", 0, "Warning: Session not in server's list.");
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        if (dbc_stop_session(s) < 0)
            return -1;
    }
    while (DbcCursor *c = transaction->cursors)
        if (vdb_close(c) < 0)
            return -1;
    mal_free(transaction);
    return 0;
}

int dbc_stop_server(DbcServer *server)
{
    while (DbcSession *s = server->sessions) {
        server->sessions = s->next_in_server;
        s->next_in_server = nullptr;
        if (unlink_from_trans_logged(s, "Warning: Session not in transaction's list.") < 0)
            return -1;
        if (dbc_stop_session(s) < 0)
            return -1;
    }
    if (dbc2nqp_SQLNetAgentClientEndServer != nullptr)
        dbc2nqp_SQLNetAgentClientEndServer(server);
    if (server->rd != nullptr && vdb_detach_server(server) < 0)
        return -1;
    mal_free(server);
    return 0;
}

int vdb_schedule()
{
    if (vdb_start() < 0)
        return -1;
    bool dump = (DEBUG_LEVEL & 0x20) || (VDB_DEBUG & VDB_DEBUG_TREE);
    if (dump)
        dump_s_tree("before schedule", 0);
    for (DbcServer **sp = &vdb_info.servers; *sp != nullptr;) {
        DbcServer *server = *sp;
        for (DbcSession **p = &server->sessions; *p != nullptr;) {
            DbcSession *session = *p;
            if (is_busy(session)) {
                session->idle_rounds = 0;
                p = &session->next_in_server;
                continue;
            }
            ++session->idle_rounds;
            if (session->idle_rounds < server->max_idle_session) {
                p = &session->next_in_server;
                continue;
            }
            *p = session->next_in_server;
            session->next_in_server = nullptr;
            if (unlink_from_trans_logged(session, "Warning: Session not in trans's list") < 0)
                return -1;
            if (dbc_stop_session(session) < 0)
                return -1;
        }
        if (server->sessions != nullptr) {
            server->idle_rounds = 0;
            sp = &server->next;
            continue;
        }
        ++server->idle_rounds;
        if (server->idle_rounds < vdb_info.server_idle_limit) {
            sp = &server->next;
            continue;
        }
        *sp = server->next;
        if (dbc_stop_server(server) < 0)
            return -1;
    }
    if (dump)
        dump_s_tree("after schedule", 0);
    return 0;
}

int change_vdb_debug()
{
    VDB_DEBUG = vdb_info.vdb_debug;
    std::fprintf(stderr, "---- VDB_DEBUG set to %#o\n", unsigned(VDB_DEBUG));
    return 0;
}

int dbc_set_resources()
{
    al_setres_mutfun("vdb_debug", change_vdb_debug, {client_resources});
    // Files first, the registration last: registering sets what no file set
    // to its default, and the environment wins over both.
    al_load_specified_res("lib/defaults/db_resource", client_resources);
    const char *user_file = std::getenv("USR_DBC_RES");
    if (user_file != nullptr && *user_file != '\0') {
        std::string name = user_file[0] == '/' ? std::string("@") + user_file : std::string(user_file);
        al_load_specified_res(name.c_str(), client_resources);
    }
    return al_add_resources(client_resources);
}

int dbc_update_resources(const char *text) { return al_updreses_by_comstring(text, nullptr); }

int dbc_set_resource_mutfun(const char *name, AlResChange function)
{
    if (name == nullptr || !is_client_resource(name)) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    return al_setres_mutfun(name, function, {client_resources});
}

// ---- Buffered updates ---------------------------------------------------------------------
//
// Inserts, deletes and updates wait in the update-action set of their dub
// info until the transaction's sessions are flushed, each in one EXE_UPDATE
// exchange. A buffered record is a row of that set: sequence number,
// operation and flags (three big-endian longs), then the table's stored
// columns copied from the row image, which is already in portable form.

namespace {

// A driver that keeps asking for dictionaries after this many rounds of
// being sent them is not going to be satisfied.
constexpr int MAX_UPDATE_DD_ROUNDS = 64;

bool tracing_messages() { return (VDB_DEBUG & VDB_DEBUG_MESSAGE) != 0; }

// Where a stored column of the row image goes in a row of the update set.
struct ColumnCopy {
    uint16_t row_offset;
    uint16_t rds_offset;
    uint16_t length;
};

// The layout of a table's update set follows from its dictionary, which is
// permanent, so it is worked out once per table.
std::unordered_map<const DdTable *, std::vector<ColumnCopy>> &column_copies()
{
    static std::unordered_map<const DdTable *, std::vector<ColumnCopy>> copies;
    return copies;
}

// The part's update-action set, opened on first use.
Rds *update_set_of(DbcCursorPart *part)
{
    DbcDubInfo *dub = part->shared->dub;
    if (dub == nullptr) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return nullptr;
    }
    if (dub->update_set != nullptr)
        return dub->update_set;
    DdTable *table = part->tis->info->table;
    RdsColMap *map = nullptr;
    int count = 0;
    Rds *set = rds_open_update_actions(table, &map, &count);
    if (set == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    auto &copies = column_copies();
    if (copies.find(table) == copies.end()) {
        std::vector<ColumnCopy> list;
        for (int i = 0; i < count; ++i) {
            const RdsColumn &c = set->cols[map[i].rds_col - 1];
            int length = std::min<int>(map[i].column->length, c.size * std::max<int>(c.depth, 1));
            list.push_back({map[i].column->offset, c.offset, uint16_t(length)});
        }
        copies.emplace(table, std::move(list));
    }
    dub->update_set = set;
    return set;
}

// The transaction's next sequence number of buffered records.
int32_t next_sequence(DbcTransaction *trans)
{
    if (trans->bu_sequence <= 0)
        trans->bu_sequence = 1;
    return trans->bu_sequence++;
}

// One record into the update set, every column marked as set.
int store_record(DbcCursorPart *part, Rds *set, int32_t operation, int32_t flags, const unsigned char *row)
{
    const auto &copies = column_copies()[part->tis->info->table];
    std::vector<unsigned char> entry(size_t(set->row_len), 0);
    be_put32(entry.data() + set->cols[0].offset, next_sequence(part->tis->session->transaction));
    be_put32(entry.data() + set->cols[1].offset, operation);
    be_put32(entry.data() + set->cols[2].offset, flags);
    for (const ColumnCopy &c : copies)
        std::memcpy(entry.data() + c.rds_offset, row + c.row_offset, c.length);
    for (int i = 0; i < set->nr_cols; ++i)
        set->cols[i].state = RDS_ST_VALUE;
    if (rds_put_seq(set, entry.data()) != 0) {
        vdb_errno = E_VDB_MEMORY;
        return -1;
    }
    return 0;
}

bool always_flush()
{
    static const bool value = [] {
        const char *text = std::getenv("VDB_ALWAYS_FLUSH");
        return text != nullptr && *text != '\0' && std::strtol(text, nullptr, 10) != 0;
    }();
    return value;
}

bool on_audit_driver(const DbcSession *session)
{
    const DbcServer *server = session != nullptr ? session->server : nullptr;
    return server != nullptr && server->server_def != nullptr &&
           (server->server_def->type & SPEC_KIND) == SPEC_AUDIT;
}

// The part a table-in-session's buffered rows belong to: an open one, else
// one kept after its cursor closed.
DbcCursorPart *tis_part(const DbcTableInSession *tis)
{
    return tis->parts != nullptr ? tis->parts : tis->free_parts;
}

Rds *tis_update_set(const DbcTableInSession *tis)
{
    const DbcCursorPart *part = tis_part(tis);
    return part != nullptr && part->shared != nullptr && part->shared->dub != nullptr ? part->shared->dub->update_set
                                                                                      : nullptr;
}

// Marks the session's tables with buffered rows; whether there was one.
bool mark_for_flush(DbcSession *session)
{
    bool any = false;
    for (DbcTableInSession *tis = session->tables; tis != nullptr; tis = tis->next) {
        const Rds *set = tis_update_set(tis);
        if (set != nullptr && set->tot_entry > 0) {
            tis->flags |= DBC_TIS_FLUSH;
            any = true;
        }
    }
    return any;
}

// Moves every reference-counter entry of the part's dub info into its update
// set and empties the counter set.
int move_refcounts(DbcCursorPart *part)
{
    Rds *counters = part->shared->dub->refcount_set;
    if (counters == nullptr)
        return 0;
    if (counters->tot_entry == 0)
        return 0;
    Rds *set = update_set_of(part);
    if (set == nullptr)
        return -1;
    std::vector<unsigned char> entry(size_t(counters->row_len), 0);
    int r = 0;
    for (int i = 1; i <= counters->tot_entry && r == 0; ++i) {
        if (rds_get_idx(counters, entry.data(), i) != 0) {
            vdb_errno = E_VDB_ILLEGAL_STATE;
            r = -1;
        } else {
            r = put_refc_in_update(part, counters, set, i, entry.data(), nullptr, 0);
        }
    }
    rds_reset(counters, 1);
    return r;
}

// Closes the parts kept for their buffered rows once those rows are gone.
int close_kept_parts(DbcTableInSession *tis)
{
    while (DbcCursorPart *part = tis->free_parts) {
        if (vdb_close_internal(part) < 0)
            return -1;
        // A part still kept has rows again; it waits for the next flush.
        if (tis->free_parts == part)
            break;
    }
    return 0;
}

bool read_exact(Stream *stream, void *buffer, int32_t length)
{
    return length == 0 || sread_blok(buffer, length, stream) == length;
}

} // namespace

int vdb_do_exec_row(DbcCursorPart *part, const DbcRowRecord *record, int action_flags, int flush)
{
    if (part == nullptr || record == nullptr || record->row == nullptr || part->tis == nullptr ||
        part->tis->session == nullptr || part->shared == nullptr) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    Rds *set = update_set_of(part);
    if (set == nullptr)
        return -1;
    DdTable *table = part->tis->info->table;
    Rds *counters = part->shared->dub->refcount_set;
    if (counters != nullptr && counters->tot_entry > 0) {
        // Pending counter changes of this row's key go before the row.
        const DdIndex *primary = key_desc(table, 1);
        if (primary != nullptr) {
            std::vector<unsigned char> probe(size_t(counters->row_len), 0);
            vdb_extract_key(probe.data(), record->row, primary);
            int position = 0;
            if (rds_srch(counters, probe.data(), &position) == 1) {
                std::vector<unsigned char> entry(size_t(counters->row_len), 0);
                if (rds_get_idx(counters, entry.data(), position) != 0) {
                    vdb_errno = E_VDB_ILLEGAL_STATE;
                    return -1;
                }
                if (put_refc_in_update(part, counters, set, position, entry.data(), nullptr, 1) < 0)
                    return -1;
            }
        }
    }
    if (store_record(part, set, record->operation, record->flags, record->row) < 0)
        return -1;
    // Sending every row at once must not part an update's before-image from
    // its after-image: the driver pairs the two only within one list, and a
    // before-image alone is refused (E_VDB_ILLEGAL_STATE).
    bool sent_alone = always_flush() && record->operation != 3;
    if ((action_flags & ACT_FLUSH_NOW) == 0 && !flush && !sent_alone)
        return 0;
    return flush_updates(part->tis->session);
}

int put_refc_in_update(DbcCursorPart *part, Rds *refcount_set, Rds *update_set, int index,
                       const unsigned char *entry, const unsigned char *key, int remove)
{
    if (part == nullptr || refcount_set == nullptr || update_set == nullptr || entry == nullptr) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    const DdTable *table = part->tis->info->table;
    const DdIndex *primary = key_desc(table, 1);
    if (primary == nullptr) {
        log_mesg(__FILE_NAME__, __LINE__, "NO KEY-DESC", 0, "No keydescription available");
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    // The entry holds the key columns, then the delete and update deltas.
    std::vector<unsigned char> row(size_t(table->row_length) + 2, 0);
    vdb_fill_key(row.data(), key != nullptr ? key : entry, primary);
    int counters = refcount_set->nr_cols - 2;
    const unsigned char *delta_d = entry + refcount_set->cols[counters].offset;
    const unsigned char *delta_u = entry + refcount_set->cols[counters + 1].offset;
    for (auto [column, delta] : {std::pair{table->refcnt_d, delta_d}, std::pair{table->refcnt_u, delta_u}})
        if (column != nullptr && column->length >= 4)
            std::memcpy(row.data() + column->offset, delta, 4);
    if (store_record(part, update_set, 5, 0, row.data()) < 0)
        return -1;
    if (!remove)
        return 0;
    // A set has no removal of its own: it is filled again without the entry.
    std::vector<std::vector<unsigned char>> kept;
    for (int i = 1; i <= refcount_set->tot_entry; ++i) {
        if (i == index)
            continue;
        std::vector<unsigned char> other(size_t(refcount_set->row_len), 0);
        if (rds_get_idx(refcount_set, other.data(), i) != 0) {
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        kept.push_back(std::move(other));
    }
    if (rds_reset(refcount_set, 1) != 0) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    for (size_t i = 0; i < kept.size(); ++i)
        if (rds_put_idx(refcount_set, kept[i].data(), int(i) + 1, 0) != 0) {
            vdb_errno = E_VDB_MEMORY;
            return -1;
        }
    return 0;
}

int flush_updates(DbcSession *session)
{
    if (session == nullptr || session->transaction == nullptr) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    DbcTransaction *trans = session->transaction;
    int first_error = 0;

    // Counter changes travel with the rows.
    std::vector<const DbcDubInfo *> moved;
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans)
        for (DbcTableInSession *tis = s->tables; tis != nullptr; tis = tis->next)
            for (DbcCursorPart *list : {tis->parts, tis->free_parts})
                for (DbcCursorPart *part = list; part != nullptr; part = part->next) {
                    const DbcDubInfo *dub = part->shared != nullptr ? part->shared->dub : nullptr;
                    if (dub == nullptr || std::find(moved.begin(), moved.end(), dub) != moved.end())
                        continue;
                    moved.push_back(dub);
                    if (move_refcounts(part) < 0 && first_error == 0)
                        first_error = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;
                }

    if (commu_psmode_61b)
        trans->bu_sequence = 1;
    trans->reset = 1;

    // Ordinary drivers at once, audit drivers after them and only when all
    // the others took their rows.
    bool profiled = false;
    std::vector<DbcSession *> audit;
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans) {
        if (!mark_for_flush(s))
            continue;
        if (on_audit_driver(s)) {
            audit.push_back(s);
            continue;
        }
        if (first_error != 0)
            continue;
        if (!profiled && vdb_profile_cb != nullptr) {
            vdb_profile_cb(1);
            profiled = true;
        }
        if (send_upd_buffer(s) != 0)
            first_error = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;
    }
    for (DbcSession *s : audit) {
        if (first_error != 0)
            break;
        if (send_upd_buffer(s) != 0)
            first_error = vdb_errno != 0 ? vdb_errno : E_VDB_ILLEGAL_STATE;
    }

    // Sent or not, the rows are gone now.
    for (DbcSession *s = trans->sessions; s != nullptr; s = s->next_in_trans)
        for (DbcTableInSession *tis = s->tables; tis != nullptr; tis = tis->next) {
            if (!(tis->flags & DBC_TIS_FLUSH))
                continue;
            if (Rds *set = tis_update_set(tis))
                rds_reset(set, 1);
            if (close_kept_parts(tis) < 0) {
                if (profiled)
                    vdb_profile_cb(0);
                trans->flush_failed = 1;
                return -1;
            }
            tis->flags &= uint8_t(~DBC_TIS_FLUSH);
        }

    if (profiled && vdb_profile_cb != nullptr)
        vdb_profile_cb(0);
    if (first_error != 0) {
        // The rows of the refused list after the refused one, and of every
        // session not sent, are gone while the transaction goes on: whoever
        // flushed (a keyed read, a query's positioned read, an explicit
        // flush, a clear or drop), its commit must become an abort.
        trans->flush_failed = 1;
        vdb_errno = first_error;
        return -1;
    }
    return 0;
}

int send_upd_buffer(DbcSession *session)
{
    if (session == nullptr || session->server == nullptr || session->transaction == nullptr) {
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    DbcTransaction *trans = session->transaction;
    auto prepare_request = [session] {
        commu.type = EXE_UPDATE;
        commu.result = 0;
        commu.session_id = session->driver_session_id;
        commu.upd_list = session;
        commu.missing_count = 0;
        commu.missing = nullptr;
    };
    prepare_request();
    session->flags &= uint8_t(~0x01);
    if (tracing_messages())
        std::fprintf(stderr, "-> EXE_UPDATE: session %x t_id %d name %s from server %x\n",
                     unsigned(session->driver_session_id), trans->id, trans->name,
                     unsigned(session->server->server_id));
    for (int round = 0;; ++round) {
        if (trans->detail.extra != nullptr) {
            mal_free(trans->detail.extra);
            trans->detail.extra = nullptr;
        }
        int r = client_commu(session->server);
        if (r == 0 || vdb_errno != E_VDB_NO_DD || commu.result != E_VDB_NO_DD) {
            if (tracing_messages() && commu.result != E_VDB_BUFFERED)
                std::fprintf(stderr, "<- EXE_UPDATE: returns %d\n", r == 0 ? 0 : vdb_errno);
            return r;
        }
        if (round == MAX_UPDATE_DD_ROUNDS)
            return -1;
        // The list lives in in_buf, which the next exchange overwrites.
        std::vector<MissingDd> missing(commu.missing, commu.missing + commu.missing_count);
        if (tracing_messages())
            show_missing_dd("<- EXE_UPDATE", int(missing.size()), missing.data());
        if (vdb_send_dd_to_server(session, int(missing.size()), missing.data(), -1) != 0)
            return -1;
        // The driver kept the list it could not apply: an empty one applies it.
        session->flags |= 0x01;
        prepare_request();
        if (tracing_messages())
            std::fprintf(stderr, "-> EXE_UPDATE2: session %x t_id %d name %s from server %x\n",
                         unsigned(session->driver_session_id), trans->id, trans->name,
                         unsigned(session->server->server_id));
    }
}

int dbc_send_updates(DbcSession *session, Stream *stream)
{
    if (session == nullptr || stream == nullptr)
        return -1;
    if (session->flags & 0x01) {
        session->flags &= uint8_t(~0x01);
        return w_short(stream, 0);
    }
    int count = 0;
    for (const DbcTableInSession *tis = session->tables; tis != nullptr; tis = tis->next)
        if (tis->flags & DBC_TIS_FLUSH)
            ++count;
    bool wire_trace = (QP_DBG & QP_DBG_WIRE) != 0;
    if (wire_trace)
        qpdump(0, "(bu2)%d ", count);
    if (w_short(stream, count) != 0)
        return -1;
    for (const DbcTableInSession *tis = session->tables; tis != nullptr; tis = tis->next) {
        if (!(tis->flags & DBC_TIS_FLUSH))
            continue;
        const DbcCursorPart *part = tis_part(tis);
        Rds *set = tis_update_set(tis);
        if (part == nullptr || set == nullptr)
            return -1;
        char buffer[COMMU_NAME_LEN + 1] = {};
        char name8[COMMU_NAME_LEN] = {};
        const char *name = ddname(tis->info->table, buffer, 1);
        std::memcpy(name8, name, strnlen(name, COMMU_NAME_LEN));
        int company = part->shared->compnr;
        if (VDB_DEBUG & VDB_DEBUG_MESSAGE) {
            std::fprintf(stderr, "Update actions on %s%03d\n", name, company);
            dump_rds_rows(set, 0);
        }
        if (wire_trace)
            qpdump(0, "(m%d)%.*s (bu2)%d ", COMMU_NAME_LEN, COMMU_NAME_LEN, name8, company);
        if (swrite_blok(name8, COMMU_NAME_LEN, stream) != COMMU_NAME_LEN || w_short(stream, company) != 0 ||
            rds_write_block(set, stream) != 0)
            return -1;
    }
    return 0;
}

int dbc_read_updates(unsigned char *missing, int result, Stream *stream, DbcTransaction *trans)
{
    if (stream == nullptr) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    if (trans != nullptr && trans->detail.extra != nullptr) {
        mal_free(trans->detail.extra);
        trans->detail.extra = nullptr;
    }
    if (result == E_VDB_NO_DD) {
        unsigned char head[4];
        if (!read_exact(stream, head, 4))
            return -1;
        int32_t count = be_get_s32(head);
        if (missing == nullptr) {
            log_mesg(__FILE_NAME__, __LINE__, "NO_DD", 0, "No buff set after E_VDB_NO_DD");
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        if (count < 0 || count > MISSING_DD_MAX) {
            vdb_errno = E_VDB_ILLEGAL_STATE;
            return -1;
        }
        std::memcpy(missing, head, 4);
        if (!read_exact(stream, missing + 4, count * MISSING_DD_ENTRY))
            return -1;
        if (tracing_messages()) {
            std::vector<MissingDd> list(static_cast<size_t>(count));
            for (int32_t i = 0; i < count; ++i) {
                const unsigned char *e = missing + 4 + i * MISSING_DD_ENTRY;
                std::memcpy(list[size_t(i)].name, e, COMMU_NAME_LEN);
                list[size_t(i)].compnr = be_get_s16(e + 8);
            }
            show_missing_dd("<- EXE_UPDATE", count, list.data());
        }
        return 0;
    }
    if (result != E_VDB_BUFFERED) {
        if (tracing_messages())
            std::fprintf(stderr, "<- EXE_UPDATE: returns %d\n", result);
        return 0;
    }
    unsigned char fixed[4 + COMMU_NAME_LEN + 2 + 4];
    if (!read_exact(stream, fixed, sizeof fixed))
        return -1;
    int32_t error = be_get_s32(fixed);
    char table[COMMU_NAME_LEN + 1] = {};
    std::memcpy(table, fixed + 4, COMMU_NAME_LEN);
    auto compnr = be_get_s16(fixed + 12);
    int32_t length = be_get_s32(fixed + 14);
    if (length < 0 || length > COMMU_CEILING) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    std::vector<char> text(size_t(length) + 1, '\0');
    if (!read_exact(stream, text.data(), length))
        return -1;
    if (trans != nullptr) {
        DbcDetailError &d = trans->detail;
        d.error = error;
        std::memcpy(d.table, table, sizeof d.table);
        d.compnr = compnr;
        if (length > 0) {
            d.extra = static_cast<char *>(mal_allocater(long(length) + 1, MAL_FREEABLE));
            if (d.extra == nullptr) {
                vdb_errno = E_VDB_MEMORY;
                return -1;
            }
            std::memcpy(d.extra, text.data(), size_t(length) + 1);
        }
    }
    if (tracing_messages())
        std::fprintf(stderr, "<- EXE_UPDATE: Error in BufUpd: err %d table %s%03d dub_id %d extra '%s'\n", error,
                     table, compnr, trans != nullptr ? trans->id : 0, length > 0 ? text.data() : "<empty>");
    return 0;
}

// ---- Table actions on every driver of a table -------------------------------------------------
//
// A table held by several drivers has one cursor part per driver: ordinary
// drivers (each a full copy) on the replica chain, audit drivers on the audit
// chain. A table action goes to all of them; copies that refused are logged,
// and the audit drivers take part in a two-phase protocol.

namespace {

bool part_on_audit_driver(const DbcCursorPart *part)
{
    return part != nullptr && part->tis != nullptr && on_audit_driver(part->tis->session);
}

int table_code_with_flags(int code) { return code | type_commu_table_action(code); }

int db_code_with_flags(int code) { return code | type_commu_db_action(code); }

bool audit_code(int code)
{
    return code == TA_CREATE_TABLE || code == TA_CLEAR_TABLE || code == TA_DROP_TABLE;
}

// Sends the table request in commu on the part's session, serving
// missing-dictionary answers; the request is restored first.
int send_table_request(const Commu &request, DbcCursorPart *part, int32_t argument)
{
    commu = request;
    commu.session_id = part->tis->session->driver_session_id;
    commu.argument = argument;
    if (tracing_messages())
        std::fprintf(stderr, "-> EXE_TBL_CNTR on s_id %d cursor %x (%s%03d) action %s arg %d\n",
                     part->tis->session->driver_session_id, unsigned(reinterpret_cast<uintptr_t>(part)),
                     request.table_name, request.compnr, vdb_table_action(request.action & 0xff), argument);
    return dbc_commu_serving_dd(part->tis->session, "<- EXE_TBL_CNTR", -1);
}

// A create that succeeded on earlier replicas is dropped there again when a
// later one refuses it, so that the copies agree.
void drop_created_copies(DbcCursorPart *part, DbcCursorPart *failed, const Commu &request)
{
    // Only copies before the failed one on the replica chain were created.
    bool on_chain = false;
    for (DbcCursorPart *p = part; p != nullptr && !on_chain; p = p->next_replica)
        on_chain = p == failed;
    if (!on_chain)
        return;
    Commu drop = request;
    drop.action = TA_DROP_TABLE;
    drop.sequence = 1;
    drop.tbl_gati = CommuGati{};
    for (DbcCursorPart *p = part; p != nullptr && p != failed; p = p->next_replica) {
        if (part_on_audit_driver(p))
            continue;
        if (send_table_request(drop, p, 0) != 0)
            log_mesg(__FILE_NAME__, __LINE__, "un-CRT", 0, "undo action %d fails on '%s' (error %d)", TA_DROP_TABLE,
                     p->tis->info->table->name, vdb_errno);
    }
}

} // namespace

void undo_table_action(DbcCursorPart *part, DbcCursorPart *failed, int action)
{
    if (part == nullptr || part->tis == nullptr)
        return;
    const DdTable *table = part->tis->info->table;
    int error = vdb_errno;
    log_mesg(__FILE_NAME__, __LINE__, "mirror-table", 0, "error in copy db on '%s' error %d", table->name, error);
    if ((action & 0xff) == TA_CREATE_TABLE) {
        Commu request = commu;
        drop_created_copies(part, failed, request);
        commu = request;
    }
    vdb_errno = error;
}

void audit_2ph_tbl_actions(DbcCursorPart *first, DbcCursorPart *stop, int action)
{
    if (first == nullptr)
        return;
    // The stop part ends the walk only on a chain of audit drivers.
    if (!part_on_audit_driver(first))
        stop = nullptr;
    for (DbcCursorPart *p = first; p != nullptr && p != stop; p = p->next_replica) {
        if (!part_on_audit_driver(p))
            continue;
        set_gati(1, EXE_DB_CNTR);
        vdb_do_exec_db(p->tis->session, action);
        if (DbcTransaction *trans = p->tis->session->transaction)
            trans->commit_state &= uint16_t(~CS_BITS);
    }
}

int vdb_do_exec_table(DbcCursorPart *part, int action, int *argument)
{
    if (part == nullptr || argument == nullptr || part->tis == nullptr || part->shared == nullptr ||
        part->tis->session == nullptr) {
        vdb_errno = E_VDB_BADARG;
        return -1;
    }
    const int code = action & 0xff;
    DbcSharedInfo *shared = part->shared;
    DbcTransaction *trans = part->tis->session->transaction;
    DbcCursorPart *audit = shared->audit;

    Commu request = commu;
    request.type = EXE_TBL_CNTR;
    request.result = 0;
    request.compnr = int16_t(commu_psmode_61b ? shared->mapped_compnr : shared->compnr);
    char name[COMMU_NAME_LEN + 1] = {};
    std::snprintf(request.table_name, sizeof request.table_name, "%s", ddname(part->tis->info->table, name, 1));
    request.missing_count = 0;
    request.missing = nullptr;
    request.sequence = 1;
    request.tbl_gati = CommuGati{};

    // Replicas are locked first for actions that must see the same rows on
    // every copy, so that no copy changes while the others are worked on.
    bool replicated = part->next_replica != nullptr;
    if (replicated && (code == TA_CLEAR_TABLE || code == TA_DROP_TABLE || code == TA_LOCK_TABLE ||
                       code == TA_CLR_REF_CNT)) {
        Commu lock = request;
        lock.action = table_code_with_flags(TA_LOCK_TABLE);
        if (code == TA_DROP_TABLE || code == TA_CLR_REF_CNT)
            lock.action &= ~0x2000;
        int32_t lock_argument = code == TA_DROP_TABLE ? 1 : code == TA_LOCK_TABLE ? 0 : 2;
        for (DbcCursorPart *p = part; p != nullptr; p = p->next_replica) {
            if (send_table_request(lock, p, lock_argument) == 0) {
                if (tracing_messages())
                    std::fprintf(stderr, "<- EXE_TBL_CNTR ok\n");
                p->tis->session->flags |= 0x01;
                continue;
            }
            int error = vdb_errno;
            if (tracing_messages())
                std::fprintf(stderr, "<- EXE_TBL_CNTR failed errno %d\n", error);
            if (!commu_psmode_61b)
                set_gati(1, EXE_DB_CNTR);
            for (DbcCursorPart *q = part; q != p; q = q->next_replica)
                vdb_do_exec_db(q->tis->session, db_code_with_flags(DB_ABORT_TRANS));
            vdb_errno = error;
            return -1;
        }
        if (code == TA_LOCK_TABLE) {
            *argument = 0;
            return 0;
        }
    }

    request.action = action;
    if (code == TA_LOCK_TABLE && *argument == 1)
        request.action &= ~0x2000;

    if (!commu_psmode_61b) {
        request.sequence = 1;
        if (audit != nullptr && (code == TA_CREATE_TABLE || code == TA_DROP_TABLE)) {
            commu = request;
            bool replay_ok = set_table_replay(part) >= 0;
            int kind = (trans != nullptr && (trans->commit_state & CS_REPLAY)) ? 4 : 2;
            if (!replay_ok || set_gati(kind, EXE_TBL_CNTR) != 0) {
                vdb_errno = E_VDB_AUDIT_COMMIT;
                return -1;
            }
            request.tbl_gati = commu.tbl_gati;
        } else {
            request.tbl_gati = CommuGati{};
        }
        if (audit != nullptr && code == TA_CLEAR_TABLE && *argument == 0) {
            if (set_table_replay(part) < 0 || trans == nullptr) {
                vdb_errno = E_VDB_AUDIT_COMMIT;
                return -1;
            }
            request.sequence = next_sequence(trans);
        }
    }

    // 6.1c: audit drivers first, then the copies; 6.1b: the copies first,
    // and the audit drivers only for the actions they record.
    std::vector<DbcCursorPart *> order;
    auto add_chain = [&order](DbcCursorPart *head) {
        for (DbcCursorPart *p = head; p != nullptr; p = p->next_replica)
            order.push_back(p);
    };
    if (!commu_psmode_61b) {
        add_chain(audit);
        add_chain(part);
    } else {
        add_chain(part);
        if (audit_code(code))
            add_chain(audit);
    }

    int32_t returned = *argument;
    for (DbcCursorPart *p : order) {
        if (part_on_audit_driver(p) && !audit_code(code))
            continue;
        if (send_table_request(request, p, *argument) != 0) {
            int error = vdb_errno;
            *argument = commu.argument;
            if (tracing_messages())
                std::fprintf(stderr, "<- EXE_TBL_CNTR failed errno %d, arg %d\n", error, commu.argument);
            if (p != part) {
                commu = request;
                undo_table_action(part, p, action);
            }
            if (!commu_psmode_61b && audit != nullptr)
                audit_2ph_tbl_actions(audit, p, DB_AUDIT_2PH_ABORT);
            vdb_errno = error;
            return -1;
        }
        returned = commu.argument;
        if (code == TA_CLEAR_TABLE || code == TA_LOCK_TABLE || code == TA_CLR_REF_CNT)
            p->tis->session->flags |= 0x01;
        if (tracing_messages())
            std::fprintf(stderr, "<- EXE_TBL_CNTR ok; arg = %d\n", returned);
    }
    *argument = returned;
    if (!commu_psmode_61b && audit != nullptr && (code == TA_CREATE_TABLE || code == TA_DROP_TABLE))
        audit_2ph_tbl_actions(audit, nullptr, DB_AUDIT_2PH_COMMIT);
    vdb_errno = 0;
    return 0;
}

int dbc_write_update_payload(Stream *stream, void *list)
{
    return dbc_send_updates(static_cast<DbcSession *>(list), stream);
}

int dbc_read_update_error(Stream *stream, void *list)
{
    auto *session = static_cast<DbcSession *>(list);
    return dbc_read_updates(nullptr, E_VDB_BUFFERED, stream, session != nullptr ? session->transaction : nullptr);
}
