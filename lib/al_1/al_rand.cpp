// The pseudo-random generator behind the test driver's choices.
//
// Constants are ours: the congruential step x' = x * 1664525 + 1013904223
// (mod 2^32) has full period because the multiplier is 1 mod 4 and the
// increment is odd; the 32 seed words and the 16 byte permutations are fixed
// below so that one seed yields the same run on every host.
#include "al_rand.h"

#include <cstddef>

namespace {

constexpr uint32_t LCG_MUL = 1664525u;
constexpr uint32_t LCG_ADD = 1013904223u;
constexpr int RING = 55;
constexpr int AUX = 256;

// Seed words for the seeds 0..31 and for folding larger seeds.
constexpr uint32_t seed_words[32] = {
    0x9e3779b9u, 0x7f4a7c15u, 0xf39cc060u, 0x5cedc834u, 0x1082276bu, 0xf3a27251u,
    0xa4093822u, 0x299f31d0u, 0x082efa98u, 0xec4e6c89u, 0x452821e6u, 0x38d01377u,
    0xbe5466cfu, 0x34e90c6cu, 0xc0ac29b7u, 0xc97c50ddu, 0x3f84d5b5u, 0xb5470917u,
    0x9216d5d9u, 0x8979fb1bu, 0xd1310ba6u, 0x98dfb5acu, 0x2ffd72dbu, 0xd01adfb7u,
    0xb8e1afedu, 0x6a267e96u, 0xba7c9045u, 0xf12c7f99u, 0x24a19947u, 0xb3916cf7u,
    0x0801f2e2u, 0x858efc16u,
};

// Byte permutations: byte n of the result is byte perm[k][n] of the input.
constexpr unsigned char byte_perms[16][4] = {
    {0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0},
    {1, 2, 3, 0}, {2, 0, 1, 3}, {3, 0, 2, 1}, {0, 3, 1, 2},
    {2, 1, 0, 3}, {3, 1, 0, 2}, {0, 2, 3, 1}, {1, 3, 2, 0},
    {3, 2, 0, 1}, {0, 1, 3, 2}, {1, 0, 2, 3}, {2, 3, 1, 0},
};

struct Generator {
    uint32_t ring[RING];
    int index;
    uint32_t aux[AUX];
    uint32_t x;
};

Generator gen;
bool seeded = false;

uint32_t lcg_step(uint32_t x) { return x * LCG_MUL + LCG_ADD; }

uint32_t permute(uint32_t b, unsigned k)
{
    uint32_t out = 0;
    for (int n = 0; n < 4; ++n)
        out |= ((b >> (8 * byte_perms[k][n])) & 0xffu) << (8 * n);
    return out;
}

} // namespace

void rnd_init(long seed)
{
    uint32_t s = static_cast<uint32_t>(seed);
    uint32_t x = s > 31 ? s ^ seed_words[s & 31] : seed_words[s];
    for (int i = RING - 1; i >= 0; --i)
        gen.ring[i] = x = lcg_step(x);
    for (int i = AUX - 1; i >= 0; --i)
        gen.aux[i] = x = lcg_step(x);
    gen.x = x;
    gen.index = static_cast<int>(x % RING);
    seeded = true;
}

uint32_t rnd_i()
{
    if (!seeded)
        rnd_init(0);
    int i = gen.index;
    int j = i <= 23 ? i + 21 : i - 24;
    uint32_t v = gen.ring[i] - gen.ring[j];
    gen.ring[i] = v;
    gen.index = i == RING - 1 ? 0 : i + 1;
    gen.x = lcg_step(gen.x);
    uint32_t k = v >> 24;
    uint32_t b = gen.aux[k];
    gen.aux[k] = gen.x;
    return permute(b, (v >> 2) & 15u) & 0x7fffffu;
}

uint32_t rnd_ri(long n)
{
    if (n <= 0)
        return 0;
    uint32_t un = static_cast<uint32_t>(n);
    // Above the bound no multiple of n fits and the rejection loop would
    // never end; every 23-bit value is already below such an n.
    if (un > 134217726u)
        return rnd_i();
    for (;;) {
        uint32_t c = rnd_i();
        uint32_t t = un * (c / un + 1);
        if (t <= 134217726u)
            return t - 1 - c;
    }
}
