/* Grammar of the SQL dialect: one SELECT with optional FROM, WHERE, GROUP BY
 * with HAVING, ORDER BY with a retry clause and AS SET, with subqueries, set
 * and range predicates, company-number comparisons, reference predicates,
 * subscripts, combined values and host variables. The actions build the
 * compiled query in the current query top through the model's builder
 * operations, in the order the LALR(1) parser reduces. NOT is not kept as a
 * node: while it is in force every operator is inverted and AND and OR change
 * places. The first syntax error ends the parse; semantic errors are only
 * counted, so that one parse reports all of them. */

%require "3.8"
%define api.prefix {qpc_yy_}
%define api.token.prefix {QT_}
%define parse.error simple
/* The lookahead is checked before any reduction, so that no builder action
   (such as completing a select list before its FROM clause is read) runs on
   a token the grammar then refuses: a syntax error is reported alone. */
%define parse.lac full
%expect 0

%code requires {
#include "qp.h"
#include "qpc_view.h"
#include "qpc_yy.h"
}

%code {
#include "al_date.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

/* The parser's stacks never grow: a text that needs more is a syntax error. */
#define YYINITDEPTH QPC_STACK_DEPTH
#define YYMAXDEPTH QPC_STACK_DEPTH

static int qpc_yy_lex();
static void qpc_yy_error(const char *message);

namespace {

/* Parse-wide state; it lives from the start to the end of one parse. */
QpcQuery *cur_block;      /* the block that receives what is parsed */
bool negation;            /* inside an odd number of NOTs */
int from_position;        /* FROM position of the next table entry */
QpPredicate *set_pred;    /* the IN predicate whose constants are read */
/* The IN predicates around the current one: a subquery inside an IN list
   may hold an IN predicate of its own. */
std::vector<QpPredicate *> outer_set_preds;
std::vector<const char *> path_names;   /* PATH columns, reduced last first */
QpcRefDesc ref;           /* the reference predicate being read */

/* Comparison codes without and with the negation state, by token. */
int comparison_code(int token)
{
    switch (token) {
    case TOK_EQ: return negation ? QP_NE : QP_EQ;
    case TOK_NE: return negation ? QP_EQ : QP_NE;
    case TOK_GT: return negation ? QP_LE : QP_GT;
    case TOK_GE: return negation ? QP_LT : QP_GE;
    case TOK_LT: return negation ? QP_GE : QP_LT;
    case TOK_LE: return negation ? QP_GT : QP_LE;
    case TOK_CGT: return negation ? QP_CLE : QP_CGT;
    case TOK_CGE: return negation ? QP_CLT : QP_CGE;
    case TOK_CLT: return negation ? QP_CGE : QP_CLT;
    case TOK_CLE: return negation ? QP_CGT : QP_CLE;
    default: return 0;
    }
}

/* NOT written in the predicate counts against the negation state. */
int by_negation(int written_not, int plain, int inverted)
{
    return (written_not != 0) == negation ? plain : inverted;
}

/* The value of a digits-only token; false when it does not fit an int. */
bool token_int(const QpcToken *tok, int *value)
{
    const char *end = tok->text + strlen(tok->text);
    auto [ptr, ec] = std::from_chars(tok->text, end, *value);
    return ec == std::errc() && ptr == end;
}

/* The day number of three literal tokens, or -1 for no valid date. */
int literal_date(const QpcToken *y, const QpcToken *m, const QpcToken *d)
{
    int year, month, day;
    if (!token_int(y, &year) || !token_int(m, &month) || !token_int(d, &day))
        return -1;
    return date_to_num(year, month, day);
}

QpOperand *hostvar_operand(const char *text)
{
    QpOperand *op = qp_new_operand(QpcHostvar);
    if (op)
        op->v.hostvar = add_hostvar(Qpc_top, text + 1);   /* without the ':' */
    /* A check parse reads the input variables back from the host variable
       entries once the parse is over. */
    return op;
}

/* CURRENT_DATE: one host variable without a name per query, filled with
   today's date when the query runs. */
QpOperand *current_date_operand()
{
    if (!Qpc_top->current_date) {
        auto *hv = add_hostvar(Qpc_top, "");
        if (hv) {
            hv->value.kind = QpLong;
            hv->type = QP_TYPE_NUMBER;
        }
        Qpc_top->current_date = hv;
    }
    QpOperand *op = qp_new_operand(QpcHostvar);
    if (op)
        op->v.hostvar = Qpc_top->current_date;
    return op;
}

QpOperand *name_operand(const char *name)
{
    QpOperand *op = qp_new_operand(0);
    if (op)
        search_col(cur_block, op, name);
    return op;
}

QpOperand *combined_operand(QpOperandList *list)
{
    QpOperand *op = qp_new_operand(QpcCombined);
    if (!op)
        return nullptr;
    op->v.list = list;
    return make_combined(op);
}

/* "^" in front and "$" behind unless the pattern has them already. */
QpOperand *like_pattern(const char *text)
{
    size_t len = strlen(text);
    std::string pattern = text[0] == '^' ? "" : "^";
    pattern += text;
    if (len == 0 || text[len - 1] != '$')
        pattern += '$';
    return qp_string_operand(pattern.c_str());
}

QpExprNode *predicate_node(QpPredicate *pred)
{
    return pred ? get_new_expr_node(QPN_PREDICATE, pred) : nullptr;
}

/* An indexing of `base` by the parts gathered in `parts`. */
QpOperand *indexing(QpOperand *base, QpSubExpr *parts)
{
    QpOperand *op = make_sub_expr(base, nullptr, QP_INDEXING);
    if (op && op->v.sub && qp_take_depth(op->v.sub, &parts->index1) && qp_take_depth(op->v.sub, &parts->index2) &&
        qp_take_depth(op->v.sub, &parts->size)) {
        op->v.sub->index1 = parts->index1;
        op->v.sub->index2 = parts->index2;
        op->v.sub->size = parts->size;
    }
    if (op && op->v.sub)
        chk_indexing(op->v.sub);
    return op;
}

QpOperand none_operand;   /* stands in where a builder gave nothing */

const QpOperand &operand(const QpOperand *op)
{
    return op ? *op : none_operand;
}

} // namespace
}

%union {
    QpcToken *tok;
    int num;
    QpOperand *op;
    QpOperandList *list;
    QpSubExpr *parts;
    QpExprNode *node;
    QpPredicate *pred;
    QpcSelect *sel;
    QpcQuery *block;
    QpcGroupBy *group;
    QpcOrderBy *order;
}

%token <tok> LPAREN 258 "(" RPAREN 259 ")" LBRACE 260 "{" RBRACE 261 "}"
%token <tok> OR 262 AND 263 NOT 264
%token <tok> PLUS 265 "+" MINUS 266 "-" CONCAT 267 "&"
%token <tok> TIMES 268 "*" DIVIDE 269 "/" REMAINDER 270 "\\"
%token <tok> SELECT 272 FROM 273 WHERE 274 GROUP 275 BY 276 HAVING 277 ORDER 278
%token <tok> ASC 279 DESC 280 EQ 281 "=" NE 282 "<>"
%token <tok> BETWEEN 283 INRANGE 284 LIKE 285 IN 286 EXISTS 287
%token <tok> GT 288 ">" CGT 289 "#>" GE 290 ">=" CGE 291 "#>="
%token <tok> LT 292 "<" CLT 293 "#<" LE 294 "<=" CLE 295 "#<="
%token <tok> REFERRED 296 REFERS 297 TO 298 PATH 299 UNREF 300
%token <tok> SKIP 301 CLEAR 302 ERROR 303 SETUNREF 304 CLEARUNREF 305
%token <tok> DATE_NUM 306 DATE_TO_NUM 307 DATE 308 EMPTY 309
%token <tok> host_variable 310 identifier 311 string_literal 312
%token <tok> float_literal 313 integer_literal 314 table_star 315
%token <tok> CURRENT_DATE 316 COUNT 317 MAX 318 MIN 319 AVG 320 SUM 321
%token <tok> FOR 322 UPDATE 323 USING 324
%token <tok> LBRACKET 325 "[" RBRACKET 326 "]" COMMA 327 "," SEMICOLON 328 ";"
%token <tok> AS 329 PREPARED 330 SET 331 WITH 332 ROWS 333
%token <tok> RETRY 334 REPEAT 335 LAST 336 ROW 337 END_OF_LINE 338

%left OR
%left AND
%precedence NOT
%left "+" "-" "&"
%left "*" "/" "\\"

%type <tok> name count_argument using_opt
%type <num> for_update_opt not_opt aggregate_name comparison_operator range_operator
%type <num> unref_opt unref_mode direction_opt retry_opt repeat_opt sign_opt date_arguments
%type <sel> select_item
%type <node> condition predicate reference_predicate comparison in_predicate
%type <node> exists_predicate like_predicate range_predicate
%type <op> expression primary value reference_operand comparison_right aggregate_call
%type <op> combined_value size_opt
%type <list> expression_list
%type <parts> subscript_opt
%type <block> subquery
%type <group> group_list
%type <order> order_list order_item
%type <tok> from_table_opt

%%

statement:
    start select_statement
    ;

start:
    %empty {
        if (!Qpc_top) {
            sql_error("Global var Qpc_top not set");
            YYABORT;
        }
        cur_block = Qpc_top->query;
        negation = false;
    }
    ;

select_statement:
    select_clause from_clause_opt { complete_select1(cur_block); }
    where_clause_opt group_clause_opt order_clause_opt { complete_select2(cur_block); }
    set_clause_opt
    ;

select_clause:
    SELECT for_update_opt {
        if ($2)
            cur_block->flags |= QPB_FOR_UPDATE;
    }
    select_list
    ;

select_list:
    select_entry
  | select_list "," select_entry
    ;

select_entry:
    select_item { add_select(cur_block, $1, nullptr); }
  | select_item host_variable {
        /* a check parse reads the bound names back as output variables */
        add_select(cur_block, $1, $2->text + 1);
    }
    ;

select_item:
    name { $$ = make_select($1->text, QPS_COLUMN | QPS_USER); }
  | "*" { $$ = make_select(nullptr, QPS_ALL_TABLES | QPS_USER); }
  | table_star {
        std::string table($1->text, strlen($1->text) - 2);   /* without ".*" */
        $$ = make_select(table.c_str(), QPS_TABLE | QPS_USER);
    }
  | aggregate_name "(" name ")" {
        $$ = make_select($3->text, QPS_COLUMN | QPS_USER | $1);
        cur_block->flags |= QPB_GROUPING;
    }
  | COUNT "(" count_argument ")" {
        $$ = make_select($3 ? $3->text : nullptr, QPS_COLUMN | QPS_USER | QP_AGGR_COUNT);
        cur_block->flags |= QPB_GROUPING;
    }
    ;

count_argument:
    name
  | table_star
  | "*" { $$ = nullptr; }
    ;

aggregate_name:
    MIN { $$ = QP_AGGR_MIN; }
  | MAX { $$ = QP_AGGR_MAX; }
  | AVG { $$ = QP_AGGR_AVG; }
  | SUM { $$ = QP_AGGR_SUM; }
    ;

from_clause_opt:
    FROM { from_position = 0; } table_list
  | %empty
    ;

table_list:
    table_entry
  | table_list "," table_entry
    ;

table_entry:
    name for_update_opt using_opt {
        int flags = QPC_TBL_ALIAS | QPC_TBL_ADD | QPC_TBL_ERROR | ($2 ? QPC_TBL_UPDATE : 0);
        QpcTable *t = qpc_table(cur_block, $1->text, $1->text, flags, $3 ? $3->text : nullptr);
        if (t)
            t->from_pos = from_position++;
    }
  | name name for_update_opt using_opt {
        int flags = QPC_TBL_ALIAS | QPC_TBL_ADD | QPC_TBL_ERROR | ($3 ? QPC_TBL_UPDATE : 0);
        QpcTable *t = qpc_table(cur_block, $1->text, $2->text, flags, $4 ? $4->text : nullptr);
        if (t)
            t->from_pos = from_position++;
    }
    ;

using_opt:
    USING host_variable { $$ = $2; }
  | %empty { $$ = nullptr; }
    ;

where_clause_opt:
    WHERE { Qpc_top->clause = QPC_CLAUSE_WHERE; } condition {
        QpExprNode *cond = $3;
        if (cond && (cond->flags & (QPN_AND | QPN_OR)) == QPN_OR)
            cond = make_AND_level(cond);
        cur_block->where = cond;
    }
  | %empty
    ;

condition:
    NOT { negation = !negation; } condition {
        $$ = $3;
        if ($$ && !$$->next)
            $$->flags = uint8_t(($$->flags & ~(QPN_AND | QPN_OR)) | QPN_AND);
        negation = !negation;
    }
  | "(" condition ")" { $$ = $2; }
  | condition OR condition { $$ = merge_list($1, $3, negation ? QPN_AND : QPN_OR); }
  | condition AND condition { $$ = merge_list($1, $3, negation ? QPN_OR : QPN_AND); }
  | predicate
  | reference_predicate
    ;

predicate:
    comparison
  | in_predicate
  | exists_predicate
  | like_predicate
  | range_predicate
    ;

comparison:
    expression {
        $<pred>$ = make_predicate($1, nullptr, 0);
        operand_allowed($1);
    }
    comparison_operator {
        if ($<pred>2)
            $<pred>2->oper = $3;
        operator_allowed($3);
    }
    comparison_right {
        QpPredicate *pred = $<pred>2;
        if (pred) {
            pred->right = operand($5);
            operand_allowed($5);
            comparison_predicate(pred);
        }
        $$ = predicate_node(pred);
    }
    ;

comparison_operator:
    "=" { $$ = comparison_code(TOK_EQ); }
  | "<>" { $$ = comparison_code(TOK_NE); }
  | ">" { $$ = comparison_code(TOK_GT); }
  | ">=" { $$ = comparison_code(TOK_GE); }
  | "<" { $$ = comparison_code(TOK_LT); }
  | "<=" { $$ = comparison_code(TOK_LE); }
  | "#>=" { $$ = comparison_code(TOK_CGE); }
  | "#>" { $$ = comparison_code(TOK_CGT); }
  | "#<=" { $$ = comparison_code(TOK_CLE); }
  | "#<" { $$ = comparison_code(TOK_CLT); }
    ;

comparison_right:
    expression
  | "(" subquery ")" {
        $$ = qp_new_operand(QpcSubquery);
        if ($$)
            $$->v.subquery = $2;
    }
    ;

in_predicate:
    expression not_opt IN "(" {
        outer_set_preds.push_back(set_pred);
        set_pred = make_predicate($1, nullptr, by_negation($2, QP_IN, QP_NOT_IN));
    }
    in_list ")" {
        QpPredicate *pred = set_pred;
        if (pred && finish_in_const_set(pred) < 0)
            sql_error("No memory for the set of IN");
        if (pred)
            check_compnr_expr(pred);
        set_pred = outer_set_preds.empty() ? nullptr : outer_set_preds.back();
        if (!outer_set_preds.empty())
            outer_set_preds.pop_back();
        $$ = predicate_node(pred);
    }
    ;

in_list:
    constant_list
  | subquery {
        if (set_pred) {
            set_pred->right.kind = QpcSubquery;
            set_pred->right.v.subquery = $1;
        }
        subquery_result($1, QP_IN);
    }
    ;

constant_list:
    constant
  | constant_list "," constant
    ;

constant:
    integer_literal { if (set_pred) add_in_const_set(set_pred, $1->code, $1->text); }
  | float_literal { if (set_pred) add_in_const_set(set_pred, $1->code, $1->text); }
  | string_literal { if (set_pred) add_in_const_set(set_pred, $1->code, $1->text); }
  | identifier { if (set_pred) add_in_const_set(set_pred, $1->code, $1->text); }
    ;

exists_predicate:
    EXISTS "(" subquery ")" {
        QpPredicate *pred = make_predicate(nullptr, nullptr,
                                           negation ? QP_NOT_EXISTS : QP_EXISTS);
        if (pred) {
            pred->right.kind = QpcSubquery;
            pred->right.v.subquery = $3;
        }
        subquery_result($3, QP_EXISTS);
        $$ = predicate_node(pred);
    }
    ;

like_predicate:
    expression not_opt LIKE string_literal {
        QpOperand *pattern = like_pattern($4->text);
        QpPredicate *pred = make_predicate($1, pattern, by_negation($2, QP_LIKE, QP_NOT_LIKE));
        if (pred)
            qpc_type_check(&pred->left, &pred->right, 1);
        $$ = predicate_node(pred);
    }
    ;

range_predicate:
    expression range_operator expression AND expression {
        int code = $2;
        if (code == QP_INRANGE && (!$3 || $3->kind != QpcCombined))
            code = QP_BETWEEN;
        QpOperand *range = make_sub_expr($3, $5, QP_RNG);
        if (range && range->v.sub) {
            bool fits = qpc_type_check($1, $3, 1) != 0;
            fits = qpc_type_check($1, $5, 1) != 0 && fits;
            range->v.sub->type = fits ? get_qp_type($3) : QP_TYPE_INVALID;
        }
        QpPredicate *pred = make_predicate($1, range, code);
        if (pred)
            comparison_predicate(pred);
        $$ = predicate_node(pred);
    }
    ;

range_operator:
    not_opt BETWEEN { $$ = by_negation($1, QP_BETWEEN, QP_NOT_BETWEEN); }
  | not_opt INRANGE { $$ = by_negation($1, QP_INRANGE, QP_NOT_INRANGE); }
    ;

reference_predicate:
    reference_head path_opt unref_opt {
        /* the head filled in the description; the path and mode complete it */
        ref.path = path_names.data();
        ref.path_count = int32_t(path_names.size());
        ref.unref = $3;
        $$ = make_reference(cur_block, &ref);
        path_names.clear();
        ref = QpcRefDesc{};
    }
    ;

reference_head:
    reference_operand from_table_opt REFERS TO name {
        ref = QpcRefDesc{};
        ref.direction = QPC_REFERS_TO;
        ref.operand = operand($1);
        ref.target = $5->text;
        ref.from_table = $2 ? $2->text : nullptr;
    }
  | name REFERRED BY reference_operand {
        ref = QpcRefDesc{};
        ref.direction = QPC_REFERRED_BY;
        ref.operand = operand($4);
        ref.target = $1->text;
    }
    ;

reference_operand:
    value
  | name { $$ = make_ref_operand(cur_block, $1->text); }
    ;

from_table_opt:
    FROM name { $$ = $2; }
  | %empty { $$ = nullptr; }
    ;

path_opt:
    PATH path_list { std::reverse(path_names.begin(), path_names.end()); }
  | %empty
    ;

path_list:
    name { path_names.push_back($1->text); }
  | name "," path_list { path_names.push_back($1->text); }
    ;

unref_opt:
    UNREF unref_mode { $$ = $2; }
  | %empty { $$ = 0; }
    ;

unref_mode:
    SKIP { $$ = QP_REF_SKIP; }
  | CLEAR { $$ = QP_REF_CLEAR; }
  | SETUNREF { $$ = QP_REF_SETUNREF; }
  | CLEARUNREF { $$ = QP_REF_CLRUNREF; }
    ;

expression:
    "(" expression ")" { $$ = $2; }
  | expression "+" expression { $$ = make_sub_expr($1, $3, QP_ADD); }
  | expression "-" expression { $$ = make_sub_expr($1, $3, QP_SUB); }
  | expression "*" expression { $$ = make_sub_expr($1, $3, QP_MUL); }
  | expression "/" expression { $$ = make_sub_expr($1, $3, QP_DIV); }
  | expression "\\" expression { $$ = make_sub_expr($1, $3, QP_REM); }
  | expression "&" expression { $$ = make_sub_expr($1, $3, QP_CONCAT); }
  | primary subscript_opt { $$ = $2 ? indexing($1, $2) : $1; }
    ;

primary:
    value
  | name { $$ = name_operand($1->text); }
  | aggregate_call
  | CURRENT_DATE { $$ = current_date_operand(); }
    ;

/* The operands a reference predicate accepts as well as an expression. */
value:
    sign_opt integer_literal { $$ = qp_integer_literal($2->text, $1); }
  | sign_opt float_literal { $$ = qp_float_literal($2->text, $1); }
  | string_literal { $$ = qp_string_operand($1->text); }
  | combined_value
  | host_variable { $$ = hostvar_operand($1->text); }
  | DATE_NUM "(" ")" { $$ = qp_long_operand(date_num()); }
  | DATE_TO_NUM "(" integer_literal "," integer_literal "," integer_literal ")" {
        int n = literal_date($3, $5, $7);
        if (n < 0)
            sql_error("Illegal date format (%s, %s, %s)", $3->text, $5->text, $7->text);
        $$ = qp_long_operand(n);
    }
  | DATE "(" date_arguments ")" { $$ = qp_long_operand($3); }
  | EMPTY { $$ = qp_long_operand(0); }
    ;

sign_opt:
    "-" { $$ = 1; }
  | %empty { $$ = 0; }
    ;

date_arguments:
    integer_literal "," integer_literal "," integer_literal {
        $$ = literal_date($1, $3, $5);
        if ($$ < 0)
            sql_error("Illegal date format (Y:%s, M:%s, D:%s)", $1->text, $3->text, $5->text);
    }
  | %empty { $$ = date_num(); }
    ;

combined_value:
    "{" expression_list "}" { $$ = combined_operand($2); }
  | "{" "}" { $$ = combined_operand(nullptr); }
    ;

expression_list:
    expression {
        $$ = static_cast<QpOperandList *>(qpc_alloc(Qpc_top, sizeof(QpOperandList)));
        if ($$)
            $$->operand = operand($1);
    }
  | expression "," expression_list {
        $$ = static_cast<QpOperandList *>(qpc_alloc(Qpc_top, sizeof(QpOperandList)));
        if ($$) {
            $$->operand = operand($1);
            $$->next = $3;
        }
    }
    ;

subscript_opt:
    "(" expression size_opt ")" {
        $$ = static_cast<QpSubExpr *>(qpc_alloc(Qpc_top, sizeof(QpSubExpr)));
        if ($$) {
            $$->index1 = operand($2);
            $$->size = operand($3);
        }
    }
  | "(" expression "," expression size_opt ")" {
        $$ = static_cast<QpSubExpr *>(qpc_alloc(Qpc_top, sizeof(QpSubExpr)));
        if ($$) {
            $$->index1 = operand($2);
            $$->index2 = operand($4);
            $$->size = operand($5);
        }
    }
  | %empty { $$ = nullptr; }
    ;

size_opt:
    ";" expression { $$ = $2; }
  | %empty { $$ = nullptr; }
    ;

subquery:
    SELECT {
        QpcQuery *outer = cur_block;
        if (negation)
            outer->flags |= QPB_SAVED_NOT;
        negation = false;
        cur_block = get_new_c_query(Qpc_top, outer);
        $<block>$ = cur_block;
    }
    select_item { add_select(cur_block, $3, nullptr); }
    from_clause_opt { complete_select1(cur_block); }
    where_clause_opt {
        QpcQuery *sub = $<block>2;
        cur_block = sub->parent;
        negation = (cur_block->flags & QPB_SAVED_NOT) != 0;
        cur_block->flags &= ~QPB_SAVED_NOT;
        complete_select2(sub);
        Qpc_top->clause = QPC_CLAUSE_WHERE;
        $$ = sub;
    }
    ;

group_clause_opt:
    GROUP BY group_list {
        cur_block->flags |= QPB_GROUPING;
        cur_block->group = $3;
        check_group_ident(cur_block);
    }
    having_clause_opt
  | %empty {
        if (cur_block->flags & QPB_GROUPING)
            check_group_ident(cur_block);
    }
    ;

group_list:
    name { $$ = make_groupby(cur_block, $1->text); }
  | name "," group_list {
        $$ = make_groupby(cur_block, $1->text);
        if ($$)
            $$->next = $3;
        else
            $$ = $3;
    }
    ;

having_clause_opt:
    HAVING { Qpc_top->clause = QPC_CLAUSE_HAVING; } condition { cur_block->having = $3; }
  | %empty
    ;

aggregate_call:
    aggregate_name "(" name ")" { $$ = having_function(cur_block, $1, $3->text); }
  | COUNT "(" count_argument ")" {
        $$ = having_function(cur_block, QP_AGGR_COUNT, $3 ? $3->text : nullptr);
    }
    ;

order_clause_opt:
    ORDER BY order_list {
        cur_block->flags |= QPB_ORDER_BY;
        cur_block->order = $3;
    }
    retry_opt {
        if ($5 >= 0 && cur_block->order)
            generate_retry_expr(cur_block, $5);
    }
  | %empty
    ;

order_list:
    order_item
  | order_item "," order_list {
        $$ = $1;
        if (!$$) {
            $$ = $3;
        } else {
            QpcOrderBy *tail = $$;
            while (tail->next)
                tail = tail->next;
            tail->next = $3;
        }
    }
    ;

order_item:
    identifier direction_opt { $$ = make_orderby(cur_block, $1->text, $2); }
  | integer_literal direction_opt { $$ = make_orderby(cur_block, $1->text, $2); }
    ;

direction_opt:
    ASC { $$ = 0; }
  | DESC { $$ = 1; }
  | %empty { $$ = 0; }
    ;

retry_opt:
    WITH RETRY repeat_opt { $$ = $3; }
  | %empty { $$ = -1; }
    ;

repeat_opt:
    REPEAT LAST ROW { $$ = 1; }
  | %empty { $$ = 0; }
    ;

set_clause_opt:
    AS prepared_opt SET rows_opt
  | %empty
    ;

prepared_opt:
    PREPARED { cur_block->flags |= QPB_PREPARED_SET; }
  | %empty
    ;

rows_opt:
    WITH sign_opt integer_literal ROWS {
        cur_block->set_rows = operand(qp_integer_literal($3->text, $2));
    }
  | WITH host_variable ROWS { cur_block->set_rows = operand(hostvar_operand($2->text)); }
  | %empty
    ;

for_update_opt:
    FOR UPDATE { $$ = 1; }
  | %empty { $$ = 0; }
    ;

not_opt:
    NOT { $$ = 1; }
  | %empty { $$ = 0; }
    ;

name:
    identifier
    ;

%%

/* The grammar's token numbers are the scanner's. */
static constexpr int token_pairs[][2] = {
    {QT_LPAREN, TOK_LPAREN},
    {QT_RPAREN, TOK_RPAREN},
    {QT_LBRACE, TOK_LBRACE},
    {QT_RBRACE, TOK_RBRACE},
    {QT_OR, TOK_OR},
    {QT_AND, TOK_AND},
    {QT_NOT, TOK_NOT},
    {QT_PLUS, TOK_PLUS},
    {QT_MINUS, TOK_MINUS},
    {QT_CONCAT, TOK_CONCAT},
    {QT_TIMES, TOK_TIMES},
    {QT_DIVIDE, TOK_DIVIDE},
    {QT_REMAINDER, TOK_REMAINDER},
    {QT_SELECT, TOK_SELECT},
    {QT_FROM, TOK_FROM},
    {QT_WHERE, TOK_WHERE},
    {QT_GROUP, TOK_GROUP},
    {QT_BY, TOK_BY},
    {QT_HAVING, TOK_HAVING},
    {QT_ORDER, TOK_ORDER},
    {QT_ASC, TOK_ASC},
    {QT_DESC, TOK_DESC},
    {QT_EQ, TOK_EQ},
    {QT_NE, TOK_NE},
    {QT_BETWEEN, TOK_BETWEEN},
    {QT_INRANGE, TOK_INRANGE},
    {QT_LIKE, TOK_LIKE},
    {QT_IN, TOK_IN},
    {QT_EXISTS, TOK_EXISTS},
    {QT_GT, TOK_GT},
    {QT_CGT, TOK_CGT},
    {QT_GE, TOK_GE},
    {QT_CGE, TOK_CGE},
    {QT_LT, TOK_LT},
    {QT_CLT, TOK_CLT},
    {QT_LE, TOK_LE},
    {QT_CLE, TOK_CLE},
    {QT_REFERRED, TOK_REFERRED},
    {QT_REFERS, TOK_REFERS},
    {QT_TO, TOK_TO},
    {QT_PATH, TOK_PATH},
    {QT_UNREF, TOK_UNREF},
    {QT_SKIP, TOK_SKIP},
    {QT_CLEAR, TOK_CLEAR},
    {QT_ERROR, TOK_ERROR},
    {QT_SETUNREF, TOK_SETUNREF},
    {QT_CLEARUNREF, TOK_CLEARUNREF},
    {QT_DATE_NUM, TOK_DATE_NUM},
    {QT_DATE_TO_NUM, TOK_DATE_TO_NUM},
    {QT_DATE, TOK_DATE},
    {QT_EMPTY, TOK_EMPTY},
    {QT_host_variable, TOK_HOST_VARIABLE},
    {QT_identifier, TOK_IDENTIFIER},
    {QT_string_literal, TOK_STRING_LITERAL},
    {QT_float_literal, TOK_FLOAT_LITERAL},
    {QT_integer_literal, TOK_INTEGER_LITERAL},
    {QT_table_star, TOK_TABLE_STAR},
    {QT_CURRENT_DATE, TOK_CURRENT_DATE},
    {QT_COUNT, TOK_COUNT},
    {QT_MAX, TOK_MAX},
    {QT_MIN, TOK_MIN},
    {QT_AVG, TOK_AVG},
    {QT_SUM, TOK_SUM},
    {QT_FOR, TOK_FOR},
    {QT_UPDATE, TOK_UPDATE},
    {QT_USING, TOK_USING},
    {QT_LBRACKET, TOK_LBRACKET},
    {QT_RBRACKET, TOK_RBRACKET},
    {QT_COMMA, TOK_COMMA},
    {QT_SEMICOLON, TOK_SEMICOLON},
    {QT_AS, TOK_AS},
    {QT_PREPARED, TOK_PREPARED},
    {QT_SET, TOK_SET},
    {QT_WITH, TOK_WITH},
    {QT_ROWS, TOK_ROWS},
    {QT_RETRY, TOK_RETRY},
    {QT_REPEAT, TOK_REPEAT},
    {QT_LAST, TOK_LAST},
    {QT_ROW, TOK_ROW},
    {QT_END_OF_LINE, TOK_END_OF_LINE},
};
static_assert([] {
    for (const auto &pair : token_pairs)
        if (pair[0] != pair[1])
            return false;
    return true;
}());

static int qpc_yy_lex()
{
    int code = qp_yy_lex();
    qpc_yy_lval.tok = tokptr;
    return code;
}

static void qpc_yy_error(const char *message)
{
    qp_yy_error(message);
}

int qp_yy_parse()
{
    /* A stack overflow ends the parse like a syntax error. */
    return qpc_yy_parse() == 0 ? 0 : 1;
}

namespace {

/* One parse of text into the current query top; the parser's result. */
int run_parse(const char *text)
{
    static bool tables_ready;
    if (!tables_ready) {
        qp_define_oper();
        tables_ready = true;
    }
    qpc_lex_begin(text);
    int rc = qp_yy_parse();
    qpc_lex_end();
    cur_block = nullptr;
    set_pred = nullptr;
    outer_set_preds.clear();
    path_names.clear();
    ref = QpcRefDesc{};
    return rc;
}

} // namespace

void qpc_parse(const char *text)
{
    run_parse(text);
}

int qp_parse_text(QueryTop *top, const char *text)
{
    Qpc_top = top;
    return run_parse(text) == 0 ? 0 : -1;
}
