// The views served by the direct calls: select with one integer (also as
// `t[i]`) and view with a list of sizes, of a dense CPU tensor that nothing
// records. Each returns null, with no Python error set, to decline -- also
// whenever the general road would raise, so that it raises its own error.
#pragma once
#include <Python.h>

#include "python/py.hpp"

namespace torch_c::aten::direct {

// self.select(dim, index); `self[index]` is select(0, index).
PyRef select(PyObject* self, PyObject* dim, PyObject* index);
// self.view(*sizes) or self.view(sizes): the vectorcall arguments after self.
PyRef view(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace torch_c::aten::direct
