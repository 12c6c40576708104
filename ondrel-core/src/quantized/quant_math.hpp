// Scalar helpers shared by the block formats: rounding conventions and
// binary16 fields.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ondrel/float_bits.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::quantized::qm {

inline float h2f(uint16_t h) { return fbits::f16_to_f32(h); }
// The half-precision NaN a block stores as its scale when it cannot stand for
// its values.
inline constexpr uint16_t kHalfNaN = 0x7E00;
inline uint16_t f2h(float f) { return fbits::f32_to_f16(f); }

// Rounds half away from zero to a signed 32-bit integer, saturating at the
// range ends; NaN gives 0.
inline int32_t round_i32(float v) {
  if (!(v == v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(r);
}
// Truncates toward zero to a signed 32-bit integer, saturating; NaN gives 0.
inline int32_t trunc_i32(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}
inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Stops the operation when a caller hands fewer elements than it promised.
inline void need(std::size_t have, std::size_t want, const char* what) {
  if (have < want)
    panic(std::string(what) + ": index out of range: needs " + std::to_string(want) + " elements, has " +
          std::to_string(have));
}

// First value of largest magnitude (strictly larger wins, NaN never): the
// signed scale every block format derives from.
inline float first_absmax(const float* x, std::size_t n) {
  float amax = 0.0f, max = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (a > amax) {
      amax = a;
      max = x[i];
    }
  }
  return max;
}

}  // namespace ondrel::quantized::qm
