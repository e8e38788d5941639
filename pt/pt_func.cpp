// Test tables of the test driver: registering the tables named on the command
// line with one typed slot per usable column, filling rows with generated
// values that keep every row's byte sum at 0, the weighted random choice,
// the row and table checksums (-Y, -Z) and the row dump (-P, -Q).
#include "al_alloc.h"
#include "al_float.h"
#include "al_rand.h"
#include "dd.h"
#include "pt.h"
#include "vdb_errno.h"

#include <cstdio>
#include <cstring>

namespace {

FILE *out_stream() { return sOutFp ? sOutFp : stdout; }

char *string_buffer(const TestField &field)
{
    char *buffer;
    std::memcpy(&buffer, field.value, sizeof buffer);
    return buffer;
}

// The bytes a slot's value occupies, and how many of them the row sum takes:
// the column's length, within the 8 value bytes for all but strings.
unsigned char *value_bytes(TestField &field)
{
    return field.kind == PT_STRING ? reinterpret_cast<unsigned char *>(string_buffer(field))
                                   : field.value;
}

int summed_length(const TestField &field)
{
    int length = field.length < 0 ? 0 : field.length;
    if (field.kind != PT_STRING && length > 8)
        length = 8;
    return length;
}

unsigned char byte_sum(const unsigned char *bytes, int count)
{
    unsigned char sum = 0;
    for (int i = 0; i < count; ++i)
        sum = static_cast<unsigned char>(sum + bytes[i]);
    return sum;
}

// Counts a big-endian number of `count` bytes up by one, whatever the host's
// byte order: the last byte first, carrying towards byte 0.
void count_up(unsigned char *bytes, int count)
{
    for (int i = count - 1; i >= 0; --i)
        if (++bytes[i] != 0)
            break;
}

// Odometer step of a string: each character moves on by 3 within the
// letters, a wrap carrying the step into the next character. 91 ("[") is
// still a valid result; only what lies beyond it wraps.
void step_string(unsigned char *text, int length)
{
    for (int i = 0; i < length; ++i) {
        int next = text[i] + 3;
        if (next <= 91) {
            text[i] = static_cast<unsigned char>(next);
            return;
        }
        text[i] = static_cast<unsigned char>(next - 26);
    }
}

// One slot of fill_row; the value bytes it adds to the row sum.
unsigned char fill_slot(TestField &field, int random)
{
    switch (field.kind) {
    case PT_BYTE:
        field.value[0] = static_cast<unsigned char>(pt_rand() & 127);
        return field.value[0];
    case PT_SHORT:
        if (random) {
            unsigned a = pt_rand(), b = pt_rand();
            auto v = static_cast<int16_t>(static_cast<uint16_t>(a - b));
            std::memcpy(field.value, &v, sizeof v);
        } else {
            count_up(field.value, 2);
        }
        return byte_sum(field.value, 2);
    case PT_LONG:
        if (random) {
            int64_t a = pt_rand(), b = pt_rand(), c = pt_rand();
            auto v = static_cast<int32_t>(static_cast<uint32_t>(a * (b - c)));
            std::memcpy(field.value, &v, sizeof v);
        } else {
            count_up(field.value, 4);
        }
        return byte_sum(field.value, 4);
    case PT_FLOAT: {
        unsigned r1 = pt_rand() % 10000, r2 = pt_rand() % 100;
        auto v = static_cast<float>(b_round(r1 + r2 / 100.0, 2, ROUND_HALF_UP));
        std::memcpy(field.value, &v, sizeof v);
        return byte_sum(field.value, 4);
    }
    case PT_DOUBLE: {
        unsigned r1 = pt_rand(), r2 = pt_rand() % 10000;
        double v = b_round(r1 + r2 / 10000.0, 4, ROUND_HALF_UP);
        std::memcpy(field.value, &v, sizeof v);
        return byte_sum(field.value, 8);
    }
    case PT_STRING: {
        auto *text = reinterpret_cast<unsigned char *>(string_buffer(field));
        int length = summed_length(field);
        if (random) {
            for (int i = 0; i < length; ++i)
                text[i] = static_cast<unsigned char>('A' + pt_rand() % 26);
            text[length] = 0;
        } else {
            step_string(text, length);
        }
        return byte_sum(text, length);
    }
    default:
        std::fprintf(stderr, "Unused type %d\n", field.kind);
        return 0;
    }
}

// The column's own name, after "table.".
const char *own_name(const char *column_name)
{
    const char *dot = column_name ? std::strchr(column_name, '.') : nullptr;
    return dot ? dot + 1 : column_name ? column_name : "";
}

// Slot kind of a dictionary column type code; -1 for a column without slot
// (compound columns, and codes this driver never generates).
int kind_of_type(int type_code)
{
    switch (type_code) {
    case 1: case 11: return PT_BYTE;
    case 2: return PT_SHORT;
    case 3: case 7: case 8: case 9: case 10: case 12: return PT_LONG;
    case 4: return PT_FLOAT;
    case 5: return PT_DOUBLE;
    case 6: return PT_STRING;
    default: return -1;
    }
}

// Slot arrays and string buffers are freed by terminate_table, after the
// cursor they were bound to is closed.
constexpr int FREEABLE_ZERO = MAL_FREEABLE | MAL_ZERO | MAL_GROUP2;

void release_entry(TestTable &table)
{
    for (int i = 0; i < table.field_count; ++i)
        if (table.fields[i].kind == PT_STRING)
            mal_free(string_buffer(table.fields[i]));
    mal_free(table.fields);
    mal_free(table.name);
    table = TestTable{};
}

void report_table(const char *name, const char *message)
{
    if (!pt_print_condition())
        return;
    TestTable shown{};
    shown.name = const_cast<char *>(name);
    pt_print(&shown, message);
}

} // namespace

void _init_table(const char *name, int mode)
{
    if (tbl_in_use >= PT_MAX_TABLES) {
        std::fprintf(stderr, "%s: not registered, at most %d tables\n", name, PT_MAX_TABLES);
        pt_failed = 1;
        return;
    }
    TestTable &table = tbl_info[tbl_in_use];
    const DdTable *dd = ddtable(name);
    if (dd == nullptr) {
        int error = *pt_errno != 0 ? *pt_errno : E_VDB_NO_DD;
        report_table(name, "Can't read DD");
        pt_table_failed(name, "reading the dictionary", error);
        return;
    }
    table.dd = dd;
    table.name = mal_strsave(name, FREEABLE_ZERO);
    long slots = dd->column_count > 0 ? dd->column_count : 1;
    table.fields =
        static_cast<TestField *>(mal_allocater(long(sizeof(TestField)) * slots, FREEABLE_ZERO));
    table.field_count = 0;
    bool complete = table.name != nullptr && table.fields != nullptr;
    for (int c = 0; complete && c < dd->column_count; ++c) {
        const DdColumn &column = dd->columns[c];
        int kind = kind_of_type(column.type);
        if (kind < 0 || std::strcmp(own_name(column.name), "_dlock") == 0)
            continue;
        char *buffer = nullptr;
        if (kind == PT_STRING) {
            buffer = static_cast<char *>(mal_allocater(long(column.length) + 1, FREEABLE_ZERO));
            if (buffer == nullptr) {
                complete = false;
                break;
            }
        }
        TestField &field = table.fields[table.field_count++];
        field.kind = static_cast<unsigned char>(kind);
        field.length = static_cast<int16_t>(column.length);
        field.column_name = column.name;
        if (buffer != nullptr)
            std::memcpy(field.value, &buffer, sizeof buffer);
    }
    if (!complete) {
        std::fprintf(stderr, "%s: no memory for its row\n", name);
        pt_failed = 1;
        release_entry(table);
        return;
    }
    ++tbl_in_use;
    // A failed open leaves the entry registered without a cursor: its
    // actions then fail one by one and the report lines show it.
    if (pt_open_table(&table) != 0)
        pt_failed = 1;
    if (pt_print_condition())
        pt_print(&table, mode == 1 ? "Open Table" : "Init Table");
}

void init_table(char *const *list, int mode)
{
    for (; *list != nullptr; ++list)
        _init_table(*list, mode);
}

void terminate_table()
{
    while (tbl_in_use > 0) {
        TestTable &table = tbl_info[--tbl_in_use];
        pt_close_table(&table);
        release_entry(table);
    }
}

void forget_tables()
{
    // The cursors are gone already (freed with the logoff, or closed by the
    // drop): closing them here would touch freed memory.
    while (tbl_in_use > 0) {
        TestTable &table = tbl_info[--tbl_in_use];
        table.cursor = nullptr;
        release_entry(table);
    }
}

unsigned pt_rand() { return rnd_i() & 0xffffu; }

int pt_rand_within_range(const char *weights)
{
    int sum = 0;
    size_t pairs = std::strlen(weights) / 2;
    for (size_t i = 0; i < pairs; ++i)
        sum += (weights[2 * i] - '0') * 10 + (weights[2 * i + 1] - '0');
    // A text of zero weights leaves nothing to choose from.
    if (sum <= 0)
        return 0;
    int r = int(pt_rand() % unsigned(sum));
    for (size_t i = 0; i < pairs; ++i) {
        int weight = (weights[2 * i] - '0') * 10 + (weights[2 * i + 1] - '0');
        if (r < weight)
            return int(i);
        r -= weight;
    }
    return int(pairs) - 1;
}

void fill_row(TestTable *table, int random)
{
    // A hand-written DD may have fewer slots than a generated one: only the
    // slots that exist are filled, and the correction only when slot 3 does.
    unsigned char acc = 0;
    for (int i = PT_FIRST_DATA_SLOT; i < table->field_count; ++i)
        acc = static_cast<unsigned char>(acc + fill_slot(table->fields[i], random));
    if (table->field_count <= PT_CORRECTION_SLOT)
        return;
    TestField &correction = table->fields[PT_CORRECTION_SLOT];
    auto low = static_cast<unsigned char>(pt_rand() & 0xff);
    auto high = static_cast<unsigned char>(-(acc + low));
    // A string in the correction slot takes the two bytes in its buffer,
    // never in the pointer that leads to it.
    unsigned char *bytes = value_bytes(correction);
    if (correction.kind != PT_STRING || correction.length >= 1)
        bytes[0] = low;
    if (correction.kind != PT_STRING || correction.length >= 2)
        bytes[1] = high;
    // The carrier keeps byte 1, which the actions account for, and byte 0
    // balances it: a slot array read before still holds that row's carrier,
    // whose two bytes need not sum to 0 on their own, and a new row built
    // on them would be born with a broken sum.
    if (table->field_count > PT_CARRIER_SLOT) {
        unsigned char *c = table->fields[PT_CARRIER_SLOT].value;
        c[0] = static_cast<unsigned char>(-c[1]);
    }
}

signed char calc_sum(TestTable *table, int with_carrier_high, int report)
{
    unsigned char acc = 0, carrier_high = 0;
    if (table->field_count > PT_CARRIER_SLOT) {
        const TestField &carrier = table->fields[PT_CARRIER_SLOT];
        acc = carrier.value[0];
        carrier_high = carrier.value[1];
        if (with_carrier_high)
            acc = static_cast<unsigned char>(acc + carrier_high);
    }
    for (int i = 2; i < table->field_count; ++i) {
        TestField &field = table->fields[i];
        // Every read fills "_compnr" with the company number, which no row
        // can balance: it is no part of the row.
        if (std::strcmp(own_name(field.column_name), "_compnr") == 0)
            continue;
        if (field.kind > PT_STRING) {
            std::fprintf(stderr, "Unused type %d\n", field.kind);
            continue;
        }
        // A value read back may differ from the one written in the last
        // binary digits; the sum is taken over what the row means.
        if (field.kind == PT_FLOAT) {
            float v;
            std::memcpy(&v, field.value, sizeof v);
            v = static_cast<float>(b_round(v, 2, ROUND_HALF_UP));
            std::memcpy(field.value, &v, sizeof v);
        } else if (field.kind == PT_DOUBLE) {
            double v;
            std::memcpy(&v, field.value, sizeof v);
            v = b_round(v, 4, ROUND_HALF_UP);
            std::memcpy(field.value, &v, sizeof v);
        }
        acc = static_cast<unsigned char>(acc + byte_sum(value_bytes(field), summed_length(field)));
    }
    if (report) {
        if (with_carrier_high && acc != 0)
            std::fprintf(stderr, "1. Checksum of row != 0 (%d)\n", acc);
        else if (!with_carrier_high && static_cast<unsigned char>(acc + carrier_high) != 0)
            std::fprintf(stderr, "2. Checksum of row != 0 (%d)\n", acc);
    }
    return static_cast<signed char>(acc);
}

int checksum(TestTable *table, int *out, int with_carrier_high)
{
    if (pt_read_first(table) != 0)
        return 0;
    unsigned char sum = 0;
    do
        sum = static_cast<unsigned char>(sum + calc_sum(table, with_carrier_high, 1));
    while (pt_read_next(table) == 0);
    *out = sum;
    return 1;
}

namespace {

// A walk through a table ends at its end of file; any other error means
// that the table could not be read through, and what was found of it
// proves nothing.
bool read_through(int error) { return error == 0 || error == E_VDB_ENDFILE; }

// Commits the read of a table; a walk that did not read through (its error
// still in the error number), or a commit that failed, is named as the
// failure of `what`.
void end_read(const TestTable &table, const char *what)
{
    int error = *pt_errno;
    if (pt_commit_transaction() != 0 && read_through(error))
        error = *pt_errno;
    if (!read_through(error))
        pt_table_failed(table.name, what, error);
}

} // namespace

void control_checksum(int per_row)
{
    FILE *out = out_stream();
    int total = 0;
    for (int i = 0; i < tbl_in_use; ++i) {
        TestTable &table = tbl_info[i];
        pt_start_transaction();
        *pt_errno = 0;
        int value = 0;
        checksum(&table, &value, per_row);
        end_read(table, "the checksum");
        std::fprintf(out, "Checksum for %s: %3d\n", table.name, value & 0xff);
        total += value;
    }
    std::fprintf(out, "Total Checksum:      %3d\n", total & 0xff);
    std::fflush(out);
}

void readall(int with_names)
{
    for (int i = 0; i < tbl_in_use; ++i) {
        TestTable &table = tbl_info[i];
        pt_start_transaction();
        // A table without a first row ends the whole dump, uncommitted.
        if (pt_read_first(&table) != 0) {
            if (!read_through(*pt_errno))
                pt_table_failed(table.name, "the dump", *pt_errno);
            return;
        }
        do
            print_record(&table, with_names);
        while (pt_read_next(&table) == 0);
        end_read(table, "the dump");
    }
}

void print_record(const TestTable *table, int with_names)
{
    FILE *out = out_stream();
    for (int i = 0; i < table->field_count; ++i) {
        const TestField &field = table->fields[i];
        const char *name = field.column_name ? field.column_name : "";
        switch (field.kind) {
        case PT_BYTE:
            std::fprintf(out, with_names ? "\t%-20s: \\%o\n" : "%.0s\\%o ", name,
                         unsigned(field.value[0]));
            break;
        case PT_SHORT: {
            int16_t v;
            std::memcpy(&v, field.value, sizeof v);
            std::fprintf(out, with_names ? "\t%-20s: <%d>\n" : "%.0s%d ", name, int(v));
            break;
        }
        case PT_LONG: {
            int32_t v;
            std::memcpy(&v, field.value, sizeof v);
            std::fprintf(out, with_names ? "\t%-20s: <%ld>\n" : "%.0s%ld ", name, long(v));
            break;
        }
        case PT_FLOAT: {
            float v;
            std::memcpy(&v, field.value, sizeof v);
            std::fprintf(out, with_names ? "\t%-20s: <%g>\n" : "%.0s%g ", name, double(v));
            break;
        }
        case PT_DOUBLE: {
            double v;
            std::memcpy(&v, field.value, sizeof v);
            std::fprintf(out, with_names ? "\t%-20s: <%g>\n" : "%.0s%g ", name, v);
            break;
        }
        case PT_STRING:
            std::fprintf(out, with_names ? "\t%-20s: '%.*s'\n" : "%.0s%.*s ", name,
                         summed_length(field), string_buffer(field));
            break;
        default:
            break;
        }
    }
    if (!with_names)
        std::fputc('\n', out);
    std::fflush(out);
}
