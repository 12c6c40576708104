// Launchers of the convolution kernels: unfolding an input for a matrix
// product, folding a 1-D product, and the direct transposed convolutions.
// Each computes its output extent from the sizes passed and records one
// dispatch of one thread per destination element.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

struct Im2Col1dParams {
  std::size_t k_size, stride, padding, dilation;
};
// shape (b, c_in, l_in) read through `strides`; output (b, l_out, c_in, k_size).
KResult<void> call_im2col1d_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides,
                                    Im2Col1dParams p, BufferOffset input, const Buffer& output);

struct Im2ColParams {
  std::size_t h_k, w_k, stride, padding, dilation;
};
// shape (b, c_in, h, w); output (b, h_out, w_out, c_in, h_k, w_k).
KResult<void> call_im2col_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides, Im2ColParams p,
                                  BufferOffset input, const Buffer& output);

// shape (b, l_in, c_out, k_size) of a contiguous input; output (b, c_out, l_out)
// with l_out = (l_in - 1) * stride + k_size.
KResult<void> call_col2im1d(const LaunchContext& c, KernelName name, Dims shape, std::size_t k_size,
                            std::size_t stride, BufferOffset input, const Buffer& output);

struct ConvTranspose1dParams {
  std::size_t dilation, stride, padding, output_padding, c_out, l_out, b_size;
};
KResult<void> call_conv_transpose1d(const LaunchContext& c, KernelName name, const ConvTranspose1dParams& p,
                                    Dims input_dims, Dims input_strides, Dims kernel_dims, Dims kernel_strides,
                                    const Buffer& input, uint64_t input_offset, const Buffer& kernel,
                                    uint64_t kernel_offset, const Buffer& output);

struct ConvTranspose2dParams {
  std::size_t dilation, stride, padding, output_padding, c_out, out_w, out_h, b_size;
  Dims input_dims, input_strides, kernel_dims, kernel_strides;
  uint64_t input_offset, kernel_offset;
};
KResult<void> call_conv_transpose2d(const LaunchContext& c, KernelName name, const ConvTranspose2dParams& p,
                                    const Buffer& input, const Buffer& kernel, const Buffer& output);

}  // namespace ondrel_metal
