// The dispatcher between the door and the operator match.
#pragma once
#include <Python.h>

#include <span>
#include <string_view>

#include "python/py.hpp"

namespace torch_c::aten {

// Float8 gate, device routing and result post-processing. Native callers
// that hold an operator key (replay, backward sweeps) enter here.
PyRef aten_dispatch(std::string_view op, PyObject* args, PyObject* kwargs);
struct KeyFacts;
// The same with the key's facts already found (the operator door's road).
PyRef aten_dispatch(const KeyFacts& key, PyObject* args, PyObject* kwargs);
// The entry of native callers that issue calls of their own (derivative
// rules): `op` is the key as a str, `key` its facts, `args` a tuple. A call
// of plain dense CPU operands with no mode held or capture recording skips
// the door and the gates that could only decline (native_calls.cpp); any
// other goes through the door.
PyRef native_call(PyObject* op, const KeyFacts& key, PyObject* args, PyObject* kwargs);
// Autograd's part of a finished call: marks the results that join the graph
// and puts the call on the eager tape.
void record_grad(std::string_view op, PyObject* args, PyObject* kwargs, PyObject* result);
// The same with the key's facts already found.
void record_grad(const KeyFacts& key, PyObject* args, PyObject* kwargs, PyObject* result);

}  // namespace torch_c::aten
