// Host element types for the engine's reduced-precision floats: IEEE binary16
// (`f16`), bfloat16 (`bf16`) and the 8-bit E4M3 float (`f8e4m3`).
//
// Each is a trivially copyable struct holding the raw bits. Conversions are
// exact where the value fits and round to nearest, ties to even, otherwise.
// The arithmetic operators compute in float32 and round back once, which gives
// the correctly rounded result for every operand pair of these formats.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

namespace ondrel {

namespace detail {

// Rounds a non-negative double below 2^52 to the nearest integer, ties to
// even, independently of the processor's rounding mode.
inline double round_half_even_nonneg(double t) {
  double fl = std::floor(t);
  double diff = t - fl;  // exact: t and fl share the exponent range
  if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0)) fl += 1.0;
  return fl;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// IEEE binary16: 1 sign bit, 5 exponent bits (bias 15), 10 fraction bits.
struct f16 {
  uint16_t bits = 0;

  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  constexpr uint16_t to_bits() const { return bits; }

  constexpr bool is_nan() const { return (bits & 0x7FFF) > 0x7C00; }
  constexpr bool is_infinite() const { return (bits & 0x7FFF) == 0x7C00; }

  // Exact widening. A NaN keeps its sign and payload and comes out quiet.
  float to_f32() const {
    uint32_t sign = uint32_t(bits & 0x8000) << 16;
    uint32_t exp = (bits >> 10) & 0x1F;
    uint32_t frac = bits & 0x3FF;
    if (exp == 0x1F) {
      if (frac == 0) return std::bit_cast<float>(sign | 0x7F800000u);
      return std::bit_cast<float>(sign | 0x7FC00000u | (frac << 13));
    }
    if (exp == 0) {
      // Zero or subnormal: frac × 2^-24, exact in float32.
      float mag = float(frac) * 0x1p-24f;
      return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(mag));
    }
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (frac << 13));
  }
  double to_f64() const { return double(to_f32()); }

  // Round to nearest, ties to even. Overflow gives a signed infinity; a NaN
  // keeps its sign and upper ten fraction bits and gets the quiet bit 0x0200.
  static f16 from_f32(float f) {
    uint32_t x = std::bit_cast<uint32_t>(f);
    uint16_t sign = uint16_t((x >> 16) & 0x8000);
    uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) return f16{uint16_t(sign | 0x7E00 | ((ax >> 13) & 0x3FF))};
    if (ax >= 0x477FF000u) return f16{uint16_t(sign | 0x7C00)};  // >= 65520 rounds past 65504
    if (ax >= 0x38800000u) {                                        // normal binary16 range
      uint32_t odd = (ax >> 13) & 1;
      ax = ax - (112u << 23) + 0xFFFu + odd;
      return f16{uint16_t(sign | (ax >> 13))};
    }
    if (ax <= 0x33000000u) return f16{sign};  // at most 2^-25: rounds to zero (ties to even)
    // Subnormal binary16: value = m × 2^(e-150); result unit 2^-24.
    uint32_t e = ax >> 23;
    uint32_t m = (ax & 0x7FFFFFu) | 0x800000u;
    uint32_t shift = 126 - e;  // between 14 and 24 here
    uint32_t r = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1);
    uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1))) ++r;  // a carry into 0x400 is the smallest normal
    return f16{uint16_t(sign | r)};
  }

  // Rounds a double once, directly to the nearest binary16 value.
  static f16 from_f64(double v);
};

// Correctly rounded conversion of a 64-bit float to binary16 (one rounding).
inline f16 f16_from_f64_round_once(double v) {
  uint64_t u = std::bit_cast<uint64_t>(v);
  int biased = int((u >> 52) & 0x7FF);
  if (biased == 2047) return f16::from_f32(float(v));  // infinity or NaN
  int e = biased < 1009 ? 1009 : biased;
  double q = std::ldexp(1.0, e - 10 - 1023);  // spacing of binary16 values at v's magnitude
  double rounded = detail::round_half_even_nonneg(std::fabs(v) / q) * q;
  if (rounded > 65504.0) return f16{uint16_t(std::signbit(v) ? 0xFC00 : 0x7C00)};
  return f16::from_f32(float(std::copysign(rounded, v)));
}

inline f16 f16::from_f64(double v) { return f16_from_f64_round_once(v); }

// Element function of the float64-to-float16 cast.
inline f16 c10_f16_from_f64(double v) { return f16_from_f64_round_once(v); }

inline f16 operator+(f16 a, f16 b) { return f16::from_f32(a.to_f32() + b.to_f32()); }
inline f16 operator-(f16 a, f16 b) { return f16::from_f32(a.to_f32() - b.to_f32()); }
inline f16 operator*(f16 a, f16 b) { return f16::from_f32(a.to_f32() * b.to_f32()); }
inline f16 operator/(f16 a, f16 b) { return f16::from_f32(a.to_f32() / b.to_f32()); }
inline f16 operator-(f16 a) { return f16{uint16_t(a.bits ^ 0x8000)}; }

// ---------------------------------------------------------------------------
// bfloat16: the upper 16 bits of a float32.
struct bf16 {
  uint16_t bits = 0;

  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  constexpr uint16_t to_bits() const { return bits; }

  constexpr bool is_nan() const { return (bits & 0x7FFF) > 0x7F80; }
  constexpr bool is_infinite() const { return (bits & 0x7FFF) == 0x7F80; }

  // Exact widening; a NaN comes out with its quiet bit set.
  float to_f32() const {
    uint16_t v = is_nan() ? uint16_t(bits | 0x0040) : bits;
    return std::bit_cast<float>(uint32_t(v) << 16);
  }
  double to_f64() const { return double(to_f32()); }

  // Round to nearest, ties to even on the upper 16 bits; a NaN stays a NaN
  // with its quiet bit (0x0040) set.
  static bf16 from_f32(float f) {
    uint32_t u = std::bit_cast<uint32_t>(f);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return bf16{uint16_t((u >> 16) | 0x0040)};
    uint16_t r = uint16_t(u >> 16);
    if ((u & 0x8000u) && (u & 0x17FFFu)) ++r;  // carries into the exponent on overflow
    return bf16{r};
  }

  // Rounds to a float32 first (nearest, ties to even), then to bfloat16.
  static bf16 from_f64(double v) { return from_f32(float(v)); }
};

// Element function of the float64-to-bfloat16 cast.
inline bf16 c10_bf16_from_f64(double v) { return bf16::from_f64(v); }

inline bf16 operator+(bf16 a, bf16 b) { return bf16::from_f32(a.to_f32() + b.to_f32()); }
inline bf16 operator-(bf16 a, bf16 b) { return bf16::from_f32(a.to_f32() - b.to_f32()); }
inline bf16 operator*(bf16 a, bf16 b) { return bf16::from_f32(a.to_f32() * b.to_f32()); }
inline bf16 operator/(bf16 a, bf16 b) { return bf16::from_f32(a.to_f32() / b.to_f32()); }
inline bf16 operator-(bf16 a) { return bf16{uint16_t(a.bits ^ 0x8000)}; }

// ---------------------------------------------------------------------------
// 8-bit float E4M3: 1 sign bit, 4 exponent bits (bias 7), 3 mantissa bits.
// No infinities; 0x7F and 0xFF are the only NaN codes; 0x7E is 448, the largest.
struct f8e4m3 {
  uint8_t bits = 0;

  static constexpr f8e4m3 from_bits(uint8_t b) { return f8e4m3{b}; }
  constexpr uint8_t to_bits() const { return bits; }

  constexpr bool is_nan() const { return (bits & 0x7F) == 0x7F; }

  // Exact widening. Both NaN codes give one positive quiet NaN with every
  // payload bit the narrow code carries set (0x7FFFE000 as a float).
  double to_f64() const {
    if (is_nan()) return std::bit_cast<double>(uint64_t(0x7FFFFC0000000000ull));
    int e = (bits >> 3) & 0xF;
    int m = bits & 0x7;
    double mag = e == 0 ? std::ldexp(double(m), -9) : std::ldexp(double(8 + m), e - 10);
    return (bits & 0x80) ? -mag : mag;
  }
  float to_f32() const {
    if (is_nan()) return std::bit_cast<float>(uint32_t(0x7FFFE000u));
    return float(to_f64());
  }

  // Nearest code, ties to the even mantissa; magnitudes above 448 saturate to
  // ±448 (never NaN). The input's sign bit always becomes bit 7.
  static f8e4m3 from_f64(double x) {
    uint64_t u = std::bit_cast<uint64_t>(x);
    uint8_t sign = uint8_t((u >> 56) & 0x80);
    double a = std::fabs(x);
    if (a <= 0x1p-10) return f8e4m3{sign};
    if (std::isnan(x)) return f8e4m3{uint8_t(sign | 0x7F)};
    if (a > 464.0) return f8e4m3{uint8_t(sign | 0x7E)};
    if (a >= 0x1p-6) {
      uint64_t au = u & 0x7FFFFFFFFFFFFFFFull;
      int biased = int(au >> 52);
      uint64_t frac = au & ((1ull << 52) - 1);
      uint32_t m = uint32_t(frac >> 49);
      uint64_t rem = frac & ((1ull << 49) - 1);
      const uint64_t half = 1ull << 48;
      uint32_t code = (uint32_t(biased - 1023 + 7) << 3) | m;
      if (rem > half || (rem == half && (m & 1))) ++code;  // carry moves into the exponent
      return f8e4m3{uint8_t(sign | code)};
    }
    double m = detail::round_half_even_nonneg(a * 512.0);  // subnormal: units of 2^-9
    return f8e4m3{uint8_t(sign | uint8_t(m))};
  }
  // Goes through the exact double value of f.
  static f8e4m3 from_f32(float f) { return from_f64(double(f)); }
};

namespace detail {
inline f8e4m3 f8e4m3_arith_result(float r) {
  if (std::isnan(r)) return f8e4m3{0x7F};
  return f8e4m3::from_f32(r);
}
}  // namespace detail

// Arithmetic: widen both codes, one float32 operation, narrow. Every NaN
// result is 0x7F.
inline f8e4m3 operator+(f8e4m3 a, f8e4m3 b) { return detail::f8e4m3_arith_result(a.to_f32() + b.to_f32()); }
inline f8e4m3 operator-(f8e4m3 a, f8e4m3 b) { return detail::f8e4m3_arith_result(a.to_f32() - b.to_f32()); }
inline f8e4m3 operator*(f8e4m3 a, f8e4m3 b) { return detail::f8e4m3_arith_result(a.to_f32() * b.to_f32()); }
inline f8e4m3 operator/(f8e4m3 a, f8e4m3 b) { return detail::f8e4m3_arith_result(a.to_f32() / b.to_f32()); }
// Negation flips the sign bit; both NaN codes give 0xFF.
inline f8e4m3 operator-(f8e4m3 a) {
  if (a.is_nan()) return f8e4m3{0xFF};
  return f8e4m3{uint8_t(a.bits ^ 0x80)};
}

static_assert(sizeof(f16) == 2 && sizeof(bf16) == 2 && sizeof(f8e4m3) == 1);

}  // namespace ondrel
