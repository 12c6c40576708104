// view(dtype): the tensor's bytes read as elements of another dtype, as a
// view. The engine lays a storage of the new element type over the same
// memory (Tensor::view_bytes_as), so a write through either tensor shows in
// the other; a complex result is a pair of interleaved planes over it.
//
// The sizes, strides and offset follow upstream: the same layout for
// elements of one size; for another size the last dimension (stride 1) is
// split or joined, the other strides and the offset scaled by the ratio,
// each refusal worded as upstream's.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/shape/view_support.hpp"
#include "aten/spectral/complex_support.hpp"
#include "tensor/write_barrier.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;

// Upstream's scalar-type names of the dtypes in view.dtype messages, by tag.
const char* const kViewNames[] = {
    "Float", "Double", "Half", "BFloat16", "ComplexHalf", "ComplexFloat", "ComplexDouble", "Byte", "UInt16",
    "UInt32", "UInt64", "Char", "Short", "Int", "Long", "Bool", "QInt8", "QUInt8", "QInt32", "QUInt4x2", "QUInt2x4",
    "Float8_e4m3fn", "Float8_e4m3fnuz", "Float8_e5m2", "Float8_e5m2fnuz", "Float8_e8m0fnu", "Float4_e2m1fn_x2",
    "Bits1x8", "Bits2x4", "Bits4x2", "Bits8", "Bits16", "UInt1", "UInt2", "UInt3", "UInt4", "UInt5", "UInt6",
    "UInt7", "Int1", "Int2", "Int3", "Int4", "Int5", "Int6", "Int7",
};

// Sizes, strides and offset in elements of one dtype.
struct ElementLayout {
  std::vector<std::size_t> dims;
  std::vector<std::size_t> stride;
  std::size_t offset = 0;
};

std::size_t tag_size(Tag t) { return tensor::element_size(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(t))); }

// The layout, in elements of `to`, of the bytes a tensor of dtype `from`
// addresses with layout `l`; upstream's refusals, in upstream's order.
ElementLayout retyped_layout(Tag from, Tag to, ElementLayout l) {
  const std::size_t a = tag_size(from), b = tag_size(to);
  if (a == b) return l;
  const std::string names = std::string(" to view ") + kViewNames[from] + " as " + kViewNames[to] +
                            " (different element sizes)";
  if (l.dims.empty()) raise(PyExc_RuntimeError, "self.dim() cannot be 0" + names);
  const std::size_t last = l.dims.size() - 1;
  auto refuse = [&](const std::string& what, std::size_t got) {
    raise(PyExc_RuntimeError, what + names + ", but got " + std::to_string(got));
  };
  if (a > b) {
    const std::size_t r = a / b;
    if (l.stride[last] != 1) refuse("self.stride(-1) must be 1", l.stride[last]);
    for (std::size_t d = 0; d < last; ++d) l.stride[d] *= r;
    l.dims[last] *= r;
    l.offset *= r;
    return l;
  }
  const std::size_t r = b / a;
  const std::string by = " must be divisible by " + std::to_string(r);
  if (l.dims[last] % r != 0) refuse("self.size(-1)" + by, l.dims[last]);
  if (l.offset % r != 0) refuse("self.storage_offset()" + by, l.offset);
  if (l.stride[last] != 1) refuse("self.stride(-1) must be 1", l.stride[last]);
  for (std::size_t d = 0; d < last; ++d) {
    if (l.stride[d] % r != 0) refuse("self.stride(" + std::to_string(d) + ")" + by, l.stride[d]);
    l.stride[d] /= r;
  }
  l.dims[last] /= r;
  l.offset /= r;
  return l;
}

// A source whose storage refuses writes (a copy standing in for a view
// elsewhere) passes the refusal on to the new storage over its bytes, for
// as long as anything holds that storage. (The source's own barrier watches
// its memory, which this storage shares: this one watches only its own
// cell, or the two would keep each other alive.)
void bar_like(const Tensor& source, const Tensor& view) {
  std::optional<std::string> why = write_barrier::barred_reason(&*source.storage());
  if (!why || &*view.storage() == &*source.storage()) return;
  write_barrier::park(write_barrier::StridedBarrier::over_storages({&*view.storage()}, {}, *why),
                      [watch = view] { return !watch.sole_cell_owner(); });
}

Tensor retyped(std::string_view op, const Tensor& base, ondrel::DType to, const ElementLayout& l) {
  Tensor t = ew::ok(op, base.view_bytes_as(to, l.dims, l.stride, l.offset));
  bar_like(base, t);
  return t;
}

constexpr const char* kSharedPlanes =
    "view(dtype) of a complex tensor whose real and imaginary planes are also held elsewhere (by its .real or "
    ".imag, a slice, detach(), alias() or other view of it) is a copy here, not a view: torch._C keeps such a "
    "complex tensor as two separate real planes, not one run of bytes. So that the copy and the complex tensor "
    "cannot drift apart, in-place writes into either are refused while the view(dtype) result lives. Drop the "
    "other holders before calling view(dtype), or write into a .clone().";

}  // namespace

PyRef view_dtype(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyRef obj = tensor_object_arg(op, args, kwargs, 0, "self");
  std::optional<Tag> target = dtype_arg(op, args, kwargs, 1, "dtype");
  if (!target) throw missing(op, "dtype");
  const Tag own = tag_of(*tensor::borrow(obj.get()));
  // The engine tensor whose storage holds self's bytes, and self's layout in its own elements.
  std::optional<tensor::ComplexRepr> pair;
  std::optional<Tensor> dense;
  ElementLayout l;
  if (is_complex(own)) {
    pair = interleaved_planes(op, obj.get(), kSharedPlanes);
    const ondrel::Layout& re = pair->re.layout();
    l = ElementLayout{re.dims(), re.stride(), re.start_offset() / 2};
    for (std::size_t& s : l.stride) s /= 2;
  } else {
    auto self = tensor::borrow(obj.get());
    dense = self->tensor();
    // The strides self shows (an empty tensor's are upstream's, not the engine's zeros) decide the refusals.
    const auto shown = self->layout_stride();
    l = ElementLayout{dense->dims(), std::vector<std::size_t>(shown.begin(), shown.end()), dense->layout().start_offset()};
  }
  const Tensor& base = pair ? pair->re : *dense;
  const ElementLayout v = retyped_layout(own, *target, std::move(l));
  if (!is_complex(*target)) return finish(retyped(op, base, storage_type(op, *target), v), *target);
  // Two planes of the real partner over the bytes: the real parts at even
  // positions, the imaginary ones right after them.
  const ondrel::DType plane = storage_type(op, complex_partner(*target));
  const std::size_t count =
      base.storage_len() * ondrel::size_in_bytes(base.dtype()) / ondrel::size_in_bytes(plane);
  Tensor planes = retyped(op, base, plane, ElementLayout{{count}, {1}, 0});
  std::vector<std::size_t> stride = v.stride;
  for (std::size_t& s : stride) s *= 2;
  Tensor re = ew::ok(op, planes.as_strided(v.dims, stride, 2 * v.offset));
  Tensor im = ew::ok(op, planes.as_strided(v.dims, stride, 2 * v.offset + 1));
  return finish_complex(std::move(re), std::move(im));
}

}  // namespace torch_c::aten
