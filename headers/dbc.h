// Client state of the database client interface: the process-wide record
// `vdb_info`, the attached drivers (servers), the sessions opened on them and
// the client transactions that group sessions and cursors, with logon and
// logoff, session ids, scheduling rounds, the client resources and the debug
// flags; the table cursors with their parts per company number and the
// records they share (tables-in-session, table infos, shared information,
// dub infos, binds). Company-number mapping lives here too, since every
// cursor asks it.
// Single-threaded: all of it is process-wide and unguarded.
#pragma once

#include "al_ldres.h"

#include <cstdint>
#include <vector>

struct Stream;
struct IpcConnection;
struct ServerSpec;
struct ServerGroup;
struct DbcCursor;          // a cursor of the application (cursor layer)
struct DbcCursorPart;      // the part of a cursor for one company number
struct DbcTableInSession;  // a table open in a session, holding cursor parts
struct DbcTableInfo;       // per dictionary table and company number
struct Rds;
struct DdTable;
struct DdReference;
struct DbcDlockStore;      // delayed-lock images of a table-in-session

struct DbcTransaction;
struct DbcSession;

// Session ids handed out to the application.
inline constexpr int VDB_MAX_SESSION_ID = 255;
inline constexpr int VDB_LOGON_NAME_LEN = 8;
inline constexpr int VDB_TRANS_NAME_LEN = 15;

// DbcSession flags.
inline constexpr uint8_t DBC_SESSION_ACTIONS = 0x01;  // row or table actions were done

// VDB_DEBUG bits.
inline constexpr int VDB_DEBUG_TREE = 0x01;     // server-tree dumps, mapping warnings
inline constexpr int VDB_DEBUG_MESSAGE = 0x02;  // every driver exchange
inline constexpr int VDB_DEBUG_DLOCK = 0x04;    // delayed locks
inline constexpr int VDB_DEBUG_REFER = 0x08;    // references
inline constexpr int VDB_DEBUG_PERM = 0x40;     // permissions
inline constexpr int VDB_DEBUG_OPEN = 0x80;     // open and close

// One attached database driver.
struct DbcServer {
    DbcServer *next;            // next server of the client state
    DbcSession *sessions;       // linked through next_in_server
    int max_sessions;           // from the ATT_SERVER answer
    int session_count;          // sessions attached now
    int32_t pid;                // driver process id, from ATT_SERVER
    int32_t host_id;            // tracing id of the driver's host
    ServerSpec *server_def;     // the alternative in use (driver type, name)
    ServerGroup *server_spec;   // the alternatives the server was started from
    Stream *rd;                 // read stream of the connection
    Stream *wr;                 // write stream of the connection
    IpcConnection *connection;  // owner of the two streams
    int32_t level;              // capability bits from ATT_SERVER
    uint8_t max_idle_session;   // rounds an idle session of this server survives
    uint8_t idle_rounds;        // consecutive rounds without sessions
    int server_id;              // 1 for the first server of the process
};

// One session on one server, owned by one transaction.
struct DbcSession {
    DbcSession *next_in_trans;
    DbcSession *next_in_server;
    DbcTransaction *transaction;
    DbcServer *server;
    DbcTableInSession *tables;
    int32_t driver_session_id;  // from the ATT_SESSION answer
    uint8_t flags;              // DBC_SESSION_ACTIONS; also the resend marker of buffered updates
    uint8_t idle_rounds;        // consecutive rounds without open cursors
};

// The last buffered-update failure of a transaction.
struct DbcDetailError {
    int32_t error;
    char table[9];
    int16_t compnr;
    char *extra;  // freeable text, or none
};

// One per session id handed out; survives vdb_stop_session and is reused when
// the id is handed out again.
struct DbcTransaction {
    DbcTransaction *next;
    DbcSession *sessions;          // linked through next_in_trans
    DbcCursor *cursors;            // cursors opened in it
    DbcTableInSession *updated;    // tables updated in it, linked through next_updated
    int id;                        // the session id, 1 to 255
    char name[VDB_TRANS_NAME_LEN + 1];
    DbcDetailError detail;
    int reset;                     // 1 at session start, flush, commit and abort
    uint16_t commit_state;         // two-phase commit flags
    int default_query_timeout;     // seconds, 0 at session start
    int32_t bu_sequence;           // sequence counter of buffered updates
    long dlock_pool;               // memory group of delayed-lock images, 0 when none
    int flush_failed;              // a flush lost rows: the commit aborts (cleared at its end)
};

// The client state, one per process, zero at start.
struct VdbInfo {
    int logged_on;
    char logon_name[VDB_LOGON_NAME_LEN + 1];
    uint8_t session_ids[(VDB_MAX_SESSION_ID + 1) / 8];  // bit per id handed out
    DbcServer *servers;            // newest first
    DbcTransaction *transactions;  // newest first
    DbcTableInfo *table_infos;
    int server_idle_limit;         // rounds an idle server survives
    int next_server_id;            // id of the last server attached
    int references_disabled;
    // Client resources.
    int32_t ssts_set_rows;
    int32_t vdb_max_server_schedule;
    int32_t rds_full;
    int32_t kt_sql_trace;
    int32_t vdb_debug;
    char *vdb_driver;
    int32_t dbcinit;
    int32_t vorn_sql_trace;
    int32_t vorn_sql_stmt_cache_size;
    int32_t vorn_sql_cacherows;
    int32_t vorn_sql_soft_close_delay;
};

extern VdbInfo vdb_info;
extern int VDB_DEBUG;

using VdbProfileCallback = void (*)(int);
extern VdbProfileCallback vdb_profile_cb;

// ---- Logon, sessions, transactions (c_top) ---------------------------------

// Logs the process on as name (its first VDB_LOGON_NAME_LEN characters; null
// is ""): loads the client resources (lib/defaults/db_resource, the file named
// by USR_DBC_RES, the environment), specifies the driver of the vdb_driver
// resource, takes VDB_DEBUG from vdb_debug when positive and the server idle
// limit from vdb_max_server_schedule (3 when negative), and loads the
// company-number mapping. Every session id becomes free and the profile
// callback is cleared.
// 0, or -1: E_VDB_ON when logged on already; a failure of the portingset mode,
// the resources or the mapping leaves the client logged off, vdb_errno not
// always set.
int vdb_logon(const char *name);
// Stops every transaction (its sessions detached, its cursors closed and
// freed, buffered rows dropped unsent; no commit or abort is sent), then every
// server (detached from its driver). The client stays logged on (a later
// vdb_logon fails with E_VDB_ON) and handed-out session ids stay handed out;
// servers and sessions are attached again as actions need them.
// 0, or -1: E_VDB_NOT_ON; E_VDB_ILLEGAL_STATE (logged) for a session missing
// from its server's or transaction's list; or the driver's error on a detach.
// The stop ends at the failure, the failing object unlinked but not freed.
int vdb_logoff();
// 0 and vdb_errno cleared when logged on, else -1 with E_VDB_NOT_ON.
int vdb_start();
// Hands out the lowest free session id (1..VDB_MAX_SESSION_ID) and returns it.
// The id's transaction record is reused when it outlived vdb_stop_session,
// with its sessions, cursors and buffered rows; else it is created. name (its
// first VDB_TRANS_NAME_LEN characters; null is "") becomes the transaction's
// name; a changed name goes to the drivers of its sessions
// (vdb_exec_transaction code 2, failure ignored). The default query timeout
// becomes 0.
// 0 when no id is free (vdb_errno 0), when not logged on (E_VDB_NOT_ON) or
// when memory runs out (E_VDB_MEMORY).
int vdb_start_session(const char *name);
// Hands session id back. Nothing is committed, aborted or flushed: the
// transaction record keeps its sessions, cursors (still open) and buffered
// rows for the next time the id is handed out. The transaction's delayed locks
// and current-row lock marks are released, and the query processor is told
// (dbc2nqp_SQLOnCloseSession). Sessions left without open cursor parts are
// stopped by later vdb_schedule rounds.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_SESSION (logged) for an id not handed out.
int vdb_stop_session(int id);
// 0 and the transaction; 1 when the id is not handed out; 2 when it is but
// has no transaction record.
int vdb_get_trans(int id, DbcTransaction **transaction);
// The transaction, created when missing; null with E_VDB_BAD_SESSION for an id
// not handed out.
DbcTransaction *vdb_get_trans_by_id(int id);
// Sets the default query timeout of session id: queries parsed in its
// transaction from then on get seconds as their timeout (0 or less: none).
// vdb_start_session resets it to 0. Creates the transaction record when
// missing.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_SESSION for an id not handed out;
// E_VDB_MEMORY.
int vdb_set_default_query_timeout(int id, int seconds);
// The default query timeout of session id into *seconds (null: not stored),
// 0 until set. Creates the transaction record when missing.
// 0, or -1 with vdb_errno as for vdb_set_default_query_timeout.
int vdb_get_default_query_timeout(int id, int *seconds);
// Installs function (null: none), called with 1 before a flush sends the
// buffered rows of its first ordinary (non-audit) driver, and then with 0 when
// that flush ends, failed or not. It stays until replaced; vdb_logon clears
// it, so set it after logging on. Needs no logon.
void vdb_set_profile_callback(VdbProfileCallback function);
// Whether a session id is handed out now.
bool dbc_session_id_used(int id);

// ---- Servers, scheduling, resources (c_client) ------------------------------

// One scheduling round, to be run regularly. A session that is not busy (by
// default: no open cursor parts on its tables and no database view of an open
// query using it; see dbc_set_session_busy_function) for its server's
// max_idle_session consecutive rounds is stopped and detached; a session
// with deferred parts (their buffered rows still to send) is busy. A server
// without sessions for server_idle_limit rounds (resource
// vdb_max_server_schedule; 3 when negative) is detached and freed. Busy ones
// start counting anew.
// 0, or -1: E_VDB_NOT_ON; E_VDB_ILLEGAL_STATE (logged) for a session missing
// from its transaction's list; or the driver's error on a detach. The round
// ends at the failure.
int vdb_schedule();
// Stopping the client's objects; the caller has unlinked the object from the
// list it came from. Each frees the object; 0, or -1 with vdb_errno.
int dbc_stop_transaction(DbcTransaction *transaction);
int dbc_stop_session(DbcSession *session);
int dbc_stop_server(DbcServer *server);
// Unlinks a session from its server's (transaction's) session list; -1 when
// it is not there.
int dbc_unlink_from_server(DbcSession *session);
int dbc_unlink_from_trans(DbcSession *session);
// A server for a group of alternative specifications, attached to its
// driver: the first alternative whose driver attaches serves. It is numbered
// and linked at the head of the client's list. None with vdb_errno when no
// alternative attaches.
DbcServer *dbc_start_server(ServerGroup *group);
// A session of the transaction on the server, attached to the driver and
// linked into both. None with vdb_errno when the driver refuses it.
DbcSession *dbc_start_session(DbcServer *server, DbcTransaction *transaction);
// Links a new server at the head of the client's list and numbers it.
void dbc_link_server(DbcServer *server);
// Links a new session into its server and transaction and counts it.
void dbc_link_session(DbcSession *session);
// Whether a session is busy in a scheduling round; by default, when one of
// its tables has open cursor parts or a database view of an open query uses
// it. A test may install another; nullptr puts the default back.
using DbcSessionBusyFunction = bool (*)(const DbcSession *session);
void dbc_set_session_busy_function(DbcSessionBusyFunction function);

int dbc_set_resources();
int dbc_update_resources(const char *text);
int dbc_set_resource_mutfun(const char *name, AlResChange function);
int change_vdb_debug();

// ---- Company-number mapping (c_compnr) --------------------------------------

// One physical number with its logical numbers valid for a table.
struct CompnrMapEntry {
    CompnrMapEntry *next;
    int16_t physical;
    int16_t count;
    int16_t *logical;  // count numbers
};
// Allocation and release of list entries and their logical-number arrays.
struct CompnrMapAllocators {
    void *(*allocate)(long size);
    void (*release)(void *block);
};
struct CompnrNode;

int dbc_init_map_compnr();
int map_compnr(const char *table, int company);
int vdb_get_physical_compnr(const char *table, int company);
int retrieve_logic_compnr(const char *table, int physical, CompnrNode **node, int *index);
int retrieve_phys_compnr(const char *table, int physical, int *position);
int get_mapping_list(const char *table, CompnrMapEntry **list, const CompnrMapAllocators *allocators);
void free_mapping_list(CompnrMapEntry *list, const CompnrMapAllocators *allocators);
// The default company resolved and checked: -1 becomes default_company, and a
// result outside 0..999 logs "Unknown compnr %d for %s on '%s'." (action and
// table named) and gives -1 with E_VDB_NO_COMPNR.
int dbc_resolve_compnr(int company, int default_company, const char *action, const char *table);

// ---- Cursors (c_open, c_close) ------------------------------------------------

// Validity marker of a cursor part.
inline constexpr uint8_t DBC_PART_OPEN = 255;
inline constexpr uint8_t DBC_PART_CLOSED = 0;

// DbcCursor flags; also the flags of a part.
inline constexpr int DBC_CURSOR_NO_REFERENCES = 0x01;

// DbcTableInfo flags.
inline constexpr uint8_t DBC_TINFO_PERMISSIONS = 0x01;
inline constexpr uint8_t DBC_TINFO_NO_REFERENCES = 0x02;  // vdb_disable_references

// DbcTableInSession flags.
inline constexpr uint8_t DBC_TIS_UPDATED = 0x01;
inline constexpr uint8_t DBC_TIS_LOCKED = 0x02;
inline constexpr uint8_t DBC_TIS_FLUSH = 0x04;

// DbcSharedInfo flags.
inline constexpr uint16_t DBC_SHARED_FOREIGN = 0x01;  // a foreign-cursor array is present
inline constexpr uint16_t DBC_SHARED_SECOND = 0x02;   // a second owned buffer is present

// Bytes of scan state before the two key buffers of a scan block.
inline constexpr int DBC_SCAN_STATE = 244;
inline constexpr int DBC_BIND_NAME_LEN = 18;

// The application's description of one bound variable.
struct DbcBind {
    void *variable;
    uint16_t length;  // of one element
    uint16_t depth;   // elements
    char column[DBC_BIND_NAME_LEN];  // "table.field", zero-ended when shorter
    uint8_t type;     // dictionary type code
    uint8_t diga;
    uint8_t rn_value;
};

// A bind checked against its column, owned by the cursor.
struct DbcMappedBind {
    void *variable;
    uint16_t length;
    uint16_t offset;       // of the column in the row image
    uint8_t column_type;   // normalised
    uint8_t bind_type;     // normalised
    uint8_t depth;         // the smaller of the column's and the bind's
    uint8_t diga;          // float and double columns
    uint8_t rn_value;
};

// The buffered rows of one transaction, table and company number, shared by
// every part on them.
struct DbcDubInfo {
    int count;           // parts using it
    Rds *update_set;     // buffered update actions
    Rds *refcount_set;   // buffered reference-counter actions
    unsigned char *buffer;
};

// A cursor part opened for reference checks on a table-in-session.
struct DbcForeignCursor {
    DbcForeignCursor *next;  // on the table-in-session of its part
    DbcCursorPart *part;
    int use_count;
};

// State of the table scans run through the query processor, followed in the
// same block by two key buffers of the table's largest key.
struct DbcScanBlock {
    unsigned char state[DBC_SCAN_STATE];
    unsigned char *key_a;
    unsigned char *key_b;
};

// One entry of a cursor's child list (a reference from the table's columns to
// a parent table) or parent list (a reference from another table to this
// one, per physical company of the child table).
struct DbcRefEntry {
    DbcForeignCursor *foreign;  // empty until needed
    const DdReference *reference;
    int16_t compnr;             // child list: the parent's company; parent list: the child's
    uint8_t flags;              // DBC_REF_SKIP
};
inline constexpr uint8_t DBC_REF_SKIP = 0x01;
inline constexpr uint8_t DBC_REF_CHILDREN_BUILT = 0x01;
inline constexpr uint8_t DBC_REF_PARENTS_BUILT = 0x02;
// The cascading field of a cursor whose references are disabled.
inline const DdReference *const DBC_REFS_DISABLED = reinterpret_cast<const DdReference *>(-1);

// Per cursor and company number, common to its replica and audit chains.
struct DbcSharedInfo {
    DbcMappedBind *mapped;
    int bind_count;
    unsigned char *row;            // row length plus 2 bytes
    DbcCursorPart *current;        // replica that single-driver requests go to
    DbcCursorPart *audit;          // parts on audit drivers
    DbcCursorPart *replicas;       // head of the replica chain
    int16_t key_number;            // 1 at creation
    int16_t key_length;
    int16_t compnr;                // requested
    int16_t mapped_compnr;         // physical
    uint16_t flags;                // DBC_SHARED_*
    DbcForeignCursor **foreign;    // one entry per reference of the table
    unsigned char *second;         // a second owned buffer
    unsigned char *extra;          // freed before each row action
    DbcDubInfo *dub;
    DbcScanBlock *scan;
    // Reference state: the reference being cascaded through this cursor, or
    // DBC_REFS_DISABLED; the child and parent lists (built on first need,
    // DBC_REF_CHILDREN_BUILT and DBC_REF_PARENTS_BUILT in ref_init).
    const DdReference *cascading;
    DbcRefEntry *children;
    int child_count;
    DbcRefEntry *parents;
    int parent_count;
    uint8_t ref_init;
    char *ref_error;               // last reference error text, owned
};

struct DbcTableInfo {
    DbcTableInfo *next;
    DdTable *table;
    uint8_t flags;        // DBC_TINFO_*
    int16_t compnr;
    void *permissions;    // the table's permissions for the user
    int16_t audit_replay;
};

struct DbcTableInSession {
    DbcTableInSession *next;       // of the session
    DbcCursorPart *parts;          // open parts
    DbcSession *session;
    DbcTableInfo *info;
    DbcForeignCursor *foreign;     // the session's foreign cursors on it
    uint8_t flags;                 // DBC_TIS_*
    DbcTableInSession *next_updated;
    DbcCursorPart *free_parts;     // closed while rows waited, kept for reuse
    uint8_t delete_cascade;
    uint8_t update_cascade;
    uint8_t driver_check;
    DbcDlockStore *dlock;          // delayed-lock images, created on first use
};

struct DbcCursorPart {
    DbcCursorPart *next;           // on its table-in-session, or its free list
    DbcCursorPart *next_replica;   // or next on the audit chain
    DbcTableInSession *tis;
    DbcSharedInfo *shared;
    DbcCursorPart *next_of_cursor;
    DbcCursor *cursor;             // owner; none while on a free list
    int attached;                  // driver side attached, needs detaching
    uint8_t valid;                 // DBC_PART_OPEN or DBC_PART_CLOSED
    uint8_t flags;                 // DBC_CURSOR_NO_REFERENCES
};

struct DbcCursor {
    DbcCursor *next;               // of the transaction
    DbcCursorPart *parts;          // one per company number used
    DdTable *table;
    DbcTransaction *transaction;
    DbcBind *binds;                // the application's, not owned
    DbcMappedBind *mapped;         // owned unless bind_count is 0
    DbcMappedBind *compnr_bind;    // of "_compnr", when bound
    int bind_count;
    int16_t default_compnr;
    int flags;                     // DBC_CURSOR_*
};

struct TabledefResult;

// Opens a cursor on dictionary table table in session_id's transaction. No
// driver is contacted: a part per company is built on the first action that
// needs it. compnr is the default company, used by actions that pass -1 and
// checked only then (E_VDB_NO_COMPNR outside 0..999).
// binds: bind_count descriptions, each naming its column as "table.field". The
// cursor keeps the binds pointer, not a copy, and reads and writes the
// variables in place on every action: both must stay valid until vdb_close. It
// owns only its checked copy (DbcMappedBind). A zero bind_count binds nothing:
// no variable is ever transferred, and binds may be null.
// The cursor is freed by vdb_close, or with its transaction by vdb_logoff.
// 0 with *cursor set, or -1: E_VDB_NOT_ON; E_VDB_BADARG (null cursor, negative
// count, null binds with a count); E_VDB_ILLEGAL_STATE (no table name);
// E_VDB_NO_DD (unknown table); E_VDB_BAD_SESSION; E_VDB_MEMORY; E_VDB_BAD_ADRS
// (a null variable); E_VDB_BAD_FLD (unknown or type-incompatible column).
int vdb_open(DbcCursor **cursor, const char *table, int compnr, DbcBind *binds, int bind_count, int session_id);
// Closes a cursor of vdb_open and frees it: each part closes as by
// vdb_close_internal (a part whose transaction still holds buffered rows for
// its table and company is kept for the flush), the cursor leaves its
// transaction and its DbcMappedBind copy is freed. The caller's binds and
// variables are not touched. The pointer is refused afterwards.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR for a cursor not open (a closed one
// included, without following it); a part that fails to close leaves the
// cursor open.
int vdb_close(DbcCursor *cursor);
// Sets the cursor's default company, used by actions that pass compnr -1;
// parts already built stay. Needs no logon.
// 0, or -1: E_VDB_BAD_CURSOR for a null cursor; a compnr above 999 is refused
// with vdb_errno untouched. Other values are stored unchecked (a negative one
// fails at the next action with E_VDB_NO_COMPNR), and the cursor is not
// checked against closed ones.
int vdb_set_default_compnr(DbcCursor *cursor, int compnr);
// The cursor's default company (vdb_open, vdb_set_default_compnr), or -1 for
// a null cursor; vdb_errno is not set and the cursor is not checked against
// closed ones.
int vdb_compnr_from_cursor(const DbcCursor *cursor);
// The cursor's part for company compnr (-1: the cursor's default) into *part,
// built by vdb_open_internal from the cursor's table, binds and transaction
// when the cursor has none for that company yet. The part belongs to the
// cursor: its replica and audit parts take the cursor as owner and its
// DBC_CURSOR_NO_REFERENCES flag, and vdb_close closes it.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR (cursor not open, null part);
// E_VDB_NO_COMPNR (logged) for a company outside 0..999; else as for
// vdb_open_internal.
int vdb_get_internal_cursor(DbcCursorPart **part, DbcCursor *cursor, int compnr);
// A part on table for logical company compnr in transaction, owned by no
// cursor. compnr is mapped to its physical company, which must lie in 0..999.
// On every server holding the table a session of the transaction and its
// table-in-session are found or attached, and one part is made per server:
// ordinary drivers on the replica chain, audit drivers on the audit chain, all
// sharing one DbcSharedInfo and the dub info of transaction, table and
// physical company. A part kept by a close for its buffered rows is taken back
// whole instead. mapped and bind_count are kept, not copied (none transferred
// for a zero count). *part is the replica chain's head, else the audit
// chain's; vdb_close_internal closes it.
// 0, or -1: E_VDB_NOT_ON; E_VDB_NO_COMPNR; E_VDB_NO_SERVER (no server for the
// table); E_VDB_MEMORY; or the driver's error when attaching.
int vdb_open_internal(DbcCursorPart **part, DdTable *table, int compnr, DbcMappedBind *mapped, int bind_count,
                      DbcTransaction *transaction);
// Closes part with its whole unit: both chains, their shared information with
// its scan handles and foreign cursors, and the dub info once no part uses it;
// given the audit chain's head while replicas exist, only the audit chain.
// While the transaction holds buffered rows for the table and company nothing
// is freed: the unit leaves its cursor, lets go of its binds and waits on its
// tables' free lists; the flush that sends the rows closes it, or
// vdb_open_internal takes it back.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR (vdb_cursor_check).
int vdb_close_internal(DbcCursorPart *part);
// 0 when the part, and every part of its replica and audit chains, is open
// and belongs to a session and table; else -1 with E_VDB_BAD_CURSOR.
int vdb_cursor_check(DbcCursorPart *part);
DbcTableInSession *vdb_get_table(DdTable *table, int compnr, DbcTransaction *transaction,
                                 const TabledefResult *def, int server_index);
DbcSession *VdbGetSession(DbcTableInfo *info, DbcTransaction *transaction, const TabledefResult *def,
                          int server_index, DbcTableInSession **tis);
DbcSession *get_new_vdb_server_and_session(ServerGroup *spec, DbcTransaction *transaction);
DbcSession *get_new_vdb_session(DbcServer *server, DbcTransaction *transaction);
DbcDubInfo *find_table_dub_info(DbcTransaction *transaction, const DdTable *table, int compnr);
// 0; -1 for a null variable; -2 for an unknown or incompatible column.
int map_bind(DbcMappedBind *mapped, const DbcBind *bind);
// The mapped company number of the cursor's existing part for the company,
// -1 when there is none.
int vdb_get_phys_compnr(const DbcCursor *cursor, int compnr);
// Unlinks a foreign cursor from its table-in-session; -1 when it is not there.
int rm_frgn_cursor(DbcForeignCursor *foreign);
// Closes every part on the session's tables, deferred ones included, for a
// session that stops; 0 or -1.
int dbc_close_session_parts(DbcSession *session);
// Whether a session has a table with open cursor parts, or with deferred
// ones (closed while their buffered rows wait).
bool dbc_session_has_open_parts(const DbcSession *session);

// Parts and cursors handed out and not closed yet. A pointer of a closed one
// is refused without being followed.
bool dbc_part_known(const DbcCursorPart *part);
bool dbc_cursor_known(const DbcCursor *cursor);
void dbc_register_part(const void *object);
void dbc_forget_part(const void *object);


// ---- Scan state ------------------------------------------------------------------

// The head of a scan block's state bytes: the flags word of the cursor's
// position and the delayed-lock id of the current row. The table scans keep
// the rest of the state behind it.
struct DbcScanState {
    uint16_t flags;    // SCAN_*
    int32_t dlock_id;  // of the current row, 0 when none
};
inline constexpr uint16_t SCAN_CURRENT = 0x01;       // there is a current row
inline constexpr uint16_t SCAN_LOCKED = 0x02;        // the current row is locked
inline constexpr uint16_t SCAN_TABLE_LOCKED = 0x04;  // the table is locked
inline constexpr uint16_t SCAN_POSITIONED = 0x08;    // a scan is positioned
static_assert(sizeof(DbcScanState) <= DBC_SCAN_STATE);
inline DbcScanState *dbc_scan_state(DbcScanBlock *scan)
{
    return reinterpret_cast<DbcScanState *>(scan->state);
}

// ---- Action codes, names and flag bits (c_flags) -------------------------------------

// Row actions.
inline constexpr int DB_FIRST = 1;
inline constexpr int DB_LAST = 3;
inline constexpr int DB_NEXT = 5;
inline constexpr int DB_PREV = 7;
inline constexpr int DB_GT = 9;
inline constexpr int DB_GE = 11;
inline constexpr int DB_GE_LOCKED = 12;
inline constexpr int DB_EQ = 13;
inline constexpr int DB_EQ_LOCKED = 14;
inline constexpr int DB_CURR = 15;
inline constexpr int DB_LT = 17;
inline constexpr int DB_LE = 19;
inline constexpr int DB_DELETE = 21;
inline constexpr int DB_INSERT = 22;
inline constexpr int DB_UPDATE = 23;
inline constexpr int DB_LOCK_REF = 24;
inline constexpr int DB_CURR_DELAYED = 38;
inline constexpr int DB_EQ_DELAYED = 37;
inline constexpr int DB_DELETE_DELAYED = 41;
inline constexpr int DB_UPDATE_DELAYED = 42;
inline constexpr int DB_CHECK_ROW_CHANGED = 43;
inline constexpr int DB_DELETE_INT = 61;
inline constexpr int DB_INSERT_INT = 62;
inline constexpr int DB_UPDATE_INT = 63;
inline constexpr int DB_REFCNT_INT = 64;
// Kinds of buffered rows.
inline constexpr int DB_INSERT_BFRD = 101;
inline constexpr int DB_DELETE_BFRD = 102;
inline constexpr int DB_UPDATE_BFRD = 103;
inline constexpr int DB_REFCNT_BFRD = 104;
inline constexpr int DB_REFRESH_BFRD = 105;

// Flag bits of row actions that the client acts on.
inline constexpr int ACT_RETURNS_ROW = 0x100;
inline constexpr int ACT_NEEDS_CURRENT = 0x400;
inline constexpr int ACT_PHYSICAL_LOCK = 0x1000;
inline constexpr int ACT_DOMAIN_CHECK = 0x10000;
inline constexpr int ACT_INSERT = 0x20000;
inline constexpr int ACT_UPDATE = 0x40000;
inline constexpr int ACT_DELETE = 0x80000;
inline constexpr int ACT_CONTINUES_SCAN = 0x100000;
inline constexpr int ACT_CHANGES = ACT_INSERT | ACT_UPDATE | ACT_DELETE;
// Bits of a row action that make its buffered record go out at once.
inline constexpr int ACT_FLUSH_NOW = 0x40f001;

// Caller flags of vdb_exec_row, also selecting the restricted-reference paths.
inline constexpr int VDB_TOLERATE_NOREC = 0x04;
inline constexpr int VDB_TOLERATE_DUPL = 0x10;
inline constexpr int VDB_TOLERATE_ROW_CHANGED = 0x40;
// Bits the client adds before sending.
inline constexpr int VDB_APPL_ACTION = 0x1;
inline constexpr int VDB_CHECK_ROW_CHANGED = 0x20000;
inline constexpr int VDB_DRIVER_CHECK = 0x80000;
inline constexpr int VDB_DRIVER_RUNTIME = 0x100000;
inline constexpr int VDB_DRIVER_REFCNT = 0x200000;
// Bits of the action code's flag nibble that a change does not pass on:
// insert, and delete or update; and the bits the reference after-work of
// any change does not see.
inline constexpr int VDB_INSERT_CLEARED = VDB_APPL_ACTION | 0x1000 | 0x4000;
inline constexpr int VDB_DELETE_UPDATE_CLEARED = VDB_APPL_ACTION | 0x2000 | 0x8000;
inline constexpr int VDB_REFERENCE_AFTER_CLEARED = 0x400000 | 0xf000;
// Counter flags of a DB_REFCNT_INT action (the parent's reference
// counters): add or subtract (both: set), on "Refcntu" and/or "Refcntd".
inline constexpr int VDB_REFCNT_INCREMENT = 0x100;
inline constexpr int VDB_REFCNT_DECREMENT = 0x200;
inline constexpr int VDB_REFCNT_U = 0x400;
inline constexpr int VDB_REFCNT_D = 0x800;

// Table actions.
inline constexpr int TA_CREATE_INDEX = 1;
inline constexpr int TA_DROP_INDEX = 2;
inline constexpr int TA_CHANGE_ORDER = 3;
inline constexpr int TA_CREATE_TABLE = 4;
inline constexpr int TA_CLEAR_TABLE = 5;
inline constexpr int TA_DROP_TABLE = 6;
inline constexpr int TA_LOCK_TABLE = 7;
inline constexpr int TA_NR_ROWS = 8;
inline constexpr int TA_CLR_REF_CNT = 9;
inline constexpr int TA_ALTER_TABLE = 10;
inline constexpr int TA_START_IMPORT = 11;
inline constexpr int TA_END_IMPORT = 12;
inline constexpr int TA_UPD_STATISTICS = 13;

// Transaction actions.
inline constexpr int DB_COMMIT_TRANS = 1;
inline constexpr int DB_SET_READONLY = 2;
inline constexpr int DB_ABORT_TRANS = 3;
inline constexpr int DB_PREPARE_COMMIT = 4;
inline constexpr int DB_TRANS_NOT_ACTIVE = 5;
inline constexpr int DB_START_TRANSACTION = 6;
inline constexpr int DB_AUDIT_2PH_COMMIT = 7;
inline constexpr int DB_AUDIT_2PH_ABORT = 8;
inline constexpr int DB_FLUSH = 9;

// Commit state of a transaction (6.1c).
inline constexpr uint16_t CS_REPLAY = 0x01;
inline constexpr uint16_t CS_PREPARE = 0x02;
inline constexpr uint16_t CS_PHASE1 = 0x04;
inline constexpr uint16_t CS_PHASE2 = 0x08;
inline constexpr uint16_t CS_PHASE3 = 0x10;
inline constexpr uint16_t CS_AUDIT_ABORTED = 0x40;
inline constexpr uint16_t CS_BITS = 0x7f;

// Driver type of audit drivers (low 6 bits of a server's driver type).
inline constexpr int DBC_AUDIT_DRIVER = 8;

int type_commu_row_action(int code);
int type_commu_table_action(int code);
int type_commu_db_action(int code);
// Names of action codes; "?" for a code without one.
const char *vdb_row_action(int code);
const char *vdb_table_action(int code);
const char *vdb_db_action(int code);

// ---- Row actions (c_ex_fet) -----------------------------------------------------------

// Row action DB_* on the cursor's part for company compnr (-1: the cursor's
// default; the part is built on first use). The bound variables go into the
// row image first and a read's row comes back into them; after the action,
// success or not, the variable bound to "_compnr" receives compnr.
// DB_EQ, DB_EQ_LOCKED and DB_EQ_DELAYED in key order 1 flush the
// transaction's buffered rows and read from the driver; other reads go
// through the table scans. On a table locked by TA_LOCK_TABLE plain reads take
// delayed locks. DB_INSERT, DB_UPDATE and DB_DELETE are normally buffered in
// the transaction until its next flush (vdb_flush, DB_COMMIT_TRANS, a keyed
// read). DB_UPDATE and DB_DELETE need a current row read with a lock (*_LOCKED)
// unless the table is locked; a DB_UPDATE that changes nothing sends nothing.
// flags: VDB_TOLERATE_NOREC, VDB_TOLERATE_DUPL, VDB_TOLERATE_ROW_CHANGED turn
// that error into success (0, vdb_errno 0).
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR; E_VDB_NO_COMPNR; E_VDB_NOCURR (no
// current row or scan position, or E_VDB_NOREC of an action on the current
// row); E_VDB_NOT_LOCKED; E_VDB_NOT_IN_RANGE (domain check); E_VDB_DLOCK; or
// the driver's error. For a refused buffered row vdb_errno is that row's error
// and the transaction's detail error becomes E_VDB_BUFFERED.
int vdb_exec_row(DbcCursor *cursor, int action, int flags, int compnr);
// vdb_exec_row on a part (vdb_get_internal_cursor, vdb_open_internal) without
// the cursor's work: no company resolution, no "_compnr" variable, no
// E_VDB_NOREC to E_VDB_NOCURR, and E_VDB_BUFFERED stays as it is (the row's
// error is the transaction's detail error). The row travels in
// part->shared->row; the part's bound variables, if any, are copied in before
// and back after a read. Besides the row actions: DB_INSERT_INT,
// DB_UPDATE_INT and DB_DELETE_INT (normally sent at once), DB_REFCNT_INT (the
// counters chosen by the VDB_REFCNT_* flags, kept with the buffered rows) and
// DB_REFRESH_BFRD.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR (vdb_cursor_check); else as for
// vdb_exec_row.
int vdb_exec_row_internal(DbcCursorPart *part, int action, int flags);
int vdb_exec_row_1(DbcCursorPart *part, unsigned char *row, int action, int flags);
// The values of the part's bound variables into row, in the portable form.
void dbc_binds_to_row(const DbcSharedInfo *shared, unsigned char *row);
int do_insert(DbcCursorPart *part, unsigned char *row, int flags, int buffered);
int do_delete(DbcCursorPart *part, unsigned char *row, int flags, int buffered);
int do_update(DbcCursorPart *part, unsigned char *row, int flags, int buffered);
int do_refcount(DbcCursorPart *part, const unsigned char *row, int flags);
int vdb_exec_read_eq(DbcCursorPart *part, int locked, unsigned char *row);
int add_lock_command(int action);
// The delayed-lock id in the row's "_dlock" column (big-endian), 0 when the
// table has none.
int32_t get_dlock_from_row(const DdTable *table, const unsigned char *row);
void put_dlock_in_row(const DdTable *table, unsigned char *row, int32_t id);

// ---- Table, database and transaction actions (c_ex_fet) ----------------------------------

// Table action TA_* (the low byte of action) on the drivers holding the table
// for company compnr (-1: the cursor's default); audit drivers only take
// TA_CREATE_TABLE, TA_CLEAR_TABLE and TA_DROP_TABLE.
// argument (null: 0): in, the action's argument; out, the driver's answer.
// TA_CHANGE_ORDER is the client's alone: *argument becomes the key order of
// reads and the scan position is dropped. TA_CLEAR_TABLE and TA_DROP_TABLE
// flush the buffered rows first. After TA_CLEAR_TABLE the transaction is
// flushed when *argument was 0, else committed (aborted when the clear
// failed); TA_CLR_REF_CNT likewise commits or aborts it. TA_LOCK_TABLE locks
// the table until the transaction commits or aborts.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR; E_VDB_NO_COMPNR; else as for
// vdb_exec_table_internal, with the refused row's error for E_VDB_BUFFERED.
int vdb_exec_table(DbcCursor *cursor, int action, int *argument, int compnr);
// The table action of vdb_exec_table on a part, attached first when needed,
// without the cursor's work: no company resolution, no flush or commit after
// TA_CLEAR_TABLE or TA_CLR_REF_CNT, and E_VDB_BUFFERED stays as it is. Done
// here: the permission check (6.1c mode, TA_CREATE_TABLE .. TA_LOCK_TABLE),
// the reference hook and the flush before TA_CLEAR_TABLE and TA_DROP_TABLE,
// and the table lock. A TA_CREATE_TABLE refused by one replica is dropped
// again on the replicas before it.
// 0, or -1: E_VDB_NOT_ON; E_VDB_BAD_CURSOR; E_VDB_BADKEY (TA_CHANGE_ORDER);
// E_VDB_MAPPED_COMPNR (TA_DROP_TABLE on a mapped company); a permission
// refusal; E_VDB_ILLEGAL_STATE (logged; the default reference hook on a table
// with references); or the driver's error.
int vdb_exec_table_internal(DbcCursorPart *part, int action, int *argument);
// Transaction action DB_* of session_id's transaction, sent to its sessions.
// DB_COMMIT_TRANS flushes the buffered rows first; when an earlier flush lost
// rows (E_VDB_TRANS_ABORTED) or this one fails (its error), an abort is sent
// instead and -1 returned. A commit that a driver refuses becomes an abort for
// the sessions after it; audit drivers commit in passes of their own.
// DB_ABORT_TRANS drops the buffered rows and reaches every session.
// DB_SET_READONLY, DB_TRANS_NOT_ACTIVE and DB_START_TRANSACTION stop at the
// first refusal; DB_TRANS_NOT_ACTIVE fails with E_VDB_TRANSACTION_IS_ON while
// rows are buffered and passes over E_VDB_NOT_UPDATED. Commit and abort
// release the delayed locks and the TA_LOCK_TABLE locks and clear the
// lost-rows mark.
// 0 (vdb_errno 0; also for an id without a transaction record), or -1 with the
// first failure: E_VDB_NOT_ON; E_VDB_BAD_SESSION (logged); E_VDB_AUDIT_COMMIT;
// or the driver's error.
int vdb_exec_db(int action, int session_id);
// Sends the buffered rows of session_id's transaction, each session's as one
// list: ordinary drivers first, audit drivers only when all the others
// took theirs. The rows are gone afterwards, sent or not, and parts kept for
// them are closed; after a failure the transaction's next DB_COMMIT_TRANS
// aborts (E_VDB_TRANS_ABORTED).
// 0 (also for an id without a transaction record), or -1: E_VDB_NOT_ON;
// E_VDB_BAD_SESSION (logged); E_VDB_BUFFERED when a driver refused a row
// (vdb_get_detail_error names it); or the driver's error.
int vdb_flush(int session_id);
// Sends session message code with data (length bytes, not kept) to the driver
// of each session of session_id's transaction in turn; answers are dropped.
// vdb_start_session sends a changed session name as code 2.
// 0 (also with no sessions or no transaction record), or -1: E_VDB_NOT_ON;
// E_VDB_BAD_SESSION (logged); or the driver's error, which ends the round.
int vdb_exec_transaction(int code, const void *data, int length, int session_id);
// Sends system message code with *msg (*msglen bytes) to every server that
// holds a session of session_id's transaction, newest server first. A
// non-empty answer replaces *msg and *msglen, and is what the next server is
// sent; it lies in the client's receive buffer, valid until the next driver
// exchange. For codes 4 and 7 an answer whose first byte is not 0 ends the
// round.
// 0 (also for an id without a transaction record), or -1: E_VDB_NOT_ON;
// E_VDB_BADARG (null msg or msglen); E_VDB_BAD_SESSION (logged); or the
// driver's error, which ends the round.
int vdb_exec_server(int code, const void **msg, int *msglen, int session_id);
int get_new_gati(int32_t *time, int32_t *number);
int place_physic_lock(DbcCursorPart *part, unsigned char *row);
int transaction_has_buffered_updates(DbcTransaction *transaction);
int reset_all_buffers(DbcTransaction *transaction);
int dbc_on_table_update(DbcTableInSession *tis, int refresh);
int dbc_on_transaction_commit(DbcTransaction *transaction);
int dbc_on_transaction_rollback(DbcTransaction *transaction);

// ---- Driver-side reference work and audit replay (c_ex_fet) -------------------------------

int server_updates_refcnt(DbcCursorPart *part);
int server_checks_runtime(DbcCursorPart *part, int kind);
int cascade_childs_in_server(void *unused, DbcCursorPart *part, int type);
// driver: the read driver of the table definitions (get_dbc_read_driver), compared by identity.
int check_complex_operation(DbcCursorPart *part, const ServerSpec *driver, int type,
                            DbcTableInSession **visited, int *count, int maximum);
int check_from_nodes(DbcCursorPart *part, const ServerSpec *driver, int type);
int restricted_references_exists(DbcCursorPart *part, int flags);
int restricted_references_changed(DbcCursorPart *part, const unsigned char *old_row,
                                  const unsigned char *new_row, int flags);
int set_table_replay(DbcCursorPart *part);
// Builds a part's child and parent lists from the dictionary when not built
// yet; 0 or -1 with vdb_errno.
int dbc_build_child_list(DbcCursorPart *part);
int dbc_build_parent_list(DbcCursorPart *part);

// ---- Delayed locks (c_delay) ---------------------------------------------------------------

int put_dlock_row(DbcCursorPart *part, const unsigned char *row);
int put_dlock_row_fixed(DbcCursorPart *part, const unsigned char *row, int id);
int put_dlock_row_internal(DbcCursorPart *part, int index, const unsigned char *row);
// The stored image, or none with E_VDB_NOT_LOCKED.
unsigned char *get_dlock_row(DbcCursorPart *part, int id);
int release_dlock(DbcTableInSession *tis);
void rm_dlock(DbcTableInSession *tis);
int init_dlock_offset(DbcCursorPart *part, int first_id);
int dlock_on_transaction_end(DbcTransaction *transaction);
void dump_dlock(DbcCursorPart *part);

struct DbcBindDesc;
// The bound values of one row of a table, as the query processor describes
// them: the descriptors (program variables and their row columns) and the
// company to use when none of them is bound to "_compnr".
struct DbcBindDescSet {
    DdTable *table;
    DbcTransaction *transaction;
    const DbcBindDesc *descs;
    int count;
    int16_t default_compnr;  // -1 when there is none
};
// An internal cursor part for the company of a row described by bind
// descriptors; 0, or -1 with vdb_errno (E_VDB_NO_COMPNR when no company is
// known).
int vdb_determine_row_cursor(DbcCursorPart **part, const DbcBindDescSet *set);

// ---- Buffered updates and table actions on every driver (c_client) -------------------------

// A record for a driver: the operation (a buffered-row kind, or a cascade
// or counter record kind), its flags and the row image (the table's row
// length).
struct DbcRowRecord {
    int32_t operation;
    int32_t flags;
    unsigned char *row;
};
int vdb_do_exec_row(DbcCursorPart *part, const DbcRowRecord *record, int action_flags, int flush);
int put_refc_in_update(DbcCursorPart *part, Rds *refcount_set, Rds *update_set, int index,
                       const unsigned char *entry, const unsigned char *key, int remove);
int flush_updates(DbcSession *session);
int send_upd_buffer(DbcSession *session);
int dbc_send_updates(DbcSession *session, Stream *stream);
int dbc_read_updates(unsigned char *missing, int result, Stream *stream, DbcTransaction *transaction);
// part: the cursor's own part (head of its replica chain).
int vdb_do_exec_table(DbcCursorPart *part, int action, int *argument);
void undo_table_action(DbcCursorPart *part, DbcCursorPart *failed, int action);
void audit_2ph_tbl_actions(DbcCursorPart *first, DbcCursorPart *stop, int action);

// ---- Domain checks, permissions and reference work --------------------------------------

struct CommuPermission;

// The row and table actions reach the domain checks, the permission layer
// and the reference logic through this table. Every slot always holds a
// function: dbc_set_action_hooks takes the default for a slot left null.
// The defaults are the client's own: vdb_dd_check, vdb_action_allowed,
// vdb_reference_before, vdb_reference_after, reference_for_table_oper and
// vdb_permissions_received.
struct DbcActionHooks {
    int (*dd_check)(const DdTable *table, const unsigned char *row);  // 1 pass, 0 fail
    // 0 allowed, 1 unknown (the driver checks), -1 refused (vdb_errno set).
    int (*action_allowed)(DbcCursorPart *part, int kind, const unsigned char *row);
    int (*reference_before)(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row,
                            int action, int flags);
    int (*reference_after)(DbcCursorPart *part, const unsigned char *old_row, const unsigned char *new_row,
                           int action, int flags);
    int (*table_oper)(DbcCursorPart *part, int action, int *argument);  // <0 fail, >0 done, 0 go on
    // The permission list of a table's dictionary answer; 0, or non-zero to
    // refuse the answer.
    int (*permissions_received)(const DdTable *table, const std::vector<CommuPermission> &list);
};
void dbc_set_action_hooks(const DbcActionHooks &hooks);
const DbcActionHooks &dbc_action_hooks();

// ---- Table scans through SQL (c_ssts) ---------------------------------------------------

#include <string>

// Kinds of ssts_call.
inline constexpr int SSTS_READ = 1;     // perform the read into the row
inline constexpr int SSTS_WRITTEN = 2;  // another action wrote the row
// SQL handles of a cursor part, one per kind of positioned read.
inline constexpr int SSTS_SLOTS = 8;

// 0 success; 1 failure with vdb_errno.
int ssts_call(int kind, unsigned char *row, int action, DbcCursorPart *part);
// One positioned read into row; 0, or -1 with vdb_errno (not yet mapped by
// ssts_err_analyse).
int ssts_read(DbcCursorPart *part, unsigned char *row, int action);
// Chooses, prepares the key values in row for, and breaks or re-targets the
// handle of a read: its slot, or -1 with vdb_errno. *continued tells that
// the open set of the handle goes on.
int get_sql_handle(DbcCursorPart *part, unsigned char *row, int action, bool *continued);
// The query text of a slot on key key_number of table, for the read
// action, with rows per set; 0, or -1 with vdb_errno 215 for a missing key.
int mk_ssts_query(const DdTable *table, int key_number, int slot, int action, int rows, std::string *text);
// Binds host variable name of a query to the value of column c at p (a
// portable row image): integer kinds as longs, reals as doubles, strings as
// text of the column's length. sql_wh_bind's result, or DBC_BIND_BAD_TYPE
// for a type without a value form (nothing bound).
struct QueryTop;
struct DdColumn;
inline constexpr int DBC_BIND_BAD_TYPE = -2;
int dbc_bind_column(QueryTop *top, const char *name, const DdColumn *c, const unsigned char *p);
// Steps of a read on the part's handle in slot; 0, or -1 with vdb_errno.
int ssts_bind(DbcCursorPart *part, int slot, const unsigned char *row);
int ssts_execute(DbcCursorPart *part, int slot);
int ssts_fetch(DbcCursorPart *part, int slot);
// The lowest (highest 0) or highest (highest 1) values of the columns of
// key key_number into row; 0, or -1 with vdb_errno 215.
int ssts_fill_row(const DdTable *table, int key_number, unsigned char *row, int highest);
// The error a failed read reports: 111 becomes 110 for first, last, next
// and previous reads and 112 for current reads.
int ssts_err_analyse(int action, int error);
void vdb_set_ssts_curr_info(DbcCursorPart *part, const unsigned char *row);
// Sets the rows per set of queries parsed from now on (a value below 1 is
// refused); the previous value.
int ssts_set_rows(int rows);
// 0, or 1 when any handle failed.
int break_all_sql_handle(DbcCursorPart *part);
int close_all_sql_handle(DbcCursorPart *part);
// Breaks and closes the handles of a scan block (nullptr is allowed).
void ssts_scan_close(DbcScanBlock *scan);
