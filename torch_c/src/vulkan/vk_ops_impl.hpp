// The operator routines the vulkan router hands its keys to.
#pragma once
#include <Python.h>

#include <string_view>

#include "python/py.hpp"

namespace torch_c::vulkan {

PyRef mm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef bmm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef matmul_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef addmm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sdpa_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
// The sum (`mean` false) or mean of every element (`dim_form` false) or
// along the call's dimensions.
PyRef sum_vulkan(std::string_view op, PyObject* args, PyObject* kwargs, bool mean, bool dim_form);
// Softmax (`safe`: safe softmax) along the last dimension.
PyRef softmax_vulkan(std::string_view op, PyObject* args, PyObject* kwargs, bool safe);
PyRef native_layer_norm_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef gather_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef embedding_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::vulkan
