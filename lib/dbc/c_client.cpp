// Servers and sessions of the client: linking them into the client state,
// stopping transactions, sessions and servers, the scheduling rounds that
// stop what stayed idle too long, and the client resources with the debug
// flags they set.
#include "dbc.h"

#include "al_alloc.h"
#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "qpd_tdef.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

DbcSessionBusyFunction session_busy = nullptr;

bool is_busy(const DbcSession *session)
{
    // The query processor's own use of a session (qpc_session_used) joins
    // this test once the query processor exists.
    return session_busy != nullptr ? session_busy(session) : dbc_session_has_open_parts(session);
}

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

void dbc_set_session_busy_function(DbcSessionBusyFunction function) { session_busy = function; }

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
    // Releasing each table's delayed locks (rm_dlock) and telling the query
    // processor (qpc_on_detach_session) join here once those units exist.
    if (dbc_close_session_parts(session) < 0)
        return -1;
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
    // The SQL agent hook dbc2nqp_SQLOnCloseSession is called first, with the
    // transaction's id, once the hook takes one (it takes a session so far).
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

int dbc_set_resource_mutfun(const char *name, int (*function)())
{
    if (name == nullptr || !is_client_resource(name)) {
        vdb_errno = E_VDB_ILLEGAL_STATE;
        return -1;
    }
    return al_setres_mutfun(name, function, {client_resources});
}
