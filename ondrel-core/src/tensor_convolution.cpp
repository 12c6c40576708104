// The engine tensor's convolutions: shapes and channel counts, the parameter
// record of one group, the split of grouped convolutions, and the storage
// routing of each group.
#include <string>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {
namespace {

// Turns a text into an error and passes it through Error::bt, as conv1d_with_algo does with its
// typed Conv1dArgs error.
Error msg(std::string text) { return Error::bt(Error::msg(std::move(text))); }

// The storage routing of one group, wrapped under the output dims.
template <class Run>
Result<Tensor> run_group(const Tensor& inp, const Tensor& kernel, std::vector<std::size_t> out_dims, OpKind kind,
                         std::vector<std::size_t> params, Run&& run) {
  // The lambda bounds the life of the locks: they are released once the result storage exists,
  // before the record and the output tensor are built. Index 0 is the input and index 1 the
  // kernel, in the order of the braces.
  Result<Storage> r = [&] {
    StorageLocks locks{{&inp}, {&kernel}};
    return run(locks.read(0), locks.read(1));
  }();
  Storage out = ONDREL_TRY(std::move(r));
  // The inputs are recorded as input first, kernel second. The output dims are taken on trust from
  // the caller, so they must describe exactly what `run` produces.
  BackpropOp op = BackpropOp::new_n(std::array<Tensor, 2>{inp, kernel}, kind, params);
  return Tensor::from_storage(std::move(out), Shape(std::move(out_dims)), std::move(op), false);
}

// The i-th pieces of input (dim 1) and kernel (dim 0), run group by group
// and joined along dim 1.
template <class One>
Result<Tensor> grouped(const Tensor& inp, const Tensor& kernel, std::size_t groups, One&& one) {
  // With 6 input channels, a kernel of shape (9, 2, k) and 3 groups, each input piece has 2
  // channels and each kernel piece 3 filters. The three outputs of 3 channels are then joined to
  // 9.
  std::vector<Tensor> xs = ONDREL_TRY(inp.chunk(groups, 1));
  std::vector<Tensor> ks = ONDREL_TRY(kernel.chunk(groups, 0));
  std::vector<Tensor> outs;
  // Stopping at the shorter list keeps both indices in range. The first group that fails ends the
  // whole call with its error.
  for (std::size_t i = 0; i < std::min(xs.size(), ks.size()); ++i) outs.push_back(ONDREL_TRY(one(xs[i], ks[i])));
  return Tensor::cat(outs, 1);
}

// The depthwise convolution of CPU float tensors in one pass (p describes
// one group); the record keeps the group count after the usual parameters.
Result<Tensor> depthwise(const Tensor& inp, const Tensor& kernel, const ParamsConv2D& p, std::size_t channels) {
  // p counts the output channels of one group, which is 1 on this path, so dimension 1 has to be
  // replaced by the full count: with 8 groups (b, 1, h, w) becomes (b, 8, h, w).
  std::vector<std::size_t> dims = ONDREL_TRY(p.out_dims());
  dims[1] = channels;
  // Four parameters are recorded here against three in conv2d_single_group, so the length tells
  // the two forms of a Conv2D record apart.
  return run_group(inp, kernel, std::move(dims), OpKind::Conv2D, {p.padding, p.stride, p.dilation, channels},
                   [&](const Storage& a, const Storage& b) -> Result<Storage> {
                     const CpuStorage* x = a.as_cpu();
                     const CpuStorage* k = b.as_cpu();
                     if (!x || !k) return msg("conv2d: the depthwise path takes CPU tensors");
                     return Storage(ONDREL_TRY(
                         cpu_backend::conv2d_depthwise(p, channels, *x, inp.layout(), *k, kernel.layout())));
                   });
}

// Holds when each group maps one input channel to one output channel. A kernel of shape (8, 1, 3,
// 3) with 8 groups qualifies; (16, 1, 3, 3) with 8 groups gives two outputs per group and goes
// through `grouped` instead. Both element types must agree because one kernel routine receives
// both storages.
bool takes_depthwise(const Tensor& inp, const Tensor& kernel, std::size_t groups, std::size_t c_in_k,
                     std::size_t c_out_total) {
  return groups > 1 && c_in_k == 1 && c_out_total == groups && inp.device().is_cpu() && kernel.device().is_cpu() &&
         inp.dtype() == kernel.dtype() && (inp.dtype() == DType::F32 || inp.dtype() == DType::F64);
}

// A padded length that does not cover the dilated kernel has no output.
Status covers(std::size_t len, std::size_t padding, std::size_t dilation, std::size_t k, const char* what) {
  // k == 0 is tested first because k - 1 would wrap around in unsigned arithmetic. For length 5,
  // padding 1 and k = 3 the padded length is 7: dilation 3 needs 3 * 2 + 1 = 7 and passes,
  // dilation 4 needs 9 and is refused.
  if (k == 0 || len + 2 * padding < dilation * (k - 1) + 1)
    return msg(std::string(what) + ": the padded input (" + std::to_string(len + 2 * padding) +
               ") is smaller than the dilated kernel (" + std::to_string(k == 0 ? 0 : dilation * (k - 1) + 1) + ")");
  return {};
}

}  // namespace

Result<Tensor> Tensor::conv1d(const Tensor& kernel, std::size_t padding, std::size_t stride, std::size_t dilation,
                              std::size_t groups) const {
  return conv1d_with_algo(kernel, padding, stride, dilation, groups, std::nullopt);
}

// The kernel is laid out as (output channels, input channels per group, length), so its second
// dimension times `groups` must give the input's channels.
Result<Tensor> Tensor::conv1d_with_algo(const Tensor& kernel, std::size_t padding, std::size_t stride,
                                        std::size_t dilation, std::size_t groups, std::optional<int> algo) const {
  const auto [c_out_total, c_in_k, k_size] = ONDREL_TRY(kernel.shape().dims3());
  const auto [b_size, c_in_total, l_in] = ONDREL_TRY(shape().dims3());
  if (c_in_total != c_in_k * groups)
    return Error::bt(Error::Conv1dArgs{"the number of in-channels on the input doesn't match the kernel size",
                                       shape(), kernel.shape(), padding, stride});
  // This is the one length check of the 1-D path: conv1d_single_group uses p.l_out() without
  // testing it again.
  ONDREL_TRY(covers(l_in, padding, dilation, k_size, "conv1d"));
  // The record describes a single group, and every group shares it. With 32 input channels, 64
  // output channels and 4 groups it holds 8 in and 16 out.
  ParamsConv1D p{b_size, l_in, c_out_total / groups, c_in_total / groups, k_size, padding, stride, dilation, algo};
  if (groups == 1) return conv1d_single_group(kernel, p);
  return grouped(*this, kernel, groups, [&](const Tensor& x, const Tensor& k) { return x.conv1d_single_group(k, p); });
}

// Runs on the whole tensor or on one piece from `grouped`. layout() is that of the piece, so its
// offset and strides select the right channels in the storage.
Result<Tensor> Tensor::conv1d_single_group(const Tensor& kernel, const ParamsConv1D& p) const {
  return run_group(*this, kernel, {p.b_size, p.c_out, p.l_out()}, OpKind::Conv1D, {p.padding, p.stride, p.dilation},
                   [&](const Storage& a, const Storage& b) { return a.conv1d(layout(), b, kernel.layout(), p); });
}

Result<Tensor> Tensor::conv2d(const Tensor& kernel, std::size_t padding, std::size_t stride, std::size_t dilation,
                              std::size_t groups) const {
  return conv2d_with_algo(kernel, padding, stride, dilation, groups, std::nullopt);
}

Result<Tensor> Tensor::conv2d_with_algo(const Tensor& kernel, std::size_t padding, std::size_t stride,
                                        std::size_t dilation, std::size_t groups, std::optional<int> algo) const {
  const auto [b_size, c_in_total, i_h, i_w] = ONDREL_TRY(shape().dims4());
  const auto [c_out_total, c_in_k, k_h, k_w] = ONDREL_TRY(kernel.shape().dims4());
  if (c_in_total != groups * c_in_k)
    return msg("in_channel mismatch between input (" + std::to_string(c_in_total) + ", groups " +
               std::to_string(groups) + ") and kernel (" + std::to_string(c_in_k) + ")");
  ParamsConv2D p{b_size, i_h, i_w, k_h, k_w, c_out_total / groups, c_in_total / groups, padding, stride, dilation,
                 algo};
  // The dims are dropped here; the call is made for its error, so that a bad size is reported
  // before any splitting or dispatch.
  ONDREL_TRY(p.out_dims());
  if (groups == 1) return conv2d_single_group(kernel, p);
  // Tested before the general split, which would give the same channels by running one convolution
  // per channel and joining the results.
  if (takes_depthwise(*this, kernel, groups, c_in_k, c_out_total)) return depthwise(*this, kernel, p, groups);
  return grouped(*this, kernel, groups, [&](const Tensor& x, const Tensor& k) { return x.conv2d_single_group(k, p); });
}

Result<Tensor> Tensor::conv2d_single_group(const Tensor& kernel, const ParamsConv2D& p) const {
  std::vector<std::size_t> dims = ONDREL_TRY(p.out_dims());
  return run_group(*this, kernel, std::move(dims), OpKind::Conv2D, {p.padding, p.stride, p.dilation},
                   [&](const Storage& a, const Storage& b) { return a.conv2d(layout(), b, kernel.layout(), p); });
}

// The kernel's first two dimensions are swapped against conv1d: (input channels, output channels
// per group, length). The output count is therefore not divided by the groups. With 6 input
// channels, a kernel of shape (6, 4, k) and 3 groups, each group maps 2 channels to 4 and the
// joined result has 12.
Result<Tensor> Tensor::conv_transpose1d(const Tensor& kernel, std::size_t padding, std::size_t output_padding,
                                        std::size_t stride, std::size_t dilation, std::size_t groups) const {
  const auto [c_in_k, c_out, k_size] = ONDREL_TRY(kernel.shape().dims3());
  const auto [b_size, c_in_total, l_in] = ONDREL_TRY(shape().dims3());
  if (c_in_total != c_in_k)
    return msg("in_channel mismatch between input (" + std::to_string(c_in_total) + ") and kernel (" +
               std::to_string(c_in_k) + ")");
  // One parameter record serves all groups, so each must receive the same number of input
  // channels.
  if (c_in_total % groups != 0)
    return msg("in_channel " + std::to_string(c_in_total) + " is not divisible by the number of groups");
  ParamsConvTranspose1D p{b_size, l_in, c_out, c_in_total / groups, k_size, padding, output_padding, stride, dilation};
  if (groups == 1) return conv_transpose1d_single_group(kernel, p);
  return grouped(*this, kernel, groups,
                 [&](const Tensor& x, const Tensor& k) { return x.conv_transpose1d_single_group(k, p); });
}

// The recorded order is padding, output padding, stride, dilation; the output padding takes the
// second place, where a plain convolution records its stride.
Result<Tensor> Tensor::conv_transpose1d_single_group(const Tensor& kernel, const ParamsConvTranspose1D& p) const {
  return run_group(*this, kernel, {p.b_size, p.c_out, p.l_out()}, OpKind::ConvTranspose1D,
                   {p.padding, p.output_padding, p.stride, p.dilation},
                   [&](const Storage& a, const Storage& b) { return a.conv_transpose1d(layout(), b, kernel.layout(), p); });
}

// Takes no group count, so the whole kernel runs in one pass and its second dimension is directly
// the number of output channels.
Result<Tensor> Tensor::conv_transpose2d(const Tensor& kernel, std::size_t padding, std::size_t output_padding,
                                        std::size_t stride, std::size_t dilation) const {
  const auto [b_size, c_in, i_h, i_w] = ONDREL_TRY(shape().dims4());
  const auto [c_in_k, c_out, k_h, k_w] = ONDREL_TRY(kernel.shape().dims4());
  if (c_in != c_in_k)
    return msg("in_channel mismatch between input (" + std::to_string(c_in) + ") and kernel (" +
               std::to_string(c_in_k) + ")");
  ParamsConvTranspose2D p{b_size, i_h, i_w, k_h, k_w, c_out, c_in, padding, output_padding, stride, dilation};
  return run_group(*this, kernel, {b_size, c_out, p.out_h(), p.out_w()}, OpKind::ConvTranspose2D,
                   {p.padding, p.output_padding, p.stride, p.dilation},
                   [&](const Storage& a, const Storage& b) { return a.conv_transpose2d(layout(), b, kernel.layout(), p); });
}

}  // namespace ondrel
