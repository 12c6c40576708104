// The direct views. The general road of select and view is the door, the
// handler and the tape; for a plain torch.Tensor, with no dispatch mode held,
// no capture recording and no gradient to mark, the door and the tape do
// nothing and the handler's result is the whole call. That result is a new
// body over the operand's storage: the view shares the storage (and with it
// the version counter), and whether it is a view follows from its layout.
// The engine steps here are the handlers' own, in the same order (select's
// narrow to one row and squeeze of its axis taken as the one layout they give).
#include "aten/shape/direct_views.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/direct_gate.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/key_lists.hpp"
#include "aten/shape/view_support.hpp"

namespace torch_c::aten::direct {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;

// A Python int (exactly: not a bool) that fits an int64.
std::optional<int64_t> plain_int(PyObject* o) {
  if (!PyLong_CheckExact(o)) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) return PyErr_Clear(), std::nullopt;
  if (overflow) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The sizes of a direct view, kept in place: a view of more dimensions than
// this takes the general road.
struct Sizes {
  static constexpr std::size_t kMost = 8;
  std::array<int64_t, kMost> values;
  std::size_t count;
  std::span<const int64_t> span() const { return {values.data(), count}; }
};

// The sizes of view(*sizes) or view(sizes), or none.
std::optional<Sizes> sizes_of(PyObject* const* args, Py_ssize_t nargs) {
  PyObject* seq = nullptr;
  PyObject* size_class = tensor::size_class();
  if (nargs == 1 && (PyTuple_CheckExact(args[0]) || PyList_CheckExact(args[0]) ||
                     (size_class && reinterpret_cast<PyObject*>(Py_TYPE(args[0])) == size_class)))
    seq = args[0];
  const Py_ssize_t n = seq ? PySequence_Size(seq) : nargs;
  if (n < 0) return PyErr_Clear(), std::nullopt;
  if (static_cast<std::size_t>(n) > Sizes::kMost) return std::nullopt;
  Sizes sizes;
  sizes.count = static_cast<std::size_t>(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = seq ? (PyList_CheckExact(seq) ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i)) : args[i];
    std::optional<int64_t> v = item ? plain_int(item) : std::nullopt;
    if (!v) return PyErr_Clear(), std::nullopt;
    sizes.values[static_cast<std::size_t>(i)] = *v;
  }
  return sizes;
}

// The view's autograd facts (tensor::note_view).
PyRef noted(PyObject* self, PyRef view) {
  if (view) tensor::note_view(self, view.get());
  return view;
}

}  // namespace

PyRef select(PyObject* self, PyObject* dim, PyObject* index) {
  std::optional<int64_t> d = plain_int(dim);
  std::optional<int64_t> i = plain_int(index);
  if (!d || !i) return PyRef();
  std::optional<DirectOperand> v = direct_operand(self);
  if (!v) return PyRef();
  const Tensor& x = v->x;
  const int64_t rank = static_cast<int64_t>(x.rank());
  if (*d < -rank || *d >= rank) return PyRef();
  const std::size_t axis = static_cast<std::size_t>(*d < 0 ? *d + rank : *d);
  const int64_t size = static_cast<int64_t>(x.dims()[axis]);
  if (*i < -size || *i >= size) return PyRef();
  const std::size_t at = static_cast<std::size_t>(*i < 0 ? *i + size : *i);
  // The handler's narrow to one row and its squeeze of that axis, as the one
  // layout they give: the axis dropped, the offset moved to the row.
  // Both vectors come from the engine's reused ones (the view's body hands
  // them back when it goes), not from the heap.
  std::vector<std::size_t> dims = ondrel::reused_copy(x.dims());
  std::vector<std::size_t> strides = ondrel::reused_copy(x.layout().stride());
  const std::size_t offset = x.layout().start_offset() + at * strides[axis];
  dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(axis));
  strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(axis));
  ondrel::Result<Tensor> r = x.as_strided(std::move(dims), std::move(strides), offset);
  if (!r.ok()) return PyRef();
  return noted(self, finish(std::move(r).value(), tag_of(*v->self)));
}

PyRef view(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  std::optional<Sizes> sizes = sizes_of(args, nargs);
  if (!sizes) return PyRef();
  std::optional<DirectOperand> v = direct_operand(self);
  if (!v) return PyRef();
  const Tensor& x = v->x;
  try {
    // Every refusal is left to the general road, which words it.
    // The sizes and strides come from the engine's reused vectors (see
    // resolve_shape_span and view_strides), which the view's body hands back.
    std::vector<std::size_t> target = resolve_shape_span(keys::view, sizes->span(), x.elem_count());
    std::optional<std::size_t> count = ondrel::Shape::checked_elem_count(target);
    if (!count || *count != x.elem_count()) return PyRef();
    std::optional<std::vector<std::size_t>> strides = view_strides(x.dims(), x.layout().stride(), target);
    if (!strides) return PyRef();
    ondrel::Result<Tensor> r = x.as_strided(std::move(target), std::move(*strides), x.layout().start_offset());
    if (!r.ok()) return PyRef();
    return noted(self, finish(std::move(r).value(), tag_of(*v->self)));
  } catch (...) {
    PyErr_Clear();
    return PyRef();
  }
}

}  // namespace torch_c::aten::direct
