// The direct calls: add, sub, mul and div of a tensor with a tensor or a
// Python number (torch functions, methods, operators and the reflected sum
// and product), their in-place forms, negation (-t, t.neg(), torch.neg),
// t.sum() of every element, item(), and the views t[i],
// select(dim, i) and view(sizes), served without the operator door when the
// door, the handler and the autograd bookkeeping would provably do nothing
// more than compute. Every other call goes to the general member or function
// each one wraps, unchanged.
#pragma once
#include <Python.h>

namespace torch_c::aten {

// Adds `_install_direct_calls` and `_shim_note_dispatch_mode` to the module.
void register_direct_calls(PyObject* module);

}  // namespace torch_c::aten
