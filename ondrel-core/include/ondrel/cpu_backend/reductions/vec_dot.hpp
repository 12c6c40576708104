// Row dot products and row sums of float32, float16 and bfloat16 values with
// a fixed accumulation order: 32 elements per step in eight four-lane fused
// multiply-add accumulators, reduced pairwise, then a scalar tail. Results
// are the same on every run and machine. Half-precision values are raw bits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace ondrel::cpu {

void vec_dot_f32(const float* a, const float* b, float* out, std::size_t k);
void vec_dot_f16(const uint16_t* a, const uint16_t* b, float* out, std::size_t k);
void vec_dot_bf16(const uint16_t* a, const uint16_t* b, float* out, std::size_t k);

// Element-wise sums: bf16 steps narrow by truncation, the tail rounds to
// nearest even; f16 sums are correctly rounded.
void vec_add_bf16(const uint16_t* a, const uint16_t* b, uint16_t* out, std::size_t k);
void vec_add_f16(std::span<const uint16_t> a, const uint16_t* b, uint16_t* out);

// The f16 rows of the block interface. Lengths must agree.
void f16_from_float(std::span<const float> xs, std::span<uint16_t> ys);
void f16_to_float(std::span<const uint16_t> xs, std::span<float> ys);
std::pair<float, float> f16_vec_dot_2(std::size_t n, const uint16_t* x0, const uint16_t* x1, const uint16_t* y);
std::pair<float, float> f32_vec_dot_2(std::size_t n, const float* x0, const float* x1, const float* y);
std::pair<float, float> bf16_vec_dot_2(std::size_t n, const uint16_t* x0, const uint16_t* x1, const uint16_t* y);

}  // namespace ondrel::cpu
