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

}  // namespace ondrel::cpu
