// What the SQLite and the PostgreSQL backend build alike: the quoted names
// of physical tables, typed columns and indexes, the reading of big-endian
// integers out of a row image, the primary key and numbered indexes of a
// definition, and the CREATE statements of the common table layout, whose
// column types each backend names in its own words.
#pragma once

#include "backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace becommon {

// Creates the file at path, readable and writable by its owner only, when
// it does not exist yet, so that a database created in it (and the journal
// files it inherits the mode for) is private to the user of the driver
// (whose file creation mask is 0). An existing file keeps its mode.
void create_private_file(const std::string &path);

// An identifier in double quotes; only validated dictionary names get here.
std::string quoted(const std::string &identifier);
// "t_<name>_<ccc>", the physical table of a table in a company (unquoted).
std::string table_ident(const BackendTable *t);
// "c_<field>", quoted.
std::string column_ident(const DrvColumn &c);
// "<table>_ix<number>", quoted.
std::string index_ident(const BackendTable *t, int number);

// An array column is kept as the bytes of its row form.
bool is_array(const DrvColumn &c);

// A string column is kept twice: its text in "c_<field>", readable with
// the database's own tools, and its collation key in "k_<field>", which
// orders, compares and indexes it as the client does (byte order of keys
// is the client's order of the texts in its locale).
bool is_string(const DrvColumn &c);
// "k_<field>", quoted.
std::string key_ident(const DrvColumn &c);
// The column a key, an index, a bound or an order uses: the key of a
// string, the column itself otherwise.
std::string order_ident(const DrvColumn &c);
// The columns a row image writes after "_row", in order: each stored
// column, a string's key right after its text.
std::vector<std::string> stored_idents(const BackendTable *t);
// The collation key of the string column c found at p (row form).
std::string collation_key(const DrvColumn &c, const uint8_t *p);

// Column positions of the primary key; none when the table has no key.
std::vector<int> key_positions(const BackendTable *t);
// The index numbered number in t's definition, or null.
const DrvIndex *dd_index(const BackendTable *t, int number);

// CREATE INDEX of x over its typed columns: unique for key 1 and for an
// index without duplicates. Empty when x has no columns.
std::string create_index_sql(const BackendTable *t, const DrvIndex &x);
// CREATE TABLE ident with "_row" of row_type and the typed columns of t's
// stored plain columns, typed by sql_type, each string followed by its key
// of key_type.
std::string create_table_sql(const BackendTable *t, const std::string &ident, const char *row_type,
                             const char *(*sql_type)(const DrvColumn &), const char *key_type);

// The WHERE (with a leading " WHERE ", or empty), ORDER BY and LIMIT of a
// range scan; placeholder(n) writes the n-th parameter (from 1) as the
// backend spells it. The parameters are the bounds' values in order.
std::string range_sql(const BackendTable *t, const BackendRange &range, std::string (*placeholder)(int));

}  // namespace becommon
