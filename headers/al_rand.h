// The product's pseudo-random generator: a subtractive ring of 55 words whose
// output is shuffled through an auxiliary table fed by a congruential
// sequence. The test driver draws all of its random choices from it, the
// login protocol its challenge; one seed reproduces one run.
#pragma once

#include <cstdint>

void rnd_init(long seed);
uint32_t rnd_i();          // next value, 23 bits
uint32_t rnd_ri(long n);   // next value in 0 .. n-1
