// Sums of float32 and float64 runs in float64 lanes (wide_sum.hpp).
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"

#include <cstring>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

#if ONDREL_X86_WIDTHS
#include <immintrin.h>
// The widening lambdas below return AVX and AVX-512 vectors; they are
// inlined into the block sums built for those processors, so no call
// crosses the ABI boundary the compiler warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace ondrel::cpu {
namespace {

// Two, four and eight float64 lanes (one SSE/NEON, AVX or AVX-512 register),
// and two float32 elements that widen into two lanes.
typedef double WideD2 __attribute__((vector_size(16)));
typedef float WideF2 __attribute__((vector_size(8)));
typedef double WideD4 __attribute__((vector_size(32)));
typedef double WideD8 __attribute__((vector_size(64)));

// Lanes of a float32 run (32: enough independent additions in flight to
// keep up with the widening) and of a float64 run (16, each with its error).
constexpr std::size_t kFloatLanes = 32;
constexpr std::size_t kWideLanes = 16;

// The 32 lanes of a float32 block held as vectors V (32 / width of them)
// folded to one total: lane i takes lane i + h for h = 16, 8, 4, 2, 1.
template <class V>
[[gnu::always_inline]] inline double fold_float_lanes(V* acc) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double), kVecs = kFloatLanes / kWidth;
  for (std::size_t h = kVecs / 2; h > 0; h /= 2)
    for (std::size_t i = 0; i < h; ++i) acc[i] = acc[i] + acc[i + h];
  double l[kWidth];
  std::memcpy(l, acc, sizeof l);
  for (std::size_t h = kWidth / 2; h > 0; h /= 2)
    for (std::size_t i = 0; i < h; ++i) l[i] = l[i] + l[i + h];
  return l[0];
}

// The total of one float32 block of n elements: element 32t + i into lane
// i, the last partial step read from a copy padded with zeros (which leave
// a lane as it was: a lane starts at +0 and never holds -0), then the fold.
// `widen(q, k)` gives the float64 vector of the float32 elements q[W k ...].
template <class V, class Widen>
[[gnu::always_inline]] inline double widened_float_sum(const float* p, std::size_t n, Widen widen) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double), kVecs = kFloatLanes / kWidth;
  V acc[kVecs] = {};
  const std::size_t steps = n / kFloatLanes;
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t k = 0; k < kVecs; ++k) acc[k] = acc[k] + widen(p + kFloatLanes * t, k);
  if (n % kFloatLanes != 0) {
    float tail[kFloatLanes] = {};
    std::memcpy(tail, p + kFloatLanes * steps, (n % kFloatLanes) * sizeof(float));
    for (std::size_t k = 0; k < kVecs; ++k) acc[k] = acc[k] + widen(tail, k);
  }
  return fold_float_lanes(acc);
}

double widened_float_sum_base(const float* p, std::size_t n) {
  return widened_float_sum<WideD2>(p, n, [](const float* q, std::size_t k) {
    WideF2 f;
    std::memcpy(&f, q + 2 * k, sizeof f);
    return __builtin_convertvector(f, WideD2);
  });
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
// The same lanes as eight AVX or four AVX-512 registers, each group of
// elements widened by one instruction.
__attribute__((target("avx2"))) double widened_float_sum_avx2(const float* p, std::size_t n) {
  return widened_float_sum<__m256d>(p, n, [](const float* q, std::size_t k) __attribute__((target("avx2"))) {
    return _mm256_cvtps_pd(_mm_loadu_ps(q + 4 * k));
  });
}
ONDREL_AVX512_TARGET double widened_float_sum_avx512(const float* p, std::size_t n) {
  return widened_float_sum<__m512d>(p, n, [](const float* q, std::size_t k) ONDREL_AVX512_TARGET {
    return _mm512_cvtps_pd(_mm256_loadu_ps(q + 8 * k));
  });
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
#if ONDREL_X86_WIDTHS
  const VectorWidth w = vector_width();
  if (w == VectorWidth::Avx512) return widened_float_sum_avx512(p, n);
  if (w == VectorWidth::Avx2) return widened_float_sum_avx2(p, n);
#endif
  return widened_float_sum_base(p, n);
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
    else out[r] = float_divided(totals[r], divisor);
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

#if ONDREL_X86_WIDTHS
#pragma GCC diagnostic pop
#endif
