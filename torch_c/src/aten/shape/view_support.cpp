/*
 * Converts between Python call arguments and the values the shape operators work on, in both
 * directions. The two list readers go through one sequence check that refuses a str, then part
 * ways: tensors are read item by item here, integers are left to the shared shape reader. On the
 * way out, a result can be detached from its input's storage, wrapped under its dtype tag and
 * gathered into a list or tuple. No state is kept between calls.
 */
#include "aten/shape/view_support.hpp"

#include <algorithm>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "objects/dtype.hpp"
#include "python/err.hpp"

namespace torch_c::aten {

std::size_t normalise_axis_dim(std::string_view op, int64_t dim, std::size_t rank) {
  if (rank == 0) raise(PyExc_IndexError, "Dimension specified as " + std::to_string(dim) + " but tensor has no dimensions");
  return normalise_dim(op, dim, rank);
}

ondrel::DType storage_type(std::string_view label, Tag t) {
  return dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(t)), label);
}

std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> sizes) {
  std::vector<std::size_t> out(sizes.size());
  std::size_t acc = 1;
  // Walks from the last dimension back, storing each stride before its own size is multiplied in:
  // sizes {2, 0, 3} give {3, 3, 1}.
  for (std::size_t i = sizes.size(); i-- > 0;) {
    out[i] = acc;
    acc *= std::max<std::size_t>(sizes[i], 1);
  }
  return out;
}

namespace {

// The argument as a sequence, refusing str.
PyRef sequence_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  PyRef v = required(op, args, kwargs, pos, name);
  // Must come before the sequence check, which a str passes.
  if (PyUnicode_Check(v.get())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(v.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument '" + std::string(name) + "' must be a sequence");
  return v;
}

}  // namespace

std::vector<tensor::PyTensorBase> tensor_list_arg(std::string_view op, PyObject* args, PyObject* kwargs,
                                                  Py_ssize_t pos, std::string_view name) {
  PyRef v = sequence_arg(op, args, kwargs, pos, name);
  Py_ssize_t n = PySequence_Size(v.get());
  // A negative size means the object's own length method failed, so its Python exception is
  // already set and is passed on as it is.
  if (n < 0) throw PyErrSet{};
  std::vector<tensor::PyTensorBase> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::checked(PySequence_GetItem(v.get(), i));
    if (!tensor::is_tensor(item.get()))
      raise(PyExc_TypeError, std::string(op) + ": argument '" + std::string(name) +
                                 "' must hold torch._C.TensorBase objects only");
    out.push_back(tensor::borrow(item.get())->payload_copy());
  }
  return out;
}

std::vector<int64_t> int_list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                  std::string_view name) {
  // Called for its refusals alone; the returned reference is dropped and shape_arg reads the
  // argument again.
  sequence_arg(op, args, kwargs, pos, name);
  return shape_arg(op, args, kwargs, pos, name);
}

ondrel::Tensor unshared(std::string_view label, ondrel::Tensor result, const ondrel::Tensor& input) {
  if (!result.same_storage(input)) return result;
  return ew::ok(label, result.compact_copy());
}

int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name) {
  std::optional<int64_t> v = int_arg(op, args, kwargs, pos, name);
  // Tests for presence, not value: a given 0 is accepted.
  if (!v) throw missing(op, name);
  return *v;
}

void check_result_size(std::string_view op, const std::vector<uint64_t>& sizes) {
  unsigned __int128 n = 1;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 40;
  bool empty = false;
  for (uint64_t s : sizes) {
    empty = empty || s == 0;
    // Clamping to one past the cap keeps n * s below 2^105, so 128 bits never overflow, while
    // still marking the result as too large. Sizes {2^20, 2^20} reach exactly 2^40 and pass; a
    // further 2 gives 2^41, held at 2^40 + 1 and refused.
    n = std::min(n * s, cap + 1);
  }
  if (!empty && n > cap) {
    std::string shown;  // the sizes as unsigned numbers: one past int64 must not show as negative
    for (uint64_t s : sizes) shown += (shown.empty() ? "" : ", ") + std::to_string(s);
    raise(PyExc_RuntimeError, std::string(op) + ": a result of shape [" + shown + "] is too large to allocate");
  }
}

PyRef promoted(ondrel::Tensor t, Tag dtype) { return tensor::promote(finish(std::move(t), dtype)); }

PyRef py_list(std::vector<PyRef> items) {
  PyRef list = PyRef::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  // PyList_SetItem steals the reference, hence release(): keeping it in items as well would drop
  // it twice.
  for (std::size_t i = 0; i < items.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return list;
}

PyRef py_tuple(std::vector<PyRef> items) {
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  // Filling a tuple in place is allowed only while it has a single reference, so this must finish
  // before the tuple is shared.
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return tuple;
}

}  // namespace torch_c::aten
