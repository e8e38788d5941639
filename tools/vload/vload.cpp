// vload: loads rows from a text file into a table through the client's own
// row actions, so that what lands in the driver has passed the same
// conversions, checks and buffered updates as any application's inserts.
//
//   vload [-c COMPNR] [-C] [-n N] TABLE FILE
//
// Each line of FILE is one row: the values of the table's stored columns in
// the order of its dictionary (by field name), separated by "|"; an array
// column takes one value per element. Integers are decimal, floats and
// doubles decimal text, strings as they are (blank padding is added here).
// -c names the company (0 by default); -C creates the table first; -n
// commits every N rows (500 by default), and the rest is committed at the
// end. Exit 0 with "vload: %d rows" on standard output; 1 on a bad line or a
// failed client call, which is named with its line number (or, for a
// refusal that surfaces at a commit, the lines since the last one) and
// vdb_errno; the uncommitted rows are then rolled back, committed ones stay.
// 2 on a usage error.
#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "kss.h"
#include "vdb_errno.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char USAGE[] = "usage: vload [-c COMPNR] [-C] [-n N] TABLE FILE\n";

// One stored column bound to a host variable of its own.
struct LoadColumn {
    const DdColumn *column;
    int width;  // bytes of one element
    std::vector<unsigned char> value;
};

int element_width(const DdColumn *c)
{
    switch (c->type) {
    case DDT_BYTE:
    case DDT_ENUM:
        return 1;
    case DDT_SHORT:
        return 2;
    case DDT_FLOAT:
        return 4;
    case DDT_DOUBLE:
        return 8;
    case DDT_STRING:
    case DDT_MSTRING:
        return c->length / (c->depth > 0 ? c->depth : 1);
    default:
        return 4;
    }
}

// Columns whose values a row line carries: every column that has bytes of
// its own in the stored row; composites, index columns and the two extra
// columns are views of other bytes or not stored at all.
std::vector<LoadColumn> stored_columns(const DdTable *table)
{
    std::vector<LoadColumn> out;
    for (int i = 0; i < table->column_count; ++i) {
        const DdColumn *c = &table->columns[i];
        if ((c->flags & (COL_NOT_STORED | COL_INDEX)) != 0 || c->type == DDT_COMPOSITE)
            continue;
        LoadColumn lc{c, element_width(c), {}};
        int depth = c->depth > 0 ? c->depth : 1;
        lc.value.assign(size_t(lc.width) * size_t(depth), 0);
        out.push_back(std::move(lc));
    }
    return out;
}

bool parse_integer(const std::string &text, long long low, long long high, long long *out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high)
        return false;
    *out = v;
    return true;
}

bool parse_real(const std::string &text, double *out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// Puts one text value into element slot of the column's variable; false
// with a reason when the text does not fit the column's type.
bool put_value(LoadColumn &lc, int element, const std::string &text, std::string *why)
{
    unsigned char *p = lc.value.data() + size_t(element) * size_t(lc.width);
    long long n = 0;
    double d = 0;
    switch (lc.column->type) {
    case DDT_BYTE:
    case DDT_ENUM:
        if (!parse_integer(text, 0, 255, &n))
            break;
        *p = uint8_t(n);
        return true;
    case DDT_SHORT:
        if (!parse_integer(text, INT16_MIN, INT16_MAX, &n))
            break;
        {
            int16_t v = int16_t(n);
            std::memcpy(p, &v, sizeof v);
        }
        return true;
    case DDT_FLOAT:
        if (!parse_real(text, &d))
            break;
        {
            // A value past the float range would be stored as infinity, a
            // tiny one as 0: neither is the value the line holds.
            float v = float(d);
            if (!std::isfinite(v) || (v == 0.0f && d != 0.0)) {
                *why = "'" + text + "' does not fit a float column";
                return false;
            }
            std::memcpy(p, &v, sizeof v);
        }
        return true;
    case DDT_DOUBLE:
        if (!parse_real(text, &d))
            break;
        std::memcpy(p, &d, sizeof d);
        return true;
    case DDT_STRING:
    case DDT_MSTRING:
        if (text.size() > size_t(lc.width)) {
            *why = "text longer than " + std::to_string(lc.width) + " characters";
            return false;
        }
        std::memset(p, ' ', size_t(lc.width));
        std::memcpy(p, text.data(), text.size());
        return true;
    default:
        // The 4-byte integer kinds and sets.
        if (!parse_integer(text, INT32_MIN, INT32_MAX, &n))
            break;
        {
            int32_t v = int32_t(n);
            std::memcpy(p, &v, sizeof v);
        }
        return true;
    }
    *why = "'" + text + "' is not a value of type " + std::to_string(lc.column->type);
    return false;
}

// The longest line a row of these columns can come in: each string its
// width, each number at most NUMBER_TEXT characters, a bar between values
// and a carriage return at the end. A longer line is refused before it is
// read on, so that no input can make the loader grow without bound.
constexpr size_t NUMBER_TEXT = 64;

size_t longest_line(const std::vector<LoadColumn> &columns)
{
    size_t total = 1;
    for (const LoadColumn &lc : columns) {
        bool text = lc.column->type == DDT_STRING || lc.column->type == DDT_MSTRING;
        size_t one = text ? size_t(lc.width) : NUMBER_TEXT;
        total += size_t(lc.column->depth > 0 ? lc.column->depth : 1) * (one + 1);
    }
    return total;
}

std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

void client_error(const char *what, long line)
{
    int number = vdb_errno;
    if (line > 0)
        std::fprintf(stderr, "vload: line %ld: %s failed: vdb_errno %d (%s)\n", line, what, number,
                     vdberrorstr(number));
    else
        std::fprintf(stderr, "vload: %s failed: vdb_errno %d (%s)\n", what, number, vdberrorstr(number));
}

bool commit(int session, long first_line, long last_line)
{
    if (vdb_exec_db(DB_COMMIT_TRANS, session) == 0)
        return true;
    int number = vdb_errno;
    std::fprintf(stderr, "vload: lines %ld-%ld: commit failed: vdb_errno %d (%s)\n", first_line, last_line,
                 number, vdberrorstr(number));
    return false;
}

struct Options {
    int compnr = 0;  // the company vsql and dpt work on when none is given
    bool create = false;
    long commit_every = 500;
    const char *table = nullptr;
    const char *file = nullptr;
};

// 0 on success, 2 on a usage error (the message is printed).
int parse_options(int argc, char **argv, Options *o)
{
    int opt;
    long long n = 0;
    while ((opt = getopt(argc, argv, "c:Cn:")) != -1) {
        switch (opt) {
        case 'c':
            if (!parse_integer(optarg, 0, 999, &n)) {
                std::fprintf(stderr, "vload: company number must be 0 to 999: %s\n", optarg);
                return 2;
            }
            o->compnr = int(n);
            break;
        case 'C':
            o->create = true;
            break;
        case 'n':
            if (!parse_integer(optarg, 1, 1000000000, &n)) {
                std::fprintf(stderr, "vload: -n needs a positive number: %s\n", optarg);
                return 2;
            }
            o->commit_every = long(n);
            break;
        default:
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (argc - optind != 2) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    o->table = argv[optind];
    o->file = argv[optind + 1];
    return 0;
}

// Reads FILE row by row into the cursor's variables and inserts each one.
// Returns the rows inserted, or -1 after reporting the failure.
long load_rows(FILE *in, DbcCursor *cursor, std::vector<LoadColumn> &columns, const Options &o,
               int session)
{
    size_t wanted = 0;
    for (const LoadColumn &lc : columns)
        wanted += size_t(lc.column->depth > 0 ? lc.column->depth : 1);

    long rows = 0;
    long line_number = 0;
    // Inserts are buffered until a commit, so a driver's refusal surfaces
    // there: the message names the lines since the last commit.
    long first_uncommitted = 1;
    const size_t limit = longest_line(columns);
    std::string line;
    int ch = 0;
    while (ch != EOF) {
        line.clear();
        while ((ch = std::fgetc(in)) != EOF && ch != '\n' && line.size() <= limit)
            line.push_back(char(ch));
        if (ch == EOF && line.empty())
            break;
        ++line_number;
        if (line.size() > limit) {
            std::fprintf(stderr, "vload: line %ld: longer than the %zu characters a row of %s can take\n",
                         line_number, limit, o.table);
            return -1;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields = split_fields(line);
        if (fields.size() != wanted) {
            std::fprintf(stderr, "vload: line %ld: %zu values, the table has %zu\n", line_number,
                         fields.size(), wanted);
            return -1;
        }
        size_t f = 0;
        for (LoadColumn &lc : columns) {
            int depth = lc.column->depth > 0 ? lc.column->depth : 1;
            for (int e = 0; e < depth; ++e, ++f) {
                std::string why;
                if (!put_value(lc, e, fields[f], &why)) {
                    std::fprintf(stderr, "vload: line %ld: column %s: %s\n", line_number, lc.column->name,
                                 why.c_str());
                    return -1;
                }
            }
        }
        if (vdb_exec_row(cursor, DB_INSERT, 0, -1) != 0) {
            client_error("insert", line_number);
            return -1;
        }
        ++rows;
        if (rows % o.commit_every == 0) {
            if (!commit(session, first_uncommitted, line_number))
                return -1;
            first_uncommitted = line_number + 1;
        }
    }
    if (first_uncommitted <= line_number && !commit(session, first_uncommitted, line_number))
        return -1;
    if (first_uncommitted > line_number && vdb_exec_db(DB_COMMIT_TRANS, session) != 0) {
        client_error("commit", 0);
        return -1;
    }
    return rows;
}

int run(const Options &o)
{
    FILE *in = std::fopen(o.file, "r");
    if (in == nullptr) {
        std::fprintf(stderr, "vload: cannot open %s: %s\n", o.file, std::strerror(errno));
        return 1;
    }
    if (init_user() != 0) {
        std::fprintf(stderr, "vload: user initialisation failed (VSE, USER?)\n");
        std::fclose(in);
        return 1;
    }
    if (KSSsetlocale_for_clients(user_info.locale, kss_stderr_handler) != 0) {
        std::fprintf(stderr, "vload: cannot select the locale '%s'\n", user_info.locale);
        std::fclose(in);
        return 1;
    }
    if (init_local_dd() != 0 || vdb_logon("vload") != 0) {
        client_error("logon", 0);
        std::fclose(in);
        return 1;
    }
    int result = 1;
    DbcCursor *cursor = nullptr;
    int session = vdb_start_session("vload");
    const DdTable *table = session > 0 ? ddtable(o.table) : nullptr;
    if (session <= 0) {
        client_error("start session", 0);
    } else if (table == nullptr) {
        std::fprintf(stderr, "vload: no dictionary for table %s: vdb_errno %d\n", o.table, vdb_errno);
    } else {
        std::vector<LoadColumn> columns = stored_columns(table);
        std::vector<DbcBind> binds;
        for (LoadColumn &lc : columns) {
            DbcBind b{};
            b.variable = lc.value.data();
            b.length = uint16_t(lc.width);
            b.depth = uint16_t(lc.column->depth > 0 ? lc.column->depth : 1);
            std::memcpy(b.column, lc.column->name, strnlen(lc.column->name, sizeof b.column));
            b.type = lc.column->type;
            if (lc.column->domain != nullptr) {
                b.diga = lc.column->domain->diga;
                b.rn_value = lc.column->domain->rn_value;
            }
            binds.push_back(b);
        }
        int argument = 0;
        if (vdb_open(&cursor, o.table, o.compnr, binds.data(), int(binds.size()), session) != 0) {
            client_error("open", 0);
            cursor = nullptr;
        } else if (o.create && vdb_exec_table(cursor, TA_CREATE_TABLE, &argument, -1) != 0) {
            client_error("create table", 0);
        } else {
            long rows = load_rows(in, cursor, columns, o, session);
            if (rows >= 0) {
                std::printf("vload: %ld rows\n", rows);
                result = 0;
            } else {
                vdb_exec_db(DB_ABORT_TRANS, session);
            }
        }
    }
    if (cursor != nullptr)
        vdb_close(cursor);
    if (session > 0)
        vdb_stop_session(session);
    vdb_logoff();
    std::fclose(in);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int usage = parse_options(argc, argv, &o);
    if (usage != 0)
        return usage;
    log_set_progname(argv[0], LOG_FILE);
    return run(o);
}
