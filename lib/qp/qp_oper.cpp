// The operator table of the query processor: for every code that labels a
// node of a compiled query (predicate operators, operand kinds,
// sub-expression and list codes, the driver protocol's section codes) its
// display name and where it may be used. Filled once per process.
#include "qp.h"

#include <cstring>

namespace {

// One slot per code: the name shown for it and a bit set of its uses, which qp_where_oper and
// qp_having_oper test.
struct OperEntry {
    const char *name;  // none: no entry for this code
    int flags;
};

// Indexed directly by code, so there are QP_MAX_OPER + 1 slots; a code with no row keeps a zeroed
// slot, that is, a null name.
OperEntry oper_table[QP_MAX_OPER + 1];
// Set by qp_define_oper before any row is entered, so the table is filled at most once per
// process.
bool defined = false;

// The slot is indexed without a range test; only entry checks the range, so every code given here
// must lie in 0..QP_MAX_OPER.
void define(int code, const char *name, int flags)
{
    // A code given twice keeps its first name and flags; the later row only produces a dump
    // message.
    if (oper_table[code].name) {
        qpdump(0, "Dumplicate entry %d\n", code);
        return;
    }
    oper_table[code] = {name, flags};
}

void define_all()
{
    struct Row {
        int code;
        const char *name;
        int flags;
    };
    // The rows need not follow code order (20 comes before 18), since each row lands in its own
    // slot. Rows with an empty name are still real entries, because only a null name marks a gap,
    // so their flags can be looked up.
    static const Row rows[] = {
        {1, "=", 25}, {2, "<>", 25}, {3, ">", 25}, {4, ">=", 25}, {5, "<", 25}, {6, "<=", 25},
        {7, "#>", 25}, {8, "#>=", 25}, {9, "#<", 25}, {10, "#<=", 25},
        {11, "LIKE", 25}, {12, "NOT LIKE", 25}, {13, "IN", 25}, {14, "NOT IN", 25},
        {15, "EXISTS", 9}, {16, "NOT EXISTS", 9}, {17, "BETWEEN", 25}, {20, "NOT BETWEEN", 25},
        {18, "ChkFilled", 25}, {21, "INRANGE", 25}, {22, "NOT_INRANGE", 25},
        {23, "REF (skip)", 9}, {24, "REF (clear)", 9}, {25, "REF (setunref)", 9},
        {26, "REF (clrunref)", 9}, {27, "DBView", 1}, {28, "Compnr", 9},
        {29, "QpcSubQueryExpr", 9}, {30, "CompnrChk", 9}, {31, "Search", 9}, {32, "EndQ", 26},
        {33, "QpString", 26}, {34, "QpLong", 26}, {35, "QpDouble", 26}, {36, "QpSet", 26},
        {37, "QpSubexpr", 26}, {38, "QpNullValue", 9}, {39, "QpsSubQueryExpr", 9},
        {40, "QpcCol", 10}, {41, "QpcSelPart", 18}, {42, "QpcHaving", 18},
        {43, "QpcHostvar", 26}, {44, "QpEnum", 26}, {45, "QpcRefTable", 10},
        {46, "QpcCompnrTbl", 10}, {47, "QpCompnrOper", 10}, {48, "QpcSubquery", 10},
        {49, "QpcCombCol", 26}, {50, "QpcCombined", 26}, {51, "QpcDbView", 2},
        {52, "QpcSubqView", 2},
        {60, "", 10}, {64, "", 10}, {65, "", 10}, {61, "", 26}, {66, "", 26},
        {62, "", 18}, {63, "", 18}, {70, "", 1},
        {71, "TblView", 1}, {73, "DbSrch", 1}, {74, "BindVar", 1}, {75, "QpsCompnrTbl", 10},
        {76, "QpsSubqView", 2}, {77, "QpsFillChk", 2}, {78, "QpsFixSet", 2},
        {80, "QpsPermOper", 2}, {79, "QpsPermCheck", 9},
        {150, "+", 0}, {151, "-", 0}, {152, "*", 0}, {153, "/", 0}, {154, "\\", 0},
        {155, "&", 0}, {156, "RNG", 0}, {157, "()", 0}, {158, "(,,)", 0},
        {160, "OR", 0}, {161, "AND", 0}, {162, "UNION", 0}, {163, "NOP", 0},
        {164, "EndExpr", 0}, {165, "INCOL", 0}, {166, "EndList", 0},
        {170, "DBV_TABLES", 0}, {171, "DBV_OUTCOLS", 0}, {172, "DBV_INCOLS", 0},
        {173, "DBV_WHERE", 0}, {174, "DBV_HAVING", 0}, {175, "DBV_HOSTVAR", 0},
        {176, "DBV_ORDERBY", 0}, {177, "DBV_GROUPBY", 0}, {178, "DBV_END_QUERY", 0},
        {179, "DBV_QUERY_TBL", 0},
        {181, "DBV_MAP_IN_OUT", 0}, {182, "DBV_SUBQ_VAR", 0}, {183, "DBV_QID", 0},
        {200, "DBV_SEND_QUERY", 0}, {201, "DBV_SEND_HVARS", 0}, {202, "DBV_SEND_INCOLS", 0},
        {203, "DBV_SEND_FETCH", 0}, {204, "DBV_SEND_BREAK", 0}, {205, "DBV_SEND_CLOSE", 0},
        {206, "DBV_SEND_END_MSG", 0}, {207, "DBV_SEND_COMPNR", 0}, {208, "DBV_SEND_NR_ROWS", 0},
        {209, "DBV_SEND_PREPARED", 0}, {210, "DBV_SEND_SUBQ_RESULT", 0},
        {211, "AllowedCompnrs", 2}, {215, "DBV_SEND_TIMEOUT", 0},
        {220, "DBV_RCV_DD_MISSING", 0}, {221, "DBV_RCV_FETCH_CONT", 0},
        {222, "DBV_RCV_FETCH_END", 0}, {229, "DBV_RCV_ERROR", 0},
    };
    // Every row goes through define, so a repeated code shows up in the dump instead of replacing
    // the first row.
    for (const Row &r : rows)
        define(r.code, r.name, r.flags);
}

// Looking a code up before the table exists fills it, so no caller depends
// on the parser having run first.
const OperEntry *entry(int code)
{
    if (!defined)
        qp_define_oper();
    // Negative codes, codes above QP_MAX_OPER and codes without a row all give a dump message and
    // a null result, which the callers below turn into an empty name or zero flags.
    if (code < 0 || code > QP_MAX_OPER || !oper_table[code].name) {
        qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
        return nullptr;
    }
    return &oper_table[code];
}

} // namespace

void qp_define_oper()
{
    if (defined)
        return;
    // Set before define_all runs, so a lookup reached while the rows are entered does not start
    // filling the table again.
    defined = true;
    define_all();
}

const char *oper_name(int code)
{
    const OperEntry *e = entry(code);
    // An unknown code yields an empty string, never a null pointer, so the result can always be
    // printed.
    return e ? e->name : "";
}

int oper_flags(int code)
{
    const OperEntry *e = entry(code);
    return e ? e->flags : 0;
}

int qp_where_oper(int code)
{
    // Reduces the flag test to 0 or 1; an unknown code has flags 0 and so is never a WHERE
    // operator.
    return (oper_flags(code) & QP_OPF_WHERE) != 0;
}

int qp_having_oper(int code)
{
    // As for WHERE: 1 only when the HAVING bit is set, and 0 for any code without an entry.
    return (oper_flags(code) & QP_OPF_HAVING) != 0;
}
