// Floor division of float32 elements over vector lanes, for results rounded
// to float32 at every step: the float64 formula of division_modes.cpp with
// its exact fmod, evaluated lane by lane with the same operations in the same
// order, so a lane gives the bits the element-by-element form gives.
//
// The lanes cover a zero divisor (a / b rounded), a NaN operand (the quiet
// NaN) and the usual pairs: finite dividend, finite divisor and a quotient
// below 2^28 (the exact fmod's range). The other pairs (an infinite operand,
// a huge quotient) are slow lanes: their results are left unspecified and
// the caller computes them with the element-by-element form.
#pragma once
#include <cmath>
#include <cstddef>

namespace ondrel::cpu::floor_f32 {

// True for a pair the lanes do not cover.
inline bool slow_lane(double a, double b) {
  const double ab = std::fabs(b);
  if (b == 0 || std::isnan(a) || std::isnan(b)) return false;
  return !(std::fabs(a) < 268435456.0 * ab) || !(ab < HUGE_VAL);
}

// y[i] = a[i] floor-divided by b[i] (by `b` for every element in the second
// form), i < n; true when some pair is a slow lane.
bool floor_divide_lanes(const float* a, const float* b, float* y, std::size_t n);
bool floor_divide_lanes(const float* a, float b, float* y, std::size_t n);
// The same on 16-byte vectors whatever the processor (the arm64 width), for
// comparing widths.
bool floor_divide_lanes_narrow(const float* a, const float* b, float* y, std::size_t n);

}  // namespace ondrel::cpu::floor_f32
