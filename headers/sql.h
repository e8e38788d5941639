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

using SqlErrorFn = void (*)(int line, const char *text);
using SqlHandleStarFn = int (*)();
using SqlCrtExtvarFn = void *(*)(const char *name, int kind, void *row_slot, int *out_size, long pool);
using SqlGetExtvarFn = int (*)(void *handle, void *value, int *out_type, int *out_length);
using SqlPutExtvarFn = void (*)(void *handle, const void *value, int column_type, int length,
                                const SqlTypeDetails *details);
using SqlWhereUsedFn = void (*)(const char *name, int kind);
using SqlForUpdateFn = int32_t (*)(void *cursor, void *row, int zero, int32_t lock_id);

// The callbacks of the query processor. Every slot always holds a function;
// a default writes a "Function SQL_... not defined" dump line and returns
// nullptr, -1 or 0.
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

// The same table by codes, for programs: a function of the code's type
// passes as SqlFunc (sql_func casts it). Returns the previous function, or
// nullptr (after a dump line) for an unknown code; nullptr as function
// installs the default.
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

// Counts the error and, unless the current query is silent, hands the text
// with the current line number to SQL_FUNC_ERROR. Always -1, so that a
// failing caller can return it.
int sql_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sets the current query's error number unless one is set: the first wins.
void qpc_errno(int number);
// Appends to the current query's error message.
void qpc_errmsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void qpc_reset_err();

// ---- Query lifecycle ------------------------------------------------------------------------

// Compiles text; the query top, or nullptr with vdb_errno 302 (syntax) or 301.
QueryTop *sql_parse(const char *text, DbcTransaction *transaction, int mode);
// Binds a host variable (name without ':'); type SQL_TYPE_*. 0 or -1.
int sql_wh_bind(QueryTop *top, const char *name, int type, int length, const void *value);
int sql_bind_input(QueryTop *top, const char *name, int type, int length, const void *value);
int sql_exec(QueryTop *top, int compnr);
// 0 when a row was delivered; -1 with vdb_errno 111 (empty), 110 (end) or the error.
int sql_fetch(QueryTop *top);
int sql_break(QueryTop *top);
int sql_close(QueryTop *top);
int sql_close_all();

// The client's questions about its driver sessions: whether a database view
// of an open query uses the session (1) or not (0); and, when the client
// stops a session, that its views are defined anew on their next session
// (their pending closes go to the driver first). 0, or -1 when a close
// could not be sent.
int qpc_session_used(const DbcSession *session);
int qpc_on_detach_session(DbcSession *session);

// Binds a select entry by its bound name to a variable handle; 0 or -1.
int sql_sel_bind(QueryTop *top, const char *name, void *handle);
int sql_set_rds_full(QueryTop *top, int rows);
int sql_set_timeout(QueryTop *top, int seconds);
// The query's error number and message (the message stays the query's).
int sql_get_error(QueryTop *top, int *number, const char **message);
// Whether the select entry that delivers to handle was asked for in the
// query: 1, or 0 for the whole-row entry a table read FOR UPDATE gets for
// its lock (its values still arrive); -1 when no entry has the handle.
int sql_sel_shown(QueryTop *top, void *handle);
const char *sql_action(int code);
int sql_action_type(QueryTop *top);
int sql_set_prof_qid(QueryTop *top, int id);
int sql_get_prof_qid(QueryTop *top);

// Check parse modes of sql_query_check.
inline constexpr int SQL_CHECK_WHERE_USED = 0x1;  // resolved names to SQL_WHERE_USED
inline constexpr int SQL_CHECK_VARS = 0x2;        // variable records into the buffer

// Parses only and frees the query at once. With SQL_CHECK_VARS the variables
// are written into buffer (capacity bytes) as records: kind byte (1 bound
// output variable, 2 input host variable), a zero byte, a length byte, the
// name and a NUL; a zero byte ends the list. Names starting with a digit
// are not reported, names longer than 255 are skipped. -1 when errors were
// counted or the records do not fit.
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

// Called at client logon: takes the debug word from kt_sql_trace when it is still 0.
void init_qpc_debug();
// Called by the resource layer when kt_sql_trace changes.
int change_kt_sql_trace();
// One trace line for an interface call (bit 0x400).
void qpc_top_info(const char *label, QueryTop *top);
// The fetch-time report of a query; the timing record is zeroed afterwards.
void qpc_times(QueryTop *top, const char *label);
