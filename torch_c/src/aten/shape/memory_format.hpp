// The memory_format argument of the copy operators.
#pragma once
#include <Python.h>

#include <string_view>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// A memory_format argument (absent or None: preserve); any other format is
// refused with reject_memory_format's NotImplementedError.
enum class MemoryFormat { Preserve, Contiguous, ChannelsLast, ChannelsLast3d };
MemoryFormat memory_format_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos);

// A copy over new storage in the memory format asked for (preserve: upstream's
// layout for a copy that keeps the input's format).
ondrel::Tensor format_copy(std::string_view op, const ondrel::Tensor& t, MemoryFormat f);

// An element-wise result over storage of its own: when an identity shortcut
// handed back the input's storage, a copy in the input's layout.
inline ondrel::Tensor own_storage(std::string_view op, ondrel::Tensor result, const ondrel::Tensor& input) {
  return result.same_storage(input) ? format_copy(op, result, MemoryFormat::Preserve) : result;
}

}  // namespace torch_c::aten
