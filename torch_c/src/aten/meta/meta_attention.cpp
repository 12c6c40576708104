// Meta kernel of the CPU flash-attention entry: the output laid out as the
// query, and the per-row log-sum-exp.
#include <algorithm>
#include <string>

#include "aten/dispatch/binding.hpp"
#include "aten/elementwise/elementwise.hpp"
#include "aten/meta/meta.hpp"
#include "aten/reductions/norm_params.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_dims.hpp"
#include "python/err.hpp"
#include "tensor/strides.hpp"

namespace torch_c::aten::meta::kernel {

using tensor::PyTensorBase;

PyRef attention(std::string_view op, PyObject* args, PyObject* kwargs) {
  PyTensorBase q = tensor_arg(op, args, kwargs, 0, "query");
  PyTensorBase k = tensor_arg(op, args, kwargs, 1, "key");
  PyTensorBase v = tensor_arg(op, args, kwargs, 2, "value");
  Dims qs = shape_of(q), ks = shape_of(k), vs = shape_of(v);
  // This check must precede the next one, which reads index 3 of each shape.
  if (qs.size() != 4 || ks.size() != 4 || vs.size() != 4)
    runtime("scaled_dot_product_attention_flash_attention: Accept only 4 dims inputs shape of {B, H, T, K}");
  // Only the last axis is compared; batch, head count and sequence lengths are not checked here.
  if (ks[3] != qs[3] || vs[3] != qs[3])
    runtime("scaled_dot_product_attention_flash_attention: Q/K/V should have the same head size");
  Layout ql = layout_of(op, q);
  // The output follows the query's axis order in memory: a {2,4,8,16} query transposed from
  // {2,8,4,16} has strides {512,16,64,1}, and so does the output.
  auto st = strides::preserve_format_stride(strides::Dims(qs.begin(), qs.end()),
                                            strides::Dims(ql.stride.begin(), ql.stride.end()));
  PyRef out = fresh_strided(qs, Dims(st.begin(), st.end()), ew::tag_of(q));
  std::size_t B = qs[0], H = qs[1], L = qs[2];
  // The second result is float32 whatever the query's dtype. With B=2, H=4 and L=8 the base has
  // strides {32,4,1}, and swapping its last two axes gives {2,4,8} with strides {32,1,4}.
  auto base = tensor::PyTensorBase::meta({B, L, H}, dtype::TorchDType(dtype::TorchDType::Code(tag::kFloat32)));
  PyRef lse = view_result(op, base, {B, H, L}, {L * H, 1, H}, 0);
  return tuple_of({out, lse});
}

}  // namespace torch_c::aten::meta::kernel
