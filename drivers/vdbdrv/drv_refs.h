// The reference work the client leaves to the driver when all tables of a
// reference live here: the parents' counters Refcntd/Refcntu kept along
// with inserts, deletes and updates of children (flag 0x200000), the
// restrictions on deleting or re-keying a parent (counted ones from the
// parent's own counters, query-checked ones by looking for children at run
// time with flag 0x100000), the cascades of record kinds 6 and 7, counter
// deltas (kind 5), clearing a referenced table row by row, clr_ref_cnt and
// the reference checks of EXE_ROW_CNTR.
//
// Parents are found through the REFR entries of a table's definition,
// children through the REFC entries; both need the other table's
// definition, and a missing one is collected in RefContext::missing so that
// the caller can answer 513 with the list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "drv_dd.h"

// Row action flags the client sets for the driver.
inline constexpr int32_t REF_OPTIONAL = 0x10000;   // handle optional references
inline constexpr int32_t REF_RUNTIME = 0x100000;   // check query-restricted children
inline constexpr int32_t REF_COUNTERS = 0x200000;  // keep the parents' counters
// Table actions clear/drop: the whole reference work is the driver's.
inline constexpr int32_t REF_TABLE_WORK = 0x380000;

using DrvMissing = std::vector<std::pair<std::string, int>>;

struct RefContext {
    const Backend *backend = nullptr;
    BackendConn *conn = nullptr;
    const std::map<std::string, DrvTable> *dds = nullptr;
    // 6.1b: the client sends companies already mapped; they are used as
    // sent. 6.1c sends the requested company, mapped here.
    bool companies_mapped = false;
    int error = 0;       // catalogue number of the last failure
    DrvMissing missing;  // definitions the work needed and did not find
};

// The physical table of a definition known by name, for a requested
// company: 0, or -1 with c.error (E_VDB_NO_DD, noted in c.missing; or
// E_VDB_DD_CORRUPT when the stored table was made with another layout and
// allow_mismatch is false). *fingerprint, when given, gets the stored
// layout.
int ref_table(RefContext &c, const std::string &name, int compnr, BackendTable &t, bool *exists,
              bool allow_mismatch, std::string *fingerprint = nullptr);

// Adds to c.missing every definition that the reference work of a record
// of kind op with flags on table (requested company compnr) may need,
// following cascades through the definitions already known.
void ref_needed(RefContext &c, const DrvTable &table, int compnr, int op, int32_t flags);
// The same for the reference-check codes 3 to 8 of EXE_ROW_CNTR.
void ref_needed_check(RefContext &c, const DrvTable &table, int compnr, int code);

// True when a row action with flags on table is the row change alone: the
// table is not referenced with counters or cascades and its own references
// are not the driver's.
bool ref_plain(const DrvTable &table, int32_t flags);

// The row actions with their reference work; 0 or -1 with c.error.
int ref_insert(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags);
int ref_delete(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags,
               bool cascade);
int ref_update(RefContext &c, const BackendTable &t, int compnr, const uint8_t *before, const uint8_t *after,
               int32_t flags, bool cascade);
// Kind 5: adds the Refcntd/Refcntu values of row to the row with its key.
int ref_count_delta(RefContext &c, const BackendTable &t, const uint8_t *row);
// Whether a counter record only lowers counters (a child leaving its
// parent), which a missing parent row or table does not refuse.
bool ref_count_only_decreases(const DrvTable &t, const uint8_t *row);
// Deletes every row as a delete with cascade would (clear/drop through
// the reference path).
int ref_clear(RefContext &c, const BackendTable &t, int compnr, int32_t flags);
// clr_ref_cnt: both counters of every row back to 0.
int ref_clear_counts(RefContext &c, const BackendTable &t);
// EXE_ROW_CNTR codes 3-8 for the stored row: 0 when no reference holds it,
// -1 with E_VDB_REF_EXISTS when one does (or another error).
int ref_check_row(RefContext &c, const BackendTable &t, int compnr, const std::vector<uint8_t> &row, int code);
