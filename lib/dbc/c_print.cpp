// Row printing for the client's traces: values read from the portable row
// image by the dictionary type of each column (integers most significant
// byte first, reals in their portable form), one blank after each value.
#include "dbc_print.h"

#include "al_alloc.h"
#include "al_byteorder.h"
#include "al_date.h"
#include "dbc_commu.h"
#include "dd.h"

#include <algorithm>
#include <cstdio>

namespace {

void append(std::string *text, const char *format, auto... values)
{
    // The widest value is a double of the largest magnitude in "%f".
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, format, values...);
    if (n > 0)
        text->append(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

}  // namespace

int dbc_element_length(const DdColumn *column)
{
    int length = column->depth > 0 ? column->length / column->depth : column->length;
    // A dictionary may keep a domain length below 1 (logged when read):
    // reads and steps stay inside the column.
    if (column->domain != nullptr)
        length = std::clamp<int>(column->domain->length, 0, column->length);
    return length;
}

void _print_one_col(const DdColumn *column, const unsigned char **row, std::string *text)
{
    const unsigned char *p = *row;
    int length = dbc_element_length(column);
    switch (column->type) {
    case DDT_BYTE:
    case DDT_ENUM:
        append(text, "%d ", int(p[0]));
        break;
    case DDT_SHORT:
        append(text, "%d ", int(be_get_s16(p)));
        break;
    case DDT_LONG:
    case DDT_INT_8:
    case DDT_INT_U:
    case DDT_INT_V:
    case DDT_SET:
        append(text, "%ld ", long(be_get_s32(p)));
        break;
    case DDT_FLOAT:
        append(text, "%f ", double(float_out(p)));
        break;
    case DDT_DOUBLE:
        append(text, "%f ", double_out(p));
        break;
    case DDT_STRING:
    case DDT_MSTRING: {
        // The value may hold a zero byte before its length: it ends there.
        size_t n = 0;
        while (n < size_t(length) && p[n] != '\0')
            ++n;
        text->push_back('\'');
        text->append(reinterpret_cast<const char *>(p), n);
        text->append("' ");
        break;
    }
    case DDT_INT_T: {
        static constexpr char PATTERN[] = "MMDDYYYY ";
        char buffer[sizeof PATTERN];
        format_date(be_get_s32(p), PATTERN, buffer);
        text->append(buffer);
        break;
    }
    default:
        break;
    }
    *row = p + length;
}

void print_one_col(const DdColumn *column, const unsigned char **row, std::string *text)
{
    if (column->type == DDT_COMPOSITE) {
        for (DdColumn *const *c = column->children; c != nullptr && *c != nullptr; ++c)
            print_one_col(*c, row, text);
        return;
    }
    int count = (column->flags & COL_ARRAY) ? column->depth : 1;
    for (int i = 0; i < count; ++i)
        _print_one_col(column, row, text);
}

void print_one_col_index(const DdColumn *column, const unsigned char **row, std::string *text, int index)
{
    if (column->type == DDT_COMPOSITE) {
        std::fputs("Combined & Array not allowed\n", stderr);
        return;
    }
    if (index < 0 || index >= (column->depth > 0 ? column->depth : 1))
        return;
    const unsigned char *element = *row + size_t(index) * size_t(dbc_element_length(column));
    _print_one_col(column, &element, text);
    *row = element;
}

void _print_row_from_table(const DdTable *table, const unsigned char **row, std::string *text)
{
    DdColumn **columns = sort_columns_by_offset(table, nullptr);
    for (DdColumn **c = columns; c != nullptr && *c != nullptr; ++c) {
        const unsigned char *at = *row + (*c)->offset;
        print_one_col(*c, &at, text);
    }
    mal_free(columns);
    *row += table->row_length;
}

void print_row_from_table(const DdTable *table, const unsigned char *row, const char *prefix)
{
    std::string text;
    _print_row_from_table(table, &row, &text);
    std::fprintf(stderr, "%s %s\n", prefix, text.c_str());
}

void row_from_column(std::string *text, DdColumn *const *columns, const unsigned char *row)
{
    for (DdColumn *const *c = columns; c != nullptr && *c != nullptr; ++c)
        print_one_col(*c, &row, text);
}

void print_row_from_column(DdColumn *const *columns, const unsigned char *row, const char *prefix)
{
    std::string text;
    row_from_column(&text, columns, row);
    std::fprintf(stderr, "%s %s\n", prefix, text.c_str());
}
