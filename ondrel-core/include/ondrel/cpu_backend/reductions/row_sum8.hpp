// Row sums in float64 of batch normalisation, variance and float64 softmax:
// eight interleaved 64-bit accumulators combined in a fixed order (so results
// never depend on how the work is split). Layer and group norm's rows
// (layer_norm.hpp) sum in the same order.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"

namespace ondrel::cpu {

// Two float64 lanes; four float32 lanes.
typedef double RowD2 __attribute__((vector_size(16)));
typedef float RowF4 __attribute__((vector_size(16)));

// Elements k .. k+3 as two pairs of float64 lanes.
template <class T>
inline void load_d2x2(const T* p, RowD2& lo, RowD2& hi) {
  if constexpr (std::is_same_v<T, float>) {
    RowF4 f;
    std::memcpy(&f, p, sizeof f);
    lo = __builtin_convertvector(__builtin_shufflevector(f, f, 0, 1), RowD2);
    hi = __builtin_convertvector(__builtin_shufflevector(f, f, 2, 3), RowD2);
  } else {
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + 2, sizeof hi);
  }
}

template <class T, class F>
double sum8(const T* p, std::size_t n, F&& term) {
  // Eight running sums a0 ... a7 (a_j takes the elements k ≡ j mod 8), held
  // as four pairs of vector lanes.
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  RowD2 a01 = {}, a23 = {}, a45 = {}, a67 = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    RowD2 v01, v23, v45, v67;
    load_d2x2(p + k, v01, v23);
    load_d2x2(p + k + 4, v45, v67);
    a01 += term(v01);
    a23 += term(v23);
    a45 += term(v45);
    a67 += term(v67);
  }
  double s = ((a01[0] + a01[1]) + (a23[0] + a23[1])) + ((a45[0] + a45[1]) + (a67[0] + a67[1]));
  for (; k < n; ++k) s += term(static_cast<double>(p[k]));
  return s;
}

template <class T>
double row_sum(const T* p, std::size_t n) {
  return sum8(p, n, [](auto v) { return v; });
}

// Σ (x - mean)² over a row.
template <class T>
double row_sq_dev(const T* p, std::size_t n, double mean) {
  return sum8(p, n, [mean](auto v) { return (v - mean) * (v - mean); });
}

}  // namespace ondrel::cpu
