// Bit-level helpers of the small float formats for the binary and comparison
// kernels: branch-light bfloat16 and binary16 widening and narrowing for the
// vectorised loops (widenings exact, narrowings to nearest with ties to even),
// and the IEEE order of bfloat16, binary16 and E4M3 values computed on their
// bit patterns without conversion.
#pragma once
#include <bit>
#include <cstdint>

namespace ondrel::cpu_backend::bits {

// ---------------------------------------------------------------- bfloat16

inline bool bf16_is_nan(std::uint16_t v) { return (v & 0x7FFFu) > 0x7F80u; }

// Exact widening; a NaN gets its quiet bit first.
inline float bf16_widen(std::uint16_t v) {
  const std::uint32_t q = bf16_is_nan(v) ? (v | 0x0040u) : v;
  return std::bit_cast<float>(q << 16);
}

// Round to nearest, ties to even; a NaN keeps its sign and upper fraction bits
// and gets the quiet bit. Written with masks rather than a selection so that
// loops vectorise in 32-bit lanes to the end (with a selection the compiler
// narrows one candidate early and widens it back, a quarter more work).
inline std::uint16_t bf16_narrow(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  // All ones for a NaN (|x| above infinity's pattern), else zero.
  const std::uint32_t nan =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(0x7F800000u - (u & 0x7FFFFFFFu)) >> 31);
  // Adding 0x7FFF plus the kept part's lowest bit carries into the kept part
  // exactly when the dropped half is above one half, or one half with the
  // kept part odd; no finite or infinite value overflows 32 bits. A NaN adds
  // nothing and takes the quiet bit instead.
  const std::uint32_t add = (0x7FFFu + ((u >> 16) & 1u)) & ~nan;
  return static_cast<std::uint16_t>(((u | (0x00400000u & nan)) + add) >> 16);
}

// ---------------------------------------------------------------- binary16

inline bool f16_is_nan(std::uint16_t v) { return (v & 0x7FFFu) > 0x7C00u; }

inline float f16_widen(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t mag = h & 0x7FFFu;
  std::uint32_t out;
  if (mag >= 0x7C00u) {
    out = 0x7F800000u | ((mag & 0x3FFu) << 13);  // infinity or NaN, payload kept
  } else if (mag >= 0x0400u) {
    out = (mag << 13) + (112u << 23);  // normal: rebias 15 -> 127
  } else {
    // Zero or subnormal: m * 2^-24, exact in float32.
    out = std::bit_cast<std::uint32_t>(static_cast<float>(mag) * 0x1p-24f);
  }
  return std::bit_cast<float>(out | sign);
}

// Round to nearest, ties to even. A NaN keeps its sign and upper ten fraction
// bits and gets the quiet bit 0x0200.
inline std::uint16_t f16_narrow(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
  const std::uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u)
    return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // >= 65520
  if (a < 0x38800000u) {
    // Below 2^-14: the sum with 0.5 rounds |f| to a multiple of 2^-24.
    const float t = std::bit_cast<float>(a) + 0.5f;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(t) - 0x3F000000u));
  }
  const std::uint32_t r = a + 0x0FFFu + ((a >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | ((r - (112u << 23)) >> 13));
}

// ------------------------------------------------- ordering of 16/8-bit floats

// IEEE order of two non-NaN values given as bit patterns with sign bit S and
// magnitude mask M: is a below b?
template <std::uint32_t S, std::uint32_t M>
inline bool below(std::uint32_t a, std::uint32_t b) {
  const bool sa = (a & S) != 0, sb = (b & S) != 0;
  if (!sa && !sb) return a < b;
  if (!sa && sb) return false;
  if (sa && !sb) return ((a | b) & M) != 0;  // -0 against +0 are equal
  return a > b;
}

// Maximum and minimum on bit patterns: one operand comes back unchanged; a NaN
// on either side yields the left operand; of equal values the left one.
template <std::uint32_t S, std::uint32_t M, class IsNan>
inline std::uint32_t maximum(std::uint32_t l, std::uint32_t r, IsNan is_nan) {
  if (is_nan(l) || is_nan(r)) return l;
  return below<S, M>(l, r) ? r : l;
}
template <std::uint32_t S, std::uint32_t M, class IsNan>
inline std::uint32_t minimum(std::uint32_t l, std::uint32_t r, IsNan is_nan) {
  if (is_nan(l) || is_nan(r)) return l;
  return below<S, M>(r, l) ? r : l;
}

// ------------------------------------------------------------ comparisons

// IEEE comparisons on bit patterns (no conversion). Sign bit S, magnitude
// mask M, NaN test is_nan.
template <std::uint32_t S, std::uint32_t M, class IsNan>
struct BitCompare {
  static bool zeros(std::uint32_t a, std::uint32_t b) { return ((a | b) & M) == 0; }
  static bool eq(std::uint32_t a, std::uint32_t b) {
    if (IsNan{}(a) || IsNan{}(b)) return false;
    return a == b || zeros(a, b);
  }
  static bool ne(std::uint32_t a, std::uint32_t b) { return !eq(a, b); }
  static bool lt(std::uint32_t a, std::uint32_t b) {
    if (IsNan{}(a) || IsNan{}(b)) return false;
    return below<S, M>(a, b);
  }
  static bool gt(std::uint32_t a, std::uint32_t b) { return lt(b, a); }
  static bool le(std::uint32_t a, std::uint32_t b) {
    if (IsNan{}(a) || IsNan{}(b)) return false;
    return !below<S, M>(b, a);
  }
  static bool ge(std::uint32_t a, std::uint32_t b) { return le(b, a); }
};

struct Bf16Nan {
  bool operator()(std::uint32_t v) const { return (v & 0x7FFFu) > 0x7F80u; }
};
struct F16Nan {
  bool operator()(std::uint32_t v) const { return (v & 0x7FFFu) > 0x7C00u; }
};
struct E4M3Nan {
  bool operator()(std::uint32_t v) const { return (v & 0x7Fu) == 0x7Fu; }
};

using Bf16Cmp = BitCompare<0x8000u, 0x7FFFu, Bf16Nan>;
using F16Cmp = BitCompare<0x8000u, 0x7FFFu, F16Nan>;
using E4M3Cmp = BitCompare<0x80u, 0x7Fu, E4M3Nan>;

}  // namespace ondrel::cpu_backend::bits
