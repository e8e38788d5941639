// The portable row image: each cell of both conversion tables (variable to
// row and row to variable) with its edge cases, element stepping over
// arrays, strings of both kinds, and the kinds that must write nothing.
#include "dbc_commu.h"
#include "dd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lays the values end to end in the host's own byte order and width, each one copied with memcpy
// after the last; host<int16_t>({1, -1}) gives four bytes.
template <typename T>
Bytes host(std::initializer_list<T> values)
{
    Bytes out;
    for (T v : values) {
        size_t at = out.size();
        out.resize(at + sizeof v);
        std::memcpy(out.data() + at, &v, sizeof v);
    }
    return out;
}

// IEEE bits, least significant byte first.
Bytes le_float(float f)
{
    // Taking the low byte and then shifting right by 8 yields the IEEE bits least significant
    // first, whatever the host's byte order.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    Bytes out;
    for (int i = 0; i < 4; ++i, bits >>= 8)
        out.push_back(uint8_t(bits));
    return out;
}

Bytes le_double(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Bytes out;
    for (int i = 0; i < 8; ++i, bits >>= 8)
        out.push_back(uint8_t(bits));
    return out;
}

// The from and to kinds go straight to the converters; count, elem_len, decimals and mode fill the
// bind descriptor, and elem_len defaults to 0 for the numeric cases.
struct Case {
    const char *what;
    int from;
    int to;
    int count;
    Bytes input;
    Bytes expected;  // the destination's first bytes; the rest must stay 0xAA
    int elem_len = 0;
    int decimals = 0;
    int mode = 0;
};

// Pre-filling the destination with this value separates bytes the converter never wrote from
// written zeros.
constexpr uint8_t UNTOUCHED = 0xAA;

// The source is padded with zeros to 64 bytes, so a converter that reads past the given input
// reads zeros. The expected bytes are padded with UNTOUCHED, so the comparison also fails if
// anything is written beyond them.
void run(const Case &c, bool to_row)
{
    SCOPED_TRACE(c.what);
    Bytes source = c.input;
    source.resize(64, 0);
    Bytes destination(64, UNTOUCHED);
    DbcBindDesc bind{};
    // Narrowing casts: count must fit in a byte and elem_len in 16 bits.
    bind.elem_len = uint16_t(c.elem_len);
    bind.count = uint8_t(c.count);
    bind.decimals = uint8_t(c.decimals);
    bind.round_mode = uint8_t(c.mode);
    if (to_row)
        system_to_independent(source.data(), destination.data(), c.from, c.to, &bind);
    else
        independent_to_system(source.data(), destination.data(), c.from, c.to, &bind);
    Bytes expected = c.expected;
    expected.resize(64, UNTOUCHED);
    EXPECT_EQ(destination, expected);
}

TEST(RowImage, VariableToRow)
{
    // Integers land big-endian in the row and floats little-endian. In "string of depth 3, element
    // 5", count 3 times elem_len 5 gives the 15 bytes copied. In "short array steps 2 then 4", the
    // source advances 2 bytes per element and the destination 4: 1 becomes 00 00 00 01 and -1
    // becomes FF FF FF FF.
    const Case cases[] = {
        {"byte copy", 1, 1, 1, {0xC8}, {0xC8}},
        {"byte 200 to short, no sign extension", 1, 2, 1, {200}, {0x00, 0xC8}},
        {"byte to long", 1, 3, 1, {200}, {0, 0, 0, 0xC8}},
        {"short to byte: low byte", 2, 1, 1, host<int16_t>({0x1234}), {0x34}},
        {"short big-endian", 2, 2, 1, host<int16_t>({-2}), {0xFF, 0xFE}},
        {"short -2 to long: sign-extended", 2, 3, 1, host<int16_t>({-2}), {0xFF, 0xFF, 0xFF, 0xFE}},
        {"long to byte: low byte", 3, 1, 1, host<int32_t>({0x01020305}), {0x05}},
        {"long to short: low 16 bits", 3, 2, 1, host<int32_t>({0x7ffe0005}), {0x00, 0x05}},
        {"long big-endian", 3, 3, 1, host<int32_t>({0x01020304}), {1, 2, 3, 4}},
        {"float copy, little-endian", 4, 4, 1, host<float>({1.5f}), {0x00, 0x00, 0xC0, 0x3F}},
        {"float to double, rounded", 4, 5, 1, host<float>({2.5f}), le_double(2.5), 0, 2, 1},
        {"double 2.675 to float, 2 decimals", 5, 4, 1, host<double>({2.675}), le_float(2.68f), 0, 2, 1},
        {"double copy", 5, 5, 1, host<double>({-0.1}), le_double(-0.1)},
        {"short array steps 2 then 4", 2, 3, 2, host<int16_t>({1, -1}), {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"string of depth 3, element 5: 15 bytes", 6, 6, 3, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'},
         Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}, 5},
        {"second string kind copies whatever the source", 3, 14, 1, Bytes{'x', 'y', 'z'}, Bytes{'x', 'y', 'z'}, 3},
        {"float to long: nothing", 4, 3, 1, host<float>({7.0f}), {}},
        {"long to float: nothing", 3, 4, 1, host<int32_t>({7}), {}},
        {"byte to double: nothing", 1, 5, 1, {1}, {}},
        {"string to short: nothing", 6, 2, 1, {1, 2}, {}, 2},
    };
    // After the table, every destination kind outside the converted set is run with two longs and
    // must leave all 64 bytes at UNTOUCHED.
    for (const Case &c : cases)
        run(c, true);
    // Destination kinds that are not converted write nothing.
    for (int to : {0, 7, 8, 9, 10, 11, 12, 13})
        run({"other destination kind", 3, to, 2, host<int32_t>({5, 6}), {}}, true);
}

TEST(RowImage, RowToVariable)
{
    // This is the reverse direction, reading the big-endian row. Narrowing keeps the low-order
    // bytes, so the long 00 01 00 05 read as a short gives 5. In "long array steps 4 then 2", the
    // source advances 4 bytes per element and the destination 2.
    const Case cases[] = {
        {"byte copy", 1, 1, 1, {0xC8}, {0xC8}},
        {"byte to short: zero-extended", 1, 2, 1, {0xC8}, host<int16_t>({200})},
        {"byte to long: zero-extended", 1, 3, 1, {0xC8}, host<int32_t>({200})},
        {"short to byte: second byte", 2, 1, 1, {0x12, 0x34}, {0x34}},
        {"short from big-endian", 2, 2, 1, {0xFF, 0xFE}, host<int16_t>({-2})},
        {"short to long: sign-extended", 2, 3, 1, {0xFF, 0xFE}, host<int32_t>({-2})},
        {"long to byte: fourth byte", 3, 1, 1, {1, 2, 3, 4}, {4}},
        {"long 00 01 00 05 to short gives 5", 3, 2, 1, {0x00, 0x01, 0x00, 0x05}, host<int16_t>({5})},
        {"long from big-endian", 3, 3, 1, {0xFF, 0xFF, 0xFF, 0xFE}, host<int32_t>({-2})},
        {"float copy", 4, 4, 1, le_float(1.5f), host<float>({1.5f})},
        {"float to double, rounded", 4, 5, 1, le_float(2.625f), host<double>({2.63}), 0, 2, 1},
        {"double to float, rounded", 5, 4, 1, le_double(2.675), host<float>({2.68f}), 0, 2, 1},
        {"double copy", 5, 5, 1, le_double(-0.1), host<double>({-0.1})},
        {"long array steps 4 then 2", 3, 2, 2, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}, host<int16_t>({1, -2})},
        {"string of depth 2", 14, 6, 2, Bytes{'a', 'b', 'c', 'd'}, Bytes{'a', 'b', 'c', 'd'}, 2},
        {"double to short: nothing", 5, 2, 1, le_double(3.0), {}},
        {"short to float: nothing", 2, 4, 1, {0, 3}, {}},
    };
    for (const Case &c : cases)
        run(c, false);
    // With a single long as source, the unconverted destination kinds must again write nothing.
    for (int to : {0, 7, 8, 9, 10, 11, 12, 13})
        run({"other destination kind", 3, to, 1, {0, 0, 0, 5}, {}}, false);
}

// Each value goes into a 4-byte row and back as a long, with 14 decimals and round_mode 0. The
// extremes and a pattern with four distinct bytes show that no byte is lost or reordered.
TEST(RowImage, RoundTripsKeepValues)
{
    DbcBindDesc bind{};
    bind.count = 1;
    bind.decimals = 14;
    for (int32_t v : {0, 1, -1, INT32_MIN, INT32_MAX, 0x01020304}) {
        uint8_t row[4];
        int32_t back = 0;
        system_to_independent(&v, row, DDT_LONG, DDT_LONG, &bind);
        independent_to_system(row, &back, DDT_LONG, DDT_LONG, &bind);
        EXPECT_EQ(back, v);
    }
    // A NaN travels bit for bit between equal kinds.
    uint32_t nan_bits = 0x7fa00001;
    // The NaN is built from its bit pattern with memcpy, since no float literal gives that exact
    // payload.
    float nan;
    std::memcpy(&nan, &nan_bits, 4);
    uint8_t row[4];
    float back;
    system_to_independent(&nan, row, DDT_FLOAT, DDT_FLOAT, &bind);
    independent_to_system(row, &back, DDT_FLOAT, DDT_FLOAT, &bind);
    // memcmp is needed because a NaN compares unequal to itself under ==; it also checks that the
    // payload bits survived.
    EXPECT_EQ(std::memcmp(&back, &nan_bits, 4), 0);
}

}  // namespace
