// vsql: runs one query of the product's SQL dialect through the client and
// prints the rows it delivers, one line per row with the select entries
// separated by "|". A user of the stack reaches the same tables the porting
// test and the applications see: the product root comes from $VSE, the
// client logs on, opens a session and runs the query for one company.
//
//   vsql [-c COMPNR] [-D] [-x HEXTRACE] [-v name=value]... [-h] (QUERY | -f FILE)
//
// Host variables of the query (":name") take their values from -v: a text
// of digits is a long integer, a decimal number a double, anything else a
// string. Exit status 0 after the last row, 1 when the query fails, 2 for a
// wrong command line.
#include "al_env.h"
#include "al_byteorder.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "kss.h"
#include "rds.h"
#include "sql.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The company dpt works on when none is given.
constexpr int DEFAULT_COMPNR = 0;

const char *const USAGE = "usage: vsql [-c COMPNR] [-D] [-x HEXTRACE] [-v name=value]... [-h] (QUERY | -f FILE)\n";

struct InputVar {
    std::string name;
    int type;  // SQL_TYPE_*
    int32_t l;
    double d;
    std::string s;
};

// A select entry's variable: the last value delivered to it.
struct OutputVar {
    std::string name;
    int kind;                // SQL_VAR_SINGLE or SQL_VAR_ROW
    const DdTable *table;    // of a row entry, when the dictionary knows it
    std::vector<unsigned char> value;
    int type = 0;
    bool delivered = false;
    bool hidden = false;     // the row a table read FOR UPDATE gets for its lock
};

std::vector<InputVar> inputs;
std::deque<OutputVar> outputs;     // select order; stable addresses for handles

// ---- Values -------------------------------------------------------------------------------

InputVar parse_input(const std::string &name, const std::string &text)
{
    InputVar v{name, SQL_TYPE_STRING, 0, 0.0, text};
    if (text.empty())
        return v;
    errno = 0;
    char *end = nullptr;
    long long l = std::strtoll(text.c_str(), &end, 10);
    bool digits = text.find_first_of("0123456789") != std::string::npos;
    if (digits && *end == '\0' && errno == 0 && l >= INT32_MIN && l <= INT32_MAX && !std::isspace(uint8_t(text[0]))) {
        v.type = SQL_TYPE_LONG;
        v.l = int32_t(l);
        return v;
    }
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    bool decimal = text.find_first_not_of("+-.0123456789eE") == std::string::npos;
    if (digits && decimal && *end == '\0' && errno == 0) {
        v.type = SQL_TYPE_DOUBLE;
        v.d = d;
    }
    return v;
}

int element_width(int type, int length, int depth)
{
    switch (type) {
    case DDT_BYTE: case DDT_ENUM: return 1;
    case DDT_SHORT: return 2;
    case DDT_DOUBLE: return 8;
    case DDT_LONG: case DDT_FLOAT: case DDT_INT_T: case DDT_INT_8: case DDT_INT_U: case DDT_INT_V: case DDT_SET:
        return 4;
    default: return depth > 0 ? length / depth : length;
    }
}

// One value in its row form as text: integers in decimal, floating numbers
// with six decimals, strings without their trailing blanks; the elements
// of an array joined by ",".
std::string value_text(int type, const unsigned char *p, int length)
{
    if (type == DDT_STRING || type == DDT_MSTRING || length <= 0) {
        std::string s(reinterpret_cast<const char *>(p), size_t(std::max(length, 0)));
        size_t nul = s.find('\0');
        if (nul != std::string::npos)
            s.resize(nul);
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    int width = element_width(type, length, 1);
    std::string out;
    for (int at = 0; at + width <= length; at += width) {
        const unsigned char *e = p + at;
        char text[64];
        switch (type) {
        case DDT_BYTE: case DDT_ENUM: std::snprintf(text, sizeof text, "%d", e[0]); break;
        case DDT_SHORT: std::snprintf(text, sizeof text, "%d", be_get_s16(e)); break;
        case DDT_FLOAT: std::snprintf(text, sizeof text, "%.6f", double_from_rds(e, RDS_FLOAT)); break;
        case DDT_DOUBLE: std::snprintf(text, sizeof text, "%.6f", double_from_rds(e, RDS_DOUBLE)); break;
        case DDT_LONG: case DDT_INT_T: case DDT_INT_8: case DDT_INT_U: case DDT_INT_V: case DDT_SET:
            std::snprintf(text, sizeof text, "%d", be_get_s32(e));
            break;
        default:
            return value_text(DDT_STRING, p, length);
        }
        if (!out.empty())
            out += ",";
        out += text;
    }
    return out;
}

// The stored columns of a table in row order.
std::vector<const DdColumn *> row_columns(const DdTable *table)
{
    std::vector<const DdColumn *> columns;
    for (int i = 0; i < table->column_count; ++i) {
        const DdColumn *c = &table->columns[i];
        if (c->type != DDT_COMPOSITE && !(c->flags & (COL_NOT_STORED | COL_INDEX)) && c->offset < table->extra_offset)
            columns.push_back(c);
    }
    std::stable_sort(columns.begin(), columns.end(),
                     [](const DdColumn *a, const DdColumn *b) { return a->offset < b->offset; });
    return columns;
}

// ---- Callbacks of the query processor ------------------------------------------------------------

void on_error(int line, const char *text) { std::fprintf(stderr, "vsql: line %d: %s\n", line, text); }

// The host variables given with -v are bound before the execution; only
// select entries (and a host variable without a value, whose value is then
// missing) come here.
void *on_create(const char *name, int kind, void *, int *out_size, long)
{
    std::string n = name != nullptr ? name : "";
    OutputVar out;
    out.name = n;
    out.kind = kind;
    out.table = kind == SQL_VAR_ROW ? ddtable(n.c_str()) : nullptr;
    outputs.push_back(out);
    if (out_size != nullptr)
        *out_size = out.table != nullptr ? out.table->row_length : 0;
    return &outputs.back();
}

// Every host variable with a value is bound before the execution: one the
// query processor asks for has none.
int on_get(void *, void *, int *, int *) { return -1; }

// vsql reads and never updates: a row read FOR UPDATE gets no delayed
// lock, and keeps the lock id it has.
int32_t on_for_update(void *, void *, int, int32_t lock_id) { return lock_id; }

// Binds the -v values to the query's host variables of their names (a
// name the query does not use binds nothing). False when a value is
// refused, which the query's error then tells.
bool bind_inputs(QueryTop *top)
{
    for (const InputVar &v : inputs) {
        const void *value = v.type == SQL_TYPE_LONG     ? static_cast<const void *>(&v.l)
                            : v.type == SQL_TYPE_DOUBLE ? static_cast<const void *>(&v.d)
                                                        : static_cast<const void *>(v.s.data());
        int length = v.type == SQL_TYPE_LONG     ? int(sizeof v.l)
                     : v.type == SQL_TYPE_DOUBLE ? int(sizeof v.d)
                                                 : int(v.s.size());
        if (sql_wh_bind(top, v.name.c_str(), v.type, length, value) != 0)
            return false;
    }
    return true;
}

void on_put(void *handle, const void *value, int column_type, int length, const SqlTypeDetails *)
{
    for (OutputVar &o : outputs) {
        if (&o != handle)
            continue;
        if (column_type == 0 && o.table != nullptr)
            length = o.table->row_length;
        const auto *p = static_cast<const unsigned char *>(value);
        o.value.assign(p, p + std::max(length, 0));
        o.type = column_type;
        o.delivered = true;
        return;
    }
}

// ---- Output ------------------------------------------------------------------------------------------

std::string header_line()
{
    std::string line;
    auto add = [&](const std::string &text) {
        if (!line.empty())
            line += "|";
        line += text;
    };
    for (const OutputVar &o : outputs) {
        if (o.hidden)
            continue;
        if (o.kind == SQL_VAR_ROW && o.table != nullptr)
            for (const DdColumn *c : row_columns(o.table))
                add(c->name);
        else
            add(o.name);
    }
    return line;
}

std::string row_line()
{
    std::string line;
    bool first = true;
    auto add = [&](const std::string &text) {
        if (!first)
            line += "|";
        first = false;
        line += text;
    };
    for (const OutputVar &o : outputs) {
        if (o.hidden)
            continue;
        if (o.kind == SQL_VAR_ROW && o.table != nullptr) {
            for (const DdColumn *c : row_columns(o.table))
                add(o.delivered && size_t(c->offset) + c->length <= o.value.size()
                        ? value_text(c->type, o.value.data() + c->offset, c->length)
                        : "");
        } else {
            add(o.delivered ? value_text(o.type, o.value.data(), int(o.value.size())) : "");
        }
    }
    return line;
}

// ---- Run -------------------------------------------------------------------------------------------------

int usage(const char *why)
{
    if (why != nullptr)
        std::fprintf(stderr, "vsql: %s\n", why);
    std::fputs(USAGE, stderr);
    return 2;
}

bool read_file(const char *path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

struct Session {
    int id = 0;
    QueryTop *top = nullptr;
    bool failed = false;

    // "vsql: error %d: %s" with the query's error, or the client's when
    // there is no query.
    int fail()
    {
        int number = vdb_errno;
        const char *message = nullptr;
        if (top != nullptr) {
            int query_number = 0;
            if (sql_get_error(top, &query_number, &message) == 0 && query_number != 0)
                number = query_number;
        }
        if (number == 0)
            number = E_VDB_QUERY;
        if (message == nullptr || message[0] == '\0')
            message = vdberrorstr(number);
        std::fprintf(stderr, "vsql: error %d: %s\n", number, message);
        failed = true;
        return 1;
    }

    // Closes the query, ends the transaction (read-only: a commit of
    // nothing, an abort after a failure) and logs off.
    void end()
    {
        if (top != nullptr)
            sql_close(top);
        top = nullptr;
        if (id > 0) {
            vdb_exec_db(failed ? DB_ABORT_TRANS : DB_COMMIT_TRANS, id);
            vdb_stop_session(id);
        }
        vdb_logoff();
    }
};

bool parse_number(const char *text, int base, long *value)
{
    errno = 0;
    char *end = nullptr;
    *value = std::strtol(text, &end, base);
    return *text != '\0' && *end == '\0' && errno == 0;
}

} // namespace

int main(int argc, char **argv)
{
    long compnr = DEFAULT_COMPNR;
    bool final_dump = false;
    bool header = false;
    long trace = -1;
    const char *file = nullptr;
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "c:Dx:v:hf:")) != -1) {
        switch (c) {
        case 'c':
            if (!parse_number(optarg, 10, &compnr) || compnr < 0 || compnr > 999)
                return usage("company number must be 0 to 999");
            break;
        case 'D': final_dump = true; break;
        case 'x':
            if (!parse_number(optarg, 16, &trace) || trace < 0)
                return usage("trace word must be hexadecimal");
            break;
        case 'v': {
            const char *eq = std::strchr(optarg, '=');
            if (eq == nullptr || eq == optarg)
                return usage("a host variable is given as name=value");
            inputs.push_back(parse_input(std::string(optarg, size_t(eq - optarg)), eq + 1));
            break;
        }
        case 'h': header = true; break;
        case 'f': file = optarg; break;
        default: return usage(nullptr);
        }
    }
    std::string text;
    if (file != nullptr) {
        if (optind != argc)
            return usage("give either a query or -f FILE");
        if (!read_file(file, &text)) {
            std::fprintf(stderr, "vsql: cannot read %s\n", file);
            return 2;
        }
    } else {
        if (optind + 1 != argc)
            return usage(nullptr);
        text = argv[optind];
    }

    log_set_progname(argv[0], LOG_FILE);
    init_user();
    if (KSSsetlocale_for_clients(user_info.locale, kss_stderr_handler) != 0) {
        std::fprintf(stderr, "vsql: cannot select the locale '%s'\n", user_info.locale);
        return 1;
    }
    init_local_dd();
    Session session;
    if (vdb_logon("vsql") < 0)
        return session.fail();
    session.id = vdb_start_session("vsql");
    DbcTransaction *transaction = session.id > 0 ? vdb_get_trans_by_id(session.id) : nullptr;
    if (transaction == nullptr) {
        int r = session.fail();
        session.end();
        return r;
    }
    if (trace >= 0)
        QP_DBG = int32_t(trace) & ~QP_DBG_IGNORED;
    if (final_dump)
        QP_DBG |= QP_DBG_FINAL;

    SqlCallbacks callbacks{};
    callbacks.error = on_error;
    callbacks.crt_extvar = on_create;
    callbacks.get_extvar = on_get;
    callbacks.put_extvar = on_put;
    callbacks.for_update = on_for_update;
    sql_set_callbacks(callbacks);

    int status = 0;
    session.top = sql_parse(text.c_str(), transaction, 0);
    if (session.top == nullptr) {
        status = session.fail();
    } else {
        if (!bind_inputs(session.top) || sql_exec(session.top, int(compnr)) < 0) {
            status = session.fail();
        } else {
            for (OutputVar &o : outputs)
                o.hidden = sql_sel_shown(session.top, &o) == 0;
            if (header)
                std::printf("%s\n", header_line().c_str());
            for (;;) {
                for (OutputVar &o : outputs)
                    o.delivered = false;
                if (sql_fetch(session.top) == 0) {
                    std::printf("%s\n", row_line().c_str());
                    continue;
                }
                if (vdb_errno != E_VDB_ENDFILE && vdb_errno != E_VDB_NOREC)
                    status = session.fail();
                break;
            }
        }
    }
    std::fflush(stdout);
    session.end();
    return status;
}
