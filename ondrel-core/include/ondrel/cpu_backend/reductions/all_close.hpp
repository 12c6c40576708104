// Whether two tensors agree element by element within tolerances.
#pragma once
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// Both operands broadcast to `shape` and compared in float64: NaN matches
// only NaN and only with `equal_nan`, an infinity only itself, any other pair
// when |a - b| <= atol + rtol * |b|. True for an empty shape.
Result<bool> all_close(const Tensor& a, const Tensor& b, const Shape& shape, double rtol, double atol, bool equal_nan);

}  // namespace ondrel::cpu
