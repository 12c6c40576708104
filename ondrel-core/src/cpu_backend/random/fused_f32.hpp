// a * b + c in float with one rounding, without relying on a fused
// multiply-add instruction: the product of two floats is exact in double,
// so the double sum s has rounded at most once, and rounding s again to
// float gives the rounding of the exact value unless s was rounded and sits
// exactly halfway between two floats (or lies among the subnormal floats).
// The tests are written over plain operators, so vector lanes use them too
// (taken by reference and always inlined: no vector crosses a call between
// functions built for different instruction sets).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ondrel::cpu::detail {

// Whether s (with these bits) lies halfway between two floats or below the
// normal floats: float(s) is then in doubt when s was rounded.
template <class DU>
inline __attribute__((always_inline)) DU fused_f32_halfway(const DU& bits) {
  return (DU)((bits & 0x1fffffffu) == 0x10000000u) | (DU)((bits & 0x7fffffffffffffffu) < 0x3810000000000000u);
}

// Whether float(s), s = p + c rounded to double, may not be p + c rounded
// once to float: s is halfway or tiny and was rounded.
template <class D, class DU>
inline __attribute__((always_inline)) DU fused_f32_doubtful(const D& p, const D& c, const D& s, const DU& bits) {
  const D back = s - p;
  const D err = (p - (s - back)) + (c - back);  // s + err == p + c exactly
  return fused_f32_halfway(bits) & ((DU)(err != 0.0) | (DU)((bits & 0x7fffffffffffffffu) < 0x3810000000000000u));
}

// The exact fused step; the doubtful few take the library's fmaf.
inline float fused_f32(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double s = p + static_cast<double>(c);
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  if (!fused_f32_halfway(bits) || !fused_f32_doubtful<double, uint64_t>(p, static_cast<double>(c), s, bits))
    return static_cast<float>(s);
  return std::fmaf(a, b, c);
}

}  // namespace ondrel::cpu::detail
