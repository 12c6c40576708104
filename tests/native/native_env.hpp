#pragma once
#include <Python.h>

#include <string>

#include "python/py.hpp"

namespace native_env {

// The scratch module the registrations were applied to (null before).
PyObject* module();
extern PyObject* g_module;
// What `interned` raised before the registrations ran.
extern std::string g_interned_before_registration;

// The message of the PyError thrown by `f`, or "" when nothing was thrown.
template <class F>
std::string error_of(F&& f, PyObject** type = nullptr) {
  try {
    f();
  } catch (const torch_c::PyError& e) {
    if (type) *type = e.type;
    return e.message;
  }
  return "";
}

}  // namespace native_env
