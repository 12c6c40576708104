// Running sums and products. Every output depends only on its own column of
// the scan, so the work splits over whole rows [o] (or, for a single row,
// over blocks of the inner columns) on the fixed grids of parallel_chunks.hpp
// and gives the same bits for any thread count.
#include "ondrel/cpu_backend/reductions/cumulative.hpp"

#include <cstdint>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {
namespace {

// Columns [i0, i1) of slab o; A is the accumulator type.
template <class T, class A, bool Product>
void scan_columns(const T* x, T* out, std::size_t n, std::size_t inner, std::size_t i0, std::size_t i1) {
  // A running sum starts from +0 (so a leading -0 gives +0), a running
  // product from its first element.
  auto first = [](T v) { return Product ? static_cast<A>(v) : A(0) + static_cast<A>(v); };
  if (inner == 1) {
    A acc = first(x[0]);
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
    acc[i] = first(x[i0 + i]);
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

namespace {

template <class T>
T scan_step_in_type(T a, T b, bool product) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    const U r = product ? static_cast<U>(static_cast<U>(a) * static_cast<U>(b))
                        : static_cast<U>(static_cast<U>(a) + static_cast<U>(b));
    return static_cast<T>(r);
  } else {
    return product ? a * b : a + b;
  }
}

}  // namespace

template <class T>
void running_scan_in_type(const T* x, T* out, std::size_t outer, std::size_t n, std::size_t inner, bool product) {
  for (std::size_t o = 0; o < outer; ++o) {
    const T* p = x + o * n * inner;
    T* q = out + o * n * inner;
    for (std::size_t i = 0; i < inner; ++i) q[i] = product ? p[i] : scan_step_in_type(T(0), p[i], false);
    for (std::size_t k = 1; k < n; ++k)
      for (std::size_t i = 0; i < inner; ++i)
        q[k * inner + i] = scan_step_in_type(q[(k - 1) * inner + i], p[k * inner + i], product);
  }
}

#define ONDREL_SCAN_IN_TYPE(T) \
  template void running_scan_in_type<T>(const T*, T*, std::size_t, std::size_t, std::size_t, bool);
ONDREL_SCAN_IN_TYPE(uint8_t)
ONDREL_SCAN_IN_TYPE(uint32_t)
ONDREL_SCAN_IN_TYPE(int8_t)
ONDREL_SCAN_IN_TYPE(int16_t)
ONDREL_SCAN_IN_TYPE(int32_t)
ONDREL_SCAN_IN_TYPE(int64_t)
ONDREL_SCAN_IN_TYPE(float)
ONDREL_SCAN_IN_TYPE(double)
#undef ONDREL_SCAN_IN_TYPE

}  // namespace ondrel::cpu
