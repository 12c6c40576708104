// The dispatcher's two entries into the Vulkan backend.
#pragma once
#include <Python.h>

#include <string_view>

#include "python/py.hpp"

namespace torch_c::vulkan {

// Copies a CPU tensor to the device for a call of a key whose row says
// `vulkan_upload` (the copy) with a vulkan target; declines (null) otherwise.
PyRef maybe_upload(std::string_view op, PyObject* args, PyObject* kwargs);
// Serves an operator call whose tensors are on the vulkan device.
PyRef dispatch(std::string_view op, PyObject* args, PyObject* kwargs);
// A new tensor shaped like the receiver, filled with `value`.
PyRef like_fill(std::string_view op, PyObject* args, PyObject* kwargs, float value);
// Installs both into the dispatcher's hooks.
void install_hooks();

}  // namespace torch_c::vulkan
