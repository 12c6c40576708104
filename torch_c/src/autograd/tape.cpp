// The tape's module functions: the table of operator keys with a derivative rule.
#include "autograd/sweep.hpp"

namespace torch_c::tape {

void register_module(PyObject* module) { autograd::register_tape_functions(module); }

}  // namespace torch_c::tape
