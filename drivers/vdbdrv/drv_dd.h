// The driver's side of the client-driver wire: a reader for the request
// fields (big-endian numbers, texts, name8/name9 names) that never reads
// past a bound, a writer that builds an answer in memory before it goes out
// in one piece, and the table definition of DD_INFO_TABLE as the driver
// keeps it: columns in offset order, combined columns, indexes, company
// mapping and the reference entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Stream;

// ---- Reading requests ----------------------------------------------------------

// Once a field could not be read the stream has broken (the IPC layer has
// then already ended the process); `bad` marks a request that was read but
// makes no sense, which is answered with an error while the stream stays in
// step.
struct DrvIn {
    Stream *s;
    bool broken = false;
    bool bad = false;

    bool exact(void *buffer, int32_t n);
    uint8_t byte();
    int16_t shrt();
    int32_t lng();
    // A text of at most max characters; a longer one is followed to its NUL
    // (up to 65535 bytes) and marks the request bad.
    std::string text(size_t max);
    std::vector<uint8_t> bytes(int32_t n);
};

// ---- Writing answers -----------------------------------------------------------

struct DrvOut {
    std::vector<uint8_t> bytes;

    void byte(int v) { bytes.push_back(uint8_t(v)); }
    void shrt(int v);
    void lng(int32_t v);
    void raw(const void *data, size_t n);
    void text(const std::string &t);
    // A table name in its 8-byte field, zero-filled, cut at 8.
    void name8(const std::string &name);
};

// Writes the answer and flushes; 0 or -1.
int drv_send(Stream *s, const DrvOut &out);

// ---- Table definitions ---------------------------------------------------------

struct DrvColumn {
    std::string name;  // field name, without the table
    int length = 0;    // depth times the element length
    int offset = 0;
    int type = 0;      // dictionary column type
    int flags = 0;     // COL_* bits
    int depth = 1;
    int digv = 0;
    int diga = 0;
};

struct DrvCombined {
    std::string name;
    std::vector<int> positions;  // into DrvTable::columns
};

struct DrvIndex {
    int number = 0;
    int duplicates = 0;
    int active = 0;
    std::vector<int> positions;  // into DrvTable::columns
};

struct DrvMapping {
    int physical = 0;
    std::vector<int> logical;
};

struct DrvRefc {
    std::string column;
    int mode = 0;
};

struct DrvRefr {
    std::string column;
    std::string target;
    int mode = 0;
};

struct DrvTable {
    std::string name;  // as sent: a capital first letter names the alternative dictionary
    int compnr = 0;
    std::vector<DrvColumn> columns;  // offset order
    std::vector<DrvCombined> combined;
    std::vector<DrvIndex> indexes;
    std::vector<int16_t> relation;
    std::vector<DrvMapping> mapping;
    std::vector<DrvRefc> refc;
    std::vector<DrvRefr> refr;
    int ref_flags = 0;
    int row_length = 0;          // end of the last column
    std::vector<int> stored;     // plain stored columns, offset order (the typed columns)
    int primary = -1;            // index of key 1 in indexes, -1 when the table has none
};

// Reads the definition after the session id. 0, or -1 with in.bad for a
// definition that contradicts itself (positions out of range, columns past
// the largest row, names that are not plain identifiers).
int drv_read_table(DrvIn &in, DrvTable &table);

// Physical table name: the dictionary name in lower case; "" when the name
// is not 1 to 8 letters, digits or '_'.
std::string drv_physical_name(const std::string &name);
// A field name usable as an identifier: letters, digits and '_', 1-20 long.
bool drv_valid_field(const std::string &name);
// The physical company of a requested one through the table's mapping.
int drv_physical_company(const DrvTable &table, int compnr);
// A text naming the layout the table was created with; a later definition
// with another text contradicts the stored table.
std::string drv_fingerprint(const DrvTable &table);
// The part of a fingerprint that names the order of string keys (format and
// locale), and a fingerprint without it (the layout alone; a fingerprint
// made before keys is all layout).
std::string drv_fingerprint_order();
std::string drv_fingerprint_layout(const std::string &fingerprint);
// Bytes of the primary key in the concatenated form of an EXE_ROW_CNTR key.
int drv_key_length(const DrvTable &table);

// Index of the column named field in t.columns, -1 when there is none.
int drv_column(const DrvTable &table, const std::string &field);
// The plain columns a field stands for: itself, or the components of a
// combined column in order; empty when the table has no such field.
std::vector<int> drv_field_positions(const DrvTable &table, const std::string &field);
// The columns of a layout text made by drv_fingerprint (name, type,
// length, offset, depth and the COL_NOT_STORED flag), so that rows stored
// under an earlier definition can still be read.
std::vector<DrvColumn> drv_fingerprint_columns(const std::string &fingerprint);
// A row of table from a row stored under the layout old: every stored
// column that still exists by name keeps its value (converted between
// number kinds, strings cut or padded with blanks); new columns start
// empty (0, or blanks for strings).
void drv_convert_row(const std::vector<DrvColumn> &old, const uint8_t *old_row, size_t old_length,
                     const DrvTable &table, uint8_t *new_row);
