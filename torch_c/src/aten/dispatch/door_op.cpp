// The callable of an operator overload with a schema (what
// torch.ops.<ns>.<op>.<overload> calls): a native object holding the
// operator key and what the schema's strict binding fixes. A call whose
// positional count and keyword names the schema takes, with no None where one
// may be refused, a plain Python number in every number slot, a tensor
// (or None) in every tensor slot and Python ints (a list or tuple of them)
// in every int (int list) slot, goes
// straight to the door with its own argument tuple and keyword dictionary;
// every other call is bound by the binding's `bind_direct` first, which refuses it with upstream's message or returns what the door
// takes (the bootstrap's _DoorBinding, 26_door_binding.py). A call of
// add/sub/mul/div.Tensor with two tensors tries the direct arithmetic first
// (elementwise/direct_arith.cpp), which serves it only where the door would
// compute the same result and declines everything else.
#include "aten/dispatch/door_op.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/keyword_calls.hpp"
#include "aten/elementwise/direct_arith.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {
namespace {

struct DoorOp {
  PyObject_HEAD
  PyObject* dict;      // the instance dictionary (__name__, __qualname__, ...)
  PyObject* key;       // str: the operator key
  PyObject* bind;      // binding.bind_direct(args, kwargs) -> (args, kwargs), or (answer,)
  PyObject* int_value;  // binding.refuse_int_value(args, kwargs): raises upstream's refusal, if any
  PyObject* number_names;  // tuple: the names of the number slots
  PyObject* tensor_names;  // tuple: the names of the tensor slots
  PyObject* allowed;   // tuple: for n positional arguments, the names that may follow as keywords
  PyObject* required;  // tuple: for n positional arguments, the names that must follow as keywords
  Py_ssize_t lo;       // fewest positional arguments a call without keywords binds with unchecked
  Py_ssize_t n_positional;
  std::vector<Py_ssize_t>* none_at;    // positions where a None needs the binding
  std::vector<Py_ssize_t>* number_at;  // positions of the number slots
  std::vector<Py_ssize_t>* tensor_at;  // positions of the tensor slots
  std::vector<Py_ssize_t>* int_at;     // positions of the int slots
  std::vector<Py_ssize_t>* int_list_at;  // positions of the int list slots
  PyObject* int_names;       // tuple: the names of the int slots
  PyObject* int_list_names;  // tuple: the names of the int list slots
  int direct;          // the direct arithmetic of a two-tensor overload (direct::Arith), or -1
  bool sum_dims;       // aten.sum.dim_IntList, which sums over one dimension directly
};

// The overloads taking two tensors that the direct arithmetic serves as the
// door would (torch.add(a, b) and a + b reach the same overloads the same way).
constexpr std::pair<const char*, direct::Arith> kDirectKeys[] = {
    {"aten.add.Tensor", direct::Arith::Add},
    {"aten.sub.Tensor", direct::Arith::Sub},
    {"aten.mul.Tensor", direct::Arith::Mul},
    {"aten.div.Tensor", direct::Arith::Div},
};

DoorOp& D(PyObject* o) { return *reinterpret_cast<DoorOp*>(o); }

// A value a number slot takes without a closer look: a Python number of
// its exact type, or None (judged by the None rules).
bool plain_number(PyObject* v) {
  return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) || PyComplex_CheckExact(v);
}

// Whether a number slot given by position holds anything else.
bool numbers_need_binding(const DoorOp& d, PyObject* args, Py_ssize_t n) {
  for (Py_ssize_t i : *d.number_at)
    if (i < n && !plain_number(PyTuple_GetItem(args, i))) return true;
  return false;
}

// A value an int slot takes without a closer look: a Python int or bool,
// or None (judged by the None rules).
bool plain_int(PyObject* v) { return v == Py_None || PyLong_CheckExact(v) || PyBool_Check(v); }

// A value an int list slot takes without a closer look: a list or tuple of
// Python ints or bools, or None.
bool plain_int_list(PyObject* v) {
  if (v == Py_None) return true;
  const bool list = PyList_CheckExact(v);
  if (!list && !PyTuple_CheckExact(v)) return false;
  const Py_ssize_t n = list ? PyList_Size(v) : PyTuple_Size(v);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i);
    if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return false;
  }
  return true;
}

// Whether an int slot or int list slot given by position holds anything else.
bool ints_need_binding(const DoorOp& d, PyObject* args, Py_ssize_t n) {
  for (Py_ssize_t i : *d.int_at)
    if (i < n && !plain_int(PyTuple_GetItem(args, i))) return true;
  for (Py_ssize_t i : *d.int_list_at)
    if (i < n && !plain_int_list(PyTuple_GetItem(args, i))) return true;
  return false;
}

// A value in a tensor slot that is neither a tensor nor None.
bool not_tensor(PyObject* v) { return v && v != Py_None && !tensor::is_tensor(v); }

// Whether a tensor slot given by position holds neither a tensor nor None.
bool tensors_need_binding(const DoorOp& d, PyObject* args, Py_ssize_t n) {
  for (Py_ssize_t i : *d.tensor_at)
    if (i < n && not_tensor(PyTuple_GetItem(args, i))) return true;
  return false;
}

// Whether the string `name` is one of the strings of the tuple `names`.
bool named_in(PyObject* names, PyObject* name) {
  const Py_ssize_t count = PyTuple_Size(names);
  for (Py_ssize_t i = 0; i < count; ++i)
    if (PyTuple_GetItem(names, i) == name) return true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int eq = PyUnicode_Compare(PyTuple_GetItem(names, i), name);
    if (eq == -1 && PyErr_Occurred()) throw PyErrSet{};
    if (eq == 0) return true;
  }
  return false;
}

bool none_in_place(const DoorOp& d, PyObject* args, Py_ssize_t n) {
  for (Py_ssize_t i : *d.none_at)
    if (i < n && PyTuple_GetItem(args, i) == Py_None) return true;
  return false;
}

// Whether a call with keywords needs the binding: more positional arguments
// than the schema takes, a name that may not follow them, a name that must
// and is missing, a None among the keyword values or in a position that may
// refuse it. (The binding leaves a call that binds as it is, so asking it
// for any None keyword value changes no outcome.)
bool keywords_need_binding(const DoorOp& d, PyObject* args, Py_ssize_t n, PyObject* kwargs) {
  if (n > d.n_positional) return true;
  PyObject* allowed = PyTuple_GetItem(d.allowed, n);
  PyObject* required = PyTuple_GetItem(d.required, n);
  if (!allowed || !required) throw PyErrSet{};
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(kwargs, &pos, &k, &v)) {
    if (v == Py_None || !PyUnicode_Check(k)) return true;
    int has = PySet_Contains(allowed, k);
    if (has < 0) throw PyErrSet{};
    if (!has) return true;
    // A number slot holding anything but a plain number, a tensor slot
    // holding neither a tensor nor None.
    if (!plain_number(v) && named_in(d.number_names, k)) return true;
    if (not_tensor(v) && named_in(d.tensor_names, k)) return true;
    // An int slot or int list slot holding anything else.
    if (!plain_int(v) && named_in(d.int_names, k)) return true;
    if (!plain_int_list(v) && named_in(d.int_list_names, k)) return true;
  }
  if (PySet_Size(required) > 0) {
    PyRef it = PyRef::checked(PyObject_GetIter(required));
    while (PyRef name = PyRef::steal(PyIter_Next(it.get()))) {
      int has = PyDict_Contains(kwargs, name.get());
      if (has < 0) throw PyErrSet{};
      if (!has) return true;
    }
    if (PyErr_Occurred()) throw PyErrSet{};
  }
  return none_in_place(d, args, n) || numbers_need_binding(d, args, n) || tensors_need_binding(d, args, n) ||
         ints_need_binding(d, args, n);
}

// The answer of a call the binding answered itself (it returns a 1-tuple,
// e.g. an in-place sum whose receiver is a number), else none.
PyRef answered(PyObject* bound) {
  if (!PyTuple_Check(bound) || PyTuple_Size(bound) != 1) return PyRef();
  return PyRef::borrow(PyTuple_GetItem(bound, 0));
}

// The door's answer; where the door refuses with a ValueError or TypeError,
// an integer beyond int64 or a float in an int slot is refused with
// upstream's RuntimeError instead (the binding names it), and any other
// refusal stands.
PyRef door(const DoorOp& d, PyObject* args, PyObject* kwargs) {
  try {
    return door_call(d.key, args, kwargs);
  } catch (...) {
    set_python_error_from_current_exception();
  }
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyRef refused = PyRef::steal(PyErr_GetRaisedException());
    PyRef empty = PyRef::checked(PyDict_New());
    PyRef checked =
        PyRef::steal(PyObject_CallFunctionObjArgs(d.int_value, args, kwargs ? kwargs : empty.get(), nullptr));
    if (!checked) throw PyErrSet{};
    PyErr_SetRaisedException(refused.release());
  }
  throw PyErrSet{};
}

// The keyword of the sums' and differences' factor.
PyObject* alpha_name() {
  static PyObject* const name = intern_name("alpha");
  return name;
}

PyRef call(PyObject* self, PyObject* args, PyObject* kwargs, bool direct_tried) {
  const DoorOp& d = D(self);
  const Py_ssize_t n = PyTuple_Size(args);
  if (kwargs && PyDict_Size(kwargs) > 0) {
    if (d.direct >= 0 && n == 2 && PyDict_Size(kwargs) == 1 && !direct_tried) {
      // Two tensors and a number alpha: the direct arithmetic, unless it declines.
      PyObject* x = PyTuple_GetItem(args, 0);
      PyObject* y = PyTuple_GetItem(args, 1);
      if (PyObject* alpha = PyDict_GetItemWithError(kwargs, alpha_name()))
        if (tensor::is_tensor(x) && tensor::is_tensor(y))
          if (PyRef r = direct::arith_alpha(static_cast<direct::Arith>(d.direct), x, y, alpha)) return r;
      if (PyErr_Occurred()) throw PyErrSet{};
    }
    if (!keywords_need_binding(d, args, n, kwargs)) return door(d, args, kwargs);
    PyRef bound = PyRef::checked(PyObject_CallFunctionObjArgs(d.bind, args, kwargs, nullptr));
    if (PyRef answer = answered(bound.get())) return answer;
    if (!PyTuple_Check(bound.get()) || PyTuple_Size(bound.get()) != 2)
      raise(PyExc_TypeError, "torch._C shim: an operator binding returned no (args, kwargs) pair");
    PyRef a = PyRef::checked(PySequence_Tuple(PyTuple_GetItem(bound.get(), 0)));
    PyObject* kw = PyTuple_GetItem(bound.get(), 1);
    PyRef k = PyRef::checked(PyDict_New());
    if (PyDict_Merge(k.get(), kw, 1) < 0) throw PyErrSet{};
    return door(d, a.get(), PyDict_Size(k.get()) > 0 ? k.get() : nullptr);
  }
  if (d.direct >= 0 && n == 2 && !direct_tried) {
    // Two tensors: the direct arithmetic, unless it declines.
    PyObject* x = PyTuple_GetItem(args, 0);
    PyObject* y = PyTuple_GetItem(args, 1);
    if (tensor::is_tensor(x) && tensor::is_tensor(y))
      if (PyRef r = direct::arith(static_cast<direct::Arith>(d.direct), x, y)) return r;
  }
  if (d.sum_dims && (n == 2 || n == 3)) {
    // A sum over one dimension given as an int or a list or tuple of one int.
    PyObject* dim = PyTuple_GetItem(args, 1);
    if (PyList_CheckExact(dim) && PyList_Size(dim) == 1) dim = PyList_GetItem(dim, 0);
    else if (PyTuple_CheckExact(dim) && PyTuple_Size(dim) == 1) dim = PyTuple_GetItem(dim, 0);
    PyObject* keepdim = n == 3 ? PyTuple_GetItem(args, 2) : Py_False;
    if (PyLong_CheckExact(dim) && (keepdim == Py_True || keepdim == Py_False))
      if (PyRef r = keyword_calls::sum_one_dim(PyTuple_GetItem(args, 0), dim, keepdim == Py_True)) return r;
  }
  if (n >= d.lo && n <= d.n_positional && !none_in_place(d, args, n) && !numbers_need_binding(d, args, n) &&
      !tensors_need_binding(d, args, n) && !ints_need_binding(d, args, n))
    return door(d, args, nullptr);
  PyRef empty = PyRef::checked(PyDict_New());
  PyRef bound = PyRef::checked(PyObject_CallFunctionObjArgs(d.bind, args, empty.get(), nullptr));
  if (PyRef answer = answered(bound.get())) return answer;
  PyRef first = PyRef::checked(PySequence_GetItem(bound.get(), 0));
  PyRef a = PyRef::checked(PySequence_Tuple(first.get()));
  return door(d, a.get(), nullptr);
}

// A call while a torch-function mode is active, or one whose operand asks
// for __torch_function__, is handed to the overrides with the operator
// overload as the public function.
PyObject* tp_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Two operands exactly torch.Tensor (which never ask for __torch_function__),
  // alone or with a Python number as alpha (which never asks either; the
  // direct arithmetic declines anything else), and no mode: the direct
  // arithmetic first, without the general checks.
  bool direct_tried = false;
  const Py_ssize_t n_keywords = kwargs ? PyDict_Size(kwargs) : 0;
  if (D(self).direct >= 0 && PyTuple_Size(args) == 2 && n_keywords <= 1 && !function_modes_active()) {
    PyObject* x = PyTuple_GetItem(args, 0);
    PyObject* y = PyTuple_GetItem(args, 1);
    if (plain_for_door(x) && plain_for_door(y)) {
      const auto op = static_cast<direct::Arith>(D(self).direct);
      PyObject* out = guarded([&] {
        if (n_keywords == 0) return direct::arith(op, x, y);
        Py_ssize_t pos = 0;
        PyObject *name, *alpha;
        if (!PyDict_Next(kwargs, &pos, &name, &alpha) || name != alpha_name()) return PyRef();
        return direct::arith_alpha(op, x, y, alpha);
      });
      if (out || PyErr_Occurred()) return out;
      direct_tried = true;
    }
  }
  const int overrides = guarded_int([&] {
    return function_modes_active() ||
           operands_ask_torch_function(args, kwargs && PyDict_Size(kwargs) > 0 ? kwargs : nullptr);
  });
  if (overrides < 0) return nullptr;
  if (overrides)
    return guarded([&] { return hand_to_torch_function(op_overload(D(self).key).get(), args, kwargs); });
  PyObject* out = guarded([&] { return call(self, args, kwargs, direct_tried); });
  if (out || !take_torch_function_pending()) return out;
  return guarded([&] { return hand_to_torch_function(op_overload(D(self).key).get(), args, kwargs); });
}

void tp_dealloc(PyObject* self) {
  DoorOp& d = D(self);
  Py_CLEAR(d.dict);
  Py_CLEAR(d.key);
  Py_CLEAR(d.bind);
  Py_CLEAR(d.int_value);
  Py_CLEAR(d.number_names);
  Py_CLEAR(d.tensor_names);
  Py_CLEAR(d.int_names);
  Py_CLEAR(d.int_list_names);
  Py_CLEAR(d.allowed);
  Py_CLEAR(d.required);
  delete d.none_at;
  d.none_at = nullptr;
  delete d.number_at;
  d.number_at = nullptr;
  delete d.tensor_at;
  d.tensor_at = nullptr;
  delete d.int_at;
  d.int_at = nullptr;
  delete d.int_list_at;
  d.int_list_at = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(DoorOp, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(tp_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_members, kMembers},
    {Py_tp_doc, const_cast<char*>("The callable of an operator overload with a schema.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"torch._C._DoorOp", sizeof(DoorOp), 0, Py_TPFLAGS_DEFAULT, kSlots};
PyTypeObject* g_type = nullptr;

PyObject* attr(PyObject* o, const char* name) {
  PyRef v = PyRef::checked(PyObject_GetAttrString(o, name));
  return v.release();
}

Py_ssize_t size_attr(PyObject* o, const char* name) {
  PyRef v = PyRef::checked(PyObject_GetAttrString(o, name));
  Py_ssize_t x = PyLong_AsSsize_t(v.get());
  if (x == -1 && PyErr_Occurred()) throw PyErrSet{};
  return x;
}

// _shim_door_op(key, binding): the callable of the overload `key` bound by `binding`.
PyObject* door_op_fn(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *key, *binding;
    if (!PyArg_ParseTuple(args, "UO:_shim_door_op", &key, &binding)) throw PyErrSet{};
    if (!g_type) g_type = reinterpret_cast<PyTypeObject*>(PyRef::checked(PyType_FromSpec(&kSpec)).release());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_type, Py_tp_alloc));
    PyRef o = PyRef::checked(alloc(g_type, 0));
    DoorOp& d = D(o.get());
    d.none_at = new std::vector<Py_ssize_t>();
    d.number_at = new std::vector<Py_ssize_t>();
    d.tensor_at = new std::vector<Py_ssize_t>();
    d.int_at = new std::vector<Py_ssize_t>();
    d.int_list_at = new std::vector<Py_ssize_t>();
    Py_INCREF(key);
    d.key = key;
    d.direct = -1;
    d.sum_dims = PyUnicode_CompareWithASCIIString(key, "aten.sum.dim_IntList") == 0;
    for (const auto& [name, op] : kDirectKeys)
      if (PyUnicode_CompareWithASCIIString(key, name) == 0) d.direct = static_cast<int>(op);
    d.bind = attr(binding, "bind_direct");
    d.int_value = attr(binding, "refuse_int_value");
    d.number_names = attr(binding, "number_names");
    d.tensor_names = attr(binding, "tensor_names");
    d.int_names = attr(binding, "int_names");
    d.int_list_names = attr(binding, "int_list_names");
    if (!PyTuple_Check(d.number_names) || !PyTuple_Check(d.tensor_names) || !PyTuple_Check(d.int_names) ||
        !PyTuple_Check(d.int_list_names))
      raise(PyExc_TypeError, "_shim_door_op: the binding's slot names are no tuple");
    d.allowed = attr(binding, "allowed");
    d.required = attr(binding, "required");
    d.lo = size_attr(binding, "lo");
    d.n_positional = size_attr(binding, "n_positional");
    if (!PyTuple_Check(d.allowed) || !PyTuple_Check(d.required) || PyTuple_Size(d.allowed) != d.n_positional + 1 ||
        PyTuple_Size(d.required) != d.n_positional + 1)
      raise(PyExc_TypeError, "_shim_door_op: the binding's name tables do not match its positional count");
    for (auto [name, into] : {std::pair{"none_at", d.none_at}, std::pair{"number_at", d.number_at},
                              std::pair{"tensor_at", d.tensor_at}, std::pair{"int_at", d.int_at},
                              std::pair{"int_list_at", d.int_list_at}}) {
      PyRef positions = PyRef::checked(PyObject_GetAttrString(binding, name));
      PyRef seq = PyRef::checked(PySequence_Tuple(positions.get()));
      for (Py_ssize_t i = 0; i < PyTuple_Size(seq.get()); ++i) {
        Py_ssize_t at = PyLong_AsSsize_t(PyTuple_GetItem(seq.get(), i));
        if (at == -1 && PyErr_Occurred()) throw PyErrSet{};
        into->push_back(at);
      }
    }
    return o;
  });
}

PyMethodDef kDoorOp = {"_shim_door_op", door_op_fn, METH_VARARGS,
                       "_shim_door_op(key, binding)\n--\n\nThe callable of an operator overload bound by its schema."};

}  // namespace

void register_door_op(PyObject* module) { module_add(module, "_shim_door_op", make_function(&kDoorOp, module)); }

}  // namespace torch_c::aten
