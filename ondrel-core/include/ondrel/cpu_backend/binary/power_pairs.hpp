// Element-wise powers base ** exponent where neither side is one fixed
// exponent (those are powf_kernel of affine.hpp): floats through the float64
// power rounded once to the element type, integers exactly.
#pragma once
#include <cstdint>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// base ** exponent for two CPU views of one shape and one element type
// (either may be a broadcast view), as a new contiguous CPU tensor. Floating
// types: std::pow of the float64 values, rounded once to the type. Integer
// types: square-and-multiply in int64 wrapping on overflow, then the low
// bits; a negative exponent gives 1 for base 1, +-1 for base -1 and 0
// otherwise.
Result<Tensor> power_pairs(const Tensor& base, const Tensor& exponent);
// The same with one base for every element: `base_float` for a floating
// exponent type, `base_int` for an integer one (the other is ignored).
Result<Tensor> power_pairs(double base_float, int64_t base_int, const Tensor& exponent);

}  // namespace ondrel::cpu
