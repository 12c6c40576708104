// The lanes of the inverse error function's central piece: 2 float64 lanes
// everywhere, 4 on x86 processors with AVX2, 8 with AVX-512. Per lane, as
// the element form: a = |y|, q = a / 2, r = 0.180625 − q·q,
// v = q · N(r) / D(r) (Horner, highest term first), then
// (y < 0 ? −v : v) / √2 + 0.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "cpu_backend/unary/erfinv_lanes.hpp"

#include <cstdint>
#include <cstring>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/unary/erf_lanes.hpp"

namespace ondrel::cpu::erfinv_detail {
namespace {

using erf_detail::select;

template <std::size_t W>
struct ErfinvLanes {
  typedef double V __attribute__((vector_size(8 * W)));
  typedef uint64_t U __attribute__((vector_size(8 * W)));
  typedef float F __attribute__((vector_size(4 * W)));
};

template <class V>
ONDREL_LANES_INLINE V erfinv_poly(const double (&c)[8], V x) {
  V r = V{} + c[7];
  for (int i = 6; i >= 0; --i) r = r * x + c[i];
  return r;
}

template <class V, class U>
ONDREL_LANES_INLINE V erfinv_centre(V y, U& slow) {
  const U sign = U{} + 0x8000000000000000ull;
  const V a = (V)((U)y & ~sign);
  slow |= ~(U)(a <= kCentreEdge);
  const V q = a / 2.0;
  const V r = 0.180625 - q * q;
  const V v = q * erfinv_poly(kCentreNum, r) / erfinv_poly(kCentreDen, r);
  return select<V, U>(y < 0.0, -v, v) / 1.4142135623730951 + 0.0;
}

// Whole vectors of W lanes, then the last few in one zero-padded vector.
template <std::size_t W, class S>
ONDREL_LANES_INLINE bool erfinv_loop(const S* x, S* y, std::size_t n) {
  using L = ErfinvLanes<W>;
  typename L::U slow{};
  auto step = [&](const S* xp, S* yp) {
    typename L::V v;
    if constexpr (sizeof(S) == 4) {
      typename L::F f;
      std::memcpy(&f, xp, sizeof f);
      v = erfinv_centre<typename L::V, typename L::U>(__builtin_convertvector(f, typename L::V), slow);
      f = __builtin_convertvector(v, typename L::F);
      std::memcpy(yp, &f, sizeof f);
    } else {
      std::memcpy(&v, xp, sizeof v);
      v = erfinv_centre<typename L::V, typename L::U>(v, slow);
      std::memcpy(yp, &v, sizeof v);
    }
  };
  std::size_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {  // two independent chains, which the processor overlaps
    step(x + i, y + i);
    step(x + i + W, y + i + W);
  }
  for (; i + W <= n; i += W) step(x + i, y + i);
  if (i < n) {
    S xb[W] = {}, yb[W];
    std::memcpy(xb, x + i, (n - i) * sizeof(S));
    step(xb, yb);
    std::memcpy(y + i, yb, (n - i) * sizeof(S));
  }
  for (std::size_t k = 0; k < W; ++k)
    if (slow[k] != 0) return true;
  return false;
}

template <class S>
[[gnu::noinline]] bool erfinv_base(const S* x, S* y, std::size_t n) {
  return erfinv_loop<2>(x, y, n);
}

#if defined(__x86_64__)
template <class S>
[[gnu::noinline]] __attribute__((target("avx2"))) bool erfinv_avx2(const S* x, S* y, std::size_t n) {
  return erfinv_loop<4>(x, y, n);
}
template <class S>
[[gnu::noinline]] ONDREL_AVX512_TARGET bool erfinv_avx512(const S* x, S* y, std::size_t n) {
  return erfinv_loop<8>(x, y, n);
}
#endif

template <class S>
bool erfinv_run(const S* x, S* y, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx512()) return erfinv_avx512(x, y, n);
  if (cpu_backend::detail::has_avx2()) return erfinv_avx2(x, y, n);
#endif
  return erfinv_base(x, y, n);
}

}  // namespace

bool erfinv_centre_lanes(const float* x, float* y, std::size_t n) { return erfinv_run(x, y, n); }
bool erfinv_centre_lanes(const double* x, double* y, std::size_t n) { return erfinv_run(x, y, n); }
bool erfinv_centre_lanes_narrow(const float* x, float* y, std::size_t n) { return erfinv_base(x, y, n); }

}  // namespace ondrel::cpu::erfinv_detail
