// Names, row-image integers and CREATE statements shared by the SQLite and
// the PostgreSQL backend, so that both keep one table layout.
#include "be_common.h"
#include "al_byteorder.h"

#include "dd.h"
#include "kss.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace becommon {

void create_private_file(const std::string &path)
{
    // O_EXCL makes the open fail on a file that already exists, so its mode is never changed; any
    // failure is ignored, and the descriptor is closed at once because only the file's existence
    // matters.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

std::string quoted(const std::string &identifier)
{
    return "\"" + identifier + "\"";
}

std::string table_ident(const BackendTable *t)
{
    char company[8];
    // The company is cut to its low 16 bits and padded to three digits: compnr 7 in table "sales"
    // gives "t_sales_007", and 12345 gives "t_sales_12345".
    std::snprintf(company, sizeof company, "%03d", t->compnr & 0xffff);
    return "t_" + t->physical + "_" + company;
}

std::string column_ident(const DrvColumn &c)
{
    return quoted("c_" + c.name);
}

std::string index_ident(const BackendTable *t, int number)
{
    return quoted(table_ident(t) + "_ix" + std::to_string(number));
}

bool is_array(const DrvColumn &c)
{
    // Depth above 1 counts as an array even without COL_ARRAY.
    return c.depth > 1 || (c.flags & COL_ARRAY);
}

bool is_string(const DrvColumn &c)
{
    return !is_array(c) && (c.type == DDT_STRING || c.type == DDT_MSTRING);
}

std::string key_ident(const DrvColumn &c)
{
    return quoted("k_" + c.name);
}

std::string order_ident(const DrvColumn &c)
{
    return is_string(c) ? key_ident(c) : column_ident(c);
}

std::vector<std::string> stored_idents(const BackendTable *t)
{
    std::vector<std::string> idents;
    // The order here must match create_table_sql and the order in which a backend binds a row's
    // values: each text, then its key.
    for (int p : t->dd->stored) {
        const DrvColumn &c = t->dd->columns[size_t(p)];
        idents.push_back(column_ident(c));
        if (is_string(c))
            idents.push_back(key_ident(c));
    }
    return idents;
}

std::string collation_key(const DrvColumn &c, const uint8_t *p)
{
    std::string key;
    KSScollation_key(reinterpret_cast<const char *>(p), size_t(c.length), size_t(c.length), key);
    return key;
}

std::vector<int> key_positions(const BackendTable *t)
{
    // A negative primary means no key; key_where then falls back to "false".
    if (t->dd->primary < 0)
        return {};
    return t->dd->indexes[size_t(t->dd->primary)].positions;
}

const DrvIndex *dd_index(const BackendTable *t, int number)
{
    for (const DrvIndex &x : t->dd->indexes)
        if (x.number == number)
            return &x;
    return nullptr;
}

std::string create_index_sql(const BackendTable *t, const DrvIndex &x)
{
    if (x.positions.empty())
        return "";
    std::string sql = "CREATE ";
    // Key 1 is made unique even when its definition allows duplicates.
    if (x.number == 1 || !x.duplicates)
        sql += "UNIQUE ";
    sql += "INDEX IF NOT EXISTS " + index_ident(t, x.number) + " ON " + quoted(table_ident(t)) + " (";
    for (size_t i = 0; i < x.positions.size(); ++i)
        sql += (i ? ", " : "") + order_ident(t->dd->columns[size_t(x.positions[i])]);
    sql += ")";
    return sql;
}

std::string create_table_sql(const BackendTable *t, const std::string &ident, const char *row_type,
                             const char *(*sql_type)(const DrvColumn &), const char *key_type)
{
    const DrvTable &dd = *t->dd;
    // "_row" leads the columns, and each string's key follows its text, the same order
    // stored_idents gives.
    std::string sql = "CREATE TABLE " + quoted(ident) + " (\"_row\" " + row_type + " NOT NULL";
    for (int p : dd.stored) {
        const DrvColumn &c = dd.columns[size_t(p)];
        sql += ", " + column_ident(c) + " " + sql_type(c);
        if (is_string(c))
            sql += ", " + key_ident(c) + " " + key_type;
    }
    sql += ")";
    return sql;
}

std::string range_sql(const BackendTable *t, const BackendRange &range, std::string (*placeholder)(int))
{
    // The table is indexed by the BE_ op value; slots 0 and 2 are empty, so a bound with either op
    // is skipped.
    static const char *const ops[] = {"", "=", "", ">", ">=", "<", "<="};
    std::string where;
    int n = 1;
    for (const BackendBound &b : range.bounds) {
        // A skipped bound adds no placeholders, so a caller binding values must skip exactly the
        // same bounds or the parameters shift.
        if (b.columns < 1 || size_t(b.columns) > range.order.size() || b.op < 1 || b.op > 6 || !*ops[b.op])
            continue;
        std::string cols, params;
        for (int i = 0; i < b.columns; ++i) {
            if (i) {
                cols += ", ";
                params += ", ";
            }
            cols += order_ident(t->dd->columns[size_t(range.order[size_t(i)])]);
            params += placeholder(n++);
        }
        where += (where.empty() ? " WHERE (" : " AND (") + cols + ") " + ops[b.op] + " (" + params + ")";
    }
    std::string order;
    for (int p : range.order)
        order += (order.empty() ? " ORDER BY " : ", ") + order_ident(t->dd->columns[size_t(p)]) +
                 (range.descending ? " DESC" : "");
    // A limit of 0 or below adds no LIMIT, so all rows are returned.
    std::string limit = range.limit > 0 ? " LIMIT " + std::to_string(range.limit) : "";
    return where + order + limit;
}

}  // namespace becommon
