// Complex tensors as pairs of real planes: construction (from two real
// tensors, from polar form, by conversion), the real and imaginary parts,
// view_as_real / view_as_complex, multiplication, abs, and the reshaping,
// slicing and pass-through operators that act on both planes alike.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrel/cpu_backend/binary/complex_magnitude.hpp"

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/spectral/complex_support.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/elementwise/result_layout.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/dispatch/scans.hpp"
#include "aten/shape/memory_format.hpp"
#include "aten/shape/view_support.hpp"
#include "autograd/rules/rules.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor_util.hpp"
#include "tensor/tensor_write.hpp"
#include "tensor/write_barrier.hpp"

namespace torch_c::aten {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;
using tensor::PyTensorBase;

namespace {

// Upstream's combination of the dtype of the operands with dimensions
// (`higher`) and of the zero-dimensional ones (`lower`) when one is complex.
Tag combine_with_complex(Tag higher, Tag lower) {
  if (is_complex(higher)) return higher;
  return is_float_kind(higher) ? complex_of(higher) : lower;
}

}  // namespace

Tag complex_result_dtype(const PyTensorBase& a, const PyTensorBase& b) {
  const bool za = a.dims().empty(), zb = b.dims().empty();
  const Tag ta = tag_of(a), tb = tag_of(b);
  if (za == zb) return promote_with_complex(ta, tb);
  const Tag dim = za ? tb : ta, zero = za ? ta : tb;
  return is_complex(zero) ? combine_with_complex(dim, zero) : dim;
}

PyRef finish_complex(Tensor re, Tensor im) {
  return tensor::create(PyTensorBase::complex(std::move(re), std::move(im)));
}

namespace {

using ew::ok;

// The strides upstream gives an element-wise result of `shape` over the
// operands (finish_elementwise_complex): tensors by their strides, a number
// as a zero-dimensional operand.
strides::Dims elementwise_result_strides(const strides::Dims& shape, std::initializer_list<PyObject*> operands) {
  std::vector<StridedOperand> ops;
  ops.reserve(operands.size());
  bool numbers = false;
  for (PyObject* o : operands) {
    if (!tensor::is_tensor(o)) {
      numbers = true;
      continue;
    }
    auto t = tensor::borrow(o);
    const auto d = t->dims();
    ops.push_back({strides::Dims(d.begin(), d.end()), t->layout_stride(), tag_of(*t)});
  }
  return elementwise_result_stride(shape, ops, numbers);
}

}  // namespace

PyRef finish_elementwise_complex(std::string_view op, Tensor re, Tensor im, std::initializer_list<PyObject*> operands) {
  const std::vector<std::size_t>& dims = re.dims();
  const strides::Dims shape(dims.begin(), dims.end());
  const strides::Dims wanted = elementwise_result_strides(shape, operands);
  if (re.elem_count() == 0 || !re.device().is_cpu())
    return finish_complex(ok(op, re.contiguous()), ok(op, im.contiguous()));
  // The planes written interleaved into one storage, dense in the wanted
  // order: the pair is upstream's complex layout from the start (its parts
  // are strided views of it, as upstream's are).
  // Every element of it is written below, so it starts uninitialised.
  ondrel::Shape both({2 * re.elem_count()});
  ondrel::Storage storage = ok(op, re.device().alloc_uninit(both, re.dtype()));
  Tensor flat = Tensor::from_storage(std::move(storage), std::move(both), ondrel::BackpropOp::none(), false);
  std::vector<std::size_t> doubled(wanted.begin(), wanted.end());
  for (std::size_t& v : doubled) v *= 2;
  auto laid = [&](const Tensor& t, std::size_t offset) {
    Tensor out = ok(op, flat.as_strided(dims, doubled, offset));
    tensor::write_into(PyTensorBase::new_(out), op, PyTensorBase::new_(t), true);
    return out;
  };
  Tensor r = laid(re, 0);
  Tensor i = laid(im, 1);
  return finish_complex(std::move(r), std::move(i));
}

namespace {

Tensor contig(std::string_view op, Result<Tensor> r) { return ok(op, ok(op, std::move(r)).contiguous()); }

// Column `k` of the last dimension of `t`, that dimension dropped: a view.
Tensor column(std::string_view op, const Tensor& t, std::size_t k) {
  const std::size_t last = t.rank() - 1;
  return ok(op, ok(op, t.narrow(last, k, 1)).squeeze(last));
}

// The real view of a pair whose planes lie in one storage with one layout,
// the imaginary plane after the real one: the planes' sizes plus a last
// dimension of 2 whose stride is the distance between them. None otherwise.
std::optional<Tensor> planes_view(std::string_view op, const tensor::ComplexRepr& c) {
  const ondrel::Layout& r = c.re.layout();
  const ondrel::Layout& i = c.im.layout();
  if (!c.re.same_storage(c.im) || r.dims() != i.dims() || r.stride() != i.stride() ||
      i.start_offset() <= r.start_offset())
    return std::nullopt;
  std::vector<std::size_t> dims = r.dims(), stride = r.stride();
  dims.push_back(2);
  stride.push_back(i.start_offset() - r.start_offset());
  return ok(op, c.re.as_strided(std::move(dims), std::move(stride), r.start_offset()));
}

constexpr const char* kSharedPlanes =
    "view_as_real of a complex tensor whose real and imaginary planes are also held elsewhere (by its .real or .imag, "
    "a detach(), alias() or other view of it) is a copy here, not a view: torch._C keeps a complex tensor as two "
    "real planes and can give them one storage only while nothing else holds them. So that the copy and the "
    "complex tensor cannot drift apart, in-place writes into either are refused while the view_as_real result "
    "lives. Drop the other holders before calling view_as_real, or write into a .clone().";

// Refuses writes into the planes of `c` and into `copy` (a copy of them)
// while the copy or any view of it lives.
void bar_planes_and_copy(const tensor::ComplexRepr& c, const Tensor& copy, const char* reason) {
  auto id = [](const Tensor& t) -> write_barrier::StorageId { return &*t.storage(); };
  auto owner = [](const Tensor& t) { return std::static_pointer_cast<const void>(std::make_shared<Tensor>(t)); };
  // The watch's handle keeps the copy's storage in place; once it is the
  // only holder left, no tensor can see the copy and the barrier goes.
  write_barrier::park(
      write_barrier::StridedBarrier::over_storages({id(c.re), id(c.im), id(copy)}, {owner(c.re), owner(c.im)},
                                                   reason),
      [watch = copy] { return !watch.sole_owner(); });
}

// A copy of the planes stacked along a new last dimension, with writes into
// it and into the planes refused while it or any view of it lives.
PyRef barred_copy(std::string_view op, const tensor::ComplexRepr& c, Tag partner) {
  Tensor parts[2] = {c.re, c.im};
  Tensor both = ok(op, Tensor::stack(parts, c.re.rank()));
  bar_planes_and_copy(c, both, kSharedPlanes);
  return finish(std::move(both), partner);
}

// Upstream's view: a real tensor over the complex tensor's own elements.
// Planes already interleaved (every complex tensor made from fresh planes is)
// are viewed in place; planes other tensors hold apart get a write-barred
// copy. Only a shared borrow: other threads may read the tensor meanwhile.
PyRef view_as_real(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef obj = tensor_object_arg(op, args, kwargs, 0, "self");
  tensor::SharedBorrow self = tensor::borrow(obj.get());
  if (self->kind() != tensor::ReprKind::Complex)
    raise(PyExc_RuntimeError, "view_as_real is only supported for complex tensors");
  const Tag partner = complex_partner(tag_of(*self));
  const auto& c = std::get<tensor::ComplexRepr>(self->repr());
  if (std::optional<Tensor> v = planes_view(op, c)) return finish(std::move(*v), partner);
  return barred_copy(op, c, partner);
}

// Upstream's view: the planes are the two columns of the last dimension of
// `self`, sharing its storage.
PyRef view_as_complex(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  Tag t = tag_of(self);
  if (t != tag::kFloat32 && t != tag::kFloat64 && t != tag::kFloat16)
    raise(PyExc_RuntimeError,
          std::string("view_as_complex is only supported for half, float and double tensors, but got a tensor of "
                      "scalar type: ") +
              scalar_type_name(t));
  const Tensor& x = self.tensor();
  if (x.rank() == 0) raise(PyExc_RuntimeError, "Input tensor must have one or more dimensions");
  if (x.dims().back() != 2) raise(PyExc_RuntimeError, "Tensor must have a last dimension of size 2");
  const ondrel::Layout& l = x.layout();
  std::size_t last = x.rank() - 1;
  if (l.stride()[last] != 1) raise(PyExc_RuntimeError, "Tensor must have a last dimension with stride 1");
  for (std::size_t k = 0; k < last; ++k)
    if (x.dims()[k] != 1 && l.stride()[k] % 2 != 0)
      raise(PyExc_RuntimeError, "Tensor must have a stride divisible by 2 for all but last dimension");
  if (l.start_offset() % 2 != 0) raise(PyExc_RuntimeError, "Tensor must have a storage_offset divisible by 2");
  Tensor re = column(op, x, 0);
  Tensor im = column(op, x, 1);
  return finish_complex(std::move(re), std::move(im));
}

}  // namespace

tensor::ComplexRepr interleaved_planes(std::string_view op, PyObject* obj, const char* reason) {
  tensor::SharedBorrow self = tensor::borrow(obj);
  const auto& c = std::get<tensor::ComplexRepr>(self->repr());
  if (tensor::interleaved(c)) return c;
  tensor::ComplexRepr both = tensor::interleave(op, c);
  bar_planes_and_copy(c, both.re, reason);
  return both;
}

// The complex-pair sides of the keys whose rows route on complex operands
// (op_table.hpp), and the complex operators with no real side.
namespace complex_side {

using ew::ok;
using ew::tag_of;

namespace {

// The magnitudes on a device without the CPU's hypot, in the same scaled
// form: m·sqrt(1 + (n/m)²) with m and n the larger and smaller part, so no
// square overflows or underflows; 0 where both parts are 0, NaN where one is
// NaN, and infinity where one is infinite (a NaN other part included). Half
// planes are computed in float32 and rounded once.
Tensor scaled_magnitude(std::string_view op, const Tensor& re0, const Tensor& im0) {
  const DType own = re0.dtype();
  const DType work = own == DType::F16 ? DType::F32 : own;
  auto widen = [&](const Tensor& t) { return own == work ? t : ok(op, t.to_dtype(work)); };
  const Tensor a = ok(op, widen(re0).abs()), b = ok(op, widen(im0).abs());
  auto full = [&](double v) {
    const DType chain[] = {work};
    return ok(op, ok(op, host_const(v, chain, a.device())).broadcast_as(ondrel::Shape(a.dims())));
  };
  auto is = [&](const Tensor& t, double v) { return ok(op, t.cmp(v, ondrel::ComparisonOp::Equal)); };
  const Tensor m = ok(op, a.broadcast_maximum(b)), n = ok(op, a.broadcast_minimum(b));
  const Tensor q = ok(op, n.broadcast_div(m));
  Tensor s = ok(op, m.broadcast_mul(ok(op, ok(op, ok(op, q.sqr()).affine(1.0, 1.0)).sqrt())));
  s = ok(op, is(m, 0.0).where_cond(full(0.0), s));
  s = ok(op, ok(op, a.cmp(a, ondrel::ComparisonOp::NotEqual)).where_cond(full(std::nan("")), s));
  s = ok(op, ok(op, b.cmp(b, ondrel::ComparisonOp::NotEqual)).where_cond(full(std::nan("")), s));
  s = ok(op, is(a, INFINITY).where_cond(full(INFINITY), s));
  s = ok(op, is(b, INFINITY).where_cond(full(INFINITY), s));
  return own == work ? s : ok(op, s.to_dtype(own));
}

}  // namespace

// The magnitudes, hypot of the parts on the CPU (no overflow or underflow of
// the squares; the same scaled form elsewhere), laid out as upstream lays out
// an elementwise result of the complex operand: its strides' dimension order,
// compact (a permuted or transposed operand gives a permuted result).
PyRef complex_abs(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto [re, im] = self.complex_parts(op);
  Tensor s = re.device().is_cpu() ? ok(op, ondrel::cpu::complex_magnitude(re, im)) : scaled_magnitude(op, re, im);
  const tensor::Dims own_stride = self.layout_stride();
  const strides::Dims own(own_stride.begin(), own_stride.end()), dims(s.dims().begin(), s.dims().end());
  // Upstream's magnitude keeps a dense operand's strides, those of its
  // dimensions of size 1 included.
  const strides::Dims rule = strides::preserve_format_stride(dims, own);
  const std::vector<std::size_t> want(rule.begin(), rule.end());
  if (s.device().is_cpu() && s.elem_count() > 0 && want != s.layout().stride()) {
    Tensor flat = ok(op, Tensor::zeros_impl(ondrel::Shape({s.elem_count()}), s.dtype(), s.device(), false));
    Tensor laid = ok(op, flat.as_strided(s.dims(), want, 0));
    tensor::write_into(PyTensorBase::new_(laid), op, PyTensorBase::new_(s), false);
    s = std::move(laid);
  }
  return finish(std::move(s), complex_partner(tag_of(self)));
}

[[noreturn]] void scalar_type_mismatch(Tag a, Tag b) {
  raise(PyExc_RuntimeError, std::string("Expected object of scalar type ") + scalar_type_name(a) +
                                " but got scalar type " + scalar_type_name(b) + " for second argument");
}

[[noreturn]] void parts_not_floating(Tag a, Tag b) {
  raise(PyExc_RuntimeError, std::string("Expected both inputs to be Half, Float or Double tensors but got ") +
                                scalar_type_name(a) + " and " + scalar_type_name(b));
}

PyRef polar(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase mag = tensor_arg(op, args, kwargs, 0, "abs");
  PyTensorBase angle = tensor_arg(op, args, kwargs, 1, "angle");
  if (mag.dtype() != angle.dtype()) scalar_type_mismatch(tag_of(mag), tag_of(angle));
  Tag t = tag_of(mag);
  if (t == tag::kFloat16) raise(PyExc_NotImplementedError, "\"polar_cpu\" not implemented for 'Half'");
  if (t != tag::kFloat32 && t != tag::kFloat64) parts_not_floating(t, t);
  const Tensor& m = mag.tensor();
  const Tensor& a = angle.tensor();
  Tensor re = ok(op, m.broadcast_mul(ok(op, a.cos())));
  Tensor im = ok(op, m.broadcast_mul(ok(op, a.sin())));
  PyRef abs = required(op, args, kwargs, 0, "abs"), turn = required(op, args, kwargs, 1, "angle");
  return finish_elementwise_complex(op, std::move(re), std::move(im), {abs.get(), turn.get()});
}

PyRef part(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t which) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  if (self.kind() != tensor::ReprKind::Complex) {
    if (which == 1) raise(PyExc_RuntimeError, "imag is not implemented for tensors with non-complex dtypes.");
    return finish(self.tensor(), tag_of(self));
  }
  auto [re, im] = self.complex_parts(op);
  return finish(which == 0 ? re : im, complex_partner(tag_of(self)));
}

PyRef unsqueeze(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::optional<int64_t> dim_given = int_arg(op, args, kwargs, 1, "dim");
  if (!dim_given) err::raise(missing(op, "dim"));
  int64_t dim = *dim_given;
  auto [re, im] = self.complex_parts(op);
  std::size_t d = normalise_dim(op, dim, re.rank() + 1);
  // Views of the planes; the new dimension's stride is upstream's: the
  // extent of the dimensions after it, one element at the end.
  const bool pair = tensor::interleaved(std::get<tensor::ComplexRepr>(self.repr()));
  auto plane = [&](const Tensor& p) {
    std::vector<std::size_t> dims = p.dims(), stride = p.layout().stride();
    std::size_t inner = d < p.rank() ? stride[d] * dims[d] : (pair ? 2 : 1);
    dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(d), 1);
    stride.insert(stride.begin() + static_cast<std::ptrdiff_t>(d), inner);
    return ok(op, p.as_strided(std::move(dims), std::move(stride), p.layout().start_offset()));
  };
  Tensor r = plane(re);
  Tensor i = plane(im);
  return finish_complex(std::move(r), std::move(i));
}

PyRef passthrough(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto [re, im] = self.complex_parts("complex pass-through");
  return finish_complex(re, im);
}

// A copy of the pair over new storage in the memory format `f` (preserve or
// contiguous, as for a real tensor); an interleaved pair is copied as one real
// tensor, so the copy interleaves too.
PyRef copy_pair(std::string_view op, const tensor::ComplexRepr& c, MemoryFormat f) {
  if (tensor::interleaved(c)) {
    Tensor both = format_copy(op, *planes_view(op, c), f);
    return finish_complex(column(op, both, 0), column(op, both, 1));
  }
  Tensor r = format_copy(op, c.re, f);
  Tensor i = format_copy(op, c.im, f);
  return finish_complex(std::move(r), std::move(i));
}

PyRef complex_clone(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  reject_memory_format(op, args, kwargs, 1);
  return copy_pair(op, std::get<tensor::ComplexRepr>(self.repr()), memory_format_arg(op, args, kwargs, 1));
}

// The pair itself when it is contiguous, else a contiguous copy.
PyRef complex_contiguous(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t k) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  reject_memory_format(op, args, kwargs, 1);
  if (self.is_contiguous_inner()) return passthrough(op, args, kwargs, k);
  return copy_pair(op, std::get<tensor::ComplexRepr>(self.repr()), MemoryFormat::Contiguous);
}

PyRef copy_replacement(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef receiver = tensor_receiver(op, args, kwargs);
  PyTensorBase src = tensor_arg(op, args, kwargs, 1, "src");
  Tag own;
  std::vector<std::size_t> dims;
  {
    tensor::SharedBorrow r = tensor::borrow(receiver.get());
    own = tag_of(*r);
    auto d = r->dims();
    dims.assign(d.begin(), d.end());
  }
  DType plane = ew::storage_of(op, complex_partner(own));
  auto fit = [&](const Tensor& t) {
    Tensor s = contig(op, t.broadcast_as(ondrel::Shape(dims)));
    return ok(op, ok(op, s.to_dtype(plane)).copy());
  };
  auto pair = [&]() -> std::pair<Tensor, Tensor> {
    if (src.kind() == tensor::ReprKind::Complex) {
      auto [sr, si] = src.complex_parts(op);
      Tensor re = fit(sr);
      return {re, fit(si)};
    }
    Tensor re = fit(src.tensor());
    Tensor im = ok(op, re.zeros_like());
    return {std::move(re), std::move(im)};
  }();
  // Written through the receiver's own planes, so that every tensor sharing
  // them (its detach, alias, real and imag) sees the copy.
  auto [re, im] = [&] {
    tensor::SharedBorrow r = tensor::borrow(receiver.get());
    auto parts = r->complex_parts(op);
    return std::pair<Tensor, Tensor>(parts.first, parts.second);
  }();
  tensor::write_into(PyTensorBase::new_(re), op, PyTensorBase::new_(std::move(pair.first)), false);
  tensor::write_into(PyTensorBase::new_(im), op, PyTensorBase::new_(std::move(pair.second)), false);
  return receiver;
}

namespace {

// Views of the planes where their strides allow one, as upstream's view is;
// `may_copy` (_unsafe_view) copies where they do not.
PyRef complex_view_planes(std::string_view op, PyObject* args, PyObject* kwargs, bool may_copy) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  std::vector<int64_t> size = int_list_arg(op, args, kwargs, 1, "size");
  auto [re, im] = self.complex_parts(op);
  std::vector<std::size_t> target = resolve_shape(op, size, re.elem_count());
  Tensor r = reshaped(op, re, target, size, may_copy);
  Tensor i = reshaped(op, im, target, size, may_copy);
  // A view of an interleaved pair takes the strides upstream's view gives
  // its complex elements (doubled for the planes): the planes' own view can
  // give a dimension of size 1 a stride that halves to another.
  const auto* pair = std::get_if<tensor::ComplexRepr>(&self.repr());
  if (pair && tensor::interleaved(*pair) && r.same_storage(re) && i.same_storage(im)) {
    const auto d = self.dims();
    if (auto s = strides::view_stride(strides::Dims(d.begin(), d.end()), self.layout_stride(),
                                      strides::Dims(target.begin(), target.end()))) {
      std::vector<std::size_t> doubled(s->begin(), s->end());
      for (std::size_t& v : doubled) v *= 2;
      r = ok(op, r.as_strided(target, doubled, r.layout().start_offset()));
      i = ok(op, i.as_strided(target, doubled, i.layout().start_offset()));
    }
  }
  return finish_complex(std::move(r), std::move(i));
}

}  // namespace

PyRef complex_view(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return complex_view_planes(op, args, kwargs, false);
}
PyRef complex_unsafe_view(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  return complex_view_planes(op, args, kwargs, true);
}

PyRef complex_slice(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase self = tensor_arg(op, args, kwargs, 0, "self");
  auto [re, im] = self.complex_parts(op);
  if (re.rank() == 0) raise(PyExc_IndexError, "slice() cannot be applied to a 0-dim tensor.");
  std::size_t d = normalise_dim(op, int_arg(op, args, kwargs, 1, "dim").value_or(0), re.rank());
  const int64_t size = static_cast<int64_t>(re.dims()[d]);
  int64_t step = int_arg(op, args, kwargs, 4, "step").value_or(1);
  if (step < 1) raise(PyExc_ValueError, "step must be greater than zero, got " + std::to_string(step));
  int64_t start = int_arg(op, args, kwargs, 2, "start").value_or(0);
  if (start < 0) start += size;
  start = std::clamp<int64_t>(start, 0, size);
  int64_t end = int_arg(op, args, kwargs, 3, "end").value_or(size);
  if (end >= size) end = size;
  else {
    if (end < 0) end += size;
    end = std::clamp<int64_t>(end, 0, size);
  }
  const std::size_t length = end < start ? 0 : static_cast<std::size_t>(end - start);
  // Views of the planes, as upstream's slice is: a step multiplies the stride.
  auto plane = [&](const Tensor& p) {
    Tensor n = ok(op, p.narrow(d, static_cast<std::size_t>(start), length));
    if (step == 1) return n;
    std::vector<std::size_t> dims = n.dims(), stride = n.layout().stride();
    dims[d] = (length + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step);
    stride[d] *= static_cast<std::size_t>(step);
    return ok(op, n.as_strided(std::move(dims), std::move(stride), n.layout().start_offset()));
  };
  Tensor r = plane(re);
  Tensor i = plane(im);
  return finish_complex(std::move(r), std::move(i));
}

PyRef complex_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase real = tensor_arg(op, args, kwargs, 0, "real");
  PyTensorBase imag = tensor_arg(op, args, kwargs, 1, "imag");
  if (real.dtype() != imag.dtype()) scalar_type_mismatch(tag_of(real), tag_of(imag));
  const Tensor& r = real.tensor();
  DType e = r.dtype();
  if (e != DType::F16 && e != DType::F32 && e != DType::F64) parts_not_floating(tag_of(real), tag_of(imag));
  const Tensor& i = imag.tensor();
  // Each part is broadcast against the other by adding a negative zero of the
  // other's shape: x + -0 is x for every x, a negative zero included (a
  // positive zero would turn -0 into +0).
  Tensor pr = ok(op, r.broadcast_add(ok(op, ok(op, i.zeros_like()).neg())));
  Tensor pi = ok(op, i.broadcast_add(ok(op, ok(op, r.zeros_like()).neg())));
  PyRef re = required(op, args, kwargs, 0, "real"), im = required(op, args, kwargs, 1, "imag");
  return finish_elementwise_complex(op, std::move(pr), std::move(pi), {re.get(), im.get()});
}

bool to_copy_reaches_complex(std::string_view, PyObject* args, PyObject* kwargs, const OperandScan& scan) {
  if (scan.self_complex) return true;
  PyRef d = optional(args, kwargs, 1, "dtype");
  if (!d || d.get() == Py_None) return false;
  try {
    std::optional<Tag> t = dtype_arg(keys::_to_copy, args, kwargs, 1, "dtype");
    return t && is_complex(*t);
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return false;
  }
}

PyRef complex_to_copy(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  auto [self, tag, target] = to_copy_args(op, args, kwargs);
  reject_memory_format(op, args, kwargs, 6);
  const MemoryFormat f = memory_format_arg(op, args, kwargs, 6);
  if (!is_complex(tag)) {
    (void)self.tensor();
    err::raise(err::not_implemented(std::string(op) + ": reached the complex kernel with a real tensor and a real dtype"));
  }
  if (target.is_meta()) {
    auto d = self.dims();
    std::vector<std::size_t> sizes(d.begin(), d.end());
    if (f != MemoryFormat::Preserve || self.kind() != tensor::ReprKind::Dense) return meta_result(sizes, tag);
    std::vector<std::size_t> st = preserved_meta_strides(self.tensor());
    return tensor::create(PyTensorBase::meta_fresh(tensor::Dims(sizes.begin(), sizes.end()), tensor::Dims(st.begin(), st.end()),
                                                   dtype::TorchDType(static_cast<dtype::TorchDType::Code>(tag))));
  }
  ondrel::Device device = tensor::engine_device(target);
  DType plane = ew::storage_of(op, complex_partner(tag));
  if (device.is_metal() && plane == DType::F64)
    raise(PyExc_TypeError, "Trying to convert ComplexDouble to the MPS backend but it does not have support for that dtype.");
  // Each plane converted in the memory format asked for: a preserved format
  // keeps a dense input's strides, as a real conversion does.
  auto convert = [&](const Tensor& t) { return converted_copy(op, ok(op, t.to_device(device)), plane, f); };
  if (self.kind() == tensor::ReprKind::Complex) {
    // An interleaved pair is converted as one real tensor, so that its layout
    // is read in complex elements (as copy_pair does).
    const auto& c = std::get<tensor::ComplexRepr>(self.repr());
    if (tensor::interleaved(c)) {
      Tensor both = convert(*planes_view(op, c));
      return finish_complex(column(op, both, 0), column(op, both, 1));
    }
    auto [re, im] = self.complex_parts(op);
    Tensor r = convert(re);
    Tensor i = convert(im);
    return finish_complex(std::move(r), std::move(i));
  }
  Tensor r = convert(self.tensor());
  Tensor i = in_input_layout(op, ok(op, r.zeros_like()), r);
  return finish_complex(std::move(r), std::move(i));
}

}  // namespace complex_side

std::span<const OpRow> complex_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.view_as_real.default", .fn = view_as_real, .view = true, .rule = autograd::view_as_real_rule, .reads = autograd::Reads::Nothing, .complex_op = true},
      {.key = "aten.view_as_complex.default", .fn = view_as_complex, .view = true, .rule = autograd::view_as_complex_rule, .reads = autograd::Reads::Nothing, .complex_op = true},
      {.key = "aten.complex.default", .fn = complex_side::complex_default, .rule = autograd::complex_rule, .reads = autograd::Reads::Operands, .complex_op = true},
      {.key = "aten.polar.default", .fn = complex_side::polar, .rule = autograd::polar_rule, .complex_op = true},
      {.key = "aten.real.default", .fn = complex_side::part, .sel = 0, .view = true, .rule = autograd::real_rule, .reads = autograd::Reads::Nothing, .complex_op = true},
      {.key = "aten.imag.default", .fn = complex_side::part, .sel = 1, .view = true, .rule = autograd::imag_rule, .reads = autograd::Reads::Nothing, .complex_op = true},
  };
  return kRows;
}

}  // namespace torch_c::aten
