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

#include <cstdint>

struct Stream;
struct IpcConnection;
struct ServerSpec;
struct ServerGroup;
struct DbcCursor;          // a cursor of the application (cursor layer)
struct DbcCursorPart;      // the part of a cursor for one company number
struct DbcTableInSession;  // a table open in a session, holding cursor parts
struct DbcTableInfo;       // per dictionary table and company number
struct Rds;
struct DbcUpdatedTable;    // a table-in-session that had updates in a transaction
struct DbcBufferedUpdates; // update sets of the buffered-update logic
struct DdTable;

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
    DbcUpdatedTable *updated;      // tables that had updates in it
    int id;                        // the session id, 1 to 255
    char name[VDB_TRANS_NAME_LEN + 1];
    DbcDetailError detail;
    int reset;                     // 1 at session start, flush, commit and abort
    uint16_t commit_state;         // two-phase commit flags
    int default_query_timeout;     // seconds, 0 at session start
    int32_t bu_sequence;           // sequence counter of buffered updates
    DbcBufferedUpdates *buffered;  // their buffers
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

int vdb_logon(const char *name);
int vdb_logoff();
// 0 and vdb_errno cleared when logged on, else -1 with E_VDB_NOT_ON.
int vdb_start();
// The new session id 1..255, or 0 when all are handed out (no error set) or
// memory runs out (E_VDB_MEMORY).
int vdb_start_session(const char *name);
int vdb_stop_session(int id);
// 0 and the transaction; 1 when the id is not handed out; 2 when it is but
// has no transaction record.
int vdb_get_trans(int id, DbcTransaction **transaction);
// The transaction, created when missing; null with E_VDB_BAD_SESSION for an id
// not handed out.
DbcTransaction *vdb_get_trans_by_id(int id);
int vdb_set_default_query_timeout(int id, int seconds);
int vdb_get_default_query_timeout(int id, int *seconds);
void vdb_set_profile_callback(VdbProfileCallback function);
// Whether a session id is handed out now.
bool dbc_session_id_used(int id);

// ---- Servers, scheduling, resources (c_client) ------------------------------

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
// its tables has open cursor parts. Tests and the query processor may
// install another.
using DbcSessionBusyFunction = bool (*)(const DbcSession *session);
void dbc_set_session_busy_function(DbcSessionBusyFunction function);

int dbc_set_resources();
int dbc_update_resources(const char *text);
int dbc_set_resource_mutfun(const char *name, int (*function)());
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

int vdb_open(DbcCursor **cursor, const char *table, int compnr, DbcBind *binds, int bind_count, int session_id);
int vdb_close(DbcCursor *cursor);
int vdb_set_default_compnr(DbcCursor *cursor, int compnr);
int vdb_compnr_from_cursor(const DbcCursor *cursor);
// The cursor's part for the company (-1: the cursor's default), created
// when missing.
int vdb_get_internal_cursor(DbcCursorPart **part, DbcCursor *cursor, int compnr);
int vdb_open_internal(DbcCursorPart **part, DdTable *table, int compnr, DbcMappedBind *mapped, int bind_count,
                      DbcTransaction *transaction);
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
// Whether a session has a table with open cursor parts.
bool dbc_session_has_open_parts(const DbcSession *session);

// Parts and cursors handed out and not closed yet. A pointer of a closed one
// is refused without being followed.
bool dbc_part_known(const DbcCursorPart *part);
bool dbc_cursor_known(const DbcCursor *cursor);
void dbc_register_part(const void *object);
void dbc_forget_part(const void *object);

// Work that belongs to layers above the cursors: emptying and closing the
// row sets of a dub info, closing the SQL handles of a scan block. Installed
// by those layers; what is not installed is left undone.
struct DbcCursorHooks {
    int (*row_set_empty)(Rds *set);
    int (*row_set_close)(Rds *set);
    void (*scan_close)(DbcScanBlock *scan);
};
void dbc_set_cursor_hooks(const DbcCursorHooks &hooks);
const DbcCursorHooks &dbc_cursor_hooks();
