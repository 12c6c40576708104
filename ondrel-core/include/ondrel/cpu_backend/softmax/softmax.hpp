// Softmax, softmax that zeroes fully masked slices, and log-softmax along one
// dimension of float32 or float64 data, and the gradients of softmax and
// log-softmax along the last dimension.
//
// Each slice (the elements along the dimension at one position of the
// others) is computed alone, so the split over the worker pool (a grid that
// depends only on the sizes) changes no bit. Float32 slices sum their
// exponentials in the engine's blocked float32 order (blocked_sum.hpp),
// float64 slices in eight float64 lanes (row_sum8.hpp).
#pragma once
#include <cstddef>

#include "ondrel/dtype.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

enum class SoftmaxKind {
  Softmax,
  // A slice whose elements are all -inf gives zeros.
  Safe,
  Log,
};

// y = the softmax of x (contiguous, viewed as outer × n × inner) along its
// middle axis. `round_to` F16 or BF16 rounds log-softmax's sum of
// exponentials and its logarithm to that type (half results along the last
// dimension); any other type leaves them as they are.
void softmax_slices(const float* x, float* y, std::size_t outer, std::size_t n, std::size_t inner, SoftmaxKind kind,
                    DType round_to = DType::F32);
void softmax_slices(const double* x, double* y, std::size_t outer, std::size_t n, std::size_t inner,
                    SoftmaxKind kind, DType round_to = DType::F64);

// The softmax of a CPU float32 or float64 tensor (any layout) along `dim`
// (any dimension of a 0-dim tensor is its one element): a new contiguous
// tensor of x's type and shape.
Result<Tensor> softmax(const Tensor& x, std::size_t dim, SoftmaxKind kind, DType round_to);

// The same along the last dimension of a bfloat16 or float16 tensor: each
// slice widened to float32, the float32 kernel above, the result rounded
// once to x's type (the values of widening x, softmax and narrowing, without
// the float32 tensors between). A new contiguous tensor of x's type.
Result<Tensor> softmax_reduced_last(const Tensor& x, SoftmaxKind kind, DType round_to);

// The gradient of softmax over the last axis from its output y and the
// output's gradient g: (g - sum(g * y)) * y per row, the sum as the engine's
// sum along the last dimension gives it (the blocked float32 order, float64
// in order). y and g of one shape and type (float32 or float64), any layout;
// the result is contiguous.
Result<Tensor> softmax_grad(const Tensor& y, const Tensor& g);

// The gradient of log_softmax over the last axis from its output y and the
// output's gradient g: g - exp(y) * sum(g) per row, the sum in float64 over
// eight lanes (element j in lane j % 8). y and g of one shape and type
// (float32 or float64), any layout; the result is contiguous. Of bfloat16 or
// float16 operands: the same terms in float32 from the widened operands, the
// sum as the engine's float32 sum along the last dimension gives it, each
// result rounded once to the operands' type.
Result<Tensor> log_softmax_grad(const Tensor& y, const Tensor& g);

}  // namespace ondrel::cpu
