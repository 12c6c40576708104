// Result re-classing and autograd marking, with the process-wide tensor
// class and size class and the per-thread grad-mode flag (thread_state.hpp).
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "aten/dispatch/key_lists.hpp"
#include "aten/dispatch/op_table.hpp"
#include "python/thread_state.hpp"
#include "tensor/inference.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::tensor {
namespace {

// Write-once cells: set by the first registration, never emptied.
PyObject* TENSOR_CLASS = nullptr;
PyObject* SIZE_CLASS = nullptr;

// Appends the tensors of one object: itself, or the tensor items of a list or
// tuple (one level only).
void collect_tensors(PyObject* o, std::vector<PyObject*>& out) {
  if (is_tensor(o)) {
    out.push_back(o);
  } else if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      PyObject* item = PyList_GetItem(o, i);
      if (item && is_tensor(item)) out.push_back(item);
    }
  } else if (PyTuple_Check(o)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(o); ++i) {
      PyObject* item = PyTuple_GetItem(o, i);
      if (item && is_tensor(item)) out.push_back(item);
    }
  }
}

PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* fmt, const char* name) {
  static const char* kw_cls[] = {"cls", nullptr};
  static const char* kw_value[] = {"value", nullptr};
  const char** kw = std::string_view(name) == "cls" ? kw_cls : kw_value;
  PyObject* v = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, fmt, const_cast<char**>(kw), &v)) throw PyErrSet{};
  return v;
}

}  // namespace

namespace {
// The registered class's __new__ when it is the bootstrap's legacy
// constructor (marked `_shim_rewraps_tensorbase`): called with one TensorBase
// and no keywords, that constructor's first rule is the native re-wrap, and
// TensorBase has no __init__ of its own, so the call reduces to the native
// constructor. Remembered by identity after the first look.
PyObject* g_rewrapping_new = nullptr;

bool class_new_rewraps(PyObject* cls) {
  static PyObject* const new_name = intern_name("__new__");
  PyRef fn = PyRef::steal(PyObject_GetAttr(cls, new_name));
  if (!fn) {
    PyErr_Clear();
    return false;
  }
  if (fn.get() == g_rewrapping_new) return true;
  static PyObject* const mark_name = intern_name("_shim_rewraps_tensorbase");
  PyRef mark = PyRef::steal(PyObject_GetAttr(fn.get(), mark_name));
  if (!mark) {
    PyErr_Clear();
    return false;
  }
  if (PyObject_IsTrue(mark.get()) != 1) {
    PyErr_Clear();
    return false;
  }
  Py_XDECREF(g_rewrapping_new);
  g_rewrapping_new = fn.release();
  return true;
}
}  // namespace

namespace {
// The registered class's own `__new__` entry (its class dict, as the
// read-only view that stays bound to it, and the entry), kept once
// class_new_rewraps accepted the function that entry yields. The class is
// first in its own method order and its metaclass is `type`, so while the
// dict holds that same entry, the attribute lookup yields the same function
// and need not run again.
// Where the class's own dictionary itself can be had (the type's dictionary
// slot), it is kept instead of the view and read directly.
PyObject* g_class_dict = nullptr;
PyObject* g_new_entry = nullptr;
bool g_class_dict_exact = false;
// In the class's own dictionary, the iteration position just before its
// `__new__` item (-1: not known). A step of the iteration from there that
// yields that same key with the kept entry shows, as a look-up would, that
// the dictionary maps `__new__` to it (a key is held once); a large class's
// dictionary may make the look-up probe many slots. A dictionary rebuilt
// since moves its items: the look-up answers, and the position is found again.
Py_ssize_t g_new_pos = -1;

void find_new_position() {
  static PyObject* const new_name = intern_name("__new__");
  g_new_pos = -1;
  Py_ssize_t pos = 0, before = 0;
  PyObject *key, *value;
  while (PyDict_Next(g_class_dict, &pos, &key, &value)) {
    if (key == new_name) {
      g_new_pos = before;
      return;
    }
    before = pos;
  }
}

bool new_entry_unchanged() {
  if (!g_new_entry) return false;
  static PyObject* const new_name = intern_name("__new__");
  if (g_class_dict_exact) {
    if (g_new_pos >= 0) {
      Py_ssize_t pos = g_new_pos;
      PyObject *key, *value;
      if (PyDict_Next(g_class_dict, &pos, &key, &value) && key == new_name && value == g_new_entry) return true;
    }
    PyObject* entry = PyDict_GetItemWithError(g_class_dict, new_name);
    if (!entry) {
      PyErr_Clear();
      return false;
    }
    if (entry != g_new_entry) return false;
    // Found where the position did not lead: the items moved.
    if (g_new_pos >= 0) find_new_position();
    return true;
  }
  PyObject* entry = PyObject_GetItem(g_class_dict, new_name);
  if (!entry) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(entry);
  return entry == g_new_entry;
}

// Notes the class's own `__new__` entry when it is a built-in descriptor (a
// staticmethod) that yields the accepted function; otherwise nothing is kept.
void keep_new_entry(PyObject* cls) {
  Py_CLEAR(g_new_entry);
  Py_CLEAR(g_class_dict);
  g_class_dict_exact = false;
  g_new_pos = -1;
  if (Py_TYPE(cls) != &PyType_Type || !g_rewrapping_new) return;
  static PyObject* const new_name = intern_name("__new__");
  PyRef dict = PyRef::steal(PyObject_GetAttrString(cls, "__dict__"));
  PyRef entry = dict ? PyRef::steal(PyObject_GetItem(dict.get(), new_name)) : PyRef();
  if (!entry || (PyType_GetFlags(Py_TYPE(entry.get())) & Py_TPFLAGS_HEAPTYPE)) {
    PyErr_Clear();
    return;
  }
  auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(entry.get()), Py_tp_descr_get));
  PyRef fn = get ? PyRef::steal(get(entry.get(), nullptr, cls)) : PyRef();
  if (fn.get() != g_rewrapping_new) {
    PyErr_Clear();
    return;
  }
  PyRef own = PyRef::steal(PyObject_GenericGetDict(cls, nullptr));
  g_class_dict_exact = own && PyDict_CheckExact(own.get()) && PyDict_GetItemWithError(own.get(), new_name) == entry.get();
  PyErr_Clear();
  g_class_dict = g_class_dict_exact ? own.release() : dict.release();
  g_new_entry = entry.release();
  if (g_class_dict_exact) find_new_position();
}
}  // namespace

PyTypeObject* rewrapping_class() {
  if (!TENSOR_CLASS) return nullptr;
  if (!new_entry_unchanged()) {
    if (!class_new_rewraps(TENSOR_CLASS)) return nullptr;
    keep_new_entry(TENSOR_CLASS);
  }
  return reinterpret_cast<PyTypeObject*>(TENSOR_CLASS);
}

PyRef promote(PyRef o) {
  if (!TENSOR_CLASS || !o) return o;
  if (Py_TYPE(o.get()) != tensor_base_type()) return o;
  if (PyTypeObject* cls = rewrapping_class()) return rewrap(cls, std::move(o));
  return PyRef::checked(PyObject_CallFunctionObjArgs(TENSOR_CLASS, o.get(), nullptr));
}

const std::string* (*storage_graph_op)(const PyTensorBase& t) = nullptr;

std::optional<std::string> graph_op(const PyTensorBase& t) {
  if (t.from_op()) return t.from_op();
  if (!t.detached() && storage_graph_op)
    if (const std::string* op = storage_graph_op(t)) return *op;
  return std::nullopt;
}

bool in_graph(const PyTensorBase& t) {
  return t.requires_grad() || t.from_op().has_value() ||
         (!t.detached() && storage_graph_op && storage_graph_op(t));
}

bool wants(PyObject* o) {
  std::optional<SharedBorrow> b = try_borrow(o);
  if (!b) return false;
  return in_graph(**b);
}

bool wants_nested(PyObject* o) {
  if (wants(o)) return true;
  if (PyList_Check(o)) {
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      PyObject* item = PyList_GetItem(o, i);
      if (item && wants(item)) return true;
    }
  } else if (PyTuple_Check(o)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(o); ++i)
      if (wants(PyTuple_GetItem(o, i))) return true;
  }
  return false;
}

PyRef view_base(const PyTensorBase& t) {
  PyObject* base = t.view_base_ref();
  return base ? PyRef::borrow(base) : PyRef();
}

void note_view(PyObject* base, PyObject* result) {
  if (!base || !result || base == result || !is_tensor(base) || !is_tensor(result)) return;
  // The result is borrowed once, for reading and for its autograd fields,
  // and the base once, for everything read from it.
  std::optional<MetaBorrow> v = try_borrow_meta(result);
  if (!v) return;
  bool root_requires_grad = false;
  bool base_own_version = false;
  PyRef root;
  {
    std::optional<SharedBorrow> b = try_borrow(base);
    if (!b) return;
    const PyTensorBase& t = **b;
    // A result over storage of its own (a reshape that had to copy) is no view.
    if (t.kind() == ReprKind::Dense && (*v)->kind() == ReprKind::Dense && !t.tensor().same_storage((*v)->tensor()))
      return;
    inherit_inference(t, *v, false);
    root = view_base(t);
    if (!root) root = PyRef::borrow(base);
    // A view's root is its base's root: a view in the graph, or one made
    // under no_grad from a root that requires grad, has such a root.
    root_requires_grad = t.made_by_view() ? (t.from_op() || t.no_grad_view()) : (t.requires_grad() || t.from_op());
    base_own_version = t.own_version();
  }
  v->set_made_by_view();
  if (!(*v)->view_base_ref() && root.get() != result) v->set_view_base_ref(std::move(root));
  if (base_own_version) v->set_own_version();
  const ThreadState& state = thread_state();
  if (state.grad_enabled || state.below_autograd > 0 || !root_requires_grad || (*v)->requires_grad() || (*v)->from_op() || !markable((*v)->dtype()))
    return;
  v->set_requires_grad(true);
  v->set_no_grad_view();
}

namespace {
// A detached alias of an inference tensor is one too, and takes writes.
void note_detached_alias(PyObject* args, PyObject* kwargs, PyObject* result) {
  const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_Size(args) : 0;
  PyObject* base = n > 0 ? PyTuple_GetItem(args, 0)
                         : kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "self") : nullptr;
  if (!base || !result || base == result || !is_tensor(base) || !is_tensor(result)) return;
  std::optional<MetaBorrow> v = try_borrow_meta(result);
  std::optional<SharedBorrow> b = v ? try_borrow(base) : std::nullopt;
  if (b) inherit_inference(**b, *v, true);
}
}  // namespace

bool mark_from_op(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result) {
  return mark_from_op(op, aten::op_row(op), args, kwargs, result);
}

bool mark_from_op(std::string_view op, const aten::OpRow* row, PyObject* args, PyObject* kwargs, PyObject* result) {
  const aten::OpRow* view_row = row;
  if (view_row && (view_row->view || view_row->result_per_operand) && result) {
    const Py_ssize_t n = args && PyTuple_Check(args) ? PyTuple_Size(args) : 0;
    PyObject* base = n > 0 ? PyTuple_GetItem(args, 0)
                           : kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "self") : nullptr;
    if (is_tensor(result)) {
      note_view(base, result);
    } else {
      // Several views: of the one base, or each of its own operand.
      std::vector<PyObject*> views, bases;
      collect_tensors(result, views);
      if (base) collect_tensors(base, bases);
      for (std::size_t k = 0; k < views.size(); ++k)
        note_view(view_row->result_per_operand ? (k < bases.size() ? bases[k] : nullptr) : base, views[k]);
    }
  }
  if (row && row->grad == aten::GradMark::Detaches) note_detached_alias(args, kwargs, result);
  if (!records_grad()) return false;
  bool trigger = false;
  const Py_ssize_t nargs = args && PyTuple_Check(args) ? PyTuple_Size(args) : 0;
  for (Py_ssize_t i = 0; i < nargs && !trigger; ++i) trigger = wants_nested(PyTuple_GetItem(args, i));
  if (!trigger && kwargs && PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (!trigger && PyDict_Next(kwargs, &pos, &k, &v)) trigger = wants_nested(v);
  }
  if (!trigger) return false;
  aten::GradMark mark = row ? row->grad : aten::GradMark::Marked;
  if (mark == aten::GradMark::Detaches) {
    // An alias made to leave the graph stays out of it, also when a write
    // in the graph went into the storage it shares.
    if (result && is_tensor(result))
      if (std::optional<MetaBorrow> b = try_borrow_meta(result)) b->set_detached();
  }
  if (mark != aten::GradMark::Marked) return false;
  std::vector<PyObject*> inputs;
  for (Py_ssize_t i = 0; i < nargs; ++i) collect_tensors(PyTuple_GetItem(args, i), inputs);
  if (kwargs && PyDict_Check(kwargs)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) collect_tensors(v, inputs);
  }
  std::vector<PyObject*> outputs;
  if (result) collect_tensors(result, outputs);
  // An in-place call that reads a graph value puts its receiver in the graph.
  PyObject* receiver = nullptr;
  if (is_inplace(op))
    receiver = nargs > 0 ? PyTuple_GetItem(args, 0) : kwargs && PyDict_Check(kwargs) ? PyDict_GetItemString(kwargs, "self") : nullptr;
  bool marked = false;
  const bool per_operand = row && row->result_per_operand && outputs.size() == inputs.size();
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    PyObject* out = outputs[k];
    if (per_operand && !wants(inputs[k])) continue;
    if (out == receiver) {
      std::optional<MetaBorrow> b = try_borrow_meta(out);
      if (!b || !markable((*b)->dtype())) continue;
      b->set_from_op(std::string(op));
      marked = true;
      continue;
    }
    bool is_input = false;
    for (PyObject* in : inputs) is_input = is_input || in == out;
    if (is_input) continue;
    std::optional<MetaBorrow> b = try_borrow_meta(out);
    if (!b) continue;
    if (!markable((*b)->dtype())) {
      if (row && row->refuses_undifferentiable_result)
        raise(PyExc_RuntimeError, "Autograd not support dtype: " + std::string((*b)->dtype().cpp_name()));
      continue;
    }
    if (!(*b)->from_op()) b->set_from_op(std::string(op));
    marked = true;
  }
  return marked;
}

uint32_t PyTensorBase::current_thread_tag() { return thread_tag(thread_state()); }

bool grad_enabled() { return thread_state().grad_enabled; }
bool records_grad() {
  const ThreadState& s = thread_state();
  return s.grad_enabled && s.below_autograd == 0;
}
BelowAutograd::BelowAutograd() { ++thread_state().below_autograd; }
BelowAutograd::~BelowAutograd() { --thread_state().below_autograd; }
void set_grad_enabled(bool v) { thread_state().grad_enabled = v; }
bool exchange_grad_enabled(bool v) { return std::exchange(thread_state().grad_enabled, v); }

bool is_inplace(std::string_view op) { return aten::is_in_place_key(op); }

PyObject* size_class() { return SIZE_CLASS; }

PyObject* fn_set_tensor_class(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* cls = one_arg(args, kwargs, "O:_set_tensor_class", "cls");
    if (!TENSOR_CLASS) {
      TENSOR_CLASS = PyRef::borrow(cls).release();
      note_plain_tensor_class(TENSOR_CLASS);
    }
    return PyRef::borrow(Py_None);
  });
}

PyObject* fn_set_size_class(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* cls = one_arg(args, kwargs, "O:_set_size_class", "cls");
    if (!SIZE_CLASS) SIZE_CLASS = PyRef::borrow(cls).release();
    return PyRef::borrow(Py_None);
  });
}

PyObject* fn_shim_set_grad_enabled_flag(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    PyObject* v = one_arg(args, kwargs, "O:_shim_set_grad_enabled_flag", "value");
    require_arg(PyBool_Check(v), v, "_shim_set_grad_enabled_flag", "value", "bool");
    thread_state().grad_enabled = v == Py_True;
    return PyRef::borrow(Py_None);
  });
}

PyObject* fn_shim_grad_enabled_flag(PyObject*, PyObject*) {
  return guarded([] { return py_bool(thread_state().grad_enabled); });
}

}  // namespace torch_c::tensor
