// The operator door. Every computing call from Python arrives here with its
// operator key first. A torch-dispatch mode (pre-dispatch, the user stack, or
// an infrastructure slot) or a tensor subclass overriding __torch_dispatch__
// may take the call; otherwise it goes unchanged to the native dispatcher.
#include "aten/dispatch/door.hpp"

#include <atomic>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "aten/dispatch/dispatch.hpp"
#include "aten/dispatch/function_modes.hpp"
#include "aten/dispatch/hooks.hpp"
#include "aten/dispatch/key_facts.hpp"
#include "objects/return_types.hpp"
#include "ondrel/panic.hpp"
#include "python/thread_state.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

// ---- interned names and process-wide caches ----

#define TORCH_C_NAME(fn, text)                                \
  PyObject* fn() {                                            \
    static PyObject* s = PyUnicode_InternFromString(text);    \
    if (!s) throw PyErrSet{};                                 \
    return s;                                                 \
  }
TORCH_C_NAME(n_is_in_mode, "_is_in_torch_dispatch_mode")
TORCH_C_NAME(n_suppressed, "_shim_dispatch_suppressed")
TORCH_C_NAME(n_pre_get, "_get_current_dispatch_mode_pre_dispatch")
TORCH_C_NAME(n_pre_pop, "_pop_mode_from_pre_dispatch")
TORCH_C_NAME(n_pre_set, "_set_mode_pre_dispatch")
TORCH_C_NAME(n_stack_len, "_len_torch_dispatch_stack")
TORCH_C_NAME(n_stack_at, "_get_dispatch_stack_at")
TORCH_C_NAME(n_stack_pop, "_pop_torch_dispatch_stack")
TORCH_C_NAME(n_stack_push, "_push_on_torch_dispatch_stack")
TORCH_C_NAME(n_mode_key, "_TorchDispatchModeKey")
TORCH_C_NAME(n_get_mode, "_get_dispatch_mode")
TORCH_C_NAME(n_unset_mode, "_unset_dispatch_mode")
TORCH_C_NAME(n_set_mode, "_set_dispatch_mode")
TORCH_C_NAME(n_tensor, "Tensor")
TORCH_C_NAME(n_ops, "ops")
TORCH_C_NAME(n_torch_dispatch, "__torch_dispatch__")
TORCH_C_NAME(n_torch_function, "__torch_function__")
TORCH_C_NAME(n_schema, "_schema")
TORCH_C_NAME(n_arguments, "arguments")
TORCH_C_NAME(n_returns, "returns")
TORCH_C_NAME(n_name, "name")
TORCH_C_NAME(n_kwarg_only, "kwarg_only")
TORCH_C_NAME(n_default_value, "default_value")
TORCH_C_NAME(n_type, "type")
TORCH_C_NAME(n_has_default, "has_default_value")
#undef TORCH_C_NAME

// A module cell: filled on the first successful import, never cleared.
struct ModuleCell {
  PyObject* module = nullptr;
};
ModuleCell g_python_dispatch;
ModuleCell g_torch_c;
// torch.Tensor and its __torch_dispatch__, filled together on the first
// subclass scan that finds both.
PyObject* g_tensor_type = nullptr;
PyObject* g_tensor_dispatch = nullptr;

PyRef cached_module(ModuleCell& cell, const char* name) {
  if (cell.module) return PyRef::borrow(cell.module);
  PyRef m = PyRef::checked(PyImport_ImportModule(name));
  if (!cell.module) cell.module = PyRef(m).release();  // the first stored value wins
  return PyRef::borrow(cell.module);
}

// The cached module, or null (no exception set) when the import fails.
PyRef cached_module_or_null(ModuleCell& cell, const char* name) {
  if (cell.module) return PyRef::borrow(cell.module);
  PyRef m = PyRef::steal(PyImport_ImportModule(name));
  if (!m) return PyErr_Clear(), PyRef();
  if (!cell.module) cell.module = PyRef(m).release();
  return PyRef::borrow(cell.module);
}

// Calls an attribute of `obj` with the given arguments.
PyRef call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
  PyRef fn = PyRef::checked(PyObject_GetAttr(obj, name));
  PyRef tuple = PyRef::checked(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);
  }
  return PyRef::checked(PyObject_Call(fn.get(), tuple.get(), nullptr));
}

// An attribute read on a module. A plain module's attributes are the items
// of its dictionary, so the dictionary is asked first; a missing name (or a
// module of another class) takes the full attribute read.
PyRef module_attr(PyObject* module, PyObject* name) {
  if (PyModule_CheckExact(module)) {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(PyModule_GetDict(module), name, &value) > 0) return PyRef::steal(value);
    PyErr_Clear();
  }
  return PyRef::steal(PyObject_GetAttr(module, name));
}

bool truth(PyObject* o) {
  int t = PyObject_IsTrue(o);
  if (t < 0) throw PyErrSet{};
  return t != 0;
}

std::string type_name(PyObject* o) {
  PyRef n = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!n || !PyUnicode_Check(n.get())) {
    PyErr_Clear();
    return "";
  }
  return str_of(n.get());
}

bool has_dict(PyObject* kwargs) { return kwargs && kwargs != Py_None; }

// Fills the torch.Tensor cells; false when `torch`, `Tensor` or its
// __torch_dispatch__ cannot be had.
bool fill_tensor_cells() {
  if (g_tensor_type && g_tensor_dispatch) return true;
  PyRef torch = PyRef::steal(PyImport_ImportModule("torch"));
  if (!torch) return PyErr_Clear(), false;
  PyRef t = PyRef::steal(PyObject_GetAttr(torch.get(), n_tensor()));
  if (!t) return PyErr_Clear(), false;
  PyRef d = PyRef::steal(PyObject_GetAttr(t.get(), n_torch_dispatch()));
  if (!d) return PyErr_Clear(), false;
  if (!g_tensor_type || !g_tensor_dispatch) {
    g_tensor_type = t.release();
    g_tensor_dispatch = d.release();
  }
  return true;
}

// ---- __torch_function__ of tensor subclasses ----
//
// The public functions and members are Python; the door is where all of
// them meet. A tensor operand of a subclass whose __torch_function__ is not
// switched off makes the door raise `g_function_pending` before anything is
// computed; the public entry catches it and hands its own call to the
// overrides (bootstrap `_handle_torch_function`). Exact torch.Tensor
// operands leave the door at the type comparison below.

// The torch-function state of this thread is ThreadState::function_state.
// The exception type the public entries catch; null until installed.
PyObject* g_function_pending = nullptr;
// The bootstrap's type_overrides(type): whether instances of the type ask
// for its __torch_function__.
PyObject* g_type_overrides = nullptr;
// The bootstrap's handler(public, args, kwargs).
PyObject* g_function_handler = nullptr;

// Whether `x`, a tensor operand that is not exactly torch.Tensor, asks for
// its type's __torch_function__.
bool wants_torch_function(PyObject* x) {
  if (exact_parameter(x)) return false;
  PyRef answer = PyRef::checked(
      PyObject_CallFunctionObjArgs(g_type_overrides, reinterpret_cast<PyObject*>(Py_TYPE(x)), nullptr));
  return answer.get() == Py_True;
}

[[noreturn]] void raise_function_pending() {
  PyErr_SetNone(g_function_pending);
  throw PyErrSet{};
}

bool function_gate_open() { return g_function_pending && thread_state().function_state == 0; }

// A list or tuple operand (a tensor list): its subclass tensors ask too.
void check_tensor_list(PyObject* seq) {
  const bool list = PyList_CheckExact(seq);
  const Py_ssize_t n = list ? PyList_Size(seq) : PyTuple_Size(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i);
    if (!item) throw PyErrSet{};
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(item));
    if (tp != g_tensor_type && PyType_IsSubtype(Py_TYPE(item), reinterpret_cast<PyTypeObject*>(g_tensor_type)) &&
        wants_torch_function(item))
      raise_function_pending();
  }
}

bool operands_ask_torch_function(PyObject* args, PyObject* kwargs) {
  if (!function_gate_open() || (!g_tensor_type && !fill_tensor_cells())) return false;
  auto asks = [](PyObject* x) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(x)) == g_tensor_type) return false;
    if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
      try {
        check_tensor_list(x);
      } catch (const PyErrSet&) {
        if (!take_torch_function_pending()) throw;
        return true;
      }
      return false;
    }
    return PyType_IsSubtype(Py_TYPE(x), reinterpret_cast<PyTypeObject*>(g_tensor_type)) && wants_torch_function(x);
  };
  for (Py_ssize_t i = 0, n = PyTuple_Size(args); i < n; ++i)
    if (asks(PyTuple_GetItem(args, i))) return true;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (asks(value)) return true;
  }
  return false;
}

// The type of `x` when it is a torch.Tensor subclass instance that
// overrides __torch_dispatch__. A subclass instance that asks for its
// __torch_function__ first raises the pending signal instead.
PyObject* subclass_dispatch_target(PyObject* x) {
  PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(x));
  // By type, as the override lookup is: no Python code runs for plain operands.
  if (tp == g_tensor_type) return nullptr;
  if ((PyList_CheckExact(x) || PyTuple_CheckExact(x)) && function_gate_open()) {
    check_tensor_list(x);
    return nullptr;
  }
  if (!PyType_IsSubtype(Py_TYPE(x), reinterpret_cast<PyTypeObject*>(g_tensor_type))) return nullptr;
  if (function_gate_open() && wants_torch_function(x)) raise_function_pending();
  PyRef d = PyRef::steal(PyObject_GetAttr(tp, n_torch_dispatch()));
  if (!d) return PyErr_Clear(), nullptr;
  if (d.get() == g_tensor_dispatch) return nullptr;
  return tp;
}

// Walks the values of a keyword dictionary in order; a dictionary that
// changes while it is walked is a broken invariant.
template <class F>
void for_each_value(PyObject* kwargs, F&& f) {
  if (!has_dict(kwargs)) return;
  Py_ssize_t size = PyDict_Size(kwargs);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    PyRef hold_k = PyRef::borrow(k), hold_v = PyRef::borrow(v);
    if (f(v)) return;
    if (PyDict_Size(kwargs) != size) ondrel::panic("torch._C shim: keyword dictionary changed size during dispatch");
  }
}

// ---- the argument form handed to __torch_dispatch__ ----

struct Seated {
  PyRef args;
  PyRef kwargs;  // null for none
};

Seated seat_positionally(PyObject* func, PyObject* args, PyObject* kwargs) {
  if (!has_dict(kwargs)) return {PyRef::borrow(args), PyRef()};
  if (PyDict_Size(kwargs) == 0) return {PyRef::borrow(args), PyRef::borrow(kwargs)};
  Seated unchanged{PyRef::borrow(args), PyRef::borrow(kwargs)};
  PyRef schema = PyRef::steal(PyObject_GetAttr(func, n_schema()));
  if (!schema) return PyErr_Clear(), unchanged;
  PyRef arguments = PyRef::steal(PyObject_GetAttr(schema.get(), n_arguments()));
  if (!arguments) return PyErr_Clear(), unchanged;
  Py_ssize_t n = PyObject_Size(arguments.get());
  if (n < 0) throw PyErrSet{};
  Py_ssize_t given = PyTuple_Size(args);

  // The schema arguments after the given positional ones, up to the first keyword-only one.
  std::vector<PyRef> slots;
  for (Py_ssize_t i = given; i < n; ++i) {
    PyRef idx = py_int(i);
    PyRef member = PyRef::checked(PyObject_GetItem(arguments.get(), idx.get()));
    PyRef kwonly = PyRef::checked(PyObject_GetAttr(member.get(), n_kwarg_only()));
    if (truth(kwonly.get())) break;
    slots.push_back(std::move(member));
  }
  std::vector<PyRef> names;
  size_t m = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    PyRef name = PyRef::checked(PyObject_GetAttr(slots[i].get(), n_name()));
    int has = PyDict_Contains(kwargs, name.get());
    if (has < 0) throw PyErrSet{};
    if (has) m = i + 1;
    names.push_back(std::move(name));
  }
  PyRef positional = PyRef::checked(PySequence_List(args));
  for (size_t i = 0; i < m; ++i) {
    PyObject* present = PyDict_GetItemWithError(kwargs, names[i].get());  // borrowed
    if (!present && PyErr_Occurred()) throw PyErrSet{};
    PyRef value;
    if (present) {
      value = PyRef::borrow(present);
    } else {
      PyRef has_default = call_method(slots[i].get(), n_has_default(), {});
      if (!truth(has_default.get())) return unchanged;
      value = PyRef::checked(PyObject_GetAttr(slots[i].get(), n_default_value()));
    }
    if (PyList_Append(positional.get(), value.get()) < 0) throw PyErrSet{};
  }
  // Name table of the schema: name -> member.
  PyRef table = PyRef::checked(PyDict_New());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef idx = py_int(i);
    PyRef member = PyRef::checked(PyObject_GetItem(arguments.get(), idx.get()));
    PyRef name = PyRef::steal(PyObject_GetAttr(member.get(), n_name()));
    if (!name || !PyUnicode_Check(name.get())) {
      PyErr_Clear();
      continue;
    }
    if (PyDict_SetItem(table.get(), name.get(), member.get()) < 0) throw PyErrSet{};
  }
  PyRef out = PyRef::checked(PyDict_New());
  Py_ssize_t size = PyDict_Size(kwargs);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    PyRef key = PyRef::borrow(k), val = PyRef::borrow(v);
    bool drop = false;
    for (size_t i = 0; i < m && !drop; ++i) {
      int eq = PyObject_RichCompareBool(key.get(), names[i].get(), Py_EQ);
      if (eq < 0) throw PyErrSet{};
      drop = eq != 0;
    }
    if (!drop && PyUnicode_Check(key.get())) {
      PyObject* member = PyDict_GetItemWithError(table.get(), key.get());
      if (!member && PyErr_Occurred()) throw PyErrSet{};
      if (member) drop = is_schema_default(member, val.get());
    }
    if (!drop && PyDict_SetItem(out.get(), key.get(), val.get()) < 0) throw PyErrSet{};
    if (PyDict_Size(kwargs) != size) ondrel::panic("torch._C shim: keyword dictionary changed size during dispatch");
  }
  return {PyRef::checked(PyList_AsTuple(positional.get())), std::move(out)};
}

// ---- modes ----

enum class ModeKind { PreDispatch, Stack, Infrastructure };
struct FoundMode {
  PyRef mode;
  ModeKind kind;
  PyRef key;  // the infrastructure slot
};

std::optional<FoundMode> find_mode() {
  // Pre-dispatch.
  if (PyRef ops = PyRef::steal(PyImport_ImportModule("torch._ops"))) {
    PyRef fn = PyRef::steal(PyObject_GetAttr(ops.get(), n_pre_get()));
    PyRef m = fn ? PyRef::steal(PyObject_CallNoArgs(fn.get())) : PyRef();
    if (m && m.get() != Py_None) return FoundMode{std::move(m), ModeKind::PreDispatch, {}};
    if (!m) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyRef c = cached_module_or_null(g_torch_c, "torch._C");
  if (!c) return std::nullopt;
  // The user stack.
  long long n = 0;
  {
    PyRef fn = PyRef::steal(PyObject_GetAttr(c.get(), n_stack_len()));
    PyRef len = fn ? PyRef::steal(PyObject_CallNoArgs(fn.get())) : PyRef();
    if (len && PyLong_Check(len.get())) {
      n = PyLong_AsLongLong(len.get());
      if (n == -1 && PyErr_Occurred()) n = 0;
    }
    PyErr_Clear();
  }
  if (n > 0) {
    PyRef idx = py_int(n - 1);
    PyRef m = call_method(c.get(), n_stack_at(), {idx.get()});
    return FoundMode{std::move(m), ModeKind::Stack, {}};
  }
  // Infrastructure slots, last member first.
  PyRef key_type = PyRef::steal(PyObject_GetAttr(c.get(), n_mode_key()));
  if (!key_type) return PyErr_Clear(), std::nullopt;
  PyRef it = PyRef::steal(PyObject_GetIter(key_type.get()));
  if (!it) return PyErr_Clear(), std::nullopt;
  std::vector<PyRef> members;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) members.push_back(std::move(item));
  if (PyErr_Occurred()) throw PyErrSet{};
  for (auto k = members.rbegin(); k != members.rend(); ++k) {
    PyRef fn = PyRef::steal(PyObject_GetAttr(c.get(), n_get_mode()));
    if (!fn) {
      PyErr_Clear();
      continue;
    }
    PyRef m = PyRef::steal(PyObject_CallFunctionObjArgs(fn.get(), k->get(), nullptr));
    if (!m) {
      PyErr_Clear();
      continue;
    }
    if (m.get() != Py_None) return FoundMode{std::move(m), ModeKind::Infrastructure, *k};
  }
  return std::nullopt;
}

PyRef call_mode(const FoundMode& found, PyObject* op, PyObject* rest, PyObject* kwargs) {
  PyRef func = op_overload(op);
  Seated s = seat_positionally(func.get(), rest, kwargs);
  PyRef types = overriding_types(s.args.get(), s.kwargs.get());
  PyObject* k = s.kwargs ? s.kwargs.get() : Py_None;
  PyRef r = call_method(found.mode.get(), n_torch_dispatch(), {func.get(), types.get(), s.args.get(), k});
  return reshape_to_schema(std::move(r), func.get());
}

PyRef serve_mode(FoundMode found, PyObject* op, PyObject* rest, PyObject* kwargs) {
  // Pop.
  PyRef owner;
  switch (found.kind) {
    case ModeKind::PreDispatch:
      owner = PyRef::checked(PyImport_ImportModule("torch._ops"));
      call_method(owner.get(), n_pre_pop(), {});
      break;
    case ModeKind::Stack:
      owner = cached_module(g_torch_c, "torch._C");
      call_method(owner.get(), n_stack_pop(), {});
      break;
    case ModeKind::Infrastructure:
      owner = cached_module(g_torch_c, "torch._C");
      call_method(owner.get(), n_unset_mode(), {found.key.get()});
      break;
  }
  // Call below autograd, as upstream's Python key sits below it: the handler's
  // own calls record nothing and refuse no leaf write; the call itself is
  // checked before and recorded after. Whatever happens, put the mode back.
  // The call's exception wins over the restore's.
  const std::string key = str_of(op);
  PyRef result;
  PyRef failure;
  try {
    hooks::check_write(key, rest, kwargs);
    tensor::BelowAutograd below;
    result = call_mode(found, op, rest, kwargs);
  } catch (...) {
    set_python_error_from_current_exception();
    failure = PyRef::steal(PyErr_GetRaisedException());
  }
  PyObject* restore_name = found.kind == ModeKind::PreDispatch ? n_pre_set()
                           : found.kind == ModeKind::Stack     ? n_stack_push()
                                                               : n_set_mode();
  PyRef restore_failure;
  try {
    call_method(owner.get(), restore_name, {found.mode.get()});
  } catch (...) {
    set_python_error_from_current_exception();
    restore_failure = PyRef::steal(PyErr_GetRaisedException());
  }
  if (failure || restore_failure) {
    PyErr_SetRaisedException(failure ? failure.release() : restore_failure.release());
    throw PyErrSet{};
  }
  record_grad(key, rest, kwargs, result.get());
  return result;
}

// Modes held by all threads together; a thread that ends with a mode still
// held keeps the count above zero, which only costs the direct calls.
std::atomic<long> g_mode_holds{0};

}  // namespace

long torch_function_state() { return thread_state().function_state; }

long set_torch_function_state(long state) { return std::exchange(thread_state().function_state, state); }

void install_torch_function_gate(PyObject* pending, PyObject* handler, PyObject* type_overrides) {
  if (!PyType_Check(pending) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(pending),
                                                  reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
    raise(PyExc_TypeError, "the torch-function gate needs an exception type");
  // Kept for the process: the door may hold them while a call is in flight.
  g_function_pending = PyRef::borrow(pending).release();
  g_function_handler = PyRef::borrow(handler).release();
  g_type_overrides = PyRef::borrow(type_overrides).release();
}

PyRef hand_to_torch_function(PyObject* public_fn, PyObject* args, PyObject* kwargs) {
  if (!g_function_handler) raise(PyExc_RuntimeError, "torch._C shim: no torch-function handler installed");
  PyRef k = kwargs ? PyRef::borrow(kwargs) : PyRef::checked(PyDict_New());
  return PyRef::checked(PyObject_CallFunctionObjArgs(g_function_handler, public_fn, args, k.get(), nullptr));
}

bool receiver_asks_torch_function(PyObject* x) {
  return function_gate_open() && (g_tensor_type || fill_tensor_cells()) && PyType_IsSubtype(Py_TYPE(x), reinterpret_cast<PyTypeObject*>(g_tensor_type)) &&
         wants_torch_function(x);
}

bool function_modes_active() { return function_modes_active(thread_state()); }
bool function_modes_active(const ThreadState& s) { return s.function_modes > 0 && s.function_state != 2; }

bool take_torch_function_pending() {
  if (!g_function_pending || !PyErr_ExceptionMatches(g_function_pending)) return false;
  PyErr_Clear();
  return true;
}

bool plain_for_door(PyObject* o) {
  return (g_tensor_type || fill_tensor_cells()) && reinterpret_cast<PyObject*>(Py_TYPE(o)) == g_tensor_type;
}

bool exact_parameter(PyObject* o) {
  // Looked up once torch.nn.parameter has been imported (by whoever made the
  // Parameter), then kept for the process.
  static PyObject* parameter = nullptr;
  if (!parameter) {
    PyRef module = PyRef::steal(PyImport_ImportModule("torch.nn.parameter"));
    if (!module) return PyErr_Clear(), false;
    PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), "Parameter"));
    if (!type || !PyType_Check(type.get())) return PyErr_Clear(), false;
    parameter = type.release();
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == parameter;
}

bool dispatch_modes_quiet() { return g_mode_holds.load(std::memory_order_relaxed) <= 0; }

void note_dispatch_mode(long delta) { g_mode_holds.fetch_add(delta, std::memory_order_relaxed); }

bool dispatch_suppressed() {
  PyRef c = cached_module_or_null(g_torch_c, "torch._C");
  if (!c) return false;
  PyRef fn = PyRef::steal(PyObject_GetAttr(c.get(), n_suppressed()));
  if (!fn) return PyErr_Clear(), false;
  PyRef r = PyRef::steal(PyObject_CallNoArgs(fn.get()));
  if (!r) return PyErr_Clear(), false;
  int t = PyObject_IsTrue(r.get());
  if (t < 0) return PyErr_Clear(), false;
  return t != 0;
}

PyRef op_overload(PyObject* op_obj) {
  std::string op = str_of(op_obj);
  size_t p1 = op.find('.');
  std::string ns = op.substr(0, p1), name, overload;
  if (p1 != std::string::npos) {
    size_t p2 = op.find('.', p1 + 1);
    name = op.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1);
    if (p2 != std::string::npos) overload = op.substr(p2 + 1);
  }
  if (overload.empty()) overload = "default";
  PyRef obj = PyRef::checked(PyImport_ImportModule("torch"));
  obj = PyRef::checked(PyObject_GetAttr(obj.get(), n_ops()));
  for (const std::string& part : {ns, name, overload}) obj = PyRef::checked(PyObject_GetAttrString(obj.get(), part.c_str()));
  return obj;
}

bool is_schema_default(PyObject* argument, PyObject* value) {
  PyRef has = call_method(argument, n_has_default(), {});
  if (!truth(has.get())) return false;
  PyRef d = PyRef::checked(PyObject_GetAttr(argument, n_default_value()));
  if (value == Py_None) return d.get() == Py_None;
  bool d_is_bool = Py_IS_TYPE(d.get(), &PyBool_Type);
  if (Py_IS_TYPE(value, &PyBool_Type)) {
    if (!d_is_bool) return false;
  } else if (PyLong_Check(value) || PyFloat_Check(value) || PyUnicode_Check(value)) {
    if (d_is_bool) return false;
  } else {
    return false;
  }
  int eq = PyObject_RichCompareBool(value, d.get(), Py_EQ);
  if (eq < 0) throw PyErrSet{};
  return eq != 0;
}

PyRef overriding_types(PyObject* args, PyObject* kwargs) {
  PyRef torch = PyRef::checked(PyImport_ImportModule("torch"));
  PyRef tensor = PyRef::checked(PyObject_GetAttr(torch.get(), n_tensor()));
  PyRef base = PyRef::steal(PyObject_GetAttr(tensor.get(), n_torch_dispatch()));
  if (!base) PyErr_Clear();
  std::vector<PyObject*> seen;
  PyRef out = PyRef::checked(PyList_New(0));
  auto consider = [&](PyObject* item) {
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(item));
    PyRef d = PyRef::steal(PyObject_GetAttr(tp, n_torch_dispatch()));
    if (!d) {
      PyErr_Clear();
      return false;
    }
    if (base && d.get() == base.get()) return false;
    for (PyObject* s : seen)
      if (s == tp) return false;
    seen.push_back(tp);
    if (PyList_Append(out.get(), tp) < 0) throw PyErrSet{};
    return false;
  };
  Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n; ++i) consider(PyTuple_GetItem(args, i));
  for_each_value(kwargs, consider);
  return PyRef::checked(PyList_AsTuple(out.get()));
}

// The torch.return_types tuple of an operator whose `n` returns are all
// named ("aten::topk" returning values and indices: topk), or null.
static PyObject* named_returns_type(PyObject* schema, PyObject* returns, Py_ssize_t n) {
  std::vector<std::string> fields;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef at = py_int(i);
    PyRef ret = PyRef::steal(PyObject_GetItem(returns, at.get()));
    PyRef name = ret ? PyRef::steal(PyObject_GetAttr(ret.get(), n_name())) : PyRef();
    if (!name || !PyUnicode_Check(name.get()) || PyUnicode_GetLength(name.get()) == 0) return PyErr_Clear(), nullptr;
    fields.push_back(str_of(name.get()));
  }
  PyRef op = PyRef::steal(PyObject_GetAttr(schema, n_name()));
  if (!op || !PyUnicode_Check(op.get())) return PyErr_Clear(), nullptr;
  std::string base = str_of(op.get());
  base = base.substr(base.find("::") == std::string::npos ? 0 : base.find("::") + 2);
  return objects::return_type(base, fields);
}

PyRef reshape_to_schema(PyRef result, PyObject* func) {
  PyObject* r = result.get();
  if (!PyTuple_Check(r) && !PyList_Check(r)) return result;
  PyRef schema = PyRef::steal(PyObject_GetAttr(func, n_schema()));
  PyRef returns = schema ? PyRef::steal(PyObject_GetAttr(schema.get(), n_returns())) : PyRef();
  Py_ssize_t n = returns ? PyObject_Size(returns.get()) : -1;
  if (n < 0) return PyErr_Clear(), result;
  if (n > 1) {
    // Named returns come back as the operator's torch.return_types tuple, as
    // the native kernels build it, whatever the mode or subclass that served
    // the call handed back.
    PyRef items = PyRef::checked(PySequence_Tuple(r));
    PyObject* named = PyTuple_Size(items.get()) == n ? named_returns_type(schema.get(), returns.get(), n) : nullptr;
    return named ? PyRef::checked(PyObject_CallFunctionObjArgs(named, items.get(), nullptr)) : items;
  }
  if (Py_IS_TYPE(r, &PyTuple_Type) || Py_IS_TYPE(r, &PyList_Type)) return result;
  if (n == 1) {
    PyRef zero = py_int(0);
    PyRef first = PyRef::steal(PyObject_GetItem(returns.get(), zero.get()));
    PyRef type = first ? PyRef::steal(PyObject_GetAttr(first.get(), n_type())) : PyRef();
    PyRef text = type ? PyRef::steal(PyObject_Str(type.get())) : PyRef();
    if (!text || !PyUnicode_Check(text.get())) return PyErr_Clear(), result;
    std::string s = str_of(text.get());
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "[]") == 0) return PyRef::checked(PySequence_List(r));
  }
  return result;
}

namespace {
// The key of a door call, args[0] of its `n` positional arguments.
PyObject* door_key(PyObject* const* args, Py_ssize_t n) {
  if (n < 1) raise(PyExc_TypeError, "_aten_dispatch() missing 1 required positional argument: 'op'");
  PyObject* op = args[0];
  if (!PyUnicode_Check(op))
    raise(PyExc_TypeError, "argument 'op': '" + type_name(op) + "' object cannot be converted to 'PyString'");
  return op;
}
}  // namespace

PyRef aten_dispatch_entry(PyObject* args, PyObject* kwargs) {
  Py_ssize_t n = PyTuple_Size(args);
  PyObject* first = n > 0 ? PyTuple_GetItem(args, 0) : nullptr;
  PyObject* op = door_key(&first, n);
  PyRef rest = PyRef::checked(PyTuple_GetSlice(args, 1, n));
  return door_call(op, rest.get(), kwargs);
}

PyRef aten_dispatch_vector(PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  // The keyword dictionary first, as the interpreter builds it for a call
  // that takes one.
  PyRef kwargs;
  const Py_ssize_t nk = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nk > 0) {
    kwargs = PyRef::checked(PyDict_New());
    for (Py_ssize_t i = 0; i < nk; ++i)
      if (PyDict_SetItem(kwargs.get(), PyTuple_GetItem(kwnames, i), args[n + i]) < 0) throw PyErrSet{};
  }
  PyObject* op = door_key(args, n);
  PyRef rest = PyRef::checked(PyTuple_New(n - 1));
  for (Py_ssize_t i = 1; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SetItem(rest.get(), i - 1, args[i]);
  }
  return door_call(op, rest.get(), kwargs.get());
}

PyRef door_call(PyObject* op, PyObject* rest, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_Size(rest) + 1;
  if (kwargs == Py_None) kwargs = nullptr;

  // Mode gate.
  bool modes = false;
  if (PyRef pd = cached_module_or_null(g_python_dispatch, "torch.utils._python_dispatch")) {
    PyRef flag = module_attr(pd.get(), n_is_in_mode());
    if (flag) {
      int t = PyObject_IsTrue(flag.get());
      modes = t > 0;
    }
    PyErr_Clear();
  }
  if (modes && !dispatch_suppressed()) {
    if (auto found = find_mode()) return serve_mode(std::move(*found), op, rest, kwargs);
  }

  // Subclass scan.
  if (fill_tensor_cells()) {
    PyObject* target = nullptr;
    for (Py_ssize_t i = 0; i < n - 1; ++i) {
      PyObject* x = PyTuple_GetItem(rest, i);
      if (reinterpret_cast<PyObject*>(Py_TYPE(x)) == g_tensor_type) continue;  // the common case, in line
      if (PyObject* t = subclass_dispatch_target(x); t && !target) target = t;
    }
    for_each_value(kwargs, [&](PyObject* v) {
      if (PyObject* t = subclass_dispatch_target(v); t && !target) target = t;
      return false;
    });
    if (target && !dispatch_suppressed()) {
      PyRef hold = PyRef::borrow(target);
      PyRef func = op_overload(op);
      Seated s = seat_positionally(func.get(), rest, kwargs);
      PyRef types = overriding_types(s.args.get(), s.kwargs.get());
      if (!s.kwargs) s.kwargs = PyRef::checked(PyDict_New());
      PyRef r = call_method(target, n_torch_dispatch(), {func.get(), types.get(), s.args.get(), s.kwargs.get()});
      if (r.get() != Py_NotImplemented) return reshape_to_schema(std::move(r), func.get());
    }
  }
  return aten_dispatch(key_facts(op), rest, kwargs);
}

}  // namespace torch_c::aten
