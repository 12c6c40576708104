/*
 * Supplies the operator keys as one constant table that callers share by reference.
 */
#include "vulkan/vk_ops.hpp"

namespace torch_c::vulkan {

const std::vector<std::string>& vulkan_ops() {
  // In byte order '.' comes before '_' and '_' before lower-case letters, hence aten.add.Tensor,
  // aten.add_.Tensor, aten.addmm.default. A new key has to go in at its place under that rule,
  // because nothing sorts the list at run time. The static is built on the first call, and later
  // calls return the same vector.
  static const std::vector<std::string> keys{
      "aten._local_scalar_dense.default", "aten._safe_softmax.default",
      "aten._scaled_dot_product_flash_attention_for_cpu.default", "aten._softmax.default", "aten._to_copy.default",
      "aten._unsafe_view.default", "aten.add.Tensor", "aten.add_.Tensor", "aten.addmm.default",
      "aten.alias.default", "aten.all.default", "aten.bmm.default", "aten.clone.default",
      "aten.contiguous.default", "aten.detach.default", "aten.div.Scalar", "aten.div.Tensor",
      "aten.embedding.default", "aten.expand.default", "aten.fill_.Scalar", "aten.gather.default",
      "aten.gelu.default", "aten.matmul.default", "aten.mean.default", "aten.mean.dim", "aten.mm.default",
      "aten.mul.Scalar", "aten.mul.Tensor", "aten.mul_.Scalar", "aten.native_layer_norm.default",
      "aten.neg.default", "aten.ones_like.default", "aten.relu.default", "aten.reshape.default",
      "aten.select.int", "aten.slice.Tensor", "aten.sub.Tensor", "aten.sum.default", "aten.sum.dim_IntList",
      "aten.t.default", "aten.tanh.default", "aten.transpose.int", "aten.view.default", "aten.zero_.default",
      "aten.zeros_like.default"};
  return keys;
}

}  // namespace torch_c::vulkan
