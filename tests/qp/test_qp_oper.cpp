// Tests of the operator table: every code from 0 to 229 against the table
// of names and usage flags, the WHERE/HAVING admission derived from them,
// and the dump line for a code that has no entry.
#include "qp.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

// Written out from the operator table's rows, one code at a time.
std::map<int, std::pair<std::string, int>> expected_table()
{
    // Codes left out of this map, such as 0, 19, 53 to 59, 72 and 159, must have no entry at all;
    // every other code must match its name and flags exactly.
    std::map<int, std::pair<std::string, int>> t;
    // Gives the names consecutive codes starting at first, all with the same flags: range(1, six
    // names, 25) fills codes 1 to 6.
    auto range = [&](int first, std::initializer_list<const char *> names, int flags) {
        int code = first;
        for (const char *n : names)
            t[code++] = {n, flags};
    };
    // Of the flag values used, 25 and 26 hold both the 8 and 16 bits the test reads for WHERE and
    // HAVING, 9 and 10 only the 8 bit, 18 only the 16 bit, and 0, 1 and 2 neither.
    range(1, {"=", "<>", ">", ">=", "<", "<="}, 25);
    range(7, {"#>", "#>=", "#<", "#<="}, 25);
    range(11, {"LIKE", "NOT LIKE", "IN", "NOT IN"}, 25);
    range(15, {"EXISTS", "NOT EXISTS"}, 9);
    // 17 and 20 are set singly because 18 between them has another name and 19 is left without an
    // entry.
    t[17] = {"BETWEEN", 25};
    t[20] = {"NOT BETWEEN", 25};
    t[18] = {"ChkFilled", 25};
    range(21, {"INRANGE", "NOT_INRANGE"}, 25);
    range(23, {"REF (skip)", "REF (clear)", "REF (setunref)", "REF (clrunref)"}, 9);
    t[27] = {"DBView", 1};
    range(28, {"Compnr", "QpcSubQueryExpr", "CompnrChk", "Search"}, 9);
    range(32, {"EndQ", "QpString", "QpLong", "QpDouble", "QpSet", "QpSubexpr"}, 26);
    range(38, {"QpNullValue", "QpsSubQueryExpr"}, 9);
    t[40] = {"QpcCol", 10};
    range(41, {"QpcSelPart", "QpcHaving"}, 18);
    range(43, {"QpcHostvar", "QpEnum"}, 26);
    range(45, {"QpcRefTable", "QpcCompnrTbl", "QpCompnrOper", "QpcSubquery"}, 10);
    range(49, {"QpcCombCol", "QpcCombined"}, 26);
    range(51, {"QpcDbView", "QpcSubqView"}, 2);
    // These codes have entries with empty names, so unlike absent codes they must not produce the
    // illegal-condition report.
    for (int c : {60, 64, 65})
        t[c] = {"", 10};
    for (int c : {61, 66})
        t[c] = {"", 26};
    for (int c : {62, 63})
        t[c] = {"", 18};
    t[70] = {"", 1};
    t[71] = {"TblView", 1};
    t[73] = {"DbSrch", 1};
    t[74] = {"BindVar", 1};
    t[75] = {"QpsCompnrTbl", 10};
    range(76, {"QpsSubqView", "QpsFillChk", "QpsFixSet"}, 2);
    t[80] = {"QpsPermOper", 2};
    t[79] = {"QpsPermCheck", 9};
    // From 150 on every flag value is 0 except at 211, so these codes are admitted in neither
    // WHERE nor HAVING.
    range(150, {"+", "-", "*", "/", "\\", "&", "RNG", "()", "(,,)"}, 0);
    range(160, {"OR", "AND", "UNION", "NOP", "EndExpr", "INCOL", "EndList"}, 0);
    range(170, {"DBV_TABLES", "DBV_OUTCOLS", "DBV_INCOLS", "DBV_WHERE", "DBV_HAVING",
                "DBV_HOSTVAR", "DBV_ORDERBY", "DBV_GROUPBY", "DBV_END_QUERY", "DBV_QUERY_TBL"},
          0);
    range(181, {"DBV_MAP_IN_OUT", "DBV_SUBQ_VAR", "DBV_QID"}, 0);
    range(200, {"DBV_SEND_QUERY", "DBV_SEND_HVARS", "DBV_SEND_INCOLS", "DBV_SEND_FETCH",
                "DBV_SEND_BREAK", "DBV_SEND_CLOSE", "DBV_SEND_END_MSG", "DBV_SEND_COMPNR",
                "DBV_SEND_NR_ROWS", "DBV_SEND_PREPARED", "DBV_SEND_SUBQ_RESULT"},
          0);
    t[211] = {"AllowedCompnrs", 2};
    t[215] = {"DBV_SEND_TIMEOUT", 0};
    range(220, {"DBV_RCV_DD_MISSING", "DBV_RCV_FETCH_CONT", "DBV_RCV_FETCH_END"}, 0);
    t[229] = {"DBV_RCV_ERROR", 0};
    return t;
}

TEST(OperatorTable, EveryCodeHasItsNameAndFlags)
{
    // The table is filled before any lookup, and the text printed by every lookup below is then
    // searched for the duplicate report.
    qp_define_oper();
    qp_define_oper();  // a second fill must not report duplicates
    const auto expected = expected_table();
    // Both ends are included; code 0 has no entry and must be reported like every other gap.
    for (int code = 0; code <= QP_MAX_OPER; ++code) {
        // Standard error is captured around just the two lookups, so dump holds only what they
        // printed for this code.
        testing::internal::CaptureStderr();
        std::string name = oper_name(code);
        int flags = oper_flags(code);
        std::string dump = testing::internal::GetCapturedStderr();
        auto it = expected.find(code);
        if (it == expected.end()) {
            EXPECT_EQ(name, "") << code;
            EXPECT_EQ(flags, 0) << code;
            EXPECT_NE(dump.find("Illegal condition at "), std::string::npos) << code;
            continue;
        }
        EXPECT_EQ(name, it->second.first) << code;
        EXPECT_EQ(flags, it->second.second) << code;
        // Admission comes from the flags alone, bit 8 for WHERE and bit 16 for HAVING: flags 9
        // gives WHERE but not HAVING.
        EXPECT_EQ(qp_where_oper(code), (it->second.second & 8) != 0) << code;
        EXPECT_EQ(qp_having_oper(code), (it->second.second & 16) != 0) << code;
        // The report text is matched with exactly this spelling.
        EXPECT_EQ(dump.find("Dumplicate"), std::string::npos) << code;
    }
}

TEST(OperatorTable, CodesOutsideTheTableAreReportedNotRead)
{
    // -1 lies below the table, 230 and 100000 past its end; each must give an empty name, zero
    // flags and the illegal-condition report.
    for (int code : {-1, 230, 100000}) {
        testing::internal::CaptureStderr();
        EXPECT_STREQ(oper_name(code), "");
        EXPECT_EQ(oper_flags(code), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Illegal condition at "),
                  std::string::npos);
    }
}

} // namespace
