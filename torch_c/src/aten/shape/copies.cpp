// Copies and conversions: clone, contiguous, copy_, _to_copy and the scalar
// read behind item().
#include <algorithm>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/shape/transpose_copy.hpp"
#include "aten/shape/view_support.hpp"
#include "python/err.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "aten/spectral/complex_support.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

bool floating_engine_type(DType t) {
  return t == DType::BF16 || t == DType::F16 || t == DType::F32 || t == DType::F64 || t == DType::F8E4M3;
}

// A byte tensor of 0 and 1: nonzero (NaN included) is 1, zero and -0.0 are 0.
// A Metal tensor is tested in its own float type (Metal has no F64).
Tensor to_bool(std::string_view op, const Tensor& t, bool widen) {
  Tensor x = widen && !t.device().is_metal() ? ew::ok(op, reduced::to_dtype(t, DType::F64)) : t;
  return ew::ok(op, x.cmp(0.0, ondrel::ComparisonOp::NotEqual));
}

// Whether the tensor's storage holds any strides (a CPU or Metal one; a
// vulkan tensor is a row-major buffer), so that a result can take the
// CPU's layout there.
bool holds_strides(const Tensor& t) { return t.device().is_cpu() || t.device().is_metal(); }

strides::Dims layout_dims_of(std::span<const std::size_t> d) { return strides::Dims(d.begin(), d.end()); }

// The strides upstream gives a copy that preserves the memory format: a
// dense, non-overlapping view keeps its strides (also those of dimensions of
// size 0 or 1, which address no other element); any other view gets dense
// strides in its own stride order, broadcast dimensions innermost.
strides::Dims preserved_strides(const Tensor& t) {
  const auto& st = t.layout().stride();
  return strides::preserve_format_stride(layout_dims_of(t.dims()), strides::Dims(st.begin(), st.end()));
}

// The dimensions of `t`, outermost first, in the order of those strides.
std::vector<std::size_t> dense_order(const Tensor& t) {
  std::vector<std::size_t> order(t.rank());
  std::iota(order.begin(), order.end(), 0);
  if (t.is_contiguous()) return order;
  const strides::Dims wanted = preserved_strides(t);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] > wanted[b]; });
  return order;
}

bool identity(const std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] != i) return false;
  return true;
}

// `make` (which returns a row-major tensor of its argument's sizes) applied
// in the dense order of `t`, the result viewed back in t's dimension order
// with exactly the preserved strides.
template <class F>
Tensor in_dense_order(std::string_view op, const Tensor& t, F&& make) {
  std::vector<std::size_t> order = dense_order(t);
  Tensor packed = identity(order) ? make(t) : make(ew::ok(op, t.permute(order)));
  if (!identity(order)) {
    std::vector<std::size_t> back(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) back[order[i]] = i;
    packed = ew::ok(op, packed.permute(back));
  }
  if (!holds_strides(packed) || t.rank() == 0) return packed;
  const strides::Dims wanted = preserved_strides(t);
  const auto& got = packed.layout().stride();
  if (std::equal(got.begin(), got.end(), wanted.begin(), wanted.end())) return packed;
  return ew::ok(op, packed.as_strided(t.dims(), std::vector<std::size_t>(wanted.begin(), wanted.end()),
                                      packed.layout().start_offset()));
}

// A row-major copy over new storage.
Tensor row_major_copy(std::string_view op, const Tensor& x) {
  const ondrel::Layout& l = x.layout();
  if (x.is_contiguous() && l.start_offset() == 0 && x.storage_len() == x.elem_count())
    return ew::ok(op, tensor::fresh_copy(x));
  return compact_copy_of(op, x);
}

// A row-major copy over new storage with the row-major strides of its sizes
// (also where a contiguous view carries other strides on dimensions of size 1).
Tensor canonical_copy(std::string_view op, const Tensor& x) {
  if (x.layout().stride() == contiguous_strides(x.dims())) return row_major_copy(op, x);
  return compact_copy_of(op, x);
}

// A copy over new storage in upstream's layout for a preserved memory format.
Tensor dense_copy(std::string_view op, const Tensor& t) {
  return in_dense_order(op, t, [&](const Tensor& x) { return row_major_copy(op, x); });
}

// A copy over new storage with the channels-last strides of its sizes: the
// channel dimension innermost, then the spatial ones, then the batch.
Tensor channels_last_copy(std::string_view op, const Tensor& t, MemoryFormat f) {
  require_channels_last_rank(f, t.rank());
  std::vector<std::size_t> order = f == MemoryFormat::ChannelsLast ? std::vector<std::size_t>{0, 2, 3, 1}
                                                                    : std::vector<std::size_t>{0, 2, 3, 4, 1};
  Tensor packed = canonical_copy(op, ew::ok(op, t.permute(order)));
  std::vector<std::size_t> back(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) back[order[i]] = i;
  Tensor out = ew::ok(op, packed.permute(back));
  // Channels-last strides multiply a size 0 in as it is (unlike row-major
  // ones): an empty copy reads nothing and takes them as they are.
  if (out.elem_count() != 0 || !holds_strides(out)) return out;
  strides::Dims cl = *strides::channels_last(layout_dims_of(t.dims()));
  return ew::ok(op, out.as_strided(t.dims(), std::vector<std::size_t>(cl.begin(), cl.end()), out.layout().start_offset()));
}

bool in_format(const Tensor& t, MemoryFormat f) {
  switch (f) {
    case MemoryFormat::Preserve: return true;
    // Row-major strides exactly: an empty tensor (or a dimension of size 1)
    // is contiguous whatever its strides, but its copy is row-major.
    case MemoryFormat::Contiguous: return tensor::are_contiguous_strides(t.dims(), t.layout().stride());
    default: {
      std::vector<uint64_t> sizes(t.dims().begin(), t.dims().end());
      std::vector<uint64_t> stride(t.layout().stride().begin(), t.layout().stride().end());
      return strides::is_channels_last(sizes, stride, f == MemoryFormat::ChannelsLast ? 4 : 5);
    }
  }
}

// Whether a result over new storage already has the strides a copy in
// format `f` would get, exactly (also on dimensions of size 1).
bool laid_out_in(const Tensor& t, MemoryFormat f) {
  if (f == MemoryFormat::Preserve || f == MemoryFormat::Contiguous || !holds_strides(t)) return in_format(t, f);
  if (t.rank() != (f == MemoryFormat::ChannelsLast ? 4u : 5u)) return false;
  return *strides::channels_last(layout_dims_of(t.dims())) == layout_dims_of(t.layout().stride());
}

}  // namespace

void require_channels_last_rank(MemoryFormat f, std::size_t rank) {
  const std::size_t want = f == MemoryFormat::ChannelsLast ? 4 : 5;
  if (rank != want)
    raise(PyExc_RuntimeError, "required rank " + std::to_string(want) + " tensor to use " +
                                  (want == 4 ? "channels_last" : "channels_last_3d") + " format");
}

Tensor format_copy(std::string_view op, const Tensor& t, MemoryFormat f) {
  switch (f) {
    case MemoryFormat::Preserve: {
      // A view that is not dense is laid out densely in its own dimension
      // order (broadcast dimensions innermost), as upstream's empty_like.
      if (holds_strides(t) && t.rank() > 0) {
        const strides::Dims sizes = layout_dims_of(t.dims()), own = layout_dims_of(t.layout().stride());
        const strides::Dims wanted = strides::preserve_format_stride(sizes, own);
        if (wanted != own) return with_strides(op, t, wanted);
      }
      return dense_copy(op, t);
    }
    case MemoryFormat::Contiguous: return canonical_copy(op, t);
    default: return channels_last_copy(op, t, f);
  }
}


Tensor converted_copy(std::string_view op, const Tensor& t, DType storage, MemoryFormat f) {
  if (t.dtype() == storage) return format_copy(op, t, f);
  Tensor r = in_dense_order(op, t, [&](const Tensor& v) { return ew::ok(op, reduced::to_dtype(v, storage)); });
  return laid_out_in(r, f) ? r : format_copy(op, r, f);
}

std::vector<std::size_t> preserved_meta_strides(const Tensor& t) {
  const strides::Dims st = preserved_strides(t);
  return std::vector<std::size_t>(st.begin(), st.end());
}

bool suggests_channels_last(const Tensor& t) {
  return t.rank() == 4 &&
         strides::strides_like_channels_last(layout_dims_of(t.dims()), layout_dims_of(t.layout().stride()));
}

Tensor with_strides(std::string_view op, Tensor t, const strides::Dims& wanted) {
  if (!holds_strides(t) || wanted.size() != t.rank() || wanted == layout_dims_of(t.layout().stride())) return t;
  // Packed row-major in the strides' order, viewed back with exactly those strides.
  std::vector<std::size_t> order(t.rank());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] > wanted[b]; });
  Tensor packed = canonical_copy(op, identity(order) ? t : ew::ok(op, t.permute(order)));
  std::vector<std::size_t> st(wanted.begin(), wanted.end());
  return ew::ok(op, packed.as_strided(t.dims(), std::move(st), packed.layout().start_offset()));
}

Tensor own_elementwise(std::string_view op, Tensor result, const Tensor& input) {
  if (!result.same_storage(input)) return result;
  const strides::Dims operand[] = {layout_dims_of(input.layout().stride())};
  return with_strides(op, ew::ok(op, result.compact_copy()),
                      strides::elementwise_stride(layout_dims_of(input.dims()), operand));
}

Tensor in_input_layout(std::string_view op, Tensor result, const Tensor& input) {
  if (!holds_strides(result) || result.rank() == 0 || result.dims() != input.dims()) return result;
  const strides::Dims sizes = layout_dims_of(result.dims());
  const strides::Dims wanted = strides::preserve_format_stride(sizes, layout_dims_of(input.layout().stride()));
  if (wanted == layout_dims_of(result.layout().stride()) || !strides::is_non_overlapping_and_dense(sizes, wanted))
    return result;
  return with_strides(op, std::move(result), wanted);
}

Tensor keep_channels_last(std::string_view op, Tensor result, const Tensor& input, const Tensor* also) {
  if (!holds_strides(result) || result.rank() != 4) return result;
  if (!suggests_channels_last(input) && !(also && suggests_channels_last(*also))) return result;
  // Exactly upstream's channels-last strides, also on dimensions of size 1.
  return with_strides(op, std::move(result), *strides::channels_last(layout_dims_of(result.dims())));
}

namespace {

// A 3-D (N, C, L) layout seen as the 4-D (N, C, 1, L) one it unsqueezes to:
// the inserted stride is the next dimension's extent.
bool suggests_channels_last_1d(const Tensor& t) {
  if (t.rank() != 3) return false;
  const strides::Dims sizes = layout_dims_of(t.dims()), st = layout_dims_of(t.layout().stride());
  const strides::Dims sizes4{sizes[0], sizes[1], 1, sizes[2]}, st4{st[0], st[1], sizes[2] * st[2], st[2]};
  return strides::strides_like_channels_last(sizes4, st4);
}

}  // namespace

Tensor keep_channels_last_1d(std::string_view op, Tensor result, const Tensor& input, const Tensor& weight) {
  if (!holds_strides(result) || result.rank() != 3) return result;
  // The input counts only as it is: one that is not row-major is read
  // through a row-major copy, which suggests nothing.
  const bool input_counts = strides::is_contiguous(layout_dims_of(input.dims()), layout_dims_of(input.layout().stride()));
  if (!(input_counts && suggests_channels_last_1d(input)) && !suggests_channels_last_1d(weight)) return result;
  const strides::Dims sizes = layout_dims_of(result.dims());
  const strides::Dims st4 = *strides::channels_last(strides::Dims{sizes[0], sizes[1], 1, sizes[2]});
  return with_strides(op, std::move(result), strides::Dims{st4[0], st4[1], st4[3]});
}

Tensor keep_memory_format(std::string_view op, Tensor result, const Tensor& input) {
  if (result.rank() == 4) return keep_channels_last(op, std::move(result), input);
  if (!holds_strides(result) || result.rank() != 5 || input.rank() != 5 ||
      !strides::strides_like_channels_last(layout_dims_of(input.dims()), layout_dims_of(input.layout().stride())))
    return result;
  return with_strides(op, std::move(result), *strides::channels_last(layout_dims_of(result.dims())));
}

namespace {

PyRef clone_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  MemoryFormat f = memory_format_arg(op, args, kwargs, 1);
  return finish(format_copy(op, self.tensor(), f), tag_of(self));
}

// A tensor already laid out in the asked format is returned itself (the
// same object, so that it stays the same node of any graph); any other is
// copied into that format.
PyRef contiguous_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  MemoryFormat f = memory_format_arg(op, args, kwargs, 1);
  const Tensor& x = self.tensor();
  if (f == MemoryFormat::ChannelsLast || f == MemoryFormat::ChannelsLast3d) {
    require_channels_last_rank(f, x.rank());
    if (in_format(x, f)) return tensor_receiver(op, args, kwargs);
    return finish(channels_last_copy(op, x, f), tag_of(self));
  }
  if (self.is_contiguous_inner()) return tensor_receiver(op, args, kwargs);
  // A tensor already row-major is its own answer whatever the format; the
  // copy of any other has no layout to preserve.
  if (preserve_format_named(args, kwargs, 1))
    raise(PyExc_RuntimeError, "preserve memory format is unsupported by the contiguous operator");
  return finish(contiguous_of(op, x), tag_of(self));
}

// Whether `src` addresses exactly the receiver's elements, read as the same
// dtype: a copy of a tensor onto itself, which leaves nothing to do.
bool same_elements(const PyTensorBase& receiver, const PyTensorBase& src) {
  if (receiver.kind() != tensor::ReprKind::Dense || src.kind() != tensor::ReprKind::Dense) return false;
  if (tag_of(receiver) != tag_of(src)) return false;
  const Tensor& r = receiver.tensor();
  const Tensor& s = src.tensor();
  return r.same_storage(s) && r.dtype() == s.dtype() && r.layout().start_offset() == s.layout().start_offset() &&
         std::ranges::equal(r.dims(), s.dims()) && std::ranges::equal(r.layout().stride(), s.layout().stride());
}

PyRef copy_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyTensorBase src = tensor_arg(op, args, kwargs, 1, "src");
  if (same_elements(*tensor::borrow(receiver.get()), src)) return receiver;
  Tag own;
  std::vector<std::size_t> dims;
  std::optional<ondrel::Device> into;
  {
    tensor::SharedBorrow r = tensor::borrow(receiver.get());
    own = tag_of(*r);
    auto d = r->dims();
    dims.assign(d.begin(), d.end());
    if (r->kind() == tensor::ReprKind::Dense) into = r->tensor().device();
  }
  // A source that does not broadcast to the receiver fails in upstream's words.
  Tensor s = ew::ok(op, src.tensor().broadcast_as(ondrel::Shape(dims)));
  s = contiguous_of(op, s);
  // A device source written into a host receiver is read back first and
  // converted on the host, which holds every dtype.
  if (into && into->is_cpu() && !s.device().is_cpu()) s = ew::ok(op, s.to_device(*into));
  if (own == tag::kBool) {
    s = to_bool(op, s, true);
  } else {
    s = ew::ok(op, reduced::to_dtype(s, storage_type(op, own)));
  }
  // A copy may cross devices: the converted source is moved to the
  // receiver's device and written there.
  if (into && !s.device().same_device(*into)) s = ew::ok(op, s.to_device(*into));
  write_back(op, receiver.get(), tagged(std::move(s), own));
  return receiver;
}

PyRef to_copy_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  auto [self, tag, target] = to_copy_args(op, args, kwargs);
  const MemoryFormat f = memory_format_arg(op, args, kwargs, 6);
  if (f == MemoryFormat::ChannelsLast || f == MemoryFormat::ChannelsLast3d)
    require_channels_last_rank(f, self.dims().size());
  if (target.is_meta()) {
    auto d = self.dims();
    tensor::Dims sizes(d.begin(), d.end());
    tensor::Dims strides = contiguous_strides(sizes);
    if (f == MemoryFormat::ChannelsLast || f == MemoryFormat::ChannelsLast3d) {
      using torch_c::strides::Dims;
      Dims cl = *torch_c::strides::channels_last(Dims(sizes.begin(), sizes.end()));
      strides.assign(cl.begin(), cl.end());
    } else if (f == MemoryFormat::Preserve && self.kind() == tensor::ReprKind::Dense) {
      std::vector<std::size_t> st = preserved_meta_strides(self.tensor());
      strides.assign(st.begin(), st.end());
    }
    return tensor::create(PyTensorBase::meta_fresh(std::move(sizes), std::move(strides),
                                                   dtype::TorchDType(static_cast<dtype::TorchDType::Code>(tag))));
  }
  ondrel::Device device = tensor::engine_device(target);
  // A copy to another device is dense: a source whose strides overlap or
  // leave gaps (an expanded or sliced view) is packed first, in its own
  // stride order, as upstream's preserve-format rule does.
  Tensor x = self.tensor();
  if (f == MemoryFormat::Preserve && !x.device().same_device(device)) {
    const auto& st = x.layout().stride();
    strides::Dims sizes(x.dims().begin(), x.dims().end()), own(st.begin(), st.end());
    if (!strides::is_non_overlapping_and_dense(sizes, own)) x = dense_copy(op, x);
  }
  // A converted result (new storage) is copied once more only when it is not
  // yet in the format asked for.
  auto in_fmt = [&](Tensor r) { return laid_out_in(r, f) ? r : format_copy(op, r, f); };
  if (tag == tag::kBool) {
    Tensor moved = ew::ok(op, x.to_device(device));
    const bool widen = floating_engine_type(moved.dtype());
    return finish(in_fmt(in_dense_order(op, moved, [&](const Tensor& v) { return to_bool(op, v, widen); })), tag);
  }
  DType storage = storage_for(op, tag, device.kind());
  bool same = x.dtype() == storage && x.device().same_device(device);
  if (same) return finish(format_copy(op, x, f), tag);
  Tensor moved = ew::ok(op, x.to_device(device));
  if (moved.dtype() == storage) return finish(in_fmt(std::move(moved)), tag);
  return finish(converted_copy(op, moved, storage, f), tag);
}

PyRef local_scalar_dense(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef self_obj = tensor_object_arg(op, args, kwargs, 0, "self");
  tensor::SharedBorrow self = tensor::borrow(self_obj.get());
  const Tensor& x = self->tensor();
  if (x.elem_count() != 1)
    raise(PyExc_RuntimeError,
          "a Tensor with " + std::to_string(x.elem_count()) + " elements cannot be converted to Scalar");
  if (std::optional<PyRef> v = one_cpu_value(*self)) return std::move(*v);
  // A device tensor is read back first: its one value is widened on the host
  // (Metal has no float64 to widen into).
  Tensor host = x.device().is_cpu() ? x : ew::ok(op, x.to_device(ondrel::Device::cpu()));
  Tensor flat = ew::ok(op, host.flatten_all());
  Tag tag = tag_of(*self);
  auto read = [&](auto type_tag, DType engine) {
    using T = decltype(type_tag);
    Tensor v = ew::ok(op, reduced::to_dtype(flat, engine));
    ondrel::Result<std::vector<T>> r = v.to_vec1<T>();
    if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
    return r.value().at(0);
  };
  if (is_float_kind(tag)) return PyRef::checked(PyFloat_FromDouble(read(double{}, DType::F64)));
  if (tag == tag::kBool) return PyRef::borrow(read(uint8_t{}, DType::U8) ? Py_True : Py_False);
  return PyRef::checked(PyLong_FromLongLong(read(int64_t{}, DType::I64)));
}

}  // namespace

std::span<const OpRow> copy_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.clone.default", .fn = clone_default,
        .complex = complex_side::complex_clone, .meta = MetaStride::Preserve, .rule = autograd::identity_mf, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::clone_copy, .complex_op = true, .meta_kernel = meta::kernel::clone},
      {.key = "prims.clone.default", .fn = clone_default, .meta = MetaStride::Preserve, .meta_kernel = meta::kernel::prims_clone},
      {.key = "aten.contiguous.default", .fn = contiguous_default,
        .complex = complex_side::complex_contiguous, .meta = MetaStride::Kernel, .rule = autograd::identity_mf, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::same_view, .complex_op = true, .meta_kernel = meta::kernel::contiguous, .grad_fn = "CloneBackward0"},
      {.key = "aten.copy_.default", .fn = copy_inplace,
        .complex = complex_side::copy_replacement, .meta = MetaStride::Kernel, .rule = autograd::copy_rule, .reads = autograd::Reads::Nothing, .any_device_source = true, .complex_op = true, .meta_kernel = meta::kernel::copy_into, .grad_fn = "CopyBackwards"},
      {.key = "aten._to_copy.default", .fn = to_copy_default,
        .complex = complex_side::complex_to_copy, .complex_test = complex_side::to_copy_reaches_complex,
        .meta = MetaStride::Preserve, .rule = autograd::to_copy_rule, .reads = autograd::Reads::Nothing, .vulkan = vulkan::entry::copy_to, .vulkan_upload = true, .complex_op = true, .meta_kernel = meta::kernel::to_copy},
      {.key = "aten._local_scalar_dense.default", .fn = local_scalar_dense,
        .meta = MetaStride::Kernel, .readback = HostReadback::Allowed, .capture = CaptureRefusal::HostValue, .vulkan = vulkan::entry::local_scalar_dense, .meta_kernel = meta::kernel::local_scalar_dense},
  };
  return kRows;
}

}  // namespace torch_c::aten
