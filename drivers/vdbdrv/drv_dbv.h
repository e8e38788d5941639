// Database views served by the driver (SQL_MESSAGE): the parsed form of a
// view's definition (tables, output and input columns, conditions, group,
// having and order lists, driver-run subqueries), its parameters (host
// variables, client subquery values, the input row, company, row limit),
// and the evaluation that turns it into output rows. drv_dbv.cpp reads the
// messages and keeps the views per session; drv_dbv_eval.cpp evaluates.
#pragma once

#include "backend.h"
#include "drv_dd.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Stream;

// The largest output row, as the client's result data sets allow.
inline constexpr int RDS_MAX_ROW_BYTES = 30960;

// ---- Values ------------------------------------------------------------------------

// Operand kinds of values.
inline constexpr int DBV_STRING = 33;
inline constexpr int DBV_LONG = 34;
inline constexpr int DBV_DOUBLE = 35;
inline constexpr int DBV_SET = 36;
inline constexpr int DBV_NULL = 38;
// A list of values compared element by element (combined values).
inline constexpr int DBV_COMBINED = 50;

struct DbvValue {
    int kind = DBV_NULL;
    int32_t l = 0;
    double d = 0;
    int digits = 255;  // decimals of a double; 255 unset
    int rounding = 0;
    std::string s;
    std::vector<DbvValue> elems;  // set members or combined elements
};

// ---- The definition ------------------------------------------------------------------

// One node of a condition or an operand, by its code: lists (160 OR, 161
// AND) hold their nodes in kids; predicates (1-30) their two operands;
// operands keep what their code needs.
struct DbvQuery;
struct DbvNode {
    int code = 163;            // NOP
    DbvValue value;            // constants 33-38
    int table = 0;             // 40, 42, 46, 48 (1-based table index)
    std::string column;        // 40, 42, 48
    int func = 0;              // 42, 48: driver aggregate code
    int index = 0;             // 43 host variable, 52 client subquery, 165 input column
    std::vector<DbvNode> kids;
    std::shared_ptr<DbvQuery> subq;  // 48
};

struct DbvOutcol {
    int func = 0;      // driver aggregate code, 8 the row's company
    int table = 0;     // 1-based, 0 none
    std::string column;
    int rds_col = 0;
    uint8_t type = 0;  // RDS type
    int size = 0;
    int depth = 1;
};

struct DbvIncol {
    int source_col = 0;
    uint8_t type = 0;
    int size = 0;
    int depth = 1;
};

// The conditions and lists of the view itself or of a driver-run subquery.
struct DbvQuery {
    std::vector<int> tables;   // subquery: its tables (1-based view indexes)
    bool has_where = false;
    DbvNode where;             // the condition list (an AND list)
    std::vector<int> group;    // output column numbers
    bool has_having = false;
    DbvNode having;
    std::vector<std::pair<int, bool>> order;  // output column, descending
};

struct DbvTable {
    std::string name;  // dictionary name as sent
    int order = 0;
};

struct DbvDef {
    int compnr = 0;
    std::vector<DbvTable> tables;
    std::vector<DbvOutcol> outcols;
    std::vector<DbvIncol> incols;
    std::vector<std::pair<int, int>> in_groups;
    int nr_hostvars = 0;
    int nr_subqs = 0;
    int32_t rds_full = 0;
    int32_t qid = 0;
    DbvQuery query;
};

// A database view of a session: its definition and parameters, and the
// rows of its open pass.
struct DbvView {
    int32_t id = 0;
    std::shared_ptr<DbvDef> def;
    int def_error = 0;          // a definition that cannot be served: 229 at the fetch
    std::string def_message;
    int compnr = 0;
    std::vector<int> allowed;   // companies of this pass of a company-dependent view
    std::map<int, DbvValue> hostvars;
    std::map<int, DbvValue> subq_values;
    std::vector<DbvValue> input;  // one value per input column
    int32_t row_limit = 0;
    int32_t timeout = 0;
    bool prepared = false;
    bool missing_faked = false;  // the fault "missing" answered once
    // The open pass: encoded rows not sent yet.
    bool open = false;
    std::vector<std::vector<uint8_t>> rows;  // output rows, each in row form
    size_t next = 0;
    int32_t sent = 0;  // rows sent in this pass
};

// ---- Evaluation ---------------------------------------------------------------------

// What the evaluation needs of the driver: the session's connection (so a
// view sees the session's own uncommitted changes) and the definitions.
struct DbvHost {
    const Backend *backend = nullptr;
    BackendConn *conn = nullptr;
    const std::map<std::string, DrvTable> *dds = nullptr;
    bool companies_mapped = false;
};

// Row form of an output row: the RDS columns one after the other.
struct DbvRowLayout {
    std::vector<int> offsets;
    int length = 0;
};
DbvRowLayout dbv_layout(const DbvDef &def);

// Evaluates a view's pass into view.rows (row form of dbv_layout, plus a
// state byte per column after the row). 0; E_VDB_NO_DD with *missing
// filled; or another catalogue number with *message.
int dbv_evaluate(const DbvHost &host, DbvView &view, std::vector<std::pair<std::string, int>> *missing,
                 std::string *message);

// Compares two values as the client does: -1, 0 or 1; 2 when they cannot
// be compared (kinds that do not go together).
int dbv_compare(const DbvValue &a, const DbvValue &b);

// ---- Messages -----------------------------------------------------------------------

// Serves one SQL_MESSAGE (after its type byte): reads the envelope and the
// sections up to 206 and writes the answer into out. host is null for an
// unknown session. A request that cannot be followed is drained from in
// and answered with an error section.
// host_of gives the host of a session id, false for an unknown session.
void dbv_sql_message(DrvIn &in, DrvOut &out, Stream *out_stream,
                     const std::function<bool(int32_t, DbvHost *)> &host_of);
// Forgets the views of a session that ended.
void dbv_drop_session(int32_t session);
