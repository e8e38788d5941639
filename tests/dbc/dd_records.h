// Dictionary records built by hand for the tests of the client's checks,
// permissions and row printing: domains with the constraints a test names,
// columns laid out one after another in the row, a table over them, and a
// row image written in the portable form (integers most significant byte
// first, reals least significant byte first).
#pragma once

#include "dd.h"
#include "yy_expr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace ddrec {

struct Domain {
    int type;
    int length;
    const char *range = "";     // expression text; "" for none
    const char *allowed = "";
    const char *forbidden = "";
    int case_letter = 0;        // 'u', 'l' or 0
    int digv = 0;
};

class Records {
public:
    explicit Records(const char *table) : table_name_(table) {}

    // Appends a column of depth elements of domain d at the end of the row.
    DdColumn *add(const char *field, const Domain &d, int flags = 0, int depth = 1)
    {
        DdDomain &dom = domains_.emplace_back();
        dom.type = uint8_t(d.type);
        dom.length = int16_t(d.length);
        dom.value0 = d.case_letter;
        dom.digv = uint8_t(d.digv);
        std::string &attrs = texts_.emplace_back();
        attrs.append(d.allowed).push_back('\0');
        attrs.append(d.forbidden).push_back('\0');
        attrs.append(3, '\0');
        dom.attributes = attrs.data();
        if (*d.range != '\0')
            dom.range = reinterpret_cast<void *>(yy_expr_compile(d.range, yy_alloc_express));
        DdColumn c{};
        std::snprintf(c.name, sizeof c.name, "%s.%s", table_name_, field);
        c.domain = &dom;
        c.type = uint8_t(d.type);
        c.offset = uint16_t(offset_);
        c.depth = uint8_t(depth);
        c.length = uint16_t(d.length * depth);
        c.flags = uint8_t(flags | (depth > 1 ? COL_ARRAY : 0));
        offset_ += c.length;
        return &columns_.emplace_back(c);
    }

    // A composite over columns already added.
    DdColumn *composite(const char *field, std::vector<DdColumn *> children)
    {
        children.push_back(nullptr);
        auto &kept = lists_.emplace_back(children);
        DdColumn c{};
        std::snprintf(c.name, sizeof c.name, "%s.%s", table_name_, field);
        c.type = DDT_COMPOSITE;
        c.offset = kept[0]->offset;
        c.depth = 1;
        c.children = kept.data();
        return &columns_.emplace_back(c);
    }

    // The table over the columns, sorted by name as the reader keeps them.
    DdTable *table()
    {
        table_columns_.assign(columns_.begin(), columns_.end());
        std::sort(table_columns_.begin(), table_columns_.end(),
                  [](const DdColumn &a, const DdColumn &b) { return std::strcmp(a.name, b.name) < 0; });
        table_ = DdTable{};
        std::snprintf(table_.name, sizeof table_.name, "%s", table_name_);
        table_.columns = table_columns_.data();
        table_.column_count = uint16_t(table_columns_.size());
        table_.row_length = uint16_t(offset_);
        table_.extra_offset = uint16_t(offset_);
        return &table_;
    }

    int row_length() const { return offset_; }

private:
    const char *table_name_;
    int offset_ = 0;
    std::deque<DdDomain> domains_;
    std::deque<std::string> texts_;
    std::deque<DdColumn> columns_;
    std::deque<std::vector<DdColumn *>> lists_;
    std::vector<DdColumn> table_columns_;
    DdTable table_{};
};

// Values into a row image at a column's place (element e).
inline void put_int(std::vector<unsigned char> &row, const DdColumn *c, int64_t v, int e = 0)
{
    int width = c->domain ? c->domain->length : 4;
    unsigned char *p = row.data() + c->offset + e * width;
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

inline void put_real(std::vector<unsigned char> &row, const DdColumn *c, double v, int e = 0)
{
    unsigned char *p = row.data() + c->offset + e * c->domain->length;
    if (c->type == DDT_FLOAT) {
        auto f = float(v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i, bits >>= 8)
            p[i] = uint8_t(bits);
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i, bits >>= 8)
        p[i] = uint8_t(bits);
}

// A string at its place, padded with blanks to the domain's length.
inline void put_str(std::vector<unsigned char> &row, const DdColumn *c, const std::string &v, int e = 0)
{
    int width = c->domain->length;
    unsigned char *p = row.data() + c->offset + e * width;
    std::memset(p, ' ', size_t(width));
    std::memcpy(p, v.data(), std::min<size_t>(v.size(), size_t(width)));
}

} // namespace ddrec
