// Float32 tanh over whole vectors, written once over a table of vector
// operations O so that every vector width runs the same sequence of IEEE
// operations (fused multiply-adds included) and gives the same bits.
//
// O provides: the vector type V and
//   set(float), add, sub, mul, div, fma(a, b, c) = a * b + c rounded once,
//   min_keep_nan(c, v) and max_keep_nan(c, v) (v when v is NaN), abs,
//   sign(v) (only the sign bit), or_bits, less(a, b) (a mask), select(mask, if_true, if_false), and
//   pow2(kf) = 2^kf for a float vector of integers kf in [0, 32].
//
// Both branches work on |x|, and the sign of x is put back last (so
// tanh(-0) = -0 and the result is exactly odd).
// |x| < 0.625: the odd polynomial x + x^3 P(x^2), P fitted for the least
// largest relative error to (tanh(x) - x) / x^3 over x^2 in [0, 0.390625]
// (0.66 float32 units of P after rounding the coefficients, which weigh at
// most 0.13 units on the result).
// Otherwise: 1 - 2 / (e^(2|x|) + 1). 2|x| = k ln 2 + r,
// |r| <= ln 2 / 2, e^r = 1 + q with q = r + r^2 Q(r) (Q fitted likewise to
// (e^r - 1 - r) / r^2 on that interval, 0.17 units), and the denominator is
// 2^k q + (2^k + 1) in one rounding. 2 / (...) is at most 0.45 there, so its
// error weighs at most about half a unit on the result. |x| is capped at
// 9.5 there, where the result already rounds to 1 (it does from |x| = 9.02
// on), so infinities give +-1, and raised to 0.5 (the lanes the polynomial
// takes). NaN stays NaN; +-0 and subnormals come back unchanged.
// Largest error over all float32 inputs against float64 tanh rounded to
// float32: 1 unit in the last place.
#pragma once
#include "vecmath_sleef.hpp"

namespace ondrel::platform::vecmath {

template <class O>
inline __attribute__((always_inline)) typename O::V tanhf_vec(typename O::V x) {
  using V = typename O::V;
  const V a = O::abs(x);

  // Small |x|. Below 2^-12 tanh rounds to x itself; the polynomial runs on
  // |x| raised to that bound, so that no operation meets a subnormal (which
  // costs the processor a slow assist) and the bound's lanes are replaced.
  const V at = O::max_keep_nan(O::set(0x1p-12f), a);
  const V s = O::mul(at, at);
  V p = O::set(2.2928286343812943e-3f);
  p = O::fma(p, s, O::set(-8.344028145074844e-3f));
  p = O::fma(p, s, O::set(2.1768946200609207e-2f));
  p = O::fma(p, s, O::set(-5.395926535129547e-2f));
  p = O::fma(p, s, O::set(1.3333304226398468e-1f));
  p = O::fma(p, s, O::set(-3.333333432674408e-1f));
  const V small = O::select(O::less(a, O::set(0x1p-12f)), a, O::fma(O::mul(at, s), p, at));

  // Large |x|.
  const V ac = O::min_keep_nan(O::set(9.5f), O::max_keep_nan(O::set(0.5f), a));
  const V b = O::add(ac, ac);
  const V shifter = O::set(0x1.8p23f);
  const V kf = O::sub(O::fma(b, O::set(0x1.715476p0f), shifter), shifter);
  // ln 2 = hi + lo, hi the float32 nearest: b - k hi is exact in one fused
  // operation (|r| < 1/2 and all its bits at or above 2^-24).
  V r = O::fma(kf, O::set(-0x1.62e430p-1f), b);
  r = O::fma(kf, O::set(0x1.05c610p-29f), r);
  V e = O::set(1.9857798179145902e-4f);
  e = O::fma(e, r, O::set(1.393360667861998e-3f));
  e = O::fma(e, r, O::set(8.333360776305199e-3f));
  e = O::fma(e, r, O::set(4.166646674275398e-2f));
  e = O::fma(e, r, O::set(1.666666716337204e-1f));
  e = O::fma(e, r, O::set(0.5f));
  const V q = O::fma(O::mul(r, r), e, r);
  const V scale = O::pow2(kf);
  const V den = O::fma(scale, q, O::add(scale, O::set(1.0f)));
  const V large = O::sub(O::set(1.0f), O::div(O::set(2.0f), den));

  // Both on |x|, then the sign of x (so tanh(-0) = -0).
  return O::or_bits(O::select(O::less(a, O::set(0.625f)), small, large), O::sign(x));
}

// K vectors of O side by side, each operation applied to all K before the
// next: tanhf_vec over Side<O, K> gives every lane the operations it gets
// over O (so the same bits), while the K independent chains keep the
// processor's units busy where one chain waits on its divide.
template <class O, int K>
struct Side {
  using Mask = decltype(O::less(typename O::V{}, typename O::V{}));
  struct V {
    typename O::V v[K];
  };
  struct M {
    Mask m[K];
  };
#define ONDREL_SIDE_EACH(...)                   \
  V r;                                          \
  for (int k = 0; k < K; ++k) r.v[k] = __VA_ARGS__; \
  return r
  static inline __attribute__((always_inline)) V set(float c) { ONDREL_SIDE_EACH(O::set(c)); }
  static inline __attribute__((always_inline)) V add(V a, V b) { ONDREL_SIDE_EACH(O::add(a.v[k], b.v[k])); }
  static inline __attribute__((always_inline)) V sub(V a, V b) { ONDREL_SIDE_EACH(O::sub(a.v[k], b.v[k])); }
  static inline __attribute__((always_inline)) V mul(V a, V b) { ONDREL_SIDE_EACH(O::mul(a.v[k], b.v[k])); }
  static inline __attribute__((always_inline)) V div(V a, V b) { ONDREL_SIDE_EACH(O::div(a.v[k], b.v[k])); }
  static inline __attribute__((always_inline)) V fma(V a, V b, V c) {
    ONDREL_SIDE_EACH(O::fma(a.v[k], b.v[k], c.v[k]));
  }
  static inline __attribute__((always_inline)) V min_keep_nan(V c, V v) {
    ONDREL_SIDE_EACH(O::min_keep_nan(c.v[k], v.v[k]));
  }
  static inline __attribute__((always_inline)) V max_keep_nan(V c, V v) {
    ONDREL_SIDE_EACH(O::max_keep_nan(c.v[k], v.v[k]));
  }
  static inline __attribute__((always_inline)) V abs(V a) { ONDREL_SIDE_EACH(O::abs(a.v[k])); }
  static inline __attribute__((always_inline)) V sign(V a) { ONDREL_SIDE_EACH(O::sign(a.v[k])); }
  static inline __attribute__((always_inline)) V or_bits(V a, V b) { ONDREL_SIDE_EACH(O::or_bits(a.v[k], b.v[k])); }
  static inline __attribute__((always_inline)) V select(M m, V t, V f) {
    ONDREL_SIDE_EACH(O::select(m.m[k], t.v[k], f.v[k]));
  }
  static inline __attribute__((always_inline)) V pow2(V a) { ONDREL_SIDE_EACH(O::pow2(a.v[k])); }
#undef ONDREL_SIDE_EACH
  static inline __attribute__((always_inline)) M less(V a, V b) {
    M r;
    for (int k = 0; k < K; ++k) r.m[k] = O::less(a.v[k], b.v[k]);
    return r;
  }
};

// y = tanh(x) over n elements, K vectors of W at a time while they last,
// then one vector at a time and the padded tail (map_padded).
template <class O, int W, int K, typename O::V (*Load)(const float*), void (*Store)(float*, typename O::V),
          typename O::V (*One)(typename O::V)>
void tanhf_map(float* y, const float* x, int n) {
  using S = Side<O, K>;
  int i = 0;
  for (; i + K * W <= n; i += K * W) {
    typename S::V v;
    for (int k = 0; k < K; ++k) v.v[k] = Load(x + i + k * W);
    v = tanhf_vec<S>(v);
    for (int k = 0; k < K; ++k) Store(y + i + k * W, v.v[k]);
  }
  map_padded<typename O::V, float, W, Load, Store, One>(y + i, x + i, n - i);
}

}  // namespace ondrel::platform::vecmath
