// Byte order of integers outside the process: big-endian (most significant
// byte first) in rows, on the wire to the drivers, in result sets, in
// dictionary defaults and in the driver's stored keys. Every reader and
// writer of such integers goes through these functions, so the order is
// decided in one place.
//
// The pointers address at least as many bytes as the width says; nothing
// here checks room. Signed readers return two's-complement values.
#pragma once

#include <cstdint>

inline uint16_t be_get_u16(const void *p)
{
    auto b = static_cast<const uint8_t *>(p);
    return uint16_t(uint16_t(b[0]) << 8 | b[1]);
}

inline int16_t be_get_s16(const void *p) { return int16_t(be_get_u16(p)); }

inline uint32_t be_get_u32(const void *p)
{
    auto b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline int32_t be_get_s32(const void *p) { return int32_t(be_get_u32(p)); }

inline uint64_t be_get_u64(const void *p)
{
    auto b = static_cast<const uint8_t *>(p);
    return uint64_t(be_get_u32(b)) << 32 | be_get_u32(b + 4);
}

// An unsigned integer of width bytes (0 to 8).
inline uint64_t be_get_n(const void *p, int width)
{
    auto b = static_cast<const uint8_t *>(p);
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | b[i];
    return value;
}

inline void be_put16(void *p, uint16_t value)
{
    auto b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(value >> 8);
    b[1] = uint8_t(value);
}

inline void be_put32(void *p, uint32_t value)
{
    auto b = static_cast<uint8_t *>(p);
    b[0] = uint8_t(value >> 24);
    b[1] = uint8_t(value >> 16);
    b[2] = uint8_t(value >> 8);
    b[3] = uint8_t(value);
}

inline void be_put64(void *p, uint64_t value)
{
    auto b = static_cast<uint8_t *>(p);
    be_put32(b, uint32_t(value >> 32));
    be_put32(b + 4, uint32_t(value));
}

// The low width bytes (0 to 8) of value.
inline void be_put_n(void *p, uint64_t value, int width)
{
    auto b = static_cast<uint8_t *>(p);
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        b[i] = uint8_t(value);
}

// Appends to a byte container (anything with push_back of a byte).
template <typename Bytes> void be_append16(Bytes &out, uint16_t value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

template <typename Bytes> void be_append32(Bytes &out, uint32_t value)
{
    be_append16(out, uint16_t(value >> 16));
    be_append16(out, uint16_t(value));
}
