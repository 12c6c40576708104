// Shared pieces of the complex-pair operators and the Fourier transforms.
#pragma once
#include <Python.h>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"

namespace torch_c::aten {

// The real dtype of a complex dtype's planes: complex32 -> float16,
// complex64 -> float32, complex128 -> float64.
Tag complex_partner(Tag t);
// A new complex TensorBase object over the two planes.
PyRef finish_complex(ondrel::Tensor re, ondrel::Tensor im);

}  // namespace torch_c::aten
