// RMS normalisation rows (rms_norm.hpp).
#include <cmath>
#include <limits>

#include "ondrel/cpu_backend/reductions/rms_norm.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/reductions/row_sum8.hpp"

namespace ondrel::cpu {
namespace {

template <class T>
void rms_rows_of(const T* x, std::size_t rows, std::size_t d, double eps, const T* w, T* y) {
  parallel_rows(rows, 2 * d, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const T* p = x + r * d;
      T* q = y + r * d;
      // Upstream sums the squares in T (float32 for half types): a sum past
      // T's range is inf there, and the row scales by 0.
      double ss = sum8(p, d, [](auto v) { return v * v; });
      if (ss > static_cast<double>(std::numeric_limits<T>::max())) ss = std::numeric_limits<double>::infinity();
      double ms = ss / static_cast<double>(d);
      T inv = T(1) / std::sqrt(static_cast<T>(ms) + static_cast<T>(eps));
      if (w)
        for (std::size_t k = 0; k < d; ++k) q[k] = (p[k] * inv) * w[k];
      else
        for (std::size_t k = 0; k < d; ++k) q[k] = p[k] * inv;
    }
  });
}

}  // namespace

void rms_normalise_rows(const float* x, std::size_t rows, std::size_t d, double eps, const float* w, float* y) {
  rms_rows_of(x, rows, d, eps, w, y);
}
void rms_normalise_rows(const double* x, std::size_t rows, std::size_t d, double eps, const double* w, double* y) {
  rms_rows_of(x, rows, d, eps, w, y);
}

}  // namespace ondrel::cpu
