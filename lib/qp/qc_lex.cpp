// Scanner of the SQL dialect: cuts a query text into the tokens the parser
// reads. Keywords are case-insensitive (names are folded to lower case before
// the keyword lookup), "|" starts a comment, a newline followed by "^"
// continues the line, and "#" in front of an ordering comparison turns it
// into a company-number comparison. Lexical errors are reported and scanning
// goes on, so that one text can show several of them.
#include "qpc_yy.h"

#include "al_alloc.h"
#include "al_hash.h"
#include "sql.h"
#include "vdb_errno.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

QpcLexState qpc_lex;
QpcToken *tokptr;

namespace {

// Token records of the fixed tokens; the parser and the dumps see these texts.
QpcToken tok_end = {TOK_END, const_cast<char *>("END-OF-FILE")};
QpcToken tok_lparen = {TOK_LPAREN, const_cast<char *>("(")};
QpcToken tok_rparen = {TOK_RPAREN, const_cast<char *>(")")};
QpcToken tok_lbrace = {TOK_LBRACE, const_cast<char *>("{")};
QpcToken tok_rbrace = {TOK_RBRACE, const_cast<char *>("}")};
QpcToken tok_plus = {TOK_PLUS, const_cast<char *>("+")};
QpcToken tok_minus = {TOK_MINUS, const_cast<char *>("-")};
QpcToken tok_concat = {TOK_CONCAT, const_cast<char *>("&")};
QpcToken tok_times = {TOK_TIMES, const_cast<char *>("*")};
QpcToken tok_divide = {TOK_DIVIDE, const_cast<char *>("/")};
QpcToken tok_remainder = {TOK_REMAINDER, const_cast<char *>("\\")};
QpcToken tok_eq = {TOK_EQ, const_cast<char *>("=")};
QpcToken tok_ne = {TOK_NE, const_cast<char *>("<>")};
QpcToken tok_gt = {TOK_GT, const_cast<char *>(">")};
QpcToken tok_cgt = {TOK_CGT, const_cast<char *>("#>")};
QpcToken tok_ge = {TOK_GE, const_cast<char *>(">=")};
QpcToken tok_cge = {TOK_CGE, const_cast<char *>("#>=")};
QpcToken tok_lt = {TOK_LT, const_cast<char *>("<")};
QpcToken tok_clt = {TOK_CLT, const_cast<char *>("#<")};
QpcToken tok_le = {TOK_LE, const_cast<char *>("<=")};
QpcToken tok_cle = {TOK_CLE, const_cast<char *>("#<=")};
QpcToken tok_lbracket = {TOK_LBRACKET, const_cast<char *>("[")};
QpcToken tok_rbracket = {TOK_RBRACKET, const_cast<char *>("]")};
QpcToken tok_comma = {TOK_COMMA, const_cast<char *>(",")};
QpcToken tok_semicolon = {TOK_SEMICOLON, const_cast<char *>(";")};

// A keyword's record in the hash table; the table links records through
// `link` and finds them by `text`.
struct QpcKeyword {
    void *link;
    const char *text;
    QpcToken token;
};

#define KW(code, text) {nullptr, text, {code, const_cast<char *>(text)}}
QpcKeyword keyword[QPC_KEYWORDS] = {
    KW(TOK_OR, "or"),
    KW(TOK_AND, "and"),
    KW(TOK_NOT, "not"),
    KW(TOK_SELECT, "select"),
    KW(TOK_FROM, "from"),
    KW(TOK_WHERE, "where"),
    KW(TOK_GROUP, "group"),
    KW(TOK_BY, "by"),
    KW(TOK_HAVING, "having"),
    KW(TOK_ORDER, "order"),
    KW(TOK_ASC, "asc"),
    KW(TOK_DESC, "desc"),
    KW(TOK_BETWEEN, "between"),
    KW(TOK_INRANGE, "inrange"),
    KW(TOK_LIKE, "like"),
    KW(TOK_IN, "in"),
    KW(TOK_EXISTS, "exists"),
    KW(TOK_REFERRED, "referred"),
    KW(TOK_REFERS, "refers"),
    KW(TOK_TO, "to"),
    KW(TOK_PATH, "path"),
    KW(TOK_UNREF, "unref"),
    KW(TOK_SKIP, "skip"),
    KW(TOK_CLEAR, "clear"),
    KW(TOK_ERROR, "error"),
    KW(TOK_SETUNREF, "setunref"),
    KW(TOK_CLEARUNREF, "clearunref"),
    KW(TOK_DATE_NUM, "date.num"),
    KW(TOK_DATE_TO_NUM, "date.to.num"),
    KW(TOK_DATE, "date"),
    KW(TOK_EMPTY, "empty"),
    KW(TOK_CURRENT_DATE, "current_date"),
    KW(TOK_COUNT, "count"),
    KW(TOK_MAX, "max"),
    KW(TOK_MIN, "min"),
    KW(TOK_AVG, "avg"),
    KW(TOK_SUM, "sum"),
    KW(TOK_FOR, "for"),
    KW(TOK_UPDATE, "update"),
    KW(TOK_USING, "using"),
    KW(TOK_AS, "as"),
    KW(TOK_PREPARED, "prepared"),
    KW(TOK_SET, "set"),
    KW(TOK_WITH, "with"),
    KW(TOK_ROWS, "rows"),
    KW(TOK_RETRY, "retry"),
    KW(TOK_REPEAT, "repeat"),
    KW(TOK_LAST, "last"),
    KW(TOK_ROW, "row"),
};
#undef KW

HashTable *sQpcSymtab;

// Character classes of the C locale, whatever locale the process selected.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_name_char(int c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '$' || c == '.'; }

// Collects the text of one token. Characters beyond QPC_TOKEN_MAX are
// dropped and the token is reported once as too long.
struct TokenText {
    char buf[QPC_TOKEN_MAX + 1];
    int len = 0;
    bool overflow = false;

    void add(int c)
    {
        if (len < QPC_TOKEN_MAX)
            buf[len++] = static_cast<char>(c);
        else
            overflow = true;
    }
    const char *finish()
    {
        buf[len] = '\0';
        if (overflow)
            sql_error("Token longer than %d characters: '%.20s...'", QPC_TOKEN_MAX, buf);
        return buf;
    }
};

// A token record for scanned text, allocated from the scanner's pool.
QpcToken *new_token(int code, const char *text)
{
    size_t len = strlen(text);
    auto *tok = static_cast<QpcToken *>(
        mal_allocater(static_cast<long>(sizeof(QpcToken) + len + 1), MAL_BY_ID, qpc_lex.pool));
    if (!tok) {
        // Out of memory: the token still reaches the parser, without its text.
        static QpcToken lost;
        lost.code = code;
        lost.text = const_cast<char *>("");
        sql_error("Out of memory for token '%.20s'", text);
        return &lost;
    }
    tok->code = code;
    tok->text = reinterpret_cast<char *>(tok + 1);
    memcpy(tok->text, text, len + 1);
    return tok;
}

// A keyword's record, or a new record of `code` for the text.
QpcToken *word_token(int code, const char *text)
{
    auto *kw = static_cast<QpcKeyword *>(hash_search(sQpcSymtab, text));
    if (kw)
        return &kw->token;
    return new_token(code, text);
}

// Name: letters, digits, "_", "$" and "." folded to lower case; ".*" ends it.
QpcToken *scan_name(const char *&p, bool host)
{
    TokenText t;
    if (host)
        t.add(':');
    while (is_name_char(static_cast<unsigned char>(*p))) {
        int c = static_cast<unsigned char>(*p++);
        t.add(is_upper(c) ? c - 'A' + 'a' : c);
        if (c == '.' && *p == '*') {
            t.add(*p++);
            break;
        }
    }
    const char *text = t.finish();
    if (!host) {
        auto *kw = static_cast<QpcKeyword *>(hash_search(sQpcSymtab, text));
        if (kw)
            return &kw->token;
    }
    if (host)
        return new_token(TOK_HOST_VARIABLE, text);
    return new_token(text[t.len - 1] == '*' ? TOK_TABLE_STAR : TOK_IDENTIFIER, text);
}

// Number: digits, an optional point with digits, an optional exponent of
// one or two digits. A lone "." is no number.
QpcToken *scan_number(const char *&p, bool host)
{
    TokenText t;
    bool is_float = false;
    int digits = 0;
    if (host)
        t.add(':');
    while (is_digit(*p)) {
        t.add(*p++);
        ++digits;
    }
    if (*p == '.') {
        if (digits == 0 && !is_digit(p[1])) {
            ++p;
            return word_token(TOK_IDENTIFIER, ".");
        }
        t.add(*p++);
        is_float = true;
        while (is_digit(*p))
            t.add(*p++);
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        t.add('e');
        is_float = true;
        if (*p == '+' || *p == '-')
            t.add(*p++);
        if (!is_digit(*p)) {
            sql_error("Digit(s) expected in exponent");
        } else {
            t.add(*p++);
            if (is_digit(*p))
                t.add(*p++);
            if (is_digit(*p)) {
                sql_error("Exponent too large");
                // The rest of the exponent goes with the number, so that it
                // is not read as another token.
                while (is_digit(*p))
                    ++p;
            }
        }
    }
    const char *text = t.finish();
    if (is_float)
        return new_token(TOK_FLOAT_LITERAL, host ? text + 1 : text);
    return new_token(host ? TOK_HOST_VARIABLE : TOK_INTEGER_LITERAL, text);
}

// String between quotes; a doubled quote stands for one. nullptr when the
// text ends inside the string.
QpcToken *scan_string(const char *&p)
{
    TokenText t;
    char quote = *p++;
    for (;;) {
        if (*p == '\0') {
            t.finish();
            sql_error("Expected %c at end of string", quote);
            return nullptr;
        }
        if (*p == quote) {
            if (p[1] != quote)
                break;
            ++p;
        }
        t.add(*p++);
    }
    ++p;
    return new_token(TOK_STRING_LITERAL, t.finish());
}

QpcToken *next_token()
{
    const char *&p = qpc_lex.pos;
    bool host = false;
    for (;;) {
        int c = static_cast<unsigned char>(*p);
        switch (c) {
        case '\0':
            return &tok_end;
        case ' ':
        case '\t':
        case '\r':
            ++p;
            continue;
        case '\n':
            ++p;
            if (*p == '^')
                ++p;   // continuation: the next line counts as this one
            else
                ++qpc_lex.lineno;
            continue;
        case '|':
            while (*p && *p != '\n')
                ++p;
            continue;
        default:
            break;
        }

        if (c == ':' && !host) {
            host = true;
            ++p;
            int n = static_cast<unsigned char>(*p);
            if (!is_alpha(n) && n != '_' && !is_digit(n) && n != '.') {
                sql_error("Host variable expected after ':'");
                host = false;
            }
            continue;
        }
        if (is_alpha(c) || c == '_')
            return scan_name(p, host);
        if (is_digit(c) || c == '.')
            return scan_number(p, host);
        if (c == '\'' || c == '"') {
            QpcToken *tok = scan_string(p);
            if (!tok) {
                p += strlen(p);
                return &tok_end;
            }
            return tok;
        }

        ++p;
        switch (c) {
        case '<':
            if (*p == '=')
                return ++p, &tok_le;
            if (*p == '>')
                return ++p, &tok_ne;
            return &tok_lt;
        case '>':
            if (*p == '=')
                return ++p, &tok_ge;
            return &tok_gt;
        case '!':
            if (*p == '=')
                return ++p, &tok_ne;
            if (*p == '\0') {
                sql_error("Syntax error: '%c' not expected", '!');
                return &tok_end;
            }
            sql_error("Syntax error: '%c' not expected", *p);
            ++p;
            continue;
        case '#':
            if (*p == '<') {
                ++p;
                if (*p == '=')
                    return ++p, &tok_cle;
                return &tok_clt;
            }
            if (*p == '>') {
                ++p;
                if (*p == '=')
                    return ++p, &tok_cge;
                return &tok_cgt;
            }
            continue;   // a stray "#" is dropped; end of text ends the scan above
        case '&': return &tok_concat;
        case '(': return &tok_lparen;
        case ')': return &tok_rparen;
        case '*': return &tok_times;
        case '+': return &tok_plus;
        case ',': return &tok_comma;
        case '-': return &tok_minus;
        case '/': return &tok_divide;
        case ';': return &tok_semicolon;
        case '=': return &tok_eq;
        case '[': return &tok_lbracket;
        case '\\': return &tok_remainder;
        case ']': return &tok_rbracket;
        case '{': return &tok_lbrace;
        case '}': return &tok_rbrace;
        default: {
            // Anything else is handed on as a one-character name, so that the
            // grammar or name resolution reports it.
            char text[2] = {static_cast<char>(c), '\0'};
            return word_token(TOK_IDENTIFIER, text);
        }
        }
    }
}

} // namespace

void qpc_init_keywords()
{
    if (sQpcSymtab)
        return;
    sQpcSymtab = creat_hash_tbl(&keyword[0], &keyword[0].link, &keyword[0].text,
                                QPC_KEYWORD_BUCKETS, HASH_KEY_POINTER);
    for (QpcKeyword &kw : keyword)
        hash_link(sQpcSymtab, &kw);
}

int qpc_keyword(const char *text)
{
    qpc_init_keywords();
    auto *kw = static_cast<QpcKeyword *>(hash_search(sQpcSymtab, text));
    return kw ? kw->token.code : -1;
}

void qpc_lex_begin(const char *text)
{
    qpc_init_keywords();
    if (qpc_lex.pool == 0)
        qpc_lex.pool = mal_reserve_id(MAL_ID_NONE, 10240);
    qpc_lex.lineno = 1;
    qpc_lex.pos = text ? text : "";
    tokptr = nullptr;
}

void qpc_lex_end()
{
    qpc_lex.lineno = 0;
    qpc_lex.pos = nullptr;
    tokptr = nullptr;
    if (qpc_lex.pool > 0)
        mal_reset_id(qpc_lex.pool);
}

int qp_yy_lex()
{
    tokptr = next_token();
    if (QP_DBG & QP_DBG_TOKENS)
        qpdump(0, "%4d -- %s\n", tokptr->code, tokptr->text);
    return tokptr->code;
}

int qpc_lineno()
{
    return qpc_lex.lineno;
}

void qp_yy_error(const char * /*message*/)
{
    // The parser's own wording is not shown: the token says more.
    qpc_errno(E_VDB_SQL_SYNTAX);
    if (!tokptr || tokptr->code == TOK_END)
        sql_error("End of Query not expected");
    else
        sql_error("Syntax error: '%s' not expected", tokptr->text);
}
