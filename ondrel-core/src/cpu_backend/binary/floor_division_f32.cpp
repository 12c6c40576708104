// The lanes of float32 floor division: 2 float64 lanes everywhere, 4 on x86
// processors with AVX2, 8 with AVX-512. Each lane runs, branch-free, the
// element form's steps for a covered pair (floor_division_f32.hpp):
//
//   fmod      q = trunc(a / b), r = a − q·b moved into (−|b|, |b|) with a's
//             sign (exact: see division_modes.cpp), a itself when |a| < |b|
//   quotient  d = f32(f32(a − m) / b), one less when m and b differ in sign
//   rounding  floor(d), plus one when d − floor(d) > 0.5; a zero d takes the
//             sign of a / b
//
// A zero divisor gives a / b rounded, a NaN operand the quiet NaN. The
// quotient's trunc is the add-and-subtract rounding of 1.5·2^52 (exact for
// the lanes' |values| <= 2^28 + 1).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "cpu_backend/binary/floor_division_f32.hpp"

#include <cstdint>
#include <cstring>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/unary/erf_lanes.hpp"

namespace ondrel::cpu::floor_f32 {
namespace {

using erf_detail::select;

constexpr uint64_t kFloorSign = 0x8000000000000000ull;

template <std::size_t W>
struct FloorLanes {
  typedef double V __attribute__((vector_size(8 * W)));
  typedef uint64_t U __attribute__((vector_size(8 * W)));
  typedef float F __attribute__((vector_size(4 * W)));
  typedef uint32_t UF __attribute__((vector_size(4 * W)));
  typedef int32_t IF __attribute__((vector_size(4 * W)));
};

// floor of each lane, |v| < 2^51.
template <class V, class U>
ONDREL_LANES_INLINE V floor_f32_floor(V v) {
  const V t = (v + 0x1.8p52) - 0x1.8p52;
  return t - select<V, U>(t > v, V{} + 1.0, V{});
}

// One vector of pairs. The fmod runs in float64; the quotient's steps, each
// a float64 operation on float32 values rounded to float32, are the float32
// operations themselves (a float32 sum, difference or quotient computed in
// float64 and rounded once is the float32 result).
template <class L>
ONDREL_LANES_INLINE typename L::F floor_f32_lane(typename L::F af, typename L::F bf, typename L::U& slow) {
  using V = typename L::V;
  using U = typename L::U;
  using F = typename L::F;
  using UF = typename L::UF;
  const V a = __builtin_convertvector(af, V), b = __builtin_convertvector(bf, V);
  const U sign = U{} + kFloorSign;
  const V ab = (V)((U)b & ~sign);
  const V aa = (V)((U)a & ~sign);
  slow |= ~((U)(aa < ab * 268435456.0) & (U)(ab < HUGE_VAL)) & ~(U)(b == 0.0) & ~((U)(a != a) | (U)(b != b));

  const V q0 = a / b;
  const V q = (V)((U)floor_f32_floor<V, U>((V)((U)q0 & ~sign)) | ((U)q0 & sign));
  const V r0 = a - q * b;
  const V rp = select<V, U>(r0 < 0.0, r0 + ab, select<V, U>(r0 >= ab, r0 - ab, r0));
  const V rn = select<V, U>(r0 > 0.0, r0 - ab, select<V, U>(r0 <= -ab, r0 + ab, r0));
  V r = select<V, U>(a > 0.0, rp, rn);
  r = select<V, U>(r == 0.0, (V)((U)a & sign), r);
  const F m = __builtin_convertvector(select<V, U>(aa < ab, a, r), F);  // exact

  const UF sign_f = UF{} + 0x80000000u;
  F d = (af - m) / bf;
  const UF adjust = (UF)(m != 0.0f) & ((UF)(bf < 0.0f) ^ (UF)(m < 0.0f));
  d = select<F, UF>(adjust, d - 1.0f, d);
  // floor through a truncating conversion (|d| <= 2^28 + 1 where the lanes
  // cover; other lanes are kept inside the int32 range).
  const F dc = select<F, UF>((F)((UF)d & ~sign_f) < 0x1p30f, d, F{});
  const F t = __builtin_convertvector(__builtin_convertvector(dc, typename L::IF), F);
  const F f = t - select<F, UF>(t > dc, F{} + 1.0f, F{});
  const F res = select<F, UF>(d > f + 0.5f, f + 1.0f, f);
  F out = select<F, UF>(d == 0.0f, (F)(((UF)af ^ (UF)bf) & sign_f), res);
  out = select<F, UF>((UF)(af != af) | (UF)(bf != bf), F{} + __builtin_nanf(""), out);
  return select<F, UF>((UF)(bf == 0.0f), af / bf, out);
}

// Whole vectors of W lanes, then the last few in one padded vector (a
// padding pair of 0 / 1 is covered); kScalar: one divisor b[0].
template <std::size_t W, bool kScalar>
ONDREL_LANES_INLINE bool floor_f32_loop(const float* a, const float* b, float* y, std::size_t n) {
  using L = FloorLanes<W>;
  typename L::U slow{};
  typename L::F bv;
  for (std::size_t k = 0; k < W; ++k) bv[k] = b[0];  // a splat that keeps −0
  auto step = [&](const float* ap, const float* bp, float* yp) {
    typename L::F af, out;
    std::memcpy(&af, ap, sizeof af);
    if constexpr (!kScalar) std::memcpy(&bv, bp, sizeof bv);
    out = floor_f32_lane<L>(af, bv, slow);
    std::memcpy(yp, &out, sizeof out);
  };
  std::size_t i = 0;
  for (; i + W <= n; i += W) step(a + i, kScalar ? b : b + i, y + i);
  if (i < n) {
    float ab[W] = {}, bb[W], yb[W];
    for (std::size_t k = 0; k < W; ++k) bb[k] = kScalar ? b[0] : 1.0f;
    std::memcpy(ab, a + i, (n - i) * sizeof(float));
    if (!kScalar) std::memcpy(bb, b + i, (n - i) * sizeof(float));
    step(ab, bb, yb);
    std::memcpy(y + i, yb, (n - i) * sizeof(float));
  }
  for (std::size_t k = 0; k < W; ++k)
    if (slow[k] != 0) return true;
  return false;
}

template <bool kScalar>
[[gnu::noinline]] bool floor_f32_base(const float* a, const float* b, float* y, std::size_t n) {
  return floor_f32_loop<2, kScalar>(a, b, y, n);
}

#if defined(__x86_64__)
template <bool kScalar>
[[gnu::noinline]] __attribute__((target("avx2"))) bool floor_f32_avx2(const float* a, const float* b, float* y,
                                                                     std::size_t n) {
  return floor_f32_loop<8, kScalar>(a, b, y, n);
}
template <bool kScalar>
[[gnu::noinline]] ONDREL_AVX512_TARGET bool floor_f32_avx512(const float* a, const float* b, float* y, std::size_t n) {
  return floor_f32_loop<8, kScalar>(a, b, y, n);
}
#endif

template <bool kScalar>
bool floor_f32_run(const float* a, const float* b, float* y, std::size_t n) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx512()) return floor_f32_avx512<kScalar>(a, b, y, n);
  if (cpu_backend::detail::has_avx2()) return floor_f32_avx2<kScalar>(a, b, y, n);
#endif
  return floor_f32_base<kScalar>(a, b, y, n);
}

}  // namespace

bool floor_divide_lanes(const float* a, const float* b, float* y, std::size_t n) {
  return floor_f32_run<false>(a, b, y, n);
}

bool floor_divide_lanes(const float* a, float b, float* y, std::size_t n) { return floor_f32_run<true>(a, &b, y, n); }

bool floor_divide_lanes_narrow(const float* a, const float* b, float* y, std::size_t n) {
  return floor_f32_base<false>(a, b, y, n);
}

}  // namespace ondrel::cpu::floor_f32
