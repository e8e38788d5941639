// Builder operations that the grammar's actions call: select entries and
// the completion of the select list after FROM, set constants of IN lists,
// subqueries as operands, comparison and company-number predicates, host
// variables, reference predicates along dictionary routes, and the checks
// of GROUP BY, HAVING and ORDER BY. Errors are reported through sql_error
// and counted; builders return none (or -1) and parsing goes on, so that
// the caller sees every error of a text before it discards the query.
#include "qp.h"
#include "al_byteorder.h"
#include "qpc_view.h"

#include "dd.h"
#include "rds.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// True only when the compile-debug bit is set in QP_DBG; it gates the select-list dumps, the
// "Select COUNT() added" note, the refcol trace and the reference-route trace.
bool debug_compile()
{
    return (QP_DBG & QP_DBG_COMPILE) != 0;
}

// The entry kind is kept in the QPS_KIND_MASK bits of flags. prepare_entries rewrites only these
// bits when it turns a bare name into a table entry, so the other flag bits survive that change.
int kind_of(const QpcSelect *s)
{
    return s->flags & QPS_KIND_MASK;
}

// Zero means a plain entry, and any other value names the aggregate applied. Throughout this file,
// "aggr_of(s) == 0" is the test for a non-aggregate entry.
int aggr_of(const QpcSelect *s)
{
    return s->flags & QPS_AGGR_MASK;
}

// Finds the hidden company-number column by its field name. A null column never matches, so
// callers may pass an unresolved column.
bool is_compnr_column(const DdColumn *c)
{
    return c && std::strcmp(qpc_field_name(c), "_compnr") == 0;
}

bool is_dlock_column(const DdColumn *c)
{
    return c && std::strcmp(qpc_field_name(c), "_dlock") == 0;
}

// Gives the aggregate's name for error texts only. Any value not listed, QP_AGGR_NONE included,
// yields an empty string.
const char *aggr_name(int aggr)
{
    switch (aggr) {
    case QP_AGGR_COUNT: return "COUNT";
    case QP_AGGR_MIN: return "MIN";
    case QP_AGGR_MAX: return "MAX";
    case QP_AGGR_AVG: return "AVG";
    case QP_AGGR_SUM: return "SUM";
    case QP_AGGR_EXISTS: return "EXISTS";
    default: return "";
    }
}

// The table named first in FROM: the oldest entry of the block.
QpcTable *first_table(QpcQuery *block)
{
    // Returns the first table with from_pos 0. If no table has from_pos 0, it returns the last
    // table in the list. An empty table list yields nullptr, which COUNT() and the EXISTS rewrite
    // both handle.
    QpcTable *first = nullptr;
    for (QpcTable *t = block->tables; t; t = t->next) {
        if (t->from_pos == 0)
            return t;
        first = t;
    }
    return first;
}

// A column as it is named in the select list: the alias only when it
// differs from the dictionary name.
std::string select_name(const QpcTable *t, const DdColumn *c)
{
    // A column's name in the select list. Example: column "name" of dictionary table "cust" under
    // alias "c" gives "c.name"; without an alias it gives "name". The dictionary name of the
    // column is always used, never a user's spelling.
    std::string name = qpc_field_name(c);
    if (std::strcmp(t->alias, t->dd->name) != 0)
        name = std::string(t->alias) + "." + name;
    return name;
}

void append_select(QpcQuery *block, QpcSelect *entry)
{
    // Walks to the end on every call, so entries stay in the order they were added. The completion
    // later reorders them into runs.
    QpcSelect **tail = &block->select;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
}

QpcSelect *selected_column(QpcQuery *block, const QpcColumn *col)
{
    // Only plain column entries count here. An aggregate over the same column does not make the
    // column count as already selected.
    for (QpcSelect *s = block->select; s; s = s->next)
        if (kind_of(s) == QPS_COLUMN && aggr_of(s) == 0 && s->col == col)
            return s;
    return nullptr;
}

// The non-aggregate part of resolving a column entry.
void deliver_column(QpcSelect *entry, QpcColumn *col)
{
    // Type and length are taken from the dictionary only for plain entries, because
    // complete_column_entry has already set an aggregate's result type. QPT_COLUMNS tells
    // select_all_columns to check for duplicates later. The company-number column marks both the
    // entry and its table.
    entry->col = col;
    entry->table = col->table;
    if (aggr_of(entry) == 0) {
        entry->type = int16_t(col->dd->type);
        entry->length = int16_t(col->dd->length);
    }
    entry->flags |= QPS_DELIVERED;
    col->table->flags |= QPT_COLUMNS;
    if (is_compnr_column(col->dd)) {
        entry->flags |= QPS_COMPNR | QPS_DELIVERED;
        col->table->flags |= QPT_COMPNR;
    }
}

QpcSelect *new_column_entry(QpcQuery *block, QpcTable *t, DdColumn *c, int flags)
{
    // The name is built before the entry is allocated. The entry is appended only when both the
    // entry and the column record exist, so a failed allocation leaves the list unchanged.
    std::string name = select_name(t, c);
    QpcSelect *e = make_select(name.c_str(), flags);
    QpcColumn *col = qpc_column(t, c);
    if (!e || !col)
        return nullptr;
    append_select(block, e);
    deliver_column(e, col);
    return e;
}

void select_all_columns(QpcQuery *block, QpcTable *t)
{
    // Duplicate checks run only when some column of this table was already delivered. Example: in
    // "SELECT c.name, c.* FROM cust c", name is not added twice. Composite, unstored,
    // company-number and lock columns are skipped here; the hidden ones are added afterwards by
    // ensure_hidden_column.
    bool check = (t->flags & QPT_COLUMNS) != 0;
    const DdTable *dd = t->dd;
    for (int i = 0; i < dd->column_count; ++i) {
        DdColumn *c = &dd->columns[i];
        if (c->type == DDT_COMPOSITE || (c->flags & COL_NOT_STORED) || is_compnr_column(c) ||
            is_dlock_column(c))
            continue;
        if (check) {
            QpcColumn *existing = nullptr;
            for (QpcColumn *k = t->columns; k; k = k->next)
                if (k->dd == c)
                    existing = k;
            if (existing && selected_column(block, existing))
                continue;
        }
        new_column_entry(block, t, c, QPS_COLUMN);
    }
}

void ensure_hidden_column(QpcQuery *block, QpcTable *t, const char *field, int flags)
{
    // Does nothing when the dictionary has no such field, or when any column entry already shows
    // that column, whatever that entry's flags are.
    DdColumn *c = qpc_dd_column(t->dd, field);
    if (!c)
        return;
    for (QpcSelect *s = block->select; s; s = s->next)
        if (kind_of(s) == QPS_COLUMN && s->col && s->col->dd == c)
            return;
    new_column_entry(block, t, c, flags);
}

void dump_select(QpcQuery *block, int after)
{
    // The argument labels the dump: 0 before completion, 1 after the select list has been
    // reordered.
    qpdump(0, "Select after complete_select1(%d):\n", after);
    qpc_dump_select(block, 1);
}

// Step 2 of completion: conversions that depend on the FROM tables.
void prepare_entries(QpcQuery *block)
{
    // A "*" entry appends one table entry per FROM table through make_unique_select. These new
    // entries reach the end of the list, so this same loop visits them too. The "*" entry itself
    // stays in place, and complete_select1 moves it to the last run.
    for (QpcSelect *s = block->select; s; s = s->next) {
        int kind = kind_of(s);
        if (kind == QPS_ALL_TABLES) {
            for (QpcTable *t = block->tables; t; t = t->next)
                make_unique_select(block, t->alias, QPS_TABLE);
            continue;
        }
        if (kind != QPS_COLUMN || s->col)
            continue;
        if (aggr_of(s) == QP_AGGR_COUNT) {
            QpcTable *t = nullptr;
            if (s->name) {
                // Cuts the name in place at its first dot, so COUNT(c.*) and COUNT(c.x) both count
                // the rows of table c. The table is then looked up as an alias or added.
                if (const char *dot = std::strchr(s->name, '.'))
                    s->name[dot - s->name] = '\0';
                t = qpc_table(block, s->name, s->name, QPC_TBL_ALIAS | QPC_TBL_ADD | QPC_TBL_ERROR,
                              nullptr);
            } else {
                t = first_table(block);
                if (!t)
                    sql_error("COUNT() requires argument or FROM clause");
            }
            if (t)
                s->table = t;
            continue;
        }
        // A plain name without a dot becomes a table entry when it is a FROM alias, or a
        // dictionary table whose name has exactly DD_TABLE_NAME_LEN characters. Example: "SELECT c
        // FROM cust c" selects the whole row of c.
        if (aggr_of(s) == 0 && s->name && !std::strchr(s->name, '.') &&
            (qpc_find_alias(block, s->name) ||
             (std::strlen(s->name) == DD_TABLE_NAME_LEN && ddtable(s->name))))
            s->flags = (s->flags & ~QPS_KIND_MASK) | QPS_TABLE;
    }
}

// Step 3: a table.* entry. -1 stops the completion.
int complete_table_entry(QpcQuery *block, QpcSelect *s)
{
    // Alias first, then the name as a table. When neither is found, the function returns 0 and
    // completion of the other entries goes on; only the varname error returns -1.
    QpcTable *t = qpc_find_alias(block, s->name);
    if (!t)
        t = qpc_table(block, s->name, s->name, QPC_TBL_ADD | QPC_TBL_ERROR, nullptr);
    if (!t)
        return 0;
    if (s->varname) {
        sql_error("'%s.*' can not be bound to external variable", s->name);
        return -1;
    }
    s->table = t;
    // A table already expanded by an earlier entry is not expanded again, and this entry is left
    // undelivered.
    if (t->flags & QPT_WHOLE_ROW) {
        s->flags &= ~QPS_DELIVERED;
        return 0;
    }
    // Order matters: visible columns first, then the company number, then the lock column for FOR
    // UPDATE tables. Each is appended after the others, and a row buffer of the table's full row
    // length is allocated to hold the whole row.
    select_all_columns(block, t);
    ensure_hidden_column(block, t, "_compnr", QPS_COMPNR | QPS_COLUMN);
    if (t->flags & QPT_FOR_UPDATE)
        ensure_hidden_column(block, t, "_dlock", QPS_DLOCK | QPS_COLUMN);
    t->row = static_cast<unsigned char *>(qpc_alloc(block->top, t->dd->row_length));
    s->flags |= QPS_DELIVERED;
    s->length = int16_t(t->dd->row_length);
    t->flags |= QPT_WHOLE_ROW;
    return 0;
}

// Step 4: a column entry, aggregates included.
void complete_column_entry(QpcQuery *block, QpcSelect *s)
{
    // COUNT works on the table's dummy column and always gives a 4-byte DDT_LONG. When the table
    // was not resolved while preparing, the entry stays undelivered.
    int aggr = aggr_of(s);
    if (aggr == QP_AGGR_COUNT) {
        if (!s->table)
            return;  // reported while preparing
        QpcColumn *dummy = get_dummy_col_for_table(s->table);
        qpc_grp_column(s->table, dummy, QP_AGGR_COUNT);
        s->col = dummy;
        s->type = int16_t(DDT_LONG);
        s->length = 4;
        s->flags |= QPS_DELIVERED;
        s->table->flags |= QPT_COLUMNS;
        return;
    }
    QpcColumn *col = _search_col(block, s->name, 0, 1);
    if (!col)
        return;
    const DdColumn *dd = col->dd;
    // The combined column is replaced by its components; the first list element is the combined
    // column itself and is skipped. Example: composite "addr" with parts street and city: this
    // entry becomes "street", and a new "city" entry is spliced in right after it, before the old
    // next entry.
    if (dd->type == DDT_COMPOSITE) {
        if (aggr) {
            sql_error("Can not apply aggregate function to combined column '%s'", s->name);
            return;
        }
        // The entry becomes its first component; the others follow it.
        QpOperand *comb = make_comb_col(col);
        if (!comb)
            return;
        QpcSelect *after = s->next;
        QpcSelect *last = s;
        bool first = true;
        for (QpOperandList *e = comb->v.list->next; e; e = e->next) {
            QpcColumn *part = e->operand.v.col;
            std::string name = select_name(part->table, part->dd);
            QpcSelect *target = s;
            if (first) {
                s->name = qpc_strsave(block->top, name.c_str());
                first = false;
            } else {
                // Only the first component keeps the bound variable. Later components start
                // undelivered, and deliver_column marks them, so the caller's loop skips them.
                target = make_select(name.c_str(), s->flags & ~QPS_DELIVERED);
                if (!target)
                    return;
                target->varname = nullptr;
                last->next = target;
                target->next = after;
                last = target;
            }
            deliver_column(target, part);
        }
        return;
    }
    // Aggregates are refused on array columns and on columns with depth above 1.
    if (aggr && ((dd->flags & COL_ARRAY) || dd->depth > 1)) {
        sql_error("Can not apply aggregate function to array column '%s'", s->name);
        return;
    }
    // AVG and SUM over FLOAT or DOUBLE give an 8-byte DDT_DOUBLE, and over any other numeric type
    // a 4-byte DDT_LONG. Example: SUM over a DDT_SHORT column gives DDT_LONG of length 4. MIN and
    // MAX keep the column's own type and length.
    if (aggr == QP_AGGR_AVG || aggr == QP_AGGR_SUM) {
        if (dd->type == DDT_FLOAT || dd->type == DDT_DOUBLE) {
            s->type = DDT_DOUBLE;
            s->length = 8;
        } else if (vdbtype_to_type(dd->type) == QP_TYPE_NUMBER) {
            s->type = DDT_LONG;
            s->length = 4;
        } else {
            sql_error("Type incompatibility for %s (type %d expected [NUMBER])", aggr_name(aggr),
                      vdbtype_to_type(dd->type));
            return;
        }
    } else if (aggr) {
        s->type = int16_t(dd->type);
        s->length = int16_t(dd->length);
    }
    // The group column is registered before deliver_column, which does not touch an aggregate's
    // type.
    if (aggr)
        qpc_grp_column(col->table, col, aggr);
    deliver_column(s, col);
}

} // namespace

// ---- Select entries -------------------------------------------------------------------------

QpcSelect *make_select(const char *name, int flags)
{
    // Allocates from Qpc_top and copies the name there; a null name stays null. Returns nullptr
    // when allocation fails, and the entry is not linked anywhere yet.
    auto *s = static_cast<QpcSelect *>(qpc_alloc(Qpc_top, sizeof(QpcSelect)));
    if (!s)
        return nullptr;
    s->name = name ? qpc_strsave(Qpc_top, name) : nullptr;
    s->flags = flags;
    return s;
}

// A leading ':' is stripped from the bound variable's name, so ":x" and "x" bind the same
// variable. The call returns -1 only when block or entry is missing.
int add_select(QpcQuery *block, QpcSelect *entry, const char *variable)
{
    if (!block || !entry)
        return -1;
    if (variable) {
        if (*variable == ':')
            ++variable;
        entry->varname = qpc_strsave(block->top, variable);
    }
    append_select(block, entry);
    return 0;
}

// Returns an existing plain entry of the same kind and name, where two null names count as equal,
// so two requests for "c.*" yield one entry. Otherwise a new entry is appended.
QpcSelect *make_unique_select(QpcQuery *block, const char *name, int kind)
{
    for (QpcSelect *s = block->select; s; s = s->next)
        if (kind_of(s) == kind && aggr_of(s) == 0 &&
            ((!s->name && !name) || (s->name && name && std::strcmp(s->name, name) == 0)))
            return s;
    QpcSelect *s = make_select(name, kind);
    if (s)
        append_select(block, s);
    return s;
}

// Order of steps: FOR UPDATE tables first get a table entry flagged QPS_FOR_UPDATE, so their rows
// and lock columns are expanded. Then names are prepared, and each undelivered entry is completed.
// The call returns -1 when the error count rose during the call or a table entry refused its
// variable.
int complete_select1(QpcQuery *block)
{
    if (!block)
        return -1;
    if (debug_compile())
        dump_select(block, 0);
    int errors = qpc_errors;
    for (QpcTable *t = block->tables; t; t = t->next)
        if (t->flags & QPT_FOR_UPDATE) {
            if (QpcSelect *s = make_unique_select(block, t->alias, QPS_TABLE))
                s->flags |= QPS_FOR_UPDATE;
        }
    prepare_entries(block);
    // Entries spliced in or appended during this loop are visited too; those already delivered are
    // skipped.
    for (QpcSelect *s = block->select; s; s = s->next) {
        if (s->flags & QPS_DELIVERED)
            continue;
        if (kind_of(s) == QPS_TABLE) {
            if (complete_table_entry(block, s) != 0)
                return -1;
        } else if (kind_of(s) == QPS_COLUMN) {
            complete_column_entry(block, s);
        }
    }
    // Columns first, then whole rows, the lock columns and the "*" entries,
    // each run in the order written.
    QpcSelect *runs[4] = {};
    // Each tails pointer tracks the end of one run, so appending keeps the written order inside a
    // run.
    QpcSelect **tails[4] = {&runs[0], &runs[1], &runs[2], &runs[3]};
    int visible = 0;
    // The lock flag is tested before the kind, so a _dlock column entry lands in run 2, not in run
    // 0. Example: [c.* as table, name, *, _dlock] becomes [name, c-table, _dlock, *]. Entries of
    // runs 0 to 2 without QPS_COMPNR count as visible.
    for (QpcSelect *s = block->select, *next; s; s = next) {
        next = s->next;
        s->next = nullptr;
        int run = (s->flags & QPS_DLOCK) ? 2 : kind_of(s) == QPS_TABLE ? 1
                  : kind_of(s) == QPS_ALL_TABLES                      ? 3
                                                                      : 0;
        if (run < 3 && !(s->flags & QPS_COMPNR))
            ++visible;
        *tails[run] = s;
        tails[run] = &s->next;
    }
    // Working down from the last run, an empty run's head takes the next run's head, so the links
    // skip empty runs. Example: with no table entries, runs[1] becomes runs[2], and run 0 then
    // links straight to the lock columns.
    for (int r = 2; r >= 0; --r)
        *tails[r] = runs[r + 1];
    for (int r = 0; r < 4; ++r)
        if (runs[r]) {
            block->select = runs[r];
            break;
        }
    // No entries at all leaves an empty select list, and the visible-count check below reports it.
    if (!runs[0] && !runs[1] && !runs[2] && !runs[3])
        block->select = nullptr;
    if (visible == 0)
        sql_error("After expansion SELECT must contain at least one item");
    if (debug_compile())
        dump_select(block, 1);
    return qpc_errors == errors ? 0 : -1;
}

// The company-number usage check runs first. The table matrix is built only for a block without a
// parent. Then, when some entry is AVG and none is COUNT, a COUNT group column is added on the
// first table, so a row count is grouped alongside the averages.
int complete_select2(QpcQuery *block)
{
    if (!block)
        return -1;
    if (chk_compnr_usage(block) != 0)
        return -1;
    if (!block->parent && make_table_matrix(block) != 0)
        return -1;
    bool avg = false;
    bool count = false;
    for (QpcSelect *s = block->select; s; s = s->next) {
        avg = avg || aggr_of(s) == QP_AGGR_AVG;
        count = count || aggr_of(s) == QP_AGGR_COUNT;
    }
    if (avg && !count) {
        if (QpcTable *t = first_table(block)) {
            qpc_grp_column(t, get_dummy_col_for_table(t), QP_AGGR_COUNT);
            if (debug_compile())
                qpdump(0, "Select COUNT() added\n");
        }
    }
    return 0;
}

// ---- Set constants ------------------------------------------------------------------------------

namespace {

// Doubles travel least significant byte first, as in the portable row.
void put_portable_double(unsigned char *out, double d)
{
    // Byte i takes bits 8i to 8i+7 of the value, so the layout does not depend on host byte order.
    // Example: 1.0 has bits 0x3FF0000000000000, giving out[7] = 0x3F, out[6] = 0xF0 and zero
    // elsewhere.
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(bits >> (8 * i));
}

// Element width from the left operand: a string literal's own length; byte, short and enum columns
// widen to 4; float widens to 8; other columns use their dictionary length. Any other operand kind
// gives -1.
int set_element_length(const QpOperand *left)
{
    switch (left->kind) {
    case QpString:
        return int(std::strlen(left->v.s));
    case QpDouble:
        return 8;
    case QpLong:
        return 4;
    case QpcCol: {
        const DdColumn *c = left->v.col->dd;
        if (c->type == DDT_BYTE || c->type == DDT_SHORT || c->type == DDT_ENUM)
            return 4;
        if (c->type == DDT_FLOAT)
            return 8;
        return c->length;
    }
    default:
        return -1;
    }
}

// Appends one element; duplicates go when the list is complete
// (finish_in_const_set), so that reading a list of n constants costs
// O(n log n) and not a comparison with every element read before.
int put_set_value(QpConstSet *set, const unsigned char *value)
{
    // Capacity starts at 8 and doubles (8, 16, 32, ...). The old array stays in the pool; only the
    // pointer moves to the copy.
    if (set->count == set->capacity) {
        int capacity = set->capacity ? set->capacity * 2 : 8;
        auto *grown = static_cast<unsigned char *>(
            qpc_alloc(Qpc_top, long(capacity) * set->length + 1));
        if (!grown)
            return -1;
        if (set->count)
            std::memcpy(grown, set->values, size_t(set->count) * size_t(set->length));
        set->values = grown;
        set->capacity = capacity;
    }
    std::memcpy(set->values + size_t(set->count) * size_t(set->length), value, size_t(set->length));
    ++set->count;
    return 0;
}

} // namespace

// The first element creates the set from the left operand. The element kind is string for string
// operands, double for width 8, and long otherwise. Each literal is then encoded into a buffer of
// the set's width plus a zero byte.
int add_in_const_set(QpPredicate *pred, int token_code, const char *text)
{
    if (!pred || !text)
        return -1;
    const QpOperand *left = &pred->left;
    if (pred->right.kind != QpSet) {
        int length = set_element_length(left);
        if (length < 0) {
            sql_error("Illegal operand (type %d) in set predicate", left->kind);
            return -1;
        }
        auto *set = static_cast<QpConstSet *>(qpc_alloc(Qpc_top, sizeof(QpConstSet)));
        if (!set)
            return -1;
        set->length = length;
        int kind = get_qp_type(left) == QP_TYPE_STRING ? QpString : length == 8 ? QpDouble : QpLong;
        set->rds = rds_open_set(length, kind, 0);
        pred->right.kind = QpSet;
        pred->right.v.set = set;
    }
    QpConstSet *set = pred->right.v.set;
    std::vector<unsigned char> value(size_t(set->length) + 1, 0);
    int type = get_qp_type(left);
    switch (token_code) {
    // An identifier is an enum keyword. It is looked up first in the column's own domain when that
    // domain has an enum language. A result of 0 is treated as not found, and the keyword is then
    // looked up in all domains; the domain found must be the column's own.
    case QPC_TK_IDENTIFIER: {
        const DdDomain *domain = left->kind == QpcCol ? left->v.col->dd->domain : nullptr;
        int32_t v = 0;
        if (domain && domain->enum_lang)
            v = enum_keyw_const(domain, text);
        if (v == 0) {
            DdDomain *d = dddomain_from_enum_keyw(text, &v);
            if (!d) {
                sql_error("Invalid set element: '%s'", text);
                return -1;
            }
            if (d != domain) {
                sql_error("Invalid enum set elt: '%s'", text);
                return -1;
            }
        }
        if (set->length < 4) {
            sql_error("Invalid enum set elt: '%s'", text);
            return -1;
        }
        // Enum values are stored as 4 bytes, most significant first.
        be_put32(value.data(), v);
        break;
    }
    case QPC_TK_STRING: {
        if (type != QP_TYPE_STRING) {
            sql_error("Type incompatibility for %s (type %d expected [STRING])", "set", type);
            return -1;
        }
        // Strings are padded with blanks or cut to the set's width. Example: width 5 turns 'ab'
        // into "ab   " and 'abcdefg' into "abcde".
        std::memset(value.data(), ' ', size_t(set->length));
        std::memcpy(value.data(), text, std::min(std::strlen(text), size_t(set->length)));
        break;
    }
    case QPC_TK_INTEGER:
    case QPC_TK_FLOAT: {
        if (type != QP_TYPE_NUMBER) {
            sql_error("Type incompatibility for %s (type %d expected [NUMBER])", "set", type);
            return -1;
        }
        // An 8-byte set stores either literal as a double, least significant byte first.
        if (set->length == 8) {
            put_portable_double(value.data(), std::strtod(text, nullptr));
            break;
        }
        if (token_code == QPC_TK_FLOAT) {
            // A float literal for a 4-byte set is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
            // A value outside the 32-bit range, such as 2.5e10, is refused.
            double d = std::trunc(std::strtod(text, nullptr));
            if (!(d >= INT32_MIN && d <= INT32_MAX)) {
                sql_error("Integer literal %s out of range", text);
                return -1;
            }
            be_put32(value.data(), int32_t(d));
        } else {
            char *end = nullptr;
            // Whole-text parse: trailing characters or a value such as 3000000000 are refused; an
            // accepted value is stored most significant byte first.
            long long v = std::strtoll(text, &end, 10);
            if (*end || v < INT32_MIN || v > INT32_MAX) {
                sql_error("Integer literal %s out of range", text);
                return -1;
            }
            be_put32(value.data(), int32_t(v));
        }
        break;
    }
    default:
        sql_error("Invalid set element: '%s'", text);
        return -1;
    }
    // Duplicates are kept here and removed by finish_in_const_set.
    return put_set_value(set, value.data());
}

// Returns 0 without work unless the right side holds a set. Indexes are sorted stably, and only
// the first of each equal run is marked and fed to the evaluator in sorted order. Example: written
// 5,3,5,1 feeds 1,3,5 and keeps 5,3,1 with count 3.
int finish_in_const_set(QpPredicate *pred)
{
    if (!pred || pred->right.kind != QpSet || !pred->right.v.set)
        return 0;
    QpConstSet *set = pred->right.v.set;
    const size_t length = size_t(set->length);
    auto element = [&](int i) { return set->values + size_t(i) * length; };
    // Equal means equal to the evaluator's set (numbers by value), else
    // byte for byte.
    auto compare = [&](int a, int b) {
        // With an evaluator set, its comparison decides equality; without one, elements compare
        // byte for byte.
        return set->rds ? rds_compare(set->rds, element(a), element(b))
                        : std::memcmp(element(a), element(b), length);
    };
    std::vector<int> order(size_t(set->count));
    for (int i = 0; i < set->count; ++i)
        order[size_t(i)] = i;
    // Stable: of equal elements the one written first comes first.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return compare(a, b) < 0; });
    std::vector<bool> first(size_t(set->count), false);
    for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && compare(order[k - 1], order[k]) == 0)
            continue;
        first[size_t(order[k])] = true;
        // In order already: each row goes to the end of the set's index.
        if (set->rds && rds_put_seq(set->rds, element(order[k])) < 0)
            return -1;
    }
    // The elements keep the order they were written in.
    int kept = 0;
    // Compaction moves kept elements forward in written order; memmove is used because source and
    // target may overlap.
    for (int i = 0; i < set->count; ++i)
        if (first[size_t(i)]) {
            if (kept != i)
                std::memmove(element(kept), element(i), length);
            ++kept;
        }
    set->count = kept;
    return 0;
}

// ---- Subqueries, comparisons, company numbers ---------------------------------------------

int subquery_result(QpcQuery *sub, int oper)
{
    // Counts the subquery's select entries. The operators numbered from QP_EQ to QP_CLE, and IN
    // and NOT IN, need exactly one column.
    if (!sub)
        return -1;
    int n = 0;
    for (QpcSelect *s = sub->select; s; s = s->next)
        ++n;
    if ((oper >= QP_EQ && oper <= QP_CLE) || oper == QP_IN || oper == QP_NOT_IN) {
        if (n != 1) {
            sql_error("Subquery may return only one column for operator '%s'", oper_name(oper));
            return -1;
        }
        return 0;
    }
    if (oper == QP_EXISTS || oper == QP_NOT_EXISTS) {
        QpcTable *t = first_table(sub);
        // For EXISTS, the whole select list is replaced by this one entry. When the subquery has a
        // FROM table, the entry holds that table's dummy column as a 4-byte long, registered as an
        // EXISTS group column; otherwise it has no table.
        QpcSelect *e = make_select(nullptr, 0x14F);
        if (!e)
            return -1;
        if (t) {
            e->table = t;
            e->col = get_dummy_col_for_table(t);
            e->type = DDT_LONG;
            e->length = 4;
            qpc_grp_column(t, e->col, QP_AGGR_EXISTS);
        }
        sub->select = e;
        return 0;
    }
    sql_error("Invalid operator %d for subquery", oper);
    return -1;
}

namespace {

bool is_compnr_operand(const QpOperand &op)
{
    return op.kind == QpcCol && op.v.col && is_compnr_column(op.v.col->dd);
}

// Enum literals become plain longs holding their value. When the other side is an enum or set
// column of a different domain, an error is reported and the operand stays unchanged.
int convert_enum(QpOperand &op, const QpOperand &other)
{
    if (op.kind != QpEnum)
        return 0;
    const QpEnumValue *e = op.v.enm;
    if (other.kind == QpcCol && other.v.col) {
        const DdColumn *c = other.v.col->dd;
        if ((c->type == DDT_ENUM || c->type == DDT_SET) && c->domain && c->domain != e->domain) {
            char a[32];
            char b[32];
            sql_error("Incompatible domains %s and %s (column %s)\n",
                      dddomainname_from_domain(e->domain, a), dddomainname_from_domain(c->domain, b),
                      c->name);
            return -1;
        }
    }
    int32_t value = e->value;
    op.kind = QpLong;
    op.v.l = value;
    return 0;
}

} // namespace

// Order of checks: subquery shape, then the company-number rewrite, which may turn the operator
// into QP_COMPNR and return early. LIKE, BETWEEN and INRANGE skip the type check here. A failed
// type check keeps rc at -1, but the enum conversion still runs.
int comparison_predicate(QpPredicate *pred)
{
    if (!pred)
        return -1;
    if (pred->right.kind == QpcSubquery && subquery_result(pred->right.v.subquery, pred->oper) != 0)
        return -1;
    if (check_compnr_expr(pred) != 0)
        return -1;
    switch (pred->oper) {
    case QP_LIKE: case QP_NOT_LIKE: case QP_BETWEEN: case QP_NOT_BETWEEN: case QP_INRANGE:
    case QP_NOT_INRANGE: case QP_COMPNR:
        return 0;
    default:
        break;
    }
    int rc = qpc_type_check(&pred->left, &pred->right, 1) ? 0 : -1;
    if (convert_enum(pred->left, pred->right) != 0 || convert_enum(pred->right, pred->left) != 0)
        rc = -1;
    return rc;
}

// The spec copies the right operand by value. It is pushed onto the front of the table's list, so
// the newest spec comes first.
QpCompnrSpec *make_compnr_oper(QpcTable *table, QpPredicate *pred)
{
    auto *spec = static_cast<QpCompnrSpec *>(qpc_alloc(Qpc_top, sizeof(QpCompnrSpec)));
    if (!spec)
        return nullptr;
    spec->value = pred->right;
    spec->pred = pred;
    spec->next = table->compnr_specs;
    table->compnr_specs = spec;
    table->flags |= QPT_COMPNR_SPEC;
    return spec;
}

// Predicates without the company-number column pass unchanged. When it is on the right, the sides
// are swapped: "5 = t._compnr" becomes "t._compnr = 5". The left side is rewritten to the table
// before the operator is checked; only = and IN are accepted, and the result operator is
// QP_COMPNR.
int check_compnr_expr(QpPredicate *pred)
{
    if (!pred)
        return -1;
    bool left = is_compnr_operand(pred->left);
    bool right = is_compnr_operand(pred->right);
    if (!left && !right)
        return 0;
    if (left && right) {
        sql_error("Illegal usage of companynr specification");
        return -1;
    }
    if (right) {
        QpOperand t = pred->left;
        pred->left = pred->right;
        pred->right = t;
    }
    QpcTable *table = pred->left.v.col->table;
    pred->left.kind = QpcCompnrTbl;
    pred->left.v.table = table;
    if (pred->oper != QP_EQ && pred->oper != QP_IN) {
        sql_error("Illegal operator %s for companynr specification", oper_name(pred->oper));
        return -1;
    }
    if (pred->right.kind == QpcCombined || pred->right.kind == QpcCombCol) {
        sql_error("Illegal operand %s for companynr specification", "'combined'");
        return -1;
    }
    QpCompnrSpec *spec = make_compnr_oper(table, pred);
    if (!spec)
        return -1;
    pred->right.kind = QpCompnrOper;
    pred->right.v.compnr = spec;
    pred->oper = QP_COMPNR;
    return 0;
}

// ---- Host variables -------------------------------------------------------------------------

QpHostvar *add_hostvar(QpcTop *top, const char *name)
{
    // A leading ':' is stripped, and a name seen before returns its existing record, so each
    // variable has one record per top. New records go first in the list, with their type unknown.
    if (!top || !name)
        return nullptr;
    if (*name == ':')
        ++name;
    for (QpHostvar *h = top->hostvars; h; h = h->next)
        if (std::strcmp(h->name, name) == 0)
            return h;
    auto *h = static_cast<QpHostvar *>(qpc_alloc(top, sizeof(QpHostvar)));
    if (!h)
        return nullptr;
    h->name = qpc_strsave(top, name);
    h->type = QP_TYPE_UNKNOWN;
    h->next = top->hostvars;
    top->hostvars = h;
    return h;
}

// ---- Reference predicates --------------------------------------------------------------------

namespace {

// Aliases of intermediate tables on a reference route; unique in the process.
int route_alias_counter = 0;

// Always gives a combined operand. Combined operands are copied, a composite column is expanded by
// make_comb_col, and any other operand is wrapped as a one-element QpcCombined list.
QpOperand *as_combined(QpcTop *top, const QpOperand &op)
{
    if (op.kind == QpcCombined || op.kind == QpcCombCol) {
        auto *copy = static_cast<QpOperand *>(qpc_alloc(top, sizeof(QpOperand)));
        if (copy)
            *copy = op;
        return copy;
    }
    if (op.kind == QpcCol && op.v.col && op.v.col->dd->type == DDT_COMPOSITE)
        return make_comb_col(op.v.col);
    auto *copy = static_cast<QpOperand *>(qpc_alloc(top, sizeof(QpOperand)));
    auto *item = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
    if (!copy || !item)
        return nullptr;
    item->operand = op;
    copy->kind = QpcCombined;
    copy->v.list = item;
    return copy;
}

// The value types of a combined operand, component by component.
std::vector<int> element_types(const QpOperand &op)
{
    std::vector<int> types;
    QpOperandList *e = op.v.list;
    if (op.kind == QpcCombCol && e)
        e = e->next;  // the combined column itself
    for (; e; e = e->next)
        types.push_back(get_qp_type(&e->operand));
    return types;
}

// Components must match in count and type, and an unknown type matches any type. Example: (NUMBER,
// STRING) matches (NUMBER, UNKNOWN), but (NUMBER) does not match (NUMBER, STRING).
bool references_match(const QpOperand &a, const QpOperand &b)
{
    std::vector<int> ta = element_types(a);
    std::vector<int> tb = element_types(b);
    if (ta.size() != tb.size())
        return false;
    for (size_t i = 0; i < ta.size(); ++i)
        if (ta[i] != tb[i] && ta[i] != QP_TYPE_UNKNOWN && tb[i] != QP_TYPE_UNKNOWN)
            return false;
    return true;
}

// True when the column carries COL_INDEX or is the first column of some index of the table.
bool heads_a_key(const DdTable *t, const DdColumn *c)
{
    if (c->flags & COL_INDEX)
        return true;
    for (int i = 0; i < t->index_count; ++i)
        if (t->indexes[i].columns && t->indexes[i].columns[0] == c)
            return true;
    return false;
}

QpExprNode *reference_node(const QpOperand *target, const QpOperand *source, int mode)
{
    QpPredicate *p = make_predicate(target, source, mode);
    return p ? get_new_expr_node(QPN_PREDICATE, p) : nullptr;
}

} // namespace

// A table may have only one reference column. Setting the same column again succeeds; setting a
// different one is an error.
int set_table_ref_col(QpcTable *table, QpcColumn *column)
{
    if (!table || !column)
        return -1;
    if (table->ref_col && table->ref_col != column) {
        sql_error("Multiple reference not allowed (table '%s')", table->alias);
        return -1;
    }
    table->ref_col = column;
    if (debug_compile())
        qpdump(0, "Refcol for '%s': '%s'\n", table->alias, column->dd->name);
    return 0;
}

// The target is "table.column", or a table alone, which uses the column "_index1". Example:
// "orders.custnr" splits into table orders and column custnr. The table must be an alias in this
// block. The reference column is set before the index check.
QpExprNode *make_ref_expr(QpcQuery *block, QpcRefDesc *ref)
{
    if (!block || !ref || !ref->target)
        return nullptr;
    std::string table_part = ref->target;
    std::string column_part;
    if (size_t dot = table_part.find('.'); dot != std::string::npos) {
        column_part = table_part.substr(dot + 1);
        table_part.resize(dot);
    }
    QpcTable *t = qpc_find_alias(block, table_part.c_str());
    if (!t) {
        sql_error("Unknown table '%s'", table_part.c_str());
        return nullptr;
    }
    DdColumn *c = nullptr;
    if (!column_part.empty()) {
        c = qpc_dd_column(t->dd, column_part.c_str());
        if (!c) {
            sql_error("Table '%s' has no column '%s'", table_part.c_str(), column_part.c_str());
            return nullptr;
        }
    } else {
        c = qpc_dd_column(t->dd, "_index1");
        if (!c) {
            std::string full = std::string(t->dd->name) + "._index1";
            sql_error("Table '%s' has no column '%s'", t->dd->name, full.c_str());
            return nullptr;
        }
    }
    QpcColumn *col = qpc_column(t, c);
    if (!col || set_table_ref_col(t, col) != 0)
        return nullptr;
    if (!heads_a_key(t->dd, c)) {
        sql_error("REFERENCE allowed for index only");
        return nullptr;
    }
    QpOperand target{};
    target.kind = QpcCol;
    target.v.col = col;
    QpOperand *left = as_combined(block->top, target);
    QpOperand *right = as_combined(block->top, ref->operand);
    if (!left || !right)
        return nullptr;
    if (!references_match(*left, *right)) {
        sql_error("Type incompatibility in REFERENCE");
        return nullptr;
    }
    // The source table is read after the target; the matrix does not exist
    // yet, so the planner keeps this until it builds it.
    bool listed = right->kind == QpcCombined || right->kind == QpcCombCol;
    // Each listed source column's table, or source table, other than the target gets a dependency
    // on the target. The predicate mode is the written unref option, or QP_REF_SETUNREF when none
    // was written.
    for (QpOperandList *e = listed ? right->v.list : nullptr; e; e = e->next) {
        QpcTable *source = e->operand.kind == QpcCol && e->operand.v.col ? e->operand.v.col->table
                           : e->operand.kind == QpcRefTable ? e->operand.v.table : nullptr;
        if (source && source != t)
            set_dependency(nullptr, source, t, 3);
    }
    return reference_node(left, right, ref->unref ? ref->unref : QP_REF_SETUNREF);
}

// The target table is added as an alias and flagged as a reference target. The start column comes
// from FROM ("t.c" names a column; a bare table uses its key column, else its first column), then
// from a column operand, then from a table operand's key column.
QpExprNode *make_dd_ref_expr(QpcQuery *block, QpcRefDesc *ref)
{
    if (!block || !ref || !ref->target)
        return nullptr;
    QpcTable *target = qpc_table(block, ref->target, ref->target,
                                 QPC_TBL_ALIAS | QPC_TBL_ADD | QPC_TBL_ERROR, nullptr);
    if (!target)
        return nullptr;
    target->flags |= QPT_REF_TARGET;

    const DdColumn *start = nullptr;
    bool start_has_column = false;
    std::string start_name;
    if (ref->from_table) {
        start_name = ref->from_table;
        if (std::strchr(ref->from_table, '.')) {
            start = ddcolumn(ref->from_table);
            if (!start) {
                sql_error("Unknown column '%s'", ref->from_table);
                return nullptr;
            }
            start_has_column = true;
        } else {
            const DdTable *t = ddtable(ref->from_table);
            if (!t) {
                sql_error("Unknown table '%s'", ref->from_table);
                return nullptr;
            }
            start = t->key_column ? t->key_column : &t->columns[0];
        }
    } else if (ref->operand.kind == QpcCol && ref->operand.v.col) {
        start = ref->operand.v.col->dd;
        start_name = start->name;
        start_has_column = true;
    } else if (ref->operand.kind == QpcRefTable && ref->operand.v.table) {
        const DdTable *t = ref->operand.v.table->dd;
        start = t->key_column ? t->key_column : &t->columns[0];
        start_name = t->name;
    }
    std::vector<DdColumn *> path;
    for (int i = 0; i < ref->path_count; ++i) {
        DdColumn *c = ddcolumn(ref->path[i]);
        if (!c) {
            sql_error("Unknown column '%s' in PATH option", ref->path[i]);
            return nullptr;
        }
        path.push_back(c);
    }
    // PATH columns need a named start column. The list is closed with nullptr before it reaches
    // ref_route.
    if (!path.empty() && !start_has_column) {
        sql_error("Column required for PATH option");
        return nullptr;
    }
    path.push_back(nullptr);

    std::vector<DdReference *> route(64, nullptr);
    int steps = start ? ref_route(target->dd, start, path.size() > 1 ? path.data() : nullptr,
                                  route.data(), 1, 8)
                      : -1;
    // No route found, or no start column, falls back to the direct reference when no FROM table
    // was written; with a FROM table it is an error.
    if (steps <= 0) {
        if (!ref->from_table)
            return make_ref_expr(block, ref);
        sql_error("Unknown reference from '%s' to '%s'", start_name.c_str(), ref->target);
        return nullptr;
    }
    if (debug_compile()) {
        qpdump(0, "Found reference from %s to %s in %d step(s)\n", start_name.c_str(), ref->target,
               steps);
        for (int i = 0; i < steps; ++i)
            qpdump(0, "[%d] %s -> %s\n", i, route[size_t(i)]->column->name, route[size_t(i)]->target);
    }
    // Every referencing column on the route is recorded as used.
    for (int i = 0; i < steps; ++i)
        sql_where_used(route[size_t(i)]->column->name, SQL_USED_COLUMN);

    // Each step joins the table that holds the referencing column to the
    // one before it on the route; the first step starts from the operand.
    QpExprNode *first = nullptr;
    QpExprNode **tail = &first;
    QpOperand previous = ref->operand;
    QpcTable *previous_table = nullptr;
    for (int i = 0; i < steps; ++i) {
        DdReference *r = route[size_t(i)];
        int mode = ref->unref;
        // An explicit unref option wins. REFERRED BY compares with QP_EQ. Otherwise the low two
        // bits of the dictionary refmode decide: 1 gives set-unref, 2 clear-unref, 3 clear, and 0
        // is an error.
        if (!mode) {
            if (ref->direction == QPC_REFERRED_BY) {
                mode = QP_EQ;
            } else {
                switch (r->mode & 3) {
                case 1: mode = QP_REF_SETUNREF; break;
                case 2: mode = QP_REF_CLRUNREF; break;
                case 3: mode = QP_REF_CLEAR; break;
                default:
                    sql_error("Unknown refmode %d for reference from '%s' to '%s'", r->mode & 3,
                              r->column->name, r->target);
                    return nullptr;
                }
            }
        }
        QpcTable *holder = target;
        // Every step but the last gets a new table for the referencing column, with an alias made
        // unique by the counter, for example "orders#7". The last step's column lies in the target
        // table.
        if (i < steps - 1) {
            char alias[DD_TABLE_NAME_LEN + 16];
            std::snprintf(alias, sizeof alias, "%s#%d", r->table->name, ++route_alias_counter);
            holder = qpc_table(block, r->table->name, alias, QPC_TBL_ADD, nullptr);
            if (!holder)
                return nullptr;
        }
        QpcColumn *col = qpc_column(holder, r->column);
        if (!col || set_table_ref_col(holder, col) != 0)
            return nullptr;
        // After the first step, the right side is the previous holder's column named by the part
        // of the reference target after its dot. Example: "cust.custnr" gives custnr, and the key
        // column is used when no such column exists.
        if (i > 0 && previous_table) {
            const char *dot = std::strchr(r->target, '.');
            DdColumn *referenced = qpc_dd_column(previous_table->dd, dot ? dot + 1 : r->target);
            if (!referenced)
                referenced = previous_table->dd->key_column;
            previous = QpOperand{};
            previous.kind = QpcCol;
            previous.v.col = qpc_column(previous_table, referenced);
        }
        QpOperand here{};
        here.kind = QpcCol;
        here.v.col = col;
        QpOperand *left = as_combined(block->top, here);
        QpOperand *right = as_combined(block->top, previous);
        QpExprNode *node = left && right ? reference_node(left, right, mode) : nullptr;
        if (!node)
            return nullptr;
        *tail = node;
        tail = &node->next;
        previous_table = holder;
    }
    return first;
}

// The dictionary route is used when a FROM table is written, or when the operand is a column or
// table and the target names no column. Otherwise the target's column is matched directly.
// Example: a column operand REFERS TO orders uses the route.
QpExprNode *make_reference(QpcQuery *block, QpcRefDesc *ref)
{
    if (!block || !ref || !ref->target)
        return nullptr;
    bool names_column = std::strchr(ref->target, '.') != nullptr;
    bool whole = ref->operand.kind == QpcCol || ref->operand.kind == QpcRefTable;
    if (ref->from_table || (whole && !names_column))
        return make_dd_ref_expr(block, ref);
    return make_ref_expr(block, ref);
}

// An alias gives a table operand. Any other name is resolved as a column into the operand, and
// nullptr is returned when that search fails.
QpOperand *make_ref_operand(QpcQuery *block, const char *name)
{
    if (!block || !name)
        return nullptr;
    QpOperand *op = static_cast<QpOperand *>(qpc_alloc(block->top, sizeof(QpOperand)));
    if (!op)
        return nullptr;
    if (QpcTable *t = qpc_find_alias(block, name)) {
        op->kind = QpcRefTable;
        op->v.table = t;
        return op;
    }
    if (search_col(block, op, name) != 0)
        return nullptr;
    return op;
}

// ---- GROUP BY, HAVING, ORDER BY ---------------------------------------------------------------

QpcGroupBy *make_groupby(QpcQuery *block, const char *name)
{
    // Positional GROUP BY is refused. "Unknown column" is reported only when the search itself
    // reported nothing, which is checked through the error count.
    if (!block || !name)
        return nullptr;
    if (std::isdigit(static_cast<unsigned char>(*name))) {
        sql_error("Illegal GROUP BY argument: %s", name);
        return nullptr;
    }
    QpcColumn *col = nullptr;
    int errors = qpc_errors;
    col = _search_col(block, name, 0, 0);
    if (!col) {
        if (qpc_errors == errors)
            sql_error("Unknown column '%s'", name);
        return nullptr;
    }
    // A column may be shown by more than one entry (a combined column's
    // component named again): all of them become group identifiers.
    QpcSelect *entry = nullptr;
    // Only user-written plain entries showing this column count. Any of them already marked as a
    // group identifier makes the column a duplicate.
    bool duplicate = false;
    for (QpcSelect *s = block->select; s; s = s->next)
        if ((s->flags & QPS_USER) && kind_of(s) == QPS_COLUMN && aggr_of(s) == 0 && s->col == col) {
            entry = entry ? entry : s;
            duplicate = duplicate || (s->flags & QPS_GROUP_IDENT);
        }
    if (!entry) {
        sql_error("Illegal GROUP BY argument: %s", name);
        return nullptr;
    }
    if (duplicate) {
        sql_error("Duplicate entry '%s' in GROUP BY", name);
        return nullptr;
    }
    for (QpcSelect *s = entry; s; s = s->next)
        if ((s->flags & QPS_USER) && kind_of(s) == QPS_COLUMN && aggr_of(s) == 0 && s->col == col)
            s->flags |= QPS_GROUP_IDENT;
    auto *g = static_cast<QpcGroupBy *>(qpc_alloc(block->top, sizeof(QpcGroupBy)));
    if (!g)
        return nullptr;
    g->sel = entry;
    // The group column is registered with QP_AGGR_NONE, and the first showing entry becomes the
    // group's entry.
    g->grp = qpc_grp_column(col->table, col, QP_AGGR_NONE);
    return g;
}

// Runs only for grouping blocks. FOR UPDATE is refused at block level, or else per table. Every
// user entry must be an aggregate or a group identifier, and "*" and "t.*" are refused. The call
// returns -1 when any error was added.
int check_group_ident(QpcQuery *block)
{
    if (!block || !(block->flags & QPB_GROUPING))
        return 0;
    int errors = qpc_errors;
    if (block->flags & QPB_FOR_UPDATE) {
        sql_error("FOR UPDATE not allowed in GROUP BY query.");
    } else {
        for (QpcTable *t = block->tables; t; t = t->next)
            if (t->flags & QPT_FOR_UPDATE)
                sql_error("FOR UPDATE (table %s) not allowed in GROUP BY query.", t->alias);
    }
    for (QpcSelect *s = block->select; s; s = s->next) {
        if (!(s->flags & QPS_USER))
            continue;
        if (kind_of(s) == QPS_ALL_TABLES)
            sql_error("SELECT * prohibited in GROUP BY query");
        else if (kind_of(s) == QPS_TABLE)
            sql_error("SELECT %s.* prohibited in GROUP BY query", s->name ? s->name : "");
        else if (aggr_of(s) == 0 && !(s->flags & QPS_GROUP_IDENT))
            sql_error("Column '%s' is not used as group identifier", s->name ? s->name : "");
    }
    return qpc_errors == errors ? 0 : -1;
}

QpOperand *having_function(QpcQuery *block, int aggregate, const char *name)
{
    if (!block)
        return nullptr;
    QpcGrpColumn *g = nullptr;
    // COUNT with "t" or "t.*" counts the rows of alias t. A name that is no alias is searched in
    // full as a column and counts that column. No name counts the first table.
    if (aggregate == QP_AGGR_COUNT) {
        QpcTable *t = nullptr;
        if (name) {
            std::string table_name = name;
            if (size_t star = table_name.find(".*"); star != std::string::npos)
                table_name.resize(star);
            t = qpc_find_alias(block, table_name.c_str());
            if (!t) {
                QpcColumn *col = _search_col(block, name, 0, 1);
                if (!col)
                    return nullptr;
                g = qpc_grp_column(col->table, col, QP_AGGR_COUNT);
            }
        } else {
            t = first_table(block);
            if (!t) {
                sql_error("COUNT() requires argument or FROM clause");
                return nullptr;
            }
        }
        if (!g)
            g = qpc_grp_column(t, get_dummy_col_for_table(t), QP_AGGR_COUNT);
    } else {
        // Other aggregates need a column that appears in some aggregate entry of the select list;
        // any aggregate counts, not only the same one.
        QpcColumn *col = name ? _search_col(block, name, 0, 1) : nullptr;
        if (!col)
            return nullptr;
        bool selected = false;
        for (QpcSelect *s = block->select; s; s = s->next)
            selected = selected || (aggr_of(s) != 0 && s->col == col);
        if (!selected) {
            sql_error("Illegal column for HAVING: '%s'", name);
            return nullptr;
        }
        g = qpc_grp_column(col->table, col, aggregate);
    }
    if (!g)
        return nullptr;
    auto *op = static_cast<QpOperand *>(qpc_alloc(block->top, sizeof(QpOperand)));
    if (!op)
        return nullptr;
    op->kind = QpcHaving;
    op->v.having = g;
    return op;
}

QpcOrderBy *order_by_combined(QpcQuery *block, QpcSelect *entry, QpcColumn *column, int descending)
{
    (void)entry;
    QpOperand *comb = make_comb_col(column);
    if (!comb)
        return nullptr;
    QpcOrderBy *first = nullptr;
    QpcOrderBy **tail = &first;
    // Each component of the combined column must be shown by a delivered plain entry, and the last
    // such entry is used. The result holds one order item per component, all with the same
    // direction.
    for (QpOperandList *e = comb->v.list->next; e; e = e->next) {
        QpcSelect *shown = nullptr;
        for (QpcSelect *s = block->select; s; s = s->next)
            if (kind_of(s) == QPS_COLUMN && aggr_of(s) == 0 && (s->flags & QPS_DELIVERED) &&
                s->col == e->operand.v.col)
                shown = s;
        if (!shown) {
            sql_error("Illegal ORDER BY argument: %s", e->operand.v.col->dd->name);
            return nullptr;
        }
        auto *o = static_cast<QpcOrderBy *>(qpc_alloc(block->top, sizeof(QpcOrderBy)));
        if (!o)
            return nullptr;
        o->sel = shown;
        o->desc = descending;
        *tail = o;
        tail = &o->next;
    }
    return first;
}

QpcOrderBy *make_orderby(QpcQuery *block, const char *text, int descending)
{
    if (!block || !text)
        return nullptr;
    QpcSelect *chosen = nullptr;
    // Positions count only user entries, starting at 1. Example: "ORDER BY 2" picks the second
    // user-written entry, skipping hidden columns. A position of 0 is refused.
    if (std::isdigit(static_cast<unsigned char>(*text))) {
        long position = std::strtol(text, nullptr, 10);
        if (position <= 0) {
            sql_error("Illegal ORDER BY argument: %s\n", text);
            return nullptr;
        }
        long n = 0;
        for (QpcSelect *s = block->select; s && !chosen; s = s->next)
            if ((s->flags & QPS_USER) && ++n == position)
                chosen = s;
        if (!chosen) {
            sql_error("Illegal ORDER BY <nr> argument: %s", text);
            return nullptr;
        }
    } else {
        int errors = qpc_errors;
        QpcColumn *col = _search_col(block, text, 0, 0);
        if (!col) {
            if (qpc_errors == errors)
                sql_error("Unknown column '%s'", text);
            return nullptr;
        }
        // A combined column orders by its components. Any other column must be shown by a
        // delivered plain entry; the first one found is used.
        if (col->dd->type == DDT_COMPOSITE)
            return order_by_combined(block, nullptr, col, descending);
        for (QpcSelect *s = block->select; s && !chosen; s = s->next)
            if ((s->flags & QPS_DELIVERED) && s->col == col && aggr_of(s) == 0)
                chosen = s;
        if (!chosen) {
            sql_error("Illegal ORDER BY argument: %s", text);
            return nullptr;
        }
    }
    // Only column entries can be ordered, so a position that points at a table or "*" entry is
    // refused.
    if (kind_of(chosen) != QPS_COLUMN) {
        sql_error("Illegal type of ORDER BY argument: %s", text);
        return nullptr;
    }
    auto *o = static_cast<QpcOrderBy *>(qpc_alloc(block->top, sizeof(QpcOrderBy)));
    if (!o)
        return nullptr;
    o->sel = chosen;
    o->desc = descending;
    return o;
}
