/*
 * Bridges C++ exceptions and the Python error indicator, and wraps common C API calls so that
 * their failures throw. PyErrSet means that Python's indicator already holds the error, while
 * PyError carries a type and message still to be set; set_python_error_from_current_exception
 * turns either, or another C++ exception, into a Python error.
 */
#include "py.hpp"

#include <exception>
#include <new>

#include "ondrel/panic.hpp"

namespace torch_c {

PyRef PyRef::checked(PyObject* o) {
  if (!o) throw PyErrSet{};
  return steal(o);
}

void raise(PyObject* type, const std::string& message) { throw PyError{type, message}; }

void throw_if_error() {
  if (PyErr_Occurred()) throw PyErrSet{};
}

void set_python_error_from_current_exception() {
  // Rethrowing sorts the exception by type, so this must be called from inside a catch handler;
  // with no active exception, throw ends the process.
  try {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "torch._C shim: error indicator lost");
  } catch (const PyError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const ondrel::Panic& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, its base class, so that it becomes MemoryError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("torch._C shim: internal error: ") + e.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "torch._C shim: internal error: unknown exception");
  }
}

PyRef py_str(const std::string& s) {
  return PyRef::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyRef py_bool(bool b) { return PyRef::checked(PyBool_FromLong(b)); }
PyRef py_int(long long v) { return PyRef::checked(PyLong_FromLongLong(v)); }
PyRef py_float(double v) { return PyRef::checked(PyFloat_FromDouble(v)); }

std::string str_of(PyObject* o) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, "expected str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<size_t>(n));
}

void module_add(PyObject* module, const char* name, PyRef obj) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  // A module without __all__ gets an empty list first; the lookup's error must be cleared before
  // further API calls.
  if (!all) {
    PyErr_Clear();
    all = PyRef::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
  }
  if (PyModule_AddObjectRef(module, name, obj.get()) < 0) throw PyErrSet{};
  PyRef n = py_str(name);
  if (PyList_Append(all.get(), n.get()) < 0) throw PyErrSet{};
}

PyRef make_function(PyMethodDef* def, PyObject* module) {
  PyRef modname = PyRef::checked(PyModule_GetNameObject(module));
  // The function object keeps the def pointer, so def must outlive it.
  return PyRef::checked(PyCFunction_NewEx(def, module, modname.get()));
}

}  // namespace torch_c
