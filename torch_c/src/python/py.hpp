// A thin RAII layer over CPython's limited API.
//
// PyRef owns one strong reference. Native entry points are written as C++
// functions that return PyRef and throw on failure; `guarded` converts every
// C++ exception into a Python exception at the boundary, so nothing a caller
// does can end the process.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torch_c {

// An entry point taking keywords as the PyCFunction that a method table entry
// with METH_VARARGS | METH_KEYWORDS holds.
inline PyCFunction kw_fn(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { PyRef r; r.p_ = o; return r; }
  static PyRef borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
  // Steals a new reference, throwing PyErrSet if it is null (an exception is set).
  static PyRef checked(PyObject* o);
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Thrown when a Python exception is already set.
struct PyErrSet {};

// A Python exception to be raised at the boundary: type and message.
struct PyError {
  PyObject* type;
  std::string message;
};

// Raises `type(message)` now, as a C++ exception.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Throws PyErrSet if a Python exception is set.
void throw_if_error();

// Sets the Python exception for the C++ exception in flight. Call from a catch(...).
void set_python_error_from_current_exception();

template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)().release();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

template <class F>
int guarded_int(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

// A read-only buffer export, released when the view goes away.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Exports `obj`'s buffer; false with the Python error set when it has none.
  bool acquire(PyObject* obj);
  // The item format without its byte-order prefix ("B" when absent).
  std::string format() const;
  Py_ssize_t itemsize() const { return view_.itemsize; }
  // True when the items are single unsigned bytes or chars.
  bool unsigned_bytes() const;
  // True when the bytes lie in one run in C order.
  bool contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }
  // The bytes in C order.
  std::vector<uint8_t> bytes() const;
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }
  // Writes the bytes in C order to `out`, which holds size() bytes.
  void copy_to(uint8_t* out) const;

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Conversions.
PyRef py_str(const std::string& s);
// The interned string `text`, made once per call site and kept for the
// process:  static PyObject* const name = intern_name("__new__");
PyObject* intern_name(const char* text);
PyRef py_bool(bool b);
PyRef py_int(long long v);
// A Python int (or subclass) read as int64; one beyond its range raises
// ValueError("Overflow when unpacking long long"), as an int slot does.
int64_t int64_of(PyObject* int_object);
PyRef py_float(double v);
std::string str_of(PyObject* o);  // UTF-8 of a str object; TypeError otherwise
// The type name of a numpy scalar ("float64", "bool"); nothing for an object of another module.
std::optional<std::string> numpy_type_name(PyObject* o);

// Sets module.name = obj and appends name to module.__all__ (created on first use).
void module_add(PyObject* module, const char* name, PyRef obj);

// Creates a built-in function bound to `module` from a static method definition.
PyRef make_function(PyMethodDef* def, PyObject* module);

}  // namespace torch_c
