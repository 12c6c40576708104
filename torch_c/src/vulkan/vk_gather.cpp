// gather along one dimension on the vulkan device, its indices checked
// against the recorded range of their buffer.
#include "aten/dispatch/binding.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

// Checks shapes and index bounds on the host, then launches a kernel over one output element per
// index element. The result has the index's shape and self's dtype.
PyRef gather_vulkan(std::string_view op, PyObject* args, PyObject* kwargs) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  auto dim = aten::dim_arg(op, args, kwargs, 1, "dim");
  if (!dim) err::raise(aten::missing(op, "dim"));
  tensor::PyTensorBase index = aten::tensor_arg(op, args, kwargs, 2, "index");
  check_storage_dtype(op, self.dtype());
  if (index.dtype().code() != TorchDType::Int64)
    raise(PyExc_RuntimeError,
          "gather(): Expected dtype int32/int64 for index -- and the vulkan device holds int64 indices only (stored "
          "as int32, docs/devices/VULKAN6.md §1), not " +
              std::string(index.dtype().name()));
  VkTensor x = vk_tensor(self, op), ix = vk_tensor(index, op);
  // A 0-d tensor is treated as one axis of length 1, so that xs[d] and the loops have an axis to
  // read. The messages and the result keep the original shapes.
  Shape xs = x.shape.empty() ? Shape{1} : x.shape, is = ix.shape.empty() ? Shape{1} : ix.shape;
  if (xs.size() != is.size())
    raise(PyExc_RuntimeError, "Index tensor must have the same number of dimensions as input tensor");
  std::size_t d = aten::normalise_dim(op, *dim, x.shape.size());
  // Along d the index may be longer than self: for self [3, 4] and dim 1, index [2, 9] passes and
  // [4, 1] is refused.
  for (std::size_t i = 0; i < xs.size(); ++i)
    if (i != d && is[i] > xs[i])
      raise(PyExc_RuntimeError, "Size does not match at dimension " + std::to_string(i) + " expected index " +
                                    bracketed(ix.shape, ", ") + " to be no larger than self " + bracketed(x.shape, ", ") +
                                    " apart from dimension " + std::to_string(d));
  rank_bound(op, xs.size());
  std::size_t k = elem_count(ix.shape);
  check_index_range(op, ix, xs[d], k, true, d);
  uint32_t kw = shader_u32(op, "output element count", k);
  // Called for its check alone; the returned word is not used.
  shader_u32(op, "source element count", elem_count(x.shape));
  Shape cs = contiguous_strides(xs);
  std::vector<uint32_t> w{kw, static_cast<uint32_t>(xs.size()), static_cast<uint32_t>(d), 0};
  // Eight slots per table, unused ones zero, so the rank must not exceed eight. Self [3, 4] with
  // index [3, 2] gives sizes 3, 2 and strides 4, 1.
  std::vector<uint32_t> size(8, 0), stride(8, 0);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    size[i] = static_cast<uint32_t>(is[i]);
    stride[i] = static_cast<uint32_t>(cs[i]);
  }
  w.insert(w.end(), size.begin(), size.end());
  w.insert(w.end(), stride.begin(), stride.end());
  const VkContext& ctx = require(op);
  auto out = new_buffer(op, ctx, k);
  if (k != 0) run_kernel(op, ctx, "gather_u32_i32", {&x.buffer, &ix.buffer, &out}, std::move(w));
  // Gathered values all come from self, so its bounds still hold, but the extremes may not have
  // been picked; the range is therefore recorded as not exact.
  if (self.dtype().code() == TorchDType::Int64)
    if (auto r = x.buffer->range()) out->set_range({r->lo, r->hi, false});
  return wrap(out, ix.shape, self.dtype());
}

}  // namespace torch_c::vulkan
