// The executing half of the query processor: the planning records hung on
// the compiled query (table order, costs, drivers), the database views that
// drivers answer, the evaluation views that the client walks to produce
// rows, and the functions by which the planner (qc_plan), the tree walk and
// type checks (qc_type), the distribution to drivers (qc_dbv), the view
// evaluator (qp_view), the expression evaluator (qp_expr, qp_conv) and the
// retry points (qc_retry) call each other. Every record here lives in a
// memory pool of its query top (the per-execution pool unless said
// otherwise) and is released with it. Single-threaded.
#pragma once

#include "qp.h"
#include "rds.h"

#include <cstdint>

struct ServerGroup;
struct DbcServer;
struct DbcSession;
struct Stream;

// ---- Drivers ---------------------------------------------------------------------

// One entry per distinct driver (server group) in a process-wide list; tables
// point at their entry. qpc_unknown_driver() stands for a driver decided per
// company number at run time.
struct QpcDrSession;
struct QpcDriver {
    QpcDriver *next;
    ServerGroup *group;          // none for the unknown-driver entry
    QpcDrSession *sessions;      // driver sessions (qc_dbv)
};
QpcDriver *qpc_driver_entry(ServerGroup *group);  // finds or enters
QpcDriver *qpc_unknown_driver();

// Driver session: one per driver entry, server and session (qc_dbv).
inline constexpr int QPC_MAX_QUEUED = 128;
struct QpcDrSession {
    QpcDrSession *next;
    QpcDriver *driver;
    DbcServer *server;
    DbcSession *session;
    int32_t nr_close;
    int32_t close_ids[QPC_MAX_QUEUED];
    int32_t nr_break;
    int32_t break_ids[QPC_MAX_QUEUED];
};

// ---- Planning fields ----------------------------------------------------------------

// Table entry flags of planning (QpcTablePlan::flags).
inline constexpr int QPP_HANDLED = 0x4;
inline constexpr int QPP_IN_VIEW = 0x200;
inline constexpr int QPP_ASSIGNING = 0x400;
inline constexpr int QPP_DRV_FIXED = 0x800;
inline constexpr int QPP_DRV_MULTI = 0x1000;
inline constexpr int QPP_DRV_VALUE = 0x2000;
inline constexpr int QPP_DRV_CHECKED = 0x4000;

// QpcTable::plan (query pool; made on first use by qpc_table_plan).
struct QpcTablePlan {
    int32_t index;          // matrix index, replaced by the order number once ordered
    int32_t level;          // dependency level
    int32_t cost;
    int32_t flags;          // QPP_*
    QpcDriver *driver;
    int32_t driver_compnr;  // company the driver was chosen for
    DbView *view;           // database view that reads the table
    int32_t view_index;     // the table's index within that view, from 1
    // The table's company during evaluation: from a "Compnr" node, else the
    // execution's company. compnr_view/compnr_outcol: where the delivering
    // view keeps the table's _compnr column (0 when it has none).
    int32_t compnr;
    int32_t compnr_outcol;
    // Lock id of the current row (the _dlock select entry).
    int32_t lock_id;
    // Company set of a "Compnr" generator and the position in it.
    Rds *compnr_set;
    int32_t compnr_pos;
};

// QpcColumn::plan (query pool; made on first use by qpc_column_plan).
struct QpcColumnPlan {
    int32_t key;           // key number of the search mode, 0 before it is computed
    int32_t mode;          // search mode 1-5
    int32_t matched;       // key columns matched
    DbView *view;          // view whose output row carries the column's current value
    int32_t outcol;        // its output column there, from 1; 0 none
};

QpcTablePlan *qpc_table_plan(QpcTable *table);
QpcColumnPlan *qpc_column_plan(QpcColumn *column);

// QpcQuery::plan (query pool).
struct QpcQueryPlan {
    QpcView *view;           // the block's evaluation view
    QpOperand result;        // a subquery's result operand (after make_subquery)
    int32_t flags;           // QPQ_*
    int32_t mode;            // evaluation-view mode bits 0-2 (1 value, 2 IN, 3 EXISTS, 4 main)
};
inline constexpr int QPQ_CLIENT = 0x1;     // evaluated on the client (QpcSubqView)
inline constexpr int QPQ_ONCE = 0x2;       // evaluated once
inline constexpr int QPQ_ON_DRIVER = 0x4;  // sent with a database view (48)
QpcQueryPlan *qpc_query_plan(QpcQuery *block);

// QpcSelect::plan: where the value of a delivered select entry comes from
// (bind_select_parts).
struct QpcSelectPlan {
    DbView *view;      // a database view's output row, or
    QpcView *top;      // the top view's output row
    int32_t outcol;    // output column, from 1
};

// ---- Database views ---------------------------------------------------------------

// States and fetch states.
inline constexpr int DBV_ST_DEFINE = 1;
inline constexpr int DBV_ST_PARAMS = 2;
inline constexpr int DBV_ST_SENT = 3;
inline constexpr int DBV_ST_FETCH = 4;
inline constexpr int DBV_ST_BROKEN = 5;
inline constexpr int DBV_ST_CLOSED = 6;
inline constexpr int DBV_FS_RESET = 2;
inline constexpr int DBV_FS_MORE = 3;
inline constexpr int DBV_FS_END = 7;
inline constexpr int DBV_FS_ERROR = 8;

// Flags.
inline constexpr int DBV_F_GROUPBY = 0x2;
inline constexpr int DBV_F_SETS = 0x8;          // planning: delivers sets; distribution: company to send
inline constexpr int DBV_F_COMPNR_SEND = 0x8;
inline constexpr int DBV_F_LIMIT_SEND = 0x10;
inline constexpr int DBV_F_OUTER = 0x40;        // depends on values of an enclosing block
inline constexpr int DBV_F_EXISTS = 0x80;
inline constexpr int DBV_F_ONLY = 0x100;        // the only view of a subquery
inline constexpr int DBV_F_COMPNR_DEP = 0x200;

// Driver aggregate codes.
inline constexpr int DBV_FN_NONE = 0;
inline constexpr int DBV_FN_MIN = 1;
inline constexpr int DBV_FN_MAX = 2;
inline constexpr int DBV_FN_SUM_L = 3;
inline constexpr int DBV_FN_SUM_D = 4;
inline constexpr int DBV_FN_AVG_L = 5;
inline constexpr int DBV_FN_AVG_D = 6;
inline constexpr int DBV_FN_COUNT = 7;
inline constexpr int DBV_FN_COMPNR = 8;
inline constexpr int DBV_FN_ROWNR = 9;
inline constexpr int DBV_FN_EXISTS = 10;

// One output column of a database view: a column of one of its tables, an
// aggregate over it, or a table's _compnr column (func 8).
struct DbViewCol {
    QpcColumn *col;      // none for COUNT without a column and for _compnr
    QpcTable *table;
    int32_t func;        // DBV_FN_*
    int32_t rds_col;     // column number in the view's RDS, from 1
    int32_t offset;      // position in the row buffer
    RdsColumn desc;      // type, size, depth
};

// One input column: a value of an earlier view that this view needs.
struct DbViewIncol {
    DbView *source;      // the view that delivers it
    int32_t source_col;  // its column number in the source view's RDS
    QpcColumn *col;      // the column (none for a _compnr value)
    QpcTable *table;
    RdsColumn desc;
};

struct DbView {
    DbView *next;            // next database view of the query top
    QpcQuery *block;
    QpcView *eval;           // the evaluation view holding its "DBView" node
    int32_t state;           // DBV_ST_*
    int32_t fetch_state;     // DBV_FS_*
    int32_t view_id;         // 0 until the driver gave one
    int32_t compnr;
    int32_t flags;           // DBV_F_*
    int32_t row_limit;       // 0 none
    int32_t rds_full;
    QpcDriver *driver;
    QpcDrSession *drs;       // attached driver session (qc_dbv)

    QpcTable **tables;       // in view order; table index = position + 1
    int32_t nr_tables;
    QpExprNode **conds;      // conditions handed to the view
    int32_t nr_conds;
    DbViewIncol *incols;
    int32_t nr_incols;
    int16_t *in_groups;      // pairs: group identifier, column count
    int32_t nr_in_groups;
    DbViewCol *outcols;
    int32_t nr_outcols;
    QpHostvar **hostvars;    // the query's host variables the view uses, in order
    int32_t nr_hostvars;
    QpcQuery **subqs;        // client-evaluated subqueries whose values it needs
    int32_t nr_subqs;
    int16_t *order_cols;     // output columns of its ORDER BY (it does it)
    uint8_t *order_desc;
    int32_t nr_order;
    int16_t *group_cols;     // output columns of its GROUP BY (it does it)
    int32_t nr_group;
    QpExprNode *having;

    Rds *out_rds;            // rows from the driver (reduced)
    Rds *in_rds;             // one row of input values
    unsigned char *row;      // current output row
    int32_t row_len;

    // Company passes of a company-dependent view: the companies served by
    // the current pass, and the set of all allowed companies.
    int16_t *compnr_list;
    int32_t nr_compnr_list;
    Rds *compnr_set;
    int32_t compnr_pos;

    void *dist;              // private state of the distribution (qc_dbv)
    void *evalp;             // private state of the evaluator (qp_view)
};

// ---- Evaluation views ---------------------------------------------------------------

// Mode bits 0-2 and flags.
inline constexpr int QPV_MODE_MASK = 0x7;
inline constexpr int QPV_VALUE = 1;
inline constexpr int QPV_IN = 2;
inline constexpr int QPV_EXISTS = 3;
inline constexpr int QPV_MAIN = 4;
inline constexpr int QPV_PASS = 5;
inline constexpr int QPV_F_SET = 0x8;
inline constexpr int QPV_F_ORDER = 0x40;
inline constexpr int QPV_F_GROUP = 0x80;
inline constexpr int QPV_F_COLLECT = 0x100;
inline constexpr int QPV_F_ONCE = 0x200;
inline constexpr int QPV_F_DONE = 0x400;

inline constexpr int QPV_ST_NEW = 1;
inline constexpr int QPV_ST_START = 2;
inline constexpr int QPV_ST_RUNNING = 3;
inline constexpr int QPV_ST_FINISHED = 4;

// One output column of a top view (client ORDER BY / GROUP BY / sets).
struct QpcViewCol {
    QpcSelect *sel;       // select entry it serves, if any
    QpcColumn *col;       // column whose value it takes (none for COUNT(*))
    QpcTable *table;      // for _compnr values
    int32_t aggr;         // QP_AGGR_* of a group column entry
    int32_t rds_col;      // from 1
    int32_t offset;
    RdsColumn desc;
};

struct QpcView {
    QpcView *next;          // next evaluation view of the query top
    QpcQuery *block;
    QpExprNode *chain;      // first node of the evaluation chain
    DbView *first_db_view;
    QpExprNode **stack;     // evaluation stack
    int32_t sp;
    int32_t capacity;
    int32_t flags;          // mode bits and QPV_F_*
    int32_t state;          // QPV_ST_*
    int32_t row_limit;
    int32_t delivered;
    // The top view.
    QpOperand result;       // a subquery's result operand
    QpcViewCol *outcols;
    int32_t nr_outcols;
    Rds *rds;
    unsigned char *row;
    int32_t row_len;
    int32_t read_pos;       // next row to read back from rds
    void *evalp;            // private state of the evaluator (qp_view)
};

// ---- Planning (qc_plan) ----------------------------------------------------------------

inline constexpr int QPC_MAX_TABLES = 515;

int make_table_matrix(QpcQuery *main_block);           // 0 or -1 (sql_error)
int set_dependency(void *matrix, QpcTable *table, QpcTable *depends_on, int value);
int reorder_tables(QpcQuery *main_block, void *matrix);
int qpc_cost_of_column(QpcColumn *column);
int key_for_cols(DdTable *table, QpcColumn **columns, int count, int *mode, int *matched, int *key);
int map_mode_to_cost(int mode);
// 1: reuse the views unchanged, 0: (re)built, -1: error.
int build_db_views(QueryTop *top);
int bind_select_parts(QueryTop *top);
int get_driver_for_tables(QueryTop *top, int compnr);
QpcDriver *get_driver_one_table(QpcTable *table, int compnr);
void dump_table_matrix(void *matrix, const char *title);
void dump_distribution(QueryTop *top);  // trace 0x10000
// One line naming a view's driver ("dr_type ..." or "Driver unknown ...").
void qpc_dump_driver(const QpcDriver *driver, int level);
// An evaluation view: its condition chain, each database view on it shown
// with its sections.
void qpc_dump_view(const QpcView *view, int level);

// ---- Tree walk, type checks, subqueries (qc_type) -------------------------------------------

// What a walk over a condition tree does; the walk's result is given per
// mode. The numbers are those of the trace lines ("mode %d").
enum QpWalkMode : int {
    QPW_COST = 1,                // index cost of the conditions on ctx.table (0 none .. 8)
    QPW_DEPENDENCIES = 2,        // fills ctx.matrix with the tables a table's conditions need
    QPW_USES_TABLE = 3,          // non-zero when ctx.table is used
    QPW_VIEW_INCOLS = 4,         // adds the input columns of ctx.view
    QPW_VIEW_OUTCOLS = 5,        // adds the output columns ctx.view must deliver
    QPW_VIEW_EVALUATES = 6,      // 1 when ctx.view can evaluate every node
    QPW_FIND_SUBQUERY = 8,       // non-zero when ctx.subquery occurs
    QPW_SUBQUERY_ON_DRIVER = 9,  // 1 when a subquery can run on ctx.view's driver
    QPW_SUBQUERY_LIST = 10,      // builds the client evaluation list ctx.nodes
    QPW_CLEANUP = 13,            // clears the view and client marks of the nodes
    QPW_COMPNR_USAGE = 15,       // checks the company-number conditions of ctx.table
};

// Walk context.
struct QpWalk {
    QpcTable *table;     // the table the walk is about
    DbView *view;        // or the view
    QpcQuery *block;     // the block being walked
    QpcQuery *subquery;  // QPW_FIND_SUBQUERY: the subquery looked for
    void *matrix;        // QPW_DEPENDENCIES
    Stream *out;         // unused by the walk modes above
    int32_t oper;        // QPW_SUBQUERY_LIST: operator of the predicate
    QpExprNode **nodes;  // QPW_SUBQUERY_LIST: the evaluation list
};
int do_on_expr_node(QpExprNode *list, int mode, QpWalk *context, int value);
int do_on_expr(QpPredicate *predicate, int mode, QpWalk *context, int value);
int do_on_operand(QpOperand *operand, int mode, QpWalk *context, int value);
int do_on_sub_expr(QpSubExpr *sub, int mode, QpWalk *context, int value);

int chk_indexing(QpSubExpr *subscript);
int chk_compnr_usage(QpcQuery *block);
void complete_tree(QpExprNode *list, QpExprNode *continuation);
// Conditions of block not yet handed to a view that view can evaluate
// (none: the conditions that use no table), marked 0x10 and listed in out
// (query pool array); their number, -1 on error.
int expr_per_view(QpcQuery *block, DbView *view, QpExprNode ***out);
int view_incols(DbView *view);     // QPW_VIEW_INCOLS over the view's conditions
int view_outcols(DbView *view);    // QPW_VIEW_OUTCOLS over the block's other conditions
int uses_table(QpExprNode *list, QpcTable *table);           // QPW_USES_TABLE
int subq_in_expr_node(QpExprNode *list, QpcQuery *subquery);  // QPW_FIND_SUBQUERY
int subq_on_driver(QpcQuery *subquery, DbView *view);         // QPW_SUBQUERY_ON_DRIVER
int make_subq_in_expr(QpExprNode *list, QpExprNode **nodes);  // QPW_SUBQUERY_LIST
void cleanup_tree(QpExprNode *list);                          // QPW_CLEANUP
int make_subquery(QpOperand *operand, int oper, QpExprNode **nodes);
QpExprNode *make_ENDQ_expr();
QpExprNode *make_AND_level_copy(QpExprNode *list, int copy);
inline constexpr int QPN_IN_VIEW = 0x10;

// ---- Distribution to drivers (qc_dbv) ---------------------------------------------------------

// The SQL_MESSAGE payload functions: the client sends and reads view
// messages through them (the default payloads of dbc_set_payloads).
int client_send_commu_sql(Stream *stream, void *view, void *query);
int client_get_commu_sql(Stream *stream, void *view, void *answer);
int qpc_to_server(DbView *view, QpcDrSession *session, Stream *stream);
int qpc_from_server(DbView *view, void *buffer, Stream *stream);
int dbv_attach_server(DbView *view);
int force_flushing(DbView *view);
int qpc_break_db_view(DbView *view, int force);
int qpc_reset_db_view(DbView *view);
int qpc_close_db_view(DbView *view, QpcDrSession *session, int force);
int qpc_on_detach_session(DbcSession *session);
int next_compnr_for_driver(DbView *view);
// One exchange for the view (what its state requires): 0, or -1 with the
// query error set. DD_MISSING answers are served and the exchange repeated.
int dbv_exchange(DbView *view);
// Marks the view for re-execution (state 2; company changed: flag 8).
void dbv_mark_reexec(DbView *view, int compnr_changed);
int map_qpc_to_dbv_func(int aggr, int ddtype);

// ---- Evaluation and fetch (qp_view) -------------------------------------------------------------

int get_next_for_fetch(QueryTop *top);   // 0 a row, 1 no more rows, -1 error
int get_next_from_view(QpcView *view);
void re_init_subqueries(QueryTop *top);
void re_init_subquery_views(QpcView *view);
int qpc_reset_view(QpcView *view);       // break: stack cleared, state back to start
void qpc_close_views(QueryTop *top);     // sql_close: every database view closed

// ---- Expression evaluation (qp_expr, qp_conv) ----------------------------------------------------

int evaluate_expr(QpPredicate *predicate);  // 0 holds, 1 does not, -1 error
int eval_operand(QpOperand *out, QpOperand *operand, char *buffer);
int do_compare(int state, QpOperand *left, QpOperand *right, int oper, int bound);
int do_compare_part(QpOperand *left, QpOperand *right);
int reduce_subexpr(QpOperand *out, QpSubExpr *sub, char *buffer);
int oper_in_set(Rds *set, QpOperand *value);
int make_compnr_set(QpCompnrSpec *spec, const char *text, int constant);
int compare_compnr(const char *text, int compnr);
int find_all_compnrs_for_table(Rds **set, QpcTable *table);
int dbccol_to_operand(const void *raw, int ddtype, int length, char *buffer, int wanted, QpOperand *out);
int rdscol_to_qpccol(Rds *rds, const void *row, int column, QpOperand *out);
int get_long_from_operand(QpOperand *operand, int32_t *out);
int get_double_from_operand(QpOperand *operand, double *out, int *digits);
int qp_cmp_double(int digits, double a, double b);
int qp_strcmp_len(const char *a, const char *b, int length);
void count_avg(QpcView *view, unsigned char *row);
int eval_having_expr(QpExprNode *list);
inline constexpr int QP_EVAL_BUF = 4096;

// ---- Retry points (qc_retry) ----------------------------------------------------------------------

int generate_retry_expr(QpcQuery *block, int repeat_last_row);
int disable_query_for_retry(QueryTop *top);
void re_init_tables(QpcQuery *block);
int sql_save_rpoint(QueryTop *top);
int sql_retry(QueryTop *top);

// ---- Planner internals shared by qc_plan, qc_type and qc_retry (qc_plan) ---------------------------
//
// The value of a client-evaluated subquery: the subquery block's evaluation
// view (qpc_query_plan(block)->view) carries it in QpcView::result, which
// the evaluator fills; QpcQueryPlan::result is the same operand as set up
// by make_subquery (its kind and its string buffer). A predicate operand of
// kind QpcSubqView has v.p = that QpcView; a "QpcSubQueryExpr" node's left
// operand likewise. A "DBView" node's left operand has v.p = the DbView.
// Columns of COUNT without a column are the table's dummy column; the
// `_compnr` value of a table is the output column with func 8 (col none).
inline constexpr int QPN_ON_CLIENT = 0x20;  // node placed on an evaluation chain
// The condition list a block is planned from: in a retry re-execution the
// main block's retry tree, else its where list.
QpExprNode *qpc_block_where(QpcQuery *block);
int qpc_retry_active(QpcQuery *block);  // qc_retry
// Builds the evaluation view with its database views of a block (mode
// QPV_VALUE, QPV_IN, QPV_EXISTS or QPV_MAIN); none on error.
QpcView *qpc_build_block_views(QpcQuery *block, int mode);
void *qpc_exec_alloc(QpcTop *top, long size);  // per-execution pool, cleared
// Output column (from 1) of a view for a column, a table's _compnr (col
// none, func 8) or an aggregate; found or added. -1 on error. (qc_type)
int qpc_add_outcol(DbView *view, QpcColumn *col, QpcTable *table, int func);
// Input column (from 1) of a view for a value its source view delivers. (qc_type)
int qpc_add_incol(DbView *view, QpcColumn *col, QpcTable *table);
// Releases the views of a query (database views closed, result sets reset)
// and clears every planning mark, so that the next build starts afresh.
void qpc_release_views(QueryTop *top);
int subquery_special(QpcQuery *block, DbView *view);      // qc_type
int expr_without_tables(QpcQuery *block, QpExprNode ***out);  // qc_type
// The bit of a node's flags that says its content is a predicate. The level
// bits (1 AND, 2 OR) give the level of the list holding the node, so a
// predicate is 9 in an AND list and 10 in an OR list: test (flags & 8),
// not (flags == QPN_PREDICATE); a level node is (flags & 3) without 8.
inline constexpr int QPN_HAS_PRED = 0x8;

// ---- View evaluation internals shared with the expression evaluator (qp_view) ---------------------
//
// The next row of a "DBView" node's database view (its left operand's v.p):
// 0 the row is the view's current row, 1 the pass has no more rows, -1
// error. The evaluator handles "DBView" nodes itself before evaluate_expr.
int get_db_view_result(DbView *view);

// ---- Expression evaluation additions (qp_expr) ------------------------------------------------------
//
// do_compare_part's result for two values whose kinds cannot be compared (a
// string with a number, a set, ...): an evaluation error, never "equal".
inline constexpr int QP_CMP_ERROR = 2;
// do_compare_part with texts compared over at most length bytes (blank padded).
int do_compare_len(QpOperand *left, QpOperand *right, int length);
// The table of a predicate's "_compnr" operand (either side), or nullptr when
// it has none or p is nullptr. Shared with qp_view. (qp_expr)
QpcTable *compnr_table(QpPredicate *p);
