// expm1 of float32 elements over vector lanes, with the bits of the element
// form (float64 std::expm1 rounded to float32). The lanes compute expm1 in
// float64 to a few units in the last place and round to float32; wherever
// that float64 value lies within 256 units of a float32 rounding midpoint
// (where two float64 values that close could round apart) the lane is a
// slow lane, as is a NaN: its result is left unspecified and the caller
// takes the element form. Elsewhere the float64 value and std::expm1's round
// to the same float32. Below 2^-25 in magnitude the result is x itself,
// above 100 infinity, below -20 minus one, as the element form rounds.
#pragma once
#include <cstddef>

namespace ondrel::cpu::expm1_detail {

// y[i] = expm1(x[i]) rounded to float32 for i < n; true when some element
// is a slow lane (expm1_slow_lane says which).
bool expm1_lanes(const float* x, float* y, std::size_t n);
// The same on 16-byte vectors whatever the processor, for comparing widths.
bool expm1_lanes_narrow(const float* x, float* y, std::size_t n);
// True for an element the lanes leave to the element form.
bool expm1_slow_lane(float x);

}  // namespace ondrel::cpu::expm1_detail
