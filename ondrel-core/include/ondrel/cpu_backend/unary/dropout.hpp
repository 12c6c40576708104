// The element step of dropout in training, given the uniform draws.
#pragma once
#include <span>
#include <utility>

#include "ondrel/cpu_backend/support/round_to_precision.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// For a CPU view `x` of a floating element type and one draw per element
// (row-major): element i is kept when draws[i] < keep. The first tensor holds
// round(scale * round(x)) for a kept element and round(scale * round(x * 0))
// for a dropped one, computed in float64 and then converted to x's type;
// the second is the U8 mask (1 kept, 0 dropped). Both are new contiguous CPU
// tensors of x's shape.
Result<std::pair<Tensor, Tensor>> dropout_apply(const Tensor& x, std::span<const double> draws, double keep,
                                                double scale, RoundToPrecision round);

}  // namespace ondrel::cpu
