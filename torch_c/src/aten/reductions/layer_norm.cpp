// Layer, group and RMS normalisation: rows of a two-dimensional view centred
// on their mean (not for RMS) and scaled by 1/sqrt(mean square + eps), then
// the optional weight and bias. Half and 8-bit floats compute in float32.
#include <cmath>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/memory_format.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "ondrel/cpu_backend/reductions/layer_norm.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"
#include "autograd/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

std::size_t product(const std::vector<std::size_t>& dims, std::size_t from, std::size_t to) {
  std::size_t p = 1;
  for (std::size_t i = from; i < to; ++i) p *= dims[i];
  return p;
}

int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  if (!v) throw missing(op, name);
  return *v;
}

// A parameter as a contiguous CPU tensor of the compute type `like`.
Tensor parameter_in(std::string_view op, const std::optional<PyTensorBase>& p, DType like) {
  Tensor t = p->tensor();
  if (!t.device().is_cpu()) t = ok(op, t.to_device(ondrel::Device::cpu()));
  return ok(op, ok(op, reduced::to_dtype(t, like)).contiguous());
}

// Results of the row kernels: output, mean, rstd (compute type, CPU).
struct Rows {
  Tensor y, mean, rstd;
};

// Group normalisation passes `groups` (rows per sample) and `span` (elements
// per channel) with per-channel w and b; layer normalisation 0 and 0.
template <class T>
Rows rows_kernel(std::string_view op, const Tensor& x, std::size_t rows, std::size_t d, double eps,
                 const std::optional<Tensor>& w, const std::optional<Tensor>& b, std::size_t lanes, std::size_t groups,
                 std::size_t span) {
  ondrel::HostVec<T> y = ondrel::host_vec_uninit<T>(rows * d);  // every row is written below
  std::vector<T> mean(rows), rstd(rows);
  std::vector<T> wv, bv;
  if (w) wv = ok(op, ondrel::cpu::row_major_values<T>(*w));
  if (b) bv = ok(op, ondrel::cpu::row_major_values<T>(*b));
  with_elements<T>(op, x, [&](std::span<const T> s) {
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
  return {host_tensor(op, std::move(y), {rows, d}), make(std::move(mean), {rows, 1}), make(std::move(rstd), {rows, 1})};
}

// Upstream's block of a row in its moments kernel, by the input's storage type
// (what decides its answers for rows with inf, NaN or overflowing squares).
std::size_t moment_lanes(DType storage) {
  return storage == DType::F64 ? 4 : storage == DType::F32 ? 8 : 16;
}

Rows normalise(std::string_view op, const Tensor& x, std::size_t rows, std::size_t d, double eps,
               const std::optional<Tensor>& w, const std::optional<Tensor>& b, DType storage, std::size_t groups = 0,
               std::size_t span = 0) {
  const std::size_t lanes = moment_lanes(storage);
  // Every operand is this call's own CPU handle: the rows run without the
  // interpreter lock when large (and take no Python object on the way).
  return maybe_without_gil(allow_threads_for(rows * d, x), [&] {
    if (x.dtype() == DType::F64) return rows_kernel<double>(op, x, rows, d, eps, w, b, lanes, groups, span);
    return rows_kernel<float>(op, x, rows, d, eps, w, b, lanes, groups, span);
  });
}

// The result on the input's device in `storage`, shaped `shape`.
Tensor back(std::string_view op, const Tensor& t, DType storage, const std::vector<std::size_t>& shape,
            const ondrel::Device& device) {
  Tensor r = ok(op, ok(op, reduced::to_dtype(t, storage)).reshape(ondrel::Shape(shape)));
  return device.is_cpu() ? r : ok(op, r.to_device(device));
}

PyRef triple(PyRef a, PyRef b, PyRef c) {
  PyRef pa = tensor::promote(std::move(a)), pb = tensor::promote(std::move(b)), pc = tensor::promote(std::move(c));
  return PyRef::checked(PyTuple_Pack(3, pa.get(), pb.get(), pc.get()));
}

Tensor zeros(std::string_view op, const std::vector<std::size_t>& shape, DType storage, const ondrel::Device& device) {
  return ok(op, Tensor::zeros_impl(ondrel::Shape(shape), storage, device, false));
}

PyRef native_layer_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = shape_arg(op, args, kwargs, 1, "normalized_shape");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 3, "bias");
  double eps = required_number(op, args, kwargs, 4, "eps");
  refuse_empty_normalized_shape(ns);
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  const std::size_t r = dims.size(), k = ns.size();
  bool fits = r >= k;
  for (std::size_t i = 0; fits && i < k; ++i) fits = ns[i] >= 0 && static_cast<std::size_t>(ns[i]) == dims[r - k + i];
  if (!fits) {
    std::string stars;
    for (int64_t v : ns) stars += ", " + std::to_string(v);
    raise(PyExc_RuntimeError, "Given normalized_shape=" + bracketed(ns) + ", expected input with shape [*" + stars +
                                  "], but got input of size" + bracketed(dims));
  }
  Tag own = tag_of(input);
  if (!is_float_kind(own)) refuse_dtype("LayerNormKernelImpl", own);
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}}) {
    if (!*p) continue;
    std::vector<std::size_t> ps((*p)->dims().begin(), (*p)->dims().end());
    std::vector<std::size_t> want(dims.end() - static_cast<std::ptrdiff_t>(k), dims.end());
    if (ps != want)
      raise(PyExc_RuntimeError, std::string("Expected ") + name + " to be of same shape as normalized_shape, but got " +
                                    name + " of shape " + bracketed(ps) + " and normalized_shape = " + bracketed(ns));
  }
  Tag param = parameter_dtype(own, weight, bias, mixed_dtype_error(own));
  const std::size_t m = product(dims, 0, r - k), d = product(dims, r - k, r);
  if (d == 0)
    err::raise(err::not_implemented(std::string(op) + ": a zero-extent normalized_shape (" + bracketed(ns) +
                                    ") is not implemented in torch._C shim -- upstream answers mean=0 with rstd=nan "
                                    "there, and that pair was not measured well enough to reproduce"));
  DType storage = storage_of(op, own), pstorage = storage_of(op, param);
  std::vector<std::size_t> stats(dims.begin(), dims.end() - static_cast<std::ptrdiff_t>(k));
  stats.resize(r, 1);
  if (m == 0)
    return triple(finish(zeros(op, dims, storage, t.device()), own), finish(zeros(op, stats, pstorage, t.device()), param),
                  finish(zeros(op, stats, pstorage, t.device()), param));
  Tensor x = host_compute_copy(op, t);
  std::optional<Tensor> w, b;
  if (weight) w = parameter_in(op, weight, x.dtype());
  if (bias) b = parameter_in(op, bias, x.dtype());
  Rows rows = normalise(op, x, m, d, eps, w, b, storage);
  return triple(finish(back(op, rows.y, storage, dims, t.device()), own),
                finish(back(op, rows.mean, pstorage, stats, t.device()), param),
                finish(back(op, rows.rstd, pstorage, stats, t.device()), param));
}

// The memory format upstream's strides suggest for a group-norm input: the
// channels-last one of rank 4 or 5 when the strides look so, else row-major.
// An input not contiguous in that format is refused; the result takes it.
MemoryFormat group_norm_format(const Tensor& t) {
  const std::vector<uint64_t> sizes(t.dims().begin(), t.dims().end());
  const std::vector<uint64_t> stride(t.layout().stride().begin(), t.layout().stride().end());
  const bool channels_last = (t.rank() == 4 || t.rank() == 5) && strides::strides_like_channels_last(sizes, stride);
  if (channels_last ? !strides::is_channels_last(sizes, stride, static_cast<int>(t.rank()))
                    : !strides::is_contiguous(sizes, stride))
    raise(PyExc_RuntimeError,
          "Expected X.is_contiguous(memory_format) to be true, but got false.  (Could this error message be improved?  "
          "If so, please report an enhancement request to PyTorch.)");
  if (!channels_last) return MemoryFormat::Contiguous;
  return t.rank() == 4 ? MemoryFormat::ChannelsLast : MemoryFormat::ChannelsLast3d;
}

PyRef native_group_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 1, "weight");
  std::optional<PyTensorBase> bias = optional_tensor_arg(op, args, kwargs, 2, "bias");
  int64_t n = required_int(op, args, kwargs, 3, "N");
  int64_t c = required_int(op, args, kwargs, 4, "C");
  int64_t hxw = required_int(op, args, kwargs, 5, "HxW");
  int64_t group = required_int(op, args, kwargs, 6, "group");
  double eps = required_number(op, args, kwargs, 7, "eps");
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  if (group < 1) raise(PyExc_RuntimeError, "Expected num groups to be greater than 0, got " + std::to_string(group));
  const std::string numel =
      "Expected X.numel() == N * C * HxW to be true, but got false.  (Could this error message be improved?  If so, "
      "please report an enhancement request to PyTorch.)";
  if (n < 0 || c < 0 || hxw < 0) raise(PyExc_RuntimeError, numel);
  if (c % group != 0)
    raise(PyExc_RuntimeError, "Expected number of channels in input to be divisible by num_groups, but got input of shape " +
                                  bracketed(dims) + " and num_groups=" + std::to_string(group));
  const MemoryFormat format = group_norm_format(t);
  uint64_t nc = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), static_cast<uint64_t>(c), &nc) ||
      __builtin_mul_overflow(nc, static_cast<uint64_t>(hxw), &total) || total != t.elem_count())
    raise(PyExc_RuntimeError, numel);
  Tag own = tag_of(input);
  if (!is_float_kind(own)) refuse_dtype("GroupNormKernelImpl", own);
  for (auto [p, name] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}}) {
    if (!*p) continue;
    std::vector<std::size_t> ps((*p)->dims().begin(), (*p)->dims().end());
    if (ps.size() != 1 || ps[0] != static_cast<std::size_t>(c))
      raise(PyExc_RuntimeError, std::string("Expected ") + name +
                                    " to be a vector of size equal to the number of channels in input, but got " + name +
                                    " of shape " + bracketed(ps) + " and input of shape " + bracketed(dims));
  }
  Tag param = parameter_dtype(own, weight, bias, mixed_dtype_error(own));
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
  std::vector<std::size_t> stats{ns, gs};
  if (ns == 0)
    return triple(finish(zeros(op, dims, storage, t.device()), own), finish(zeros(op, stats, pstorage, t.device()), param),
                  finish(zeros(op, stats, pstorage, t.device()), param));
  Tensor x = host_compute_copy(op, t);
  std::optional<Tensor> w, b;
  if (weight) w = parameter_in(op, weight, x.dtype());
  if (bias) b = parameter_in(op, bias, x.dtype());
  Rows rows = normalise(op, x, ns * gs, hs * (cs / gs), eps, w, b, storage, gs, hs);
  Tensor y = back(op, rows.y, storage, dims, t.device());
  if (format != MemoryFormat::Contiguous) y = format_copy(op, y, format);
  return triple(finish(std::move(y), own),
                finish(back(op, rows.mean, pstorage, stats, t.device()), param),
                finish(back(op, rows.rstd, pstorage, stats, t.device()), param));
}

PyRef rms_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase input = tensor_arg(op, args, kwargs, 0, "input");
  std::vector<int64_t> ns = shape_arg(op, args, kwargs, 1, "normalized_shape");
  std::optional<PyTensorBase> weight = optional_tensor_arg(op, args, kwargs, 2, "weight");
  ScalarArg eps_arg = scalar_arg(op, args, kwargs, 3, "eps");
  refuse_empty_normalized_shape(ns);
  const Tensor& t = input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  const std::size_t r = dims.size(), k = ns.size();
  if (r < k)
    raise(PyExc_ValueError, "Input tensor must have at least " + std::to_string(k) + " dimensions, but got " +
                                std::to_string(r));
  for (std::size_t i = 0; i < k; ++i)
    if (ns[i] < 0 || static_cast<std::size_t>(ns[i]) != dims[r - k + i]) {
      std::string joined;
      for (std::size_t j = 0; j < k; ++j) joined += (j ? ", " : "") + std::to_string(ns[j]);
      raise(PyExc_RuntimeError, "Given normalized_shape=" + bracketed(ns) + ", expected input with shape [*" + joined +
                                    "], but got input of size" + bracketed(dims));
    }
  Tag own = tag_of(input);
  if (!is_float_kind(own)) refuse_dtype("rms_norm", own);
  if (weight) {
    std::vector<std::size_t> ws(weight->dims().begin(), weight->dims().end());
    std::vector<std::size_t> want(ns.begin(), ns.end());
    if (ws != want)
      raise(PyExc_RuntimeError, "Expected weight to be of same shape as normalized_shape, but got weight of shape " +
                                    bracketed(ws) + " and normalized_shape = " + bracketed(ns));
  }
  DType storage = storage_of(op, own);
  const std::size_t m = product(dims, 0, r - k), d = product(dims, r - k, r);
  if (m == 0 || d == 0) return finish(zeros(op, dims, storage, t.device()), own);
  Tensor x = host_compute_copy(op, t);
  double eps = x.dtype() == DType::F64 ? 2.220446049250313e-16 : 1.1920928955078125e-07;
  if (auto* i = std::get_if<int64_t>(&eps_arg)) eps = static_cast<double>(*i);
  else if (auto* f = std::get_if<double>(&eps_arg)) eps = *f;
  std::optional<Tensor> w;
  if (weight) w = parameter_in(op, weight, x.dtype());
  Tensor y = x;
  auto run = [&](auto zero) {
    using T = decltype(zero);
    ondrel::HostVec<T> out(m * d);
    std::vector<T> wv;
    if (w) wv = ok(op, ondrel::cpu::row_major_values<T>(*w));
    with_elements<T>(op, x, [&](std::span<const T> s) {
      ondrel::cpu::rms_normalise_rows(s.data(), m, d, eps, w ? wv.data() : nullptr, out.data());
    });
    y = host_tensor(op, std::move(out), x.dims());
  };
  maybe_without_gil(allow_threads_for(x.elem_count(), x), [&] {
    if (x.dtype() == DType::F64) run(double{});
    else run(float{});
  });
  return finish(back(op, y, storage, dims, t.device()), own);
}

}  // namespace

// The dtype of the statistics: the parameters' when they are float32 beside
// a half input, else the input's; mixed dtypes raise `mixed`.
Tag parameter_dtype(Tag input, const std::optional<PyTensorBase>& w, const std::optional<PyTensorBase>& b,
                    const std::string& mixed) {
  std::optional<Tag> p;
  for (const auto* t : {&w, &b}) {
    if (!*t) continue;
    Tag tag = tag_of(**t);
    if (p && *p != tag) raise(PyExc_RuntimeError, mixed);
    p = tag;
  }
  if (!p || *p == input) return input;
  if (*p == tag::kFloat32 && (input == tag::kFloat16 || input == tag::kBFloat16)) return tag::kFloat32;
  raise(PyExc_RuntimeError, mixed);
}

std::string mixed_dtype_error(Tag input) {
  return input == tag::kFloat64 ? "mixed dtype (CPU): all inputs must share same datatype."
                                : "mixed dtype (CPU): expect parameter to have scalar type of Float";
}


std::span<const OpRow> layer_norm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_layer_norm.default", .fn = native_layer_norm_default,
        .meta = MetaStride::Kernel, .float8 = "LayerNormKernelImpl", .readback = HostReadback::Refused, .rule = autograd::layer_norm_backward, .vulkan = vulkan::entry::layer_norm, .meta_kernel = meta::kernel::layer_norm},
      {.key = "aten.native_group_norm.default", .fn = native_group_norm_default,
        .float8 = "GroupNormKernelImpl", .readback = HostReadback::Refused},
      {.key = "aten.rms_norm.default", .fn = rms_norm_default, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
