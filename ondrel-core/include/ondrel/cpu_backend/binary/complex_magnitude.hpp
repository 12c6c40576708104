// The magnitude of complex values held as two real planes.
#pragma once
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// hypot(re, im) element by element for two CPU views of one shape and one
// floating element type: no overflow or underflow where the squares would
// leave the type's range (|1e30 + 1e30i| is 1.41e30, not inf). Float64 planes
// take the float64 hypot, the narrower types the float32 one, rounded to the
// element type once.
Result<Tensor> complex_magnitude(const Tensor& re, const Tensor& im);

}  // namespace ondrel::cpu
