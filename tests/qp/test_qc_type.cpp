// Tests of the condition tree walk and the checks built on it: operand type
// checks with their messages (combined values pair by pair, host variables
// that take a type, sub-expressions), subscripts, the company-number usage
// rules, the evaluation threading, the walk's test modes, the hand-over of
// conditions to views and the preparation of client-evaluated subqueries.
#include "qp_fixture.h"

#include "qpc_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qptest::errors;

// Checks the compiler's condition-tree walk and the checks built on it, using a fixture that opens
// a block reading qpart100 and builds operands by hand: columns looked up in that block, long and
// string constants, and combined lists allocated in the test's top. Type-check cases call
// qpc_type_check once with reporting on and compare the result and the messages, then call it
// again with reporting off and expect no messages. Parsed queries then cover subscript and
// company-number errors, the next_eval threading that complete_tree sets, and the walk modes of
// do_on_expr_node. In the Views fixture they also cover the views and client subquery plans that
// reorder_tables and build_db_views leave behind.
class TypeWalk : public qptest::ParsedCase {
public:
    void SetUp() override
    {
        QueryCase::SetUp();
        from("qpart100");
    }
    QpOperand col(const char *name)
    {
        QpOperand op{};
        // Zero means the column was found in the fixture's block. On a miss the streamed name
        // shows which lookup failed, and the zeroed operand is still returned.
        EXPECT_EQ(search_col(block, &op, name), 0) << name;
        return op;
    }
    static QpOperand num(int32_t v)
    {
        QpOperand op{};
        op.kind = QpLong;
        op.v.l = v;
        return op;
    }
    static QpOperand text(const char *s)
    {
        QpOperand op{};
        op.kind = QpString;
        // The operand's string field is a non-const char pointer, hence the cast.
        op.v.s = const_cast<char *>(s);
        return op;
    }
    QpOperand combined(std::vector<QpOperand> items)
    {
        QpOperand op{};
        op.kind = QpcCombined;
        // tail always points at the link to fill next, so the items keep their order: {code, name}
        // becomes the list code then name.
        QpOperandList **tail = &op.v.list;
        for (const QpOperand &item : items) {
            auto *e = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
            e->operand = item;
            *tail = e;
            tail = &e->next;
        }
        return op;
    }
    // Parsing leaves the parser's own compile top current; put back this
    // test's, which the hand-built operands above are allocated in.
    QueryTop *parse(const char *text)
    {
        QueryTop *q = ParsedCase::parse(text);
        Qpc_top = top;
        return q;
    }
};

// ---- Type checks ----------------------------------------------------------------------------

TEST_F(TypeWalk, TypeChecksReportWhatDiffers)
{
    // result is what qpc_type_check must return (1 when the sides fit, 0 when they do not).
    // messages lists the expected error lines in order, and is empty when nothing is reported.
    struct Case {
        const char *what;
        QpOperand left, right;
        int result;
        std::vector<std::string> messages;
    };
    // With the shorter list only the pairs both lists have are compared: {code, name} against {1}
    // checks code against 1 alone and passes. A zeroed operand on one side passes against
    // anything.
    std::vector<Case> cases = {
        {"pairs that agree", combined({col("code"), col("name")}), combined({num(1), text("x")}), 1, {}},
        {"the second pair differs", combined({col("code"), col("name")}), combined({num(1), num(2)}), 0,
         {"Type incompatibility: [STRING] and [NUMBER]"}},
        {"the shorter list ends the check", combined({col("code"), col("name")}), combined({num(1)}), 1, {}},
        {"combined against plain", combined({col("code"), col("name")}), num(1), 0,
         {"Type mismatch: combined and non-combined"}},
        {"number against string", col("price"), text("x"), 0, {"Type incompatibility: [NUMBER] and [STRING]"}},
        {"unknown side accepts", col("code"), QpOperand{}, 1, {}},
    };
    // The sum's operands are the num(1) element of the first case's right list, which lives in top
    // and not in the vector, so the push_back below cannot move it. The same mismatch message is
    // expected twice for this one sub-expression.
    QpOperand sum = *make_sub_expr(&cases[0].right.v.list->operand, &cases[0].right.v.list->operand, QP_ADD);
    cases.push_back({"a sub-expression checks its operands", sum, col("name"), 0,
                     {"Type incompatibility: [NUMBER] and [STRING]", "Type incompatibility: [NUMBER] and [STRING]"}});
    // The second call runs with reporting off and ignores the result; only the absence of messages
    // is checked.
    for (Case &c : cases) {
        errors().clear();
        EXPECT_EQ(qpc_type_check(&c.left, &c.right, 1), c.result) << c.what;
        EXPECT_EQ(errors(), c.messages) << c.what;
        errors().clear();
        qpc_type_check(&c.left, &c.right, 0);
        EXPECT_TRUE(errors().empty()) << c.what << ": no messages without report";
    }
}

TEST_F(TypeWalk, HostVariableTakesTheTypeOfWhatItMeets)
{
    QpOperand hv{};
    hv.kind = QpcHostvar;
    // A fresh host variable has no type yet, so the first check gives it one.
    hv.v.hostvar = add_hostvar(top, "h");
    ASSERT_NE(hv.v.hostvar, nullptr);
    QpOperand name = col("name");
    QpOperand code = col("code");
    // Meeting the string column makes the variable a string and the check passes.
    EXPECT_EQ(qpc_type_check(&hv, &name, 1), 1);
    EXPECT_EQ(hv.v.hostvar->type, QP_TYPE_STRING);
    // Once typed, the variable no longer adapts: against the number column on the left it fails,
    // and the message names the left side's type first.
    EXPECT_EQ(qpc_type_check(&code, &hv, 1), 0);
    EXPECT_EQ(last_error(), "Type incompatibility: [NUMBER] and [STRING]");
}

TEST_F(TypeWalk, SubscriptsOnStringsArraysAndOtherColumns)
{
    // index2 is a second index and size a substring length. A zeroed operand means the part is
    // absent. type is chk_indexing's result (0 when rejected), and message is the last error,
    // empty when none is expected.
    struct Case {
        const char *what;
        QpOperand base;
        QpOperand index2, size;
        int type;
        const char *message;
    } cases[] = {
        {"substring of a string column", col("name"), {}, num(3), QP_TYPE_STRING, ""},
        {"substring of a literal", text("abcdef"), {}, num(3), QP_TYPE_STRING, ""},
        {"second index on a string that is no array", col("name"), num(3), {}, 0,
         "Subscript for non-array column (qpart100.name) not allowed"},
        {"size on a number", col("code"), {}, num(2), 0, "Substring for non-string column not allowed"},
        {"subscript on a plain number column", col("code"), {}, {}, 0,
         "Subscript for non-array column (qpart100.code) not allowed"},
        {"element of an array", col("arr"), {}, {}, QP_TYPE_NUMBER, ""},
        {"subscript of a host variable keeps its type", QpOperand{QpcHostvar, {}}, {}, {}, QP_TYPE_UNKNOWN, ""},
    };
    // Index 6 is the host-variable case; its base is given a variable here so the operand points
    // at one. A fresh variable has no type, hence QP_TYPE_UNKNOWN.
    cases[6].base.v.hostvar = add_hostvar(top, "s");
    for (Case &c : cases) {
        errors().clear();
        QpSubExpr sub{};
        sub.code = QP_INDEXING;
        sub.op1 = c.base;
        // Every case starts at index 2, so the literal case takes 3 characters of "abcdef" from
        // position 2. Only the second index and the size vary.
        sub.index1 = num(2);
        sub.index2 = c.index2;
        sub.size = c.size;
        EXPECT_EQ(chk_indexing(&sub), c.type) << c.what;
        EXPECT_EQ(last_error(), c.message) << c.what;
    }
}

TEST_F(TypeWalk, SubscriptErrorsComeFromTheGrammar)
{
    errors().clear();
    // A comma gives two indexes, which the string column rejects because it is no array, so the
    // parse fails.
    EXPECT_EQ(parse("SELECT code FROM qpart100 WHERE name(2, 3) = 'ab'"), nullptr);
    bool found = false;
    for (const std::string &e : errors())
        found = found || e.find("Subscript for non-array column (qpart100.name) not allowed") != std::string::npos;
    EXPECT_TRUE(found);
    errors().clear();
    // A semicolon gives a start and a size, a substring, which a string column accepts.
    EXPECT_NE(parse("SELECT code FROM qpart100 WHERE name(2; 3) = 'ab'"), nullptr) << last_error();
}

TEST_F(TypeWalk, CompanyConditionsFollowTheUsageRules)
{
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"SELECT code FROM qpart100 WHERE _compnr = 1 AND _compnr = 2",
         "Multiple AND's for qpart100._compnr not allowed"},
        {"SELECT code FROM qpart100 WHERE _compnr = 1 OR code = 2", "Incorrect usage of OR for qpart100._compnr"},
        {"SELECT code FROM qpart100 WHERE _compnr = 1 OR _compnr = 2", ""},
        {"SELECT code FROM qpart100 WHERE (_compnr = 1 AND code = 1) OR (_compnr = 2 AND code = 3)", ""},
        {"SELECT code FROM qpart100 WHERE code = 1 AND _compnr IN (1, 2)", ""},
    };
    // Two ANDed company conditions, or a company condition ORed with another column, are rejected.
    // An OR between company conditions only, an OR of AND groups that each hold one, and an IN
    // list are accepted. An empty message marks a query that must parse.
    for (const Case &c : cases) {
        errors().clear();
        QueryTop *q = parse(c.text);
        // A non-empty message means the parse must fail and some error line must contain that
        // message.
        if (*c.message) {
            EXPECT_EQ(q, nullptr) << c.text;
            bool found = false;
            for (const std::string &e : errors())
                found = found || e.find(c.message) != std::string::npos;
            EXPECT_TRUE(found) << c.text;
        } else {
            EXPECT_NE(q, nullptr) << c.text << ": " << last_error();
        }
    }
}

// ---- Threading and the walk's modes ----------------------------------------------------------------

TEST_F(TypeWalk, EvaluationThreadingOfAndAndOrLevels)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code = 1 AND (price > 2 OR qty = 3) AND name = 'x'");
    ASSERT_NE(q, nullptr) << last_error();
    // The list is kept newest first: name, (price OR qty), code.
    QpExprNode *first = q->query->where;
    ASSERT_NE(first, nullptr);
    QpExprNode *level = first->next;
    ASSERT_NE(level, nullptr);
    // The middle node is the OR level: it carries a list of alternatives instead of a predicate.
    ASSERT_FALSE(level->flags & QPN_HAS_PRED);
    QpExprNode *last = level->next;
    ASSERT_NE(last, nullptr);
    // The end node closes the chain. complete_tree sends each AND member's next_eval on to the
    // following member, and the last member on to the end.
    QpExprNode *end = make_ENDQ_expr();
    complete_tree(first, end);
    EXPECT_EQ(first->next_eval, level);
    EXPECT_EQ(last->next_eval, end);
    // Each alternative in the OR level continues with code, the member after the level, rather
    // than with the next alternative.
    for (QpExprNode *alt = level->c.list; alt; alt = alt->next)
        EXPECT_EQ(alt->next_eval, last) << "each alternative goes on after the level";
    EXPECT_EQ(end->c.pred->oper, QP_END_Q);
}

TEST_F(TypeWalk, TestModesFindTablesAndSubqueries)
{
    QueryTop *q = parse("SELECT code FROM qpart100 a WHERE a.code = 1 AND EXISTS "
                        "(SELECT nr FROM qpord200 o WHERE o.art = a.code)");
    ASSERT_NE(q, nullptr) << last_error();
    QpcQuery *sub = q->query->next;
    ASSERT_NE(sub, nullptr);
    QpcTable *a = q->query->tables;
    QpcTable *o = sub->tables;
    // uses_table also looks inside a subquery's conditions: o appears only in the EXISTS subquery,
    // yet the outer list reports it.
    EXPECT_EQ(uses_table(q->query->where, a), 1);
    EXPECT_EQ(uses_table(q->query->where, o), 1) << "inside the subquery";
    EXPECT_EQ(subq_in_expr_node(q->query->where, sub), 1);
    // The first node is the EXISTS predicate alone (newest first).
    QpExprNode alone = *q->query->where->next;
    // Clearing next on a copy limits the walk to one node without changing the parsed list.
    alone.next = nullptr;
    EXPECT_EQ(subq_in_expr_node(&alone, sub), 0);
    EXPECT_EQ(uses_table(&alone, o), 0);

    // A zeroed walk context is enough, since these modes only search or are rejected.
    QpWalk ctx{};
    testing::internal::CaptureStderr();
    // Both mode values are refused with -1. Each refusal writes an "Illegal combination" line
    // naming the source position, the mode and the op; only the tail of the second line is matched
    // exactly.
    EXPECT_EQ(do_on_expr_node(q->query->where, 7, &ctx, 0), -1);
    EXPECT_EQ(do_on_expr_node(q->query->where, 11, &ctx, 0), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Illegal combination qc_type.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find(": mode 11 op 0\n"), std::string::npos) << out;
}

TEST_F(TypeWalk, CostsOfConditionsForOneTable)
{
    from("qpord200", "o");
    QpcTable *a = block->tables->next;  // qpart100, added first
    QpcTable *o = block->tables;
    auto pred = [&](QpOperand l, int oper, QpOperand r) {
        return get_new_expr_node(QPN_PREDICATE, make_predicate(&l, &r, oper));
    };
    // Costs are judged for table a within the block.
    QpWalk ctx{};
    ctx.table = a;
    ctx.block = block;
    struct Case {
        const char *what;
        QpExprNode *list;
        int cost;
    } cases[] = {
        {"unique key against a constant", pred(col("qpart100.code"), QP_EQ, num(1)), 3},
        {"key with duplicates", pred(col("qpart100.name"), QP_EQ, text("x")), 4},
        {"not equal widens", pred(col("qpart100.code"), QP_NE, num(1)), 6},
        {"no key", pred(col("qpart100.price"), QP_GT, num(1)), 6},
        {"a table not yet read", pred(col("qpart100.code"), QP_EQ, col("o.art")), 8},
        {"another table's condition", pred(col("o.nr"), QP_EQ, num(1)), 8},
        {"AND takes the smallest", merge_list(pred(col("qpart100.code"), QP_EQ, num(1)),
                                               pred(col("qpart100.price"), QP_GT, num(1)), QPN_AND), 3},
        {"OR takes the largest", merge_list(pred(col("qpart100.code"), QP_EQ, num(1)),
                                             pred(col("qpart100.name"), QP_EQ, text("x")), QPN_OR), 6},
    };
    // In mode 1 the walk returns the cost of the list for ctx.table.
    for (const Case &c : cases)
        EXPECT_EQ(do_on_expr_node(c.list, 1, &ctx, 0), c.cost) << c.what;
    // Once o is read its values cost nothing.
    qpc_table_plan(o)->flags |= QPP_HANDLED;
    // The join case code = o.art falls from 8 to 3, the same as a unique key against a constant.
    EXPECT_EQ(do_on_expr_node(cases[4].list, 1, &ctx, 0), 3);
}

// ---- Conditions for views and client subqueries -------------------------------------------------------

class Views : public TypeWalk {
public:
    static void SetUpTestSuite()
    {
        TypeWalk::SetUpTestSuite();
        // Written once for the whole suite, before any table is opened, so the qpord and qpart
        // tables are listed under different entries of the table definition file.
        root->write("lib/tabledef6.1", "qpord:*:visam\nqpart:*:oracle\n");
    }
    QpcView *plan(QueryTop *q)
    {
        // reorder_tables must run before build_db_views, which builds on the order it sets. Any
        // failure prints the last error.
        q->last_compnr = 1;
        EXPECT_EQ(reorder_tables(q->query, q->table_matrix), 0) << last_error();
        EXPECT_EQ(build_db_views(q), 0) << last_error();
        return qpc_query_plan(q->query)->view;
    }
};

TEST_F(Views, ConstantConditionsComeFirstOnTheChain)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code = 1 AND :h = 2");
    ASSERT_NE(q, nullptr) << last_error();
    int32_t h = 2;
    // The host variable is bound before planning, so :h = 2 is a condition with a known value and
    // no table.
    sql_wh_bind(q, "h", SQL_TYPE_LONG, 4, &h);
    QpcView *ev = plan(q);
    ASSERT_NE(ev, nullptr);
    // The chain starts with the condition on :h, which needs no row, so it comes before the view
    // read. Its next_eval leads to the QP_DBVIEW node, and code = 1 is handed to the view as its
    // only condition.
    QpExprNode *n = ev->chain;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->c.pred->left.kind, QpcHostvar);
    EXPECT_EQ(n->next->c.pred->oper, QP_DBVIEW);
    auto *v = static_cast<DbView *>(n->next->c.pred->left.v.p);
    ASSERT_EQ(v->nr_conds, 1);
    EXPECT_TRUE(v->conds[0]->flags & QPN_IN_VIEW);
    EXPECT_EQ(n->next_eval, n->next);
    EXPECT_EQ(n->next->next->c.pred->oper, QP_END_Q);
}

TEST_F(Views, InSubqueryIsPreparedOnceForTheClient)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code IN (SELECT art FROM qpord200)");
    ASSERT_NE(q, nullptr) << last_error();
    QpcView *ev = plan(q);
    ASSERT_NE(ev, nullptr);
    QpcQuery *sub = q->query->next;
    // The subquery does not refer to the outer block, so it is run once on the client. Its result
    // is a set that shares the view's data set, and the view works in IN mode.
    QpcQueryPlan *sp = qpc_query_plan(sub);
    ASSERT_NE(sp->view, nullptr);
    EXPECT_TRUE(sp->flags & QPQ_CLIENT);
    EXPECT_TRUE(sp->flags & QPQ_ONCE);
    EXPECT_EQ(sp->result.kind, QpSet);
    EXPECT_EQ(sp->result.v.set->rds, sp->view->rds);
    EXPECT_TRUE(sp->view->flags & QPV_F_SET);
    EXPECT_EQ(sp->view->flags & QPV_MODE_MASK, QPV_IN);
    // Chain: the subquery is evaluated before the condition that reads it,
    // once the row it is compared with is there.
    std::vector<int> opers;
    // Nodes without a predicate are recorded as 0.
    for (QpExprNode *n = ev->chain; n; n = n->next)
        opers.push_back(n->flags & QPN_HAS_PRED ? n->c.pred->oper : 0);
    EXPECT_EQ(opers, (std::vector<int>{QP_DBVIEW, QP_SUBQUERY_EXPR, QP_IN, QP_END_Q}));
    EXPECT_EQ(ev->chain->next->c.pred->left.kind, QpcSubqView);
    EXPECT_EQ(ev->chain->next->c.pred->left.v.p, sp->view);
    // The main view delivers code for the client condition.
    DbView *main_view = ev->first_db_view;
    // code IN is checked on the client, so the main view holds no condition but must output code
    // for it.
    EXPECT_EQ(main_view->nr_conds, 0);
    EXPECT_GT(main_view->nr_outcols, 0);
}

TEST_F(Views, InListInsideAnInSubqueryKeepsBothPredicates)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code IN (SELECT art FROM qpord200 WHERE nr IN (1, 2))");
    ASSERT_NE(q, nullptr) << last_error();
    QpExprNode *outer = q->query->where;
    ASSERT_NE(outer, nullptr);
    // Before planning, the outer IN keeps the subquery as its right operand, and the inner IN
    // holds a constant set.
    EXPECT_EQ(outer->c.pred->oper, QP_IN);
    EXPECT_EQ(outer->c.pred->right.kind, QpcSubquery);
    QpcQuery *sub = q->query->next;
    ASSERT_NE(sub->where, nullptr);
    EXPECT_EQ(sub->where->c.pred->oper, QP_IN);
    EXPECT_EQ(sub->where->c.pred->right.kind, QpSet);
    QpcView *ev = plan(q);
    ASSERT_NE(ev, nullptr);
    // After planning, the subquery's database view carries nr IN (1, 2) as its one condition.
    EXPECT_EQ(qpc_query_plan(sub)->view->first_db_view->nr_conds, 1);
}

TEST_F(Views, AggregateSubqueryGroupsOnTheClientAndGivesOneValue)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code > (SELECT MIN(art) FROM qpord200)");
    ASSERT_NE(q, nullptr) << last_error();
    ASSERT_NE(plan(q), nullptr);
    QpcQueryPlan *sp = qpc_query_plan(q->query->next);
    ASSERT_NE(sp->view, nullptr);
    // MIN is grouped on the client: the client view is in value mode with a single MIN output
    // column, the database view does no grouping, and the result is a long.
    EXPECT_EQ(sp->view->flags & QPV_MODE_MASK, QPV_VALUE);
    EXPECT_TRUE(sp->view->flags & QPV_F_GROUP);
    EXPECT_FALSE(sp->view->first_db_view->flags & DBV_F_GROUPBY);
    EXPECT_EQ(sp->result.kind, QpLong);
    ASSERT_EQ(sp->view->nr_outcols, 1);
    EXPECT_EQ(sp->view->outcols[0].aggr, QP_AGGR_MIN);

    // A count is made by the driver (0 over no rows); the top view finds it
    // through the plan of the table's dummy column.
    QueryTop *c = parse("SELECT code FROM qpart100 a WHERE code > (SELECT COUNT(*) FROM qpord200 o "
                        "WHERE o.art = a.code)");
    ASSERT_NE(c, nullptr) << last_error();
    ASSERT_NE(plan(c), nullptr);
    QpcQuery *sub = c->query->next;
    QpcView *sv = qpc_query_plan(sub)->view;
    ASSERT_NE(sv, nullptr);
    DbView *dv = sv->first_db_view;
    // Here the database view groups and the client view does not. The dummy column's plan points
    // at that view, and its outcol is 1-based, hence the - 1.
    EXPECT_TRUE(dv->flags & DBV_F_GROUPBY);
    EXPECT_FALSE(sv->flags & QPV_F_GROUP);
    QpcColumnPlan *cp = qpc_column_plan(sub->tables->dummy);
    ASSERT_EQ(cp->view, dv);
    EXPECT_EQ(dv->outcols[cp->outcol - 1].func, DBV_FN_COUNT);
}

TEST_F(Views, CorrelatedSubqueryReadsTheEnclosingViewAsInput)
{
    QueryTop *q = parse("SELECT code FROM qpart100 a WHERE EXISTS (SELECT nr FROM qpord200 o WHERE "
                        "o.art = a.code)");
    ASSERT_NE(q, nullptr) << last_error();
    QpcView *ev = plan(q);
    ASSERT_NE(ev, nullptr);
    QpcQuery *sub = q->query->next;
    QpcQueryPlan *sp = qpc_query_plan(sub);
    ASSERT_NE(sp->view, nullptr);
    // Correlated, so it is not run just once. Its result is a long.
    EXPECT_FALSE(sp->flags & QPQ_ONCE);
    EXPECT_EQ(sp->result.kind, QpLong);
    DbView *inner = sp->view->first_db_view;
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(inner->flags & DBV_F_OUTER);
    EXPECT_TRUE(inner->flags & DBV_F_ONLY);
    ASSERT_EQ(inner->nr_incols, 1);
    // The single input column takes a.code from the enclosing block's first database view, which
    // the o.art = a.code condition reads.
    EXPECT_EQ(inner->incols[0].source, ev->first_db_view);
    EXPECT_STREQ(inner->incols[0].col->dd->name, "qpart100.code");
    EXPECT_EQ(inner->nr_conds, 1);
    // The cleanup clears the marks and turns the subquery back for a rebuild.
    cleanup_tree(q->query->where);
    // Only the outer list is walked here, so the inner view's condition is checked on its own
    // below.
    for (QpExprNode *n = q->query->where; n; n = n->next)
        EXPECT_FALSE(n->flags & (QPN_IN_VIEW | QPN_ON_CLIENT));
    EXPECT_FALSE(inner->conds[0]->flags & QPN_IN_VIEW);
}

} // namespace
