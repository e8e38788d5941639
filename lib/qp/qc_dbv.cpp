// Distribution of database views to their drivers: attaching a view to a
// driver session of the query's transaction, writing the DBV request
// sections (definition, parameters, input row, fetch, batched breaks and
// closes) as the payload of the client's SQL message, and taking in the
// driver's reply sections (rows, end of data, errors, missing dictionary
// entries). Company-dependent views are served in passes, one driver at a
// time.
#include "qpc_view.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_strm.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Request sections.
constexpr int DBV_SEND_QUERY = 200;
// Each request section starts with its code written by Out::code, which sends only the low byte,
// so every code here must lie in 0 to 255.
constexpr int DBV_SEND_HVARS = 201;
constexpr int DBV_SEND_INCOLS = 202;
constexpr int DBV_SEND_FETCH = 203;
constexpr int DBV_SEND_BREAK = 204;
constexpr int DBV_SEND_CLOSE = 205;
constexpr int DBV_SEND_END_MSG = 206;
constexpr int DBV_SEND_COMPNR = 207;
constexpr int DBV_SEND_NR_ROWS = 208;
constexpr int DBV_SEND_PREPARED = 209;
constexpr int DBV_SEND_SUBQ_RESULT = 210;
constexpr int DBV_ALLOWED_COMPNRS = 211;
constexpr int DBV_SEND_TIMEOUT = 215;
// Query sections.
constexpr int DBV_TABLES = 170;
constexpr int DBV_OUTCOLS = 171;
constexpr int DBV_INCOLS = 172;
constexpr int DBV_WHERE = 173;
constexpr int DBV_HAVING = 174;
constexpr int DBV_HOSTVAR = 175;
constexpr int DBV_ORDERBY = 176;
constexpr int DBV_GROUPBY = 177;
constexpr int DBV_END_QUERY = 178;
// Written only by put_subquery, followed by a one-byte count and the view's index of each of the
// subquery's tables.
constexpr int DBV_QUERY_TBL = 179;
// Written by put_query right after the DBV_INCOLS list, as a 16-bit group count followed by two
// 16-bit numbers per group taken from in_groups.
constexpr int DBV_MAP_IN_OUT = 181;
constexpr int DBV_SUBQ_VAR = 182;
constexpr int DBV_QID = 183;
// Sent only when the view, or failing that its query top, has a non-zero rds_full; the value goes
// out in four bytes.
constexpr int DBV_RDS_FULL = 184;
// Reply sections.
constexpr int DBV_RCV_DD_MISSING = 220;
// These are the codes qpc_from_server acts on; any other code is returned on as 0 with nothing
// more read.
constexpr int DBV_RCV_FETCH_CONT = 221;
constexpr int DBV_RCV_FETCH_END = 222;
constexpr int DBV_RCV_ERROR = 229;

// Of a driver's error text this much is kept; one longer than
// MAX_DRIVER_MSG_READ cannot be a real message.
constexpr size_t MAX_DRIVER_MSG = 4096;
// Equal to 1,048,576 characters; a DBV_RCV_ERROR text longer than this makes qpc_from_server
// return -1.
constexpr size_t MAX_DRIVER_MSG_READ = 1 << 20;
// Missing-dictionary rounds of one exchange before the driver is taken to
// be stuck.
constexpr int MAX_DD_ROUNDS = 16;

// What the driver last received for a view: parameters are sent only when
// they differ from it.
struct DbvDist {
    // -1 after dist_of creates the record and after forget_sent, so the next parameter step sends
    // DBV_SEND_COMPNR unless the view's company is -1 as well.
    int32_t sent_compnr;
    // Zero means no limit was sent; a row_limit of zero or less never goes out, and an unchanged
    // one is not repeated.
    int32_t sent_limit;
    // Size of the sent and sent_len arrays. forget_sent sets it to zero, which makes put_hostvars
    // allocate new zeroed arrays, so every host variable is sent again.
    int32_t nr_sent;            // host variables with a value in sent
    unsigned char **sent;       // encoded value last sent per host variable
    int32_t *sent_len;
    // One byte per row of the view's compnr_set; entry i - 1 stands for set position i.
    uint8_t *compnr_used;       // per company of the company set: served already
    int32_t nr_compnr_used;
};

// Whether the request just written asked for rows: only then does the
// driver answer with a section after the view id.
bool fetch_requested;
// Every driver session record, whatever driver entry holds it: a detached
// client session is looked up here.
std::vector<QpcDrSession *> all_sessions;

// A view without a query block falls back to the global Qpc_top.
QueryTop *top_of(DbView *view) { return view && view->block ? view->block->top : Qpc_top; }

// Zero means the query top has no execution pool, or there is no top at all.
long pool_of(DbView *view)
{
    QueryTop *top = top_of(view);
    return top ? top->exec_mal_id : 0;
}

// Zeroed memory, taken from the query top's execution pool when there is one and from group 1
// otherwise; nothing in this file frees it.
void *pool_alloc(DbView *view, long size)
{
    long pool = pool_of(view);
    if (pool)
        return mal_allocater(size, MAL_BY_ID | MAL_ZERO, pool);
    return mal_allocater(size, MAL_GROUP1 | MAL_ZERO);
}

// The record is created on first use; apart from sent_compnr = -1, all of its fields start at zero
// because pool_alloc zeroes memory.
DbvDist *dist_of(DbView *view)
{
    if (!view->dist) {
        auto *d = static_cast<DbvDist *>(pool_alloc(view, sizeof(DbvDist)));
        if (!d)
            return nullptr;
        d->sent_compnr = -1;
        view->dist = d;
    }
    return static_cast<DbvDist *>(view->dist);
}

// The driver no longer knows what it was sent for the view.
void forget_sent(DbView *view)
{
    if (auto *d = static_cast<DbvDist *>(view->dist)) {
        d->sent_compnr = -1;
        d->sent_limit = 0;
        d->nr_sent = 0;
    }
}

// Every Out write and every reply read checks this flag, so the trace shows the exact bytes in the
// order they go over the wire.
bool wire_trace() { return (QP_DBG & QP_DBG_WIRE) != 0; }

// A node holds a predicate or a sub-list. The level bits of a node name the
// connector of the list holding it, so a sub-list's connector is that of
// its members.
bool has_pred(const QpExprNode *node) { return (node->flags & QPN_HAS_PRED) != 0; }

// OR only when the first member carries OR without AND; every other case, an empty list (null)
// included, counts as AND. Example: flags QPN_OR|QPN_AND give AND.
int list_connector(const QpExprNode *first)
{
    return first && (first->flags & QPN_OR) && !(first->flags & QPN_AND) ? QPN_OR : QPN_AND;
}

// Only reports the fault; each caller then returns false or -1 on its own.
void illegal(int line) { qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, line); }

// ---- Writing with the wire trace ------------------------------------------------------

struct Out {
    // ok becomes false on the first failed write and stays false; later writes are still tried, so
    // a whole sequence is checked once at its end.
    Stream *s;
    bool ok = true;

    // The trace starts a new line for each code and shows the operator name next to the number.
    void code(int c)
    {
        if (sputc(c & 0xff, s) < 0)
            ok = false;
        if (wire_trace())
            qpdump(0, "\n(t%d)%s ", c, oper_name(c));
    }
    void b1(int v)
    {
        if (sputc(v & 0xff, s) < 0)
            ok = false;
        if (wire_trace())
            qpdump(0, "(bu1)%d ", v & 0xff);
    }
    // The field is written by w_short; the trace shows the value masked to 16 bits, which is what
    // a negative value becomes on the wire.
    void b2(int v)
    {
        if (w_short(s, v) < 0)
            ok = false;
        if (wire_trace())
            qpdump(0, "(bu2)%d ", v & 0xffff);
    }
    void b4(int32_t v)
    {
        if (w_long(s, v) < 0)
            ok = false;
        if (wire_trace())
            qpdump(0, "(bu4)%d ", v);
    }
    void str(const char *t)
    {
        if (w_string(s, t ? t : "") < 0)
            ok = false;
        if (wire_trace())
            qpdump(0, "(s)%s ", t ? t : "");
    }
    // A zero or negative length writes nothing and counts as success; it is still traced.
    void mem(const void *p, int n)
    {
        if (n > 0 && swrite_blok(p, n, s) != n)
            ok = false;
        if (wire_trace())
            qpdump(0, "(m%d)%.*s ", n, n, static_cast<const char *>(p));
    }
    // A missing Rds goes out as a four-byte zero where the block would stand.
    void block(Rds *rds)
    {
        if (!rds) {
            b4(0);
            return;
        }
        if (rds_write_block(rds, s) < 0)
            ok = false;
        // Only the size of the block is traced, not its bytes.
        if (wire_trace())
            qpdump(0, "(m%d)%.*s ", int(rds->tot_size), 0, "");
    }
};

// A count or index that does not fit its field must never go out wrapped.
bool fits(int value, int bits, const char *what)
{
    // Only 8 and 16 are told apart: any other width is checked against 65535. Example: 300 tables
    // with bits 8 report "Too many tables for a database view (300, at most 255)".
    int max = bits == 8 ? 255 : 65535;
    if (value >= 0 && value <= max)
        return true;
    qpc_errno(E_VDB_QUERY);
    sql_error("Too many %s for a database view (%d, at most %d)", what, value, max);
    return false;
}

// Counts from 1; a result of 0 means the table is not one of this view's, and callers then fall
// back to an input column.
int table_index(DbView *view, const QpcTable *table)
{
    for (int i = 0; i < view->nr_tables; ++i)
        if (view->tables[i] == table)
            return i + 1;
    return 0;
}

// A missing column or dictionary entry gives an empty name, not null, so w_string always gets
// text.
const char *column_name(const QpcColumn *col)
{
    return col && col->dd ? qpc_field_name(col->dd) : "";
}

// Counts from 1, so that 0 can mean "not an input column" for put_incol.
int incol_of_column(DbView *view, const QpcColumn *col)
{
    for (int i = 0; i < view->nr_incols; ++i)
        if (view->incols[i].col == col)
            return i + 1;
    return 0;
}

// The input column without a column of its own that belongs to the table carries that table's
// company number.
int incol_of_compnr(DbView *view, const QpcTable *table)
{
    for (int i = 0; i < view->nr_incols; ++i)
        if (!view->incols[i].col && view->incols[i].table == table)
            return i + 1;
    return 0;
}

// The bytes go out least significant first, whatever the host byte order. Example: 1.0 has bits
// 0x3FF0000000000000, sent as 00 00 00 00 00 00 F0 3F.
void put_double(Out &o, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    unsigned char raw[8];
    for (int i = 0; i < 8; ++i)
        raw[i] = uint8_t(bits >> (8 * i));
    o.mem(raw, 8);
}

// A constant value: its kind byte and encoding.
bool dbv_send_var(Out &o, const QpOperand *v)
{
    switch (v->kind) {
    case QpString:
        o.code(QpString);
        o.str(v->v.s);
        return true;
    case QpLong:
        o.code(QpLong);
        o.b4(v->v.l);
        return true;
    case QpEnum:
        // An enumeration value travels as its number.
        o.code(QpLong);
        o.b4(v->v.enm ? v->v.enm->value : 0);
        return true;
    // After the eight value bytes come diga and round, one byte each; a missing value sends 0.0
    // with both as -1, which goes out as 0xff.
    case QpDouble:
        o.code(QpDouble);
        put_double(o, v->v.d ? v->v.d->value : 0.0);
        o.b1(v->v.d ? v->v.d->diga : -1);
        o.b1(v->v.d ? v->v.d->round : -1);
        return true;
    // A set goes out as the type of its first column, the element length in 16 bits, the entry
    // count in 32 bits, then the rows as a block.
    case QpSet: {
        QpConstSet *set = v->v.set;
        Rds *rds = set ? set->rds : nullptr;
        if (!rds || rds->nr_cols < 1) {
            illegal(__LINE__);
            return false;
        }
        if (!fits(set->length, 16, "bytes in a set element"))
            return false;
        o.code(QpSet);
        o.b1(rds->cols[0].type);
        o.b2(set->length);
        o.b4(rds->tot_entry);
        o.block(rds);
        return true;
    }
    case QpNullValue:
        o.code(QpNullValue);
        return true;
    default:
        illegal(__LINE__);
        return false;
    }
}

// These functions call one another: operands hold subqueries, and subqueries hold condition lists.
bool put_operand(Out &o, DbView *view, const QpOperand *op);
bool put_condition_list(Out &o, DbView *view, QpExprNode *const *nodes, int count, int connector, bool nested);
bool put_query_definition(Out &o, DbView *view, QpcQuery *block, QpExprNode *const *conds, int nr_conds,
                          bool with_order_group);

// The walk stops at the first select flagged as delivered, or at the last one when none is; a
// block without selects gives DBV_FN_NONE.
int subquery_func(QpcQuery *sub)
{
    QpcSelect *sel = sub ? sub->select : nullptr;
    while (sel && !(sel->flags & QPS_DELIVERED) && sel->next)
        sel = sel->next;
    if (!sel)
        return DBV_FN_NONE;
    int aggr = sel->flags & QPS_AGGR_MASK;
    int type = sel->col && sel->col->dd ? sel->col->dd->type : 0;
    return map_qpc_to_dbv_func(aggr, type);
}

// COUNT and EXISTS send no column. For the others the column comes from the block's first select,
// whatever select subquery_func used.
bool put_subquery(Out &o, DbView *view, QpcQuery *sub)
{
    int func = subquery_func(sub);
    o.code(QpcSubquery);
    o.b1(func);
    QpcSelect *sel = sub->select;
    if (func != DBV_FN_COUNT && func != DBV_FN_EXISTS) {
        QpcColumn *col = sel ? sel->col : nullptr;
        o.b1(col ? table_index(view, col->table) : 0);
        o.str(column_name(col));
    }
    int n = 0;
    for (QpcTable *t = sub->tables; t; t = t->next)
        ++n;
    if (!fits(n, 8, "tables in a subquery"))
        return false;
    o.code(DBV_QUERY_TBL);
    o.b1(n);
    // The block keeps its tables newest first; the driver gets them in
    // FROM order.
    QpcTable *list[QPC_MAX_TABLES];
    int k = 0;
    // At most QPC_MAX_TABLES tables are collected into the local array.
    for (QpcTable *t = sub->tables; t && k < QPC_MAX_TABLES; t = t->next)
        list[k++] = t;
    // Example: a list held as t3, t2, t1 is written as t1, t2, t3.
    for (int i = k - 1; i >= 0; --i)
        o.b1(table_index(view, list[i]));
    int nr = 0;
    for (QpExprNode *n2 = sub->where; n2; n2 = n2->next)
        ++nr;
    // The WHERE chain is copied into an array from the view's pool, because put_query_definition
    // takes its conditions as an array.
    QpExprNode **conds = nr ? static_cast<QpExprNode **>(pool_alloc(view, long(sizeof(QpExprNode *)) * nr)) : nullptr;
    if (nr && !conds)
        return false;
    int i = 0;
    for (QpExprNode *n2 = sub->where; n2; n2 = n2->next)
        conds[i++] = n2;
    // Passing false leaves out GROUP BY, HAVING and ORDER BY, so a subquery has at most a WHERE
    // section before DBV_END_QUERY.
    return put_query_definition(o, view, sub, conds, nr, false);
}

// A value the view takes from its source view: its input column in (from 1).
// None (0) is a planning fault, reported with the caller's line.
bool put_incol(Out &o, int in, int line)
{
    if (!in) {
        illegal(line);
        return false;
    }
    o.code(QP_INCOL);
    o.b2(in);
    return true;
}

bool put_operand(Out &o, DbView *view, const QpOperand *op)
{
    switch (op->kind) {
    // An operand of kind 0 is empty; it goes out as QP_NOP so that the driver still finds an
    // operand in its place.
    case 0:
        o.code(QP_NOP);
        return true;
    case QpString:
    case QpLong:
    case QpDouble:
    case QpSet:
    case QpEnum:
    case QpNullValue:
        return dbv_send_var(o, op);
    case QpcCol: {
        QpcColumn *col = op->v.col;
        int t = col ? table_index(view, col->table) : 0;
        // A column of one of this view's tables goes by table index and name; a column from
        // elsewhere must have been given to the view as an input column.
        if (t) {
            o.code(QpcCol);
            o.b1(t);
            o.str(column_name(col));
            return true;
        }
        return put_incol(o, incol_of_column(view, col), __LINE__);
    }
    case QpcHaving: {
        QpcGrpColumn *g = op->v.having;
        QpcColumn *col = g ? g->col : nullptr;
        // A grouped column goes out as table index, column name and the driver's function code for
        // its aggregate.
        o.code(QpcHaving);
        o.b1(col ? table_index(view, col->table) : 0);
        o.str(column_name(col));
        o.b1(map_qpc_to_dbv_func(g ? g->aggr : 0, col && col->dd ? col->dd->type : 0));
        return true;
    }
    case QpcHostvar: {
        // Host variables are numbered from 0 in the view's own order, not from 1 like tables; a
        // host variable missing from the view is a planning fault.
        for (int i = 0; i < view->nr_hostvars; ++i)
            if (view->hostvars[i] == op->v.hostvar) {
                o.code(QpcHostvar);
                o.b1(i);
                return true;
            }
        illegal(__LINE__);
        return false;
    }
    // The company number of a table: by table index when the table is the view's own, otherwise by
    // its input column.
    case QpcCompnrTbl: {
        int t = table_index(view, op->v.table);
        if (t) {
            o.code(QpcCompnrTbl);
            o.b1(t);
            return true;
        }
        return put_incol(o, incol_of_compnr(view, op->v.table), __LINE__);
    }
    case QpCompnrOper:
        if (!op->v.compnr) {
            illegal(__LINE__);
            return false;
        }
        // The company operator code is followed by its inner value, encoded as any other operand.
        o.code(QpCompnrOper);
        return put_operand(o, view, &op->v.compnr->value);
    case QpcSubquery:
        return put_subquery(o, view, op->v.subquery);
    case QpcSubqView: {
        // A subquery served by a view of its own is named by its position in subqs, from 0. It
        // matches either by the query itself or by its plan's view.
        for (int i = 0; i < view->nr_subqs; ++i) {
            QpcQuery *q = view->subqs[i];
            QpcQueryPlan *plan = q ? static_cast<QpcQueryPlan *>(q->plan) : nullptr;
            if (q == op->v.subquery || (plan && plan->view && static_cast<void *>(plan->view) == op->v.p)) {
                o.code(QpcSubqView);
                o.b1(i);
                return true;
            }
        }
        illegal(__LINE__);
        return false;
    }
    case QpcCombined:
    case QpcCombCol: {
        QpOperandList *first = op->v.list;
        bool search = first && first->operand.kind == QP_SEARCH;
        if (search)
            first = first->next;  // the key-search head is the planner's, not the driver's
        // Example: a list [whole, p1, p2]. When whole belongs to a table of this view, only whole
        // is sent; otherwise QpcCombined goes out with a count of 2, then p1 and p2.
        if (!search && op->kind == QpcCombCol && first && first->operand.kind == QpcCol && first->next &&
            first->operand.v.col && first->operand.v.col->dd &&
            first->operand.v.col->dd->type == DDT_COMPOSITE) {
            // A combined column's list is the column itself followed by its
            // parts. A driver knows the column of a table of its view (an
            // _indexN names the key it may scan by), so it gets the name
            // alone; parts of an earlier view's table go as input values.
            QpcColumn *whole = first->operand.v.col;
            if (whole && table_index(view, whole->table))
                return put_operand(o, view, &first->operand);
            first = first->next;
        }
        int n = 0;
        for (QpOperandList *l = first; l; l = l->next)
            ++n;
        if (!fits(n, 8, "elements in a combined value"))
            return false;
        o.code(QpcCombined);
        o.b1(n);
        for (QpOperandList *l = first; l; l = l->next)
            if (!put_operand(o, view, &l->operand))
                return false;
        return true;
    }
    case QpSubexpr: {
        QpSubExpr *sub = op->v.sub;
        if (!sub) {
            illegal(__LINE__);
            return false;
        }
        // Parentheses are dropped, because the prefix order written here already fixes how
        // operands group.
        if (sub->code == QP_PAREN)
            return put_operand(o, view, &sub->op1);
        o.code(sub->code);
        // Indexing carries four operands: the value, both index bounds and the size; every other
        // code carries two.
        if (sub->code == QP_INDEXING)
            return put_operand(o, view, &sub->op1) && put_operand(o, view, &sub->index1) &&
                   put_operand(o, view, &sub->index2) && put_operand(o, view, &sub->size);
        return put_operand(o, view, &sub->op1) && put_operand(o, view, &sub->op2);
    }
    default:
        illegal(__LINE__);
        return false;
    }
}

// A null node writes nothing and counts as success.
bool put_node(Out &o, DbView *view, QpExprNode *node)
{
    if (!node)
        return true;
    if (has_pred(node)) {
        QpPredicate *p = node->c.pred;
        if (!p) {
            illegal(__LINE__);
            return false;
        }
        o.code(p->oper);
        return put_operand(o, view, &p->left) && put_operand(o, view, &p->right);
    }
    // Up to 64 members are gathered on the stack; a longer list takes its array from the view's
    // pool.
    if (node->flags & (QPN_AND | QPN_OR)) {
        int n = 0;
        for (QpExprNode *m = node->c.list; m; m = m->next)
            ++n;
        QpExprNode *stack_nodes[64];
        QpExprNode **nodes = stack_nodes;
        if (n > 64) {
            nodes = static_cast<QpExprNode **>(pool_alloc(view, long(sizeof(QpExprNode *)) * n));
            if (!nodes)
                return false;
        }
        int i = 0;
        for (QpExprNode *m = node->c.list; m; m = m->next)
            nodes[i++] = m;
        // A sub-list is always nested, so its EndList is always written.
        return put_condition_list(o, view, nodes, n, list_connector(node->c.list) == QPN_AND ? QP_AND : QP_OR, true);
    }
    illegal(__LINE__);
    return false;
}

// Each node that has a successor is preceded by the connector; a nested
// list is always closed with EndList, the top list only when it holds more
// than one condition.
bool put_condition_list(Out &o, DbView *view, QpExprNode *const *nodes, int count, int connector, bool nested)
{
    // Example: A, B, C joined by AND give "AND A AND B C EndList"; a top list holding only A gives
    // "A" alone.
    for (int i = 0; i < count; ++i) {
        if (i + 1 < count)
            o.code(connector);
        if (!put_node(o, view, nodes[i]))
            return false;
    }
    if (nested || count > 1)
        o.code(QP_END_LIST);
    return o.ok;
}

// The top-level conditions are always joined by AND, and QP_END_EXPR closes the expression.
bool put_where_expression(Out &o, DbView *view, QpExprNode *const *conds, int nr)
{
    if (!put_condition_list(o, view, conds, nr, QP_AND, false))
        return false;
    o.code(QP_END_EXPR);
    return o.ok;
}

bool put_query_definition(Out &o, DbView *view, QpcQuery *, QpExprNode *const *conds, int nr_conds,
                          bool with_order_group)
{
    // Sections go out in the fixed order WHERE, GROUP BY, HAVING, ORDER BY, END_QUERY; a WHERE
    // with no conditions is left out.
    if (nr_conds > 0) {
        o.code(DBV_WHERE);
        if (!put_where_expression(o, view, conds, nr_conds))
            return false;
    }
    if (with_order_group && view->nr_group > 0) {
        if (!fits(view->nr_group, 8, "GROUP BY items"))
            return false;
        o.code(DBV_GROUPBY);
        o.b1(view->nr_group);
        for (int i = 0; i < view->nr_group; ++i)
            o.b2(view->group_cols[i]);
    }
    if (with_order_group && view->having) {
        o.code(DBV_HAVING);
        if (!put_where_expression(o, view, &view->having, 1))
            return false;
    }
    if (with_order_group && view->nr_order > 0) {
        if (!fits(view->nr_order, 8, "ORDER BY items"))
            return false;
        o.code(DBV_ORDERBY);
        o.b1(view->nr_order);
        for (int i = 0; i < view->nr_order; ++i) {
            o.b2(view->order_cols[i]);
            // The descending flag is one byte: 1 only when order_desc exists and is set for this
            // item.
            o.b1(view->order_desc && view->order_desc[i] ? 1 : 0);
        }
    }
    o.code(DBV_END_QUERY);
    return o.ok;
}

// Type in one byte, then size and depth in two bytes each.
bool put_column_desc(Out &o, const RdsColumn &d)
{
    o.b1(d.type);
    o.b2(d.size);
    o.b2(d.depth);
    return o.ok;
}

bool put_query(Out &o, DbView *view)
{
    QueryTop *top = top_of(view);
    // All counts are checked before any part of the definition is written, so an oversized view
    // writes no partial table list.
    if (!fits(view->nr_tables, 8, "tables") || !fits(view->nr_outcols, 16, "output columns") ||
        !fits(view->nr_incols, 16, "input columns") || !fits(view->nr_in_groups, 16, "input groups") ||
        !fits(view->nr_hostvars, 8, "host variables") || !fits(view->nr_subqs, 8, "subqueries"))
        return false;
    o.code(DBV_TABLES);
    o.b2(view->compnr);
    o.b1(view->nr_tables);
    for (int i = 0; i < view->nr_tables; ++i) {
        QpcTable *t = view->tables[i];
        // The name is copied into a field of exactly COMMU_NAME_LEN bytes, padded with zeros and
        // with no terminator when it fills the field. Example: "ab" goes out as 'a', 'b', then
        // zero bytes.
        char name[COMMU_NAME_LEN + 1] = {};
        if (t && t->dd)
            ddname(t->dd, name, 1);
        char name8[COMMU_NAME_LEN] = {};
        std::memcpy(name8, name, strnlen(name, COMMU_NAME_LEN));
        o.mem(name8, COMMU_NAME_LEN);
        QpcTablePlan *plan = t ? static_cast<QpcTablePlan *>(t->plan) : nullptr;
        // The table number is its plan's index, or its position from 1 when the table has no plan.
        o.b1(plan ? plan->index : i + 1);
    }
    o.code(DBV_OUTCOLS);
    o.b2(view->nr_outcols);
    for (int i = 0; i < view->nr_outcols; ++i) {
        const DbViewCol &c = view->outcols[i];
        // An output column names its table directly, or takes it from its column.
        QpcTable *t = c.table ? c.table : (c.col ? c.col->table : nullptr);
        o.b1(c.func);
        o.b1(t ? table_index(view, t) : 0);
        // A company-number output has no column, so it goes out with an empty name.
        o.str(c.func == DBV_FN_COMPNR ? "" : column_name(c.col));
        o.b2(c.rds_col);
        put_column_desc(o, c.desc);
    }
    if (view->nr_incols > 0) {
        o.code(DBV_INCOLS);
        o.b2(view->nr_incols);
        for (int i = 0; i < view->nr_incols; ++i) {
            o.b2(view->incols[i].source_col);
            put_column_desc(o, view->incols[i].desc);
        }
        o.code(DBV_MAP_IN_OUT);
        o.b2(view->nr_in_groups);
        for (int i = 0; i < view->nr_in_groups; ++i) {
            o.b2(view->in_groups[2 * i]);
            o.b2(view->in_groups[2 * i + 1]);
        }
    }
    if (view->nr_hostvars > 0) {
        o.code(DBV_HOSTVAR);
        o.b1(view->nr_hostvars);
    }
    if (view->nr_subqs > 0) {
        o.code(DBV_SUBQ_VAR);
        o.b1(view->nr_subqs);
    }
    // The view's own limit wins over the query top's; when both are zero the section is left out.
    int rds_full = view->rds_full ? view->rds_full : top ? top->rds_full : 0;
    if (rds_full) {
        o.code(DBV_RDS_FULL);
        o.b4(rds_full);
    }
    o.code(DBV_QID);
    o.b4(top ? top->qid : 0);
    return put_query_definition(o, view, view->block, view->conds, view->nr_conds, true);
}

// The encoding of a value into a memory stream, to compare with what the
// driver last got.
std::string encoded(const QpOperand *v)
{
    // Tracing is switched off while encoding, so that comparisons do not show up as wire traffic.
    // A stream that cannot be opened gives an empty string, which differs from any real encoding.
    Stream *mem = sopenVariableByteArray("w+", 0, 0);
    if (!mem)
        return {};
    Out o{mem};
    int32_t saved = QP_DBG;
    QP_DBG &= ~QP_DBG_WIRE;
    dbv_send_var(o, v);
    QP_DBG = saved;
    void *data = nullptr;
    int32_t len = 0;
    sflush(mem);
    getByteArrayProperties(mem, &data, &len);
    std::string bytes(static_cast<const char *>(data), size_t(std::max(len, 0)));
    sclose(mem);
    return bytes;
}

// Each host variable is encoded and compared with what the driver last got; only the changed ones
// go out, each as its index followed by its value. Example: of three variables, if only the second
// changed, HVARS, 1, 1 and its value are sent.
bool put_hostvars(Out &o, DbView *view)
{
    DbvDist *d = dist_of(view);
    if (!d)
        return false;
    // Growing replaces both arrays with new zeroed ones, so every sent[i] is null and every
    // variable counts as changed.
    if (d->nr_sent < view->nr_hostvars) {
        auto **sent = static_cast<unsigned char **>(pool_alloc(view, long(sizeof(void *)) * view->nr_hostvars));
        auto *len = static_cast<int32_t *>(pool_alloc(view, long(sizeof(int32_t)) * view->nr_hostvars));
        if (!sent || !len)
            return false;
        d->sent = sent;
        d->sent_len = len;
        d->nr_sent = view->nr_hostvars;
    }
    int changed[256];
    int n = 0;
    for (int i = 0; i < view->nr_hostvars && i < 256; ++i) {
        std::string now = encoded(&view->hostvars[i]->value);
        if (!d->sent[i] || d->sent_len[i] != int32_t(now.size()) ||
            std::memcmp(d->sent[i], now.data(), now.size()) != 0) {
            // One byte more than the encoding, so that even an empty encoding gets a non-null copy
            // and compares as "sent".
            auto *copy = static_cast<unsigned char *>(pool_alloc(view, long(now.size()) + 1));
            if (!copy)
                return false;
            std::memcpy(copy, now.data(), now.size());
            d->sent[i] = copy;
            d->sent_len[i] = int32_t(now.size());
            changed[n++] = i;
        }
    }
    // With nothing changed, no DBV_SEND_HVARS section is written at all.
    if (n == 0)
        return true;
    o.code(DBV_SEND_HVARS);
    o.b1(n);
    for (int k = 0; k < n; ++k) {
        o.b1(changed[k]);
        if (!dbv_send_var(o, &view->hostvars[changed[k]]->value))
            return false;
    }
    return o.ok;
}

// Every subquery gets a value: its view's result first, then its plan's result, and a null value
// when neither has one.
bool put_subq_results(Out &o, DbView *view)
{
    o.code(DBV_SEND_SUBQ_RESULT);
    o.b1(view->nr_subqs);
    for (int i = 0; i < view->nr_subqs; ++i) {
        o.b1(i);
        QpcQuery *q = view->subqs[i];
        QpcQueryPlan *plan = q ? static_cast<QpcQueryPlan *>(q->plan) : nullptr;
        QpOperand none{};
        none.kind = QpNullValue;
        const QpOperand *value = &none;
        if (plan && plan->view && plan->view->result.kind)
            value = &plan->view->result;
        else if (plan && plan->result.kind)
            value = &plan->result;
        if (!dbv_send_var(o, value))
            return false;
    }
    return o.ok;
}

int count_db_views(QueryTop *top)
{
    int n = 0;
    for (DbView *v = top ? top->db_views : nullptr; v; v = v->next)
        ++n;
    return n;
}

// The count resets to 0 once the list is written, whether the write succeeded or not, so one queue
// goes out in one message.
void put_id_list(Out &o, int code, int32_t &count, int32_t *ids)
{
    o.code(code);
    o.b4(count);
    for (int i = 0; i < count; ++i)
        o.b4(ids[i]);
    count = 0;
}

// ---- Driver sessions ------------------------------------------------------------------------

QpcDrSession *get_dr_session(QpcDriver *driver, DbcServer *server, DbcSession *session)
{
    // At most one record per server and session pair per driver. A new record goes at the head of
    // the driver's list and is also kept in all_sessions.
    for (QpcDrSession *d = driver->sessions; d; d = d->next)
        if (d->server == server && d->session == session)
            return d;
    // Unlike the view data, the record is freeable and taken from group 1: it outlives single
    // queries and is freed in qpc_on_detach_session.
    auto *d = static_cast<QpcDrSession *>(mal_allocater(sizeof(QpcDrSession), MAL_GROUP1 | MAL_ZERO | MAL_FREEABLE));
    if (!d)
        return nullptr;
    d->driver = driver;
    d->server = server;
    d->session = session;
    d->next = driver->sessions;
    driver->sessions = d;
    all_sessions.push_back(d);
    return d;
}

// Sends what is queued for a driver session in a message of its own.

int send_queued(QpcDrSession *drs)
{
    // With nothing queued this returns 0 and sends nothing.
    if (!drs || (drs->nr_break == 0 && drs->nr_close == 0))
        return 0;
    // Without a server connection the queued ids are dropped, and the call still counts as a
    // success.
    if (!drs->server || !drs->session || !drs->server->rd) {
        drs->nr_break = drs->nr_close = 0;  // nobody to tell any more
        return 0;
    }
    int32_t id = 0;
    // No view is passed, so qpc_to_server writes only the break and close lists followed by
    // DBV_SEND_END_MSG.
    return vdb_exec_sql(drs->server, drs->session, nullptr, drs, &id, nullptr) == 0 ? 0 : -1;
}

int queue_id(QpcDrSession *drs, int32_t id, bool close)
{
    // The same logic serves both queues; close picks the close list, otherwise the break list.
    int32_t &count = close ? drs->nr_close : drs->nr_break;
    int32_t *ids = close ? drs->close_ids : drs->break_ids;
    // A full queue is sent before the new id is added, and sent again once adding fills it, so the
    // count never passes QPC_MAX_QUEUED.
    if (count >= QPC_MAX_QUEUED && send_queued(drs) < 0)
        return -1;
    ids[count++] = id;
    if (count >= QPC_MAX_QUEUED)
        return send_queued(drs);
    return 0;
}



}  // namespace

// ---- SQL_MESSAGE payloads ---------------------------------------------------------------------

int client_send_commu_sql(Stream *stream, void *view, void *query)
{
    // The query argument carries the driver session, which decides whose queued breaks and closes
    // travel in front.
    return qpc_to_server(static_cast<DbView *>(view), static_cast<QpcDrSession *>(query), stream);
}

int client_get_commu_sql(Stream *stream, void *view, void *answer)
{
    // A reply is read only after a request that asked for rows. The flag is cleared first, so each
    // fetch is answered once.
    if (!fetch_requested)
        return 0;
    fetch_requested = false;
    return qpc_from_server(static_cast<DbView *>(view), answer, stream);
}

// ---- Request --------------------------------------------------------------------------------

int qpc_to_server(DbView *view, QpcDrSession *session, Stream *stream)
{
    // The flag is cleared on every entry and set only once DBV_SEND_FETCH is written; a failed
    // write clears it again further down.
    fetch_requested = false;
    if (!stream)
        return -1;
    Out o{stream};
    // An explicit session wins over the view's own.
    QpcDrSession *drs = session ? session : view ? view->drs : nullptr;
    // Queued breaks go first, even in front of a broken view's empty request.
    if (drs && drs->nr_break > 0)
        put_id_list(o, DBV_SEND_BREAK, drs->nr_break, drs->break_ids);
    // A broken view sends only the breaks and the end; queued closes wait for a later message.
    if (view && view->state == DBV_ST_BROKEN) {
        o.code(DBV_SEND_END_MSG);
        return o.ok ? 0 : -1;
    }
    if (drs && drs->nr_close > 0)
        put_id_list(o, DBV_SEND_CLOSE, drs->nr_close, drs->close_ids);
    if (!view || view->state == DBV_ST_CLOSED) {
        o.code(DBV_SEND_END_MSG);
        return o.ok ? 0 : -1;
    }
    DbvDist *d = dist_of(view);
    if (!d)
        return -1;
    QueryTop *top = top_of(view);
    // The states fall through: a new view goes DEFINE, PARAMS, SENT and FETCH within one message,
    // so its first request also asks for rows.
    if (view->state == DBV_ST_DEFINE) {
        o.code(DBV_SEND_QUERY);
        if (!put_query(o, view))
            return -1;
        QpcQuery *main_block = top ? top->query : nullptr;
        // DBV_SEND_PREPARED is sent only when the main block is a prepared set and this is the
        // query's only database view.
        if (main_block && (main_block->flags & QPB_PREPARED_SET) && count_db_views(top) == 1)
            o.code(DBV_SEND_PREPARED);
        // The company already went out in DBV_TABLES, so recording it here keeps the parameter
        // step from sending it again.
        d->sent_compnr = view->compnr;
        view->state = DBV_ST_PARAMS;
    }
    if (view->state == DBV_ST_PARAMS) {
        if (view->row_limit > 0 && view->row_limit != d->sent_limit) {
            o.code(DBV_SEND_NR_ROWS);
            o.b4(view->row_limit);
            d->sent_limit = view->row_limit;
        }
        // The limit flag is cleared whether or not a limit was sent.
        view->flags &= ~DBV_F_LIMIT_SEND;
        if (view->compnr != d->sent_compnr) {
            o.code(DBV_SEND_COMPNR);
            o.b2(view->compnr);
            d->sent_compnr = view->compnr;
        }
        if (view->nr_hostvars > 0 && !put_hostvars(o, view))
            return -1;
        view->state = DBV_ST_SENT;
    }
    if (view->state == DBV_ST_SENT) {
        // Seconds left before the deadline, never below zero. Example: 100 seconds ahead sends
        // 100, a deadline already past sends 0; no section goes out when time() fails.
        if (top && top->deadline > 0) {
            time_t now = time(nullptr);
            if (now != time_t(-1)) {
                o.code(DBV_SEND_TIMEOUT);
                o.b4(int32_t(std::max<int64_t>(0, top->deadline - int64_t(now))));
            }
        }
        if (view->nr_subqs > 0 && !put_subq_results(o, view))
            return -1;
        if (view->nr_incols > 0) {
            o.code(DBV_SEND_INCOLS);
            o.block(view->in_rds);
        }
        if ((view->flags & DBV_F_COMPNR_DEP) && view->nr_compnr_list > 0) {
            o.code(DBV_ALLOWED_COMPNRS);
            o.b2(view->nr_compnr_list);
            for (int i = 0; i < view->nr_compnr_list; ++i)
                o.b2(view->compnr_list[i]);
        }
        // The view stays in FETCH, so later requests send only DBV_SEND_FETCH until a reset or a
        // re-execution moves it back.
        view->state = DBV_ST_FETCH;
    }
    if (view->state == DBV_ST_FETCH) {
        o.code(DBV_SEND_FETCH);
        fetch_requested = true;
    }
    o.code(DBV_SEND_END_MSG);
    if (!o.ok)
        fetch_requested = false;
    return o.ok ? 0 : -1;
}

// ---- Reply ----------------------------------------------------------------------------------

int qpc_from_server(DbView *view, void *buffer, Stream *stream)
{
    // A broken or closed view reads nothing and returns 0.
    if (!view || view->state == DBV_ST_BROKEN || view->state == DBV_ST_CLOSED)
        return 0;
    int code = sgetc(stream);
    if (code < 0)
        return -1;
    if (wire_trace())
        qpdump(0, "\n(T%d)%s ", code, oper_name(code));
    switch (code) {
    case DBV_RCV_DD_MISSING: {
        int32_t n = r_long(stream);
        if (wire_trace())
            qpdump(0, "(Bu4)%d ", n);
        // The count and the entries must fit the caller's answer buffer.
        if (n < 0 || int64_t(n) * MISSING_DD_ENTRY + 4 > IN_BUF_SIZE || !buffer) {
            // Entries that cannot be kept are passed over, so that the
            // connection stays in step when the count is plausible at all.
            if (n > 0 && int64_t(n) * MISSING_DD_ENTRY <= COMMU_CEILING)
                sskip(stream, int64_t(n) * MISSING_DD_ENTRY);
            qpc_errno(E_VDB_QUERY);
            qpc_errmsg("Missing dictionary list of %d entries does not fit", n);
            view->fetch_state = DBV_FS_ERROR;
            return -1;
        }
        auto *out = static_cast<unsigned char *>(buffer);
        // The answer buffer holds the count in four big-endian bytes, followed by the raw entries;
        // dbv_exchange reads it in that layout.
        be_put32(out, uint32_t(n));
        int32_t bytes = n * MISSING_DD_ENTRY;
        if (bytes > 0 && sread_blok(out + 4, bytes, stream) != bytes)
            return -1;
        if (wire_trace())
            qpdump(0, "(M%d)%.*s ", bytes, 0, "");
        return 0;
    }
    case DBV_RCV_FETCH_CONT:
    case DBV_RCV_FETCH_END: {
        if (!view->out_rds) {
            illegal(__LINE__);
            return -1;
        }
        // The size before reading gives the number of bytes this block added, for the trace.
        int64_t before = view->out_rds->tot_size;
        if (rds_read_block(view->out_rds, stream) < 0) {
            qpc_errno(E_VDB_QUERY);
            view->fetch_state = DBV_FS_ERROR;
            return -1;
        }
        if (wire_trace())
            qpdump(0, "(M%d)%.*s ", int(view->out_rds->tot_size - before), 0, "");
        // CONT means the driver holds more rows for a later fetch; END means this block was the
        // last.
        view->fetch_state = code == DBV_RCV_FETCH_CONT ? DBV_FS_MORE : DBV_FS_END;
        return 0;
    }
    case DBV_RCV_ERROR: {
        int32_t err = r_long(stream);
        // The driver's message is read to its end, so that the stream stays
        // in step; the first MAX_DRIVER_MSG characters are kept. A text
        // without end in sight is no message.
        std::string text;
        int c;
        size_t length = 0;
        // The text ends at a zero byte; a read error ends it too and then makes the call fail.
        while ((c = sgetc(stream)) > 0) {
            if (++length > MAX_DRIVER_MSG_READ)
                return -1;
            if (text.size() < MAX_DRIVER_MSG)
                text.push_back(char(c));
        }
        if (c < 0)
            return -1;
        if (wire_trace())
            qpdump(0, "(Bu4)%d (S)%s ", err, text.c_str());
        // A zero or negative error number is replaced by E_VDB_QUERY. The call returns 0 because
        // the stream is in step; dbv_exchange sees the error through fetch_state.
        qpc_errno(err > 0 ? err : E_VDB_QUERY);
        qpc_errmsg("%s", text.c_str());
        view->fetch_state = DBV_FS_ERROR;
        return 0;
    }
    default:
        return 0;
    }
}

// ---- Attaching and exchanging -------------------------------------------------------------------

int dbv_attach_server(DbView *view)
{
    // A view without a driver or a driver group cannot be served; both vdb_errno and the query
    // error are set.
    if (!view || !view->driver || !view->driver->group) {
        vdb_errno = E_VDB_NO_SERVER;
        qpc_errno(E_VDB_NO_SERVER);
        return -1;
    }
    QueryTop *top = top_of(view);
    DbcSession *session = nullptr;
    DbcServer *server = nullptr;
    vdb_errno = 0;
    // Transaction id 0 is passed when the query has no transaction.
    int trans = top && top->transaction ? top->transaction->id : 0;
    if (vdb_sql_get_server(view->driver->group, trans, &session, &server, 0) < 0) {
        // A failure that left vdb_errno at zero is reported as E_VDB_NO_SERVER.
        if (vdb_errno == 0)
            vdb_errno = E_VDB_NO_SERVER;
        qpc_errno(vdb_errno);
        return -1;
    }
    QpcDrSession *drs = get_dr_session(view->driver, server, session);
    if (!drs) {
        vdb_errno = E_VDB_NOMEM;
        qpc_errno(E_VDB_NOMEM);
        return -1;
    }
    if (view->drs && view->drs != drs && view->view_id) {
        // The driver that knows the view is no longer the one that serves it.
        qpc_close_db_view(view, view->drs, 0);
        view->view_id = 0;
        view->state = DBV_ST_DEFINE;
        forget_sent(view);
    }
    // A closed view is opened again: when the driver still knows its id it needs only its
    // parameters, otherwise its whole definition.
    if (view->state == DBV_ST_CLOSED)
        view->state = view->view_id ? DBV_ST_PARAMS : DBV_ST_DEFINE;
    view->drs = drs;
    return 0;
}

int dbv_exchange(DbView *view)
{
    if (!view)
        return -1;
    if (!view->drs && dbv_attach_server(view) < 0)
        return -1;
    // The buffer is shared by all calls. Its first four bytes are zeroed each round, so a reply
    // without a missing-dictionary section reads as a count of 0.
    static unsigned char answer[IN_BUF_SIZE];
    for (int round = 0; round < MAX_DD_ROUNDS; ++round) {
        // The state before the exchange is kept, because qpc_to_server moves the state forward
        // while writing.
        int saved_state = view->state;
        if (view->fetch_state == DBV_FS_ERROR)
            view->fetch_state = DBV_FS_RESET;
        std::memset(answer, 0, 4);
        // The id is passed in and may be changed by the exchange; the view keeps what comes back.
        int32_t id = view->view_id;
        QpcDrSession *drs = view->drs;
        vdb_errno = 0;
        if (vdb_exec_sql(drs->server, drs->session, view, drs, &id, answer) != 0) {
            qpc_errno(vdb_errno ? vdb_errno : E_VDB_QUERY);
            view->fetch_state = DBV_FS_ERROR;
            return -1;
        }
        view->view_id = id;
        int32_t n = be_get_s32(answer);
        // A count of zero or less ends the exchange: it fails only when the reply carried a driver
        // error.
        if (n <= 0)
            return view->fetch_state == DBV_FS_ERROR ? -1 : 0;
        MissingDd list[MISSING_DD_MAX];
        // Each entry holds the name in COMMU_NAME_LEN bytes and a big-endian 16-bit company number
        // at byte 8 of the entry.
        for (int32_t i = 0; i < n && i < MISSING_DD_MAX; ++i) {
            const unsigned char *e = answer + 4 + i * MISSING_DD_ENTRY;
            std::memcpy(list[i].name, e, COMMU_NAME_LEN);
            list[i].compnr = be_get_s16(e + 8);
        }
        if (QP_DBG & QP_DBG_WIRE)
            show_missing_dd("DBV_RCV_DD_MISSING", n, list);
        if (vdb_send_dd_to_server(drs->session, n, list, -1) < 0) {
            qpc_errno(vdb_errno ? vdb_errno : E_VDB_QUERY);
            view->fetch_state = DBV_FS_ERROR;
            return -1;
        }
        // The driver could not take the request: it goes again whole.
        view->state = saved_state;
        // A view that was still sending its definition or parameters loses its record of what was
        // sent, so the retry sends all of it again; this relies on DEFINE and PARAMS ordering
        // below the later states.
        if (saved_state <= DBV_ST_PARAMS)
            forget_sent(view);
    }
    qpc_errno(E_VDB_QUERY);
    qpc_errmsg("Driver keeps reporting missing dictionary entries");
    view->fetch_state = DBV_FS_ERROR;
    return -1;
}

void dbv_mark_reexec(DbView *view, int compnr_changed)
{
    if (!view)
        return;
    // A view the driver never saw still needs its definition.
    view->state = view->view_id ? DBV_ST_PARAMS : DBV_ST_DEFINE;
    view->fetch_state = DBV_FS_RESET;
    if (compnr_changed)
        view->flags |= DBV_F_COMPNR_SEND;
}

int force_flushing(DbView *view)
{
    // A view with no driver, the unknown driver or no driver group has nothing to flush, which
    // counts as success.
    if (!view || !view->driver || view->driver == qpc_unknown_driver() || !view->driver->group)
        return 0;
    if (dbv_attach_server(view) < 0)
        return -1;
    if (flush_updates(view->drs->session) < 0) {
        qpc_errno(vdb_errno ? vdb_errno : E_VDB_QUERY);
        return -1;
    }
    return 0;
}

// ---- Breaks, resets, closes ---------------------------------------------------------------------

int qpc_break_db_view(DbView *view, int force)
{
    if (!view || view->state == DBV_ST_CLOSED || view->state == DBV_ST_BROKEN)
        return 0;
    // Whether the driver had rows under way must be known before the state is overwritten.
    bool fetching = view->state == DBV_ST_FETCH;
    view->state = DBV_ST_BROKEN;
    view->fetch_state = DBV_FS_RESET;
    if (view->out_rds)
        rds_reset(view->out_rds, 0);
    // A break is queued only when the driver has the view and was fetching; otherwise the view is
    // simply marked broken.
    if (!view->view_id || !view->drs || !fetching)
        return 0;
    if (queue_id(view->drs, view->view_id, false) < 0)
        return -1;
    // With force the queue goes out at once in a message of its own; otherwise it travels in front
    // of the session's next request.
    return force ? send_queued(view->drs) : 0;
}

int qpc_reset_db_view(DbView *view)
{
    if (!view)
        return -1;
    if (view->out_rds)
        rds_reset(view->out_rds, 0);
    if (view->in_rds)
        rds_reset(view->in_rds, 0);
    // A fetching view goes back to SENT, so its next request resends the timeout, subquery
    // results, input rows and company list before a new fetch; the old fetch gets a break.
    if (view->state == DBV_ST_FETCH) {
        if (view->view_id && view->drs && queue_id(view->drs, view->view_id, false) < 0)
            return -1;
        view->state = DBV_ST_SENT;
    }
    view->fetch_state = DBV_FS_RESET;
    return 0;
}

int qpc_close_db_view(DbView *view, QpcDrSession *session, int force)
{
    if (!view || view->state == DBV_ST_CLOSED)
        return 0;
    QpcDrSession *drs = session ? session : view->drs;
    int32_t id = view->view_id;
    // The view is marked closed before the checks, so a view the driver never knew is closed
    // locally as well.
    view->state = DBV_ST_CLOSED;
    view->fetch_state = DBV_FS_RESET;
    view->view_id = 0;
    if (!id || !drs)
        return 0;
    // A break queued for the view is of no use once it is closed.
    for (int i = 0; i < drs->nr_break; ++i)
        if (drs->break_ids[i] == id) {
            // The break's id is removed by moving the later ids one place down.
            std::memmove(drs->break_ids + i, drs->break_ids + i + 1, sizeof(int32_t) * size_t(drs->nr_break - i - 1));
            --drs->nr_break;
            break;
        }
    if (queue_id(drs, id, true) < 0)
        return -1;
    return force ? send_queued(drs) : 0;
}

int qpc_session_used(const DbcSession *session)
{
    if (!session)
        return 0;
    // Looks through the views of every open query; 1 as soon as one of them is attached to the
    // session.
    for (QueryTop *top = sql_top_list; top; top = top->next)
        for (DbView *v = top->db_views; v; v = v->next)
            if (v->drs && v->drs->session == session)
                return 1;
    return 0;
}

int qpc_on_detach_session(DbcSession *session)
{
    if (!session)
        return 0;
    // The session goes: the driver forgets its views, so the views of open
    // queries that used it are defined anew on their next session.
    for (QueryTop *top = sql_top_list; top; top = top->next)
        for (DbView *v = top->db_views; v; v = v->next) {
            if (!v->drs || v->drs->session != session)
                continue;
            v->drs = nullptr;
            v->view_id = 0;
            if (v->state != DBV_ST_CLOSED)
                v->state = DBV_ST_DEFINE;
            forget_sent(v);
        }
    int result = 0;
    // The index advances only past records that stay, because erasing moves the next record into
    // slot i.
    for (size_t i = 0; i < all_sessions.size();) {
        QpcDrSession *drs = all_sessions[i];
        if (drs->session != session) {
            ++i;
            continue;
        }
        // Breaks for a session that is going are dropped, while queued closes are still sent.
        drs->nr_break = 0;
        if (drs->nr_close > 0 && send_queued(drs) < 0)
            result = -1;
        // The record is also unlinked from its driver's list before it is freed, so neither list
        // keeps a pointer to it.
        for (QpcDrSession **p = &drs->driver->sessions; *p; p = &(*p)->next)
            if (*p == drs) {
                *p = drs->next;
                break;
            }
        all_sessions.erase(all_sessions.begin() + long(i));
        mal_free(drs);
    }
    return result;
}

// ---- Company passes --------------------------------------------------------------------------

int next_compnr_for_driver(DbView *view)
{
    // Returns -1 on error, 0 when the next pass is set up in the view, and 1 when every company
    // was served and the set starts over.
    if (!view || view->nr_tables < 1)
        return -1;
    DbvDist *d = dist_of(view);
    if (!d)
        return -1;
    QpcTable *table = view->tables[0];
    // The company set is worked out once per view and kept for all later passes.
    if (!view->compnr_set) {
        if (find_all_compnrs_for_table(&view->compnr_set, table) < 0 || !view->compnr_set)
            return -1;
        if (QP_DBG & QP_DBG_PREDICATES) {
            qpdump(0, "Evaluated CompnrSet for %s\n", table->alias ? table->alias : table->dd ? table->dd->name : "?");
            dump_rds_rows(view->compnr_set, 1);
        }
        view->compnr_pos = 0;
    }
    Rds *set = view->compnr_set;
    int total = set->tot_entry;
    // A larger set gets a new flag array; the flags already set are copied over and the new
    // entries start at zero.
    if (d->nr_compnr_used < total) {
        auto *used = static_cast<uint8_t *>(pool_alloc(view, total));
        if (!used)
            return -1;
        if (d->compnr_used)
            std::memcpy(used, d->compnr_used, size_t(d->nr_compnr_used));
        d->compnr_used = used;
        d->nr_compnr_used = total;
    }
    // Positions are those of the loops below, counting from 1; a position that cannot be read
    // gives -1.
    auto value_at = [&](int pos) -> int32_t {
        unsigned char row[RDS_MAX_ROW];
        if (rds_get_idx(set, row, pos) < 0)
            return -1;
        return int32_t(long_from_rds(row, set->cols[0].type));
    };
    // first stays 0 only when every position is flagged as served.
    int first = 0;
    for (int i = 1; i <= total; ++i)
        if (!d->compnr_used[i - 1]) {
            first = i;
            break;
        }
    if (!first) {
        // Every company was served: the set starts over for the next pass.
        std::memset(d->compnr_used, 0, size_t(d->nr_compnr_used));
        view->compnr_pos = 0;
        view->nr_compnr_list = 0;
        return 1;
    }
    int32_t compnr = value_at(first);
    QpcDriver *driver = get_driver_one_table(table, compnr);
    if (!driver)
        return -1;
    auto *list = static_cast<int16_t *>(pool_alloc(view, long(sizeof(int16_t)) * (total + 1)));
    if (!list)
        return -1;
    int n = 0;
    // One pass takes every unserved company whose table driver is the same as that of the first
    // one. Example: companies 10, 20, 30 with drivers A, B, A give the lists [10, 30] and then
    // [20]; a third call returns 1.
    for (int i = first; i <= total; ++i) {
        if (d->compnr_used[i - 1])
            continue;
        int32_t c = value_at(i);
        if (i != first && get_driver_one_table(table, c) != driver)
            continue;
        d->compnr_used[i - 1] = 1;
        list[n++] = int16_t(c);
    }
    view->compnr_list = list;
    view->nr_compnr_list = n;
    view->compnr_pos = first;
    // The company is flagged for sending only when it really changed.
    if (view->compnr != compnr)
        view->flags |= DBV_F_COMPNR_SEND;
    view->compnr = compnr;
    // A new driver closes the view on the old session and makes it defined anew on the next
    // attach.
    if (driver != view->driver) {
        if (view->drs)
            qpc_close_db_view(view, view->drs, 0);
        view->drs = nullptr;
        view->driver = driver;
        view->view_id = 0;
        view->state = DBV_ST_DEFINE;
        forget_sent(view);
    }
    return 0;
}

int map_qpc_to_dbv_func(int aggr, int ddtype)
{
    // Types 4 and 5 take the floating versions; types 0, 6, 9 and every type above 11 cannot be
    // summed or averaged. Example: AVG on type 4 gives DBV_FN_AVG_D, SUM on type 3 gives
    // DBV_FN_SUM_L, SUM on type 6 is reported and gives DBV_FN_NONE.
    bool floating = ddtype == 4 || ddtype == 5;
    bool numeric_ok = !(ddtype == 0 || ddtype == 6 || ddtype == 9 || ddtype > 11);
    switch (aggr) {
    case QP_AGGR_NONE: return DBV_FN_NONE;
    case QP_AGGR_COUNT: return DBV_FN_COUNT;
    case QP_AGGR_MIN: return DBV_FN_MIN;
    case QP_AGGR_MAX: return DBV_FN_MAX;
    case QP_AGGR_EXISTS: return DBV_FN_EXISTS;
    case QP_AGGR_AVG:
    case QP_AGGR_SUM:
        if (!numeric_ok) {
            illegal(__LINE__);
            return DBV_FN_NONE;
        }
        if (aggr == QP_AGGR_AVG)
            return floating ? DBV_FN_AVG_D : DBV_FN_AVG_L;
        return floating ? DBV_FN_SUM_D : DBV_FN_SUM_L;
    default:
        illegal(__LINE__);
        return DBV_FN_NONE;
    }
}
