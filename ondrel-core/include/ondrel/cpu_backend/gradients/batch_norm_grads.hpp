// The gradients of batch normalisation in training mode, formed in one
// kernel for the module's direct path (CPU data of the compute type F, float
// or double). Each step is the one the door composition takes, in the same
// order and the same rounding, so the two paths agree bit for bit:
//   xhat = (x - mean) * invstd, gw = g * weight (or g),
//   a = Σ gw / n, b = Σ gw * xhat / n,
//   grad_input = ((gw - a) - xhat * b) * invstd,
//   grad_weight = Σ g * xhat, grad_bias = Σ g,
// every Σ over a channel's elements in row-major order, as the door's sums
// over the batch and spatial dims take them: float in a float64 total
// rounded once, double in a float64 total carrying each addition's rounding
// error (two_part.hpp). Channels are shared out over the worker pool, so no
// bit depends on the thread count.
#pragma once
#include <array>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// input and g of one shape (batch, channels, ...), mean and invstd of
// `channels` elements, the optional weight too. Returns the input's gradient
// (contiguous, the input's shape) and the weight's and bias's (channels each).
template <class F>
ondrel::Result<std::array<ondrel::Tensor, 3>> batch_norm_train_grads(const ondrel::Tensor& input,
                                                                    const ondrel::Tensor& g,
                                                                    const ondrel::Tensor& mean,
                                                                    const ondrel::Tensor& invstd,
                                                                    const std::optional<ondrel::Tensor>& weight);

}  // namespace ondrel::cpu
