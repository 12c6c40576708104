// Activation functions computed in one pass: the logistic, the tanh-approximated
// gelu and leaky relu over contiguous float32/float64 CPU tensors, and
// softplus over any CPU view of a floating type. Each one-pass form repeats
// the steps and roundings of the engine composition it replaces, in the
// element type, without its intermediate tensors; the elements are cut into
// the fixed chunk grid of the worker pool, so results do not depend on the
// thread count.
#pragma once
#include <optional>

#include "ondrel/cpu_backend/support/round_to_precision.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// 1 / (exp(-x) * 1 + 1), the exponential on the vector path. None unless x
// is a contiguous float32/float64 CPU tensor (the caller composes engine
// operations instead).
std::optional<Tensor> logistic_contiguous(const Tensor& x);
// (x * 0.5) * (tanh(((x + ((x*x)*x * 0.044715 + 0)) * sqrt(2/pi) + 0)) * 1 + 1),
// tanh on the vector path; none as for logistic_contiguous.
std::optional<Tensor> gelu_tanh_contiguous(const Tensor& x);
// x < 0 ? x * slope : x with the slope rounded to the element type; none as
// for logistic_contiguous.
std::optional<Tensor> leaky_relu_contiguous(const Tensor& x, double slope);

// x where beta * x > threshold, else log1p(exp(beta * x)) / beta, as a new
// contiguous CPU tensor of x's element type. With `vector_form`, a contiguous
// float32/float64 view computes in its own type with the vector exponential
// and log1p over blocks of 1024 elements. Any other view computes each
// element with the scalar functions: in float64 for float64, else in float32
// (beta and threshold rounded to float32), the result rounded by `round` and
// then to the element type.
Result<Tensor> softplus(const Tensor& x, double beta, double threshold, RoundToPrecision round, bool vector_form);

}  // namespace ondrel::cpu
