// Per-block operations of the GGML formats: quantise float32 rows into
// blocks, dequantise them, and dot a row of weight blocks with a row of its
// dot-partner blocks. Arithmetic is float32 with every operation rounded on
// its own and sums in element order, so blocks are byte-exact and dots
// bit-exact on every machine. Lengths are the caller's duty; a call whose
// slices break it panics instead of reading or writing past them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondrel/quantized/blocks.hpp"

namespace ondrel::quantized {

// ---- 32-value formats
void from_float(std::span<const float> xs, std::span<BlockQ4_0> ys);
void from_float(std::span<const float> xs, std::span<BlockQ4_1> ys);
void from_float(std::span<const float> xs, std::span<BlockQ5_0> ys);
void from_float(std::span<const float> xs, std::span<BlockQ5_1> ys);
void from_float(std::span<const float> xs, std::span<BlockQ8_0> ys);
void from_float(std::span<const float> xs, std::span<BlockQ8_1> ys);

void to_float(std::span<const BlockQ4_0> xs, std::span<float> ys);
void to_float(std::span<const BlockQ4_1> xs, std::span<float> ys);
void to_float(std::span<const BlockQ5_0> xs, std::span<float> ys);
void to_float(std::span<const BlockQ5_1> xs, std::span<float> ys);
void to_float(std::span<const BlockQ8_0> xs, std::span<float> ys);
void to_float(std::span<const BlockQ8_1> xs, std::span<float> ys);

// Lane-accumulated forms: blocks 0 .. n/32 - 1 of both rows.
float vec_dot(std::size_t n, std::span<const BlockQ4_0> xs, std::span<const BlockQ8_0> ys);
float vec_dot(std::size_t n, std::span<const BlockQ8_0> xs, std::span<const BlockQ8_0> ys);
std::array<float, 4> vec_dot_4(std::size_t n, std::span<const BlockQ8_0> x0, std::span<const BlockQ8_0> x1,
                               std::span<const BlockQ8_0> x2, std::span<const BlockQ8_0> x3,
                               std::span<const BlockQ8_0> y);
// Portable forms: n is ignored, blocks paired up to the shorter row.
float vec_dot_unopt(std::size_t n, std::span<const BlockQ4_1> xs, std::span<const BlockQ8_1> ys);
float vec_dot_unopt(std::size_t n, std::span<const BlockQ5_0> xs, std::span<const BlockQ8_0> ys);
float vec_dot_unopt(std::size_t n, std::span<const BlockQ5_1> xs, std::span<const BlockQ8_1> ys);
float vec_dot_unopt(std::size_t n, std::span<const BlockQ8_1> xs, std::span<const BlockQ8_1> ys);
inline float vec_dot(std::size_t n, std::span<const BlockQ4_1> xs, std::span<const BlockQ8_1> ys) {
  return vec_dot_unopt(n, xs, ys);
}
inline float vec_dot(std::size_t n, std::span<const BlockQ5_0> xs, std::span<const BlockQ8_0> ys) {
  return vec_dot_unopt(n, xs, ys);
}
inline float vec_dot(std::size_t n, std::span<const BlockQ5_1> xs, std::span<const BlockQ8_1> ys) {
  return vec_dot_unopt(n, xs, ys);
}
inline float vec_dot(std::size_t n, std::span<const BlockQ8_1> xs, std::span<const BlockQ8_1> ys) {
  return vec_dot_unopt(n, xs, ys);
}

// ---- Q8K, the activation partner of the 256-value formats
void from_float(std::span<const float> xs, std::span<BlockQ8K> ys);
void to_float(std::span<const BlockQ8K> xs, std::span<float> ys);
float vec_dot(std::size_t n, std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys);

// ---- 256-value K formats
void from_float(std::span<const float> xs, std::span<BlockQ2K> ys);
void from_float(std::span<const float> xs, std::span<BlockQ3K> ys);
void from_float(std::span<const float> xs, std::span<BlockQ4K> ys);
void from_float(std::span<const float> xs, std::span<BlockQ5K> ys);
void from_float(std::span<const float> xs, std::span<BlockQ6K> ys);

// Importance-weighted: imp holds one weight per column of rows of n_per_row
// values; block t of the call uses imp[256 * (t mod (n_per_row / 256)) ...].
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ2K> ys, std::span<const float> imp,
                        std::size_t n_per_row);
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ3K> ys, std::span<const float> imp,
                        std::size_t n_per_row);
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ4K> ys, std::span<const float> imp,
                        std::size_t n_per_row);
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ5K> ys, std::span<const float> imp,
                        std::size_t n_per_row);
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ6K> ys, std::span<const float> imp,
                        std::size_t n_per_row);

void to_float(std::span<const BlockQ2K> xs, std::span<float> ys);
void to_float(std::span<const BlockQ3K> xs, std::span<float> ys);
void to_float(std::span<const BlockQ4K> xs, std::span<float> ys);
void to_float(std::span<const BlockQ5K> xs, std::span<float> ys);
void to_float(std::span<const BlockQ6K> xs, std::span<float> ys);

// n is ignored; blocks paired up to the shorter row.
float vec_dot(std::size_t n, std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys);
float vec_dot(std::size_t n, std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys);
float vec_dot(std::size_t n, std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys);
float vec_dot(std::size_t n, std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys);
float vec_dot(std::size_t n, std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys);
// Four weight rows against one activation row; result r is bit for bit
// vec_dot of row r.
std::array<float, 4> vec_dot_4(std::size_t n, std::span<const BlockQ4K> x0, std::span<const BlockQ4K> x1,
                               std::span<const BlockQ4K> x2, std::span<const BlockQ4K> x3,
                               std::span<const BlockQ8K> y);
std::array<float, 4> vec_dot_4(std::size_t n, std::span<const BlockQ6K> x0, std::span<const BlockQ6K> x1,
                               std::span<const BlockQ6K> x2, std::span<const BlockQ6K> x3,
                               std::span<const BlockQ8K> y);

// ---- bfloat16 rows (raw bits); a NaN comes out quiet. Equal lengths.
void bf16_to_float(std::span<const uint16_t> xs, std::span<float> ys);

}  // namespace ondrel::quantized
