// Result data sets (RDS): the query processor's container for rows. Rows of
// typed columns are kept in memory up to 64 KB and in a temporary overflow
// file beyond; a set can be sequential with delta-compressed ("reduced")
// rows, or fixed rows, optionally sorted through an index of row numbers and
// optionally folding group functions as rows arrive. The serialised RDS
// block, in which reduced rows travel to and from the drivers, is read and
// written here too.
#pragma once

#include <cstddef>
#include <cstdint>

struct Stream;
struct DdTable;
struct DdColumn;
struct QpOperand;

// ---- Kinds and flags ------------------------------------------------------------

inline constexpr int RDS_REDUCED = 0x02;   // sequential, each row the difference from the previous
inline constexpr int RDS_FIXED = 0x04;     // row n at n times the row length
inline constexpr int RDS_INDEXED = 0x08;   // with an index of row numbers in sort order
inline constexpr int RDS_CONST = 0x10;     // kept over a reset unless forced
inline constexpr int RDS_OWN_POOL = 0x20;  // owns its memory pool
inline constexpr int RDS_STATUS = 0x40;    // 2 status bits per column after the row
inline constexpr int RDS_KIND_BITS = 0x0e;

// Column types.
inline constexpr uint8_t RDS_BYTE = 1;     // 8-bit unsigned
inline constexpr uint8_t RDS_SHORT = 2;    // 16-bit, high byte first
inline constexpr uint8_t RDS_LONG = 3;     // 32-bit, high byte first
inline constexpr uint8_t RDS_FLOAT = 4;    // portable float (least significant byte first)
inline constexpr uint8_t RDS_DOUBLE = 5;   // portable double
inline constexpr uint8_t RDS_STRING = 6;
inline constexpr uint8_t RDS_LSTRING = 7;  // trailing blanks not stored in reduced rows

// Column states. A value is present with RDS_ST_VALUE; the absent kinds are
// the other bits of 0x47. In a reduced row 0x10 marks the last entry, and an
// entry of column 1 with 0x30 stands for a row equal to the previous one.
inline constexpr uint8_t RDS_ST_VALUE = 0x01;
inline constexpr uint8_t RDS_ST_NULL = 0x02;
inline constexpr uint8_t RDS_ST_UNREF = 0x04;
inline constexpr uint8_t RDS_ST_CLEAR = 0x40;
inline constexpr uint8_t RDS_ST_MASK = 0x47;
inline constexpr uint8_t RDS_ST_LAST = 0x10;
inline constexpr uint8_t RDS_ST_SAME = 0x30;

// Group functions.
inline constexpr int RDS_FN_MIN = 1;
inline constexpr int RDS_FN_MAX = 2;
inline constexpr int RDS_FN_COUNT = 3;
inline constexpr int RDS_FN_SUM_LONG = 4;
inline constexpr int RDS_FN_AVG_LONG = 5;
inline constexpr int RDS_FN_SUM_DBL = 6;
inline constexpr int RDS_FN_AVG_DBL = 7;
inline constexpr int RDS_FN_REFCNTD = 8;
inline constexpr int RDS_FN_REFCNTU = 9;
inline constexpr int RDS_FN_EXISTS = 10;

inline constexpr int RDS_MAX_ROW = 30960;    // largest maximum size or row length
inline constexpr int RDS_BUF_SIZE = 4096;
inline constexpr int RDS_NR_BUFS = 16;
inline constexpr int64_t RDS_MEM_LIMIT = int64_t(RDS_BUF_SIZE) * RDS_NR_BUFS;  // 65536
inline constexpr int RDS_BLOCK_PIECE = 3096;  // largest piece of a block on the wire
inline constexpr int RDS_INDEX_STEP = 256;

// ---- Records --------------------------------------------------------------------

struct RdsColumn {
    uint8_t type;
    uint8_t state;       // of the row being written or just read
    uint16_t size;       // element size
    uint16_t offset;     // in the row
    uint16_t depth;      // array elements, at least 1
    uint8_t last_state;  // last state written (reduction)
};

struct RdsGroupFunc {
    int16_t column;  // 1-based
    int16_t function;
};

struct RdsGroup {
    int nr_cols;        // group columns (also the RDS's index columns)
    int16_t *cols;
    int nr_funcs;
    RdsGroupFunc *funcs;
};

struct Rds {
    Rds *next;  // next RDS of the same query top
    unsigned char *bufs[RDS_NR_BUFS];
    RdsColumn *cols;
    int nr_cols;
    int max_size;
    int row_len;       // the status bytes included
    int tot_entry;     // rows held
    int next_row;      // next row number for sequential writing
    int64_t tot_size;  // data bytes written so far
    char *ovf_path;
    Stream *ovf;
    int flags;
    long pool;
    RdsGroup *group;
    int64_t wpos;          // write position of reduced rows
    unsigned char *prev;   // previous-row buffer (reduced)
    int16_t *idx_cols;     // index columns, 1-based, negative for descending
    int nr_idx_cols;
    int32_t *idx;          // row numbers in sort order
    int tot_idx;           // capacity of idx
    // Sequential reading.
    int64_t rpos;
    int rrow;
    unsigned char *rprev;  // the reader's previous row (reduced)
    uint8_t *rstate;       // and its column states
    int rows_since_reset;  // reduced rows whose prev-row state is in prev
};

// Pairs a dictionary column with its RDS column number (1-based).
struct RdsColMap {
    DdColumn *column;
    int rds_col;
};

// ---- Opening and closing -----------------------------------------------------------

// pool 0 means none: a new pool is reserved and owned. With a pool the set
// is linked into the current query top's list. nullptr on failure.
Rds *rds_open(int max_size, int row_len, int nr_cols, const RdsColumn *cols, long pool, int flags);
// One column of a value set. kind is an operand kind (33 string, 34 long,
// 35 double) or, with flag 1, an RDS type.
Rds *rds_open_set(int elem_len, int kind_or_type, int flags);
// Buffered row actions of a table: three leading 32-bit columns, then the
// table's stored plain columns in offset order; *map (from the set's pool)
// pairs them with their RDS columns.
Rds *rds_open_update_actions(DdTable *table, RdsColMap **map, int *count);
// Reference counters of a table, grouped by its key 1.
Rds *rds_open_refcount_actions(DdTable *table);
// RDS column of a dictionary column; 0 or -1 for a type without one.
int make_rds_from_dd(const DdColumn *column, RdsColumn *out);
int rdstype_to_qptype(int type);  // 34 QpLong, 35 QpDouble, 33 QpString, -1

// Index columns (1-based, negative descending); the list is copied.
int rds_set_index(Rds *rds, int nr_cols, const int16_t *cols);
// Group columns (which become the index columns) and aggregate functions.
int rds_set_group(Rds *rds, int nr_cols, const int16_t *cols, int nr_funcs, const RdsGroupFunc *funcs);
// The RDS group function of a driver aggregate code.
int rds_func_from_dbv(int code);
const char *rds_func_name(int function);

int rds_reset(Rds *rds, int force);
int rds_reset_all(Rds *first);
int rds_close(Rds *rds);
int rds_close_all(Rds *first);
int rds_close_all_non_const(Rds *first);

// ---- Writing ----------------------------------------------------------------------------
// Rows are row_len bytes; the column states are taken from rds->cols[i].state.

int rds_put_seq(Rds *rds, const void *row);
int rds_put_idx(Rds *rds, const void *row, int position, int replace);  // position from 1
int rds_put_unique(Rds *rds, const void *row);
int rds_put_group(Rds *rds, const void *row, int action);
int rds_put_order(Rds *rds, const void *row);  // after equal rows
int rds_put_first(Rds *rds, const void *row);  // before equal rows

// ---- Reading ----------------------------------------------------------------------------

int rds_start_get_seq(Rds *rds);
// 0 while rows remain (the row in buffer, states in rds->cols), 1 at the end, -1 on error.
int rds_get_seq(Rds *rds, void *buffer);
// The row at an index position (indexed) or row number (fixed), from 1.
int rds_get_idx(Rds *rds, void *buffer, int position);
int rds_get_eos(Rds *rds);
// 1 and the position of an equal row, or 0 and the insertion position; -1 on error.
int rds_stat_srch(Rds *rds, const void *row, int *position);
int rds_srch(Rds *rds, const void *row, int *position);
int rds_compare(Rds *rds, const void *row1, const void *row2);
// Sorts the index of an indexed set filled in arrival order (rds_put_seq)
// by its index columns; equal rows keep their order. 0 or -1.
int rds_sort(Rds *rds);
int rds_compare_col(Rds *rds, int column, const void *row1, const void *row2);

// Values: the raw forms of the column types.
long long_from_rds(const void *value, int type);
double double_from_rds(const void *value, int type);
long long_from_rdscol(Rds *rds, const void *row, int column);
double double_from_rdscol(Rds *rds, const void *row, int column);
int long_to_rdscol(Rds *rds, void *row, int column, long value);
int double_to_rdscol(Rds *rds, void *row, int column, double value);

// The column of the row just read as an operand of the current query
// (texts and doubles live in its pool); an absent value is a null operand.
int rdscol_to_operand(Rds *rds, const void *row, int column, QpOperand *out);

int rds_size_of_row(Rds *rds);
// 1 when the set holds at least n rows; n 0 is the process default.
int rds_full(Rds *rds, int n);
int rds_full_default();

// ---- Blocks ------------------------------------------------------------------------------
// Total size (32-bit); when not 0 the row count (32-bit) and the data bytes
// as stored, in pieces of at most 3096 bytes.

int rds_write_block(Rds *rds, Stream *stream);
// Appends the rows of a block to a reduced set; every row is checked before
// it is kept. -1 with the query error set on a bad block.
int rds_read_block(Rds *rds, Stream *stream);
// The same from memory.
int rds_read_block_mem(Rds *rds, const unsigned char *data, size_t length);

// One entry of a stored reduced row; value and length for present values.
struct RdsEntry {
    int column;  // 1-based
    uint8_t state;
    const unsigned char *value;
    int length;
};
using RdsRowFn = void (*)(void *context, int row_number, const RdsEntry *entries, int count);
// Walks the stored reduced rows as they are encoded; 0, or -1 on a bad row.
int rds_scan_reduced(Rds *rds, RdsRowFn function, void *context);

// Encodes row into out (reduced form, against rds->prev) without storing it.
int rds_encode_row(Rds *rds, const void *row, int row_number, unsigned char *out, int capacity);

// ---- Dumps --------------------------------------------------------------------------------

void dump_rds_info(Rds *rds, int level);
void dump_rds_rows(Rds *rds, int level);
