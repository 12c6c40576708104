// Helpers shared by the shape, copy, join and indexing operators: engine
// results to Python, list arguments, tags and row-major strides.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/factories/factory_common.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// A dimension of an operator that needs a real axis: a 0-dim tensor has none
// (IndexError), where normalise_dim would take it as one of size 1.
std::size_t normalise_axis_dim(std::string_view op, int64_t dim, std::size_t rank);

// The engine element type that stores a tag (refusing tags without one).
ondrel::DType storage_type(std::string_view label, Tag t);

// Row-major strides of a size list; a size of 0 steps as a size of 1, as the
// engine's row-major strides do.
std::vector<std::size_t> contiguous_strides(std::span<const std::size_t> sizes);

// Strides that lay `target` (of the same element count) over a tensor of
// these sizes and strides, when the input's runs of row-major dimensions
// allow it: the layout of a view; none when only a copy can hold it.
std::optional<std::vector<std::size_t>> view_strides(const std::vector<std::size_t>& sizes,
                                                     const std::vector<std::size_t>& strides,
                                                     const std::vector<std::size_t>& target);

// The input under `target` sizes (same element count): a view when the
// strides allow one; otherwise view (`may_copy` false) refuses with upstream's
// message and reshape copies. `requested` is the size list as the caller gave it.
ondrel::Tensor reshaped(std::string_view op, const ondrel::Tensor& x, const std::vector<std::size_t>& target,
                        const std::vector<int64_t>& requested, bool may_copy);

// view.dtype: the bytes of `self` as elements of another dtype, a view
// (dtype_views.cpp).
PyRef view_dtype(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t);

// A list argument of tensors or integers: any sequence but a str, which is
// refused with TypeError "Can't extract `str` to `Vec`".
std::vector<tensor::PyTensorBase> tensor_list_arg(std::string_view op, PyObject* args, PyObject* kwargs,
                                                  Py_ssize_t pos, std::string_view name);
std::vector<int64_t> int_list_arg(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                                  std::string_view name);

// The result over storage of its own: a copy when it shares the input's
// storage (an identity operation), so that writes into one never show in the
// other.
ondrel::Tensor unshared(std::string_view label, ondrel::Tensor result, const ondrel::Tensor& input);

// A required integer argument (absent or None: the missing-argument TypeError).
int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);

// RuntimeError "{op}: a result of shape {} is too large to allocate" when a
// result of these sizes would hold more than 2^40 elements.
void check_result_size(std::string_view op, const std::vector<uint64_t>& sizes);

// A new result object, re-classed at once (for the items of lists and tuples).
PyRef promoted(ondrel::Tensor t, Tag dtype);
// A Python list or tuple taking over the items.
PyRef py_list(std::vector<PyRef> items);
PyRef py_tuple(std::vector<PyRef> items);


// RuntimeError "The expanded size of the tensor ..." for the last
// non-singleton input size that the target differs from (the requested sizes
// appear in the message as the caller gave them). expand_target runs it.
void check_expand_extents(std::span<const std::size_t> input, std::span<const std::size_t> target,
                          const std::vector<int64_t>& requested);

// The source position of padded position `s` (output position minus the
// left pad) in a dimension of n >= 1 elements: clamped to the edge when
// replicating, folded about the edge elements when reflecting.
std::size_t pad_source(int64_t s, std::size_t n, bool reflect);

}  // namespace torch_c::aten
