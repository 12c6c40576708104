// Bit-exact conversions and arithmetic of the 16-bit and 8-bit float formats
// as the CPU kernels use them, written on raw bit patterns:
//   bfloat16 (1-8-7), IEEE binary16 (1-5-10) and E4M3 (1-4-3, bias 7, no
//   infinities, 0x7F/0xFF the only NaN codes, 448 the largest value).
// Every routine is a pure function; software only, so results never depend on
// the processor.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace ondrel::fbits {

// ---------------------------------------------------------------- bfloat16

// Exact; a NaN comes out quiet (bit 0x0040 set before widening).
inline float bf16_to_f32(uint16_t b) {
  if ((b & 0x7FFFu) > 0x7F80u) b = static_cast<uint16_t>(b | 0x0040u);
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

inline double bf16_to_f64(uint16_t b) { return static_cast<double>(bf16_to_f32(b)); }

// Round to nearest, ties to even, on the upper 16 bits; NaN keeps its upper
// bits with the quiet bit set.
inline uint16_t f32_to_bf16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x0040u);
  const uint32_t rounded = u + 0x7FFFu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(rounded >> 16);
}

// Two roundings: to float32 first, then to bfloat16.
inline uint16_t f64_to_bf16(double d) { return f32_to_bf16(static_cast<float>(d)); }

// ---------------------------------------------------------------- binary16

// Exact; a NaN becomes a quiet NaN with its fraction at the top.
inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t m = h & 0x3FFu;
  if (e == 0x1Fu) {
    return std::bit_cast<float>(sign | 0x7F800000u | (m << 13) | (m != 0 ? 0x00400000u : 0u));
  }
  if (e == 0) {
    const float v = static_cast<float>(m) * 0x1p-24f;  // exact
    return sign != 0 ? -v : v;
  }
  return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
}

inline double f16_to_f64(uint16_t h) { return static_cast<double>(f16_to_f32(h)); }

// IEEE round to nearest, ties to even, with gradual underflow. A NaN gives
// 0x7C00 | 0x0200 | the top 10 fraction bits, with its sign.
inline uint16_t f32_to_f16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520
  if (a >= 0x38800000u) {                                               // >= 2^-14
    const uint32_t r = a + 0xFFFu + ((a >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((r - 0x38000000u) >> 13));
  }
  if (a <= 0x33000000u) return sign;  // <= 2^-25: a zero of the same sign
  // Subnormal result: count units of 2^-24.
  const uint32_t e = a >> 23;
  const uint32_t mant = (a & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - e;  // 14 .. 24
  uint32_t res = mant >> shift;
  const uint32_t rem = mant & ((1u << shift) - 1u);
  const uint32_t half = 1u << (shift - 1u);
  if (rem > half || (rem == half && (res & 1u) != 0)) ++res;
  return static_cast<uint16_t>(sign | res);
}

// One rounding straight from float64 (ties to even); magnitudes that round
// above 65504 give infinity; NaN stays NaN; a zero keeps the input's sign.
inline uint16_t f64_to_f16_round_once(double v) {
  const uint64_t u = std::bit_cast<uint64_t>(v);
  const int biased = static_cast<int>((u >> 52) & 0x7FFu);
  if (biased == 2047) return f32_to_f16(static_cast<float>(v));
  const int e = biased < 1009 ? 1009 : biased;
  const double q = std::bit_cast<double>(static_cast<uint64_t>(e - 10) << 52);
  const double r = std::nearbyint(v / q) * q;
  if (std::fabs(r) > 65504.0) return r > 0 ? uint16_t{0x7C00} : uint16_t{0xFC00};
  return f32_to_f16(static_cast<float>(r));
}

// Binary16 arithmetic, each step rounded once to binary16: computing in
// float32 and narrowing is exact enough for +, -, * and / to give the
// correctly rounded binary16 result.
inline uint16_t h_add(uint16_t a, uint16_t b) { return f32_to_f16(f16_to_f32(a) + f16_to_f32(b)); }
inline uint16_t h_sub(uint16_t a, uint16_t b) { return f32_to_f16(f16_to_f32(a) - f16_to_f32(b)); }
inline uint16_t h_mul(uint16_t a, uint16_t b) { return f32_to_f16(f16_to_f32(a) * f16_to_f32(b)); }
inline uint16_t h_div(uint16_t a, uint16_t b) { return f32_to_f16(f16_to_f32(a) / f16_to_f32(b)); }

// ---------------------------------------------------------------- E4M3

namespace detail {
constexpr float e4m3_value(unsigned c) {
  if ((c & 0x7Fu) == 0x7Fu) return std::bit_cast<float>(0x7FFFE000u);  // NaN codes widen to one +NaN
  const uint32_t sign = (c & 0x80u) != 0 ? 0x80000000u : 0u;
  const uint32_t e = (c >> 3) & 0xFu;
  const uint32_t m = c & 7u;
  if (e == 0) {
    const float v = static_cast<float>(m) * 0x1p-9f;
    return sign != 0 ? -v : v;
  }
  return std::bit_cast<float>(sign | ((e + 120u) << 23) | (m << 20));
}
constexpr std::array<float, 256> make_e4m3_table() {
  std::array<float, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = e4m3_value(c);
  return t;
}
inline constexpr std::array<float, 256> kE4M3 = make_e4m3_table();
}  // namespace detail

// Exact; both NaN codes give a positive quiet NaN.
inline float f8_to_f32(uint8_t c) { return detail::kE4M3[c]; }
inline double f8_to_f64(uint8_t c) { return static_cast<double>(detail::kE4M3[c]); }

// Nearest E4M3 value, ties to even; magnitudes above 448 saturate to +-448
// (464 and below round normally); NaN gives 0x7F with the input's sign;
// magnitudes up to 2^-10 give a signed zero.
inline uint8_t f8_from_f64(double x) {
  const uint64_t u = std::bit_cast<uint64_t>(x);
  const uint8_t sign = (u >> 63) != 0 ? 0x80 : 0x00;
  const uint64_t a = u & 0x7FFFFFFFFFFFFFFFull;
  const double ax = std::bit_cast<double>(a);
  if (ax <= 0x1p-10) return sign;
  if (a > 0x7FF0000000000000ull) return static_cast<uint8_t>(sign | 0x7F);
  if (ax > 464.0) return static_cast<uint8_t>(sign | 0x7E);
  if (ax >= 0x1p-6) {
    const uint32_t exp = static_cast<uint32_t>(a >> 52) - 1023u + 7u;
    uint32_t mant = static_cast<uint32_t>((a >> 49) & 7u);
    const uint64_t rem = a & ((1ull << 49) - 1u);
    const uint64_t half = 1ull << 48;
    uint32_t code = (exp << 3) + mant;
    if (rem > half || (rem == half && (mant & 1u) != 0)) ++code;  // carries into the exponent
    return static_cast<uint8_t>(sign | code);
  }
  const double m = std::nearbyint(ax * 512.0);  // units of 2^-9, exact scaling
  return static_cast<uint8_t>(sign | static_cast<uint8_t>(m));
}

inline uint8_t f8_from_f32(float f) { return f8_from_f64(static_cast<double>(f)); }

// E4M3 arithmetic: widen to float32, one float32 operation, narrow; every NaN
// result is 0x7F.
namespace detail {
inline uint8_t e4m3_round(float r) { return std::isnan(r) ? uint8_t{0x7F} : f8_from_f32(r); }
}  // namespace detail
inline uint8_t e4m3_add(uint8_t a, uint8_t b) { return detail::e4m3_round(f8_to_f32(a) + f8_to_f32(b)); }
inline uint8_t e4m3_sub(uint8_t a, uint8_t b) { return detail::e4m3_round(f8_to_f32(a) - f8_to_f32(b)); }
inline uint8_t e4m3_mul(uint8_t a, uint8_t b) { return detail::e4m3_round(f8_to_f32(a) * f8_to_f32(b)); }
inline uint8_t e4m3_div(uint8_t a, uint8_t b) { return detail::e4m3_round(f8_to_f32(a) / f8_to_f32(b)); }

// Negation: the sign bit flipped; both NaN codes give 0xFF.
inline uint8_t e4m3_neg(uint8_t c) {
  return (c & 0x7Fu) == 0x7Fu ? uint8_t{0xFF} : static_cast<uint8_t>(c ^ 0x80u);
}

}  // namespace ondrel::fbits
