// Builds byte strings for expected driver requests and scripted answers:
// big-endian integers and zero-ended texts, as they travel on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testbytes {

using Bytes = std::vector<uint8_t>;

struct B {
    Bytes b;
    B &u8(int v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    B &s16(int v) { return u8(v >> 8).u8(v); }
    B &s32(int32_t v)
    {
        auto u = uint32_t(v);
        return u8(int(u >> 24)).u8(int(u >> 16)).u8(int(u >> 8)).u8(int(u));
    }
    // A text and its terminating zero byte.
    B &str(const std::string &t) { return raw(t).u8(0); }
    B &raw(const Bytes &bytes)
    {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    B &raw(const std::string &t)
    {
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
    B &fill(size_t n, uint8_t v)
    {
        b.insert(b.end(), n, v);
        return *this;
    }
};

} // namespace testbytes
