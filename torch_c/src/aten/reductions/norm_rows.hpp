// Row kernels of the normalisation layers: sums in eight interleaved 64-bit
// accumulators combined in a fixed order (so results never depend on how the
// work is split), then the normalised values in the compute type. Rows are
// shared out over the engine's worker pool.
#pragma once
#include <cmath>
#include <cstddef>

#include "ondrel/cpu_backend/blocked_sum.hpp"

namespace torch_c::aten::red {

template <class T, class F>
double sum8(const T* p, std::size_t n, F&& term) {
  // Eight running sums held in registers.
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    a0 += term(static_cast<double>(p[k]));
    a1 += term(static_cast<double>(p[k + 1]));
    a2 += term(static_cast<double>(p[k + 2]));
    a3 += term(static_cast<double>(p[k + 3]));
    a4 += term(static_cast<double>(p[k + 4]));
    a5 += term(static_cast<double>(p[k + 5]));
    a6 += term(static_cast<double>(p[k + 6]));
    a7 += term(static_cast<double>(p[k + 7]));
  }
  double s = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
  for (; k < n; ++k) s += term(static_cast<double>(p[k]));
  return s;
}

template <class T>
double row_sum(const T* p, std::size_t n) {
  return sum8(p, n, [](double v) { return v; });
}

// Σ (x - mean)² over a row.
template <class T>
double row_sq_dev(const T* p, std::size_t n, double mean) {
  return sum8(p, n, [mean](double v) { return (v - mean) * (v - mean); });
}

// Mean and 1/sqrt(biased variance + eps) of each row of `x` (rows × d), and
// y = (x - mean) · rstd, then · w[col] and + b[col] when given.
template <class T>
void normalise_rows(const T* x, std::size_t rows, std::size_t d, double eps, const T* w, const T* b, T* y, T* mean,
                    T* rstd) {
  ondrel::cpu::parallel_rows(rows, 3 * d, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const T* p = x + r * d;
      T* q = y + r * d;
      double m = row_sum(p, d) / static_cast<double>(d);
      double var = row_sq_dev(p, d, m) / static_cast<double>(d);
      T mt = static_cast<T>(m);
      T rt = T(1) / std::sqrt(static_cast<T>(var) + static_cast<T>(eps));
      mean[r] = mt;
      rstd[r] = rt;
      for (std::size_t k = 0; k < d; ++k) {
        T v = (p[k] - mt) * rt;
        if (w) v = v * w[k];
        if (b) v = v + b[k];
        q[k] = v;
      }
    }
  });
}

}  // namespace torch_c::aten::red
