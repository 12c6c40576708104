// Vector forms of contiguous conversion runs, and the run length from which
// they write with streaming stores.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::fp {

// Runs this long write their result with streaming stores: it goes straight
// to memory instead of first pulling every destination line into the cache.
inline constexpr size_t kStreamElems = size_t{1} << 20;

void run_f32_to_bf16(const float* src, uint16_t* dst, size_t n);
void run_f64_to_bf16(const double* src, uint16_t* dst, size_t n);
void run_f64_to_f32(const double* src, float* dst, size_t n);
void run_i64_to_f32(const int64_t* src, float* dst, size_t n);

}  // namespace ondrel::fp
