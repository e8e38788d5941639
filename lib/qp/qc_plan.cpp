// The query planner: the table dependency matrix and the order in which the
// tables of all query blocks are read (by dependency, then by cost), the
// driver that serves each table for the execution's company, and the split
// of every query block into database views (one per run of tables on one
// driver) and an evaluation view whose chain the client walks, with the
// top view that collects, groups or sorts what the driver does not.
#include "qpc_view.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "qpd_tdef.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The dependency matrix of a query. Before it is built (n == 0) it only
// holds the dependencies noted while parsing.
struct TableMatrix {
    // Number of tables once the matrix is built; zero means the matrix is still in pending mode,
    // so set_dependency queues triples instead of writing cells. Row and column i both stand for
    // tables[i], which is in all_tables order.
    int32_t n;
    // The matrix tables in all_tables order: main block first, then the other blocks.
    // make_table_matrix gives tables[i] the initial plan index i + 1.
    QpcTable **tables;
    // Each cell keeps the largest value ever set for its pair, and 0 means no dependency.
    // handle_table zeroes a whole column once its table is placed, so other tables stop counting
    // that dependency.
    uint8_t *m;      // n * n: row depends on column
    // Per-table level: the largest cell of the table's row. sort_tables recomputes it each round,
    // for unhandled tables only, and copies it into the table plan.
    int32_t *level;
    // Pending (table, table, value) triples, grown by 10.
    QpcTable **pend_from;
    QpcTable **pend_to;
    int32_t *pend_value;
    // nr_pending counts the used triples and cap_pending the allocated slots. make_table_matrix
    // replays the triples and resets nr_pending to zero.
    int32_t nr_pending;
    int32_t cap_pending;
};

// Allocation flags shared by pool_alloc and qpc_exec_alloc. The code relies on fresh records
// reading as zero: a new TableMatrix starts with n == 0 and no pending triples, and a new plan
// starts with no driver or view.
const int MAL_POOL = MAL_BY_ID | MAL_ZERO;

// Tests one debug bit of QP_DBG. Every trace dump in this file is guarded by it.
bool trace(int32_t bit)
{
    return (QP_DBG & bit) != 0;
}

// Query pool allocation that does not depend on the current query.
void *pool_alloc(QpcTop *top, long size)
{
    // A null top gives null. This uses the query's mal_id, so planning records live as long as the
    // query. qpc_exec_alloc uses exec_mal_id instead, for records of one build of the views.
    return top ? mal_allocater(size, MAL_POOL, top->mal_id) : nullptr;
}

const char *table_name(const QpcTable *t)
{
    // Prefers a non-empty alias over the dictionary name. Only messages and dumps use it.
    return t->alias && t->alias[0] ? t->alias : t->dd->name;
}

// Linear search over the built matrix. It returns -1 for a table the matrix does not hold, which
// set_dependency then ignores.
int index_of(const TableMatrix *mx, const QpcTable *t)
{
    for (int i = 0; i < mx->n; ++i)
        if (mx->tables[i] == t)
            return i;
    return -1;
}

// Creates the matrix record on first use when create is set; otherwise it returns whatever the top
// already holds, possibly null. The record is kept as an untyped pointer in the top.
TableMatrix *matrix_of_top(QpcTop *top, bool create)
{
    if (!top)
        return nullptr;
    if (!top->table_matrix && create)
        top->table_matrix = pool_alloc(top, sizeof(TableMatrix));
    return static_cast<TableMatrix *>(top->table_matrix);
}

// Tables of all blocks: main block first, then the blocks of the query top
// in list order; within a block in table-list order.
std::vector<QpcTable *> all_tables(QpcTop *top)
{
    // This order fixes the matrix rows, the initial index numbers and the order in which
    // get_driver_for_tables visits tables when no matrix exists.
    std::vector<QpcTable *> out;
    for (QpcQuery *b = top->query; b; b = b->next)
        for (QpcTable *t = b->tables; t; t = t->next)
            out.push_back(t);
    return out;
}

const char *dependency_name(int value)
{
    switch (value) {
    case 1: case 2: return "Fixed order";
    case 3: return "Refers to";
    case 4: return "Subquery";
    case 5: return "Compnr";
    default: return "??";
    }
}

} // namespace

// ---- Planning records -------------------------------------------------------------------------------

QpcTablePlan *qpc_table_plan(QpcTable *table)
{
    // Creates the plan lazily from the pool of the table's query top. Without a query, the
    // existing plan (or null) is returned and nothing is allocated.
    if (!table)
        return nullptr;
    if (!table->plan && table->query)
        table->plan = pool_alloc(table->query->top, sizeof(QpcTablePlan));
    return static_cast<QpcTablePlan *>(table->plan);
}

// Same lazy creation as for tables. The column needs both its table and that table's query to
// reach a pool.
QpcColumnPlan *qpc_column_plan(QpcColumn *column)
{
    if (!column)
        return nullptr;
    if (!column->plan && column->table && column->table->query)
        column->plan = pool_alloc(column->table->query->top, sizeof(QpcColumnPlan));
    return static_cast<QpcColumnPlan *>(column->plan);
}

// The block plan holds the block's evaluation view and mode once qpc_build_block_views has run.
QpcQueryPlan *qpc_query_plan(QpcQuery *block)
{
    if (!block)
        return nullptr;
    if (!block->plan)
        block->plan = pool_alloc(block->top, sizeof(QpcQueryPlan));
    return static_cast<QpcQueryPlan *>(block->plan);
}

// Sizes of zero or less, or a null top, give null. The memory comes from the execution pool, so it
// belongs to one build of the views.
void *qpc_exec_alloc(QpcTop *top, long size)
{
    if (!top || size <= 0)
        return nullptr;
    return mal_allocater(size, MAL_POOL, top->exec_mal_id);
}

QpExprNode *qpc_block_where(QpcQuery *block)
{
    if (!block)
        return nullptr;
    QpcTop *top = block->top;
    // Only the main block (no parent) uses the retry expression instead of its WHERE, and only
    // while qpc_retry_active says so for that block.
    bool retry = !block->parent && top && top->retry_expr && qpc_retry_active(block);
    // A pointer to the slot, so a wrapped list is stored back and later calls return the stored
    // list.
    QpExprNode **where = retry ? &top->retry_expr : &block->where;
    QpExprNode *w = *where;
    // An OR list is planned as one condition: wrap it into an AND level.
    if (w && w->next && (w->flags & QPN_OR) && !(w->flags & QPN_AND)) {
        // make_AND_level works through the global Qpc_top, so it is pointed at this block's top
        // for the call and restored afterwards.
        QpcTop *saved = Qpc_top;
        Qpc_top = top;
        QpExprNode *wrapped = make_AND_level(w);
        // Restored before the result is checked, so a failed wrap leaves the global and the WHERE
        // list as they were.
        Qpc_top = saved;
        if (wrapped)
            *where = wrapped;
    }
    return *where;
}

// ---- Drivers ------------------------------------------------------------------------------------------

namespace {

// A file-wide list of driver entries, allocated with calloc rather than from a query pool. It is
// therefore shared by all queries, and nothing in this file removes entries from it.
QpcDriver *driver_list = nullptr;
// The single placeholder for tables whose driver depends on company values still unknown.
// deferred_driver and qpc_dump_driver compare against its address.
QpcDriver unknown_driver{};

// The server that group_server reports is preferred, and the group's own spec is the fallback. A
// null group gives null.
const ServerSpec *spec_of(const ServerGroup *group)
{
    if (!group)
        return nullptr;
    const ServerSpec *s = group_server(group);
    return s ? s : group->spec;
}

} // namespace

QpcDriver *qpc_driver_entry(ServerGroup *group)
{
    if (!group)
        return nullptr;
    // One entry per distinct server: tables of different definition lines
    // served by the same server share it.
    const ServerSpec *spec = spec_of(group);
    // A match by the same group object, or by the same resolved server spec. Two definition lines
    // on one server therefore share a driver entry and can end up in one database view.
    for (QpcDriver *d = driver_list; d; d = d->next)
        if (d->group == group || (spec && spec_of(d->group) == spec))
            return d;
    // New entries are zeroed and put at the front of the list. A failed calloc returns null, which
    // callers treat as an error.
    auto *d = static_cast<QpcDriver *>(std::calloc(1, sizeof(QpcDriver)));
    if (!d)
        return nullptr;
    d->group = group;
    d->next = driver_list;
    driver_list = d;
    return d;
}

QpcDriver *qpc_unknown_driver()
{
    return &unknown_driver;
}

QpcDriver *get_driver_one_table(QpcTable *table, int compnr)
{
    if (!table || !table->dd)
        return nullptr;
    // A negative map_compnr result means no mapping, and the company is then used as given. The
    // error message shows the requested company, not the mapped one.
    int mapped = map_compnr(table->dd->name, compnr);
    if (mapped < 0)
        mapped = compnr;
    // Which server group serves this dictionary table for the mapped company; null means none is
    // configured.
    ServerGroup *group = read_driver_for_table(table->dd->name, mapped);
    if (!group) {
        sql_error("No database specified for '%s' (company %03d)", table_name(table), compnr);
        return nullptr;
    }
    return qpc_driver_entry(group);
}

namespace {

// The driver of a fixed table definition, entered like any other.
QpcDriver *fixed_driver_entry(ServerSpec *spec)
{
    // Searches by resolved spec only. When nothing matches, a zeroed group is created to carry the
    // spec, and qpc_driver_entry then adds it to the front of the list.
    for (QpcDriver *d = driver_list; d; d = d->next)
        if (spec_of(d->group) == spec)
            return d;
    auto *group = static_cast<ServerGroup *>(std::calloc(1, sizeof(ServerGroup)));
    if (!group)
        return nullptr;
    group->spec = spec;
    return qpc_driver_entry(group);
}

// Driver of one company value; none with the error reported.
QpcDriver *driver_for_value(QpcTable *table, int compnr)
{
    // Kept as a separate name for each company value in the loop below; any failure is already
    // reported by get_driver_one_table.
    return get_driver_one_table(table, compnr);
}

// Chooses the driver of one table: 1 changed, 0 unchanged, -1 error.
int driver_one_table(QpcTable *table, int compnr)
{
    // Uses the table plan's cached driver and flags. A table without company specs gets one driver
    // per execution company. A table with specs gets either one driver for all its company values,
    // the placeholder marked MULTI when they differ, or the placeholder marked VALUE when a value
    // is not known yet.
    QpcTablePlan *p = qpc_table_plan(table);
    if (!p)
        return -1;
    // A fixed driver is kept for every later company and execution.
    if (p->flags & QPP_DRV_FIXED)
        return 0;
    QpcDriver *old = p->driver;
    if (!table->compnr_specs) {
        // Cached per execution company: the same company with a driver already chosen reports no
        // change.
        if (p->driver && p->driver_compnr == compnr)
            return 0;
        QpcDriver *d = get_driver_one_table(table, compnr);
        if (!d)
            return -1;
        p->driver = d;
        p->driver_compnr = compnr;
        // 1 only when the driver entry changed. Returning to the same server through another
        // company yields 0, so views need not be rebuilt.
        return d != old;
    }
    // The table-wide fixed driver is looked up once per plan; QPP_DRV_CHECKED keeps later calls
    // from asking again.
    if (!(p->flags & QPP_DRV_CHECKED)) {
        p->flags |= QPP_DRV_CHECKED;
        if (ServerSpec *spec = table_fixed_driver(table->dd->name)) {
            QpcDriver *d = fixed_driver_entry(spec);
            if (!d)
                return -1;
            p->driver = d;
            p->driver_compnr = compnr;
            p->flags |= QPP_DRV_FIXED;
            return d != old;
        }
    }
    // The MULTI and VALUE flags are worked out fresh on each call, since host variables may now
    // hold other values.
    p->flags &= ~(QPP_DRV_MULTI | QPP_DRV_VALUE);
    QpcDriver *found = nullptr;
    bool constant = true, deferred = false, multi = false;
    // The first driver found becomes found, and any different later one sets multi. For example,
    // companies 1 and 5 on two servers give multi.
    auto take = [&](QpcDriver *d) {
        if (!found)
            found = d;
        else if (d != found)
            multi = true;
    };
    // The loop stops at the first operand it cannot evaluate now; drivers found before it are
    // still discarded below.
    for (QpCompnrSpec *s = table->compnr_specs; s && !deferred; s = s->next) {
        const QpOperand &v = s->value;
        if (v.kind == QpLong) {
            QpcDriver *d = driver_for_value(table, v.v.l);
            if (!d)
                return -1;
            take(d);
        } else if (v.kind == QpSet && v.v.set) {
            const QpConstSet *set = v.v.set;
            for (int i = 0; i < set->count; ++i) {
                // Set elements are length bytes apart, and each element's first four bytes are
                // read big-endian as a company number.
                const unsigned char *e = set->values + size_t(i) * size_t(set->length);
                int32_t c = be_get_s32(e);
                QpcDriver *d = driver_for_value(table, c);
                if (!d)
                    return -1;
                take(d);
            }
        } else if (v.kind == QpString ||
                   (v.kind == QpcHostvar && v.v.hostvar && v.v.hostvar->value.kind == QpString)) {
            // A text of companies ("001,005") becomes the table's company set.
            bool fixed_text = v.kind == QpString;
            // A host-variable text makes the result non-constant, so the driver is not marked
            // fixed.
            constant = constant && fixed_text;
            const char *text = fixed_text ? v.v.s : v.v.hostvar->value.v.s;
            if (make_compnr_set(s, text, fixed_text) < 0)
                return -1;
            // make_compnr_set leaves its rows in the plan's compnr_set. The row buffer keeps 8
            // spare bytes and has 8 bytes when there is no set; rows are fetched by 1-based index
            // up to tot_entry.
            Rds *set = p->compnr_set;
            std::vector<unsigned char> row(set ? size_t(set->row_len) + 8 : 8);
            for (int i = 1; set && i <= set->tot_entry; ++i) {
                if (rds_get_idx(set, row.data(), i) != 0)
                    return -1;
                QpcDriver *d = driver_for_value(table, int(long_from_rds(row.data(), RDS_LONG)));
                if (!d)
                    return -1;
                take(d);
            }
        } else if (v.kind == QpcHostvar && v.v.hostvar && v.v.hostvar->value.kind == QpLong) {
            // Evaluated now: the next execution may bring another value.
            constant = false;
            QpcDriver *d = driver_for_value(table, v.v.hostvar->value.v.l);
            if (!d)
                return -1;
            take(d);
        } else {
            // Any other operand kind leaves the driver to be chosen per company value at run time.
            deferred = true;
        }
    }
    // Deferred, or no value at all, gives VALUE; several drivers give MULTI. Both point the table
    // at the placeholder, so next_view_tables puts it in a view of its own.
    if (deferred || multi || !found) {
        p->flags |= deferred || !found ? QPP_DRV_VALUE : QPP_DRV_MULTI;
        p->driver = qpc_unknown_driver();
    } else {
        // One driver for every value. When all operands were constants it is marked fixed, and
        // get_driver_for_tables skips the table from then on.
        p->driver = found;
        if (constant)
            p->flags |= QPP_DRV_FIXED;
    }
    p->driver_compnr = compnr;
    return p->driver != old;
}

} // namespace

// Uses the matrix tables once built; otherwise, as for a single-table query, it uses all_tables.
// Returns 1 when any driver changed, 0 when none did and -1 on the first error.
int get_driver_for_tables(QueryTop *top, int compnr)
{
    if (!top || !top->query)
        return -1;
    std::vector<QpcTable *> tables;
    if (auto *mx = static_cast<TableMatrix *>(top->table_matrix); mx && mx->n > 0)
        tables.assign(mx->tables, mx->tables + mx->n);
    else
        tables = all_tables(top);
    int changed = 0;
    for (QpcTable *t : tables) {
        QpcTablePlan *p = qpc_table_plan(t);
        if (!p)
            return -1;
        // Fixed tables are skipped here as well as inside driver_one_table, so their company is
        // not even recorded.
        if (p->flags & QPP_DRV_FIXED)
            continue;
        int r = driver_one_table(t, compnr);
        if (r < 0)
            return -1;
        // Results are ORed, so one changed table is enough for build_db_views to rebuild all
        // views.
        changed |= r;
    }
    return changed;
}

// ---- Search modes and costs ---------------------------------------------------------------------------

int map_mode_to_cost(int mode)
{
    // Lower costs are read earlier by cheapest. A mode of 3 or 4 costs 5, and any mode not listed,
    // including the default 5 range end and beyond, costs 8 unless listed; for example mode 2
    // costs 4.
    switch (mode) {
    case 1: return 3;
    case 2: return 4;
    case 3: case 4: return 5;
    case 5: return 6;
    default: return 8;
    }
}

// Picks the key that best serves the given columns. Mode 1 is a full unique key, 2 a full key with
// duplicates, 3 a prefix covering every given column, 4 a prefix covering only some, and 5 no
// usable key. It returns -1 only for null output pointers.
int key_for_cols(DdTable *table, QpcColumn **columns, int count, int *mode, int *matched, int *key)
{
    if (!table || !mode || !matched || !key)
        return -1;
    *mode = 5;
    *matched = 0;
    *key = 1;
    // One slot more than the table has columns, so even a key listing every column is followed by
    // a null slot that ends the count.
    std::vector<DdColumn *> parts(size_t(table->column_count) + 1, nullptr);
    // "_indexN" names key N itself.
    if (count == 1 && columns[0] && columns[0]->dd) {
        const char *field = qpc_field_name(columns[0]->dd);
        // For example "_index2" selects key 2 with all its parts matched. When no key has that
        // number, the general matching below runs instead.
        if (std::strncmp(field, "_index", 6) == 0 && field[6] >= '0' && field[6] <= '9') {
            int number = std::atoi(field + 6);
            for (int i = 0; i < table->index_count; ++i) {
                if (table->indexes[i].number != number)
                    continue;
                list_index_columns(table, number, parts.data());
                int n = 0;
                while (parts[size_t(n)])
                    ++n;
                *mode = table->indexes[i].duplicates ? 2 : 1;
                *matched = n;
                *key = number;
                return 0;
            }
        }
    }
    // Composite columns are replaced by their child columns in order, so one composite can match
    // several key parts.
    std::vector<const DdColumn *> given;
    for (int i = 0; i < count; ++i) {
        if (!columns[i] || !columns[i]->dd)
            continue;
        const DdColumn *c = columns[i]->dd;
        if (c->type == DDT_COMPOSITE && c->children) {
            for (DdColumn **k = c->children; *k; ++k)
                given.push_back(*k);
        } else {
            given.push_back(c);
        }
    }
    int best = 5, best_matched = 0, best_key = 1;
    for (int i = 0; i < table->index_count; ++i) {
        const DdIndex &index = table->indexes[i];
        std::fill(parts.begin(), parts.end(), nullptr);
        list_index_columns(table, index.number, parts.data());
        size_t n = 0;
        while (parts[n])
            ++n;
        size_t j = 0;
        // j counts the leading key parts equal to the given columns in the given order. For
        // example, key (a,b,c) with given (a,b) gives j = 2 and mode 3, while given (a,x) gives j
        // = 1 and mode 4.
        while (j < n && j < given.size() && parts[j] == given[j])
            ++j;
        // A key whose first part is not the first given column is of no use.
        if (j == 0)
            continue;
        int m;
        if (j == n) {
            // A complete unique key cannot be beaten, so the search stops here.
            if (!index.duplicates) {
                *mode = 1;
                *matched = int(j);
                *key = index.number;
                return 0;
            }
            m = 2;
        } else {
            m = j == given.size() ? 3 : 4;
        }
        // The lower mode wins. Among prefix modes 3 and 4, the key matching more parts wins, and
        // other ties keep the earlier key.
        if (m < best || (m == best && (m == 3 || m == 4) && int(j) > best_matched)) {
            best = m;
            best_matched = int(j);
            best_key = index.number;
        }
    }
    *mode = best;
    *matched = best_matched;
    *key = best_key;
    return 0;
}

int qpc_cost_of_column(QpcColumn *column)
{
    QpcColumnPlan *cp = qpc_column_plan(column);
    // No plan or no dictionary table is priced as an unmatched search (cost 8).
    if (!cp || !column->table || !column->table->dd)
        return 8;
    // The key choice is computed once while cp->key is zero and then cached in the column plan.
    if (!cp->key) {
        int mode = 5, matched = 0, key = 1;
        QpcColumn *cols[1] = {column};
        key_for_cols(column->table->dd, cols, 1, &mode, &matched, &key);
        cp->key = key;
        cp->mode = mode;
        cp->matched = matched;
        if (trace(QP_DBG_ERRORS))
            qpdump(0, "Srch mode for %s: index %d mode %d eq %d\n", column->dd->name, key, mode, matched);
    }
    return map_mode_to_cost(cp->mode);
}

// ---- The dependency matrix ------------------------------------------------------------------------------

int set_dependency(void *matrix, QpcTable *table, QpcTable *depends_on, int value)
{
    // Self-dependencies and null tables are ignored without error.
    if (!table || !depends_on || table == depends_on)
        return 0;
    auto *mx = static_cast<TableMatrix *>(matrix);
    // A null matrix means the matrix of the table's query top, created if needed. Dependencies
    // noted while parsing arrive this way.
    if (!mx)
        mx = matrix_of_top(table->query->top, true);
    if (!mx)
        return -1;
    if (trace(QP_DBG_ORDER))
        qpdump(0, "Table '%s' depends on '%s' val %d\n", table_name(table), table_name(depends_on), value);
    if (mx->n == 0) {
        // Kept until the matrix is built.
        if (mx->nr_pending == mx->cap_pending) {
            QpcTop *top = table->query->top;
            int cap = mx->cap_pending + 10;
            auto **from = static_cast<QpcTable **>(pool_alloc(top, long(sizeof(QpcTable *)) * cap));
            auto **to = static_cast<QpcTable **>(pool_alloc(top, long(sizeof(QpcTable *)) * cap));
            auto *val = static_cast<int32_t *>(pool_alloc(top, long(sizeof(int32_t)) * cap));
            if (!from || !to || !val)
                return -1;
            if (mx->nr_pending) {
                std::memcpy(from, mx->pend_from, sizeof(QpcTable *) * size_t(mx->nr_pending));
                std::memcpy(to, mx->pend_to, sizeof(QpcTable *) * size_t(mx->nr_pending));
                std::memcpy(val, mx->pend_value, sizeof(int32_t) * size_t(mx->nr_pending));
            }
            mx->pend_from = from;
            mx->pend_to = to;
            mx->pend_value = val;
            mx->cap_pending = cap;
        }
        mx->pend_from[mx->nr_pending] = table;
        mx->pend_to[mx->nr_pending] = depends_on;
        mx->pend_value[mx->nr_pending] = value;
        ++mx->nr_pending;
        return 0;
    }
    // Tables outside the matrix are ignored, so triples naming them vanish without error.
    int i = index_of(mx, table), j = index_of(mx, depends_on);
    if (i < 0 || j < 0)
        return 0;
    uint8_t &e = mx->m[size_t(i) * size_t(mx->n) + size_t(j)];
    // Only a larger value replaces the cell: setting 3 and then 1 leaves 3, so the strongest
    // dependency decides the level.
    if (value > e)
        e = uint8_t(value);
    return 0;
}

// Builds the matrix over every table of every block of the query. Each table gets a plan and an
// initial index (its position plus one), and the dependencies queued while parsing are replayed
// into the cells.
int make_table_matrix(QpcQuery *main_block)
{
    if (!main_block)
        return -1;
    QpcTop *top = main_block->top;
    std::vector<QpcTable *> tables = all_tables(top);
    int n = int(tables.size());
    // The count is checked before any allocation; too many tables is an SQL error.
    if (n > QPC_MAX_TABLES) {
        sql_error("Query uses %d tables, at most %d are allowed", n, QPC_MAX_TABLES);
        return -1;
    }
    for (QpcTable *t : tables)
        if (!qpc_table_plan(t))
            return -1;
    // With at most one table there is no matrix to sort. Any pending triples are dropped along
    // with the top's matrix pointer.
    if (n <= 1) {
        // One table: no matrix, the table is read first.
        if (n == 1)
            qpc_table_plan(tables[0])->index = 1;
        top->table_matrix = nullptr;
        return 0;
    }
    TableMatrix *mx = matrix_of_top(top, true);
    if (!mx)
        return -1;
    mx->tables = static_cast<QpcTable **>(pool_alloc(top, long(sizeof(QpcTable *)) * n));
    // n * n cells, starting with no dependencies until the pending triples are replayed below.
    mx->m = static_cast<uint8_t *>(pool_alloc(top, long(n) * n));
    mx->level = static_cast<int32_t *>(pool_alloc(top, long(sizeof(int32_t)) * n));
    if (!mx->tables || !mx->m || !mx->level)
        return -1;
    for (int i = 0; i < n; ++i) {
        mx->tables[i] = tables[size_t(i)];
        qpc_table_plan(tables[size_t(i)])->index = i + 1;
    }
    // n is set before the replay, so set_dependency writes cells instead of queueing the triples
    // again.
    mx->n = n;
    for (int k = 0; k < mx->nr_pending; ++k)
        set_dependency(mx, mx->pend_from[k], mx->pend_to[k], mx->pend_value[k]);
    mx->nr_pending = 0;
    return 0;
}

// Prints one row per table: its matrix number, plan index (its round once sorted), cost, level,
// and then each of its cells.
void dump_table_matrix(void *matrix, const char *title)
{
    auto *mx = static_cast<TableMatrix *>(matrix);
    if (!mx || mx->n == 0)
        return;
    if (title)
        qpdump(0, "%s", title);
    std::string line = "Table      Nr Id Cst Dep |";
    std::string rule = "---------- -- -- --- --- +";
    char buf[64];
    for (int j = 0; j < mx->n; ++j) {
        std::snprintf(buf, sizeof buf, " %2d |", j + 1);
        line += buf;
        rule += "----+";
    }
    qpdump(0, "%s\n", line.c_str());
    qpdump(0, "%s\n", rule.c_str());
    for (int i = 0; i < mx->n; ++i) {
        QpcTable *t = mx->tables[i];
        QpcTablePlan *p = qpc_table_plan(t);
        if (t->alias && t->alias[0])
            std::snprintf(buf, sizeof buf, "%-10s", t->alias);
        else
            std::snprintf(buf, sizeof buf, "(%s)", t->dd->name);
        line = buf;
        std::snprintf(buf, sizeof buf, " %2d %2d %3d %3d |", i + 1, p ? p->index : 0, p ? p->cost : 0,
                      p ? p->level : 0);
        line += buf;
        for (int j = 0; j < mx->n; ++j) {
            std::snprintf(buf, sizeof buf, " %2d |", mx->m[size_t(i) * size_t(mx->n) + size_t(j)]);
            line += buf;
        }
        qpdump(0, "%s\n", line.c_str());
    }
    qpdump(0, "%s\n", rule.c_str());
}

// ---- Ordering ----------------------------------------------------------------------------------------------

namespace {

// Walks the block's condition list in QPW_COST mode for this table. With no condition the cost is
// 0, and a negative result is an error that leaves the plan's cost as it was.
int calc_table_cost(QpcTable *t)
{
    QpcTablePlan *p = qpc_table_plan(t);
    QpExprNode *where = qpc_block_where(t->query);
    int cost = 0;
    if (where) {
        QpWalk ctx{};
        ctx.table = t;
        ctx.block = t->query;
        cost = do_on_expr_node(where, QPW_COST, &ctx, 0);
    }
    if (cost >= 0)
        p->cost = cost;
    return cost;
}

// Walks the block's conditions in QPW_DEPENDENCIES mode with the matrix in the context, so the
// walk can record which tables this one needs. Any negative result becomes -1.
int calc_table_dependency(TableMatrix *mx, QpcTable *t)
{
    if (trace(QP_DBG_ORDER))
        qpdump(0, "Dependencies for table '%s'.\n", table_name(t));
    QpWalk ctx{};
    ctx.table = t;
    ctx.block = t->query;
    ctx.matrix = mx;
    return do_on_expr_node(qpc_block_where(t->query), QPW_DEPENDENCIES, &ctx, 0) < 0 ? -1 : 0;
}

// Every ORDER BY item of the main block is a non-COUNT column of t.
bool ordered_by(QpcTable *t)
{
    // Looks at the main block's ORDER BY even when t belongs to a subquery.
    QpcQuery *main = t->query->top->query;
    if (!main->order)
        return false;
    for (QpcOrderBy *o = main->order; o; o = o->next) {
        QpcSelect *s = o->sel;
        // One item that is not a column of t, or that is a COUNT, rules t out.
        if (!s || !s->col || s->col->table != t || (s->flags & QPS_AGGR_MASK) == QP_AGGR_COUNT)
            return false;
    }
    return true;
}

// Marks the table as placed in this round. It then clears its column, so at the next level
// calculation other tables no longer depend on it.
void handle_table(TableMatrix *mx, int i, int round)
{
    QpcTablePlan *p = qpc_table_plan(mx->tables[i]);
    p->flags |= QPP_HANDLED;
    p->index = round;
    for (int k = 0; k < mx->n; ++k)
        mx->m[size_t(k) * size_t(mx->n) + size_t(i)] = 0;
    if (trace(QP_DBG_ORDER)) {
        qpdump(0, "New Matrix after handling Table: %s\n", table_name(mx->tables[i]));
        dump_table_matrix(mx, nullptr);
    }
}

// The cheapest of the candidates, in matrix order; -1 on error.
int cheapest(TableMatrix *mx, const std::vector<int> &candidates)
{
    int best = -1, bound = 9999;
    for (int i : candidates) {
        int cost = calc_table_cost(mx->tables[i]);
        if (cost < 0)
            return -2;
        if (cost < bound) {
            best = i;
            bound = cost;
        } else if (cost == bound && ordered_by(mx->tables[i])) {
            if (trace(QP_DBG_ORDER))
                qpdump(0, "Order by defined on table %s; handle this table first\n", table_name(mx->tables[i]));
            best = i;
        }
    }
    return best;
}

// Reports a dependency cycle at the given level both as SQL errors and as one log message that
// carries the query text.
void output_dependency_conflict(TableMatrix *mx, int level)
{
    const char *head = "Unsupported cross dependency detected in query:";
    QpcTop *top = mx->tables[0]->query->top;
    sql_error("%s", head);
    std::string text = head;
    text += "\n";
    text += top->text ? top->text : "";
    // A cycle at the conflict level, depth first from the first table of
    // that level.
    int n = mx->n;
    // Classic depth-first colouring, so a back edge to a table still on the stack closes a cycle.
    std::vector<int> state(size_t(n), 0);  // 1 visited, 2 finished
    std::vector<int> stack;
    std::vector<std::pair<int, int>> cycle;
    auto entry = [&](int i, int j) { return int(mx->m[size_t(i) * size_t(n) + size_t(j)]); };
    std::function<bool(int)> visit = [&](int i) -> bool {
        state[size_t(i)] = 1;
        stack.push_back(i);
        for (int j = 0; j < n; ++j) {
            // Only edges of exactly the conflict level are followed.
            if (entry(i, j) != level)
                continue;
            if (state[size_t(j)] == 1) {
                // The cycle runs from j's place on the stack to i, closed by i to j. For example,
                // stack [2,5,7] with 7 depending on 5 gives the pairs (5,7) and (7,5).
                size_t from = 0;
                while (stack[from] != j)
                    ++from;
                for (size_t k = from; k + 1 < stack.size(); ++k)
                    cycle.emplace_back(stack[k], stack[k + 1]);
                cycle.emplace_back(i, j);
                return true;
            }
            if (state[size_t(j)] == 0 && visit(j))
                return true;
        }
        state[size_t(i)] = 2;
        stack.pop_back();
        return false;
    };
    // Starts from the first unhandled table at that level and reports one cycle at most. When none
    // is found, only the header line is reported.
    for (int i = 0; i < n; ++i) {
        if (mx->level[i] == level && !(qpc_table_plan(mx->tables[i])->flags & QPP_HANDLED)) {
            visit(i);
            break;
        }
    }
    char line[256];
    for (auto [i, j] : cycle) {
        std::snprintf(line, sizeof line, "Table %s depends on table %s (%s)", table_name(mx->tables[i]),
                      table_name(mx->tables[j]), dependency_name(level));
        sql_error("%s", line);
        text += "\n";
        text += line;
    }
    log_mesg(__FILE_NAME__, __LINE__, "SQL cross dependency", 0, "%s", text.c_str());
}

// Each round recomputes the levels of unplaced tables and takes those at the lowest level. For
// example, if A depends on B with value 3, round 1 places B and clears its column, and round 2
// finds A at level 0 and gives it index 2.
int sort_tables(TableMatrix *mx)
{
    int n = mx->n;
    for (int round = 1;; ++round) {
        int lowest = -1;
        for (int i = 0; i < n; ++i) {
            if (qpc_table_plan(mx->tables[i])->flags & QPP_HANDLED)
                continue;
            int level = 0;
            for (int j = 0; j < n; ++j)
                level = std::max(level, int(mx->m[size_t(i) * size_t(n) + size_t(j)]));
            mx->level[i] = level;
            qpc_table_plan(mx->tables[i])->level = level;
            if (lowest < 0 || level < lowest)
                lowest = level;
        }
        // No unplaced table is left, so the ordering is complete.
        if (lowest < 0)
            return 0;
        std::vector<int> candidates;
        for (int i = 0; i < n; ++i)
            if (!(qpc_table_plan(mx->tables[i])->flags & QPP_HANDLED) && mx->level[i] == lowest)
                candidates.push_back(i);
        // Every level-0 table is placed in this round and shares its round number. They are taken
        // cheapest first, and levels are not recomputed between them.
        if (lowest == 0) {
            while (!candidates.empty()) {
                int best = cheapest(mx, candidates);
                if (best < 0)
                    return -1;
                handle_table(mx, best, round);
                candidates.erase(std::find(candidates.begin(), candidates.end(), best));
            }
        } else if (lowest <= 2) {
            int best = cheapest(mx, candidates);
            if (best < 0)
                return -1;
            handle_table(mx, best, round);
        } else {
            output_dependency_conflict(mx, lowest);
            vdb_errno = E_VDB_QUERY;
            qpc_errno(E_VDB_QUERY);
            return -1;
        }
    }
}

} // namespace

// Orders the tables: dependencies first, then costs. It sets each table's plan index and, when
// tracing, dumps the matrix at each stage. Qpc_top points at the query for the whole run and is
// restored on every return.
int reorder_tables(QpcQuery *main_block, void *matrix)
{
    if (!main_block)
        return -1;
    QpcTop *saved = Qpc_top;
    Qpc_top = main_block->top;
    auto *mx = static_cast<TableMatrix *>(matrix);
    int rc = 0;
    // Without a matrix, only the main block's tables are handled. Each gets index 1, and a failed
    // cost marks the result as failed but the loop still continues.
    if (!mx || mx->n == 0) {
        // A single table is read first; it still gets its cost.
        for (QpcTable *t = main_block->tables; t; t = t->next) {
            QpcTablePlan *p = qpc_table_plan(t);
            p->index = 1;
            p->flags |= QPP_HANDLED;
            if (calc_table_cost(t) < 0)
                rc = -1;
        }
        Qpc_top = saved;
        return rc;
    }
    // Handled marks are cleared so a new run places every table again.
    for (int i = 0; i < mx->n; ++i)
        qpc_table_plan(mx->tables[i])->flags &= ~QPP_HANDLED;
    if (trace(QP_DBG_ORDER))
        dump_table_matrix(mx, "Initial Matrix\n");
    // Dependencies are gathered for all tables before sorting, stopping at the first failure.
    for (int i = 0; i < mx->n && rc == 0; ++i)
        rc = calc_table_dependency(mx, mx->tables[i]);
    if (rc == 0 && trace(QP_DBG_ORDER))
        dump_table_matrix(mx, "After Calculating Dependencies\n");
    if (rc == 0)
        rc = sort_tables(mx);
    if (rc == 0 && trace(QP_DBG_ORDER))
        dump_table_matrix(mx, "After Ordering Tables\n");
    Qpc_top = saved;
    return rc;
}

// ---- Database views and evaluation views --------------------------------------------------------------------

namespace {

// A table whose driver is known only per company: no driver, the placeholder, or a MULTI or VALUE
// result.
bool deferred_driver(const QpcTablePlan *p)
{
    return !p->driver || p->driver == qpc_unknown_driver() || (p->flags & (QPP_DRV_MULTI | QPP_DRV_VALUE));
}

// True only for blocks strictly below block; q itself does not count.
bool descends_from(const QpcQuery *q, const QpcQuery *block)
{
    for (q = q ? q->parent : nullptr; q; q = q->parent)
        if (q == block)
            return true;
    return false;
}

// Operand and list collection recurse into each other.
void deep_list(QpExprNode *list, std::vector<QpcTable *> &out);

// Collects every table an operand reads: columns, HAVING columns, table references, parts of
// subexpressions, entries of combined lists (QP_SEARCH entries excepted), company operands, and
// the WHERE of nested subqueries. The list may hold duplicates and null entries.
void deep_operand(const QpOperand &op, std::vector<QpcTable *> &out)
{
    switch (op.kind) {
    case QpcCol:
        if (op.v.col)
            out.push_back(op.v.col->table);
        break;
    case QpcHaving:
        if (op.v.having && op.v.having->col)
            out.push_back(op.v.having->col->table);
        break;
    case QpcRefTable: case QpcCompnrTbl:
        out.push_back(op.v.table);
        break;
    case QpSubexpr:
        if (QpSubExpr *s = op.v.sub)
            for (const QpOperand *o : {&s->op1, &s->op2, &s->index1, &s->index2, &s->size})
                deep_operand(*o, out);
        break;
    case QpcCombCol: case QpcCombined:
        for (QpOperandList *e = op.v.list; e; e = e->next)
            if (e->operand.kind != QP_SEARCH)
                deep_operand(e->operand, out);
        break;
    case QpCompnrOper:
        if (op.v.compnr)
            deep_operand(op.v.compnr->value, out);
        break;
    case QpcSubquery:
        if (op.v.subquery)
            deep_list(qpc_block_where(op.v.subquery), out);
        break;
    case QpcSubqView:
        if (auto *v = static_cast<QpcView *>(op.v.p); v && v->block)
            deep_list(qpc_block_where(v->block), out);
        break;
    default:
        break;
    }
}

void deep_node(QpExprNode *n, std::vector<QpcTable *> &out)
{
    // A predicate contributes both sides; any other node is a nested list.
    if (n->flags & QPN_HAS_PRED) {
        if (n->c.pred) {
            deep_operand(n->c.pred->left, out);
            deep_operand(n->c.pred->right, out);
        }
    } else {
        deep_list(n->c.list, out);
    }
}

void deep_list(QpExprNode *list, std::vector<QpcTable *> &out)
{
    for (QpExprNode *n = list; n; n = n->next)
        deep_node(n, out);
}

// A client condition can be placed once every table it reads outside its
// own subqueries delivers its values.
bool condition_ready(QpExprNode *n, QpcQuery *block)
{
    // Tables of subqueries below this block are skipped; they are evaluated inside those
    // subqueries. Every other table must already belong to a database view.
    std::vector<QpcTable *> tables;
    deep_node(n, tables);
    for (QpcTable *t : tables) {
        if (!t || descends_from(t->query, block))
            continue;
        QpcTablePlan *p = qpc_table_plan(t);
        if (!p || !p->view)
            return false;
    }
    return true;
}

QpExprNode *copy_node(QpExprNode *n)
{
    // The copy shares the original's content and cost, but it carries the AND flag with the AND,
    // OR and placement flags stripped. The original keeps ON_CLIENT, so it is not placed again.
    QpExprNode *c = get_new_expr_node((n->flags & ~(QPN_AND | QPN_OR | QPN_IN_VIEW | QPN_ON_CLIENT)) | QPN_AND,
                                      n->c.p);
    if (c)
        c->cost = n->cost;
    return c;
}

// Walks to the end on every call, so nodes keep the order in which they are appended.
void chain_append(QpExprNode **head, QpExprNode *node)
{
    while (*head)
        head = &(*head)->next;
    *head = node;
}

// Client conditions whose values are all available go on the chain, each
// after the nodes of the client subqueries it needs.
int place_client_conditions(QpcQuery *block, QpExprNode **chain, bool all)
{
    for (QpExprNode *n = qpc_block_where(block); n; n = n->next) {
        if (n->flags & (QPN_IN_VIEW | QPN_ON_CLIENT))
            continue;
        if (!all && !condition_ready(n, block))
            continue;
        // Marked before the subquery walk, so a failure part-way still does not place the node
        // twice.
        n->flags |= QPN_ON_CLIENT;
        // The walk needs the node alone, not the rest of its list.
        QpExprNode *rest = n->next;
        n->next = nullptr;
        // Given the chain, so any subquery nodes it adds come before the condition's copy.
        int rc = make_subq_in_expr(n, chain);
        n->next = rest;
        QpExprNode *c = copy_node(n);
        if (rc < 0 || !c)
            return -1;
        chain_append(chain, c);
    }
    return 0;
}

// SUM and AVG over float or double columns use the double variants, and other columns the long
// ones; unknown aggregates map to DBV_FN_NONE.
int dbv_func(int aggr, const QpcColumn *col)
{
    bool floating = col && col->dd && (col->dd->type == DDT_FLOAT || col->dd->type == DDT_DOUBLE);
    switch (aggr) {
    case QP_AGGR_COUNT: return DBV_FN_COUNT;
    case QP_AGGR_MIN: return DBV_FN_MIN;
    case QP_AGGR_MAX: return DBV_FN_MAX;
    case QP_AGGR_AVG: return floating ? DBV_FN_AVG_D : DBV_FN_AVG_L;
    case QP_AGGR_SUM: return floating ? DBV_FN_SUM_D : DBV_FN_SUM_L;
    case QP_AGGR_EXISTS: return DBV_FN_EXISTS;
    default: return DBV_FN_NONE;
    }
}

int aggr_of(const QpcSelect *s)
{
    return s->flags & QPS_AGGR_MASK;
}

// The column's table when the entry names a column, else the entry's own table (a whole row, for
// example).
QpcTable *table_of_select(const QpcSelect *s)
{
    return s->col ? s->col->table : s->table;
}

template <typename T>
T *exec_array(QpcTop *top, const std::vector<T> &items)
{
    if (items.empty())
        return nullptr;
    auto *a = static_cast<T *>(qpc_exec_alloc(top, long(sizeof(T) * items.size())));
    if (a)
        std::memcpy(static_cast<void *>(a), items.data(), sizeof(T) * items.size());
    return a;
}

// The output column of a select entry in a view; found or added.
int select_outcol(DbView *v, QpcSelect *s)
{
    // Company entries become a company-number column with no dictionary column. An aggregate is
    // asked of the driver only when the view groups; otherwise the plain column is fetched.
    QpcTable *t = table_of_select(s);
    if (s->flags & QPS_COMPNR)
        return qpc_add_outcol(v, nullptr, t, DBV_FN_COMPNR);
    int aggr = aggr_of(s);
    if (aggr && (v->flags & DBV_F_GROUPBY))
        return qpc_add_outcol(v, s->col, t, dbv_func(aggr, s->col));
    return qpc_add_outcol(v, s->col, t, DBV_FN_NONE);
}

int block_table_count(QpcQuery *block)
{
    int n = 0;
    for (QpcTable *t = block->tables; t; t = t->next)
        ++n;
    return n;
}

// True when every condition of the block went into some database view, so none is left for the
// client.
bool all_conditions_in_views(QpcQuery *block)
{
    for (QpExprNode *n = qpc_block_where(block); n; n = n->next)
        if (!(n->flags & QPN_IN_VIEW))
            return false;
    return true;
}

// Creates a database view for one group of tables on one driver and adds it to the query's list
// and the block's evaluation view. It takes the view's conditions, decides for the first view
// whether the driver groups and sorts, works out output columns, group and order columns, then
// input columns, and finally appends a node for the view to the chain.
int build_one_view(QpcQuery *block, QpcView *ev, const std::vector<QpcTable *> &group, bool first,
                   QpExprNode **chain)
{
    QpcTop *top = block->top;
    auto *v = static_cast<DbView *>(qpc_exec_alloc(top, sizeof(DbView)));
    if (!v)
        return -1;
    v->block = block;
    v->eval = ev;
    v->state = DBV_ST_DEFINE;
    v->compnr = top->last_compnr;
    v->rds_full = top->rds_full;
    // The group's first table gives the driver; next_view_tables groups only tables sharing it, or
    // a lone deferred table.
    v->driver = qpc_table_plan(group[0])->driver;
    v->tables = exec_array(top, group);
    v->nr_tables = int(group.size());
    if (!v->tables)
        return -1;
    for (size_t i = 0; i < group.size(); ++i) {
        QpcTablePlan *p = qpc_table_plan(group[i]);
        p->view = v;
        p->view_index = int(i) + 1;
        // ASSIGNING marks the tables while the view is built; at the end it becomes IN_VIEW.
        p->flags |= QPP_ASSIGNING;
        // Company-dependent views rule out driver-side grouping and ordering below.
        if (group[i]->compnr_specs || deferred_driver(p))
            v->flags |= DBV_F_COMPNR_DEP;
    }
    // Views are appended in build order; finalize_db_view numbers input groups by this position.
    DbView **tail = &top->db_views;
    while (*tail)
        tail = &(*tail)->next;
    *tail = v;
    if (!ev->first_db_view)
        ev->first_db_view = v;

    // The conditions this view can evaluate, with their count.
    int n = expr_per_view(block, v, &v->conds);
    if (n < 0)
        return -1;
    v->nr_conds = n;
    subquery_special(block, v);

    bool order_here = false;
    // Grouping and ordering are decided only for the block's first view.
    if (first && (block->flags & QPB_GROUPING)) {
        if (trace(QP_DBG_COMPILE))
            qpdump(0, "Try to eliminatie GroupBy:\n");
        // The driver groups only what goes straight to the caller: a top view
        // that collects or sorts takes its values from columns, and a
        // company-dependent view would group each company apart.
        // An average is a sum until the client divides it by its count,
        // which it does for the groups it builds itself.
        // A subquery's counts come from the driver too: its top view finds
        // them through the dummy column (a count over no rows is 0, no
        // missing value).
        bool straight = !(block->flags & QPB_PREPARED_SET) && !(v->flags & DBV_F_COMPNR_DEP);
        for (QpcSelect *s = block->select; s && straight; s = s->next)
            straight = block->parent ? aggr_of(s) == QP_AGGR_COUNT : aggr_of(s) != QP_AGGR_AVG;
        // The driver groups only when this one view holds every table of the block and no
        // condition is left for the client.
        if (straight && v->nr_tables == block_table_count(block) && all_conditions_in_views(block)) {
            v->flags |= DBV_F_GROUPBY;
            if (trace(QP_DBG_COMPILE))
                qpdump(0, "-> GroupBy done by db_view\n");
        } else {
            ev->flags |= QPV_F_GROUP;
            if (trace(QP_DBG_COMPILE))
                qpdump(0, "-> GroupBy done at client level\n");
        }
    }
    if (first && block->order) {
        if (trace(QP_DBG_COMPILE))
            qpdump(0, "Try to eliminatie OrderBy:\n");
        // Sorting in the view needs no client grouping, no company dependence, and every ORDER BY
        // item from a table of this view. An item from a later view leaves the sort to the client.
        order_here = !(ev->flags & QPV_F_GROUP) && !(v->flags & DBV_F_COMPNR_DEP);
        for (QpcOrderBy *o = block->order; o && order_here; o = o->next) {
            QpcTable *t = o->sel ? table_of_select(o->sel) : nullptr;
            order_here = t && qpc_table_plan(t)->view == v;
        }
        if (order_here) {
            if (trace(QP_DBG_COMPILE))
                qpdump(0, "-> OrderBy done by db_view\n");
        } else {
            ev->flags |= QPV_F_ORDER;
            if (trace(QP_DBG_COMPILE))
                qpdump(0, "-> OrderBy at client level\n");
        }
    }

    // The view's own output columns come first, then those the select entries need.
    if (view_outcols(v) < 0)
        return -1;
    // What the select list, the groups and the company columns need.
    for (QpcSelect *s = block->select; s; s = s->next) {
        if ((s->flags & QPS_KIND_MASK) != QPS_COLUMN)
            continue;
        QpcTable *t = table_of_select(s);
        if (!t || qpc_table_plan(t)->view != v)
            continue;
        int aggr = aggr_of(s);
        if (aggr && !(v->flags & DBV_F_GROUPBY) && (aggr == QP_AGGR_COUNT || aggr == QP_AGGR_EXISTS))
            continue;  // counted on the client, no column needed
        if (select_outcol(v, s) < 0)
            return -1;
    }
    for (QpcTable *t : group) {
        // When the client groups, it needs each group column (the dummy excepted). A table with
        // company specs also needs its company number delivered.
        if (ev->flags & QPV_F_GROUP)
            for (QpcGrpColumn *g = t->grp_columns; g; g = g->next)
                if (g->col && g->col != t->dummy && qpc_add_outcol(v, g->col, t, DBV_FN_NONE) < 0)
                    return -1;
        if (t->compnr_specs && qpc_add_outcol(v, nullptr, t, DBV_FN_COMPNR) < 0)
            return -1;
    }
    // Group and order columns are given by output column number, in ORDER BY or GROUP BY sequence,
    // so output columns must exist first.
    if (v->flags & DBV_F_GROUPBY) {
        std::vector<int16_t> cols;
        for (QpcGroupBy *g = block->group; g; g = g->next) {
            if (!g->sel)
                continue;
            int c = select_outcol(v, g->sel);
            if (c < 0)
                return -1;
            cols.push_back(int16_t(c));
        }
        v->group_cols = exec_array(top, cols);
        v->nr_group = int(cols.size());
        v->having = block->having;
    }
    if (order_here) {
        std::vector<int16_t> cols;
        std::vector<uint8_t> desc;
        for (QpcOrderBy *o = block->order; o; o = o->next) {
            int c = select_outcol(v, o->sel);
            if (c < 0)
                return -1;
            cols.push_back(int16_t(c));
            desc.push_back(o->desc ? 1 : 0);
        }
        v->order_cols = exec_array(top, cols);
        // A parallel array of flags, 1 for each descending item.
        v->order_desc = exec_array(top, desc);
        v->nr_order = int(cols.size());
    }
    // Input columns are worked out only once the output columns are complete.
    if (view_incols(v) < 0)
        return -1;
    for (QpcTable *t : group) {
        QpcTablePlan *p = qpc_table_plan(t);
        p->flags = (p->flags & ~QPP_ASSIGNING) | QPP_IN_VIEW;
    }
    // The view enters the chain as a QP_DBVIEW predicate whose left operand is the view, after the
    // conditions placed so far.
    QpPredicate *pred = make_predicate(nullptr, nullptr, QP_DBVIEW);
    if (!pred)
        return -1;
    pred->left.kind = QpcDbView;
    pred->left.v.p = v;
    QpExprNode *node = get_new_expr_node(QPN_PREDICATE, pred);
    if (!node)
        return -1;
    chain_append(chain, node);
    return 0;
}

// The tables of the next database view: from the unassigned table with the
// smallest order number, every table of that round on the same driver, and
// whole later rounds while all their tables are on it too.
std::vector<QpcTable *> next_view_tables(const std::vector<QpcTable *> &tables)
{
    std::vector<QpcTable *> open;
    for (QpcTable *t : tables)
        if (!qpc_table_plan(t)->view)
            open.push_back(t);
    std::vector<QpcTable *> group;
    if (open.empty())
        return group;
    // Ties on the order number keep the earliest table in block order.
    QpcTable *first = open[0];
    for (QpcTable *t : open)
        if (qpc_table_plan(t)->index < qpc_table_plan(first)->index)
            first = t;
    // For example, with rounds 1 {A,B on X}, 2 {C on X} and 3 {D on Y}, the group is A, B, C and D
    // follows alone. If B were on Y instead, A would stand alone because round 1 is split.
    QpcTablePlan *fp = qpc_table_plan(first);
    if (deferred_driver(fp))
        return {first};  // its driver is known per company only
    QpcDriver *driver = fp->driver;
    int round = fp->index;
    bool whole = true;
    for (QpcTable *t : open) {
        QpcTablePlan *p = qpc_table_plan(t);
        if (p->index != round)
            continue;
        if (p->driver == driver && !deferred_driver(p))
            group.push_back(t);
        else
            whole = false;
    }
    // Later rounds are added one whole round at a time, stopping at the first round that has any
    // table elsewhere.
    while (whole) {
        int next = -1;
        for (QpcTable *t : open)
            if (qpc_table_plan(t)->index > round && (next < 0 || qpc_table_plan(t)->index < next))
                next = qpc_table_plan(t)->index;
        if (next < 0)
            break;
        std::vector<QpcTable *> more;
        for (QpcTable *t : open) {
            QpcTablePlan *p = qpc_table_plan(t);
            if (p->index != next)
                continue;
            if (p->driver != driver || deferred_driver(p)) {
                whole = false;
                break;
            }
            more.push_back(t);
        }
        if (!whole)
            break;
        group.insert(group.end(), more.begin(), more.end());
        round = next;
    }
    return group;
}

RdsColumn viewcol_desc(const QpcViewCol &vc)
{
    // COUNT, EXISTS and integer SUM or AVG give a 4-byte long, and float SUM or AVG an 8-byte
    // double. Other columns take the dictionary type, falling back to a 4-byte long when there is
    // no column or the conversion fails.
    RdsColumn d{};
    d.depth = 1;
    bool floating = vc.col && vc.col->dd && (vc.col->dd->type == DDT_FLOAT || vc.col->dd->type == DDT_DOUBLE);
    if (vc.aggr == QP_AGGR_COUNT || vc.aggr == QP_AGGR_EXISTS ||
        ((vc.aggr == QP_AGGR_SUM || vc.aggr == QP_AGGR_AVG) && !floating)) {
        d.type = RDS_LONG;
        d.size = 4;
    } else if (vc.aggr == QP_AGGR_SUM || vc.aggr == QP_AGGR_AVG) {
        d.type = RDS_DOUBLE;
        d.size = 8;
    } else if (!vc.col || !vc.col->dd || make_rds_from_dd(vc.col->dd, &d) != 0 || !d.type) {
        d = RdsColumn{};
        d.type = RDS_LONG;
        d.size = 4;
        d.depth = 1;
    }
    return d;
}

// The result-set counterpart of dbv_func, used for client-side grouping; 0 means no function.
int rds_group_func(const QpcViewCol &vc)
{
    bool floating = vc.col && vc.col->dd && (vc.col->dd->type == DDT_FLOAT || vc.col->dd->type == DDT_DOUBLE);
    switch (vc.aggr) {
    case QP_AGGR_COUNT: return RDS_FN_COUNT;
    case QP_AGGR_MIN: return RDS_FN_MIN;
    case QP_AGGR_MAX: return RDS_FN_MAX;
    case QP_AGGR_SUM: return floating ? RDS_FN_SUM_DBL : RDS_FN_SUM_LONG;
    case QP_AGGR_AVG: return floating ? RDS_FN_AVG_DBL : RDS_FN_AVG_LONG;
    case QP_AGGR_EXISTS: return RDS_FN_EXISTS;
    default: return 0;
    }
}

// The top view: straight through, or output columns, a result set and a
// row buffer for what is collected, grouped or sorted on the client.
int make_top_view(QpcView *ev)
{
    QpcQuery *block = ev->block;
    QpcTop *top = block->top;
    int mode = ev->flags & QPV_MODE_MASK;
    int nviews = 0;
    for (QpcView *v = top->views; v; v = v->next)
        ++nviews;
    // Every mode except main collects, as does a prepared set once the query has more than one
    // evaluation view.
    bool collect = mode != QPV_MAIN || ((block->flags & QPB_PREPARED_SET) && nviews > 1);
    if (!collect && !(ev->flags & (QPV_F_ORDER | QPV_F_GROUP))) {
        ev->flags = (ev->flags & ~QPV_MODE_MASK) | QPV_PASS;
        return 0;
    }
    if (collect) {
        ev->flags |= QPV_F_COLLECT;
        // An IN subquery builds a set, which is indexed on its first column below.
        if (mode == QPV_IN)
            ev->flags |= QPV_F_SET;
    }
    std::vector<QpcViewCol> cols;
    if (ev->flags & QPV_F_GROUP) {
        // Client grouping takes its columns from the tables' group columns, each linked to a
        // delivered select entry with the same column and aggregate where one exists.
        for (QpcTable *t = block->tables; t; t = t->next) {
            for (QpcGrpColumn *g = t->grp_columns; g; g = g->next) {
                QpcViewCol vc{};
                vc.col = g->col;
                vc.table = t;
                vc.aggr = g->aggr;
                for (QpcSelect *s = block->select; s && !vc.sel; s = s->next)
                    if (s->col == g->col && aggr_of(s) == g->aggr && (s->flags & QPS_DELIVERED))
                        vc.sel = s;
                cols.push_back(vc);
            }
        }
    } else {
        for (QpcSelect *s = block->select; s; s = s->next) {
            if (!(s->flags & QPS_DELIVERED) || (s->flags & QPS_KIND_MASK) != QPS_COLUMN ||
                (s->flags & QPS_DLOCK))
                continue;
            QpcTable *t = table_of_select(s);
            // Company entries are kept only for tables with company specs, the only ones whose
            // views deliver that column.
            if ((s->flags & QPS_COMPNR) && !(t && t->compnr_specs))
                continue;
            QpcViewCol vc{};
            vc.sel = s;
            vc.col = s->col;
            vc.table = t;
            vc.aggr = aggr_of(s);
            cols.push_back(vc);
        }
    }
    // At least one column is required to open a result set.
    if (cols.empty()) {
        qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
        return -1;
    }
    std::vector<RdsColumn> descs;
    int offset = 0;
    // Columns are packed one after another: a long and then a double give offsets 0 and 4 and a
    // 12-byte row.
    for (size_t i = 0; i < cols.size(); ++i) {
        QpcViewCol &vc = cols[i];
        vc.desc = viewcol_desc(vc);
        vc.rds_col = int(i) + 1;
        vc.offset = offset;
        vc.desc.offset = uint16_t(offset);
        offset += vc.desc.size * vc.desc.depth;
        descs.push_back(vc.desc);
    }
    // Finds a column by select entry, or by the same column and aggregate. It returns a 1-based
    // number, or 0 when missing, and missing ORDER BY items are left out of the index.
    auto find_col = [&](QpcSelect *s) {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i].sel == s || (s && cols[i].col == s->col && cols[i].aggr == aggr_of(s)))
                return int(i) + 1;
        return 0;
    };
    bool fixed = (ev->flags & (QPV_F_GROUP | QPV_F_ORDER | QPV_F_SET)) != 0;
    // Grouping, sorting and sets need a fixed, indexed result set with status; plain collection
    // uses a reduced one.
    int flags = fixed ? RDS_FIXED | RDS_INDEXED | RDS_STATUS : RDS_REDUCED;
    Rds *rds = rds_open(offset, offset, int(cols.size()), descs.data(), top->exec_mal_id, flags);
    if (!rds) {
        sql_error("Can't open the result set of the query (row length %d)", offset);
        return -1;
    }
    if (ev->flags & QPV_F_GROUP) {
        std::vector<int16_t> group;
        std::vector<RdsGroupFunc> funcs;
        for (size_t i = 0; i < cols.size(); ++i) {
            // Plain columns are the group keys, and every aggregate column gets its function.
            if (cols[i].aggr == QP_AGGR_NONE)
                group.push_back(int16_t(i + 1));
            else
                funcs.push_back(RdsGroupFunc{int16_t(i + 1), int16_t(rds_group_func(cols[i]))});
        }
        if (rds_set_group(rds, int(group.size()), group.data(), int(funcs.size()), funcs.data()) != 0)
            return -1;
    } else if (ev->flags & QPV_F_ORDER) {
        std::vector<int16_t> index;
        for (QpcOrderBy *o = block->order; o; o = o->next) {
            int c = find_col(o->sel);
            if (c > 0)
                index.push_back(int16_t(o->desc ? -c : c));
        }
        if (rds_set_index(rds, int(index.size()), index.data()) != 0)
            return -1;
    } else if (ev->flags & QPV_F_SET) {
        int16_t first = 1;
        if (rds_set_index(rds, 1, &first) != 0)
            return -1;
    }
    ev->outcols = exec_array(top, cols);
    ev->nr_outcols = int(cols.size());
    ev->rds = rds;
    ev->row_len = rds->row_len;
    // At least one byte, so the buffer exists even for an empty row.
    ev->row = static_cast<unsigned char *>(qpc_exec_alloc(top, std::max(1, rds->row_len)));
    return ev->outcols && ev->row ? 0 : -1;
}

// Counts that travel in 8- or 16-bit fields of the view messages are
// refused rather than wrapped.
int check_width(int count, int limit, const char *what)
{
    // For example, 256 tables against a limit of 255 is reported as an SQL error.
    if (count <= limit)
        return 0;
    sql_error("Database view has %d %s, at most %d can be sent", count, what, limit);
    return -1;
}

// Lays out a built view's rows after all views exist. It gives a view with no output columns a
// row-number column, checks every count against its message field, then opens the output set, the
// row buffer and, when there are inputs, an input set with its source groups.
int finalize_db_view(DbView *v)
{
    QpcTop *top = v->block->top;
    if (v->nr_outcols == 0 && qpc_add_outcol(v, nullptr, v->tables[0], DBV_FN_ROWNR) < 0)
        return -1;
    if (check_width(v->nr_tables, 255, "tables") || check_width(v->nr_outcols, 65535, "output columns") ||
        check_width(v->nr_incols, 65535, "input columns") || check_width(v->nr_hostvars, 255, "host variables") ||
        check_width(v->nr_subqs, 255, "subqueries") || check_width(v->nr_group, 255, "group columns") ||
        check_width(v->nr_order, 255, "order columns"))
        return -1;
    // The round number of each table must also fit in 8 bits.
    for (int i = 0; i < v->nr_tables; ++i)
        if (check_width(qpc_table_plan(v->tables[i])->index, 255, "table rounds"))
            return -1;
    std::vector<RdsColumn> descs;
    int offset = 0;
    for (int i = 0; i < v->nr_outcols; ++i) {
        DbViewCol &o = v->outcols[i];
        o.rds_col = i + 1;
        o.offset = offset;
        o.desc.offset = uint16_t(offset);
        offset += o.desc.size * o.desc.depth;
        descs.push_back(o.desc);
    }
    v->out_rds = rds_open(offset, offset, v->nr_outcols, descs.data(), top->exec_mal_id, RDS_REDUCED);
    if (!v->out_rds) {
        sql_error("Can't open the result set of a database view (row length %d)", offset);
        return -1;
    }
    v->row_len = offset;
    v->row = static_cast<unsigned char *>(qpc_exec_alloc(top, std::max(1, offset)));
    if (!v->row)
        return -1;
    if (v->nr_incols > 0) {
        descs.clear();
        offset = 0;
        std::vector<int16_t> groups;
        for (int i = 0; i < v->nr_incols; ++i) {
            DbViewIncol &in = v->incols[i];
            // An input column takes the layout of the source view's output column; source_col
            // counts from 1.
            in.desc = in.source->outcols[in.source_col - 1].desc;
            in.desc.offset = uint16_t(offset);
            offset += in.desc.size * in.desc.depth;
            descs.push_back(in.desc);
            // One group per run of input columns from the same source view,
            // named by the source's position among the query's views.
            int id = 1;
            for (DbView *d = top->db_views; d && d != in.source; d = d->next)
                ++id;
            if (groups.size() >= 2 && groups[groups.size() - 2] == id)
                ++groups.back();
            else {
                groups.push_back(int16_t(id));
                groups.push_back(1);
            }
        }
        v->in_rds = rds_open(offset, offset, v->nr_incols, descs.data(), top->exec_mal_id, RDS_REDUCED);
        if (!v->in_rds) {
            sql_error("Can't open the input set of a database view (row length %d)", offset);
            return -1;
        }
        v->in_groups = exec_array(top, groups);
        v->nr_in_groups = int(groups.size() / 2);
        if (check_width(v->nr_in_groups, 65535, "input groups"))
            return -1;
    }
    return 0;
}

// Undoes the planning marks of every block: table states, condition flags, select plans, and the
// block plan's view, flags and result, plus the retry expression.
void clear_planning_marks(QueryTop *top)
{
    for (QpcQuery *b = top->query; b; b = b->next) {
        re_init_tables(b);
        cleanup_tree(b->where);
        for (QpcSelect *s = b->select; s; s = s->next)
            s->plan = nullptr;
        if (QpcQueryPlan *qp = static_cast<QpcQueryPlan *>(b->plan)) {
            qp->view = nullptr;
            qp->flags = 0;
            qp->result = QpOperand{};
        }
    }
    cleanup_tree(top->retry_expr);
}

} // namespace

// Builds the evaluation view of one block and its chain. The chain holds constant conditions
// first, then the client conditions already answerable. Each database view follows, then the
// conditions it makes answerable, then any conditions left over, and an end node closes it.
// Returns null on any failure.
QpcView *qpc_build_block_views(QpcQuery *block, int mode)
{
    if (!block)
        return nullptr;
    QpcTop *top = block->top;
    auto *ev = static_cast<QpcView *>(qpc_exec_alloc(top, sizeof(QpcView)));
    QpcQueryPlan *qp = qpc_query_plan(block);
    if (!ev || !qp)
        return nullptr;
    ev->block = block;
    ev->flags = mode;
    ev->state = QPV_ST_NEW;
    // A row limit is taken only when the block's set_rows is a plain number.
    if (block->set_rows.kind == QpLong)
        ev->row_limit = block->set_rows.v.l;
    QpcView **tail = &top->views;
    while (*tail)
        tail = &(*tail)->next;
    *tail = ev;
    qp->view = ev;
    qp->mode = mode;

    QpExprNode *chain = nullptr;
    QpExprNode **constants = nullptr;
    // With no view given, expr_per_view yields the conditions that need no table.
    int nc = expr_per_view(block, nullptr, &constants);
    if (nc < 0)
        return nullptr;
    for (int i = 0; i < nc; ++i) {
        QpExprNode *c = copy_node(constants[i]);
        if (!c)
            return nullptr;
        chain_append(&chain, c);
    }
    if (place_client_conditions(block, &chain, false) < 0)
        return nullptr;
    std::vector<QpcTable *> tables;
    for (QpcTable *t = block->tables; t; t = t->next)
        tables.push_back(t);
    bool first = true;
    for (;;) {
        std::vector<QpcTable *> group = next_view_tables(tables);
        if (group.empty())
            break;
        if (build_one_view(block, ev, group, first, &chain) < 0)
            return nullptr;
        first = false;
        if (place_client_conditions(block, &chain, false) < 0)
            return nullptr;
    }
    if (place_client_conditions(block, &chain, true) < 0)
        return nullptr;
    QpExprNode *end = make_ENDQ_expr();
    if (!end)
        return nullptr;
    chain_append(&chain, end);
    complete_tree(chain, nullptr);
    ev->chain = chain;
    // The ONLY and EXISTS marks go to a subquery whose own conditions fit into a single database
    // view.
    if (block->parent) {
        // Views of nested subqueries may lie between the block's own.
        int count = 0;
        for (DbView *d = top->db_views; d; d = d->next)
            count += d->eval == ev;
        if (count == 1)
            ev->first_db_view->flags |= DBV_F_ONLY;
        if (mode == QPV_EXISTS && count == 1)
            ev->first_db_view->flags |= DBV_F_EXISTS;
    }
    if (make_top_view(ev) < 0)
        return nullptr;
    if (trace(QP_DBG_EVAL_VIEW)) {
        qpdump(0, "Expression Tree (QID : %d):\n", top->qid);
        dump_list(ev->chain, 1);
        qpdump(0, "-- End of Tree --\n");
    }
    return ev;
}

// Closes the views and resets every result set. It then empties both view lists and clears the
// planning marks, so the next build starts clean; memory from the execution pool is not released
// here.
void qpc_release_views(QueryTop *top)
{
    if (!top)
        return;
    if (top->db_views)
        qpc_close_views(top);
    for (DbView *v = top->db_views; v; v = v->next) {
        if (v->out_rds)
            rds_reset(v->out_rds, 1);
        if (v->in_rds)
            rds_reset(v->in_rds, 1);
    }
    for (QpcView *v = top->views; v; v = v->next)
        if (v->rds)
            rds_reset(v->rds, 1);
    top->views = nullptr;
    top->db_views = nullptr;
    clear_planning_marks(top);
}

// Chooses drivers for the execution's company and reuses the views when no driver changed (returns
// 1). Otherwise it rebuilds and finalizes them (returns 0), or returns -1 on error. done restores
// Qpc_top on every path.
int build_db_views(QueryTop *top)
{
    if (!top || !top->query)
        return -1;
    QpcTop *saved = Qpc_top;
    Qpc_top = top;
    auto done = [&](int rc) {
        Qpc_top = saved;
        return rc;
    };
    QpcQuery *main = top->query;
    int changed = get_driver_for_tables(top, top->last_compnr);
    if (changed < 0)
        return done(-1);
    QpcQueryPlan *qp = qpc_query_plan(main);
    if (!qp)
        return done(-1);
    if (qp->view) {
        if (!changed)
            return done(1);
        // Another driver: the views are built anew, a retry point with them.
        top->flags &= ~SQL_RUN_RPOINT_SAVED;
    }
    qpc_release_views(top);
    if (!qpc_build_block_views(main, QPV_MAIN))
        return done(-1);
    // Finalizing waits until every view exists, since input columns copy other views' output
    // layouts.
    for (DbView *v = top->db_views; v; v = v->next)
        if (finalize_db_view(v) < 0)
            return done(-1);
    return done(0);
}

// Links each delivered select entry of the main block to where its value is found at run time.
// That is either a column of the evaluation view's result set or an output column of its table's
// database view. Returns -1 when neither exists.
int bind_select_parts(QueryTop *top)
{
    if (!top || !top->query)
        return -1;
    QpcQuery *main = top->query;
    QpcQueryPlan *qp = qpc_query_plan(main);
    QpcView *ev = qp ? qp->view : nullptr;
    if (!ev)
        return -1;
    for (QpcSelect *s = main->select; s; s = s->next) {
        if (!(s->flags & QPS_DELIVERED))
            continue;
        auto *sp = static_cast<QpcSelectPlan *>(qpc_exec_alloc(top, sizeof(QpcSelectPlan)));
        if (!sp)
            return -1;
        s->plan = sp;
        int kind = s->flags & QPS_KIND_MASK;
        QpcTable *t = table_of_select(s);
        if (ev->nr_outcols > 0 && kind == QPS_COLUMN) {
            for (int i = 0; i < ev->nr_outcols && !sp->outcol; ++i) {
                const QpcViewCol &vc = ev->outcols[i];
                // A match by column needs a real column, so entries without one match only by
                // select entry.
                if (vc.sel == s || (vc.col == s->col && vc.aggr == aggr_of(s) && vc.col))
                    sp->outcol = i + 1;
            }
            if (sp->outcol) {
                sp->top = ev;
                continue;
            }
        }
        QpcTablePlan *tp = t ? qpc_table_plan(t) : nullptr;
        DbView *v = tp ? tp->view : nullptr;
        if (!v) {
            qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
            return -1;
        }
        sp->view = v;
        if (kind != QPS_COLUMN)
            continue;  // a whole row: the table's columns have entries of their own
        int aggr = aggr_of(s);
        // The same function choice as select_outcol, so the search finds the column added for this
        // entry.
        int func = s->flags & QPS_COMPNR ? DBV_FN_COMPNR
                   : aggr && (v->flags & DBV_F_GROUPBY) ? dbv_func(aggr, s->col)
                                                        : DBV_FN_NONE;
        // Company columns and the table's dummy column carry no dictionary column, so the search
        // must match null.
        QpcColumn *col = func == DBV_FN_COMPNR || (s->col && s->col == t->dummy) ? nullptr : s->col;
        for (int i = 0; i < v->nr_outcols && !sp->outcol; ++i) {
            const DbViewCol &o = v->outcols[i];
            if (o.col == col && o.table == t && o.func == func)
                sp->outcol = o.rds_col;
        }
        // An aggregate may have no column because the client counts it itself; any other entry
        // without one is an error.
        if (!sp->outcol && !aggr) {
            qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
            return -1;
        }
    }
    return 0;
}

void qpc_dump_driver(const QpcDriver *driver, int level)
{
    // Null, the placeholder, or an entry without a group prints as unknown.
    if (!driver || driver == qpc_unknown_driver() || !driver->group) {
        qpdump(level, "Driver unknown (depends on compnr)\n");
        return;
    }
    const ServerSpec *spec = spec_of(driver->group);
    qpdump(level, "dr_type '%s' specs '%s' (type 0%o addr %x)\n", spec && spec->name ? spec->name : "",
           spec && spec->args ? spec->args : "", spec ? unsigned(spec->type) : 0u,
           unsigned(reinterpret_cast<uintptr_t>(spec)));
}

void dump_distribution(QueryTop *top)
{
    if (!top)
        return;
    // Prints the query's database views in build order, each with its driver and its tables (alias
    // and dictionary name).
    qpdump(0, "Query Distribution Plan (QID : %d)\n", top->qid);
    qpdump(0, "Query: %s\n", top->text ? top->text : "??");
    for (DbView *v = top->db_views; v; v = v->next) {
        qpdump(1, "Driver: ");
        if (!v->driver)
            qpdump(0, "Not known at this stage\n");
        else
            qpc_dump_driver(v->driver, 0);
        qpdump(1, "Tables:\n");
        for (int i = 0; i < v->nr_tables; ++i)
            qpdump(2, "%s (DD: %s)\n", table_name(v->tables[i]), v->tables[i]->dd->name);
    }
}
