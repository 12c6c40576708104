// embedding on the vulkan device: rows of the table picked by int64 indices,
// checked against the recorded range of their buffer.
#include "aten/dispatch/binding.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

// Picks rows of a two-dimensional weight table by index in one kernel run. The result has the
// shape of the indices with the row width appended, and the dtype of the weight. Dtype, rank and
// index range are checked before the output buffer is allocated.
PyRef embedding_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase weight = aten::tensor_arg(op, args, kwargs, 0, "weight");
  tensor::PyTensorBase indices = aten::tensor_arg(op, args, kwargs, 1, "indices");
  check_dtype(op, weight.dtype());
  if (indices.dtype().code() != TorchDType::Int64)
    err::raise(err::not_implemented(std::string(op) +
                                    ": the vulkan embedding kernel indexes with int64 (stored as int32, "
                                    "docs/devices/VULKAN6.md §1), not " +
                                    std::string(indices.dtype().name()) +
                                    ". Upstream's aten::embedding requires Long indices too."));
  VkTensor w = vk_tensor(weight, op), ix = vk_tensor(indices, op);
  if (w.shape.size() != 2)
    raise(PyExc_RuntimeError, "'weight' must be 2-D, got " + std::to_string(w.shape.size()) + "-D");
  std::size_t n = elem_count(ix.shape), D = w.shape[1];
  // The table's row count is handed over as the limit for the indices.
  check_index_range(op, ix, w.shape[0], n, false, 0);
  Shape shape = ix.shape;
  shape.push_back(D);
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, n * D);
  // Indices of shape {2, 3} with width 4 give n = 6, 24 output elements and shape {2, 3, 4}. With
  // no elements the kernel is skipped, yet an empty tensor of the right shape is returned.
  if (n * D != 0)
    run_kernel(op, ctx, "embedding_i32_f32", {&w.buffer, &ix.buffer, &out},
               {static_cast<uint32_t>(n * D), static_cast<uint32_t>(D), 0, 0});
  return wrap(out, shape, weight.dtype());
}

}  // namespace torch_c::vulkan
