// The operator door `_aten_dispatch`: dispatch modes and tensor subclasses
// with their own __torch_dispatch__ get their turn before the native
// dispatcher.
#pragma once
#include <Python.h>

#include "python/py.hpp"

namespace torch_c::aten {

// The door: args[0] is the operator key, the rest its arguments.
PyRef aten_dispatch_entry(PyObject* args, PyObject* kwargs);

// The pieces of the door, exposed for the tests of this layer.
bool dispatch_suppressed();
PyRef op_overload(PyObject* op);
PyRef overriding_types(PyObject* args, PyObject* kwargs);
bool is_schema_default(PyObject* argument, PyObject* value);
PyRef reshape_to_schema(PyRef result, PyObject* func);

}  // namespace torch_c::aten
