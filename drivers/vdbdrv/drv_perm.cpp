// Permissions of the database driver: the permission file, its entries in
// the DD_INFO_TABLE answer, and the check of actions the client hands over.
// The check is the client's own (ordered entries, conditions over the row
// in the expression language), so that an action the driver checks because
// the client did not know the permissions yet gets the answer the client
// would have given.
//
// A line of the file is
//     table pattern|company|level|mode|column|condition
// with "#" starting a comment line. The pattern uses shell wildcards and
// ignores case; company -1 means every company; the column and the
// condition may be empty, the condition being the rest of the line.
#include "drv_perm.h"

#include "al_log.h"
#include "dbc.h"
#include "dbc_perm.h"
#include "dd.h"
#include "vdb_errno.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include <cerrno>
#include <charconv>
#include <fnmatch.h>
#include <fstream>
#include <utility>

namespace {

bool number(const std::string &text, int32_t lo, int32_t hi, int32_t &v)
{
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    return ec == std::errc() && p == end && v >= lo && v <= hi;
}

bool applies(const DrvPermission &p, const std::string &table)
{
    return fnmatch(p.pattern.c_str(), table.c_str(), FNM_CASEFOLD) == 0;
}

// Longest text the client takes for a column name and a condition.
constexpr size_t MAX_COLUMN = 64;
constexpr size_t MAX_CONDITION = 4096;

}  // namespace

int drv_perm_load(const std::string &path, std::vector<DrvPermission> &out, int *bad_line)
{
    out.clear();
    std::ifstream f(path);
    if (!f)
        return 0;
    std::vector<DrvPermission> perms;
    std::string line;
    for (int n = 1; std::getline(f, line); ++n) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        size_t at = 0;
        // Five separators; whatever follows the fifth is the condition.
        for (int i = 0; i < 5; ++i) {
            size_t bar = line.find('|', at);
            if (bar == std::string::npos)
                break;
            fields.push_back(line.substr(at, bar - at));
            at = bar + 1;
        }
        fields.push_back(line.substr(at));
        DrvPermission p;
        int32_t company = 0, level = 0, mode = 0;
        if (fields.size() != 6 || fields[0].empty() || !number(fields[1], -1, 32767, company) ||
            !number(fields[2], 0, 255, level) || !number(fields[3], -128, 127, mode) ||
            fields[4].size() > MAX_COLUMN || fields[5].size() > MAX_CONDITION) {
            *bad_line = n;
            return -1;
        }
        p.pattern = fields[0];
        p.company = company;
        p.level = int16_t(level);
        p.mode = int16_t(mode);
        p.column = fields[4];
        p.condition = fields[5];
        perms.push_back(std::move(p));
    }
    out = std::move(perms);
    return 0;
}

void drv_perm_answer(const std::vector<DrvPermission> &perms, const std::string &table, DrvOut &out)
{
    out.shrt(-2);
    // One group per company and level, in the order the file first names them.
    std::vector<std::pair<int32_t, int16_t>> groups;
    for (const DrvPermission &p : perms)
        if (applies(p, table)) {
            std::pair<int32_t, int16_t> g{p.company, p.level};
            bool known = false;
            for (const auto &h : groups)
                known = known || h == g;
            if (!known)
                groups.push_back(g);
        }
    for (const auto &[company, level] : groups) {
        out.lng(company);
        out.shrt(level);
        for (const DrvPermission &p : perms)
            if (applies(p, table) && p.company == company && p.level == level) {
                out.shrt(p.mode);
                out.text(p.column);
                out.lng(int32_t(p.condition.size()));
                out.text(p.condition);
            }
        out.shrt(-2);
    }
    out.lng(-3);
}

namespace {

// The client's form of one table's permissions for one company: the
// ordered entries with compiled conditions, and a dictionary table over the
// definition's columns for the names the conditions use. Kept while the
// definition stays the same.
struct PermCache {
    std::string fingerprint;
    std::deque<DdColumn> column_store;
    std::vector<DdColumn> columns;  // sorted by field name
    DdTable table{};
    VdbPermEntry *entries = nullptr;
    bool any = false;
};

// Stands for a column entry: such entries concern single fields and never
// decide an action.
DdColumn column_entry{};

std::map<std::pair<std::string, int>, PermCache> caches;

void free_entries(PermCache &c)
{
    DbcTableInfo info{};
    info.permissions = c.entries;
    vdb_free_permissions(&info);
    c.entries = nullptr;
}

PermCache &cache_for(const std::vector<DrvPermission> &perms, const DrvTable &t, int compnr)
{
    PermCache &c = caches[{t.name, compnr}];
    std::string fingerprint = drv_fingerprint(t);
    if (c.fingerprint == fingerprint && !fingerprint.empty())
        return c;
    free_entries(c);
    c.fingerprint = fingerprint;
    c.any = false;
    std::string table = drv_physical_name(t.name);
    c.columns.clear();
    for (const DrvColumn &col : t.columns) {
        DdColumn d{};
        std::snprintf(d.name, sizeof d.name, "%s.%s", table.c_str(), col.name.c_str());
        d.type = uint8_t(col.type);
        d.offset = uint16_t(col.offset);
        d.length = uint16_t(col.length);
        d.depth = uint8_t(col.depth);
        d.flags = uint8_t(col.flags);
        c.columns.push_back(d);
    }
    std::sort(c.columns.begin(), c.columns.end(), [](const DdColumn &a, const DdColumn &b) {
        return std::strcmp(std::strchr(a.name, '.') + 1, std::strchr(b.name, '.') + 1) < 0;
    });
    c.table = DdTable{};
    std::snprintf(c.table.name, sizeof c.table.name, "%s", table.c_str());
    c.table.columns = c.columns.data();
    c.table.column_count = uint16_t(c.columns.size());
    c.table.row_length = uint16_t(t.row_length);
    for (const DrvPermission &p : perms) {
        if (!applies(p, t.name) || (p.company != -1 && p.company != compnr))
            continue;
        DdColumn *column = p.column.empty() ? nullptr : &column_entry;
        if (define_vdb_permission(&c.entries, p.level, p.mode, column, p.condition.c_str()) == 0)
            c.any = true;
    }
    return c;
}

}  // namespace

int drv_perm_check(const std::vector<DrvPermission> &perms, const DrvTable &table, int compnr, int kind,
                   const std::vector<uint8_t> *row)
{
    if (perms.empty())
        return 0;
    PermCache &c = cache_for(perms, table, compnr);
    if (!c.any)
        return 0;
    // Conditions read the row up to the definition's row length: a shorter
    // record is read as if zero-filled, never past its end.
    std::vector<uint8_t> image;
    if (row != nullptr) {
        image = *row;
        if (image.size() < size_t(table.row_length))
            image.resize(size_t(table.row_length), 0);
    }
    if (vdb_perm_decide(c.entries, &c.table, kind, row != nullptr ? image.data() : nullptr) == 0)
        return 0;
    log_mesg(__FILE_NAME__, __LINE__, "vdbdrv", LOG_INFO, "no permission for %s on %s company %d",
             kind >= 100 ? vdb_row_action(kind) : vdb_table_action(kind), table.name.c_str(), compnr);
    return E_VDB_NO_PERMISSION;
}
