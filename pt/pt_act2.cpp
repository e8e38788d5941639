// The test run of the test driver: filling tables (-I), creating and dropping
// them (-C, -S) and the randomised tests of -T, each one transaction that
// moves carrier bytes between rows so that every row still sums to 0 and the
// carrier bytes 1 of all tables together still sum to 0; plus the timing
// tables of -m and the rate line of -d.
#include "dd.h"
#include "pt.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/times.h>

TimeDiag time_diag[PT_NR_ACTIONS];

namespace {

const char *const action_names[PT_NR_ACTIONS] = {
    "write", "delete", "wrt/dlt", "update", "read seq", "read ran", "delete seq",
};

// An insert group is committed at the latest when the row counter reaches a
// multiple of this.
constexpr int PT_GROUP_ROWS = 250;

struct tms saved_times;
time_t saved_time;

FILE *out_stream() { return sOutFp ? sOutFp : stdout; }

// The carrier bytes live in slot 1 of a generated table; a table without that
// slot carries into a scratch pair, so that no action writes past its slots.
unsigned char *carrier(TestTable *table)
{
    static unsigned char scratch[2];
    return table->field_count > PT_CARRIER_SLOT ? table->fields[PT_CARRIER_SLOT].value : scratch;
}

void report(const TestTable *table, const char *text)
{
    if (pt_print_condition())
        pt_print(table, text);
}

TestTable *random_table() { return &tbl_info[pt_rand() % unsigned(tbl_in_use)]; }

// Makes the row take the carrier byte 1 that balances `sum` without breaking
// its own row sum: whatever byte 1 gives up, byte 0 takes on.
void close_group(TestTable *table, unsigned char sum)
{
    unsigned char *c = carrier(table);
    auto excess = static_cast<unsigned char>(sum + c[1]);
    if (excess != 0) {
        c[0] = static_cast<unsigned char>(c[0] + excess);
        c[1] = static_cast<unsigned char>(-sum);
    }
}

// Moves `sum` from carrier byte 0 to carrier byte 1 of the row.
void take_over(TestTable *table, unsigned char sum)
{
    if (sum == 0)
        return;
    unsigned char *c = carrier(table);
    c[0] = static_cast<unsigned char>(c[0] - sum);
    c[1] = static_cast<unsigned char>(c[1] + sum);
}

void begin_test(const char *test_header)
{
    if (test_header != nullptr)
        report(nullptr, test_header);
    if (pt_option_time)
        pt_set_time();
    pt_start_transaction();
}

// Commit text null: the test commits without a report.
void end_test(int action, bool failed, const TestTable *table, const char *commit_text)
{
    if (failed) {
        pt_abort_transaction();
        report(table, "Abort Transaction");
        return;
    }
    pt_commit_transaction();
    if (pt_option_time)
        pt_calc_time(action);
    if (commit_text != nullptr)
        report(table, commit_text);
}

// Locks the table's current row, reporting it; 0 when it is locked.
int read_locked(TestTable *table)
{
    int read = pt_read_lock(table);
    report(table, "Read Locked");
    return read;
}

// Locks the table's current row and deletes it, adding its carrier byte 1
// to sum; failed tells whether the delete failed. A row that cannot be
// locked is left alone.
void delete_locked(TestTable *table, unsigned char &sum, bool &failed)
{
    if (read_locked(table) != 0)
        return;
    sum = static_cast<unsigned char>(sum + carrier(table)[1]);
    failed = pt_delete_row(table) != 0;
    report(table, "Delete Row");
}

// The next field index of a row's walk over slots 2 onwards.
int step(int x, int n) { return ((x + 1) % (n - 2)) + 2; }

} // namespace

void insert_rows(int n)
{
    for (int i = 0; i < tbl_in_use; ++i) {
        TestTable *table = &tbl_info[i];
        // The first error that kept a row out of the table: the table then
        // does not hold what -I was asked to put in.
        int lost = 0;
        auto note = [&lost](int result) {
            if (result != 0 && lost == 0)
                lost = pt_real_error(*pt_errno != 0 ? *pt_errno : E_VDB_ILLEGAL_STATE);
        };
        pt_start_transaction();
        fill_row(table, 1);
        int c = n - 1;
        for (;;) {
            unsigned char sum = 0;
            bool group_full = false;
            while (c > 0) {
                fill_row(table, 0);
                int inserted = pt_insert_row(table);
                note(inserted);
                if (inserted == 0)
                    sum = static_cast<unsigned char>(sum + carrier(table)[1]);
                report(table, "Insert Row");
                if (c % PT_GROUP_ROWS == 0) {
                    group_full = true;
                    break;
                }
                --c;
            }
            fill_row(table, 0);
            close_group(table, sum);
            int result = pt_insert_row(table);
            note(result);
            report(table, "Insert Row");
            if (result != 0) {
                pt_abort_transaction();
                report(table, "Abort Transaction");
            } else {
                note(pt_commit_transaction());
                report(table, "Commit Transaction");
            }
            if (!group_full)
                break;
            // The row at c opened the closing row's place c - 1.
            c -= 2;
        }
        if (lost != 0)
            pt_table_failed(table->name, "the insert", lost);
    }
}

void create_table()
{
    for (int i = 0; i < tbl_in_use; ++i) {
        if (pt_create_table(&tbl_info[i]) != 0)
            pt_table_failed(tbl_info[i].name, "the create", *pt_errno);
        report(&tbl_info[i], "Create Table");
    }
}

void drop_table()
{
    for (int i = 0; i < tbl_in_use; ++i) {
        if (pt_drop_table(&tbl_info[i]) != 0)
            pt_table_failed(tbl_info[i].name, "the drop", *pt_errno);
        report(&tbl_info[i], "Drop Table");
    }
}

void action_insert()
{
    begin_test(" insert ");
    unsigned char sum = 0;
    bool failed = false;
    TestTable *table = nullptr;
    for (int i = 0; i < 3 * pt_quotum - 1; ++i) {
        table = random_table();
        fill_row(table, 1);
        failed = pt_insert_row(table) != 0;
        report(table, "Insert Row");
        if (failed)
            break;
        sum = static_cast<unsigned char>(sum + carrier(table)[1]);
    }
    table = random_table();
    fill_row(table, 1);
    close_group(table, sum);
    if (pt_insert_row(table) != 0)
        failed = true;
    report(table, "Insert Row");
    end_test(0, failed, table, "Commit transaction");
}

void action_delete()
{
    begin_test(" delete ");
    unsigned char sum = 0;
    bool failed = false;
    TestTable *table = nullptr;
    for (int i = 0; i < 2 * pt_quotum - 1 && !failed; ++i) {
        table = random_table();
        fill_row(table, 1);
        delete_locked(table, sum, failed);
    }
    // One more row takes on the carrier bytes 1 of the deleted ones.
    table = random_table();
    fill_row(table, 1);
    if (read_locked(table) == 0) {
        take_over(table, sum);
        if (pt_update_row(table) != 0)
            failed = true;
        report(table, "Update Row");
    } else {
        failed = true;
    }
    end_test(1, failed, table, "Commit Transaction");
}

void action_ins_del()
{
    begin_test(" insert+delete ");
    bool failed = false;
    TestTable *table = nullptr;
    for (int i = 0; i < 2 * pt_quotum - 1 && !failed; ++i) {
        table = random_table();
        fill_row(table, 1);
        if (read_locked(table) != 0)
            continue;
        unsigned char e = carrier(table)[1];
        int deleted = pt_delete_row(table);
        report(table, "Delete Row");
        // The new row carries what the deleted one carried.
        table = random_table();
        fill_row(table, 1);
        unsigned char *c = carrier(table);
        c[0] = static_cast<unsigned char>(c[0] + c[1] - e);
        c[1] = e;
        int inserted = pt_insert_row(table);
        report(table, "Insert Row");
        failed = deleted != 0 || inserted != 0;
    }
    end_test(2, failed, table, "Commit transaction");
}

void action_update()
{
    report(nullptr, " update ");
    if (tbl_in_use < 2) {
        std::fprintf(out_stream(), "option update requires at least 2 tables\n");
        std::fflush(out_stream());
        return;
    }
    begin_test(nullptr);
    bool failed = false;
    TestTable *table = nullptr;
    for (int i = 0; i < 2 * pt_quotum && !failed; ++i) {
        unsigned a = pt_rand() % unsigned(tbl_in_use);
        unsigned b = (a + 1 + pt_rand() % unsigned(tbl_in_use - 1)) % unsigned(tbl_in_use);
        TestTable *ta = &tbl_info[a], *tb = &tbl_info[b];
        fill_row(ta, 1);
        int read_a = read_locked(ta);
        fill_row(tb, 1);
        int read_b = read_locked(tb);
        table = tb;
        int fa, fb;
        if (read_a != 0 || read_b != 0 || !_select_xchange(ta, tb, &fa, &fb))
            continue;
        _xchange_field(ta, fa, tb, fb);
        int updated = pt_update_row(ta);
        report(ta, "Update Row");
        if (updated == 0) {
            updated = pt_update_row(tb);
            report(tb, "Update Row");
        }
        failed = updated != 0;
    }
    end_test(3, failed, table, "Commit_transaction");
}

void action_read_seq(TestTable *table)
{
    begin_test(nullptr);
    int limit = 10 * pt_quotum - 1;
    if (pt_rand() & 1) {
        report(nullptr, "seq read (->)");
        int read = pt_read_first(table);
        report(table, "Read First");
        for (int i = 0; read == 0 && i < limit; ++i) {
            read = pt_read_next(table);
            report(table, "Read Next");
        }
    } else {
        report(nullptr, "seq read (<-)");
        int read = pt_read_last(table);
        report(table, "Read Last");
        for (int i = 0; read == 0 && i < limit; ++i) {
            read = pt_read_prev(table);
            report(table, "Read Prev");
        }
    }
    end_test(4, false, table, nullptr);
}

void action_read_ran(TestTable *table)
{
    begin_test(" read ran ");
    for (int remaining = 10 * pt_quotum - 1; remaining > 0; --remaining) {
        fill_row(table, 1);
        pt_read_row(table);
        report(table, "Read Ran");
        if (remaining % 100 == 0)
            table = random_table();
    }
    end_test(5, false, table, nullptr);
}

void action_del_seq(TestTable *table)
{
    begin_test(" seq delete ");
    unsigned char sum = 0;
    bool failed = false;
    int first = pt_read_first(table);
    report(table, "Read first");
    if (first == 0) {
        for (int i = 0; i < 10 * pt_quotum - 1 && !failed; ++i) {
            delete_locked(table, sum, failed);
            first = pt_read_first(table);
            report(table, "Read first");
        }
    }
    fill_row(table, 1);
    if (first == 0) {
        // The new row takes on the carrier bytes 1 of the deleted ones and
        // nothing of the row last read, which stays in the table.
        unsigned char *c = carrier(table);
        c[0] = c[1] = 0;
        take_over(table, sum);
        if (pt_insert_row(table) != 0)
            failed = true;
        report(table, "Insert Row");
    } else {
        failed = true;
    }
    end_test(6, failed, table, "Commit Transaction");
}

namespace {

// A read fills the "_compnr" slot with the company number and a write
// stores the cursor's company there, whatever the slot holds: a value
// exchanged into it would be lost and the row's sum broken. Such a slot
// takes no part in exchanges, as it takes none in the sum.
bool company_slot(const TestField &field)
{
    const char *dot = field.column_name ? std::strchr(field.column_name, '.') : nullptr;
    return std::strcmp(dot ? dot + 1 : field.column_name ? field.column_name : "", "_compnr") == 0;
}

}  // namespace

int _select_xchange(TestTable *a, TestTable *b, int *field_a, int *field_b)
{
    int na = a->field_count, nb = b->field_count;
    if (na <= 2 || nb <= 2)
        return 0;
    int start_a = int(pt_rand() % unsigned(na - 2)) + 2;
    int start_b = int(pt_rand() % unsigned(nb - 2)) + 2;
    int x = start_a;
    do {
        x = step(x, na);
        int y = start_b;
        do {
            y = step(y, nb);
            if (a->fields[x].kind == b->fields[y].kind && !company_slot(a->fields[x]) &&
                !company_slot(b->fields[y])) {
                *field_a = x;
                *field_b = y;
                return 1;
            }
        } while (y != start_b);
    } while (x != start_a);
    return 0;
}

void _xchange_field(TestTable *a, int field_a, TestTable *b, int field_b)
{
    TestField &fa = a->fields[field_a];
    TestField &fb = b->fields[field_b];
    if (fa.kind == PT_STRING) {
        char *sa, *sb;
        std::memcpy(&sa, fa.value, sizeof sa);
        std::memcpy(&sb, fb.value, sizeof sb);
        std::swap_ranges(sa, sa + std::max(0, int(std::min(fa.length, fb.length))), sb);
    } else if (fa.kind > PT_STRING) {
        std::fprintf(stderr, "Type %d not valid in xchange\n", fa.kind);
    } else {
        // Numbers and floats swap whole: their value bytes beyond the kind's
        // width are never bound nor summed.
        std::swap(fa.value, fb.value);
    }
    for (TestTable *t : {a, b}) {
        unsigned char *c = carrier(t);
        c[1] = static_cast<unsigned char>(c[1] - calc_sum(t, 1, 0));
    }
}

void do_action(int tests, int action)
{
    // Without a registered table there is nothing to test on.
    if (tbl_in_use == 0)
        return;
    time_t start = 0;
    if (pt_duration)
        start = std::time(nullptr);
    if (pt_option_time)
        print_curr_date();
    pt_rand();
    pt_unusable_error = 0;
    long performed = 0;
    for (;;) {
        int act = action == -1 ? pt_rand_within_range("05050505304505") : action;
        TestTable *table = random_table();
        if (pt_rand_within_range("9505") == 1) {
            int indexes = table->dd != nullptr && table->dd->index_count > 0
                              ? table->dd->index_count
                              : 1;
            pt_change_order(table, int(pt_rand() % unsigned(indexes)) + 1);
        }
        ++performed;
        switch (act) {
        case 0: action_insert(); break;
        case 1: action_delete(); break;
        case 2: action_ins_del(); break;
        case 3: action_update(); break;
        case 4: action_read_seq(table); break;
        case 5: action_read_ran(table); break;
        case 6: action_del_seq(table); break;
        default:
            // A usage error: the run could not be made.
            std::fprintf(stderr, "PT_NR_ACTION is wrong (%d)!?\n", act);
            std::exit(1);
        }
        if (pt_duration ? std::time(nullptr) - start >= pt_duration : performed >= tests)
            break;
    }
    if (pt_unusable_error != 0) {
        pt_table_failed(pt_unusable_table, "the test run", pt_unusable_error);
        pt_unusable_error = 0;
    }
    if (pt_option_time) {
        print_curr_date();
        print_times();
    }
    if (pt_duration) {
        std::fprintf(out_stream(), "  %8ld  %8ld  %f\n", long(pt_duration), performed,
                     double(performed) / pt_duration);
        std::fflush(out_stream());
    }
}

void pt_set_time()
{
    times(&saved_times);
    saved_time = std::time(nullptr);
}

void pt_calc_time(int action)
{
    if (action < 0 || action >= PT_NR_ACTIONS)
        return;
    struct tms now;
    times(&now);
    TimeDiag &d = time_diag[action];
    d.stime += int(now.tms_stime - saved_times.tms_stime);
    d.utime += int(now.tms_utime - saved_times.tms_utime);
    d.rtime += int(std::time(nullptr) - saved_time);
    ++d.count;
}

void print_curr_date()
{
    time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::fprintf(out_stream(), "%.2d:%.2d:%.2d  %.2d/%.2d/%d\n", utc.tm_hour, utc.tm_min,
                 utc.tm_sec, utc.tm_mday, utc.tm_mon + 1, utc.tm_year + 1900);
    std::fflush(out_stream());
}

void print_times()
{
    FILE *out = out_stream();
    std::fprintf(out, "action     nr   stime  utime  rtime  stime/nr  utime/nr  rtime/nr\n");
    std::fprintf(out, "%s\n", std::string(65, '-').c_str());
    for (int i = 0; i < PT_NR_ACTIONS; ++i) {
        const TimeDiag &d = time_diag[i];
        // Averages in single precision, as the table has always shown them.
        float count = float(d.count);
        auto per = [&](int sum) { return d.count == 0 ? 0.0f : float(sum) / count; };
        std::fprintf(out, "%-8s %4d   %4d   %4d   %4d   %.6f  %.6f  %.6f\n", action_names[i],
                     d.count, d.stime, d.utime, d.rtime, double(per(d.stime)),
                     double(per(d.utime)), double(per(d.rtime)));
    }
    std::fflush(out);
}
