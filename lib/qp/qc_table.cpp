// Table and column resolution of the query compiler: table entries found
// by alias or added from the data dictionary, names of expressions resolved
// to column references through the block and its enclosing blocks, combined
// columns split into their component columns, group-column entries, the
// per-table COUNT column and combined values rewritten into key searches.
#include "qp.h"

#include "dd.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// True when the compile bit is set in the global debug mask; it gates the table-added trace in
// qpc_table.
bool debug_compile()
{
    return (QP_DBG & QP_DBG_COMPILE) != 0;
}

// The outcome of looking a name up in one block.
enum class Found { none, column, error };

// The table entry and dictionary column of a successful lookup; search_block sets both together or
// leaves them as they were.
struct Match {
    QpcTable *table = nullptr;
    DdColumn *column = nullptr;
};

// Looks a name up in one block only. With a table part the alias must be in this block: an unknown
// alias gives none so the caller can try enclosing blocks, but a known alias without the column is
// an error at once. Without a table part every table of the block is tried, and a second table
// holding the name is an ambiguity error, so 'id' in a block of two tables that both have 'id'
// fails instead of picking one.
Found search_block(QpcQuery *block, const std::string &table_part, const std::string &column_part,
                   const char *name, Match &match)
{
    if (!table_part.empty()) {
        QpcTable *t = qpc_find_alias(block, table_part.c_str());
        if (!t)
            return Found::none;
        DdColumn *c = qpc_dd_column(t->dd, column_part.c_str());
        if (!c) {
            sql_error("Table '%s' has no column '%s'", table_part.c_str(), column_part.c_str());
            return Found::error;
        }
        match = {t, c};
        return Found::column;
    }
    Found found = Found::none;
    for (QpcTable *t = block->tables; t; t = t->next) {
        DdColumn *c = qpc_dd_column(t->dd, name);
        if (!c)
            continue;
        if (found == Found::column) {
            sql_error("Column '%s' not uniquely defined ('%s' and '%s')", name, match.column->name,
                      c->name);
            return Found::error;
        }
        match = {t, c};
        found = Found::column;
    }
    return found;
}

// The column reference of a name, with errors told apart from a name that
// is simply no column (which search_col goes on to try as an enumeration).
Found resolve(QpcQuery *block, const char *name, bool outer, bool add, QpcColumn **out)
{
    *out = nullptr;
    // A null block or name is simply no column, so nothing is reported here.
    if (!block || !name)
        return Found::none;
    // Unless an earlier lookup already went outward, the block is marked as reading its own
    // columns; the search below may switch this to the outer mark.
    if (!(block->flags & QPB_OUTER_COLUMN))
        block->flags |= QPB_OWN_COLUMN;
    // A dotted name such as 'o.qty' splits at its first dot into table part 'o' and column part
    // 'qty'; without a dot the table part stays empty and the column part is the whole name.
    std::string table_part;
    std::string column_part = name;
    if (const char *dot = std::strchr(name, '.')) {
        table_part.assign(name, size_t(dot - name));
        column_part = dot + 1;
    }
    Match match;
    Found found = Found::none;
    // With outer set the search climbs parent blocks until one holds the name; without it the loop
    // ends after this block. An error in any block ends the search at once.
    for (QpcQuery *b = block; b; b = outer ? b->parent : nullptr) {
        found = search_block(b, table_part, column_part, name, match);
        if (found == Found::error)
            return found;
        if (found == Found::column)
            break;
        // Each block passed without a match while a parent remains marks the starting block as
        // reading an outer column and clears its own-column mark.
        if (outer && b->parent)
            block->flags = (block->flags & ~QPB_OWN_COLUMN) | QPB_OUTER_COLUMN;
    }
    // With add set, a qualified name that matched nowhere may bring its table into this block from
    // the dictionary, with the table part used as both dictionary name and alias; a column found
    // that way makes the block's column its own again.
    if (found == Found::none) {
        if (!add)
            return Found::none;
        if (!table_part.empty()) {
            QpcTable *t = qpc_table(block, table_part.c_str(), table_part.c_str(), QPC_TBL_ADD,
                                    nullptr);
            DdColumn *c = t ? qpc_dd_column(t->dd, column_part.c_str()) : nullptr;
            if (c) {
                match = {t, c};
                found = Found::column;
                block->flags = (block->flags & ~QPB_OUTER_COLUMN) | QPB_OWN_COLUMN;
            }
        }
        // Unqualified names, unknown tables and tables lacking the column all end here, so a
        // caller asking to add never gets none back.
        if (found == Found::none) {
            sql_error("Unknown column '%s'", name);
            return Found::error;
        }
    }
    // The column is recorded as used, and qpc_column returns the table's one reference for it, so
    // repeated names share a QpcColumn; an allocation failure turns the match into an error.
    sql_where_used(match.column->name, SQL_USED_COLUMN);
    *out = qpc_column(match.table, match.column);
    return *out ? Found::column : Found::error;
}

// Counts the entries of the null-terminated children array; a column without one has zero.
int count_children(const DdColumn *column)
{
    int n = 0;
    if (column->children)
        while (column->children[n])
            ++n;
    return n;
}

} // namespace

// ---- Dictionary helpers ---------------------------------------------------------------------

DdColumn *qpc_dd_column(const DdTable *table, const char *field)
{
    // Null tables and null or empty names give null without asking the dictionary.
    if (!table || !field || !*field)
        return nullptr;
    return ddcolumn_by_ddtable(table, field);
}

// Drops everything up to and including the first dot, so 'orders.qty' gives 'qty'; a name without
// a dot comes back whole.
const char *qpc_field_name(const DdColumn *column)
{
    const char *dot = std::strchr(column->name, '.');
    return dot ? dot + 1 : column->name;
}

// ---- Table entries ------------------------------------------------------------------------------

QpcTable *qpc_find_alias(QpcQuery *block, const char *alias)
{
    if (!block || !alias)
        return nullptr;
    // Exact, case-sensitive comparison over the block's own tables only; the first entry with the
    // alias wins.
    for (QpcTable *t = block->tables; t; t = t->next)
        if (std::strcmp(t->alias, alias) == 0)
            return t;
    return nullptr;
}

// Finds or adds a table entry. QPC_TBL_ALIAS first reuses an entry named by the alias, or by the
// dictionary name when no alias is given; QPC_TBL_ADD lets a miss create one from the dictionary,
// and QPC_TBL_ERROR reports an unknown dictionary table. Without ADD a miss gives null.
QpcTable *qpc_table(QpcQuery *block, const char *dictionary_name, const char *alias, int flags,
                    const char *using_text)
{
    (void)using_text;  // accepted by the grammar; it has no effect
    if (!block || !dictionary_name)
        return nullptr;
    // A block compiled FOR UPDATE puts the update mark on the entry this call returns, whether
    // found or added.
    if (block->flags & QPB_FOR_UPDATE)
        flags |= QPC_TBL_UPDATE;
    if (flags & QPC_TBL_ALIAS) {
        if (QpcTable *t = qpc_find_alias(block, alias ? alias : dictionary_name)) {
            if (flags & QPC_TBL_UPDATE)
                t->flags |= QPT_FOR_UPDATE;
            return t;
        }
    }
    if (!(flags & QPC_TBL_ADD))
        return nullptr;
    DdTable *dd = ddtable(dictionary_name);
    if (!dd) {
        if (flags & QPC_TBL_ERROR)
            sql_error("Unknown table '%s'", dictionary_name);
        return nullptr;
    }
    auto *t = static_cast<QpcTable *>(qpc_alloc(block->top, sizeof(QpcTable)));
    if (!t)
        return nullptr;
    t->query = block;
    t->dd = dd;
    t->alias = qpc_strsave(block->top, alias ? alias : dd->name);
    t->from_pos = -1;
    if (flags & QPC_TBL_UPDATE)
        t->flags |= QPT_FOR_UPDATE;
    // New entries go to the front of the list, so a later entry with an alias already in use is
    // the one qpc_find_alias returns.
    t->next = block->tables;
    block->tables = t;
    if (debug_compile())
        qpdump(0, "Table added: '%s' (DD '%s')\n", t->alias, dd->name);
    // The usage record takes the dictionary name, not the alias.
    sql_where_used(dd->name, SQL_USED_TABLE);
    return t;
}

// ---- Columns ------------------------------------------------------------------------------------

QpcColumn *qpc_column(QpcTable *table, DdColumn *column)
{
    // Returns the table's existing reference to the dictionary column or appends a new one at the
    // end, so each dictionary column has at most one QpcColumn per table and the list keeps the
    // order of first use.
    if (!table || !column)
        return nullptr;
    QpcColumn **tail = &table->columns;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->dd == column)
            return *tail;
    auto *c = static_cast<QpcColumn *>(qpc_alloc(table->query->top, sizeof(QpcColumn)));
    if (!c)
        return nullptr;
    c->table = table;
    c->dd = column;
    // Composite columns record their number of children here; make_comb_col later overwrites this
    // with the number of components it actually lists.
    if (column->type == DDT_COMPOSITE)
        c->ncomp = count_children(column);
    *tail = c;
    return c;
}

// Integer-flag wrapper over resolve that keeps only the column: errors and misses both give null,
// errors having been reported already.
QpcColumn *_search_col(QpcQuery *block, const char *name, int outer, int add)
{
    QpcColumn *column = nullptr;
    resolve(block, name, outer != 0, add != 0, &column);
    return column;
}

// Turns a name into an operand: a column reference (searching enclosing blocks, never adding
// tables), a HAVING group entry, a combined column list, or failing these an enumeration value.
// Returns 0 on success and -1 after an error was reported.
int search_col(QpcQuery *block, QpOperand *operand, const char *name)
{
    if (!operand)
        return -1;
    *operand = QpOperand{};
    QpcColumn *column = nullptr;
    Found found = resolve(block, name, true, false, &column);
    if (found == Found::error)
        return -1;
    if (found == Found::column) {
        // In a HAVING clause the column is read through the table's group entry with no aggregate,
        // so qpc_grp_column shares it with any earlier request for the same column.
        if (block->top->clause == QPC_CLAUSE_HAVING) {
            QpcGrpColumn *g = qpc_grp_column(column->table, column, QP_AGGR_NONE);
            if (!g)
                return -1;
            operand->kind = QpcHaving;
            operand->v.having = g;
        } else if (column->dd->type == DDT_COMPOSITE) {
            QpOperand *comb = make_comb_col(column);
            if (!comb)
                return -1;
            *operand = *comb;
        } else {
            operand->kind = QpcCol;
            operand->v.col = column;
        }
        return 0;
    }
    // Only a name that is no column at all, not one that failed with an error, is tried as an
    // enumeration keyword; its domain and numeric value go into a pool-allocated record.
    int32_t value = 0;
    if (DdDomain *domain = dddomain_from_enum_keyw(name, &value)) {
        auto *e = static_cast<QpEnumValue *>(qpc_alloc(block->top, sizeof(QpEnumValue)));
        if (!e)
            return -1;
        e->domain = domain;
        e->value = value;
        operand->kind = QpEnum;
        operand->v.enm = e;
        return 0;
    }
    sql_error("Unknown column '%s'", name);
    return -1;
}

// Builds a QpcCombCol operand whose list starts with the composite column itself, followed by one
// QpcCol element per component in the order list_column_columns gives them.
QpOperand *make_comb_col(QpcColumn *column)
{
    if (!column || !column->dd)
        return nullptr;
    QpcTop *top = column->table->query->top;
    QpOperand *op = static_cast<QpOperand *>(qpc_alloc(top, sizeof(QpOperand)));
    auto *head = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
    if (!op || !head)
        return nullptr;
    op->kind = QpcCombCol;
    op->v.list = head;
    head->operand.kind = QpcCol;
    head->operand.v.col = column;
    // The buffer has a slot for every column of the table plus a terminating null, and starts all
    // null, so the loop below stops at the first unset slot.
    std::vector<DdColumn *> parts(size_t(column->table->dd->column_count) + 1, nullptr);
    list_column_columns(column->dd, parts.data());
    QpOperandList *tail = head;
    int n = 0;
    for (DdColumn **p = parts.data(); *p; ++p) {
        auto *item = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
        QpcColumn *c = qpc_column(column->table, *p);
        if (!item || !c)
            return nullptr;
        item->operand.kind = QpcCol;
        item->operand.v.col = c;
        tail->next = item;
        tail = item;
        ++n;
    }
    // ncomp becomes the number of components actually listed, e.g. 3 for a composite of three
    // parts, replacing the child count qpc_column stored.
    column->ncomp = n;
    return op;
}

// Group entries are keyed by column and aggregate together: one column under QP_AGGR_NONE and
// under QP_AGGR_COUNT gets two entries, while a repeated request returns the first entry made.
QpcGrpColumn *qpc_grp_column(QpcTable *table, QpcColumn *column, int aggregate)
{
    if (!table || !column)
        return nullptr;
    QpcGrpColumn **tail = &table->grp_columns;
    for (; *tail; tail = &(*tail)->next)
        if ((*tail)->col == column && (*tail)->aggr == aggregate)
            return *tail;
    auto *g = static_cast<QpcGrpColumn *>(qpc_alloc(table->query->top, sizeof(QpcGrpColumn)));
    if (!g)
        return nullptr;
    g->col = column;
    g->aggr = aggregate;
    *tail = g;
    return g;
}

// COUNT without a column counts rows: it needs a column to hang on that
// reads nothing from the row. It is kept apart from the table's column
// list so that no driver is asked for it.
QpcColumn *get_dummy_col_for_table(QpcTable *table)
{
    // Made once per table and cached in table->dummy, so every COUNT on the table shares one
    // column.
    if (!table)
        return nullptr;
    if (table->dummy)
        return table->dummy;
    QpcTop *top = table->query->top;
    // The dictionary column is built here rather than looked up: its name is the table's
    // dictionary name with '._count' appended, e.g. 'orders._count', typed as a four-byte long of
    // depth 1 and flagged as not stored.
    auto *dd = static_cast<DdColumn *>(qpc_alloc(top, sizeof(DdColumn)));
    auto *c = static_cast<QpcColumn *>(qpc_alloc(top, sizeof(QpcColumn)));
    if (!dd || !c)
        return nullptr;
    std::snprintf(dd->name, sizeof dd->name, "%s.%s", table->dd->name, "_count");
    dd->type = DDT_LONG;
    dd->length = 4;
    dd->depth = 1;
    dd->flags = COL_NOT_STORED;
    // Unlike qpc_column's entries, this one is not linked into table->columns.
    c->table = table;
    c->dd = dd;
    table->dummy = c;
    return c;
}

// ---- Combined values ------------------------------------------------------------------------------

QpOperand *make_combined(QpOperand *operand)
{
    // Anything other than a non-empty combined list comes back untouched.
    if (!operand || operand->kind != QpcCombined || !operand->v.list)
        return operand;
    QpcTable *table = nullptr;
    std::vector<DdColumn *> columns;
    // Every element must be a plain column of one and the same table; a constant, an expression or
    // a second table leaves the operand as it was.
    for (QpOperandList *e = operand->v.list; e; e = e->next) {
        if (e->operand.kind != QpcCol || !e->operand.v.col)
            return operand;
        QpcColumn *c = e->operand.v.col;
        if (table && c->table != table)
            return operand;
        table = c->table;
        columns.push_back(c->dd);
    }
    // The columns must be the whole of a key, in the key's order.
    const DdTable *dd = table->dd;
    // Indexes are tried in order, and one qualifies only when its column list equals the collected
    // columns in length and order: for columns (a, b) an index on (a, b) matches, while (b, a) or
    // (a, b, c) do not.
    for (int i = 0; i < dd->index_count; ++i) {
        const DdIndex &index = dd->indexes[i];
        std::vector<DdColumn *> parts(size_t(dd->column_count) + 1, nullptr);
        list_index_columns(dd, index.number, parts.data());
        size_t n = 0;
        while (parts[n])
            ++n;
        if (n != columns.size() || !std::equal(columns.begin(), columns.end(), parts.begin()))
            continue;
        QpcTop *top = table->query->top;
        auto *key = static_cast<QpKeySearch *>(qpc_alloc(top, sizeof(QpKeySearch)));
        auto *head = static_cast<QpOperandList *>(qpc_alloc(top, sizeof(QpOperandList)));
        // An allocation failure leaves the operand unchanged rather than half rewritten.
        if (!key || !head)
            return operand;
        key->table = table;
        key->key = index.number;
        // The search records the table, the index number, mode 2 for an index allowing duplicates
        // and 1 otherwise, and the key size computed from the index's column list.
        key->mode = index.duplicates ? 2 : 1;
        key->length = _vdb_key_size(parts.data());
        head->operand.kind = QP_SEARCH;
        head->operand.v.key = key;
        // The search head goes in front of the original column list and the operand becomes a
        // combined column; the first qualifying index wins and later ones are not looked at.
        head->next = operand->v.list;
        operand->kind = QpcCombCol;
        operand->v.list = head;
        return operand;
    }
    return operand;
}
