// The error function over vector lanes, for float32 and float64.
//
// With a = |x| (clamped to the point past which erf rounds to 1):
//   a < 1:  erf = a + a * P(a²),                P ≈ erf(√u)/√u − 1
//   a ≥ 1:  erf = 1 − exp(−a²) · T(a − m),      T ≈ erfc(a)·exp(a²)
// and the sign of x is put back last (so erf(−0) = −0 and NaN stays NaN).
// P and T are Chebyshev interpolants of the two smooth functions on their
// intervals, written out as power series. The exponential is our own:
// exp(z) = 2^k · E(r), k = rint(z/ln2), r = z − k·ln2 in two parts, E a
// polynomial on |r| ≤ ln2/2; z ranges over [−clamp², −1] only, so 2^k is
// always a normal number.
//
// Every lane sees the same operations in the same order whatever the vector
// width, so one element gives the same bits on its own, in a 4-lane vector
// or in an 8-lane one. Largest error against the exact function: below
// 1.5 units in the last place for both types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ondrel::cpu::erf_detail {

#define ONDREL_LANES_INLINE inline __attribute__((always_inline))

template <class S>
struct Consts;

template <>
struct Consts<float> {
  using Bits = uint32_t;
  static constexpr float kSmall[] = {0x1.06eba8p-3f,  -0x1.81273ep-2f, 0x1.ce2d1p-4f,   -0x1.b7fabap-6f,
                                     0x1.541270p-8f, -0x1.a45088p-11f, 0x1.4a569p-14f};
  static constexpr float kTail[] = {0x1.afbb4p-3f,    -0x1.30871ap-4f,  0x1.9895cap-6f,   -0x1.061fbcp-7f,
                                    0x1.434a4cp-9f,   -0x1.836938p-11f, 0x1.bd40fap-13f,  -0x1.c1dbbcp-15f,
                                    0x1.ece656p-17f,  -0x1.ac02d6p-18f, 0x1.b0b04ap-20f};
  static constexpr float kExp[] = {0x1p+0f, 0x1p+0f, 0x1p-1f, 0x1.555404p-3f, 0x1.5554acp-5f, 0x1.126fb4p-7f,
                                   0x1.6d754p-10f};
  static constexpr float kClamp = 4.0f;   // erf rounds to 1 from about 3.92 on
  static constexpr float kCentre = 2.5f;  // T is a series in a − 2.5 over [1, 4]
  static constexpr float kLog2e = 0x1.715476p+0f;
  static constexpr float kLn2Hi = 0x1.62e4p-1f;  // 16 bits: k·kLn2Hi is exact
  static constexpr float kLn2Lo = 0x1.7f7d1cp-20f;
  static constexpr float kRound = 0x1.8p+23f;  // adding and subtracting it rounds to an integer
  static constexpr Bits kSign = 0x80000000u;
  static constexpr Bits kBias = 127;
  static constexpr int kMantBits = 23;
};

template <>
struct Consts<double> {
  using Bits = uint64_t;
  static constexpr double kSmall[] = {
      0x1.06eba8214db69p-3,  -0x1.812746b0379e6p-2, 0x1.ce2f21a042b3p-4,   -0x1.b82ce31284ep-6,
      0x1.565bcd0dbaa38p-8,  -0x1.c02db3dac435fp-11, 0x1.f9a321d5b8e1ep-14, -0x1.f4d1e3183f7aep-17,
      0x1.b9df224ca4b97p-20, -0x1.5f1ecb6f0764cp-23, 0x1.f7b4bf3b13964p-27, -0x1.389d4f2641625p-30,
      0x1.05ffd737fb32ep-34};
  static constexpr double kTail[] = {
      0x1.3e0a99a0ee914p-3,  -0x1.5285d2eb1ef6bp-5,  0x1.5d581133378e8p-7,  -0x1.5e5d7e9899d95p-9,
      0x1.5632136d8d4b1p-11, -0x1.460abd6ad583dp-13, 0x1.2f839e540b3cfp-15, -0x1.146bc4160d9cp-17,
      0x1.ed2a968835242p-20, -0x1.af5d619a2ae49p-22, 0x1.724f91480d4adp-24, -0x1.38455e3819ba5p-26,
      0x1.02ddb3e56f748p-28, -0x1.a632183e35871p-31, 0x1.52effabdfc29bp-33, -0x1.0c31076a0005dp-35,
      0x1.a1f4265be21aap-38, -0x1.3f0bd4dfd12abp-40, 0x1.e420595ab79e6p-43, -0x1.7bae65d9e95b3p-45,
      0x1.1708297321a24p-47, -0x1.309b2f3dee0dp-50,  0x1.c4046793bdaaap-53, -0x1.70ff12216beeep-54,
      0x1.f52812c0c6e9bp-57, 0x1.9b068f3fe4336p-60,  -0x1.f64ab57a390d3p-63, -0x1.601c4f9359f9fp-63,
      0x1.cf4460c1c47cbp-66};
  static constexpr double kExp[] = {0x1p+0,
                                    0x1p+0,
                                    0x1p-1,
                                    0x1.5555555555562p-3,
                                    0x1.5555555555559p-5,
                                    0x1.111111110db6dp-7,
                                    0x1.6c16c16c14d72p-10,
                                    0x1.a01a01b804f3bp-13,
                                    0x1.a01a01adc417ap-16,
                                    0x1.71dde764392d5p-19,
                                    0x1.27e4cc14949bfp-22,
                                    0x1.af78680b74e6ap-26,
                                    0x1.1f8b4a1b3366dp-29};
  static constexpr double kClamp = 6.0;   // erf rounds to 1 from about 5.92 on
  static constexpr double kCentre = 3.5;  // T is a series in a − 3.5 over [1, 6]
  static constexpr double kLog2e = 0x1.71547652b82fep+0;
  static constexpr double kLn2Hi = 0x1.62e42feep-1;  // 32 bits: k·kLn2Hi is exact
  static constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
  static constexpr double kRound = 0x1.8p+52;
  static constexpr Bits kSign = 0x8000000000000000ull;
  static constexpr Bits kBias = 1023;
  static constexpr int kMantBits = 52;
};

// c[0] + s·(c[1] + s·(... + s·c[N−1])).
template <class V, class S, std::size_t N>
ONDREL_LANES_INLINE V horner(const S (&c)[N], V s) {
  V acc = V{} + c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) acc = acc * s + c[i];
  return acc;
}

// Lanes of a where the mask is set, else lanes of b.
template <class V, class U, class M>
ONDREL_LANES_INLINE V select(M mask, V a, V b) {
  const U m = (U)mask;
  return (V)((m & (U)(a)) | (~m & (U)(b)));
}

// Whether any bit of a vector is set: its halves or-ed together down to 16
// bytes (vector operations), then two 64-bit words.
template <std::size_t Bytes>
ONDREL_LANES_INLINE bool any_bit(const unsigned char* p) {
  if constexpr (Bytes > 16) {
    typedef uint64_t H __attribute__((vector_size(Bytes / 2)));
    H lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + Bytes / 2, sizeof hi);
    const H both = lo | hi;
    unsigned char q[Bytes / 2];
    std::memcpy(q, &both, sizeof both);
    return any_bit<Bytes / 2>(q);
  } else {
    uint64_t w[Bytes / 8];
    std::memcpy(w, p, Bytes);
    uint64_t acc = 0;
    for (std::size_t i = 0; i < Bytes / 8; ++i) acc |= w[i];
    return acc != 0;
  }
}

// Whether any lane of a comparison mask is set.
template <class U, class M>
ONDREL_LANES_INLINE bool any_lane(M mask) {
  const U m = (U)mask;
  unsigned char bytes[sizeof(U)];
  std::memcpy(bytes, &m, sizeof m);
  return any_bit<sizeof(U)>(bytes);
}

// erf of each lane. V holds lanes of S; U holds as many unsigned integers of
// the same width.
template <class V, class U, class S>
ONDREL_LANES_INLINE V erf_lanes(V x) {
  using C = Consts<S>;
  const U bits = (U)(x);
  const U sign = bits & C::kSign;
  V a = (V)(bits & ~C::kSign);
  a = select<V, U>(a > C::kClamp, V{} + C::kClamp, a);  // NaN is kept

  // Both forms in every lane, then a select: a lane's result is the form its
  // own value takes whatever its neighbours hold. The one branch, on the whole
  // vector, only skips a form no lane would keep.
  const auto tail_mask = a >= S(1);  // NaN takes the first form
  const V small = a + a * horner(C::kSmall, a * a);
  // Lanes all in the first form (common for activations near zero).
  if (!any_lane<U>(tail_mask)) return (V)((U)(small) | sign);

  const V z = -(a * a);
  const V t = z * C::kLog2e + C::kRound;
  const V k = t - C::kRound;
  const U ki = (U)(t) - (U)(V{} + C::kRound);
  const V r = (z - k * C::kLn2Hi) - k * C::kLn2Lo;
  const V scale = (V)((ki + C::kBias) << C::kMantBits);
  const V e = (horner(C::kExp, r) * scale) * horner(C::kTail, a - C::kCentre);
  const V tail = S(1) - e;

  const V y = select<V, U>(tail_mask, tail, small);
  return (V)((U)(y) | sign);
}

// x · ((erf(x·c) + 1) · 0.5), c = 1/√2 rounded to S.
template <class V, class U, class S>
ONDREL_LANES_INLINE V gelu_erf_lanes(V x, S c) {
  V t = erf_lanes<V, U, S>(x * c);
  t = t + S(1);
  t = t * S(0.5);
  return x * t;
}

}  // namespace ondrel::cpu::erf_detail
