// Host element types for the engine's reduced-precision floats: IEEE binary16
// (`f16`), bfloat16 (`bf16`) and the 8-bit E4M3 float (`f8e4m3`).
//
// Each is a trivially copyable struct holding the raw bits. Conversions are
// exact where the value fits and round to nearest, ties to even, otherwise;
// they are the bit routines of float_bits.hpp.
// The arithmetic operators compute in float32 and round back once, which gives
// the correctly rounded result for every operand pair of these formats.
#pragma once
#include <cmath>
#include <concepts>
#include <cstdint>

#include "ondrel/float_bits.hpp"

namespace ondrel {

// ---------------------------------------------------------------------------
// IEEE binary16: 1 sign bit, 5 exponent bits (bias 15), 10 fraction bits.
struct f16 {
  uint16_t bits = 0;

  static constexpr f16 from_bits(uint16_t b) { return f16{b}; }
  constexpr uint16_t to_bits() const { return bits; }

  constexpr bool is_nan() const { return (bits & 0x7FFF) > 0x7C00; }
  constexpr bool is_infinite() const { return (bits & 0x7FFF) == 0x7C00; }

  // Exact widening. A NaN keeps its sign and payload and comes out quiet.
  float to_f32() const { return fbits::f16_to_f32(bits); }
  double to_f64() const { return fbits::f16_to_f64(bits); }

  // Round to nearest, ties to even. Overflow gives a signed infinity; a NaN
  // keeps its sign and upper ten fraction bits and gets the quiet bit 0x0200.
  static f16 from_f32(float f) { return f16{fbits::f32_to_f16(f)}; }

  // Rounds a double once, directly to the nearest binary16 value.
  static f16 from_f64(double v) { return f16{fbits::f64_to_f16(v)}; }
};

// Correctly rounded conversion of a 64-bit float to binary16 (one rounding).
inline f16 f16_from_f64_round_once(double v) { return f16::from_f64(v); }

// Element function of the float64-to-float16 cast: through float32, two
// roundings, as upstream converts a double to half.
inline f16 c10_f16_from_f64(double v) { return f16::from_f32(static_cast<float>(v)); }

// ---------------------------------------------------------------------------
// bfloat16: the upper 16 bits of a float32.
struct bf16 {
  uint16_t bits = 0;

  static constexpr bf16 from_bits(uint16_t b) { return bf16{b}; }
  constexpr uint16_t to_bits() const { return bits; }

  constexpr bool is_nan() const { return (bits & 0x7FFF) > 0x7F80; }
  constexpr bool is_infinite() const { return (bits & 0x7FFF) == 0x7F80; }

  // Exact widening; a NaN comes out with its quiet bit set.
  float to_f32() const { return fbits::bf16_to_f32(bits); }
  double to_f64() const { return fbits::bf16_to_f64(bits); }

  // Round to nearest, ties to even on the upper 16 bits; a NaN stays a NaN
  // with its quiet bit (0x0040) set.
  static bf16 from_f32(float f) { return bf16{fbits::f32_to_bf16(f)}; }

  // Rounds to a float32 first (nearest, ties to even), then to bfloat16.
  static bf16 from_f64(double v) { return bf16{fbits::f64_to_bf16(v)}; }
};

// Element function of the float64-to-bfloat16 cast.
inline bf16 c10_bf16_from_f64(double v) { return bf16::from_f64(v); }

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
  float to_f32() const { return fbits::f8_to_f32(bits); }
  double to_f64() const { return fbits::f8_to_f64(bits); }

  // Nearest code, ties to the even mantissa; magnitudes above 448 saturate to
  // ±448 (never NaN). The input's sign bit always becomes bit 7.
  static f8e4m3 from_f64(double x) { return f8e4m3{fbits::f64_to_f8(x)}; }
  // Goes through the exact double value of f.
  static f8e4m3 from_f32(float f) { return f8e4m3{fbits::f32_to_f8(f)}; }
};

// ---------------------------------------------------------------------------
// Arithmetic: widen both operands, one float32 operation, narrow once. Every
// NaN result of E4M3 is 0x7F.
template <class T>
concept SmallFloat = std::same_as<T, f16> || std::same_as<T, bf16> || std::same_as<T, f8e4m3>;

namespace detail {
template <SmallFloat T>
inline T arith_result(float r) {
  if constexpr (std::same_as<T, f8e4m3>) {
    if (std::isnan(r)) return f8e4m3{0x7F};
  }
  return T::from_f32(r);
}
}  // namespace detail

template <SmallFloat T>
inline T operator+(T a, T b) { return detail::arith_result<T>(a.to_f32() + b.to_f32()); }
template <SmallFloat T>
inline T operator-(T a, T b) { return detail::arith_result<T>(a.to_f32() - b.to_f32()); }
template <SmallFloat T>
inline T operator*(T a, T b) { return detail::arith_result<T>(a.to_f32() * b.to_f32()); }
template <SmallFloat T>
inline T operator/(T a, T b) { return detail::arith_result<T>(a.to_f32() / b.to_f32()); }

// Negation flips the sign bit; both E4M3 NaN codes give 0xFF.
inline f16 operator-(f16 a) { return f16{uint16_t(a.bits ^ 0x8000)}; }
inline bf16 operator-(bf16 a) { return bf16{uint16_t(a.bits ^ 0x8000)}; }
inline f8e4m3 operator-(f8e4m3 a) {
  if (a.is_nan()) return f8e4m3{0xFF};
  return f8e4m3{uint8_t(a.bits ^ 0x80)};
}

static_assert(sizeof(f16) == 2 && sizeof(bf16) == 2 && sizeof(f8e4m3) == 1);

}  // namespace ondrel
