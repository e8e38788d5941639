// The compiled query model of the query processor: the query top handed to
// callers, query blocks, table entries, column references, select entries,
// host variables, operands, predicates and condition nodes, the operator
// table (codes 1-229) that labels them, and the builder operations that the
// grammar's actions call to resolve names against the data dictionary.
// Every record of a query lives in the memory pool of its query top and is
// released with it; nothing is freed on its own. Single-threaded.
#pragma once

#include "sql.h"

#include <cstdint>

struct DdTable;
struct DdColumn;
struct DdDomain;
struct DdReference;
struct DbcTransaction;

// Records owned by other units of the query processor (result data sets,
// evaluation views, database views, planning data); opaque here.
struct Rds;
struct QpcView;
struct DbView;
struct QpFetchTimes;

// ---- Operator and operand codes --------------------------------------------------

inline constexpr int QP_EQ = 1;
inline constexpr int QP_NE = 2;
inline constexpr int QP_GT = 3;
inline constexpr int QP_GE = 4;
inline constexpr int QP_LT = 5;
inline constexpr int QP_LE = 6;
inline constexpr int QP_CGT = 7;  // company-number comparisons "#>" ...
inline constexpr int QP_CGE = 8;
inline constexpr int QP_CLT = 9;
inline constexpr int QP_CLE = 10;
inline constexpr int QP_LIKE = 11;
inline constexpr int QP_NOT_LIKE = 12;
inline constexpr int QP_IN = 13;
inline constexpr int QP_NOT_IN = 14;
inline constexpr int QP_EXISTS = 15;
inline constexpr int QP_NOT_EXISTS = 16;
inline constexpr int QP_BETWEEN = 17;
inline constexpr int QP_CHK_FILLED = 18;
inline constexpr int QP_NOT_BETWEEN = 20;
inline constexpr int QP_INRANGE = 21;
inline constexpr int QP_NOT_INRANGE = 22;
inline constexpr int QP_REF_SKIP = 23;
inline constexpr int QP_REF_CLEAR = 24;
inline constexpr int QP_REF_SETUNREF = 25;
inline constexpr int QP_REF_CLRUNREF = 26;
inline constexpr int QP_DBVIEW = 27;
inline constexpr int QP_COMPNR = 28;
inline constexpr int QP_SUBQUERY_EXPR = 29;
inline constexpr int QP_COMPNR_CHK = 30;
inline constexpr int QP_SEARCH = 31;
inline constexpr int QP_END_Q = 32;

// Operand kinds.
inline constexpr int QpString = 33;
inline constexpr int QpLong = 34;
inline constexpr int QpDouble = 35;
inline constexpr int QpSet = 36;
inline constexpr int QpSubexpr = 37;
inline constexpr int QpNullValue = 38;
inline constexpr int QpsSubQueryExpr = 39;
inline constexpr int QpcCol = 40;
inline constexpr int QpcSelPart = 41;
inline constexpr int QpcHaving = 42;
inline constexpr int QpcHostvar = 43;
inline constexpr int QpEnum = 44;
inline constexpr int QpcRefTable = 45;
inline constexpr int QpcCompnrTbl = 46;
inline constexpr int QpCompnrOper = 47;
inline constexpr int QpcSubquery = 48;
inline constexpr int QpcCombCol = 49;
inline constexpr int QpcCombined = 50;
inline constexpr int QpcDbView = 51;
inline constexpr int QpcSubqView = 52;

// Sub-expression codes.
inline constexpr int QP_ADD = 150;
inline constexpr int QP_SUB = 151;
inline constexpr int QP_MUL = 152;
inline constexpr int QP_DIV = 153;
inline constexpr int QP_REM = 154;
inline constexpr int QP_CONCAT = 155;
inline constexpr int QP_RNG = 156;
inline constexpr int QP_PAREN = 157;
inline constexpr int QP_INDEXING = 158;

// List and structure codes.
inline constexpr int QP_OR = 160;
inline constexpr int QP_AND = 161;
inline constexpr int QP_UNION = 162;
inline constexpr int QP_NOP = 163;
inline constexpr int QP_END_EXPR = 164;
inline constexpr int QP_INCOL = 165;
inline constexpr int QP_END_LIST = 166;

// Usage flags of the operator table.
inline constexpr int QP_OPF_PREDICATE = 1;
inline constexpr int QP_OPF_OPERAND = 2;
inline constexpr int QP_OPF_WHERE = 8;
inline constexpr int QP_OPF_HAVING = 16;

inline constexpr int QP_MAX_OPER = 229;

// Operand types (get_qp_type).
inline constexpr int QP_TYPE_INVALID = 1;
inline constexpr int QP_TYPE_STRING = 2;
inline constexpr int QP_TYPE_NUMBER = 3;
inline constexpr int QP_TYPE_UNKNOWN = 4;
inline constexpr int QP_TYPE_COMBINED = 5;

// Aggregate codes (bits 0-2 of a select entry's flags, group-column entries).
inline constexpr int QP_AGGR_NONE = 0;
inline constexpr int QP_AGGR_COUNT = 2;
inline constexpr int QP_AGGR_MIN = 3;
inline constexpr int QP_AGGR_MAX = 4;
inline constexpr int QP_AGGR_AVG = 5;
inline constexpr int QP_AGGR_SUM = 6;
inline constexpr int QP_AGGR_EXISTS = 7;

// Select entry flags.
inline constexpr int QPS_AGGR_MASK = 0x07;
inline constexpr int QPS_KIND_MASK = 0x38;
inline constexpr int QPS_COLUMN = 0x08;      // a column
inline constexpr int QPS_TABLE = 0x10;       // table.*
inline constexpr int QPS_ALL_TABLES = 0x18;  // *
inline constexpr int QPS_USER = 0x40;        // written in the select list
inline constexpr int QPS_DELIVERED = 0x100;
inline constexpr int QPS_GROUP_IDENT = 0x200;
inline constexpr int QPS_FOR_UPDATE = 0x400;
inline constexpr int QPS_DLOCK = 0x1000;
inline constexpr int QPS_COMPNR = 0x2000;

// Query block flags.
inline constexpr int QPB_FOR_UPDATE = 0x4;
inline constexpr int QPB_GROUPING = 0x8;
inline constexpr int QPB_ORDER_BY = 0x10;
inline constexpr int QPB_PREPARED_SET = 0x20;
inline constexpr int QPB_SAVED_NOT = 0x40;
inline constexpr int QPB_OWN_COLUMN = 0x80;
inline constexpr int QPB_OUTER_COLUMN = 0x100;
inline constexpr int QPB_RETRY = 0x200;
inline constexpr int QPB_RETRY_CURRENT = 0x400;

// Table entry flags.
inline constexpr int QPT_COLUMNS = 0x1;
inline constexpr int QPT_EXPANDED = 0x2;
inline constexpr int QPT_COMPNR = 0x3;
inline constexpr int QPT_WHOLE_ROW = 0x8;
inline constexpr int QPT_COMPNR_SPEC = 0x10;
inline constexpr int QPT_COMPNR_SPEC2 = 0x40;
inline constexpr int QPT_REF_TARGET = 0x80;
inline constexpr int QPT_FOR_UPDATE = 0x100;

// qpc_table flags.
inline constexpr int QPC_TBL_ALIAS = 1;
inline constexpr int QPC_TBL_ADD = 2;
inline constexpr int QPC_TBL_ERROR = 4;
inline constexpr int QPC_TBL_UPDATE = 8;

// Condition node kinds.
inline constexpr int QPN_AND = 1;
inline constexpr int QPN_OR = 2;
inline constexpr int QPN_PREDICATE = 9;

// Clause states of the query top.
inline constexpr int QPC_CLAUSE_WHERE = 1;
inline constexpr int QPC_CLAUSE_HAVING = 2;

// Host variable flags.
inline constexpr int QPH_CHANGED = 1;
inline constexpr int QPH_OWNED = 2;
inline constexpr int QPH_BOUND = 4;

// Token codes of constants passed to add_in_const_set (as the scanner
// hands them out).
inline constexpr int QPC_TK_IDENTIFIER = 311;
inline constexpr int QPC_TK_STRING = 312;
inline constexpr int QPC_TK_FLOAT = 313;
inline constexpr int QPC_TK_INTEGER = 314;

// Reference directions.
inline constexpr int QPC_REFERRED_BY = 296;
inline constexpr int QPC_REFERS_TO = 297;

inline constexpr uint8_t QPC_VALID = 166;

// ---- Records -------------------------------------------------------------------------

struct QueryTop;
using QpcTop = QueryTop;  // the query top (the SqlId of callers)
struct QpcQuery;
struct QpcTable;
struct QpcColumn;
struct QpcGrpColumn;
struct QpcSelect;
struct QpHostvar;
struct QpSubExpr;
struct QpDoubleValue;
struct QpEnumValue;
struct QpCompnrSpec;
struct QpOperandList;
struct QpConstSet;
struct QpKeySearch;

// A kind and a value; the value is an immediate (QpLong) or a record of
// the query's pool selected by the kind.
struct QpOperand {
    int32_t kind;  // 0: no operand
    union {
        int32_t l;               // QpLong, QpNullValue
        char *s;                 // QpString
        QpDoubleValue *d;        // QpDouble
        QpConstSet *set;         // QpSet
        QpSubExpr *sub;          // QpSubexpr
        QpcColumn *col;          // QpcCol
        QpcGrpColumn *having;    // QpcHaving
        QpHostvar *hostvar;     // QpcHostvar
        QpEnumValue *enm;        // QpEnum
        QpcTable *table;         // QpcRefTable, QpcCompnrTbl
        QpCompnrSpec *compnr;    // QpCompnrOper
        QpcQuery *subquery;      // QpcSubquery
        QpOperandList *list;     // QpcCombCol, QpcCombined
        QpcSelect *sel;          // QpcSelPart
        QpKeySearch *key;        // first element of a key search list
        void *p;
    } v;
};

struct QpOperandList {
    QpOperandList *next;
    QpOperand operand;
};

struct QpDoubleValue {
    int8_t diga;   // digits after the point, -1 unset
    int8_t round;  // -1 unset, 1 set
    double value;
};

struct QpEnumValue {
    DdDomain *domain;
    int32_t value;
};

// A set of unique constants of one element length (IN lists). Strings are
// padded with blanks, integers and enumeration values are 4 bytes
// big-endian, doubles are in the portable format.
struct QpConstSet {
    Rds *rds;            // the evaluator's copy, once one is made
    int32_t length;      // element length
    int32_t count;
    int32_t capacity;
    unsigned char *values;  // count * length bytes
};

// First element (kind QP_SEARCH) of a combined value that make_combined
// turned into a key search; the original elements follow it in the
// QpcCombCol list. A plain combined column's list starts with a QpcCol.
struct QpKeySearch {
    QpcTable *table;
    int32_t key;     // index number
    int32_t mode;    // 1 unique key, 2 key with duplicates
    int32_t length;  // bytes of the key
};

struct QpSubExpr {
    int32_t code;  // 150-158
    QpOperand op1;
    QpOperand op2;
    QpOperand index1;  // code 158 only
    QpOperand index2;
    QpOperand size;
    int32_t type;      // result type (QP_TYPE_*)
    int32_t depth;     // sub-expressions on the longest path down, this one included
};

// Deepest sub-expression a query may hold. Left-associative operators are
// reduced as they are read, so a chain like "a + 1 + 1 ..." is not bounded
// by the parser's stack, while every walk over the tree recurses into it.
inline constexpr int QP_MAX_EXPR_DEPTH = 500;

struct QpPredicate {
    QpOperand left;
    QpOperand right;
    int32_t oper;
};

struct QpExprNode {
    QpExprNode *next;       // next node of the same list
    QpExprNode *next_eval;  // planning
    int16_t serial;
    uint8_t cost;
    uint8_t flags;          // QPN_AND, QPN_OR, QPN_PREDICATE
    union {
        QpPredicate *pred;  // QPN_PREDICATE
        QpExprNode *list;   // level nodes: the first node of the sub-list
        void *p;
    } c;
};

struct QpCompnrSpec {
    QpCompnrSpec *next;
    QpOperand value;
    QpPredicate *pred;
};

struct QpcColumn {
    QpcColumn *next;
    QpcTable *table;
    DdColumn *dd;
    void *plan;      // planning fields
    int32_t ncomp;   // combined column: number of component columns
};

struct QpcGrpColumn {
    QpcGrpColumn *next;
    QpcColumn *col;
    int32_t aggr;
    void *plan;      // evaluation: where its group value is kept
};

struct QpcTable {
    QpcTable *next;
    QpcQuery *query;
    QpcColumn *columns;
    QpcGrpColumn *grp_columns;
    DdTable *dd;
    char *alias;
    void *plan;
    unsigned char *row;          // whole row selected: row_length bytes
    QpCompnrSpec *compnr_specs;
    QpcColumn *ref_col;
    int32_t from_pos;            // -1 when not from the FROM clause
    int32_t flags;
    QpcColumn *dummy;            // the COUNT column, made on first use
};

struct QpcSelect {
    QpcSelect *next;
    char *name;
    int32_t flags;
    QpcColumn *col;    // column entries
    QpcTable *table;   // table.* entries
    int16_t type;
    int16_t length;
    void *extvar;      // external-variable handle
    char *varname;     // bound external variable
    void *plan;        // QpcSelectPlan (execution)
};

struct QpHostvar {
    QpHostvar *next;
    char *name;        // without ":"; empty for CURRENT_DATE
    void *extvar;
    QpOperand value;
    int32_t type;      // 4 unknown, 2 string, 3 number
    int32_t flags;     // QPH_*
};

struct QpcGroupBy {
    QpcGroupBy *next;
    QpcSelect *sel;
    QpcGrpColumn *grp;
};

struct QpcOrderBy {
    QpcOrderBy *next;
    QpcSelect *sel;
    int32_t desc;
};

struct QpcQuery {
    QpcQuery *parent;
    QpcQuery *next;         // next block of the query top
    QpcSelect *select;
    QpcTable *tables;       // newest first
    QpExprNode *where;
    QpExprNode *having;
    QpcGroupBy *group;
    QpcOrderBy *order;
    void *plan;
    QpOperand set_rows;     // AS SET WITH n ROWS
    void *retry;
    int32_t flags;
    QpcTop *top;
};

struct QueryTop {
    QpcTop *next;
    Rds *rds;
    QpcView *views;
    DbView *db_views;
    QpcQuery *query;        // main block; the others follow through next
    long mal_id;            // pool of the compiled query
    long exec_mal_id;       // per-execution pool, reset between executions
    int32_t qid;
    int32_t status;
    DbcTransaction *transaction;
    int32_t clause;         // QPC_CLAUSE_*
    QpExprNode *retry_expr;
    QpHostvar *hostvars;   // newest first
    void *table_matrix;
    int32_t last_compnr;
    int32_t error;
    int32_t errmsg_size;
    char *errmsg;
    int32_t flags;
    uint8_t valid;          // QPC_VALID
    QpFetchTimes *times;
    int32_t rds_full;
    int32_t timeout;
    int64_t deadline;
    QpHostvar *current_date;
    int32_t prof_qid;
    char *text;             // the query text kept after a parse
};

// What the grammar gathers for one reference predicate.
struct QpcRefDesc {
    int32_t direction;      // QPC_REFERS_TO or QPC_REFERRED_BY
    QpOperand operand;
    const char *target;     // table, or table.column
    const char *from_table; // FROM name, none when absent
    const char *const *path;  // PATH column names
    int32_t path_count;
    int32_t unref;          // 23-26, 0 when absent
};

// ---- Operator table (qp_oper) -----------------------------------------------------------

void qp_define_oper();                 // fills the table; once is enough
const char *oper_name(int code);       // "" for a code without a name
int oper_flags(int code);
int qp_where_oper(int code);           // allowed in WHERE
int qp_having_oper(int code);          // allowed in HAVING

// ---- Query tops, blocks, pools, operands (qp_tree) ----------------------------------------

// A query top with its main block in a new pool (chunk 1024 bytes).
QpcTop *qpc_new_top(DbcTransaction *transaction, int mode);
// Releases both pools of the top (and so every record of the query).
void qpc_free_top(QpcTop *top);
void *qpc_alloc(QpcTop *top, long size);          // cleared, from the query pool
char *qpc_strsave(QpcTop *top, const char *text);
QpcQuery *get_new_c_query(QpcTop *top, QpcQuery *parent);

QpOperand *qp_new_operand(int kind);              // in the current query's pool
QpOperand *qp_long_operand(int32_t value);
QpOperand *qp_string_operand(const char *text);
QpOperand *qp_double_operand(double value);
// An integer literal (optional leading "-"); a value outside 32 bits is
// reported and gives none.
QpOperand *qp_integer_literal(const char *text, int negative);
QpOperand *qp_float_literal(const char *text, int negative);
QpPredicate *make_predicate(const QpOperand *left, const QpOperand *right, int oper);
QpExprNode *get_new_expr_node(int flags, void *content);

int get_qp_type(const QpOperand *operand);
int get_qp_type_detail(const QpOperand *operand);  // QP_TYPE_* with column detail kept
const char *type_description(int type);
int vdbtype_to_type(int ddtype);    // QP_TYPE_*
int vdbtype_to_qpctype(int ddtype); // QpLong, QpDouble, QpString, QpcCombCol
// Both operands' types must agree unless one of them is unknown; combined
// values are checked element by element, sub-expressions through their
// operands, and an untyped host variable takes the other side's type. 1
// when compatible, 0 otherwise (messages only with report set). (qc_type)
int qpc_type_check(QpOperand *left, QpOperand *right, int report);

QpExprNode *merge_list(QpExprNode *l1, QpExprNode *l2, int level);
QpExprNode *make_AND_level(QpExprNode *list);
QpOperand *make_sub_expr(const QpOperand *left, const QpOperand *right, int code);
// Raises sub's depth to cover operand. False when that passes
// QP_MAX_EXPR_DEPTH: the error is reported (once per chain), the depth kept
// past the limit, and the caller must leave the operand out.
bool qp_take_depth(QpSubExpr *sub, const QpOperand *operand);
QpOperand *make_combined(QpOperand *operand);
int operand_allowed(const QpOperand *operand);
int operator_allowed(int code);

// ---- Table and column resolution (qc_table) --------------------------------------------

QpcTable *qpc_table(QpcQuery *block, const char *dictionary_name, const char *alias, int flags,
                    const char *using_text);
QpcTable *qpc_find_alias(QpcQuery *block, const char *alias);
QpcColumn *qpc_column(QpcTable *table, DdColumn *column);
QpcColumn *_search_col(QpcQuery *block, const char *name, int outer, int add);
int search_col(QpcQuery *block, QpOperand *operand, const char *name);
QpOperand *make_comb_col(QpcColumn *column);
QpcGrpColumn *qpc_grp_column(QpcTable *table, QpcColumn *column, int aggregate);
QpcColumn *get_dummy_col_for_table(QpcTable *table);
DdColumn *qpc_dd_column(const DdTable *table, const char *field);  // field without the table
const char *qpc_field_name(const DdColumn *column);                // after the point

// ---- Builder operations of the grammar (qc_parse) -----------------------------------------

QpcSelect *make_select(const char *name, int flags);
int add_select(QpcQuery *block, QpcSelect *entry, const char *variable);
QpcSelect *make_unique_select(QpcQuery *block, const char *name, int kind);
int complete_select1(QpcQuery *block);
int complete_select2(QpcQuery *block);
// Adds one constant of an IN list to the predicate's set. The list must be
// ended with finish_in_const_set: until then the evaluator's set is empty.
int add_in_const_set(QpPredicate *set_predicate, int token_code, const char *text);
// Ends an IN list: equal elements are dropped (the first written stays) and
// the evaluator's set is filled in order. 0, or -1 when the set cannot grow.
int finish_in_const_set(QpPredicate *set_predicate);
int subquery_result(QpcQuery *subquery, int oper);
int comparison_predicate(QpPredicate *predicate);
int check_compnr_expr(QpPredicate *predicate);
QpCompnrSpec *make_compnr_oper(QpcTable *table, QpPredicate *predicate);
QpHostvar *add_hostvar(QpcTop *top, const char *name);
QpExprNode *make_reference(QpcQuery *block, QpcRefDesc *ref);
QpExprNode *make_ref_expr(QpcQuery *block, QpcRefDesc *ref);
QpExprNode *make_dd_ref_expr(QpcQuery *block, QpcRefDesc *ref);
QpOperand *make_ref_operand(QpcQuery *block, const char *name);
int set_table_ref_col(QpcTable *table, QpcColumn *column);
QpcGroupBy *make_groupby(QpcQuery *block, const char *name);
int check_group_ident(QpcQuery *block);
QpOperand *having_function(QpcQuery *block, int aggregate, const char *name);
QpcOrderBy *make_orderby(QpcQuery *block, const char *text, int descending);
QpcOrderBy *order_by_combined(QpcQuery *block, QpcSelect *entry, QpcColumn *column, int descending);
