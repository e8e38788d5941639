// The conversation between the client and its database drivers: the
// process-wide message record `commu`, the answer buffer `in_buf`, the
// message types with their send and answer functions, the exchange entry
// points that attach servers and sessions and carry every request, and the
// portable row image conversions of bound values.
//
// One request, then its answer, on one driver at a time: `commu` and
// `in_buf` hold only the last exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Stream;
struct DdTable;
struct DdColumn;
struct DbcServer;
struct DbcSession;
struct DbcTransaction;
struct ServerGroup;
struct DbcCursorPart;

// ---- Message types ------------------------------------------------------------

inline constexpr int ATT_SERVER = 0;
inline constexpr int DET_SERVER = 1;
inline constexpr int ATT_SESSION = 2;
inline constexpr int DET_SESSION = 3;
inline constexpr int EXE_TBL_CNTR = 4;
inline constexpr int EXE_DB_CNTR = 5;
inline constexpr int EXE_SESSION = 6;
inline constexpr int EXE_SYSTEM = 7;
inline constexpr int DD_INFO_TABLE = 8;
inline constexpr int PERMISSION = 9;
inline constexpr int SQL_MESSAGE = 10;
inline constexpr int EXE_UPDATE = 11;
inline constexpr int EXE_ROW_CNTR = 12;
inline constexpr int ATT_SERVER2 = 13;
inline constexpr int NQP_SQL = 14;
inline constexpr int COMMU_TYPES = 15;

// Trace name of a message type ("ATT_SERVER" ...), "?" outside 0..14.
const char *commu_type_name(int type);

// ---- Sizes and limits ---------------------------------------------------------

inline constexpr int IN_BUF_SIZE = 4096;
// A 32-bit length or count from a driver above this many bytes cannot be a
// real answer; the stream can no longer be trusted to be in step.
inline constexpr int32_t COMMU_CEILING = 1 << 20;
// A 16-bit length that does not fit the buffer is still read (and the excess
// dropped) up to this many bytes, which keeps the stream in step.
inline constexpr int32_t COMMU_SHORT_MAX = 65535;
inline constexpr int COMMU_NAME_LEN = 8;      // table and logon names
inline constexpr int COMMU_TRANS_NAME_LEN = 64;
inline constexpr int COMMU_GATI_STAMP_LEN = 14;
inline constexpr int MISSING_DD_ENTRY = 10;   // name8 and a short company number
inline constexpr int MISSING_DD_MAX = IN_BUF_SIZE / MISSING_DD_ENTRY;

// Results of the send and answer functions besides 0 and -1: the stream
// broke or an answer was impossible, so the connection is dead.
inline constexpr int COMMU_BROKEN = -2;

// ---- The message record -------------------------------------------------------

// Gati of the 6.1c protocol: time in seconds, a random number and the UTC
// time as 14 digits.
struct CommuGati {
    int32_t time;
    int32_t random;
    char stamp[COMMU_GATI_STAMP_LEN + 1];
};

// One entry of a missing-dictionary list, as it lies in `in_buf`.
struct MissingDd {
    char name[COMMU_NAME_LEN];  // not terminated when 8 characters long
    int16_t compnr;
};

// One entry of the permission list of a DD_INFO_TABLE answer.
struct CommuPermission {
    int32_t compnr;       // -1: all companies
    int16_t perm_code;
    int16_t entry_code;
    std::string column;   // empty: the whole table
    std::string condition;
};

// Query-processor payloads of SQL_MESSAGE: written after the ids, read after
// the answer's view id. 0, or -1 when the payload cannot be written or read.
using CommuSqlWriteFn = int (*)(Stream *stream, void *view, void *query);
using CommuSqlReadFn = int (*)(Stream *stream, void *view, void *answer);
// Buffered-update payloads of EXE_UPDATE: the update list after the session
// id, and the error part of a 520 answer after the result. 0 or -1.
using CommuUpdWriteFn = int (*)(Stream *stream, void *list);
using CommuUpdErrorFn = int (*)(Stream *stream, void *list);

struct Commu {
    uint8_t type;
    int32_t result;

    // ATT_SERVER
    uint8_t driver_type;
    int16_t fformat;
    char logon_name[COMMU_NAME_LEN + 1];
    int32_t max_sessions;
    int32_t pid;
    int32_t level;
    uint8_t idle_limit;

    // ATT_SESSION, DET_SESSION and every request on a session
    char trans_name[COMMU_TRANS_NAME_LEN + 1];
    int32_t session_id;
    uint8_t det_mode;

    // EXE_TBL_CNTR, EXE_ROW_CNTR, DD_INFO_TABLE
    char table_name[COMMU_NAME_LEN + 1];
    int16_t compnr;
    int32_t action;
    int32_t argument;
    int32_t sequence;
    CommuGati tbl_gati;   // EXE_TBL_CNTR
    CommuGati db_gati;    // EXE_DB_CNTR

    // EXE_SESSION, EXE_SYSTEM: request and answer text
    int32_t code;
    const void *msg;
    int32_t msglen;       // 0..65535
    const void *answer;   // in in_buf
    int32_t answer_len;

    // EXE_ROW_CNTR: row or key out, found row in
    unsigned char *row;
    int32_t row_len;      // bytes sent
    int32_t row_size;     // room of the buffer for the answer
    int32_t row_answer_len;

    // Missing-dictionary list after result 513 (entries in in_buf)
    int32_t missing_count;
    const MissingDd *missing;

    // DD_INFO_TABLE
    const DdTable *dd_table;
    int dd_mode;              // dictionary mode: 3 sends names with a capital
    int refs_enabled;         // 0: no reference sections
    // Company mapping words: per entry company, count k, k companies.
    std::vector<int16_t> mapping;
    std::vector<CommuPermission> permissions;

    // PERMISSION
    int32_t perm_value;
    char perm_text[COMMU_NAME_LEN * 4 + 1];
    int16_t perm_short;

    // SQL_MESSAGE
    int32_t view_id;
    void *sql_view;
    void *sql_query;
    void *sql_answer;

    // EXE_UPDATE
    void *upd_list;

    // ATT_SERVER2
    int16_t store_order;
    int32_t sql_protocol;

    // NQP_SQL: packets out, and the answer in a buffer that grows to the
    // largest answer seen.
    const void *packets;
    int32_t packets_len;
    unsigned char *nqp_buf;
    int32_t nqp_size;
    int32_t nqp_len;
};

extern Commu commu;
extern unsigned char in_buf[IN_BUF_SIZE];

// Porting-set mode of the message layouts: 1 for 6.1b, 0 for 6.1c. Set at
// logon; the layouts follow it from then on.
extern int commu_psmode_61b;

// The payload functions of SQL_MESSAGE and EXE_UPDATE. Every slot always
// holds a function: by default the query processor's view messages
// (client_send_commu_sql, client_get_commu_sql) and the buffered updates'
// lists (dbc_write_update_payload, dbc_read_update_error); a slot left null
// in the table given takes its default. Programs that speak to a driver
// with payloads of their own, such as test clients, install theirs.
struct CommuPayloads {
    CommuSqlWriteFn sql_write;
    CommuSqlReadFn sql_read;
    CommuUpdWriteFn upd_write;
    CommuUpdErrorFn upd_read_error;
};
void dbc_set_payloads(const CommuPayloads &payloads);

// The buffered updates' payloads: list is the DbcSession whose updates go.
int dbc_write_update_payload(Stream *stream, void *list);
int dbc_read_update_error(Stream *stream, void *list);

// Send function: the type byte and the request fields of `commu`. Answer
// function: the answer fields into `commu`. 0; -1 with vdb_errno set when
// the exchange failed but the stream is in step; COMMU_BROKEN when the
// stream broke or the answer cannot be followed.
using CommuFn = int (*)(Stream *stream);
extern const CommuFn client_send_commu_funcs[COMMU_TYPES];
extern const CommuFn client_get_commu_funcs[COMMU_TYPES];

// The DD_INFO_TABLE table definition alone (after the session id).
int client_send_commu_ddinfo(Stream *stream);
int client_get_commu_ddinfo(Stream *stream);

// Index in the DD_INFO_TABLE column order of the plain column at offset:
// columns is the table's columns sorted by offset, plain ones before
// composites at equal offsets. -1 with E_VDB_DD_CORRUPT when none is there.
int srch_col_on_offset(const std::vector<const DdColumn *> &columns, int offset);
// The columns of table in that order.
std::vector<const DdColumn *> ddinfo_sorted_columns(const DdTable *table);

// ---- Exchange ---------------------------------------------------------------------

// Called with the read stream when a driver dies; the process then ends
// with status 1 whatever the handler does.
using ServerDeathHandler = void (*)(Stream *read_stream, int32_t argument);
void server_death(Stream *read_stream, int32_t argument);
void vdb_set_server_death_handler(ServerDeathHandler handler);


// The exchange over a pair of streams: send, flush, answer, vdb_errno. 0, or
// -1 with vdb_errno set. A broken stream runs the server-death handler and
// ends the process with status 1.
int commu_exchange(Stream *read_stream, Stream *write_stream);
int client_commu(DbcServer *server);
void vdb_init_commu();

int vdb_attach_server(DbcServer *server);
int vdb_detach_server(DbcServer *server);
int vdb_attach_session(DbcSession *session);
int vdb_detach_session(DbcSession *session);
// A cursor part's driver side; no message. 0, or -1 with E_VDB_NO_COMPNR
// when its company (-1: the cursor's default) is outside 0..999.
int vdb_attach_cursor(DbcCursorPart *part);
// Empties the part's buffered update and reference-counter sets; 0.
int vdb_detach_cursor(DbcCursorPart *part);
// Whether two servers were started from the same server specification:
// the same alternatives in the same order.
bool compare_single_spec(const ServerGroup *a, const ServerGroup *b);
int vdb_do_exec_session(DbcSession *session, int code, const void **msg, int *msglen);
int vdb_do_exec_server(DbcServer *server, int code, const void **msg, int *msglen);
int vdb_do_exec_db(DbcSession *session, int action);
// Reads one row of the part's table by key on the part's session: key
// holds key_len bytes of packed key columns and room for a whole row, which
// replaces the key when one is found (commu.row_answer_len tells its
// length, 0 when none came). columns, the zero-ended key columns, only name
// the key's values in traces and may be none.
int vdb_do_exec_read_eq(DbcCursorPart *part, int action, unsigned char *key, int key_len,
                        DdColumn *const *columns, int compnr);
// The exchange of the request in commu on the session's server, serving
// missing-dictionary answers (send the listed tables, repeat the request)
// as long as they come. title names the answer in traces.
int dbc_commu_serving_dd(DbcSession *session, const char *title, int compnr);
int vdb_send_dd_to_server(DbcSession *session, int count, const MissingDd *list, int compnr);
int vdb_exec_map_dd(DbcSession *session, const DdTable *table, int compnr);
// For the query processor: a session of the transaction on a server started
// from spec, reusing the transaction's session, else a new session on a
// server of that spec with room, else a new server. flags are kept for the
// query processor's callers and not looked at. 0, or -1 (unknown
// transaction, or nothing could be attached).
int vdb_sql_get_server(ServerGroup *spec, int trans_id, DbcSession **session, DbcServer **server,
                       int flags);
int vdb_exec_sql(DbcServer *server, DbcSession *session, void *view, void *query,
                 int32_t *view_id, void *answer);
int vdb_sql_commu_packets(DbcServer *server, const void *packets, int32_t length);
int vdb_get_detail_error(char **table, int *compnr, char **text, int trans_id);
int vdb_get_detail_error_by_trans(char **table, int *compnr, char **text, DbcTransaction *trans);
int set_gati(int kind, int msg_type);
// The table name as drivers know it (capital first letter for the
// alternative dictionary) into buffer (9 bytes), or the dictionary's own
// text when copy is 0 and the table is an ordinary one.
const char *ddname(const DdTable *table, char *buffer, int copy);
// The missing-dictionary list as a trace on standard error.
void show_missing_dd(const char *title, int count, const MissingDd *list);
void dump_s_tree(const char *title, int number);
// The tracing id of a driver's host: 0 for this host (an empty name, as a
// local driver's connection gives, or this host's own name), else a number
// from 1 up given to each other host name when first seen.
int32_t vlat_get_hid_host(const char *host);

// Hooks of an external SQL agent; empty unless an agent sets them.
extern int (*dbc2nqp_SQLNetAgentClientPacketsHandler)(Commu *record);
extern int (*dbc2nqp_SQLNetAgentClientEndServer)(DbcServer *server);
extern int (*dbc2nqp_SQLNetAgentClientEndSession)(DbcSession *session);
// Called with the session id handed to the application when that id is
// stopped or its transaction ends.
extern int (*dbc2nqp_SQLOnCloseSession)(int session_id);

// ---- Portable row image ----------------------------------------------------------

// One bound value: a program variable and the row column it is bound to.
struct DbcBindDesc {
    void *variable;
    uint16_t elem_len;   // bytes of one string element
    uint16_t offset;     // of the column in the row
    uint8_t row_type;
    uint8_t var_type;
    uint8_t count;       // elements (the column's depth)
    uint8_t decimals;
    uint8_t round_mode;
};

// Converts count elements of a bound value between the host form of a
// program variable and the row's portable form. Conversions without a
// meaning write nothing.
// A float or double of a row image (IEEE 754, least significant byte first)
// in the host's form.
float float_out(const unsigned char *p);
double double_out(const unsigned char *p);

void system_to_independent(const void *source, void *destination, int source_type,
                           int destination_type, const DbcBindDesc *bind);
void independent_to_system(const void *source, void *destination, int source_type,
                           int destination_type, const DbcBindDesc *bind);
