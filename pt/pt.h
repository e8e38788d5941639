// The test driver's shared state: run parameters set by the command line, the
// test-table list and the report-line helpers every action uses.
#pragma once

#include <cstdint>
#include <cstdio>

struct DdTable;
struct DbcCursor;

// One typed slot of a test row, bound to the table's cursor.
struct TestField {
    unsigned char value[8];   // native value, or the address of a string buffer
    unsigned char kind;       // 0 byte, 1 short, 2 long, 3 float, 4 double, 5 string
    int16_t length;           // domain length times depth
    const char *column_name;  // "table.column", owned by the dictionary
};

// One test table named on the command line.
struct TestTable {
    char *name;
    TestField *fields;
    const DdTable *dd;
    DbcCursor *cursor;
    int field_count;
};

inline constexpr int PT_MAX_TABLES = 256;

extern TestTable tbl_info[PT_MAX_TABLES];
extern int tbl_in_use;

// Run parameters.
extern int pt_customer_number;
extern int pt_duration;
extern const char *pt_infile;
extern const char *pt_outfile;
extern int pt_quotum;
extern int pt_option_print_all;
extern int pt_option_print_err;
extern int pt_option_time;
extern int pt_tests_per_run;
extern int pt_runs;
extern int pt_action;
extern FILE *sOutFp;
extern int *pt_errno;

// One report line on sOutFp; -1 when it reported an error.
int pt_print(const TestTable *table, const char *message);

// Set when a main option could not do its work (a table that could not be
// registered, opened or read, a create or drop that failed, an insert group
// that was aborted, a report that could not be written); main then ends
// with status 1. The expected outcomes of random test runs (no record, end
// of file, duplicate) do not set it.
extern int pt_failed;
// Sets pt_failed and names the table and the error on standard error:
// "<program>: <what> of table <table> failed: <error name>".
void pt_table_failed(const char *table, const char *what, int error);
// The error behind a failed call: for E_VDB_BUFFERED the error the driver
// gave for the refused row, else the number itself.
int pt_real_error(int error);

// The error name of a number for reports, or the number in decimal.
const char *get_vdb_err(int number);

// Error callback for the character-set layer: severity 1 ends the process.
void myhandler(int severity, const char *message);

void print_use(const char *program);

// A report is wanted for every step with -p, and with -e for a step that
// left an error number behind.
inline bool pt_print_condition()
{
    return pt_option_print_all || (pt_option_print_err && *pt_errno != 0);
}

// ---- Test tables, rows and checksums (pt_func) ------------------------------

// Field kinds of a slot.
inline constexpr unsigned char PT_BYTE = 0;
inline constexpr unsigned char PT_SHORT = 1;
inline constexpr unsigned char PT_LONG = 2;
inline constexpr unsigned char PT_FLOAT = 3;
inline constexpr unsigned char PT_DOUBLE = 4;
inline constexpr unsigned char PT_STRING = 5;

// Slots of a generated table whose place the checksum rules rely on.
inline constexpr int PT_CARRIER_SLOT = 1;     // "Refcntu": bytes 0 and 1 move between rows
inline constexpr int PT_CORRECTION_SLOT = 3;  // "fld000": balances slots 3 onwards
inline constexpr int PT_FIRST_DATA_SLOT = 4;

// Registers each table of the null-ended list in order (mode 0 reports
// "Init Table", 1 "Open Table").
void init_table(char *const *list, int mode);
// Registers one table in the next free entry; a table without a dictionary
// definition, or one beyond the 256th, is skipped.
void _init_table(const char *name, int mode);
// Closes all cursors, last first, and frees the entries; tbl_in_use is 0 after.
void terminate_table();

// Fills slots 3 onwards: random 1 draws new values, 0 advances the previous
// ones; slot 3 is written last so that slots 3 onwards sum to 0.
void fill_row(TestTable *table, int random);

// The low 16 bits of the next generator value.
unsigned pt_rand();
// Weighted choice over a text of two-digit weights; the index drawn.
int pt_rand_within_range(const char *weights);

// 8-bit sum of the current row (carrier byte 0, with the flag carrier byte 1,
// and the value bytes of slots 2 onwards except "_compnr"); rounds float and
// double slots in place; with report set a non-zero row sum is reported on
// standard error.
signed char calc_sum(TestTable *table, int with_carrier_high, int report);
// Sum over all rows of the table into *out: 1, or 0 with *out untouched when
// the table has no first row.
int checksum(TestTable *table, int *out, int with_carrier_high);
// -Y (per_row 0) and -Z (per_row 1): one checksum line per table, then the total.
void control_checksum(int per_row);
// -P (0) and -Q (1): every row of every table.
void readall(int with_names);
// The current row on the output stream, with or without column names.
void print_record(const TestTable *table, int with_names);

// ---- Test data dictionary generation (dptcd) ---------------------------------

inline constexpr int PT_GEN_MAX_COLUMNS = 18;   // data columns of a generated table
inline constexpr int PT_GEN_MAX_INDEXES = 7;
inline constexpr int PT_GEN_MAX_KEY_COLUMNS = 8;
inline constexpr int PT_GEN_MAX_KEY_LENGTH = 247;
inline constexpr size_t PT_GEN_NAME_LENGTH = 8;  // package, module, number

// One generated data column: its domain number and length.
struct GenColumn {
    int domain;
    int length;
};

// One generated index: its column positions in the column list, in key order.
struct GenIndex {
    int count;
    int columns[PT_GEN_MAX_KEY_COLUMNS];
};

// -D: for each name of the null-ended list, the package's domain list when
// it has none yet, then the table's DD. A file that cannot be created ends
// the process with status 1.
void generate_table(char *const *list);
// 1 when the name can safely become part of an object name.
int pt_gen_name_ok(const char *name);
// The package's domain list, its domains named after prefix. 0 or -1.
int write_domain_list(const char *prefix);
// Fills columns (room for PT_GEN_MAX_COLUMNS); the total number of columns
// including the two reference counters.
int generate_cols(const char *prefix, GenColumn *columns);
// Fills indexes (room for PT_GEN_MAX_INDEXES) over data_columns columns; the
// number of indexes.
int generate_indexes(const char *prefix, const GenColumn *columns, int data_columns,
                     GenIndex *indexes);
// Writes a generated DD to "F_BRDD:d<prefix><number>". 0 or -1.
int make_dd(const char *prefix, const char *number, const GenColumn *columns, int total_columns,
            const GenIndex *indexes, int index_count);
// Writes the fixed layout of 95 columns and 8 indexes. 0 or -1.
int make_dd_000(const char *name);

// Releases every entry like terminate_table, but without closing cursors:
// after -C and -S the logoff has freed them, or the drop has closed them.
void forget_tables();

// ---- Database access layer (pt_comm) ------------------------------------------------

// Session id of the porting test, from vdb_start_session.
extern int session_id;

// The first error of a row action or commit that says a table or its
// driver cannot be worked with at all (configuration, connection,
// dictionary), and the table; a test run that meets one could not do its
// work. Cleared by whoever looks at it.
extern int pt_unusable_error;
extern const char *pt_unusable_table;

// At most this many columns of a table are bound to its cursor.
inline constexpr int PT_MAX_BINDS = 128;

// Logon and session start; always 0 (a failed logon is reported on stderr).
int pt_open_db();
// Session stop and logoff.
int pt_close_db();
// Binds every slot and opens the table's cursor; -1 leaves the entry without one.
int pt_open_table(TestTable *table);
int pt_close_table(TestTable *table);
int pt_create_table(TestTable *table);
// Drops the table and closes its cursor, which the entry then forgets.
int pt_drop_table(TestTable *table);
// Reading order by key number; reports "Change Order"; always 0.
int pt_change_order(TestTable *table, int key);
int pt_read_first(TestTable *table);
int pt_read_last(TestTable *table);
int pt_read_next(TestTable *table);
int pt_read_prev(TestTable *table);
// First row with a key not below the bound one; the result is ignored (0).
int pt_read_row(TestTable *table);
int pt_read_lock(TestTable *table);
int pt_insert_row(TestTable *table);
int pt_delete_row(TestTable *table);
int pt_update_row(TestTable *table);
// A read of the first row of the first registered table begins the session's
// transaction; -1 (E_VDB_BAD_CURSOR) when no table is registered.
int pt_start_transaction();
int pt_commit_transaction();
int pt_abort_transaction();

// ---- Test run (pt_act2) --------------------------------------------------------------

inline constexpr int PT_NR_ACTIONS = 7;

// Accumulated times of one action number over the whole process.
struct TimeDiag {
    int stime;  // clock ticks
    int utime;  // clock ticks
    int rtime;  // seconds
    int count;
};
extern TimeDiag time_diag[PT_NR_ACTIONS];

// -I: n rows per registered table, committed in groups.
void insert_rows(int n);
// -C and -S: every registered table, with the report "Create Table" / "Drop Table".
void create_table();
void drop_table();
// One -T run of `tests` tests (at least one), or of pt_duration seconds.
void do_action(int tests, int action);
void action_insert();
void action_delete();
void action_ins_del();
void action_update();
void action_read_seq(TestTable *table);
void action_read_ran(TestTable *table);
void action_del_seq(TestTable *table);

// Picks a pair of fields of equal kind, one in each row, to exchange:
// 1 with their indexes, 0 when the rows have none.
int _select_xchange(TestTable *a, TestTable *b, int *field_a, int *field_b);
// Swaps the two values, then rebalances each row through its carrier byte 1.
void _xchange_field(TestTable *a, int field_a, TestTable *b, int field_b);

void pt_set_time();
void pt_calc_time(int action);
void print_curr_date();
void print_times();
