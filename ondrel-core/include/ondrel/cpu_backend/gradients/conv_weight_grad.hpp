// The weight gradient of a 2-D convolution of one group, formed in one
// kernel for the module's direct path (CPU data of the compute type F, float
// or double). It is the door composition's convolution, run on the input
// and the gradient viewed with their first two dims swapped instead of on
// transposed copies: the input's channels as images, the batch as the
// channels, the gradient as the kernel, the forward's dilation as the stride
// and its stride as the dilation. Of its output only the kernel's window is
// computed (the door pads or cuts the input's far ends so that its output is
// that window; a gradient of one position, whose door convolution takes the
// 1x1 paths, is convolved whole and cut). Its (c_in, c_out, k_h, k_w)
// result, transposed, is the door's bit for bit: the same products of the
// same matrices.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The forward convolution's kernel size and its symmetric stride, padding
// and dilation.
struct ConvWeightGrad {
  std::size_t k_h, k_w, stride, padding, dilation;
};

// input (n, c_in, h, w) and g (n, c_out, oh, ow) of the forward's output
// size, both of the type F and neither empty. Returns the contiguous
// (c_out, c_in, k_h, k_w) gradient.
template <class F>
ondrel::Result<ondrel::Tensor> conv2d_weight_grad(const ondrel::Tensor& input, const ondrel::Tensor& g,
                                                  const ConvWeightGrad& p);

}  // namespace ondrel::cpu
