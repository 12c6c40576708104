// Clamping with scalar bounds, shared with the meta-device kernels.
#pragma once
#include <Python.h>

#include <string_view>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// The result dtype of a clamp of an `input` tensor with the bounds, or the
// refusal (no bound; bool input with bool bounds).
Tag clamp_result_tag(std::string_view label, PyObject* args, PyObject* kwargs, Tag input, const ScalarArg& lo,
                     const ScalarArg& hi);
// The input bounded below by `lo` then above by `hi` (absent bounds skipped).
ondrel::Tensor clamp_values(std::string_view label, const ondrel::Tensor& input, Tag result, const ScalarArg& lo,
                            const ScalarArg& hi);

}  // namespace torch_c::aten
