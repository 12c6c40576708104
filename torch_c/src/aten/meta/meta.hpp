// The meta road: operator calls on data-less meta tensors answered with the
// output shape, dtype and the stride upstream gives, never touching data.
#pragma once
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten::meta {

using Dims = std::vector<std::size_t>;

struct Layout {
  Dims shape;
  Dims stride;
  std::size_t offset = 0;
};

// Installs the route into the dispatcher.
void install();
// The route the dispatcher takes for a meta call.
PyRef route(std::string_view op, PyObject* args, PyObject* kwargs);
// The kernel table: one arm per known key, refusal otherwise.
PyRef table(std::string_view op, PyObject* args, PyObject* kwargs);

// Arms by family; each returns a null PyRef when it does not serve `op`.
PyRef view_arms(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef copy_arms(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef elementwise_arms(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef product_arms(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef reduction_arms(std::string_view op, PyObject* args, PyObject* kwargs);

// Meta kernels of the network families.
PyRef convolution(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef layer_norm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef weight_norm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef attention(std::string_view op, PyObject* args, PyObject* kwargs);

// The row of `op` in a family's keyed table of arms, or null.
template <class Row, std::size_t N>
const Row* keyed_row(const Row (&rows)[N], std::string_view op) {
  for (const Row& r : rows)
    if (r.key == op) return &r;
  return nullptr;
}

// Shared routines of the arms.
Layout layout_of(std::string_view op, const tensor::PyTensorBase& t);
PyRef view_result(std::string_view op, const tensor::PyTensorBase& base, Dims shape, Dims stride,
                  std::size_t offset);
PyRef fresh(const Dims& shape, Tag dtype);
// A tuple of the results, each promoted to the tensor class.
PyRef tuple_of(std::initializer_list<PyRef> items);
PyRef fresh_strided(Dims shape, Dims stride, Tag dtype);
Dims shape_of(const tensor::PyTensorBase& t);
std::vector<std::size_t> normalise_dims(std::string_view op, const std::vector<int64_t>& dims, std::size_t rank);
std::string bracketed(const Dims& values);
[[noreturn]] void runtime(const std::string& message);
// A required integer (or dimension) argument; missing-argument TypeError when absent.
int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
int64_t required_dim(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);

}  // namespace torch_c::aten::meta
