// Softmax served by the direct calls (elementwise/direct_calls.cpp): a plain
// float32 or float64 CPU tensor laid out row-major, softmax along one int
// dimension, no dtype. Returns null, with no Python error set, to decline:
// the caller then takes the general road.
#pragma once
#include <Python.h>

#include "python/py.hpp"

namespace torch_c::aten::direct {

// softmax(self, dim, dtype=None) with the arguments after `self` as a
// vectorcall passes them.
PyRef softmax(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace torch_c::aten::direct
