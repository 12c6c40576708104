// The sum and the mean on the vulkan device, of every element or along dimensions.
#include <algorithm>
#include <bit>

#include "aten/dispatch/binding.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_ops_impl.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

}  // namespace

PyRef sum_vulkan(std::string_view op, PyObject* args, PyObject* kwargs, bool mean, bool dim_form) {
  tensor::PyTensorBase self = aten::tensor_arg(op, args, kwargs, 0, "self");
  check_dtype(op, self.dtype());
  VkTensor x = vk_tensor(self, op);
  std::size_t rank = x.shape.size();
  rank_bound(op, rank);
  if (auto d = aten::dtype_arg(op, args, kwargs, dim_form ? 3 : 1, "dtype"); d && *d != TorchDType::Float32)
    err::raise(err::not_implemented(
        std::string(op) + ": dtype=" + std::string(TorchDType(static_cast<TorchDType::Code>(*d)).name()) +
        " is not available on the vulkan device, which accumulates and stores float32 only. There is no integer "
        "arithmetic on this backend (docs/devices/VULKAN6.md §1) and widening that policy to make a reduction pass "
        "would be the silent conversion the policy forbids."));
  std::vector<bool> reduced(rank, true);
  bool no_list = true, keepdim = false;
  if (dim_form) {
    auto dims = aten::reduce_dims_named(op, args, kwargs, 1, "dim", rank);
    if (dims && !dims->empty()) {
      no_list = false;
      reduced.assign(rank, false);
      for (auto d : *dims)
        if (d < rank) reduced[d] = true;
    }
    keepdim = aten::bool_arg(op, args, kwargs, 2, "keepdim").value_or(false);
  }
  Shape cs = contiguous_strides(x.shape);
  std::vector<uint32_t> size, stride;
  Shape kept;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t d = 0; d < rank; ++d)
      if (reduced[d] == (pass == 1)) {
        size.push_back(shader_u32(op, "axis extent", x.shape[d]));
        stride.push_back(shader_u32(op, "axis stride", cs[d]));
        if (pass == 0) kept.push_back(x.shape[d]);
      }
  std::size_t v = elem_count(kept);
  Shape out;
  if (keepdim)
    for (std::size_t d = 0; d < rank; ++d) out.push_back(reduced[d] ? 1 : x.shape[d]);
  else if (!no_list)
    out = kept;
  // Each invocation sums one chunk of an output's positions; the partial
  // sums of all chunks, one row per output, are summed the same way until
  // one chunk is left (bounded loops in every invocation).
  const std::size_t count = elem_count(x.shape) / std::max<std::size_t>(v, 1);
  // A mean's divisor travels as count + 1 (0: no division; an empty mean is 0 / 0).
  const std::size_t divisor = mean ? count + 1 : 0;
  const VkContext& ctx = require(op);
  if (v == 0) return wrap(new_buffer(op, ctx, 0), out, self.dtype());  // nothing to launch
  std::shared_ptr<VkBuffer> src = x.buffer;
  std::size_t k = kept.size(), r = rank - kept.size(), len = count;
  for (;;) {
    const std::size_t chunks = len == 0 ? 1 : (len + kRowChunk - 1) / kRowChunk;
    std::vector<uint32_t> w{shader_u32(op, "output element count", v * chunks), static_cast<uint32_t>(k),
                            static_cast<uint32_t>(r), chunks == 1 ? shader_u32(op, "mean divisor", divisor) : 0u,
                            static_cast<uint32_t>(kRowChunk)};
    size.resize(8, 0);
    stride.resize(8, 0);
    w.insert(w.end(), size.begin(), size.end());
    w.insert(w.end(), stride.begin(), stride.end());
    auto buf = new_buffer(op, ctx, v * chunks);
    run_kernel(op, ctx, "sum_dims_f32", {&src, &src, &buf}, std::move(w));
    if (chunks == 1) return wrap(buf, out, self.dtype());
    // The partial sums: v rows of `chunks` contiguous values.
    src = std::move(buf);
    size = {shader_u32(op, "output element count", v), static_cast<uint32_t>(chunks)};
    stride = {static_cast<uint32_t>(chunks), 1u};
    k = 1;
    r = 1;
    len = chunks;
  }
}


}  // namespace torch_c::vulkan
