// The torch-function mode stack, one per thread: a mode pushed on one thread
// is not seen by calls on another. The stack holds a reference to each mode;
// modes still pushed when their thread ends are kept alive (no Python code
// may run while a thread's storage is torn down).
#include "aten/dispatch/function_modes.hpp"

#include <new>
#include <utility>
#include <vector>

#include "python/py.hpp"
#include "python/thread_state.hpp"

namespace torch_c::aten {
namespace {

thread_local std::vector<PyObject*> t_modes;
// The stack's depth is kept beside it in the thread's state
// (ThreadState::function_modes), which every call reads anyway.

int mode_stack_bool(PyObject*) { return t_modes.empty() ? 0 : 1; }

Py_ssize_t mode_stack_length(PyObject*) { return static_cast<Py_ssize_t>(t_modes.size()); }

PyObject* mode_stack_item(PyObject*, Py_ssize_t i) {
  if (i < 0 || static_cast<std::size_t>(i) >= t_modes.size()) {
    PyErr_SetString(PyExc_IndexError, "torch function mode stack index out of range");
    return nullptr;
  }
  return Py_NewRef(t_modes[static_cast<std::size_t>(i)]);
}

PyObject* mode_stack_append(PyObject*, PyObject* mode) {
  try {
    t_modes.push_back(mode);
    thread_state().function_modes = t_modes.size();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Py_INCREF(mode);
  Py_RETURN_NONE;
}

PyObject* mode_stack_pop(PyObject*, PyObject*) {
  if (t_modes.empty()) {
    PyErr_SetString(PyExc_IndexError, "pop from an empty torch function mode stack");
    return nullptr;
  }
  PyObject* mode = t_modes.back();
  t_modes.pop_back();
  thread_state().function_modes = t_modes.size();
  return mode;
}

PyMethodDef kModeStackMethods[] = {
    {"append", mode_stack_append, METH_O, "append($self, mode)\n--\n\nPushes a mode on the calling thread's stack."},
    {"pop", mode_stack_pop, METH_NOARGS, "pop($self)\n--\n\nPops the calling thread's innermost mode."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kModeStackSlots[] = {
    {Py_nb_bool, reinterpret_cast<void*>(mode_stack_bool)},
    {Py_sq_length, reinterpret_cast<void*>(mode_stack_length)},
    {Py_sq_item, reinterpret_cast<void*>(mode_stack_item)},
    {Py_tp_methods, kModeStackMethods},
    {Py_tp_doc, const_cast<char*>("The calling thread's torch-function mode stack, innermost last.")},
    {0, nullptr},
};

PyType_Spec kModeStackSpec = {"torch._C._FunctionModeStack", sizeof(PyObject), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kModeStackSlots};

}  // namespace

std::size_t function_mode_count() { return thread_state().function_modes; }

void register_function_mode_stack(PyObject* module) {
  PyRef type = PyRef::checked(PyType_FromSpec(&kModeStackSpec));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type.get()), Py_tp_alloc));
  PyRef stack = PyRef::checked(alloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
  module_add(module, "_shim_function_mode_stack", std::move(stack));
}

}  // namespace torch_c::aten
