/*
 * Turns Python dim arguments into checked index lists and derives the shape a reduction leaves. An
 * argument is first read as raw integers, then each value is normalised against the rank; the
 * duplicate checks and the shape helper compare plain indices, so they need normalised input. The
 * rank checks stand apart and look only at the number of dimensions.
 */
#include "aten/reductions/reduce_dims.hpp"

#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "python/py.hpp"

namespace torch_c::aten {
namespace {

// collections.abc.Sequence, looked up once.
PyObject* sequence_abc() {
  // The reference is released on purpose and kept for the life of the process. If the lookup
  // throws, the static stays uninitialised and the next call tries again.
  static PyObject* seq = [] {
    PyRef mod = PyRef::checked(PyImport_ImportModule("collections.abc"));
    return PyRef::checked(PyObject_GetAttrString(mod.get(), "Sequence")).release();
  }();
  return seq;
}

int64_t as_int64(PyObject* o) {
  PyRef idx = PyRef::checked(PyNumber_Index(o));
  return int64_of(idx.get());
}

// The items of a sequence as integers; none when it is not one or an item
// does not convert (the error is cleared).
std::optional<std::vector<int64_t>> as_int_sequence(PyObject* o) {
  // A str is itself a Sequence, so it has to be ruled out before the instance test.
  if (PyUnicode_Check(o)) return std::nullopt;
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    int is = PyObject_IsInstance(o, sequence_abc());
    if (is < 0) throw PyErrSet{};
    if (!is) return std::nullopt;
  }
  // Converting an item can run Python code that changes the list; the tuple keeps length and items
  // fixed meanwhile.
  PyRef items = PyRef::checked(PySequence_Tuple(o));
  Py_ssize_t n = PyTuple_Size(items.get());
  std::vector<int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(items.get(), i);
    PyRef idx = PyRef::steal(PyNumber_Index(item));
    if (!idx) {
      PyErr_Clear();
      return std::nullopt;
    }
    long long v = PyLong_AsLongLong(idx.get());
    // -1 is also a valid dim, so only a pending Python error marks a failure.
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

// A sequence with a bad item, such as [1, 2.5], also falls through to the integer conversion,
// which then raises for the whole object.
std::vector<int64_t> read_dim_list(PyObject* obj) {
  if (auto seq = as_int_sequence(obj)) return std::move(*seq);
  return {as_int64(obj)};
}

std::optional<std::vector<std::size_t>> reduce_dims_named(std::string_view op, PyObject* args, PyObject* kwargs,
                                                          Py_ssize_t pos, std::string_view name, std::size_t rank) {
  PyRef v = optional(args, kwargs, pos, name);
  if (!v || v.get() == Py_None) return std::nullopt;
  std::vector<int64_t> raw = read_dim_list(v.get());
  std::vector<std::size_t> out;
  out.reserve(raw.size());
  for (int64_t d : raw) out.push_back(normalise_dim(op, d, rank));
  return out;
}

std::optional<std::size_t> first_repeat(const std::vector<std::size_t>& dims) {
  // The earliest repeating position decides: [2, 0, 0, 2] gives 0.
  for (std::size_t i = 1; i < dims.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (dims[j] == dims[i]) return dims[i];
  return std::nullopt;
}

void refuse_unmaskable_rank(std::size_t rank) {
  if (rank > kDimMaskBits)
    raise(PyExc_RuntimeError, "only tensors with up to " + std::to_string(kDimMaskBits) + " dims are supported");
}

void refuse_meta_reduction_rank(std::size_t dims) {
  if (dims > kDimMaskBits)
    raise(PyExc_RuntimeError, "Received a tensor with " + std::to_string(dims) + " dimensions, but only tensors with up to " +
                                  std::to_string(kDimMaskBits) + " dims are supported!");
}

void refuse_duplicate_dims(const std::vector<std::size_t>& dims) {
  if (auto d = first_repeat(dims))
    raise(PyExc_RuntimeError, "dim " + std::to_string(*d) + " appears multiple times in the list of dims");
}

std::vector<std::size_t> unrepeated_dims(std::string_view op, const std::vector<int64_t>& raw, std::size_t rank) {
  std::vector<std::size_t> out;
  out.reserve(raw.size());
  for (int64_t d : raw) {
    out.push_back(normalise_dim(op, d, rank));
    // The search leaves out the element just added, which would otherwise match itself.
    if (std::find(out.begin(), out.end() - 1, out.back()) != out.end() - 1) refuse_duplicate_dims(out);
  }
  return out;
}

std::vector<std::size_t> reduced_dims(const std::vector<std::size_t>& shape, const std::vector<std::size_t>& dims,
                                      bool keepdim) {
  std::vector<std::size_t> out;
  out.reserve(shape.size());
  for (std::size_t j = 0; j < shape.size(); ++j) {
    // Shape [2, 3, 4] with dims 0 and 2 becomes [1, 3, 1] with keepdim, [3] without.
    bool listed = std::find(dims.begin(), dims.end(), j) != dims.end();
    if (!listed) out.push_back(shape[j]);
    else if (keepdim) out.push_back(1);
  }
  return out;
}

}  // namespace torch_c::aten
