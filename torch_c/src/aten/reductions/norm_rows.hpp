// Row kernels of the normalisation layers: sums in eight interleaved 64-bit
// accumulators combined in a fixed order (so results never depend on how the
// work is split), then the normalised values in the compute type. Rows are
// shared out over the engine's worker pool.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <algorithm>
#include <type_traits>

#include "ondrel/cpu_backend/blocked_sum.hpp"

namespace torch_c::aten::red {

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

// q = (p - mt) · rt, then · w and + b where given, over a row of d; 16-byte
// vector lanes, then the last elements one by one.
template <bool W, bool B, class T>
void scale_row(const T* p, T* q, std::size_t d, T mt, T rt, const T* w, const T* b) {
  typedef T V __attribute__((vector_size(16)));
  constexpr std::size_t L = sizeof(V) / sizeof(T);
  std::size_t k = 0;
  for (; k + L <= d; k += L) {
    V v, u;
    std::memcpy(&v, p + k, sizeof v);
    v = (v - mt) * rt;
    if constexpr (W) {
      std::memcpy(&u, w + k, sizeof u);
      v = v * u;
    }
    if constexpr (B) {
      std::memcpy(&u, b + k, sizeof u);
      v = v + u;
    }
    std::memcpy(q + k, &v, sizeof v);
  }
  for (; k < d; ++k) {
    T v = (p[k] - mt) * rt;
    if constexpr (W) v = v * w[k];
    if constexpr (B) v = v + b[k];
    q[k] = v;
  }
}

// The statistics upstream gives a row it cannot normalise, which its
// running-moments kernel (blocks of `lanes` elements, lanes merged in order)
// makes depend on where the bad values sit:
//  - any inf or NaN: rstd and every output NaN; the mean NaN too, except that
//    a single ±inf as the last element of the last whole block is the mean;
//  - two elements further apart than T's range: all NaN;
//  - an element whose square overflows T, in a row of at most `lanes`
//    elements or a whole number of blocks: rstd and every output NaN (other
//    lengths give the plain answer, which is what the caller computed).
// Returns whether the row is poisoned; `mt` is then its mean.
template <class T>
bool unnormalisable_row(const T* p, std::size_t d, std::size_t lanes, double m, double var, T& mt) {
  const double big = std::sqrt(static_cast<double>(std::numeric_limits<T>::max()));
  if (std::isfinite(m)) {
    // Some |x| > big puts the mean or the spread past these bounds.
    if (std::fabs(m) <= big / 2 && var * static_cast<double>(d) <= big * big / 4) return false;
    double lo = p[0], hi = p[0];
    bool square_overflows = false;
    for (std::size_t k = 0; k < d; ++k) {
      const double v = p[k];
      lo = std::min(lo, v), hi = std::max(hi, v);
      square_overflows = square_overflows || std::fabs(v) > big;
    }
    if (hi - lo > static_cast<double>(std::numeric_limits<T>::max())) {
      mt = std::numeric_limits<T>::quiet_NaN();
      return true;
    }
    return square_overflows && (d <= lanes || d % lanes == 0);
  }
  std::size_t bad = 0, at = 0;
  for (std::size_t k = 0; k < d; ++k)
    if (!std::isfinite(p[k])) ++bad, at = k;
  if (bad == 0) return false;  // a float64 sum past the range of finite elements
  const std::size_t last = d / lanes * lanes;
  mt = (bad == 1 && last > 0 && at == last - 1 && std::isinf(p[at])) ? p[at] : std::numeric_limits<T>::quiet_NaN();
  return true;
}

// Mean and 1/sqrt(biased variance + eps) of each row of `x` (rows × d), and
// y = (x - mean) · rstd, then · w[col] and + b[col] when given. Rows holding
// inf or NaN, or squares past T's range, take upstream's answers for them
// (unnormalisable_row, blocks of `lanes`).
template <class T>
void normalise_rows(const T* x, std::size_t rows, std::size_t d, double eps, const T* w, const T* b, T* y, T* mean,
                    T* rstd, std::size_t lanes) {
  ondrel::cpu::parallel_rows(rows, 3 * d, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const T* p = x + r * d;
      T* q = y + r * d;
      // The next row is fetched while this one is summed and scaled: rows
      // often start on a new page, where the processor's own prefetch stops.
      if (r + 1 < end)
        for (std::size_t k = 0; k < d; k += 64 / sizeof(T)) __builtin_prefetch(p + d + k);
      double m = row_sum(p, d) / static_cast<double>(d);
      double var = row_sq_dev(p, d, m) / static_cast<double>(d);
      // A spread below the mean's own rounding, or past the range (near-
      // constant rows of large float64 values, whose deviations from the
      // rounded mean are all error): move the mean by their average first.
      if (std::isfinite(m) && (std::isinf(var) || var < (m * 0x1p-50) * (m * 0x1p-50))) {
        m += sum8(p, d, [m](auto v) { return v - m; }) / static_cast<double>(d);
        var = row_sq_dev(p, d, m) / static_cast<double>(d);
      }
      T mt = static_cast<T>(m);
      T rt = T(1) / std::sqrt(static_cast<T>(var) + static_cast<T>(eps));
      if (unnormalisable_row(p, d, lanes, m, var, mt)) {
        mean[r] = mt;
        rstd[r] = std::numeric_limits<T>::quiet_NaN();
        std::fill(q, q + d, std::numeric_limits<T>::quiet_NaN());
        continue;
      }
      mean[r] = mt;
      rstd[r] = rt;
      if (w && b) scale_row<true, true>(p, q, d, mt, rt, w, b);
      else if (w) scale_row<true, false>(p, q, d, mt, rt, w, b);
      else if (b) scale_row<false, true>(p, q, d, mt, rt, w, b);
      else scale_row<false, false>(p, q, d, mt, rt, w, b);
    }
  });
}

}  // namespace torch_c::aten::red
