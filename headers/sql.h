// The programming interface of the query processor: compile a query text
// into a query top, bind input values, execute for a company number, fetch
// rows into the caller's variables, break and close. Also the query error
// state (the error count, the query's error number and message), the
// caller's callback table, and the query debug word with its trace bits.
// Single-threaded: the current query, the open-query list, the error count
// and the debug word are process globals serving one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct QueryTop;
struct DbcTransaction;
struct DbcSession;

// ---- Query statuses and run flags ------------------------------------------------

inline constexpr int QP_STATUS_PARSED = 2;
inline constexpr int QP_STATUS_EXECUTED = 3;
inline constexpr int QP_STATUS_FETCHING = 4;
inline constexpr int QP_STATUS_BROKEN = 7;

// Run flags of a query top; the mode argument of sql_parse is their start value.
// SQL_RUN_SILENT is cleared when the parse succeeds; SQL_RUN_NO_DELIVER
// stops the column values only: whole rows (table.*) are still delivered.
inline constexpr int SQL_RUN_SILENT = 0x01;          // errors counted, not delivered
inline constexpr int SQL_RUN_NO_DELIVER = 0x02;      // fetched values not handed out
inline constexpr int SQL_RUN_RETRY_PENDING = 0x04;   // a retry re-execution waits
inline constexpr int SQL_RUN_RPOINT_SAVED = 0x08;    // a retry point was saved
inline constexpr int SQL_RUN_SAME_COMPNR = 0x10;     // executed again, same company

// The validity byte every live query top carries.
inline constexpr uint8_t QP_TOP_VALID = 166;

// ---- Debug word ---------------------------------------------------------------------

inline constexpr int32_t QP_DBG_TOKENS = 0x1;
inline constexpr int32_t QP_DBG_COMPILE = 0x2;
inline constexpr int32_t QP_DBG_FINAL = 0x4;
inline constexpr int32_t QP_DBG_PREDICATES = 0x10;
inline constexpr int32_t QP_DBG_EVALUATED = 0x20;
inline constexpr int32_t QP_DBG_ERRORS = 0x40;
inline constexpr int32_t QP_DBG_TIMES = 0x80;
inline constexpr int32_t QP_DBG_IGNORED = 0x100;  // never kept in the word
inline constexpr int32_t QP_DBG_ORDER = 0x200;
inline constexpr int32_t QP_DBG_CALLS = 0x400;
inline constexpr int32_t QP_DBG_EVAL_VIEW = 0x800;
inline constexpr int32_t QP_DBG_WIRE = 0x4000;
inline constexpr int32_t QP_DBG_DISTR = 0x10000;
inline constexpr int32_t QP_DBG_STAMP = 0x20000;

// Set from the kt_sql_trace client resource (bit 0x100 removed).
extern int32_t QP_DBG;

// Fetch timing of a query (bit 0x80), in ticks of 1/100 second.
struct QpFetchTimes {
    long first;  // the first fetch that delivered a row
    long max;    // the longest fetch that delivered a row
    long total;  // every fetch
    int rows;    // rows delivered
};

// ---- Callback table -------------------------------------------------------------------

inline constexpr int SQL_FUNC_ERROR = 1;
inline constexpr int SQL_HANDLE_STAR = 3;
inline constexpr int SQL_CRT_EXTVAR = 5;
inline constexpr int SQL_GET_EXTVAR = 6;
inline constexpr int SQL_PUT_EXTVAR = 7;
inline constexpr int SQL_WHERE_USED = 8;
inline constexpr int SQL_FOR_UPDATE = 9;

// Variable kinds of SQL_CRT_EXTVAR.
inline constexpr int SQL_VAR_SINGLE = 1;  // a host variable or a column
inline constexpr int SQL_VAR_ROW = 2;     // a whole row (table.*)

// Value types of SQL_GET_EXTVAR and sql_wh_bind.
inline constexpr int SQL_TYPE_LONG = 3;
inline constexpr int SQL_TYPE_DOUBLE = 5;
inline constexpr int SQL_TYPE_STRING = 6;

// Kinds passed to SQL_WHERE_USED.
inline constexpr int SQL_USED_TABLE = 2;
inline constexpr int SQL_USED_COLUMN = 3;

// Digits and rounding of a floating column's domain, handed to SQL_PUT_EXTVAR.
struct SqlTypeDetails {
    int digits;
    int rounding;
};

// SQL_FUNC_ERROR: one error text (at most 4095 characters, valid during the
// call only) with the scanner's line in the query text (0 outside a parse).
using SqlErrorFn = void (*)(int line, const char *text);
// SQL_HANDLE_STAR: the query processor itself never calls it.
using SqlHandleStarFn = int (*)();
// SQL_CRT_EXTVAR: asked by sql_exec, until it gives one, for the variable of
// a host variable that was not bound (SQL_VAR_SINGLE, row_slot nullptr) and
// of a delivered select entry without a handle: SQL_VAR_SINGLE with the
// entry's :name or else the column's name, SQL_VAR_ROW with the table's name
// and row_slot the query's row buffer of that table. pool is the query's
// memory pool id: what the callback allocates there is released by sql_close;
// the query never frees the returned handle itself and keeps it until
// sql_close. *out_size is not read. nullptr means no such variable (an
// error).
using SqlCrtExtvarFn = void *(*)(const char *name, int kind, void *row_slot, int *out_size, long pool);
// SQL_GET_EXTVAR: at every sql_exec, the current value of an unbound host
// variable, written into value (a zeroed buffer of 3073 bytes) with its
// SQL_TYPE_* (an int32_t, a double, or *out_length bytes of text, at most
// 3071); the value is then stored as by sql_wh_bind. Nonzero is a failure.
using SqlGetExtvarFn = int (*)(void *handle, void *value, int *out_type, int *out_length);
// SQL_PUT_EXTVAR: at every sql_fetch that delivers a row, one call per
// column entry with a handle (the dictionary type and length of the column
// or aggregate; details only for a float or double value of a column with
// a domain, else nullptr), unless SQL_RUN_NO_DELIVER; then one call per
// table.* entry with column_type 0 and the whole row of the table's row
// length. value is valid during the call only.
using SqlPutExtvarFn = void (*)(void *handle, const void *value, int column_type, int length,
                                const SqlTypeDetails *details);
// SQL_WHERE_USED: a resolved table or column of a check parse (SQL_USED_*).
using SqlWhereUsedFn = void (*)(const char *name, int kind);
// SQL_FOR_UPDATE: before a fetched row of a table read FOR UPDATE goes to
// its table.* handle (cursor), with the query's row buffer, zero 0 and
// lock_id 0; the lock id returned is written into the row's _dlock column.
using SqlForUpdateFn = int32_t (*)(void *cursor, void *row, int zero, int32_t lock_id);

// The callbacks of the query processor: one table for the process. Every
// slot always holds a function; a default writes a "Function SQL_... not
// defined" dump line and returns nullptr, -1 or 0 (the default of
// SQL_HANDLE_STAR only returns 0).
struct SqlCallbacks {
    SqlErrorFn error;
    SqlHandleStarFn handle_star;
    SqlCrtExtvarFn crt_extvar;
    SqlGetExtvarFn get_extvar;
    SqlPutExtvarFn put_extvar;
    SqlWhereUsedFn where_used;
    SqlForUpdateFn for_update;
};
// The callbacks in force.
const SqlCallbacks &sql_callbacks();
// Installs a whole table (a null slot takes its default); returns the
// table that was in force, which a caller that installs callbacks for one
// call puts back afterwards.
SqlCallbacks sql_set_callbacks(const SqlCallbacks &callbacks);

// The same table by codes, for programs: installs function in the slot of
// code (one of the SQL_* codes above); a function of the code's type
// passes as SqlFunc (sql_func casts it), and it must be of that type.
// nullptr as function installs the default. Returns the previous function
// (a default included), or nullptr after a dump line for an unknown code,
// which changes nothing.
using SqlFunc = void (*)();
SqlFunc sql_init_func(int code, SqlFunc function);
template <typename F>
SqlFunc sql_func(F function)
{
    return reinterpret_cast<SqlFunc>(function);
}

// Callers of the table inside the query processor; each runs the installed
// function or the default of its code.
void *sql_crt_extvar(const char *name, int kind, void *row_slot, int *out_size, long pool);
int sql_get_extvar(void *handle, void *value, int *out_type, int *out_length);
void sql_put_extvar(void *handle, const void *value, int column_type, int length,
                    const SqlTypeDetails *details);
// Reports a resolved table or column to the caller while a check parse
// with SQL_CHECK_WHERE_USED runs (sql_query_check); does nothing otherwise.
void sql_where_used(const char *name, int kind);
int32_t sql_for_update(void *cursor, void *row, int32_t lock_id);

// ---- Query error state -------------------------------------------------------------------

// Errors reported through sql_error since the start of the last sql_parse or sql_exec.
extern int qpc_errors;
// The query the processor works on, and every parsed query newest first.
extern QueryTop *Qpc_top;
extern QueryTop *sql_top_list;

// Reports an error of the query processor: counts it in qpc_errors and,
// unless the current query (Qpc_top) carries SQL_RUN_SILENT, formats the
// text (at most 4095 characters) and hands it with the scanner's line
// number to SQL_FUNC_ERROR, and to the dump when any trace bit is set.
// Neither vdb_errno nor the query's error number is set. Always -1, so that
// a failing caller can return it.
int sql_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sets the current query's error number unless one is set: the first wins.
// Without a current query nothing is set.
void qpc_errno(int number);
// Appends to the current query's error message (kept in the query's pool);
// without a current query only a dump line is written.
void qpc_errmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Clears the current query's error number and message.
void qpc_reset_err();

// ---- Query lifecycle ------------------------------------------------------------------------

// A query handle (QueryTop *) is owned by the query processor: it and every
// record of the query live in the query's own memory pools, which sql_close
// releases. A handle is valid from a successful sql_parse until its
// sql_close (or sql_close_all); every call below first checks the handle
// against the open queries, so a closed or unknown handle is refused (-1,
// after sql_error "Undefined SqlId") and never read. Every call that takes
// a valid handle makes it the current query (Qpc_top) and, unless said
// otherwise, clears its error number and message first.

// Compiles text into a new query top in status QP_STATUS_PARSED, placed at
// the head of sql_top_list with the next query id (QID: the first is 1; a
// failed parse uses one too). The text is read during the call only; the
// query keeps a copy, trailing white space removed, for its traces unless
// dbcinit bit 1 is set (kept anyway with trace bits 0x20, 0x80 or 0x10000).
// transaction (may be nullptr) is kept by pointer, not owned, and must
// outlive the query; it gives the query timeout (its default_query_timeout).
// mode is the start value of the run flags SQL_RUN_*; SQL_RUN_SILENT holds
// during the parse only and is cleared when it succeeds. Resets qpc_errors;
// each parse error goes through sql_error, followed by a "Found n errors"
// line (with SQL_RUN_SILENT they are only counted). Returns the handle with
// vdb_errno 0, or nullptr with vdb_errno E_VDB_SQL_SYNTAX when the query's
// first error number is that of a syntax error, E_VDB_QUERY for any other
// failure, or E_VDB_NOMEM when no query top could be made.
QueryTop *sql_parse(const char *text, DbcTransaction *transaction, int mode);
// Binds a host variable of the query (name with or without ':'); a name the
// query does not use is ignored (0). type SQL_TYPE_LONG: value points to an
// int32_t; SQL_TYPE_DOUBLE: to a double (length unused); SQL_TYPE_STRING:
// length bytes, 0 to 3071, which the query copies (NUL added) and owns.
// The value holds for every later sql_exec until bound again, and a bound
// variable is never again read through SQL_GET_EXTVAR. A number for a
// variable used as text, or text for one used as a number, a string too
// long or another type: -1 after sql_error. vdb_errno is not set.
int sql_wh_bind(QueryTop *top, const char *name, int type, int length, const void *value);
// The same as sql_wh_bind.
int sql_bind_input(QueryTop *top, const char *name, int type, int length, const void *value);
// Executes the query for company number compnr. A query still executed or
// fetching is broken first (sql_break), unless SQL_RUN_RETRY_PENDING is set,
// which releases its views for the retry. Resets qpc_errors. Host variables
// not bound are read from the caller through SQL_CRT_EXTVAR (once) and
// SQL_GET_EXTVAR (every execution); a variable named with a digit must be
// bound. Each delivered select entry without a handle (sql_sel_bind) gets one
// from SQL_CRT_EXTVAR; an entry named with a digit and an unnamed COUNT()
// must be bound. The first execution plans the query; later ones keep its
// table order and views (SQL_RUN_SAME_COMPNR set when compnr is the last
// one). The buffered updates of the driver sessions the query uses are
// flushed; rows are requested from the drivers by sql_fetch. Returns 0 in
// status QP_STATUS_EXECUTED, or -1 with vdb_errno the query's error number (a
// driver's error passed on, E_VDB_NO_SERVER, E_VDB_NOMEM, ...) or else
// E_VDB_QUERY; the errors the processor finds itself go through sql_error. A
// refused handle leaves vdb_errno unchanged.
int sql_exec(QueryTop *top, int compnr);
// Fetches the next row of an executed query (status QP_STATUS_EXECUTED or
// QP_STATUS_FETCHING) and delivers it through SQL_PUT_EXTVAR (and
// SQL_FOR_UPDATE for tables read FOR UPDATE). The first fetch after sql_exec
// starts the timeout (sql_set_timeout). Returns 0 when a row was delivered,
// with vdb_errno set to the query's error number: 0, or E_VDB_QUERY_REF when
// a text column of a missing referenced row was delivered (as blanks, or
// filled with the noref character when the reference was cleared; the query's
// message lists the reference columns). At the end -1 with vdb_errno
// E_VDB_NOREC when the first fetch after sql_exec finds no row, else
// E_VDB_ENDFILE; no sql_error. On failure -1 with vdb_errno the query's error
// number (a driver's error is passed on; it goes to the query's message, not
// to sql_error) or else E_VDB_QUERY; a refused handle or a query not executed
// gives E_VDB_QUERY after sql_error.
int sql_fetch(QueryTop *top);
// Stops the current execution: the rows gathered are dropped, a stop for
// views still fetching is queued for their drivers (sent with the next
// request to them; failures are ignored), subqueries are reset, and with
// trace bit 0x80 the fetch times are reported. Allowed in any status; the
// query goes to QP_STATUS_BROKEN and stays valid for sql_exec. 0, or -1 for a
// refused handle.
int sql_break(QueryTop *top);
// Closes the query: removes it from sql_top_list, queues the close of its
// views for their drivers (sent with the next request to them), reports the
// fetch times with trace bit 0x80, and releases its pools: every record of
// the query, the copied bound strings, the error message, the row buffers,
// and whatever SQL_CRT_EXTVAR took from the pool it was given. Variables the
// caller made elsewhere stay the caller's. The handle is invalid afterwards;
// Qpc_top becomes nullptr. 0, or -1 for a refused handle.
int sql_close(QueryTop *top);
// Closes every open query, newest first; 0, or -1 when a close failed.
int sql_close_all();

// The client's questions about its driver sessions: whether a database view
// of an open query uses the session (1) or not (0); and, when the client
// stops a session, that its views are defined anew on their next session
// (their pending closes go to the driver first). 0, or -1 when a close
// could not be sent.
int qpc_session_used(const DbcSession *session);
int qpc_on_detach_session(DbcSession *session);

// Binds the select entry bound to :name in the query (name without ':',
// compared exactly) to the caller's variable handle, which then receives
// the entry's values through SQL_PUT_EXTVAR; bound before sql_exec, it is
// not asked of SQL_CRT_EXTVAR. The handle stays the caller's; a later bind
// replaces it. 0, or -1 when no entry has that name (no sql_error) or for
// a refused handle.
int sql_sel_bind(QueryTop *top, const char *name, void *handle);
// The number of rows at which a driver's result set for the query counts
// as full and is sent; at least 1 (else -1 after sql_error). It goes to
// the drivers with the definition of the query's views; 0, the value
// after sql_parse, leaves it to the driver. 0, or -1.
int sql_set_rds_full(QueryTop *top, int rows);
// The query timeout in seconds, 0 or less for none (sql_parse takes the
// transaction's default). The deadline is fixed by the first sql_fetch
// after each sql_exec; the seconds left go to the drivers with each
// request. 0, or -1 for a refused handle.
int sql_set_timeout(QueryTop *top, int seconds);
// The query's error number (0 for none) and message ("" for none) of its
// last call; either pointer may be nullptr. The error state is not cleared.
// The message stays the query's: it is valid until the query's next call
// and freed by sql_close. 0, or -1 for a refused handle.
int sql_get_error(QueryTop *top, int *number, const char **message);
// Whether the select entry that delivers to handle was asked for in the
// query: 1, or 0 for the whole-row entry a table read FOR UPDATE gets for
// its lock (its values still arrive); -1 when no entry has the handle or
// for a refused handle. The error state is not cleared.
int sql_sel_shown(QueryTop *top, void *handle);
// The name of a statement code: "select" for 1, else "unknown sql statement".
const char *sql_action(int code);
// The statement code of the query: 1 (select, the only statement), or -1
// for a refused handle. The error state is not cleared.
int sql_action_type(QueryTop *top);
// Sets the id the query is profiled under (0 returns to its QID); 0 or -1.
int sql_set_prof_qid(QueryTop *top, int id);
// The id set by sql_set_prof_qid, else the query's QID; -1 for a refused
// handle.
int sql_get_prof_qid(QueryTop *top);

// Check parse modes of sql_query_check.
inline constexpr int SQL_CHECK_WHERE_USED = 0x1;  // resolved names to SQL_WHERE_USED
inline constexpr int SQL_CHECK_VARS = 0x2;        // variable records into the buffer

// Parses text as sql_parse does (no transaction, errors through sql_error)
// and closes the query at once. mode is a set of SQL_CHECK_*; 0 means
// SQL_CHECK_WHERE_USED, which reports the resolved tables and columns to
// SQL_WHERE_USED. With SQL_CHECK_VARS the variables are written into buffer
// (capacity bytes) as records: kind byte (1 bound output variable, in
// select order; 2 input host variable, in order of appearance), a zero
// byte, a length byte, the name and a NUL; a zero byte ends the list, also
// after the records that fitted when the rest did not. Names starting with
// a digit are not reported, names longer than 255 are skipped. 0, or -1
// when the parse failed (vdb_errno as sql_parse sets it), errors were
// counted, or the records do not fit (with SQL_CHECK_VARS, always so
// without a buffer).
int sql_query_check(const char *text, int mode, char *buffer = nullptr, size_t capacity = 0);
// The check-parse mode in force (0 outside sql_query_check).
extern int qpc_check_mode;

// ---- Query dump ---------------------------------------------------------------------------------

// Writes to standard error; a level above 0 first writes 3 blanks per level.
void qpdump(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A rule of 48 characters: '=', '-', or '*' for anything else.
void dump_line(int character);

struct QpcQuery;
struct QpcSelect;
struct QpExprNode;
struct QpOperand;
struct QpSubExpr;

// The compiled query: its main block, host variables and retry condition.
void qpc_dump_sql(QueryTop *top, int level);
void final_dump(QueryTop *top);  // "Final dump:" and the query
// One block; full adds the column references of every table.
void qpc_dump_query(QpcQuery *block, int level, int full = 1);
void qpc_dump_select(QpcQuery *block, int level);
void qpc_dump_sel_part(const QpcSelect *entry, int level);
void qpc_dump_tbl_list(QpcQuery *block, int level, int full);
void qpc_dump_where_expr(QpcQuery *block, int level);
void qpc_dump_having_expr(QpcQuery *block, int level);
void qpc_dump_orderby(QpcQuery *block, int level);
void qpc_dump_groupby(QpcQuery *block, int level);
void dump_list(const QpExprNode *list, int level);
void dump_operand(const QpOperand *operand, int level);
void dump_subexpr(const QpSubExpr *sub, int level);
// A fetched value as trace bit 0x400 shows it; type is a dictionary type.
void dump_one_col(const void *value, int type, int length);

// ---- Tracing -----------------------------------------------------------------------------------

// Called at client logon: takes the debug word from kt_sql_trace when it is
// still 0 (a value of 0 or less gives 0), and registers change_kt_sql_trace
// for later changes of the resource.
void init_qpc_debug();
// Called by the resource layer when kt_sql_trace changes: sets QP_DBG anew.
// Turning bit 0x400 on dumps the open queries; turning bit 0x80 on gives
// each open query a zeroed timing record (when one cannot be had, the bit
// is dropped and vdb_errno is E_VDB_MEMORY). Writes the new word to
// standard error and to the environment as KT_SQL_TRACE unless that is
// set. Always 0.
int change_kt_sql_trace();
// One trace line for an interface call (bit 0x400; a time stamp with 0x20000).
void qpc_top_info(const char *label, QueryTop *top);
// The fetch-time report of a query (nothing without a timing record or
// with nothing measured); the timing record is zeroed afterwards.
void qpc_times(QueryTop *top, const char *label);
