// Clamping with scalar bounds, shared with the meta-device kernels.
#pragma once
#include <Python.h>

#include <string_view>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// Upstream's kernels of clamp (and clip) and of clamp_min, named when they
// refuse bool operands.
inline constexpr const char* kClampKernel = "clamp_scalar_cpu";
inline constexpr const char* kClampMinKernel = "clamp_min_scalar_cpu";

// The result dtype of a clamp of an `input` tensor with the bounds, or the
// refusal (no bound; bool input with bool bounds, naming `bool_kernel`).
Tag clamp_result_tag(const char* bool_kernel, PyObject* args, PyObject* kwargs, Tag input, const ScalarArg& lo,
                     const ScalarArg& hi);
// The input bounded below by `lo` then above by `hi` (absent bounds skipped).
ondrel::Tensor clamp_values(std::string_view label, const ondrel::Tensor& input, Tag result, const ScalarArg& lo,
                            const ScalarArg& hi);

}  // namespace torch_c::aten
