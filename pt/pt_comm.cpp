// Report lines of the test driver, the naming of error numbers in them, and
// the thin layer through which the test driver reaches the database: each
// operation is one client call with a fixed action code on a test table's
// cursor, so that this file shows exactly what the porting test exercises.
#include "al_log.h"
#include "dbc.h"
#include "dbc_commu.h"
#include "dd.h"
#include "pt.h"
#include "vdb_errno.h"

#include <cstdlib>
#include <cstring>

TestTable tbl_info[PT_MAX_TABLES];
int tbl_in_use = 0;

int pt_customer_number = 0;
int pt_duration = 0;
const char *pt_infile = nullptr;
const char *pt_outfile = nullptr;
int pt_quotum = 1;
int pt_option_print_all = 0;
int pt_option_print_err = 0;
int pt_option_time = 0;
int pt_tests_per_run = 1;
int pt_runs = 1;
int pt_action = -1;
FILE *sOutFp = nullptr;
int *pt_errno = &vdb_errno;

namespace {

// Reports name only the errors a porting test expects to meet; everything
// else appears as its number so that unexpected codes stand out.
bool named_in_reports(int n)
{
    return (n >= 100 && n <= 103) || (n >= 106 && n <= 108) || (n >= 110 && n <= 113) ||
           (n >= 201 && n <= 208) || (n >= 501 && n <= 510) || n == 512 || n == 513;
}

} // namespace

const char *get_vdb_err(int number)
{
    static char buf[16];
    if (named_in_reports(number))
        return vdberrorname(number);
    std::snprintf(buf, sizeof buf, "%d", number);
    return buf;
}

int pt_print(const TestTable *table, const char *message)
{
    FILE *out = sOutFp ? sOutFp : stdout;
    int result = 0;
    if (table && pt_option_print_err && *pt_errno != 0) {
        std::fprintf(out, "%s:%s e %s\n", table->name, message, get_vdb_err(*pt_errno));
        *pt_errno = 0;
        result = -1;
    } else if (!table && pt_option_print_err) {
        std::fprintf(out, "Action: %s\n", message);
    } else if (pt_option_print_all) {
        std::fprintf(out, "%s:%s\n", table ? table->name : "", message);
        *pt_errno = 0;
    } else {
        return 0;
    }
    std::fflush(out);
    return result;
}

int pt_failed = 0;

void pt_table_failed(const char *table, const char *what, int error)
{
    pt_failed = 1;
    std::fprintf(stderr, "%s: %s of table %s failed: %s\n", log_get_progname(), what, table ? table : "",
                 get_vdb_err(error));
}

int pt_real_error(int error)
{
    if (error != E_VDB_BUFFERED || tbl_in_use == 0 || tbl_info[0].cursor == nullptr)
        return error;
    int detail = vdb_get_detail_error_by_trans(nullptr, nullptr, nullptr, tbl_info[0].cursor->transaction);
    return detail > 0 ? detail : error;
}

void myhandler(int severity, const char *message)
{
    std::fputs(message, stdout);
    if (severity == 1)
        std::exit(1);
}

// ---- Database access layer ----------------------------------------------------------

int session_id = 0;
int pt_unusable_error = 0;
const char *pt_unusable_table = "";

namespace {

// Commits and aborts address the first session of the process.
constexpr int PT_TRANSACTION_SESSION = 1;
// Company number -1 asks for the cursor's default, set by vdb_open.
constexpr int PT_DEFAULT_COMPNR = -1;

// A table whose open failed has no cursor; the client would refuse it the
// same way, but the test driver never hands it a null cursor to find out.
bool has_cursor(const TestTable *table)
{
    if (table != nullptr && table->cursor != nullptr)
        return true;
    vdb_errno = E_VDB_BAD_CURSOR;
    return false;
}

// Errors that say the table or its driver cannot be worked with at all
// (configuration, connection, dictionary, client state), unlike the
// outcomes a random test meets by itself; E_VDB_BUFFERED carries a
// refused row (a duplicate key) and belongs to the latter.
bool unusable(int error)
{
    return error >= 400 && error < 600 && error != E_VDB_BUFFERED && error != E_VDB_ON;
}

int note_unusable(const TestTable *table, int result)
{
    if (result != 0 && pt_unusable_error == 0 && unusable(*pt_errno)) {
        pt_unusable_error = *pt_errno;
        pt_unusable_table = table != nullptr ? table->name : "";
    }
    return result;
}

int row_action(TestTable *table, int action)
{
    if (!has_cursor(table))
        return note_unusable(table, -1);
    return note_unusable(table, vdb_exec_row(table->cursor, action, 0, PT_DEFAULT_COMPNR));
}

int table_action(TestTable *table, int action, int argument)
{
    if (!has_cursor(table))
        return -1;
    return vdb_exec_table(table->cursor, action, &argument, PT_DEFAULT_COMPNR);
}

// The dictionary column a slot was made from: the slot keeps the column's
// own name text.
const DdColumn *slot_column(const TestTable *table, const TestField &field)
{
    for (int c = 0; c < table->dd->column_count; ++c)
        if (table->dd->columns[c].name == field.column_name)
            return &table->dd->columns[c];
    const char *dot = field.column_name ? std::strchr(field.column_name, '.') : nullptr;
    return dot ? ddcolumn_by_ddtable(table->dd, dot + 1) : nullptr;
}

} // namespace

int pt_open_db()
{
    if (vdb_logon("pt-test") != 0)
        std::fprintf(stderr, "Error for vdb_logon %s\n", get_vdb_err(*pt_errno));
    session_id = vdb_start_session("dpt");
    return 0;
}

int pt_close_db()
{
    vdb_stop_session(session_id);
    vdb_logoff();
    return 0;
}

int pt_open_table(TestTable *table)
{
    table->cursor = nullptr;
    // The binds live on this frame only while vdb_open maps them; a table
    // with more columns than the array holds is refused, never overrun.
    if (table->field_count > PT_MAX_BINDS) {
        *pt_errno = E_VDB_BAD_FLD;
        std::fprintf(stderr, "\nError %s in vdb_open for file %s%3d\n", get_vdb_err(*pt_errno),
                     table->name, pt_customer_number);
        return -1;
    }
    DbcBind binds[PT_MAX_BINDS] = {};
    int count = 0;
    for (int i = 0; i < table->field_count; ++i) {
        TestField &field = table->fields[i];
        const DdColumn *column = slot_column(table, field);
        DbcBind &bind = binds[count++];
        // A string slot's value is the address of its own buffer of
        // length + 1 bytes, made when the table was registered.
        if (field.kind == PT_STRING)
            std::memcpy(&bind.variable, field.value, sizeof bind.variable);
        else
            bind.variable = field.value;
        int depth = column && column->depth > 0 ? column->depth : 1;
        bind.length = static_cast<uint16_t>((column ? column->length : field.length) / depth);
        bind.depth = static_cast<uint16_t>(depth);
        // The name fills the field; only a shorter one is zero-ended.
        if (field.column_name != nullptr)
            std::memcpy(bind.column, field.column_name,
                        strnlen(field.column_name, sizeof bind.column));
        if (column != nullptr) {
            bind.type = column->type;
            if (column->domain != nullptr) {
                bind.diga = column->domain->diga;
                bind.rn_value = column->domain->rn_value;
            }
        }
    }
    table->field_count = count;
    if (vdb_open(&table->cursor, table->name, pt_customer_number, binds, count, session_id) != 0) {
        table->cursor = nullptr;
        std::fprintf(stderr, "\nError %s in vdb_open for file %s%3d\n", get_vdb_err(*pt_errno),
                     table->name, pt_customer_number);
        return -1;
    }
    return 0;
}

int pt_close_table(TestTable *table)
{
    if (table->cursor == nullptr)
        return 0;
    int result = vdb_close(table->cursor);
    table->cursor = nullptr;
    return result;
}

int pt_create_table(TestTable *table)
{
    int result = table_action(table, TA_CREATE_TABLE, 0);
    if (result != 0)
        std::fprintf(stderr, "Create table error %s\n", get_vdb_err(*pt_errno));
    return result;
}

int pt_drop_table(TestTable *table)
{
    int result = table_action(table, TA_DROP_TABLE, 0);
    if (result != 0)
        std::fprintf(stderr, "Drop table error %s\n", get_vdb_err(*pt_errno));
    pt_close_table(table);
    return result;
}

int pt_change_order(TestTable *table, int key)
{
    table_action(table, TA_CHANGE_ORDER, key);
    if (pt_print_condition())
        pt_print(table, "Change Order");
    return 0;
}

int pt_read_first(TestTable *table) { return row_action(table, DB_FIRST); }
int pt_read_last(TestTable *table) { return row_action(table, DB_LAST); }
int pt_read_next(TestTable *table) { return row_action(table, DB_NEXT); }
int pt_read_prev(TestTable *table) { return row_action(table, DB_PREV); }

int pt_read_row(TestTable *table)
{
    row_action(table, DB_GE);
    return 0;
}

int pt_read_lock(TestTable *table) { return row_action(table, DB_GE_LOCKED); }
int pt_insert_row(TestTable *table) { return row_action(table, DB_INSERT); }
int pt_delete_row(TestTable *table) { return row_action(table, DB_DELETE); }
int pt_update_row(TestTable *table) { return row_action(table, DB_UPDATE); }

int pt_start_transaction()
{
    return row_action(tbl_in_use > 0 ? &tbl_info[0] : nullptr, DB_FIRST);
}

int pt_commit_transaction()
{
    return note_unusable(tbl_in_use > 0 ? &tbl_info[0] : nullptr, vdb_exec_db(DB_COMMIT_TRANS, PT_TRANSACTION_SESSION));
}

int pt_abort_transaction() { return vdb_exec_db(DB_ABORT_TRANS, PT_TRANSACTION_SESSION); }
