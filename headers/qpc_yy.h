// The front end of the SQL compiler: the scanner that cuts a query text into
// tokens, the LALR(1) parser whose actions build the compiled query through
// the model's builder operations, and the entry that runs both over one text.
// One parse at a time: the scanner state and the parse-wide variables are
// process globals.
#pragma once

#include <cstdint>

struct QueryTop;

// Token codes. The grammar declares its terminals with the same numbers.
enum QpcTokenCode : int32_t {
    TOK_END = 0,             // end of text, "END-OF-FILE"
    TOK_LPAREN = 258,
    TOK_RPAREN = 259,
    TOK_LBRACE = 260,
    TOK_RBRACE = 261,
    TOK_OR = 262,
    TOK_AND = 263,
    TOK_NOT = 264,
    TOK_PLUS = 265,
    TOK_MINUS = 266,
    TOK_CONCAT = 267,        // "&"
    TOK_TIMES = 268,
    TOK_DIVIDE = 269,
    TOK_REMAINDER = 270,     // "\"
    TOK_SELECT = 272,
    TOK_FROM = 273,
    TOK_WHERE = 274,
    TOK_GROUP = 275,
    TOK_BY = 276,
    TOK_HAVING = 277,
    TOK_ORDER = 278,
    TOK_ASC = 279,
    TOK_DESC = 280,
    TOK_EQ = 281,
    TOK_NE = 282,            // "<>" and "!="
    TOK_BETWEEN = 283,
    TOK_INRANGE = 284,
    TOK_LIKE = 285,
    TOK_IN = 286,
    TOK_EXISTS = 287,
    TOK_GT = 288,
    TOK_CGT = 289,           // "#>": company-number comparisons
    TOK_GE = 290,
    TOK_CGE = 291,
    TOK_LT = 292,
    TOK_CLT = 293,
    TOK_LE = 294,
    TOK_CLE = 295,
    TOK_REFERRED = 296,
    TOK_REFERS = 297,
    TOK_TO = 298,
    TOK_PATH = 299,
    TOK_UNREF = 300,
    TOK_SKIP = 301,
    TOK_CLEAR = 302,
    TOK_ERROR = 303,
    TOK_SETUNREF = 304,
    TOK_CLEARUNREF = 305,
    TOK_DATE_NUM = 306,
    TOK_DATE_TO_NUM = 307,
    TOK_DATE = 308,
    TOK_EMPTY = 309,
    TOK_HOST_VARIABLE = 310,
    TOK_IDENTIFIER = 311,
    TOK_STRING_LITERAL = 312,
    TOK_FLOAT_LITERAL = 313,
    TOK_INTEGER_LITERAL = 314,
    TOK_TABLE_STAR = 315,
    TOK_CURRENT_DATE = 316,
    TOK_COUNT = 317,
    TOK_MAX = 318,
    TOK_MIN = 319,
    TOK_AVG = 320,
    TOK_SUM = 321,
    TOK_FOR = 322,
    TOK_UPDATE = 323,
    TOK_USING = 324,
    TOK_LBRACKET = 325,
    TOK_RBRACKET = 326,
    TOK_COMMA = 327,
    TOK_SEMICOLON = 328,
    TOK_AS = 329,
    TOK_PREPARED = 330,
    TOK_SET = 331,
    TOK_WITH = 332,
    TOK_ROWS = 333,
    TOK_RETRY = 334,
    TOK_REPEAT = 335,
    TOK_LAST = 336,
    TOK_ROW = 337,
    TOK_END_OF_LINE = 338,   // "END-OF-LINE", never produced by the scanner
};

// One token: fixed tokens are static records, the others are allocated from
// the scanner's pool with the text right behind the record.
struct QpcToken {
    int32_t code;
    char *text;
};

// The longest token text; the scanner's buffer holds one more byte.
inline constexpr int QPC_TOKEN_MAX = 1023;
// Entries of the parser's state and value stacks.
inline constexpr int QPC_STACK_DEPTH = 500;
// Keywords of the dialect and the buckets of their hash table.
inline constexpr int QPC_KEYWORDS = 49;
inline constexpr int QPC_KEYWORD_BUCKETS = 53;

// Scanner state; the line number is 0 outside a parse.
struct QpcLexState {
    long pool;         // allocation id of the token records, 0 before the first parse
    int lineno;
    const char *pos;   // next character of the query text
};
extern QpcLexState qpc_lex;

// The last token handed to the parser.
extern QpcToken *tokptr;

// Builds the keyword table (and the operator table) on first use; later
// calls do nothing.
void qpc_init_keywords();
// The token code of a keyword written in lower case, or -1.
int qpc_keyword(const char *text);

// The next token's code; tokptr points at its record. Lexical errors go to
// sql_error and scanning goes on.
int qp_yy_lex();
// Starts scanning text at line 1 with an empty token pool; qpc_parse does
// this itself. qpc_lex_end ends the scan and releases the token records.
void qpc_lex_begin(const char *text);
void qpc_lex_end();

// 0 when the text was accepted, 1 at a syntax error (the first one ends it).
int qp_yy_parse();
// Reports the syntax error at the current token and sets error number 302.
void qp_yy_error(const char *message);
// The line the scanner is on, 0 outside a parse.
int qpc_lineno();

// Compiles text into the current query top (Qpc_top). Errors are counted
// through sql_error; the caller looks at the count.
void qpc_parse(const char *text);
// Makes top current and compiles text into it: 0 when the text was accepted
// by the grammar, -1 after a syntax error. Semantic errors are only counted
// (qpc_errors), so the caller must look at the count as well.
int qp_parse_text(QueryTop *top, const char *text);
