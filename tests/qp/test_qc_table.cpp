// Tests of table and column resolution: table entries by alias and from the
// dictionary, qualified, unqualified, ambiguous and outer column names, the
// extra columns `_compnr`, `_dlock` and `_indexN`, combined columns split
// into their components, enumeration keywords, HAVING columns, combined
// values that form a key, and the query's pools.
#include "qp_fixture.h"

#include "al_alloc.h"
#include "dd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qptest::errors;
using qptest::QueryCase;

// Element names of a combined operand; elements that are not columns, such as a key search, show
// as "kind" and their number so they still count.
std::vector<std::string> list_columns(const QpOperand &op)
{
    std::vector<std::string> names;
    for (QpOperandList *e = op.v.list; e; e = e->next)
        names.push_back(e->operand.kind == QpcCol ? e->operand.v.col->dd->name
                                                  : "kind " + std::to_string(e->operand.kind));
    return names;
}

class Resolution : public QueryCase {};

TEST_F(Resolution, TablesAreFoundByAliasOrAddedFromTheDictionary)
{
    QpcTable *a = from("qpart100", "a");
    QpcTable *o = from("qpord200");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(o, nullptr);
    // New entries go to the head of the block's list, and a table added without an alias is named
    // by its dictionary name.
    EXPECT_EQ(block->tables, o);  // newest first
    EXPECT_EQ(o->next, a);
    EXPECT_STREQ(o->alias, "qpord200");
    EXPECT_EQ(a->dd, ddtable("qpart100"));
    // The alias is looked up first; the same dictionary table under
    // another alias is a second entry.
    EXPECT_EQ(qpc_table(block, "qpart100", "a", QPC_TBL_ALIAS | QPC_TBL_ADD, nullptr), a);
    QpcTable *b = qpc_table(block, "qpart100", "b", QPC_TBL_ALIAS | QPC_TBL_ADD, nullptr);
    EXPECT_NE(b, a);
    // Without flag 2 nothing is added; without flag 4 nothing is said.
    EXPECT_EQ(qpc_table(block, "qpreg400", "r", QPC_TBL_ALIAS, nullptr), nullptr);
    EXPECT_EQ(qpc_table(block, "qpxxx999", "x", QPC_TBL_ADD, nullptr), nullptr);
    EXPECT_TRUE(errors().empty());
    // Only with the error flag does an unknown table record a message and raise qpc_errors.
    EXPECT_EQ(qpc_table(block, "qpxxx999", "x", QPC_TBL_ADD | QPC_TBL_ERROR, nullptr), nullptr);
    EXPECT_EQ(last_error(), "Unknown table 'qpxxx999'");
    EXPECT_EQ(qpc_errors, 1);
}

TEST_F(Resolution, ForUpdateComesFromTheFlagOrTheBlock)
{
    QpcTable *a = from("qpart100");
    EXPECT_FALSE(a->flags & QPT_FOR_UPDATE);
    // A later lookup with the update flag marks the entry already found, so a table read first and
    // named later for update is read for update.
    from("qpart100", nullptr, QPC_TBL_UPDATE);  // found by alias, now read for update
    EXPECT_TRUE(a->flags & QPT_FOR_UPDATE);
    // With the block flagged for update, every table added afterwards is for update without the
    // flag.
    block->flags |= QPB_FOR_UPDATE;
    EXPECT_TRUE(from("qpord200")->flags & QPT_FOR_UPDATE);
}

TEST_F(Resolution, QualifiedUnqualifiedAndExtraColumns)
{
    QpcTable *a = from("qpart100", "a");
    QpcTable *o = from("qpord200");
    struct Case {
        const char *name;
        QpcTable *table;
        const char *dd;
    } cases[] = {
        {"a.code", a, "qpart100.code"},       {"price", a, "qpart100.price"},
        {"amount", o, "qpord200.amount"},     {"qpord200.name", o, "qpord200.name"},
        {"a._compnr", a, "qpart100._compnr"}, {"a._dlock", a, "qpart100._dlock"},
        {"a._index2", a, "qpart100._index2"}, {"qpord200._index1", o, "qpord200._index1"},
        {"a.pair", a, "qpart100.pair"},
    };
    for (const Case &c : cases) {
        QpcColumn *col = _search_col(block, c.name, 0, 0);
        ASSERT_NE(col, nullptr) << c.name;
        EXPECT_EQ(col->table, c.table) << c.name;
        EXPECT_STREQ(col->dd->name, c.dd);
        // The same column reference every time.
        EXPECT_EQ(_search_col(block, c.name, 0, 0), col) << c.name;
    }
    EXPECT_TRUE(errors().empty()) << last_error();
    // A combined column records its count of components; pair has two.
    EXPECT_EQ(_search_col(block, "a.pair", 0, 0)->ncomp, 2);
    // A column of a table that has an alias is not found by its dictionary name.
    EXPECT_EQ(_search_col(block, "qpart100.code", 0, 0), nullptr);
    EXPECT_TRUE(errors().empty());
}

TEST_F(Resolution, NameErrorsAndAddingFromTheDictionary)
{
    from("qpart100");
    from("qpord200");
    // Ambiguity is reported even without add, naming both tables' columns.
    EXPECT_EQ(_search_col(block, "name", 0, 0), nullptr);
    EXPECT_EQ(last_error(),
              "Column 'name' not uniquely defined ('qpord200.name' and 'qpart100.name')");
    EXPECT_EQ(_search_col(block, "qpart100.nosuch", 0, 1), nullptr);
    EXPECT_EQ(last_error(), "Table 'qpart100' has no column 'nosuch'");
    errors().clear();
    // The third argument searches enclosing blocks and the fourth both reports unknown names and
    // adds tables; here, without the fourth, a plain miss records nothing.
    EXPECT_EQ(_search_col(block, "nosuch", 1, 0), nullptr);  // silent without add
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(_search_col(block, "nosuch", 0, 1), nullptr);
    EXPECT_EQ(last_error(), "Unknown column 'nosuch'");
    // A qualifier that names no known table reports the whole name as an unknown column.
    EXPECT_EQ(_search_col(block, "qpxxx999.c", 0, 1), nullptr);
    EXPECT_EQ(last_error(), "Unknown column 'qpxxx999.c'");
    // With add, a dictionary table named in front of the point joins the block.
    QpcColumn *label = _search_col(block, "qpreg400.label", 0, 1);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(block->tables, label->table);
    EXPECT_STREQ(label->table->alias, "qpreg400");
}

TEST_F(Resolution, OuterNamesMarkACorrelatedSubquery)
{
    from("qpart100");
    // The new block is linked after the enclosing one, which is where outer names are searched.
    QpcQuery *sub = get_new_c_query(top, block);
    ASSERT_EQ(block->next, sub);
    qpc_table(sub, "qpord200", "o", QPC_TBL_ALIAS | QPC_TBL_ADD, nullptr);
    QpcColumn *own = _search_col(sub, "amount", 1, 0);
    ASSERT_NE(own, nullptr);
    // A column of the subquery's own table marks it as using own columns only.
    EXPECT_EQ(sub->flags & (QPB_OWN_COLUMN | QPB_OUTER_COLUMN), QPB_OWN_COLUMN);
    QpcColumn *outer = _search_col(sub, "price", 1, 0);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->table->query, block);
    // Resolving a name in the enclosing block clears the own mark and sets the outer mark.
    EXPECT_EQ(sub->flags & (QPB_OWN_COLUMN | QPB_OUTER_COLUMN), QPB_OUTER_COLUMN);
    // Once correlated, the subquery stays so.
    ASSERT_NE(_search_col(sub, "amount", 1, 0), nullptr);
    EXPECT_EQ(sub->flags & QPB_OUTER_COLUMN, QPB_OUTER_COLUMN);
    // Without outer the enclosing block is not searched.
    EXPECT_EQ(_search_col(sub, "weight", 0, 0), nullptr);
    // The qualifier of an outer alias reaches it too.
    EXPECT_NE(_search_col(sub, "qpart100.qty", 1, 0), nullptr);
}

TEST_F(Resolution, ExpressionNamesBecomeOperands)
{
    from("qpart100");
    // search_col fills an operand instead of returning a column, so one name can become a column,
    // a combined column, an enumeration value or a HAVING column.
    QpOperand op{};
    ASSERT_EQ(search_col(block, &op, "price"), 0);
    EXPECT_EQ(op.kind, QpcCol);
    EXPECT_STREQ(op.v.col->dd->name, "qpart100.price");

    ASSERT_EQ(search_col(block, &op, "pair"), 0);
    ASSERT_EQ(op.kind, QpcCombCol);
    // The combined column comes first, followed by its components in order.
    EXPECT_EQ(list_columns(op),
              (std::vector<std::string>{"qpart100.pair", "qpart100.code", "qpart100.name"}));

    ASSERT_EQ(search_col(block, &op, "qp.color.blue"), 0);
    ASSERT_EQ(op.kind, QpEnum);
    EXPECT_EQ(op.v.enm->value, 5);
    // The enumeration value carries the domain of the column it belongs to, so it can be compared
    // with that column.
    EXPECT_EQ(op.v.enm->domain, ddcolumn("qpart100.color")->domain);

    // In a HAVING clause a plain column becomes a group column without aggregate, added at the
    // head of its table's group columns.
    top->clause = QPC_CLAUSE_HAVING;
    ASSERT_EQ(search_col(block, &op, "qty"), 0);
    ASSERT_EQ(op.kind, QpcHaving);
    EXPECT_EQ(op.v.having->aggr, 0);
    EXPECT_STREQ(op.v.having->col->dd->name, "qpart100.qty");
    EXPECT_EQ(block->tables->grp_columns, op.v.having);

    EXPECT_TRUE(errors().empty()) << last_error();
    EXPECT_EQ(search_col(block, &op, "qp.color.purple"), -1);
    EXPECT_EQ(last_error(), "Unknown column 'qp.color.purple'");
    // A name that is neither a column nor a known enumeration value fails with -1 and records
    // exactly one error.
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(Resolution, GroupColumnsAreUniquePerColumnAndAggregate)
{
    QpcTable *a = from("qpart100");
    QpcColumn *qty = _search_col(block, "qty", 0, 0);
    // Group columns are kept per pair of column and aggregate: asking again returns the same
    // entry, while another aggregate of the same column gets its own.
    QpcGrpColumn *g0 = qpc_grp_column(a, qty, 0);
    QpcGrpColumn *g4 = qpc_grp_column(a, qty, QP_AGGR_MAX);
    EXPECT_NE(g0, g4);
    EXPECT_EQ(qpc_grp_column(a, qty, 0), g0);
    EXPECT_EQ(qpc_grp_column(a, qty, QP_AGGR_MAX), g4);
    // The dummy column is made once per table and kept out of the table's column list.
    QpcColumn *dummy = get_dummy_col_for_table(a);
    EXPECT_EQ(get_dummy_col_for_table(a), dummy);
    for (QpcColumn *c = a->columns; c; c = c->next)
        EXPECT_NE(c, dummy);  // never asked of a driver
}

TEST_F(Resolution, CombinedValueOfAWholeKeyBecomesAKeySearch)
{
    from("qpart100");
    // Builds a combined operand from the given names in order, with elements allocated from the
    // query's pool, and lets make_combined decide whether it forms a key.
    auto combined = [&](std::initializer_list<const char *> names) {
        QpOperand *op = qp_new_operand(QpcCombined);
        QpOperandList **tail = &op->v.list;
        for (const char *n : names) {
            auto *e = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
            EXPECT_EQ(search_col(block, &e->operand, n), 0) << n;
            *tail = e;
            tail = &e->next;
        }
        return make_combined(op);
    };
    // qty and flag in key order match key 3, so the result gets a search element in front; with
    // the two columns that gives three elements.
    QpOperand *key = combined({"qty", "flag"});
    ASSERT_EQ(key->kind, QpcCombCol);
    ASSERT_EQ(key->v.list->operand.kind, QP_SEARCH);
    const QpKeySearch *search = key->v.list->operand.v.key;
    EXPECT_EQ(search->key, 3);
    EXPECT_EQ(search->length, 3);  // short and byte
    EXPECT_EQ(list_columns(*key).size(), 3u);

    // The same columns in another order, or only the first of them, stay a plain combined value.
    EXPECT_EQ(combined({"flag", "qty"})->kind, QpcCombined);  // not in the key's order
    EXPECT_EQ(combined({"qty"})->kind, QpcCombined);          // part of a key only
    QpOperand *mixed = combined({"code"});
    EXPECT_EQ(mixed->kind, QpcCombCol);  // a one-column key
    EXPECT_EQ(mixed->v.list->operand.v.key->key, 1);
}

// Kept in a function-local static so that a callback without captures can record into it.
std::vector<std::pair<std::string, int>> &used()
{
    static std::vector<std::pair<std::string, int>> names;
    return names;
}

TEST_F(Resolution, CheckParsesHearOfEveryNameAndTracesShowAddedTables)
{
    used().clear();
    // The unary plus turns the captureless lambda into a function pointer; the previous callback
    // is returned so it can be put back afterwards.
    SqlFunc previous = sql_init_func(SQL_WHERE_USED, sql_func(+[](const char *name, int kind) {
        used().push_back({name, kind});
    }));
    // Names are reported only during a check parse; the compile trace level prints each table
    // added.
    qpc_check_mode = SQL_CHECK_WHERE_USED;
    QP_DBG = QP_DBG_COMPILE;
    testing::internal::CaptureStderr();
    from("qpart100", "a");
    _search_col(block, "a.code", 0, 0);
    // Looking the same column up twice reports it twice, as the expected list shows.
    _search_col(block, "a.code", 0, 0);
    std::string dump = testing::internal::GetCapturedStderr();
    QP_DBG = 0;
    qpc_check_mode = 0;
    from("qpord200");  // outside a check parse: not reported
    // The previous callback is restored before any expectation, so later tests see the old hook.
    sql_init_func(SQL_WHERE_USED, previous);
    EXPECT_EQ(used(), (std::vector<std::pair<std::string, int>>{
                          {"qpart100", 2}, {"qpart100.code", 3}, {"qpart100.code", 3}}));
    EXPECT_NE(dump.find("Table added: 'a' (DD 'qpart100')\n"), std::string::npos) << dump;
}

TEST_F(Resolution, PoolsGoWithTheQuery)
{
    long id = top->mal_id;
    long exec_id = top->exec_mal_id;
    MalGroupInfo info{};
    ASSERT_EQ(mal_mem_info(id, &info), 0);
    from("qpart100");
    // Two thousand strings exceed one chunk, so the pool must grow past 16K to pass.
    for (int i = 0; i < 2000; ++i)
        ASSERT_NE(qp_string_operand("a text long enough to need more than one chunk"), nullptr);
    ASSERT_EQ(mal_mem_info(id, &info), 0);
    EXPECT_GT(info.area, 1024 * 16);
    // Freeing the top releases both its pools: afterwards neither id is known to mal_mem_info.
    qpc_free_top(top);
    EXPECT_EQ(mal_mem_info(id, &info), -1);
    EXPECT_EQ(mal_mem_info(exec_id, &info), -1);
    // A fresh top is set as both the fixture's top and Qpc_top, so TearDown has a query to free.
    top = qpc_new_top(nullptr, 0);  // for TearDown
    Qpc_top = top;
}

} // namespace
