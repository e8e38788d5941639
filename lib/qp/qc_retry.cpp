// Retry points: an ordered query WITH RETRY can be restarted after (or, with
// REPEAT LAST ROW, from) the last row it delivered. The compiler adds a
// condition over the ORDER BY columns and their saved values; a retry
// re-execution plans the query from that condition joined with the block's
// own where condition.
#include "qpc_view.h"

#include "dd.h"
#include "rds.h"
#include "sql.h"

#include <cstring>
#include <vector>

namespace {

// The saved position: one value holder per ORDER BY item. A holder is a
// host variable record of the query (not in its list of bound variables),
// so every condition and every database view that reads it sees the value
// saved last, and a changed value is sent again like any host variable.
struct RetryData {
    int32_t count;
    QpHostvar **values;  // per order item
    QpcColumn **cols;
    int32_t active;      // the next plan is made from the retry tree
};

RetryData *retry_of(QpcQuery *block)
{
    return block ? static_cast<RetryData *>(block->retry) : nullptr;
}

QpcColumn *get_rp_col(QpcOrderBy *item)
{
    return item && item->sel ? item->sel->col : nullptr;
}

// The value holder of an order column: its operand takes the kind of the
// column's dictionary type.
QpHostvar *get_rp_value(QpcTop *top, QpcColumn *col)
{
    auto *hv = static_cast<QpHostvar *>(qpc_alloc(top, sizeof(QpHostvar)));
    if (!hv || !col || !col->dd)
        return nullptr;
    hv->name = qpc_strsave(top, "");
    hv->type = vdbtype_to_type(col->dd->type);
    int kind = vdbtype_to_qpctype(col->dd->type);
    hv->value.kind = kind;
    if (kind == QpString) {
        hv->value.v.s = static_cast<char *>(qpc_alloc(top, col->dd->length + 1));
        if (!hv->value.v.s)
            return nullptr;
    } else if (kind == QpDouble) {
        hv->value.v.d = static_cast<QpDoubleValue *>(qpc_alloc(top, sizeof(QpDoubleValue)));
        if (!hv->value.v.d)
            return nullptr;
        hv->value.v.d->diga = -1;
        hv->value.v.d->round = -1;
    }
    return hv;
}

QpOperand column_operand(QpcColumn *col)
{
    QpOperand op{};
    op.kind = QpcCol;
    op.v.col = col;
    return op;
}

QpOperand value_operand(QpHostvar *hv)
{
    QpOperand op{};
    op.kind = QpcHostvar;
    op.v.hostvar = hv;
    return op;
}

// One operand over items [from, to): the column itself, or a combined value
// of the columns (turned into a key search when they form a key).
QpOperand *combine(QpcTop *top, const std::vector<QpOperand> &items, bool columns)
{
    if (items.size() == 1) {
        auto *op = static_cast<QpOperand *>(qpc_alloc(top, sizeof(QpOperand)));
        if (op)
            *op = items[0];
        return op;
    }
    auto *op = static_cast<QpOperand *>(qpc_alloc(top, sizeof(QpOperand)));
    if (!op)
        return nullptr;
    op->kind = QpcCombined;
    QpOperandList **tail = &op->v.list;
    for (const QpOperand &item : items) {
        auto *e = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
        if (!e)
            return nullptr;
        e->operand = item;
        *tail = e;
        tail = &e->next;
    }
    return columns ? make_combined(op) : op;
}

// The comparison of the items [from, to) with their saved values.
QpExprNode *build_retry_cond(QpcTop *top, RetryData *rd, int from, int to, int oper)
{
    std::vector<QpOperand> cols, vals;
    for (int i = from; i < to; ++i) {
        cols.push_back(column_operand(rd->cols[i]));
        vals.push_back(value_operand(rd->values[i]));
    }
    QpOperand *left = combine(top, cols, true);
    QpOperand *right = combine(top, vals, false);
    if (!left || !right)
        return nullptr;
    QpPredicate *p = make_predicate(left, right, oper);
    return p ? get_new_expr_node(QPN_PREDICATE, p) : nullptr;
}

// Groups of order items: runs on columns of one table in one direction.
// The condition is an OR list of one comparison per group, each later
// group preceded by the equality of every item before it.
QpExprNode *search_retry_condition(QpcQuery *block, RetryData *rd, int repeat)
{
    QpcTop *top = block->top;
    std::vector<int> starts;
    std::vector<int> desc;
    int i = 0;
    QpcTable *last_table = nullptr;
    int last_desc = -1;
    for (QpcOrderBy *o = block->order; o; o = o->next, ++i) {
        QpcTable *t = rd->cols[i]->table;
        if (t != last_table || o->desc != last_desc) {
            starts.push_back(i);
            desc.push_back(o->desc);
        }
        last_table = t;
        last_desc = o->desc;
    }
    starts.push_back(rd->count);
    QpExprNode *alternatives = nullptr;
    for (size_t g = 0; g + 1 < starts.size(); ++g) {
        int oper = desc[g] ? (repeat ? QP_LE : QP_LT) : (repeat ? QP_GE : QP_GT);
        QpExprNode *cmp = build_retry_cond(top, rd, starts[g], starts[g + 1], oper);
        if (!cmp)
            return nullptr;
        QpExprNode *alt = cmp;
        if (g > 0) {
            QpExprNode *eq = build_retry_cond(top, rd, 0, starts[g], QP_EQ);
            if (!eq)
                return nullptr;
            alt = merge_list(cmp, eq, QPN_AND);
            if (alt && alt->next)
                alt = make_AND_level(alt);
        }
        if (!alt)
            return nullptr;
        // merge_list puts the second list first: keep the groups in order.
        alternatives = alternatives ? merge_list(alt, alternatives, QPN_OR) : alt;
    }
    if (alternatives && alternatives->next)
        alternatives = make_AND_level(alternatives);
    return alternatives;
}

} // namespace

int qpc_retry_active(QpcQuery *block)
{
    RetryData *rd = retry_of(block);
    return rd && rd->active;
}

int generate_retry_expr(QpcQuery *block, int repeat_last_row)
{
    if (!block || !block->order)
        return -1;
    if (block->group) {
        sql_error("Generating RetryPoint Condition not yet implemented for GROUP BY");
        return -1;
    }
    QpcTop *top = block->top;
    block->flags |= QPB_RETRY;
    if (repeat_last_row)
        block->flags |= QPB_RETRY_CURRENT;
    int count = 0;
    for (QpcOrderBy *o = block->order; o; o = o->next) {
        if (!get_rp_col(o))
            return -1;  // reported by the ORDER BY check
        ++count;
    }
    auto *rd = static_cast<RetryData *>(qpc_alloc(top, sizeof(RetryData)));
    if (!rd)
        return -1;
    rd->count = count;
    rd->values = static_cast<QpHostvar **>(qpc_alloc(top, long(sizeof(QpHostvar *)) * count));
    rd->cols = static_cast<QpcColumn **>(qpc_alloc(top, long(sizeof(QpcColumn *)) * count));
    if (!rd->values || !rd->cols)
        return -1;
    int i = 0;
    for (QpcOrderBy *o = block->order; o; o = o->next, ++i) {
        rd->cols[i] = get_rp_col(o);
        rd->values[i] = get_rp_value(top, rd->cols[i]);
        if (!rd->values[i])
            return -1;
    }
    block->retry = rd;
    QpExprNode *generated = search_retry_condition(block, rd, repeat_last_row);
    if (!generated)
        return -1;
    QpExprNode *where = block->where;
    if (where && where->next && (where->flags & QPN_OR) && !(where->flags & QPN_AND)) {
        where = make_AND_level(where);
        block->where = where;
    }
    generated->flags = uint8_t((generated->flags & ~(QPN_AND | QPN_OR)) | QPN_AND);
    generated->next = where;
    top->retry_expr = generated;
    if (QP_DBG & QP_DBG_ERRORS) {
        qpdump(0, "After Generate...\n");
        qpdump(0, "1. Original part\n");
        dump_list(block->where, 1);
        qpdump(0, "2. Generated part\n");
        dump_list(top->retry_expr, 1);
    }
    return 0;
}

void re_init_tables(QpcQuery *block)
{
    if (!block)
        return;
    for (QpcTable *t = block->tables; t; t = t->next) {
        if (auto *p = static_cast<QpcTablePlan *>(t->plan)) {
            p->flags &= ~(QPP_HANDLED | QPP_IN_VIEW | QPP_ASSIGNING);
            p->view = nullptr;
            p->view_index = 0;
            p->compnr_outcol = 0;
        }
        for (QpcColumn *c = t->columns; c; c = c->next)
            if (auto *cp = static_cast<QpcColumnPlan *>(c->plan))
                cp->view = nullptr, cp->outcol = 0;
        if (t->dummy)
            if (auto *cp = static_cast<QpcColumnPlan *>(t->dummy->plan))
                cp->view = nullptr, cp->outcol = 0;
    }
}

int disable_query_for_retry(QueryTop *top)
{
    if (!top || !top->query)
        return -1;
    QpcQuery *main = top->query;
    RetryData *rd = retry_of(main);
    if (!rd)
        return 0;
    // Views made from the where condition alone are released; the handled
    // marks go as well, but the table order found first is kept.
    qpc_release_views(top);
    for (QpcQuery *b = top->query; b; b = b->next)
        re_init_tables(b);
    rd->active = 1;
    return 0;
}

int sql_save_rpoint(QueryTop *top)
{
    if (!top || !top->query)
        return -1;
    QpcQuery *main = top->query;
    RetryData *rd = retry_of(main);
    if (!rd || !(main->flags & QPB_RETRY)) {
        qpdump(0, "Not a RetryPoint query\n");
        return -1;
    }
    // fill_rp_values: the order columns of the row delivered last.
    int i = 0;
    for (QpcOrderBy *o = main->order; o && i < rd->count; o = o->next, ++i) {
        auto *sp = o->sel ? static_cast<QpcSelectPlan *>(o->sel->plan) : nullptr;
        if (!sp || !sp->outcol)
            return -1;
        Rds *rds = sp->top ? sp->top->rds : sp->view ? sp->view->out_rds : nullptr;
        unsigned char *row = sp->top ? sp->top->row : sp->view ? sp->view->row : nullptr;
        if (!rds || !row)
            return -1;
        QpOperand value{};
        QpcTop *saved = Qpc_top;
        Qpc_top = top;
        int rc = rdscol_to_operand(rds, row, sp->outcol, &value);
        Qpc_top = saved;
        if (rc != 0)
            return -1;
        QpHostvar *hv = rd->values[i];
        if (hv->value.kind == QpString && value.kind == QpString) {
            size_t room = rd->cols[i]->dd->length;
            std::strncpy(hv->value.v.s, value.v.s ? value.v.s : "", room);
            hv->value.v.s[room] = '\0';
        } else if (hv->value.kind == QpDouble && value.kind == QpDouble && value.v.d) {
            *hv->value.v.d = *value.v.d;
        } else if (hv->value.kind == QpLong && value.kind == QpLong) {
            hv->value.v.l = value.v.l;
        } else if (hv->value.kind == QpDouble && value.kind == QpLong) {
            hv->value.v.d->value = value.v.l;
        } else {
            return -1;
        }
        hv->flags |= QPH_CHANGED;
    }
    top->flags |= SQL_RUN_RPOINT_SAVED;
    return 0;
}

int sql_retry(QueryTop *top)
{
    if (!top || !top->query || !(top->query->flags & QPB_RETRY)) {
        qpdump(0, "Not a RetryPoint query\n");
        return -1;
    }
    if (!(top->flags & SQL_RUN_RPOINT_SAVED))
        return -1;
    top->flags |= SQL_RUN_RETRY_PENDING;
    return 0;
}
