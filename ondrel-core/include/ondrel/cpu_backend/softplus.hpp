// Softplus over a CPU view of a floating element type.
#pragma once

#include "ondrel/cpu_backend/round_to_precision.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// x where beta * x > threshold, else log1p(exp(beta * x)) / beta, as a new
// contiguous CPU tensor of x's element type. With `vector_form`, a contiguous
// float32/float64 view computes in its own type with the vector exponential and log1p over
// blocks of 1024 elements on the chunk grid. Any other view computes each
// element with the scalar functions: in float64 for float64, else in float32
// (beta and threshold rounded to float32), the result rounded by `round` and
// then to the element type.
Result<Tensor> softplus(const Tensor& x, double beta, double threshold, RoundToPrecision round, bool vector_form);

}  // namespace ondrel::cpu
