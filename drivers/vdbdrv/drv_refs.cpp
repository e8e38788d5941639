// The driver's side of referential integrity: counters of parents, the
// restrictions and cascades of parents, and the table-wide actions on
// referenced tables. Every change runs in the session's open transaction;
// the caller puts a savepoint around one record, so that a cascade that
// fails half-way leaves nothing of that record behind.
//
// A row is deleted (or re-keyed) before its children are cascaded, as the
// client does it itself: a table that references itself then finds the
// row gone instead of cascading into it again, and every step of a cascade
// removes or changes a row, so the work always ends.
#include "drv_refs.h"
#include "al_byteorder.h"

#include "al_log.h"
#include "dd.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>

namespace {

int fail(RefContext &c, int error)
{
    c.error = error;
    return -1;
}

int update_mode(int mode)
{
    return mode >> 2 & 7;
}

int delete_mode(int mode)
{
    return mode >> 5 & 7;
}

int key_check(int mode)
{
    return mode & 3;
}

// An optional reference counts only when the action asks for it.
bool applies(int mode, int32_t flags)
{
    return !(mode & 0x100) || (flags & REF_OPTIONAL);
}

// "table.field": the table (at most 8 characters, trailing blanks off) and
// the field.
std::string table_of(const std::string &full)
{
    std::string t = full.substr(0, std::min(full.find('.'), size_t(DD_TABLE_NAME_LEN)));
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    return t;
}

std::string field_of(const std::string &full)
{
    size_t dot = full.find('.');
    return dot == std::string::npos ? "" : full.substr(dot + 1);
}

bool same_name(const std::string &a, const std::string &b)
{
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

const DrvTable *dd_of(const RefContext &c, const std::string &name)
{
    auto it = c.dds->find(name);
    return it == c.dds->end() ? nullptr : &it->second;
}

void note_missing(RefContext &c, const std::string &name, int compnr)
{
    auto entry = std::make_pair(name, compnr);
    if (std::find(c.missing.begin(), c.missing.end(), entry) == c.missing.end())
        c.missing.push_back(entry);
}

bool is_string(int type)
{
    return type == DDT_STRING || type == DDT_MSTRING;
}

std::vector<uint8_t> field_bytes(const DrvTable &t, const std::vector<int> &positions, const uint8_t *row)
{
    std::vector<uint8_t> out;
    for (int p : positions) {
        const DrvColumn &col = t.columns[size_t(p)];
        out.insert(out.end(), row + col.offset, row + col.offset + col.length);
    }
    return out;
}

std::vector<int> primary_positions(const DrvTable &t)
{
    return t.primary < 0 ? std::vector<int>{} : t.indexes[size_t(t.primary)].positions;
}

// A foreign key counts as filled when no component is empty: 0 for the
// number kinds, all blanks (or NULs) for strings.
bool filled(const DrvTable &t, const std::vector<int> &positions, const uint8_t *row)
{
    for (int p : positions) {
        const DrvColumn &col = t.columns[size_t(p)];
        const uint8_t *v = row + col.offset;
        bool empty = is_string(col.type) ? std::all_of(v, v + col.length, [](uint8_t b) { return b == ' ' || b == 0; })
                                         : std::all_of(v, v + col.length, [](uint8_t b) { return b == 0; });
        if (empty)
            return false;
    }
    return true;
}

// The 32-bit big-endian counter column named name, -1 when the table has none.
int counter_column(const DrvTable &t, const char *name)
{
    int p = drv_column(t, name);
    return p >= 0 && t.columns[size_t(p)].length == 4 ? p : -1;
}


int32_t counter(const DrvTable &t, const char *name, const uint8_t *row)
{
    int p = counter_column(t, name);
    return p < 0 ? 0 : be_get_s32(row + t.columns[size_t(p)].offset);
}

void add_counter(const DrvTable &t, const char *name, uint8_t *row, int32_t delta)
{
    int p = counter_column(t, name);
    if (p >= 0) {
        uint8_t *at = row + t.columns[size_t(p)].offset;
        be_put32(at, int32_t(uint32_t(be_get_s32(at)) + uint32_t(delta)));
    }
}

void copy_counter(const DrvTable &t, const char *name, uint8_t *to, const uint8_t *from)
{
    int p = counter_column(t, name);
    if (p >= 0)
        std::memcpy(to + t.columns[size_t(p)].offset, from + t.columns[size_t(p)].offset, 4);
}

// The stored row with the primary key of row.
int read_stored(RefContext &c, const BackendTable &t, const uint8_t *row, std::vector<uint8_t> &stored)
{
    if (t.dd->primary < 0)
        return fail(c, E_VDB_NOPRIMKEY);
    std::vector<uint8_t> key = field_bytes(*t.dd, primary_positions(*t.dd), row);
    int error = 0;
    if (c.backend->read_row(c.conn, &t, key.data(), &stored, &error) != 0)
        return fail(c, error);
    stored.resize(size_t(t.dd->row_length), 0);
    return 0;
}

bool plain(const DrvTable &t, int32_t flags)
{
    return ref_plain(t, flags);
}

// Flags of the rows a cascade reaches: the whole subtree is on this driver,
// so its counters and query restrictions are ours as well.
int32_t cascade_flags(int32_t flags)
{
    return REF_COUNTERS | REF_RUNTIME | (flags & REF_OPTIONAL);
}

// ---- Parents --------------------------------------------------------------------------

// The parent of reference r for the child row: checked to exist (check)
// and its counters moved by delta where the reference is counted.
int adjust_parent(RefContext &c, const BackendTable &t, int compnr, const DrvRefr &r, const uint8_t *row,
                  int32_t delta, bool check, int32_t flags)
{
    if (key_check(r.mode) == 3 || !applies(r.mode, flags))
        return 0;
    bool counted_d = delete_mode(r.mode) == 1;
    bool counted_u = update_mode(r.mode) == 1;
    if (!check && !(counted_d || counted_u))
        return 0;
    std::vector<int> positions = drv_field_positions(*t.dd, field_of(r.column));
    if (positions.empty()) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "reference column %s not in table %s", r.column.c_str(),
                 t.dd->name.c_str());
        return fail(c, E_VDB_REF_UNDEFINED);
    }
    if (key_check(r.mode) == 2 && !filled(*t.dd, positions, row))
        return 0;
    std::string parent = table_of(r.target);
    // Physical company mode: the parent lives under the child's physical company.
    int parent_compnr = (r.mode & 0x1000) ? t.compnr : compnr;
    BackendTable pt{};
    bool exists = false;
    if (ref_table(c, parent, parent_compnr, pt, &exists, false) != 0)
        return -1;
    if (!exists)
        return check ? fail(c, E_VDB_NO_TABLE) : 0;
    std::vector<uint8_t> key = field_bytes(*t.dd, positions, row);
    if (int(key.size()) != drv_key_length(*pt.dd)) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "reference %s does not match the key of %s", r.column.c_str(),
                 parent.c_str());
        return fail(c, E_VDB_ILLEGAL_STATE);
    }
    std::vector<uint8_t> prow;
    int error = 0;
    if (c.backend->read_row(c.conn, &pt, key.data(), &prow, &error) != 0) {
        // A parent already gone only matters when it must be there.
        if (error == E_VDB_NOREC && !check)
            return 0;
        return fail(c, error);
    }
    if (delta == 0 || !(counted_d || counted_u))
        return 0;
    prow.resize(size_t(pt.dd->row_length), 0);
    std::vector<uint8_t> after = prow;
    if (counted_d)
        add_counter(*pt.dd, "Refcntd", after.data(), delta);
    if (counted_u)
        add_counter(*pt.dd, "Refcntu", after.data(), delta);
    if (after == prow)
        return fail(c, E_VDB_NO_REFCOUNT);
    if (c.backend->update_row(c.conn, &pt, prow.data(), after.data(), &error) != 0)
        return fail(c, error);
    return 0;
}

// ---- Children ---------------------------------------------------------------------------

struct Children {
    BackendTable table{};
    int compnr = 0;
    std::vector<int> positions;         // the referencing columns in the child
    std::vector<int> parent_positions;  // the referenced columns in the parent
    std::vector<std::vector<uint8_t>> rows;
};

// Places the parent's values of the referenced columns (or empty values
// when parent_row is none) into the child's referencing columns of row.
void place(const DrvTable &parent, const uint8_t *parent_row, const Children &k, uint8_t *row)
{
    const DrvTable &child = *k.table.dd;
    for (size_t i = 0; i < k.positions.size(); ++i) {
        const DrvColumn &to = child.columns[size_t(k.positions[i])];
        uint8_t *at = row + to.offset;
        std::memset(at, is_string(to.type) ? ' ' : 0, size_t(to.length));
        if (parent_row && i < k.parent_positions.size()) {
            const DrvColumn &from = parent.columns[size_t(k.parent_positions[i])];
            std::memcpy(at, parent_row + from.offset, size_t(std::min(from.length, to.length)));
        }
    }
}

// The child rows of entry e that reference parent_row. A child table that
// does not exist for the company has none.
int find_children(RefContext &c, const BackendTable &t, int compnr, const DrvRefc &e, const uint8_t *parent_row,
                  Children &k)
{
    std::string child = table_of(e.column);
    k.compnr = compnr;
    bool exists = false;
    if (ref_table(c, child, compnr, k.table, &exists, false) != 0)
        return -1;
    k.rows.clear();
    if (!exists)
        return 0;
    const DrvTable &cd = *k.table.dd;
    k.positions = drv_field_positions(cd, field_of(e.column));
    k.parent_positions = primary_positions(*t.dd);
    for (const DrvRefr &r : cd.refr)
        if (same_name(r.column, e.column)) {
            std::vector<int> target = drv_field_positions(*t.dd, field_of(r.target));
            if (!target.empty())
                k.parent_positions = target;
        }
    if (k.positions.empty() || k.positions.size() != k.parent_positions.size()) {
        log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", 0, "reference %s does not match table %s", e.column.c_str(),
                 t.dd->name.c_str());
        return fail(c, E_VDB_ILLEGAL_STATE);
    }
    std::vector<uint8_t> match(size_t(cd.row_length), 0);
    place(*t.dd, parent_row, k, match.data());
    int error = 0;
    if (c.backend->find_rows(c.conn, &k.table, k.positions, match.data(), &k.rows, &error) != 0)
        return fail(c, error);
    return 0;
}

// 605 when a child of an entry selected by wanted references the row.
template <typename Wanted>
int restrict_children(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags,
                      const std::string &skip, Wanted wanted)
{
    for (const DrvRefc &e : t.dd->refc) {
        if (!applies(e.mode, flags) || same_name(e.column, skip) || !wanted(e))
            continue;
        Children k;
        if (find_children(c, t, compnr, e, row, k) != 0)
            return -1;
        if (!k.rows.empty())
            return fail(c, E_VDB_REF_EXISTS);
    }
    return 0;
}

int do_delete(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags, bool cascade,
              const std::string &skip);
int do_update(RefContext &c, const BackendTable &t, int compnr, const uint8_t *before, const uint8_t *after_in,
              int32_t flags, bool cascade, const std::string &skip);

// Runs the cascades of the delete (update false) or key update of the
// parent row old_row; new_row is the parent's new image for an update.
int cascade(RefContext &c, const BackendTable &t, int compnr, const uint8_t *old_row, const uint8_t *new_row,
            int32_t flags, const std::string &skip, bool update)
{
    int32_t sub = cascade_flags(flags);
    for (const DrvRefc &e : t.dd->refc) {
        int mode = update ? update_mode(e.mode) : delete_mode(e.mode);
        if ((mode != 2 && mode != 3) || !applies(e.mode, flags) || same_name(e.column, skip))
            continue;
        Children k;
        if (find_children(c, t, compnr, e, old_row, k) != 0)
            return -1;
        for (const std::vector<uint8_t> &child : k.rows) {
            int r;
            if (!update && mode == 2) {
                r = do_delete(c, k.table, k.compnr, child.data(), sub, true, e.column);
            } else {
                // Cascade update takes the new key, nullify the empty values.
                std::vector<uint8_t> changed = child;
                place(*t.dd, mode == 2 ? new_row : nullptr, k, changed.data());
                r = do_update(c, k.table, k.compnr, child.data(), changed.data(), sub, true, e.column);
            }
            // A row an earlier branch of the cascade already took is fine.
            if (r != 0 && c.error != E_VDB_NOREC)
                return -1;
        }
    }
    return 0;
}

int do_delete(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags, bool cascading,
              const std::string &skip)
{
    const DrvTable &dd = *t.dd;
    int error = 0;
    if (plain(dd, flags))
        return c.backend->delete_row(c.conn, &t, row, &error) == 0 ? 0 : fail(c, error);
    std::vector<uint8_t> stored;
    if (read_stored(c, t, row, stored) != 0)
        return -1;
    if ((dd.ref_flags & 2) && counter(dd, "Refcntd", stored.data()) != 0)
        return fail(c, E_VDB_REF_EXISTS);
    if ((flags & REF_RUNTIME) &&
        restrict_children(c, t, compnr, stored.data(), flags, skip,
                          [](const DrvRefc &e) { return delete_mode(e.mode) == 4; }) != 0)
        return -1;
    if (c.backend->delete_row(c.conn, &t, stored.data(), &error) != 0)
        return fail(c, error);
    if (flags & REF_COUNTERS)
        for (const DrvRefr &r : dd.refr)
            if (!same_name(r.column, skip) && adjust_parent(c, t, compnr, r, stored.data(), -1, false, flags) != 0)
                return -1;
    return cascading ? cascade(c, t, compnr, stored.data(), nullptr, flags, skip, false) : 0;
}

int do_update(RefContext &c, const BackendTable &t, int compnr, const uint8_t *before, const uint8_t *after_in,
              int32_t flags, bool cascading, const std::string &skip)
{
    const DrvTable &dd = *t.dd;
    int error = 0;
    if (plain(dd, flags))
        return c.backend->update_row(c.conn, &t, before, after_in, &error) == 0 ? 0 : fail(c, error);
    std::vector<uint8_t> stored;
    if (read_stored(c, t, before, stored) != 0)
        return -1;
    std::vector<uint8_t> after(after_in, after_in + dd.row_length);
    // Counters kept here are ours: the client's image of them may be older.
    if (dd.ref_flags & 1)
        copy_counter(dd, "Refcntu", after.data(), stored.data());
    if (dd.ref_flags & 2)
        copy_counter(dd, "Refcntd", after.data(), stored.data());
    std::vector<int> key = primary_positions(dd);
    bool key_changed = field_bytes(dd, key, stored.data()) != field_bytes(dd, key, after.data());
    if (key_changed && (dd.ref_flags & 1) && counter(dd, "Refcntu", stored.data()) != 0)
        return fail(c, E_VDB_REF_EXISTS);
    if (key_changed && (flags & REF_RUNTIME) &&
        restrict_children(c, t, compnr, stored.data(), flags, skip,
                          [](const DrvRefc &e) { return update_mode(e.mode) == 4; }) != 0)
        return -1;
    if (flags & REF_COUNTERS)
        for (const DrvRefr &r : dd.refr) {
            std::vector<int> positions = drv_field_positions(dd, field_of(r.column));
            if (same_name(r.column, skip) ||
                field_bytes(dd, positions, stored.data()) == field_bytes(dd, positions, after.data()))
                continue;
            if (adjust_parent(c, t, compnr, r, after.data(), +1, true, flags) != 0 ||
                adjust_parent(c, t, compnr, r, stored.data(), -1, false, flags) != 0)
                return -1;
        }
    if (c.backend->update_row(c.conn, &t, stored.data(), after.data(), &error) != 0)
        return fail(c, error);
    if (cascading && key_changed)
        return cascade(c, t, compnr, stored.data(), after.data(), flags, skip, true);
    return 0;
}

// ---- What a record needs --------------------------------------------------------------

void need_parents(RefContext &c, const DrvTable &t, int compnr, int32_t flags)
{
    for (const DrvRefr &r : t.refr)
        if (key_check(r.mode) != 3 && applies(r.mode, flags) && !dd_of(c, table_of(r.target)))
            note_missing(c, table_of(r.target), compnr);
}

// Children of t for a delete or an update: the query-restricted ones when
// with4, and when cascading the cascaded ones with their own subtrees.
void need_children(RefContext &c, const DrvTable &t, int compnr, bool update, bool cascading, bool with4,
                   int32_t flags, std::set<std::string> &visited)
{
    for (const DrvRefc &e : t.refc) {
        int mode = update ? update_mode(e.mode) : delete_mode(e.mode);
        bool wanted = (mode == 4 && with4) || (cascading && (mode == 2 || mode == 3));
        if (!wanted || !applies(e.mode, flags))
            continue;
        std::string name = table_of(e.column);
        const DrvTable *child = dd_of(c, name);
        if (!child) {
            note_missing(c, name, compnr);
            continue;
        }
        if (mode == 4 || !visited.insert(name + (update || mode == 3 ? "/u" : "/d")).second)
            continue;
        int32_t sub = cascade_flags(flags);
        need_parents(c, *child, compnr, sub);
        // A deleted child cascades its deletes; a re-keyed or nullified one
        // may change its own key.
        need_children(c, *child, compnr, update || mode == 3, true, true, sub, visited);
    }
}

}  // namespace

// ---- Interface ----------------------------------------------------------------------------

bool ref_plain(const DrvTable &t, int32_t flags)
{
    return t.ref_flags == 0 && t.refc.empty() && (t.refr.empty() || !(flags & REF_COUNTERS));
}

int ref_table(RefContext &c, const std::string &name, int compnr, BackendTable &t, bool *exists,
              bool allow_mismatch, std::string *fingerprint)
{
    const DrvTable *dd = dd_of(c, name);
    if (!dd) {
        note_missing(c, name, compnr);
        return fail(c, E_VDB_NO_DD);
    }
    t.dd = dd;
    t.physical = drv_physical_name(name);
    t.compnr = c.companies_mapped ? compnr : drv_physical_company(*dd, compnr);
    int found = 0;
    int error = 0;
    std::string stored;
    if (c.backend->table_exists(c.conn, &t, &found, &stored, &error) != 0)
        return fail(c, error);
    *exists = found != 0;
    if (fingerprint)
        *fingerprint = stored;
    std::string wanted = drv_fingerprint(*dd);
    if (found && !allow_mismatch && stored != wanted) {
        if (drv_fingerprint_layout(stored) == drv_fingerprint_layout(wanted))
            log_mesg(__FILE_NAME__, __LINE__, "DD corrupt", 0,
                     "%s is ordered for another locale or key format than %s: alter the table to rebuild its keys",
                     name.c_str(), drv_fingerprint_order().c_str());
        else
            log_mesg(__FILE_NAME__, __LINE__, "DD corrupt", 0, "DD of %s differs from the stored table", name.c_str());
        return fail(c, E_VDB_DD_CORRUPT);
    }
    return 0;
}

void ref_needed(RefContext &c, const DrvTable &t, int compnr, int op, int32_t flags)
{
    std::set<std::string> visited;
    bool counters = flags & REF_COUNTERS;
    bool runtime = flags & REF_RUNTIME;
    switch (op) {
    case 1:  // insert
        if (counters)
            need_parents(c, t, compnr, flags);
        break;
    case 2:  // delete
    case 6:  // delete with cascade
        if (counters)
            need_parents(c, t, compnr, flags);
        need_children(c, t, compnr, false, op == 6, runtime, flags, visited);
        break;
    case 4:  // update after-image
    case 7:  // with cascade
        if (counters)
            need_parents(c, t, compnr, flags);
        need_children(c, t, compnr, true, op == 7, runtime, flags, visited);
        break;
    case 9:  // clear and drop through the reference path
    case 10:
        if (counters) {
            need_parents(c, t, compnr, cascade_flags(flags));
            need_children(c, t, compnr, false, true, true, cascade_flags(flags), visited);
        }
        break;
    default:
        break;
    }
}

void ref_needed_check(RefContext &c, const DrvTable &t, int compnr, int code)
{
    bool update = code % 2 == 0;
    for (const DrvRefc &e : t.refc) {
        int mode = update ? update_mode(e.mode) : delete_mode(e.mode);
        bool wanted = code >= 7 || ((code == 3 || code == 4) && mode == 4);
        std::string name = table_of(e.column);
        if (wanted && !dd_of(c, name))
            note_missing(c, name, compnr);
    }
}

int ref_insert(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags)
{
    if (flags & REF_COUNTERS)
        for (const DrvRefr &r : t.dd->refr)
            if (adjust_parent(c, t, compnr, r, row, +1, true, flags) != 0)
                return -1;
    int error = 0;
    return c.backend->insert_row(c.conn, &t, row, &error) == 0 ? 0 : fail(c, error);
}

int ref_delete(RefContext &c, const BackendTable &t, int compnr, const uint8_t *row, int32_t flags, bool cascading)
{
    return do_delete(c, t, compnr, row, flags, cascading, "");
}

int ref_update(RefContext &c, const BackendTable &t, int compnr, const uint8_t *before, const uint8_t *after,
               int32_t flags, bool cascading)
{
    return do_update(c, t, compnr, before, after, flags, cascading, "");
}

bool ref_count_only_decreases(const DrvTable &t, const uint8_t *row)
{
    bool any = false;
    for (const char *name : {"Refcntd", "Refcntu"}) {
        int32_t folded = counter(t, name, row);
        if (folded > 0 || (folded & 1))
            return false;
        any = any || folded < 0;
    }
    return any;
}

int ref_count_delta(RefContext &c, const BackendTable &t, const uint8_t *row)
{
    const DrvTable &dd = *t.dd;
    if (counter_column(dd, "Refcntd") < 0 && counter_column(dd, "Refcntu") < 0)
        return fail(c, E_VDB_NO_REFCOUNT);
    std::vector<uint8_t> stored;
    if (read_stored(c, t, row, stored) != 0) {
        if (c.error != E_VDB_NOREC)
            return -1;
        // A child leaving a parent that is gone already takes nothing from
        // it; any other record needs its parent.
        if (ref_count_only_decreases(dd, row)) {
            c.error = 0;
            return 0;
        }
        return fail(c, E_VDB_REF_NOT_EXIST);
    }
    // The client folds the changes of one parent row into one record: a
    // counter field holds twice the change, or twice a new value plus one
    // when the counter is set.
    std::vector<uint8_t> after = stored;
    for (const char *name : {"Refcntd", "Refcntu"}) {
        int32_t folded = counter(dd, name, row);
        int32_t value = int32_t(int64_t(folded) >> 1);
        if (folded & 1)
            add_counter(dd, name, after.data(), int32_t(uint32_t(value) - uint32_t(counter(dd, name, after.data()))));
        else
            add_counter(dd, name, after.data(), value);
    }
    int error = 0;
    if (after != stored && c.backend->update_row(c.conn, &t, stored.data(), after.data(), &error) != 0)
        return fail(c, error);
    return 0;
}

int ref_clear(RefContext &c, const BackendTable &t, int compnr, int32_t flags)
{
    std::vector<std::vector<uint8_t>> rows;
    int error = 0;
    if (c.backend->find_rows(c.conn, &t, {}, nullptr, &rows, &error) != 0)
        return fail(c, error);
    int32_t sub = cascade_flags(flags);
    for (const std::vector<uint8_t> &row : rows)
        // A row that a cascade of an earlier one took is gone already.
        if (do_delete(c, t, compnr, row.data(), sub, true, "") != 0 && c.error != E_VDB_NOREC)
            return -1;
    return 0;
}

int ref_clear_counts(RefContext &c, const BackendTable &t)
{
    const DrvTable &dd = *t.dd;
    int d = counter_column(dd, "Refcntd");
    int u = counter_column(dd, "Refcntu");
    if (d < 0 && u < 0)
        return fail(c, E_VDB_NO_REFCOUNT);
    std::vector<std::vector<uint8_t>> rows;
    int error = 0;
    if (c.backend->find_rows(c.conn, &t, {}, nullptr, &rows, &error) != 0)
        return fail(c, error);
    for (std::vector<uint8_t> &row : rows) {
        row.resize(size_t(dd.row_length), 0);
        std::vector<uint8_t> after = row;
        for (int p : {d, u})
            if (p >= 0)
                be_put32(after.data() + dd.columns[size_t(p)].offset, 0);
        if (after != row && c.backend->update_row(c.conn, &t, row.data(), after.data(), &error) != 0)
            return fail(c, error);
    }
    return 0;
}

int ref_check_row(RefContext &c, const BackendTable &t, int compnr, const std::vector<uint8_t> &row, int code)
{
    const DrvTable &dd = *t.dd;
    bool update = code % 2 == 0;
    int bit = update ? 1 : 2;
    if ((dd.ref_flags & bit) && counter(dd, update ? "Refcntu" : "Refcntd", row.data()) != 0)
        return fail(c, E_VDB_REF_EXISTS);
    if (code == 5 || code == 6)
        return 0;
    // Optional references are left out, as the client's own check does.
    return restrict_children(c, t, compnr, row.data(), 0, "", [&](const DrvRefc &e) {
        return code >= 7 || (update ? update_mode(e.mode) : delete_mode(e.mode)) == 4;
    });
}
