// Softmax of Metal tensors along one dimension: one kernel launch
// (softmax.metal), computing in float and rounding the quotients to the
// tensor's type.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {

// The softmax of a Metal float32, float16 or bfloat16 tensor (any layout,
// rank at least 1) along `dim`: a new contiguous tensor of x's type and
// shape. Each slice's maximum m and sum of exp(x - m) are taken in float, the
// sum in the order of the device's sum reduction over the slice. `safe`: a
// slice whose elements are all -inf gives zeros (otherwise NaN).
// `round_exps`: each exponential is rounded to x's type before its division
// by the (unrounded) sum, as the host's kernel does for a half type along any
// dimension but the last.
Result<Tensor> metal_softmax(const Tensor& x, std::size_t dim, bool safe, bool round_exps);

}  // namespace ondrel
