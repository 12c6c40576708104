// Sums of float32 and float64 runs in float64 lanes (wide_sum.hpp).
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"

#include <cstring>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

namespace ondrel::cpu {
namespace {

// Two, four and eight float64 lanes (one SSE/NEON, AVX or AVX-512 register)
// and the float32 elements that widen into them.
typedef double WideD2 __attribute__((vector_size(16)));
typedef float WideF2 __attribute__((vector_size(8)));
typedef double WideD4 __attribute__((vector_size(32)));
typedef float WideF4 __attribute__((vector_size(16)));
typedef double WideD8 __attribute__((vector_size(64)));
typedef float WideF8 __attribute__((vector_size(32)));

constexpr std::size_t kWideLanes = 16;

// `steps` steps of 16 float32 elements into 16 float64 lanes.
template <class D, class F>
[[gnu::always_inline]] inline void widened_float_lanes(const float* p, std::size_t steps, double* lanes) {
  constexpr std::size_t kWidth = sizeof(D) / sizeof(double), kVecs = kWideLanes / kWidth;
  D acc[kVecs] = {};
  for (std::size_t t = 0; t < steps; ++t) {
    for (std::size_t k = 0; k < kVecs; ++k) {
      F f;
      std::memcpy(&f, p + kWideLanes * t + kWidth * k, sizeof f);
      acc[k] = acc[k] + __builtin_convertvector(f, D);
    }
  }
  std::memcpy(lanes, acc, sizeof acc);
}

// `steps` steps of 16 float64 elements into 16 lanes of (total, error).
template <class D>
[[gnu::always_inline]] inline void carried_double_lanes(const double* p, std::size_t steps, double* hi, double* lo) {
  constexpr std::size_t kWidth = sizeof(D) / sizeof(double), kVecs = kWideLanes / kWidth;
  D s[kVecs] = {}, c[kVecs] = {};
  for (std::size_t t = 0; t < steps; ++t) {
    for (std::size_t k = 0; k < kVecs; ++k) {
      D x;
      std::memcpy(&x, p + kWideLanes * t + kWidth * k, sizeof x);
      const D u = s[k] + x;
      const D bp = u - s[k];
      c[k] = c[k] + ((s[k] - (u - bp)) + (x - bp));
      s[k] = u;
    }
  }
  std::memcpy(hi, s, sizeof s);
  std::memcpy(lo, c, sizeof c);
}

#if ONDREL_X86_WIDTHS
__attribute__((target("avx2"))) void widened_float_lanes_avx2(const float* p, std::size_t steps, double* lanes) {
  widened_float_lanes<WideD4, WideF4>(p, steps, lanes);
}
ONDREL_AVX512_TARGET void widened_float_lanes_avx512(const float* p, std::size_t steps, double* lanes) {
  widened_float_lanes<WideD8, WideF8>(p, steps, lanes);
}
__attribute__((target("avx2"))) void carried_double_lanes_avx2(const double* p, std::size_t steps, double* hi, double* lo) {
  carried_double_lanes<WideD4>(p, steps, hi, lo);
}
ONDREL_AVX512_TARGET void carried_double_lanes_avx512(const double* p, std::size_t steps, double* hi, double* lo) {
  carried_double_lanes<WideD8>(p, steps, hi, lo);
}
#endif

}  // namespace

double wide_block_sum(const float* p, std::size_t n) {
  double lanes[kWideLanes];
  const std::size_t steps = n / kWideLanes;
#if ONDREL_X86_WIDTHS
  const VectorWidth w = vector_width();
  if (w == VectorWidth::Avx512) widened_float_lanes_avx512(p, steps, lanes);
  else if (w == VectorWidth::Avx2) widened_float_lanes_avx2(p, steps, lanes);
  else widened_float_lanes<WideD2, WideF2>(p, steps, lanes);
#else
  widened_float_lanes<WideD2, WideF2>(p, steps, lanes);
#endif
  for (std::size_t k = steps * kWideLanes; k < n; ++k) lanes[k - steps * kWideLanes] += static_cast<double>(p[k]);
  pairwise_fold(lanes, kWideLanes);
  return lanes[0];
}

TwoPart wide_block_sum(const double* p, std::size_t n) {
  double hi[kWideLanes], lo[kWideLanes];
  const std::size_t steps = n / kWideLanes;
#if ONDREL_X86_WIDTHS
  const VectorWidth w = vector_width();
  if (w == VectorWidth::Avx512) carried_double_lanes_avx512(p, steps, hi, lo);
  else if (w == VectorWidth::Avx2) carried_double_lanes_avx2(p, steps, hi, lo);
  else carried_double_lanes<WideD2>(p, steps, hi, lo);
#else
  carried_double_lanes<WideD2>(p, steps, hi, lo);
#endif
  TwoPart lanes[kWideLanes];
  for (std::size_t i = 0; i < kWideLanes; ++i) lanes[i] = TwoPart(hi[i], lo[i]);
  for (std::size_t k = steps * kWideLanes; k < n; ++k) add_to(lanes[k - steps * kWideLanes], p[k]);
  pairwise_fold(lanes, kWideLanes);
  return lanes[0];
}

namespace {

template <class T>
void wide_rows(const T* p, std::size_t rows, std::size_t len, T* out, double divisor) {
  using S = decltype(wide_block_sum(p, 0));
  std::vector<S> totals(rows);
  blocked_rows<S>(rows, len, totals.data(), [&](std::size_t r, std::size_t lo, std::size_t hi) {
    return wide_block_sum(p + r * len + lo, hi - lo);
  });
  for (std::size_t r = 0; r < rows; ++r) {
    if constexpr (std::is_same_v<S, TwoPart>) out[r] = divisor == 1.0 ? totals[r].value() : divided(totals[r], divisor);
    else out[r] = static_cast<T>(totals[r] / divisor);
  }
}

}  // namespace

void wide_sum_rows(const float* p, std::size_t rows, std::size_t len, float* out, double divisor) {
  wide_rows(p, rows, len, out, divisor);
}
void wide_sum_rows(const double* p, std::size_t rows, std::size_t len, double* out, double divisor) {
  wide_rows(p, rows, len, out, divisor);
}

}  // namespace ondrel::cpu
