// Scalar conversions of the engine's reduced-precision floats, written once on
// raw bit patterns:
//   bfloat16 (1-8-7), IEEE binary16 (1-5-10) and E4M3 (1-4-3, bias 7, no
//   infinities, 0x7F/0xFF the only NaN codes, 448 the largest value).
// The host element types (float_types.hpp) and every CPU kernel convert
// through these. Each routine is a pure software function, so its result
// never depends on the processor; the narrowings round to nearest, ties to
// even, in the default floating-point environment.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace ondrel::fbits {

// Rounds y (0 <= y < 2^51) to an integer, ties to even.
inline double rint_small(double y) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
  return (y + kShift) - kShift;
}

// ---------------------------------------------------------------- bfloat16

// Exact; a NaN comes out quiet (bit 0x0040 set before widening).
inline float bf16_to_f32(uint16_t b) {
  if ((b & 0x7FFFu) > 0x7F80u) b = static_cast<uint16_t>(b | 0x0040u);
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}
inline double bf16_to_f64(uint16_t b) { return static_cast<double>(bf16_to_f32(b)); }

// Round to nearest, ties to even, on the upper 16 bits (overflow carries into
// infinity); a NaN keeps its upper bits with the quiet bit set. Written as a
// selection so that loops of it vectorise.
inline uint16_t f32_to_bf16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint32_t rounded = (u + 0x7FFFu + ((u >> 16) & 1u)) >> 16;
  const uint32_t quiet = (u >> 16) | 0x0040u;
  return static_cast<uint16_t>((u & 0x7FFFFFFFu) > 0x7F800000u ? quiet : rounded);
}

// Two roundings: to float32 first, then to bfloat16.
inline uint16_t f64_to_bf16(double d) { return f32_to_bf16(static_cast<float>(d)); }

// ---------------------------------------------------------------- binary16

// Exact. A NaN keeps its sign and payload and comes out quiet.
inline float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t m = h & 0x3FFu;
  if (e == 0x1Fu) return std::bit_cast<float>(sign | 0x7F800000u | (m << 13) | (m != 0 ? 0x00400000u : 0u));
  if (e == 0) {
    const float v = static_cast<float>(m) * 0x1p-24f;  // zero or subnormal: m x 2^-24, exact
    return sign != 0 ? -v : v;
  }
  return std::bit_cast<float>(sign | ((e + 112u) << 23) | (m << 13));
}
inline double f16_to_f64(uint16_t h) { return static_cast<double>(f16_to_f32(h)); }

// Round to nearest, ties to even, with gradual underflow; magnitudes from
// 65520 up give infinity. A NaN keeps its sign and upper ten fraction bits and
// gets the quiet bit 0x0200.
inline uint16_t f32_to_f16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u | ((a >> 13) & 0x3FFu));
  if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520
  if (a >= 0x38800000u) {                                               // >= 2^-14: normal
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
  if (rem > half || (rem == half && (res & 1u) != 0)) ++res;  // a carry into 0x400 is the smallest normal
  return static_cast<uint16_t>(sign | res);
}

// One rounding straight from float64: magnitudes that round above 65504 give
// infinity, a NaN goes as through float32, a zero keeps the input's sign.
// The last step narrows a float32 that is a binary16 value already (or a
// NaN); `narrow` does it, so that a caller may use the processor's
// conversion instead of f32_to_f16.
template <class Narrow>
inline uint16_t f64_to_f16(double v, Narrow narrow) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const uint32_t e = static_cast<uint32_t>((x >> 52) & 0x7FFu);
  if (e == 0x7FFu) return narrow(static_cast<float>(v));
  const uint16_t sign = static_cast<uint16_t>((x >> 48) & 0x8000u);
  const uint32_t ep = e < 1009u ? 1009u : e;
  if (ep > 1040u) return static_cast<uint16_t>(sign | 0x7C00u);  // |v| >= 2^17
  // q = 2^(ep - 1033) is the spacing of binary16 values at v's magnitude;
  // scaling by q and 1/q is exact.
  const double q = std::bit_cast<double>(static_cast<uint64_t>(ep - 10) << 52);
  const double inv_q = std::bit_cast<double>(static_cast<uint64_t>(2056 - ep) << 52);
  const double r = rint_small(std::bit_cast<double>(x & 0x7FFFFFFFFFFFFFFFull) * inv_q) * q;
  if (r > 65504.0) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | narrow(static_cast<float>(r)));
}
inline uint16_t f64_to_f16(double v) {
  return f64_to_f16(v, [](float f) { return f32_to_f16(f); });
}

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

// Exact. Both NaN codes give one positive quiet NaN with every payload bit
// the narrow code carries set (0x7FFFE000 as a float32).
inline float f8_to_f32(uint8_t c) { return detail::kE4M3[c]; }
inline double f8_to_f64(uint8_t c) { return static_cast<double>(detail::kE4M3[c]); }

// Nearest E4M3 value, ties to the even mantissa; magnitudes above 448
// saturate to +-448 (464 and below round normally); NaN gives 0x7F with the
// input's sign; magnitudes up to 2^-10 give a signed zero. The input's sign
// bit always becomes bit 7.
inline uint8_t f64_to_f8(double v) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const uint64_t a = x & 0x7FFFFFFFFFFFFFFFull;
  const uint8_t s = static_cast<uint8_t>((x >> 56) & 0x80u);
  if (a <= 0x3F50000000000000ull) return s;                                  // <= 2^-10
  if (a > 0x7FF0000000000000ull) return static_cast<uint8_t>(s | 0x7Fu);     // NaN
  if (a > 0x407D000000000000ull) return static_cast<uint8_t>(s | 0x7Eu);     // > 464
  const int E = static_cast<int>(a >> 52) - 1023;
  if (E >= -6) {
    const uint64_t mant = a & 0xFFFFFFFFFFFFFull;
    uint32_t code = (static_cast<uint32_t>(E + 7) << 3) | static_cast<uint32_t>(mant >> 49);
    const uint64_t rest = mant & 0x1FFFFFFFFFFFFull;
    constexpr uint64_t half = 1ull << 48;
    if (rest > half || (rest == half && (code & 1u) != 0)) ++code;  // a carry moves into the exponent
    return static_cast<uint8_t>(s | code);
  }
  const double y = std::bit_cast<double>(a) * 512.0;  // units of 2^-9, below 8
  return static_cast<uint8_t>(s | static_cast<uint32_t>(rint_small(y)));
}
// Goes through the exact double value of f.
inline uint8_t f32_to_f8(float f) { return f64_to_f8(static_cast<double>(f)); }

}  // namespace ondrel::fbits
