// Scaled dot-product attention on the CPU flash-attention key: softmax(Q Kᵀ
// scale + mask) V per batch and head, with the per-row log-sum-exp. By
// default the row-blocked kernel on the CPU and a sequence of engine
// operations on other devices; with the process-wide reference switch on, the
// blocked kernel that reproduces the reference numerics.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/handler_util.hpp"
#include "aten/linalg/matmul_support.hpp"
#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/op_table.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "objects/dtype.hpp"
#include "ondrel/cpu_backend/attention/causal_mask.hpp"
#include "ondrel/cpu_backend/reductions/keepdim_max.hpp"
#include "python/err.hpp"
#include "aten/linalg/attention_reference.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"
#include "tensor/reduced.hpp"
#include "tensor/strides.hpp"
#include "autograd/rules/rules.hpp"
#include "vulkan/vk_entries.hpp"
#include "aten/meta/meta.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Shape;
using ondrel::Tensor;
using tensor::PyTensorBase;

constexpr const char* kPrefix = "scaled_dot_product_attention_flash_attention: ";

// Key/value heads repeated up to `heads`: query head h reads key/value
// head h / (heads / kv).
Tensor repeat_kv_heads(std::string_view op, const Tensor& t, std::size_t heads) {
  const std::size_t kv = t.dims()[1];
  if (kv == heads) return t;
  if (kv == 0 || heads % kv != 0)
    err::raise(err::not_implemented(
        std::string(op) + ": grouped-query attention with " + std::to_string(heads) + " query heads and " +
        std::to_string(kv) +
        " key/value heads is not implemented in torch._C shim -- the head counts do not divide. Upstream answers "
        "here, but its answer reads past the end of the key/value tensor for the leftover heads (measured), so "
        "there is nothing to reproduce"));
  const auto& d = t.dims();
  const std::size_t n = heads / kv;
  Tensor u = take(op, t.unsqueeze(2));
  u = take(op, u.broadcast_as(Shape({d[0], kv, n, d[2], d[3]})));
  u = take(op, u.reshape(Shape({d[0], heads, d[2], d[3]})));
  return take(op, u.contiguous());
}

Result<Tensor> amax_keepdim_anywhere(const Tensor& t, std::size_t dim) {
  if (t.device().is_metal()) return t.reduce_impl(dim, true, ondrel::ReduceOp::Max);
  return ondrel::cpu::amax_keepdim(t, dim);
}

// t with every element equal to `from` replaced by `to`.
Result<Tensor> replace_where(const Tensor& t, double from, double to) {
  Tensor hit = ONDREL_TRY(t.cmp(from, ondrel::ComparisonOp::Equal));
  Tensor fill = ONDREL_TRY(ONDREL_TRY(t.zeros_like()).affine(0.0, to));
  return hit.where_cond(fill, t);
}

// The scores with every row of only NaN and -inf scores set to -inf, when
// the CPU kernel takes such rows as fully masked (row_max_skips_nan in
// ondrel/cpu_backend/attention/attention.hpp); other rows as they are.
Result<Tensor> rows_without_score_masked(const Tensor& scores, bool masked) {
  const std::size_t S = scores.dims()[3];
  if (S == 0 || scores.elem_count() == 0 ||
      !ondrel::attention::row_max_skips_nan(ondrel::size_in_bytes(scores.dtype()), S, masked))
    return scores;
  Tensor ninf = ONDREL_TRY(ONDREL_TRY(scores.zeros_like()).affine(0.0, -INFINITY));
  Tensor number = ONDREL_TRY(scores.cmp(scores, ondrel::ComparisonOp::Equal));  // false at NaN
  Tensor m = ONDREL_TRY(amax_keepdim_anywhere(ONDREL_TRY(number.where_cond(scores, ninf)), 3));
  Tensor empty = ONDREL_TRY(m.cmp(-INFINITY, ondrel::ComparisonOp::Equal));
  empty = ONDREL_TRY(ONDREL_TRY(empty.broadcast_as(scores.shape())).contiguous());
  return empty.where_cond(ninf, scores);
}

struct Attention {
  Tensor out;
  Tensor lse;
};

// The sequence of engine operations over (B, H, L, E) operands; the output
// stays in the compute type.
Result<Attention> attention_ops(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                                bool causal, double scale) {
  if (k.dims()[2] == 0) {
    // No key: every row is as one masked everywhere (output 0, log-sum-exp 0).
    const auto& d = q.dims();
    Tensor out = ONDREL_TRY(Tensor::zeros_impl(Shape({d[0], d[1], d[2], v.dims()[3]}), q.dtype(), q.device(), false));
    Tensor lse = ONDREL_TRY(Tensor::zeros_impl(Shape({d[0], d[1], d[2]}), q.dtype(), q.device(), false));
    return Attention{std::move(out), std::move(lse)};
  }
  Tensor kt = ONDREL_TRY(k.transpose(2, 3));
  kt = ONDREL_TRY(kt.contiguous());
  Tensor scores = ONDREL_TRY(q.matmul(kt));
  scores = ONDREL_TRY(causal ? ondrel::cpu::scale_and_causal_mask(scores, scale) : scores.affine(scale, 0.0));
  if (mask) scores = ONDREL_TRY(scores.broadcast_add(*mask));
  scores = ONDREL_TRY(rows_without_score_masked(scores, mask.has_value()));
  // A row masked everywhere has maximum -inf and sum 0: it takes maximum 0
  // and sum 1, so that its output and log-sum-exp are 0 as upstream's.
  Tensor m = ONDREL_TRY(amax_keepdim_anywhere(scores, 3));
  m = ONDREL_TRY(replace_where(m, -INFINITY, 0.0));
  Tensor e = ONDREL_TRY(ONDREL_TRY(scores.broadcast_sub(m)).exp());
  const std::size_t last[] = {3};
  Tensor s = ONDREL_TRY(replace_where(ONDREL_TRY(e.sum_impl(last, true)), 0.0, 1.0));
  Tensor p = ONDREL_TRY(ONDREL_TRY(e.broadcast_div(s)).contiguous());
  Tensor out = ONDREL_TRY(p.matmul(v));
  Tensor lse = ONDREL_TRY(ONDREL_TRY(ONDREL_TRY(s.log()).broadcast_add(m)).squeeze(3));
  return Attention{std::move(out), std::move(lse)};
}

// On the CPU: the kernel over blocks of query rows (ondrel/cpu_backend/attention/attention.hpp); empty
// operands take the engine operations.
Result<Attention> attention_cpu(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                                bool causal, double scale) {
  const std::size_t L = q.dims()[2], S = k.dims()[2], E = q.dims()[3];
  if (L * S * E == 0) {
    Tensor qc = ONDREL_TRY(q.contiguous()), kc = ONDREL_TRY(k.contiguous()), vc = ONDREL_TRY(v.contiguous());
    return attention_ops(qc, kc, vc, mask, causal, scale);
  }
  // The output keeps the query's memory format (in_result_layouts): the
  // kernel writes it so when that is (B, L, H, E), as for heads split from
  // one projection, and the relayout finds nothing to move.
  const auto& qd = q.dims();
  const auto& qs = q.layout().stride();
  const strides::Dims kept = strides::preserve_format_stride(strides::Dims(qd.begin(), qd.end()),
                                                             strides::Dims(qs.begin(), qs.end()));
  const std::size_t H = qd[1];
  const bool positions_outer = qd[1] > 1 && qd[2] > 1 && kept[0] == L * H * E && kept[1] == E &&
                               kept[2] == H * E && kept[3] == 1;
  auto r = q.dtype() == DType::F64
               ? ondrel::attention::attend_rows<double>(q, k, v, mask, causal, scale, positions_outer)
               : ondrel::attention::attend_rows<float>(q, k, v, mask, causal, scale, positions_outer);
  if (!r.ok()) return std::move(r).error();
  auto [out, lse] = std::move(r).value();
  return Attention{std::move(out), std::move(lse)};
}

Attention engine_path(std::string_view op, const Tensor& q, const Tensor& k, const Tensor& v,
                      const std::optional<Tensor>& mask, bool causal, double scale, DType compute, DType storage) {
  std::optional<Tensor> m;
  if (mask) m = take(op, reduced::to_dtype(*mask, compute));
  // On the CPU the rows run without the interpreter lock when large, on
  // handles of this call's own.
  auto on_cpu = [&, qo = q, ko = k, vo = v] { return attention_cpu(qo, ko, vo, m, causal, scale); };
  Result<Attention> r = q.device().is_cpu()
                            ? maybe_without_gil(allow_threads_for(q.elem_count() * k.dims()[2], q, k), on_cpu)
                            : attention_ops(q, k, v, m, causal, scale);
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  Attention a = std::move(r).value();
  return {take(op, reduced::to_dtype(a.out, storage)), std::move(a.lse)};
}

Attention reference_path(std::string_view op, const Tensor& q, const Tensor& k, const Tensor& v,
                         const std::optional<Tensor>& mask, bool causal, double scale, DType compute, DType storage) {
  const auto& qd = q.dims();
  auto disagree = [&](const char* name, const Tensor& t) {
    raise(PyExc_RuntimeError, std::string(op) + ": query " + sizes(qd) + " and " + name + " " +
                                  sizes(t.dims()) +
                                  " do not describe one attention -- batch, key length and head dimension all "
                                  "have to agree");
  };
  if (k.dims()[0] != qd[0] || k.dims()[3] != qd[3]) disagree("key", k);
  if (v.dims()[0] != qd[0] || v.dims()[2] != k.dims()[2] || v.dims()[3] != qd[3]) disagree("value", v);
  std::optional<Tensor> m;
  if (mask) {
    Tensor c = take(op, mask->to_dtype(compute));
    c = take(op, c.broadcast_as(Shape({qd[0], qd[1], qd[2], k.dims()[2]})));
    m = take(op, c.contiguous());
  }
  const uint8_t kind = storage == DType::BF16 ? ondrel::attention::kBFloat16 : storage == DType::F16 ? ondrel::attention::kFloat16
                                                                                          : ondrel::attention::kNotReduced;
  auto r = compute == DType::F64 ? ondrel::attention::attend<double>(q, k, v, m, causal, kind, scale)
                                 : ondrel::attention::attend<float>(q, k, v, m, causal, kind, scale);
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  auto [out, lse] = std::move(r).value();
  return {take(op, out.to_dtype(storage)), std::move(lse)};
}

// `t` (row-major) laid out under the dense strides `stride` of its sizes: one
// copy in that layout's memory order, then the strides themselves (those of
// size-1 dimensions included) over the same storage.
Tensor laid_out(std::string_view op, const Tensor& t, const std::vector<std::size_t>& stride) {
  const std::vector<std::size_t> dims(t.dims().begin(), t.dims().end());
  std::vector<std::size_t> order(dims.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stride[a] > stride[b]; });
  std::vector<std::size_t> back(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) back[order[i]] = i;
  Tensor dense = take(op, take(op, take(op, t.permute(order)).contiguous()).permute(back));
  return take(op, dense.as_strided(dims, stride, dense.layout().start_offset()));
}

// The layouts of the kernel's results: the output keeps the query's memory
// format (a dense query's own strides); the log-sum-exp (B, H, L) lies in
// memory as (B, L, H).
Attention in_result_layouts(std::string_view op, Attention a, const Tensor& query) {
  const auto& qd = query.dims();
  const auto& qs = query.layout().stride();
  const strides::Dims sizes(qd.begin(), qd.end()), given(qs.begin(), qs.end());
  const strides::Dims kept = strides::preserve_format_stride(sizes, given);
  a.out = laid_out(op, a.out, std::vector<std::size_t>(kept.begin(), kept.end()));
  const std::size_t H = qd[1], L = qd[2];
  a.lse = laid_out(op, a.lse, {L * H, 1, H});
  return a;
}

PyRef sdpa_flash_cpu(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  PyTensorBase query = tensor_arg(op, args, kwargs, 0, "query");
  PyTensorBase key = tensor_arg(op, args, kwargs, 1, "key");
  PyTensorBase value = tensor_arg(op, args, kwargs, 2, "value");
  const double dropout_p = float_arg(op, args, kwargs, 3, "dropout_p", 0.0);
  const bool causal = bool_arg(op, args, kwargs, 4, "is_causal").value_or(false);
  std::optional<PyTensorBase> mask = optional_tensor_arg(op, args, kwargs, 5, "attn_mask");
  PyRef scale_obj = optional(args, kwargs, 6, "scale");
  std::optional<double> scale_arg;
  if (scale_obj && scale_obj.get() != Py_None) scale_arg = float_arg(op, args, kwargs, 6, "scale", 0.0);

  const Tag dt = tag_of(query);
  for (const PyTensorBase* t : {&key, &value})
    if (tag_of(*t) != dt)
      raise(PyExc_RuntimeError, "expected scalar type " + std::string(scalar_type_name(dt)) + " but found " +
                                    scalar_type_name(tag_of(*t)));
  if (!(dt == tag::kFloat32 || dt == tag::kFloat64 || dt == tag::kFloat16 || dt == tag::kBFloat16))
    raise(PyExc_RuntimeError, std::string(kPrefix) + "Expected data type in FP32, FP64, BF16, FP16, but got " +
                                  scalar_type_name(dt) + " instead.");
  if (dropout_p != 0.0) raise(PyExc_RuntimeError, std::string(kPrefix) + "Currently do not support dropout > 0");
  for (const PyTensorBase* t : {&query, &key, &value})
    if (t->tensor().rank() != 4)
      raise(PyExc_RuntimeError, std::string(kPrefix) + "Accept only 4 dims inputs shape of {B, H, T, K}");
  const std::size_t head = query.tensor().dims()[3];
  if (key.tensor().dims()[3] != head || value.tensor().dims()[3] != head)
    raise(PyExc_RuntimeError, std::string(kPrefix) + "Q/K/V should have the same head size");
  if (mask && tag_of(*mask) != dt)
    raise(PyExc_RuntimeError, std::string(kPrefix) + "Attention mask is the same data type as query");

  const DType storage = dtype::PyDtype::storage(query.dtype(), op);
  const DType compute = storage == DType::BF16 || storage == DType::F16 ? DType::F32 : storage;
  const Tag acc_tag = compute == DType::F64 ? tag::kFloat64 : tag::kFloat32;
  // The CPU kernel reads rows in place (the heads of a fused projection are
  // strided views); every other path takes contiguous operands.
  const bool reference = torch_c::attention::REFERENCE.load();
  const bool rows_in_place = query.tensor().device().is_cpu() && !reference;
  auto widen = [&](const PyTensorBase& t) {
    Tensor w = take(op, reduced::to_dtype(t.tensor(), compute));
    return rows_in_place && ondrel::attention::accepts_rows(w) ? w : take(op, w.contiguous());
  };
  Tensor q = widen(query);
  const std::size_t heads = q.dims()[1];
  Tensor k = repeat_kv_heads(op, widen(key), heads);
  Tensor v = repeat_kv_heads(op, widen(value), heads);
  const double scale = scale_arg ? *scale_arg : 1.0 / std::sqrt(static_cast<double>(q.dims()[3]));
  std::optional<Tensor> m;
  if (mask) m = mask->tensor();

  Attention r = in_result_layouts(op,
                                  reference ? reference_path(op, q, k, v, m, causal, scale, compute, storage)
                                            : engine_path(op, q, k, v, m, causal, scale, compute, storage),
                                  query.tensor());
  PyRef out = tensor::promote(finish(std::move(r.out), dt));
  PyRef lse = tensor::promote(finish(std::move(r.lse), acc_tag));
  PyRef tuple = PyRef::steal(PyTuple_New(2));
  if (!tuple) throw PyErrSet{};
  PyTuple_SetItem(tuple.get(), 0, out.release());
  PyTuple_SetItem(tuple.get(), 1, lse.release());
  return tuple;
}

}  // namespace

std::span<const OpRow> attention_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten._scaled_dot_product_flash_attention_for_cpu.default", .fn = sdpa_flash_cpu,
        .meta = MetaStride::Kernel, .float8 = "flash_attention", .rule = autograd::sdpa_backward, .vulkan = vulkan::entry::flash_attention, .meta_kernel = meta::kernel::attention},
  };
  return kRows;
}

}  // namespace torch_c::aten
