// What an uninitialised tensor holds. Normally whatever its memory held;
// with deterministic algorithms on and the fill of uninitialised memory
// asked for (torch.use_deterministic_algorithms, the default of
// torch.utils.deterministic.fill_uninitialized_memory), a value that cannot
// pass unnoticed: NaN for floating types, the largest value for integer
// types, True for bool.
#pragma once
#include <Python.h>

#include <optional>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/factories/factory_common.hpp"

namespace torch_c::aten {

// The value new uninitialised memory of `dtype` is filled with, or none
// when it is left as it is.
std::optional<FillNumber> uninit_fill_value(Tag dtype);

// Registers _shim_set_uninit_fill(flag), which the determinism switches of
// the bootstrap call with whether new memory is filled.
void register_uninit_fill(PyObject* module);

}  // namespace torch_c::aten
