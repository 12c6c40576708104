// Layer normalisation: rows of a two-dimensional view centred on their mean
// and scaled by 1/sqrt(mean square + eps), then the optional weight and bias;
// and the row pieces group and RMS normalisation share with it
// (norm_params.hpp). Half and 8-bit floats compute in float32.
#include <cmath>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "ondrel/cpu_backend/reductions/group_norm.hpp"
#include "ondrel/cpu_backend/reductions/layer_norm.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// Upstream's block of a row in its moments kernel, by the input's storage type
// (what decides its answers for rows with inf, NaN or overflowing squares).
std::size_t moment_lanes(DType storage) {
  // Float16 and the other narrow storages get 16 although they compute in float32 like F32 does.
  // Callers must therefore pass the input's storage type, not the dtype of the converted copy.
  return storage == DType::F64 ? 4 : storage == DType::F32 ? 8 : 16;
}

// Group normalisation passes `groups` (rows per sample) and `span` (elements
// per channel) with per-channel w and b; layer normalisation 0 and 0.
template <class T>
NormRows rows_kernel(std::string_view op, const Tensor& x, std::size_t rows, std::size_t d, double eps,
                     const std::optional<Tensor>& w, const std::optional<Tensor>& b, std::size_t lanes,
                     std::size_t groups, std::size_t span) {
  ondrel::HostVec<T> y = ondrel::host_vec_uninit<T>(rows * d);  // every row is written below
  std::vector<T> mean(rows), rstd(rows);
  std::vector<T> wv, bv;
  // The vectors stay empty for an absent parameter, and the kernels are then given a null pointer
  // in place of their data.
  if (w) wv = ok(op, ondrel::cpu::row_major_values<T>(*w));
  if (b) bv = ok(op, ondrel::cpu::row_major_values<T>(*b));
  with_elements<T>(op, x, [&](std::span<const T> s) {
    // Grouping matters just for finding each channel's weight and bias. With neither present, a
    // group is an ordinary row, and the layer-norm kernel serves both callers.
    if (groups > 0 && (w || b))
      ondrel::cpu::normalise_group_rows<T>(s.data(), rows, d, eps, groups, span, w ? wv.data() : nullptr,
                                           b ? bv.data() : nullptr, y.data(), mean.data(), rstd.data(), lanes);
    else
      ondrel::cpu::normalise_rows(s.data(), rows, d, eps, w ? wv.data() : nullptr, b ? bv.data() : nullptr, y.data(),
                                  mean.data(), rstd.data(), lanes);
  });
  auto make = [&](std::vector<T> v, std::vector<std::size_t> shape) {
    return ok(op, Tensor::from_vec(std::move(v), ondrel::Shape(std::move(shape)), ondrel::Device::cpu()));
  };
  // All three tensors have one line per row; norm_result_on later reshapes them to what the op
  // returns.
  return {host_tensor(op, std::move(y), {rows, d}), make(std::move(mean), {rows, 1}), make(std::move(rstd), {rows, 1})};
}

// Splits the input's dimensions into leading ones, which number the rows, and the trailing ones
// named by normalized_shape, which make up a row. The checks below settle the dtypes and shapes
// before values are read.
PyRef native_layer_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = shape_arg(op, args, kwargs, 1, "normalized_shape");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 3, "bias");
  double eps = required_number(op, args, kwargs, 4, "eps");
  // The dtypes' mix is checked before any shape, as upstream's is.
  std::optional<Tag> mixed = mixed_parameter_dtype(tag_of(input), weight, bias);
  refuse_empty_normalized_shape(ns);
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  const std::size_t r = dims.size(), k = ns.size();
  // The rank test comes first because r - k is unsigned and would wrap; `fits` in the loop
  // condition stops the loop from using it. Entries are tested for a negative value before the
  // cast.
  bool fits = r >= k;
  for (std::size_t i = 0; fits && i < k; ++i) fits = ns[i] >= 0 && static_cast<std::size_t>(ns[i]) == dims[r - k + i];
  if (!fits) {
    std::string stars;
    for (int64_t v : ns) stars += ", " + std::to_string(v);
    raise(PyExc_RuntimeError, "Given normalized_shape=" + bracketed(ns) + ", expected input with shape [*" + stars +
                                  "], but got input of size" + bracketed(dims));
  }
  Tag own = tag_of(input);
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}}) {
    if (!*p) continue;
    std::vector<std::size_t> ps((*p)->dims().begin(), (*p)->dims().end());
    // k is at most r by now, so the iterator arithmetic stays inside dims.
    std::vector<std::size_t> want(dims.end() - static_cast<std::ptrdiff_t>(k), dims.end());
    if (ps != want)
      raise(PyExc_RuntimeError, std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " +
                                    name + " of shape " + bracketed(ps) + " and normalized_shape = " + bracketed(ns));
  }
  // The rest of the dtype check waits until the shapes are known to match, so a wrong shape is
  // reported before a parameter dtype that merely differs from the input's.
  Tag param = mixed ? *mixed : unmixed_parameter_dtype(own, weight, bias, "LayerNormKernelImpl");
  // An input of {2, 3, 4, 5} with normalized_shape {4, 5} gives m = 6 rows of d = 20 elements.
  const std::size_t m = norm_extent_product(dims, 0, r - k), d = norm_extent_product(dims, r - k, r);
  // Tested before m, so an input with both extents zero is refused here and does not reach the
  // empty result below.
  if (d == 0)
    err::raise(err::not_implemented(std::string(op) + ": a zero-extent normalized_shape (" + bracketed(ns) +
                                    ") is not implemented in torch._C shim -- upstream answers mean=0 with rstd=nan "
                                    "there, and that pair was not measured well enough to reproduce"));
  DType storage = storage_of(op, own), pstorage = storage_of(op, param);
  std::vector<std::size_t> stats(dims.begin(), dims.end() - static_cast<std::ptrdiff_t>(k));
  // The normalised dimensions stay in the statistics' shape with extent 1, so {2, 3, 4, 5} with
  // two of them gives {2, 3, 1, 1}, six values for six rows.
  stats.resize(r, 1);
  if (m == 0) return norm_empty_triple(op, dims, storage, own, stats, pstorage, param, t.device());
  Tensor x = host_compute_copy(op, t);
  std::optional<Tensor> w, b;
  // w and b take the dtype of x, as the row kernel reads all three as the same type.
  if (weight) w = norm_parameter_in(op, weight, x.dtype());
  if (bias) b = norm_parameter_in(op, bias, x.dtype());
  // The group arguments are left at their defaults, which selects the ungrouped kernel.
  NormRows rows = normalise_norm_rows(op, x, m, d, eps, w, b, storage);
  return norm_triple(finish(norm_result_on(op, rows.y, storage, dims, t.device()), own),
                     finish(norm_result_on(op, rows.mean, pstorage, stats, t.device()), param),
                     finish(norm_result_on(op, rows.rstd, pstorage, stats, t.device()), param));
}

}  // namespace

// The extent of dims[from, to).
std::size_t norm_extent_product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
  // An empty range yields 1. When normalized_shape covers every dimension, the whole input is
  // therefore a single row.
  std::size_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= dims[i];
  return p;
}

// Brings a parameter to the host, to the dtype `like`, and into contiguous layout, in that order.
// `p` must hold a value; both callers test for one first.
Tensor norm_parameter_in(std::string_view op, const std::optional<PyTensorBase>& p, DType like) {
  Tensor t = p->tensor();
  if (!t.device().is_cpu()) t = ok(op, t.to_device(ondrel::Device::cpu()));
  return ok(op, ok(op, reduced::to_dtype(t, like)).contiguous());
}

NormRows normalise_norm_rows(std::string_view op, const Tensor& x, std::size_t rows, std::size_t d, double eps,
                             const std::optional<Tensor>& w, const std::optional<Tensor>& b, DType storage,
                             std::size_t groups, std::size_t span) {
  // Taken from the original storage type, because x has already been widened and no longer tells a
  // half input from a float32 one.
  const std::size_t lanes = moment_lanes(storage);
  // Every operand is this call's own CPU handle: the rows run without the
  // interpreter lock when large (and take no Python object on the way).
  return maybe_without_gil(allow_threads_for(rows * d, x), [&] {
    // x must be float64 or float32 here, with w and b already in the same dtype; the choice of T
    // rests on x alone.
    if (x.dtype() == DType::F64) return rows_kernel<double>(op, x, rows, d, eps, w, b, lanes, groups, span);
    return rows_kernel<float>(op, x, rows, d, eps, w, b, lanes, groups, span);
  });
}

// Converts from the compute dtype and reshapes on the host, then moves the tensor if needed.
// `shape` must have as many elements as t: six rows of statistics, held as {6, 1}, can become {2,
// 3, 1, 1} or {2, 3}.
Tensor norm_result_on(std::string_view op, const Tensor& t, DType storage, const std::vector<std::size_t>& shape,
                      const ondrel::Device& device) {
  Tensor r = ok(op, ok(op, reduced::to_dtype(t, storage)).reshape(ondrel::Shape(shape)));
  return device.is_cpu() ? r : ok(op, r.to_device(device));
}

// Takes over the three references and promotes each object before packing. The tuple holds
// references of its own, so the local ones can go at the end of the call.
PyRef norm_triple(PyRef a, PyRef b, PyRef c) {
  PyRef pa = tensor::promote(std::move(a)), pb = tensor::promote(std::move(b)), pc = tensor::promote(std::move(c));
  return PyRef::checked(PyTuple_Pack(3, pa.get(), pb.get(), pc.get()));
}

Tensor norm_zeros(std::string_view op, const std::vector<std::size_t>& shape, DType storage,
                  const ondrel::Device& device) {
  return ok(op, Tensor::zeros_impl(ondrel::Shape(shape), storage, device, false));
}

// The triple for an input without rows. Both callers reach it with a zero among the leading
// extents, which dims and stats share, so all three tensors have no elements and their zero fill
// is not seen.
PyRef norm_empty_triple(std::string_view op, const std::vector<std::size_t>& dims, DType storage, Tag own,
                        const std::vector<std::size_t>& stats, DType pstorage, Tag param, const ondrel::Device& device) {
  return norm_triple(finish(norm_zeros(op, dims, storage, device), own),
                     finish(norm_zeros(op, stats, pstorage, device), param),
                     finish(norm_zeros(op, stats, pstorage, device), param));
}

// Answers float32 for float32 parameters beside a float16 or bfloat16 input, nothing when the
// dtypes do not need mixing, and raises for any other mix. The first parameter present decides: a
// float16 input and weight with a float32 bias returns nothing here, and unmixed_parameter_dtype
// then refuses the bias.
std::optional<Tag> mixed_parameter_dtype(Tag input, const std::optional<PyTensorBase>& w,
                                         const std::optional<PyTensorBase>& b) {
  const std::optional<PyTensorBase>* first = w ? &w : b ? &b : nullptr;
  if (!first || tag_of(**first) == input) return std::nullopt;
  // The parameters are checked before the input, so a float64 input with a float16 weight gets
  // this message, while one with a float32 weight gets the next.
  for (const auto* t : {&w, &b})
    if (*t && tag_of(**t) != tag::kFloat32)
      raise(PyExc_RuntimeError, "mixed dtype (CPU): expect parameter to have scalar type of Float");
  if (input != tag::kFloat16 && input != tag::kBFloat16)
    raise(PyExc_RuntimeError, "mixed dtype (CPU): all inputs must share same datatype.");
  return tag::kFloat32;
}

// The second half of the dtype check, for calls where mixed_parameter_dtype returned nothing. It
// refuses an input that is not a float, then each parameter whose dtype differs, weight before
// bias. The statistics' dtype is then the input's own.
Tag unmixed_parameter_dtype(Tag input, const std::optional<PyTensorBase>& w, const std::optional<PyTensorBase>& b,
                            const char* kernel) {
  if (!is_float_kind(input)) refuse_dtype(kernel, input);
  for (const auto* t : {&w, &b})
    if (*t && tag_of(**t) != input)
      raise(PyExc_RuntimeError, std::string("expected scalar type ") + scalar_type_name(input) + " but found " +
                                    scalar_type_name(tag_of(**t)));
  return input;
}


// The row ties the kernel to its backward rule and to its Vulkan and meta counterparts. The table
// is static, so the span remains valid after the return.
std::span<const OpRow> layer_norm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_layer_norm.default", .fn = native_layer_norm_default,
        .meta = MetaStride::Kernel, .float8 = "LayerNormKernelImpl", .readback = HostReadback::Refused, .rule = autograd::layer_norm_backward, .reads = autograd::Reads::LaterResults, .vulkan = vulkan::entry::layer_norm, .meta_kernel = meta::kernel::layer_norm},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
