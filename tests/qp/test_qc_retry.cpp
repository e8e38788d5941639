// Tests of retry points: the condition generated for ORDER BY ... WITH
// RETRY (one comparison per run of columns of one table and direction,
// equalities of the earlier items before later runs, the saved row included
// with REPEAT LAST ROW), the refusal for grouped queries, and a retry
// re-execution that plans from the retry tree.
#include "qp_fixture.h"

#include "dd.h"
#include "qpc_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qptest::errors;

// Runs the shared query setup first, then writes a table definition file under the test root that
// lists the qpord and qpart names with the visam and oracle entries, before any test of the suite
// parses a query.
class Retry : public qptest::ParsedCase {
public:
    static void SetUpTestSuite()
    {
        QueryCase::SetUpTestSuite();
        root->write("lib/tabledef6.1", "qpord:*:visam\nqpart:*:oracle\n");
    }

    // A condition in a compact form: "(a OR b)", "[a AND b]", "col > ?".
    static std::string operand(const QpOperand &op)
    {
        // Columns print by their field name and host variables as "?", so a generated tree
        // compares as text no matter which saved values it will later carry; an unexpected kind
        // prints as "#" and its number rather than failing.
        switch (op.kind) {
        case QpcCol: return qpc_field_name(op.v.col->dd);
        case QpcHostvar: return "?";
        case QpLong: return std::to_string(op.v.l);
        case QpcCombined: case QpcCombCol: {
            std::string s = "{";
            for (QpOperandList *e = op.v.list; e; e = e->next) {
                // A combined column can start with a key search element; it is skipped so
                // "{code,price}" lists only the compared values.
                if (e->operand.kind == QP_SEARCH)
                    continue;
                s += (s.size() > 1 ? "," : "") + operand(e->operand);
            }
            return s + "}";
        }
        default: return "#" + std::to_string(op.kind);
        }
    }
    static std::string list(const QpExprNode *n)
    {
        std::string s;
        // The separator is taken from the node being appended: " OR " only when it has QPN_OR
        // without QPN_AND, so a node with both flags still joins with " AND ".
        for (; n; n = n->next) {
            if (!s.empty())
                s += (n->flags & QPN_OR) && !(n->flags & QPN_AND) ? " OR " : " AND ";
            // A node holds either one predicate or a nested list; nested lists are wrapped in
            // parentheses, which is how "(code > ? OR (code = ? AND price < ?))" keeps its
            // grouping.
            if (n->flags & QPN_HAS_PRED)
                s += operand(n->c.pred->left) + " " + oper_name(n->c.pred->oper) + " " + operand(n->c.pred->right);
            else
                s += "(" + list(n->c.list) + ")";
        }
        return s;
    }
};

TEST_F(Retry, GeneratedConditionsFollowTheOrder)
{
    struct Case {
        const char *text;
        const char *tree;
        int flags;
    } cases[] = {
        {"SELECT code, price FROM qpart100 ORDER BY code, price WITH RETRY", "{code,price} > {?,?}", QPB_RETRY},
        {"SELECT code, price FROM qpart100 ORDER BY code ASC, price DESC WITH RETRY",
         "(code > ? OR (code = ? AND price < ?))", QPB_RETRY},
        {"SELECT code, price FROM qpart100 ORDER BY code ASC, price DESC WITH RETRY REPEAT LAST ROW",
         "(code >= ? OR (code = ? AND price <= ?))", QPB_RETRY | QPB_RETRY_CURRENT},
        {"SELECT code, price FROM qpart100 WHERE qty = 1 ORDER BY price DESC WITH RETRY",
         "price < ? AND qty = 1", QPB_RETRY},
        {"SELECT o.nr, a.code FROM qpord200 o, qpart100 a ORDER BY nr, code WITH RETRY",
         "(nr > ? OR (nr = ? AND code > ?))", QPB_RETRY},
    };
    for (const Case &c : cases) {
        // Cleared per case so a failing assertion shows the error of this query and not one left
        // by an earlier case.
        errors().clear();
        QueryTop *q = parse(c.text);
        ASSERT_NE(q, nullptr) << c.text << ": " << last_error();
        // Only the two retry flags are compared, so other block flags set while parsing do not
        // matter.
        EXPECT_EQ(q->query->flags & (QPB_RETRY | QPB_RETRY_CURRENT), c.flags) << c.text;
        EXPECT_EQ(list(q->retry_expr), c.tree) << c.text;
    }
}

// A retry comparison whose columns match a key in order starts its left side with a search on that
// key.
TEST_F(Retry, KeyColumnsBecomeAKeySearch)
{
    // qty, flag is key 3 of qpart100.
    QueryTop *q = parse("SELECT qty, flag FROM qpart100 ORDER BY qty, flag WITH RETRY");
    ASSERT_NE(q, nullptr) << last_error();
    ASSERT_NE(q->retry_expr, nullptr);
    const QpOperand &left = q->retry_expr->c.pred->left;
    ASSERT_EQ(left.kind, QpcCombCol);
    ASSERT_EQ(left.v.list->operand.kind, QP_SEARCH);
    EXPECT_EQ(left.v.list->operand.v.key->key, 3);
}

TEST_F(Retry, GroupedQueryGetsNoRetryCondition)
{
    EXPECT_EQ(parse("SELECT name, COUNT(*) FROM qpart100 GROUP BY name ORDER BY name WITH RETRY"), nullptr);
    bool found = false;
    // The whole error list is scanned, so the test passes wherever the message was recorded among
    // the errors.
    for (const std::string &e : errors())
        found = found || e == "Generating RetryPoint Condition not yet implemented for GROUP BY";
    EXPECT_TRUE(found);
}

TEST_F(Retry, TraceShowsBothParts)
{
    // The error trace level prints the generated condition in two parts; both are captured from
    // stderr and must appear in this order.
    QP_DBG = QP_DBG_ERRORS;
    testing::internal::CaptureStderr();
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE qty = 1 ORDER BY code WITH RETRY");
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_NE(q, nullptr);
    size_t a = out.find("After Generate...\n1. Original part\n");
    size_t b = out.find("2. Generated part\n");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    EXPECT_LT(a, b);
}

TEST_F(Retry, RetryReExecutionPlansFromTheRetryTree)
{
    // Before retrying, the plan has one condition, qty = 1, and no host variables.
    QueryTop *q = parse("SELECT code, price FROM qpart100 WHERE qty = 1 ORDER BY code WITH RETRY");
    ASSERT_NE(q, nullptr) << last_error();
    q->last_compnr = 1;
    ASSERT_EQ(reorder_tables(q->query, q->table_matrix), 0);
    ASSERT_EQ(build_db_views(q), 0) << last_error();
    ASSERT_EQ(q->db_views->nr_conds, 1);
    EXPECT_EQ(q->db_views->nr_hostvars, 0);

    // Not saved yet: nothing to retry from.
    EXPECT_EQ(sql_retry(q), -1);
    // The saved flag is set by hand in place of a fetch that would save a row.
    q->flags |= SQL_RUN_RPOINT_SAVED;
    EXPECT_EQ(sql_retry(q), 0);
    EXPECT_TRUE(q->flags & SQL_RUN_RETRY_PENDING);

    // Disabling drops the built views and the plan's view and makes the retry tree the block's
    // WHERE, so the next build plans from it.
    ASSERT_EQ(disable_query_for_retry(q), 0);
    EXPECT_EQ(q->db_views, nullptr);
    EXPECT_EQ(qpc_query_plan(q->query)->view, nullptr);
    EXPECT_EQ(qpc_block_where(q->query), q->retry_expr);
    ASSERT_EQ(build_db_views(q), 0) << last_error();
    DbView *v = q->db_views;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->nr_conds, 2);         // code > saved value, qty = 1
    EXPECT_EQ(v->nr_hostvars, 1);      // the saved value travels like a host variable
}

TEST_F(Retry, QueryWithoutRetryPointSaysSo)
{
    // No WITH RETRY here, so both retry entry points must refuse.
    QueryTop *q = parse("SELECT code FROM qpart100 ORDER BY code");
    ASSERT_NE(q, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sql_retry(q), -1);
    EXPECT_EQ(sql_save_rpoint(q), -1);
    // The exact text shows that each of the two calls prints the message once.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not a RetryPoint query\nNot a RetryPoint query\n");
}

} // namespace
