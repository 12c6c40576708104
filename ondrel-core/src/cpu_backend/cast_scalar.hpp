// Element conversions between the engine's element types, on raw bit
// patterns. Every function here is total and pure: NaNs, infinities, signed
// zeros and subnormals all have defined results, and the results never depend
// on whether the processor's half-precision instructions are used.
//
// Element representations: BF16 and F16 travel as their 16-bit patterns,
// F8E4M3 as its byte, the other types as themselves.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ondrel::fp {

inline uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
inline uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }
inline float f32_from_bits(uint32_t b) { return std::bit_cast<float>(b); }
inline double f64_from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// ---- widenings -----------------------------------------------------------

// bfloat16 to single: a NaN gains the quiet bit, everything else is exact.
inline float bf16_to_f32(uint16_t x) {
  if ((x & 0x7FFFu) > 0x7F80u) x = static_cast<uint16_t>(x | 0x0040u);
  return f32_from_bits(static_cast<uint32_t>(x) << 16);
}
inline double bf16_to_f64(uint16_t x) { return static_cast<double>(bf16_to_f32(x)); }

// IEEE half to single in software; exact, NaNs keep sign and payload and
// gain the quiet bit.
inline uint32_t f16_to_f32_bits_sw(uint16_t h) {
  const uint32_t s = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  const uint32_t m = h & 0x3FFu;
  if (e == 0) {
    if (m == 0) return s;
    const int z = std::countl_zero(m);  // counted in 32 bits
    return s | (static_cast<uint32_t>(134 - z) << 23) | ((m << (z - 8)) & 0x7FFFFFu);
  }
  if (e == 31) return s | 0x7F800000u | (m << 13) | (m != 0 ? 0x00400000u : 0u);
  return s | ((e + 112) << 23) | (m << 13);
}
inline float f16_to_f32_sw(uint16_t h) { return f32_from_bits(f16_to_f32_bits_sw(h)); }

// Single to IEEE half in software: round to nearest, ties to even.
inline uint16_t f32_to_f16_sw(float v) {
  const uint32_t x = bits(v);
  const uint32_t e = x & 0x7F800000u;
  const uint32_t E = e >> 23;
  const uint32_t m = x & 0x7FFFFFu;
  const uint32_t h = (x & 0x80000000u) >> 16;
  if (e == 0x7F800000u) return static_cast<uint16_t>(h | 0x7C00u | (m >> 13) | (m != 0 ? 0x0200u : 0u));
  if (e > 0x47000000u) return static_cast<uint16_t>(h | 0x7C00u);
  if (E >= 113) {
    const uint32_t r = ((x >> 12) & 1u) != 0 && (x & 0x2FFFu) != 0 ? 1u : 0u;
    return static_cast<uint16_t>((h | ((E - 112) << 10) | (m >> 13)) + r);
  }
  if (E < 102) return static_cast<uint16_t>(h);
  const uint32_t M = m | 0x800000u;
  const uint32_t k = 126 - E;
  const uint32_t r = ((M >> (k - 1)) & 1u) != 0 && (M & ((3u << (k - 1)) - 1u)) != 0 ? 1u : 0u;
  return static_cast<uint16_t>(h | ((M >> k) + r));
}

// The processor's half conversions (only valid where the feature probe says
// so), and the switch between them and the software ways.
float f16_to_f32_hw(uint16_t h);
uint16_t f32_to_f16_hw(float v);

// Processor feature word: 0 until the first probe fills it, then never
// changed. Bit kFeatureF16 says the half conversions of the processor are used.
inline constexpr uint32_t kFeatureF16 = 2u;
extern std::atomic<uint32_t> g_cpu_features;
uint32_t probe_cpu_features();
inline bool f16_hardware() {
  uint32_t w = g_cpu_features.load(std::memory_order_relaxed);
  if (w == 0) w = probe_cpu_features();
  return (w & kFeatureF16) != 0;
}

// Contiguous runs between F16 and F32, by the processor or in software.
void run_f16_to_f32_hw(const uint16_t* src, float* dst, size_t n);
void run_f32_to_f16_hw(const float* src, uint16_t* dst, size_t n);
void run_f16_to_f32_sw(const uint16_t* src, float* dst, size_t n);
void run_f32_to_f16_sw(const float* src, uint16_t* dst, size_t n);

inline float f16_to_f32(uint16_t h) { return f16_hardware() ? f16_to_f32_hw(h) : f16_to_f32_sw(h); }
inline double f16_to_f64(uint16_t h) { return static_cast<double>(f16_to_f32(h)); }
inline uint16_t f32_to_f16(float v) { return f16_hardware() ? f32_to_f16_hw(v) : f32_to_f16_sw(v); }

// F8E4M3 widening: the exact value of each code; both NaN codes give one
// positive quiet NaN.
struct F8Table {
  std::array<uint32_t, 256> f32{};
  constexpr F8Table() {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t s = (c & 0x80u) << 24;
      const uint32_t f = (c >> 3) & 0xFu;
      const uint32_t m = c & 7u;
      uint32_t out;
      if ((c & 0x7Fu) == 0x7Fu) {
        out = 0x7FFFE000u;
      } else if (f == 0) {
        if (m == 0) {
          out = s;
        } else {
          // m x 2^-9, m in 1..7: normalise.
          uint32_t shift = 0;
          uint32_t mm = m;
          while ((mm & 4u) == 0) { mm <<= 1; ++shift; }
          // value = (mm/4) * 2^(-7 - shift); mm has its top bit at bit 2.
          const uint32_t exp = static_cast<uint32_t>(127 - 7 - static_cast<int>(shift));
          out = s | (exp << 23) | ((mm & 3u) << 21);
        }
      } else {
        out = s | ((f - 7 + 127) << 23) | (m << 20);
      }
      f32[c] = out;
    }
  }
};
inline constexpr F8Table kF8Table{};

inline float f8_to_f32(uint8_t c) { return f32_from_bits(kF8Table.f32[c]); }
inline double f8_to_f64(uint8_t c) { return static_cast<double>(f8_to_f32(c)); }

// ---- narrowings ----------------------------------------------------------

// Rounds |y| (0 <= y < 2^51) to an integer, ties to even, in the default
// rounding mode.
inline double rint_small(double y) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
  return (y + kShift) - kShift;
}

// Single to bfloat16: round to nearest, ties to even; NaNs stay NaNs (quiet).
inline uint16_t f32_to_bf16(float v) {
  const uint32_t x = bits(v);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((x >> 16) | 0x0040u);
  return static_cast<uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}
// Double to bfloat16: through a single (two roundings).
inline uint16_t f64_to_bf16(double v) { return f32_to_bf16(static_cast<float>(v)); }

// Double to IEEE half with one rounding (correctly rounded, ties to even).
inline uint16_t f64_to_f16(double v) {
  const uint64_t x = bits(v);
  const uint32_t e = static_cast<uint32_t>((x >> 52) & 0x7FFu);
  if (e == 0x7FFu) return f32_to_f16(static_cast<float>(v));
  const uint16_t sign = static_cast<uint16_t>((x >> 48) & 0x8000u);
  const uint32_t ep = e < 1009u ? 1009u : e;
  if (ep > 1040u) return static_cast<uint16_t>(sign | 0x7C00u);  // |v| >= 2^17
  // q = 2^(ep - 1033); scaling by q and 1/q is exact.
  const double q = f64_from_bits(static_cast<uint64_t>(ep - 10) << 52);
  const double inv_q = f64_from_bits(static_cast<uint64_t>(2056 - ep) << 52);
  const double r = rint_small(std::fabs(v) * inv_q) * q;
  if (r > 65504.0) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | f32_to_f16(static_cast<float>(r)));
}

// Double to F8E4M3: round to nearest, ties to even; saturates at +-448; NaN
// gives sign | 0x7F.
inline uint8_t f64_to_f8(double v) {
  const uint64_t x = bits(v);
  const uint64_t a = x & 0x7FFFFFFFFFFFFFFFull;
  const uint8_t s = static_cast<uint8_t>((x >> 56) & 0x80u);
  if (a <= 0x3F50000000000000ull) return s;
  if (a > 0x7FF0000000000000ull) return static_cast<uint8_t>(s | 0x7Fu);
  if (a > 0x407D000000000000ull) return static_cast<uint8_t>(s | 0x7Eu);
  const int E = static_cast<int>(a >> 52) - 1023;
  if (E >= -6) {
    const uint64_t mant = a & 0xFFFFFFFFFFFFFull;
    uint32_t code = (static_cast<uint32_t>(E + 7) << 3) | static_cast<uint32_t>(mant >> 49);
    const uint64_t rest = mant & 0x1FFFFFFFFFFFFull;
    constexpr uint64_t half = 1ull << 48;
    if (rest > half || (rest == half && (code & 1u) != 0)) ++code;
    return static_cast<uint8_t>(s | code);
  }
  const double y = f64_from_bits(a) * 512.0;  // |v| / 2^-9, below 8
  return static_cast<uint8_t>(s | static_cast<uint32_t>(rint_small(y)));
}
inline uint8_t f32_to_f8(float v) { return f64_to_f8(static_cast<double>(v)); }

// ---- floating to integers: truncate toward zero, saturate, NaN gives 0 ----

inline int32_t sat_i32(double v) {
  if (v != v) return 0;
  if (v >= 2147483648.0) return INT32_MAX;
  if (v <= -2147483649.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline uint32_t sat_u32(double v) {
  if (!(v > -1.0)) return 0;  // NaN and every value whose truncation is negative
  if (v >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}
inline int64_t sat_i64(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}
inline int8_t clamp_i8(int32_t t) {
  t = t < 127 ? t : 127;
  t = t > -128 ? t : -128;
  return static_cast<int8_t>(t);
}
inline uint8_t clamp_u8(uint32_t t) { return static_cast<uint8_t>(t < 255u ? t : 255u); }
inline int16_t clamp_i16(int32_t t) {
  t = t < 32767 ? t : 32767;
  t = t > -32768 ? t : -32768;
  return static_cast<int16_t>(t);
}

}  // namespace ondrel::fp
