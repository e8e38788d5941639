// Tests of client-side expression evaluation on operands built by hand in a
// current query top: arithmetic with its wrap-around and division rules,
// string operations, comparisons (rounding, blank padding, NULL, kinds that
// do not compare, combined values), ranges, sets, LIKE, company-number
// texts and generators, values of a database view's row, stored values and
// group averages. Expected numbers come from Python with 32-bit wrap,
// math.fmod and decimal rounding to 6 places.
#include "qp_fixture.h"

#include "qpc_view.h"
#include "rds.h"
#include "vdb_errno.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qptest::QueryCase;
using qptest::errors;

// Evaluates hand-built operands and predicates and checks the results against fixed expectations.
// The Expr fixture makes long, string, double (with digits) and NULL operands, and builds
// sub-expressions, combined lists and ranges in the current top. pred runs evaluate_expr on a
// fresh predicate and eval runs eval_operand with the fixture's buffer. evaluate_expr returns 0
// when a predicate holds, 1 when it does not and -1 on error. In the cases checked, an error sets
// top->error to E_VDB_QUERY and either adds a message to the error list or writes to stderr, which
// the tests capture.
class Expr : public QueryCase {
protected:
    // Work area passed to eval_operand and dbccol_to_operand.
    char buffer[QP_EVAL_BUF];

    QpOperand L(int32_t v) { return *qp_long_operand(v); }
    QpOperand S(const char *s) { return *qp_string_operand(s); }
    QpOperand D(double v, int diga = -1)
    {
        // The double sits behind the pointer v.d, so the copy shares it and setting diga through
        // the copy changes that value. -1 is the default digit count.
        QpOperand op = *qp_double_operand(v);
        op.v.d->diga = int8_t(diga);
        return op;
    }
    QpOperand N()
    {
        QpOperand op{};
        op.kind = QpNullValue;
        // A NULL operand carries the NULL state code as its long value.
        op.v.l = RDS_ST_NULL;
        return op;
    }
    QpOperand Sub(int code, const QpOperand &a, const QpOperand &b)
    {
        auto *sub = static_cast<QpSubExpr *>(qpc_alloc(top, sizeof(QpSubExpr)));
        sub->code = code;
        sub->op1 = a;
        sub->op2 = b;
        QpOperand op{};
        op.kind = QpSubexpr;
        op.v.sub = sub;
        return op;
    }
    QpOperand Comb(std::initializer_list<int32_t> values)
    {
        QpOperand op{};
        op.kind = QpcCombined;
        QpOperandList **tail = &op.v.list;
        for (int32_t v : values) {
            auto *l = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
            l->operand = L(v);
            *tail = l;
            tail = &l->next;
        }
        return op;
    }
    int pred(int oper, const QpOperand &left, const QpOperand &right)
    {
        return evaluate_expr(make_predicate(&left, &right, oper));
    }
    QpOperand eval(const QpOperand &op, int *result = nullptr)
    {
        QpOperand in = op, out{};
        // The input is copied so a const operand can be passed. r is 0 on success and -1 on error.
        int r = eval_operand(&out, &in, buffer);
        if (result)
            *result = r;
        return out;
    }
    // Range-type predicates take this sub-expression as their right side: low is op1 and high is
    // op2.
    QpOperand range(const QpOperand &low, const QpOperand &high) { return Sub(QP_RNG, low, high); }
};

// ---- Arithmetic ---------------------------------------------------------------------------------

TEST_F(Expr, IntegerArithmeticWrapsAndRemainders)
{
    const struct {
        int code;
        int32_t a, b, expected;
    } cases[] = {
        {QP_REM, 7, 2, 1},
        {QP_REM, -7, 2, -1},          // the sign follows the dividend
        {QP_REM, 7, -2, 1},
        {QP_REM, INT_MIN, -1, 0},
        {QP_REM, 5, -1, 0},
        {QP_ADD, INT_MAX, 1, INT_MIN},
        {QP_SUB, INT_MIN, 1, INT_MAX},
        {QP_MUL, 65537, 65537, 131073},
        {QP_MUL, 100000, -100000, -1410065408},
        {QP_MUL, INT_MIN, -1, INT_MIN},
        {QP_ADD, -3, 5, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + ": " + std::to_string(c.a) + ", " + std::to_string(c.b));
        int r = -1;
        QpOperand v = eval(Sub(c.code, L(c.a), L(c.b)), &r);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(v.kind, QpLong);
        EXPECT_EQ(v.v.l, c.expected);
    }
    // A minus without a left side negates, wrapping too.
    QpOperand none{};
    QpOperand neg = eval(Sub(QP_SUB, none, L(INT_MIN)));
    ASSERT_EQ(neg.kind, QpLong);
    EXPECT_EQ(neg.v.l, INT_MIN);
    // Wrapping produces no message.
    EXPECT_TRUE(errors().empty());
}

TEST_F(Expr, DoubleArithmeticAndDigits)
{
    const struct {
        int code;
        QpOperand a, b;
        double expected;
        int diga;
    } cases[] = {
        {QP_DIV, L(7), L(2), 3.5, 6},
        {QP_ADD, D(1.5), L(2), 3.5, 6},
        {QP_MUL, D(1.25, 2), L(3), 3.75, 2},
        {QP_SUB, D(1.0, 4), D(0.25, 3), 0.75, 3},
        {QP_REM, D(7.5), L(2), 1.0, 6},           // of the integer parts
        {QP_REM, D(-7.9), D(2.5), -1.0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        int r = -1;
        QpOperand v = eval(Sub(c.code, c.a, c.b), &r);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(v.kind, QpDouble);
        EXPECT_DOUBLE_EQ(v.v.d->value, c.expected);
        EXPECT_EQ(v.v.d->diga, c.diga);
        EXPECT_EQ(v.v.d->round, 1);
    }
}

TEST_F(Expr, DivisionAndModuloByZeroAreErrors)
{
    const struct {
        int code;
        QpOperand a, b;
        const char *message;
    } cases[] = {
        {QP_REM, L(7), L(0), "Modulo 0 in expression"},
        {QP_DIV, D(1.0), L(0), "Divide by 0 in expression"},
        {QP_DIV, L(1), L(0), "Divide by 0 in expression"},
        {QP_REM, L(5), D(0.5), "Modulo 0 in expression"},  // integer part 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        errors().clear();
        // Cleared for each case so each division shows it sets the error itself.
        top->error = 0;
        int r = 0;
        eval(Sub(c.code, c.a, c.b), &r);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(top->error, E_VDB_QUERY);
    }
}

TEST_F(Expr, ConcatenationIndexingAndParentheses)
{
    QpOperand v = eval(Sub(QP_CONCAT, S("ab"), S("cd")));
    ASSERT_EQ(v.kind, QpString);
    EXPECT_STREQ(v.v.s, "abcd");

    // Nested: the inner results need buffers of their own.
    v = eval(Sub(QP_CONCAT, Sub(QP_CONCAT, S("a"), S("b")), Sub(QP_PAREN, Sub(QP_CONCAT, S("c"), S("d")), {})));
    ASSERT_EQ(v.kind, QpString);
    EXPECT_STREQ(v.v.s, "abcd");

    // This error goes to stderr, not to the error list.
    testing::internal::CaptureStderr();
    int r = 0;
    eval(Sub(QP_CONCAT, S("ab"), L(1)), &r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Expected string type\n");
    EXPECT_EQ(r, -1);

    QpOperand idx = Sub(QP_INDEXING, S("abcdef"), {});
    // The start is 1-based: from 2 for 3 gives "bcd". From 5 for 10 stops at the end, giving "ef".
    // Without a size one character is taken, "e". A start of 0 is an error.
    idx.v.sub->index1 = L(2);
    idx.v.sub->size = L(3);
    v = eval(idx);
    ASSERT_EQ(v.kind, QpString);
    EXPECT_STREQ(v.v.s, "bcd");
    idx.v.sub->index1 = L(5);
    idx.v.sub->size = L(10);
    EXPECT_STREQ(eval(idx).v.s, "ef");
    idx.v.sub->size = QpOperand{};
    EXPECT_STREQ(eval(idx).v.s, "e");
    idx.v.sub->index1 = L(0);
    eval(idx, &r);
    EXPECT_EQ(r, -1);
}

TEST_F(Expr, ConstantSubExpressionsKeepTheirFirstResult)
{
    top->qid = 900001;  // a QID no other test top has
    QpOperand c = Sub(QP_ADD, L(2), L(3));
    EXPECT_EQ(eval(c).v.l, 5);
    // The second evaluation still gives 5, the kept first result, although op1 is now 10.
    c.v.sub->op1.v.l = 10;
    EXPECT_EQ(eval(c).v.l, 5);

    // A host variable is no constant: its current value counts every time.
    QpHostvar *hv = add_hostvar(top, "x");
    ASSERT_NE(hv, nullptr);
    hv->value = L(2);
    QpOperand var{};
    var.kind = QpcHostvar;
    var.v.hostvar = hv;
    QpOperand e = Sub(QP_ADD, var, L(3));
    EXPECT_EQ(eval(e).v.l, 5);
    // 2 + 3 gives 5 and then 10 + 3 gives 13.
    hv->value = L(10);
    EXPECT_EQ(eval(e).v.l, 13);
}

// ---- Comparisons ----------------------------------------------------------------------------------

TEST_F(Expr, ComparisonsOfValues)
{
    const struct {
        int oper;
        QpOperand left, right;
        int expected;  // evaluate_expr: 0 holds, 1 does not
    } cases[] = {
        {QP_EQ, D(1.2345671, 6), D(1.2345674), 0},
        {QP_EQ, D(1.2345671, 7), D(1.2345674, 7), 1},
        {QP_LT, D(1.2345671, 6), D(1.2345675), 0},
        {QP_EQ, L(3), D(3.0000004), 0},
        {QP_LT, L(3), D(3.0000005), 0},
        {QP_EQ, S("ab"), S("ab   "), 0},
        {QP_LT, S("ab"), S("ab c"), 0},
        {QP_GT, S("ab\x01"), S("ab"), 1},       // below a blank
        {QP_GT, S("b"), S("abc"), 0},
        {QP_LT, L(-5), L(3), 0},
        {QP_GE, L(3), L(3), 0},
        {QP_NE, L(3), L(3), 1},
        {QP_EQ, N(), L(1), 1},
        {QP_NE, N(), L(1), 0},
        {QP_LT, L(1), N(), 1},
        {QP_GE, N(), N(), 1},
        {QP_NE, N(), N(), 0},
    };
    for (const auto &c : cases) {
        // &c - cases is the case's index.
        SCOPED_TRACE(std::to_string(c.oper) + " case " + std::to_string(&c - cases));
        EXPECT_EQ(pred(c.oper, c.left, c.right), c.expected);
    }
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(top->error, 0);
}

TEST_F(Expr, KindsThatDoNotCompareAreAnError)
{
    for (QpOperand right : {L(1), D(1.0)}) {
        top->error = 0;
        testing::internal::CaptureStderr();
        // A string against a long or a double is an error. The message names the right operand's
        // kind number.
        EXPECT_EQ(pred(QP_EQ, S("1"), right), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Illegal type in do_compare " + std::to_string(right.kind) + "\n");
        EXPECT_EQ(top->error, E_VDB_QUERY);
    }
    QpOperand a = S("x"), b = L(1);
    testing::internal::CaptureStderr();
    // The same pairing straight through do_compare_part gives QP_CMP_ERROR; its stderr output is
    // thrown away.
    EXPECT_EQ(do_compare_part(&a, &b), QP_CMP_ERROR);
    testing::internal::GetCapturedStderr();
}

TEST_F(Expr, CombinedValues)
{
    const struct {
        int oper;
        std::initializer_list<int32_t> left, right;
        int expected;
    } cases[] = {
        {QP_CGT, {1, 5}, {0, 3}, 0},
        {QP_CGT, {1, 5}, {2, 0}, 1},
        {QP_CGT, {1, 5}, {1, 3}, 1},   // not greater in the first element
        {QP_GT, {1, 5}, {0, 9}, 0},    // lexicographic
        {QP_GT, {1, 5}, {1, 5}, 1},
        {QP_EQ, {1, 5}, {1, 5}, 0},
        {QP_LT, {1, 5}, {1, 6}, 0},
        {QP_CGE, {1, 5}, {1, 5}, 0},
        {QP_CGE, {1, 5}, {1, 6}, 1},
        {QP_CLT, {1, 5}, {2, 6}, 0},
        {QP_CLT, {1, 5}, {2, 5}, 1},
        {QP_CLE, {1, 5}, {1, 4}, 1},
        {QP_CLE, {1, 5}, {1, 5}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        EXPECT_EQ(pred(c.oper, Comb(c.left), Comb(c.right)), c.expected);
    }
}

TEST_F(Expr, RangesAndTheirBounds)
{
    const struct {
        int oper;
        QpOperand left, low, high;
        int expected;
    } cases[] = {
        {QP_BETWEEN, L(5), L(1), L(5), 0},
        {QP_BETWEEN, L(1), L(1), L(5), 0},
        {QP_BETWEEN, L(6), L(1), L(5), 1},
        {QP_BETWEEN, L(0), L(1), L(5), 1},
        {QP_BETWEEN, S("b"), S("a"), S("c"), 0},
        {QP_NOT_BETWEEN, L(0), L(1), L(5), 0},
        {QP_NOT_BETWEEN, L(6), L(1), L(5), 0},
        {QP_NOT_BETWEEN, L(3), L(1), L(5), 1},
        {QP_NOT_BETWEEN, L(5), L(1), L(5), 1},
        // Below the lower bound decides without the upper bound (which
        // would not even compare).
        {QP_NOT_BETWEEN, L(0), L(1), S("x"), 0},
        // Element-wise against lexicographic.
        {QP_INRANGE, Comb({2, 5}), Comb({1, 5}), Comb({3, 9}), 0},
        {QP_INRANGE, Comb({2, 0}), Comb({1, 1}), Comb({3, 3}), 1},
        {QP_BETWEEN, Comb({2, 0}), Comb({1, 1}), Comb({3, 3}), 0},
        {QP_NOT_INRANGE, Comb({2, 0}), Comb({1, 1}), Comb({3, 3}), 0},
        {QP_NOT_INRANGE, Comb({2, 4}), Comb({1, 1}), Comb({3, 3}), 0},  // above in the second
        {QP_NOT_INRANGE, Comb({2, 2}), Comb({1, 1}), Comb({3, 3}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        EXPECT_EQ(pred(c.oper, c.left, range(c.low, c.high)), c.expected);
    }
    testing::internal::CaptureStderr();
    // A right side that is no range gives -1 and a stderr message.
    EXPECT_EQ(pred(QP_BETWEEN, L(1), L(2)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Expected Subexpr entry\n");
}

// ---- Sets, LIKE -------------------------------------------------------------------------------------

TEST_F(Expr, InSetsOfStringsLongsAndDoubles)
{
    auto set_of = [&](QpOperand left, int token, std::initializer_list<const char *> values) {
        // The set starts empty and each value is added as the grammar would add a constant of that
        // token kind. The left operand only serves to build the set; each case passes its own.
        QpPredicate *p = make_predicate(&left, nullptr, QP_IN);
        for (const char *v : values)
            EXPECT_EQ(add_in_const_set(p, token, v), 0) << v;
        EXPECT_EQ(finish_in_const_set(p), 0);  // as the grammar does at ")"
        return p->right;
    };
    QpOperand strings = set_of(S("xy"), QPC_TK_STRING, {"ab", "cd", "e"});
    QpOperand longs = set_of(L(0), QPC_TK_INTEGER, {"1", "5", "-7"});
    QpOperand doubles = set_of(D(0), QPC_TK_FLOAT, {"1.5", "2.25"});
    const struct {
        QpOperand left, set;
        int in;  // 0 member
    } cases[] = {
        {S("ab"), strings, 0},
        {S("cd"), strings, 0},
        {S("e"), strings, 0},    // the element is "e" and a blank
        {S("c"), strings, 1},
        {S("abc"), strings, 1},  // longer than the elements
        {L(5), longs, 0},
        {L(-7), longs, 0},
        {L(6), longs, 1},
        {D(2.25), doubles, 0},
        {D(2.2500004), doubles, 0},
        {D(2.2500005), doubles, 1},
        {L(5), strings, 1},
        {N(), longs, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        EXPECT_EQ(pred(QP_IN, c.left, c.set), c.in);
        EXPECT_EQ(pred(QP_NOT_IN, c.left, c.set), 1 - c.in);
    }
    // A right side that is not a set is an error.
    EXPECT_EQ(pred(QP_IN, L(5), L(5)), -1);
    EXPECT_EQ(last_error(), "Incorrect operand2 for IN operator (34)");
}

TEST_F(Expr, LikeThroughTheRegularExpressions)
{
    // The pattern is a regular expression matched against the whole value only through its
    // anchors. NOT_LIKE inverts the result, and a non-string pattern is an error.
    EXPECT_EQ(pred(QP_LIKE, S("abc"), S("^a.c$")), 0);
    EXPECT_EQ(pred(QP_NOT_LIKE, S("abc"), S("^a.c$")), 1);
    EXPECT_EQ(pred(QP_LIKE, S("abcd"), S("^a.c$")), 1);
    EXPECT_EQ(pred(QP_NOT_LIKE, S("abcd"), S("^a.c$")), 0);
    EXPECT_EQ(pred(QP_LIKE, S("xaab"), S("^xa*b$")), 0);
    EXPECT_EQ(pred(QP_LIKE, S("ab"), L(1)), -1);

    testing::internal::CaptureStderr();
    // {3,2} fails to compile; the message goes to stderr and top->error is set.
    EXPECT_EQ(pred(QP_LIKE, S("abc"), S("^a{3,2}$")), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error for compile\n"), std::string::npos) << err;
    EXPECT_EQ(top->error, E_VDB_QUERY);
}

// ---- Company numbers --------------------------------------------------------------------------------

TEST_F(Expr, CompanyTexts)
{
    // The text is a comma-separated list of three-digit numbers, so 1 matches "001". The result is
    // 1 when the number is listed, 0 when it is not and -1 on bad format: a wrong separator, short
    // entries, a trailing comma, an empty text or four digits.
    EXPECT_EQ(compare_compnr("001,020", 1), 1);
    EXPECT_EQ(compare_compnr("001,020", 20), 1);
    EXPECT_EQ(compare_compnr("001,020", 2), 0);
    EXPECT_EQ(compare_compnr("999", 999), 1);
    EXPECT_TRUE(errors().empty());
    for (const char *bad : {"001;020", "1,20", "001,", "", "0010"}) {
        errors().clear();
        EXPECT_EQ(compare_compnr(bad, 1), -1) << bad;
        EXPECT_EQ(last_error(), "Incorrect format for companynr specification") << bad;
    }
}

TEST_F(Expr, CompanyGeneratorAndCheck)
{
    QpcTable *t = from("qpart100");
    ASSERT_NE(t, nullptr);
    QpOperand tbl{};
    tbl.kind = QpcCompnrTbl;
    tbl.v.table = t;
    auto *spec = static_cast<QpCompnrSpec *>(qpc_alloc(top, sizeof(QpCompnrSpec)));
    spec->value = S("020,001,020");
    QpOperand specop{};
    specop.kind = QpCompnrOper;
    specop.v.compnr = spec;
    QpPredicate *gen = make_predicate(&tbl, &specop, QP_COMPNR);
    spec->pred = gen;
    t->compnr_specs = spec;

    QpcTablePlan *tp = qpc_table_plan(t);
    std::vector<int32_t> seen;
    // Each evaluation that holds sets the table plan's compnr to the next company. "020,001,020"
    // yields 1 and then 20, in ascending order and without the repeat.
    while (evaluate_expr(gen) == 0)
        seen.push_back(tp->compnr);
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 20}));
    EXPECT_EQ(evaluate_expr(gen), 1);  // stays exhausted until rewound
    // Setting compnr_pos back to 0 restarts the sequence from the lowest company.
    tp->compnr_pos = 0;
    ASSERT_EQ(evaluate_expr(gen), 0);
    EXPECT_EQ(tp->compnr, 1);

    // The check compares the table's company with the text, an integer or a set.
    QpPredicate *chk = make_predicate(&tbl, &specop, QP_COMPNR_CHK);
    spec->pred = chk;
    // 20 is listed and holds, 2 is not and fails. A long spec of 2 matches directly, and a badly
    // formatted text is an error.
    tp->compnr = 20;
    EXPECT_EQ(evaluate_expr(chk), 0);
    tp->compnr = 2;
    EXPECT_EQ(evaluate_expr(chk), 1);
    spec->value = L(2);
    EXPECT_EQ(evaluate_expr(chk), 0);
    spec->value = S("001;002");
    EXPECT_EQ(evaluate_expr(chk), -1);
    EXPECT_EQ(last_error(), "Incorrect format for companynr specification");

    // All companies a table's specifications allow.
    auto *second = static_cast<QpCompnrSpec *>(qpc_alloc(top, sizeof(QpCompnrSpec)));
    spec->value = S("007,003");
    second->value = L(5);
    spec->next = second;
    Rds *all = nullptr;
    // The result collects the companies of every spec on the list, ascending: "007,003" and 5 give
    // 3, 5, 7.
    ASSERT_EQ(find_all_compnrs_for_table(&all, t), 0);
    ASSERT_NE(all, nullptr);
    std::vector<long> got;
    // Each entry is one long; the loop reads entries 1 to tot_entry, 1-based.
    unsigned char row[4];
    for (int i = 1; i <= all->tot_entry; ++i) {
        ASSERT_EQ(rds_get_idx(all, row, i), 0);
        got.push_back(long_from_rds(row, RDS_LONG));
    }
    EXPECT_EQ(got, (std::vector<long>{3, 5, 7}));
    // A double spec is refused, and the message ends with a newline.
    second->value = D(1.0);
    errors().clear();
    EXPECT_EQ(find_all_compnrs_for_table(&all, t), -1);
    EXPECT_EQ(last_error(), "Expected LONG for compnr, found type 35\n");
}

// ---- Stored values ----------------------------------------------------------------------------------

TEST_F(Expr, StoredValuesIntoOperands)
{
    const struct {
        std::vector<unsigned char> raw;
        int ddtype, length, wanted;
        int kind;
        double value;
    } cases[] = {
        {{0xFF}, 1, 1, 0, QpLong, 255},
        {{0xFF, 0xFE}, 2, 2, 0, QpLong, -2},
        {{0xFF, 0xFE}, 2, 2, QpDouble, QpDouble, -2},
        {{0x80, 0, 0, 1}, 3, 4, 0, QpLong, -2147483647},
        {{0, 0, 0x30, 0x39}, 9, 4, 0, QpLong, 12345},
        {{0, 0, 0xC0, 0x3F}, 4, 4, 0, QpDouble, 1.5},
        {{0, 0, 0, 0, 0, 0, 0x04, 0x40}, 5, 8, 0, QpDouble, 2.5},
        {{0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0x05, 0xC0}, 5, 8, QpLong, QpLong, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("case " + std::to_string(&c - cases));
        QpOperand out{};
        ASSERT_EQ(dbccol_to_operand(c.raw.data(), c.ddtype, c.length, buffer, c.wanted, &out), 0);
        ASSERT_EQ(out.kind, c.kind);
        if (c.kind == QpLong)
            EXPECT_EQ(out.v.l, int32_t(c.value));
        else
            EXPECT_DOUBLE_EQ(out.v.d->value, c.value);
    }
    QpOperand out{};
    ASSERT_EQ(dbccol_to_operand("abc", 6, 3, buffer, 0, &out), 0);
    ASSERT_EQ(out.kind, QpString);
    EXPECT_STREQ(out.v.s, "abc");

    testing::internal::CaptureStderr();
    // A zero length is refused with a stderr message, and a string cannot be turned into a long.
    EXPECT_EQ(dbccol_to_operand("abc", 6, 0, buffer, 0, &out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Size = 0 in vdbcol_to_iqcol\n");
    EXPECT_EQ(dbccol_to_operand("abc", 6, 3, buffer, QpLong, &out), -1);
    EXPECT_EQ(last_error(), "Converting dbs type 6 to qp type 34 not allowed\n");

    int32_t l = 0;
    QpOperand d = D(-3.9);
    // The double is truncated toward zero: -3.9 gives -3.
    ASSERT_EQ(get_long_from_operand(&d, &l), 0);
    EXPECT_EQ(l, -3);
    QpOperand s = S("x");
    EXPECT_EQ(get_long_from_operand(&s, &l), -1);
    EXPECT_EQ(last_error(), "Illegal type 33 for get_long_value");
    double v = 0;
    int digits = 0;
    QpOperand i = L(7);
    // A long comes back as a double with 6 digits.
    ASSERT_EQ(get_double_from_operand(&i, &v, &digits), 0);
    EXPECT_EQ(v, 7.0);
    EXPECT_EQ(digits, 6);
    EXPECT_EQ(get_double_from_operand(&s, &v, &digits), -1);
    EXPECT_EQ(last_error(), "Illegal type 33 for get_dbl_value");
}

// A database view by hand: a long and a string output column whose current
// row the view's output set has just read.
TEST_F(Expr, ColumnsTakeTheCurrentRowOfTheirView)
{
    QpcTable *t = from("qpart100");
    ASSERT_NE(t, nullptr);
    QpcColumn *code = qpc_column(t, qpc_dd_column(t->dd, "code"));
    QpcColumn *name = qpc_column(t, qpc_dd_column(t->dd, "name"));
    ASSERT_NE(code, nullptr);
    ASSERT_NE(name, nullptr);

    RdsColumn cols[2] = {};
    cols[0].type = RDS_LONG;
    cols[0].size = 4;
    cols[0].depth = 1;
    cols[1].type = RDS_STRING;
    cols[1].size = 10;
    cols[1].offset = 4;
    cols[1].depth = 1;
    // Row layout: a long at offset 0 and a 10-byte string at offset 4, 14 bytes. The column plans
    // below point at this view with 1-based output numbers.
    Rds *out = rds_open(14, 14, 2, cols, top->mal_id, RDS_FIXED);
    ASSERT_NE(out, nullptr);

    unsigned char row[14] = {0, 0, 1, 0x2C, 'w', 'i', 'd', 'g', 'e', 't', ' ', ' ', ' ', ' '};
    DbViewCol outcols[2] = {};
    outcols[0].col = code;
    outcols[0].rds_col = 1;
    outcols[0].offset = 0;
    outcols[0].desc = cols[0];
    outcols[1].col = name;
    outcols[1].rds_col = 2;
    outcols[1].offset = 4;
    outcols[1].desc = cols[1];
    DbView view{};
    view.outcols = outcols;
    view.nr_outcols = 2;
    view.out_rds = out;
    view.row = row;
    view.row_len = 14;
    qpc_column_plan(code)->view = &view;
    qpc_column_plan(code)->outcol = 1;
    qpc_column_plan(name)->view = &view;
    qpc_column_plan(name)->outcol = 2;
    // The output set's column states tell that a value is present. Without them the columns would
    // not read as values.
    out->cols[0].state = RDS_ST_VALUE;
    out->cols[1].state = RDS_ST_VALUE;

    QpOperand c{}, n{};
    c.kind = QpcCol;
    c.v.col = code;
    n.kind = QpcCol;
    n.v.col = name;
    EXPECT_EQ(pred(QP_EQ, c, L(300)), 0);
    EXPECT_EQ(pred(QP_EQ, n, S("widget")), 0);
    EXPECT_EQ(pred(QP_LIKE, n, S("^wid.*$")), 0);  // blanks of the column match ".*"
    // 300 * 2 = 600 > 599.
    EXPECT_EQ(pred(QP_GT, Sub(QP_MUL, c, L(2)), L(599)), 0);

    // An absent value: every comparison but "<>" fails.
    out->cols[0].state = RDS_ST_NULL;
    EXPECT_EQ(pred(QP_EQ, c, L(300)), 1);
    EXPECT_EQ(pred(QP_NE, c, L(300)), 0);

    // Without a view the column has no value: an error, not a guess.
    qpc_column_plan(code)->view = nullptr;
    // The column plan no longer has a view, so the comparison returns -1.
    EXPECT_EQ(pred(QP_EQ, c, L(300)), -1);
}

// ---- Group rows -------------------------------------------------------------------------------------

TEST_F(Expr, AveragesAndHaving)
{
    RdsColumn cols[3] = {};
    cols[0].type = RDS_LONG;  // COUNT
    cols[0].size = 4;
    cols[0].depth = 1;
    cols[1].type = RDS_LONG;  // AVG of an integer column: the sum so far
    cols[1].size = 4;
    cols[1].offset = 4;
    cols[1].depth = 1;
    cols[2].type = RDS_DOUBLE;  // AVG of a double column
    cols[2].size = 8;
    cols[2].offset = 8;
    cols[2].depth = 1;
    Rds *rds = rds_open(16, 16, 3, cols, top->mal_id, RDS_FIXED);
    ASSERT_NE(rds, nullptr);
    unsigned char row[16] = {};
    long_to_rdscol(rds, row, 1, 4);
    long_to_rdscol(rds, row, 2, -10);
    double_to_rdscol(rds, row, 3, 10.0);
    QpcViewCol vc[3] = {};
    vc[0].aggr = QP_AGGR_COUNT;
    vc[0].rds_col = 1;
    vc[1].aggr = QP_AGGR_AVG;
    vc[1].rds_col = 2;
    vc[2].aggr = QP_AGGR_AVG;
    vc[2].rds_col = 3;
    QpcView view{};
    view.outcols = vc;
    view.nr_outcols = 3;
    view.rds = rds;
    view.row = row;
    // count_avg divides the AVG columns by the COUNT column in the row: -10 / 4 = -2.5, kept as -2
    // in the long column, and 10.0 / 4 = 2.5. The count itself stays 4.
    count_avg(&view, row);
    EXPECT_EQ(long_from_rdscol(rds, row, 2), -2);  // truncated toward zero
    EXPECT_DOUBLE_EQ(double_from_rdscol(rds, row, 3), 2.5);
    EXPECT_EQ(long_from_rdscol(rds, row, 1), 4);

    // A HAVING operand takes its group value from the block's top view row.
    QpcTable *t = from("qpart100");
    ASSERT_NE(t, nullptr);
    QpcColumn *qty = qpc_column(t, qpc_dd_column(t->dd, "qty"));
    QpcGrpColumn *count = qpc_grp_column(t, qty, QP_AGGR_COUNT);
    QpcGrpColumn *avg = qpc_grp_column(t, qty, QP_AGGR_AVG);
    ASSERT_NE(count, nullptr);
    ASSERT_NE(avg, nullptr);
    // The view columns name qty, so a group column can be matched by column and aggregate: AVG
    // reads column 2 (-2) and COUNT reads column 1 (4).
    vc[0].col = qty;
    vc[1].col = qty;
    // HAVING operands find their values through the block's plan view.
    qpc_query_plan(block)->view = &view;
    QpOperand h{};
    h.kind = QpcHaving;
    h.v.having = avg;
    EXPECT_EQ(pred(QP_EQ, h, L(-2)), 0);
    h.v.having = count;
    EXPECT_EQ(pred(QP_GT, h, L(3)), 0);
    EXPECT_EQ(pred(QP_GT, h, L(4)), 1);

    // HAVING: an AND level holds when all members hold, an OR level when one does.
    auto node = [&](int oper, QpOperand a, QpOperand b) {
        return get_new_expr_node(QPN_PREDICATE, make_predicate(&a, &b, oper));
    };
    QpExprNode *yes = node(QP_EQ, L(1), L(1));
    QpExprNode *no = node(QP_EQ, L(1), L(2));
    yes->next = no;
    // The mark must not change how the node is evaluated.
    no->flags |= QPN_IN_VIEW;  // a planning mark beside the kind
    QpExprNode *orl = get_new_expr_node(QPN_OR, yes);
    // yes holds and no does not, so the OR level holds (0) and the AND level fails (1).
    EXPECT_EQ(eval_having_expr(orl), 0);
    QpExprNode *andl = get_new_expr_node(QPN_AND, yes);
    EXPECT_EQ(eval_having_expr(andl), 1);
    QpExprNode *bad = node(QP_EQ, S("a"), L(1));
    no->next = bad;
    testing::internal::CaptureStderr();
    // Starting at no, the OR level goes on to bad, a string compared with a long, and the error
    // makes the whole level -1.
    EXPECT_EQ(eval_having_expr(get_new_expr_node(QPN_OR, no)), -1);
    testing::internal::GetCapturedStderr();
}

} // namespace
