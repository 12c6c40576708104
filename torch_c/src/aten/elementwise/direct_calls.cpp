// The direct calls. A call is served here only when all of these hold, which
// make the general road (door, dispatcher, handler, tape) reduce to the same
// engine operation and nothing else:
//   - no torch-dispatch mode is held and no capture is recording;
//   - for the torch functions, no torch-function mode is on the stack;
//   - the operands are exactly torch.Tensor (no __torch_dispatch__ override);
//   - both are dense CPU tensors of one dtype, float32 or float64, and one
//     shape (no promotion, no broadcasting);
//   - no operand wants a gradient while grad mode is on (nothing to mark);
//   - in place, additionally: both row-major over separate storages and the
//     receiver's storage open to writes.
// Anything else, and any engine refusal, takes the general member unchanged.
#include "aten/elementwise/direct_calls.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/host_values.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"

namespace torch_c::aten {
namespace {

using ondrel::Tensor;
using tensor::PyTensorBase;
using tensor::TorchDType;

enum class Arith : uint8_t { Add, Sub, Mul, Div };

struct Member {
  const char* name;
  Arith op;
  bool in_place;
};

// The TensorBase members served directly, in a fixed order (the index is the
// entry point's template argument). `item` comes last, after the arithmetic.
constexpr Member kMembers[] = {
    {"__add__", Arith::Add, false},     {"add", Arith::Add, false},     {"__iadd__", Arith::Add, true},
    {"add_", Arith::Add, true},         {"__sub__", Arith::Sub, false}, {"sub", Arith::Sub, false},
    {"__isub__", Arith::Sub, true},     {"sub_", Arith::Sub, true},     {"__mul__", Arith::Mul, false},
    {"mul", Arith::Mul, false},         {"__imul__", Arith::Mul, true}, {"mul_", Arith::Mul, true},
    {"__truediv__", Arith::Div, false}, {"div", Arith::Div, false},     {"__itruediv__", Arith::Div, true},
    {"__idiv__", Arith::Div, true},     {"div_", Arith::Div, true},
};
constexpr std::size_t kArithMembers = std::size(kMembers);
constexpr std::size_t kItem = kArithMembers;

// The torch functions served directly.
constexpr Member kFunctions[] = {
    {"add", Arith::Add, false}, {"sub", Arith::Sub, false}, {"mul", Arith::Mul, false}, {"div", Arith::Div, false}};

// The general members and functions, by index (owned references).
std::array<PyObject*, kArithMembers + 1> g_member_fallback{};
std::array<PyObject*, std::size(kFunctions)> g_function_fallback{};
// The torch-function mode stack (a list, owned).
PyObject* g_function_modes = nullptr;

bool calm() { return dispatch_modes_quiet() && !hooks::CAPTURING.load(std::memory_order_relaxed); }

bool wants_gradient(const PyTensorBase& t) { return t.requires_grad() || t.from_op().has_value(); }

// The dense engine tensor of a float32 or float64 CPU payload, or null.
const Tensor* float_cpu(const PyTensorBase& t) {
  if (t.kind() != tensor::ReprKind::Dense) return nullptr;
  const Tensor& x = std::get<Tensor>(t.repr());
  const bool f32 = t.dtype() == TorchDType::Float32 && x.dtype() == ondrel::DType::F32;
  const bool f64 = t.dtype() == TorchDType::Float64 && x.dtype() == ondrel::DType::F64;
  return (f32 || f64) && x.device().is_cpu() ? &x : nullptr;
}

// Both operands as a matched pair, or none.
struct Pair {
  tensor::SharedBorrow self;
  tensor::SharedBorrow other;
  const Tensor& x;
  const Tensor& y;
};

std::optional<Pair> matched(PyObject* self, PyObject* other) {
  if (!plain_for_door(self) || !plain_for_door(other) || !calm()) return std::nullopt;
  std::optional<tensor::SharedBorrow> a = tensor::try_borrow(self);
  if (!a) return std::nullopt;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(other);
  if (!b) return std::nullopt;
  const Tensor* x = float_cpu(**a);
  const Tensor* y = float_cpu(**b);
  if (!x || !y || !((*a)->dtype() == (*b)->dtype()) || x->shape() != y->shape()) return std::nullopt;
  if (tensor::grad_enabled() && (wants_gradient(**a) || wants_gradient(**b))) return std::nullopt;
  return Pair{std::move(*a), std::move(*b), *x, *y};
}

ondrel::Result<Tensor> compute(Arith op, const Tensor& x, const Tensor& y) {
  switch (op) {
    case Arith::Add: return x.add(y);
    case Arith::Sub: return x.sub(y);
    case Arith::Mul: return x.mul(y);
    default: return x.div(y);
  }
}

ondrel::Status compute_into(Arith op, const Tensor& x, const Tensor& y) {
  switch (op) {
    case Arith::Add: return x.add_assign(y);
    case Arith::Sub: return x.sub_assign(y);
    case Arith::Mul: return x.mul_assign(y);
    default: return x.div_assign(y);
  }
}

// A new result, or null to decline.
PyRef out_of_place(Arith op, PyObject* self, PyObject* other) {
  std::optional<Pair> p = matched(self, other);
  if (!p) return PyRef();
  ondrel::Result<Tensor> r = compute(op, p->x, p->y);
  if (!r.ok()) return PyRef();
  return tensor::wrap(PyTensorBase::new_(std::move(r).value()));
}

// The receiver itself after the write, or null to decline (nothing written).
PyRef in_place(Arith op, PyObject* self, PyObject* other) {
  std::optional<Pair> p = matched(self, other);
  if (!p || !p->x.is_contiguous() || !p->y.is_contiguous() || p->x.same_storage(p->y) ||
      tensor::writes_barred(p->x))
    return PyRef();
  hooks::check_receiver_write(self);
  if (!compute_into(op, p->x, p->y).ok()) return PyRef();
  hooks::note_receiver_write(self);
  return PyRef::borrow(self);
}

PyRef item(PyObject* self) {
  if (!plain_for_door(self) || !calm()) return PyRef();
  std::optional<tensor::SharedBorrow> t = tensor::try_borrow(self);
  if (!t) return PyRef();
  std::optional<PyRef> v = one_cpu_value(**t);
  return v ? std::move(*v) : PyRef();
}

// Calls `fn` with `self` (when given) before the vectorcall arguments.
PyObject* call_general(PyObject* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!self) return PyObject_Vectorcall(fn, args, static_cast<std::size_t>(nargs), kwnames);
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  const std::size_t total = static_cast<std::size_t>(nargs + nkw) + 1;
  std::array<PyObject*, 8> small;
  std::vector<PyObject*> large;
  PyObject** stack = small.data();
  if (total > small.size()) {
    large.resize(total);
    stack = large.data();
  }
  stack[0] = self;
  for (std::size_t i = 1; i < total; ++i) stack[i] = args[i - 1];
  return PyObject_Vectorcall(fn, stack, static_cast<std::size_t>(nargs) + 1, kwnames);
}

template <std::size_t I>
PyObject* member_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kwnames) {
    PyObject* out = guarded([&]() -> PyRef {
      if constexpr (I == kItem) {
        return nargs == 0 ? item(self) : PyRef();
      } else {
        if (nargs != 1) return PyRef();
        return kMembers[I].in_place ? in_place(kMembers[I].op, self, args[0])
                                    : out_of_place(kMembers[I].op, self, args[0]);
      }
    });
    if (out || PyErr_Occurred()) return out;
  }
  return call_general(g_member_fallback[I], self, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kwnames && nargs == 2 && g_function_modes && PyList_Size(g_function_modes) == 0) {
    PyObject* out = guarded([&] { return out_of_place(kFunctions[I].op, args[0], args[1]); });
    if (out || PyErr_Occurred()) return out;
  }
  return call_general(g_function_fallback[I], nullptr, args, nargs, kwnames);
}

// A fast-call entry as the PyCFunction a definition stores.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> member_defs(std::index_sequence<I...>) {
  return {PyMethodDef{I == kItem ? "item" : kMembers[I < kArithMembers ? I : 0].name, as_cfunction(&member_entry<I>),
                      METH_FASTCALL | METH_KEYWORDS, nullptr}...};
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> function_defs(std::index_sequence<I...>) {
  return {PyMethodDef{kFunctions[I].name, as_cfunction(&function_entry<I>), METH_FASTCALL | METH_KEYWORDS,
                      nullptr}...};
}

// The definitions live as long as the process: descriptors point at them.
std::array<PyMethodDef, kArithMembers + 1> g_member_defs = member_defs(std::make_index_sequence<kArithMembers + 1>());
std::array<PyMethodDef, std::size(kFunctions)> g_function_defs =
    function_defs(std::make_index_sequence<std::size(kFunctions)>());

// The installed direct objects, by index (borrowed: the type and the holder own them).
std::array<PyObject*, kArithMembers + 1> g_member_objects{};
std::array<PyObject*, std::size(kFunctions)> g_function_objects{};
// The docstrings given to them, kept for the process (the definitions point into them).
std::vector<std::unique_ptr<std::string>> g_docs;

// Gives a direct object's definition the docstring `text`; false when `obj`
// is none of them.
bool set_doc(PyObject* obj, PyObject* text) {
  PyMethodDef* def = nullptr;
  for (std::size_t i = 0; i < g_member_objects.size() && !def; ++i)
    if (g_member_objects[i] == obj) def = &g_member_defs[i];
  for (std::size_t i = 0; i < g_function_objects.size() && !def; ++i)
    if (g_function_objects[i] == obj) def = &g_function_defs[i];
  if (!def) return false;
  if (text != Py_None && !PyUnicode_Check(text)) raise(PyExc_TypeError, "_shim_set_direct_doc: doc must be a string or None");
  if (text == Py_None) {
    def->ml_doc = nullptr;
    return true;
  }
  g_docs.push_back(std::make_unique<std::string>(str_of(text)));
  def->ml_doc = g_docs.back()->c_str();
  return true;
}

// The general object's docstring, on the direct one.
void keep_doc(PyObject* general, PyObject* direct) {
  static PyObject* const doc = intern_name("__doc__");
  PyRef text = PyRef::steal(PyObject_GetAttr(general, doc));
  if (!text) return PyErr_Clear();
  if (PyUnicode_Check(text.get())) set_doc(direct, text.get());
}

void install_members(PyObject* tensorbase) {
  if (!PyType_Check(tensorbase)) raise(PyExc_TypeError, "_install_direct_calls: TensorBase expected");
  for (std::size_t i = 0; i < g_member_defs.size(); ++i) {
    PyMethodDef& def = g_member_defs[i];
    if (g_member_fallback[i]) continue;  // installed before
    PyRef general = PyRef::steal(PyObject_GetAttrString(tensorbase, def.ml_name));
    if (!general) {
      PyErr_Clear();
      continue;
    }
    PyRef descr = PyRef::checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(tensorbase), &def));
    g_member_objects[i] = descr.get();
    keep_doc(general.get(), descr.get());
    if (PyObject_SetAttrString(tensorbase, def.ml_name, descr.get()) < 0) throw PyErrSet{};
    g_member_fallback[i] = general.release();
  }
}

void install_functions(PyObject* holder) {
  static PyObject* const face = intern_name("_face");
  PyRef owner = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(holder)));
  PyRef module_name = PyRef::checked(PyUnicode_FromString("torch._C._VariableFunctions"));
  for (std::size_t i = 0; i < g_function_defs.size(); ++i) {
    PyMethodDef& def = g_function_defs[i];
    if (g_function_fallback[i]) continue;
    PyRef general = PyRef::steal(PyObject_GetAttrString(holder, def.ml_name));
    if (!general) {
      PyErr_Clear();
      continue;
    }
    PyRef direct = PyRef::checked(PyCFunction_NewEx(&def, owner.get(), module_name.get()));
    g_function_objects[i] = direct.get();
    keep_doc(general.get(), direct.get());
    // A torch-function mode sees the public function, not the general one.
    if (PyObject_SetAttr(general.get(), face, direct.get()) < 0) throw PyErrSet{};
    if (PyObject_SetAttrString(holder, def.ml_name, direct.get()) < 0) throw PyErrSet{};
    g_function_fallback[i] = general.release();
  }
}

PyObject* install_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 3) raise(PyExc_TypeError, "_install_direct_calls(tensorbase, functions, function_modes)");
    if (!PyList_Check(args[2])) raise(PyExc_TypeError, "_install_direct_calls: the mode stack must be a list");
    if (!g_function_modes) g_function_modes = PyRef::borrow(args[2]).release();
    install_members(args[0]);
    install_functions(args[1]);
    return PyRef::borrow(Py_None);
  });
}

PyObject* set_doc_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 2) raise(PyExc_TypeError, "_shim_set_direct_doc(obj, doc)");
    return py_bool(set_doc(args[0], args[1]));
  });
}

PyObject* note_mode_fn(PyObject*, PyObject* arg) {
  return guarded([&] {
    long delta = PyLong_AsLong(arg);
    if (delta == -1 && PyErr_Occurred()) throw PyErrSet{};
    note_dispatch_mode(delta);
    return PyRef::borrow(Py_None);
  });
}

PyMethodDef kInstall = {
    "_install_direct_calls", as_cfunction(install_fn),
    METH_FASTCALL,
    "_install_direct_calls(tensorbase, functions, function_modes)\n--\n\nPuts the direct arithmetic members and "
    "functions in front of the general ones."};
PyMethodDef kSetDoc = {
    "_shim_set_direct_doc", as_cfunction(set_doc_fn),
    METH_FASTCALL,
    "_shim_set_direct_doc(obj, doc)\n--\n\nGives a direct member or function its docstring; False for any other "
    "object."};
PyMethodDef kNoteMode = {"_shim_note_dispatch_mode", note_mode_fn, METH_O,
                         "_shim_note_dispatch_mode(delta)\n--\n\nCounts a torch-dispatch mode taken (1) or given "
                         "back (-1)."};

}  // namespace

void register_direct_calls(PyObject* module) {
  module_add(module, "_install_direct_calls", make_function(&kInstall, module));
  module_add(module, "_shim_note_dispatch_mode", make_function(&kNoteMode, module));
  module_add(module, "_shim_set_direct_doc", make_function(&kSetDoc, module));
}

}  // namespace torch_c::aten
