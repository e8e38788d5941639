// Top of the database client interface: the process-wide client state, logon
// and logoff, the session ids handed to the application and the transaction
// records behind them. A transaction record outlives vdb_stop_session so that
// the id, when handed out again, finds its sessions and cursors still there.
#include "dbc.h"

#include "al_alloc.h"
#include "al_fpath.h"
#include "al_log.h"
#include "dbc_commu.h"
#include "qpd_tdef.h"
#include "sql.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstring>

// Process-wide client state: logged_on gates every entry point through vdb_start, session_ids is a
// bitmap of the ids handed out, and transactions and servers are singly linked lists that
// vdb_logoff drains.
VdbInfo vdb_info;
int VDB_DEBUG = 0;
VdbProfileCallback vdb_profile_cb = nullptr;

namespace {

// Copies at most max bytes and always terminates, so to must hold max + 1 bytes; a null from gives
// an empty string.
void copy_name(char *to, const char *from, size_t max)
{
    size_t n = from ? strnlen(from, max) : 0;
    if (n > 0)
        std::memcpy(to, from, n);
    to[n] = '\0';
}

// Bit id & 7 of byte id >> 3 records the id, e.g. id 10 is bit 2 of byte 1; there is no range
// check, so callers pass only ids already known to be valid.
void set_id(int id, bool used)
{
    uint8_t bit = uint8_t(1u << (id & 7));
    if (used)
        vdb_info.session_ids[id >> 3] |= bit;
    else
        vdb_info.session_ids[id >> 3] &= uint8_t(~bit);
}

DbcTransaction *find_trans(int id)
{
    for (DbcTransaction *t = vdb_info.transactions; t != nullptr; t = t->next)
        if (t->id == id)
            return t;
    return nullptr;
}

// The record comes zeroed and is pushed at the head of the list; on allocation failure vdb_errno
// is set and nothing is linked.
DbcTransaction *new_trans(int id)
{
    auto *t = static_cast<DbcTransaction *>(mal_allocater(sizeof(DbcTransaction), MAL_FREEABLE | MAL_ZERO));
    if (t == nullptr) {
        vdb_errno = E_VDB_MEMORY;
        return nullptr;
    }
    t->id = id;
    t->next = vdb_info.transactions;
    vdb_info.transactions = t;
    return t;
}

// Id 0 is never handed out, so bit 0 of byte 0 stays unused.
bool valid_id(int id) { return id >= 1 && id <= VDB_MAX_SESSION_ID; }

} // namespace

// An out-of-range id answers false without touching the bitmap.
bool dbc_session_id_used(int id)
{
    return valid_id(id) && (vdb_info.session_ids[id >> 3] & (1u << (id & 7))) != 0;
}

int vdb_start()
{
    if (!vdb_info.logged_on) {
        vdb_errno = E_VDB_NOT_ON;
        return -1;
    }
    vdb_errno = 0;
    return 0;
}

// Refuses a second logon; every failing step returns -1 before logged_on is set, so logon can be
// tried again, and the profile callback is cleared on success, so it must be set after logon.
int vdb_logon(const char *name)
{
    if (vdb_info.logged_on) {
        vdb_errno = E_VDB_ON;
        return -1;
    }
    vdb_errno = 0;
    copy_name(vdb_info.logon_name, name, VDB_LOGON_NAME_LEN);
    std::memset(vdb_info.session_ids, 0, sizeof vdb_info.session_ids);

    if (!determine_psmode()) {
        log_mesg(__FILE_NAME__, __LINE__, "vdb_logon", 0, "Could not determine portingset mode");
        return -1;
    }
    vdb_init_commu();

    if (dbc_set_resources() < 0)
        return -1;
    if (vdb_info.vdb_driver != nullptr && vdb_info.vdb_driver[0] != '\0')
        specify_server(vdb_info.vdb_driver);
    if (vdb_info.vdb_debug > 0)
        VDB_DEBUG = vdb_info.vdb_debug;
    // A negative schedule means the default of 3; for example -1 gives 3, while 0 stays 0.
    vdb_info.server_idle_limit = vdb_info.vdb_max_server_schedule < 0 ? 3 : vdb_info.vdb_max_server_schedule;
    if (VDB_DEBUG != 0)
        std::fprintf(stderr, is_psmode_61b() ? "Portingset mode: 6.1b\n" : "Portingset mode: 6.1c\n");

    if (dbc_init_map_compnr() < 0) {
        log_mesg(__FILE_NAME__, __LINE__, "Company number mapping", 0,
                 "Company number mapping could not be initialised");
        return -1;
    }
    if (vdb_info.dbcinit < 0)
        vdb_info.dbcinit = 0;
    init_qpc_debug();
    vdb_info.logged_on = 1;
    vdb_profile_cb = nullptr;
    return 0;
}

// Each record is unlinked before it is stopped, so when a stop fails the lists hold only the
// records not yet reached; session_ids is left as it is.
int vdb_logoff()
{
    if (vdb_start() < 0)
        return -1;
    // Logoff keeps the process marked as logged on: later operations attach
    // new servers and sessions as they need them.
    while (DbcTransaction *t = vdb_info.transactions) {
        vdb_info.transactions = t->next;
        if (dbc_stop_transaction(t) < 0)
            return -1;
    }
    while (DbcServer *s = vdb_info.servers) {
        vdb_info.servers = s->next;
        if (dbc_stop_server(s) < 0)
            return -1;
    }
    return 0;
}

// Returns 0 on every failure, since valid ids start at 1, and hands out the lowest free id.
int vdb_start_session(const char *name)
{
    if (vdb_start() < 0)
        return 0;
    int id = 1;
    while (id <= VDB_MAX_SESSION_ID && dbc_session_id_used(id))
        ++id;
    if (id > VDB_MAX_SESSION_ID)
        return 0;

    DbcTransaction *t = find_trans(id);
    // A record kept from an earlier use of the id is reused, and the idle counts of its sessions
    // start again from zero.
    if (t != nullptr) {
        for (DbcSession *s = t->sessions; s != nullptr; s = s->next_in_trans)
            s->idle_rounds = 0;
    } else if ((t = new_trans(id)) == nullptr) {
        return 0;
    }
    set_id(id, true);

    // One byte more than VDB_TRANS_NAME_LEN for the terminator, so the memcpy below also copies
    // it; drivers are told only when the name changed.
    char given[VDB_TRANS_NAME_LEN + 1];
    copy_name(given, name, VDB_TRANS_NAME_LEN);
    if (std::strcmp(t->name, given) != 0) {
        std::memcpy(t->name, given, sizeof given);
        // The drivers of the transaction's sessions learn the new name.
        vdb_exec_transaction(2, t->name, int(std::strlen(t->name)), id);
    }
    // Every start marks the transaction for reset and clears its default query timeout.
    t->reset = 1;
    t->default_query_timeout = 0;
    return id;
}

int vdb_stop_session(int id)
{
    if (vdb_start() < 0)
        return -1;
    if (!dbc_session_id_used(id)) {
        log_mesg(__FILE_NAME__, __LINE__, "Invalid transaction", 0, "Invalid transaction id %d specified.", id);
        vdb_errno = E_VDB_BAD_SESSION;
        return -1;
    }
    // The transaction record stays in the list; only the id bit is released and the close hook, if
    // set, is told.
    if (DbcTransaction *t = find_trans(id))
        dlock_on_transaction_end(t);
    set_id(id, false);
    if (dbc2nqp_SQLOnCloseSession != nullptr)
        dbc2nqp_SQLOnCloseSession(id);
    return 0;
}

// Returns 1 for an id not in use and 2 for a used id without a record, 0 otherwise; transaction
// may be null to test only.
int vdb_get_trans(int id, DbcTransaction **transaction)
{
    if (!dbc_session_id_used(id))
        return 1;
    DbcTransaction *t = find_trans(id);
    if (t == nullptr)
        return 2;
    if (transaction != nullptr)
        *transaction = t;
    return 0;
}

DbcTransaction *vdb_get_trans_by_id(int id)
{
    if (!dbc_session_id_used(id)) {
        vdb_errno = E_VDB_BAD_SESSION;
        return nullptr;
    }
    DbcTransaction *t = find_trans(id);
    // A used id without a record gets one made here; null then means the allocation failed.
    return t != nullptr ? t : new_trans(id);
}

int vdb_set_default_query_timeout(int id, int seconds)
{
    if (vdb_start() < 0)
        return -1;
    DbcTransaction *t = vdb_get_trans_by_id(id);
    if (t == nullptr)
        return -1;
    // The value is stored as given, with no range check.
    t->default_query_timeout = seconds;
    return 0;
}

int vdb_get_default_query_timeout(int id, int *seconds)
{
    if (vdb_start() < 0)
        return -1;
    DbcTransaction *t = vdb_get_trans_by_id(id);
    if (t == nullptr)
        return -1;
    if (seconds != nullptr)
        *seconds = t->default_query_timeout;
    return 0;
}

void vdb_set_profile_callback(VdbProfileCallback function) { vdb_profile_cb = function; }
