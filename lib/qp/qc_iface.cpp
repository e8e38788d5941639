// The SQL interface of the query processor and the life of a query: parse,
// bind, execute, fetch, break and close, the caller's callback table, the
// query error state (error count, error number, error message) and the
// tracing that the kt_sql_trace resource switches on, with the fetch-time
// report. A query handle is trusted only while it is in the list of open
// queries (or is the one being parsed): a closed handle points into released
// memory and must never be read.
#include "sql.h"
#include "al_byteorder.h"

#include "al_alloc.h"
#include "al_date.h"
#include "al_env.h"
#include "al_ldres.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "qp.h"
#include "qpc_view.h"
#include "qpc_yy.h"
#include "rds.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>
#include <vector>

// Trace bit set that every qpdump guard in this file tests. init_qpc_debug and change_kt_sql_trace
// fill it from the kt_sql_trace resource, always with the QP_DBG_IGNORED bits cleared.
int32_t QP_DBG;
// Count of sql_error calls. sql_parse and sql_exec set it to zero before their work, and both
// treat a nonzero count as failure even when every step returned success.
int qpc_errors;
// The current query, which the error functions (sql_error, qpc_errno, qpc_errmsg, qpc_reset_err)
// act on. check_sql sets it for a valid handle and clears it for an invalid one, and it is cleared
// before any query is freed.
QueryTop *Qpc_top;
// Singly linked list of open queries, newest first, chained through QueryTop::next. A handle is
// valid exactly while it is in this list or is parsing_top.
QueryTop *sql_top_list;
// Check flags of sql_query_check. While nonzero, sql_where_used forwards to the callback (if
// SQL_CHECK_WHERE_USED is set) and sql_parse leaves the new query current.
int qpc_check_mode;

namespace {

int next_qid;                 // the first QID handed out is 1
QueryTop *parsing_top;        // the top sql_parse works on
// Longest string a host variable accepts, in bytes, without its terminating NUL. sql_exec's fetch
// buffer adds two bytes to it.
constexpr int MAX_BIND_STRING = 3071;

// ---- Callback table ---------------------------------------------------------------

void default_error(int, const char *) { qpdump(0, "Function SQL_FUNC_ERROR not defined\n"); }
// With no callback set, handle_star reports 0 and prints nothing, unlike the other defaults.
int default_handle_star() { return 0; }
void *default_crt_extvar(const char *, int, void *, int *, long)
{
    qpdump(0, "Function SQL_CRT_EXTVAR not defined\n");
    return nullptr;
}
int default_get_extvar(void *, void *, int *, int *)
{
    qpdump(0, "Function SQL_GET_EXTVAR not defined\n");
    return -1;
}
void default_put_extvar(void *, const void *, int, int, const SqlTypeDetails *)
{
    qpdump(0, "Function SQL_PUT_EXTVAR not defined\n");
}
void default_where_used(const char *, int) { qpdump(0, "Function SQL_WHERE_USED not defined\n"); }
int32_t default_for_update(void *, void *, int, int32_t)
{
    qpdump(0, "Function SQL_FOR_UPDATE not defined\n");
    return 0;
}

// Positional initialisation, so the order here must follow the member order of SqlCallbacks:
// error, handle_star, crt_extvar, get_extvar, put_extvar, where_used, for_update.
constexpr SqlCallbacks DEFAULT_CALLBACKS = {
    default_error,      default_handle_star, default_crt_extvar, default_get_extvar,
    default_put_extvar, default_where_used,  default_for_update,
};
// The active table. Every slot always holds a function, because both setters put the default back
// in place of a null.
SqlCallbacks callbacks = DEFAULT_CALLBACKS;

// The code interface: the one place where a function passes as SqlFunc and
// is cast back to the type of its slot.
template <typename F>
SqlFunc swap_fn(F SqlCallbacks::*slot, SqlFunc function)
{
    // The previous function is returned as SqlFunc, so that the caller can cast it back to the
    // slot's type and restore it later. It is never null, because slots are never left empty.
    SqlFunc old = reinterpret_cast<SqlFunc>(callbacks.*slot);
    callbacks.*slot = function ? reinterpret_cast<F>(function) : DEFAULT_CALLBACKS.*slot;
    return old;
}

template <typename F>
void take_slot(F SqlCallbacks::*slot, const SqlCallbacks &given)
{
    // A null slot in the given table selects the default rather than keeping the current function.
    // Passing a table with every slot null therefore restores all defaults.
    callbacks.*slot = given.*slot ? given.*slot : DEFAULT_CALLBACKS.*slot;
}

// Tracing points of the SQL actions (1 parse, 2 execute, 3 fetch, 4 break,
// 5 close); they record nothing.
void vlat_sql_action(int, int) {}

const char *trans_name(const QueryTop *top)
{
    // An empty transaction name counts as unknown, the same as a missing transaction.
    return top->transaction && top->transaction->name[0] ? top->transaction->name : "< unknown >";
}

// Queries parsed without a transaction, as sql_query_check does, show id 0.
int trans_id(const QueryTop *top) { return top->transaction ? top->transaction->id : 0; }

std::string trimmed(const char *text)
{
    // A null text trims to an empty string. Only trailing whitespace is removed; leading blanks
    // stay.
    std::string s = text ? text : "";
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

// Decides membership by pointer comparison only, without dereferencing top. This lets any stale or
// foreign pointer be rejected before it is read.
bool is_open(const QueryTop *top)
{
    if (!top)
        return false;
    // The query still being parsed is not yet in sql_top_list, yet calls made during the parse
    // must be able to use it.
    if (top == parsing_top)
        return true;
    for (QueryTop *t = sql_top_list; t; t = t->next)
        if (t == top)
            return true;
    return false;
}

// Validates a handle by membership before touching it; a valid top becomes
// current and, unless keep_error, its error state is cleared.
int check_sql(QueryTop *top, bool keep_error = false)
{
    // The short-circuit order matters: top->query and top->valid are read only after is_open has
    // proved the handle is live.
    if (!is_open(top) || !top->query || top->valid != QPC_VALID) {
        // Clearing the current query first means sql_error neither reads the rejected handle nor
        // applies its SQL_RUN_SILENT flag, so this message is always reported.
        Qpc_top = nullptr;
        sql_error("Undefined SqlId (%x) .. can't continue", unsigned(reinterpret_cast<uintptr_t>(top)));
        return -1;
    }
    Qpc_top = top;
    // Most calls start from a clean error state. sql_get_error, sql_sel_shown and sql_action_type
    // pass keep_error so that they do not wipe what the last call recorded.
    if (!keep_error)
        qpc_reset_err();
    return 0;
}

void unlink_top(QueryTop *top)
{
    // Walks the links themselves, so the head and inner entries are removed the same way. A top
    // that is not in the list leaves the list unchanged.
    for (QueryTop **p = &sql_top_list; *p; p = &(*p)->next)
        if (*p == top) {
            *p = top->next;
            return;
        }
}

// Process-clock time in hundredths of a second, whatever the system tick rate. For example, with
// hz = 1000 and c = 2500 the result is 250, or 2.5 s. If times() or sysconf() fails, the result is
// 0.
long ticks_now()
{
    struct tms t;
    long hz = sysconf(_SC_CLK_TCK);
    clock_t c = times(&t);
    if (c == clock_t(-1) || hz <= 0)
        return 0;
    // The value is widened to long long before multiplying, so that large tick counts do not
    // overflow.
    return long((long long)c * 100 / hz);
}

// Names that begin with a digit mark pseudo variables. These are never fetched from the caller and
// must be bound explicitly.
bool starts_with_digit(const char *name) { return name && std::isdigit(static_cast<unsigned char>(name[0])); }

int fail_vdb(QueryTop *top)
{
    // Publishes the query's own error number if one was recorded, otherwise the generic query
    // error, and always returns -1 for use in return statements.
    vdb_errno = top && top->error ? top->error : E_VDB_QUERY;
    return -1;
}

QpcSelect *main_select(QueryTop *top) { return top->query ? top->query->select : nullptr; }

// A column entry that the completion of a table.* entry added: its value
// goes into the table's row, which is delivered whole.
bool row_part(const QpcSelect *s)
{
    // Only entries added by the system (without QPS_USER) qualify, and only column entries whose
    // table carries QPT_WHOLE_ROW.
    return !(s->flags & QPS_USER) && (s->flags & QPS_KIND_MASK) == QPS_COLUMN && s->col && s->col->table &&
           (s->col->table->flags & QPT_WHOLE_ROW);
}

// Stores a value in a host variable; the query's type rules apply.
int fill_host_var(QueryTop *top, QpHostvar *hv, int type, int length, const void *value)
{
    // A host variable's type is fixed by the first value it gets. After that, only values of the
    // same family (long or double count as number) are accepted. QP_TYPE_UNKNOWN accepts either.
    const char *expected = hv->type == QP_TYPE_STRING ? "[STRING]" : "[NUMBER]";
    if (type == SQL_TYPE_LONG || type == SQL_TYPE_DOUBLE) {
        if (hv->type != QP_TYPE_UNKNOWN && hv->type != QP_TYPE_NUMBER) {
            sql_error("Illegal type assigned to %s, expected %s", hv->name, expected);
            return -1;
        }
        hv->type = QP_TYPE_NUMBER;
        if (type == SQL_TYPE_LONG) {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            // QPH_CHANGED is set only when the kind or the value differs from the stored one, so
            // binding the same value again keeps the flag as it was.
            if (hv->value.kind != QpLong || hv->value.v.l != v)
                hv->flags |= QPH_CHANGED;
            hv->value.kind = QpLong;
            hv->value.v.l = v;
            if (QP_DBG & QP_DBG_CALLS)
                qpdump(0, "Value(int): %ld\n", long(v));
        } else {
            double v;
            std::memcpy(&v, value, sizeof v);
            if (hv->value.kind != QpDouble || !hv->value.v.d || hv->value.v.d->value != v)
                hv->flags |= QPH_CHANGED;
            // Each double bind allocates a new value record from the query's pool. diga -1 and
            // round 1 are the settings given to every double that comes from the caller.
            auto *d = static_cast<QpDoubleValue *>(qpc_alloc(top, sizeof(QpDoubleValue)));
            if (!d)
                return -1;
            d->diga = -1;
            d->round = 1;
            d->value = v;
            hv->value.kind = QpDouble;
            hv->value.v.d = d;
            if (QP_DBG & QP_DBG_CALLS)
                qpdump(0, "Value(dbl): %f\n", v);
        }
        return 0;
    }
    if (type == SQL_TYPE_STRING) {
        if (hv->type != QP_TYPE_UNKNOWN && hv->type != QP_TYPE_STRING) {
            sql_error("Illegal type assigned to %s, expected %s", hv->name, expected);
            return -1;
        }
        // The length is checked before any copy, so at most 3071 bytes ever reach the new buffer.
        // A negative length is rejected here rather than passed to the allocator.
        if (length > MAX_BIND_STRING || length < 0) {
            sql_error("Size of bind variable '%s' too large, size %d, max. %d", hv->name, length, MAX_BIND_STRING);
            return -1;
        }
        hv->type = QP_TYPE_STRING;
        const char *text = static_cast<const char *>(value);
        // An unchanged string is detected by exact length and bytes, so no new copy is made and
        // QPH_CHANGED is left as it was. The caller's bytes need no NUL at length, because only
        // length bytes are compared and copied.
        bool same = hv->value.kind == QpString && hv->value.v.s &&
                    std::strlen(hv->value.v.s) == size_t(length) && std::memcmp(hv->value.v.s, text, size_t(length)) == 0;
        if (!same) {
            // The copy is taken from the query's memory id, so it is released together with the
            // query.
            auto *copy = static_cast<char *>(mal_allocater(length + 1, MAL_FREEABLE | MAL_BY_ID, top->mal_id));
            if (!copy)
                return -1;
            std::memcpy(copy, text, size_t(length));
            copy[length] = '\0';
            // The old string is freed only if this code allocated it (QPH_OWNED) and only after
            // the new copy exists. A failed allocation therefore leaves the old value intact.
            if ((hv->flags & QPH_OWNED) && hv->value.kind == QpString && hv->value.v.s)
                mal_free(hv->value.v.s);
            hv->value.kind = QpString;
            hv->value.v.s = copy;
            hv->flags |= QPH_OWNED | QPH_CHANGED;
        }
        if (QP_DBG & QP_DBG_CALLS)
            qpdump(0, "Value(str): '%s'\n", hv->value.v.s);
        return 0;
    }
    // Any type other than long, double or string leaves the variable untouched.
    sql_error("Type %d not implemented in fill_where_var", type);
    return -1;
}

QpHostvar *find_hostvar(QueryTop *top, const char *name)
{
    // Both "name" and ":name" find the same variable.
    if (name && name[0] == ':')
        name++;
    for (QpHostvar *hv = top->hostvars; hv; hv = hv->next)
        if (hv->name && hv->name[0] && name && std::strcmp(hv->name, name) == 0)
            return hv;
    return nullptr;
}

}  // namespace

// ---- Callbacks ------------------------------------------------------------------------

SqlFunc sql_init_func(int code, SqlFunc function)
{
    // Each case swaps one slot. A null function restores that slot's default, and the previous
    // function is returned.
    switch (code) {
    case SQL_FUNC_ERROR: return swap_fn(&SqlCallbacks::error, function);
    case SQL_HANDLE_STAR: return swap_fn(&SqlCallbacks::handle_star, function);
    case SQL_CRT_EXTVAR: return swap_fn(&SqlCallbacks::crt_extvar, function);
    case SQL_GET_EXTVAR: return swap_fn(&SqlCallbacks::get_extvar, function);
    case SQL_PUT_EXTVAR: return swap_fn(&SqlCallbacks::put_extvar, function);
    case SQL_WHERE_USED: return swap_fn(&SqlCallbacks::where_used, function);
    case SQL_FOR_UPDATE: return swap_fn(&SqlCallbacks::for_update, function);
    default:
        // An unknown code changes nothing and returns null, which callers can tell apart from a
        // real previous function, since those are never null.
        qpdump(0, "Unknown function code %d in sql_init_func\n", code);
        return nullptr;
    }
}

const SqlCallbacks &sql_callbacks() { return callbacks; }

SqlCallbacks sql_set_callbacks(const SqlCallbacks &given)
{
    // Returns a copy of the whole previous table, so the caller can restore it in one call.
    SqlCallbacks old = callbacks;
    take_slot(&SqlCallbacks::error, given);
    take_slot(&SqlCallbacks::handle_star, given);
    take_slot(&SqlCallbacks::crt_extvar, given);
    take_slot(&SqlCallbacks::get_extvar, given);
    take_slot(&SqlCallbacks::put_extvar, given);
    take_slot(&SqlCallbacks::where_used, given);
    take_slot(&SqlCallbacks::for_update, given);
    return old;
}

void *sql_crt_extvar(const char *name, int kind, void *row_slot, int *out_size, long pool)
{
    return callbacks.crt_extvar(name, kind, row_slot, out_size, pool);
}

int sql_get_extvar(void *handle, void *value, int *out_type, int *out_length)
{
    return callbacks.get_extvar(handle, value, out_type, out_length);
}

void sql_put_extvar(void *handle, const void *value, int column_type, int length, const SqlTypeDetails *details)
{
    callbacks.put_extvar(handle, value, column_type, length, details);
}

void sql_where_used(const char *name, int kind)
{
    // Where-used reports are produced only during a check parse. Ordinary parses drop them here.
    if (qpc_check_mode & SQL_CHECK_WHERE_USED)
        callbacks.where_used(name, kind);
}

// The third argument of the callback is always 0 from this interface.
int32_t sql_for_update(void *cursor, void *row, int32_t lock_id) { return callbacks.for_update(cursor, row, 0, lock_id); }

// ---- Error state -------------------------------------------------------------------------

int sql_error(const char *format, ...)
{
    // The error count is raised even when the query runs silently. sql_parse and sql_exec
    // therefore still fail on a suppressed error.
    qpc_errors++;
    if (Qpc_top && (Qpc_top->flags & SQL_RUN_SILENT))
        return -1;
    // Longer messages are cut at 4095 characters by vsnprintf.
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // The callback receives the parser's current line number with the text, including for errors
    // raised after parsing.
    callbacks.error(qpc_lineno(), text);
    if (QP_DBG & ~QP_DBG_IGNORED)
        qpdump(0, "%s\n", text);
    return -1;
}

void qpc_errno(int number)
{
    if (!Qpc_top) {
        if (QP_DBG & QP_DBG_ERRORS)
            qpdump(0, "Errno %d while no current query\n", number);
        return;
    }
    // Only the first error number after a reset is kept, and later numbers are traced but
    // discarded. For example, an errno 17 followed by errno 5 leaves error at 17.
    if (Qpc_top->error == 0)
        Qpc_top->error = number;
    if (QP_DBG & QP_DBG_ERRORS)
        qpdump(0, "Errno %d for query QID : %d (original %d)\n", number, Qpc_top->qid, Qpc_top->error);
}

void qpc_errmsg(const char *format, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    QueryTop *top = Qpc_top;
    if (!top) {
        // A message raised with no current query is traced and lost. It is never attached to any
        // query.
        qpdump(0, "Illegal condition at %s:%d\n", __FILE_NAME__, __LINE__);
        if (QP_DBG & QP_DBG_ERRORS)
            qpdump(0, "Errmsg '%s' while no current query\n", text);
        return;
    }
    // Messages are appended, not replaced. note_missing_ref relies on this to build a
    // comma-separated list.
    int used = top->errmsg ? int(std::strlen(top->errmsg)) : 0;
    int need = used + int(std::strlen(text)) + 1;
    if (need > top->errmsg_size) {
        // The buffer at least doubles each time it grows. For example, size 0 with need 10 grows
        // to 64; size 64 with need 70 grows to 192.
        int size = std::max(need, top->errmsg_size * 2 + 64);
        void *grown = top->errmsg ? mal_realloc(top->errmsg, size)
                                  : mal_allocater(size, MAL_FREEABLE | MAL_ZERO | MAL_BY_ID, top->mal_id);
        // If growing fails, the message is dropped and the existing text stays intact.
        if (!grown)
            return;
        top->errmsg = static_cast<char *>(grown);
        top->errmsg_size = size;
    }
    std::memcpy(top->errmsg + used, text, std::strlen(text) + 1);
    if (QP_DBG & QP_DBG_ERRORS)
        qpdump(0, "Errmsg '%s' for query QID : %d\n", text, top->qid);
}

void qpc_reset_err()
{
    if (!Qpc_top)
        return;
    // The message buffer is kept and only emptied, so the next qpc_errmsg reuses its memory.
    Qpc_top->error = 0;
    if (Qpc_top->errmsg)
        Qpc_top->errmsg[0] = '\0';
}

// ---- Tracing ---------------------------------------------------------------------------------

void qpc_top_info(const char *label, QueryTop *top)
{
    if (!(QP_DBG & QP_DBG_CALLS))
        return;
    // The timestamp is produced only when QP_DBG_STAMP is set along with QP_DBG_CALLS. Otherwise
    // the prefix is empty.
    char stamp[64] = "";
    if (QP_DBG & QP_DBG_STAMP) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm lt;
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &lt);
        std::snprintf(stamp, sizeof stamp, "Q:%04d-%02d-%02d[%02d:%02d:%02d.%03d]:", lt.tm_year + 1900,
                      lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, int(tv.tv_usec / 1000));
    }
    // A null top is accepted and shows QID 0 and status 0.
    qpdump(0, "%s[%s] SqlId : %x - QID : %d - Status : %d\n", stamp, label,
           unsigned(reinterpret_cast<uintptr_t>(top)), top ? top->qid : 0, top ? top->status : 0);
}

void qpc_times(QueryTop *top, const char *label)
{
    QpFetchTimes *t = top ? top->times : nullptr;
    // Nothing is printed for a query with no timer block, or one whose timers have not yet counted
    // a row or any time.
    if (!t || (t->rows == 0 && t->total == 0))
        return;
    dump_line('=');
    qpdump(0, "Fetch times of Query (QID : %d) Trans %d (%s) in %s :\n\n%s\n", top->qid, trans_id(top),
           trans_name(top), label, top->text ? top->text : "< unknown >");
    dump_line('-');
    qpdump(0, "Nr Rows Fetched                 : %5d\n", t->rows);
    // Times are kept in hundredths of a second (see ticks_now), hence the division by 100.0.
    if (t->rows > 0)
        qpdump(0, "Fetch Time for 1st Row          : %6.3f sec\n", t->first / 100.0);
    if (t->rows > 1) {
        qpdump(0, "Max Fetch Time                  : %6.3f sec\n", t->max / 100.0);
        qpdump(0, "Average Fetch Time              : %6.3f sec\n", t->total / 100.0 / t->rows);
        // With rows = 3, total = 90 and max = 50, this prints 0.300 s on average and 0.200 s when
        // the maximum is left out. It is printed only when there are at least two rows, so the
        // divisor is never zero.
        qpdump(0, "Average Fetch Time (except Max) : %6.3f sec\n", (t->total - t->max) / 100.0 / (t->rows - 1));
    }
    qpdump(0, "Total Time                      : %6.3f sec\n", t->total / 100.0);
    dump_line('=');
    *t = QpFetchTimes{};
}

void init_qpc_debug()
{
    // The resource is read here only if the trace bits were still zero. Afterwards, changes arrive
    // through change_kt_sql_trace.
    if (QP_DBG == 0) {
        int32_t v = vdb_info.kt_sql_trace;
        // A zero or negative resource value turns tracing off. Otherwise the QP_DBG_IGNORED bits
        // are removed.
        QP_DBG = v <= 0 ? 0 : (v & ~QP_DBG_IGNORED);
        if (QP_DBG)
            std::fprintf(stderr, "Tracing on: KT_SQL_TRACE = %#o\n", unsigned(QP_DBG));
    }
    // Registers change_kt_sql_trace to run when the kt_sql_trace resource changes.
    al_setres_mutfun("kt_sql_trace", change_kt_sql_trace);
}

int change_kt_sql_trace()
{
    int32_t v = vdb_info.kt_sql_trace;
    int32_t now = v <= 0 ? 0 : (v & ~QP_DBG_IGNORED);
    int32_t was = QP_DBG;
    QP_DBG = now;
    // Only the switch from off to on triggers the dump of queries already open. A query parsed
    // while tracing was off is shown as it stands in the list.
    if ((now & QP_DBG_CALLS) && !(was & QP_DBG_CALLS)) {
        qpdump(0, "---- start of query dump\n");
        for (QueryTop *t = sql_top_list; t; t = t->next) {
            qpc_top_info("SqlParse: before parsed", t);
            qpdump(0, "Trans %d (%s) Query:\n%s\n", trans_id(t), trans_name(t), t->text ? t->text : "< unknown >");
            qpc_top_info("SqlParse: after parsed", t);
        }
        qpdump(0, "---- end of query dump\n");
    }
    // Queries opened while timing was off have no timer block. One is allocated for each open
    // query, and every timer block is reset to zero.
    if ((now & QP_DBG_TIMES) && !(was & QP_DBG_TIMES)) {
        std::fprintf(stderr, "---- initialize times\n");
        for (QueryTop *t = sql_top_list; t; t = t->next) {
            if (!t->times)
                t->times = static_cast<QpFetchTimes *>(qpc_alloc(t, sizeof(QpFetchTimes)));
            if (!t->times) {
                vdb_errno = E_VDB_MEMORY;
                log_mesg(__FILE_NAME__, __LINE__, "change_kt_sql_trace", 0, "timers could not be initialized");
                std::fprintf(stderr, "\n---- DBG_TIMES Failed\n");
                // If allocation fails, QP_DBG_TIMES is turned off and the rest of the list is
                // skipped, so timing is never half enabled. Queries earlier in the list keep the
                // blocks they got.
                QP_DBG &= ~QP_DBG_TIMES;
                break;
            }
            *t->times = QpFetchTimes{};
        }
    }
    std::fprintf(stderr, "\n---- KT_SQL_TRACE set to %#o\n", unsigned(QP_DBG));
    // The new value is written to the process environment only when KT_SQL_TRACE is not already
    // set there. An existing value is never overwritten.
    if (!std::getenv("KT_SQL_TRACE")) {
        char text[32];
        std::snprintf(text, sizeof text, "%#o", unsigned(QP_DBG));
        setenv("KT_SQL_TRACE", text, 1);
    }
    return 0;
}

// ---- Lifecycle ---------------------------------------------------------------------------------

QueryTop *sql_parse(const char *text, DbcTransaction *transaction, int mode)
{
    // No query is current until the new one exists, so an allocation failure reports no error to
    // any older query.
    Qpc_top = nullptr;
    QueryTop *top = qpc_new_top(transaction, mode);
    if (!top) {
        vdb_errno = E_VDB_NOMEM;
        return nullptr;
    }
    top->error = 0;
    top->rds_full = 0;
    if (transaction)
        top->timeout = transaction->default_query_timeout;
    // QIDs count up by one for each parse attempt, including attempts that fail.
    top->qid = ++next_qid;
    vlat_sql_action(1, top->qid);
    Qpc_top = top;
    // Marks the new query as valid for is_open while it is being parsed, before it is linked into
    // sql_top_list.
    parsing_top = top;
    // The parse is judged by this count as well as by the parser's result, so an error reported
    // through sql_error during parsing also fails it.
    qpc_errors = 0;
    std::string clean = trimmed(text);
    qpc_top_info("SqlParse: before parse", top);
    if (QP_DBG & QP_DBG_CALLS)
        qpdump(0, "Trans %d (%s) Mode %d Query:\n%s\n", trans_id(top), trans_name(top), mode, clean.c_str());

    // The untrimmed text goes to the parser. The trimmed copy is used only for tracing and for
    // top->text.
    int syntax = qp_parse_text(top, text ? text : "");
    Qpc_top = top;  // the parser may have moved it
    if (syntax == 0 && qpc_errors == 0) {
        // The query text is kept when bit 1 of dbcinit is clear, or when a trace needs it later
        // (evaluated dump, fetch times, distribution).
        bool keep = !(vdb_info.dbcinit & 1) || (QP_DBG & (QP_DBG_EVALUATED | QP_DBG_TIMES | QP_DBG_DISTR));
        if (keep)
            top->text = qpc_strsave(top, clean.c_str());
        if (QP_DBG & QP_DBG_TIMES)
            top->times = static_cast<QpFetchTimes *>(qpc_alloc(top, sizeof(QpFetchTimes)));
        vlat_sql_action(1, top->qid);
        top->status = QP_STATUS_PARSED;
        // Only a successful parse links the query in, at the head of sql_top_list, and only then
        // does it become a valid handle outside the parse.
        top->next = sql_top_list;
        sql_top_list = top;
        parsing_top = nullptr;
        if (QP_DBG & QP_DBG_CALLS) {
            char label[64];
            std::snprintf(label, sizeof label, "SqlParse: after parse (e = %d)", qpc_errors);
            qpc_top_info(label, top);
        }
        if (QP_DBG & QP_DBG_EVALUATED)
            qpdump(0, "Evaluated Query (QID : %d)\n%s\n", top->qid, clean.c_str());
        top->flags &= ~SQL_RUN_SILENT;
        top->error = 0;
        vdb_errno = 0;
        // In check mode the query stays current, so that sql_query_check's later steps run against
        // it.
        if (!qpc_check_mode)
            Qpc_top = nullptr;
        return top;
    }
    if (!(mode & SQL_RUN_SILENT))
        sql_error("Found %d errors during scanning/parsing .. Stopped.", qpc_errors);
    // Only the syntax error number survives as its own code. Every other parse failure is reported
    // as E_VDB_QUERY.
    int err = top->error == E_VDB_SQL_SYNTAX ? E_VDB_SQL_SYNTAX : E_VDB_QUERY;
    rds_close_all(top->rds);
    parsing_top = nullptr;
    Qpc_top = nullptr;
    // The failed query is freed only after parsing_top and Qpc_top no longer point to it, so no
    // later call can accept it.
    qpc_free_top(top);
    vdb_errno = err;
    if (QP_DBG & QP_DBG_CALLS)
        qpdump(0, "SqlParse failed: e = %d\n", qpc_errors);
    return nullptr;
}

int sql_wh_bind(QueryTop *top, const char *name, int type, int length, const void *value)
{
    if (check_sql(top) < 0)
        return -1;
    if (QP_DBG & QP_DBG_CALLS)
        qpdump(0, "SqlWhereBind for %s\n", name ? name : "");
    QpHostvar *hv = find_hostvar(top, name);
    // A name the query does not use is not an error: the call returns 0 and nothing is stored.
    if (!hv) {
        if (QP_DBG & QP_DBG_COMPILE)
            qpdump(0, "Host variable '%s' not used in query", name ? name : "");
        return 0;
    }
    // The variable counts as bound even if the value below is rejected. sql_exec then skips
    // reading it from the caller.
    hv->flags |= QPH_BOUND;
    return fill_host_var(top, hv, type, length, value);
}

int sql_bind_input(QueryTop *top, const char *name, int type, int length, const void *value)
{
    return sql_wh_bind(top, name, type, length, value);
}

namespace {

// The database view whose rows are the query's rows one for one, so that
// the driver may stop after the row limit: the only view of a chain that
// holds nothing but its "DBView" node and the end of the query. With client
// conditions, subqueries or joins after it, rows the driver sends may still
// be dropped, and a limit there would lose result rows.
DbView *set_view(QpcView *top_view)
{
    QpExprNode *node = top_view ? top_view->chain : nullptr;
    // Accepts only a chain of exactly two nodes, the DBView predicate followed by the end-of-query
    // predicate, both with flag 8 set. Any other shape yields null and no driver limit.
    if (!node || !(node->flags & 8) || !node->c.pred || node->c.pred->oper != QP_DBVIEW)
        return nullptr;
    QpExprNode *end = node->next;
    if (!end || end->next || !(end->flags & 8) || !end->c.pred || end->c.pred->oper != QP_END_Q)
        return nullptr;
    return static_cast<DbView *>(node->c.pred->left.v.p);
}

}  // namespace

int sql_exec(QueryTop *top, int compnr)
{
    if (check_sql(top) < 0)
        return -1;
    char label[64];
    std::snprintf(label, sizeof label, "SqlExec before exec: (CompNr %03d)", compnr);
    qpc_top_info(label, top);
    qpc_errors = 0;
    // Cleared on every execution, so the flag only describes the current run.
    top->flags &= ~SQL_RUN_RPOINT_SAVED;
    if (top->flags & SQL_RUN_RETRY_PENDING) {
        top->flags &= ~SQL_RUN_RETRY_PENDING;
        // A pending retry replaces the implicit break, and the query is prepared again through
        // disable_query_for_retry.
        if (disable_query_for_retry(top) < 0)
            return fail_vdb(top);
    } else if (top->status != QP_STATUS_PARSED && top->status != QP_STATUS_BROKEN) {
        // Executing a query that was executed or is fetching first breaks it, so no stale result
        // is carried into the new run.
        sql_break(top);
        // Makes this query current again after the break, before the error state is used.
        Qpc_top = top;
    }
    vlat_sql_action(2, top->qid);

    // Every failure after this point prints the "after exec" trace and returns through fail_vdb.
    auto fail = [&]() {
        std::snprintf(label, sizeof label, "SqlExec after  exec: (CompNr %03d)", compnr);
        qpc_top_info(label, top);
        return fail_vdb(top);
    };

    // Host variables that were not bound explicitly are read from the caller.
    int bad = 0;
    // Two spare bytes beyond the longest bind string. The buffer is zeroed for each variable, so a
    // string that fills the buffer still ends in NUL.
    std::vector<char> buffer(MAX_BIND_STRING + 2);
    for (QpHostvar *hv = top->hostvars; hv; hv = hv->next) {
        // The current-date variable is set by this function after the loop, never from the caller.
        if (hv == top->current_date || !hv->name || !hv->name[0])
            continue;
        if (starts_with_digit(hv->name)) {
            if (!(hv->flags & QPH_BOUND)) {
                sql_error("Pseudo var '%s' not binded before sql_exec()", hv->name);
                bad = 1;
            }
            continue;
        }
        if (hv->flags & QPH_BOUND)
            continue;
        // The handle from the caller's crt_extvar is kept in the variable, so later executions
        // only read the value again.
        if (!hv->extvar) {
            int size = 0;
            hv->extvar = sql_crt_extvar(hv->name, SQL_VAR_SINGLE, nullptr, &size, top->mal_id);
            if (!hv->extvar) {
                sql_error("Extern var '%s' not found", hv->name);
                bad = 1;
                continue;
            }
        }
        int type = 0, length = 0;
        std::fill(buffer.begin(), buffer.end(), 0);
        // A nonzero result from the caller's get_extvar counts as failure.
        if (sql_get_extvar(hv->extvar, buffer.data(), &type, &length) != 0) {
            sql_error("Get value of extern var '%s' failed", hv->name);
            bad = 1;
            continue;
        }
        if (QP_DBG & QP_DBG_CALLS)
            qpdump(0, "Automatic WhereBind for %s\n", hv->name);
        // Errors are collected rather than returned, so one execution reports every missing or bad
        // variable before failing.
        if (fill_host_var(top, hv, type, length, buffer.data()) < 0)
            bad = 1;
    }
    if (bad)
        return fail();
    if (top->current_date) {
        top->current_date->value.kind = QpLong;
        // Refreshed on every execution and always marked changed, so the views see the date of
        // this run.
        top->current_date->value.v.l = date_num();
        top->current_date->flags |= QPH_CHANGED;
    }

    // Every delivered select entry needs a variable of the caller, except
    // the columns that only fill the row of a table.* entry.
    for (QpcSelect *s = main_select(top); s; s = s->next) {
        // Entries already bound by sql_sel_bind or an earlier execution keep their handle.
        if (!(s->flags & QPS_DELIVERED) || s->extvar || row_part(s))
            continue;
        const char *name = s->varname;
        int kind = s->flags & QPS_KIND_MASK;
        if (name && starts_with_digit(name)) {
            sql_error("SELECT variable '%s' not bound", name);
            return fail();
        }
        if (!name || !name[0]) {
            // An unnamed COUNT() has no column or table name to stand in for a variable, so it
            // must be bound with sql_sel_bind.
            if ((s->flags & QPS_AGGR_MASK) == QP_AGGR_COUNT) {
                sql_error("COUNT() field must be bound explicitly");
                return fail();
            }
            // An unnamed entry falls back to the dictionary name of its column or table. For
            // example, a plain column entry for a column called price asks the caller for a
            // variable named price.
            if (kind == QPS_COLUMN && s->col && s->col->dd)
                name = s->col->dd->name;
            else if (kind == QPS_TABLE && s->table && s->table->dd)
                name = s->table->dd->name;
        }
        int size = 0;
        if (kind == QPS_COLUMN)
            s->extvar = sql_crt_extvar(name, SQL_VAR_SINGLE, nullptr, &size, top->mal_id);
        else if (kind == QPS_TABLE)
            s->extvar = sql_crt_extvar(name, SQL_VAR_ROW, s->table ? s->table->row : nullptr, &size, top->mal_id);
        else {
            qpdump(0, "Select type 0%o is not yet implemented\n", unsigned(kind));
            return fail();
        }
        if (!s->extvar) {
            sql_error("SELECT variable '%s' not defined", name ? name : "");
            return fail();
        }
    }

    // Planning: a query executed before keeps its table order and, when
    // nothing changed, its views; they are marked for re-execution.
    QpcQuery *main_block = top->query;
    auto *main_plan = static_cast<QpcQueryPlan *>(main_block->plan);
    // A query counts as executed before if it has database views or a top view plan, and only then
    // are the plans reused.
    bool executed_before = top->db_views || (main_plan && main_plan->view);
    if (executed_before) {
        bool same = compnr == top->last_compnr;
        if (same)
            top->flags |= SQL_RUN_SAME_COMPNR;
        else
            top->flags &= ~SQL_RUN_SAME_COMPNR;
        top->last_compnr = compnr;
        for (DbView *v = top->db_views; v; v = v->next) {
            // A view marked DBV_F_COMPNR_DEP keeps its own compnr. All other views take the new
            // one. The second argument of dbv_mark_reexec tells whether compnr changed.
            if (!same && !(v->flags & DBV_F_COMPNR_DEP))
                v->compnr = compnr;
            dbv_mark_reexec(v, !same);
        }
        for (QpcView *v = top->views; v; v = v->next)
            qpc_reset_view(v);
    } else {
        top->flags &= ~SQL_RUN_SAME_COMPNR;
        top->last_compnr = compnr;
        // Only the first execution orders the tables. Later executions keep that order.
        if (reorder_tables(main_block, top->table_matrix) < 0)
            return fail();
    }
    int built = build_db_views(top);
    if (built < 0)
        return fail();
    // The select parts are bound only when build_db_views returns 0. A positive result skips this
    // step.
    if (built == 0 && bind_select_parts(top) < 0)
        return fail();
    if (QP_DBG & QP_DBG_FINAL)
        final_dump(top);
    if (QP_DBG & QP_DBG_DISTR)
        dump_distribution(top);
    for (DbView *v = top->db_views; v; v = v->next)
        if (force_flushing(v) < 0)
            return fail();
    // Catches errors reported through sql_error by the steps above that still returned success.
    if (qpc_errors > 0)
        return fail();

    // AS SET WITH n ROWS: the limit of the top view and, when that view
    // only passes rows through, of the first view that delivers sets.
    main_plan = static_cast<QpcQueryPlan *>(main_block->plan);
    if (main_block->set_rows.kind) {
        int32_t rows = 0;
        // A copy is evaluated, so the stored operand is still unevaluated on the next execution
        // and can give another value.
        QpOperand value = main_block->set_rows;
        std::vector<char> eval_buffer(QP_EVAL_BUF);
        if (value.kind != QpLong && value.kind != QpDouble &&
            eval_operand(&value, &main_block->set_rows, eval_buffer.data()) < 0)
            return fail();
        if (value.kind != QpLong && value.kind != QpDouble) {
            sql_error("AS SET WITH x ROWS expects numeric value");
            return fail();
        }
        // A double is cut toward zero: 12.9 rows becomes a limit of 12. A missing double record
        // gives 0.
        rows = value.kind == QpLong ? value.v.l : value.v.d ? int32_t(value.v.d->value) : 0;
        if (QP_DBG & QP_DBG_ERRORS)
            qpdump(0, "Max rows %d\n", int(rows));
        QpcView *tv = main_plan ? main_plan->view : nullptr;
        if (tv)
            tv->row_limit = rows;
        // The limit is passed down to the database view only when there is no top view or the top
        // view only passes rows through, and only when set_view finds a pure database view.
        if (!tv || (tv->flags & QPV_MODE_MASK) == QPV_PASS)
            if (DbView *v = set_view(tv)) {
                // DBV_F_LIMIT_SEND is set only when the limit differs from the one the view
                // already has.
                if (v->row_limit != rows)
                    v->flags |= DBV_F_LIMIT_SEND;
                v->row_limit = rows;
            }
    }
    // sql_fetch accepts the query only from this status or while fetching.
    top->status = QP_STATUS_EXECUTED;
    vlat_sql_action(2, top->qid);
    std::snprintf(label, sizeof label, "SqlExec after  exec: (CompNr %03d)", compnr);
    qpc_top_info(label, top);
    return 0;
}

namespace {

// The current value of a delivered column entry: its bytes and state.
struct Delivered {
    const unsigned char *value = nullptr;
    int length = 0;
    uint8_t state = RDS_ST_NULL;
};

Delivered select_source(QpcSelect *s)
{
    Delivered d;
    auto *sp = static_cast<QpcSelectPlan *>(s->plan);
    // outcol counts from 1. 0 or less, or a missing plan, means no source: the entry then shows as
    // NULL with no bytes.
    if (!sp || sp->outcol < 1)
        return d;
    // A database view that holds the column and has a current row takes precedence over the top
    // view.
    if (sp->view && sp->outcol <= sp->view->nr_outcols && sp->view->row) {
        DbView *v = sp->view;
        const DbViewCol &c = v->outcols[sp->outcol - 1];
        d.value = v->row + c.offset;
        // A column of size 4 and depth 3 gives 12 bytes. A depth of 0 counts as 1, so it gives 4.
        d.length = int(c.desc.size) * std::max<int>(c.desc.depth, 1);
        d.state = RDS_ST_VALUE;
        // The column's state comes from the result set when its column number is in range.
        // Otherwise the value is taken as present.
        if (v->out_rds && c.rds_col >= 1 && c.rds_col <= v->out_rds->nr_cols)
            d.state = v->out_rds->cols[c.rds_col - 1].state;
        return d;
    }
    if (sp->top && sp->outcol <= sp->top->nr_outcols && sp->top->row) {
        QpcView *t = sp->top;
        const QpcViewCol &c = t->outcols[sp->outcol - 1];
        d.length = int(c.desc.size) * std::max<int>(c.desc.depth, 1);
        d.state = RDS_ST_VALUE;
        // With a result set column in range, both the offset and the state come from the result
        // set. Otherwise the view column's own offset is used.
        if (t->rds && c.rds_col >= 1 && c.rds_col <= t->rds->nr_cols) {
            d.value = t->row + t->rds->cols[c.rds_col - 1].offset;
            d.state = t->rds->cols[c.rds_col - 1].state;
        } else {
            d.value = t->row + c.offset;
        }
    }
    return d;
}

// Adds the reference column of a table whose referenced row is missing to
// the query's message, once.
void note_missing_ref(QueryTop *top, QpcTable *table)
{
    // Only a query whose sole error is a missing reference, or which has no error at all, collects
    // names. Any other error number stops the list.
    if (top->error != 0 && top->error != E_VDB_QUERY_REF)
        return;
    const char *name = table && table->ref_col && table->ref_col->dd ? table->ref_col->dd->name
                     : table && table->dd                            ? table->dd->name
                                                                     : "?";
    std::string list = top->errmsg ? top->errmsg : "";
    size_t start = 0;
    // Checks the comma-separated message for an exact entry with this name, so each reference
    // column is listed once. For example, with "cust,item" the name "item" is already present.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (list.compare(start, comma == std::string::npos ? std::string::npos : comma - start, name) == 0 &&
            !list.empty())
            return;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The message is treated as a name list only when the error number is E_VDB_QUERY_REF.
    // qpc_errno never overwrites an earlier error number.
    qpc_errno(E_VDB_QUERY_REF);
    if (!list.empty())
        qpc_errmsg(",");
    qpc_errmsg("%s", name);
}

// Hands the values of the current row to the caller's variables.
void deliver_row(QueryTop *top, int compnr)
{
    std::vector<unsigned char> value;
    // Trace 0x400 shows the delivered values of a row on one line.
    bool traced = false;
    for (QpcSelect *s = main_select(top); s; s = s->next) {
        // This pass handles only delivered column entries with a dictionary column. table.*
        // entries follow in the second loop.
        if (!(s->flags & QPS_DELIVERED) || (s->flags & QPS_KIND_MASK) != QPS_COLUMN || !s->col || !s->col->dd)
            continue;
        DdColumn *dd = s->col->dd;
        QpcTable *table = s->col->table;
        auto *tp = table ? static_cast<QpcTablePlan *>(table->plan) : nullptr;
        // An aggregate has a type and length of its own (a SUM over a short
        // is a long); a plain column entry carries its column's.
        int type = s->type ? s->type : dd->type;
        int length = s->length > 0 ? s->length : dd->length;
        // The buffer is always at least 5 bytes and zero-filled, so the 4-byte lock id fits even
        // for a shorter column, and a NULL value is delivered as zeros.
        value.assign(size_t(std::max(length, 4)) + 1, 0);
        Delivered src = select_source(s);
        if (s->flags & QPS_DLOCK) {
            // A lock column delivers the lock id of its table from the last delivered row, in at
            // most 4 bytes. With no plan, it delivers 0.
            be_put_n(value.data(), uint32_t(tp ? tp->lock_id : 0), std::min(length, 4));
        } else if ((s->flags & QPS_COMPNR) && (!src.value || src.state != RDS_ST_VALUE)) {
            // The component number is delivered only when the row has no value of its own, in at
            // most 2 bytes.
            be_put_n(value.data(), uint32_t(compnr), std::min(length, 2));
        } else if (src.value && src.state == RDS_ST_VALUE) {
            // A shorter source is zero-padded to the column length, and a longer one is cut to it.
            std::memcpy(value.data(), src.value, size_t(std::min(length, src.length)));
        } else {
            // The row the column belongs to was not found.
            bool text = dd->type == DDT_STRING || dd->type == 14;
            if (text) {
                char fill = ' ';
                if (src.state & RDS_ST_CLEAR)
                    fill = user_info.noref_ch ? user_info.noref_ch : '*';
                // Text columns of a missing row show blanks. When the state carries RDS_ST_CLEAR,
                // they show the user's noref character instead, '*' if none is set. Other types
                // stay zero.
                std::memset(value.data(), fill, size_t(length));
                if (src.state & (RDS_ST_UNREF | RDS_ST_CLEAR))
                    note_missing_ref(top, table);
            }
        }
        // Plain column values are also copied into the table's row at the column's dictionary
        // offset, but only if they fit inside the row. This is how a table.* row gets the columns
        // that row_part entries fill.
        if (!(s->flags & QPS_AGGR_MASK) && table && table->row && (table->flags & QPT_WHOLE_ROW) && table->dd &&
            dd->offset + length <= table->dd->row_length)
            std::memcpy(table->row + dd->offset, value.data(), size_t(length));
        if (QP_DBG & QP_DBG_CALLS) {
            dump_one_col(value.data(), type, length);
            traced = true;
        }
        // SQL_RUN_NO_DELIVER and unbound entries still fill the table row and the trace above, but
        // nothing is handed to the caller.
        if ((top->flags & SQL_RUN_NO_DELIVER) || !s->extvar)
            continue;
        SqlTypeDetails details{};
        const SqlTypeDetails *dp = nullptr;
        // Digits and rounding come from the column's domain, and only for these two types. Every
        // other type is delivered with null details.
        if ((type == 4 || type == 5) && dd->domain) {
            details.digits = dd->domain->diga;
            details.rounding = dd->domain->rn_value;
            dp = &details;
        }
        sql_put_extvar(s->extvar, value.data(), type, length, dp);
    }
    if (traced)
        qpdump(0, "\n");
    for (QpcSelect *s = main_select(top); s; s = s->next) {
        if (!(s->flags & QPS_DELIVERED) || (s->flags & QPS_KIND_MASK) != QPS_TABLE || !s->table || !s->table->row ||
            !s->table->dd)
            continue;
        QpcTable *table = s->table;
        // A table read for update, or one in a FOR UPDATE block, is locked through the caller
        // before its row goes out. The lock id is stored in the plan and read by lock columns on
        // the next row.
        if ((table->flags & QPT_FOR_UPDATE) || (table->query && (table->query->flags & QPB_FOR_UPDATE))) {
            int32_t lock = sql_for_update(s->extvar, table->row, 0);
            if (auto *tp = static_cast<QpcTablePlan *>(table->plan))
                tp->lock_id = lock;
            // The lock id is also written into the row's _dlock column, if the table has one that
            // fits within the row.
            if (DdColumn *dl = qpc_dd_column(table->dd, "_dlock"); dl && dl->offset + 4 <= table->dd->row_length)
                be_put_n(table->row + dl->offset, uint32_t(lock), 4);
        }
        // Run flag 2 stops the column-wise delivery only: the whole row
        // always goes out.
        sql_put_extvar(s->extvar, table->row, 0, table->dd->row_length, nullptr);
    }
}

}  // namespace

int sql_fetch(QueryTop *top)
{
    if (check_sql(top) < 0) {
        // vdb_errno is set here because check_sql sets only the error text.
        vdb_errno = E_VDB_QUERY;
        return -1;
    }
    qpc_top_info("SqlFetch before fetch", top);
    if (top->status != QP_STATUS_EXECUTED && top->status != QP_STATUS_FETCHING) {
        qpc_errno(E_VDB_QUERY);
        sql_error("Query should be in Exec Status or Eval Status");
        return fail_vdb(top);
    }
    vlat_sql_action(3, top->qid);
    bool first = top->status == QP_STATUS_EXECUTED;
    if (first) {
        // The timeout is turned into an absolute deadline once, at the first fetch, so it covers
        // the whole fetch sequence. A timeout of 0 or less means no deadline.
        top->deadline = top->timeout > 0 ? int64_t(time(nullptr)) + top->timeout : 0;
        top->status = QP_STATUS_FETCHING;
    }
    qpc_reset_err();
    vdb_errno = 0;
    long start = ticks_now();
    // The result is 0 for a row, 1 for no more rows, and anything else for an error.
    int r = get_next_for_fetch(top);
    // Makes this query current again after the row engine, before the timers and error state are
    // used.
    Qpc_top = top;
    if (top->times) {
        // Every fetch adds to the total time, including the final one that finds no row. first and
        // max count only fetches that returned a row.
        long spent = ticks_now() - start;
        top->times->total += spent;
        if (r == 0) {
            if (top->times->rows == 0)
                top->times->first = spent;
            top->times->max = std::max(top->times->max, spent);
            top->times->rows++;
        }
    }
    vlat_sql_action(3, top->qid);
    if (QP_DBG & QP_DBG_CALLS)
        qpdump(0, "SqlFetch returns %d errno %d msg %s\n", r, top->error, top->errmsg ? top->errmsg : "");
    if (r == 0) {
        deliver_row(top, top->last_compnr);
        // A delivered row can still carry a warning, such as a missing reference collected by
        // deliver_row, so vdb_errno reports it with the success.
        vdb_errno = top->error;
        return 0;
    }
    if (r == 1 && top->error == 0) {
        // With no rows at all the end shows as E_VDB_NOREC. After at least one row it shows as
        // E_VDB_ENDFILE. Further fetches keep reporting E_VDB_ENDFILE, since the status stays at
        // fetching.
        vdb_errno = first ? E_VDB_NOREC : E_VDB_ENDFILE;
        return -1;
    }
    if (QP_DBG & (QP_DBG_IGNORED | QP_DBG_CALLS))
        qpdump(0, "Error %d Msg %s\n", top->error, top->errmsg ? top->errmsg : "");
    return fail_vdb(top);
}

int sql_break(QueryTop *top)
{
    if (check_sql(top) < 0)
        return -1;
    qpc_top_info("SqlBreak", top);
    // Result sets are reset only if there may be pending rows. A parsed or broken query has none.
    if (top->status == QP_STATUS_EXECUTED || top->status == QP_STATUS_FETCHING)
        rds_reset_all(top->rds);
    // The fetch report is printed and its counters are zeroed, so the next run reports only its
    // own rows.
    if (QP_DBG & QP_DBG_TIMES)
        qpc_times(top, "SqlBreak");
    vlat_sql_action(4, top->qid);
    for (QpcView *v = top->views; v; v = v->next)
        if (v->state != QPV_ST_FINISHED)
            qpc_reset_view(v);
    for (DbView *v = top->db_views; v; v = v->next)
        if (v->state != DBV_ST_CLOSED)
            qpc_break_db_view(v, 0);
    re_init_subqueries(top);
    // sql_exec accepts a broken query without breaking it again.
    top->status = QP_STATUS_BROKEN;
    return 0;
}

int sql_close(QueryTop *top)
{
    if (check_sql(top) < 0)
        return -1;
    qpc_top_info("SqlClose", top);
    if (QP_DBG & QP_DBG_TIMES)
        qpc_times(top, "SqlClose");
    vlat_sql_action(5, top->qid);
    // The handle is unlinked first. From here on check_sql rejects it, even while its memory is
    // still being released.
    unlink_top(top);
    // The order matters: result sets are reset before the views that read them are closed, and the
    // sets themselves are closed last.
    rds_reset_all(top->rds);
    qpc_close_views(top);
    rds_close_all(top->rds);
    top->rds = nullptr;
    Qpc_top = nullptr;
    qpc_free_top(top);
    return 0;
}

int sql_close_all()
{
    // Each successful close removes the head of the list, so the loop ends. The first failure
    // stops it and leaves the remaining queries open.
    while (sql_top_list)
        if (sql_close(sql_top_list) < 0)
            return -1;
    return 0;
}

int sql_sel_bind(QueryTop *top, const char *name, void *handle)
{
    if (check_sql(top) < 0)
        return -1;
    // Matches the select variable name exactly, with no leading-colon handling as in find_hostvar.
    // The first match takes the handle, and an earlier handle is replaced.
    for (QpcSelect *s = main_select(top); s; s = s->next)
        if (s->varname && name && std::strcmp(s->varname, name) == 0) {
            s->extvar = handle;
            return 0;
        }
    if (QP_DBG & QP_DBG_COMPILE)
        qpdump(0, "Select part %s not existing", name ? name : "");
    return -1;
}

int sql_set_rds_full(QueryTop *top, int rows)
{
    if (check_sql(top) < 0)
        return -1;
    // Values below 1 are refused and the old setting stays.
    if (rows < 1) {
        sql_error("RDS_FULL should be at least 1");
        return -1;
    }
    top->rds_full = rows;
    return 0;
}

int sql_set_timeout(QueryTop *top, int seconds)
{
    if (check_sql(top) < 0)
        return -1;
    // Any value is stored. sql_fetch treats 0 or less as no timeout when it sets the deadline.
    top->timeout = seconds;
    return 0;
}

int sql_get_error(QueryTop *top, int *number, const char **message)
{
    // keep_error lets the caller read what the last call recorded without clearing it.
    if (check_sql(top, true) < 0)
        return -1;
    if (number)
        *number = top->error;
    if (message)
        *message = top->errmsg ? top->errmsg : "";
    return 0;
}

int sql_sel_shown(QueryTop *top, void *handle)
{
    if (check_sql(top, true) < 0)
        return -1;
    // "*" becomes the table.* entries of its tables, among them the one a
    // table read for update has anyway.
    bool star = false;
    for (QpcSelect *s = main_select(top); s; s = s->next)
        star = star || (s->flags & QPS_KIND_MASK) == QPS_ALL_TABLES;
    // Returns 1 if the handle's entry is one the user wrote, the query selects "*", or the entry
    // was not added for update. It returns 0 for an added for-update entry, and -1 if no entry has
    // this handle.
    for (QpcSelect *s = main_select(top); s; s = s->next)
        if (s->extvar == handle)
            return (s->flags & QPS_USER) || star || !(s->flags & QPS_FOR_UPDATE) ? 1 : 0;
    return -1;
}

const char *sql_action(int code) { return code == 1 ? "select" : "unknown sql statement"; }

// Every valid query reports action type 1, which sql_action names as select.
int sql_action_type(QueryTop *top) { return check_sql(top, true) < 0 ? -1 : 1; }

int sql_set_prof_qid(QueryTop *top, int id)
{
    if (check_sql(top) < 0)
        return -1;
    top->prof_qid = id;
    return 0;
}

int sql_get_prof_qid(QueryTop *top)
{
    if (check_sql(top) < 0)
        return -1;
    // 0 means no profile id was set, and the query's own QID is used.
    return top->prof_qid ? top->prof_qid : top->qid;
}

// ---- Check parse --------------------------------------------------------------------------------

int sql_query_check(const char *text, int mode, char *buffer, size_t capacity)
{
    int old_mode = qpc_check_mode;
    // Mode 0 means a plain where-used check. The caller's mode is restored before returning, so
    // check parses can be nested.
    qpc_check_mode = mode ? mode : SQL_CHECK_WHERE_USED;
    QueryTop *top = sql_parse(text, nullptr, 0);
    // Errors reported through sql_error, or no query at all, make the check fail.
    int result = qpc_errors > 0 || !top ? -1 : 0;
    if (top && (mode & SQL_CHECK_VARS)) {
        size_t used = 0;
        bool full = !buffer || capacity == 0;
        auto put = [&](int kind, const char *name) {
            // Nothing more is written once the buffer is full. Empty names and pseudo-variable
            // names are skipped.
            if (full || !name || !name[0] || starts_with_digit(name))
                return;
            size_t len = std::strlen(name);
            if (len > 255)
                return;  // one length byte: such a name cannot be recorded
            // kind, zero, length, name, NUL, and room left for the end byte
            if (used + 3 + len + 1 + 1 > capacity) {
                full = true;
                return;
            }
            buffer[used++] = char(kind);
            buffer[used++] = 0;
            buffer[used++] = char(uint8_t(len));
            std::memcpy(buffer + used, name, len + 1);
            used += len + 1;
        };
        for (QpcSelect *s = main_select(top); s; s = s->next)
            put(1, s->varname);
        std::vector<QpHostvar *> vars;  // newest first in the query
        // Inserting at the front reverses the list, so host variables are listed in the order the
        // query uses them.
        for (QpHostvar *hv = top->hostvars; hv; hv = hv->next)
            if (hv != top->current_date)
                vars.insert(vars.begin(), hv);
        for (QpHostvar *hv : vars)
            put(2, hv->name);
        if (buffer && capacity > 0)
            buffer[used] = 0;  // room for it was kept with every record
        // A truncated list fails the check even if the parse succeeded.
        if (full)
            result = -1;
    }
    if (top)
        sql_close(top);
    qpc_check_mode = old_mode;
    return result;
}
