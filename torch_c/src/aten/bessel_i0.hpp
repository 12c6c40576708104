// The modified Bessel function of the first kind of order zero.
#pragma once
#include "aten/dtype_tags.hpp"

namespace torch_c::aten {

// I0(x) by Chebyshev expansions (|x| <= 8 and beyond): in float64 for the
// float64 tag, in float32 (argument, coefficients and arithmetic) otherwise.
double i0_at(Tag dtype, double x);

}  // namespace torch_c::aten
