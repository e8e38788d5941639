// Permissions of the client over a hand-made table info: the order of the
// entries, the marking of condition identifiers, conditions over columns
// whose names are words of the expression language, the decision of row
// and table actions, and evaluation inside another evaluation.
#include "dd_records.h"

#include "../common/stderr_capture.h"

#include "al_log.h"
#include "dbc.h"
#include "dbc_perm.h"
#include "vdb_errno.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using ddrec::Domain;
using ddrec::Records;

namespace {

// A cursor part over the records' table, as much of it as the permission
// checks read.
struct Part {
    DbcTableInfo info{};
    DbcTableInSession tis{};
    DbcSharedInfo shared{};
    DbcCursorPart part{};

    explicit Part(DdTable *table)
    {
        info.table = table;
        tis.info = &info;
        part.tis = &tis;
        part.shared = &shared;
    }
    ~Part() { vdb_free_permissions(&info); }

    void define(int level, int mode, DdColumn *column, const char *condition)
    {
        ASSERT_EQ(define_vdb_permission(reinterpret_cast<VdbPermEntry **>(&info.permissions), level, mode, column,
                                        condition),
                  0);
        info.flags |= DBC_TINFO_PERMISSIONS;
    }
};

struct Table {
    Records r{"ptprm001"};
    DdColumn *amount = r.add("amount", {DDT_LONG, 4});
    DdColumn *date = r.add("date", {DDT_SHORT, 2});   // a word of the language
    DdColumn *name = r.add("Name", {DDT_STRING, 6});
    DdColumn *price = r.add("price", {DDT_DOUBLE, 8});
    DdTable *table = r.table();
    std::vector<unsigned char> row = std::vector<unsigned char>(size_t(r.row_length()), 0);
};

TEST(Permissions, ConditionIdentifiersAreMarkedAndNothingElse)
{
    const struct {
        const char *text;
        const char *marked;
    } cases[] = {
        {"amount > 10 and Name = \"x y\"", "amount$_ > 10 and Name$_ = \"x y\""},
        {"date = 3 OR len", "date$_ = 3 OR len$_"},
        {"1e5 + a.b$c - 2.5E-3", "1e5 + a.b$c$_ - 2.5E-3"},
        {"x1=\"say \x9b\x80\x88\x96\"", "x1$_=\"say \x9b\x80\x88\x96\""},
        {"_p<.5", "_p$_<.5"},
        // Latin-1 and multibyte letters belong to the word, as the language reads it.
        {"pr\xe9is=1", "pr\xe9is$_=1"},
        {"a\x9b\x80\x88\x96" "b=1", "a\x9b\x80\x88\x96" "b$_=1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vdb_condition_text(c.text), c.marked) << c.text;
}

TEST(Permissions, EntriesKeepTheirCheckingOrder)
{
    Table t;
    Part p(t.table);
    p.define(2, 20, nullptr, "");
    p.define(1, 20, nullptr, "");
    p.define(1, 5, nullptr, "");
    p.define(1, 20, nullptr, "amount > 1");
    p.define(1, 8, nullptr, "amount > 2");
    p.define(0, 9, t.name, "amount > 3");
    p.define(1, 20, nullptr, "amount > 4");
    p.define(1, 5, t.amount, "");
    std::string dump = stderrcap::stderr_during([&] { dump_vdb_permission(&p.info); });
    EXPECT_EQ(dump, "Permissions for table: ptprm001\n"
                    "\tMode 9 Level 0 Col ptprm001.Name Condition 'amount > 3'\n"
                    "\tMode 8 Level 1 Col NIL Condition 'amount > 2'\n"
                    "\tMode 20 Level 1 Col NIL Condition 'amount > 1'\n"
                    "\tMode 20 Level 1 Col NIL Condition 'amount > 4'\n"
                    "\tMode 5 Level 1 Col ptprm001.amount Condition 'NIL'\n"
                    "\tMode 5 Level 1 Col NIL Condition 'NIL'\n"
                    "\tMode 20 Level 1 Col NIL Condition 'NIL'\n"
                    "\tMode 20 Level 2 Col NIL Condition 'NIL'\n");
    EXPECT_EQ(srch_permission(), 30);
}

TEST(Permissions, ConditionsReadTheRowsColumns)
{
    Table t;
    Part p(t.table);
    // Every word but "and" and "or" names a column, "date" included.
    p.define(0, 1, nullptr, "date = 7 and Name = \"ab\" and price > 2.5 and amount >= 10 and amount <= 20");
    p.define(0, 2, t.amount, "$$ = 15");
    const auto *whole = static_cast<const VdbPermEntry *>(p.info.permissions);
    const VdbPermEntry *column = whole->next;
    ASSERT_NE(column, nullptr);
    ddrec::put_int(t.row, t.date, 7);
    ddrec::put_str(t.row, t.name, "ab");
    ddrec::put_real(t.row, t.price, 3.0);
    ddrec::put_int(t.row, t.amount, 15);
    EXPECT_NE(row_matches_condition(&p.part, whole, t.row.data()), 0);
    EXPECT_NE(row_matches_condition(&p.part, column, t.row.data()), 0);
    ddrec::put_int(t.row, t.amount, 21);
    EXPECT_EQ(row_matches_condition(&p.part, whole, t.row.data()), 0);
    EXPECT_EQ(row_matches_condition(&p.part, column, t.row.data()), 0);

    Part q(t.table);
    q.define(0, 1, nullptr, "missing = 1");
    std::string err;
    log_set_progname("test_c_perm", LOG_STDERR);
    err = stderrcap::stderr_during(
        [&] { row_matches_condition(&q.part, static_cast<VdbPermEntry *>(q.info.permissions), t.row.data()); });
    EXPECT_NE(err.find("Unknown id missing (table ptprm001)"), std::string::npos) << err;
}

TEST(Permissions, RowAndTableActionsAreDecidedByTheFirstApplyingEntry)
{
    Table t;
    Part none(t.table);
    EXPECT_EQ(vdb_action_allowed(&none.part, 'e', t.row.data()), 1);
    EXPECT_EQ(vdb_action_allowed(&none.part, TA_CLEAR_TABLE, nullptr), 1);

    Part seven(t.table);
    seven.define(0, 7, nullptr, "");
    EXPECT_EQ(vdb_action_allowed(&seven.part, 'g', t.row.data()), 0);
    vdb_errno = 0;
    EXPECT_EQ(vdb_action_allowed(&seven.part, 'e', t.row.data()), -1);
    EXPECT_EQ(vdb_errno, E_VDB_NO_PERMISSION);
    EXPECT_EQ(vdb_action_allowed(&seven.part, 'f', t.row.data()), -1);
    EXPECT_EQ(vdb_action_allowed(&seven.part, TA_DROP_TABLE, nullptr), -1);

    // Rows with an amount above 100 may only be read; the rest everything.
    Part cond(t.table);
    cond.define(0, 1, nullptr, "amount > 100");
    cond.define(0, 16, nullptr, "");
    ddrec::put_int(t.row, t.amount, 50);
    EXPECT_EQ(vdb_action_allowed(&cond.part, 'f', t.row.data()), 0);
    ddrec::put_int(t.row, t.amount, 500);
    EXPECT_EQ(vdb_action_allowed(&cond.part, 'g', t.row.data()), -1);
    // A table action meets the conditional entry: some rows are protected.
    EXPECT_EQ(vdb_action_allowed(&cond.part, TA_CLEAR_TABLE, nullptr), -1);

    // Column entries never decide actions; without a whole-table entry that
    // applies, the action is allowed.
    Part column(t.table);
    column.define(0, 0, t.amount, "");
    column.define(0, 0, nullptr, "amount = 1");
    EXPECT_EQ(vdb_action_allowed(&column.part, 'e', t.row.data()), 0);
    EXPECT_EQ(vdb_action_allowed(&column.part, TA_LOCK_TABLE, nullptr), -1);
}

// An identifier resolver of an outer evaluation that checks a permission
// while it answers.
Part *nested_part = nullptr;
const unsigned char *nested_row = nullptr;
int nested_answer = -1;

void outer_getid(YyValue *result, const YyValue *)
{
    nested_answer = row_matches_condition(&nested_part->part,
                                          static_cast<const VdbPermEntry *>(nested_part->info.permissions), nested_row);
    result->kind = YY_KIND_LONG;
    result->l = 40;
}

TEST(Permissions, AConditionInsideAnotherEvaluationLeavesItsResolverInPlace)
{
    Table t;
    Part p(t.table);
    p.define(0, 1, nullptr, "amount = 9");
    ddrec::put_int(t.row, t.amount, 9);
    nested_part = &p;
    nested_row = t.row.data();
    YyGetId before = yy_swap_getid(outer_getid);
    YyHandle outer = yy_expr_compile("x + 2 + y", yy_alloc_express);
    EXPECT_EQ(yy_l_express(outer, 0), 82);
    EXPECT_EQ(nested_answer, 1);
    yy_free_express(outer);
    EXPECT_EQ(yy_swap_getid(before), outer_getid);
}

} // namespace
