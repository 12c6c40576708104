// Helpers shared by the tensor construction functions.
#pragma once
#include <Python.h>

#include <optional>

#include "objects/dtype.hpp"

namespace torch_c::construct {

// None or a `dtype` object; TypeError naming `dtype` otherwise.
std::optional<dtype::TorchDType> optional_dtype(PyObject* o, const char* fname);

// Adds `_frombuffer` and `_asarray`, in this order.
void add_buffer_functions(PyObject* module);

}  // namespace torch_c::construct
