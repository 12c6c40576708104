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

// row_sum (kSquares false) or row_sq_dev (true) with sum8's eight
// accumulators as two four-lane vectors: the same sums of the same terms in
// the same order, so the same bits. Where the caller is compiled for 32-byte
// vectors each half is one instruction.
typedef double RowD4 __attribute__((vector_size(32)));
typedef float RowF8 __attribute__((vector_size(32)));

template <bool kSquares, class T>
inline __attribute__((always_inline)) double sum8_quads(const T* p, std::size_t n, double mean) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  RowD4 a0123 = {}, a4567 = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    RowD4 lo, hi;
    if constexpr (std::is_same_v<T, float>) {
      RowF8 f;
      std::memcpy(&f, p + k, sizeof f);
      lo = __builtin_convertvector(__builtin_shufflevector(f, f, 0, 1, 2, 3), RowD4);
      hi = __builtin_convertvector(__builtin_shufflevector(f, f, 4, 5, 6, 7), RowD4);
    } else {
      std::memcpy(&lo, p + k, sizeof lo);
      std::memcpy(&hi, p + k + 4, sizeof hi);
    }
    if constexpr (kSquares) {
      lo = (lo - mean) * (lo - mean);
      hi = (hi - mean) * (hi - mean);
    }
    a0123 += lo;
    a4567 += hi;
  }
  double s = ((a0123[0] + a0123[1]) + (a0123[2] + a0123[3])) + ((a4567[0] + a4567[1]) + (a4567[2] + a4567[3]));
  for (; k < n; ++k) {
    const double v = static_cast<double>(p[k]);
    s += kSquares ? (v - mean) * (v - mean) : v;
  }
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
