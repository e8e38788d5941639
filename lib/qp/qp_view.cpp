// View evaluation and fetch: the depth-first search with backtracking over
// an evaluation view's condition chain, the database-view generators that
// fetch driver rows in batches, and the top views that deliver rows
// straight through or after collecting them (client ORDER BY, GROUP BY with
// HAVING, subquery sets and single values).
#include "qpc_view.h"

#include "al_alloc.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The stack grows in steps of this many nodes, up to a depth no real
// condition tree reaches.
constexpr int STACK_STEP = 32;
constexpr int STACK_MAX = 8192;

// The evaluator's state of a database view: the pass in progress, the raw
// row last read from its output set and the states of its columns.
struct DbvEval {
    bool started;        // the pass has exchanged its first request
    bool pass_active;    // the pass may still yield rows
    unsigned char *raw;  // last row read, in the layout of out_rds
    int raw_len;
    uint8_t *states;     // per RDS column of out_rds
    int nr_states;
};

// The evaluator's state of an evaluation view.
struct ViewEval {
    bool need_start;   // the next search starts from the chain's head
    bool row_out;      // the last search ended with a row on the stack
    int32_t *pos;      // collected rows to read back, positions in rds
    int nr_pos;
    int next;          // next entry of pos (or sequential read) to deliver
    bool sequential;   // the collected rows are read back in arrival order
};

QueryTop *top_of_block(QpcQuery *block) { return block ? block->top : Qpc_top; }

void *exec_alloc(QueryTop *top, long size)
{
    if (top && top->exec_mal_id)
        return mal_allocater(size, MAL_BY_ID | MAL_ZERO, top->exec_mal_id);
    if (top)
        return qpc_alloc(top, size);
    return nullptr;
}

// A node holds a predicate or a sub-list. The level bits of a node name the
// connector of the list holding it, so a sub-list's connector is that of
// its members.
bool has_pred(const QpExprNode *node) { return (node->flags & QPN_HAS_PRED) != 0; }

int list_connector(const QpExprNode *first)
{
    return first && (first->flags & QPN_OR) && !(first->flags & QPN_AND) ? QPN_OR : QPN_AND;
}

void illegal(int line) { qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, line); }

int fail_nomem()
{
    qpc_errno(E_VDB_NOMEM);
    qpc_errmsg("Out of memory during evaluation");
    return -1;
}

DbvEval *dbv_eval(DbView *view)
{
    if (!view->evalp)
        view->evalp = exec_alloc(top_of_block(view->block), sizeof(DbvEval));
    return static_cast<DbvEval *>(view->evalp);
}

ViewEval *view_eval(QpcView *view)
{
    if (!view->evalp) {
        auto *e = static_cast<ViewEval *>(exec_alloc(top_of_block(view->block), sizeof(ViewEval)));
        if (!e)
            return nullptr;
        e->need_start = true;
        view->evalp = e;
    }
    return static_cast<ViewEval *>(view->evalp);
}

int view_mode(const QpcView *view) { return view->flags & QPV_MODE_MASK; }

QpPredicate *pred_of(QpExprNode *node)
{
    return node && has_pred(node) ? node->c.pred : nullptr;
}

int oper_of(QpExprNode *node)
{
    QpPredicate *p = pred_of(node);
    return p ? p->oper : 0;
}

bool is_level(QpExprNode *node)
{
    return node && !has_pred(node) && (node->flags & (QPN_AND | QPN_OR));
}

DbView *dbview_of(QpExprNode *node)
{
    QpPredicate *p = pred_of(node);
    if (!p)
        return nullptr;
    if (p->left.kind == QpcDbView)
        return static_cast<DbView *>(p->left.v.p);
    if (p->right.kind == QpcDbView)
        return static_cast<DbView *>(p->right.v.p);
    return nullptr;
}

QpcView *subq_view_of(QpExprNode *node)
{
    QpPredicate *p = pred_of(node);
    if (!p)
        return nullptr;
    if (p->left.kind == QpcSubqView)
        return static_cast<QpcView *>(p->left.v.p);
    if (p->right.kind == QpcSubqView)
        return static_cast<QpcView *>(p->right.v.p);
    return nullptr;
}

bool contains(QpExprNode *level, QpExprNode *target)
{
    if (level == target)
        return true;
    if (!is_level(level))
        return false;
    for (QpExprNode *m = level->c.list; m; m = m->next)
        if (contains(m, target))
            return true;
    return false;
}

// ---- Database-view rows -----------------------------------------------------------------

// The row just read from the view's output set becomes the view's current
// row: its values at the output columns' positions, and the column states.
int fill_db_view_results(DbView *view, DbvEval *ev)
{
    Rds *rds = view->out_rds;
    for (int i = 0; i < rds->nr_cols && i < ev->nr_states; ++i)
        ev->states[i] = rds->cols[i].state;
    if (!view->row) {
        view->row = ev->raw;
        view->row_len = ev->raw_len;
        return 0;
    }
    if (view->row == ev->raw)
        return 0;
    for (int i = 0; i < view->nr_outcols; ++i) {
        const DbViewCol &c = view->outcols[i];
        if (c.rds_col < 1 || c.rds_col > rds->nr_cols) {
            illegal(__LINE__);
            return -1;
        }
        const RdsColumn &rc = rds->cols[c.rds_col - 1];
        int len = int(rc.size) * std::max<int>(rc.depth, 1);
        if (c.offset < 0 || c.offset + len > view->row_len || rc.offset + len > ev->raw_len) {
            illegal(__LINE__);
            return -1;
        }
        std::memcpy(view->row + c.offset, ev->raw + rc.offset, size_t(len));
    }
    return 0;
}

// One row of input values from the current rows of the views that
// deliver them.
int make_dbview_input(DbView *view)
{
    if (view->nr_incols <= 0)
        return 0;
    QueryTop *top = top_of_block(view->block);
    Rds *in = view->in_rds;
    if (!in) {
        std::vector<RdsColumn> cols(size_t(view->nr_incols));
        int offset = 0;
        for (int i = 0; i < view->nr_incols; ++i) {
            cols[size_t(i)] = view->incols[i].desc;
            cols[size_t(i)].depth = std::max<uint16_t>(cols[size_t(i)].depth, 1);
            cols[size_t(i)].offset = uint16_t(offset);
            offset += int(cols[size_t(i)].size) * cols[size_t(i)].depth;
        }
        in = rds_open(offset, offset, view->nr_incols, cols.data(), top ? top->mal_id : 0, RDS_REDUCED);
        if (!in)
            return fail_nomem();
        view->in_rds = in;
    }
    rds_reset(in, 1);
    std::vector<unsigned char> row(size_t(in->row_len) + 1, 0);
    for (int i = 0; i < view->nr_incols && i < in->nr_cols; ++i) {
        const DbViewIncol &ic = view->incols[i];
        DbView *src = ic.source;
        DbvEval *sev = src ? static_cast<DbvEval *>(src->evalp) : nullptr;
        RdsColumn &dst = in->cols[i];
        if (!src || !sev || !sev->raw || !src->out_rds || ic.source_col < 1 || ic.source_col > src->out_rds->nr_cols) {
            illegal(__LINE__);
            return -1;
        }
        const RdsColumn &sc = src->out_rds->cols[ic.source_col - 1];
        int len = std::min(int(sc.size) * std::max<int>(sc.depth, 1), int(dst.size) * std::max<int>(dst.depth, 1));
        if (sc.offset + len > sev->raw_len || dst.offset + len > in->row_len) {
            illegal(__LINE__);
            return -1;
        }
        std::memcpy(row.data() + dst.offset, sev->raw + sc.offset, size_t(len));
        dst.state = ic.source_col <= sev->nr_states ? sev->states[ic.source_col - 1] : RDS_ST_VALUE;
    }
    return rds_put_seq(in, row.data()) < 0 ? -1 : 0;
}

bool ensure_raw(DbView *view, DbvEval *ev)
{
    Rds *rds = view->out_rds;
    if (ev->raw && ev->raw_len >= rds->row_len && ev->nr_states >= rds->nr_cols)
        return true;
    QueryTop *top = top_of_block(view->block);
    ev->raw = static_cast<unsigned char *>(exec_alloc(top, rds->row_len + 1));
    ev->states = static_cast<uint8_t *>(exec_alloc(top, rds->nr_cols + 1));
    if (!ev->raw || !ev->states)
        return false;
    ev->raw_len = rds->row_len;
    ev->nr_states = rds->nr_cols;
    return true;
}

int exchange_and_trace(DbView *view, const char *title)
{
    if (dbv_exchange(view) < 0)
        return -1;
    if (QP_DBG & QP_DBG_WIRE) {
        qpdump(0, "%s", title);
        dump_rds_rows(view->out_rds, 1);
    }
    return rds_start_get_seq(view->out_rds) < 0 ? -1 : 0;
}

// The next batch of rows of a pass from the driver, in place of the used-up one.
int get_next_from_driver(DbView *view)
{
    rds_reset(view->out_rds, 0);
    return exchange_and_trace(view, "After fetch(2)\n");
}

}  // namespace

// Evaluation of a "DBView" node: 0 a row is the view's current row, 1 the
// pass has no more rows, -1 error.
int get_db_view_result(DbView *view)
{
    if (!view || !view->out_rds) {
        illegal(__LINE__);
        return -1;
    }
    DbvEval *ev = dbv_eval(view);
    if (!ev || !ensure_raw(view, ev))
        return fail_nomem();
    if (!ev->started) {
        if (view->flags & DBV_F_COMPNR_DEP) {
            int r = next_compnr_for_driver(view);
            if (r < 0)
                return -1;
            if (r == 1) {
                ev->pass_active = false;
                return 1;
            }
        }
        if (make_dbview_input(view) < 0)
            return -1;
        rds_reset(view->out_rds, 0);
        if (exchange_and_trace(view, "After fetch(1)\n") < 0)
            return -1;
        ev->started = true;
        ev->pass_active = true;
    }
    for (;;) {
        int r = rds_get_seq(view->out_rds, ev->raw);
        if (r < 0)
            return -1;
        if (r == 0)
            return fill_db_view_results(view, ev) < 0 ? -1 : 0;
        if (view->fetch_state == DBV_FS_ERROR)
            return -1;
        if (view->fetch_state == DBV_FS_MORE) {
            // The batch is used up and the driver has more.
            if (get_next_from_driver(view) < 0)
                return -1;
            // An empty batch that still claims more rows would never end.
            if (view->out_rds->tot_entry > 0 || view->fetch_state != DBV_FS_MORE)
                continue;
        } else if ((view->flags & DBV_F_COMPNR_DEP) && view->fetch_state == DBV_FS_END) {
            // The driver of this company pass is done: the next pass.
            int n = next_compnr_for_driver(view);
            if (n < 0)
                return -1;
            if (n == 0) {
                if (view->state == DBV_ST_FETCH)
                    view->state = view->view_id ? DBV_ST_PARAMS : DBV_ST_DEFINE;
                rds_reset(view->out_rds, 0);
                if (exchange_and_trace(view, "After fetch(1)\n") < 0)
                    return -1;
                continue;
            }
        }
        view->fetch_state = DBV_FS_RESET;
        ev->started = false;
        ev->pass_active = false;
        return 1;
    }
}

namespace {

// ---- The stack ------------------------------------------------------------------------------

int list_depth(QpExprNode *list)
{
    int n = 0;
    for (QpExprNode *m = list; m; m = m->next)
        n += 1 + (is_level(m) ? list_depth(m->c.list) : 0);
    return n;
}

int calculate_stack_size(QpcView *view) { return std::max(list_depth(view->chain), 1) + 1; }

int qp_push(QpcView *view, QpExprNode *node)
{
    if (view->sp >= view->capacity) {
        int cap = view->capacity ? view->capacity + STACK_STEP : calculate_stack_size(view);
        if (cap > STACK_MAX) {
            QueryTop *top = top_of_block(view->block);
            qpc_errno(E_VDB_QUERY);
            sql_error("Stack overflow [QueryId = %d]", top ? top->qid : 0);
            return -1;
        }
        auto **grown = static_cast<QpExprNode **>(
            exec_alloc(top_of_block(view->block), long(sizeof(QpExprNode *)) * cap));
        if (!grown)
            return fail_nomem();
        if (view->stack && view->sp > 0)
            std::memcpy(grown, view->stack, sizeof(QpExprNode *) * size_t(view->sp));
        view->stack = grown;
        view->capacity = cap;
    }
    view->stack[view->sp++] = node;
    return 0;
}

void qp_clean_stack(QpcView *view)
{
    view->sp = 0;
    if (ViewEval *e = static_cast<ViewEval *>(view->evalp)) {
        e->need_start = true;
        e->row_out = false;
    }
}

// Pushes from node on: 0 a predicate waits on top, 1 the end of the query
// was reached (a complete row), -1 error.
int push_next(QpcView *view, QpExprNode *node)
{
    while (node) {
        if (is_level(node)) {
            if (qp_push(view, node) < 0)
                return -1;
            node = node->c.list;
            continue;
        }
        int oper = oper_of(node);
        if (oper == QP_END_Q) {
            if (qp_push(view, node) < 0)
                return -1;
            return 1;
        }
        if (oper == QP_DBVIEW) {
            DbView *dbv = dbview_of(node);
            if (!dbv) {
                illegal(__LINE__);
                return -1;
            }
            // A new pass: the driver is asked again with the current input.
            if (qpc_reset_db_view(dbv) < 0)
                return -1;
            if (DbvEval *ev = dbv_eval(dbv)) {
                ev->started = false;
                ev->pass_active = true;
            }
            if (dbv->flags & DBV_F_COMPNR_DEP) {
                dbv->compnr_pos = 0;
                dbv->nr_compnr_list = 0;
            }
        }
        return qp_push(view, node);
    }
    return 1;
}

bool dbv_has_more(DbView *view)
{
    auto *ev = static_cast<DbvEval *>(view->evalp);
    if (!ev || !ev->pass_active || !ev->started)
        return false;
    if (view->out_rds && view->out_rds->rrow < view->out_rds->tot_entry)
        return true;
    return view->fetch_state == DBV_FS_MORE || (view->flags & DBV_F_COMPNR_DEP);
}

// Pops nodes until a choice point is on top: 0, or 1 when the stack ran
// empty. Only the node that failed, or an OR member holding it, moves on
// to its next alternative: members that held keep their rows from being
// produced twice.
int try_other(QpcView *view)
{
    QpExprNode *failed = view->sp > 0 ? view->stack[view->sp - 1] : nullptr;
    while (view->sp > 0) {
        QpExprNode *node = view->stack[view->sp - 1];
        int oper = oper_of(node);
        if (oper == QP_DBVIEW) {
            DbView *dbv = dbview_of(node);
            if (dbv && dbv_has_more(dbv))
                return 0;
        } else if (oper == QP_COMPNR) {
            QpcTable *t = compnr_table(pred_of(node));
            auto *tp = t ? static_cast<QpcTablePlan *>(t->plan) : nullptr;
            if (tp && tp->compnr_set) {
                if (tp->compnr_pos < tp->compnr_set->tot_entry && node != failed)
                    return 0;
                tp->compnr_pos = 0;  // exhausted: rewound for the next pass
            }
        } else if (oper == QP_SUBQUERY_EXPR) {
            QpcView *sv = subq_view_of(node);
            if (sv && node != failed && view_mode(sv) == QPV_PASS && sv->state == QPV_ST_RUNNING)
                return 0;
        }
        QpExprNode *parent = view->sp >= 2 ? view->stack[view->sp - 2] : nullptr;
        view->sp--;
        if (is_level(parent) && list_connector(parent->c.list) == QPN_OR && node->next && failed &&
            contains(node, failed))
            return push_next(view, node->next) < 0 ? -1 : 0;
    }
    return 1;
}

// Client subqueries evaluated per row of the enclosing block start over.
void re_init_view(QpcView *view)
{
    if (view->flags & QPV_F_ONCE)
        return;
    qpc_reset_view(view);
}

int eval_node(QpcView *view, QpExprNode *node)
{
    int oper = oper_of(node);
    if (oper == QP_DBVIEW) {
        int r = get_db_view_result(dbview_of(node));
        if (r == 0)
            re_init_subquery_views(view);
        return r;
    }
    if (oper == QP_END_Q)
        return 0;
    QpPredicate *p = pred_of(node);
    if (!p) {
        illegal(__LINE__);
        return -1;
    }
    return evaluate_expr(p);
}

// The search for the next complete row of the view's chain: 0 a row, 1 no
// more rows, -1 error.
int intern_fetch(QpcView *view)
{
    ViewEval *e = view_eval(view);
    if (!e)
        return fail_nomem();
    if (e->need_start) {
        e->need_start = false;
        e->row_out = false;
        view->sp = 0;
        int r = push_next(view, view->chain);
        if (r < 0)
            return -1;
        if (r == 1) {
            e->row_out = true;
            return 0;
        }
    } else if (e->row_out) {
        e->row_out = false;
        int r = try_other(view);
        if (r < 0)
            return -1;
    }
    for (;;) {
        if (view->sp == 0) {
            if (view->flags & QPV_F_ONCE)
                view->state = QPV_ST_FINISHED;
            return 1;
        }
        QpExprNode *node = view->stack[view->sp - 1];
        if (is_level(node)) {
            int r = push_next(view, node->c.list);
            if (r < 0)
                return -1;
            if (r == 1) {
                e->row_out = true;
                return 0;
            }
            continue;
        }
        if (oper_of(node) == QP_END_Q) {
            e->row_out = true;
            return 0;
        }
        int r = eval_node(view, node);
        if (r < 0)
            return -1;
        if (r == 0) {
            int p = push_next(view, node->next_eval);
            if (p < 0)
                return -1;
            if (p == 1) {
                e->row_out = true;
                return 0;
            }
            continue;
        }
        if (try_other(view) < 0)
            return -1;
    }
}

int get_next_result(QpcView *view)
{
    if (view->state == QPV_ST_NEW || view->state == QPV_ST_START || view->state == 0)
        view->state = QPV_ST_RUNNING;
    if (view->state == QPV_ST_FINISHED)
        return 1;
    return intern_fetch(view);
}

// ---- Top views ------------------------------------------------------------------------------

// The current value of a column: the row and RDS column of the database
// view that delivers it, or none.
bool column_source(QpcColumn *col, const unsigned char **value, int *len, uint8_t *state, int *type = nullptr)
{
    auto *cp = col ? static_cast<QpcColumnPlan *>(col->plan) : nullptr;
    if (!cp || !cp->view || cp->outcol < 1 || cp->outcol > cp->view->nr_outcols || !cp->view->row)
        return false;
    DbView *dbv = cp->view;
    const DbViewCol &c = dbv->outcols[cp->outcol - 1];
    *value = dbv->row + c.offset;
    if (type)
        *type = c.desc.type;
    *len = int(c.desc.size) * std::max<int>(c.desc.depth, 1);
    auto *ev = static_cast<DbvEval *>(dbv->evalp);
    *state = ev && c.rds_col >= 1 && c.rds_col <= ev->nr_states ? ev->states[c.rds_col - 1] : RDS_ST_VALUE;
    return true;
}

int qpc_to_rds_format(QpcView *view)
{
    Rds *rds = view->rds;
    if (!rds || !view->row) {
        illegal(__LINE__);
        return -1;
    }
    std::memset(view->row, 0, size_t(std::max(view->row_len, rds->row_len)));
    for (int i = 0; i < view->nr_outcols; ++i) {
        const QpcViewCol &vc = view->outcols[i];
        if (vc.rds_col < 1 || vc.rds_col > rds->nr_cols)
            continue;
        RdsColumn &rc = rds->cols[vc.rds_col - 1];
        int room = int(rc.size) * std::max<int>(rc.depth, 1);
        rc.state = RDS_ST_VALUE;
        const unsigned char *value = nullptr;
        int len = 0;
        uint8_t state = RDS_ST_VALUE;
        int type = 0;
        if (vc.col && column_source(vc.col, &value, &len, &state, &type)) {
            bool number = rc.type >= RDS_BYTE && rc.type <= RDS_DOUBLE && type >= RDS_BYTE && type <= RDS_DOUBLE;
            if (number && type != rc.type && state == RDS_ST_VALUE) {
                // A group column wider than its source (a SUM or AVG of a
                // short is a long, of a float a double): converted, not copied.
                if (rc.type == RDS_FLOAT || rc.type == RDS_DOUBLE)
                    double_to_rdscol(rds, view->row, vc.rds_col, double_from_rds(value, type));
                else
                    long_to_rdscol(rds, view->row, vc.rds_col, long_from_rds(value, type));
            } else if (rc.offset + std::min(len, room) <= rds->row_len) {
                std::memcpy(view->row + rc.offset, value, size_t(std::min(len, room)));
            }
            rc.state = state;
            continue;
        }
        if (vc.table && !vc.col) {
            auto *tp = static_cast<QpcTablePlan *>(vc.table->plan);
            int32_t compnr = tp ? tp->compnr : 0;
            if (tp && tp->view && tp->compnr_outcol >= 1 && tp->compnr_outcol <= tp->view->nr_outcols &&
                tp->view->row) {
                const DbViewCol &c = tp->view->outcols[tp->compnr_outcol - 1];
                compnr = int32_t(long_from_rds(tp->view->row + c.offset, c.desc.type));
            }
            long_to_rdscol(rds, view->row, vc.rds_col, compnr);
            continue;
        }
        if (vc.col && vc.aggr != QP_AGGR_COUNT) {
            // A column without a delivering view has no value here.
            rc.state = RDS_ST_NULL;
        }
    }
    return 0;
}

int order_column(QpcView *view, QpcOrderBy *ob)
{
    for (int i = 0; i < view->nr_outcols; ++i) {
        const QpcViewCol &vc = view->outcols[i];
        if (vc.sel && vc.sel == ob->sel)
            return vc.rds_col;
    }
    QpcSelect *sel = ob->sel;
    if (!sel)
        return 0;
    for (int i = 0; i < view->nr_outcols; ++i) {
        const QpcViewCol &vc = view->outcols[i];
        if (vc.col && vc.col == sel->col && vc.aggr == (sel->flags & QPS_AGGR_MASK))
            return vc.rds_col;
    }
    return 0;
}

int build_total_view(QpcView *view)
{
    int mode = view_mode(view);
    Rds *rds = view->rds;
    if (!rds) {
        illegal(__LINE__);
        return -1;
    }
    rds_reset(rds, 1);
    bool grouped = (view->flags & QPV_F_GROUP) != 0 && rds->group;
    int rows = 0;
    for (;;) {
        int r = get_next_result(view);
        if (r < 0)
            return -1;
        if (r == 1)
            break;
        if (qpc_to_rds_format(view) < 0)
            return -1;
        ++rows;
        if (mode == QPV_EXISTS)
            break;
        if (mode == QPV_VALUE && !grouped && rows > 1) {
            qpc_errno(E_VDB_QUERY);
            sql_error("Subquery should return just 1 result");
            return -1;
        }
        int w;
        if (grouped)
            w = rds_put_group(rds, view->row, 0);
        else if (mode == QPV_IN && (rds->flags & RDS_INDEXED))
            w = rds_put_unique(rds, view->row);
        else if ((view->flags & QPV_F_ORDER) && (rds->flags & RDS_INDEXED))
            w = rds_put_order(rds, view->row);
        else
            w = rds_put_seq(rds, view->row);
        if (w < 0)
            return -1;
        if (view->row_limit > 0 && mode == QPV_MAIN && !grouped && !(view->flags & QPV_F_ORDER) &&
            rds->tot_entry >= view->row_limit)
            break;
    }
    if (mode == QPV_EXISTS) {
        view->result.kind = QpLong;
        view->result.v.l = rows > 0 ? 1 : 0;
        view->state = QPV_ST_FINISHED;
        qp_clean_stack(view);
    }
    return 0;
}

// Group rows: averages, the HAVING filter; then the rows to read back in
// their order.
int final_view_result(QpcView *view)
{
    ViewEval *e = view_eval(view);
    Rds *rds = view->rds;
    if (!e || !rds)
        return -1;
    e->nr_pos = 0;
    e->next = 0;
    e->sequential = !(rds->flags & (RDS_INDEXED | RDS_FIXED));
    if (e->sequential)
        return rds_start_get_seq(rds) < 0 ? -1 : 0;
    int total = rds->tot_entry;
    e->pos = static_cast<int32_t *>(exec_alloc(top_of_block(view->block), long(sizeof(int32_t)) * (total + 1)));
    if (!e->pos)
        return fail_nomem();
    bool grouped = (view->flags & QPV_F_GROUP) != 0 && rds->group;
    QpExprNode *having = view->block ? view->block->having : nullptr;
    for (int i = 1; i <= total; ++i) {
        if (grouped) {
            if (rds_get_idx(rds, view->row, i) < 0)
                return -1;
            count_avg(view, view->row);
            if (rds_put_idx(rds, view->row, i, 1) < 0)
                return -1;
            if (having) {
                int h = eval_having_expr(having);
                if (h < 0)
                    return -1;
                if (h != 0)
                    continue;  // the group fails HAVING
            }
        }
        e->pos[e->nr_pos++] = i;
    }
    // Grouped rows are in group order; a client ORDER BY sorts them.
    if (grouped && (view->flags & QPV_F_ORDER) && view->block && view->block->order && e->nr_pos > 1) {
        std::vector<std::pair<int, bool>> keys;
        for (QpcOrderBy *ob = view->block->order; ob; ob = ob->next) {
            int c = order_column(view, ob);
            if (c > 0)
                keys.emplace_back(c, ob->desc != 0);
        }
        std::vector<unsigned char> a(size_t(rds->row_len) + 1), b(size_t(rds->row_len) + 1);
        bool bad = false;
        std::stable_sort(e->pos, e->pos + e->nr_pos, [&](int32_t x, int32_t y) {
            if (bad || rds_get_idx(rds, a.data(), x) < 0 || rds_get_idx(rds, b.data(), y) < 0) {
                bad = true;
                return false;
            }
            for (auto &k : keys) {
                int c = rds_compare_col(rds, k.first, a.data(), b.data());
                if (c != 0)
                    return k.second ? c > 0 : c < 0;
            }
            return false;
        });
        if (bad)
            return -1;
    }
    return 0;
}

// Reads back the next collected row into the view's row: 0, or 1 at the end.
int read_back(QpcView *view)
{
    ViewEval *e = view_eval(view);
    if (!e)
        return -1;
    if (view->row_limit > 0 && view->delivered >= view->row_limit)
        return 1;
    if (e->sequential)
        return rds_get_seq(view->rds, view->row);
    if (e->next >= e->nr_pos)
        return 1;
    return rds_get_idx(view->rds, view->row, e->pos[e->next++]) < 0 ? -1 : 0;
}

// The value of a single-value subquery, or the set of an IN subquery.
int set_subquery_result(QpcView *view)
{
    Rds *rds = view->rds;
    int mode = view_mode(view);
    if (mode == QPV_IN) {
        auto *set = static_cast<QpConstSet *>(exec_alloc(top_of_block(view->block), sizeof(QpConstSet)));
        if (!set)
            return fail_nomem();
        set->rds = rds;
        set->length = rds->nr_cols > 0 ? rds->cols[0].size : 0;
        set->count = rds->tot_entry;
        view->result.kind = QpSet;
        view->result.v.set = set;
        return rds->tot_entry > 0 ? 0 : 1;
    }
    ViewEval *e = view_eval(view);
    int n = e->sequential ? rds->tot_entry : e->nr_pos;
    if (n > 1) {
        qpc_errno(E_VDB_QUERY);
        sql_error("Subquery should return just 1 result");
        return -1;
    }
    if (n == 0) {
        view->result.kind = QpNullValue;
        view->result.v.l = 0;
        return 1;
    }
    int r = read_back(view);
    if (r != 0)
        return r < 0 ? -1 : 1;
    return rdscol_to_operand(rds, view->row, 1, &view->result) < 0 ? -1 : 0;
}

}  // namespace

// ---- Interface ------------------------------------------------------------------------------

int get_next_from_view(QpcView *view)
{
    if (!view)
        return -1;
    ViewEval *e = view_eval(view);
    if (!e)
        return fail_nomem();
    int mode = view_mode(view);
    if (mode == QPV_PASS) {
        if (view->state == QPV_ST_FINISHED)
            return 1;
        if (view->row_limit > 0 && view->delivered >= view->row_limit) {
            view->state = QPV_ST_FINISHED;
            return 1;
        }
        int r = get_next_result(view);
        if (r == 0)
            view->delivered++;
        else if (r == 1)
            view->state = QPV_ST_FINISHED;
        return r;
    }
    if (!(view->flags & QPV_F_DONE)) {
        if (build_total_view(view) < 0 || final_view_result(view) < 0)
            return -1;
        view->flags |= QPV_F_DONE;
        if (mode == QPV_VALUE || mode == QPV_IN) {
            int r = set_subquery_result(view);
            view->state = QPV_ST_FINISHED;
            return r;
        }
        if (mode == QPV_EXISTS)
            return 0;
    } else if (mode == QPV_VALUE || mode == QPV_IN) {
        // Evaluated once: the value stays.
        return view->result.kind == QpNullValue ? 1 : 0;
    } else if (mode == QPV_EXISTS) {
        return 0;
    }
    int r = read_back(view);
    if (r == 0)
        view->delivered++;
    else if (r == 1)
        view->state = QPV_ST_FINISHED;
    return r;
}

int get_next_for_fetch(QueryTop *top)
{
    QpcQuery *main_block = top ? top->query : nullptr;
    auto *plan = main_block ? static_cast<QpcQueryPlan *>(main_block->plan) : nullptr;
    if (!plan || !plan->view) {
        illegal(__LINE__);
        qpc_errno(E_VDB_QUERY);
        return -1;
    }
    return get_next_from_view(plan->view);
}

void re_init_subquery_views(QpcView *view)
{
    if (!view || !view->block)
        return;
    QueryTop *top = view->block->top;
    for (QpcQuery *q = top ? top->query : nullptr; q; q = q->next) {
        if (q->parent != view->block)
            continue;
        auto *plan = static_cast<QpcQueryPlan *>(q->plan);
        if (plan && plan->view && plan->view != view && (plan->flags & QPQ_CLIENT) && !(plan->flags & QPQ_ONCE))
            re_init_view(plan->view);
    }
}

void re_init_subqueries(QueryTop *top)
{
    for (QpcView *v = top ? top->views : nullptr; v; v = v->next)
        if (v->block && v->block != top->query)
            qpc_reset_view(v);
}

int qpc_reset_view(QpcView *view)
{
    if (!view)
        return -1;
    qp_clean_stack(view);
    view->state = (view->flags & QPV_F_ONCE) ? QPV_ST_NEW : QPV_ST_START;
    view->flags &= ~QPV_F_DONE;
    view->delivered = 0;
    view->read_pos = 0;
    if (view_mode(view) != QPV_PASS && view_mode(view) != QPV_MAIN) {
        view->result.kind = 0;
        view->result.v.p = nullptr;
    }
    if (ViewEval *e = static_cast<ViewEval *>(view->evalp)) {
        e->nr_pos = 0;
        e->next = 0;
    }
    // The database views of the chain start new passes when pushed again.
    for (DbView *d = view->first_db_view; d; d = d->next) {
        if (d->eval != view)
            continue;
        if (auto *ev = static_cast<DbvEval *>(d->evalp)) {
            ev->started = false;
            ev->pass_active = false;
        }
    }
    return 0;
}

void qpc_close_views(QueryTop *top)
{
    for (DbView *d = top ? top->db_views : nullptr; d; d = d->next)
        qpc_close_db_view(d, d->drs, 0);
}
