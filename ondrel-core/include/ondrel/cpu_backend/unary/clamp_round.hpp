// Clamping and rounding half to even in one pass over a contiguous float32 or
// float64 CPU tensor, giving exactly what their compositions of engine steps
// give (the maximum and minimum rules, nearbyint).
#pragma once
#include <optional>

#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// Each element raised to `lo` and then lowered to `hi` (either absent: no
// bound), the bounds converted to the element type; a NaN element stays NaN.
// None for any other tensor (the caller composes engine operations instead).
std::optional<Tensor> clamp_map(const Tensor& x, std::optional<double> lo, std::optional<double> hi);

// Round half to even; a zero result keeps the sign of its input. None for
// any other tensor.
std::optional<Tensor> round_half_even_map(const Tensor& x);

}  // namespace ondrel::cpu
