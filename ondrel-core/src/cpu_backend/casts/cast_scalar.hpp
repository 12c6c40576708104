// Element conversions of the cast kernels that are not the scalar float
// conversions (those are ondrel/float_bits.hpp): the switch to the processor's
// half-precision conversions, and floating to integer. Every function here is
// total and pure: NaNs, infinities, signed zeros and subnormals all have
// defined results, and the results never depend on whether the processor's
// half-precision instructions are used.
//
// Element representations: BF16 and F16 travel as their 16-bit patterns,
// F8E4M3 as its byte, the other types as themselves.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ondrel/float_bits.hpp"

namespace ondrel::fp {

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

inline float f16_to_f32(uint16_t h) { return f16_hardware() ? f16_to_f32_hw(h) : fbits::f16_to_f32(h); }
inline uint16_t f32_to_f16(float v) { return f16_hardware() ? f32_to_f16_hw(v) : fbits::f32_to_f16(v); }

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
