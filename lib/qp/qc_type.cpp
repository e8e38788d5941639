// The walk over condition trees with its modes, the operand type checks,
// the subscript and company-number usage checks, the evaluation threading,
// and the helpers that hand conditions to database views and prepare
// client-evaluated subqueries. The planner (qc_plan), the distribution
// and the retry points use the same walk.
#include "qpc_view.h"

#include "dd.h"
#include "sql.h"

#include <cstring>
#include <vector>

namespace {

QpcTablePlan *tplan(QpcTable *t)
{
    return qpc_table_plan(t);
}

// A table without a plan counts as not handled.
bool handled(QpcTable *t)
{
    QpcTablePlan *p = tplan(t);
    return p && (p->flags & QPP_HANDLED);
}

// Only prints a trace with this file's name, the caller's line, the mode and an operator or
// operand code; callers return -1 themselves.
void illegal(int line, int mode, int code)
{
    qpdump(0, "Illegal combination %s:%d: mode %d op %d\n", __FILE_NAME__, line, mode, code);
}

// Elements of a combined list that stand for values: the key-search head and
// the combined column itself only describe the list.
bool value_element(const QpOperand &op)
{
    // Skips the key-search head that make_combined puts first and the composite column that
    // make_comb_col puts first; every other element counts, including component columns.
    if (op.kind == QP_SEARCH)
        return false;
    if (op.kind == QpcCol && op.v.col && op.v.col->dd && op.v.col->dd->type == DDT_COMPOSITE)
        return false;
    return true;
}

// The table behind an operand that names one directly: a column's table, a group entry's column's
// table, or the table itself for table and company references; every other kind gives null.
QpcTable *table_of(const QpOperand &op)
{
    switch (op.kind) {
    case QpcCol: return op.v.col ? op.v.col->table : nullptr;
    case QpcHaving: return op.v.having && op.v.having->col ? op.v.having->col->table : nullptr;
    case QpcRefTable: case QpcCompnrTbl: return op.v.table;
    default: return nullptr;
    }
}

QpcColumn *column_of(const QpOperand &op)
{
    if (op.kind == QpcCol)
        return op.v.col;
    if (op.kind == QpcHaving && op.v.having)
        return op.v.having->col;
    return nullptr;
}

// Tables whose values appear in an operand, subqueries left out.
void tables_of(const QpOperand &op, std::vector<QpcTable *> &out)
{
    // Gathers distinct tables in first-seen order. A direct table ends the descent; expressions,
    // combined lists without their descriptive elements and company operands are searched inside,
    // while subquery operands fall to the default and add nothing.
    if (QpcTable *t = table_of(op)) {
        for (QpcTable *k : out)
            if (k == t)
                return;
        out.push_back(t);
        return;
    }
    switch (op.kind) {
    // All five slots are visited whatever the expression's code; a slot of a kind that names no
    // table adds nothing.
    case QpSubexpr:
        if (QpSubExpr *s = op.v.sub) {
            for (const QpOperand *o : {&s->op1, &s->op2, &s->index1, &s->index2, &s->size})
                tables_of(*o, out);
        }
        break;
    case QpcCombCol: case QpcCombined:
        for (QpOperandList *e = op.v.list; e; e = e->next)
            if (value_element(e->operand))
                tables_of(e->operand, out);
        break;
    case QpCompnrOper:
        if (op.v.compnr)
            tables_of(op.v.compnr->value, out);
        break;
    default:
        break;
    }
}

bool in_tables(const std::vector<QpcTable *> &list, QpcTable *t)
{
    for (QpcTable *k : list)
        if (k == t)
            return true;
    return false;
}

// A list counts as an OR level only when its first node has QPN_OR without QPN_AND; anything else,
// an empty list included, is treated as AND.
int level_of(const QpExprNode *list)
{
    return list && (list->flags & QPN_OR) && !(list->flags & QPN_AND) ? QPN_OR : QPN_AND;
}

// ---- The walker --------------------------------------------------------------------------------

struct Walker {
    // mode picks what each visit computes, and ctx carries the table, block, view, subquery,
    // operator and node slots that the mode reads or writes. Each entry point builds a fresh
    // Walker, so all state between calls lives in the context.
    int mode;
    QpWalk *ctx;

    int list(QpExprNode *list, int value);
    int node(QpExprNode *node, int value);
    int pred(QpPredicate *p, int value);
    int operand(QpOperand *op, int value);
    int sub(QpSubExpr *s, int value);
    int subquery(QpcQuery *block, int value);
    int cost_pred(QpPredicate *p);
    int dep_pred(QpPredicate *p, int value);
    int dep_subquery(QpcQuery *block, int value);
};

// Combines two costs: a negative side gives -1, a side above 7 gives 8, one nonzero side passes
// through, two nonzero sides give 6 and two zeros give 0. For example (3, 0) gives 3, (3, 4) gives
// 6 and (9, 2) gives 8.
int combine_cost(int b, int c)
{
    if (b < 0 || c < 0)
        return -1;
    if (b > 7 || c > 7)
        return 8;
    if (b && !c)
        return b;
    if (!b && c)
        return c;
    return b && c ? 6 : 0;
}

// Lifts a cost from 1 to 6 up to 6, e.g. 2 becomes 6; 0, 7, 8 and errors pass unchanged.
int widen(int cost)
{
    return cost >= 1 && cost <= 6 ? 6 : cost;
}

int Walker::list(QpExprNode *first, int value)
{
    // An empty list costs 0, answers 1 in the two modes that need every part to succeed, and 0
    // elsewhere.
    if (!first)
        return mode == QPW_COST ? 0 : (mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER) ? 1 : 0;
    int level = level_of(first);
    switch (mode) {
    // At an AND level the result is the smallest nonzero node cost, starting from 8, so a level of
    // zeros gives 8; at an OR level it is the largest, lifted to 6 when any node is nonzero. AND
    // of 0, 3, 5 gives 3, OR of 0 and 3 gives 6. Each node keeps its own cost in n->cost.
    case QPW_COST: {
        int cost = level == QPN_AND ? 8 : 0;
        bool any = false;
        for (QpExprNode *n = first; n; n = n->next) {
            int m = node(n, value);
            if (m < 0)
                return -1;
            n->cost = uint8_t(m);
            if (level == QPN_AND) {
                if (m > 0 && m < cost)
                    cost = m;
            } else {
                any = any || m > 0;
                if (m > cost)
                    cost = m;
            }
        }
        if (level == QPN_OR && any && cost < 6)
            cost = 6;
        return cost;
    }
    // These modes stop at the first node giving a nonzero answer, a match or an error.
    case QPW_USES_TABLE: case QPW_FIND_SUBQUERY:
        for (QpExprNode *n = first; n; n = n->next) {
            int r = node(n, value);
            if (r != 0)
                return r;
        }
        return 0;
    // These modes need every node to answer positively and return the first 0 or error as it is.
    case QPW_VIEW_EVALUATES: case QPW_SUBQUERY_ON_DRIVER:
        for (QpExprNode *n = first; n; n = n->next) {
            int r = node(n, value);
            if (r <= 0)
                return r;
        }
        return 1;
    // At an AND level more than one company condition on the table is an error; at an OR level
    // every node must give the same answer. The level answers 2 when an AND level holds one, or
    // the shared OR answer, so nested levels are checked the same way: AND of 2 and 1 gives 2, OR
    // of 2 and 1 fails.
    case QPW_COMPNR_USAGE: {
        // A predicate counts 2 when it is a company condition of the table.
        int seen2 = 0, common = 0;
        for (QpExprNode *n = first; n; n = n->next) {
            int m = node(n, value);
            if (m < 0)
                return -1;
            if (level == QPN_AND) {
                if (m == 2 && ++seen2 > 1) {
                    sql_error("Multiple AND's for %s.%s not allowed", ctx->table->alias, "_compnr");
                    return -1;
                }
            } else {
                if (common && m != common) {
                    sql_error("Incorrect usage of OR for %s.%s", ctx->table->alias, "_compnr");
                    return -1;
                }
                common = m;
            }
        }
        return level == QPN_AND ? (seen2 ? 2 : 1) : common;
    }
    // The remaining modes visit every node and stop only on an error.
    default:
        for (QpExprNode *n = first; n; n = n->next)
            if (node(n, value) < 0)
                return -1;
        return 0;
    }
}

int Walker::node(QpExprNode *n, int value)
{
    // Cleanup clears the view and client marks before descending, so a later pass can hand the
    // conditions out again.
    if (mode == QPW_CLEANUP)
        n->flags = uint8_t(n->flags & ~(QPN_IN_VIEW | QPN_ON_CLIENT));
    if (n->flags & QPN_HAS_PRED)
        return pred(n->c.pred, value);
    return list(n->c.list, value);
}

int Walker::cost_pred(QpPredicate *p)
{
    // EXISTS has no left side to cost.
    int b = p->oper == QP_EXISTS || p->oper == QP_NOT_EXISTS ? 0 : operand(&p->left, 0);
    int c = operand(&p->right, 0);
    if (b < 0 || c < 0)
        return -1;
    switch (p->oper) {
    // For not-equal, LIKE, IN and the negated range operators both sides are widened before
    // combining, so a side costing 2 against a constant gives combine_cost(6, 0), which is 6.
    case QP_NE: case QP_LIKE: case QP_NOT_LIKE: case QP_IN: case QP_NOT_IN: case QP_NOT_BETWEEN:
    case QP_NOT_INRANGE:
        return combine_cost(widen(b), widen(c));
    case QP_EXISTS: case QP_NOT_EXISTS:
        return widen(c);
    // Reference operators turn a left cost from 1 to 5 into 2 before combining, e.g. 4 against 0
    // gives 2; higher costs pass as they are.
    case QP_REF_SKIP: case QP_REF_CLEAR: case QP_REF_SETUNREF: case QP_REF_CLRUNREF:
        if (b >= 1 && b <= 5)
            b = 2;
        return combine_cost(b, c);
    // A company condition on the walked table rejects a right side costing 1 to 7 and costs 0 when
    // the right side costs 0; a right side of 8, or a company condition on another table, takes
    // the usual combination.
    case QP_COMPNR:
        if (p->left.kind == QpcCompnrTbl && p->left.v.table == ctx->table) {
            if (c >= 1 && c <= 7) {
                sql_error("Illegal usage of companynr specification");
                return -1;
            }
            if (c == 0)
                return 0;
        }
        return combine_cost(b, c);
    default:
        return combine_cost(b, c);
    }
}

// A probe walk in QPW_USES_TABLE mode on a copy of the context tells whether the subquery's
// conditions mention the walked table; if so each other table of the subquery depends on it with
// 4. A positive value makes the walked table depend on each of them with that value. The
// subquery's conditions are then walked in this mode with ctx->block switched to the subquery and
// restored.
int Walker::dep_subquery(QpcQuery *block, int value)
{
    QpcTable *t = ctx->table;
    QpWalk probe = *ctx;
    probe.block = block;
    Walker uses{QPW_USES_TABLE, &probe};
    bool used = uses.list(qpc_block_where(block), 0) > 0;
    for (QpcTable *s = block->tables; s; s = s->next) {
        if (s == t)
            continue;
        if (used && set_dependency(ctx->matrix, s, t, 4) < 0)
            return -1;
        if (value > 0 && set_dependency(ctx->matrix, t, s, value) < 0)
            return -1;
    }
    QpcQuery *saved = ctx->block;
    ctx->block = block;
    int r = list(qpc_block_where(block), value);
    ctx->block = saved;
    return r;
}

// Records what the walked table must wait for because of one predicate: the tables of each side
// are gathered once, and depend_on makes the walked table depend on every other table of a side
// with the given weight.
int Walker::dep_pred(QpPredicate *p, int value)
{
    QpcTable *t = ctx->table;
    std::vector<QpcTable *> left, right;
    tables_of(p->left, left);
    tables_of(p->right, right);
    auto depend_on = [&](const std::vector<QpcTable *> &list, int v) {
        for (QpcTable *k : list)
            if (k != t && set_dependency(ctx->matrix, t, k, v) < 0)
                return -1;
        return 0;
    };
    auto direct = [](const QpOperand &op) { return op.kind != QpSubexpr && op.kind != QpcSubquery; };
    switch (p->oper) {
    case QP_EXISTS: case QP_NOT_EXISTS:
        return p->right.kind == QpcSubquery ? dep_subquery(p->right.v.subquery, value) : 0;
    case QP_REF_SKIP: case QP_REF_CLEAR: case QP_REF_SETUNREF: case QP_REF_CLRUNREF:
        // The source (right) waits for the target (left).
        if (in_tables(right, t))
            return depend_on(left, 3);
        return 0;
    // A company condition on the walked table may not read that table on its right side, and makes
    // it depend on the right side's tables with 5; a company condition on another table adds
    // nothing here.
    case QP_COMPNR:
        if (p->left.kind == QpcCompnrTbl && p->left.v.table == t) {
            if (in_tables(right, t)) {
                sql_error("Illegal usage of companynr specification");
                return -1;
            }
            return depend_on(right, 5);
        }
        return 0;
    // These operators add no dependencies.
    case QP_DBVIEW: case QP_SUBQUERY_EXPR: case QP_END_Q: case QP_COMPNR_CHK: case QP_SEARCH:
        return 0;
    default:
        break;
    }
    // For ordinary comparisons the walked table depends with 2 on the other side's tables only
    // when it appears on a side directly, not inside an expression or subquery, so t.a + 1 = s.b
    // adds nothing here. A subquery on one side is walked with value 2 when the walked table is
    // directly on the opposite side, else with the caller's value.
    bool left_t = direct(p->left) && in_tables(left, t);
    bool right_t = direct(p->right) && in_tables(right, t);
    if (left_t && depend_on(right, 2) < 0)
        return -1;
    if (right_t && depend_on(left, 2) < 0)
        return -1;
    if (p->left.kind == QpcSubquery && dep_subquery(p->left.v.subquery, right_t ? 2 : value) < 0)
        return -1;
    if (p->right.kind == QpcSubquery && dep_subquery(p->right.v.subquery, left_t ? 2 : value) < 0)
        return -1;
    return 0;
}

int Walker::pred(QpPredicate *p, int value)
{
    // A missing predicate passes the modes that need every part and is 0 elsewhere.
    if (!p)
        return mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER ? 1 : 0;
    switch (mode) {
    case QPW_COST:
        return cost_pred(p);
    case QPW_DEPENDENCIES:
        return dep_pred(p, value);
    // Only the operator is noted, so make_subquery can choose the view form for a subquery met
    // under this predicate.
    case QPW_SUBQUERY_LIST:
        ctx->oper = p->oper;
        break;
    case QPW_COMPNR_USAGE:
        return p->oper == QP_COMPNR && p->left.kind == QpcCompnrTbl && p->left.v.table == ctx->table
                   ? 2
                   : 1;
    default:
        break;
    }
    // EXISTS has only its subquery, on the right.
    if (p->oper == QP_EXISTS || p->oper == QP_NOT_EXISTS)
        return operand(&p->right, value);
    // The left side decides whether the right is visited: a nonzero answer ends the search modes,
    // 0 or an error ends the modes that need every part, and an error ends the rest.
    int a = operand(&p->left, value);
    if (mode == QPW_USES_TABLE || mode == QPW_FIND_SUBQUERY) {
        if (a != 0)
            return a;
    } else if (mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER) {
        if (a <= 0)
            return a;
    } else if (a < 0) {
        return -1;
    }
    return operand(&p->right, value);
}

int Walker::sub(QpSubExpr *s, int value)
{
    if (!s)
        return mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER ? 1 : 0;
    // Visits the slots the code uses: base, both indexes and size for indexing, the base alone for
    // parentheses, and both operands otherwise.
    std::vector<QpOperand *> parts{&s->op1, &s->op2};
    if (s->code == QP_INDEXING)
        parts = {&s->op1, &s->index1, &s->index2, &s->size};
    else if (s->code == QP_PAREN)
        parts = {&s->op1};
    // Cost starts from the first slot's cost and combines each later slot into it, so indexing a
    // cost-3 column with constants stays at combine_cost(3, 0), which is 3.
    if (mode == QPW_COST) {
        int cost = 0;
        for (QpOperand *o : parts) {
            int c = operand(o, value);
            if (c < 0)
                return -1;
            cost = o == parts.front() ? c : combine_cost(cost, c);
        }
        return cost;
    }
    for (QpOperand *o : parts) {
        int r = operand(o, value);
        if ((mode == QPW_USES_TABLE || mode == QPW_FIND_SUBQUERY) && r != 0)
            return r;
        if ((mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER) && r <= 0)
            return r;
        if (r < 0)
            return -1;
    }
    return mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER ? 1 : 0;
}

int Walker::subquery(QpcQuery *block, int value)
{
    // ctx->block points at the subquery while its conditions are walked and is put back on every
    // return.
    QpcQuery *saved = ctx->block;
    ctx->block = block;
    // Every table of the subquery needs a plan on the view's driver, a driver that is not
    // qpc_unknown_driver() and not flagged multi or value; one table failing gives 0 without
    // walking the conditions.
    if (mode == QPW_SUBQUERY_ON_DRIVER) {
        for (QpcTable *t = block->tables; t; t = t->next) {
            QpcTablePlan *p = tplan(t);
            bool same = p && ctx->view && p->driver && p->driver == ctx->view->driver &&
                        p->driver != qpc_unknown_driver() && !(p->flags & (QPP_DRV_MULTI | QPP_DRV_VALUE));
            if (!same) {
                ctx->block = saved;
                return 0;
            }
        }
    }
    // Cleanup resets the subquery's tables before its conditions are cleared.
    if (mode == QPW_CLEANUP)
        re_init_tables(block);
    int w = list(qpc_block_where(block), value);
    // Any positive answer is reduced to 1.
    if (mode == QPW_SUBQUERY_ON_DRIVER && w > 0)
        w = 1;
    ctx->block = saved;
    return w;
}

int Walker::operand(QpOperand *op, int value)
{
    if (!op)
        return mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER ? 1 : 0;
    // Enumeration values become plain longs in place on the first visit in any mode, so later
    // passes see a constant.
    if (op->kind == QpEnum) {
        int32_t v = op->v.enm ? op->v.enm->value : 0;
        op->kind = QpLong;
        op->v.l = v;
    }
    bool all = mode == QPW_VIEW_EVALUATES || mode == QPW_SUBQUERY_ON_DRIVER;
    switch (op->kind) {
    // Constants and host variables read no table: 1 in the modes that need every part to pass, 0
    // elsewhere.
    case 0: case QpString: case QpLong: case QpDouble: case QpSet: case QpNullValue:
    case QpcHostvar:
        // When gathering input columns, each distinct host variable is appended to the view's
        // array, which is regrown by one slot and copied on every addition.
        if (mode == QPW_VIEW_INCOLS && op->kind == QpcHostvar && ctx->view) {
            DbView *v = ctx->view;
            for (int i = 0; i < v->nr_hostvars; ++i)
                if (v->hostvars[i] == op->v.hostvar)
                    return 0;
            QpcTop *top = v->block->top;
            auto **grown = static_cast<QpHostvar **>(
                qpc_exec_alloc(top, long(sizeof(QpHostvar *)) * (v->nr_hostvars + 1)));
            if (!grown)
                return -1;
            if (v->nr_hostvars)
                std::memcpy(grown, v->hostvars, sizeof(QpHostvar *) * size_t(v->nr_hostvars));
            grown[v->nr_hostvars++] = op->v.hostvar;
            v->hostvars = grown;
        }
        return all ? 1 : 0;
    case QpSubexpr:
        return sub(op->v.sub, value);
    case QpcCol: case QpcHaving: case QpcRefTable: case QpcCompnrTbl: {
        QpcTable *t = table_of(*op);
        QpcColumn *c = column_of(*op);
        switch (mode) {
        // A company reference costs 1 on the walked table and 0 elsewhere, a table reference 2. A
        // column of the walked table costs qpc_cost_of_column when the table belongs to the walked
        // block, else 0 if handled and 6 if not; columns of other tables cost 0 when handled and 8
        // otherwise.
        case QPW_COST:
            if (op->kind == QpcCompnrTbl)
                return t == ctx->table ? 1 : 0;
            if (op->kind == QpcRefTable)
                return 2;
            if (t == ctx->table)
                return t->query == ctx->block ? qpc_cost_of_column(c) : handled(t) ? 0 : 6;
            return handled(t) ? 0 : 8;
        case QPW_USES_TABLE:
            return t == ctx->table ? 1 : 0;
        // A reference to a table of another view becomes an input column here, and qpc_add_incol
        // makes it an output column of that view; table references, tables without a view and this
        // view's own tables add nothing. A company reference passes a null column.
        case QPW_VIEW_INCOLS: {
            QpcTablePlan *p = tplan(t);
            if (op->kind == QpcRefTable || !p || !p->view || p->view == ctx->view)
                return 0;
            return qpc_add_incol(ctx->view, op->kind == QpcCompnrTbl ? nullptr : c, t) < 0 ? -1 : 0;
        }
        // References to this view's own tables become its output columns, a company reference as
        // the DBV_FN_COMPNR function column.
        case QPW_VIEW_OUTCOLS: {
            QpcTablePlan *p = tplan(t);
            if (!p || p->view != ctx->view || op->kind == QpcRefTable)
                return 0;
            if (op->kind == QpcCompnrTbl)
                return qpc_add_outcol(ctx->view, nullptr, t, DBV_FN_COMPNR) < 0 ? -1 : 0;
            return qpc_add_outcol(ctx->view, c, t, DBV_FN_NONE) < 0 ? -1 : 0;
        }
        // Without a view, or for a table without a plan, a reference cannot be evaluated. A table
        // still being assigned passes and sets ctx->oper, which expr_per_view requires before
        // handing a condition to a view; otherwise the table must have a view.
        case QPW_VIEW_EVALUATES: {
            QpcTablePlan *p = tplan(t);
            if (!ctx->view || !p)
                return 0;
            if (p->flags & QPP_ASSIGNING) {
                ctx->oper = 1;  // uses a table of this view
                return 1;
            }
            return p->view ? 1 : 0;
        }
        case QPW_FIND_SUBQUERY:
            return 0;
        case QPW_SUBQUERY_ON_DRIVER: case QPW_SUBQUERY_LIST: case QPW_CLEANUP: case QPW_COMPNR_USAGE:
        case QPW_DEPENDENCIES:
            return all ? 1 : 0;
        default:
            illegal(__LINE__, mode, op->kind);
            return -1;
        }
    }
    // A company operand is judged by its value; an empty one reads nothing.
    case QpCompnrOper:
        return op->v.compnr ? operand(&op->v.compnr->value, value) : (all ? 1 : 0);
    case QpcCombCol: case QpcCombined: {
        // A key-search head on the walked table, in the walked block, costs map_mode_to_cost of
        // its mode; a combined column whose composite belongs there costs that column's cost.
        // Otherwise the value costs 6 if any value element costs something and 0 if none does.
        if (mode == QPW_COST) {
            QpOperandList *e = op->v.list;
            if (e && e->operand.kind == QP_SEARCH && e->operand.v.key &&
                e->operand.v.key->table == ctx->table && ctx->table->query == ctx->block)
                return map_mode_to_cost(e->operand.v.key->mode);
            if (e && op->kind == QpcCombCol && e->operand.kind == QpcCol && e->operand.v.col &&
                e->operand.v.col->table == ctx->table && ctx->table->query == ctx->block)
                return qpc_cost_of_column(e->operand.v.col);
            bool any = false;
            for (; e; e = e->next) {
                if (!value_element(e->operand))
                    continue;
                int c = operand(&e->operand, value);
                if (c < 0)
                    return -1;
                any = any || c > 0;
            }
            return any ? 6 : 0;
        }
        // Other modes visit only the value elements, with the same stop rules as predicates.
        for (QpOperandList *e = op->v.list; e; e = e->next) {
            if (!value_element(e->operand))
                continue;
            int r = operand(&e->operand, value);
            if ((mode == QPW_USES_TABLE || mode == QPW_FIND_SUBQUERY) && r != 0)
                return r;
            if (all && r <= 0)
                return r;
            if (r < 0)
                return -1;
        }
        return all ? 1 : 0;
    }
    case QpcSubquery: {
        QpcQuery *block = op->v.subquery;
        if (!block)
            return all ? 1 : 0;
        // These modes descend into the subquery's conditions; dependency collection goes through
        // dep_subquery instead.
        switch (mode) {
        case QPW_COST: case QPW_USES_TABLE: case QPW_SUBQUERY_ON_DRIVER: case QPW_CLEANUP: case QPW_COMPNR_USAGE:
            return subquery(block, value);
        case QPW_DEPENDENCIES:
            return dep_subquery(block, value);
        case QPW_FIND_SUBQUERY:
            // Found when this is the subquery sought; otherwise its conditions are searched for
            // nested ones.
            return block == ctx->subquery ? 1 : subquery(block, value);
        // A subquery that already has a view is listed once in the view's subquery array, regrown
        // by one slot and copied like the host variables; one without a view has its conditions
        // searched for input columns.
        case QPW_VIEW_INCOLS: {
            QpcQueryPlan *qp = qpc_query_plan(block);
            DbView *v = ctx->view;
            if (qp && qp->view) {
                for (int i = 0; i < v->nr_subqs; ++i)
                    if (v->subqs[i] == block)
                        return 0;
                auto **grown = static_cast<QpcQuery **>(
                    qpc_exec_alloc(v->block->top, long(sizeof(QpcQuery *)) * (v->nr_subqs + 1)));
                if (!grown)
                    return -1;
                if (v->nr_subqs)
                    std::memcpy(grown, v->subqs, sizeof(QpcQuery *) * size_t(v->nr_subqs));
                grown[v->nr_subqs++] = block;
                v->subqs = grown;
                return 0;
            }
            return subquery(block, value);
        }
        case QPW_VIEW_OUTCOLS:
            // Columns of the view that a correlated subquery reads.
            return subquery(block, value);
        case QPW_VIEW_EVALUATES:
            return 0;  // subqueries are evaluated on the client
        // make_subquery prepares the subquery for the client, using the operator that pred noted
        // in ctx->oper.
        case QPW_SUBQUERY_LIST:
            return make_subquery(op, ctx->oper, ctx->nodes);
        default:
            illegal(__LINE__, mode, op->kind);
            return -1;
        }
    }
    // After make_subquery without a node list the operand refers to the subquery's view.
    case QpcSubqView: {
        auto *view = static_cast<QpcView *>(op->v.p);
        switch (mode) {
        case QPW_CLEANUP:
            // Back to the subquery itself: a rebuild prepares it again.
            if (view && view->block) {
                QpcQuery *block = view->block;
                op->kind = QpcSubquery;
                op->v.subquery = block;
                return subquery(block, value);
            }
            return 0;
        case QPW_FIND_SUBQUERY:
            // The sought subquery is recognised through the view's block.
            return view && view->block == ctx->subquery ? 1 : 0;
        case QPW_VIEW_EVALUATES:
            return 0;
        // Input columns are gathered as for the subquery itself, through a temporary operand, so
        // the view form stays in place.
        case QPW_VIEW_INCOLS:
            if (view && view->block) {
                QpOperand as_block{};
                as_block.kind = QpcSubquery;
                as_block.v.subquery = view->block;
                return operand(&as_block, value);
            }
            return 0;
        default:
            return all ? 1 : 0;
        }
    }
    case QpcSelPart: case QpcDbView:
        return all ? 1 : 0;
    default:
        // Unknown operand kinds are traced and fail the walk.
        qpdump(0, "Unexpected type %d in do_on_operand in %s, fmode %d \n", op->kind, "Client", mode);
        return -1;
    }
}

bool known_mode(int mode)
{
    // The eleven modes the walker handles; the entry points reject any other mode, or a null
    // context, with a trace and -1.
    switch (mode) {
    case QPW_COST: case QPW_DEPENDENCIES: case QPW_USES_TABLE: case QPW_VIEW_INCOLS: case QPW_VIEW_OUTCOLS:
    case QPW_VIEW_EVALUATES: case QPW_FIND_SUBQUERY: case QPW_SUBQUERY_ON_DRIVER: case QPW_SUBQUERY_LIST:
    case QPW_CLEANUP: case QPW_COMPNR_USAGE:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Walk entry points ---------------------------------------------------------------------------

int do_on_expr_node(QpExprNode *list, int mode, QpWalk *context, int value)
{
    // Every entry point checks mode and context the same way and starts the walk at its own level:
    // list, predicate, operand or expression.
    if (!known_mode(mode) || !context) {
        illegal(__LINE__, mode, 0);
        return -1;
    }
    Walker w{mode, context};
    return w.list(list, value);
}

int do_on_expr(QpPredicate *predicate, int mode, QpWalk *context, int value)
{
    if (!known_mode(mode) || !context) {
        illegal(__LINE__, mode, predicate ? predicate->oper : 0);
        return -1;
    }
    Walker w{mode, context};
    return w.pred(predicate, value);
}

int do_on_operand(QpOperand *operand, int mode, QpWalk *context, int value)
{
    if (!known_mode(mode) || !context) {
        illegal(__LINE__, mode, operand ? operand->kind : 0);
        return -1;
    }
    Walker w{mode, context};
    return w.operand(operand, value);
}

int do_on_sub_expr(QpSubExpr *sub, int mode, QpWalk *context, int value)
{
    if (!known_mode(mode) || !context) {
        illegal(__LINE__, mode, sub ? sub->code : 0);
        return -1;
    }
    Walker w{mode, context};
    return w.sub(sub, value);
}

// ---- Type checks ---------------------------------------------------------------------------------

namespace {

bool combined_kind(const QpOperand *op)
{
    // Table references are treated as combined values here and accepted against any other combined
    // value.
    return op && (op->kind == QpcCombCol || op->kind == QpcCombined || op->kind == QpcRefTable);
}

QpOperandList *first_value(QpOperandList *e)
{
    while (e && !value_element(e->operand))
        e = e->next;
    return e;
}

} // namespace

// Returns 1 when the two sides may be compared and 0 otherwise, reporting the mismatch only when
// report is set.
int qpc_type_check(QpOperand *left, QpOperand *right, int report)
{
    // Two combined values are checked pair by pair over their value elements, the descriptive
    // heads skipped; every pair is checked even after a failure so each mismatch can be reported,
    // and checking ends with the shorter list.
    if (combined_kind(left) && combined_kind(right)) {
        if (left->kind == QpcRefTable || right->kind == QpcRefTable)
            return 1;
        int ok = 1;
        QpOperandList *a = first_value(left->v.list);
        QpOperandList *b = first_value(right->v.list);
        for (; a && b; a = first_value(a->next), b = first_value(b->next))
            if (!qpc_type_check(&a->operand, &b->operand, report))
                ok = 0;
        return ok;
    }
    // An expression on either side is checked through its parts against the other side: indexing
    // and parentheses by their base, other expressions by both operands, so (a + b) = c checks a
    // against c and b against c. The left side is looked at first.
    for (auto [side, other] : {std::pair{left, right}, std::pair{right, left}}) {
        if (side && side->kind == QpSubexpr && side->v.sub) {
            QpSubExpr *s = side->v.sub;
            if (s->code == QP_INDEXING || s->code == QP_PAREN)
                return qpc_type_check(&s->op1, other, report);
            int a = qpc_type_check(&s->op1, other, report);
            int b = qpc_type_check(&s->op2, other, report);
            return a && b;
        }
    }
    int t1 = get_qp_type(left);
    int t2 = get_qp_type(right);
    if (t1 == QP_TYPE_INVALID || t2 == QP_TYPE_INVALID)
        return 0;
    if (t1 == QP_TYPE_UNKNOWN || t2 == QP_TYPE_UNKNOWN) {
        // A host variable without a type takes the other side's.
        QpOperand *unknown = t1 == QP_TYPE_UNKNOWN ? left : right;
        int known = t1 == QP_TYPE_UNKNOWN ? t2 : t1;
        // Only a string or number type is passed on; either way an unknown side is accepted.
        if (unknown && unknown->kind == QpcHostvar && unknown->v.hostvar &&
            (known == QP_TYPE_STRING || known == QP_TYPE_NUMBER))
            unknown->v.hostvar->type = known;
        return 1;
    }
    if ((t1 == QP_TYPE_COMBINED) != (t2 == QP_TYPE_COMBINED)) {
        if (report)
            sql_error("Type mismatch: combined and non-combined");
        return 0;
    }
    if (t1 != t2) {
        if (report)
            sql_error("Type incompatibility: %s and %s", type_description(t1), type_description(t2));
        return 0;
    }
    return 1;
}

// Gives the type of an indexing or substring expression and stores it in sub->type; 0 means an
// error was already reported.
int chk_indexing(QpSubExpr *sub)
{
    if (!sub)
        return 0;
    QpOperand *base = &sub->op1;
    QpcColumn *col = column_of(*base);
    bool array = col && col->dd && col->dd->depth > 1;
    int type = get_qp_type(base);
    bool string = type == QP_TYPE_STRING && (base->kind == QpString || col);
    // A string literal or a string column may take a substring; a second index on it needs an
    // array column.
    if (string) {
        if (sub->index2.kind && !array) {
            sql_error("Subscript for non-array column (%s) not allowed", col ? col->dd->name : "");
            sub->type = QP_TYPE_INVALID;
            return 0;
        }
        sub->type = QP_TYPE_STRING;
        return QP_TYPE_STRING;
    }
    // An array column may be cut into a range of elements; anything else
    // that is no string has no substring.
    if ((sub->size.kind || sub->index2.kind) && !array) {
        sql_error("Substring for non-string column not allowed");
        sub->type = QP_TYPE_INVALID;
        return 0;
    }
    // A subscript on a plain column that is neither string nor array is rejected; otherwise the
    // expression keeps the base's type.
    if (col && !array) {
        sql_error("Subscript for non-array column (%s) not allowed", col->dd->name);
        sub->type = QP_TYPE_INVALID;
        return 0;
    }
    sub->type = type;
    return type;
}

// Runs the company usage walk over the block's conditions once for each table with company
// specifications, that table in ctx->table; the first error stops it.
int chk_compnr_usage(QpcQuery *block)
{
    if (!block)
        return -1;
    for (QpcTable *t = block->tables; t; t = t->next) {
        if (!t->compnr_specs)
            continue;
        QpWalk ctx{};
        ctx.table = t;
        ctx.block = block;
        if (do_on_expr_node(block->where, QPW_COMPNR_USAGE, &ctx, 0) < 0)
            return -1;
    }
    return 0;
}

// ---- Evaluation threading --------------------------------------------------------------------------

void complete_tree(QpExprNode *list, QpExprNode *continuation)
{
    // Threads next_eval: at an AND level each node continues to its sibling and the last to the
    // continuation, at an OR level every node continues to the continuation, and a nested list
    // gets its node's continuation. For AND(a, OR(b, c)) with continuation E, a goes to the OR
    // node, and the OR node, b and c go to E.
    if (!list)
        return;
    bool and_level = level_of(list) == QPN_AND;
    for (QpExprNode *n = list; n; n = n->next) {
        QpExprNode *after = and_level && n->next ? n->next : continuation;
        n->next_eval = after;
        if (!(n->flags & QPN_HAS_PRED))
            complete_tree(n->c.list, after);
    }
}

QpExprNode *make_ENDQ_expr()
{
    // A predicate node with no operands and operator QP_END_Q; null if either allocation fails.
    QpPredicate *p = make_predicate(nullptr, nullptr, QP_END_Q);
    return p ? get_new_expr_node(QPN_PREDICATE, p) : nullptr;
}

// Without copy the list goes to make_AND_level. With copy, new nodes share each original's content
// pointer and cost, are flagged AND and lose the OR, view and client marks; the originals stay
// untouched. Any allocation failure gives null.
QpExprNode *make_AND_level_copy(QpExprNode *list, int copy)
{
    if (!copy)
        return make_AND_level(list);
    QpExprNode *head = nullptr;
    QpExprNode **tail = &head;
    for (QpExprNode *n = list; n; n = n->next) {
        QpExprNode *c = get_new_expr_node((n->flags & ~(QPN_AND | QPN_OR | QPN_IN_VIEW | QPN_ON_CLIENT)) | QPN_AND,
                                          n->c.p);
        if (!c)
            return nullptr;
        c->cost = n->cost;
        *tail = c;
        tail = &c->next;
    }
    return head;
}

// ---- Conditions and views ---------------------------------------------------------------------------

int expr_per_view(QpcQuery *block, DbView *view, QpExprNode ***out)
{
    // Marks and lists the block's top-level conditions that the view can evaluate; conditions
    // already in a view or left to the client are skipped. With a view a condition must pass the
    // QPW_VIEW_EVALUATES walk and also set ctx->oper to 1 by touching a table being assigned.
    if (out)
        *out = nullptr;
    if (!block)
        return -1;
    std::vector<QpExprNode *> found;
    for (QpExprNode *n = qpc_block_where(block); n; n = n->next) {
        if (n->flags & (QPN_IN_VIEW | QPN_ON_CLIENT))
            continue;
        QpWalk ctx{};
        ctx.view = view;
        ctx.block = block;
        int ok;
        if (view) {
            ctx.oper = 0;
            Walker w{QPW_VIEW_EVALUATES, &ctx};
            ok = w.node(n, 0) > 0 && ctx.oper == 1;
        } else {
            // Without a view, QPW_VIEW_EVALUATES accepts constants and host variables only.
            Walker w{QPW_VIEW_EVALUATES, &ctx};
            ok = w.node(n, 0) > 0;
        }
        // The QPN_IN_VIEW mark keeps a later call from handing the same condition to a second
        // view.
        if (ok) {
            n->flags |= QPN_IN_VIEW;
            found.push_back(n);
        }
    }
    // No match leaves *out null and returns 0; otherwise the node pointers go into an exec-pool
    // array of exactly that many entries and the count is returned.
    if (found.empty())
        return 0;
    auto **list = static_cast<QpExprNode **>(
        qpc_exec_alloc(block->top, long(sizeof(QpExprNode *) * found.size())));
    if (!list)
        return -1;
    std::memcpy(list, found.data(), sizeof(QpExprNode *) * found.size());
    if (out)
        *out = list;
    return int(found.size());
}

int expr_without_tables(QpcQuery *block, QpExprNode ***out)
{
    return expr_per_view(block, nullptr, out);
}

// One walker gathers input columns and subqueries from every condition handed to the view and from
// its HAVING list.
int view_incols(DbView *view)
{
    if (!view)
        return -1;
    QpWalk ctx{};
    ctx.view = view;
    ctx.block = view->block;
    Walker w{QPW_VIEW_INCOLS, &ctx};
    for (int i = 0; i < view->nr_conds; ++i)
        if (w.node(view->conds[i], 0) < 0)
            return -1;
    if (view->having && w.list(view->having, 0) < 0)
        return -1;
    return 0;
}

int view_outcols(DbView *view)
{
    if (!view)
        return -1;
    QpWalk ctx{};
    ctx.view = view;
    ctx.block = view->block;
    Walker w{QPW_VIEW_OUTCOLS, &ctx};
    // The conditions of this block and of every enclosing block that are
    // not handed to a view yet may need the view's columns.
    for (QpcQuery *b = view->block; b; b = b->parent)
        for (QpExprNode *n = qpc_block_where(b); n; n = n->next)
            if (!(n->flags & (QPN_IN_VIEW | QPN_ON_CLIENT)) && w.node(n, 0) < 0)
                return -1;
    return 0;
}

// Positive when the list reads the table, directly or in a subquery's conditions, 0 if not, -1 on
// error.
int uses_table(QpExprNode *list, QpcTable *table)
{
    QpWalk ctx{};
    ctx.table = table;
    ctx.block = table ? table->query : nullptr;
    return do_on_expr_node(list, QPW_USES_TABLE, &ctx, 0);
}

// Positive when the subquery, or a view made for it, appears anywhere in the list, including
// inside other subqueries.
int subq_in_expr_node(QpExprNode *list, QpcQuery *subquery)
{
    QpWalk ctx{};
    ctx.subquery = subquery;
    return do_on_expr_node(list, QPW_FIND_SUBQUERY, &ctx, 0);
}

// 1 when every table of the subquery, and of the subqueries in its conditions, runs on the view's
// driver; else 0, also for a null argument.
int subq_on_driver(QpcQuery *subquery, DbView *view)
{
    if (!subquery || !view)
        return 0;
    QpWalk ctx{};
    ctx.view = view;
    ctx.block = subquery;
    QpOperand op{};
    op.kind = QpcSubquery;
    op.v.subquery = subquery;
    return do_on_operand(&op, QPW_SUBQUERY_ON_DRIVER, &ctx, 0) > 0 ? 1 : 0;
}

// Turns each subquery operand in the list into a client-evaluated one, appending its
// QP_SUBQUERY_EXPR node to nodes; an error gives -1.
int make_subq_in_expr(QpExprNode *list, QpExprNode **nodes)
{
    QpWalk ctx{};
    ctx.nodes = nodes;
    return do_on_expr_node(list, QPW_SUBQUERY_LIST, &ctx, 0) < 0 ? -1 : 0;
}

// Clears the view and client marks throughout the tree and turns subquery views back into
// subqueries; the walk's answer is ignored.
void cleanup_tree(QpExprNode *list)
{
    QpWalk ctx{};
    do_on_expr_node(list, QPW_CLEANUP, &ctx, 0);
}

// A view's conditions that need a subquery its driver cannot run go back to
// the block: they are evaluated on the client. Returns how many went back.
int subquery_special(QpcQuery *block, DbView *view)
{
    if (!block || !view)
        return 0;
    int kept = 0, back = 0;
    for (int i = 0; i < view->nr_conds; ++i) {
        QpExprNode *n = view->conds[i];
        bool needs = false;
        // Every query of the compilation that has a parent is checked: if the condition contains
        // it and the view's driver cannot run it, the condition goes back.
        for (QpcQuery *b = block->top->query; b; b = b->next) {
            if (b->parent && subq_in_expr_node(n, b) > 0 && !subq_on_driver(b, view)) {
                needs = true;
                break;
            }
        }
        if (needs) {
            n->flags = uint8_t(n->flags & ~QPN_IN_VIEW);
            ++back;
        } else {
            // Kept conditions are compacted in place, keeping their order.
            view->conds[kept++] = n;
        }
    }
    view->nr_conds = kept;
    return back;
}

// ---- Client-evaluated subqueries ---------------------------------------------------------------------

int make_subquery(QpOperand *operand, int oper, QpExprNode **nodes)
{
    // Prepares a subquery for the client: its view is built if absent, in IN, EXISTS or value form
    // after the operator, and a result operand of matching kind goes into both plan and view.
    if (!operand || operand->kind != QpcSubquery || !operand->v.subquery)
        return -1;
    QpcQuery *block = operand->v.subquery;
    QpcQueryPlan *qp = qpc_query_plan(block);
    if (!qp)
        return -1;
    QpcTop *top = block->top;
    bool in = oper == QP_IN || oper == QP_NOT_IN;
    bool exists = oper == QP_EXISTS || oper == QP_NOT_EXISTS;
    QpcView *view = qp->view;
    if (!view) {
        view = qpc_build_block_views(block, in ? QPV_IN : exists ? QPV_EXISTS : QPV_VALUE);
        if (!view)
            return -1;
    }
    QpOperand result{};
    // An IN subquery yields a set over the view's result rows, each entry as long as the first
    // output column's size times depth, or 0 without output columns.
    if (in) {
        auto *set = static_cast<QpConstSet *>(qpc_alloc(top, sizeof(QpConstSet)));
        if (!set)
            return -1;
        set->rds = view->rds;
        set->length = view->nr_outcols > 0 ? view->outcols[0].desc.size * view->outcols[0].desc.depth : 0;
        result.kind = QpSet;
        result.v.set = set;
    } else if (exists) {
        result.kind = QpLong;
    } else {
        // A value subquery takes kind and length from the first output column, else from a
        // selected column that is no COUNT, else a four-byte long: a first output column of size
        // 10 and depth 2 gives length 20.
        int kind = QpLong;
        int length = 4;
        QpcSelect *s = block->select;
        if (view->nr_outcols > 0) {
            kind = rdstype_to_qptype(view->outcols[0].desc.type);
            length = view->outcols[0].desc.size * view->outcols[0].desc.depth;
        } else if (s && (s->flags & QPS_AGGR_MASK) != QP_AGGR_COUNT && s->col && s->col->dd) {
            kind = vdbtype_to_qpctype(s->col->dd->type);
            length = s->col->dd->length;
        }
        if (kind <= 0)
            kind = QpLong;
        result.kind = kind;
        // Strings get a buffer one byte longer than the length; doubles get a value record with -1
        // in both fields.
        if (kind == QpString) {
            result.v.s = static_cast<char *>(qpc_alloc(top, length + 1));
            if (!result.v.s)
                return -1;
        } else if (kind == QpDouble) {
            result.v.d = static_cast<QpDoubleValue *>(qpc_alloc(top, sizeof(QpDoubleValue)));
            if (!result.v.d)
                return -1;
            result.v.d->diga = -1;
            result.v.d->round = -1;
        }
    }
    qp->result = result;
    view->result = result;
    // A set gathered by a view that reads nothing of the enclosing rows is
    // the same for every row: it is evaluated once.
    if (view->flags & QPV_F_COLLECT) {
        // Outer reads show as a database view evaluated by this view carrying DBV_F_OUTER, or as
        // the block reading an outer column.
        bool outer = false;
        for (DbView *d = top->db_views; d; d = d->next)
            outer = outer || (d->eval == view && (d->flags & DBV_F_OUTER));
        if (!outer && !(block->flags & QPB_OUTER_COLUMN)) {
            qp->flags |= QPQ_ONCE;
            view->flags |= QPV_F_ONCE;
        }
    }
    // Without a node list the operand itself now refers to the view; with one, the plan is marked
    // for the client and a QP_SUBQUERY_EXPR predicate on the view is appended at the list's end.
    if (!nodes) {
        operand->kind = QpcSubqView;
        operand->v.p = view;
        return 0;
    }
    qp->flags |= QPQ_CLIENT;
    QpPredicate *p = make_predicate(nullptr, nullptr, QP_SUBQUERY_EXPR);
    if (!p)
        return -1;
    p->left.kind = QpcSubqView;
    p->left.v.p = view;
    QpExprNode *n = get_new_expr_node(QPN_PREDICATE, p);
    if (!n)
        return -1;
    QpExprNode **tail = nodes;
    while (*tail)
        tail = &(*tail)->next;
    *tail = n;
    return 0;
}

// ---- Output and input columns of database views ------------------------------------------------------

namespace {

RdsColumn outcol_desc(QpcColumn *col, QpcTable *table, int func)
{
    // Counting and long-valued functions give a four-byte long, double-valued ones an eight-byte
    // double, the company function the table's '_compnr' description or a two-byte short, and
    // plain columns their dictionary description or a four-byte long.
    RdsColumn d{};
    d.depth = 1;
    switch (func) {
    case DBV_FN_COUNT: case DBV_FN_EXISTS: case DBV_FN_ROWNR: case DBV_FN_SUM_L: case DBV_FN_AVG_L:
        d.type = RDS_LONG;
        d.size = 4;
        return d;
    case DBV_FN_SUM_D: case DBV_FN_AVG_D:
        d.type = RDS_DOUBLE;
        d.size = 8;
        return d;
    case DBV_FN_COMPNR: {
        DdColumn *c = table ? qpc_dd_column(table->dd, "_compnr") : nullptr;
        if (c && make_rds_from_dd(c, &d) == 0 && d.type)
            return d;
        d = RdsColumn{};
        d.type = RDS_SHORT;
        d.size = 2;
        d.depth = 1;
        return d;
    }
    default:
        if (col && col->dd && make_rds_from_dd(col->dd, &d) == 0 && d.type)
            return d;
        d = RdsColumn{};
        d.type = RDS_LONG;
        d.size = 4;
        d.depth = 1;
        return d;
    }
}

} // namespace

int qpc_add_outcol(DbView *view, QpcColumn *col, QpcTable *table, int func)
{
    // Returns the one-based output column number, reusing an entry with the same column, table and
    // function.
    if (!view)
        return -1;
    // The company function never carries a column, so repeated company requests share one entry.
    if (func == DBV_FN_COMPNR)
        col = nullptr;
    if (col && col->table && col == col->table->dummy) {
        // COUNT without a column reads no column; the dummy column's plan
        // leads to the count.
        int n = qpc_add_outcol(view, nullptr, table, func);
        // Only a COUNT ties the dummy column's plan to the view, and only when that plan has no
        // view yet.
        QpcColumnPlan *cp = n > 0 && func == DBV_FN_COUNT ? qpc_column_plan(col) : nullptr;
        if (cp && !cp->view) {
            cp->view = view;
            cp->outcol = n;
        }
        return n;
    }
    for (int i = 0; i < view->nr_outcols; ++i) {
        DbViewCol &o = view->outcols[i];
        if (o.col == col && o.table == table && o.func == func)
            return i + 1;
    }
    QpcTop *top = view->block->top;
    // The array is regrown by one entry and copied; the new entry's RDS column number is its
    // one-based position.
    auto *grown = static_cast<DbViewCol *>(qpc_exec_alloc(top, long(sizeof(DbViewCol)) * (view->nr_outcols + 1)));
    if (!grown)
        return -1;
    if (view->nr_outcols)
        std::memcpy(grown, view->outcols, sizeof(DbViewCol) * size_t(view->nr_outcols));
    DbViewCol &o = grown[view->nr_outcols];
    o.col = col;
    o.table = table;
    o.func = func;
    o.rds_col = view->nr_outcols + 1;
    o.desc = outcol_desc(col, table, func);
    view->outcols = grown;
    ++view->nr_outcols;
    // A plain column's plan keeps the first view and output column it was given; later views leave
    // it alone.
    if (func == DBV_FN_NONE && col) {
        QpcColumnPlan *cp = qpc_column_plan(col);
        if (cp && !cp->view) {
            cp->view = view;
            cp->outcol = o.rds_col;
        }
    }
    // The table's plan records the company output column only for its own view and only once.
    if (func == DBV_FN_COMPNR && table) {
        QpcTablePlan *tp = qpc_table_plan(table);
        if (tp && !tp->compnr_outcol && tp->view == view)
            tp->compnr_outcol = o.rds_col;
    }
    return o.rds_col;
}

int qpc_add_incol(DbView *view, QpcColumn *col, QpcTable *table)
{
    // Returns the one-based input column number, reusing an existing entry. The table must belong
    // to a view other than this one; the value is requested as an output column of that source
    // view, the company column when col is null, and its description is copied.
    if (!view || !table)
        return -1;
    for (int i = 0; i < view->nr_incols; ++i)
        if (view->incols[i].col == col && view->incols[i].table == table)
            return i + 1;
    QpcTablePlan *tp = qpc_table_plan(table);
    if (!tp || !tp->view || tp->view == view)
        return -1;
    DbView *source = tp->view;
    int n = qpc_add_outcol(source, col, table, col ? DBV_FN_NONE : DBV_FN_COMPNR);
    if (n < 0)
        return -1;
    QpcTop *top = view->block->top;
    auto *grown = static_cast<DbViewIncol *>(qpc_exec_alloc(top, long(sizeof(DbViewIncol)) * (view->nr_incols + 1)));
    if (!grown)
        return -1;
    if (view->nr_incols)
        std::memcpy(grown, view->incols, sizeof(DbViewIncol) * size_t(view->nr_incols));
    DbViewIncol &in = grown[view->nr_incols];
    in.source = source;
    in.source_col = n;
    in.col = col;
    in.table = table;
    in.desc = source->outcols[n - 1].desc;
    view->incols = grown;
    ++view->nr_incols;
    // A source view from another block marks this view as reading outer values, which
    // make_subquery checks before evaluating a set once.
    if (source->block != view->block)
        view->flags |= DBV_F_OUTER;
    return view->nr_incols;
}
