// The convolution operator: 1-D and 2-D, forward and transposed, with bias.
// Upstream's per-axis argument lists are brought to the engine's single
// value per argument (a forward 2-D convolution with two different paddings
// pads its input first); argument and shape errors carry upstream's
// messages. The reduced floats convolve in float32 and are rounded once.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_alloc.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/products/bias_in_place.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "python/gil.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

std::string ints(const std::vector<int64_t>& v) { return python_list(v); }

std::vector<int64_t> expand(const std::vector<int64_t>& v, std::size_t n, const char* name) {
  if (v.size() == 1) return std::vector<int64_t>(n, v[0]);
  if (v.size() == n) return v;
  runtime(std::string("expected ") + name + " to be a single integer value or a list of " + std::to_string(n) +
          " values to match the convolution dimensions, but got " + name + "=" + ints(v));
}

// "a x b" of the spatial sizes.
std::string by(const std::vector<int64_t>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " x " : "") + std::to_string(v[i]);
  return s;
}

struct Args {
  std::vector<int64_t> stride, padding, dilation, output_padding;
  bool transposed;
  int64_t groups;
};

// Upstream's shape checks: weight at least and divisible by groups, channel counts, the
// padded input covering the dilated kernel, no empty plane, the bias size.
void check_shapes(const Tensor& x, const Tensor& w, const std::optional<PyTensorBase>& bias, const Args& a,
                  std::size_t n) {
  const auto& xd = x.dims();
  const auto& wd = w.dims();
  const auto g = static_cast<std::size_t>(a.groups);
  if (wd.size() != xd.size())
    runtime("Expected " + std::to_string(wd.size()) + "-dimensional input for " + std::to_string(wd.size()) +
            "-dimensional weight " + sizes(wd) + ", but got " + std::to_string(xd.size()) +
            "-dimensional input of size " + sizes(xd) + " instead");
  if (wd[0] < g)
    runtime("Given groups=" + std::to_string(g) + ", expected weight to be at least " + std::to_string(g) +
            " at dimension 0, but got weight of size " + sizes(wd) + " instead");
  if (!a.transposed && wd[0] % g != 0)
    runtime("Given groups=" + std::to_string(g) + ", expected weight to be divisible by " + std::to_string(g) +
            " at dimension 0, but got weight of size [" + sizes(wd) + "] instead");
  if (!a.transposed) {
    if (xd[1] != wd[1] * g)
      runtime("Given groups=" + std::to_string(g) + ", weight of size " + sizes(wd) + ", expected input" + sizes(xd) +
              " to have " + std::to_string(wd[1] * g) + " channels, but got " + std::to_string(xd[1]) +
              " channels instead");
    std::vector<int64_t> padded, kernel;
    bool bad = false;
    for (std::size_t i = 0; i < n; ++i) {
      const __int128 grown = static_cast<__int128>(xd[2 + i]) + 2 * static_cast<__int128>(a.padding[i]);
      padded.push_back(grown > INT64_MAX ? INT64_MAX : static_cast<int64_t>(grown));
      // The effective kernel, saturated rather than wrapped for a huge dilation.
      const __int128 k = static_cast<__int128>(a.dilation[i]) * (static_cast<int64_t>(wd[2 + i]) - 1) + 1;
      kernel.push_back(k > INT64_MAX ? INT64_MAX : static_cast<int64_t>(k));
      bad = bad || padded.back() < kernel.back();
    }
    if (bad)
      runtime("Calculated padded input size per channel: (" + by(padded) + "). Kernel size: (" + by(kernel) +
              "). Kernel size can't be greater than actual input size");
  } else {
    if (xd[1] != wd[0])
      runtime("Given transposed=1, weight of size " + sizes(wd) + ", expected input" + sizes(xd) + " to have " +
              std::to_string(wd[0]) + " channels, but got " + std::to_string(xd[1]) + " channels instead");
  }
  // An empty plane in a non-empty batch of channels (covered by its padding)
  // has nothing to convolve.
  if (xd[0] != 0 && xd[1] != 0 && std::find(xd.begin() + 2, xd.end(), 0) != xd.end())
    runtime("Only zero batch or zero channel inputs are supported, but got input shape: " + sizes(xd));
  if (bias) {
    const std::size_t c = a.transposed ? wd[1] * g : wd[0];
    const auto& bd = bias->tensor().dims();
    if (bd.size() != 1 || bd[0] != c)
      runtime("Given weight of size " + sizes(wd) + ", expected bias to be 1-dimensional with " + std::to_string(c) +
              " elements, but got bias of size " + sizes(bd) + " instead");
  }
}

// A transposed convolution's weight must have output channels, and a
// non-empty batch must give every output plane a size of at least zero, and
// of at least one on upstream's reference kernels (a 1-D call reports as a
// 2-D one of height 1). Upstream's other kernels, which it takes for
// bfloat16 and for float32 with more than one sample or group, return an
// empty plane.
void check_transposed_output(const Tensor& x, const Tensor& w, const Args& a, std::size_t n, Tag t) {
  const auto& xd = x.dims();
  const auto& wd = w.dims();
  if (wd[1] == 0) {
    if (xd[0] == 0) raise(PyExc_IndexError, "select(): index 0 out of range for tensor of size [0] at dimension 0");
    std::vector<std::size_t> slice(wd);
    slice[0] /= static_cast<std::size_t>(a.groups);
    if (n == 1) slice.insert(slice.begin() + 2, 1);
    runtime("non-empty 2D or 4D weight tensor expected, but got: " + sizes(slice));
  }
  if (xd[0] == 0) return;
  std::vector<int64_t> in, out;
  for (std::size_t i = 0; i < n; ++i) {
    in.push_back(static_cast<int64_t>(xd[2 + i]));
    const __int128 len = static_cast<__int128>(in.back() - 1) * a.stride[i] - 2 * static_cast<__int128>(a.padding[i]) +
                         static_cast<__int128>(a.dilation[i]) * (static_cast<int64_t>(wd[2 + i]) - 1) +
                         a.output_padding[i] + 1;
    out.push_back(len > INT64_MAX ? INT64_MAX : len < INT64_MIN ? INT64_MIN : static_cast<int64_t>(len));
  }
  const bool empty_planes = t == tag::kBFloat16 || (t == tag::kFloat32 && (xd[0] > 1 || a.groups > 1));
  if (std::all_of(out.begin(), out.end(), [&](int64_t v) { return v > 0 || (v == 0 && empty_planes); })) return;
  if (n == 1) {
    in.insert(in.begin(), 1);
    out.insert(out.begin(), 1);
  }
  runtime("Given input size per channel: (" + by(in) + "). Calculated output size per channel: (" + by(out) +
          "). Output size is too small");
}

PyRef convolution_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  PyTensorBase weight = tensor_arg(op, args, kwargs, 1, "weight");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 2, "bias");
  Args a;
  a.stride = shape_arg(op, args, kwargs, 3, "stride");
  a.padding = shape_arg(op, args, kwargs, 4, "padding");
  a.dilation = shape_arg(op, args, kwargs, 5, "dilation");
  a.transposed = bool_arg(op, args, kwargs, 6, "transposed").value_or(false);
  a.output_padding = shape_arg(op, args, kwargs, 7, "output_padding");
  std::optional<int64_t> groups = int_arg(op, args, kwargs, 8, "groups");
  if (!groups) throw missing(op, "groups");
  a.groups = *groups;

  const Tensor& x0 = input.tensor();
  const std::size_t rank = x0.rank();
  if (rank != 3 && rank != 4)
    err::raise(err::not_implemented(
        std::string(op) + ": only 1-D convolution (3-D input, (batch, channels, length)) and 2-D convolution (4-D "
                          "input, (batch, channels, height, width)) are implemented in torch._C shim, got " +
        std::to_string(rank) + "-D"));
  // The per-axis lists are as long as the weight's spatial rank, as upstream
  // reads them; an input of another rank is refused by the shape checks.
  const std::size_t wrank = weight.tensor().rank();
  const std::size_t n = (wrank == 3 || wrank == 4 ? wrank : rank) - 2;
  a.stride = expand(a.stride, n, "stride");
  a.padding = expand(a.padding, n, "padding");
  a.dilation = expand(a.dilation, n, "dilation");
  a.output_padding = expand(a.output_padding, n, "output_padding");
  for (int64_t s : a.stride)
    if (s <= 0) runtime("non-positive stride is not supported");
  for (int64_t p : a.padding)
    if (p < 0) runtime("negative padding is not supported");
  // Twice the padding is added to the input size: it must not wrap.
  for (std::size_t i = 0; i < a.padding.size(); ++i)
    if (a.padding[i] > INT64_MAX / 2)
      runtime("Given padding=" + std::to_string(a.padding[i]) + " at dimension " + std::to_string(i) +
              " , expected padding to be at most " + std::to_string(INT64_MAX / 2));
  for (int64_t p : a.output_padding)
    if (p < 0) runtime("negative output_padding is not supported");
  for (int64_t d : a.dilation)
    if (d <= 0) runtime("non-positive dilation is not supported");
  if (a.groups <= 0) runtime("non-positive groups is not supported");
  if (tag_of(input) != tag_of(weight))
    runtime("Input type (" + std::string(legacy_tensor_type_name(tag_of(input))) + ") and weight type (" +
            legacy_tensor_type_name(tag_of(weight)) +
            ") should be the same or input should be a MKLDNN tensor and weight is a dense tensor");
  // A float64, float16 or bfloat16 transposed convolution takes its bias in
  // the input's element type, as upstream's reference kernel does (the one it
  // runs for these types wherever its oneDNN takes no half-precision work); a
  // float32 one, which upstream hands to oneDNN everywhere, refuses it.
  if (bias && tag_of(*bias) != tag_of(input)) {
    if (!a.transposed)
      runtime("Input type (" + std::string(c10_name(tag_of(input))) + ") and bias type (" + c10_name(tag_of(*bias)) +
              ") should be the same");
    const Tag t = tag_of(input);
    if (t != tag::kFloat64 && t != tag::kFloat16 && t != tag::kBFloat16)
      runtime("Input type (" + std::string(legacy_tensor_type_name(tag_of(input))) + ") and bias type (" +
              legacy_tensor_type_name(tag_of(*bias)) +
              ") should be the same or input should be a MKLDNN tensor and bias is a dense tensor");
  }
  const Tensor& w0 = weight.tensor();
  check_shapes(x0, w0, bias, a, n);
  if (a.transposed) {
    bool bad = false;
    for (std::size_t i = 0; i < n; ++i)
      bad = bad || a.output_padding[i] >= std::max(a.stride[i], a.dilation[i]);
    // An empty batch or channel set is answered before the output padding is looked at.
    if (bad && x0.elem_count() != 0) {
      // A 1-D call reports as a 2-D one of height 1.
      auto hw = [&](const std::vector<int64_t>& v, int64_t one, bool height) {
        return std::to_string(n == 1 ? (height ? one : v[0]) : v[height ? 0 : 1]);
      };
      runtime("output padding must be smaller than either stride or dilation, but got output_padding_height: " +
              hw(a.output_padding, 0, true) + " output_padding_width: " + hw(a.output_padding, 0, false) +
              " stride_height: " + hw(a.stride, 1, true) + " stride_width: " + hw(a.stride, 1, false) +
              " dilation_height: " + hw(a.dilation, 1, true) + " dilation_width: " + hw(a.dilation, 1, false));
    }
    check_transposed_output(x0, w0, a, n, tag_of(input));
  } else {
    for (int64_t p : a.output_padding)
      if (p != 0)
        err::raise(err::not_implemented(std::string(op) +
                                        ": a non-zero output_padding is only meaningful for a transposed convolution, "
                                        "and is not implemented for a forward one in torch._C shim"));
  }

  // One value per argument for the engine; a forward 2-D convolution with
  // two paddings pads its input by the difference.
  std::size_t extra_h = 0, extra_w = 0;
  if (n == 2 && !a.transposed && a.padding[0] != a.padding[1]) {
    const int64_t p = std::min(a.padding[0], a.padding[1]);
    extra_h = static_cast<std::size_t>(a.padding[0] - p);
    extra_w = static_cast<std::size_t>(a.padding[1] - p);
    a.padding = {p, p};
  }
  if (n == 2) {
    const std::pair<const char*, const std::vector<int64_t>*> lists[] = {
        {"stride", &a.stride}, {"padding", &a.padding}, {"dilation", &a.dilation}, {"output_padding", &a.output_padding}};
    for (auto [name, v] : lists) {
      if (!a.transposed && std::string_view(name) == "output_padding") continue;
      if ((*v)[0] != (*v)[1])
        err::raise(err::not_implemented(std::string(op) + ": an asymmetric " + name + " " + ints(*v) +
                                        " is not implemented in torch._C shim -- ondrel's conv2d takes one value per "
                                        "argument, not one per axis"));
    }
    if (a.transposed && a.groups != 1)
      err::raise(err::not_implemented(std::string(op) + ": a grouped 2-D transposed convolution (groups=" +
                                      std::to_string(a.groups) +
                                      ") is not implemented in torch._C shim -- ondrel's conv_transpose2d takes no "
                                      "groups argument, while its conv_transpose1d does"));
  }
  // The output's size, estimated before the engine allocates it.
  std::vector<std::size_t> out_dims;
  {
    std::vector<std::size_t> out{x0.dims()[0], a.transposed ? w0.dims()[1] * static_cast<std::size_t>(a.groups) : w0.dims()[0]};
    for (std::size_t i = 0; i < n; ++i) {
      const long double in = static_cast<long double>(x0.dims()[2 + i]), k = static_cast<long double>(w0.dims()[2 + i]);
      const long double len = a.transposed ? (in - 1) * a.stride[i] - 2.0L * a.padding[i] + a.dilation[i] * (k - 1) +
                                                 a.output_padding[i] + 1
                                           : (in + 2.0L * a.padding[i] - a.dilation[i] * (k - 1) - 1) / a.stride[i] + 1;
      out.push_back(len > 1e15L ? std::size_t{1} << 50 : len < 0 ? 0 : static_cast<std::size_t>(len));
    }
    check_host_alloc(out, 4);
    out_dims = std::move(out);
  }
  const Tag dt = tag_of(input);
  if (!is_float_kind(dt))
    err::raise(err::not_implemented(std::string(op) + ": only floating-point convolution is implemented in torch._C shim, got " +
                                    scalar_type_name(dt)));
  const DType storage = dtype::PyDtype::storage(input.dtype(), op);
  // A grouped forward convolution of no input channels has no output
  // channels either, whatever the weight's count. (One of a single group
  // keeps the weight's count: the derivative rule's convolutions of the
  // input's channels as images rely on it.)
  if (!a.transposed && a.groups > 1 && x0.dims()[1] == 0) {
    out_dims[1] = 0;
    return finish(take(op, Tensor::zeros_impl(Shape(std::move(out_dims)), storage, x0.device(), false)), dt);
  }
  const DType compute = gemm_compute_type(storage);

  Tensor x = take(op, reduced::to_dtype(x0, compute));
  if (extra_h) x = take(op, x.pad_with_zeros(2, extra_h, extra_h));
  if (extra_w) x = take(op, x.pad_with_zeros(3, extra_w, extra_w));
  Tensor w = take(op, reduced::to_dtype(w0, compute));
  const auto p = static_cast<std::size_t>(a.padding[0]), s = static_cast<std::size_t>(a.stride[0]);
  const auto d = static_cast<std::size_t>(a.dilation[0]), g = static_cast<std::size_t>(a.groups);
  const auto q = static_cast<std::size_t>(a.output_padding[0]);
  // The work: input elements times each output channel's kernel taps.
  const bool release = allow_threads_for(x.elem_count() * (w.elem_count() / std::max<std::size_t>(w.dims()[0], 1)), x, w);
  Tensor r = take(op, maybe_without_gil(release, [&] {
    return !a.transposed ? (n == 1 ? x.conv1d(w, p, s, d, g) : x.conv2d(w, p, s, d, g))
                         : (n == 1 ? x.conv_transpose1d(w, p, q, s, d, g) : x.conv_transpose2d(w, p, q, s, d));
  }));
  if (bias) {
    std::vector<std::size_t> shape(rank, 1);
    shape[1] = r.dims()[1];
    Tensor bc = take(op, reduced::to_dtype(take(op, reduced::to_dtype(bias->tensor(), storage)), compute));
    // The result is ours alone: the bias goes straight into it, each
    // channel's value along the channel's flattened plane.
    const std::size_t count = r.elem_count(), lead = r.dims()[0] * r.dims()[1];
    const bool added = count != 0 &&
                       ondrel::cpu::add_bias_in_place(take(op, r.reshape(Shape({r.dims()[0], r.dims()[1], count / lead}))),
                                                      take(op, bc.reshape(Shape({1, r.dims()[1], 1}))));
    if (!added) r = take(op, r.broadcast_add(take(op, bc.reshape(Shape(std::move(shape))))));
  }
  // A channels-last input or weight gives a channels-last result, as upstream's.
  Tensor stored = take(op, reduced::to_dtype(r, storage));
  if (n == 1) return finish(keep_channels_last_1d(op, std::move(stored), input.tensor(), weight.tensor()), dt);
  return finish(keep_channels_last(op, std::move(stored), input.tensor(), &weight.tensor()), dt);
}

}  // namespace

std::span<const OpRow> convolution_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.convolution.default", .fn = convolution_default,
        .meta = MetaStride::Kernel, .float8 = "slow_conv2d_cpu", .rule = autograd::convolution_backward, .reads = autograd::Reads::Operands, .meta_kernel = meta::kernel::convolution},
  };
  return kRows;
}

}  // namespace torch_c::aten
