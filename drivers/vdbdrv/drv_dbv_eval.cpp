// Evaluation of a database view in the driver: the view's tables are read
// through the session's connection (so its own uncommitted changes are
// seen) and joined by nested loops in the view's table order, each
// condition checked as soon as the tables it names are bound, with the
// client's comparison rules (blank-padded strings, integers, doubles
// rounded to the smaller digit count, combined values lexicographically or
// element-wise, NULL only unequal). Output rows carry plain columns, the
// row's company, row numbers or aggregates; GROUP BY with HAVING, ORDER BY
// and the row limit follow. A scan of one table compared on a unique key
// (or a key with duplicates followed by the primary key) and ordered by it
// is narrowed in the backend (a range with ORDER BY and LIMIT, continued
// after the last row when conditions the backend does not see reject
// some), so that the client's cursor reads stay cheap; float and double
// key columns get bounds widened by the client's rounding.
#include "drv_dbv.h"
#include "al_byteorder.h"
#include "drv_refs.h"

#include "al_float.h"
#include "dd.h"
#include "kss.h"
#include "vdb_errno.h"
#include "yy_regex.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>

namespace {

// Predicates and operand codes of the condition encoding.
enum : int {
    OP_EQ = 1, OP_NE, OP_GT, OP_GE, OP_LT, OP_LE, OP_CGT, OP_CGE, OP_CLT, OP_CLE, OP_LIKE, OP_NOT_LIKE,
    OP_IN, OP_NOT_IN, OP_EXISTS, OP_NOT_EXISTS, OP_BETWEEN, OP_NOT_BETWEEN = 20, OP_INRANGE, OP_NOT_INRANGE,
    OP_REF_FIRST = 23, OP_REF_LAST = 26, OP_COMPNR = 28, OP_COMPNR_CHK = 30,
    N_COL = 40, N_HAVING = 42, N_HOSTVAR = 43, N_COMPNR_TBL = 46, N_COMPNR_SPEC = 47, N_SUBQUERY = 48,
    N_COMBINED = 50, N_SUBQ_VALUE = 52, N_ADD = 150, N_SUB, N_MUL, N_DIV, N_REM, N_CONCAT, N_RANGE, N_PAREN,
    N_INDEXING, N_OR = 160, N_AND = 161, N_NOP = 163, N_INCOL = 165,
    F_NONE = 0, F_MIN, F_MAX, F_SUM_L, F_SUM_D, F_AVG_L, F_AVG_D, F_COUNT, F_COMPNR, F_ROWNR, F_EXISTS,
};

// The regular expression area of a LIKE pattern.
constexpr int PATTERN_AREA = 1024;
// A narrowed scan reads at least this many rows per backend query.
constexpr int64_t MIN_CHUNK = 16;

bool is_int_type(int t)
{
    return t == DDT_BYTE || t == DDT_SHORT || t == DDT_LONG || (t >= DDT_INT_T && t <= DDT_INT_V) ||
           t == DDT_ENUM || t == DDT_SET;
}

bool is_string_type(int t)
{
    return t == DDT_STRING || t == DDT_MSTRING;
}

DbvValue long_value(int64_t v)
{
    DbvValue r;
    r.kind = DBV_LONG;
    r.l = int32_t(uint32_t(uint64_t(v)));
    return r;
}

DbvValue double_value(double v, int digits)
{
    DbvValue r;
    r.kind = DBV_DOUBLE;
    r.d = v;
    r.digits = digits;
    r.rounding = 1;
    return r;
}

// The value of a stored column, as the client turns column bytes into
// operands: integers of every width, floats and doubles with the column's
// decimals, strings of the column's length.
DbvValue column_value(const DrvColumn &c, const uint8_t *p)
{
    DbvValue v;
    switch (c.type) {
    case DDT_BYTE:
    case DDT_ENUM: return long_value(p[0]);
    case DDT_SHORT: return long_value(be_get_s16(p));
    case DDT_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return double_value(f, 255);  // a column's value has no digit count of its own
    }
    case DDT_DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return double_value(d, 255);
    }
    case DDT_STRING:
    case DDT_MSTRING:
        v.kind = DBV_STRING;
        v.s.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), size_t(c.length)));
        return v;
    default:
        if (is_int_type(c.type))
            return long_value(be_get_s32(p));
        v.kind = DBV_STRING;  // anything else compares as its bytes
        v.s.assign(reinterpret_cast<const char *>(p), size_t(c.length));
        return v;
    }
}

// Texts compare as the client compares them: by the collation of its
// locale, the shorter padded with blanks.
int strcmp_padded(const std::string &a, const std::string &b)
{
    return KSSmbs_strcmp_with_padding(a.data(), a.size(), b.data(), b.size());
}

// The digit count of a value: 6 for integers; a double's digits byte, of
// which 128 and above (a negative count on the client) means unset.
int digits_of(const DbvValue &v)
{
    return v.kind == DBV_LONG ? 6 : v.digits >= 128 ? -1 : v.digits;
}

// The smaller digit count of two; an unset count gives way to a set one.
int smaller_digits(int a, int b)
{
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
}

double number_of(const DbvValue &v)
{
    return v.kind == DBV_LONG ? double(v.l) : v.d;
}

bool is_number(const DbvValue &v)
{
    return v.kind == DBV_LONG || v.kind == DBV_DOUBLE;
}

// The elements of a combined value, or the value itself as a list of one.
const std::vector<DbvValue> &elements(const DbvValue &v, std::vector<DbvValue> &scratch)
{
    if (v.kind == DBV_COMBINED)
        return v.elems;
    scratch.assign(1, v);
    return scratch;
}

}  // namespace

int dbv_compare(const DbvValue &a, const DbvValue &b)
{
    if (a.kind == DBV_COMBINED || b.kind == DBV_COMBINED) {
        std::vector<DbvValue> sa, sb;
        const auto &ea = elements(a, sa);
        const auto &eb = elements(b, sb);
        for (size_t i = 0; i < std::min(ea.size(), eb.size()); ++i) {
            int c = dbv_compare(ea[i], eb[i]);
            if (c != 0)
                return c;
        }
        return 0;
    }
    if (a.kind == DBV_STRING && b.kind == DBV_STRING)
        return strcmp_padded(a.s, b.s);
    if (a.kind == DBV_LONG && b.kind == DBV_LONG)
        return a.l < b.l ? -1 : a.l > b.l ? 1 : 0;
    if (is_number(a) && is_number(b)) {
        int digits = smaller_digits(digits_of(a), digits_of(b));
        if (digits < 0)
            digits = 6;
        double x = b_round(number_of(a), digits, ROUND_HALF_UP);
        double y = b_round(number_of(b), digits, ROUND_HALF_UP);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return 2;
}

DbvRowLayout dbv_layout(const DbvDef &def)
{
    int ncols = 0;
    for (const DbvOutcol &c : def.outcols)
        ncols = std::max(ncols, c.rds_col);
    std::vector<int> sizes(size_t(ncols), 1);
    for (const DbvOutcol &c : def.outcols)
        if (c.rds_col >= 1)
            sizes[size_t(c.rds_col - 1)] = c.size * std::max(1, c.depth);
    DbvRowLayout l;
    for (int s : sizes) {
        l.offsets.push_back(l.length);
        l.length += s;
    }
    return l;
}

namespace {

// A column named in the view, resolved against its table: plain columns
// (one position, or a combined column's or an _indexN's positions), or
// the table's company.
struct ColRef {
    std::vector<int> positions;
    bool compnr = false;
    bool dlock = false;
};

// One table of the view in the current pass.
struct Source {
    const DrvTable *dd = nullptr;
    BackendTable bt{};
    bool exists = false;
    bool loaded = false;
    std::deque<std::vector<uint8_t>> rows;  // stable addresses for bindings
};

using Binding = std::vector<const uint8_t *>;

struct Eval {
    const DbvHost &host;
    DbvView &view;
    const DbvDef &def;
    int compnr = 0;
    std::vector<Source> src;
    Binding cur;
    const std::vector<Binding> *group = nullptr;  // rows of the group (HAVING)
    std::map<std::pair<int, std::string>, ColRef> refs;
    std::map<std::string, std::vector<char>> patterns;
    int error = 0;
    std::string message;
    int64_t row_number = 0;

    Eval(const DbvHost &h, DbvView &v) : host(h), view(v), def(*v.def) {}

    int fail(int number, const std::string &m)
    {
        if (error == 0) {
            error = number;
            message = m;
        }
        return -1;
    }
};

// ---- Columns ----------------------------------------------------------------------------

const ColRef *resolve(Eval &e, int table, const std::string &column)
{
    auto key = std::make_pair(table, column);
    auto it = e.refs.find(key);
    if (it != e.refs.end())
        return &it->second;
    if (table < 1 || size_t(table) > e.src.size()) {
        e.fail(E_VDB_SQL, "column " + column + " of table " + std::to_string(table) + ", which the view lacks");
        return nullptr;
    }
    const DrvTable &t = *e.src[size_t(table - 1)].dd;
    std::string field = column.substr(column.rfind('.') == std::string::npos ? 0 : column.rfind('.') + 1);
    ColRef r;
    if (field == "_compnr") {
        r.compnr = true;
    } else if (field == "_dlock") {
        r.dlock = true;
    } else {
        r.positions = drv_field_positions(t, field);
        if (r.positions.empty() && field.rfind("_index", 0) == 0) {
            int number = std::atoi(field.c_str() + 6);
            for (const DrvIndex &x : t.indexes)
                if (x.number == number && number > 0)
                    r.positions = x.positions;
        }
        if (r.positions.empty()) {
            e.fail(E_VDB_SQL, "unknown column " + field + " of table " + t.name);
            return nullptr;
        }
    }
    return &e.refs.emplace(key, std::move(r)).first->second;
}

DbvValue ref_value(Eval &e, int table, const ColRef &r, const uint8_t *row)
{
    if (r.compnr)
        return long_value(e.compnr);
    if (r.dlock)
        return long_value(0);
    const DrvTable &t = *e.src[size_t(table - 1)].dd;
    if (r.positions.size() == 1)
        return column_value(t.columns[size_t(r.positions[0])], row + t.columns[size_t(r.positions[0])].offset);
    DbvValue v;
    v.kind = DBV_COMBINED;
    for (int p : r.positions)
        v.elems.push_back(column_value(t.columns[size_t(p)], row + t.columns[size_t(p)].offset));
    return v;
}

// Rows of a table for the pass, read once: every row of the company.
int load(Eval &e, int table)
{
    Source &s = e.src[size_t(table - 1)];
    if (s.loaded || !s.exists) {
        s.loaded = true;
        return 0;
    }
    std::vector<std::vector<uint8_t>> rows;
    int error = 0;
    if (e.host.backend->find_rows(e.host.conn, &s.bt, {}, nullptr, &rows, &error) != 0)
        return e.fail(error, "cannot read table " + s.dd->name);
    for (auto &r : rows) {
        r.resize(std::max(r.size(), size_t(s.dd->row_length)), 0);
        s.rows.push_back(std::move(r));
    }
    s.loaded = true;
    return 0;
}

// ---- Operands ---------------------------------------------------------------------------

int eval_operand(Eval &e, const DbvNode &n, DbvValue &out);
int eval_node(Eval &e, const DbvNode &n);
int run_subquery(Eval &e, const DbvNode &n, DbvValue &out);

// The aggregate of a column over the rows of the current group.
int aggregate(Eval &e, int func, int table, const std::string &column, uint8_t out_type, DbvValue &out)
{
    static const std::vector<Binding> none;
    const std::vector<Binding> &rows = e.group ? *e.group : none;
    if (func == F_COUNT) {
        out = long_value(int64_t(rows.size()));
        return 0;
    }
    if (func == F_EXISTS) {
        out = long_value(rows.empty() ? 0 : 1);
        return 0;
    }
    const ColRef *r = resolve(e, table, column);
    if (!r)
        return -1;
    int64_t lsum = 0;
    double dsum = 0;
    int digits = 255;
    bool have = false;
    DbvValue best;
    for (const Binding &b : rows) {
        const uint8_t *row = b[size_t(table - 1)];
        if (!row && !r->compnr)
            continue;  // a table the rows do not bind
        DbvValue v = ref_value(e, table, *r, row);
        if (v.kind == DBV_NULL)
            continue;
        switch (func) {
        case F_MIN:
        case F_MAX: {
            int c = have ? dbv_compare(v, best) : 0;
            if (c == 2)
                return e.fail(E_VDB_SQL, "values of " + column + " cannot be compared");
            if (!have || (func == F_MIN ? c < 0 : c > 0))
                best = v;
            break;
        }
        case F_SUM_L:
        case F_AVG_L:
            if (!is_number(v))
                return e.fail(E_VDB_SQL, "sum of the text column " + column);
            lsum += v.kind == DBV_LONG ? v.l : int64_t(v.d);
            break;
        case F_SUM_D:
        case F_AVG_D:
            if (!is_number(v))
                return e.fail(E_VDB_SQL, "sum of the text column " + column);
            dsum += number_of(v);
            digits = digits_of(v) < 0 ? digits : std::min(digits, digits_of(v));
            break;
        default: return e.fail(E_VDB_SQL, "unknown aggregate " + std::to_string(func));
        }
        have = true;
    }
    if (!have) {
        out = DbvValue{};  // no value over no rows
        return 0;
    }
    int64_t count = int64_t(rows.size());
    bool integer_out = out_type >= 1 && out_type <= 3;
    switch (func) {
    case F_MIN: case F_MAX: out = best; break;
    case F_SUM_L: out = long_value(lsum); break;
    case F_SUM_D: out = double_value(dsum, digits); break;
    case F_AVG_L:
        out = integer_out || out_type == 0 ? long_value(lsum / count) : double_value(double(lsum) / double(count), 255);
        break;
    case F_AVG_D:
        out = integer_out ? long_value(int64_t(dsum) / count) : double_value(dsum / double(count), digits);
        break;
    }
    return 0;
}

int arithmetic(Eval &e, int code, const DbvValue &a, const DbvValue &b, DbvValue &out)
{
    if (code == N_CONCAT) {
        if (a.kind != DBV_STRING || b.kind != DBV_STRING)
            return e.fail(E_VDB_SQL, "Expected string type");
        out.kind = DBV_STRING;
        out.s = a.s + b.s;
        return 0;
    }
    if (a.kind == DBV_NULL || b.kind == DBV_NULL) {
        out = DbvValue{};
        return 0;
    }
    if (!is_number(a) || !is_number(b))
        return e.fail(E_VDB_SQL, "arithmetic on a text");
    if (a.kind == DBV_LONG && b.kind == DBV_LONG && code != N_DIV) {
        int64_t x = a.l, y = b.l;
        switch (code) {
        case N_ADD: out = long_value(x + y); return 0;
        case N_SUB: out = long_value(x - y); return 0;
        case N_MUL: out = long_value(x * y); return 0;
        default:
            if (y == 0)
                return e.fail(E_VDB_SQL, "Modulo 0 in expression");
            out = long_value(y == -1 ? 0 : x % y);
            return 0;
        }
    }
    double x = number_of(a), y = number_of(b);
    int sd = smaller_digits(digits_of(a), digits_of(b));
    int digits = sd < 0 ? 255 : sd;
    switch (code) {
    case N_ADD: out = double_value(x + y, digits); return 0;
    case N_SUB: out = double_value(x - y, digits); return 0;
    case N_MUL: out = double_value(x * y, digits); return 0;
    case N_DIV:
        if (y == 0)
            return e.fail(E_VDB_SQL, "Divide by 0 in expression");
        out = double_value(x / y, digits);
        return 0;
    default: {
        auto xi = int64_t(x), yi = int64_t(y);
        if (yi == 0)
            return e.fail(E_VDB_SQL, "Modulo 0 in expression");
        out = double_value(double(yi == -1 ? 0 : xi % yi), digits);
        return 0;
    }
    }
}

int eval_operand(Eval &e, const DbvNode &n, DbvValue &out)
{
    switch (n.code) {
    case DBV_STRING: case DBV_LONG: case DBV_DOUBLE: case DBV_SET: case DBV_NULL:
        out = n.value;
        return 0;
    case N_COL: {
        const ColRef *r = resolve(e, n.table, n.column);
        if (!r)
            return -1;
        const uint8_t *row = e.cur[size_t(n.table - 1)];
        if (!row && !r->compnr)
            return e.fail(E_VDB_SQL, "column " + n.column + " of a table without a current row");
        out = ref_value(e, n.table, *r, row);
        return 0;
    }
    case N_HAVING: return aggregate(e, n.func, n.table, n.column, 0, out);
    case N_HOSTVAR: {
        auto it = e.view.hostvars.find(n.index);
        if (it == e.view.hostvars.end())
            return e.fail(E_VDB_SQL, "host variable " + std::to_string(n.index) + " has no value");
        out = it->second;
        return 0;
    }
    case N_SUBQ_VALUE: {
        auto it = e.view.subq_values.find(n.index);
        if (it == e.view.subq_values.end())
            return e.fail(E_VDB_SQL, "subquery value " + std::to_string(n.index) + " was not sent");
        out = it->second;
        return 0;
    }
    case N_INCOL:
        if (n.index < 1 || size_t(n.index) > e.view.input.size())
            return e.fail(E_VDB_SQL, "input column " + std::to_string(n.index) + " has no value");
        out = e.view.input[size_t(n.index - 1)];
        return 0;
    case N_COMPNR_TBL:
        if (n.table < 1 || size_t(n.table) > e.src.size())
            return e.fail(E_VDB_SQL, "company of a table the view lacks");
        out = long_value(e.compnr);
        return 0;
    case N_COMPNR_SPEC:
    case N_PAREN:
        if (n.kids.empty())
            return e.fail(E_VDB_SQL, "operand without its value");
        return eval_operand(e, n.kids[0], out);
    case N_SUBQUERY: return run_subquery(e, n, out);
    case N_COMBINED:
        out = DbvValue{};
        out.kind = DBV_COMBINED;
        for (const DbvNode &k : n.kids) {
            DbvValue v;
            if (eval_operand(e, k, v) != 0)
                return -1;
            out.elems.push_back(std::move(v));
        }
        return 0;
    case N_ADD: case N_SUB: case N_MUL: case N_DIV: case N_REM: case N_CONCAT: {
        DbvValue a, b;
        if (n.kids.size() != 2 || eval_operand(e, n.kids[0], a) != 0 || eval_operand(e, n.kids[1], b) != 0)
            return -1;
        return arithmetic(e, n.code, a, b, out);
    }
    case N_INDEXING: {
        // The operand from the first index (counted from 1) on, size
        // characters long (or to the end when the size is 0).
        DbvValue v, from, to, size;
        if (n.kids.size() != 4 || eval_operand(e, n.kids[0], v) != 0 || eval_operand(e, n.kids[1], from) != 0 ||
            eval_operand(e, n.kids[2], to) != 0 || eval_operand(e, n.kids[3], size) != 0)
            return -1;
        if (v.kind != DBV_STRING) {
            out = v;
            return 0;
        }
        int64_t start = is_number(from) ? int64_t(number_of(from)) : 1;
        int64_t len = is_number(size) ? int64_t(number_of(size)) : 0;
        if (len <= 0 && is_number(to))
            len = int64_t(number_of(to)) - start + 1;
        start = std::max<int64_t>(start, 1);
        out.kind = DBV_STRING;
        out.s = size_t(start - 1) < v.s.size() ? v.s.substr(size_t(start - 1), len > 0 ? size_t(len) : std::string::npos)
                                               : std::string();
        return 0;
    }
    case N_NOP: out = DbvValue{}; return 0;
    default: return e.fail(E_VDB_SQL, "operand " + std::to_string(n.code) + " cannot be evaluated here");
    }
}

// ---- Predicates -------------------------------------------------------------------------

// 1 when the relation of op holds between c (the comparison) and 0.
bool holds(int op, int c)
{
    switch (op) {
    case OP_NE: return c != 0;
    case OP_GT: case OP_CGT: return c > 0;
    case OP_GE: case OP_CGE: return c >= 0;
    case OP_LT: case OP_CLT: return c < 0;
    case OP_LE: case OP_CLE: return c <= 0;
    default: return c == 0;
    }
}

// The single value a driver subquery stands for in a comparison.
DbvValue single(const DbvValue &v)
{
    if (v.kind == DBV_SET)
        return v.elems.empty() ? DbvValue{} : v.elems[0];
    return v;
}

// 1 holds, 0 does not, -1 error.
int relation(Eval &e, int op, const DbvValue &l0, const DbvValue &r0)
{
    DbvValue l = single(l0), r = single(r0);
    if (l.kind == DBV_NULL || r.kind == DBV_NULL)
        return op == OP_NE ? 1 : 0;
    if ((op >= OP_CGT && op <= OP_CLE) && (l.kind == DBV_COMBINED || r.kind == DBV_COMBINED)) {
        // Every element must satisfy the relation on its own.
        std::vector<DbvValue> sl, sr;
        const auto &el = elements(l, sl);
        const auto &er = elements(r, sr);
        for (size_t i = 0; i < std::min(el.size(), er.size()); ++i) {
            if (el[i].kind == DBV_NULL || er[i].kind == DBV_NULL)
                return 0;
            int c = dbv_compare(el[i], er[i]);
            if (c == 2)
                return e.fail(E_VDB_SQL, "Illegal type in do_compare");
            if (!holds(op, c))
                return 0;
        }
        return 1;
    }
    if (l.kind == DBV_COMBINED || r.kind == DBV_COMBINED) {
        std::vector<DbvValue> sl, sr;
        const auto &el = elements(l, sl);
        const auto &er = elements(r, sr);
        for (size_t i = 0; i < std::min(el.size(), er.size()); ++i)
            if (el[i].kind == DBV_NULL || er[i].kind == DBV_NULL)
                return op == OP_NE ? 1 : 0;
    }
    int c = dbv_compare(l, r);
    if (c == 2)
        return e.fail(E_VDB_SQL, "Illegal type in do_compare");
    return holds(op, c) ? 1 : 0;
}

int like(Eval &e, const DbvValue &subject, const DbvValue &pattern)
{
    if (subject.kind != DBV_STRING || pattern.kind != DBV_STRING)
        return e.fail(E_VDB_SQL, "LIKE needs two texts");
    auto it = e.patterns.find(pattern.s);
    if (it == e.patterns.end()) {
        std::vector<char> area(PATTERN_AREA);
        if (!yy_expr_compile_low_level(pattern.s.c_str(), area.data(), area.data() + area.size(), 0))
            return e.fail(E_VDB_SQL, "Error for compile");
        it = e.patterns.emplace(pattern.s, std::move(area)).first;
    }
    return yy_expr_step(subject.s.c_str(), it->second.data()) ? 1 : 0;
}

bool member(const DbvValue &set, const DbvValue &v)
{
    for (const DbvValue &x : set.elems)
        if (x.kind != DBV_NULL && dbv_compare(v, x) == 0)
            return true;
    return false;
}

// A company text: numbers of three digits separated by commas.
int company_listed(Eval &e, const std::string &text, int compnr)
{
    size_t at = 0;
    while (at < text.size()) {
        if (at + 3 > text.size() || !std::isdigit(uint8_t(text[at])) || !std::isdigit(uint8_t(text[at + 1])) ||
            !std::isdigit(uint8_t(text[at + 2])))
            return e.fail(E_VDB_SQL, "Incorrect format for companynr specification");
        if (std::atoi(text.substr(at, 3).c_str()) == compnr)
            return 1;
        at += 3;
        if (at < text.size() && text[at++] != ',')
            return e.fail(E_VDB_SQL, "Incorrect format for companynr specification");
    }
    return 0;
}

int predicate(Eval &e, const DbvNode &n)
{
    if (n.kids.size() != 2)
        return e.fail(E_VDB_SQL, "predicate without its operands");
    const DbvNode &ln = n.kids[0], &rn = n.kids[1];
    int op = n.code;
    if (op == OP_EXISTS || op == OP_NOT_EXISTS) {
        DbvValue v;
        if (eval_operand(e, ln.code == N_NOP ? rn : ln, v) != 0)
            return -1;
        bool some = v.kind == DBV_LONG ? v.l != 0 : v.kind == DBV_SET ? !v.elems.empty() : v.kind != DBV_NULL;
        return (op == OP_EXISTS) == some ? 1 : 0;
    }
    if (op == OP_BETWEEN || op == OP_NOT_BETWEEN || op == OP_INRANGE || op == OP_NOT_INRANGE) {
        if (rn.code != N_RANGE || rn.kids.size() != 2)
            return e.fail(E_VDB_SQL, "Expected Subexpr entry");
        DbvValue v, lo, hi;
        if (eval_operand(e, ln, v) != 0 || eval_operand(e, rn.kids[0], lo) != 0 ||
            eval_operand(e, rn.kids[1], hi) != 0)
            return -1;
        bool element_wise = op == OP_INRANGE || op == OP_NOT_INRANGE;
        int above = relation(e, element_wise ? OP_CGE : OP_GE, v, lo);
        if (above < 0)
            return -1;
        if (op == OP_NOT_BETWEEN && !above)
            return 1;
        int below = relation(e, element_wise ? OP_CLE : OP_LE, v, hi);
        if (below < 0)
            return -1;
        bool in = above && below;
        return (op == OP_BETWEEN || op == OP_INRANGE) == in ? 1 : 0;
    }
    DbvValue l, r;
    if (eval_operand(e, ln, l) != 0 || eval_operand(e, rn, r) != 0)
        return -1;
    switch (op) {
    case OP_LIKE:
    case OP_NOT_LIKE: {
        int m = like(e, l, r);
        return m < 0 ? -1 : (op == OP_LIKE) == (m == 1) ? 1 : 0;
    }
    case OP_IN:
    case OP_NOT_IN:
        if (r.kind == DBV_NULL && rn.code == N_SUBQUERY)
            return op == OP_NOT_IN ? 1 : 0;
        if (r.kind != DBV_SET)
            return e.fail(E_VDB_SQL, "Incorrect operand2 for IN operator (" + std::to_string(r.kind) + ")");
        if (l.kind == DBV_NULL)
            return 0;
        return (op == OP_IN) == member(r, l) ? 1 : 0;
    // The client generates the companies of a "Compnr" condition itself:
    // each pass of the view runs for one company it sent, so here both
    // operators check the pass's company against the companies the
    // condition names (a number, a set, or a text such as "001,005").
    case OP_COMPNR:
    case OP_COMPNR_CHK: {
        DbvValue c = single(l);
        if (c.kind != DBV_LONG)
            return e.fail(E_VDB_SQL, "company check without a company");
        if (r.kind == DBV_STRING)
            return company_listed(e, r.s, c.l);
        if (r.kind == DBV_LONG)
            return c.l == r.l ? 1 : 0;
        if (r.kind == DBV_SET)
            return member(r, c) ? 1 : 0;
        return e.fail(E_VDB_SQL, "Expected LONG for compnr, found type " + std::to_string(r.kind));
    }
    default:
        if ((op >= OP_EQ && op <= OP_CLE) || (op >= OP_REF_FIRST && op <= OP_REF_LAST))
            return relation(e, op, l, r);
        return e.fail(E_VDB_SQL, "Unimplemented operator " + std::to_string(op) + " in eval_expression");
    }
}

// 1 holds, 0 does not, -1 error.
int eval_node(Eval &e, const DbvNode &n)
{
    if (n.code == N_AND || n.code == N_OR) {
        for (const DbvNode &k : n.kids) {
            int r = eval_node(e, k);
            if (r < 0)
                return -1;
            if (n.code == N_AND ? r == 0 : r == 1)
                return r;
        }
        return n.code == N_AND ? 1 : 0;
    }
    return predicate(e, n);
}

// ---- Tables used by a condition ---------------------------------------------------------

void tables_of(const DbvNode &n, std::set<int> &out)
{
    if (n.code == N_COL || n.code == N_HAVING || n.code == N_COMPNR_TBL)
        out.insert(n.table);
    if (n.code == N_SUBQUERY && n.table)
        out.insert(n.table);
    for (const DbvNode &k : n.kids)
        tables_of(k, out);
    if (n.subq) {
        if (n.subq->has_where)
            tables_of(n.subq->where, out);
        for (int t : n.subq->tables)
            out.erase(t);  // the subquery's own tables are bound inside it
    }
}

void subquery_tables(const DbvNode &n, std::set<int> &out)
{
    if (n.subq) {
        out.insert(n.subq->tables.begin(), n.subq->tables.end());
        if (n.subq->has_where)
            subquery_tables(n.subq->where, out);
    }
    for (const DbvNode &k : n.kids)
        subquery_tables(k, out);
}

// The conjuncts of a condition: the nodes of its top AND list.
std::vector<const DbvNode *> conjuncts(const DbvQuery &q)
{
    std::vector<const DbvNode *> out;
    if (!q.has_where)
        return out;
    if (q.where.code == N_AND)
        for (const DbvNode &k : q.where.kids)
            out.push_back(&k);
    else
        out.push_back(&q.where);
    return out;
}

// ---- Nested loops -----------------------------------------------------------------------

// Joins tables (view indexes) in order; at each level the conditions whose
// tables are then all bound are checked; row is called for every binding
// that passes them all and returns false to stop.
struct Loop {
    std::vector<int> tables;
    std::vector<std::vector<const DbvNode *>> checks;  // per level
};

Loop plan_loop(const std::vector<int> &tables, const DbvQuery &q)
{
    Loop l;
    l.tables = tables;
    l.checks.resize(std::max<size_t>(tables.size(), 1));
    for (const DbvNode *c : conjuncts(q)) {
        std::set<int> used;
        tables_of(*c, used);
        size_t level = 0;
        for (size_t i = 0; i < tables.size(); ++i)
            if (used.count(tables[i]))
                level = i;
        l.checks[level].push_back(c);
    }
    return l;
}

// Whether every check holds for the tables bound now: 1 yes, 0 one fails,
// below 0 (as eval_node) an error.
int checks_hold(Eval &e, const std::vector<const DbvNode *> &checks)
{
    for (const DbvNode *c : checks) {
        int ok = eval_node(e, *c);
        if (ok <= 0)
            return ok;
    }
    return 1;
}

int run_loop(Eval &e, const Loop &l, size_t level, const std::function<int()> &row)
{
    if (l.tables.empty()) {
        int ok = checks_hold(e, l.checks[0]);
        if (ok <= 0)
            return ok;
        return row();
    }
    int t = l.tables[level];
    if (load(e, t) != 0)
        return -1;
    Source &s = e.src[size_t(t - 1)];
    for (const std::vector<uint8_t> &r : s.rows) {
        e.cur[size_t(t - 1)] = r.data();
        int ok = checks_hold(e, l.checks[level]);
        if (ok < 0)
            return -1;
        if (ok == 0)
            continue;
        int go = level + 1 < l.tables.size() ? run_loop(e, l, level + 1, row) : row();
        if (go <= 0) {
            e.cur[size_t(t - 1)] = nullptr;
            return go;
        }
    }
    e.cur[size_t(t - 1)] = nullptr;
    return 1;
}

// A driver-run subquery: COUNT, EXISTS, an aggregate, or the values of
// its column (a set, of which a comparison takes the first).
int run_subquery(Eval &e, const DbvNode &n, DbvValue &out)
{
    const DbvQuery &q = *n.subq;
    for (int t : q.tables)
        if (t < 1 || size_t(t) > e.src.size())
            return e.fail(E_VDB_SQL, "subquery on a table the view lacks");
    Loop l = plan_loop(q.tables, q);
    Binding saved = e.cur;
    std::vector<Binding> rows;
    bool exists_only = n.func == F_EXISTS;
    int rc = run_loop(e, l, 0, [&]() {
        rows.push_back(e.cur);
        return exists_only ? 0 : 1;
    });
    e.cur = saved;
    if (rc < 0)
        return -1;
    if (n.func == F_COUNT || n.func == F_EXISTS) {
        out = long_value(n.func == F_COUNT ? int64_t(rows.size()) : rows.empty() ? 0 : 1);
        return 0;
    }
    if (n.func != F_NONE) {
        const std::vector<Binding> *outer = e.group;
        e.group = &rows;
        int r = aggregate(e, n.func, n.table, n.column, 0, out);
        e.group = outer;
        return r;
    }
    const ColRef *ref = resolve(e, n.table, n.column);
    if (!ref)
        return -1;
    out = DbvValue{};
    out.kind = DBV_SET;
    for (const Binding &b : rows)
        if (b[size_t(n.table - 1)] || ref->compnr)
            out.elems.push_back(ref_value(e, n.table, *ref, b[size_t(n.table - 1)]));
    if (out.elems.empty())
        out = DbvValue{};
    return 0;
}

// ---- Output rows ------------------------------------------------------------------------

// Writes v into an output column of the given RDS type, size and depth.
int put_value(Eval &e, uint8_t *p, const DbvOutcol &c, const DbvValue &v)
{
    int len = c.size * std::max(1, c.depth);
    if (c.type >= 6) {
        if (v.kind != DBV_STRING)
            return e.fail(E_VDB_SQL, "a number for the text column " + std::to_string(c.rds_col));
        size_t n = std::min(v.s.size(), size_t(len));
        std::memcpy(p, v.s.data(), n);
        std::memset(p + n, ' ', size_t(len) - n);
        return 0;
    }
    if (!is_number(v))
        return e.fail(E_VDB_SQL, "a text for the number column " + std::to_string(c.rds_col));
    int64_t l = v.kind == DBV_LONG ? v.l : int64_t(v.d);
    switch (c.type) {
    case 1: p[0] = uint8_t(l); break;
    case 2: be_put_n(p, uint32_t(l), 2); break;
    case 3: be_put_n(p, uint32_t(l), 4); break;
    case 4: {
        auto f = float(number_of(v));
        std::memcpy(p, &f, 4);
        break;
    }
    default: {
        double d = number_of(v);
        std::memcpy(p, &d, 8);
        break;
    }
    }
    return 0;
}

// The output row of the current binding (or group): the values at the
// layout's offsets and one state byte per column behind them.
int make_row(Eval &e, const DbvRowLayout &layout, std::vector<uint8_t> &row)
{
    size_t ncols = layout.offsets.size();
    row.assign(size_t(layout.length) + ncols, 0);
    for (size_t i = 0; i < ncols; ++i)
        row[size_t(layout.length) + i] = 0x02;  // a column no output column fills has no value
    ++e.row_number;
    for (const DbvOutcol &c : e.def.outcols) {
        size_t i = size_t(c.rds_col - 1);
        uint8_t *p = row.data() + layout.offsets[i];
        DbvValue v;
        if (c.func == F_NONE) {
            const ColRef *r = resolve(e, c.table, c.column);
            if (!r)
                return -1;
            const uint8_t *src = e.cur[size_t(c.table - 1)];
            if (!src) {
                row[size_t(layout.length) + i] = 0x02;
                continue;
            }
            // A plain column of the type the client asked for goes as its bytes.
            const DrvTable &t = *e.src[size_t(c.table - 1)].dd;
            if (r->positions.size() == 1) {
                const DrvColumn &dc = t.columns[size_t(r->positions[0])];
                int len = c.size * std::max(1, c.depth);
                bool same = (is_string_type(dc.type) && c.type >= 6 && dc.length == len) ||
                            (dc.type == DDT_DOUBLE && c.type == 5) || (dc.type == DDT_FLOAT && c.type == 4) ||
                            ((dc.type == DDT_BYTE || dc.type == DDT_ENUM) && c.type == 1) ||
                            (dc.type == DDT_SHORT && c.type == 2) ||
                            (is_int_type(dc.type) && dc.length == 4 && c.type == 3);
                if (same && dc.depth == std::max(1, c.depth)) {
                    std::memcpy(p, src + dc.offset, size_t(len));
                    row[size_t(layout.length) + i] = 0x01;
                    continue;
                }
            }
            v = ref_value(e, c.table, *r, src);
            if (v.kind == DBV_COMBINED)
                return e.fail(E_VDB_SQL, "combined column " + c.column + " as an output column");
        } else if (c.func == F_COMPNR) {
            v = long_value(e.compnr);
        } else if (c.func == F_ROWNR) {
            v = long_value(e.row_number);
        } else {
            if (aggregate(e, c.func, c.table, c.column, c.type, v) != 0)
                return -1;
        }
        if (v.kind == DBV_NULL) {
            row[size_t(layout.length) + i] = 0x02;
            continue;
        }
        if (put_value(e, p, c, v) != 0)
            return -1;
        row[size_t(layout.length) + i] = 0x01;
    }
    return 0;
}

// Compares two output rows on the given columns (1-based, descending
// flags): -1, 0 or 1. Absent values sort first.
int compare_rows(const DbvDef &def, const DbvRowLayout &layout, const std::vector<std::pair<int, bool>> &cols,
                 const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    for (auto [col, desc] : cols) {
        size_t i = size_t(col - 1);
        bool va = a[size_t(layout.length) + i] & 1, vb = b[size_t(layout.length) + i] & 1;
        int c = 0;
        if (!va || !vb) {
            c = va == vb ? 0 : va ? 1 : -1;
        } else {
            const DbvOutcol *oc = nullptr;
            for (const DbvOutcol &o : def.outcols)
                if (o.rds_col == col)
                    oc = &o;
            if (!oc)
                continue;
            auto value = [&](const std::vector<uint8_t> &row) {
                const uint8_t *p = row.data() + layout.offsets[i];
                DbvValue v;
                switch (oc->type) {
                case 1: return long_value(p[0]);
                case 2: return long_value(be_get_s16(p));
                case 3: return long_value(be_get_s32(p));
                case 4: {
                    float f;
                    std::memcpy(&f, p, 4);
                    return double_value(f, 255);
                }
                case 5: {
                    double d;
                    std::memcpy(&d, p, 8);
                    return double_value(d, 255);
                }
                default:
                    v.kind = DBV_STRING;
                    v.s.assign(reinterpret_cast<const char *>(p), size_t(oc->size * std::max(1, oc->depth)));
                    return v;
                }
            };
            c = dbv_compare(value(a), value(b));
            if (c == 2)
                c = 0;
        }
        if (c != 0)
            return desc ? -c : c;
    }
    return 0;
}

// ---- Narrowing in the backend -----------------------------------------------------------

// A value that a typed column holds exactly as the client compares it, in
// the column's row form; false when the backend could compare otherwise.
bool exact_bytes(const DrvColumn &c, const DbvValue &v, uint8_t *p)
{
    if (c.depth > 1 || (c.flags & COL_ARRAY))
        return false;
    if (is_string_type(c.type)) {
        if (v.kind != DBV_STRING)
            return false;
        size_t n = v.s.size();
        while (n > 0 && v.s[n - 1] == ' ')
            --n;
        if (n > size_t(c.length) || v.s.find('\0') != std::string::npos)
            return false;
        std::memcpy(p, v.s.data(), n);
        std::memset(p + n, ' ', size_t(c.length) - n);
        return true;
    }
    if (!is_int_type(c.type) || v.kind != DBV_LONG)
        return false;
    switch (c.type) {
    case DDT_BYTE:
    case DDT_ENUM:
        if (v.l < 0 || v.l > 255 || c.length != 1)
            return false;
        p[0] = uint8_t(v.l);
        return true;
    case DDT_SHORT:
        if (v.l < -32768 || v.l > 32767 || c.length != 2)
            return false;
        be_put_n(p, uint32_t(v.l), 2);
        return true;
    default:
        if (c.length != 4)
            return false;
        be_put_n(p, uint32_t(v.l), 4);
        return true;
    }
}

// Values fixed for the whole pass: constants, host variables, input
// columns and client subquery values, alone or combined.
bool constant_operand(const DbvNode &n)
{
    switch (n.code) {
    case DBV_STRING: case DBV_LONG: case DBV_DOUBLE: case N_HOSTVAR: case N_INCOL: case N_SUBQ_VALUE: return true;
    case N_COMBINED:
        return std::all_of(n.kids.begin(), n.kids.end(), [](const DbvNode &k) {
            return k.code != N_COMBINED && constant_operand(k);
        });
    default: return false;
    }
}

bool is_real_type(int t)
{
    return t == DDT_FLOAT || t == DDT_DOUBLE;
}

bool key_column(const DrvColumn &c)
{
    return (is_int_type(c.type) || is_string_type(c.type) || is_real_type(c.type)) && c.depth <= 1 &&
           !(c.flags & COL_ARRAY) && !(c.flags & COL_NOT_STORED);
}

// The client compares a float or double column with a number after
// rounding both to the number's digit count (6 when it has none), so the
// rows it finds equal to x lie within one unit of that last digit of x;
// the relative part covers the rounding arithmetic of large magnitudes.
// The backend compares exactly: a bound on such a column must be widened
// by this much to keep every row the client would take.
bool real_margin(const DbvValue &v, double &x, double &margin)
{
    if (!is_number(v))
        return false;
    x = number_of(v);
    if (!std::isfinite(x))
        return false;
    int digits = digits_of(v);
    if (digits < 0)
        digits = 6;
    margin = std::pow(10.0, -double(digits)) + std::fabs(x) * 1e-9;
    return std::isfinite(margin);
}

// x in the row form of a float or double column, rounded away from the
// values it bounds (down for a lower bound) when a float cannot hold it.
void put_real(const DrvColumn &c, double x, bool lower, uint8_t *p)
{
    if (c.type == DDT_DOUBLE) {
        std::memcpy(p, &x, 8);
        return;
    }
    float f = float(x);
    if (lower ? double(f) > x : double(f) < x)
        f = std::nextafter(f, lower ? -HUGE_VALF : HUGE_VALF);
    std::memcpy(p, &f, 4);
}

// The backend range of a scan of table, when the view's order and a
// comparison of its key allow one; order_done tells that the rows come in
// the view's ORDER BY, else tie is the count of leading order columns whose
// rounded values the scan must read on through (see run_range).
bool plan_range(Eval &e, int table, BackendRange &range, bool &order_done, size_t &tie)
{
    const DbvDef &d = e.def;
    const DrvTable &t = *e.src[size_t(table - 1)].dd;
    // The view's order as columns of this table.
    std::vector<int> order;
    bool desc = false;
    for (size_t i = 0; i < d.query.order.size(); ++i) {
        auto [col, dsc] = d.query.order[i];
        const DbvOutcol *oc = nullptr;
        for (const DbvOutcol &o : d.outcols)
            if (o.rds_col == col)
                oc = &o;
        if (!oc || oc->func != F_NONE || oc->table != table)
            return false;
        const ColRef *r = resolve(e, table, oc->column);
        if (!r || r->positions.empty()) {
            e.error = 0;
            return false;
        }
        if (i > 0 && dsc != desc)
            return false;
        desc = dsc;
        order.insert(order.end(), r->positions.begin(), r->positions.end());
    }
    // Comparisons of key columns with constants or host variables.
    struct Cmp {
        std::vector<int> positions;
        int op;
        DbvValue value;
    };
    std::vector<Cmp> cmps;
    for (const DbvNode *c : conjuncts(d.query)) {
        if (c->kids.size() != 2 || !(c->code == OP_EQ || (c->code >= OP_GT && c->code <= OP_LE)))
            continue;
        const DbvNode *col = &c->kids[0], *val = &c->kids[1];
        int op = c->code;
        if (col->code != N_COL) {
            std::swap(col, val);
            static const int flip[] = {0, OP_EQ, 0, OP_LT, OP_LE, OP_GT, OP_GE};
            op = flip[op];
        }
        if (col->code != N_COL || col->table != table || !constant_operand(*val))
            continue;
        const ColRef *r = resolve(e, table, col->column);
        if (!r || r->positions.empty()) {
            e.error = 0;
            continue;
        }
        DbvValue v;
        if (eval_operand(e, *val, v) != 0) {
            e.error = 0;
            continue;
        }
        cmps.push_back(Cmp{r->positions, op, v});
    }
    // A unique index of key columns that starts with the order (or, with
    // no order, with a compared column list).
    auto starts_with = [](const std::vector<int> &x, const std::vector<int> &prefix) {
        return prefix.size() <= x.size() && std::equal(prefix.begin(), prefix.end(), x.begin());
    };
    // A column repeated in the order (a key's column again in the primary
    // key that follows it) orders nothing more.
    std::vector<int> once;
    for (int p : order)
        if (std::find(once.begin(), once.end(), p) == once.end())
            once.push_back(p);
    order = std::move(once);
    // A unique index, or one with duplicates followed by the primary key
    // columns it lacks (as the client orders a scan of such a key), whose
    // key columns start with the order (or, with no order, with a compared
    // column list): a continuation after the last row seen needs every
    // row to have its own place.
    const DrvIndex *primary = t.primary >= 0 ? &t.indexes[size_t(t.primary)] : nullptr;
    std::vector<int> chosen;
    for (const DrvIndex &x : t.indexes) {
        std::vector<int> full = x.positions;
        if (full.empty())
            continue;
        if (!(x.number == 1 || !x.duplicates)) {
            if (!primary || primary->positions.empty())
                continue;
            for (int p : primary->positions)
                if (std::find(full.begin(), full.end(), p) == full.end())
                    full.push_back(p);
        }
        if (!std::all_of(full.begin(), full.end(), [&](int p) { return key_column(t.columns[size_t(p)]); }))
            continue;
        if (!order.empty() ? starts_with(full, order)
                           : std::any_of(cmps.begin(), cmps.end(), [&](const Cmp &c) {
                                 return starts_with(full, c.positions);
                             })) {
            chosen = std::move(full);
            break;
        }
    }
    if (chosen.empty())
        return false;
    range.order = chosen;
    range.descending = desc;
    for (const Cmp &c : cmps) {
        std::vector<DbvValue> scratch;
        const auto &values = elements(c.value, scratch);
        size_t n = std::min(values.size(), c.positions.size());
        std::vector<int> compared(c.positions.begin(), c.positions.begin() + long(n));
        if (n == 0 || !starts_with(chosen, compared))
            continue;
        // Up to the first float or double column the backend compares as
        // the client does; that column gets a widened bound and ends it.
        size_t real = 0;
        while (real < n && !is_real_type(t.columns[size_t(c.positions[real])].type))
            ++real;
        std::vector<uint8_t> row(size_t(t.row_length), 0);
        bool exact = true;
        for (size_t i = 0; i < std::min(n, real) && exact; ++i) {
            const DrvColumn &dc = t.columns[size_t(c.positions[i])];
            exact = exact_bytes(dc, values[i], row.data() + dc.offset);
        }
        if (!exact)
            continue;
        if (real == n) {
            range.bounds.push_back(BackendBound{int(n), c.op, std::move(row)});
            continue;
        }
        double x, margin;
        if (!real_margin(values[real], x, margin))
            continue;
        const DrvColumn &dc = t.columns[size_t(c.positions[real])];
        // (leading columns, real column) >= (values, x - margin) holds for
        // every row the client finds greater or equal, equal included, as
        // the client's combined comparison goes on to later columns only
        // where the rounded values are equal.
        if (c.op != OP_LT && c.op != OP_LE) {
            std::vector<uint8_t> low = row;
            put_real(dc, x - margin, true, low.data() + dc.offset);
            range.bounds.push_back(BackendBound{int(real + 1), BE_GE, std::move(low)});
        }
        if (c.op != OP_GT && c.op != OP_GE) {
            put_real(dc, x + margin, false, row.data() + dc.offset);
            range.bounds.push_back(BackendBound{int(real + 1), BE_LE, std::move(row)});
        }
    }
    // The backend orders a float or double exactly, the client by its
    // rounded value and then by the next order column: after the first
    // such column that is not the last of the order the orders differ
    // among rows of equal rounded values. Those rows are read on past the
    // limit, and the view's order is applied to what was read.
    tie = 0;
    for (size_t i = 0; i + 1 < order.size() && tie == 0; ++i)
        if (is_real_type(t.columns[size_t(order[i])].type))
            tie = i + 1;
    order_done = tie == 0;
    return !range.bounds.empty() || !order.empty();
}

// The scan of the single table of a view through a backend range, read in
// chunks continued after the last row seen until the rows that pass all
// conditions reach the limit or the range ends. The first chunk asks for
// just the limit, as a cursor read takes every row it gets; later ones
// grow, as they come only where conditions reject rows. With tie, rows
// go on past the limit while their first tie order columns round equal
// to those of the row that reached it.
int run_range(Eval &e, int table, BackendRange range, int64_t wanted, size_t tie,
              const std::vector<const DbvNode *> &checks, const std::function<int()> &row)
{
    Source &s = e.src[size_t(table - 1)];
    const DrvTable &t = *s.dd;
    range.limit = wanted;
    std::vector<BackendBound> base = range.bounds;
    int64_t passed = 0;
    const uint8_t *last = nullptr;  // the row that reached the limit
    auto same_tie = [&](const uint8_t *r) {
        for (size_t i = 0; i < tie; ++i) {
            const DrvColumn &c = t.columns[size_t(range.order[i])];
            if (dbv_compare(column_value(c, last + c.offset), column_value(c, r + c.offset)) != 0)
                return false;
        }
        return true;
    };
    for (;;) {
        std::vector<std::vector<uint8_t>> rows;
        int error = 0;
        if (e.host.backend->range_rows(e.host.conn, &s.bt, range, &rows, &error) != 0)
            return e.fail(error, "cannot read table " + t.name);
        for (auto &r : rows) {
            r.resize(std::max(r.size(), size_t(t.row_length)), 0);
            s.rows.push_back(std::move(r));
            const uint8_t *at = s.rows.back().data();
            if (last && !same_tie(at))
                return 0;
            e.cur[size_t(table - 1)] = at;
            int ok = checks_hold(e, checks);
            if (ok < 0)
                return -1;
            if (ok == 0)
                continue;
            if (row() <= 0)
                return 0;
            if (tie > 0 && wanted > 0 && ++passed == wanted)
                last = at;
        }
        if (range.limit == 0 || int64_t(rows.size()) < range.limit)
            return 0;
        range.limit = std::min<int64_t>(std::max(range.limit, MIN_CHUNK) * 2, 4096);
        // Continue after the last row in the range's order.
        BackendBound after;
        after.columns = int(range.order.size());
        after.op = range.descending ? BE_LT : BE_GT;
        after.row = s.rows.back();
        range.bounds = base;
        range.bounds.push_back(std::move(after));
    }
}

// ---- The pass ---------------------------------------------------------------------------

bool grouped(const DbvDef &d)
{
    if (!d.query.group.empty())
        return true;
    for (const DbvOutcol &c : d.outcols)
        if (c.func != F_NONE && c.func != F_COMPNR && c.func != F_ROWNR)
            return true;
    return false;
}

int evaluate_company(Eval &e, const DbvRowLayout &layout, std::vector<std::vector<uint8_t>> &out)
{
    const DbvDef &d = e.def;
    // Output columns name columns of their tables, whether rows come or not.
    for (const DbvOutcol &c : d.outcols)
        if (c.table > 0 && c.func != F_COMPNR && c.func != F_COUNT && c.func != F_EXISTS && c.func != F_ROWNR &&
            !resolve(e, c.table, c.column))
            return -1;
    std::set<int> in_subqueries;
    if (d.query.has_where)
        subquery_tables(d.query.where, in_subqueries);
    if (d.query.has_having)
        subquery_tables(d.query.having, in_subqueries);
    std::vector<int> main;
    for (int i = 1; i <= int(d.tables.size()); ++i)
        if (!in_subqueries.count(i))
            main.push_back(i);
    Loop loop = plan_loop(main, d.query);
    bool group = grouped(d);
    int64_t limit = e.view.row_limit > 0 ? e.view.row_limit : 0;
    bool order_done = false;
    std::vector<Binding> bindings;
    auto emit = [&]() -> int {
        if (group) {
            bindings.push_back(e.cur);
            return 1;
        }
        std::vector<uint8_t> row;
        if (make_row(e, layout, row) != 0)
            return -1;
        out.push_back(std::move(row));
        // Without an order to apply afterwards the limit ends the scan.
        bool can_stop = d.query.order.empty() || order_done;
        return limit > 0 && can_stop && int64_t(out.size()) >= limit ? 0 : 1;
    };
    int rc;
    BackendRange range;
    size_t tie = 0;
    if (main.size() == 1 && !group && e.src[size_t(main[0] - 1)].exists &&
        plan_range(e, main[0], range, order_done, tie)) {
        int64_t wanted = limit > 0 ? limit : 0;
        rc = run_range(e, main[0], range, wanted, tie, loop.checks[0], emit);
    } else {
        order_done = false;
        rc = run_loop(e, loop, 0, emit);
    }
    if (rc < 0 || e.error)
        return -1;
    if (!group)
        return 0;
    // Groups by the values of the group columns, in their order.
    std::vector<std::pair<std::vector<uint8_t>, std::vector<Binding>>> groups;
    std::vector<std::pair<int, bool>> group_cols;
    for (int c : d.query.group)
        group_cols.emplace_back(c, false);
    {
        int64_t numbers = e.row_number;  // the keys are no output rows
        for (const Binding &b : bindings) {
            e.cur = b;
            std::vector<Binding> one{b};
            e.group = &one;
            std::vector<uint8_t> key;
            if (make_row(e, layout, key) != 0)
                return -1;
            e.group = nullptr;
            size_t at = groups.size();
            for (size_t g = 0; g < groups.size(); ++g)
                if (!group_cols.empty() && compare_rows(d, layout, group_cols, groups[g].first, key) == 0) {
                    at = g;
                    break;
                }
            if (group_cols.empty() && !groups.empty())
                at = 0;
            if (at == groups.size())
                groups.emplace_back(std::move(key), std::vector<Binding>{});
            groups[at].second.push_back(b);
        }
        e.row_number = numbers;
    }
    std::stable_sort(groups.begin(), groups.end(), [&](const auto &a, const auto &b) {
        return compare_rows(d, layout, group_cols, a.first, b.first) < 0;
    });
    if (groups.empty() && d.query.group.empty())
        groups.emplace_back(std::vector<uint8_t>{}, std::vector<Binding>{});  // aggregates over no rows
    for (auto &[key, rows] : groups) {
        e.cur = rows.empty() ? Binding(e.src.size(), nullptr) : rows.front();
        e.group = &rows;
        if (d.query.has_having) {
            int ok = eval_node(e, d.query.having);
            if (ok < 0)
                return -1;
            if (ok == 0)
                continue;
        }
        std::vector<uint8_t> row;
        if (make_row(e, layout, row) != 0)
            return -1;
        out.push_back(std::move(row));
    }
    e.group = nullptr;
    e.cur.assign(e.src.size(), nullptr);
    return 0;
}

}  // namespace

int dbv_evaluate(const DbvHost &host, DbvView &view, std::vector<std::pair<std::string, int>> *missing,
                 std::string *message)
{
    view.rows.clear();
    const DbvDef &d = *view.def;
    std::vector<int> companies = view.allowed.empty() ? std::vector<int>{view.compnr} : view.allowed;
    // Every table's definition for every company first: the missing ones
    // go back to the client in one list.
    RefContext c;
    c.backend = host.backend;
    c.conn = host.conn;
    c.dds = host.dds;
    c.companies_mapped = host.companies_mapped;
    std::vector<std::vector<Source>> sources;
    std::vector<int> run;
    for (int compnr : companies) {
        std::vector<Source> src(d.tables.size());
        for (size_t i = 0; i < d.tables.size(); ++i) {
            bool exists = false;
            c.error = 0;
            if (ref_table(c, d.tables[i].name, compnr, src[i].bt, &exists, false) != 0) {
                if (c.error == E_VDB_NO_DD)
                    continue;
                *message = "table " + d.tables[i].name + " cannot be read (" + std::to_string(c.error) + ")";
                return c.error;
            }
            src[i].dd = src[i].bt.dd;
            src[i].exists = exists;
            if (!exists && companies.size() == 1) {
                *message = "table " + d.tables[i].name + " does not exist for company " + std::to_string(compnr);
                return E_VDB_NO_TABLE;
            }
        }
        sources.push_back(std::move(src));
        run.push_back(compnr);
    }
    if (!c.missing.empty()) {
        *missing = c.missing;
        return E_VDB_NO_DD;
    }
    DbvRowLayout layout = dbv_layout(d);
    std::vector<std::vector<uint8_t>> rows;
    for (size_t k = 0; k < run.size(); ++k) {
        Eval e(host, view);
        e.compnr = run[k];
        e.src = std::move(sources[k]);
        e.cur.assign(e.src.size(), nullptr);
        if (evaluate_company(e, layout, rows) != 0) {
            *message = e.message.empty() ? "database view cannot be evaluated" : e.message;
            return e.error ? e.error : E_VDB_SQL;
        }
    }
    if (!d.query.order.empty())
        std::stable_sort(rows.begin(), rows.end(), [&](const auto &a, const auto &b) {
            return compare_rows(d, layout, d.query.order, a, b) < 0;
        });
    if (view.row_limit > 0 && rows.size() > size_t(view.row_limit))
        rows.resize(size_t(view.row_limit));
    view.rows = std::move(rows);
    return 0;
}
