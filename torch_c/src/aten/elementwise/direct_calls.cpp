// The direct calls: native members and functions installed in front of the
// general ones, which serve the common small calls without the operator door
// when the door, the handler and the autograd bookkeeping would provably do
// nothing more than compute (direct_arith.cpp and shape/direct_views.cpp say
// when). Anything else, and any engine refusal, takes the general member or
// function unchanged.
#include "aten/elementwise/direct_calls.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/function_modes.hpp"
#include "aten/dispatch/keyword_calls.hpp"
#include "aten/elementwise/direct_arith.hpp"
#include "aten/elementwise/direct_update.hpp"
#include "aten/reductions/direct_softmax.hpp"
#include "aten/shape/direct_views.hpp"
#include "python/py.hpp"
#include "tensor/subscript_slot.hpp"

namespace torch_c::aten {
namespace {

using direct::Arith;

enum class Serve : uint8_t {
  Arith, ArithInPlace, Neg, Sum, Item, Subscript, Select, View, Lerp, AddCMul, AddCDiv, ZerosLike, OnesLike, EmptyLike,
  Softmax
};

struct Member {
  const char* name;
  Serve serve;
  Arith op;
};

// The TensorBase members served directly, in a fixed order (the index is the
// entry point's template argument). The reflected sum and product are the
// sum and product with the operands in the same order as the plain ones.
constexpr Member kMembers[] = {
    {"__add__", Serve::Arith, Arith::Add},         {"add", Serve::Arith, Arith::Add},
    {"__radd__", Serve::Arith, Arith::Add},        {"__iadd__", Serve::ArithInPlace, Arith::Add},
    {"add_", Serve::ArithInPlace, Arith::Add},     {"__sub__", Serve::Arith, Arith::Sub},
    {"sub", Serve::Arith, Arith::Sub},             {"__isub__", Serve::ArithInPlace, Arith::Sub},
    {"sub_", Serve::ArithInPlace, Arith::Sub},     {"__mul__", Serve::Arith, Arith::Mul},
    {"mul", Serve::Arith, Arith::Mul},             {"__rmul__", Serve::Arith, Arith::Mul},
    {"__imul__", Serve::ArithInPlace, Arith::Mul}, {"mul_", Serve::ArithInPlace, Arith::Mul},
    {"__truediv__", Serve::Arith, Arith::Div},     {"div", Serve::Arith, Arith::Div},
    {"__itruediv__", Serve::ArithInPlace, Arith::Div}, {"__idiv__", Serve::ArithInPlace, Arith::Div},
    {"div_", Serve::ArithInPlace, Arith::Div},     {"item", Serve::Item, Arith::Add},
    {"__getitem__", Serve::Subscript, Arith::Add}, {"select", Serve::Select, Arith::Add},
    {"view", Serve::View, Arith::Add},             {"__neg__", Serve::Neg, Arith::Add},
    {"neg", Serve::Neg, Arith::Add},               {"sum", Serve::Sum, Arith::Add},
    {"lerp_", Serve::Lerp, Arith::Add},            {"addcmul_", Serve::AddCMul, Arith::Add},
    {"addcdiv_", Serve::AddCDiv, Arith::Add},      {"softmax", Serve::Softmax, Arith::Add},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// The torch functions served directly (the first argument is the operand
// the member form takes as its receiver).
constexpr Member kFunctions[] = {{"add", Serve::Arith, Arith::Add},
                                 {"sub", Serve::Arith, Arith::Sub},
                                 {"mul", Serve::Arith, Arith::Mul},
                                 {"div", Serve::Arith, Arith::Div},
                                 {"neg", Serve::Neg, Arith::Add},
                                 {"zeros_like", Serve::ZerosLike, Arith::Add},
                                 {"ones_like", Serve::OnesLike, Arith::Add},
                                 {"empty_like", Serve::EmptyLike, Arith::Add},
                                 {"softmax", Serve::Softmax, Arith::Add}};

// The general members and functions, by index (owned references).
std::array<PyObject*, kMemberCount> g_member_fallback{};
std::array<PyObject*, std::size(kFunctions)> g_function_fallback{};

// The one keyword a member takes on the direct road: alpha for add_ and
// sub_, value for addcmul_ and addcdiv_; null for the others.
const char* keyword_of(const Member& m) {
  if (m.serve == Serve::ArithInPlace && (m.op == Arith::Add || m.op == Arith::Sub)) return "alpha";
  if (m.serve == Serve::AddCMul || m.serve == Serve::AddCDiv) return "value";
  return nullptr;
}

// The value of the member's keyword when `kwnames` names exactly that one
// keyword; false for any other keywords.
bool keyword_value(const Member& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** value) {
  *value = nullptr;
  if (!kwnames) return true;
  const char* want = keyword_of(m);
  if (!want || PyTuple_Size(kwnames) != 1) return false;
  PyObject* name = PyTuple_GetItem(kwnames, 0);
  if (!name || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, want) != 0) return false;
  *value = args[nargs];
  return true;
}

// The value of an `alpha` keyword when `kwnames` names exactly that one, for
// the sums and differences that take it (not the operators); null otherwise.
PyObject* alpha_value(const Member& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (m.serve != Serve::Arith || (m.op != Arith::Add && m.op != Arith::Sub) || m.name[0] == '_') return nullptr;
  if (!kwnames || PyTuple_Size(kwnames) != 1) return nullptr;
  PyObject* name = PyTuple_GetItem(kwnames, 0);
  if (!name || !PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "alpha") != 0) return nullptr;
  return args[nargs];
}

// A member call (a function call passes its first argument as `self`), with
// the member's one keyword's value or null, or null to decline.
PyRef serve(const Member& m, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw = nullptr) {
  switch (m.serve) {
    case Serve::Arith: return nargs == 1 ? direct::arith(m.op, self, args[0]) : PyRef();
    case Serve::ArithInPlace:
      if (kw) return direct::update_in_place(m.op == Arith::Add ? direct::Update::Add : direct::Update::Sub, self,
                                             args, nargs, kw);
      if (m.op != Arith::Div && nargs == 1) {
        // A float16/bfloat16 receiver scaled by a number or moved by one (declined for every other).
        const direct::Update u = m.op == Arith::Mul   ? direct::Update::Scale
                                 : m.op == Arith::Add ? direct::Update::AddNumber
                                                      : direct::Update::SubNumber;
        PyRef updated = direct::update_in_place(u, self, args, nargs, nullptr);
        if (updated || PyErr_Occurred()) return updated;
      }
      return nargs == 1 ? direct::arith_in_place(m.op, self, args[0]) : PyRef();
    case Serve::Neg: return nargs == 0 ? direct::neg(self) : PyRef();
    case Serve::Sum: return nargs == 0 ? direct::sum(self) : PyRef();
    case Serve::Item: return nargs == 0 ? direct::item(self) : PyRef();
    case Serve::Subscript: {
      static PyObject* const zero = PyLong_FromLong(0);
      return nargs == 1 && zero ? direct::select(self, zero, args[0]) : PyRef();
    }
    case Serve::Select: return nargs == 2 ? direct::select(self, args[0], args[1]) : PyRef();
    case Serve::View: return nargs >= 1 ? direct::view(self, args, nargs) : PyRef();
    case Serve::Lerp: return direct::update_in_place(direct::Update::Lerp, self, args, nargs, kw);
    case Serve::AddCMul: return direct::update_in_place(direct::Update::AddCMul, self, args, nargs, kw);
    case Serve::AddCDiv: return direct::update_in_place(direct::Update::AddCDiv, self, args, nargs, kw);
    case Serve::Softmax: return direct::softmax(self, args, nargs, nullptr);
    case Serve::ZerosLike:
    case Serve::OnesLike:
    case Serve::EmptyLike: return PyRef();
  }
  return PyRef();
}

// A function call with its keywords: the table factories bind theirs
// natively; the others serve calls without keywords only.
PyRef serve_function(const Member& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using keyword_calls::Like;
  switch (m.serve) {
    case Serve::ZerosLike: return keyword_calls::like(Like::Zeros, args, nargs, kwnames);
    case Serve::OnesLike: return keyword_calls::like(Like::Ones, args, nargs, kwnames);
    case Serve::EmptyLike: return keyword_calls::like(Like::Empty, args, nargs, kwnames);
    case Serve::Softmax: return direct::softmax(args[0], args + 1, nargs - 1, kwnames);
    default:
      if (!kwnames) return serve(m, args[0], args + 1, nargs - 1);
      if (PyObject* alpha = alpha_value(m, args, nargs, kwnames); alpha && nargs == 2)
        return direct::arith_alpha(m.op, args[0], args[1], alpha);
      return PyRef();
  }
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
  // An active torch-function mode: the general member hands the call to it.
  if (function_modes_active()) return call_general(g_member_fallback[I], self, args, nargs, kwnames);
  PyObject* kw = nullptr;
  if constexpr (kMembers[I].serve == Serve::Softmax) {
    // dim and dtype may come by name; a torch-function mode sees the member.
    if (function_mode_count() == 0) {
      PyObject* out = guarded([&] { return direct::softmax(self, args, nargs, kwnames); });
      if (out || PyErr_Occurred()) return out;
    }
  } else if (keyword_value(kMembers[I], args, nargs, kwnames, &kw)) {
    PyObject* out = guarded([&] { return serve(kMembers[I], self, args, nargs, kw); });
    if (out || PyErr_Occurred()) return out;
  } else if (PyObject* alpha = alpha_value(kMembers[I], args, nargs, kwnames); alpha && nargs == 1) {
    PyObject* out = guarded([&] { return direct::arith_alpha(kMembers[I].op, self, args[0], alpha); });
    if (out || PyErr_Occurred()) return out;
  } else if (kMembers[I].serve == Serve::Sum) {
    // sum over one dimension, named by keyword.
    PyObject* out = guarded([&] { return keyword_calls::sum_dim(self, args, nargs, kwnames); });
    if (out || (PyErr_Occurred() && !take_torch_function_pending())) return out;
  }
  return call_general(g_member_fallback[I], self, args, nargs, kwnames);
}

template <std::size_t I>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs >= 1 && function_mode_count() == 0) {
    constexpr bool factory = kFunctions[I].serve == Serve::ZerosLike || kFunctions[I].serve == Serve::OnesLike ||
                             kFunctions[I].serve == Serve::EmptyLike;
    PyObject* out = guarded([&] {
      if (!factory && !kwnames) return serve(kFunctions[I], args[0], args + 1, nargs - 1);
      return serve_function(kFunctions[I], args, nargs, kwnames);
    });
    // An operand asking for __torch_function__: the general function hands the call to it.
    if (out || (PyErr_Occurred() && !take_torch_function_pending())) return out;
  }
  return call_general(g_function_fallback[I], nullptr, args, nargs, kwnames);
}

// The member's index in kMembers.
constexpr std::size_t member_index(Serve serve) {
  for (std::size_t i = 0; i < kMemberCount; ++i)
    if (kMembers[i].serve == serve) return i;
  return kMemberCount;
}
constexpr std::size_t kSubscript = member_index(Serve::Subscript);
static_assert(kSubscript < kMemberCount);

// `t[key]` through TensorBase's subscript slot: the member's own entry.
PyObject* subscript_slot(PyObject* self, PyObject* key) {
  PyObject* args[1] = {key};
  return member_entry<kSubscript>(self, args, 1, nullptr);
}

// A fast-call entry as the PyCFunction a definition stores.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> member_defs(std::index_sequence<I...>) {
  return {PyMethodDef{kMembers[I].name, as_cfunction(&member_entry<I>), METH_FASTCALL | METH_KEYWORDS, nullptr}...};
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> function_defs(std::index_sequence<I...>) {
  return {PyMethodDef{kFunctions[I].name, as_cfunction(&function_entry<I>), METH_FASTCALL | METH_KEYWORDS,
                      nullptr}...};
}

// The definitions live as long as the process: descriptors point at them.
std::array<PyMethodDef, kMemberCount> g_member_defs = member_defs(std::make_index_sequence<kMemberCount>());
std::array<PyMethodDef, std::size(kFunctions)> g_function_defs =
    function_defs(std::make_index_sequence<std::size(kFunctions)>());

// The installed direct objects, by index (borrowed: the type and the holder own them).
std::array<PyObject*, kMemberCount> g_member_objects{};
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
    if (i == kSubscript) {
      // The subscript is served by the type's own slot: its wrapper goes
      // back in front of the general member, so `t[i]` calls the slot
      // directly instead of looking the member up.
      if (PyObject_SetAttrString(tensorbase, def.ml_name, tensor::subscript_slot_wrapper()) < 0) throw PyErrSet{};
      tensor::subscript_entry = subscript_slot;
      g_member_fallback[i] = general.release();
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

PyObject* install_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    if (nargs != 2) raise(PyExc_TypeError, "_install_direct_calls(tensorbase, functions)");
    keyword_calls::install(self);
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
    "_install_direct_calls(tensorbase, functions)\n--\n\nPuts the direct members (arithmetic, "
    "negation, sum, item, subscript, select, view, softmax, the optimiser's updates) and functions in front of the general "
    "ones."};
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
