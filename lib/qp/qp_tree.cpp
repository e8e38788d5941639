// Query tops, query blocks and the small records of a compiled query: the
// pools a query lives in, operands and literals, predicates, condition
// nodes and their lists, sub-expressions, combined values, operand types,
// and the WHERE/HAVING admission checks of operands and operators.
#include "qp.h"

#include "al_alloc.h"
#include "dd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Condition nodes are numbered across the process so that dumps of
// different queries never show the same serial twice in a row.
int16_t node_serial = 0;

// Every allocation in this file passes these flags together with the pool id of a top, so all the
// records of one query share that top's pool.
const int MAL_POOL = MAL_BY_ID | MAL_ZERO;

} // namespace

// ---- Pools -----------------------------------------------------------------------------------

QpcTop *qpc_new_top(DbcTransaction *transaction, int mode)
{
    // Each top reserves two pools: id holds the compiled query, and exec_id is the pool that
    // exec_alloc in the view code uses for evaluation state.
    long id = mal_reserve_id(MAL_ID_NONE, 1024);
    if (id < 0)
        return nullptr;
    long exec_id = mal_reserve_id(MAL_ID_NONE, 1024);
    // If the second reservation fails, the first id is released so that neither id stays reserved.
    if (exec_id < 0) {
        mal_free_id(id);
        return nullptr;
    }
    // The top and its main block are both allocated under id, which is the pool that qpc_free_top
    // releases.
    auto *top = static_cast<QpcTop *>(mal_allocater(sizeof(QpcTop), MAL_POOL, id));
    auto *block = static_cast<QpcQuery *>(mal_allocater(sizeof(QpcQuery), MAL_POOL, id));
    // If either allocation fails, both ids are freed; a record that was allocated lives in pool id
    // and goes with it.
    if (!top || !block) {
        mal_free_id(exec_id);
        mal_free_id(id);
        return nullptr;
    }
    top->mal_id = id;
    top->exec_mal_id = exec_id;
    // The main block heads the top's block list, and get_new_c_query appends every later block
    // after it.
    top->query = block;
    top->transaction = transaction;
    top->flags = mode;
    top->valid = QPC_VALID;
    block->top = top;
    return top;
}

// A null top is ignored; the top is never freed on its own, only its pool ids are.
void qpc_free_top(QpcTop *top)
{
    if (!top)
        return;
    // The top lives in its own pool: take the ids before releasing it.
    long id = top->mal_id;
    long exec_id = top->exec_mal_id;
    // valid is cleared before the pool goes away. exec_id is freed only when positive, while id is
    // always freed.
    top->valid = 0;
    if (exec_id > 0)
        mal_free_id(exec_id);
    mal_free_id(id);
}

// A null top yields null, so every constructor below fails with null when Qpc_top is unset.
void *qpc_alloc(QpcTop *top, long size)
{
    if (!top)
        return nullptr;
    return mal_allocater(size, MAL_POOL, top->mal_id);
}

// The text is copied with its terminator into the top's pool; null top or null text gives null.
char *qpc_strsave(QpcTop *top, const char *text)
{
    if (!top || !text)
        return nullptr;
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(qpc_alloc(top, long(n + 1)));
    if (copy)
        std::memcpy(copy, text, n + 1);
    return copy;
}

// The block is appended at the end of the top's list by walking the list from the main block, so
// creation order is kept; parent is what re_init_subquery_views matches on.
QpcQuery *get_new_c_query(QpcTop *top, QpcQuery *parent)
{
    auto *block = static_cast<QpcQuery *>(qpc_alloc(top, sizeof(QpcQuery)));
    if (!block)
        return nullptr;
    block->parent = parent;
    block->top = top;
    QpcQuery **tail = &top->query;
    while (*tail)
        tail = &(*tail)->next;
    *tail = block;
    return block;
}

// ---- Operands --------------------------------------------------------------------------------

QpOperand *qp_new_operand(int kind)
{
    auto *op = static_cast<QpOperand *>(qpc_alloc(Qpc_top, sizeof(QpOperand)));
    if (op)
        op->kind = kind;
    return op;
}

QpOperand *qp_long_operand(int32_t value)
{
    QpOperand *op = qp_new_operand(QpLong);
    if (op)
        op->v.l = value;
    return op;
}

QpOperand *qp_string_operand(const char *text)
{
    QpOperand *op = qp_new_operand(QpString);
    // A null text is stored as an empty string, so v.s is non-null whenever the pool allocation
    // succeeds.
    if (op)
        op->v.s = qpc_strsave(Qpc_top, text ? text : "");
    return op;
}

QpOperand *qp_double_operand(double value)
{
    QpOperand *op = qp_new_operand(QpDouble);
    if (!op)
        return nullptr;
    // The double is kept in a separate record; if that allocation fails, null is returned even
    // though the operand was already made.
    op->v.d = static_cast<QpDoubleValue *>(qpc_alloc(Qpc_top, sizeof(QpDoubleValue)));
    if (!op->v.d)
        return nullptr;
    op->v.d->diga = -1;
    op->v.d->round = -1;
    op->v.d->value = value;
    return op;
}

// The sign is applied before the range test, so "2147483648" with negative set gives INT32_MIN,
// while the same text without the sign is rejected.
QpOperand *qp_integer_literal(const char *text, int negative)
{
    // A literal that does not fit 32 bits must not wrap into another value
    // (4294967297 would otherwise compare equal to 1).
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text ? text : "", &end, 10);
    if (negative)
        value = -value;
    // Rejected cases are null or empty text, trailing characters such as "12x", ERANGE from
    // strtoll, and values outside 32 bits; parsing then goes on with a 0 operand.
    if (!text || !*text || *end || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        sql_error("Integer literal %s%s out of range", negative ? "-" : "", text ? text : "");
        return qp_long_operand(0);
    }
    return qp_long_operand(int32_t(value));
}

QpOperand *qp_float_literal(const char *text, int negative)
{
    // strtod ignores trailing characters and reports no range error, so no literal is rejected
    // here.
    double value = std::strtod(text ? text : "0", nullptr);
    return qp_double_operand(negative ? -value : value);
}

// The operands are copied by value into the predicate, so later changes to the caller's operand
// records do not reach it; a null side is left as allocated.
QpPredicate *make_predicate(const QpOperand *left, const QpOperand *right, int oper)
{
    auto *p = static_cast<QpPredicate *>(qpc_alloc(Qpc_top, sizeof(QpPredicate)));
    if (!p)
        return nullptr;
    if (left)
        p->left = *left;
    if (right)
        p->right = *right;
    p->oper = oper;
    return p;
}

QpExprNode *get_new_expr_node(int flags, void *content)
{
    auto *node = static_cast<QpExprNode *>(qpc_alloc(Qpc_top, sizeof(QpExprNode)));
    if (!node)
        return nullptr;
    // The pre-increment makes the first serial 1.
    node->serial = ++node_serial;
    // Only the low eight bits of flags are kept.
    node->flags = uint8_t(flags);
    node->c.p = content;
    return node;
}

// ---- Types -----------------------------------------------------------------------------------

int vdbtype_to_type(int ddtype)
{
    // Codes 1 to 14 map to the three plain types; any other code is invalid.
    switch (ddtype) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 11: case 12:
        return QP_TYPE_NUMBER;
    case 6: case 14:
        return QP_TYPE_STRING;
    case 13:
        return QP_TYPE_COMBINED;
    default:
        return QP_TYPE_INVALID;
    }
}

// Unlike vdbtype_to_type, this splits numbers: codes 4 and 5 are doubles and the rest of the
// numeric codes are longs. An unknown code is printed and gives 0.
int vdbtype_to_qpctype(int ddtype)
{
    switch (ddtype) {
    case 1: case 2: case 3: case 7: case 8: case 9: case 10: case 11: case 12:
        return QpLong;
    case 4: case 5:
        return QpDouble;
    case 6: case 14:
        return QpString;
    case 13:
        return QpcCombCol;
    default:
        std::fprintf(stderr, "Undefined type %d in vdbtype_to_qpctype\n", ddtype);
        return 0;
    }
}

namespace {

// The dictionary column behind a column operand or a HAVING operand, or null for every other kind
// or a missing link.
const DdColumn *column_of(const QpOperand *op)
{
    if (op->kind == QpcCol && op->v.col)
        return op->v.col->dd;
    if (op->kind == QpcHaving && op->v.having && op->v.having->col)
        return op->v.having->col->dd;
    return nullptr;
}

} // namespace

int get_qp_type(const QpOperand *op)
{
    // A null operand or kind 0 counts as unknown, so it matches any type in make_sub_expr.
    if (!op || op->kind == 0)
        return QP_TYPE_UNKNOWN;
    switch (op->kind) {
    case QpString:
        return QP_TYPE_STRING;
    case QpLong:
    case QpDouble:
    case QpEnum:
    case QpcCompnrTbl:
    case QpCompnrOper:
        return QP_TYPE_NUMBER;
    case QpSet:
    case QpcSubquery:
    case QpNullValue:
        return QP_TYPE_UNKNOWN;
    case QpcHostvar:
        return op->v.hostvar ? op->v.hostvar->type : QP_TYPE_UNKNOWN;
    case QpSubexpr:
        return op->v.sub ? op->v.sub->type : QP_TYPE_INVALID;
    // COUNT is a number whatever column it counts; other aggregates take the type of their column.
    case QpcHaving:
        if (op->v.having && op->v.having->aggr == QP_AGGR_COUNT)
            return QP_TYPE_NUMBER;
        [[fallthrough]];
    case QpcCol: {
        const DdColumn *c = column_of(op);
        return c ? vdbtype_to_type(c->type) : QP_TYPE_INVALID;
    }
    case QpcCombCol:
    case QpcCombined:
    case QpcRefTable:
        return QP_TYPE_COMBINED;
    default:
        return QP_TYPE_INVALID;
    }
}

// The kind the operand's value takes when evaluated: QpLong, QpDouble,
// QpString, QpcCombCol, or the plain type for anything else.
int get_qp_type_detail(const QpOperand *op)
{
    // The result is either an operand kind (QpLong, QpDouble, QpString, QpcCombCol) or a QP_TYPE
    // code from get_qp_type, so callers must tell the two apart.
    if (!op)
        return QP_TYPE_UNKNOWN;
    if (op->kind == QpString || op->kind == QpLong || op->kind == QpDouble)
        return op->kind;
    if (op->kind == QpEnum)
        return QpLong;
    if (const DdColumn *c = column_of(op))
        return vdbtype_to_qpctype(c->type);
    return get_qp_type(op);
}

const char *type_description(int type)
{
    switch (type) {
    case QP_TYPE_STRING: return "[STRING]";
    case QP_TYPE_NUMBER: return "[NUMBER]";
    case QP_TYPE_UNKNOWN: return "[UNKNOWN]";
    case QP_TYPE_COMBINED: return "[COMBINED]";
    default: return "??";
    }
}

// ---- Sub-expressions ---------------------------------------------------------------------------

bool qp_take_depth(QpSubExpr *sub, const QpOperand *operand)
{
    // The depth is one more than the deepest sub-expression operand. For example, a left operand
    // of depth 3 and a plain right operand give depth 4.
    int below = operand && operand->kind == QpSubexpr && operand->v.sub ? operand->v.sub->depth : 0;
    sub->depth = std::max(sub->depth, below + 1);
    if (sub->depth <= QP_MAX_EXPR_DEPTH)
        return true;
    // Reported once per chain: a node past the limit keeps a depth past
    // it, so what is built on it is cut without a second report.
    if (below == QP_MAX_EXPR_DEPTH)
        sql_error("Expression nested too deep (more than %d levels)", QP_MAX_EXPR_DEPTH);
    sub->depth = QP_MAX_EXPR_DEPTH + 1;
    sub->type = QP_TYPE_INVALID;
    return false;
}

QpOperand *make_sub_expr(const QpOperand *left, const QpOperand *right, int code)
{
    auto *sub = static_cast<QpSubExpr *>(qpc_alloc(Qpc_top, sizeof(QpSubExpr)));
    QpOperand *op = qp_new_operand(QpSubexpr);
    if (!sub || !op)
        return nullptr;
    sub->code = code;
    op->v.sub = sub;
    // Too deep: the operands are left out, so the tree the parser goes on
    // building stays shallow; the query fails with the reported error.
    sub->depth = 1;
    // The left operand is checked first; if it fails, the right operand is not looked at and op1
    // and op2 stay unset.
    if (!qp_take_depth(sub, left) || !qp_take_depth(sub, right))
        return op;
    if (left)
        sub->op1 = *left;
    if (right)
        sub->op2 = *right;
    int t1 = get_qp_type(left);
    int t2 = get_qp_type(right);
    // The result takes the type of the left operand unless a check below makes it invalid.
    sub->type = t1;
    if (code < QP_ADD || code > QP_INDEXING) {
        qpdump(0, "Undefined operator %d in make_sub_expr\n", code);
        sub->type = QP_TYPE_INVALID;
        return op;
    }
    // Codes from QP_RNG up to QP_INDEXING are accepted without type checks.
    if (code >= QP_RNG)
        return op;
    if (t1 == QP_TYPE_INVALID || t2 == QP_TYPE_INVALID) {
        sub->type = QP_TYPE_INVALID;  // reported where the operand was made
        return op;
    }
    // Unknown matches anything: NUMBER with UNKNOWN passes, while NUMBER with STRING is an error.
    if (t1 != t2 && t1 != QP_TYPE_UNKNOWN && t2 != QP_TYPE_UNKNOWN) {
        sql_error("Type incompatibility: %s and %s", type_description(t1), type_description(t2));
        sub->type = QP_TYPE_INVALID;
        return op;
    }
    // Concatenation needs strings; every other checked operator needs numbers, so STRING + STRING
    // fails in the loop below.
    bool text = code == QP_CONCAT;
    int wanted = text ? QP_TYPE_STRING : QP_TYPE_NUMBER;
    for (int t : {t1, t2}) {
        if (t != wanted && t != QP_TYPE_UNKNOWN) {
            sql_error("Type incompatibility for %s (type %d expected %s)",
                      text ? "string operation" : "numeric operation", t,
                      type_description(wanted));
            sub->type = QP_TYPE_INVALID;
            return op;
        }
    }
    return op;
}

// ---- Condition lists ---------------------------------------------------------------------------

namespace {

// A single node is relabelled with the level in its low two bits. A longer list whose first node
// already has that level is reused; otherwise the list is wrapped in a new node at that level.
QpExprNode *at_level(QpExprNode *list, int level)
{
    if (!list)
        return nullptr;
    if (!list->next) {
        list->flags = uint8_t((list->flags & ~3) | level);
        return list;
    }
    if ((list->flags & 3) == level)
        return list;
    return get_new_expr_node(level, list);
}

} // namespace

// Both lists are brought to the level, and l1 is hung after the last node of l2, so the result
// starts with l2. An empty side returns the other.
QpExprNode *merge_list(QpExprNode *l1, QpExprNode *l2, int level)
{
    l1 = at_level(l1, level);
    l2 = at_level(l2, level);
    if (!l2)
        return l1;
    QpExprNode *tail = l2;
    while (tail->next)
        tail = tail->next;
    tail->next = l1;
    return l2;
}

// The whole list becomes the content of one new AND node.
QpExprNode *make_AND_level(QpExprNode *list)
{
    return get_new_expr_node(QPN_AND, list);
}

// ---- WHERE and HAVING admission ----------------------------------------------------------------

int operand_allowed(const QpOperand *op)
{
    // A missing operand, kind 0 or no current top is always admitted.
    if (!op || op->kind == 0 || !Qpc_top)
        return 1;
    if (Qpc_top->clause == QPC_CLAUSE_WHERE && !qp_where_oper(op->kind)) {
        sql_error("Operand %s not allowed in WHERE", oper_name(op->kind));
        return 0;
    }
    if (Qpc_top->clause == QPC_CLAUSE_HAVING && !qp_having_oper(op->kind)) {
        sql_error("Operand %s not allowed in HAVING", oper_name(op->kind));
        return 0;
    }
    return 1;
}

int operator_allowed(int code)
{
    if (code == 0 || !Qpc_top)
        return 1;
    // Outside WHERE and HAVING every operator is admitted.
    bool ok = Qpc_top->clause == QPC_CLAUSE_HAVING ? qp_having_oper(code)
              : Qpc_top->clause == QPC_CLAUSE_WHERE ? qp_where_oper(code)
                                                     : true;
    if (!ok) {
        // The same text in both clauses: it is what callers' logs show.
        sql_error("Operator %s not allowed in WHERE", oper_name(code));
        return 0;
    }
    return 1;
}
