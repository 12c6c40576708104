// Scalar special functions and the NaN fill shared with other operators.
#pragma once
#include <string_view>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The x with erf(x) = y; NaN outside [-1, 1], +-infinity at +-1.
double erfinv_scalar(double y);
// The modified Bessel function of order zero: in float64 arithmetic for the
// float64 tag, in float32 arithmetic (widened) for any other.
double i0_at(Tag precision, double v);
// A contiguous NaN tensor of like's shape and device in the dtype's storage.
ondrel::Tensor nan_shaped_like(std::string_view op, const ondrel::Tensor& like, Tag dtype);

}  // namespace torch_c::aten
