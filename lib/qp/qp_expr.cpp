// Client-side evaluation of conditions: the current values of operands
// (columns of the views' current rows, group results, host variables,
// subquery results), comparisons with their null and combined-value rules,
// the predicates of a WHERE or HAVING chain, arithmetic and string
// sub-expressions, set membership, company-number specifications and the
// averages of group rows.
//
// Every evaluation error makes the predicate give -1 and leaves the query's
// error number (301) and message set, so that the fetch ends with it.
#include "qpc_view.h"
#include "al_textord.h"
#include "kss.h"
#include "al_byteorder.h"

#include "al_float.h"
#include "dd.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"
#include "yy_regex.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

QpcTable *compnr_table(QpPredicate *p)
{
    if (!p)
        return nullptr;
    if (p->left.kind == QpcCompnrTbl)
        return p->left.v.table;
    if (p->right.kind == QpcCompnrTbl)
        return p->right.v.table;
    return nullptr;
}

namespace {

// Where the text of an evaluation error goes besides the query's message.
enum Channel { REPORT, STDERR, DUMP };

int eval_fail(Channel channel, const char *format, ...) __attribute__((format(printf, 2, 3)));

int eval_fail(Channel channel, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    switch (channel) {
    case REPORT: sql_error("%s", text); break;
    case STDERR: std::fputs(text, stderr); break;
    case DUMP: qpdump(0, "%s", text); break;
    }
    std::string message = text;
    while (!message.empty() && message.back() == '\n')
        message.pop_back();
    qpc_errno(E_VDB_QUERY);
    qpc_errmsg("%s", message.c_str());
    return -1;
}

bool trace(int32_t bit)
{
    return (QP_DBG & bit) != 0;
}

// Evaluation buffers live on the heap: evaluation nests through
// sub-expressions and subqueries, and a stack array per level would not.
struct Buffer {
    std::unique_ptr<char[]> data{new char[QP_EVAL_BUF]};
    char *get() { return data.get(); }
};

bool is_number(const QpOperand &v)
{
    return v.kind == QpLong || v.kind == QpDouble;
}

double number_of(const QpOperand &v)
{
    return v.kind == QpLong ? double(v.v.l) : v.v.d->value;
}

// Digits after the point a value carries: 6 for an integer, the value's own
// for a double (negative when unset).
int digits_of(const QpOperand &v)
{
    return v.kind == QpDouble ? v.v.d->diga : 6;
}

// The smaller digit count of two values; an unset count gives way to a set
// one, and two unset counts stay unset (6 when rounding).
int smaller_digits(int a, int b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return std::min(a, b);
}

// Texts compare by the locale's collation as if the shorter were padded
// with blanks; a text ends at its zero byte, and at most limit bytes of
// each side take part.
int cmp_padded(const char *a, const char *b, size_t limit)
{
    return KSSmbs_strcmp_with_padding(a, text_length(a, limit), b, text_length(b, limit));
}

// Operators whose combined values compare element by element.
bool company_style(int oper)
{
    return (oper >= QP_CGT && oper <= QP_CLE) || oper == QP_INRANGE || oper == QP_NOT_INRANGE;
}

// 1 when the operator's relation holds for the comparison result c, 0 when
// not, -1 for an operator that is no comparison.
int relation(int oper, int c)
{
    switch (oper) {
    case QP_EQ: case QP_REF_SKIP: case QP_REF_CLEAR: case QP_REF_SETUNREF: case QP_REF_CLRUNREF:
        return c == 0;
    case QP_NE:
        return c != 0;
    case QP_GT: case QP_CGT:
        return c > 0;
    case QP_GE: case QP_CGE: case QP_BETWEEN: case QP_INRANGE:
        return c >= 0;
    case QP_LT: case QP_CLT: case QP_NOT_BETWEEN: case QP_NOT_INRANGE:
        return c < 0;
    case QP_LE: case QP_CLE:
        return c <= 0;
    default:
        return -1;
    }
}

// Where a company-style comparison of combined values stops.
bool element_stops(int oper, int c)
{
    switch (oper) {
    case QP_CGT: return c <= 0;
    case QP_CLT: return c >= 0;
    case QP_CLE: return c > 0;
    default: return c < 0;  // "#>=", INRANGE, NOT_INRANGE
    }
}

bool is_list(const QpOperand *op)
{
    return op && (op->kind == QpcCombined || op->kind == QpcCombCol);
}

// The elements of a combined value; a combined column's list starts with
// the column itself (or its key search), which is no element.
std::vector<QpOperand *> elements_of(QpOperand *op)
{
    std::vector<QpOperand *> out;
    QpOperandList *l = op->v.list;
    if (op->kind == QpcCombCol && l)
        l = l->next;
    for (; l; l = l->next)
        out.push_back(&l->operand);
    return out;
}

// ---- Current values -----------------------------------------------------------------------------

// The dictionary type a raw value of an RDS column type is read as.
int ddtype_of_rds(int type)
{
    return type == RDS_LSTRING ? 6 : type;
}

const char *column_name(const QpcColumn *col)
{
    return col && col->dd ? col->dd->name : "?";
}

// The output column of the database view that carries a column's current
// value, its bytes in the view's row and its state. The state is the one
// the view's output set left for the row last read, which is the current one.
int column_source(QpcColumn *col, const DbViewCol **oc, const unsigned char **raw, uint8_t *state)
{
    QpcColumnPlan *plan = col ? qpc_column_plan(col) : nullptr;
    DbView *view = plan ? plan->view : nullptr;
    if (!view || plan->outcol < 1 || plan->outcol > view->nr_outcols || !view->row)
        return eval_fail(REPORT, "No current value for column %s", column_name(col));
    *oc = &view->outcols[plan->outcol - 1];
    *raw = view->row + (*oc)->offset;
    int rc = (*oc)->rds_col;
    *state = view->out_rds && rc >= 1 && rc <= view->out_rds->nr_cols ? view->out_rds->cols[rc - 1].state
                                                                     : RDS_ST_VALUE;
    return 0;
}

// A value of an output column (element `element` from 0 of an array) as an
// operand of its natural kind.
int raw_to_operand(const DbViewCol *oc, const unsigned char *raw, uint8_t state, int element, char *buffer,
                   QpOperand *out)
{
    if (!(state & RDS_ST_VALUE)) {
        out->kind = QpNullValue;
        out->v.l = state;
        return 0;
    }
    int type = oc->desc.type;
    return dbccol_to_operand(raw + size_t(element) * oc->desc.size, ddtype_of_rds(type), oc->desc.size, buffer,
                             rdstype_to_qptype(type), out);
}

int column_value(QpcColumn *col, char *buffer, QpOperand *out)
{
    const DbViewCol *oc = nullptr;
    const unsigned char *raw = nullptr;
    uint8_t state = 0;
    if (column_source(col, &oc, &raw, &state) < 0)
        return -1;
    return raw_to_operand(oc, raw, state, 0, buffer, out);
}

// The group result of a HAVING operand: the output column of the block's
// top view that holds it, in the group row being judged (the top view's row).
int having_value(QpcGrpColumn *grp, QpOperand *out)
{
    QpcQuery *block = grp && grp->col && grp->col->table ? grp->col->table->query : nullptr;
    QpcQueryPlan *plan = block ? qpc_query_plan(block) : nullptr;
    QpcView *view = plan ? plan->view : nullptr;
    if (!view || !view->rds || !view->row)
        return eval_fail(REPORT, "No group row for HAVING column %s", grp ? column_name(grp->col) : "?");
    const QpcViewCol *found = nullptr;
    for (int i = 0; i < view->nr_outcols && !found; ++i)
        if (grp->plan == &view->outcols[i])
            found = &view->outcols[i];
    for (int i = 0; i < view->nr_outcols && !found; ++i)
        if (view->outcols[i].col == grp->col && view->outcols[i].aggr == grp->aggr)
            found = &view->outcols[i];
    if (!found)
        return eval_fail(REPORT, "No group value for HAVING column %s", column_name(grp->col));
    return rdscol_to_qpccol(view->rds, view->row, found->rds_col, out);
}

// The company of a table's current row: its _compnr output column when the
// delivering view has one, else the company set for the table.
int32_t table_compnr(QpcTable *table)
{
    QpcTablePlan *tp = qpc_table_plan(table);
    if (!tp)
        return 0;
    DbView *v = tp->view;
    if (tp->compnr_outcol > 0 && v && v->row && tp->compnr_outcol <= v->nr_outcols) {
        const DbViewCol &oc = v->outcols[tp->compnr_outcol - 1];
        return int32_t(long_from_rds(v->row + oc.offset, oc.desc.type));
    }
    return tp->compnr;
}

// ---- Constant sub-expressions -------------------------------------------------------------------

bool is_constant_operand(const QpOperand &op);

bool is_constant_expr(const QpSubExpr *sub)
{
    if (!sub || sub->code == QP_RNG)
        return false;
    for (const QpOperand *op : {&sub->op1, &sub->op2, &sub->index1, &sub->index2, &sub->size})
        if (op->kind != 0 && !is_constant_operand(*op))
            return false;
    return sub->op1.kind != 0;
}

bool is_constant_operand(const QpOperand &op)
{
    switch (op.kind) {
    case QpString: case QpLong: case QpDouble: case QpNullValue: case QpEnum:
        return true;
    case QpSubexpr:
        return is_constant_expr(op.v.sub);
    default:
        return false;
    }
}

// First results of constant sub-expressions, per query (its QID, which is
// never handed out twice) and sub-expression. The values live in the
// query's pool, so an entry stays good for the query's life; entries of
// closed queries are dropped wholesale once the table grows.
std::map<std::pair<const QpSubExpr *, int32_t>, QpOperand> constant_results;
const size_t CONSTANT_RESULTS_MAX = 1024;

bool cached_result(const QpSubExpr *sub, QpOperand *out)
{
    if (!Qpc_top || Qpc_top->qid <= 0)
        return false;
    auto it = constant_results.find({sub, Qpc_top->qid});
    if (it == constant_results.end())
        return false;
    *out = it->second;
    return true;
}

void keep_result(const QpSubExpr *sub, const QpOperand &value)
{
    if (!Qpc_top || Qpc_top->qid <= 0)
        return;
    QpOperand kept = value;
    if (value.kind == QpString) {
        kept.v.s = qpc_strsave(Qpc_top, value.v.s);
        if (!kept.v.s)
            return;
    } else if (value.kind == QpDouble) {
        kept.v.d = static_cast<QpDoubleValue *>(qpc_alloc(Qpc_top, sizeof(QpDoubleValue)));
        if (!kept.v.d)
            return;
        *kept.v.d = *value.v.d;
    }
    if (constant_results.size() >= CONSTANT_RESULTS_MAX)
        constant_results.clear();
    constant_results[{sub, Qpc_top->qid}] = kept;
}

// ---- Arithmetic ---------------------------------------------------------------------------------

// Integer arithmetic wraps around in 32 bits as two's complement; it is
// carried out in 64 bits, where it cannot overflow, and cut back.
int32_t wrap32(int64_t value)
{
    return int32_t(uint32_t(uint64_t(value)));
}

QpDoubleValue *double_in(char *buffer)
{
    void *p = buffer;
    size_t room = QP_EVAL_BUF;
    return static_cast<QpDoubleValue *>(std::align(alignof(QpDoubleValue), sizeof(QpDoubleValue), p, room));
}

int arithmetic(int code, const QpOperand &a, const QpOperand &b, char *buffer, QpOperand *out)
{
    if (a.kind == QpNullValue || b.kind == QpNullValue) {
        out->kind = QpNullValue;
        out->v.l = RDS_ST_NULL;
        return 0;
    }
    if (!is_number(a) || !is_number(b))
        return eval_fail(REPORT, "Illegal type %d in numeric expression",
                         is_number(a) ? b.kind : a.kind);
    if (a.kind == QpLong && b.kind == QpLong && code != QP_DIV) {
        int64_t x = a.v.l;
        int64_t y = b.v.l;
        int64_t r = 0;
        switch (code) {
        case QP_ADD: r = x + y; break;
        case QP_SUB: r = x - y; break;
        case QP_MUL: r = x * y; break;
        default:  // QP_REM: the sign follows the dividend
            if (y == 0)
                return eval_fail(REPORT, "Modulo 0 in expression");
            r = x % y;  // in 64 bits INT32_MIN % -1 is simply 0
            break;
        }
        out->kind = QpLong;
        out->v.l = wrap32(r);
        return 0;
    }
    double x = number_of(a);
    double y = number_of(b);
    double r = 0;
    switch (code) {
    case QP_ADD: r = x + y; break;
    case QP_SUB: r = x - y; break;
    case QP_MUL: r = x * y; break;
    case QP_DIV:
        if (y == 0)
            return eval_fail(REPORT, "Divide by 0 in expression");
        r = x / y;
        break;
    default:  // QP_REM of doubles: of their integer parts
        if (std::trunc(y) == 0)
            return eval_fail(REPORT, "Modulo 0 in expression");
        r = std::fmod(std::trunc(x), std::trunc(y));
        break;
    }
    QpDoubleValue *d = double_in(buffer);
    if (!d)
        return -1;
    d->value = r;
    d->diga = int8_t(smaller_digits(digits_of(a), digits_of(b)));
    d->round = 1;
    out->kind = QpDouble;
    out->v.d = d;
    return 0;
}

// The text of a string value into buffer (it may already be there).
int string_result(const char *text, size_t length, char *buffer, QpOperand *out)
{
    if (length >= size_t(QP_EVAL_BUF))
        return eval_fail(REPORT, "String of %zu bytes too long for evaluation (max. %d)", length,
                         QP_EVAL_BUF - 1);
    std::memmove(buffer, text, length);
    buffer[length] = '\0';
    out->kind = QpString;
    out->v.s = buffer;
    return 0;
}

int number_part(QpOperand *part, int32_t *out, int32_t absent)
{
    if (part->kind == 0) {
        *out = absent;
        return 0;
    }
    Buffer b;
    QpOperand v{};
    int r = eval_operand(&v, part, b.get());
    if (r != 0)
        return r < 0 ? -1 : eval_fail(REPORT, "Subquery without result as index");
    if (v.kind == QpNullValue)
        return eval_fail(REPORT, "NULL value as index");
    return get_long_from_operand(&v, out) < 0 ? -1 : 0;
}

// A substring: from byte `start` (from 1), `size` bytes, cut at the end of
// the text.
int substring(const char *text, int32_t start, int32_t size, char *buffer, QpOperand *out)
{
    if (start < 1)
        return eval_fail(REPORT, "Index %d out of range", start);
    if (size < 0)
        return eval_fail(REPORT, "Substring size %d out of range", size);
    size_t len = std::strlen(text);
    size_t from = std::min(len, size_t(start - 1));
    size_t n = std::min(len - from, size_t(size));
    return string_result(text + from, n, buffer, out);
}

// Indexing. Indexes count from 1. An array column selects its element with
// the first index; a string (or string element) gives the substring that
// starts at the first index (the second one for an array element) and is
// `size` bytes long, one byte without a size. Any other value is its own
// only element.
int indexing(QpSubExpr *sub, char *buffer, QpOperand *out)
{
    int32_t first = 1, second = 0, size = -1;
    if (number_part(&sub->index1, &first, 1) < 0 || number_part(&sub->index2, &second, 0) < 0 ||
        number_part(&sub->size, &size, -1) < 0)
        return -1;
    QpOperand value{};
    int32_t start = first;
    if (sub->op1.kind == QpcCol && sub->op1.v.col && sub->op1.v.col->dd && sub->op1.v.col->dd->depth > 1) {
        const DbViewCol *oc = nullptr;
        const unsigned char *raw = nullptr;
        uint8_t state = 0;
        if (column_source(sub->op1.v.col, &oc, &raw, &state) < 0)
            return -1;
        int depth = std::max<int>(oc->desc.depth, 1);
        if (first < 1 || first > depth)
            return eval_fail(REPORT, "Index %d out of range (1..%d)", first, depth);
        if (raw_to_operand(oc, raw, state, first - 1, buffer, &value) < 0)
            return -1;
        if (value.kind != QpString || (sub->index2.kind == 0 && sub->size.kind == 0)) {
            *out = value;
            return 0;
        }
        start = sub->index2.kind ? second : 1;
    } else {
        int r = eval_operand(&value, &sub->op1, buffer);
        if (r != 0)
            return r;
        if (value.kind != QpString) {
            if (first != 1)
                return eval_fail(REPORT, "Index %d out of range (1..1)", first);
            *out = value;
            return 0;
        }
    }
    if (size < 0)
        size = 1;
    return substring(value.v.s, start, size, buffer, out);
}

// ---- Sets and company numbers -------------------------------------------------------------------

// The company numbers of a text: three decimal digits each, separated by
// commas. false for any other form.
bool parse_compnr_text(const char *text, std::vector<int32_t> &out)
{
    out.clear();
    const char *p = text ? text : "";
    for (;;) {
        if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9'))
            return false;
        out.push_back((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
        p += 3;
        if (*p == '\0')
            return true;
        if (*p != ',')
            return false;
        ++p;
    }
}

int put_compnr(Rds *set, int32_t compnr)
{
    unsigned char row[4];
    be_put32(row, uint32_t(compnr));
    if (set->nr_cols > 0)
        set->cols[0].state = RDS_ST_VALUE;
    return rds_put_unique(set, row) < 0 ? -1 : 0;
}

QpCompnrSpec *compnr_spec(QpPredicate *p)
{
    if (p->right.kind == QpCompnrOper)
        return p->right.v.compnr;
    if (p->left.kind == QpCompnrOper)
        return p->left.v.compnr;
    return nullptr;
}

// ---- Predicates ---------------------------------------------------------------------------------

int holds(int relation_result)
{
    return relation_result < 0 ? -1 : relation_result ? 0 : 1;
}

int eval_like(QpPredicate *p)
{
    Buffer lb, rb;
    QpOperand l{}, r{};
    int a = eval_operand(&l, &p->left, lb.get());
    int b = a < 0 ? -1 : eval_operand(&r, &p->right, rb.get());
    if (a < 0 || b < 0)
        return -1;
    // Like every comparison, a missing value matches no pattern either way.
    if (a > 0 || b > 0 || l.kind == QpNullValue || r.kind == QpNullValue)
        return 1;
    if (l.kind != QpString || r.kind != QpString)
        return eval_fail(REPORT, "LIKE needs strings (types %d and %d)", l.kind, r.kind);
    char compiled[1024];
    if (!yy_expr_compile_low_level(r.v.s, compiled, compiled + sizeof compiled, 0))
        return eval_fail(DUMP, "Error for compile\n");
    int match = yy_expr_step(l.v.s, compiled);
    return (p->oper == QP_LIKE) == (match == 1) ? 0 : 1;
}

int eval_in(QpPredicate *p)
{
    bool in = p->oper == QP_IN;
    Buffer rb;
    QpOperand set{};
    if (p->right.kind == QpSet) {
        set = p->right;
    } else if (p->right.kind == QpcSubquery || p->right.kind == QpcSubqView) {
        int r = eval_operand(&set, &p->right, rb.get());
        if (r < 0)
            return -1;
        if (r > 0 || set.kind == QpNullValue)
            return in ? 1 : 0;  // no result: nothing is in it
    }
    if (set.kind != QpSet)
        return eval_fail(REPORT, "Incorrect operand2 for IN operator (%d)",
                         set.kind ? set.kind : p->right.kind);
    Buffer lb;
    QpOperand v{};
    int r = eval_operand(&v, &p->left, lb.get());
    if (r < 0)
        return -1;
    int member = 0;
    if (r == 0 && v.kind != QpNullValue && set.v.set && set.v.set->rds) {
        member = oper_in_set(set.v.set->rds, &v);
        if (member < 0)
            return -1;
    }
    return (member == 1) == in ? 0 : 1;
}

int eval_exists(QpPredicate *p)
{
    QpOperand *side = p->right.kind ? &p->right : &p->left;
    Buffer b;
    QpOperand v{};
    int r = eval_operand(&v, side, b.get());
    if (r < 0)
        return -1;
    bool found = r == 0 && ((v.kind == QpLong && v.v.l != 0) || (v.kind == QpDouble && v.v.d->value != 0));
    return found == (p->oper == QP_EXISTS) ? 0 : 1;
}

int eval_range(QpPredicate *p)
{
    if (p->right.kind != QpSubexpr || !p->right.v.sub || p->right.v.sub->code != QP_RNG)
        return eval_fail(DUMP, "Expected Subexpr entry\n");
    QpSubExpr *range = p->right.v.sub;
    int oper = p->oper;
    int low = do_compare(0, &p->left, &range->op1, oper, 0);
    if (low < 0)
        return -1;
    if (oper == QP_BETWEEN || oper == QP_INRANGE) {
        if (!low)
            return 1;
        return holds(do_compare(0, &p->left, &range->op2, oper, 1));
    }
    // NOT BETWEEN, NOT_INRANGE: below the lower bound decides at once.
    if (low)
        return 0;
    return holds(do_compare(0, &p->left, &range->op2, oper, 1));
}

// "Compnr": a generator of the table's company. With a company set every
// evaluation takes the next company; when none is left the predicate fails
// and the set stays exhausted until the view evaluator rewinds it.
int eval_compnr(QpPredicate *p)
{
    QpcTable *table = compnr_table(p);
    QpCompnrSpec *spec = compnr_spec(p);
    QpcTablePlan *tp = table ? qpc_table_plan(table) : nullptr;
    if (!tp || !spec)
        return eval_fail(REPORT, "Incorrect companynr specification");
    Buffer b;
    QpOperand v{};
    int r = eval_operand(&v, &spec->value, b.get());
    if (r != 0)
        return r < 0 ? -1 : 1;
    switch (v.kind) {
    case QpLong:
        tp->compnr = v.v.l;
        return 0;
    case QpString:
        if (tp->compnr_pos == 0 && make_compnr_set(spec, v.v.s, is_constant_operand(spec->value)) < 0)
            return -1;
        break;
    case QpSet:
        if (!v.v.set || !v.v.set->rds)
            return 1;
        if (tp->compnr_set != v.v.set->rds) {
            tp->compnr_set = v.v.set->rds;
            tp->compnr_pos = 0;
        }
        break;
    default:
        return eval_fail(REPORT, "Expected LONG for compnr, found type %d\n", v.kind);
    }
    Rds *set = tp->compnr_set;
    if (!set || tp->compnr_pos >= set->tot_entry)
        return 1;
    unsigned char row[8] = {};
    if (set->row_len > int(sizeof row) || rds_get_idx(set, row, tp->compnr_pos + 1) < 0)
        return eval_fail(REPORT, "Company set unreadable");
    tp->compnr_pos++;
    tp->compnr = int32_t(long_from_rds(row, set->cols[0].type));
    return 0;
}

// "CompnrChk": the company of the table's row against the company condition the query gives for it.
int eval_compnr_chk(QpPredicate *p)
{
    QpcTable *table = compnr_table(p);
    if (!table)
        return eval_fail(REPORT, "Incorrect companynr specification");
    int32_t compnr = table_compnr(table);
    QpCompnrSpec *spec = compnr_spec(p);
    QpOperand *side = spec ? &spec->value : (p->left.kind == QpcCompnrTbl ? &p->right : &p->left);
    Buffer b;
    QpOperand v{};
    int r = eval_operand(&v, side, b.get());
    if (r != 0)
        return r < 0 ? -1 : 1;
    switch (v.kind) {
    case QpString: {
        int c = compare_compnr(v.v.s, compnr);
        return c < 0 ? -1 : c ? 0 : 1;
    }
    case QpLong:
        return v.v.l == compnr ? 0 : 1;
    case QpSet: {
        QpOperand company{};
        company.kind = QpLong;
        company.v.l = compnr;
        int m = v.v.set && v.v.set->rds ? oper_in_set(v.v.set->rds, &company) : 0;
        return m < 0 ? -1 : m ? 0 : 1;
    }
    default:
        return eval_fail(REPORT, "Expected LONG for compnr, found type %d\n", v.kind);
    }
}

// "QpcSubQueryExpr": the client subquery is evaluated; a pass-through view
// without a further row, or no value, fails the predicate.
int eval_subquery_expr(QpPredicate *p)
{
    QpOperand *side = p->left.kind == QpcSubqView ? &p->left : &p->right;
    auto *view = side->kind == QpcSubqView ? static_cast<QpcView *>(side->v.p) : nullptr;
    if (!view)
        return eval_fail(REPORT, "Old->type %d not yet implemented\n", side->kind);
    int r = get_next_from_view(view);
    if (r < 0)
        return -1;
    if (r > 0 && (view->flags & QPV_MODE_MASK) == QPV_PASS)
        return 1;
    return view->result.kind == 0 || view->result.kind == QpNullValue ? 1 : 0;
}

void dump_predicate(QpPredicate *p)
{
    qpdump(0, "Evaluate predicate %s (%d)\n", oper_name(p->oper), p->oper);
    qpdump(1, "Left: ");
    dump_operand(&p->left, 1);
    qpdump(1, "Right: ");
    dump_operand(&p->right, 1);
}

// Planning marks (0x10, 0x20) may be set beside a node's kind.
int eval_node(QpExprNode *node)
{
    int kind = node->flags & QPN_HAS_PRED ? QPN_PREDICATE : node->flags & (QPN_AND | QPN_OR);
    switch (kind) {
    case QPN_PREDICATE:
        return evaluate_expr(node->c.pred);
    case QPN_AND:
        for (QpExprNode *m = node->c.list; m; m = m->next) {
            int r = eval_node(m);
            if (r != 0)
                return r;
        }
        return 0;
    case QPN_OR:
        for (QpExprNode *m = node->c.list; m; m = m->next) {
            int r = eval_node(m);
            if (r <= 0)
                return r;
        }
        return 1;
    default:
        return eval_fail(DUMP, "Unexpected node kind %d in HAVING\n", node->flags);
    }
}

} // namespace

// ---- Values -------------------------------------------------------------------------------------

int eval_operand(QpOperand *out, QpOperand *operand, char *buffer)
{
    if (!out || !operand || !buffer)
        return -1;
    switch (operand->kind) {
    case QpString: case QpLong: case QpDouble: case QpSet: case QpNullValue:
        *out = *operand;
        return 0;
    case QpEnum:
        out->kind = QpLong;
        out->v.l = operand->v.enm ? operand->v.enm->value : 0;
        return 0;
    case QpSubexpr:
        return reduce_subexpr(out, operand->v.sub, buffer);
    case QpcCol:
        return column_value(operand->v.col, buffer, out);
    case QpcHaving:
        return having_value(operand->v.having, out);
    case QpcHostvar: {
        QpHostvar *hv = operand->v.hostvar;
        if (!hv || hv->value.kind == 0)
            return eval_fail(REPORT, "Host variable '%s' has no value", hv && hv->name ? hv->name : "?");
        *out = hv->value;
        return 0;
    }
    case QpcCompnrTbl:
        out->kind = QpLong;
        out->v.l = table_compnr(operand->v.table);
        return 0;
    case QpcSubquery: {
        // A client subquery's value is in its evaluation view, which its
        // "QpcSubQueryExpr" node has evaluated; a driver-run one's in the plan.
        QpcQueryPlan *plan = operand->v.subquery ? qpc_query_plan(operand->v.subquery) : nullptr;
        if (!plan)
            return eval_fail(REPORT, "Old->type %d not yet implemented\n", operand->kind);
        const QpOperand &value = (plan->flags & QPQ_CLIENT) && plan->view ? plan->view->result : plan->result;
        if (value.kind == 0)
            return 1;
        *out = value;
        return 0;
    }
    case QpcSubqView: {
        auto *view = static_cast<QpcView *>(operand->v.p);
        if (!view)
            return eval_fail(REPORT, "Old->type %d not yet implemented\n", operand->kind);
        bool once = (view->flags & QPV_F_ONCE) != 0;
        if (!(once && (view->flags & QPV_F_DONE))) {
            int r = get_next_from_view(view);
            if (r != 0)
                return r;
            if (once)
                view->flags |= QPV_F_DONE;
        }
        if (view->result.kind == 0)
            return 1;
        *out = view->result;
        return 0;
    }
    default:
        return eval_fail(REPORT, "Old->type %d not yet implemented\n", operand->kind);
    }
}

int reduce_subexpr(QpOperand *out, QpSubExpr *sub, char *buffer)
{
    if (!out || !sub || !buffer)
        return -1;
    bool constant = is_constant_expr(sub);
    if (constant && cached_result(sub, out))
        return 0;
    int r = 0;
    switch (sub->code) {
    case QP_ADD: case QP_SUB: case QP_MUL: case QP_DIV: case QP_REM: {
        Buffer ab, bb;
        QpOperand a{}, b{};
        if (sub->code == QP_SUB && sub->op1.kind == 0) {
            a.kind = QpLong;  // a minus without a left side negates
            a.v.l = 0;
        } else if ((r = eval_operand(&a, &sub->op1, ab.get())) != 0) {
            return r;
        }
        if ((r = eval_operand(&b, &sub->op2, bb.get())) != 0)
            return r;
        r = arithmetic(sub->code, a, b, buffer, out);
        break;
    }
    case QP_CONCAT: {
        Buffer ab, bb;
        QpOperand a{}, b{};
        if ((r = eval_operand(&a, &sub->op1, ab.get())) != 0 || (r = eval_operand(&b, &sub->op2, bb.get())) != 0)
            return r;
        if (a.kind == QpNullValue || b.kind == QpNullValue) {
            out->kind = QpNullValue;
            out->v.l = RDS_ST_NULL;
            break;
        }
        if (a.kind != QpString || b.kind != QpString)
            return eval_fail(STDERR, "Expected string type\n");
        size_t la = std::strlen(a.v.s);
        size_t lb = std::strlen(b.v.s);
        if (la + lb >= size_t(QP_EVAL_BUF))
            return eval_fail(REPORT, "String of %zu bytes too long for evaluation (max. %d)", la + lb,
                             QP_EVAL_BUF - 1);
        std::memcpy(buffer, a.v.s, la);
        std::memcpy(buffer + la, b.v.s, lb + 1);
        out->kind = QpString;
        out->v.s = buffer;
        break;
    }
    case QP_PAREN:
        r = eval_operand(out, &sub->op1, buffer);
        break;
    case QP_INDEXING:
        r = indexing(sub, buffer, out);
        break;
    default:
        return eval_fail(DUMP, "Unimplemented operator type %d in subexpr\n", sub->code);
    }
    if (r == 0 && constant)
        keep_result(sub, *out);
    return r;
}

// ---- Comparisons --------------------------------------------------------------------------------

int qp_cmp_double(int digits, double a, double b)
{
    if (digits < 0)
        digits = 6;
    double ra = b_round(a, digits, ROUND_HALF_UP);
    double rb = b_round(b, digits, ROUND_HALF_UP);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

int qp_strcmp_len(const char *a, const char *b, int length)
{
    if (!a || !b)
        return 0;
    return cmp_padded(a, b, length < 0 ? SIZE_MAX : size_t(length));
}

int do_compare_part(QpOperand *left, QpOperand *right)
{
    if (!left || !right)
        return QP_CMP_ERROR;
    if (left->kind == QpString && right->kind == QpString) {
        int c = cmp_padded(left->v.s, right->v.s, SIZE_MAX);
        if (trace(QP_DBG_ERRORS))
            qpdump(0, "CmpStr '%s' and '%s' ret %d\n", left->v.s, right->v.s, c);
        return c;
    }
    if (left->kind == QpLong && right->kind == QpLong) {
        int c = left->v.l < right->v.l ? -1 : left->v.l > right->v.l ? 1 : 0;
        if (trace(QP_DBG_ERRORS))
            qpdump(0, "CmpLng %d and %d ret %d\n", left->v.l, right->v.l, c);
        return c;
    }
    if (is_number(*left) && is_number(*right)) {
        int digits = smaller_digits(digits_of(*left), digits_of(*right));
        double a = number_of(*left);
        double b = number_of(*right);
        int c = qp_cmp_double(digits, a, b);
        if (trace(QP_DBG_ERRORS))
            qpdump(0, "CmpDbl %f and %f diga %d ret %d\n", a, b, digits, c);
        return c;
    }
    bool left_ok = left->kind == QpString || is_number(*left);
    std::fprintf(stderr, "Illegal type in do_compare %d\n", left_ok ? right->kind : left->kind);
    return QP_CMP_ERROR;
}

int do_compare_len(QpOperand *left, QpOperand *right, int length)
{
    if (left && right && left->kind == QpString && right->kind == QpString)
        return qp_strcmp_len(left->v.s, right->v.s, length);
    return do_compare_part(left, right);
}

namespace {

// One comparison of two values: the result of do_compare_part, turned
// around for an upper bound; QP_CMP_ERROR after a kind mismatch (reported).
int compare_values(QpOperand *l, QpOperand *r, int bound)
{
    int c = do_compare_part(l, r);
    if (c == QP_CMP_ERROR) {
        qpc_errno(E_VDB_QUERY);
        qpc_errmsg("Illegal type in do_compare %d", l->kind == QpString || is_number(*l) ? r->kind : l->kind);
        return QP_CMP_ERROR;
    }
    return bound ? -c : c;
}

// An operand's value; a subquery without a row counts as a missing value.
int value_of(int state, QpOperand *op, char *buffer, QpOperand *out)
{
    if (state) {
        *out = *op;
        return 0;
    }
    int r = eval_operand(out, op, buffer);
    if (r > 0) {
        out->kind = QpNullValue;
        out->v.l = RDS_ST_NULL;
        return 0;
    }
    return r;
}

// One pair of operands evaluated and compared: 0 with their order in *c,
// 1 when either is NULL (which no comparison but "<>" passes), -1 error.
int compare_pair(int state, QpOperand *left, QpOperand *right, int bound, int *c)
{
    Buffer lb, rb;
    QpOperand l{}, r{};
    if (value_of(state, left, lb.get(), &l) < 0 || value_of(state, right, rb.get(), &r) < 0)
        return -1;
    if (l.kind == QpNullValue || r.kind == QpNullValue)
        return 1;
    *c = compare_values(&l, &r, bound);
    return *c == QP_CMP_ERROR ? -1 : 0;
}

int compare_lists(int state, QpOperand *left, QpOperand *right, int oper, int bound)
{
    if (!is_list(right)) {
        std::fprintf(stderr, "Illegal type in do_compare %d\n", right->kind);
        return eval_fail(REPORT, "Combined value compared with an operand of type %d", right->kind);
    }
    std::vector<QpOperand *> ls = elements_of(left);
    std::vector<QpOperand *> rs = elements_of(right);
    size_t n = std::min(ls.size(), rs.size());
    bool by_element = company_style(oper);
    int last = 0;
    for (size_t i = 0; i < n; ++i) {
        int c = 0;
        int k = compare_pair(state, ls[i], rs[i], bound, &c);
        if (k < 0)
            return -1;
        if (k > 0)
            return oper == QP_NE ? 1 : 0;
        last = c;
        if (by_element ? element_stops(oper, c) : c != 0)
            break;
    }
    int rel = relation(oper, last);
    if (rel < 0)
        return eval_fail(REPORT, "Operator %d is no comparison", oper);
    return rel;
}

} // namespace

// state 0: both sides are evaluated first; otherwise they are values already.
// bound: the right side is the upper bound of a range.
int do_compare(int state, QpOperand *left, QpOperand *right, int oper, int bound)
{
    if (!left || !right)
        return -1;
    if (is_list(left))
        return compare_lists(state, left, right, oper, bound);
    int c = 0;
    int k = compare_pair(state, left, right, bound, &c);
    if (k < 0)
        return -1;
    if (k > 0)
        return oper == QP_NE ? 1 : 0;
    int rel = relation(oper, c);
    if (rel < 0)
        return eval_fail(REPORT, "Operator %d is no comparison", oper);
    return rel;
}

// ---- Predicates ---------------------------------------------------------------------------------

int evaluate_expr(QpPredicate *p)
{
    if (!p)
        return -1;
    if (trace(QP_DBG_PREDICATES))
        dump_predicate(p);
    switch (p->oper) {
    case QP_EQ: case QP_NE: case QP_GT: case QP_GE: case QP_LT: case QP_LE:
    case QP_CGT: case QP_CGE: case QP_CLT: case QP_CLE:
    case QP_REF_SKIP: case QP_REF_CLEAR: case QP_REF_SETUNREF: case QP_REF_CLRUNREF:
        return holds(do_compare(0, &p->left, &p->right, p->oper, 0));
    case QP_LIKE: case QP_NOT_LIKE:
        return eval_like(p);
    case QP_IN: case QP_NOT_IN:
        return eval_in(p);
    case QP_EXISTS: case QP_NOT_EXISTS:
        return eval_exists(p);
    case QP_BETWEEN: case QP_NOT_BETWEEN: case QP_INRANGE: case QP_NOT_INRANGE:
        return eval_range(p);
    case QP_DBVIEW: {
        auto *view = p->left.kind == QpcDbView ? static_cast<DbView *>(p->left.v.p) : nullptr;
        if (!view)
            return eval_fail(DUMP, "Unimplemented operator %d in eval_expression\n", p->oper);
        return get_db_view_result(view);
    }
    case QP_COMPNR:
        return eval_compnr(p);
    case QP_SUBQUERY_EXPR:
        return eval_subquery_expr(p);
    case QP_COMPNR_CHK:
        return eval_compnr_chk(p);
    default:
        qpdump(0, "Unimplemented operator %d in eval_expression\n", p->oper);
        std::fprintf(stderr, "Should not come here %s:%d operator %d\n", __FILE_NAME__, __LINE__, p->oper);
        qpc_errno(E_VDB_QUERY);
        qpc_errmsg("Unimplemented operator %d in eval_expression", p->oper);
        return -1;
    }
}

int eval_having_expr(QpExprNode *list)
{
    for (QpExprNode *n = list; n; n = n->next) {
        int r = eval_node(n);
        if (r != 0)
            return r;
    }
    return 0;
}

// ---- Sets -----------------------------------------------------------------------------------------

int oper_in_set(Rds *set, QpOperand *value)
{
    if (!set || !value || set->nr_cols < 1)
        return 0;
    const RdsColumn &col = set->cols[0];
    int length = col.size;
    if (value->kind == QpString && std::strlen(value->v.s) > size_t(length))
        return 0;
    if (value->kind != QpString && !is_number(*value)) {
        std::fprintf(stderr, "Unexpected type %d in SET\n", value->kind);
        return 0;
    }
    std::vector<unsigned char> row(size_t(std::max(set->row_len, length)) + 1, 0);
    for (int i = 1; i <= set->tot_entry; ++i) {
        if (rds_get_idx(set, row.data(), i) < 0)
            return eval_fail(REPORT, "Set element %d unreadable", i);
        const unsigned char *elem = row.data() + col.offset;
        int c = 1;
        if (col.type == RDS_STRING || col.type == RDS_LSTRING) {
            if (value->kind != QpString)
                continue;
            c = qp_strcmp_len(value->v.s, reinterpret_cast<const char *>(elem), length);
        } else if (value->kind == QpString) {
            continue;
        } else if (value->kind == QpLong && col.type != RDS_FLOAT && col.type != RDS_DOUBLE) {
            long e = long_from_rds(elem, col.type);
            c = value->v.l == e ? 0 : 1;
            if (trace(QP_DBG_ERRORS))
                qpdump(0, "CmpLongSet: %d %ld ret %d\n", value->v.l, e, c);
        } else {
            c = qp_cmp_double(digits_of(*value), number_of(*value), double_from_rds(elem, col.type));
        }
        if (c == 0)
            return 1;
    }
    return 0;
}

// ---- Company numbers --------------------------------------------------------------------------------

int make_compnr_set(QpCompnrSpec *spec, const char *text, int constant)
{
    QpcTable *table = spec ? compnr_table(spec->pred) : nullptr;
    QpcTablePlan *tp = table ? qpc_table_plan(table) : nullptr;
    if (!tp)
        return eval_fail(REPORT, "Incorrect companynr specification");
    if (constant && tp->compnr_set && tp->compnr_set->tot_entry > 0) {
        tp->compnr_pos = 0;  // a constant text's set is made once
        return 0;
    }
    std::vector<int32_t> numbers;
    if (!parse_compnr_text(text, numbers))
        return eval_fail(REPORT, "Incorrect format for companynr specification");
    if (!tp->compnr_set) {
        tp->compnr_set = rds_open_set(4, QpLong, constant ? 0 : 2);
        if (!tp->compnr_set)
            return eval_fail(REPORT, "Company set not opened");
    } else if (rds_reset(tp->compnr_set, 1) < 0) {
        return -1;
    }
    for (int32_t n : numbers)
        if (put_compnr(tp->compnr_set, n) < 0)
            return -1;
    tp->compnr_pos = 0;
    return 0;
}

int compare_compnr(const char *text, int compnr)
{
    std::vector<int32_t> numbers;
    if (!parse_compnr_text(text, numbers))
        return eval_fail(REPORT, "Incorrect format for companynr specification");
    for (int32_t n : numbers) {
        if (trace(QP_DBG_ERRORS))
            qpdump(0, "CmpComp %d and %d\n", n, compnr);
        if (n == compnr)
            return 1;
    }
    return 0;
}

int find_all_compnrs_for_table(Rds **set, QpcTable *table)
{
    if (!set || !table)
        return -1;
    if (!*set) {
        *set = rds_open_set(4, QpLong, 2);
        if (!*set)
            return eval_fail(REPORT, "Company set not opened");
    }
    for (QpCompnrSpec *spec = table->compnr_specs; spec; spec = spec->next) {
        Buffer b;
        QpOperand v{};
        int r = eval_operand(&v, &spec->value, b.get());
        if (r < 0)
            return -1;
        if (r > 0)
            continue;
        switch (v.kind) {
        case QpString: {
            std::vector<int32_t> numbers;
            if (!parse_compnr_text(v.v.s, numbers))
                return eval_fail(REPORT, "Incorrect format for companynr specification");
            for (int32_t n : numbers)
                if (put_compnr(*set, n) < 0)
                    return -1;
            break;
        }
        case QpLong:
            if (put_compnr(*set, v.v.l) < 0)
                return -1;
            break;
        case QpSet: {
            Rds *from = v.v.set ? v.v.set->rds : nullptr;
            if (!from || from->nr_cols < 1 || from->cols[0].type != RDS_LONG)
                return eval_fail(REPORT, "Expected SetOfLONG for compnr\n");
            std::vector<unsigned char> row(size_t(from->row_len) + 1, 0);
            for (int i = 1; i <= from->tot_entry; ++i) {
                if (rds_get_idx(from, row.data(), i) < 0)
                    return -1;
                if (put_compnr(*set, int32_t(long_from_rds(row.data() + from->cols[0].offset, RDS_LONG))) < 0)
                    return -1;
            }
            break;
        }
        default:
            return eval_fail(REPORT, "Expected LONG for compnr, found type %d\n", v.kind);
        }
    }
    return 0;
}

// ---- Group rows -------------------------------------------------------------------------------------

void count_avg(QpcView *view, unsigned char *row)
{
    if (!view || !view->rds || !row)
        return;
    Rds *rds = view->rds;
    int count_col = 0;
    for (int i = 0; i < view->nr_outcols && !count_col; ++i)
        if (view->outcols[i].aggr == QP_AGGR_COUNT)
            count_col = view->outcols[i].rds_col;
    if (count_col < 1 || count_col > rds->nr_cols)
        return;
    long count = long_from_rdscol(rds, row, count_col);
    if (count <= 0)
        return;
    for (int i = 0; i < view->nr_outcols; ++i) {
        const QpcViewCol &vc = view->outcols[i];
        if (vc.aggr != QP_AGGR_AVG || vc.rds_col < 1 || vc.rds_col > rds->nr_cols)
            continue;
        int type = rds->cols[vc.rds_col - 1].type;
        switch (type) {
        case RDS_BYTE: case RDS_SHORT: case RDS_LONG:
            long_to_rdscol(rds, row, vc.rds_col, long_from_rdscol(rds, row, vc.rds_col) / count);
            break;
        case RDS_FLOAT: case RDS_DOUBLE:
            double_to_rdscol(rds, row, vc.rds_col, double_from_rdscol(rds, row, vc.rds_col) / double(count));
            break;
        default:
            std::fprintf(stderr, "Illegal type %d for AVG\n", type);
            break;
        }
    }
}
