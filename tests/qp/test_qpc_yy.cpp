// Tests of the SQL grammar and its actions over a small dictionary: query
// texts against the compiled model they give (select list, tables, WHERE
// conditions with their operator codes under NOT, subqueries, GROUP BY,
// ORDER BY, AS SET), wrong texts against the syntax and semantic messages
// with their line numbers, the parser's stack limit, and the values of
// integer, float and date literals against independent oracles.
#include "../qpd/dd_fixture.h"

#include "al_date.h"
#include "qp.h"
#include "qpc_yy.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Collects every message that reaches catch_error, for the whole suite. Parse clears it before
// each text, so a caller reads it right after a parse and sees only that text's messages.
Lines &errors()
{
    static Lines caught;
    return caught;
}

void catch_error(int line, const char *text)
{
    errors().push_back(std::to_string(line) + ": " + text);
}

// Three domain records in the dictionary's text format. Each is a D line followed by :KEY:value
// lines. The column records below name these domains.
const std::string QQ_DOMAINS =
    "D\n:NAME:qq.long\n:TYPE:l\n"
    "D\n:NAME:qq.dbl\n:TYPE:d\n"
    "D\n:NAME:qq.name\n:TYPE:s\n:CLEN:10\n";

// Builds one F record for a column and its domain. For example, column("qqtab001.num", "qq.long")
// gives "F\n:NAME:qqtab001.num\n:DOMA:qq.long\n".
std::string column(const std::string &name, const std::string &domain)
{
    return "F\n:NAME:" + name + "\n:DOMA:" + domain + "\n";
}

// qqtab001 (num, amt, name, arr[3]) and qqtab002 (key, txt), each keyed by
// its first column.
const std::string QQTAB001 = ":RELE:6.1\n:DESC:grammar test\n" + column("qqtab001.num", "qq.long") +
                             column("qqtab001.amt", "qq.dbl") + column("qqtab001.name", "qq.name") +
                             "F\n:NAME:qqtab001.arr\n:DOMA:qq.long\n:DEPT:3\n" +
                             "I\n:IDNO:1\n:KEYF:qqtab001.num\n";
// Besides key and txt, qqtab002 has a ref column whose :REFR: names qqtab001.num. The REFERS TO
// and REFERRED BY cases use it.
const std::string QQTAB002 = ":RELE:6.1\n:DESC:grammar test\n" + column("qqtab002.key", "qq.long") +
                             column("qqtab002.txt", "qq.name") +
                             "F\n:NAME:qqtab002.ref\n:DOMA:qq.long\n:REFR:qqtab001.num\n:REMM:1\n" + "I\n:IDNO:1\n:KEYF:qqtab002.key\n";

// ---- Model description -----------------------------------------------------------------------

std::string field(const QpcColumn *col)
{
    // Dictionary column names carry the table name before the first dot. Only the part after that
    // dot is kept. A name without a dot is used whole.
    const char *point = std::strchr(col->dd->name, '.');
    // The prefix is the alias, not the table name. So "qqtab001 a" shows "a.num", while a table
    // written without an alias shows its own name.
    return std::string(col->table->alias) + "." + (point ? point + 1 : col->dd->name);
}

// Declared ahead because list and operand call each other.
std::string operand(const QpOperand &op);

// Walks the operand chain in order and returns the entries inside braces. A null list gives "{}".
std::string list(const QpOperandList *l)
{
    std::string text;
    for (; l; l = l->next) {
        if (!text.empty())
            text += ',';
        text += operand(l->operand);
    }
    return "{" + text + "}";
}

std::string number(double d)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    return text;
}

std::string operand(const QpOperand &op)
{
    // Each operand kind gets its own prefix, so the expected strings tell kinds apart. Kind 0 is
    // an empty operand and prints "-", as on the left of NOT EXISTS. Any kind not listed falls to
    // "K" plus its number, as in the key search {K31,qqtab001.num}.
    switch (op.kind) {
    case 0: return "-";
    case QpLong: return std::to_string(op.v.l);
    case QpDouble: return "D" + number(op.v.d->value);
    case QpString: return "'" + std::string(op.v.s) + "'";
    case QpcCol: return field(op.v.col);
    case QpcHostvar: return ":" + std::string(op.v.hostvar->name);
    case QpcRefTable: return "T:" + std::string(op.v.table->alias);
    case QpcCompnrTbl: return "COMPNR:" + std::string(op.v.table->alias);
    case QpCompnrOper: return "SPEC" + operand(op.v.compnr->value);
    case QpSet: return "SET" + std::to_string(op.v.set->count);
    case QpcSubquery: return "SUBQUERY";
    case QpcHaving: return "H" + std::to_string(op.v.having->aggr);
    case QpcCombined:
    case QpcCombCol: return list(op.v.list);
    // Any kind of subexpression prints as a value; only its code decides the form.
    case QpSubexpr: {
        const QpSubExpr *s = op.v.sub;
        // Indexing prints as op1[index1,index2;size], with "-" for a part that is unset. So arr(1)
        // becomes "qqtab001.arr[1,-;-]" and arr(num, 2; 1) becomes
        // "qqtab001.arr[qqtab001.num,2;1]".
        if (s->code == QP_INDEXING)
            return operand(s->op1) + "[" + operand(s->index1) + "," + operand(s->index2) + ";" +
                   operand(s->size) + "]";
        // Every other subexpression prints as (op1 code op2), with the code as a plain number.
        return "(" + operand(s->op1) + " " + std::to_string(s->code) + " " + operand(s->op2) + ")";
    }
    default: return "K" + std::to_string(op.kind);
    }
}

// A condition list: predicates as <left code right>, level nodes in
// parentheses, the members of a list joined by the list's level.
std::string condition(const QpExprNode *n)
{
    // A null list prints as nothing, so a block without WHERE adds no text.
    if (!n)
        return "";
    // The join word comes from the low two flag bits of the first node and is used for all its
    // siblings. So a top-level AND list prints without parentheses, while a nested OR list is
    // wrapped by its parent's branch below.
    const char *join = (n->flags & 3) == QPN_OR ? " OR " : " AND ";
    std::string text;
    for (; n; n = n->next) {
        if (!text.empty())
            text += join;
        // Flag bit 8 marks a predicate leaf. Any other node holds a nested list, which is printed
        // in parentheses by recursion.
        if (n->flags & 8) {
            const QpPredicate *p = n->c.pred;
            text += "<" + operand(p->left) + " " + std::to_string(p->oper) + " " + operand(p->right) + ">";
        } else {
            text += "(" + condition(n->c.list) + ")";
        }
    }
    return text;
}

// What the grammar decided for a block: user-written select entries,
// tables, flags and clauses.
std::string block(const QpcQuery *b)
{
    // Only entries flagged QPS_USER are printed, so entries the compiler adds itself never show.
    // Each prints as its name (or "*" when it has none), a slash, its kind and aggregate bits, and
    // ":varname" when it has one. An example is "num/8:v".
    std::string text = "SELECT";
    for (const QpcSelect *s = b->select; s; s = s->next)
        if (s->flags & QPS_USER)
            text += std::string(" ") + (s->name ? s->name : "*") + "/" +
                    std::to_string(s->flags & (QPS_KIND_MASK | QPS_AGGR_MASK)) +
                    (s->varname ? ":" + std::string(s->varname) : "");
    // Only tables with a FROM position of zero or more are listed. Inserting each at the front
    // reverses the chain; with the cases' output this gives FROM order, @0 before @1.
    std::vector<const QpcTable *> tables;
    for (const QpcTable *t = b->tables; t; t = t->next)
        if (t->from_pos >= 0)
            tables.insert(tables.begin(), t);
    if (!tables.empty()) {
        text += " FROM";
        for (const QpcTable *t : tables)
            text += " " + std::string(t->dd->name) + "=" + t->alias + "@" +
                    std::to_string(t->from_pos) + ((t->flags & QPT_FOR_UPDATE) ? "!" : "");
    }
    if (b->where)
        text += " WHERE " + condition(b->where);
    if (b->group) {
        text += " GROUP";
        for (const QpcGroupBy *g = b->group; g; g = g->next)
            text += " " + std::string(g->sel->name);
    }
    if (b->having)
        text += " HAVING " + condition(b->having);
    if (b->order) {
        text += " ORDER";
        for (const QpcOrderBy *o = b->order; o; o = o->next)
            text += " " + field(o->sel->col) + (o->desc ? "-" : "+");
    }
    // A nonzero kind marks a row count given with AS SET or AS PREPARED SET.
    if (b->set_rows.kind)
        text += " ROWS " + operand(b->set_rows);
    // Only these block flags are printed, so other bits can change without touching the expected
    // strings. Their sum prints in decimal, as in " F4" or " F256".
    int flags = b->flags & (QPB_FOR_UPDATE | QPB_GROUPING | QPB_ORDER_BY | QPB_PREPARED_SET |
                            QPB_OUTER_COLUMN);
    if (flags)
        text += " F" + std::to_string(flags);
    return text;
}

// What one parse gave: the return code of qp_parse_text, the model text and the messages caught.
struct Parsed {
    int rc;
    std::string model;   // main block, then each subquery on a line of its own
    Lines errors;
};

class Grammar : public testing::Test {
protected:
    // One dictionary root for all tests in the suite. The registry lasts as long as the process,
    // so it is built once.
    static ddtest::Root *root;

    static void SetUpTestSuite()
    {
        // The table and domain files must be written before enter(), which sets up the local
        // dictionary over them.
        root = new ddtest::Root;
        root->domains("qq", QQ_DOMAINS);
        root->table("qqtab001", QQTAB001);
        root->table("qqtab002", QQTAB002);
        root->enter();
        // From here on, grammar and semantic messages reach catch_error instead of the default
        // error function.
        sql_init_func(SQL_FUNC_ERROR, sql_func(catch_error));
    }
    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }

    // Parses text into a fresh query top and describes what was built.
    static Parsed parse(const std::string &text)
    {
        // Both the caught list and qpc_errors start at zero, so the count check after the parse
        // covers only this text.
        errors().clear();
        qpc_errors = 0;
        QpcTop *top = qpc_new_top(nullptr, 0);
        EXPECT_NE(top, nullptr);
        Parsed p;
        p.rc = qp_parse_text(top, text.c_str());
        // The main block comes first, then each block on its next chain on a line of its own, in
        // chain order. This is how subqueries show in the expected models.
        p.model = block(top->query);
        for (const QpcQuery *b = top->query->next; b; b = b->next) {
            p.model += '\n';
            p.model += block(b);
        }
        p.errors = errors();
        // Every error the parser counts must also have reached the error function, and no other
        // message may have.
        EXPECT_EQ(qpc_errors, int(p.errors.size()));
        // The global top is cleared before this top is freed, so a later parse starts from no top
        // rather than from this one.
        Qpc_top = nullptr;
        qpc_free_top(top);
        return p;
    }

    // The operand on the right of the first WHERE predicate.
    static std::string where_value(const std::string &where)
    {
        // The condition goes into a fixed query. If the first WHERE entry is not a predicate,
        // because it is a nested list or the parse failed, the model has no " WHERE <" and the
        // whole model is returned for the failure message.
        Parsed p = parse("SELECT num FROM qqtab001 WHERE " + where);
        size_t at = p.model.find(" WHERE <");
        if (at == std::string::npos)
            return "no WHERE: " + p.model;
        // 8 is the length of " WHERE <". The text up to the first '>' is "left code right", for
        // example "qqtab001.num 1 7" for "num = 7".
        std::string pred = p.model.substr(at + 8);
        return pred.substr(0, pred.find('>'));
    }
};

ddtest::Root *Grammar::root = nullptr;

struct ModelCase {
    const char *text;
    const char *model;
};

TEST_F(Grammar, QueriesCompileIntoTheModel)
{
    // Each text must parse with return code 0 and no messages, and give exactly its model. For
    // example, "SELECT num FROM qqtab001" gives "SELECT num/8 FROM qqtab001=qqtab001@0".
    const ModelCase cases[] = {
        {"SELECT num FROM qqtab001", "SELECT num/8 FROM qqtab001=qqtab001@0"},
        {"select Num :V, qqtab002.* , * from QQTAB001 a, qqtab002",
         "SELECT num/8:v qqtab002/16 */24 FROM qqtab001=a@0 qqtab002=qqtab002@1"},
        {"SELECT FOR UPDATE num FROM qqtab001",
         "SELECT num/8 FROM qqtab001=qqtab001@0! F4"},
        {"SELECT num FROM qqtab001 FOR UPDATE USING :h, qqtab002 t",
         "SELECT num/8 FROM qqtab001=qqtab001@0! qqtab002=t@1"},
        {"SELECT COUNT(*), MIN(num), MAX(amt), AVG(amt), SUM(num) FROM qqtab001",
         "SELECT */10 num/11 amt/12 amt/13 num/14 FROM qqtab001=qqtab001@0 F8"},
        {"SELECT num FROM qqtab001 WHERE num = 1 AND amt > 2.5 OR name <> 'x'",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE (<qqtab001.name 2 'x'> OR "
         "(<qqtab001.amt 3 D2.5> AND <qqtab001.num 1 1>))"},
        // NOT inverts the operators and exchanges AND and OR.
        {"SELECT num FROM qqtab001 WHERE NOT (num = 1 AND amt = 2)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE (<qqtab001.amt 2 2> OR <qqtab001.num 2 1>)"},
        {"SELECT num FROM qqtab001 WHERE NOT num = 1 AND amt = 2",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.amt 1 2> AND <qqtab001.num 2 1>"},
        {"SELECT num FROM qqtab001 WHERE num #>= 5 OR NOT num #>= 6 OR NOT num #< 7",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE (<qqtab001.num 8 7> OR "
         "<qqtab001.num 9 6> OR <qqtab001.num 8 5>)"},
        {"SELECT num FROM qqtab001 WHERE NOT (num > 1 OR num >= 2 OR num < 3 OR num <= 4 OR "
         "num #> 5 OR num #<= 6)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 7 6> AND <qqtab001.num 10 5> AND "
         "<qqtab001.num 3 4> AND <qqtab001.num 4 3> AND <qqtab001.num 5 2> AND <qqtab001.num 6 1>"},
        {"SELECT num FROM qqtab001 WHERE num IN (1, 2, 2) AND NOT (num NOT IN (3))",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 13 SET1> AND <qqtab001.num 13 SET2>"},
        {"SELECT num FROM qqtab001 WHERE num NOT IN (1) OR NOT num IN (2)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE (<qqtab001.num 14 SET1> OR <qqtab001.num 14 SET1>)"},
        {"SELECT num FROM qqtab001 WHERE name LIKE 'ab.*' AND name NOT LIKE '^x$' AND "
         "NOT name LIKE 'y' AND name LIKE '' AND name LIKE '^a' AND name LIKE 'b$'",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.name 11 '^b$'> AND "
         "<qqtab001.name 11 '^a$'> AND <qqtab001.name 11 '^$'> AND <qqtab001.name 12 '^y$'> AND "
         "<qqtab001.name 12 '^x$'> AND <qqtab001.name 11 '^ab.*$'>"},
        {"SELECT num FROM qqtab001 WHERE num BETWEEN 1 AND 2 AND num NOT BETWEEN 3 AND 4 AND "
         "NOT {num} INRANGE {5} AND {6}",
         // {num} is the key of qqtab001: it becomes a key search (31) over it.
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <{K31,qqtab001.num} 22 ({5} 156 {6})> AND "
         "<qqtab001.num 20 (3 156 4)> AND <qqtab001.num 17 (1 156 2)>"},
        {"SELECT num FROM qqtab001 WHERE num INRANGE 1 AND 2",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 17 (1 156 2)>"},
        {"SELECT num FROM qqtab001 WHERE num + 2 * 3 - arr(1) = amt / 2 \\ 1 AND name & 'a' = :p",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <(qqtab001.name 155 'a') 1 :p> AND "
         "<((qqtab001.num 150 (2 152 3)) 151 qqtab001.arr[1,-;-]) 1 ((qqtab001.amt 153 2) 154 1)>"},
        {"SELECT num FROM qqtab001 WHERE arr(num, 2; 1) = -5 AND (num) = - 2.5e1",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 1 D-25> AND "
         "<qqtab001.arr[qqtab001.num,2;1] 1 -5>"},
        {"SELECT num FROM qqtab001 WHERE num = EMPTY AND num = :a AND amt = :A",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.amt 1 :a> AND "
         "<qqtab001.num 1 :a> AND <qqtab001.num 1 0>"},
        {"SELECT num FROM qqtab001 WHERE {num, name} = {1, 'x'}",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <{qqtab001.num,qqtab001.name} 1 {1,'x'}>"},
        {"SELECT num FROM qqtab001 WHERE num = (SELECT key FROM qqtab002 WHERE txt = name)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 1 SUBQUERY>\n"
         "SELECT key/8 FROM qqtab002=qqtab002@0 WHERE <qqtab002.txt 1 qqtab001.name> F256"},
        {"SELECT num FROM qqtab001 WHERE NOT EXISTS (SELECT * FROM qqtab002 WHERE key = 1 OR "
         "key = 2) AND num IN (SELECT key FROM qqtab002)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 13 SUBQUERY> AND <- 16 SUBQUERY>\n"
         "SELECT */15 FROM qqtab002=qqtab002@0 WHERE (<qqtab002.key 1 2> OR <qqtab002.key 1 1>)\n"
         "SELECT key/8 FROM qqtab002=qqtab002@0"},
        // The subquery starts without negation; the enclosing NOT is back after it.
        {"SELECT num FROM qqtab001 WHERE NOT (num = (SELECT key FROM qqtab002 WHERE key > 1) "
         "AND num < 3)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE (<qqtab001.num 4 3> OR "
         "<qqtab001.num 2 SUBQUERY>)\n"
         "SELECT key/8 FROM qqtab002=qqtab002@0 WHERE <qqtab002.key 3 1>"},
        {"SELECT num, COUNT(*) FROM qqtab001 GROUP BY num HAVING COUNT(*) > 1",
         "SELECT num/8 */10 FROM qqtab001=qqtab001@0 GROUP num HAVING <H2 3 1> F8"},
        {"SELECT num, name FROM qqtab001 ORDER BY name DESC, 1 ASC, num WITH RETRY",
         "SELECT num/8 name/8 FROM qqtab001=qqtab001@0 ORDER qqtab001.name- qqtab001.num+ "
         "qqtab001.num+ F16"},
        // Reference predicates: target, operand and UNREF mode as written.
        {"SELECT num FROM qqtab001 a, qqtab002 b WHERE b.ref REFERS TO a UNREF SKIP",
         "SELECT num/8 FROM qqtab001=a@0 qqtab002=b@1 WHERE <{a._index1,a.num} 23 {b.ref}>"},
        {"SELECT num FROM qqtab001 a, qqtab002 b WHERE 5 REFERS TO a.num UNREF CLEARUNREF",
         "SELECT num/8 FROM qqtab001=a@0 qqtab002=b@1 WHERE <{a.num} 26 {5}>"},
        {"SELECT num FROM qqtab001 a, qqtab002 b WHERE a.num REFERRED BY 7 AND num = 1",
         "SELECT num/8 FROM qqtab001=a@0 qqtab002=b@1 WHERE <a.num 1 1> AND <{a.num} 25 {7}>"},
        {"SELECT num FROM qqtab001 AS PREPARED SET WITH -5 ROWS",
         "SELECT num/8 FROM qqtab001=qqtab001@0 ROWS -5 F32"},
        {"SELECT num FROM qqtab001 AS SET WITH :n ROWS", "SELECT num/8 FROM qqtab001=qqtab001@0 ROWS :n"},
        {"SELECT num |the number\nFROM qqtab001\n^ WHERE num = date.to.num(2004, 2, 29)",
         "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 1 731640>"},
    };
    for (const ModelCase &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, 0) << c.text;
        EXPECT_EQ(p.model, c.model) << c.text;
        // The text after << is built only when the check fails, so front() is reached only when at
        // least one error was caught.
        EXPECT_TRUE(p.errors.empty()) << c.text << "\n" << p.errors.front();
    }
}

// The return code expected from qp_parse_text and every message in the order reported.
struct ErrorCase {
    const char *text;
    int rc;
    Lines errors;
};

TEST_F(Grammar, WrongTextsGiveTheirMessagesAndLines)
{
    // Return code -1 marks texts where the grammar stopped. Return code 0 with messages marks
    // texts whose errors were only semantic, such as unknown columns in ORDER BY, where the parse
    // ran to its end.
    const ErrorCase cases[] = {
        {"", -1, {"1: End of Query not expected"}},
        {"SELECT", -1, {"1: End of Query not expected"}},
        {"SELECT num FROM qqtab001 WHERE", -1, {"1: End of Query not expected"}},
        {"SELECT num\nFROM qqtab001\nWHERE num = = 1", -1, {"3: Syntax error: '=' not expected"}},
        {"SELECT num FROM qqtab001 WHERE num[1] = 2", -1, {"1: Syntax error: '[' not expected"}},
        {"SELECT error FROM qqtab001", -1, {"1: Syntax error: 'error' not expected"}},
        {"SELECT num FROM qqtab001 WHERE num = 1 ;", -1, {"1: Syntax error: ';' not expected"}},
        // A token the grammar refuses is found before anything is reduced
        // on it: the select list is not completed without its FROM clause,
        // so the syntax error is the only one.
        {"SELECT num + 1 FROM qqtab001", -1, {"1: Syntax error: '+' not expected"}},
        {"SELECT num & name FROM qqtab001", -1, {"1: Syntax error: '&' not expected"}},
        {"SELECT MAX(num) & name FROM qqtab001", -1, {"1: Syntax error: '&' not expected"}},
        {"SELECT num FROM qqtab001 WHERE num = - num", -1, {"1: Syntax error: 'num' not expected"}},
        {"SELECT num FROM qqtab001 WHERE EXISTS (SELECT key, txt FROM qqtab002)", -1,
         {"1: Syntax error: ',' not expected"}},
        {"SELECT num FROM qqtab001 WHERE num IN (SELECT key, txt FROM qqtab002)", -1,
         {"1: Syntax error: ',' not expected"}},
        {"SELECT nosuch FROM qqtab001 WHERE", -1,
         {"1: Unknown column 'nosuch'", "1: End of Query not expected"}},
        {"SELECT num FROM qqtab001 ORDER BY num WITH RETRY REPEAT", -1,
         {"1: End of Query not expected"}},
        // Lexical errors are counted and the parse goes on.
        {"SELECT num FROM qqtab001 WHERE name = 'abc", -1,
         {"1: Expected ' at end of string", "1: End of Query not expected"}},
        {"SELECT num FROM qqtab001\nWHERE amt = 1e !x 2", -1,
         {"2: Digit(s) expected in exponent", "2: Syntax error: 'x' not expected",
          "2: Syntax error: '2' not expected"}},
        // Semantic errors do not stop the parse: all of them are seen.
        {"SELECT num FROM qqtab001 WHERE num = date.to.num(2001, 2, 29)\n"
         "OR num = date(2001, 13, 1) OR num = 4294967297",
         0,
         {"1: Illegal date format (2001, 2, 29)", "2: Illegal date format (Y:2001, M:13, D:1)",
          "2: Integer literal 4294967297 out of range"}},
        {"SELECT num FROM qqtab001 a WHERE num FROM qqtab002.ref REFERS TO qqtab001 PATH p1, p2, p3",
         0, {"1: Unknown column 'p1' in PATH option"}},
        // Order items are reduced as they are read, a GROUP BY list from its
        // end (its rule is right-recursive).
        {"SELECT num FROM qqtab001 ORDER BY no1, no2", 0,
         {"1: Unknown column 'no1'", "1: Unknown column 'no2'"}},
        {"SELECT num FROM qqtab001 GROUP BY no1, no2", 0,
         {"1: Unknown column 'no2'", "1: Unknown column 'no1'",
          "1: Column 'num' is not used as group identifier"}},
        {"SELECT nosuch FROM qqtab001\n,\nnotab", 0,
         {"3: Unknown table 'notab'", "3: Unknown column 'nosuch'"}},
    };
    // The whole list is compared, so order matters. The ORDER BY and GROUP BY cases rely on this
    // to show the order in which items are reduced.
    for (const ErrorCase &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.text;
        EXPECT_EQ(p.errors, c.errors) << c.text;
    }
}

TEST_F(Grammar, SyntaxErrorSetsTheQueryErrorNumber)
{
    errors().clear();
    QpcTop *top = qpc_new_top(nullptr, 0);
    ASSERT_NE(top, nullptr);
    // A parse that succeeds leaves the top's error number at 0.
    EXPECT_EQ(qp_parse_text(top, "SELECT num FROM qqtab001 WHERE num = 1"), 0);
    EXPECT_EQ(top->error, 0);
    qpc_free_top(top);

    top = qpc_new_top(nullptr, 0);
    ASSERT_NE(top, nullptr);
    // The refused text returns -1, leaves 302 in the top's error field, and qpc_lineno() reads 0
    // afterwards.
    EXPECT_EQ(qp_parse_text(top, "SELECT num num num"), -1);
    EXPECT_EQ(top->error, 302);
    EXPECT_EQ(qpc_lineno(), 0);
    // This test does not go through parse(), so it clears the global itself.
    Qpc_top = nullptr;
    qpc_free_top(top);
}

TEST_F(Grammar, WithoutAQueryTopNothingIsParsed)
{
    errors().clear();
    // With no top set, qpc_parse gives one message and the model is never built.
    Qpc_top = nullptr;
    qpc_parse("SELECT num FROM qqtab001");
    EXPECT_EQ(errors(), (Lines{"1: Global var Qpc_top not set"}));
}

TEST_F(Grammar, StackLimitEndsTheParseLikeASyntaxError)
{
    // nested(2) gives "... WHERE num = ((1))".
    auto nested = [](int depth) {
        return "SELECT num FROM qqtab001 WHERE num = " + std::string(depth, '(') + "1" +
               std::string(depth, ')');
    };
    // 100 levels fit the parser's stack. The parentheses leave no trace: the predicate is the same
    // as for a plain "num = 1".
    Parsed shallow = parse(nested(100));
    EXPECT_EQ(shallow.rc, 0);
    EXPECT_TRUE(shallow.errors.empty());
    EXPECT_EQ(shallow.model, "SELECT num/8 FROM qqtab001=qqtab001@0 WHERE <qqtab001.num 1 1>");

    // 600 levels overflow the stack. The parse ends at the '(' where it ran out, with -1 and a
    // single syntax error message, the same as for a refused token.
    Parsed deep = parse(nested(600));
    EXPECT_EQ(deep.rc, -1);
    EXPECT_EQ(deep.errors, (Lines{"1: Syntax error: '(' not expected"}));

    // A long right-recursive list needs a stack entry per element as well.
    std::string keys = "SELECT num FROM qqtab001 WHERE {num} = {1";
    // 400 more elements make 401 values in the braces. The error is on a '1' once the stack is
    // full.
    for (int i = 0; i < 400; ++i)
        keys += ",1";
    Parsed wide = parse(keys + "}");
    EXPECT_EQ(wide.rc, -1);
    ASSERT_EQ(wide.errors.size(), 1u);
    EXPECT_EQ(wide.errors[0], "1: Syntax error: '1' not expected");
}

// A left-associative chain is reduced as it is read, so the parser's stack
// does not bound it; the tree it makes is refused past its depth limit,
// with one error, before any walk recurses into it. The same holds for a
// chain inside a subscript.
TEST_F(Grammar, LongOperatorChainsAreRefusedPastTheDepthLimit)
{
    // chain(n) is num followed by n additions; chain(2) is "num + 1 + 1".
    auto chain = [](int terms) {
        std::string text = "num";
        for (int i = 0; i < terms; ++i)
            text += " + 1";
        return text;
    };
    // Exactly QP_MAX_EXPR_DEPTH additions are still accepted without any message.
    Parsed limit = parse("SELECT num FROM qqtab001 WHERE " + chain(QP_MAX_EXPR_DEPTH) + " = 5");
    EXPECT_EQ(limit.rc, 0);
    EXPECT_TRUE(limit.errors.empty());

    const std::string message = "1: Expression nested too deep (more than 500 levels)";
    // Three texts: one addition past the limit; 70000 terms, far more than the parser's stack
    // could hold if the chain were not reduced as read; and a chain that passes alone at the limit
    // but is refused inside arr(), so the subscript counts as a level too.
    for (const std::string &where : {chain(QP_MAX_EXPR_DEPTH + 1) + " = 5", chain(70000) + " = 5",
                                     "num = 1 AND arr(" + chain(QP_MAX_EXPR_DEPTH) + ") = 5"}) {
        // Only the first 40 characters go into a failure message, because the texts can be very
        // long.
        Parsed deep = parse("SELECT num FROM qqtab001 WHERE " + where);
        // The error fails the query (sql_parse counts it) whether or not the
        // grammar stopped there.
        EXPECT_EQ(deep.errors, (Lines{message})) << where.substr(0, 40);
    }
}

// ---- Literals against independent oracles ------------------------------------------------------

TEST_F(Grammar, IntegerLiteralsAreExactOrRejected)
{
    // The texts sit on and just past each bound of a 32-bit int, plus one text too long even for
    // long long.
    const char *texts[] = {"0", "7", "0042", "2147483647", "-2147483647", "-2147483648",
                           "2147483648", "-2147483649", "4294967297", "99999999999999999999"};
    for (const char *text : texts) {
        long long expected = 0;
        // from_chars reads into long long as the oracle. It accepts a leading minus, so
        // "-2147483648" is read and fits as INT32_MIN. "0042" reads as 42 and is expected as "42".
        // The 20-digit text fails to read, so it counts as not fitting.
        bool digits_fit = std::from_chars(text, text + std::strlen(text), expected).ec == std::errc();
        bool fits = digits_fit && expected >= INT32_MIN && expected <= INT32_MAX;
        // where_value parses afresh, so errors() now holds only this literal's messages.
        std::string value = where_value(std::string("num = ") + text);
        if (fits) {
            EXPECT_EQ(value, "qqtab001.num 1 " + std::to_string(expected)) << text;
            EXPECT_TRUE(errors().empty()) << text;
        } else {
            // The search is for the digits without the sign, so it matches whether or not the
            // message repeats the minus.
            const char *digits = text[0] == '-' ? text + 1 : text;
            ASSERT_EQ(errors().size(), 1u) << text;
            EXPECT_NE(errors()[0].find(digits), std::string::npos) << errors()[0];
            EXPECT_NE(errors()[0].find("out of range"), std::string::npos) << errors()[0];
        }
    }
}

TEST_F(Grammar, FloatLiteralsReadAsStrtodDoes)
{
    const char *texts[] = {"1.5",  "1e5",   ".5",   "1.",       "0.1",   "1e-05", "2.5E+07",
                           "1e99", "1e-99", "3.14159265358979323846", "123456789012345678.9",
                           "-0.3", "-1e-5"};
    for (const char *text : texts) {
        // strtod gives the oracle's value. Both sides pass through number(), whose 17 significant
        // digits make equal text mean an equal double.
        double expected = std::strtod(text, nullptr);
        EXPECT_EQ(where_value(std::string("amt = ") + text), "qqtab001.amt 1 D" + number(expected))
            << text;
        EXPECT_TRUE(errors().empty()) << text;
    }

    // Digits after the point and rounding stay unset for a literal.
    QpcTop *top = qpc_new_top(nullptr, 0);
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(qp_parse_text(top, "SELECT num FROM qqtab001 WHERE amt = 2.50"), 0);
    // The WHERE of this query is a single predicate node, so its right operand is the literal.
    const QpOperand &lit = top->query->where->c.pred->right;
    ASSERT_EQ(lit.kind, QpDouble);
    EXPECT_EQ(lit.v.d->diga, -1);
    EXPECT_EQ(lit.v.d->round, -1);
    Qpc_top = nullptr;
    qpc_free_top(top);
}

// Day number as date.toordinal() counts it: 1 January of year 1 is day 1.
int ordinal(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    // sys_days counts 1970-01-01 as 0, and adding 719163 makes 0001-01-01 day 1. For 2004-02-29
    // there are 34 years since 1970 with 8 leap days (12418 days) plus 59 days into the year, so
    // 12477 + 719163 = 731640, the value in the model case.
    return int(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count()) + 719163;
}

// The year range and the lower bounds are checked before converting to chrono types, so zero and
// negative months or days fail instead of wrapping to large unsigned values. ok() then checks the
// day against the month with the leap rules: 1900-02-29 and 1700-02-29 fail, 1600-02-29 and
// 2000-02-29 pass.
bool valid_date(int y, int m, int d)
{
    using namespace std::chrono;
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 &&
           year_month_day{year{y} / month{unsigned(m)} / day{unsigned(d)}}.ok();
}

TEST_F(Grammar, DateLiteralsCountDaysLikeToordinal)
{
    const int dates[][3] = {{1, 1, 1},    {1, 12, 31},   {4, 2, 29},    {100, 3, 1},
                            {1900, 2, 28}, {1900, 2, 29}, {1970, 1, 1},  {2000, 2, 29},
                            {2001, 2, 29}, {2004, 2, 29}, {2024, 12, 31}, {2001, 4, 31},
                            {2001, 13, 1}, {2001, 0, 10}, {2001, 1, 0},  {0, 1, 1},
                            {9999, 12, 31}, {10000, 1, 1}, {1600, 2, 29}, {1700, 2, 29}};
    for (const auto &[y, m, d] : dates) {
        std::string args = std::to_string(y) + ", " + std::to_string(m) + ", " + std::to_string(d);
        // Both spellings are parsed. Each message list is copied right away, because the next
        // parse clears it.
        std::string to_num = where_value("num = date.to.num(" + args + ")");
        Lines to_num_errors = errors();
        std::string date = where_value("num = DATE(" + args + ")");
        Lines date_errors = errors();
        if (valid_date(y, m, d)) {
            std::string expected = "qqtab001.num 1 " + std::to_string(ordinal(y, unsigned(m), unsigned(d)));
            EXPECT_EQ(to_num, expected) << args;
            EXPECT_EQ(date, expected) << args;
            EXPECT_TRUE(to_num_errors.empty() && date_errors.empty()) << args;
        } else {
            // The two spellings report in different forms: date.to.num repeats the arguments as
            // written, while DATE labels them Y:, M: and D:.
            EXPECT_EQ(to_num_errors, (Lines{"1: Illegal date format (" + args + ")"})) << args;
            std::string ymd = "Y:" + std::to_string(y) + ", M:" + std::to_string(m) +
                              ", D:" + std::to_string(d);
            EXPECT_EQ(date_errors, (Lines{"1: Illegal date format (" + ymd + ")"})) << args;
        }
    }
    // Arguments too large for an int are invalid, not wrapped.
    where_value("num = date.to.num(2004, 4294967298, 1)");
    EXPECT_EQ(errors(), (Lines{"1: Illegal date format (2004, 4294967298, 1)"}));
}

TEST_F(Grammar, TodayIsOneHostVariableOrTodaysNumber)
{
    QpcTop *top = qpc_new_top(nullptr, 0);
    ASSERT_NE(top, nullptr);
    errors().clear();
    ASSERT_EQ(qp_parse_text(top, "SELECT num FROM qqtab001 WHERE num > current_date AND "
                                 "num < CURRENT_DATE AND num = date() AND num = date.num()"),
              0);
    // front() is only evaluated when the check fails, that is, when a message was caught.
    EXPECT_TRUE(errors().empty()) << errors().front();
    ASSERT_NE(top->current_date, nullptr);
    EXPECT_STREQ(top->current_date->name, "");
    int current_date_uses = 0;
    int32_t today = date_num();
    // The WHERE is a flat AND list of four predicates. The two current_date spellings must share
    // the top's one host variable; date() and date.num() become numbers when the text is parsed.
    for (const QpExprNode *n = top->query->where; n; n = n->next) {
        const QpPredicate *p = n->c.pred;
        if (p->right.kind == QpcHostvar) {
            EXPECT_EQ(p->right.v.hostvar, top->current_date);
            ++current_date_uses;
        } else {
            ASSERT_EQ(p->right.kind, QpLong);
            // Both sides of midnight are possible while the test runs.
            EXPECT_LE(std::abs(p->right.v.l - today), 1);
        }
    }
    EXPECT_EQ(current_date_uses, 2);
    Qpc_top = nullptr;
    qpc_free_top(top);
}

} // namespace
