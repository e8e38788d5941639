// Tests of the planner: search modes and costs of key columns, the
// dependency matrix and the order of tables for joins and references, the
// cross-dependency report, the driver of every table (from a table
// definition file that spreads the fixture's tables over two servers, one
// table by company), the database views per driver with their conditions,
// input and output columns, where ORDER BY and GROUP BY are done, the
// binding of select entries, the distribution dump and the limits.
#include "qp_fixture.h"

#include "dd.h"
#include "qpc_view.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qptest::errors;

// qpord200 and qpnok500 on one server, qpart100 and qpcus300 on another,
// qpreg400 on either by company; qpnix600 on none.
const char *const TABLEDEF = "qpord:*:visam\n"
                             "qpnok:*:visam\n"
                             "qpart:*:oracle\n"
                             "qpcus:*:oracle\n"
                             "qpreg:1:visam\n"
                             "qpreg:2:oracle\n";

class Plan : public qptest::ParsedCase {
public:
    static void SetUpTestSuite()
    {
        QueryCase::SetUpTestSuite();
        root->write("lib/tabledef6.1", TABLEDEF);
    }

    // Every statement planned here is valid.
    QueryTop *parse(const char *text)
    {
        QueryTop *q = ParsedCase::parse(text);
        EXPECT_NE(q, nullptr) << text << ": " << last_error();
        return q;
    }
    // Orders and builds as an execution for a company does.
    int plan(QueryTop *q, int compnr = 1)
    {
        q->last_compnr = compnr;
        if (reorder_tables(q->query, q->table_matrix) != 0)
            return -1;
        return build_db_views(q);
    }
    static QpcTable *table(QueryTop *q, const char *alias)
    {
        for (QpcQuery *b = q->query; b; b = b->next)
            for (QpcTable *t = b->tables; t; t = t->next)
                if (std::string(t->alias) == alias)
                    return t;
        return nullptr;
    }
    static std::vector<DbView *> views(QueryTop *q)
    {
        std::vector<DbView *> out;
        for (DbView *v = q->db_views; v; v = v->next)
            out.push_back(v);
        return out;
    }
    static std::string tables_of(DbView *v)
    {
        std::string s;
        for (int i = 0; i < v->nr_tables; ++i) {
            if (i)
                s += ',';
            s += v->tables[i]->alias;
        }
        return s;
    }
    // The chain of an evaluation view as operator names.
    static std::string chain(QpcView *v)
    {
        std::string s;
        for (QpExprNode *n = v->chain; n; n = n->next) {
            s += s.empty() ? "" : " ";
            s += (n->flags & QPN_HAS_PRED) ? oper_name(n->c.pred->oper) : "(list)";
        }
        return s;
    }
};

// ---- Search modes and costs ---------------------------------------------------------------

TEST_F(Plan, SearchModesOfColumnSetsOnTheArticleKeys)
{
    // qpart100: key 1 code (unique), key 2 name (duplicates), key 3 qty, flag (unique).
    from("qpart100");
    struct Case {
        std::vector<const char *> columns;
        int mode, matched, key;
    } cases[] = {
        {{"code"}, 1, 1, 1},
        {{"name"}, 2, 1, 2},
        {{"qty"}, 3, 1, 3},
        {{"qty", "price"}, 4, 1, 3},
        {{"qty", "flag"}, 1, 2, 3},
        {{"price"}, 5, 0, 1},
        {{"_index2"}, 2, 1, 2},
        {{"pair"}, 1, 1, 1},  // expands to code, name: key 1 is whole
    };
    for (const Case &c : cases) {
        std::vector<QpcColumn *> cols;
        for (const char *name : c.columns)
            cols.push_back(_search_col(block, name, 0, 0));
        int mode = 0, matched = 0, key = 0;
        ASSERT_EQ(key_for_cols(block->tables->dd, cols.data(), int(cols.size()), &mode, &matched, &key), 0);
        EXPECT_EQ(mode, c.mode) << c.columns[0];
        EXPECT_EQ(matched, c.matched) << c.columns[0];
        EXPECT_EQ(key, c.key) << c.columns[0];
    }
    const int costs[][2] = {{1, 3}, {2, 4}, {3, 5}, {4, 5}, {5, 6}, {0, 8}, {9, 8}};
    for (auto [mode, cost] : costs)
        EXPECT_EQ(map_mode_to_cost(mode), cost) << mode;
}

TEST_F(Plan, ColumnCostIsComputedOnceAndShownInTheDump)
{
    from("qpart100");
    QpcColumn *name = _search_col(block, "name", 0, 0);
    QP_DBG = QP_DBG_ERRORS;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qpc_cost_of_column(name), 4);
    EXPECT_EQ(qpc_cost_of_column(name), 4);
    qpc_dump_query(block, 0, 1);
    std::string out = testing::internal::GetCapturedStderr();
    size_t first = out.find("Srch mode for qpart100.name: index 2 mode 2 eq 1\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Srch mode", first + 1), std::string::npos) << "computed twice";
    EXPECT_NE(out.find("name [key 2 mode 2 eq 1]"), std::string::npos) << out;
}

// ---- Order of tables ------------------------------------------------------------------------

TEST_F(Plan, SingleTableHasNoMatrixAndNoOrderingTrace)
{
    QueryTop *q = parse("SELECT code FROM qpart100 WHERE code = 1");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->table_matrix, nullptr);
    QP_DBG = QP_DBG_ORDER;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reorder_tables(q->query, q->table_matrix), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    QpcTablePlan *p = qpc_table_plan(q->query->tables);
    EXPECT_EQ(p->index, 1);
    EXPECT_EQ(p->cost, 3);  // unique key compared with a constant
}

TEST_F(Plan, JoinedTablesDependOnEachOtherAndTheCheaperIsReadFirst)
{
    struct Case {
        const char *text;
        const char *first;
    } cases[] = {
        // Equal costs: the earlier table of the matrix (the table list is newest first).
        {"SELECT o.nr FROM qpord200 o, qpart100 a WHERE o.art = a.code", "a"},
        // Equal costs, ORDER BY on a column of o: o goes first.
        {"SELECT o.nr FROM qpord200 o, qpart100 a WHERE o.art = a.code ORDER BY nr", "o"},
        // o is cheaper: its key is compared with a constant.
        {"SELECT o.nr FROM qpord200 o, qpart100 a WHERE o.art = a.code AND o.nr = 5", "o"},
    };
    for (const Case &c : cases) {
        QueryTop *q = parse(c.text);
        ASSERT_NE(q, nullptr);
        QP_DBG = QP_DBG_ORDER;
        testing::internal::CaptureStderr();
        ASSERT_EQ(reorder_tables(q->query, q->table_matrix), 0) << c.text << last_error();
        std::string trace = testing::internal::GetCapturedStderr();
        QP_DBG = 0;
        EXPECT_NE(trace.find("Table 'o' depends on 'a' val 2\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("Table 'a' depends on 'o' val 2\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("After Ordering Tables\n"), std::string::npos);
        EXPECT_NE(trace.find("Table      Nr Id Cst Dep |  1 |  2 |\n"), std::string::npos) << trace;
        QpcTable *first = table(q, c.first);
        QpcTable *second = table(q, c.first[0] == 'a' ? "o" : "a");
        EXPECT_EQ(qpc_table_plan(first)->index, 1) << c.text;
        EXPECT_EQ(qpc_table_plan(second)->index, 2) << c.text;
        if (std::string(c.text).find("ORDER BY") != std::string::npos) {
            EXPECT_NE(trace.find("Order by defined on table o; handle this table first\n"), std::string::npos);
        }
    }
}

TEST_F(Plan, ReferenceMakesTheSourceWaitAndOppositeReferencesConflict)
{
    QueryTop *q = parse("SELECT o.nr FROM qpord200 o, qpart100 a WHERE o.art REFERS TO a");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(reorder_tables(q->query, q->table_matrix), 0);
    EXPECT_EQ(qpc_table_plan(table(q, "a"))->index, 1);
    EXPECT_EQ(qpc_table_plan(table(q, "o"))->index, 2);

    errors().clear();
    QueryTop *cross = parse("SELECT o.nr FROM qpord200 o, qpart100 a WHERE o.art REFERS TO a AND "
                            "a.code REFERS TO o.art");
    ASSERT_NE(cross, nullptr);
    vdb_errno = 0;
    EXPECT_EQ(reorder_tables(cross->query, cross->table_matrix), -1);
    EXPECT_EQ(vdb_errno, E_VDB_QUERY);
    std::vector<std::string> want = {"Unsupported cross dependency detected in query:",
                                     "Table a depends on table o (Refers to)",
                                     "Table o depends on table a (Refers to)"};
    ASSERT_GE(errors().size(), want.size());
    std::vector<std::string> got(errors().end() - long(want.size()), errors().end());
    EXPECT_EQ(got, want);
}

TEST_F(Plan, MatrixHoldsAtMost515Tables)
{
    for (int i = 0; i < 516; ++i) {
        std::string alias = "t";
        alias += std::to_string(i);
        ASSERT_NE(from("qpart100", alias.c_str()), nullptr);
    }
    EXPECT_EQ(make_table_matrix(block), -1);
    EXPECT_EQ(last_error(), "Query uses 516 tables, at most 515 are allowed");
}

// ---- Drivers and database views -------------------------------------------------------------------

TEST_F(Plan, TablesOnOneDriverMakeOneViewWithAllConditions)
{
    QueryTop *q = parse("SELECT a.name FROM qpart100 a, qpcus300 c WHERE a.code = c.nr AND a.price > 1 "
                        "AND c.name = 'x'");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(plan(q), 0) << last_error();
    std::vector<DbView *> v = views(q);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->nr_tables, 2);
    EXPECT_EQ(v[0]->nr_conds, 3);
    EXPECT_EQ(v[0]->nr_incols, 0);
    EXPECT_NE(v[0]->out_rds, nullptr);
    QpcView *ev = qpc_query_plan(q->query)->view;
    EXPECT_EQ(chain(ev), "DBView EndQ");
    EXPECT_EQ(ev->flags & QPV_MODE_MASK, QPV_PASS);
    // The DBView node carries the view; the EndQ node ends the threading.
    EXPECT_EQ(ev->chain->c.pred->left.kind, QpcDbView);
    EXPECT_EQ(ev->chain->c.pred->left.v.p, v[0]);
    EXPECT_EQ(ev->chain->next_eval, ev->chain->next);
    // A second execution for the same company reuses the views.
    EXPECT_EQ(build_db_views(q), 1);
}

TEST_F(Plan, TablesOnTwoDriversMakeTwoViewsJoinedByInputColumns)
{
    QueryTop *q = parse("SELECT o.name, a.name FROM qpord200 o, qpart100 a WHERE o.art = a.code AND "
                        "a.price > 1");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(plan(q), 0) << last_error();
    std::vector<DbView *> v = views(q);
    ASSERT_EQ(v.size(), 2u);
    // a is cheaper (price > 1 narrows nothing, but o.art = a.code costs 8 for both,
    // and a comes first in the matrix).
    EXPECT_EQ(tables_of(v[0]), "a");
    EXPECT_EQ(tables_of(v[1]), "o");
    EXPECT_NE(v[0]->driver, v[1]->driver);
    EXPECT_EQ(v[0]->nr_conds, 1);
    EXPECT_EQ(v[1]->nr_conds, 1);
    // The second view reads a.code of the first as input.
    ASSERT_EQ(v[1]->nr_incols, 1);
    const DbViewIncol &in = v[1]->incols[0];
    EXPECT_EQ(in.source, v[0]);
    EXPECT_STREQ(in.col->dd->name, "qpart100.code");
    const DbViewCol &src = v[0]->outcols[in.source_col - 1];
    EXPECT_EQ(src.col, in.col);
    EXPECT_EQ(in.desc.type, src.desc.type);
    ASSERT_NE(v[1]->in_rds, nullptr);
    EXPECT_EQ(v[1]->nr_in_groups, 1);
    // Every column used outside its view knows where its value is.
    QpcColumnPlan *cp = qpc_column_plan(in.col);
    EXPECT_EQ(cp->view, v[0]);
    EXPECT_EQ(cp->outcol, in.source_col);
    // Output offsets follow each other in the row buffer.
    int offset = 0;
    for (int i = 0; i < v[0]->nr_outcols; ++i) {
        EXPECT_EQ(v[0]->outcols[i].offset, offset);
        EXPECT_EQ(v[0]->outcols[i].rds_col, i + 1);
        offset += v[0]->outcols[i].desc.size * v[0]->outcols[i].desc.depth;
    }
    EXPECT_EQ(v[0]->row_len, offset);
    EXPECT_EQ(chain(qpc_query_plan(q->query)->view), "DBView DBView EndQ");

    // The select entries find their values in the views' output rows.
    ASSERT_EQ(bind_select_parts(q), 0);
    for (QpcSelect *s = q->query->select; s; s = s->next) {
        if (!(s->flags & QPS_DELIVERED))
            continue;
        auto *sp = static_cast<QpcSelectPlan *>(s->plan);
        ASSERT_NE(sp, nullptr);
        ASSERT_NE(sp->view, nullptr);
        ASSERT_GT(sp->outcol, 0);
        const DbViewCol &o = sp->view->outcols[sp->outcol - 1];
        if (s->flags & QPS_COMPNR)
            EXPECT_EQ(o.func, DBV_FN_COMPNR);
        else
            EXPECT_EQ(o.col, s->col) << s->name;
    }
}

TEST_F(Plan, OrderByGoesToTheFirstViewOnlyWhenItHoldsTheOrderColumns)
{
    QueryTop *q = parse("SELECT o.name, a.name FROM qpord200 o, qpart100 a WHERE o.art = a.code "
                        "ORDER BY a.name DESC");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(plan(q), 0) << last_error();
    std::vector<DbView *> v = views(q);
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(v[0]->nr_order, 1);
    EXPECT_EQ(v[0]->order_desc[0], 1);
    EXPECT_STREQ(v[0]->outcols[v[0]->order_cols[0] - 1].col->dd->name, "qpart100.name");
    EXPECT_FALSE(qpc_query_plan(q->query)->view->flags & QPV_F_ORDER);

    // Ordered by a column of the second view (a is cheaper and read
    // first): sorted on the client.
    QueryTop *late = parse("SELECT o.name, a.name FROM qpord200 o, qpart100 a WHERE o.art = a.code "
                           "AND a.code = 5 ORDER BY o.name");
    ASSERT_NE(late, nullptr);
    QP_DBG = QP_DBG_COMPILE;
    testing::internal::CaptureStderr();
    ASSERT_EQ(plan(late), 0) << last_error();
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Try to eliminatie OrderBy:\n-> OrderBy at client level\n"), std::string::npos) << trace;
    QpcView *ev = qpc_query_plan(late->query)->view;
    EXPECT_TRUE(ev->flags & QPV_F_ORDER);
    EXPECT_EQ(views(late)[0]->nr_order, 0);
    ASSERT_NE(ev->rds, nullptr);
    ASSERT_EQ(ev->rds->nr_idx_cols, 1);
    // The index sorts by the top view's column of o.name.
    EXPECT_STREQ(ev->outcols[ev->rds->idx_cols[0] - 1].col->dd->name, "qpord200.name");
    ASSERT_EQ(bind_select_parts(late), 0);
    for (QpcSelect *s = late->query->select; s; s = s->next)
        if ((s->flags & QPS_DELIVERED) && !(s->flags & QPS_COMPNR)) {
            EXPECT_EQ(static_cast<QpcSelectPlan *>(s->plan)->top, ev) << s->name;
        }
}

TEST_F(Plan, GroupByGoesToAViewThatCoversTheBlock)
{
    QueryTop *q = parse("SELECT name, COUNT(*) FROM qpart100 GROUP BY name HAVING COUNT(*) > 1");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(plan(q), 0) << last_error();
    std::vector<DbView *> v = views(q);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0]->flags & DBV_F_GROUPBY);
    ASSERT_EQ(v[0]->nr_group, 1);
    EXPECT_STREQ(v[0]->outcols[v[0]->group_cols[0] - 1].col->dd->name, "qpart100.name");
    EXPECT_EQ(v[0]->having, q->query->having);
    bool counted = false;
    for (int i = 0; i < v[0]->nr_outcols; ++i)
        counted = counted || (v[0]->outcols[i].func == DBV_FN_COUNT && !v[0]->outcols[i].col);
    EXPECT_TRUE(counted);
    EXPECT_EQ(bind_select_parts(q), 0);

    // An average is finished on the client, and so are its groups.
    QueryTop *avg = parse("SELECT name, AVG(price) FROM qpart100 GROUP BY name");
    ASSERT_NE(avg, nullptr);
    ASSERT_EQ(plan(avg), 0) << last_error();
    EXPECT_FALSE(views(avg)[0]->flags & DBV_F_GROUPBY);
    EXPECT_TRUE(qpc_query_plan(avg->query)->view->flags & QPV_F_GROUP);

    // A join over two drivers groups on the client.
    QueryTop *split = parse("SELECT a.name, COUNT(*) FROM qpord200 o, qpart100 a WHERE o.art = a.code "
                            "GROUP BY a.name");
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(plan(split), 0) << last_error();
    QpcView *ev = qpc_query_plan(split->query)->view;
    EXPECT_TRUE(ev->flags & QPV_F_GROUP);
    ASSERT_NE(ev->rds, nullptr);
    ASSERT_NE(ev->rds->group, nullptr);
    EXPECT_EQ(ev->rds->group->nr_cols, 1);
    EXPECT_EQ(ev->rds->group->nr_funcs, 1);
    EXPECT_EQ(bind_select_parts(split), 0);
}

TEST_F(Plan, CompanyFromAHostVariableChoosesTheDriverAtEachExecution)
{
    QueryTop *q = parse("SELECT label FROM qpreg400 WHERE _compnr = :c");
    ASSERT_NE(q, nullptr);
    int32_t c = 1;
    ASSERT_EQ(sql_wh_bind(q, "c", SQL_TYPE_LONG, 4, &c), 0);
    ASSERT_EQ(plan(q), 0) << last_error();
    QpcTablePlan *p = qpc_table_plan(q->query->tables);
    QpcDriver *first = p->driver;
    EXPECT_FALSE(p->flags & QPP_DRV_FIXED);
    EXPECT_TRUE(views(q)[0]->flags & DBV_F_COMPNR_DEP);
    EXPECT_EQ(build_db_views(q), 1);  // same value, same driver
    c = 2;
    ASSERT_EQ(sql_wh_bind(q, "c", SQL_TYPE_LONG, 4, &c), 0);
    EXPECT_EQ(build_db_views(q), 0);  // rebuilt for the other driver
    EXPECT_NE(qpc_table_plan(q->query->tables)->driver, first);
    ASSERT_EQ(views(q).size(), 1u);

    // A text of companies on one driver is fixed too; over two it is
    // decided per company.
    QueryTop *text = parse("SELECT label FROM qpreg400 WHERE _compnr = '002'");
    ASSERT_NE(text, nullptr) << last_error();
    ASSERT_EQ(plan(text, 1), 0) << last_error();
    EXPECT_TRUE(qpc_table_plan(text->query->tables)->flags & QPP_DRV_FIXED);
    EXPECT_EQ(qpc_table_plan(text->query->tables)->driver, qpc_table_plan(q->query->tables)->driver);
    QueryTop *both = parse("SELECT label FROM qpreg400 WHERE _compnr = '001,002'");
    ASSERT_NE(both, nullptr) << last_error();
    ASSERT_EQ(plan(both, 1), 0) << last_error();
    EXPECT_TRUE(qpc_table_plan(both->query->tables)->flags & QPP_DRV_MULTI);
    EXPECT_EQ(qpc_table_plan(both->query->tables)->driver, qpc_unknown_driver());

    // A constant company is fixed.
    QueryTop *fixed = parse("SELECT label FROM qpreg400 WHERE _compnr = 2");
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(plan(fixed, 1), 0) << last_error();
    EXPECT_TRUE(qpc_table_plan(fixed->query->tables)->flags & QPP_DRV_FIXED);
    EXPECT_EQ(qpc_table_plan(fixed->query->tables)->driver, qpc_table_plan(q->query->tables)->driver);
}

TEST_F(Plan, TableWithoutServerFailsTheExecution)
{
    QueryTop *q = parse("SELECT id FROM qpnix600");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(plan(q, 7), -1);
    EXPECT_EQ(last_error(), "No database specified for 'qpnix600' (company 007)");
}

TEST_F(Plan, DistributionDumpNamesDriversAndTables)
{
    QueryTop *q = parse("SELECT o.name FROM qpord200 o, qpart100 a WHERE o.art = a.code");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(plan(q), 0) << last_error();
    testing::internal::CaptureStderr();
    dump_distribution(q);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("Query Distribution Plan (QID : "), 0u) << out;
    EXPECT_NE(out.find("Query: SELECT o.name FROM"), std::string::npos) << out;
    EXPECT_NE(out.find("   Driver: dr_type 'oracle'"), std::string::npos) << out;
    EXPECT_NE(out.find("   Tables:\n      a (DD: qpart100)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("      o (DD: qpord200)\n"), std::string::npos) << out;
}

// A planned block is shown through its evaluation view: its chain holds a
// "DBView" node per database view, each view shown with every section and
// only its own conditions (not the members of the block's list after them).
TEST_F(Plan, PlannedBlockDumpShowsItsEvaluationViewAndEachDatabaseView)
{
    const char *const SECTIONS[] = {
        "Database View - Tables:\n",          "Database View - RDS Out:\n",
        "Database View - RDS In:\n",          "Database View - Output Columns:\n",
        "Database View - Input Columns:\n",   "Database View - Group By:\n",
        "Database View - Order By:\n",        "Database View - SubQuery Results:\n",
        "Database View - Host Variables:\n",  "Database View - Expression:\n",
    };
    for (const char *text : {"SELECT a.name FROM qpart100 a WHERE a.price > 1 AND a.name = 'x'",
                             "SELECT o.name, a.name FROM qpord200 o, qpart100 a WHERE o.art = a.code AND a.price > 1"}) {
        SCOPED_TRACE(text);
        QueryTop *q = parse(text);
        ASSERT_NE(q, nullptr) << last_error();
        testing::internal::CaptureStderr();
        qpc_dump_query(q->query, 0);
        std::string before = testing::internal::GetCapturedStderr();
        EXPECT_NE(before.find("Where Expression\n"), std::string::npos) << before;
        EXPECT_EQ(before.find("Evaluation View"), std::string::npos) << before;

        ASSERT_EQ(plan(q), 0) << last_error();
        testing::internal::CaptureStderr();
        qpc_dump_query(q->query, 0);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("Evaluation View\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Where Expression"), std::string::npos) << out;
        EXPECT_EQ(out.find("Undefined operand type"), std::string::npos) << out;
        EXPECT_NE(out.find("Operator: DBView"), std::string::npos) << out;
        EXPECT_NE(out.find("End of Query"), std::string::npos) << out;
        std::vector<DbView *> v = views(q);
        size_t at = 0;
        for (DbView *view : v) {
            at = out.find("Database View Id " + std::to_string(view->view_id) + " - Drivers:\n", at);
            ASSERT_NE(at, std::string::npos) << out;
            size_t section = at;
            for (const char *title : SECTIONS) {
                section = out.find(title, section);
                ASSERT_NE(section, std::string::npos) << title << "\n" << out;
            }
            // The expression section holds the view's conditions, one each;
            // the "DBView" node's own operator line follows it.
            size_t end = out.find("Operator: DBView", section);
            std::string expression = out.substr(section, end == std::string::npos ? std::string::npos : end - section);
            size_t operators = 0;
            for (size_t k = expression.find("Operator: "); k != std::string::npos; k = expression.find("Operator: ", k + 1))
                ++operators;
            EXPECT_EQ(operators, size_t(view->nr_conds)) << expression;
            at = section;
        }
    }
}

TEST_F(Plan, CountsThatWouldWrapInViewMessagesAreRefused)
{
    std::string text = "SELECT t0.code FROM qpart100 t0";
    for (int i = 1; i < 300; ++i)
        text += ", qpart100 t" + std::to_string(i);
    QueryTop *q = parse(text.c_str());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(plan(q), -1);
    EXPECT_EQ(last_error(), "Database view has 300 tables, at most 255 can be sent");
}

} // namespace
