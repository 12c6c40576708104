// The direct path of the derivative rules: when no dispatch mode is active
// and every operand is a plain CPU tensor of a floating compute type, a rule
// may form its gradients with one engine kernel instead of a series of door
// calls. Everything else takes the door, where modes and subclasses see
// each step (a parameter is no such subclass: its __torch_function__ is off).
#pragma once
#include <Python.h>

#include <optional>

#include "ondrel/tensor.hpp"
#include "objects/dtype.hpp"
#include "python/py.hpp"

namespace torch_c::autograd {

// Whether a sweep starting now may take the direct path: no dispatch mode is
// active. Asked once per sweep (nothing a sweep runs can enter a mode).
bool direct_path_open();

// Whether `o` is a tensor object of a plain class: torch.Tensor, TensorBase
// or exactly torch.nn.Parameter, whose members are the module's own.
bool plain_class(PyObject* o);

// The engine tensor of a plain (torch.Tensor, TensorBase or exactly
// torch.nn.Parameter, no other subclass) dense CPU tensor object of the dtype
// `tag`; none for anything else.
std::optional<ondrel::Tensor> plain_cpu(PyObject* o, dtype::TorchDType tag);
// The engine tensor of a plain (as plain_cpu) dense CPU float32 or float64
// tensor object; none for anything else.
std::optional<ondrel::Tensor> plain_cpu_float(PyObject* o);

// The engine dtype of a dense CPU float32 or float64 tensor object of any
// class (a parameter, a subclass): for operands a rule reads only the dtype of.
std::optional<ondrel::DType> cpu_float_dtype(PyObject* o);

// The result of a kernel as a tensor object of the registered class.
PyRef wrap_result(ondrel::Tensor t);

}  // namespace torch_c::autograd
