// Dictionary fixture of the query processor's tests: a product root with
// the domain list of package "qp" and five tables that between them carry
// every shape name resolution meets: column types 1-7 and 9-14 (type 8 has
// no letter in DD files), an array, a combined column, a column not stored
// (flag 0x20), keys with and without duplicates, references with the
// reference modes 1, 2, 3 and none, enumeration domains, and the extra
// columns `_compnr`, `_dlock` and `_indexN` the reader adds. Also a query
// top made current for a test, with the reported errors caught as text.
//
// Tables:
//   qpart100 article   code(key 1) name(key 2, duplicates) pair = {code, name}(key 3)
//                      price weight qty flag color size opts tt uu vv mtext arr[3] virt
//   qpord200 order     nr(key 1) art -> qpart100.code (mode 1) cust -> qpcus300.nr (mode 2)
//                      name amount
//   qpcus300 customer  nr(key 1) name region -> qpreg400.nr (mode 3)
//   qpreg400 region    nr(key 1) label
//   qpnok500           id(key 1) art -> qpart100.code (no mode)
//   qpnix600           id, text: no index at all
#pragma once

#include "../qpd/dd_fixture.h"

#include "al_alloc.h"
#include "qp.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qptest {

using ddtest::slots;

inline const char *const QP_DOMAINS = R"(D
:NAME:qp.byte
:TYPE:b
D
:NAME:qp.short
:TYPE:i
D
:NAME:qp.long
:TYPE:l
D
:NAME:qp.float
:TYPE:f
:DIGA:2
D
:NAME:qp.double
:TYPE:d
D
:NAME:qp.str10
:TYPE:s
:CLEN:10
D
:NAME:qp.intt
:TYPE:t
D
:NAME:qp.uu
:TYPE:u
D
:NAME:qp.vv
:TYPE:v
D
:NAME:qp.color
:TYPE:eE
:BVAL:3
:001red~Red
:002green~Green
:005blue~Blue
D
:NAME:qp.size
:TYPE:eE
:BVAL:2
:001small~Small
:002large~Large
D
:NAME:qp.flags
:TYPE:pE
:BSET:2
:001a~Alpha
:002b~Beta
D
:NAME:qp.mm
:TYPE:m
)";

inline std::string field(const std::string &name, const std::string &domain,
                         const std::string &more = "")
{
    return "F\n:NAME:" + name + "\n:DOMA:" + domain + "\n" + more;
}

inline std::string index(int number, std::initializer_list<const char *> columns, int duplicates)
{
    return "I\n:IDNO:" + std::to_string(number) + "\n:KEYF:" + slots(columns) +
           "\n:ACTI:1\n:DUPL:" + std::to_string(duplicates) + "\n";
}

inline std::string referrer(const char *column, const char *mode)
{
    return "R\n:REFC:" + slots({column}) + mode + "\n";
}

inline const std::string HEAD = ":RELE:6.1\n:DESC:query fixture\n";

inline std::string article()
{
    return HEAD + field("qpart100.code", "qp.long") + field("qpart100.name", "qp.str10") +
           field("qpart100.price", "qp.double") + field("qpart100.weight", "qp.float") +
           field("qpart100.qty", "qp.short") + field("qpart100.flag", "qp.byte") +
           field("qpart100.color", "qp.color") + field("qpart100.size", "qp.size") +
           field("qpart100.opts", "qp.flags") + field("qpart100.tt", "qp.intt") +
           field("qpart100.uu", "qp.uu") + field("qpart100.vv", "qp.vv") +
           field("qpart100.mtext", "qp.mm") + field("qpart100.arr", "qp.long", ":DEPT:3\n") +
           field("qpart100.virt", "qp.short", ":DBNS:\n") +
           "F\n:NAME:qpart100.pair\n:COMP:" + slots({"qpart100.code", "qpart100.name"}) + "\n" +
           index(1, {"qpart100.code"}, 0) + index(2, {"qpart100.name"}, 1) +
           index(3, {"qpart100.qty", "qpart100.flag"}, 0) +
           referrer("qpord200.art", "0") + referrer("qpnok500.art", "0");
}

inline std::string order()
{
    return HEAD + field("qpord200.nr", "qp.long") +
           field("qpord200.art", "qp.long", ":REFR:qpart100.code\n:REMM:0\n") +
           field("qpord200.cust", "qp.long", ":REFR:qpcus300.nr\n:REMM:1\n") +
           field("qpord200.name", "qp.str10") + field("qpord200.amount", "qp.double") +
           index(1, {"qpord200.nr"}, 0) + index(2, {"qpord200.art"}, 1);
}

inline std::string customer()
{
    return HEAD + field("qpcus300.nr", "qp.long") + field("qpcus300.name", "qp.str10") +
           field("qpcus300.region", "qp.long", ":REFR:qpreg400.nr\n:REMM:2\n") +
           index(1, {"qpcus300.nr"}, 0) + referrer("qpord200.cust", "1");
}

inline std::string region()
{
    return HEAD + field("qpreg400.nr", "qp.long") + field("qpreg400.label", "qp.str10") +
           index(1, {"qpreg400.nr"}, 0) + referrer("qpcus300.region", "2");
}

inline std::string no_mode()
{
    return HEAD + field("qpnok500.id", "qp.long") +
           field("qpnok500.art", "qp.long", ":REFR:qpart100.code\n") + index(1, {"qpnok500.id"}, 0);
}

inline std::string no_index()
{
    return HEAD + field("qpnix600.id", "qp.long") + field("qpnix600.text", "qp.str10");
}

// Writes the domain list and the tables into root.
inline void write_dictionary(const ddtest::Root &root)
{
    root.domains("qp", QP_DOMAINS);
    root.table("qpart100", article());
    root.table("qpord200", order());
    root.table("qpcus300", customer());
    root.table("qpreg400", region());
    root.table("qpnok500", no_mode());
    root.table("qpnix600", no_index());
}

inline std::vector<std::string> &errors()
{
    static std::vector<std::string> caught;
    return caught;
}

inline void catch_error(int, const char *text)
{
    errors().push_back(text);
}

// The dictionary set up once per test suite, and a fresh current query top
// for every case.
class QueryCase : public testing::Test {
public:
    static ddtest::Root *root;
    QpcTop *top = nullptr;
    QpcQuery *block = nullptr;

    static void SetUpTestSuite()
    {
        root = new ddtest::Root;
        write_dictionary(*root);
        root->enter();
        // Loading every table fills the reference slots between them.
        for (const char *t : {"qpart100", "qpord200", "qpcus300", "qpreg400", "qpnok500", "qpnix600"})
            ASSERT_NE(ddtable(t), nullptr) << t;
        sql_init_func(SQL_FUNC_ERROR, sql_func(catch_error));
    }
    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }
    void SetUp() override
    {
        errors().clear();
        qpc_errors = 0;
        top = qpc_new_top(nullptr, 0);
        ASSERT_NE(top, nullptr);
        Qpc_top = top;
        block = top->query;
    }
    void TearDown() override
    {
        Qpc_top = nullptr;
        qpc_free_top(top);
    }

    // A FROM entry as the grammar makes it.
    QpcTable *from(const char *table, const char *alias = nullptr, int extra = 0)
    {
        static int position = 0;
        if (!block->tables)
            position = 0;
        QpcTable *t = qpc_table(block, table, alias ? alias : table,
                                QPC_TBL_ALIAS | QPC_TBL_ADD | QPC_TBL_ERROR | extra, nullptr);
        if (t)
            t->from_pos = position++;
        return t;
    }
    QpcSelect *select(const char *name, int flags = QPS_COLUMN, QpcQuery *b = nullptr)
    {
        QpcSelect *s = make_select(name, flags | QPS_USER);
        add_select(b ? b : block, s, nullptr);
        return s;
    }
    std::string last_error() const
    {
        return errors().empty() ? std::string() : errors().back();
    }
};

inline ddtest::Root *QueryCase::root = nullptr;

// A QueryCase that parses whole statements: every tree parsed is closed
// after the test and tracing is switched off again, so one failing case
// does not leak its tree or its trace into the next.
class ParsedCase : public QueryCase {
public:
    std::vector<QueryTop *> parsed;

    void TearDown() override
    {
        QP_DBG = 0;
        for (QueryTop *q : parsed)
            sql_close(q);
        QueryCase::TearDown();
    }
    // Null when the statement is refused; callers that expect success check.
    QueryTop *parse(const char *text)
    {
        QueryTop *q = sql_parse(text, nullptr, 0);
        if (q)
            parsed.push_back(q);
        return q;
    }
};

} // namespace qptest
