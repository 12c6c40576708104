// Running sums and products. Every output depends only on its own column of
// the scan, so the work splits over whole rows [o] (or, for a single row,
// over blocks of the inner columns) on the fixed grids of parallel_chunks.hpp
// and gives the same bits for any thread count.
#include "ondrel/cpu_backend/cumulative.hpp"

#include <vector>

#include "ondrel/cpu_backend/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

// Columns [i0, i1) of slab o; A is the accumulator type.
template <class T, class A, bool Product>
void scan_columns(const T* x, T* out, std::size_t n, std::size_t inner, std::size_t i0, std::size_t i1) {
  if (inner == 1) {
    A acc = static_cast<A>(x[0]);
    out[0] = static_cast<T>(acc);
    for (std::size_t k = 1; k < n; ++k) {
      acc = Product ? acc * static_cast<A>(x[k]) : acc + static_cast<A>(x[k]);
      out[k] = static_cast<T>(acc);
    }
    return;
  }
  const std::size_t w = i1 - i0;
  std::vector<A> acc(w);
  for (std::size_t i = 0; i < w; ++i) {
    acc[i] = static_cast<A>(x[i0 + i]);
    out[i0 + i] = static_cast<T>(acc[i]);
  }
  for (std::size_t k = 1; k < n; ++k) {
    const T* row = x + k * inner + i0;
    T* o = out + k * inner + i0;
    for (std::size_t i = 0; i < w; ++i) {
      acc[i] = Product ? acc[i] * static_cast<A>(row[i]) : acc[i] + static_cast<A>(row[i]);
      o[i] = static_cast<T>(acc[i]);
    }
  }
}

template <class T, class A, bool Product>
void scan(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner) {
  if (outer == 0 || n == 0 || inner == 0) return;
  const std::size_t slab = n * inner;
  if (outer == 1 && inner > 1) {
    parallel_chunks(inner * n, [&](std::size_t lo, std::size_t hi) {
      // The grid is over n * inner elements; each chunk maps to the columns
      // it covers in the first row (whole columns, so no column is split).
      const std::size_t i0 = lo / n, i1 = hi == inner * n ? inner : hi / n;
      if (i1 > i0) scan_columns<T, A, Product>(x, out, n, inner, i0, i1);
    });
    return;
  }
  parallel_rows(outer, slab, [&](std::size_t first, std::size_t end) {
    for (std::size_t o = first; o < end; ++o) scan_columns<T, A, Product>(x + o * slab, out + o * slab, n, inner, 0, inner);
  });
}

}  // namespace

template <class T>
void running_sum(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner) {
  scan<T, double, false>(x, out, outer, n, inner);
}

template <class T>
void running_product(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner) {
  scan<T, double, true>(x, out, outer, n, inner);
}

template void running_sum<float>(const float*, float*, std::size_t, std::size_t, std::size_t);
template void running_sum<double>(const double*, double*, std::size_t, std::size_t, std::size_t);
template void running_product<float>(const float*, float*, std::size_t, std::size_t, std::size_t);
template void running_product<double>(const double*, double*, std::size_t, std::size_t, std::size_t);

}  // namespace ondrel::cpu
