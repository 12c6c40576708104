// Loops of the lane-wise erf and exact GELU: 4 float32 or 2 float64 lanes
// everywhere, 8 or 4 on x86 processors with AVX2, 16 or 8 with AVX-512
// (the widest the processor has). The lanes compute the same
// operations whatever their number, so the width changes only the speed.
#include "ondrel/cpu_backend/unary/erf_kernel.hpp"

// The 32-byte vector helpers are always inlined into the AVX2 loops; GCC
// still notes that their out-of-line calling convention would differ.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cstring>

#include "cpu_backend/kernel_support.hpp"
#include "erf_lanes.hpp"
#include "ondrel/unary_op.hpp"

namespace ondrel::cpu {
namespace {

using erf_detail::erf_lanes;
using erf_detail::gelu_erf_lanes;

enum class Fn { Erf, Gelu };

template <class V, class U, class S, Fn F>
ONDREL_LANES_INLINE V apply(V v) {
  if constexpr (F == Fn::Erf) return erf_lanes<V, U, S>(v);
  else return gelu_erf_lanes<V, U, S>(v, sizeof(S) == 4 ? S(unary_detail::kInvSqrt2F32) : S(unary_detail::kInvSqrt2F64));
}

// `count` pairs of whole vectors: two pairs at a time (four independent
// chains of the same operations, which the processor overlaps), then the
// last pair alone.
template <class V, class U, class S, Fn F>
ONDREL_LANES_INLINE void pair_loop(const S* x, S* y, std::size_t count) {
  constexpr std::size_t W = sizeof(V) / sizeof(S);
  std::size_t i = 0;
  for (; i + 4 * W <= 2 * W * count; i += 4 * W) {
    V v0, v1, v2, v3;
    std::memcpy(&v0, x + i, sizeof v0);
    std::memcpy(&v1, x + i + W, sizeof v1);
    std::memcpy(&v2, x + i + 2 * W, sizeof v2);
    std::memcpy(&v3, x + i + 3 * W, sizeof v3);
    v0 = apply<V, U, S, F>(v0);
    v1 = apply<V, U, S, F>(v1);
    v2 = apply<V, U, S, F>(v2);
    v3 = apply<V, U, S, F>(v3);
    std::memcpy(y + i, &v0, sizeof v0);
    std::memcpy(y + i + W, &v1, sizeof v1);
    std::memcpy(y + i + 2 * W, &v2, sizeof v2);
    std::memcpy(y + i + 3 * W, &v3, sizeof v3);
  }
  for (; i < 2 * W * count; i += 2 * W) {
    V v0, v1;
    std::memcpy(&v0, x + i, sizeof v0);
    std::memcpy(&v1, x + i + W, sizeof v1);
    v0 = apply<V, U, S, F>(v0);
    v1 = apply<V, U, S, F>(v1);
    std::memcpy(y + i, &v0, sizeof v0);
    std::memcpy(y + i + W, &v1, sizeof v1);
  }
}

// Whole pairs, then the last few elements in one zero-padded pair. Pairs is
// the out-of-line pair loop: one loop per function, so the polynomials'
// constants stay in registers rather than being spilled around three loops.
template <std::size_t W, class S, void (*Pairs)(const S*, S*, std::size_t)>
ONDREL_LANES_INLINE void run_lanes(const S* x, S* y, std::size_t n) {
  const std::size_t whole = n / (2 * W);
  Pairs(x, y, whole);
  const std::size_t i = whole * 2 * W;
  if (i < n) {
    S buf[2 * W] = {};
    std::memcpy(buf, x + i, (n - i) * sizeof(S));
    Pairs(buf, buf, 1);
    std::memcpy(y + i, buf, (n - i) * sizeof(S));
  }
}

// The 16-byte vectors of an element type S with bits B (every processor),
// the 32-byte ones (x86 with AVX2) and the 64-byte ones (AVX-512).
template <class S, class B>
struct LanesOf {
  typedef S V __attribute__((vector_size(16)));
  typedef B U __attribute__((vector_size(16)));
  typedef S V2 __attribute__((vector_size(32)));
  typedef B U2 __attribute__((vector_size(32)));
  typedef S V4 __attribute__((vector_size(64)));
  typedef B U4 __attribute__((vector_size(64)));
};
template <class S>
using Lanes = LanesOf<S, typename erf_detail::Consts<S>::Bits>;

template <Fn F, class S>
[[gnu::noinline]] void pairs_base(const S* x, S* y, std::size_t count) {
  pair_loop<typename Lanes<S>::V, typename Lanes<S>::U, S, F>(x, y, count);
}

#if defined(__x86_64__)
template <Fn F, class S>
[[gnu::noinline]] __attribute__((target("avx2"))) void pairs_avx2(const S* x, S* y, std::size_t count) {
  pair_loop<typename Lanes<S>::V2, typename Lanes<S>::U2, S, F>(x, y, count);
}
template <Fn F, class S>
[[gnu::noinline]] ONDREL_AVX512_TARGET void pairs_avx512(const S* x, S* y, std::size_t count) {
  pair_loop<typename Lanes<S>::V4, typename Lanes<S>::U4, S, F>(x, y, count);
}
#endif

template <Fn F, class S>
void run(const S* x, S* y, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx512()) return run_lanes<64 / sizeof(S), S, pairs_avx512<F, S>>(x, y, n);
  if (cpu_backend::detail::has_avx2()) return run_lanes<32 / sizeof(S), S, pairs_avx2<F, S>>(x, y, n);
#endif
  run_lanes<16 / sizeof(S), S, pairs_base<F, S>>(x, y, n);
}

template <Fn F, class S>
S one(S x) {
  S y;
  run<F>(&x, &y, 1);
  return y;
}

}  // namespace

void erf_run(const float* x, float* y, std::size_t n) { run<Fn::Erf>(x, y, n); }
void erf_run(const double* x, double* y, std::size_t n) { run<Fn::Erf>(x, y, n); }
void gelu_erf_run(const float* x, float* y, std::size_t n) { run<Fn::Gelu>(x, y, n); }
void gelu_erf_run(const double* x, double* y, std::size_t n) { run<Fn::Gelu>(x, y, n); }

float erf_one(float x) { return one<Fn::Erf>(x); }
double erf_one(double x) { return one<Fn::Erf>(x); }
float gelu_erf_one(float x) { return one<Fn::Gelu>(x); }
double gelu_erf_one(double x) { return one<Fn::Gelu>(x); }

}  // namespace ondrel::cpu
