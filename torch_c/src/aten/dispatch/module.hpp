// Registration of the dispatch functions on torch._C.
#pragma once
#include <Python.h>

namespace torch_c::aten {

// Adds _aten_dispatch, _aten_implemented, _aten_implemented_awaiting_golden,
// _aten_all_implemented and _shim_grad_fn_name, in this order.
void register_module(PyObject* module);

}  // namespace torch_c::aten
