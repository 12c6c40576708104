// Gradients that the module's direct path would otherwise form in several
// calls and passes over memory, formed here in one pass over CPU data of the
// compute type F (float or double). Rows are
// spread over the engine's worker pool on a fixed grid, so the results do
// not depend on the thread count.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The gradient of nll_loss_forward over a (N, C) input with a scalar
// gradient `g` (reduction mean or sum): zeros except
// -(g / total_weight) * weight[t] (mean) or -g * weight[t] (sum) at column
// t = target[n] of every row whose target is not ignore_index. None when a
// target other than ignore_index lies outside [0, C), which the door reports.
template <class F>
ondrel::Result<std::optional<ondrel::Tensor>> nll_loss_grad(const ondrel::Tensor& input, const ondrel::Tensor& target,
                                                            const std::optional<ondrel::Tensor>& weight,
                                                            const ondrel::Tensor& g, const ondrel::Tensor& total_weight,
                                                            bool mean, int64_t ignore_index);

// The gradient of embedding: a (V, D) table of zeros into which row n of the
// (N, D) gradient is added at row indices[n], n in increasing order; rows
// whose index is padding_idx add nothing. None when an index lies outside
// [0, V), which the door reports.
template <class F>
ondrel::Result<std::optional<ondrel::Tensor>> embedding_grad(const ondrel::Tensor& indices, const ondrel::Tensor& g,
                                                             std::size_t rows, std::optional<int64_t> padding_idx);

// The gradients of layer normalisation over the last `inner` elements of
// each row: input (rows * inner elements), mean and rstd (one per row), the
// optional weight (inner), the output's gradient (as the input). Returns the
// input's gradient (the input's shape), and with `sums` the weight's and
// bias's gradients (inner each; rows summed in order).
template <class F>
ondrel::Result<std::array<std::optional<ondrel::Tensor>, 3>> layer_norm_grads(
    const ondrel::Tensor& input, const ondrel::Tensor& mean, const ondrel::Tensor& rstd,
    const std::optional<ondrel::Tensor>& weight, const ondrel::Tensor& g, std::size_t inner, bool sums);

// The gradient of tanh from its output y: g * (1 - y * y). y and g of one
// shape, any layout; the result is contiguous.
template <class F>
ondrel::Result<ondrel::Tensor> tanh_grad(const ondrel::Tensor& y, const ondrel::Tensor& g);

// The gradient of the exact GELU at x: g * (cdf + pdf) with
// cdf = (erf(x * 1/sqrt(2)) + 1) * 0.5 and pdf = (x * exp((x * x) * -0.5)) * 1/sqrt(2 pi),
// every step rounded to F. x and g of one shape, any layout; the result is
// contiguous.
template <class F>
ondrel::Result<ondrel::Tensor> gelu_grad(const ondrel::Tensor& x, const ondrel::Tensor& g);
// The same over bfloat16 x and g, each step computed in float and rounded to
// bfloat16.
ondrel::Result<ondrel::Tensor> gelu_grad_bf16(const ondrel::Tensor& x, const ondrel::Tensor& g);

// The gradient of relu from its output y: +0 where y <= 0, else g (a NaN y
// passes g on). y and g of one shape, any layout; the result is contiguous.
template <class F>
ondrel::Result<ondrel::Tensor> relu_grad(const ondrel::Tensor& y, const ondrel::Tensor& g);

// The gradient of x ** e for an exponent e in {1, 2, 3}: g * (e * x ** (e - 1)),
// x ** 2 as x * x. x and g of one shape, any layout; the result is contiguous.
template <class F>
ondrel::Result<ondrel::Tensor> small_power_grad(const ondrel::Tensor& x, const ondrel::Tensor& g, int e);

}  // namespace ondrel::cpu
