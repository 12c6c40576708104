// The direct calls: add, sub, mul and div of a tensor with a tensor or a
// Python number (torch functions, methods, operators and the reflected sum
// and product), their in-place forms, negation (-t, t.neg(), torch.neg),
// t.sum() of every element, item(), the views t[i], select(dim, i) and
// view(sizes), the sums with an alpha keyword, and the keyword calls of
// zeros_like/ones_like/empty_like and t.sum(dim=...)
// (aten/dispatch/keyword_calls.hpp), served without the operator door when the
// door, the handler and the autograd bookkeeping would provably do nothing
// more than compute. Every other call goes to the general member or function
// each one wraps, unchanged.
#pragma once
#include <Python.h>

namespace torch_c::aten {

// Adds `_install_direct_calls` and `_shim_note_dispatch_mode` to the module.
void register_direct_calls(PyObject* module);

}  // namespace torch_c::aten
