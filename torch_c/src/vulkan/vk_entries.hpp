// The vulkan device's entries, one per kind of call it serves, named on the
// operator rows of the keys they serve (`.vulkan = vulkan::entry::mm`).
#pragma once
#include <Python.h>

#include <string_view>

#include "python/py.hpp"

namespace torch_c::vulkan::entry {

// Declares the functions that operator rows point to for this device. They share one signature, so
// a row can hold any of them through the same pointer type: the operator key, the positional
// arguments and the keyword arguments go in, and a PyRef comes out. Argument counts and types are
// therefore not visible to the C++ compiler, and each function has to unpack its own from the two
// Python objects.
PyRef local_scalar_dense(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef safe_softmax_lastdim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef softmax_lastdim(std::string_view op, PyObject* args, PyObject* kwargs);
// PyRef can hold any Python object, so an entry can return a tuple of tensors as easily as a
// single one.
PyRef flash_attention(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef copy_to(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef reshaped_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef add_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
// The in-place entries have the same type as the others, so the compiler cannot catch a row that
// names the wrong one of the two.
PyRef add_tensor_in_place(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef addmm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef same_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef all_true(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef bmm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef clone_copy(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef div_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef div_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef embedding_rows(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef expand_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef fill_in_place(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef zero_in_place(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef gather_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef gelu_map(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef matmul(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sum(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sum_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mean(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mean_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mul_scalar_in_place(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef layer_norm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mul_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mul_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef neg_map(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef ones_like_fill(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef relu_map(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sub_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef select_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef slice_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef t_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef tanh_map(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef transpose_view(std::string_view op, PyObject* args, PyObject* kwargs);
// A new entry must keep these three parameters and this return type, or it will not fit the rows
// that hold the others. The op view does not own its text, so an entry that needs the key after
// the call must copy it.
PyRef zeros_like_fill(std::string_view op, PyObject* args, PyObject* kwargs);

}  // namespace torch_c::vulkan::entry
