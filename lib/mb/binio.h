// Big-endian reading of the compiled character-set file: 16-bit "shorts",
// 32-bit "longs" and NUL-terminated strings from a byte image of the file.
// Every read checks the end of the image, so a truncated file is a failed
// read and never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Stream;

struct BinInput {
    std::vector<unsigned char> bytes;
    size_t at = 0;
    bool failed = false;  // a read ran past the end
};

// Reads the whole stream into input.bytes; false on a read error.
bool bin_load(Stream *stream, BinInput &input);
// Each returns false (and marks the input failed) when the image ends first.
bool bin_short(BinInput &input, uint16_t &value);
bool bin_long(BinInput &input, uint32_t &value);
bool bin_string(BinInput &input, std::string &value);
bool bin_skip(BinInput &input, size_t count);
