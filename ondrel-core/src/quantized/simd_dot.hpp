// Vector forms of the innermost integer work of the dot products. Integer
// sums are exact, so a vector form gives the same results as the scalar one;
// the float steps stay in the scalar order. `enabled` is the cached
// processor check; tests turn the vector forms off to compare both.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::quantized::simd {

bool enabled();
// false: scalar forms only; true: back to the processor check.
void set_enabled_for_testing(bool on);

// Rows of n/32 blocks (byte-exact BlockQ4_0 / BlockQ8_0 records) against a
// BlockQ8_0 row: the lane-accumulated dot products.
float dot_q4_0_q8_0(const void* x, const void* y, std::size_t nb);
float dot_q8_0_q8_0(const void* x, const void* y, std::size_t nb);

// Exact sums of code x quant over the 16 runs of 16 values of a super-block
// (codes already decoded, -128 .. 127).
void sums16(const int8_t* codes, const int8_t* q8, int32_t out[16]);

// Q4K: the exact sums over each of the 8 sub-blocks of 32 values, straight
// from the packed nibbles.
void sums32_q4k(const uint8_t* qs, const int8_t* q8, int32_t out[8]);

}  // namespace ondrel::quantized::simd
