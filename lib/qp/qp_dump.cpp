// The query dump: the query processor's diagnostic output on standard error,
// switched by the bits of the query debug word. It shows compiled queries
// (blocks, select lists, tables, condition lists, operands), result data
// sets and fetched values in fixed line formats, so that traces of
// different runs can be read and compared line by line.
#include "sql.h"

#include "dd.h"
#include "qp.h"
#include "qpc_view.h"
#include "rds.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// Each level adds three spaces of indent before the text. Calls that carry on a line already begun
// pass level 0, so no indent lands in the middle of a line.
void qpdump(int level, const char *format, ...)
{
    for (int i = 0; i < level; i++)
        std::fputs("   ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Only '=' and '-' choose their own rule. Every other character gives the row of stars.
void dump_line(int character)
{
    const char *rule = character == '=' ? "================================================\n"
                     : character == '-' ? "------------------------------------------------\n"
                                        : "************************************************\n";
    std::fputs(rule, stderr);
}

namespace {

// Gives the same three-space indent as qpdump, for lines that are then built from several level-0
// pieces.
void indent(int level)
{
    for (int i = 0; i < level; i++)
        std::fputs("   ", stderr);
}

// Unknown codes give an empty name, so a caller's "%s()" prints just "()".
const char *aggr_name(int aggr)
{
    switch (aggr) {
    case QP_AGGR_COUNT: return "COUNT";
    case QP_AGGR_MIN: return "MIN";
    case QP_AGGR_MAX: return "MAX";
    case QP_AGGR_AVG: return "AVG";
    case QP_AGGR_SUM: return "SUM";
    case QP_AGGR_EXISTS: return "EXISTS";
    default: return "";
    }
}

// "?" stands in for a missing table as well as for a table without an alias.
const char *alias_of(const QpcTable *t) { return t && t->alias ? t->alias : "?"; }

// The field part of a dictionary column name, the point included.
const char *field_of(const QpcColumn *c)
{
    if (!c || !c->dd)
        return ".?";
    // A name such as "emp.salary" gives ".salary", so alias followed by field prints like
    // "e.salary". A name without a point is returned whole.
    const char *dot = std::strchr(c->dd->name, '.');
    return dot ? dot : c->dd->name;
}

const char *op_text(int code)
{
    // SUBEXPR and INDEXING are named before the range test, so they never reach the operator
    // table.
    if (code == QpSubexpr)
        return "SUBEXPR";
    if (code == QP_INDEXING)
        return "INDEXING";
    // A code outside 1..QP_MAX_OPER, a code with negative oper_flags, or one with an empty name
    // prints as "Unknown operator".
    if (code >= 1 && code <= QP_MAX_OPER && oper_flags(code) >= 0) {
        const char *name = oper_name(code);
        if (name && *name)
            return name;
    }
    return "Unknown operator";
}

// A missing link shows as -1 in the node line.
int serial_of(const QpExprNode *n) { return n ? n->serial : -1; }

void dump_predicate(const QpPredicate *p, int level)
{
    qpdump(level, "Operand1: ");
    dump_operand(&p->left, level);
    qpdump(level, "Operator: %s\n", op_text(p->oper));
    qpdump(level, "Operand2: ");
    dump_operand(&p->right, level);
    // " --" closes each predicate, so the operands of neighbouring predicates stay apart in the
    // trace.
    qpdump(level, " --\n");
}

// dump_node and dump_nodes call each other, and dump_db_view calls both before their bodies
// appear.
void dump_nodes(const QpExprNode *first, int level);
void dump_node(const QpExprNode *n, int level);

const char *dbv_func_name(int function)
{
    switch (function) {
    case DBV_FN_NONE: return "No Function";
    case DBV_FN_MIN: return "MIN";
    case DBV_FN_MAX: return "MAX";
    case DBV_FN_SUM_L: return "SUM(L)";
    case DBV_FN_SUM_D: return "SUM(D)";
    case DBV_FN_AVG_L: return "AVG(L)";
    case DBV_FN_AVG_D: return "AVG(D)";
    case DBV_FN_COUNT: return "COUNT";
    case DBV_FN_ROWNR: return "RowNr";
    default: return "Unknown QP function";
    }
}

// The pointer is cut to unsigned to suit %x. Where pointers are wider, only the low bits show.
unsigned address(const void *p) { return unsigned(reinterpret_cast<uintptr_t>(p)); }

// A database view with its drivers, tables, data sets, columns, group and
// order, subquery values, host variables and conditions.
void dump_db_view(const DbView *v, int level)
{
    if (!v) {
        qpdump(0, "NIL\n");
        return;
    }
    qpdump(0, "Database View Id %d - Drivers:\n", v->view_id);
    if (v->driver)
        qpc_dump_driver(v->driver, level + 1);
    // The driver session and server are printed as addresses only.
    if (v->drs)
        qpdump(level + 1, "db_session %x db_server %x\n", address(v->drs->session), address(v->drs->server));
    qpdump(level, "Database View - Tables:\n");
    for (int i = 0; i < v->nr_tables; i++)
        qpdump(level + 1, "%s (dd: %s)\n", alias_of(v->tables[i]),
               v->tables[i] && v->tables[i]->dd ? v->tables[i]->dd->name : "?");
    qpdump(level, "Database View - RDS Out:\n");
    dump_rds_info(v->out_rds, level + 1);
    qpdump(level, "Database View - RDS In:\n");
    dump_rds_info(v->in_rds, level + 1);
    qpdump(level, "Database View - Output Columns:\n");
    for (int i = 0; i < v->nr_outcols; i++) {
        const DbViewCol &o = v->outcols[i];
        qpdump(level + 1, "[%d] %s ", o.rds_col,
               o.func == DBV_FN_COMPNR ? "_compnr" : dbv_func_name(o.func));
        if (o.col)
            qpdump(0, "%s%s", alias_of(o.table), field_of(o.col));
        qpdump(0, " Outcol: size %d type %d\n", int(o.desc.size), int(o.desc.type));
    }
    qpdump(level, "Database View - Input Columns:\n");
    for (int i = 0; i < v->nr_incols; i++) {
        const DbViewIncol &in = v->incols[i];
        // The printed flag is worked out, not stored: DBV_FN_NONE when the input has a table
        // column, DBV_FN_COMPNR otherwise.
        qpdump(level + 1, "Flag %d RdsIdx %d ", in.col ? DBV_FN_NONE : DBV_FN_COMPNR, in.source_col);
        if (in.col)
            qpdump(0, "%s%s ", alias_of(in.table), field_of(in.col));
        if (const DbView *s = in.source)
            qpdump(0, "View Id %d RdsIn %d RdsOut %d\n", s->view_id, s->in_rds ? int(s->in_rds->pool) : 0,
                   s->out_rds ? int(s->out_rds->pool) : 0);
        else
            qpdump(0, "\n");
    }
    qpdump(level, "Database View - Group By:\n");
    for (int i = 0; i < v->nr_group; i++)
        qpdump(level + 1, "%d\n", v->group_cols[i]);
    // The having conditions follow the group columns as a full list, connectors included.
    if (v->having)
        dump_nodes(v->having, level + 1);
    qpdump(level, "Database View - Order By:\n");
    for (int i = 0; i < v->nr_order; i++)
        qpdump(level + 1, "%s %d\n", v->order_desc && v->order_desc[i] ? "DESC" : "ASC", v->order_cols[i]);
    qpdump(level, "Database View - SubQuery Results:\n");
    for (int i = 0; i < v->nr_subqs; i++)
        qpdump(level + 1, "Sub Query: %x\n", address(v->subqs[i]));
    qpdump(level, "Database View - Host Variables:\n");
    for (int i = 0; i < v->nr_hostvars; i++)
        qpdump(level + 1, ":%s\n", v->hostvars[i] && v->hostvars[i]->name ? v->hostvars[i]->name : "");
    qpdump(level, "Database View - Expression:\n");
    // The conditions are nodes of the block's lists: each is shown alone,
    // without the members that follow it there.
    for (int i = 0; i < v->nr_conds; i++)
        dump_node(v->conds[i], level + 1);
}

void dump_node(const QpExprNode *n, int level)
{
    // With bit 8 set in flags, the node's c holds a predicate; otherwise it holds a nested list.
    // An end-of-query predicate shrinks to this one line.
    if ((n->flags & 8) && n->c.pred && n->c.pred->oper == QP_END_Q) {
        qpdump(level, "[%d] End of Query\n", n->serial);
        return;
    }
    // flags and cost print in octal. next_eval and next print as the serial numbers of the nodes
    // they point to.
    qpdump(level, "[%d] flag 0%o cost %o next_eval %d next %d\n", n->serial, unsigned(n->flags), unsigned(n->cost),
           serial_of(n->next_eval), serial_of(n->next));
    if (n->flags & 8) {
        if (n->c.pred)
            dump_predicate(n->c.pred, level + 1);
    } else {
        dump_nodes(n->c.list, level + 1);
    }
}

// The members of a list carry their list's connector in their level bits.
void dump_nodes(const QpExprNode *first, int level)
{
    for (const QpExprNode *n = first; n; n = n->next) {
        dump_node(n, level);
        // The connector is printed between members only. Low bits equal to QPN_OR print OR, and
        // any other value prints AND.
        if (n->next)
            qpdump(level, "%s (0%o)\n", (n->flags & 3) == QPN_OR ? "OR" : "AND", unsigned(n->flags));
    }
}

void dump_value_of_set(const QpConstSet *set, int level)
{
    // Only the count and length of the set are shown, not its members.
    qpdump(level, "Set of %d (length %d)\n", set->count, set->length);
}

}  // namespace

// An empty list prints "(NIL)" at the given level, where dump_nodes would print nothing.
void dump_list(const QpExprNode *list, int level)
{
    if (!list) {
        qpdump(level, "(NIL)\n");
        return;
    }
    dump_nodes(list, level);
}

void dump_subexpr(const QpSubExpr *sub, int level)
{
    if (!sub) {
        qpdump(0, "NIL\n");
        return;
    }
    // The header is printed at level 0 because it carries on the "OperandN: " label line of
    // dump_operand.
    qpdump(0, "Sub expr: (type %d)\n", sub->type);
    qpdump(level, " Operand1: ");
    dump_operand(&sub->op1, level + 1);
    qpdump(level, " Operator: %s\n", op_text(sub->code));
    qpdump(level, " Operand2: ");
    dump_operand(&sub->op2, level + 1);
    // The index and size operands exist only for QP_INDEXING, so they are shown only then.
    if (sub->code == QP_INDEXING) {
        qpdump(level, "Indexing\n");
        qpdump(level, "index1: ");
        dump_operand(&sub->index1, level + 1);
        qpdump(level, "index2: ");
        dump_operand(&sub->index2, level + 1);
        qpdump(level, "size: ");
        dump_operand(&sub->size, level + 1);
    }
}

void dump_operand(const QpOperand *op, int level)
{
    // A kind of 0 marks an empty operand. Every case prints at level 0 because the caller has
    // already written the label and indent; level only reaches nested dumps.
    if (!op || op->kind == 0) {
        qpdump(0, "NIL\n");
        return;
    }
    switch (op->kind) {
    case QpString: qpdump(0, "'%s'\n", op->v.s ? op->v.s : ""); break;
    case QpLong: qpdump(0, "'%d'\n", op->v.l); break;
    case QpDouble:
        if (op->v.d)
            qpdump(0, "'%f' (diga %d rnd %d)\n", op->v.d->value, op->v.d->diga, op->v.d->round);
        else
            qpdump(0, "NIL\n");
        break;
    case QpNullValue: qpdump(0, "NULL (unref)\n"); break;
    case QpEnum: qpdump(0, "'%d'\n", op->v.enm ? op->v.enm->value : 0); break;
    case QpSet:
        if (op->v.set)
            dump_value_of_set(op->v.set, 0);
        else
            qpdump(0, "NIL\n");
        break;
    case QpSubexpr: dump_subexpr(op->v.sub, level); break;
    // A column shows as alias plus field, for example "e.salary". A missing column or table falls
    // back to "?" and ".?".
    case QpcCol: qpdump(0, "%s%s\n", alias_of(op->v.col ? op->v.col->table : nullptr), field_of(op->v.col)); break;
    case QpcHaving:
        if (op->v.having)
            qpdump(0, "%s() %s%s\n", aggr_name(op->v.having->aggr),
                   alias_of(op->v.having->col ? op->v.having->col->table : nullptr), field_of(op->v.having->col));
        else
            qpdump(0, "NIL\n");
        break;
    case QpcHostvar: qpdump(0, ":%s\n", op->v.hostvar && op->v.hostvar->name ? op->v.hostvar->name : ""); break;
    // A select part prints its whole one-line form at level 0, right after the label.
    case QpcSelPart: qpc_dump_sel_part(op->v.sel, 0); break;
    case QpcRefTable: qpdump(0, "%s\n", alias_of(op->v.table)); break;
    case QpcCompnrTbl: qpdump(0, "Compnr of %s\n", alias_of(op->v.table)); break;
    case QpCompnrOper:
        qpdump(0, "CompnrSpec:");
        if (op->v.compnr)
            dump_operand(&op->v.compnr->value, level + 1);
        else
            qpdump(0, "NIL\n");
        break;
    case QpcSubquery:
        // The subquery's address comes first, then its full dump one level deeper.
        qpdump(0, "Sub Query: %x\n", unsigned(reinterpret_cast<uintptr_t>(op->v.subquery)));
        if (op->v.subquery)
            qpc_dump_query(op->v.subquery, level + 1);
        break;
    case QpcSubqView: qpdump(0, "SubQuery View of %x\n", unsigned(reinterpret_cast<uintptr_t>(op->v.p))); break;
    case QpcCombCol:
    case QpcCombined:
        qpdump(0, "CombColumn: ");
        // Each member of the list is dumped in turn. Only a null list prints NIL.
        for (const QpOperandList *l = op->v.list; l; l = l->next)
            dump_operand(&l->operand, level + 1);
        if (!op->v.list)
            qpdump(0, "NIL\n");
        break;
    // For this kind, the generic pointer holds a DbView.
    case QpcDbView: dump_db_view(static_cast<const DbView *>(op->v.p), level + 1); break;
    default:
        qpdump(0, "Undefined operand type %d\n", op->kind);
        break;
    }
}

void qpc_dump_view(const QpcView *view, int level)
{
    if (!view) {
        qpdump(level, "(NIL)\n");
        return;
    }
    // A view is dumped as its chain of condition nodes.
    dump_list(view->chain, level);
}

void qpc_dump_sel_part(const QpcSelect *s, int level)
{
    if (!s) {
        qpdump(level, "NIL\n");
        return;
    }
    // The indent is written once, and each piece that is set follows at level 0 on the same line.
    indent(level);
    if (s->name && s->name[0])
        qpdump(0, "Name %s ", s->name);
    if (s->varname && s->varname[0])
        qpdump(0, "Extern %s ", s->varname);
    if (s->flags & QPS_AGGR_MASK)
        qpdump(0, "%s() ", aggr_name(s->flags & QPS_AGGR_MASK));
    if (s->flags & QPS_FOR_UPDATE)
        qpdump(0, "(with update) ");
    qpdump(0, "[type %d size %d] ", s->type, s->length);
    switch (s->flags & QPS_KIND_MASK) {
    case QPS_COLUMN: {
        const char *field = field_of(s->col);
        // field_of keeps the point, but this format adds its own, so the point is skipped to avoid
        // printing "e..salary".
        qpdump(0, "Col %s.%s ", alias_of(s->col ? s->col->table : nullptr), field[0] == '.' ? field + 1 : field);
        break;
    }
    case QPS_ALL_TABLES: qpdump(0, "All Tables "); break;
    case QPS_TABLE: qpdump(0, "%s.*", alias_of(s->table)); break;
    default: break;
    }
    qpdump(0, "\n");
}

void qpc_dump_select(QpcQuery *block, int level)
{
    qpdump(level, "Select list of %x:\n", unsigned(reinterpret_cast<uintptr_t>(block)));
    // Select parts are shown in stored order, without the reversal used for tables.
    for (const QpcSelect *s = block->select; s; s = s->next)
        qpc_dump_sel_part(s, level + 1);
}

void qpc_dump_tbl_list(QpcQuery *block, int level, int full)
{
    qpdump(level, "Table list\n");
    if (!block->tables) {
        qpdump(level + 1, "(NIL)\n");
        return;
    }
    // The block keeps its tables newest first; the dump shows them in FROM order.
    std::vector<const QpcTable *> tables;
    for (const QpcTable *t = block->tables; t; t = t->next)
        tables.insert(tables.begin(), t);
    for (const QpcTable *t : tables) {
        const auto *tp = static_cast<const QpcTablePlan *>(t->plan);
        qpdump(level + 1, "%s (dd: %s) flag %o cost %o\n", alias_of(t), t->dd ? t->dd->name : "?",
               unsigned(t->flags), tp ? unsigned(tp->cost) : 0u);
        // With full at 0, each table shows only its one summary line.
        if (!full)
            continue;
        if (t->ref_col)
            qpdump(level + 2, "RefCol: %s\n", t->ref_col->dd ? t->ref_col->dd->name : "?");
        qpdump(level + 2, "Columns\n");
        for (const QpcColumn *c = t->columns; c; c = c->next) {
            qpdump(level + 3, "%s%s", alias_of(t), field_of(c));
            // The search mode once the planner computed it.
            if (const auto *cp = static_cast<const QpcColumnPlan *>(c->plan); cp && cp->key)
                qpdump(0, " [key %d mode %d eq %d]", cp->key, cp->mode, cp->matched);
            qpdump(0, "\n");
        }
    }
}

void qpc_dump_where_expr(QpcQuery *block, int level)
{
    qpdump(level, "Where Expression\n");
    dump_list(block->where, level + 1);
}

void qpc_dump_having_expr(QpcQuery *block, int level)
{
    qpdump(level, "Having Expression\n");
    dump_list(block->having, level + 1);
}

void qpc_dump_orderby(QpcQuery *block, int level)
{
    qpdump(level, "Order By\n");
    for (const QpcOrderBy *o = block->order; o; o = o->next) {
        qpdump(level + 1, "%s ", o->desc ? "DESC" : "ASC");
        qpc_dump_sel_part(o->sel, 0);
    }
}

void qpc_dump_groupby(QpcQuery *block, int level)
{
    qpdump(level, "Group By\n");
    for (const QpcGroupBy *g = block->group; g; g = g->next)
        qpc_dump_sel_part(g->sel, level + 1);
}

void qpc_dump_query(QpcQuery *block, int level, int full)
{
    if (!block) {
        qpdump(level, "(NIL)\n");
        return;
    }
    qpc_dump_select(block, level);
    qpc_dump_tbl_list(block, level, full);
    // A planned block shows its evaluation view, which holds its
    // conditions; before planning the block shows them itself.
    const auto *plan = static_cast<const QpcQueryPlan *>(block->plan);
    if (plan && plan->view) {
        qpdump(level, "Evaluation View\n");
        qpc_dump_view(plan->view, level + 1);
    } else {
        qpc_dump_where_expr(block, level);
        qpc_dump_having_expr(block, level);
        qpc_dump_orderby(block, level);
        qpc_dump_groupby(block, level);
    }
    // A blank line ends each block, so nested and sibling blocks stay apart.
    qpdump(0, "\n");
}

void qpc_dump_sql(QueryTop *top, int level)
{
    if (!top)
        return;
    // The query flags print in octal, with 0 when the top has no query.
    qpdump(level, "Dump of Query - Id : %d - Flag 0%o\n", int(top->mal_id),
           unsigned(top->query ? top->query->flags : 0));
    qpc_dump_query(top->query, level, 1);
    if (top->hostvars) {
        qpdump(level, "Host variables:\n");
        std::vector<const QpHostvar *> vars;  // newest first in the query
        // Host variables are reversed in the same way as tables, so they show in the order they
        // were added.
        for (const QpHostvar *h = top->hostvars; h; h = h->next)
            vars.insert(vars.begin(), h);
        for (const QpHostvar *h : vars) {
            qpdump(level + 1, "Host var: '%s' = ", h->name ? h->name : "");
            // A host variable whose value kind is 0 prints "(NIL)" instead of an operand.
            if (h->value.kind)
                dump_operand(&h->value, level + 1);
            else
                qpdump(0, "(NIL)\n");
        }
    }
    if (top->retry_expr) {
        // The retry expression is shown only when the top holds one.
        qpdump(level, "Retry Expression\n");
        dump_list(top->retry_expr, level + 1);
    }
}

void final_dump(QueryTop *top)
{
    qpdump(0, "Final dump:\n");
    // The final dump starts at level 0, with the full table listing.
    qpc_dump_sql(top, 0);
}

void dump_one_col(const void *value, int type, int length)
{
    // Values are read as stored RDS numbers. Strings are printed with an explicit width of length,
    // so they need no terminating zero.
    auto p = static_cast<const unsigned char *>(value);
    switch (type) {
    case DDT_BYTE: case DDT_ENUM: qpdump(0, "%3d ", int(long_from_rds(p, RDS_BYTE))); break;
    case DDT_SHORT: qpdump(0, "%5d ", int(long_from_rds(p, RDS_SHORT))); break;
    case DDT_LONG: case DDT_INT_T: case DDT_INT_8: case DDT_INT_U: case DDT_INT_V: case DDT_SET:
        qpdump(0, "%7d ", int(long_from_rds(p, RDS_LONG)));
        break;
    case DDT_FLOAT: qpdump(0, "%-4.4f ", double_from_rds(p, RDS_FLOAT)); break;
    case DDT_DOUBLE: qpdump(0, "%-4.4f ", double_from_rds(p, RDS_DOUBLE)); break;
    case DDT_STRING: case DDT_MSTRING: qpdump(0, "'%.*s' ", length, reinterpret_cast<const char *>(p)); break;
    // An unknown type prints a message in place of the value, and the line carries on.
    default: qpdump(0, "Illegal type %d in put_extvar\n", type); break;
    }
}

// ---- Result data sets -------------------------------------------------------------------------

void dump_rds_info(Rds *rds, int level)
{
    if (!rds)
        return;
    qpdump(level, "Dump Info on RDS:");
    // The pool number is what is printed as MalId.
    qpdump(0, "MalId %d - Size %d %d - Flag %d\n", int(rds->pool), rds->max_size, rds->row_len, rds->flags);
    for (int i = 0; i < rds->nr_cols; i++) {
        const RdsColumn &c = rds->cols[i];
        // Columns are numbered from 1 here, the same way entries of reduced rows refer to them.
        qpdump(level + 1, "[%2d] type %3d dept %3d size %3d offset %3d\n", i + 1, c.type, c.depth, c.size, c.offset);
    }
    if (rds->nr_idx_cols > 0) {
        // A set with a group prints its index columns as the group index.
        qpdump(level, rds->group ? "Group Index:" : "Index:");
        for (int i = 0; i < rds->nr_idx_cols; i++)
            qpdump(0, " %d", rds->idx_cols[i]);
        qpdump(0, "\n");
    }
    if (rds->group && rds->group->nr_funcs > 0) {
        // Each group function shows its column and the name rds_func_name gives it.
        qpdump(level, "\nGroup Func: ");
        for (int i = 0; i < rds->group->nr_funcs; i++)
            qpdump(0, " %d (%s)", rds->group->funcs[i].column, rds_func_name(rds->group->funcs[i].function));
        qpdump(0, "\n");
    }
    // The statistics need at least one entry, which also keeps the divisions below off zero. For
    // example, tot_entry 100, row_len 40 and tot_size 1000 give an unreduced 4000 bytes (printed
    // 3.91 in KiB), a reduce size of 10 and 25.00 percent.
    if ((rds->flags & RDS_REDUCED) && rds->tot_entry > 0) {
        // The product is taken in long, so a large entry count times the row length is not
        // multiplied in int.
        long unreduced = long(rds->tot_entry) * rds->row_len;
        qpdump(level, "Reduction at entry %d, total used %d (row size %d, reduce size %d)\n", rds->tot_entry,
               int(rds->tot_size), rds->row_len, int(rds->tot_size / rds->tot_entry));
        qpdump(level, "Total unreduced: %2.2f\n", unreduced / 1024.0);
        qpdump(level, "Without reduction: %2.2f\n", 100.0 * double(rds->tot_size) / double(unreduced));
    }
}

namespace {

// Carries the set and the indent level through the void context pointer that rds_scan_reduced
// hands to each call of the row callback.
struct ReducedDump {
    Rds *rds;
    int level;
};

void dump_reduced_row(void *context, int row_number, const RdsEntry *entries, int count)
{
    auto *d = static_cast<ReducedDump *>(context);
    indent(d->level);
    qpdump(0, "[%d]", row_number);
    for (int i = 0; i < count; i++) {
        const RdsEntry &e = entries[i];
        // Only an entry with every RDS_ST_SAME bit set is skipped; partial matches are printed.
        if ((e.state & RDS_ST_SAME) == RDS_ST_SAME)
            continue;  // the row repeats the previous one
        // Entry columns count from 1, so the column description sits at index column - 1.
        const RdsColumn &c = d->rds->cols[e.column - 1];
        if (!(e.state & RDS_ST_VALUE))
            qpdump(0, " %d:%s", e.column, (e.state & RDS_ST_CLEAR) ? "CLEAR" : (e.state & RDS_ST_UNREF) ? "UNREF" : "-");
        else if (c.type == RDS_STRING || c.type == RDS_LSTRING)
            qpdump(0, " %d:%.*s", e.column, e.length, reinterpret_cast<const char *>(e.value));
        else if (c.type == RDS_FLOAT || c.type == RDS_DOUBLE)
            qpdump(0, " %d:%f", e.column, double_from_rds(e.value, c.type));
        else
            qpdump(0, " %d:%d", e.column, int(long_from_rds(e.value, c.type)));
    }
    qpdump(0, "\n");
}

}  // namespace

void dump_rds_rows(Rds *rds, int level)
{
    if (!rds)
        return;
    if (rds->flags & RDS_REDUCED) {
        // Reduced rows are shown as stored: the changed columns of each row.
        ReducedDump d{rds, level};
        // The scan calls dump_reduced_row once for each stored row, passing d as its context.
        rds_scan_reduced(rds, dump_reduced_row, &d);
        qpdump(level, "End of RDS\n");
        return;
    }
    // The dump reads the set on its own: the caller's reading position and
    // the column states stay as they were.
    int64_t rpos = rds->rpos;
    int rrow = rds->rrow;
    // The states need saving because reading a row sets each column's state, as the loop below
    // reads c.state after each rds_get_seq.
    std::vector<uint8_t> states(size_t(rds->nr_cols));
    for (int i = 0; i < rds->nr_cols; i++)
        states[size_t(i)] = rds->cols[i].state;
    std::vector<unsigned char> row(size_t(rds->row_len) + 1);
    rds_start_get_seq(rds);
    // Each row read returns 0, and any other result ends the dump.
    while (rds_get_seq(rds, row.data()) == 0) {
        indent(level);
        for (int i = 0; i < rds->nr_cols; i++) {
            const RdsColumn &c = rds->cols[i];
            const unsigned char *v = row.data() + c.offset;
            // The state tests run in order, so an unreferenced column shows as <unref> even if its
            // null or clear bit is also set.
            if (c.state & RDS_ST_UNREF)
                qpdump(0, "<unref> ");
            else if (c.state & RDS_ST_NULL)
                qpdump(0, "<null> ");
            else if (c.state & RDS_ST_CLEAR)
                qpdump(0, "<clear> ");
            else if (c.type == RDS_FLOAT || c.type == RDS_DOUBLE)
                qpdump(0, "%f ", double_from_rds(v, c.type));
            else if (c.type == RDS_STRING || c.type == RDS_LSTRING)
                qpdump(0, "%.*s ", int(c.size) * c.depth, reinterpret_cast<const char *>(v));
            else
                qpdump(0, "%d ", int(long_from_rds(v, c.type)));
        }
        qpdump(0, "\n");
    }
    qpdump(level, "End of RDS\n");
    // The saved position and states are put back only after the last row, so the caller's next
    // read carries on where it was.
    rds->rpos = rpos;
    rds->rrow = rrow;
    for (int i = 0; i < rds->nr_cols; i++)
        rds->cols[i].state = states[size_t(i)];
}
