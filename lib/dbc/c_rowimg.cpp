// The portable row image: converting a bound value between a program
// variable in the host's own form and the row buffer's machine-independent
// form. Integers travel most significant byte first, floats and doubles as
// IEEE 754 least significant byte first, strings as they are; a value that
// changes between float and double is rounded to the bind's decimals.
#include "dbc_commu.h"
#include "al_byteorder.h"

#include "al_float.h"
#include "dd.h"

#include <cstring>

namespace {

// Width of one element in the given form; 0 for kinds that are not
// converted here.
int element_width(int type, const DbcBindDesc *bind)
{
    switch (type) {
    case DDT_BYTE:
        return 1;
    case DDT_SHORT:
        return 2;
    case DDT_LONG:
    case DDT_FLOAT:
        return 4;
    case DDT_DOUBLE:
        return 8;
    case DDT_STRING:
    case DDT_MSTRING:
        return bind->elem_len;
    default:
        return 0;
    }
}

bool is_string(int type)
{
    return type == DDT_STRING || type == DDT_MSTRING;
}

bool is_integer(int type)
{
    return type == DDT_BYTE || type == DDT_SHORT || type == DDT_LONG;
}

bool is_real(int type)
{
    return type == DDT_FLOAT || type == DDT_DOUBLE;
}

// Host integers are read and written through memcpy: a program variable
// need not be aligned.
int32_t host_integer(const unsigned char *p, int type)
{
    switch (type) {
    case DDT_BYTE:
        return p[0];
    case DDT_SHORT: {
        int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    default: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    }
}

void put_host_integer(unsigned char *p, int type, int32_t value)
{
    switch (type) {
    case DDT_BYTE:
        p[0] = uint8_t(value);
        break;
    case DDT_SHORT: {
        auto v = int16_t(uint16_t(uint32_t(value)));
        std::memcpy(p, &v, sizeof v);
        break;
    }
    default:
        std::memcpy(p, &value, sizeof value);
        break;
    }
}

// Row integers: a byte is unsigned, shorts and longs are two's complement.
int32_t row_integer(const unsigned char *p, int type)
{
    switch (type) {
    case DDT_BYTE:
        return p[0];
    case DDT_SHORT:
        return be_get_s16(p);
    default:
        return be_get_s32(p);
    }
}

void put_row_integer(unsigned char *p, int type, int32_t value)
{
    auto v = uint32_t(value);
    switch (type) {
    case DDT_BYTE:
        p[0] = uint8_t(v);
        break;
    case DDT_SHORT:
        be_put16(p, uint16_t(v));
        break;
    default:
        be_put32(p, v);
        break;
    }
}

double host_real(const unsigned char *p, int type)
{
    if (type == DDT_FLOAT) {
        float f;
        std::memcpy(&f, p, sizeof f);
        return f;
    }
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

void put_host_real(unsigned char *p, int type, double value)
{
    if (type == DDT_FLOAT) {
        auto f = float(value);
        std::memcpy(p, &f, sizeof f);
    } else {
        std::memcpy(p, &value, sizeof value);
    }
}

double row_real(const unsigned char *p, int type)
{
    return type == DDT_FLOAT ? double(float_out(p)) : double_out(p);
}

void put_row_real(unsigned char *p, int type, double value)
{
    if (type == DDT_FLOAT) {
        auto f = float(value);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        for (int i = 0; i < 4; ++i, bits >>= 8)
            p[i] = uint8_t(bits);
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i, bits >>= 8)
        p[i] = uint8_t(bits);
}

// The same kind on both sides is carried bit for bit (a NaN keeps its
// payload): only the byte order may change.
void copy_real_bits(const unsigned char *from, unsigned char *to, int type, bool to_row)
{
    int width = type == DDT_FLOAT ? 4 : 8;
    uint64_t bits = 0;
    if (to_row) {
        if (type == DDT_FLOAT) {
            uint32_t b32;
            std::memcpy(&b32, from, sizeof b32);
            bits = b32;
        } else {
            std::memcpy(&bits, from, sizeof bits);
        }
        for (int i = 0; i < width; ++i, bits >>= 8)
            to[i] = uint8_t(bits);
        return;
    }
    for (int i = width - 1; i >= 0; --i)
        bits = bits << 8 | from[i];
    if (type == DDT_FLOAT) {
        auto b32 = uint32_t(bits);
        std::memcpy(to, &b32, sizeof b32);
    } else {
        std::memcpy(to, &bits, sizeof bits);
    }
}

// A value that changes between float and double is rounded on the way.
double carried_real(double value, const DbcBindDesc *bind)
{
    return b_round(value, bind->decimals, bind->round_mode);
}

// Whether an element conversion between the two kinds exists at all.
bool convertible(int source_type, int destination_type)
{
    if (is_string(destination_type))
        return true;
    return (is_integer(source_type) && is_integer(destination_type)) ||
           (is_real(source_type) && is_real(destination_type));
}

enum class Direction { to_row, to_host };

void convert(const void *source, void *destination, int source_type, int destination_type,
             const DbcBindDesc *bind, Direction direction)
{
    if (!source || !destination || !bind || !convertible(source_type, destination_type))
        return;
    auto *from = static_cast<const unsigned char *>(source);
    auto *to = static_cast<unsigned char *>(destination);
    int from_width = element_width(source_type, bind);
    int to_width = element_width(destination_type, bind);
    bool to_row = direction == Direction::to_row;
    for (int n = 0; n < bind->count; ++n) {
        if (is_string(destination_type)) {
            std::memcpy(to, from, bind->elem_len);
        } else if (is_integer(destination_type)) {
            int32_t v = to_row ? host_integer(from, source_type) : row_integer(from, source_type);
            if (to_row)
                put_row_integer(to, destination_type, v);
            else
                put_host_integer(to, destination_type, v);
        } else if (source_type == destination_type) {
            copy_real_bits(from, to, source_type, to_row);
        } else {
            double v = to_row ? host_real(from, source_type) : row_real(from, source_type);
            v = carried_real(v, bind);
            if (to_row)
                put_row_real(to, destination_type, v);
            else
                put_host_real(to, destination_type, v);
        }
        from += from_width;
        to += to_width;
    }
}

}  // namespace

float float_out(const unsigned char *p)
{
    uint32_t bits = 0;
    for (int i = 3; i >= 0; --i)
        bits = bits << 8 | p[i];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double double_out(const unsigned char *p)
{
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

void system_to_independent(const void *source, void *destination, int source_type,
                           int destination_type, const DbcBindDesc *bind)
{
    convert(source, destination, source_type, destination_type, bind, Direction::to_row);
}

void independent_to_system(const void *source, void *destination, int source_type,
                           int destination_type, const DbcBindDesc *bind)
{
    convert(source, destination, source_type, destination_type, bind, Direction::to_host);
}
