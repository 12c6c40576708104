// Special functions without a unary operation of their own: acos, log2,
// expm1, the inverse error function and the modified Bessel function of
// order zero, element by element over a CPU view of a floating type.
#pragma once
#include <cstdint>

#include "ondrel/dtype.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class SpecialFn : uint8_t { Acos, Log2, Expm1, Erfinv, I0 };

// f of every element of `x` (a floating element type), as a new contiguous
// CPU tensor of element type `out`, which must be x's own type unless x is
// float64. Each element is widened to float64 exactly; acos, expm1 and
// erfinv compute in float64; log2 and i0 compute in float32 (the value
// rounded to float32 first) unless `float64_math`. The result is rounded to
// `out` once.
Result<Tensor> special_function(SpecialFn f, const Tensor& x, DType out, bool float64_math);

// The x with erf(x) = y; NaN outside [-1, 1], +-infinity at +-1.
double erfinv_f64(double y);
// The modified Bessel function of order zero in float64 and in float32
// arithmetic.
double i0_f64(double x);
float i0_f32(float x);

}  // namespace ondrel::cpu
