// The torch-function mode stack: one per thread, as upstream keeps it.
#pragma once
#include <Python.h>

#include <cstddef>

namespace torch_c::aten {

// How many torch-function modes the calling thread has pushed.
std::size_t function_mode_count();

// Adds `_shim_function_mode_stack`, the object the bootstrap names
// `_MODE_STACK`: a sequence (truth, len, index, append, pop) whose every
// operation reads the calling thread's own stack.
void register_function_mode_stack(PyObject* module);

}  // namespace torch_c::aten
