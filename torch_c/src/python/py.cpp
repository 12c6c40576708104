/*
 * Carries errors and values between CPython's C API and C++ exceptions. A failing API call becomes
 * a PyErrSet, whose Python error is already pending, while raise() throws a PyError that holds a
 * type and message. set_python_error_from_current_exception turns either back into a pending error
 * at the entry point. The conversions hand back owned references in PyRef, so a throw halfway
 * through releases what was already built. The code touches Python objects throughout, so the
 * caller must hold the GIL.
 */
#include "python/py.hpp"

#include <cstring>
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
  try {
    // The bare rethrow needs an exception in flight; without one it ends the process. bad_alloc
    // derives from std::exception, so its handler has to come before that one.
    throw;
  } catch (const PyErrSet&) {
    // Returning null to the interpreter with no error pending is itself an error, so a lost one is
    // replaced here.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "torch._C shim: error indicator lost");
  } catch (const PyError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (const ondrel::Panic& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, (std::string("torch._C shim: internal error: ") + e.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "torch._C shim: internal error: unknown exception");
  }
}

bool BufferView::acquire(PyObject* obj) {
  held_ = PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) == 0;
  return held_;
}

std::string BufferView::format() const {
  std::string fmt = view_.format ? view_.format : "B";
  // "<f" becomes "f", while "B" stays as it is.
  if (!fmt.empty() && std::strchr("@=<>!", fmt[0])) fmt.erase(0, 1);
  return fmt;
}

bool BufferView::unsigned_bytes() const {
  std::string fmt = format();
  return view_.itemsize == 1 && (fmt == "B" || fmt == "c");
}

std::vector<uint8_t> BufferView::bytes() const {
  std::vector<uint8_t> out(size());
  if (!out.empty()) copy_to(out.data());
  return out;
}

void BufferView::copy_to(uint8_t* out) const {
  if (view_.len > 0 && PyBuffer_ToContiguous(out, &view_, view_.len, 'C') < 0) throw PyErrSet{};
}

PyRef py_str(const std::string& s) {
  return PyRef::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyRef py_bool(bool b) { return PyRef::checked(PyBool_FromLong(b)); }
PyRef py_int(long long v) { return PyRef::checked(PyLong_FromLongLong(v)); }

int64_t int64_of(PyObject* int_object) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(int_object, &overflow);
  // -1 is also a legal value, so only a pending error marks a failure. Overflow returns -1 with no
  // error set, which the next line catches through the flag.
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  if (overflow != 0) raise(PyExc_ValueError, "Overflow when unpacking long long");
  return v;
}
PyRef py_float(double v) { return PyRef::checked(PyFloat_FromDouble(v)); }

PyObject* intern_name(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw PyErrSet{};
  return s;
}

std::string str_of(PyObject* o) {
  if (!PyUnicode_Check(o)) raise(PyExc_TypeError, "expected str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<size_t>(n));
}

std::optional<std::string> numpy_type_name(PyObject* o) {
  // The built-in types' module is fixed ("builtins"): no lookup for the
  // values that most calls carry.
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyComplex_CheckExact(o) ||
      PyUnicode_CheckExact(o) || PyTuple_CheckExact(o) || PyList_CheckExact(o))
    return std::nullopt;
  PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyRef mod = PyRef::steal(PyObject_GetAttrString(tp, "__module__"));
  PyRef name = mod ? PyRef::steal(PyObject_GetAttrString(tp, "__name__")) : PyRef::steal(nullptr);
  // A failed lookup only means that the object is no numpy scalar, so its error is dropped.
  PyErr_Clear();
  if (!mod || !name || !PyUnicode_Check(mod.get()) || !PyUnicode_Check(name.get()) || str_of(mod.get()) != "numpy")
    return std::nullopt;
  return str_of(name.get());
}

void module_add(PyObject* module, const char* name, PyRef obj) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PyErrSet{};
  }
  // The module takes its own reference here; `obj` still releases the caller's on return.
  if (PyModule_AddObjectRef(module, name, obj.get()) < 0) throw PyErrSet{};
  PyRef n = py_str(name);
  if (PyList_Append(all.get(), n.get()) < 0) throw PyErrSet{};
}

PyRef make_function(PyMethodDef* def, PyObject* module) {
  PyRef modname = PyRef::checked(PyModule_GetNameObject(module));
  // The function object keeps the pointer `def`, so the definition must outlive it.
  return PyRef::checked(PyCFunction_NewEx(def, module, modname.get()));
}

}  // namespace torch_c
