// Tests of the builder operations the grammar calls: completion and
// expansion of the select list, IN-set constants, company-number
// conditions, subqueries as operands, reference predicates along the
// dictionary's routes, GROUP BY, HAVING and ORDER BY, condition lists,
// sub-expressions, literals, and every error text of these builders (a
// table of builder calls with the message each must report).
#include "qp_fixture.h"

#include "dd.h"
#include "rds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qptest::errors;
using qptest::QueryCase;

// Fixture with helpers that build select entries, resolve columns and make predicates and
// reference predicates on the fixture's current block.
class Builders : public QueryCase {
public:
    // Walks the select list of the given block, or of the fixture's block when none is given;
    // entries without a name show as "(none)".
    std::vector<std::string> select_names(QpcQuery *b = nullptr)
    {
        std::vector<std::string> names;
        for (QpcSelect *s = (b ? b : block)->select; s; s = s->next)
            names.push_back(s->name ? s->name : "(none)");
        return names;
    }
    // Resolves a column name into a fresh operand; a failed lookup is reported with the last
    // error, but the operand is returned anyway.
    QpOperand col(const char *name)
    {
        QpOperand op{};
        EXPECT_EQ(search_col(block, &op, name), 0) << name << ": " << last_error();
        return op;
    }
    // Resolves the left column by name and builds a predicate against the given right operand with
    // the given operator.
    QpPredicate *compare(const char *left, int oper, const QpOperand &right)
    {
        QpOperand l = col(left);
        return make_predicate(&l, &right, oper);
    }
    // The path pointer refers to the vector parameter, which lives only until this call returns.
    QpExprNode *refers(QpOperand operand, const char *target, const char *from_table = nullptr,
                       std::vector<const char *> path = {}, int direction = QPC_REFERS_TO)
    {
        QpcRefDesc ref{};
        ref.direction = direction;
        ref.operand = operand;
        ref.target = target;
        ref.from_table = from_table;
        ref.path = path.data();
        ref.path_count = int(path.size());
        return make_reference(block, &ref);
    }
    // Resets the fixture so that one test can build several independent blocks, and so that each
    // error case starts empty.
    void fresh()
    {
        TearDown();
        SetUp();
    }
};

// ---- Select list ------------------------------------------------------------------------------

TEST_F(Builders, StarExpandsEveryTableFollowedByItsCompanyNumber)
{
    from("qpreg400");
    from("qpcus300", "c");
    select(nullptr, QPS_ALL_TABLES);
    ASSERT_EQ(complete_select1(block), 0) << last_error();
    // Tables newest first; columns in the dictionary's order; the alias only
    // where it differs from the dictionary name.
    EXPECT_EQ(select_names(),
              (std::vector<std::string>{"c.name", "c.nr", "c.region", "c._compnr", "label", "nr",
                                        "_compnr", "c", "qpreg400", "(none)"}));
    // The loop stops at the first entry that is not a column, so it checks only the leading column
    // entries.
    for (QpcSelect *s = block->select; s && (s->flags & QPS_KIND_MASK) == QPS_COLUMN; s = s->next)
        EXPECT_TRUE(s->flags & QPS_DELIVERED) << s->name;
    // The fourth entry is c._compnr, the company number added after c's columns.
    QpcSelect *compnr = block->select->next->next->next;
    EXPECT_EQ(compnr->flags & (QPS_COMPNR | QPS_DELIVERED), QPS_COMPNR | QPS_DELIVERED);
    QpcTable *c = qpc_find_alias(block, "c");
    EXPECT_EQ(c->flags & (QPT_WHOLE_ROW | QPT_COMPNR), QPT_WHOLE_ROW | QPT_COMPNR);
    ASSERT_NE(c->row, nullptr);
    // The eighth entry is the whole-row entry for c, and it is as long as the dictionary row.
    QpcSelect *star_c = compnr->next->next->next->next;
    EXPECT_EQ(star_c->table, c);
    EXPECT_EQ(star_c->length, c->dd->row_length);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Builders, ForUpdateAddsTheRowAndItsLockColumn)
{
    from("qpreg400", "r", QPC_TBL_UPDATE);
    select("label");
    ASSERT_EQ(complete_select1(block), 0) << last_error();
    // After the user's label, FOR UPDATE appends r.nr, r._compnr, the row r itself and the lock
    // column r._dlock.
    EXPECT_EQ(select_names(),
              (std::vector<std::string>{"label", "r.nr", "r._compnr", "r", "r._dlock"}));
    QpcSelect *row = block->select->next->next->next;
    EXPECT_TRUE(row->flags & QPS_FOR_UPDATE);
    EXPECT_TRUE(row->next->flags & QPS_DLOCK);
}

TEST_F(Builders, SelectEntriesTakeTypesAndAggregatesRegisterGroupColumns)
{
    QpcTable *a = from("qpart100");
    // An unknown name is not an error when the entry is added; fresh() discards this block before
    // the real test starts.
    select("a");  // no such name: resolved as a column later and reported
    fresh();
    a = from("qpart100");
    QpcSelect *name = select("name");
    QpcSelect *avg_qty = select("qty", QPS_COLUMN | QP_AGGR_AVG);
    QpcSelect *sum_price = select("price", QPS_COLUMN | QP_AGGR_SUM);
    QpcSelect *max_name = select("name", QPS_COLUMN | QP_AGGR_MAX);
    QpcSelect *count = select(nullptr, QPS_COLUMN | QP_AGGR_COUNT);
    QpcSelect *pair = select("pair");
    ASSERT_EQ(complete_select1(block), 0) << last_error();
    EXPECT_EQ(name->type, DDT_STRING);
    EXPECT_EQ(name->length, 10);
    EXPECT_EQ(avg_qty->type, 3);
    EXPECT_EQ(avg_qty->length, 4);
    EXPECT_EQ(sum_price->type, 5);
    EXPECT_EQ(sum_price->length, 8);
    EXPECT_EQ(max_name->type, DDT_STRING);
    EXPECT_EQ(max_name->length, 10);
    // COUNT without an argument counts the table's dummy column.
    EXPECT_EQ(count->col, get_dummy_col_for_table(a));
    // The combined column became its two components, in place.
    EXPECT_EQ(pair->next->col->dd, ddcolumn("qpart100.name"));
    EXPECT_EQ(pair->col->dd, ddcolumn("qpart100.code"));
    int groups = 0;
    for (QpcGrpColumn *g = a->grp_columns; g; g = g->next)
        ++groups;
    // Each aggregate entry registers one group column on its table.
    EXPECT_EQ(groups, 4);  // AVG, SUM, MAX and COUNT
    // An AVG needs a COUNT of its own only when the list has none.
    ASSERT_EQ(complete_select2(block), 0);
    int after = 0;
    for (QpcGrpColumn *g = a->grp_columns; g; g = g->next)
        ++after;
    EXPECT_EQ(after, 4);
}

TEST_F(Builders, AverageWithoutCountGetsOne)
{
    QpcTable *a = from("qpart100");
    select("qty", QPS_COLUMN | QP_AGGR_AVG);
    ASSERT_EQ(complete_select1(block), 0);
    ASSERT_EQ(complete_select2(block), 0);
    bool counted = false;
    for (QpcGrpColumn *g = a->grp_columns; g; g = g->next)
        counted = counted || (g->aggr == QP_AGGR_COUNT && g->col == get_dummy_col_for_table(a));
    EXPECT_TRUE(counted);
}

TEST_F(Builders, TableNamesInTheSelectListSelectWholeRows)
{
    from("qpreg400", "r");
    select("r");
    select("r.label");
    // A table that is not in FROM but is known to the dictionary is added to the block when it is
    // named in the select list.
    select("qpcus300");  // a dictionary table: added to the block
    ASSERT_EQ(complete_select1(block), 0) << last_error();
    EXPECT_NE(qpc_find_alias(block, "qpcus300"), nullptr);
    int tables = 0;
    for (QpcSelect *s = block->select; s; s = s->next)
        tables += (s->flags & QPS_KIND_MASK) == QPS_TABLE;
    // r and qpcus300 each give one table entry; r.label stays a column entry.
    EXPECT_EQ(tables, 2);
}

// ---- Set constants ---------------------------------------------------------------------------

TEST_F(Builders, InSetsKeepUniqueConstantsInTheElementFormat)
{
    from("qpart100");
    QpPredicate *names = compare("name", QP_IN, QpOperand{});
    // The second "ab" is dropped, so the set keeps two elements.
    for (const char *t : {"ab", "xyz", "ab"})
        ASSERT_EQ(add_in_const_set(names, QPC_TK_STRING, t), 0);
    ASSERT_EQ(finish_in_const_set(names), 0);
    ASSERT_EQ(names->right.kind, QpSet);
    const QpConstSet *set = names->right.v.set;
    ASSERT_EQ(set->length, 10);
    ASSERT_EQ(set->count, 2);
    // Elements take the name column's length of 10, with blank padding: "ab" followed by eight
    // spaces, then "xyz" followed by seven.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(set->values), 20),
              std::string("ab        xyz       "));

    QpPredicate *codes = compare("qty", QP_IN, QpOperand{});
    for (auto [code, text] : std::vector<std::pair<int, const char *>>{
             {QPC_TK_INTEGER, "258"}, {QPC_TK_FLOAT, "-2.9"}, {QPC_TK_INTEGER, "258"}})
        ASSERT_EQ(add_in_const_set(codes, code, text), 0) << text;
    ASSERT_EQ(finish_in_const_set(codes), 0);
    set = codes->right.v.set;
    // 258 is stored as 00 00 01 02, most significant byte first; -2.9 truncates to -2, stored as
    // ff ff ff fe; the repeated 258 is dropped.
    ASSERT_EQ(set->length, 4);  // a short column widens to 4 bytes
    ASSERT_EQ(set->count, 2);
    const unsigned char expect_codes[] = {0, 0, 1, 2, 0xff, 0xff, 0xff, 0xfe};
    EXPECT_EQ(std::memcmp(set->values, expect_codes, 8), 0);

    QpPredicate *prices = compare("price", QP_IN, QpOperand{});
    // A float column's element is 8 bytes long, least significant byte first; the set is read
    // without calling finish_in_const_set.
    ASSERT_EQ(add_in_const_set(prices, QPC_TK_FLOAT, "1.5"), 0);
    set = prices->right.v.set;
    ASSERT_EQ(set->length, 8);
    const unsigned char one_and_half[] = {0, 0, 0, 0, 0, 0, 0xf8, 0x3f};  // least significant first
    EXPECT_EQ(std::memcmp(set->values, one_and_half, 8), 0);

    QpPredicate *colors = compare("color", QP_IN, QpOperand{});
    // An enumeration element can be given by its short name or by its full domain name; each
    // element is stored as its value in four bytes, most significant first.
    ASSERT_EQ(add_in_const_set(colors, QPC_TK_IDENTIFIER, "blue"), 0);
    ASSERT_EQ(add_in_const_set(colors, QPC_TK_IDENTIFIER, "qp.color.green"), 0);
    ASSERT_EQ(finish_in_const_set(colors), 0);
    set = colors->right.v.set;
    ASSERT_EQ(set->count, 2);
    const unsigned char expect_colors[] = {0, 0, 0, 5, 0, 0, 0, 2};
    EXPECT_EQ(std::memcmp(set->values, expect_colors, 8), 0);
    EXPECT_TRUE(errors().empty()) << last_error();
}

// A long list: every value twice and once more as a float that truncates
// to it. Reading it must not compare each element with all before it; the
// elements keep the order they were first written in, and the evaluator's
// set holds each value once, in order.
TEST_F(Builders, LongInListsKeepTheFirstOfEqualElementsAndAnOrderedSet)
{
    from("qpart100");
    QpPredicate *codes = compare("qty", QP_IN, QpOperand{});
    constexpr int UNIQUE = 15000;  // 60 kB: the evaluator's set stays in memory
    // 7919 shares no factor with 15000, so i * 7919 % 15000 visits every residue once per 15000
    // values of i; the shift gives values -7500 to 7499.
    auto value = [](int i) { return int32_t((i * 7919) % UNIQUE) - UNIQUE / 2; };  // a permutation
    // Since value(i + UNIQUE) equals value(i), each value is written exactly twice.
    for (int i = 0; i < 2 * UNIQUE; ++i)
        ASSERT_EQ(add_in_const_set(codes, QPC_TK_INTEGER, std::to_string(value(i)).c_str()), 0);
    // -7499.7 truncates to -7499, which is already present, so it must be dropped like the other
    // duplicates.
    ASSERT_EQ(add_in_const_set(codes, QPC_TK_FLOAT, "-7499.7"), 0);
    ASSERT_EQ(finish_in_const_set(codes), 0);
    const QpConstSet *set = codes->right.v.set;
    ASSERT_EQ(set->count, UNIQUE);
    auto be32 = [](const unsigned char *p) { return int32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]); };
    // The first UNIQUE writes give each value once, in the order value(0), value(1) and so on;
    // every 997th element is checked against that order.
    for (int i = 0; i < UNIQUE; i += 997)
        EXPECT_EQ(be32(set->values + 4 * i), value(i)) << i;
    // The evaluator's set is ordered: its 1-based entry k holds k - 1 - 7500, so entry 1 is -7500.
    ASSERT_NE(set->rds, nullptr);
    ASSERT_EQ(set->rds->tot_entry, UNIQUE);
    unsigned char row[4];
    for (int k = 1; k <= UNIQUE; k += 613) {
        ASSERT_EQ(rds_get_idx(set->rds, row, k), 0);
        EXPECT_EQ(be32(row), k - 1 - UNIQUE / 2) << k;
    }
    int position = 0;
    const unsigned char absent[] = {0, 0, 0x61, 0xa8};  // 25000
    // 25000 lies outside -7500 to 7499, and the search for it must return 0.
    EXPECT_EQ(rds_srch(set->rds, absent, &position), 0);
    EXPECT_TRUE(errors().empty()) << last_error();
}

// ---- Company numbers, comparisons, subqueries ---------------------------------------------

TEST_F(Builders, CompanyNumberConditionsBecomeSpecifications)
{
    QpcTable *a = from("qpart100");
    QpPredicate *p = compare("_compnr", QP_EQ, *qp_long_operand(5));
    // _compnr = 5 becomes a QP_COMPNR predicate: the left side is the table and the right side is
    // the head of the table's company-number specifications.
    ASSERT_EQ(comparison_predicate(p), 0) << last_error();
    EXPECT_EQ(p->oper, QP_COMPNR);
    EXPECT_EQ(p->left.kind, QpcCompnrTbl);
    EXPECT_EQ(p->left.v.table, a);
    ASSERT_EQ(p->right.kind, QpCompnrOper);
    EXPECT_EQ(p->right.v.compnr, a->compnr_specs);
    EXPECT_EQ(a->compnr_specs->value.v.l, 5);
    EXPECT_TRUE(a->flags & QPT_COMPNR_SPEC);

    QpOperand compnr = col("_compnr");
    // With the constant on the left, check_compnr_expr still puts the table on the left; its new
    // specification is pushed in front of the earlier one.
    QpPredicate *swapped = make_predicate(qp_long_operand(7), &compnr, QP_EQ);
    ASSERT_EQ(check_compnr_expr(swapped), 0);
    EXPECT_EQ(swapped->left.kind, QpcCompnrTbl);
    EXPECT_EQ(a->compnr_specs->value.v.l, 7);  // newest at the head
    EXPECT_EQ(a->compnr_specs->next->value.v.l, 5);
}

TEST_F(Builders, EnumerationsTurnIntoTheirValues)
{
    from("qpart100");
    // An enumeration name resolved as a column becomes its value, 2 here, both against the
    // enumerated column color and against the plain column qty.
    QpOperand green = col("qp.color.green");
    QpPredicate *p = compare("color", QP_EQ, green);
    ASSERT_EQ(comparison_predicate(p), 0) << last_error();
    EXPECT_EQ(p->right.kind, QpLong);
    EXPECT_EQ(p->right.v.l, 2);
    QpPredicate *plain = compare("qty", QP_NE, col("qp.size.large"));
    ASSERT_EQ(comparison_predicate(plain), 0) << last_error();
    EXPECT_EQ(plain->right.kind, QpLong);
    EXPECT_EQ(plain->right.v.l, 2);
}

TEST_F(Builders, ExistsSubqueryCountsTheFirstTable)
{
    from("qpart100");
    QpcQuery *sub = get_new_c_query(top, block);
    QpcTable *o = qpc_table(sub, "qpord200", "o", QPC_TBL_ALIAS | QPC_TBL_ADD, nullptr);
    // o is set by hand as the table at FROM position 0.
    o->from_pos = 0;
    select("nr", QPS_COLUMN, sub);
    ASSERT_EQ(subquery_result(sub, QP_EQ), 0);
    // After the equality check, NOT EXISTS replaces the select list with a single entry on o's
    // dummy column.
    ASSERT_EQ(subquery_result(sub, QP_NOT_EXISTS), 0);
    ASSERT_NE(sub->select, nullptr);
    EXPECT_EQ(sub->select->flags, 0x14F);
    EXPECT_EQ(sub->select->col, get_dummy_col_for_table(o));
    EXPECT_EQ(sub->select->next, nullptr);
}

// ---- References ---------------------------------------------------------------------------------

TEST_F(Builders, DictionaryRouteOfOneStepTakesTheReferenceMode)
{
    from("qpart100");
    QpExprNode *n = refers(col("code"), "qpord200");
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->flags, QPN_PREDICATE);
    // A one-step dictionary route yields one predicate; the target table is added, marked as the
    // reference target and given qpord200.art as its reference column.
    EXPECT_EQ(n->c.pred->oper, QP_REF_SETUNREF);  // mode 1
    QpcTable *o = qpc_find_alias(block, "qpord200");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->flags & QPT_REF_TARGET);
    ASSERT_NE(o->ref_col, nullptr);
    EXPECT_STREQ(o->ref_col->dd->name, "qpord200.art");
    // REFERRED BY compares for equality; an UNREF mode wins over both.
    fresh();
    from("qpart100");
    // The same route with REFERRED BY compares for equality.
    n = refers(col("code"), "qpord200", nullptr, {}, QPC_REFERRED_BY);
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_EQ(n->c.pred->oper, QP_EQ);
}

TEST_F(Builders, DictionaryRouteOfTwoStepsAddsTheTableBetween)
{
    from("qpreg400");
    // The route runs qpreg400.nr to qpcus300.region to qpord200.cust; each step gives one
    // predicate node, chained through next.
    QpExprNode *n = refers(col("nr"), "qpord200");
    ASSERT_NE(n, nullptr) << last_error();
    ASSERT_NE(n->next, nullptr);
    EXPECT_EQ(n->next->next, nullptr);
    EXPECT_EQ(n->c.pred->oper, QP_REF_CLEAR);        // qpcus300.region: mode 3
    EXPECT_EQ(n->next->c.pred->oper, QP_REF_CLRUNREF);  // qpord200.cust: mode 2
    QpcTable *between = nullptr;
    // The table added between the two ends has an alias starting with "qpcus300#"; the loop keeps
    // the last match.
    for (QpcTable *t = block->tables; t; t = t->next)
        if (std::strncmp(t->alias, "qpcus300#", 9) == 0)
            between = t;
    ASSERT_NE(between, nullptr);
    EXPECT_STREQ(between->ref_col->dd->name, "qpcus300.region");
    // The second step starts where the first ended.
    const QpOperand &from_side = n->next->c.pred->right;
    ASSERT_EQ(from_side.kind, QpcCombined);
    EXPECT_EQ(from_side.v.list->operand.v.col->table, between);
}

TEST_F(Builders, RoutesFromAFromTableAndAlongAPath)
{
    // A host value that is a key of qpcus300, followed to the orders.
    QpExprNode *n = refers(*qp_long_operand(9), "qpord200", "qpcus300");
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->c.pred->oper, QP_REF_CLRUNREF);
    EXPECT_EQ(n->c.pred->right.v.list->operand.kind, QpLong);
    fresh();
    from("qpreg400");
    // The path names qpord200.cust as the column to arrive at; the route still takes two steps.
    n = refers(col("nr"), "qpord200", nullptr, {"qpord200.cust"});
    ASSERT_NE(n, nullptr) << last_error();
    ASSERT_NE(n->next, nullptr);
    EXPECT_STREQ(qpc_find_alias(block, "qpord200")->ref_col->dd->name, "qpord200.cust");
    // An UNREF mode given overrides the dictionary's.
    fresh();
    from("qpart100");
    // Built by hand because the refers() helper has no way to set the UNREF mode.
    QpcRefDesc ref{};
    ref.direction = QPC_REFERS_TO;
    ref.operand = col("code");
    ref.target = "qpord200";
    ref.unref = QP_REF_SKIP;
    n = make_reference(block, &ref);
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_EQ(n->c.pred->oper, QP_REF_SKIP);
}

TEST_F(Builders, CompileTraceShowsRoutesAndSelectLists)
{
    from("qpreg400");
    select("label");
    // QP_DBG is set back to 0 after the capture, not to a saved value.
    QP_DBG = QP_DBG_COMPILE;
    testing::internal::CaptureStderr();
    complete_select1(block);
    select("nr", QPS_COLUMN | QP_AGGR_AVG);
    complete_select2(block);
    QpExprNode *n = refers(col("nr"), "qpord200");
    std::string dump = testing::internal::GetCapturedStderr();
    QP_DBG = 0;
    ASSERT_NE(n, nullptr) << last_error();
    // Each line is searched for anywhere in the dump, so the order of the lines is not checked.
    for (const char *line : {"Select after complete_select1(0):\n", "Select after complete_select1(1):\n",
                             "Found reference from qpreg400.nr to qpord200 in 2 step(s)\n",
                             "[0] qpcus300.region -> qpreg400.nr\n",
                             "[1] qpord200.cust -> qpcus300.nr\n", "Refcol for 'qpord200': 'qpord200.cust'\n",
                             "Select COUNT() added\n"})
        EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
}

TEST_F(Builders, DirectReferenceUsesTheNamedOrFirstIndexColumn)
{
    from("qpord200");
    QpcTable *a = from("qpart100", "a");
    // Without a column, the direct reference uses the table's first index column,
    // qpart100._index1; with "a.name" it uses name.
    QpExprNode *n = refers(*qp_long_operand(4), "a");
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_EQ(n->c.pred->oper, QP_REF_SETUNREF);
    EXPECT_STREQ(a->ref_col->dd->name, "qpart100._index1");
    fresh();
    from("qpord200");
    a = from("qpart100", "a");
    n = refers(*qp_string_operand("x"), "a.name");
    ASSERT_NE(n, nullptr) << last_error();
    EXPECT_STREQ(a->ref_col->dd->name, "qpart100.name");
}

// ---- GROUP BY, HAVING, ORDER BY ---------------------------------------------------------------

TEST_F(Builders, GroupHavingAndOrderAgreeWithTheSelectList)
{
    QpcTable *a = from("qpart100");
    select("name");
    select("qty", QPS_COLUMN | QP_AGGR_MAX);
    select("pair");
    // Grouping is flagged before complete_select1, which lets the aggregates be entered under it.
    block->flags |= QPB_GROUPING;
    ASSERT_EQ(complete_select1(block), 0) << last_error();
    QpcGroupBy *g = make_groupby(block, "name");
    ASSERT_NE(g, nullptr) << last_error();
    EXPECT_TRUE(g->sel->flags & QPS_GROUP_IDENT);
    // code is accepted as a group column because pair expands to code and name in the select list.
    ASSERT_NE(make_groupby(block, "code"), nullptr) << last_error();
    // Every plain column in the list, name and both parts of pair, is now a group identifier, so
    // the check passes.
    EXPECT_EQ(check_group_ident(block), 0) << last_error();

    QpOperand *h = having_function(block, QP_AGGR_MAX, "qty");
    ASSERT_NE(h, nullptr) << last_error();
    EXPECT_EQ(h->kind, QpcHaving);
    EXPECT_EQ(h->v.having->aggr, QP_AGGR_MAX);
    // COUNT in HAVING without a column falls back to the table's dummy column.
    QpOperand *c = having_function(block, QP_AGGR_COUNT, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->v.having->col, get_dummy_col_for_table(a));

    // "2" is a position in the select list: its second entry is MAX(qty), and the 1 makes the
    // ordering descending.
    QpcOrderBy *o = make_orderby(block, "2", 1);
    ASSERT_NE(o, nullptr) << last_error();
    EXPECT_EQ(o->sel->col->dd, ddcolumn("qpart100.qty"));
    EXPECT_EQ(o->desc, 1);
    // Ordering by a combined column gives one entry per part, code and then name.
    QpcOrderBy *by_pair = make_orderby(block, "pair", 0);
    ASSERT_NE(by_pair, nullptr) << last_error();
    ASSERT_NE(by_pair->next, nullptr);
    EXPECT_EQ(by_pair->sel->col->dd, ddcolumn("qpart100.code"));
    EXPECT_EQ(by_pair->next->sel->col->dd, ddcolumn("qpart100.name"));
    EXPECT_TRUE(errors().empty()) << last_error();
}

// ---- Lists, sub-expressions, literals -------------------------------------------------------

TEST_F(Builders, ConditionListsWrapOnlyWhenTheLevelChanges)
{
    // A predicate node with empty operands and operator 1, used only as a list element.
    auto leaf = [&] { return get_new_expr_node(QPN_PREDICATE, make_predicate(nullptr, nullptr, 1)); };
    QpExprNode *a = leaf();
    QpExprNode *b = leaf();
    // The second list goes in front: b is returned and b->next is a.
    QpExprNode *ab = merge_list(a, b, QPN_OR);
    EXPECT_EQ(ab, b);  // the second list goes in front
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->flags, 0x8 | QPN_OR);
    QpExprNode *c = leaf();
    // Merging at the AND level wraps the OR pair in one node whose list starts at b, and puts c in
    // front of it.
    QpExprNode *all = merge_list(ab, c, QPN_AND);
    EXPECT_EQ(all, c);
    ASSERT_NE(c->next, nullptr);
    EXPECT_EQ(c->next->flags, QPN_AND);  // the OR pair wrapped into one node
    EXPECT_EQ(c->next->c.list, b);
    // Every new node gets its own serial number.
    EXPECT_NE(a->serial, b->serial);
    EXPECT_EQ(make_AND_level(all)->c.list, all);
}

TEST_F(Builders, SubExpressionsTakeTheLeftTypeOrInvalid)
{
    from("qpart100");
    QpOperand qty = col("qty");
    QpOperand name = col("name");
    EXPECT_EQ(make_sub_expr(&qty, qp_long_operand(1), QP_ADD)->v.sub->type, QP_TYPE_NUMBER);
    EXPECT_EQ(make_sub_expr(&name, qp_string_operand("x"), QP_CONCAT)->v.sub->type,
              QP_TYPE_STRING);
    QpOperand unknown{};
    EXPECT_EQ(make_sub_expr(&unknown, &qty, QP_MUL)->v.sub->type, QP_TYPE_UNKNOWN);
    // QP_RNG does not compare its operand types; the result keeps the left operand's type.
    EXPECT_EQ(make_sub_expr(&name, &qty, QP_RNG)->v.sub->type, QP_TYPE_STRING);  // not checked
    EXPECT_TRUE(errors().empty()) << last_error();
    testing::internal::CaptureStderr();
    // An unknown operator is reported on stderr, not through the error handler, and makes the type
    // invalid.
    EXPECT_EQ(make_sub_expr(&qty, &qty, 149)->v.sub->type, QP_TYPE_INVALID);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Undefined operator 149 in make_sub_expr\n"),
              std::string::npos);
}

TEST_F(Builders, DictionaryTypesMapToOperandTypes)
{
    struct Case {
        int dd;
        int type;
        int kind;
    } cases[] = {
        {1, 3, QpLong},   {2, 3, QpLong},  {3, 3, QpLong},   {4, 3, QpDouble}, {5, 3, QpDouble},
        {6, 2, QpString}, {7, 3, QpLong},  {8, 3, QpLong},   {9, 3, QpLong},   {10, 3, QpLong},
        {11, 3, QpLong},  {12, 3, QpLong}, {13, 5, QpcCombCol}, {14, 2, QpString},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vdbtype_to_type(c.dd), c.type) << c.dd;
        EXPECT_EQ(vdbtype_to_qpctype(c.dd), c.kind) << c.dd;
    }
    // An unknown dictionary type prints a message on stderr and maps to 0.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vdbtype_to_qpctype(15), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Undefined type 15 in vdbtype_to_qpctype\n");
    EXPECT_EQ(vdbtype_to_type(0), QP_TYPE_INVALID);
    const char *names[] = {"??", "??", "[STRING]", "[NUMBER]", "[UNKNOWN]", "[COMBINED]", "??"};
    for (int t = 0; t <= 6; ++t)
        EXPECT_STREQ(type_description(t), names[t]) << t;
    from("qpart100");
    QpOperand price = col("price");
    EXPECT_EQ(get_qp_type(&price), QP_TYPE_NUMBER);
    EXPECT_EQ(get_qp_type_detail(&price), QpDouble);
    QpOperand set{};
    set.kind = QpSet;
    EXPECT_EQ(get_qp_type(&set), QP_TYPE_UNKNOWN);
    EXPECT_EQ(get_qp_type(nullptr), QP_TYPE_UNKNOWN);
    QpOperand pair = col("pair");
    EXPECT_EQ(get_qp_type(&pair), QP_TYPE_COMBINED);
}

TEST_F(Builders, HostVariablesAreOnePerName)
{
    // ":a" and "a" name the same variable: the leading colon is not part of the stored name.
    QpHostvar *a = add_hostvar(top, ":a");
    QpHostvar *b = add_hostvar(top, "b");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "a");
    EXPECT_EQ(a->type, QP_TYPE_UNKNOWN);
    // A second add of the same name returns the existing variable instead of creating another.
    EXPECT_EQ(add_hostvar(top, "a"), a);
    // New variables go in front of the list.
    EXPECT_EQ(top->hostvars, b);  // newest first
    EXPECT_EQ(b->next, a);
    QpOperand op{};
    op.kind = QpcHostvar;
    op.v.hostvar = a;
    EXPECT_EQ(get_qp_type(&op), QP_TYPE_UNKNOWN);
    // A host variable operand takes its type from the variable, so it changes when the variable's
    // type is set.
    a->type = QP_TYPE_STRING;
    EXPECT_EQ(get_qp_type(&op), QP_TYPE_STRING);
}

TEST_F(Builders, IntegerLiteralsOutside32BitsAreErrors)
{
    struct Case {
        const char *text;
        int negative;
        bool ok;
        int32_t value;
    } cases[] = {
        {"2147483647", 0, true, 2147483647},   {"2147483648", 1, true, INT32_MIN},
        {"2147483648", 0, false, 0},           {"4294967297", 0, false, 0},
        {"0", 1, true, 0},                     {"99999999999999999999", 0, false, 0},
    };
    for (const Case &c : cases) {
        errors().clear();
        // An operand comes back even when the literal is out of range, so the grammar can continue
        // after the report.
        QpOperand *op = qp_integer_literal(c.text, c.negative);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(errors().empty(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(op->v.l, c.value) << c.text;
        }
    }
    // The last error comes from the final case, the 20-digit literal.
    EXPECT_EQ(last_error(), "Integer literal 99999999999999999999 out of range");
    QpOperand *d = qp_float_literal("1e5", 1);
    // The negative flag negates the float literal as well: 1e5 becomes -100000.
    EXPECT_EQ(d->v.d->value, -100000.0);
    EXPECT_EQ(d->v.d->diga, -1);
}

TEST_F(Builders, OperandsAndOperatorsByClause)
{
    top->clause = QPC_CLAUSE_WHERE;
    QpOperand having{};
    having.kind = QpcHaving;
    EXPECT_EQ(operand_allowed(&having), 0);
    EXPECT_EQ(last_error(), "Operand QpcHaving not allowed in WHERE");
    EXPECT_EQ(operand_allowed(qp_long_operand(1)), 1);
    // A null operand and operator 0 are accepted in any clause.
    EXPECT_EQ(operand_allowed(nullptr), 1);
    EXPECT_EQ(operator_allowed(0), 1);
    EXPECT_EQ(operator_allowed(QP_EXISTS), 1);
    top->clause = QPC_CLAUSE_HAVING;
    QpOperand column{};
    column.kind = QpcCol;
    EXPECT_EQ(operand_allowed(&column), 0);
    EXPECT_EQ(last_error(), "Operand QpcCol not allowed in HAVING");
    EXPECT_EQ(operator_allowed(QP_EXISTS), 0);
    EXPECT_EQ(last_error(), "Operator EXISTS not allowed in WHERE");
    EXPECT_EQ(operator_allowed(QP_EQ), 1);
}

// ---- Every error text ----------------------------------------------------------------------------

TEST_F(Builders, EachErrorTextOfTheBuilders)
{
    // Each case pairs the first message expected with the builder calls that must produce it.
    struct Case {
        const char *expected;
        std::function<void(Builders &)> build;
    };
    const Case cases[] = {
        {"Unknown table 'qpzzz000'", [](Builders &t) { t.from("qpzzz000"); }},
        {"Table 'a' has no column 'zz'",
         [](Builders &t) {
             t.from("qpart100", "a");
             // Calls the lower-level lookup directly with a table-qualified name.
             _search_col(t.block, "a.zz", 0, 0);
         }},
        {"Column 'name' not uniquely defined ('qpord200.name' and 'qpart100.name')",
         [](Builders &t) {
             t.from("qpart100");
             t.from("qpord200");
             // The message names qpord200 first because it is the table added last.
             _search_col(t.block, "name", 0, 0);
         }},
        {"Unknown column 'zz'",
         [](Builders &t) {
             t.from("qpart100");
             t.select("zz");
             complete_select1(t.block);
         }},
        {"COUNT() requires argument or FROM clause",
         [](Builders &t) {
             // COUNT with no argument and no FROM table has no dummy column to count.
             t.select(nullptr, QPS_COLUMN | QP_AGGR_COUNT);
             complete_select1(t.block);
         }},
        {"Unknown table 'qpzzz000'",
         [](Builders &t) {
             t.from("qpart100");
             t.select("qpzzz000", QPS_COLUMN | QP_AGGR_COUNT);
             complete_select1(t.block);
         }},
        {"'qpart100.*' can not be bound to external variable",
         [](Builders &t) {
             t.from("qpart100");
             // A whole-table entry is bound to the host variable ":v".
             QpcSelect *s = make_select("qpart100", QPS_TABLE | QPS_USER);
             add_select(t.block, s, ":v");
             complete_select1(t.block);
         }},
        {"Can not apply aggregate function to combined column 'pair'",
         [](Builders &t) {
             t.from("qpart100");
             t.select("pair", QPS_COLUMN | QP_AGGR_MIN);
             complete_select1(t.block);
         }},
        {"Can not apply aggregate function to array column 'arr'",
         [](Builders &t) {
             t.from("qpart100");
             t.select("arr", QPS_COLUMN | QP_AGGR_MAX);
             complete_select1(t.block);
         }},
        {"Type incompatibility for AVG (type 2 expected [NUMBER])",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name", QPS_COLUMN | QP_AGGR_AVG);
             complete_select1(t.block);
         }},
        {"After expansion SELECT must contain at least one item",
         [](Builders &t) {
             t.from("qpart100");
             // An entry of only _compnr leaves the list without items after expansion.
             t.select("_compnr");
             complete_select1(t.block);
         }},
        {"Illegal operand (type 48) in set predicate",
         [](Builders &) {
             QpOperand sub{};
             sub.kind = QpcSubquery;
             // A subquery operand on the left cannot take constant elements.
             add_in_const_set(make_predicate(&sub, nullptr, QP_IN), QPC_TK_INTEGER, "1");
         }},
        {"Invalid enum set elt: 'qp.size.large'",
         [](Builders &t) {
             t.from("qpart100");
             add_in_const_set(t.compare("color", QP_IN, QpOperand{}), QPC_TK_IDENTIFIER,
                              "qp.size.large");
         }},
        {"Invalid set element: 'purple'",
         [](Builders &t) {
             t.from("qpart100");
             add_in_const_set(t.compare("color", QP_IN, QpOperand{}), QPC_TK_IDENTIFIER,
                              "purple");
         }},
        {"Type incompatibility for set (type 3 expected [STRING])",
         [](Builders &t) {
             t.from("qpart100");
             add_in_const_set(t.compare("code", QP_IN, QpOperand{}), QPC_TK_STRING, "a");
         }},
        {"Type incompatibility for set (type 2 expected [NUMBER])",
         [](Builders &t) {
             t.from("qpart100");
             add_in_const_set(t.compare("name", QP_IN, QpOperand{}), QPC_TK_INTEGER, "1");
         }},
        {"Subquery may return only one column for operator '>='",
         [](Builders &t) {
             QpcQuery *sub = get_new_c_query(t.top, t.block);
             // An empty subquery used with ">=" triggers the one-column message.
             subquery_result(sub, QP_GE);
         }},
        {"Invalid operator 11 for subquery",
         [](Builders &t) { subquery_result(get_new_c_query(t.top, t.block), QP_LIKE); }},
        {"Incompatible domains qp.size and qp.color (column qpart100.color)\n",
         [](Builders &t) {
             t.from("qpart100");
             // Comparing color with a value from the size domain mixes two domains; this message
             // ends with a newline.
             comparison_predicate(t.compare("color", QP_EQ, t.col("qp.size.small")));
         }},
        {"Illegal usage of companynr specification",
         [](Builders &t) {
             t.from("qpart100");
             t.from("qpord200");
             QpOperand right = t.col("qpord200._compnr");
             // Company-number columns of two different tables compared with each other.
             check_compnr_expr(t.compare("qpart100._compnr", QP_EQ, right));
         }},
        {"Illegal operator > for companynr specification",
         [](Builders &t) {
             t.from("qpart100");
             check_compnr_expr(t.compare("_compnr", QP_GT, *qp_long_operand(5)));
         }},
        {"Illegal operand 'combined' for companynr specification",
         [](Builders &t) {
             t.from("qpart100");
             check_compnr_expr(t.compare("_compnr", QP_EQ, t.col("pair")));
         }},
        {"Type incompatibility: [NUMBER] and [STRING]",
         [](Builders &t) {
             t.from("qpart100");
             comparison_predicate(t.compare("qty", QP_EQ, *qp_string_operand("x")));
         }},
        {"Type incompatibility: [STRING] and [NUMBER]",
         [](Builders &) { make_sub_expr(qp_string_operand("a"), qp_long_operand(1), QP_ADD); }},
        {"Type incompatibility for string operation (type 3 expected [STRING])",
         [](Builders &) { make_sub_expr(qp_long_operand(1), qp_long_operand(1), QP_CONCAT); }},
        {"Type incompatibility for numeric operation (type 2 expected [NUMBER])",
         [](Builders &) { make_sub_expr(qp_string_operand("a"), nullptr, QP_DIV); }},
        {"Unknown table 'qpord200'",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpord200.nr"); }},
        {"Table 'o' has no column 'zz'",
         [](Builders &t) {
             t.from("qpord200", "o");
             t.refers(*qp_long_operand(1), "o.zz");
         }},
        {"Table 'qpnix600' has no column 'qpnix600._index1'",
         [](Builders &t) {
             // The table has no first index column to fall back on.
             t.from("qpnix600", "n");
             t.refers(*qp_long_operand(1), "n");
         }},
        {"Multiple reference not allowed (table 'o')",
         [](Builders &t) {
             t.from("qpord200", "o");
             t.refers(*qp_long_operand(1), "o.nr");
             // A second reference to a table that already has one is refused.
             t.refers(*qp_long_operand(1), "o.art");
         }},
        {"REFERENCE allowed for index only",
         [](Builders &t) {
             t.from("qpord200", "o");
             // amount is not an index column of qpord200.
             t.refers(*qp_long_operand(1), "o.amount");
         }},
        {"Type incompatibility in REFERENCE",
         [](Builders &t) {
             t.from("qpord200", "o");
             t.refers(*qp_string_operand("x"), "o.nr");
         }},
        {"Unknown column 'qpcus300.zz'",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpord200", "qpcus300.zz"); }},
        {"Unknown table 'qpzzz000'",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpord200", "qpzzz000"); }},
        {"Unknown column 'qpord200.zz' in PATH option",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpord200", "qpcus300", {"qpord200.zz"}); }},
        {"Column required for PATH option",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpord200", "qpcus300", {"qpord200.cust"}); }},
        {"Unknown reference from 'qpord200' to 'qpreg400'",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpreg400", "qpord200"); }},
        {"Unknown refmode 0 for reference from 'qpnok500.art' to 'qpart100.code'",
         [](Builders &t) { t.refers(*qp_long_operand(1), "qpnok500", "qpart100"); }},
        {"Illegal GROUP BY argument: 1",
         [](Builders &t) { make_groupby(t.block, "1"); }},
        {"Unknown column 'zz'",
         [](Builders &t) {
             t.from("qpart100");
             make_groupby(t.block, "zz");
         }},
        {"Illegal GROUP BY argument: qty",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name");
             complete_select1(t.block);
             // qty is not in the select list, so it cannot be a group column.
             make_groupby(t.block, "qty");
         }},
        {"Duplicate entry 'name' in GROUP BY",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name");
             complete_select1(t.block);
             make_groupby(t.block, "name");
             // Grouping twice by the same column is reported on the second call.
             make_groupby(t.block, "name");
         }},
        {"FOR UPDATE not allowed in GROUP BY query.",
         [](Builders &t) {
             // Both flags are set by hand, with no table at all.
             t.block->flags |= QPB_GROUPING | QPB_FOR_UPDATE;
             check_group_ident(t.block);
         }},
        {"FOR UPDATE (table u) not allowed in GROUP BY query.",
         [](Builders &t) {
             t.from("qpart100", "u", QPC_TBL_UPDATE);
             t.block->flags |= QPB_GROUPING;
             check_group_ident(t.block);
         }},
        {"Column 'name' is not used as group identifier",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name");
             t.select("qty", QPS_COLUMN | QP_AGGR_SUM);
             t.block->flags |= QPB_GROUPING;
             complete_select1(t.block);
             // name is a plain column next to an aggregate but is not grouped.
             check_group_ident(t.block);
         }},
        {"SELECT qpart100.* prohibited in GROUP BY query",
         [](Builders &t) {
             t.from("qpart100");
             t.select("qpart100", QPS_TABLE);
             t.block->flags |= QPB_GROUPING;
             check_group_ident(t.block);
         }},
        {"SELECT * prohibited in GROUP BY query",
         [](Builders &t) {
             t.select(nullptr, QPS_ALL_TABLES);
             t.block->flags |= QPB_GROUPING;
             check_group_ident(t.block);
         }},
        {"Illegal column for HAVING: 'qty'",
         [](Builders &t) {
             t.from("qpart100");
             t.select("qty");
             complete_select1(t.block);
             having_function(t.block, QP_AGGR_SUM, "qty");
         }},
        {"Unknown column 'zz'",
         [](Builders &t) {
             t.from("qpart100");
             having_function(t.block, QP_AGGR_SUM, "zz");
         }},
        {"Illegal ORDER BY argument: 0\n",
         [](Builders &t) { make_orderby(t.block, "0", 0); }},
        {"Illegal ORDER BY <nr> argument: 3",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name");
             t.select("qty");
             complete_select1(t.block);
             // Position 3 is past the two entries of the select list.
             make_orderby(t.block, "3", 0);
         }},
        {"Illegal ORDER BY argument: price",
         [](Builders &t) {
             t.from("qpart100");
             t.select("name");
             complete_select1(t.block);
             make_orderby(t.block, "price", 0);
         }},
        {"Illegal type of ORDER BY argument: 1",
         [](Builders &t) {
             t.from("qpart100");
             t.select("qpart100", QPS_TABLE);
             complete_select1(t.block);
             // Position 1 names a whole-table entry, which cannot be ordered.
             make_orderby(t.block, "1", 0);
         }},
        {"Unknown column 'zz'",
         [](Builders &t) {
             t.from("qpart100");
             make_orderby(t.block, "zz", 0);
         }},
        {"Integer literal 4294967297 out of range",
         [](Builders &) { qp_integer_literal("4294967297", 0); }},
    };
    for (const Case &c : cases) {
        // Each case starts from a fresh fixture, so no state carries over from the previous case.
        fresh();
        c.build(*this);
        ASSERT_FALSE(errors().empty()) << c.expected;
        EXPECT_EQ(errors().front(), c.expected);
        // The builders' own error counter must match the number of messages the fixture collected.
        EXPECT_EQ(size_t(qpc_errors), errors().size()) << c.expected;
    }
}

} // namespace
