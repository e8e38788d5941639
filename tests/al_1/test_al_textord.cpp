// The extent of texts in fields and the byte order of integers: what every
// stored or sent text and integer goes through.
#include "al_byteorder.h"
#include "al_textord.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// text_length counts bytes up to the first zero byte but never past the limit. "abcdef" with limit
// 4 gives 4, "ab\0cd" stops at the embedded zero with 2, and an empty text with limit 0 gives 0.
TEST(TextOrder, TextLengthStopsAtTheZeroByteOrTheLimit)
{
    EXPECT_EQ(text_length("abc", 10), 3u);
    EXPECT_EQ(text_length("abcdef", 4), 4u);
    EXPECT_EQ(text_length("ab\0cd", 5), 2u);
    EXPECT_EQ(text_length("", 0), 0u);
}

TEST(ByteOrder, MostSignificantByteFirstAndTwosComplement)
{
    uint8_t b[8];
    be_put32(b, 0x01020304u);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(be_get_u32(b), 0x01020304u);

    // -2 is stored as its two's-complement bit pattern. It reads back as -2 signed and as
    // 0xfffffffe unsigned.
    be_put32(b, uint32_t(int32_t(-2)));
    EXPECT_EQ(be_get_s32(b), -2);
    EXPECT_EQ(be_get_u32(b), 0xfffffffeu);

    // -32768 is the lowest 16-bit value, with bytes 0x80 0x00. Read unsigned it is 32768.
    be_put16(b, uint16_t(int16_t(-32768)));
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(be_get_s16(b), -32768);
    EXPECT_EQ(be_get_u16(b), 32768);

    be_put64(b, 0x0102030405060708ull);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(be_get_u64(b), 0x0102030405060708ull);

    // Widths of 1 to 8 bytes keep the low bytes.
    for (int width = 1; width <= 8; ++width) {
        SCOPED_TRACE(width);
        uint64_t value = 0x8877665544332211ull;
        // A shift by 64 would be undefined, so width 8 takes the full mask directly. For width 3
        // the mask is 0xffffff and be_get_n must return 0x332211.
        uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
        be_put_n(b, value, width);
        // The last byte written is always the least significant one, 0x11, whatever the width.
        EXPECT_EQ(b[width - 1], 0x11);
        EXPECT_EQ(be_get_n(b, width), value & mask);
    }

    std::vector<uint8_t> out;
    be_append16(out, 0xabcd);
    be_append32(out, 0x01020304u);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xab, 0xcd, 1, 2, 3, 4}));
}

} // namespace
