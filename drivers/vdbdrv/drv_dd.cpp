// Request reading, answer writing and the DD_INFO_TABLE definition of the
// driver. Every count and position from the client is checked against what
// the request itself declares before it is used, so a hostile definition is
// refused instead of indexing past a vector.
#include "drv_dd.h"
#include "kss.h"
#include "al_byteorder.h"

#include "al_strm.h"
#include "dd.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

// ---- Reading ---------------------------------------------------------------------

namespace {

// A definition may not declare more entries than this of any kind; the
// largest row of the dictionary has far fewer columns.
constexpr int MAX_ENTRIES = 4096;
constexpr int32_t MAX_TEXT = 65535;

}  // namespace

bool DrvIn::exact(void *buffer, int32_t n)
{
    if (broken)
        return false;
    // A broken stream stays broken: later calls read nothing and return false, and a count of zero
    // or less reads nothing but still reports the current state.
    if (n > 0 && sread_blok(buffer, n, s) != n)
        broken = true;
    return !broken;
}

uint8_t DrvIn::byte()
{
    // The zeroed buffer makes a failed read return 0, so callers can go on reading and check the
    // broken flag once at the end.
    uint8_t b = 0;
    exact(&b, 1);
    return b;
}

int16_t DrvIn::shrt()
{
    uint8_t b[2] = {};
    exact(b, 2);
    return be_get_s16(b);
}

int32_t DrvIn::lng()
{
    uint8_t b[4] = {};
    exact(b, 4);
    return be_get_s32(b);
}

// Reads bytes up to a NUL terminator. Bytes beyond max are dropped and mark the request bad, but
// reading goes on to the NUL so the stream stays aligned for the next field. For example, with max
// 8 the input "ABCDEFGHIJ\0" gives "ABCDEFGH" and sets bad. A text longer than MAX_TEXT bytes
// breaks the stream instead.
std::string DrvIn::text(size_t max)
{
    std::string out;
    for (int32_t n = 0;; ++n) {
        uint8_t c = byte();
        if (broken || c == 0)
            break;
        if (n >= MAX_TEXT) {
            broken = true;
            break;
        }
        if (out.size() < max)
            out.push_back(char(c));
        else
            bad = true;
    }
    return out;
}

std::vector<uint8_t> DrvIn::bytes(int32_t n)
{
    std::vector<uint8_t> v;
    // A count of zero or less gives an empty vector without touching the stream; a short read also
    // gives an empty vector.
    if (n <= 0)
        return v;
    v.resize(size_t(n));
    if (!exact(v.data(), n))
        v.clear();
    return v;
}

// ---- Writing ---------------------------------------------------------------------

void DrvOut::shrt(int v) { be_append16(bytes, uint16_t(v)); }

// Negative values go out as their two's complement bit pattern, high byte first.
void DrvOut::lng(int32_t v) { be_append32(bytes, uint32_t(v)); }

void DrvOut::raw(const void *data, size_t n)
{
    auto *p = static_cast<const uint8_t *>(data);
    if (n)
        bytes.insert(bytes.end(), p, p + n);
}

void DrvOut::name8(const std::string &name)
{
    // Writes a fixed field of DD_TABLE_NAME_LEN bytes: shorter names are padded with zero bytes,
    // longer ones are cut, and a name that fills the field has no terminator.
    char field[DD_TABLE_NAME_LEN] = {};
    std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
    raw(field, sizeof field);
}

void DrvOut::text(const std::string &t)
{
    // NUL-terminated, the same form DrvIn::text reads back.
    raw(t.data(), t.size());
    byte(0);
}

// Returns 0 on success and -1 if the write or the flush fails; the stream is flushed even when
// there is nothing to write.
int drv_send(Stream *s, const DrvOut &out)
{
    auto n = int32_t(out.bytes.size());
    if (n > 0 && swrite_blok(out.bytes.data(), n, s) != n)
        return -1;
    return sflush(s) == 0 ? 0 : -1;
}

// ---- Names -----------------------------------------------------------------------

namespace {

bool plain_identifier(const std::string &name, size_t max)
{
    // Accepts only letters, digits and underscores, with a length from 1 to max.
    if (name.empty() || name.size() > max)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

int count(DrvIn &in)
{
    // A negative count, or one above MAX_ENTRIES, marks the request bad. Once the request is bad,
    // every count returns 0, so the loops that depend on it read nothing more.
    int n = in.shrt();
    if (n < 0 || n > MAX_ENTRIES)
        in.bad = true;
    return in.bad ? 0 : n;
}

}  // namespace

std::string drv_physical_name(const std::string &name)
{
    // An empty result means the name was refused; drv_read_table relies on this to reject the
    // table name.
    if (!plain_identifier(name, DD_TABLE_NAME_LEN))
        return "";
    std::string lower = name;
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool drv_valid_field(const std::string &name)
{
    return plain_identifier(name, DD_COLUMN_NAME_LEN);
}

int drv_physical_company(const DrvTable &table, int compnr)
{
    // The first mapping that lists compnr decides the result; a company that no mapping lists
    // keeps its own number.
    for (const DrvMapping &m : table.mapping)
        if (std::find(m.logical.begin(), m.logical.end(), compnr) != m.logical.end())
            return m.physical;
    return compnr;
}

// Builds a text that changes whenever the stored layout changes. For example, a stored column
// "amount" of type 3, length 4, offset 0 and depth 1 gives "amount:3:4:0:1:0;". Only the
// COL_NOT_STORED bit of the flags is included, so other flag changes leave the fingerprint
// unchanged. An index is written as "i<number>:<duplicates>:" followed by each position and a
// comma, then ';'.
std::string drv_fingerprint(const DrvTable &t)
{
    std::string f;
    auto field = [&f](int value, char separator) {
        f += std::to_string(value);
        f += separator;
    };
    for (const DrvColumn &c : t.columns) {
        f += c.name;
        f += ':';
        field(c.type, ':');
        field(c.length, ':');
        field(c.offset, ':');
        field(c.depth, ':');
        field(c.flags & COL_NOT_STORED, ';');
    }
    for (const DrvIndex &x : t.indexes) {
        f += 'i';
        field(x.number, ':');
        field(x.duplicates, ':');
        for (int p : x.positions)
            field(p, ',');
        f += ';';
    }
    // The stored keys of strings follow the locale's collation: a table
    // made under another locale (or before keys) has to be rebuilt.
    f += drv_fingerprint_order();
    return f;
}

std::string drv_fingerprint_order()
{
    // The "oKSS" prefix is what drv_fingerprint_layout searches for to split off this part.
    return "oKSS" + std::to_string(KSS_KEY_BYTES) + ":" + kss_current_locale().name + ";";
}

std::string drv_fingerprint_layout(const std::string &f)
{
    // Keeps the separator ';' in front of the order part. A fingerprint with no columns and no
    // indexes starts directly with "oKSS", has no ';' before it, and is returned whole.
    size_t order = f.rfind(";oKSS");
    return order == std::string::npos ? f : f.substr(0, order + 1);
}

int drv_key_length(const DrvTable &t)
{
    // Sums the lengths of the primary index's columns, and gives 0 when there is no primary index.
    // The positions must already have passed drv_read_table's range check.
    if (t.primary < 0)
        return 0;
    int n = 0;
    for (int p : t.indexes[size_t(t.primary)].positions)
        n += t.columns[size_t(p)].length;
    return n;
}

// ---- The definition ----------------------------------------------------------------

int drv_read_table(DrvIn &in, DrvTable &t)
{
    // Resets the output so nothing is left over from an earlier definition.
    t = DrvTable{};
    char name9[DD_TABLE_NAME_LEN + 1] = {};
    // The name field is one byte longer than a table name; the name ends at the first NUL within
    // the first DD_TABLE_NAME_LEN bytes.
    in.exact(name9, sizeof name9);
    t.name.assign(name9, strnlen(name9, DD_TABLE_NAME_LEN));
    int ncols = count(in);
    int ncomb = count(in);
    int nidx = count(in);
    int nrel = count(in);
    t.compnr = in.shrt();
    int nmap = count(in);
    // The wire order is fixed: name, counts, company, mappings, reference counts, flags, then the
    // entry blocks. This loop also stops once the request is bad, so a refused inner count ends
    // the mapping block.
    for (int i = 0; i < nmap && !in.broken && !in.bad; ++i) {
        DrvMapping m;
        m.physical = in.shrt();
        int k = count(in);
        for (int j = 0; j < k && !in.broken; ++j)
            m.logical.push_back(in.shrt());
        t.mapping.push_back(std::move(m));
    }
    int nrefc = count(in);
    int nrefr = count(in);
    t.ref_flags = in.shrt();
    // Columns are read before combined fields and indexes, because their positions are checked
    // against ncols.
    for (int i = 0; i < ncols && !in.broken; ++i) {
        DrvColumn c;
        c.name = in.text(DD_COLUMN_NAME_LEN);
        c.length = uint16_t(in.shrt());
        c.offset = uint16_t(in.shrt());
        c.type = in.byte();
        c.flags = in.byte();
        c.depth = in.byte();
        c.digv = in.byte();
        c.diga = in.byte();
        t.columns.push_back(std::move(c));
    }
    auto positions = [&](std::vector<int> &out) {
        int n = count(in);
        for (int j = 0; j < n && !in.broken; ++j) {
            int p = in.shrt();
            // An out-of-range position is still stored, but the bad flag makes the function return
            // before any check below uses it as an index.
            if (p < 0 || p >= ncols)
                in.bad = true;
            out.push_back(p);
        }
    };
    for (int i = 0; i < ncomb && !in.broken; ++i) {
        DrvCombined c;
        c.name = in.text(DD_COLUMN_NAME_LEN);
        positions(c.positions);
        t.combined.push_back(std::move(c));
    }
    for (int i = 0; i < nidx && !in.broken; ++i) {
        DrvIndex x;
        x.number = in.byte();
        x.duplicates = in.byte();
        x.active = in.byte();
        positions(x.positions);
        t.indexes.push_back(std::move(x));
    }
    for (int i = 0; i < nrel && !in.broken; ++i)
        t.relation.push_back(in.shrt());
    for (int i = 0; i < nrefc && !in.broken; ++i) {
        DrvRefc r;
        r.column = in.text(DD_COLUMN_NAME_LEN);
        r.mode = uint16_t(in.shrt());
        t.refc.push_back(std::move(r));
    }
    for (int i = 0; i < nrefr && !in.broken; ++i) {
        DrvRefr r;
        r.column = in.text(DD_COLUMN_NAME_LEN);
        r.target = in.text(DD_COLUMN_NAME_LEN);
        r.mode = uint16_t(in.shrt());
        t.refr.push_back(std::move(r));
    }
    // Returning here means the whole-definition checks below only ever see positions that passed
    // the range check.
    if (in.broken || in.bad)
        return -1;

    // Checks that need the whole definition.
    if (drv_physical_name(t.name).empty())
        in.bad = true;
    // Column offsets must not decrease; starting at -1 lets the first column begin at offset 0.
    int previous = -1;
    for (size_t i = 0; i < t.columns.size(); ++i) {
        const DrvColumn &c = t.columns[i];
        if (!drv_valid_field(c.name) || c.offset < previous || c.depth < 1 ||
            c.offset + c.length > DD_MAX_ROW)
            in.bad = true;
        previous = c.offset;
        // The row length is the greatest end of any column, composite columns included.
        t.row_length = std::max(t.row_length, c.offset + c.length);
        if (c.type != DDT_COMPOSITE && !(c.flags & COL_NOT_STORED)) {
            // A stored column without bytes (a string domain of length
            // 0) can hold no value; the table cannot be kept.
            if (c.length < 1)
                in.bad = true;
            // The stored columns are kept in definition order; drv_convert_row fills only these.
            t.stored.push_back(int(i));
        }
    }
    // Two columns of one name contradict each other: the stored table
    // could not have both.
    std::set<std::string> names;
    for (const DrvColumn &c : t.columns)
        if (!names.insert(c.name).second)
            in.bad = true;
    // Every column an index uses must be stored. If several indexes have number 1, the last of
    // them becomes the primary index.
    for (size_t i = 0; i < t.indexes.size(); ++i) {
        const DrvIndex &x = t.indexes[i];
        for (int p : x.positions)
            if (t.columns[size_t(p)].type == DDT_COMPOSITE || (t.columns[size_t(p)].flags & COL_NOT_STORED))
                in.bad = true;
        if (x.number == 1)
            t.primary = int(i);
    }
    return in.bad ? -1 : 0;
}

// ---- Fields and layouts --------------------------------------------------------------

int drv_column(const DrvTable &t, const std::string &field)
{
    // Returns the first column with exactly this name, or -1 if there is none.
    for (size_t i = 0; i < t.columns.size(); ++i)
        if (t.columns[i].name == field)
            return int(i);
    return -1;
}

std::vector<int> drv_field_positions(const DrvTable &t, const std::string &field)
{
    // A combined field's name wins over a column of the same name. A composite column with no
    // combined entry gives an empty list.
    for (const DrvCombined &c : t.combined)
        if (c.name == field)
            return c.positions;
    int p = drv_column(t, field);
    if (p < 0 || t.columns[size_t(p)].type == DDT_COMPOSITE)
        return {};
    return {p};
}

// Recovers the column layout from a fingerprint. Any entry that does not split into exactly six
// parts on ':' is skipped, which drops index entries.
std::vector<DrvColumn> drv_fingerprint_columns(const std::string &f)
{
    std::vector<DrvColumn> columns;
    size_t at = 0;
    while (at < f.size()) {
        size_t end = f.find(';', at);
        if (end == std::string::npos)
            break;
        std::string entry = f.substr(at, end - at);
        at = end + 1;
        // A column entry has six fields, an index entry three.
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t colon; (colon = entry.find(':', from)) != std::string::npos; from = colon + 1)
            parts.push_back(entry.substr(from, colon - from));
        parts.push_back(entry.substr(from));
        if (parts.size() != 6)
            continue;
        DrvColumn c;
        c.name = parts[0];
        c.type = std::atoi(parts[1].c_str());
        c.length = std::atoi(parts[2].c_str());
        c.offset = std::atoi(parts[3].c_str());
        // Depth is forced to at least 1, so number_at and drv_convert_row can divide by it.
        c.depth = std::max(1, std::atoi(parts[4].c_str()));
        // Any nonzero flag value maps back to COL_NOT_STORED alone, which matches what
        // drv_fingerprint wrote.
        c.flags = std::atoi(parts[5].c_str()) ? COL_NOT_STORED : 0;
        columns.push_back(std::move(c));
    }
    return columns;
}

namespace {

bool is_string(int type)
{
    return type == DDT_STRING || type == DDT_MSTRING;
}

bool is_integer(int type)
{
    return type == DDT_BYTE || type == DDT_ENUM || type == DDT_SHORT || type == DDT_LONG || type == DDT_INT_T ||
           type == DDT_INT_8 || type == DDT_INT_U || type == DDT_INT_V || type == DDT_SET;
}

// A number column's value (one element): integers big-endian (bytes
// unsigned), floats in the row's IEEE form.
double number_at(const DrvColumn &c, const uint8_t *p)
{
    // Floats and doubles are copied in the host's byte order, the same form put_number writes.
    if (c.type == DDT_FLOAT) {
        float v;
        std::memcpy(&v, p, 4);
        return double(v);
    }
    if (c.type == DDT_DOUBLE) {
        double v;
        std::memcpy(&v, p, 8);
        return v;
    }
    // Element size is length divided by depth; for example, length 8 and depth 2 give 4-byte
    // elements. One-byte elements are unsigned, two-byte ones signed, and wider ones pass at most
    // four bytes to be_get_n.
    int n = c.length / c.depth;
    if (n == 1)
        return p[0];
    return n == 2 ? double(be_get_s16(p)) : double(int32_t(be_get_n(p, std::min(n, 4))));
}

void put_number(const DrvColumn &c, uint8_t *p, double v)
{
    if (c.type == DDT_FLOAT) {
        auto f = float(v);
        std::memcpy(p, &f, 4);
        return;
    }
    if (c.type == DDT_DOUBLE) {
        std::memcpy(p, &v, 8);
        return;
    }
    int n = c.length / c.depth;
    // The value is clamped to the int32 range before conversion, so an out-of-range double becomes
    // INT32_MIN or INT32_MAX instead of an undefined cast.
    auto u = uint32_t(int32_t(std::clamp(v, double(INT32_MIN), double(INT32_MAX))));
    be_put_n(p, u, n);
}

}  // namespace

void drv_convert_row(const std::vector<DrvColumn> &old, const uint8_t *old_row, size_t old_length,
                     const DrvTable &t, uint8_t *row)
{
    // Every byte starts at zero, and string columns start as spaces, so a column with no usable
    // old value keeps this blank default.
    std::memset(row, 0, size_t(t.row_length));
    for (int p : t.stored) {
        const DrvColumn &c = t.columns[size_t(p)];
        if (is_string(c.type))
            std::memset(row + c.offset, ' ', size_t(c.length));
        // An old column matches by name only if it is stored and lies wholly within old_length, so
        // every read from old_row stays inside the old row.
        auto it = std::find_if(old.begin(), old.end(), [&](const DrvColumn &o) {
            return o.name == c.name && o.type != DDT_COMPOSITE && !(o.flags & COL_NOT_STORED) &&
                   size_t(o.offset + o.length) <= old_length;
        });
        if (it == old.end())
            continue;
        const DrvColumn &o = *it;
        const uint8_t *from = old_row + o.offset;
        if (o.type == c.type && o.length == c.length) {
            std::memcpy(row + c.offset, from, size_t(c.length));
        } else if (is_string(o.type) && is_string(c.type)) {
            // A string of another length is cut or space-padded. For example, old length 10 into
            // new length 6 keeps the first 6 bytes.
            std::memcpy(row + c.offset, from, size_t(std::min(o.length, c.length)));
        } else if ((is_integer(o.type) || o.type == DDT_FLOAT || o.type == DDT_DOUBLE) &&
                   (is_integer(c.type) || c.type == DDT_FLOAT || c.type == DDT_DOUBLE)) {
            // Numbers are converted element by element up to the smaller depth; for example, depth
            // 3 into depth 2 copies two elements. Any extra new elements stay zero, and
            // incompatible type pairs are left at their defaults.
            int elements = std::min(o.depth, c.depth);
            int osize = o.length / o.depth;
            int csize = c.length / c.depth;
            for (int e = 0; e < elements; ++e)
                put_number(c, row + c.offset + e * csize, number_at(o, from + e * osize));
        }
    }
}
