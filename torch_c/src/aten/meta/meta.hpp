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

// Where a tensor's elements would lie: shape and stride carry one entry per axis and must stay the
// same length.
struct Layout {
  Dims shape;
  // Counted in elements rather than bytes, so a contiguous {2,3} has strides {3,1}.
  Dims stride;
  std::size_t offset = 0;
};

// Installs the route into the dispatcher.
void install();
// The route the dispatcher takes for a meta call.
PyRef route(std::string_view op, PyObject* args, PyObject* kwargs);
// The meta kernel of the key's row, or refusal.
PyRef table(std::string_view op, PyObject* args, PyObject* kwargs);

// The meta kernels, named on the operator rows of the keys they serve
// (`.meta_kernel = meta::kernel::mm`); each gives the output shape, dtype and
// (for views) stride of one kind of call.
namespace kernel {
// views, joins and pads (meta_views.cpp)
PyRef cat(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef same_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef view_of(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef lift_fresh_copy(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef contiguous(std::string_view op, PyObject* args, PyObject* kwargs);
// Shape {2,3} with strides {3,1} turns into {3,2} with strides {1,3}; no element moves.
PyRef t_view(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef transpose(std::string_view op, PyObject* args, PyObject* kwargs);
// Sizes and strides are reordered together: {2,3,4} with strides {12,4,1} under the order (2,0,1)
// gives {4,2,3} with strides {1,12,4}.
PyRef permute(std::string_view op, PyObject* args, PyObject* kwargs);
// A torch view must be expressible in strides over the same elements, so a transposed {2,3} with
// strides {1,2} cannot be viewed as {6}. One size may be -1 and is inferred: 12 elements viewed as
// (3,-1) give {3,4}.
PyRef view(std::string_view op, PyObject* args, PyObject* kwargs);
// Where view would refuse the strides, torch's reshape makes a copy, so the result is either a
// view or a new tensor.
PyRef reshape(std::string_view op, PyObject* args, PyObject* kwargs);
// An axis grown from size 1 takes stride 0, so {3,1} expanded to {3,4} reads each element four
// times.
PyRef expand(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef squeeze(std::string_view op, PyObject* args, PyObject* kwargs);
// Naming an axis whose size is not 1 is no error in torch; the shape stays as it was.
PyRef squeeze_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef squeeze_dims(std::string_view op, PyObject* args, PyObject* kwargs);
// The new axis may also go after the last one, so the valid range of dim is one wider than for the
// other views.
PyRef unsqueeze(std::string_view op, PyObject* args, PyObject* kwargs);
// The chosen axis disappears and index times its stride is added to the offset: index 2 on axis 0
// of a contiguous {3,4} gives shape {4} at offset 8.
PyRef select(std::string_view op, PyObject* args, PyObject* kwargs);
// The length rounds up and the stride is multiplied by the step: 1:8:3 on ten elements picks 1, 4
// and 7, so the size is 3.
PyRef slice(std::string_view op, PyObject* args, PyObject* kwargs);
// The last piece may be shorter: an axis of 10 split by 4 gives 4, 4 and 2.
PyRef split(std::string_view op, PyObject* args, PyObject* kwargs);
// Here the sizes are listed one by one and must add up to the length of the axis.
PyRef split_with_sizes(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef as_strided(std::string_view op, PyObject* args, PyObject* kwargs);
// Extra repeat counts add leading axes: {2,3} repeated (4,1,2) gives {4,2,6}.
PyRef repeat(std::string_view op, PyObject* args, PyObject* kwargs);
// Padding amounts come in pairs starting from the last axis, so (1,2) on {5,4} gives {5,7}.
PyRef pad(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef split_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef collapse_view(std::string_view op, PyObject* args, PyObject* kwargs);
// reductions (meta_reductions.cpp)
PyRef max_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef min_dim(std::string_view op, PyObject* args, PyObject* kwargs);
// Torch sums integer and bool inputs into int64, so the output dtype can differ from the input's.
PyRef sum(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sum_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mean(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mean_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef any(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef amax(std::string_view op, PyObject* args, PyObject* kwargs);
// Positions are int64 whatever the input dtype is.
PyRef argmax(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef cumsum(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef norm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef var_mean(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef var_mean_dim(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef topk(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sort(std::string_view op, PyObject* args, PyObject* kwargs);
// copies, fills, factory-like forms and value queries (meta_copies.cpp)
PyRef copy_into(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef write_receiver(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef clone(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef prims_clone(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef to_copy(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef new_form(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef empty_like(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef zeros_like(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef is_floating_point(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef local_scalar_dense(std::string_view op, PyObject* args, PyObject* kwargs);
// advanced indexing, gather, embedding, nonzero (meta_indexing.cpp)
PyRef index_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
// The output takes the shape of the index, not of the input.
PyRef gather(std::string_view op, PyObject* args, PyObject* kwargs);
// The weight's row length is appended to the index shape: index {2,5} with weight {100,16} gives
// {2,5,16}.
PyRef embedding(std::string_view op, PyObject* args, PyObject* kwargs);
// The number of rows depends on the element values, which a meta tensor does not hold, so the
// shape cannot be worked out from the input shape alone.
PyRef nonzero(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef where_nonzero(std::string_view op, PyObject* args, PyObject* kwargs);
// element-wise maps and comparisons (meta_elementwise.cpp)
PyRef add_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sub_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mul_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
// True division of two integer tensors gives the default float dtype, unlike addition or
// multiplication.
PyRef div_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef add_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef sub_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef mul_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef div_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
// Comparisons broadcast like arithmetic but give bool.
PyRef compare_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef compare_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef where_self(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef tril(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef triu(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef clamp(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef clamp_min(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef where_scalar_self(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef where_scalar_other(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef pow_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef pow_tensor_scalar(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef pow_tensor_tensor(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef unary_float(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef neg(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef bitwise_not(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef relu(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef silu(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef gelu(std::string_view op, PyObject* args, PyObject* kwargs);
// matrix products (meta_matmul.cpp)
PyRef mm(std::string_view op, PyObject* args, PyObject* kwargs);
// Batch sizes must be equal here; broadcasting of batch axes belongs to matmul.
PyRef bmm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef addmm(std::string_view op, PyObject* args, PyObject* kwargs);
// A 1-D operand gains an axis for the product and loses it afterwards: {3} times {5,3,4} gives
// {5,4}.
PyRef matmul(std::string_view op, PyObject* args, PyObject* kwargs);
// convolution (meta_convolution.cpp)
PyRef convolution(std::string_view op, PyObject* args, PyObject* kwargs);
// normalisation (meta_layer_norm.cpp)
PyRef layer_norm(std::string_view op, PyObject* args, PyObject* kwargs);
PyRef weight_norm(std::string_view op, PyObject* args, PyObject* kwargs);
// attention (meta_attention.cpp)
PyRef attention(std::string_view op, PyObject* args, PyObject* kwargs);
}  // namespace kernel

// Shared routines of the kernels.
Layout layout_of(std::string_view op, const tensor::PyTensorBase& t);
// The caller works out the geometry: the attention kernel passes {B,H,L} with strides {L*H,1,H} to
// show a {B,L,H} base with its last two axes swapped.
PyRef view_result(std::string_view op, const tensor::PyTensorBase& base, Dims shape, Dims stride,
                  std::size_t offset);
PyRef fresh(const Dims& shape, Tag dtype);
// A tuple of the results, each promoted to the tensor class.
PyRef tuple_of(std::initializer_list<PyRef> items);
// For outputs that must copy another tensor's axis order, as attention's does with the query;
// fresh takes no strides.
PyRef fresh_strided(Dims shape, Dims stride, Tag dtype);
Dims shape_of(const tensor::PyTensorBase& t);
// Signed axes go in and unsigned ones come out, so a negative axis counts from the end: -1 at rank
// 4 is 3.
std::vector<std::size_t> normalise_dims(std::string_view op, const std::vector<int64_t>& dims, std::size_t rank);
std::string bracketed(const Dims& values);
// Never returns, and callers rely on that: the convolution kernel indexes a list right after the
// check that raises for an empty one.
[[noreturn]] void runtime(const std::string& message);
// A required integer (or dimension) argument; missing-argument TypeError when absent.
int64_t required_int(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);
int64_t required_dim(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos, std::string_view name);

}  // namespace torch_c::aten::meta
