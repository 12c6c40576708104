// The native callable of an operator overload with a schema.
#pragma once
#include <Python.h>

#include "python/py.hpp"

namespace torch_c::aten {

// Adds `_shim_door_op(key, binding)`, which makes the callable of the
// overload `key` from its strict binding (the bootstrap's _DoorBinding).
void register_door_op(PyObject* module);

}  // namespace torch_c::aten
