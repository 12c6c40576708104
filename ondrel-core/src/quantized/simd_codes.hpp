// The quantisers' conversion of 32 scaled values to integer codes, in scalar
// and vector form (the vector form through simd::enabled(), giving the same
// codes bit for bit: the float steps are the same single operations, and the
// conversions saturate exactly as the scalar clamps do).
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel/quantized/blocks.hpp"

namespace ondrel::quantized::simd {

// q_p = min(hi, trunc((x_p - m) * id + c)), the conversion saturating to
// 0 .. 255 first (NaN gives 0).
void trunc_codes_u8(const float* x, float m, float id, float c, uint8_t hi, uint8_t q[32]);
// q_p = min(hi, trunc(x_p * id + c)), the conversion saturating to
// -128 .. 127 first; the codes are stored as their byte patterns.
void trunc_codes_s8(const float* x, float id, float c, int8_t hi, uint8_t q[32]);
// q_p = round(x_p * id), halves away from zero, saturating to -128 .. 127.
void round_codes_s8(const float* x, float id, int8_t q[32]);

// The dequantisers of nb blocks: y_p = d x code_p, one product per value
// (Q8_0's signed codes; Q4_0's nibbles less 8, low nibbles first). Large
// runs are written past the caches unless read_soon (the caller reads the
// values next, while they are still in the caches).
void scale_codes(const BlockQ8_0* x, std::size_t nb, float* y, bool read_soon = false);
void scale_codes(const BlockQ4_0* x, std::size_t nb, float* y, bool read_soon = false);

}  // namespace ondrel::quantized::simd
