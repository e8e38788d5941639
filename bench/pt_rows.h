// Reading dpt's test tables back out of the driver's SQLite database, without
// the client stack: the row layout of a generated test table taken from its
// DD file and its package's domain list in a product root laid out by
// tools/mkroot, and the checksum rules over the stored row images (row sum 0
// per row; carrier byte 1 summing to 0 over committed groups). Shared by the
// end-to-end tests, the row checker `ptrows` and the insert benchmark's
// baseline, so that all three read a root the same way.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ptrows {

// One stored column of a test table, in the order of its DD file, which is
// also the order of its bytes in the row image.
struct RowColumn {
    std::string field;  // own name, without "table."
    char type = 0;      // domain type letter: b i l f d s
    int offset = 0;
    int length = 0;     // domain length times depth
};

struct RowIndex {
    int number = 0;
    bool unique = true;  // no ":DUPL:1"
    bool active = false;
    std::vector<std::string> fields;
};

struct RowLayout {
    std::string table;
    std::vector<RowColumn> columns;
    std::vector<RowIndex> indexes;
    int extra_offset = 0;  // "_dlock" (4 bytes), then "_compnr" (2 bytes)
    int row_length = 0;    // extra_offset + 6
    int refcntd = -1;      // positions in columns
    int refcntu = -1;
};

// ":TAG:value" lines grouped into records that start with a one-letter line.
struct DdRecord {
    char kind = 0;
    std::vector<std::pair<std::string, std::string>> tags;
    std::string get(const std::string &tag) const
    {
        for (const auto &t : tags)
            if (t.first == tag)
                return t.second;
        return "";
    }
};

inline bool read_records(const std::string &path, std::vector<DdRecord> &out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() == 1 && std::isupper(static_cast<unsigned char>(line[0]))) {
            out.push_back(DdRecord{line[0], {}});
        } else if (line.size() > 5 && line[0] == ':' && line[5] == ':' && !out.empty()) {
            out.back().tags.emplace_back(line.substr(1, 4), line.substr(6));
        }
    }
    return true;
}

// The words of a key text: names separated by blanks.
inline std::vector<std::string> key_fields(const std::string &text)
{
    std::vector<std::string> fields;
    std::string word;
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            size_t point = word.find('.');
            fields.push_back(point == std::string::npos ? word : word.substr(point + 1));
            word.clear();
        }
    }
    return fields;
}

// The layout of `table` (8 characters: package, module, number) below root.
// Offsets run through the file's columns in file order; the dictionary adds
// "_dlock" and "_compnr" where they end. false with a reason in why.
inline bool read_row_layout(const std::string &root, const std::string &table, RowLayout &layout,
                            std::string &why)
{
    if (table.size() < 5) {
        why = table + ": not a test table name";
        return false;
    }
    std::string package = table.substr(0, 2);
    std::string dd_path = root + "/dd/d" + table.substr(0, 5) + "/d" + table;
    std::string pd_path = root + "/dd/d" + package + ".pd/d" + package + ".pd";
    std::vector<DdRecord> domains, records;
    if (!read_records(pd_path, domains)) {
        why = "cannot read " + pd_path;
        return false;
    }
    if (!read_records(dd_path, records)) {
        why = "cannot read " + dd_path;
        return false;
    }
    std::map<std::string, std::pair<char, int>> domain_of;
    for (const DdRecord &d : domains)
        if (d.kind == 'D' && !d.get("TYPE").empty())
            domain_of[d.get("NAME")] = {d.get("TYPE")[0], std::atoi(d.get("CLEN").c_str())};

    layout = RowLayout{};
    layout.table = table;
    int running = 0;
    for (const DdRecord &r : records) {
        if (r.kind == 'F') {
            std::string name = r.get("NAME");
            auto dom = domain_of.find(r.get("DOMA"));
            if (dom == domain_of.end()) {
                why = name + ": domain " + r.get("DOMA") + " not in " + pd_path;
                return false;
            }
            int depth = std::max(1, std::atoi(r.get("DEPT").c_str()));
            RowColumn c;
            c.field = name.substr(name.find('.') + 1);
            c.type = dom->second.first;
            c.offset = running;
            c.length = dom->second.second * depth;
            running += c.length;
            if (c.field == "Refcntd")
                layout.refcntd = int(layout.columns.size());
            if (c.field == "Refcntu")
                layout.refcntu = int(layout.columns.size());
            layout.columns.push_back(c);
        } else if (r.kind == 'I') {
            RowIndex x;
            x.number = std::atoi(r.get("IDNO").c_str());
            x.unique = r.get("DUPL") != "1";
            x.active = r.get("ACTI") == "1";
            x.fields = key_fields(r.get("KEYL"));
            layout.indexes.push_back(x);
        }
    }
    if (layout.refcntu < 0 || layout.columns[size_t(layout.refcntu)].length != 4) {
        why = table + ": no four-byte Refcntu column, so no carrier bytes";
        return false;
    }
    layout.extra_offset = running;
    layout.row_length = running + 6;
    return true;
}

// Carrier bytes 0 and 1 are the two lowest-addressed bytes of the host's
// little-endian long; the stored image holds longs big-endian, so they are
// its last two bytes.
inline uint8_t carrier_byte(const RowLayout &layout, const uint8_t *image, int n)
{
    return image[layout.columns[size_t(layout.refcntu)].offset + 3 - n];
}

// The 8-bit sum that dpt keeps at 0 for every row: both carrier bytes, every
// data column and "_compnr"; "Refcntd", the rest of "Refcntu" and "_dlock"
// do not count.
inline uint8_t row_sum(const RowLayout &layout, const uint8_t *image)
{
    unsigned sum = carrier_byte(layout, image, 0) + carrier_byte(layout, image, 1);
    for (size_t i = 0; i < layout.columns.size(); ++i) {
        if (int(i) == layout.refcntd || int(i) == layout.refcntu)
            continue;
        const RowColumn &c = layout.columns[i];
        for (int k = 0; k < c.length; ++k)
            sum += image[c.offset + k];
    }
    sum += image[layout.extra_offset + 4] + image[layout.extra_offset + 5];
    return uint8_t(sum);
}

// What a table of the database holds, as the checksum rules see it.
struct TableCheck {
    bool exists = false;
    long rows = 0;
    long bad_length = 0;    // images of another length than the layout's
    long bad_sum = 0;       // rows whose row sum is not 0
    uint8_t carrier_high = 0;  // 8-bit sum of carrier byte 1 over all rows
};

// The physical table the driver keeps a test table's company in.
inline std::string physical_table(const std::string &table, int company)
{
    std::string lower;
    for (char c : table)
        lower += char(std::tolower(static_cast<unsigned char>(c)));
    char number[8];
    std::snprintf(number, sizeof number, "%03d", company & 0xffff);
    return "t_" + lower + "_" + number;
}

// 0, or -1 when the database cannot be read (why says so).
inline int check_table(sqlite3 *db, const RowLayout &layout, int company, TableCheck &out,
                       std::string &why)
{
    out = TableCheck{};
    std::string name = physical_table(layout.table, company);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st,
                           nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return -1;
    }
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    out.exists = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    if (!out.exists)
        return 0;
    std::string sql = "SELECT \"_row\" FROM \"" + name + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return -1;
    }
    int rc;
    unsigned carrier_high = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++out.rows;
        auto *image = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
        if (sqlite3_column_bytes(st, 0) != layout.row_length || image == nullptr) {
            ++out.bad_length;
            continue;
        }
        if (row_sum(layout, image) != 0)
            ++out.bad_sum;
        carrier_high += carrier_byte(layout, image, 1);
    }
    if (rc != SQLITE_DONE)
        why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    out.carrier_high = uint8_t(carrier_high);
    return rc == SQLITE_DONE ? 0 : -1;
}

// The database file of the "visam" server of a root laid out by tools/mkroot.
inline std::string database_of(const std::string &root) { return root + "/data/visam.db"; }

}  // namespace ptrows
