// The native keyword calls: the common keyword shapes of a few table-driven
// functions and members, bound here as the bootstrap's keyword path binds
// them (every value by its schema name, the values equal to their schema
// default left out) and handed to the operator door. A call of any other
// shape, or one whose values the keyword path would not take as they are,
// is declined (a null result with no error set) and goes to the general
// function or member unchanged.
#pragma once
#include <Python.h>

#include "python/py.hpp"

namespace torch_c::aten::keyword_calls {

enum class Like : uint8_t { Zeros, Ones, Empty };

// Reads the label classes the keyword values are checked against off the
// module (torch._C); without them every call is declined.
void install(PyObject* module);

// torch.zeros_like / ones_like / empty_like(t, *, dtype=, layout=, device=,
// memory_format=): `nargs` positional arguments, then the keyword values
// named by `kwnames`.
PyRef like(Like which, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The sum over the dimension `dim` (a Python int) of a plain row-major
// float32/float64 CPU tensor that nothing records, without the dispatcher:
// the handler's own engine step in the input's dtype. Declined for anything
// else, a dimension out of range and a tensor of more dims than a mask of
// dims holds among them (the dispatcher refuses both).
PyRef sum_one_dim(PyObject* self, PyObject* dim, bool keepdim);

// t.sum(*, dim=<int>, keepdim=, dtype=) with `self` the receiver.
PyRef sum_dim(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace torch_c::aten::keyword_calls
