// Running sums and products along the middle axis of [outer, n, inner]
// row-major elements, element by element in increasing index.
#pragma once
#include <cstddef>

namespace ondrel::cpu {

// out[o, k, i] = x[o, 0, i] + ... + x[o, k, i], accumulated in float64 and
// rounded once to T per output (float and double).
template <class T>
void running_sum(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner);

// out[o, k, i] = x[o, 0, i] * ... * x[o, k, i], accumulated in float64 and
// rounded once to T per output (float and double).
template <class T>
void running_product(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner);

// Running sums or products in the element type itself, each step rounded
// (floats) or wrapping (integers: uint8, int8, int16, int32, int64, float32,
// float64), in increasing index along the middle axis.
template <class T>
void running_scan_in_type(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner, bool product);

}  // namespace ondrel::cpu
