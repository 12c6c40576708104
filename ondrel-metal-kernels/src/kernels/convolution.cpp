/*
 * Launches the convolution kernels: unfolding an input into kernel-sized columns, folding columns
 * back, and transposed convolution in one and two dimensions. Each launcher works out the number
 * of output elements, starts one thread for each through launch_linear, and binds its arguments
 * from the Conv source. The order of arguments to set_params is the order of the shader's binding
 * slots, so it must change together with the shader.
 */
#include "ondrel_metal/kernels/convolution.hpp"

#include "launch.hpp"
#include "ondrel_metal/utils.hpp"

namespace ondrel_metal {
namespace {


// The forward output extent of one axis.
uint64_t forward_extent(std::size_t in, std::size_t k, std::size_t stride, std::size_t padding,
                        std::size_t dilation) {
  // With in 5, k 3, padding 1 and dilation 1, stride 1 gives 5 and stride 2 gives 3. The
  // arithmetic is unsigned, so the padded input must be at least dilation * (k - 1) + 1 long, k at
  // least 1 and stride non-zero.
  return (in + 2 * padding - dilation * (k - 1) - 1) / stride + 1;
}

}  // namespace

KResult<void> call_im2col1d_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides,
                                    Im2Col1dParams p, BufferOffset input, const Buffer& output) {
  // The length is the third dimension here. A shape of {2, 3, 5} with k_size 3, stride 1, padding
  // 1 and dilation 1 gives l_out 5 and 2 * 5 * 3 * 3 = 90 elements.
  uint64_t l_out = forward_extent(shape[2], p.k_size, p.stride, p.padding, p.dilation);
  uint64_t dst_el = shape[0] * l_out * shape[1] * p.k_size;
  return launch_linear(c, Source::Conv, std::move(name), std::nullopt, dst_el, [&](const ComputeCommandEncoder& e) {
    set_params(e, dst_el, l_out, uint64_t{p.k_size}, uint64_t{p.stride}, uint64_t{p.padding}, uint64_t{p.dilation},
               shape, strides, input, out0(output));
  });
}

KResult<void> call_im2col_strided(const LaunchContext& c, KernelName name, Dims shape, Dims strides, Im2ColParams p,
                                  BufferOffset input, const Buffer& output) {
  // Both axes share stride, padding and dilation; only the kernel extents differ.
  uint64_t h_out = forward_extent(shape[2], p.h_k, p.stride, p.padding, p.dilation);
  uint64_t w_out = forward_extent(shape[3], p.w_k, p.stride, p.padding, p.dilation);
  uint64_t dst_el = shape[0] * h_out * w_out * shape[1] * p.h_k * p.w_k;
  return launch_linear(c, Source::Conv, std::move(name), std::nullopt, dst_el, [&](const ComputeCommandEncoder& e) {
    set_params(e, dst_el, h_out, w_out, uint64_t{p.h_k}, uint64_t{p.w_k}, uint64_t{p.stride}, uint64_t{p.padding},
               uint64_t{p.dilation}, shape, strides, input, out0(output));
  });
}

KResult<void> call_col2im1d(const LaunchContext& c, KernelName name, Dims shape, std::size_t k_size,
                            std::size_t stride, BufferOffset input, const Buffer& output) {
  // Length comes before channels in this shape, the reverse of call_im2col1d_strided.
  uint64_t l_in = shape[1], c_out = shape[2];
  // Inverse of the unpadded, undilated extent: 4 columns with stride 2 and k_size 3 cover 3 * 2 +
  // 3 = 9 positions. l_in must be at least 1, or the subtraction wraps.
  uint64_t l_out = (l_in - 1) * stride + k_size;
  uint64_t dst_el = shape[0] * c_out * l_out;
  return launch_linear(c, Source::Conv, std::move(name), std::nullopt, dst_el, [&](const ComputeCommandEncoder& e) {
    set_params(e, dst_el, l_out, l_in, c_out, uint64_t{k_size}, uint64_t{stride}, input, out0(output));
  });
}

KResult<void> call_conv_transpose1d(const LaunchContext& c, KernelName name, const ConvTranspose1dParams& p,
                                    Dims input_dims, Dims input_strides, Dims kernel_dims, Dims kernel_strides,
                                    const Buffer& input, uint64_t input_offset, const Buffer& kernel,
                                    uint64_t kernel_offset, const Buffer& output) {
  // The output length comes from the caller and is not derived again from stride and padding, so
  // p.l_out must agree with the other parameters.
  uint64_t threads = p.c_out * p.l_out * p.b_size;
  return launch_linear(c, Source::Conv, std::move(name), std::nullopt, threads, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint64_t{p.l_out}, uint64_t{p.stride}, uint64_t{p.padding}, uint64_t{p.output_padding},
               uint64_t{p.dilation}, input_dims, input_strides, kernel_dims, kernel_strides,
               BufferOffset{&input, input_offset}, BufferOffset{&kernel, kernel_offset}, out0(output));
  });
}

KResult<void> call_conv_transpose2d(const LaunchContext& c, KernelName name, const ConvTranspose2dParams& p,
                                    const Buffer& input, const Buffer& kernel, const Buffer& output) {
  // As in one dimension, the output extents are the caller's. Dims, strides and byte offsets
  // travel inside p here, not as separate arguments.
  uint64_t threads = p.c_out * p.out_w * p.out_h * p.b_size;
  return launch_linear(c, Source::Conv, std::move(name), std::nullopt, threads, [&](const ComputeCommandEncoder& e) {
    set_params(e, uint64_t{p.out_w}, uint64_t{p.out_h}, uint64_t{p.stride}, uint64_t{p.padding},
               uint64_t{p.output_padding}, uint64_t{p.dilation}, p.input_dims, p.input_strides, p.kernel_dims,
               p.kernel_strides, BufferOffset{&input, p.input_offset}, BufferOffset{&kernel, p.kernel_offset},
               out0(output));
  });
}

}  // namespace ondrel_metal
