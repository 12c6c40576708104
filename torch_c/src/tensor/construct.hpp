// Module functions that build tensors from Python data, buffers and storages.
#pragma once
#include <Python.h>

namespace torch_c::construct {

// Adds `_tensor_from_flat`, `_tensor_new_from_data`, `_frombuffer` and
// `_asarray`, in this order.
void add_module_functions(PyObject* module);

}  // namespace torch_c::construct
