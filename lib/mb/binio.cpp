// Big-endian reads from the byte image of a compiled character-set file.
#include "binio.h"

#include "al_byteorder.h"
#include "al_strm.h"

#include <cstring>

// Replaces any earlier image and resets the position and the failure mark. On a read error it
// returns false and keeps the bytes already read.
bool bin_load(Stream *stream, BinInput &input)
{
    input.bytes.clear();
    input.at = 0;
    input.failed = false;
    unsigned char block[8192];
    for (;;) {
        int32_t got = sread_blok(block, int32_t(sizeof block), stream);
        if (got < 0)
            return false;
        // A zero-byte read ends the stream, so the whole file is buffered before any value is
        // decoded.
        if (got == 0)
            return true;
        input.bytes.insert(input.bytes.end(), block, block + got);
    }
}

namespace {

// Failure is sticky. Once one read fails, every later read fails as well, so a caller can check
// input.failed once after a sequence of reads. The subtraction cannot wrap, because every reader
// keeps at within the image.
bool have(BinInput &input, size_t count)
{
    if (input.failed || input.bytes.size() - input.at < count) {
        input.failed = true;
        return false;
    }
    return true;
}

} // namespace

bool bin_short(BinInput &input, uint16_t &value)
{
    if (!have(input, 2))
        return false;
    // The high byte comes first: the bytes 0x12 0x34 give 0x1234.
    value = be_get_u16(input.bytes.data() + input.at);
    input.at += 2;
    return true;
}

bool bin_long(BinInput &input, uint32_t &value)
{
    if (!have(input, 4))
        return false;
    value = be_get_u32(input.bytes.data() + input.at);
    input.at += 4;
    return true;
}

bool bin_string(BinInput &input, std::string &value)
{
    if (input.failed)
        return false;
    const unsigned char *start = input.bytes.data() + input.at;
    // Only the rest of the image is searched, so a string without a NUL before the end fails
    // instead of running past it. The position is left unchanged then.
    const void *end = std::memchr(start, 0, input.bytes.size() - input.at);
    if (end == nullptr) {
        input.failed = true;
        return false;
    }
    size_t length = size_t(static_cast<const unsigned char *>(end) - start);
    value.assign(reinterpret_cast<const char *>(start), length);
    // Steps past the terminating NUL as well, so the next read starts after the string.
    input.at += length + 1;
    return true;
}

// Fails, without moving, when fewer than count bytes remain.
bool bin_skip(BinInput &input, size_t count)
{
    if (!have(input, count))
        return false;
    input.at += count;
    return true;
}
