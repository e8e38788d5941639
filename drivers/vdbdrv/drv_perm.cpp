// Permissions of the database driver: the permission file, its entries in
// the DD_INFO_TABLE answer, and the check of actions the client hands over.
//
// A line of the file is
//     table pattern|company|level|mode|column|condition
// with "#" starting a comment line. The pattern uses shell wildcards and
// ignores case; company -1 means every company; the column and the
// condition may be empty, the condition being the rest of the line.
#include "drv_perm.h"

#include "vdb_errno.h"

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

int drv_perm_check(const std::vector<DrvPermission> &perms, const std::string &table, int compnr, int required)
{
    // Conditions are the client's expression language over the row: the
    // driver does not evaluate them, so conditional entries neither grant
    // nor refuse here. Column entries concern single fields, not actions.
    bool any = false;
    for (const DrvPermission &p : perms) {
        if (!applies(p, table) || (p.company != -1 && p.company != compnr) || !p.condition.empty() ||
            !p.column.empty())
            continue;
        any = true;
        if (p.mode > required)
            return 0;
    }
    return any ? E_VDB_NO_PERMISSION : 0;
}
