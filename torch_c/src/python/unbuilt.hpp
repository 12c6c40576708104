// Module functions whose subsystem this build does not carry yet: each is
// registered under its name (so the start-up order and the name surface are
// complete) and raises NotImplementedError naming itself when called.
#pragma once
#include "python/py.hpp"

namespace torch_c::unbuilt {

// One module function: `name` and the text signature of its docstring.
struct Entry {
  const char* name;
  const char* doc;  // "name(args)\n--\n\n..." so inspect.signature can read it
};

// Adds one raising function per entry, in order.
void add_functions(PyObject* module, PyMethodDef* defs, const Entry* entries, size_t count);

// The shared body: raises NotImplementedError "torch._C.<name>: not implemented in torch._C shim ...".
PyObject* refuse(PyObject* self, PyObject* args, PyObject* kwargs);

// A class whose construction raises the same refusal.
PyRef refusing_type(PyObject* module, const char* qualified_name, const char* doc);

}  // namespace torch_c::unbuilt
