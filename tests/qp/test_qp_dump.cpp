// Tests of the query dump: a compiled query shown block by block with its
// select list, tables, condition lists and host variables, result data sets
// with their columns, groups and rows, and fetched values, in the line
// formats that traces are compared by.
#include "qp_fixture.h"

#include "rds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using qptest::errors;

// Checks the dump routines by capturing what they write to stderr and comparing it with expected
// text. Values that differ from run to run, such as ids, flags, addresses and node serials, are
// formatted in from the live structures. QueryDump parses real queries, clears the error list and
// Qpc_top before each test and closes all queries afterwards. RdsDump and ValueDump build data
// sets and raw values directly. captured redirects stderr around one call only, and format fills
// one or two longs into a printf pattern.
template <typename F>
std::string captured(F what)
{
    testing::internal::CaptureStderr();
    what();
    return testing::internal::GetCapturedStderr();
}

std::string format(const char *fmt, long a, long b = 0)
{
    // snprintf cuts longer text at 199 characters. Both values are always passed as long, so each
    // conversion in a pattern must be a long one (%ld, %lo, %lx). The second value is ignored by
    // patterns that have only one conversion.
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

class QueryDump : public qptest::QueryCase {
protected:
    void SetUp() override
    {
        errors().clear();
        // No top from an earlier test stays current while sql_parse runs.
        Qpc_top = nullptr;
    }
    void TearDown() override
    {
        // Closes every query the test parsed, so none carries over into the next test.
        sql_close_all();
        Qpc_top = nullptr;
    }
};

TEST_F(QueryDump, BlockConditionsAndHostVariables)
{
    QueryTop *q = sql_parse("SELECT code, name :v FROM qpart100 a "
                            "WHERE code = 1 AND (name = :n OR qty > 2.5) ORDER BY name DESC",
                            nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    // The value is bound before dumping so the host-variable section shows 'abc'.
    ASSERT_EQ(sql_wh_bind(q, "n", SQL_TYPE_STRING, 3, "abc"), 0);
    ASSERT_NE(q->query->where, nullptr);
    // Node serials are handed out process-wide; the dump shows them as they are.
    const QpExprNode *w = q->query->where;
    const QpExprNode *inner = w->c.list;
    ASSERT_NE(inner, nullptr);
    ASSERT_NE(inner->next, nullptr);
    ASSERT_NE(w->next, nullptr);
    // The block address prints as its low 32 bits in hex. The where list prints newest first: the
    // OR level, and then code = 1. Inside the level, qty > 2.5 comes before name = :n. Flags print
    // in octal. A missing next and an unset next_eval print as -1.
    const std::string want =
        format("Dump of Query - Id : %ld - Flag 0%lo\n", q->mal_id, q->query->flags) +
        format("Select list of %lx:\n", long(unsigned(reinterpret_cast<uintptr_t>(q->query)))) +
        "   Name code [type 3 size 4] Col a.code \n"
        "   Name name Extern v [type 6 size 10] Col a.name \n"
        "Table list\n"
        "   a (dd: qpart100) flag 1 cost 0\n"
        "      Columns\n"
        "         a.code\n"
        "         a.name\n"
        "         a.qty\n"
        "Where Expression\n" +
        format("   [%ld] flag 01 cost 0 next_eval -1 next %ld\n", w->serial, w->next->serial) +
        format("      [%ld] flag 012 cost 0 next_eval -1 next %ld\n", inner->serial, inner->next->serial) +
        "         Operand1: a.qty\n"
        "         Operator: >\n"
        "         Operand2: '2.500000' (diga -1 rnd -1)\n"
        "          --\n"
        "      OR (012)\n" +
        format("      [%ld] flag 012 cost 0 next_eval -1 next -1\n", inner->next->serial) +
        "         Operand1: a.name\n"
        "         Operator: =\n"
        "         Operand2: :n\n"
        "          --\n"
        "   AND (01)\n" +
        format("   [%ld] flag 011 cost 0 next_eval -1 next -1\n", w->next->serial) +
        "      Operand1: a.code\n"
        "      Operator: =\n"
        "      Operand2: '1'\n"
        "       --\n"
        "Having Expression\n"
        "   (NIL)\n"
        "Order By\n"
        "   DESC Name name Extern v [type 6 size 10] Col a.name \n"
        "Group By\n"
        "\n"
        "Host variables:\n"
        "   Host var: 'n' = 'abc'\n";
    EXPECT_EQ(captured([&] { qpc_dump_sql(q, 0); }), want);
    // final_dump prints the same text after its own heading line.
    EXPECT_EQ(captured([&] { final_dump(q); }), "Final dump:\n" + want);
}

TEST_F(QueryDump, SelectEntriesOfEveryKind)
{
    QueryTop *q = sql_parse("SELECT COUNT(*), qty FROM qpart100 GROUP BY qty", nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    // Depth 1 indents every line by three more spaces. COUNT(*) is listed against the table's
    // _count column.
    std::string out = captured([&] { qpc_dump_select(q->query, 1); });
    EXPECT_EQ(out, format("   Select list of %lx:\n", long(unsigned(reinterpret_cast<uintptr_t>(q->query)))) +
                       "      COUNT() [type 3 size 4] Col qpart100._count \n"
                       "      Name qty [type 2 size 2] Col qpart100.qty \n");
    out = captured([&] { qpc_dump_groupby(q->query, 0); });
    EXPECT_EQ(out, "Group By\n   Name qty [type 2 size 2] Col qpart100.qty \n");

    q = sql_parse("SELECT qpreg400.* FROM qpart100, qpreg400", nullptr, 0);
    ASSERT_NE(q, nullptr) << last_error();
    out = captured([&] { qpc_dump_select(q->query, 0); });
    // The whole row: the stored columns and the extra bytes.
    std::string row = format("   Name qpreg400 [type 0 size %ld] qpreg400.*\n", ddtable("qpreg400")->row_length);
    EXPECT_NE(out.find(row), std::string::npos) << out;
    out = captured([&] { qpc_dump_tbl_list(q->query, 0, 0); });
    // The per-table flag values are shown as printed and are not explained here.
    EXPECT_EQ(out, "Table list\n   qpart100 (dd: qpart100) flag 0 cost 0\n   qpreg400 (dd: qpreg400) flag 13 cost 0\n");
}

// ---- Result data sets and values -------------------------------------------------------------

RdsColumn col(uint8_t type, uint16_t size, uint16_t offset)
{
    RdsColumn c{};
    c.type = type;
    c.size = size;
    c.offset = offset;
    // Depth 1 makes each column a single element.
    c.depth = 1;
    return c;
}

TEST(RdsDump, InfoShowsColumnsAndGroups)
{
    RdsColumn cols[] = {col(RDS_LONG, 4, 0), col(RDS_LONG, 4, 4), col(RDS_DOUBLE, 8, 8)};
    Rds *rds = rds_open(16, 16, 3, cols, 0, RDS_FIXED | RDS_INDEXED);
    ASSERT_NE(rds, nullptr);
    const int16_t group[] = {1};
    const RdsGroupFunc funcs[] = {{2, RDS_FN_COUNT}, {3, RDS_FN_SUM_DBL}};
    // Group on column 1, counting into column 2 and summing doubles into column 3. The info dump
    // lists the group index and then each function with its name.
    ASSERT_EQ(rds_set_group(rds, 1, group, 2, funcs), 0);
    const std::string want = format("Dump Info on RDS:MalId %ld - Size 16 16 - Flag 44\n", rds->pool) +
                             "   [ 1] type   3 dept   1 size   4 offset   0\n"
                             "   [ 2] type   3 dept   1 size   4 offset   4\n"
                             "   [ 3] type   5 dept   1 size   8 offset   8\n"
                             "Group Index: 1\n"
                             "\nGroup Func:  2 (COUNT) 3 (SUM(dbl))\n";
    EXPECT_EQ(captured([&] { dump_rds_info(rds, 0); }), want);
    rds_close(rds);
}

// Fixed rows show every column; reduced rows show what each row changed.
TEST(RdsDump, RowsShowValuesAndAbsentStates)
{
    // Row layout: a short at 0, a 4-byte string at 2 and a double at 6, 14 bytes in all. In the
    // fixed case every row shows every column; in the reduced case a row shows only the columns it
    // changed.
    RdsColumn cols[] = {col(RDS_SHORT, 2, 0), col(RDS_STRING, 4, 2), col(RDS_DOUBLE, 8, 6)};
    const struct {
        int flags;
        const char *want;
    } cases[] = {
        {RDS_FIXED | RDS_STATUS,
         "   -3 ab   1.500000 \n"
         "   7 <null> <unref> \n"
         "   <clear> <null> <unref> \n"
         "   End of RDS\n"},
        {RDS_REDUCED,
         "   [1] 1:-3 2:ab   3:1.500000\n"
         "   [2] 1:7 2:- 3:UNREF\n"
         "   [3] 1:CLEAR\n"
         "   [4]\n"
         "   End of RDS\n"},
    };
    for (const auto &c : cases) {
        Rds *rds = rds_open(14, 14, 3, cols, 0, c.flags);
        ASSERT_NE(rds, nullptr);
        unsigned char row[15] = {};
        long_to_rdscol(rds, row, 1, -3);
        std::memcpy(row + 2, "ab  ", 4);
        double_to_rdscol(rds, row, 3, 1.5);
        ASSERT_EQ(rds_put_seq(rds, row), 0);
        long_to_rdscol(rds, row, 1, 7);
        // The states are set on the data set's column descriptors, not in the row, and they stay
        // for later puts: the third row still shows null and unref and adds clear in column 1.
        rds->cols[1].state = RDS_ST_NULL;
        rds->cols[2].state = RDS_ST_UNREF;
        ASSERT_EQ(rds_put_seq(rds, row), 0);
        rds->cols[0].state = RDS_ST_CLEAR;
        ASSERT_EQ(rds_put_seq(rds, row), 0);
        if (c.flags & RDS_REDUCED) {
            // A row equal to the one before shows as an empty entry [4] in the reduced dump.
            ASSERT_EQ(rds_put_seq(rds, row), 0);  // a repeated row
        }
        // The dump leaves the caller's reading position alone.
        rds_start_get_seq(rds);
        ASSERT_EQ(rds_get_seq(rds, row), 0);
        EXPECT_EQ(captured([&] { dump_rds_rows(rds, 1); }), c.want) << c.flags;
        ASSERT_EQ(rds_get_seq(rds, row), 0);
        EXPECT_EQ(long_from_rdscol(rds, row, 1), 7) << c.flags;
        rds_close(rds);
    }
}

TEST(ValueDump, FetchedValuesAndRules)
{
    const unsigned char one[] = {7};
    const unsigned char two[] = {1, 0};
    const unsigned char four[] = {0, 1, 0x11, 0x70};  // 70000
    const unsigned char dbl[] = {0, 0, 0, 0, 0, 0, 4, 0x40};  // 2.5, least significant byte first
    struct Case {
        const void *value;
        int type;
        int length;
        const char *want;
    } cases[] = {
        {one, 1, 1, "  7 "},       {two, 2, 2, "  256 "},   {four, 3, 4, "  70000 "},
        {dbl, 5, 8, "2.5000 "},    {"abc", 6, 3, "'abc' "}, {"", 13, 0, "Illegal type 13 in put_extvar\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(captured([&] { dump_one_col(c.value, c.type, c.length); }), c.want) << c.type;
    // Lines are 48 characters long. '=' and '-' are used as given; any other character gives '*'.
    EXPECT_EQ(captured([] { dump_line('='); }), std::string(48, '=') + "\n");
    EXPECT_EQ(captured([] { dump_line('-'); }), std::string(48, '-') + "\n");
    EXPECT_EQ(captured([] { dump_line('x'); }), std::string(48, '*') + "\n");
    // Level 2 indents by six spaces, three per level.
    EXPECT_EQ(captured([] { qpdump(2, "x %d\n", 5); }), "      x 5\n");
}

}  // namespace
