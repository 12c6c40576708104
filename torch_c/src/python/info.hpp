// torch.finfo and torch.iinfo.
#pragma once
#include <Python.h>

#include <string>

namespace torch_c::info {

// A float in plain positional decimal with the shortest digits that read
// back to the same value: no exponent, no ".0" on whole numbers.
std::string positional(double v);

// Adds the classes `finfo` and `iinfo`.
void register_module(PyObject* module);

}  // namespace torch_c::info
