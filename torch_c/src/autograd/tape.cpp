// The tape's module functions: the table of operator keys with a derivative rule and the
// recording of custom autograd.Function calls.
#include "autograd/custom_function.hpp"
#include "autograd/sweep.hpp"

namespace torch_c::tape {

void register_module(PyObject* module) {
  autograd::register_tape_functions(module);
  autograd::register_custom_function(module);
}

}  // namespace torch_c::tape
