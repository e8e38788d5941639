// The columns of a dictionary table built by hand for the driver tests:
// plain columns laid out one after the other in the row, then the two extra
// columns every table carries behind its row (the lock and the company),
// which the driver never stores.
#pragma once

#include "dd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

namespace handcols {

struct Col {
    const char *field;
    int type;
    int length;
};

// Appends column field of table; its name is "<table>.<field>". A deque
// keeps the columns already handed out where they are.
inline void add(std::deque<DdColumn> &cols, const char *table, const char *field, int type, int offset, int length,
                int flags)
{
    DdColumn c{};
    std::snprintf(c.name, sizeof c.name, "%s.%s", table, field);
    c.type = uint8_t(type);
    c.offset = uint16_t(offset);
    c.length = uint16_t(length);
    c.flags = uint8_t(flags);
    c.depth = 1;
    cols.push_back(c);
}

// Appends plain, then _dlock and _compnr behind it; returns the length of
// plain, the offset where the extra columns start.
inline int add_row(std::deque<DdColumn> &cols, const char *table, const std::vector<Col> &plain)
{
    int offset = 0;
    for (const Col &c : plain) {
        add(cols, table, c.field, c.type, offset, c.length, 0);
        offset += c.length;
    }
    add(cols, table, "_dlock", DDT_LONG, offset, 4, COL_NOT_STORED);
    add(cols, table, "_compnr", DDT_SHORT, offset + 4, 2, COL_NOT_STORED);
    return offset;
}

// Column field of cols; a test that names a column its table lacks is
// wrong itself, so that throws.
inline const DdColumn &find(const std::deque<DdColumn> &cols, const char *field)
{
    for (const DdColumn &c : cols)
        if (std::strcmp(std::strchr(c.name, '.') + 1, field) == 0)
            return c;
    throw std::runtime_error(field);
}

} // namespace handcols
