// The native keyword calls (keyword_calls.hpp). A call is served only when
// the bootstrap's keyword path would send the door exactly the same call;
// when no torch-dispatch mode is held, nothing records a capture and the
// receiver is exactly torch.Tensor, the door would consult nothing, and the
// call goes straight to the dispatcher.
#include "aten/dispatch/keyword_calls.hpp"

#include <array>
#include <string_view>

#include "aten/dispatch/direct_gate.hpp"
#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/door.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "autograd/slots.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/gil.hpp"
#include "objects/dtype.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::keyword_calls {
namespace {

// The label classes of torch._C (owned; null until installed).
PyObject* g_layout = nullptr;
PyObject* g_memory_format = nullptr;
PyObject* g_device = nullptr;
// The row-major formats of torch._C (owned; null until installed).
PyObject* g_preserve_format = nullptr;
PyObject* g_contiguous_format = nullptr;

enum class Word : uint8_t { Dtype, Layout, Device, MemoryFormat, Dim, KeepDim, Other };

Word word_of(PyObject* name) {
  static PyObject* const dtype = intern_name("dtype");
  static PyObject* const layout = intern_name("layout");
  static PyObject* const device = intern_name("device");
  static PyObject* const memory_format = intern_name("memory_format");
  static PyObject* const dim = intern_name("dim");
  static PyObject* const keepdim = intern_name("keepdim");
  // The interpreter interns keyword names written in the source; any other
  // spelling of the same text is compared by value.
  const std::array<std::pair<PyObject*, Word>, 6> words{{{dtype, Word::Dtype},
                                                         {layout, Word::Layout},
                                                         {device, Word::Device},
                                                         {memory_format, Word::MemoryFormat},
                                                         {dim, Word::Dim},
                                                         {keepdim, Word::KeepDim}}};
  for (const auto& [w, word] : words)
    if (name == w) return word;
  if (!PyUnicode_Check(name)) return Word::Other;
  for (const auto& [w, word] : words)
    if (PyUnicode_Compare(name, w) == 0) return word;
  if (PyErr_Occurred()) PyErr_Clear();
  return Word::Other;
}

bool exactly(PyObject* v, PyObject* cls) { return cls && reinterpret_cast<PyObject*>(Py_TYPE(v)) == cls; }

// Whether the keyword path takes `v` as the label `w` (None, or exactly the
// label's class; a device may also be given by its name).
bool label_ok(Word w, PyObject* v) {
  if (v == Py_None) return true;
  switch (w) {
    case Word::Dtype: return dtype::PyDtype::check(v);
    case Word::Layout: return exactly(v, g_layout);
    case Word::MemoryFormat: return exactly(v, g_memory_format);
    case Word::Device: return exactly(v, g_device) || PyUnicode_Check(v);
    default: return false;
  }
}

// The door's call: the key and its keyword dictionary, every value by name.
PyRef send(PyObject* key, PyObject* self, PyObject* kwargs) {
  static PyObject* const empty = PyTuple_New(0);
  if (!empty) throw PyErrSet{};
  if (plain_for_door(self) && direct_calm()) return aten_dispatch(key_facts(key), empty, kwargs);
  return door_call(key, empty, kwargs);
}

PyRef new_kwargs(PyObject* self) {
  static PyObject* const self_name = intern_name("self");
  PyRef kwargs = PyRef::checked(PyDict_New());
  if (PyDict_SetItem(kwargs.get(), self_name, self) < 0) throw PyErrSet{};
  return kwargs;
}

void put(PyObject* kwargs, PyObject* name, PyObject* value) {
  if (PyDict_SetItem(kwargs, name, value) < 0) throw PyErrSet{};
}

// The dtypes a table factory makes here without the dispatcher: those the
// dispatcher's gates (float8, complex results, storage-only types) let by.
bool plain_dtype(Tag t) {
  switch (t) {
    case tag::kFloat32: case tag::kFloat64: case tag::kFloat16: case tag::kBFloat16: case tag::kUInt8:
    case tag::kInt8: case tag::kInt16: case tag::kInt32: case tag::kInt64: case tag::kBool: return true;
    default: return false;
  }
}

// Exactly the strides of a row-major tensor of its sizes (size-one
// dimensions included), which every row-major format keeps.
bool exactly_row_major(const ondrel::Tensor& x) {
  const std::vector<std::size_t>& dims = x.dims();
  const std::vector<std::size_t>& stride = x.layout().stride();
  std::size_t step = 1;
  for (std::size_t i = dims.size(); i-- > 0;) {
    if (stride[i] != step) return false;
    step *= dims[i];
  }
  return step != 0;
}

// A table factory's call the dispatcher would only compute: a plain
// row-major CPU operand that nothing records, on its own device and layout,
// in a row-major format; its result made by the handler's own steps. Null
// when the call needs the dispatcher.
PyRef like_direct(Like which, PyObject* self, PyObject* const* values, PyObject* kwnames, Py_ssize_t nk) {
  PyObject* dtype = nullptr;
  for (Py_ssize_t i = 0; i < nk; ++i) {
    PyObject* v = values[i];
    if (v == Py_None) continue;
    switch (word_of(PyTuple_GetItem(kwnames, i))) {
      case Word::Dtype: dtype = v; break;
      case Word::MemoryFormat:
        if (v != g_preserve_format && v != g_contiguous_format) return PyRef();
        break;
      default: return PyRef();
    }
  }
  std::optional<DirectOperand> a = direct_operand(self);
  if (!a || !exactly_row_major(a->x)) return PyRef();
  const Tag own = static_cast<Tag>((*a->self).dtype().code());
  const Tag to = dtype ? static_cast<Tag>(dtype::PyDtype::code(dtype).code()) : own;
  if (!plain_dtype(own) || !plain_dtype(to)) return PyRef();
  static constexpr std::string_view kOps[] = {"aten.zeros_like.default", "aten.ones_like.default",
                                              "aten.empty_like.default"};
  const int sel = static_cast<int>(which);
  return tensor::promote(like_of(kOps[sel], static_cast<uint32_t>(sel), a->x, to));
}

// Whether the calling thread may take a native keyword call: a capture it
// records takes the general road.
bool open_road() { return autograd::capture_slot().recorder == nullptr; }

}  // namespace

void install(PyObject* module) {
  auto take = [&](PyObject*& slot, const char* name) {
    if (slot) return;
    PyRef cls = PyRef::steal(PyObject_GetAttrString(module, name));
    if (!cls || !PyType_Check(cls.get())) return PyErr_Clear();
    slot = cls.release();
  };
  take(g_layout, "layout");
  take(g_memory_format, "memory_format");
  take(g_device, "device");
  auto keep = [&](PyObject*& slot, const char* name) {
    if (slot) return;
    slot = PyObject_GetAttrString(module, name);
    if (!slot) PyErr_Clear();
  };
  keep(g_preserve_format, "preserve_format");
  keep(g_contiguous_format, "contiguous_format");
}

PyRef like(Like which, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 1 || !g_layout || !g_memory_format || !g_device || !tensor::is_tensor(args[0]) || !open_road())
    return PyRef();
  const Py_ssize_t nk = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nk; ++i)
    if (!label_ok(word_of(PyTuple_GetItem(kwnames, i)), args[nargs + i])) return PyRef();
  static PyObject* const keys[] = {intern_name("aten.zeros_like.default"), intern_name("aten.ones_like.default"),
                                   intern_name("aten.empty_like.default")};
  if (g_preserve_format && g_contiguous_format)
    if (PyRef out = like_direct(which, args[0], args + nargs, kwnames, nk)) return out;
  PyObject* key = keys[static_cast<int>(which)];
  if (nk == 0) {
    // Without keywords the positional path sends the tensor by position.
    PyRef rest = PyRef::checked(PyTuple_Pack(1, args[0]));
    if (plain_for_door(args[0]) && direct_calm()) return aten_dispatch(key_facts(key), rest.get(), nullptr);
    return door_call(key, rest.get(), nullptr);
  }
  PyRef kwargs = new_kwargs(args[0]);
  // A label left at None is its schema default, which the keyword path leaves out.
  for (Py_ssize_t i = 0; i < nk; ++i)
    if (args[nargs + i] != Py_None) put(kwargs.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]);
  return send(key, args[0], kwargs.get());
}

PyRef sum_one_dim(PyObject* self, PyObject* dim, bool keepdim) {
  if (!tensor::is_tensor(self)) return PyRef();
  std::optional<DirectOperand> a = direct_operand(self);
  if (!a || !exactly_row_major(a->x)) return PyRef();
  const Tag own = static_cast<Tag>((*a->self).dtype().code());
  const auto rank = static_cast<long long>(a->x.rank());
  if ((own != tag::kFloat32 && own != tag::kFloat64) || rank == 0 || a->x.rank() > kDimMaskBits) return PyRef();
  long long d = PyLong_AsLongLong(dim);
  if (d == -1 && PyErr_Occurred()) return PyErr_Clear(), PyRef();
  if (d < -rank || d >= rank) return PyRef();
  const std::array<std::size_t, 1> dims{static_cast<std::size_t>(d < 0 ? d + rank : d)};
  ondrel::Result<ondrel::Tensor> r = on_own_handles(
      a->x.elem_count(), [&](const ondrel::Tensor& x) { return x.sum_impl(dims, keepdim); }, a->x);
  if (!r.ok()) return PyRef();
  return tensor::promote(finish(std::move(r).value(), own));
}

PyRef sum_dim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nk = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nargs != 0 || nk == 0 || nk > 3 || !tensor::is_tensor(self) || !open_road()) return PyRef();
  std::array<Word, 3> words{};
  bool has_dim = false;
  for (Py_ssize_t i = 0; i < nk; ++i) {
    PyObject* v = args[i];
    words[i] = word_of(PyTuple_GetItem(kwnames, i));
    switch (words[i]) {
      case Word::Dim: {
        // One dimension as a plain int within int64; a list, a tuple, None
        // or a name is bound by the general road.
        if (!PyLong_CheckExact(v)) return PyRef();
        int overflow = 0;
        (void)PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return PyRef();
        has_dim = true;
        break;
      }
      case Word::KeepDim:
        if (v != Py_True && v != Py_False) return PyRef();
        break;
      case Word::Dtype:
        if (!label_ok(Word::Dtype, v)) return PyRef();
        break;
      default: return PyRef();
    }
  }
  if (!has_dim) return PyRef();
  PyObject* dim = nullptr;
  PyObject* dtype = Py_None;
  bool keepdim = false;
  for (Py_ssize_t i = 0; i < nk; ++i) {
    if (words[i] == Word::Dim) dim = args[i];
    if (words[i] == Word::KeepDim) keepdim = args[i] == Py_True;
    if (words[i] == Word::Dtype) dtype = args[i];
  }
  if (dtype == Py_None)
    if (PyRef out = sum_one_dim(self, dim, keepdim)) return out;
  static PyObject* const key = intern_name("aten.sum.dim_IntList");
  PyRef kwargs = new_kwargs(self);
  for (Py_ssize_t i = 0; i < nk; ++i) {
    PyObject* name = PyTuple_GetItem(kwnames, i);
    PyObject* v = args[i];
    if (words[i] == Word::Dim) {
      PyRef one = PyRef::checked(PyTuple_Pack(1, v));
      put(kwargs.get(), name, one.get());
    } else if (v != Py_False && v != Py_None) {
      // keepdim=False and dtype=None are the schema defaults, left out.
      put(kwargs.get(), name, v);
    }
  }
  return send(key, self, kwargs.get());
}

}  // namespace torch_c::aten::keyword_calls
