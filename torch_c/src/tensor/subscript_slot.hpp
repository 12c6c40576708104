// TensorBase's subscript slot (`t[i]`). The type is made with the slot, so
// its own `__getitem__` is the slot's wrapper; the direct calls put that
// wrapper back in front of the general member when they are installed and
// serve the slot themselves, so a subscript reaches them without a member
// look-up.
#pragma once
#include <Python.h>

namespace torch_c::tensor {

// The slot's entry, set by the direct calls when they are installed; the
// slot refuses every subscript while it is null.
extern binaryfunc subscript_entry;
// TensorBase's own `__getitem__`: the wrapper of its subscript slot (borrowed).
PyObject* subscript_slot_wrapper();

}  // namespace torch_c::tensor
