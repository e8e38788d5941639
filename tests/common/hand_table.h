// A test table of the test driver built by hand: its slots laid out as a
// list says, string slots pointing at buffers of their own, and no cursor,
// as a table whose open failed looks. The test driver's own code fills,
// sums and prints it like a registered one. Also what the test driver wrote
// to its output stream, which the cases point at a temporary file.
#pragma once

#include "pt.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// One slot: its kind and length, and its column name; without one the
// column is named "<table>.f<slot number>".
struct HandSlot {
    unsigned char kind = 0;
    int length = 0;
    const char *name = nullptr;

    HandSlot() = default;
    HandSlot(unsigned char k, int l) : kind(k), length(l) {}
    HandSlot(const char *n, unsigned char k, int l) : kind(k), length(l), name(n) {}
};

class HandTable {
public:
    HandTable(const char *name, const std::vector<HandSlot> &slots)
    {
        std::snprintf(name_, sizeof name_, "%s", name);
        fields_.resize(slots.size());
        buffers_.resize(slots.size());
        names_.resize(slots.size());
        for (size_t i = 0; i < slots.size(); ++i) {
            TestField &f = fields_[i];
            std::memset(&f, 0, sizeof f);
            f.kind = slots[i].kind;
            f.length = int16_t(slots[i].length);
            names_[i] = slots[i].name != nullptr ? slots[i].name : std::string(name) + ".f" + std::to_string(i);
            f.column_name = names_[i].c_str();
            if (f.kind == PT_STRING) {
                buffers_[i].assign(size_t(slots[i].length) + 1, '\0');
                char *p = buffers_[i].data();
                std::memcpy(f.value, &p, sizeof p);
            }
        }
        table.name = name_;
        table.fields = fields_.data();
        table.field_count = int(fields_.size());
    }
    HandTable(const HandTable &) = delete;
    HandTable &operator=(const HandTable &) = delete;

    TestField &slot(int i) { return fields_[size_t(i)]; }
    char *text(int i) { return buffers_[size_t(i)].data(); }
    TestTable table{};

private:
    char name_[16];
    std::vector<TestField> fields_;
    std::vector<std::string> buffers_;
    std::vector<std::string> names_;
};

// Everything written to the test driver's output stream sOutFp so far.
inline std::string pt_written()
{
    std::string s;
    std::rewind(sOutFp);
    for (int ch; (ch = std::fgetc(sOutFp)) != EOF;)
        s += char(ch);
    return s;
}
