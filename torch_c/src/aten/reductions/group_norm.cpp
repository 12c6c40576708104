// Group normalisation: each sample's channels split into groups, each group
// normalised as one row of layer normalisation (the shared row pieces in
// norm_params.hpp), then each channel's weight and bias. The result keeps the
// input's channels-last layout.
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/memory_format.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// An integer argument without a default: a missing one throws under its own name.
int64_t group_norm_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  if (!v) throw missing(op, name);
  return *v;
}

// The memory format upstream's strides suggest for a group-norm input: the
// channels-last one of rank 4 or 5 when the strides look so, else row-major.
// An input not contiguous in that format is refused; the result takes it.
MemoryFormat group_norm_format(const Tensor& t) {
  const std::vector<uint64_t> sizes(t.dims().begin(), t.dims().end());
  const std::vector<uint64_t> stride(t.layout().stride().begin(), t.layout().stride().end());
  // For sizes {2, 3, 4, 5}, channels-last strides are {60, 1, 15, 3} and row-major ones {60, 20,
  // 5, 1}. This test picks which of the two formats the strict check below holds the tensor to.
  const bool channels_last = (t.rank() == 4 || t.rank() == 5) && strides::strides_like_channels_last(sizes, stride);
  if (channels_last ? !strides::is_channels_last(sizes, stride, static_cast<int>(t.rank()))
                    : !strides::is_contiguous(sizes, stride))
    raise(PyExc_RuntimeError,
          "Expected X.is_contiguous(memory_format) to be true, but got false.  (Could this error message be improved?  "
          "If so, please report an enhancement request to PyTorch.)");
  if (!channels_last) return MemoryFormat::Contiguous;
  return t.rank() == 4 ? MemoryFormat::ChannelsLast : MemoryFormat::ChannelsLast3d;
}

// N, C and HxW come from the caller and are not read from the input's shape; the input has to
// match them by its element count alone. Each group of each sample becomes one row for
// normalise_norm_rows, and the three results are then given their final shapes, dtypes and device.
PyRef native_group_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 1, "weight");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 2, "bias");
  int64_t n = group_norm_int(op, args, kwargs, 3, "N");
  int64_t c = group_norm_int(op, args, kwargs, 4, "C");
  int64_t hxw = group_norm_int(op, args, kwargs, 5, "HxW");
  int64_t group = group_norm_int(op, args, kwargs, 6, "group");
  double eps = required_number(op, args, kwargs, 7, "eps");
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  // This must precede the remainder below, which would divide by zero for a group count of 0.
  if (group < 1) raise(PyExc_RuntimeError, "Expected num groups to be greater than 0, got " + std::to_string(group));
  // A negative C can pass this test, for example -4 with 2 groups; it is refused further down.
  if (c % group != 0)
    raise(PyExc_RuntimeError, "Expected number of channels in input to be divisible by num_groups, but got input of shape " +
                                  bracketed(dims) + " and num_groups=" + std::to_string(group));
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}}) {
    if (!*p) continue;
    std::vector<std::size_t> ps((*p)->dims().begin(), (*p)->dims().end());
    // The sign is tested before the cast, which would turn a negative C into a huge unsigned
    // number.
    if (ps.size() != 1 || c < 0 || ps[0] != static_cast<std::size_t>(c))
      raise(PyExc_RuntimeError, std::string("Expected ") + name +
                                    " to be a vector of size equal to the number of channels in input, but got " + name +
                                    " of shape " + bracketed(ps) + " and input of shape " + bracketed(dims));
  }
  const MemoryFormat format = group_norm_format(t);
  // The dtypes are checked after the shapes of the parameters and before
  // the extents N, C and HxW, as upstream's are.
  Tag own = tag_of(input);
  // A value here means float32 parameters beside a half-precision input. An empty one means that
  // there are no parameters or that the first of them has the input's dtype, and
  // unmixed_parameter_dtype then checks the rest.
  std::optional<Tag> mixed = mixed_parameter_dtype(own, weight, bias);
  Tag param = mixed ? *mixed : unmixed_parameter_dtype(own, weight, bias, "GroupNormKernelImpl");
  const std::string numel =
      "Expected X.numel() == N * C * HxW to be true, but got false.  (Could this error message be improved?  If so, "
      "please report an enhancement request to PyTorch.)";
  uint64_t nc = 0, total = 0;
  // The terms run left to right: signs before the casts to unsigned, then each product with its
  // overflow check, and the comparison last, when total is known to be exact. N = 2, C = 6, HxW =
  // 20 needs 240 elements.
  if (n < 0 || c < 0 || hxw < 0 || __builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(c), &nc) ||
      __builtin_mul_overflow(nc, static_cast<uint64_t>(hxw), &total) || total != t.elem_count())
    raise(PyExc_RuntimeError, numel);
  if (hxw == 0)
    err::raise(err::not_implemented(
        std::string(op) +
        ": a zero-extent HxW is not implemented in torch._C shim -- upstream answers mean=0 with rstd=nan there, one "
        "half of the pair reporting an empty reduction and the other not, and reproducing an internal inconsistency "
        "from one observation is guessing. `native_layer_norm` refuses a zero-extent normalized_shape for the same "
        "reason"));
  DType storage = storage_of(op, own), pstorage = storage_of(op, param);
  const std::size_t ns = static_cast<std::size_t>(n), cs = static_cast<std::size_t>(c),
                    gs = static_cast<std::size_t>(group), hs = static_cast<std::size_t>(hxw);
  // One mean and one rstd for each group of each sample.
  std::vector<std::size_t> stats{ns, gs};
  // No samples means no rows, so the kernels are skipped and three empty tensors are returned.
  if (ns == 0) return norm_empty_triple(op, dims, storage, own, stats, pstorage, param, t.device());
  Tensor x = host_compute_copy(op, t);
  std::optional<Tensor> w, b;
  // The parameters are brought to the compute dtype of x, because the row kernel reads x, w and b
  // as one element type.
  if (weight) w = norm_parameter_in(op, weight, x.dtype());
  if (bias) b = norm_parameter_in(op, bias, x.dtype());
  // N = 2, C = 6, HxW = 20 and 3 groups give 6 rows of 20 * 2 = 40 elements. gs and hs let the
  // kernel find, from a row and a position in it, the channel whose weight and bias apply.
  NormRows rows = normalise_norm_rows(op, x, ns * gs, hs * (cs / gs), eps, w, b, storage, gs, hs);
  Tensor y = norm_result_on(op, rows.y, storage, dims, t.device());
  // The rows come back in row-major order, so a channels-last input needs its result laid out
  // again.
  if (format != MemoryFormat::Contiguous) y = format_copy(op, y, format);
  return norm_triple(finish(std::move(y), own),
                     finish(norm_result_on(op, rows.mean, pstorage, stats, t.device()), param),
                     finish(norm_result_on(op, rows.rstd, pstorage, stats, t.device()), param));
}

}  // namespace

// The span refers to a static table and so outlives the call.
std::span<const OpRow> group_norm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_group_norm.default", .fn = native_group_norm_default,
        .float8 = "GroupNormKernelImpl", .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
