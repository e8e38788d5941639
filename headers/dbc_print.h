// Row printing: a row image, or chosen columns of it, as one readable line
// of values by the columns' dictionary types, for the client's traces
// (delayed locks, keyed reads, permissions, references). Each value is
// followed by a blank: numbers in decimal, strings between single quotes
// at their domain's length, dates as MMDDYYYY.
#pragma once

#include <string>

struct DdColumn;
struct DdTable;

// Every column of the table in row-offset order, composites through their
// plain columns, on standard error as "%s %s\n" (prefix, values).
void print_row_from_table(const DdTable *table, const unsigned char *row, const char *prefix);
// The zero-ended columns, taken from consecutive positions of row (a key
// buffer, for instance), composites through their children; "%s %s\n" on
// standard error.
void print_row_from_column(DdColumn *const *columns, const unsigned char *row, const char *prefix);
// The same into text (appended).
void row_from_column(std::string *text, DdColumn *const *columns, const unsigned char *row);

// Appends the stored plain columns at their offsets from *row, then
// advances *row by the table's row length.
void _print_row_from_table(const DdTable *table, const unsigned char **row, std::string *text);
// Appends one column from *row (every element; a composite through its
// children) and advances *row past it.
void print_one_col(const DdColumn *column, const unsigned char **row, std::string *text);
// Appends element index of the column starting at *row and leaves *row past
// that element; a composite writes "Combined & Array not allowed\n" on
// standard error instead and leaves everything unchanged.
void print_one_col_index(const DdColumn *column, const unsigned char **row, std::string *text, int index);
// Appends one element from *row by the column's type and advances *row by
// the element length (types without a printed form append nothing).
void _print_one_col(const DdColumn *column, const unsigned char **row, std::string *text);

// The length of one element of the column: its domain's length, or for a
// column without domain its length over its depth.
int dbc_element_length(const DdColumn *column);
