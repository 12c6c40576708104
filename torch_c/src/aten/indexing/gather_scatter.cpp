// Gather, scatter and scatter_reduce with upstream's checks; every index
// value is checked before it addresses anything. CPU gathers run on the
// engine's gather, scatters on the engine's index assignment into a copy of
// self, scatter_reduce on the engine's reduction; operands on other devices
// go through CPU copies in their own element type.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "aten/dispatch/key_lists.hpp"
#include "aten/elementwise/arith.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"
#include "ondrel/cpu_backend/indexing/index_offsets.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/shape/view_support.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/indexing/scatter_reduce.hpp"
#include "python/err.hpp"
#include "tensor/tensor_util.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;
using Dims = std::vector<std::size_t>;

bool index_tag(Tag t) { return t == tag::kInt32 || t == tag::kInt64; }
Dims effective(const Dims& d) { return d.empty() ? Dims{1} : d; }

[[noreturn]] void out_of_bounds(int64_t v, std::size_t dim, std::size_t size) {
  raise(PyExc_RuntimeError, "index " + std::to_string(v) + " is out of bounds for dimension " + std::to_string(dim) +
                                " with size " + std::to_string(size));
}

// Tensors on the mps device are gathered and scattered by the Metal kernels;
// their index values are checked here first, with upstream's message.
void check_index_values(std::string_view op, const Tensor& idx, std::size_t dim, std::size_t size) {
  if (std::optional<int64_t> v = ew::ok(op, ondrel::cpu::first_index_outside(idx, size))) out_of_bounds(*v, dim, size);
}

Tensor metal_indices(std::string_view op, const Tensor& idx) {
  Tensor i = idx.dtype() == ondrel::DType::I64 ? idx : ew::ok(op, idx.to_dtype(ondrel::DType::I64));
  return ew::ok(op, i.contiguous());
}

Tensor as_rank1(std::string_view op, const Tensor& t) {
  return t.rank() == 0 ? ew::ok(op, t.reshape(ondrel::Shape({1}))) : t;
}

Tensor metal_gather(std::string_view op, const Tensor& x, const Tensor& idx, std::size_t d, std::size_t size) {
  check_index_values(op, idx, d, size);
  // The Metal gather of bytes takes byte indices only: bytes go through int64.
  const bool bytes = x.dtype() == ondrel::DType::U8;
  Tensor src = as_rank1(op, bytes ? ew::ok(op, x.to_dtype(ondrel::DType::I64)) : x);
  Tensor r = ew::ok(op, src.gather(metal_indices(op, as_rank1(op, idx)), d));
  if (bytes) r = ew::ok(op, r.to_dtype(ondrel::DType::U8));
  return idx.rank() == 0 ? ew::ok(op, r.reshape(ondrel::Shape())) : r;
}

// The Metal scatter walks whole columns: the index must span self outside
// `dim`; the source is narrowed to the index's sizes.
Tensor metal_scatter(std::string_view op, const Tensor& x, const Tensor& idx, const Tensor& src, std::size_t d) {
  for (std::size_t k = 0; k < x.rank(); ++k)
    if (k != d && idx.dims()[k] != x.dims()[k])
      err::raise(err::not_implemented(std::string(op) +
                                      ": on the mps device the index must have self's sizes outside dim " +
                                      std::to_string(d) + " in torch._C shim"));
  check_index_values(op, idx, d, x.dims()[d]);
  Tensor from = src;
  for (std::size_t k = 0; k < src.rank(); ++k)
    if (from.dims()[k] != idx.dims()[k]) from = ew::ok(op, from.narrow(k, 0, idx.dims()[k]));
  return ew::ok(op, x.scatter(metal_indices(op, idx), ew::ok(op, from.contiguous()), d));
}

// A CPU gather of a non-empty index from a source of rank 1 or more: the
// index values are checked in order (upstream's message for the first one
// out of range), then the engine's gather reads only the chosen elements, in
// the source's own element type.
std::optional<Tensor> cpu_gather(std::string_view op, const Tensor& x, const Tensor& idx, std::size_t d,
                                 std::size_t size) {
  if (!x.device().is_cpu() || !idx.device().is_cpu() || x.rank() == 0 || idx.rank() != x.rank() ||
      idx.elem_count() == 0)
    return std::nullopt;
  Tensor ids = ew::ok(op, (idx.dtype() == ondrel::DType::I64 ? idx : ew::ok(op, idx.to_dtype(ondrel::DType::I64))).contiguous());
  if (std::optional<int64_t> v = ew::ok(op, ondrel::cpu::first_index_outside(ids, size))) out_of_bounds(*v, d, size);
  return ew::ok(op, ew::ok(op, x.contiguous()).gather(ids, d));
}

PyRef gather_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  bool_arg(op, args, kwargs, 3, "sparse_grad");
  const Tensor& x = self.tensor();
  const Tensor& idx = index.tensor();
  // An empty index gathers nothing: upstream checks only the dimension and
  // returns an empty tensor of the index's sizes, whatever its dtype and rank.
  if (idx.elem_count() == 0) {
    normalise_dim(op, dim_given, x.rank());
    return finish(ew::ok(op, Tensor::zeros_impl(ondrel::Shape(idx.dims()), x.dtype(), x.device(), false)),
                  tag_of(self));
  }
  const std::size_t d = normalise_dim(op, dim_given, x.rank());
  if (!index_tag(tag_of(index))) raise(PyExc_RuntimeError, "gather(): Expected dtype int32/int64 for index");
  const Dims xs = effective(x.dims()), is = effective(idx.dims());
  if (xs.size() != is.size())
    raise(PyExc_RuntimeError, "Index tensor must have the same number of dimensions as input tensor");
  for (std::size_t k = 0; k < xs.size(); ++k)
    if (k != d && is[k] > xs[k])
      raise(PyExc_RuntimeError, "Size does not match at dimension " + std::to_string(k) + " expected index " +
                                    tensor::dims_text(is) + " to be no larger than self " + tensor::dims_text(xs) +
                                    " apart from dimension " + std::to_string(d));
  Tag tag = tag_of(self);
  // Upstream's kernel has no wide unsigned form; it runs (and refuses)
  // after the checks of sizes, before the index values are read.
  ew::refuse_wide_unsigned("scatter_gather_tensor_cpu", tag);
  if (x.device().is_metal()) return finish(metal_gather(op, x, idx, d, xs[d]), tag);
  if (auto r = cpu_gather(op, x, idx, d, xs[d])) return finish(std::move(*r), tag);
  // Other devices and zero-dimensional operands: the CPU gather over host
  // copies of rank one or more, placed back.
  const ondrel::Device cpu = ondrel::Device::cpu();
  Tensor hx = ew::ok(op, x.to_device(cpu)), hi = ew::ok(op, idx.to_device(cpu));
  if (x.rank() == 0) hx = ew::ok(op, hx.reshape(ondrel::Shape(xs)));
  if (idx.rank() == 0) hi = ew::ok(op, hi.reshape(ondrel::Shape(is)));
  std::optional<Tensor> r = cpu_gather(op, hx, hi, d, xs[d]);
  if (!r) err::raise(err::not_implemented(std::string(op) + ": this gather is not served in torch._C shim"));
  Tensor out = ew::ok(op, r->reshape(ondrel::Shape(idx.dims())));
  if (!x.device().is_cpu()) out = ew::ok(op, out.to_device(x.device()));
  return finish(std::move(out), tag);
}

// The checks of scatter.src, scatter.value and scatter_reduce, in upstream's
// order: the dimension; then, for an index with no elements (which writes
// nothing), only src's dtype; otherwise the index's dtype, src's dtype, the
// ranks and the sizes, a zero-dimensional tensor counting as one element of
// rank one. The index values are checked by the caller. Returns the
// dimension, or nothing for an empty index. `names_index_dtype`: scatter.src's
// refusal of the index's dtype names it where src's dtype is self's.
std::optional<std::size_t> scatter_checks(std::string_view op, const PyTensorBase& self, int64_t dim_given,
                                          const PyTensorBase& index, const PyTensorBase* src,
                                          bool names_index_dtype = false) {
  const Tensor& x = self.tensor();
  const Tensor& idx = index.tensor();
  const std::size_t d = normalise_dim(op, dim_given, x.rank());
  const bool src_dtype = src == nullptr || tag_of(*src) == tag_of(self);
  if (idx.elem_count() == 0) {
    if (!src_dtype) raise(PyExc_RuntimeError, "scatter(): Expected self.dtype to be equal to src.dtype");
    return std::nullopt;
  }
  if (!index_tag(tag_of(index)))
    raise(PyExc_RuntimeError, names_index_dtype && src_dtype
                                  ? std::string("scatter(): Expected dtype int32 or int64 for index, got ") +
                                        torch_name(tag_of(index))
                                  : std::string("scatter(): Expected dtype int32/int64 for index"));
  if (!src_dtype) raise(PyExc_RuntimeError, "scatter(): Expected self.dtype to be equal to src.dtype");
  const Dims xs = effective(x.dims()), is = effective(idx.dims());
  if (is.size() != xs.size())
    raise(PyExc_RuntimeError, "Index tensor must have the same number of dimensions as self tensor");
  if (src == nullptr) {
    for (std::size_t k = 0; k < xs.size(); ++k)
      if (k != d && is[k] > xs[k])
        raise(PyExc_RuntimeError, "Expected index " + tensor::dims_text(is) + " to be no larger than self " +
                                      tensor::dims_text(xs) + " apart from dimension " + std::to_string(d));
    return d;
  }
  const Dims ss = effective(src->tensor().dims());
  if (ss.size() != xs.size())
    raise(PyExc_RuntimeError, "Index tensor must have the same number of dimensions as src tensor");
  for (std::size_t k = 0; k < xs.size(); ++k)
    if (is[k] > ss[k] || (k != d && is[k] > xs[k]))
      raise(PyExc_RuntimeError, "Expected index " + tensor::dims_text(is) + " to be no larger than self " +
                                    tensor::dims_text(xs) + " apart from dimension " + std::to_string(d) +
                                    " and to be no larger size than src " + tensor::dims_text(ss));
  return d;
}

// A CPU scatter of a non-empty index: the index values are checked in order,
// then a copy of self has the chosen elements written by the engine's index
// assignment, in self's own element type (a later index wins, as below).
std::optional<Tensor> cpu_scatter(std::string_view op, const Tensor& x, const Tensor& idx, const Tensor& s,
                                  std::size_t d) {
  if (!x.device().is_cpu() || !s.device().is_cpu() || x.dtype() != s.dtype() || idx.elem_count() == 0 ||
      x.rank() == 0)
    return std::nullopt;
  check_index_values(op, idx, d, x.dims()[d]);
  // A row-major result over storage of its own, as the host road gives.
  Tensor out = ew::ok(op, x.compact_copy());
  const Dims xstr = out.layout().stride();
  ondrel::cpu::IndexPutWalk walk{idx.dims(), xstr, contiguous_strides(idx.dims()), s.layout().stride(), {}};
  walk.dst_stride[d] = 0;
  const ondrel::cpu::OffsetIndex chosen[] = {{idx, d, false}};
  std::vector<int64_t> weights(x.rank(), 0);
  weights[d] = static_cast<int64_t>(xstr[d]);
  const ondrel::HostVec<int64_t> offsets = ew::ok(op, ondrel::cpu::index_offsets(chosen, x.dims(), weights)).offsets;
  walk.offsets.assign(offsets.begin(), offsets.end());
  ondrel::Status st = ondrel::cpu::index_put_tensors(out, s, walk, false);
  if (!st.ok()) return std::nullopt;
  return out;
}

// A scatter of any device: the CPU scatter over host copies, placed back on
// self's device (an empty index leaves a row-major copy of self).
Tensor host_scatter(std::string_view op, const Tensor& x, const Tensor& idx, const Tensor& s, std::size_t d) {
  const ondrel::Device cpu = ondrel::Device::cpu();
  std::optional<Tensor> r;
  if (idx.elem_count() == 0) {
    r = ew::ok(op, ew::ok(op, x.to_device(cpu)).compact_copy());
  } else {
    r = cpu_scatter(op, ew::ok(op, x.to_device(cpu)), ew::ok(op, idx.to_device(cpu)), ew::ok(op, s.to_device(cpu)), d);
    if (!r) err::raise(err::not_implemented(std::string(op) + ": this scatter is not served in torch._C shim"));
  }
  const Tensor& out = *r;
  return x.device().is_cpu() ? out : ew::ok(op, out.to_device(x.device()));
}

Tensor scatter_src_result(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  PyTensorBase src = tensor_arg(op, args, kwargs, 3, "src");
  const std::optional<std::size_t> checked = scatter_checks(op, self, dim_given, index, &src, true);
  const Tensor x = as_rank1(op, self.tensor());
  const Tensor idx = as_rank1(op, index.tensor());
  const Tensor s = as_rank1(op, src.tensor());
  const ondrel::Shape shape(self.tensor().dims());
  if (!checked) return ew::ok(op, host_scatter(op, x, idx, s, 0).reshape(shape));
  ew::refuse_wide_unsigned("scatter_gather_tensor_cpu", tag_of(self));
  const std::size_t d = *checked;
  if (x.device().is_metal()) return ew::ok(op, metal_scatter(op, x, idx, s, d).reshape(shape));
  if (auto r = cpu_scatter(op, x, idx, s, d)) return ew::ok(op, r->reshape(shape));
  return ew::ok(op, host_scatter(op, x, idx, s, d).reshape(shape));
}

Tensor scatter_value_result(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  PyRef value_obj = required(op, args, kwargs, 3, "value");
  ScalarArg value = scalar_arg(op, args, kwargs, 3, "value");
  if (std::holds_alternative<std::monostate>(value)) throw missing(op, "value");
  const Tensor& x = self.tensor();
  const Tensor& idx = index.tensor();
  const std::optional<std::size_t> checked = scatter_checks(op, self, dim_given, index, nullptr);
  if (!checked) return ew::ok(op, host_scatter(op, as_rank1(op, x), idx, idx, 0).reshape(ondrel::Shape(x.dims())));
  ew::refuse_wide_unsigned("scatter_gather_scalar_cpu", tag_of(self));
  const std::size_t d = *checked;
  const Dims xs = effective(x.dims()), is = effective(idx.dims());
  // The positions first: upstream names one outside the dimension before a
  // value the element type cannot hold.
  check_index_values(op, as_rank1(op, idx), d, xs[d]);
  Tag tag = tag_of(self);
  if (!tensor::is_tensor(value_obj.get()) && tag != tag::kBool)
    checked_convert(value_obj.get(), PyLong_Check(value_obj.get()), tag, false);
  // The value converted once to the element type fills a source of the
  // index's sizes, scattered as scatter.src is.
  const ondrel::DType storage = storage_type(op, tag);
  const std::optional<Dims> filled{is};
  Tensor from = [&] {
    if (tag == tag::kBool) {
      const bool on = std::holds_alternative<double>(value) ? std::get<double>(value) != 0.0
                                                            : std::get<int64_t>(value) != 0;
      return ew::ok(op, host_full(int64_t{on ? 1 : 0}, storage, filled, ondrel::Device::cpu()));
    }
    if (is_float_kind(tag)) {
      const double fv = std::holds_alternative<double>(value) ? std::get<double>(value)
                                                              : static_cast<double>(std::get<int64_t>(value));
      return ew::ok(op, host_full(fv, storage, filled, ondrel::Device::cpu()));
    }
    const int64_t iv = std::holds_alternative<int64_t>(value) ? std::get<int64_t>(value)
                                                              : static_cast<int64_t>(std::get<double>(value));
    return ew::ok(op, host_full(iv, storage, filled, ondrel::Device::cpu()));
  }();
  Tensor hx = x.rank() == 0 ? ew::ok(op, x.reshape(ondrel::Shape(xs))) : x;
  Tensor hi = idx.rank() == 0 ? ew::ok(op, idx.reshape(ondrel::Shape(is))) : idx;
  return ew::ok(op, host_scatter(op, hx, hi, from, d).reshape(ondrel::Shape(x.dims())));
}

Tag self_tag(std::string_view op, PyObject* args, PyObject* kwargs) {
  return tag_of(tensor_arg(op, args, kwargs, 0, "self"));
}

PyRef scatter_src(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  Tensor r = scatter_src_result(op, args, kwargs);
  return finish(std::move(r), self_tag(op, args, kwargs));
}

PyRef scatter_value(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  Tensor r = scatter_value_result(op, args, kwargs);
  return finish(std::move(r), self_tag(op, args, kwargs));
}

enum ScatterForm : uint32_t { kSrc = 0, kValue = 1 };

PyRef scatter_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t form) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  Tensor r = form == kValue ? scatter_value_result(op, args, kwargs)
                            : scatter_src_result(keys::scatter_src, args, kwargs);
  write_back(op, receiver.get(), tagged(std::move(r), tag_of(*tensor::borrow(receiver.get()))));
  return receiver;
}

enum Reduce { kSum, kProd, kMean, kAmax, kAmin };

PyRef scatter_reduce_two(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  int64_t dim_given = required_int(op, args, kwargs, 1, "dim");
  PyTensorBase index = tensor_arg(op, args, kwargs, 2, "index");
  PyTensorBase src = tensor_arg(op, args, kwargs, 3, "src");
  PyRef reduce_obj = optional(args, kwargs, 4, "reduce");
  if (!reduce_obj || reduce_obj.get() == Py_None) throw missing(op, "reduce");
  if (!PyUnicode_Check(reduce_obj.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument 'reduce' must be str");
  const char* rs = PyUnicode_AsUTF8AndSize(reduce_obj.get(), nullptr);
  if (!rs) throw PyErrSet{};
  bool include_self = bool_arg(op, args, kwargs, 5, "include_self").value_or(true);
  const std::string text(rs);
  Reduce kind;
  if (text == "sum") kind = kSum;
  else if (text == "prod") kind = kProd;
  else if (text == "mean") kind = kMean;
  else if (text == "amax" || text == "max") kind = kAmax;
  else if (text == "amin" || text == "min") kind = kAmin;
  else raise(PyExc_RuntimeError, "reduce argument must be either sum, prod, mean, amax or amin, got " + text);
  Tag tag = tag_of(self);
  const std::optional<std::size_t> checked = scatter_checks(op, self, dim_given, index, &src);
  const ondrel::Shape shape(self.tensor().dims());
  // Upstream's mean divides by the counts through a masked fill, which runs
  // even when the index is empty; a non-empty index meets first the kernel
  // that sets self's chosen elements aside, then the reduction's own.
  if (kind == kMean && !checked) ew::refuse_wide_unsigned("masked_fill", tag);
  if (!checked) return finish(ew::ok(op, ew::ok(op, self.tensor().compact_copy()).reshape(shape)), tag);
  ew::refuse_wide_unsigned(!include_self ? "scatter_reduce_exclude_input_init"
                           : kind == kMean ? "scatter_gather_tensor_cpu_reduce_mean"
                           : kind == kAmax ? "scatter_gather_tensor_cpu_reduce_amax"
                           : kind == kAmin ? "scatter_gather_tensor_cpu_reduce_amin"
                                           : "scatter_gather_tensor_cpu",
                           tag);
  const std::size_t d = *checked;
  const Tensor x = as_rank1(op, self.tensor());
  const Tensor idx = as_rank1(op, index.tensor());
  const Tensor s = as_rank1(op, src.tensor());
  // Upstream's mean kernel has no bool form: refused before any position
  // when self is included, after them when self's chosen elements are first
  // set to the reduction's identity.
  const bool bool_mean = kind == kMean && tag == tag::kBool;
  if (bool_mean && include_self)
    raise(PyExc_NotImplementedError, "\"scatter_gather_tensor_cpu_reduce_mean\" not implemented for 'Bool'");
  // The index values are checked in row-major order: upstream's message
  // names the first one outside the dimension.
  check_index_values(op, idx, d, x.dims()[d]);
  if (bool_mean)
    raise(PyExc_NotImplementedError, "\"scatter_gather_tensor_cpu_reduce_mean\" not implemented for 'Bool'");
  ondrel::cpu::ScatterReduceArgs reduce_args;
  reduce_args.dim = d;
  reduce_args.include_self = include_self;
  reduce_args.logical = tag == tag::kBool;
  switch (kind) {
    case kSum: reduce_args.kind = ondrel::cpu::ScatterReduceKind::Sum; break;
    case kProd: reduce_args.kind = ondrel::cpu::ScatterReduceKind::Prod; break;
    case kMean: reduce_args.kind = ondrel::cpu::ScatterReduceKind::Mean; break;
    case kAmax: reduce_args.kind = ondrel::cpu::ScatterReduceKind::Amax; break;
    case kAmin: reduce_args.kind = ondrel::cpu::ScatterReduceKind::Amin; break;
  }
  return finish(ew::ok(op, ew::ok(op, ondrel::cpu::scatter_reduce(x, idx, s, reduce_args)).reshape(shape)), tag);
}

}  // namespace

std::span<const OpRow> gather_scatter_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.gather.default", .fn = gather_default,
        .meta = MetaStride::Kernel, .float8 = "scatter_gather_tensor_cpu", .vulkan = vulkan::entry::gather_dim, .meta_kernel = meta::kernel::gather},
      {.key = "aten.scatter.src", .fn = scatter_src, .float8 = "scatter_gather_tensor_cpu"},
      {.key = "aten.scatter.value", .fn = scatter_value, .readback = HostReadback::Refused, .grad_fn = "ScatterBackward1"},
      {.key = "aten.scatter_.src", .fn = scatter_inplace, .sel = kSrc},
      {.key = "aten.scatter_.value", .fn = scatter_inplace,
        .sel = kValue, .readback = HostReadback::Refused, .readback_dtypes = "int64, int32", .grad_fn = "ScatterBackward1"},
      {.key = "aten.scatter_reduce.two", .fn = scatter_reduce_two, .readback = HostReadback::Refused},
  };
  return kRows;
}

}  // namespace torch_c::aten
