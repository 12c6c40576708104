// Views of vulkan tensors that cannot share the buffer (transposes, slices,
// selections, expansions) and the in-place operators with their guard
// against writing into a shared buffer.
#pragma once
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "python/py.hpp"
#include "vulkan/vk_tensors.hpp"

namespace torch_c::vulkan {

// "[2, 3]" (or "[2,3]" with sep ",").
std::string bracketed(const std::vector<std::size_t>& v, const char* sep = ", ");
// NotImplementedError for a view rank above the 8 the kernels carry.
void rank_bound(std::string_view op, std::size_t rank);
// `dim` wrapped against max(rank, 1); upstream's IndexError when outside.
std::size_t wrap_dim(int64_t dim, std::size_t rank);

std::vector<std::size_t> contiguous_strides(const std::vector<std::size_t>& shape);
// A new tensor holding the elements of (shape, strides, offset) read from the source.
PyRef materialise_view(std::string_view op, const VkTensor& src, TorchDType tag, std::vector<std::size_t> shape,
                       std::vector<std::size_t> strides, std::size_t offset);
// NotImplementedError when more than one tensor holds the buffer; `local_copies`
// handles to it are the caller's own and do not count.
void require_exclusive(std::string_view op, const VkTensor& t, long local_copies = 1);

PyRef t_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef transpose_int(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef slice_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef select_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef expand_vulkan(std::string_view op, PyObject* args, PyObject* kwargs);
// Writes one scalar into every element of the receiver: mode 0 multiplies by
// it, mode 1 fills with it. `scalar_name` names the scalar argument; null:
// no argument, the scalar is zero.
PyRef scalar_inplace(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t mode, const char* scalar_name);
PyRef add_inplace(std::string_view op, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::vulkan
