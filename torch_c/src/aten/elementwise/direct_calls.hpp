// The direct calls: two-tensor add, sub, mul and div (torch functions,
// methods and operators), their in-place forms and item(), served without
// the operator door when the door, the handler and the autograd bookkeeping
// would provably do nothing more than compute. Every other call goes to the
// general member or function each one wraps, unchanged.
#pragma once
#include <Python.h>

namespace torch_c::aten {

// Adds `_install_direct_calls` and `_shim_note_dispatch_mode` to the module.
void register_direct_calls(PyObject* module);

}  // namespace torch_c::aten
