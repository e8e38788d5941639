// The pseudo-random generator: reproducibility, ranges and spread.
#include "al_rand.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

// Reseeds the generator before drawing, so every call starts its sequence afresh from `seed`; the
// vector holds `count` successive rnd_i values in draw order.
std::vector<uint32_t> draw(long seed, int count)
{
    rnd_init(seed);
    std::vector<uint32_t> v;
    for (int i = 0; i < count; ++i)
        v.push_back(rnd_i());
    return v;
}

TEST(Random, SameSeedSameSequenceOtherSeedOther)
{
    // Each seed must give the same 500 values twice and a different run from `seed + 1`; the list
    // includes 4000000000, which is above the 32-bit signed range.
    for (long seed : {0L, 7L, 31L, 32L, 12345L, 4000000000L}) {
        auto a = draw(seed, 500);
        EXPECT_EQ(a, draw(seed, 500)) << seed;
        EXPECT_NE(a, draw(seed + 1, 500)) << seed;
    }
}

TEST(Random, ValuesAre23BitsAndSpread)
{
    rnd_init(99);
    std::set<uint32_t> seen;
    uint32_t high_bits = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t v = rnd_i();
        // Every value must stay below 2^23 = 8388608, so at most the low 23 bits may be set.
        ASSERT_LT(v, 1u << 23);
        high_bits |= v;
        seen.insert(v);
    }
    EXPECT_EQ(high_bits, (1u << 23) - 1);   // every bit position is used
    EXPECT_GT(seen.size(), 19900u);         // few repeats in 20000 draws
}

TEST(Random, RangedDrawsStayInRangeAndCoverIt)
{
    for (long n : {1L, 2L, 3L, 7L, 100L, 65536L}) {
        rnd_init(n);
        // Hits are counted only for ranges up to 100; for n = 65536 the vector still gets 100
        // slots, but the guard below never indexes it.
        std::vector<int> hits(static_cast<size_t>(n < 100 ? n : 100), 0);
        for (int i = 0; i < 5000; ++i) {
            uint32_t v = rnd_ri(n);
            ASSERT_LT(v, static_cast<uint32_t>(n));
            if (n <= 100)
                ++hits[v];
        }
        // Every value of a small range must come up at least once; for n = 100 the 5000 draws give
        // about 50 hits for each value.
        for (long k = 0; n <= 100 && k < n; ++k) {
            EXPECT_GT(hits[k], 0) << "n=" << n << " k=" << k;
        }
    }
}

TEST(Random, RangedDrawsOfHugeRangesEnd)
{
    rnd_init(3);
    // A zero or negative range is expected to give 0, not to fail.
    EXPECT_EQ(rnd_ri(0), 0u);
    EXPECT_EQ(rnd_ri(-5), 0u);
    EXPECT_LT(rnd_ri(200000000L), 200000000u);
}

} // namespace
