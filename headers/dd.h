// The data dictionary: the in-memory description of every table (columns
// with domains, offsets and defaults, indexes, references both ways, column
// groups, audited bytes), the registry that holds what has been loaded, and
// the operations every library performs on it: lookups by name, key
// extraction and comparison, defaults, enumeration texts, column lists and
// reference chains. Dictionary records are permanent: once a table loaded,
// its records live as long as the process. Single-threaded, unlocked.
#pragma once

#include <cstddef>
#include <cstdint>

struct HashTable;
struct Stream;

// ---- Sizes -------------------------------------------------------------------

inline constexpr int DD_TABLE_NAME_LEN = 8;     // package 2, module 3, number 3
inline constexpr int DD_COLUMN_NAME_LEN = 20;   // "table.field"
inline constexpr int DD_SLOT_LEN = 17;          // a name in a file slot
inline constexpr int DD_DOMAIN_NAME_LEN = 12;   // kept after the package
inline constexpr int DD_SHORT_TEXT_LEN = 13;    // text_u, text_d, target_text
inline constexpr int DD_MAX_ROW = 3072;         // the whole row, extra columns included
inline constexpr int DD_EXTRA_BYTES = 6;        // "_dlock" and "_compnr"
inline constexpr int DD_MAX_KEY = 247;          // bytes of one key
inline constexpr int DD_MAX_LIST = 1024;        // columns taken from one list level
inline constexpr int DD_MAX_LINE = 8191;        // characters of a file line

// ---- Type codes of columns and domains -----------------------------------------

inline constexpr int DDT_BYTE = 1;
inline constexpr int DDT_SHORT = 2;
inline constexpr int DDT_LONG = 3;
inline constexpr int DDT_FLOAT = 4;
inline constexpr int DDT_DOUBLE = 5;
inline constexpr int DDT_STRING = 6;
inline constexpr int DDT_INT_T = 7;     // 4-byte integer kinds
inline constexpr int DDT_INT_8 = 8;
inline constexpr int DDT_INT_U = 9;
inline constexpr int DDT_INT_V = 10;
inline constexpr int DDT_ENUM = 11;
inline constexpr int DDT_SET = 12;
inline constexpr int DDT_COMPOSITE = 13;
inline constexpr int DDT_MSTRING = 14;  // string of the second kind (KSS text)

// ---- Column flags ----------------------------------------------------------------

inline constexpr uint8_t COL_ARRAY = 0x01;
inline constexpr uint8_t COL_F = 0x02;
inline constexpr uint8_t COL_IN_COMPOSITE = 0x04;
inline constexpr uint8_t COL_REFERENCE = 0x08;
inline constexpr uint8_t COL_IN_REF_COMPOSITE = 0x10;
inline constexpr uint8_t COL_NOT_STORED = 0x20;
inline constexpr uint8_t COL_INDEX = 0x40;
inline constexpr uint8_t COL_AUDIT = 0x80;

// ---- Registry flags ----------------------------------------------------------------

inline constexpr int DD_LOCAL = 0x01;
inline constexpr int DD_GLOBAL = 0x02;
inline constexpr int DD_MODE_NEW = 0x04;      // DD mode 3: ".new" files first
inline constexpr int DD_MODE_CURRENT = 0x08;  // DD mode 1: the current files
inline constexpr int DD_MODE_BITS = DD_MODE_NEW | DD_MODE_CURRENT;
inline constexpr int DD_LOAD_REFERRERS = 0x10;  // load the referencing tables too

// ---- Records ---------------------------------------------------------------------------

struct DdEnumValue {
    char *keyword;  // at most 16 bytes
    char *text;     // at most 256 bytes
    int32_t value;  // the number, or its bit for a set
};

// The values of an enumeration or set in one language, in file order.
struct DdEnumLang {
    DdEnumLang *next;
    DdEnumValue *values;
    uint8_t longest;  // longest text
    uint8_t count;
    char language;
};

struct DdDomain {
    // DIV tag, or the CO character of a string domain.
    int32_t value0;
    // Enumeration and set domains: the languages' value lists. Kept apart
    // from value0 so that a DIV tag can never overwrite the list.
    DdEnumLang *enum_lang;
    // Compiled range expression (a YyHandle of the expression language),
    // none without an RA tag; range_text is its text.
    void *range;
    char *range_text;
    // Five texts, each ended by a zero byte: tags L, IL, O, IF and DM.
    char *attributes;
    int16_t length;
    char attr_a;
    // Without the package, starting with the separator ("." in "pt.long").
    char name[DD_DOMAIN_NAME_LEN + 1];
    uint8_t type;
    uint8_t digv;
    uint8_t diga;
    uint8_t rn_value;
    int16_t p_value;
    char spare[2];
};

struct DdDomainList {
    void *link;  // registry chain
    char package[3];
    DdDomain *domains;  // sorted by name
    uint16_t count;
    uint8_t mode;       // DD mode bits it was loaded under
    uint8_t from_file;  // 0: registered empty because there was no file
};

struct DdColumn {
    DdDomain *domain;     // none for composites and index columns
    // Composite: its child columns; index column: the plain key columns of
    // its index. Zero-ended; none for other columns.
    DdColumn **children;
    uint16_t offset;
    uint16_t length;  // depth times the element length; composites: sum of children
    uint8_t depth;    // at least 1
    uint8_t type;
    uint8_t flags;
    char name[DD_COLUMN_NAME_LEN + 1];
};

struct DdIndex {
    DdColumn **columns;  // zero-ended key columns, as the file names them
    uint8_t number;
    uint8_t active;
    uint8_t duplicates;
    uint8_t spare;
};

struct DdTable;

// A column of this table that references another table.
struct DdReference {
    DdColumn *column;
    DdTable *table;
    char column_name[DD_SLOT_LEN + 1];
    char target[DD_SLOT_LEN + 1];  // the first 8 characters name the referenced table
    char target_text[DD_SHORT_TEXT_LEN + 1];
    uint16_t mode;
};

// A column of another table that references this one.
struct DdRefBy {
    char column_name[DD_SLOT_LEN + 1];
    uint16_t mode;
};

struct DdTable {
    DdColumn *columns;      // sorted by field name, extra columns included
    DdColumn *key_column;   // first column of index 1, or none
    DdIndex *indexes;       // file order
    // Number of groups, then per group its column count and the positions
    // of its columns in `columns`; none when the file has no groups.
    uint16_t *groups;
    DdColumn *refcnt_u;
    DdColumn *refcnt_d;
    // Offset and length pairs of audited row bytes, ascending, ended by a
    // pair of length 0; none when nothing is audited.
    uint16_t *audit_ranges;
    char text_u[DD_SHORT_TEXT_LEN + 1];
    char text_d[DD_SHORT_TEXT_LEN + 1];
    unsigned char *default_row;  // row_length bytes
    DdReference *references;     // sorted by field name
    DdRefBy *referenced_by;
    // One slot per referenced_by entry: the referencing table's reference,
    // once that table is loaded; none until then.
    DdReference **ref_slots;
    // The user's permissions on the table as the last dictionary exchange
    // with a driver delivered them (the client's permission templates);
    // none until then.
    void *permissions;
    char name[DD_TABLE_NAME_LEN + 1];
    uint16_t extra_offset;  // end of the stored columns
    uint16_t row_length;    // extra_offset + 6
    uint16_t column_count;  // extra columns included
    uint16_t reference_count;
    uint16_t referenced_by_count;
    uint8_t index_count;
    uint8_t mode;  // DD mode bits it was loaded under
};

// A registered table. Several entries may share a name, one per DD mode.
struct DdTableEntry {
    void *link;
    char name[DD_TABLE_NAME_LEN + 1];
    uint8_t mode;
    DdTable *table;
};

using DdAllocFunction = void *(*)(long size);

// The registry, one per process.
struct DdInfo {
    HashTable *domain_lists;  // by package
    HashTable *tables;        // by table name
    int flags;                // DD_LOCAL, DD_GLOBAL, mode bits, DD_LOAD_REFERRERS
    int new_found;            // the last load used a ".new" file
    char *empty_text;
    char *empty_attributes;   // five empty texts
    DdAllocFunction allocate; // none until the registry is set up
    DdTableEntry *last_table; // remembered for a quick repeat
    DdDomainList *last_list;
};

extern DdInfo dd_info;

// ---- Registry ---------------------------------------------------------------------------

// The local registry: flag DD_LOCAL, DD mode 1, permanent cleared memory.
int init_local_dd();
// A registry whose memory comes from allocate (flag DD_GLOBAL); loads read
// the files as the local registry does.
int init_global_dd(DdAllocFunction allocate);
// 1: current files; 3: ".new" files first; 4: load referencing tables too.
void init_dd_mode(int mode);
int get_dd_mode();  // 1, 3, or 0

// ---- Loading (qpd_rdic) ------------------------------------------------------------------

// The table, loaded on first use; none for an invalid name or when the DD
// cannot be loaded (vdb_errno E_VDB_NO_DD: no file; E_VDB_DD_CORRUPT: a row,
// key, column or composite that cannot be).
DdTable *ddtable(const char *name);
// The package's domain list (first 2 characters of name), loaded on first
// use. A package without a file gets an empty list, looked for once.
DdDomainList *read_domain_list(const char *name);
DdDomain *dddomain_with_read(const char *name);

// Reads a DD table file from stream into table (name and mode set by the
// caller); 0 or -1. ddtable uses it; exposed for readers of other sources.
int read_last_part_of_ddtable(DdTable *table, Stream *stream);
// Reads a domain list file from stream into list; 0 or -1.
int read_doma_geg(DdDomainList *list, Stream *stream);

// 16-bit reference mode of a text of up to five characters.
uint16_t calculate_ref_mode(const char *text);
// Slot i (from 0) of a value of 17-character slots, trailing blanks
// removed, into out (18 bytes); 0, or -1 past the last slot.
int get_field(const char *value, int i, char *out);
int count_items(const char *value);  // slots that hold a name
// A permanent copy carved from the registry's text blocks.
char *dd_strsave(const char *text);

// ---- Lookups (qpd_ldic) --------------------------------------------------------------------

DdTable *ddtable_local(const char *name);     // registered, no loading
DdTableEntry *local_ddtable(const char *name);
DdColumn *ddcolumn(const char *name);         // "table.field", loads the table
DdColumn *ddcolumn_by_ddtable(const DdTable *table, const char *field);
DdTable *ddtable_from_columnname(const char *name);
// First 8 characters of the column's name into out (9 bytes), or a static
// buffer when out is none.
char *ddtablename_from_column(const DdColumn *column, char *out);
int check_syntax_column_name(const char *name);  // 1 valid, 0 not

DdDomainList *dddomain_list(const char *package);  // registered, no loading
DdDomain *dddomain(const char *name);              // no loading
DdDomainList *dddomain_list_from_domain(const DdDomain *domain);
// Package and stored name into out (15 bytes), or a static buffer.
char *dddomainname_from_domain(const DdDomain *domain, char *out);
int unlink_domain_list(const char *package);  // 0, or -1 when none registered

DdReference *ddfrom_ref(const char *name);
DdReference **ddto_ref_list(const char *name, int *count);
DdIndex *key_desc(const DdTable *table, int number);
DdColumn **search_key_parts(const DdTable *table, int number);

// ---- Keys (qpd_cdic) ------------------------------------------------------------------------
// Key buffers hold the plain key columns' bytes one after the other.
// Extraction returns the end of the buffer written; filling returns the
// end of the buffer read.

unsigned char *vdb_extract_key(unsigned char *key, const unsigned char *row, const DdIndex *index);
unsigned char *vdb_extract_cols(unsigned char *buffer, const unsigned char *row,
                                DdColumn *const *columns);
unsigned char *vdb_extract_n_cols(unsigned char *buffer, const unsigned char *row,
                                  DdColumn *const *columns, int n);
const unsigned char *vdb_fill_key(unsigned char *row, const unsigned char *key, const DdIndex *index);
const unsigned char *vdb_fill_cols(unsigned char *row, const unsigned char *buffer,
                                   DdColumn *const *columns);
const unsigned char *vdb_fill_n_cols(unsigned char *row, const unsigned char *buffer,
                                     DdColumn *const *columns, int n);

int vdb_compare_key_in_row(const unsigned char *row_a, const unsigned char *row_b,
                           const DdIndex *index);
int vdb_compare_cols(const unsigned char *key_a, const unsigned char *key_b,
                     DdColumn *const *columns);
int vdb_compare_key(const unsigned char *key_a, const unsigned char *key_b, const DdIndex *index);

int vdb_max_key_size_of_table(const DdTable *table);
int _vdb_key_size(DdColumn *const *columns);
int is_key_part(DdColumn *const *columns, const DdColumn *column);

// ---- Values (qpd_cdic) ------------------------------------------------------------------------

int compare_column(const unsigned char *row_a, const unsigned char *row_b, const DdColumn *column);
// 0, or -1 for a type that has no text form (logged, nothing written).
int fill_default(const DdColumn *column, unsigned char *row, const char *text);
// The column's value as text into out (size bytes); returns out.
char *defa_domain(const unsigned char *row, const DdColumn *column, char *out, size_t size);

// Language -1 is the user's language. 1 when out (size bytes) holds the text.
int get_enum_descr(const DdDomain *domain, int32_t value, int language, char *out, size_t size);
int32_t get_enum_const(const DdDomain *domain, const char *text, const char *allowed);
int32_t enum_keyw_const(const DdDomain *domain, const char *keyword);
DdDomain *dddomain_from_enum_keyw(const char *name, int32_t *value);
int get_enum_minmax(const DdDomain *domain, int32_t *min, int32_t *max);  // 0 or -1
DdEnumLang *get_enum_def(const DdDomain *domain, int language);

// ---- Column lists (qpd_cdic) ---------------------------------------------------------------------
// Each writes a zero-ended list into out (room for the table's column count
// plus one is always enough) or, when out is none, into a freeable block the
// caller gives back with mal_free. Columns not stored are left out and
// composites are replaced by their plain columns.

DdColumn **list_index_columns(const DdTable *table, int number, DdColumn **out);
DdColumn **list_column_columns(const DdColumn *column, DdColumn **out);
DdColumn **list_all_columns(DdColumn **out, DdColumn *const *columns);
DdColumn **sort_columns_by_offset(const DdTable *table, DdColumn **out);
int get_nr_columns(DdColumn *const *list);

// ---- Reference chains (qpd_ldic) -------------------------------------------------------------------

// Writes into out the references that lead from start_column's table to
// target_table (through path, a zero-ended column list, when given), each
// chain at most max_depth long. The number written, or -1.
int ref_route(const DdTable *target_table, const DdColumn *start_column, DdColumn *const *path,
              DdReference **out, int first_found, int max_depth);
