// The derivative rule of scaled dot-product attention: one engine pass when
// every operand is a plain CPU tensor of one floating type and there is no
// mask (ondrel/cpu_backend/attention/attention.hpp), tape ops otherwise.
#include <array>
#include <cmath>
#include <limits>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "tensor/tensor.hpp"
#include "ondrel/cpu_backend/attention/attention.hpp"

namespace torch_c::autograd {
namespace {

PyRef repeat_heads(PyRef t, int64_t rep) {
  if (rep <= 1) return t;
  Shape s = dims(t.get());
  PyRef r = reshape(std::move(t), {s[0], s[1], 1, s[2], s[3]});
  r = expand_to(std::move(r), {s[0], s[1], rep, s[2], s[3]});
  return reshape(std::move(r), {s[0], s[1] * rep, s[2], s[3]});
}

PyRef sum_head_groups(PyRef t, int64_t rep, const Shape& target) {
  if (rep <= 1) return t;
  Shape s = dims(t.get());
  PyRef r = reshape(std::move(t), {s[0], target[1], rep, s[2], s[3]});
  r = sum_dims(std::move(r), {2}, false);
  return reshape(std::move(r), target);
}

std::string shortest(double v) {
  PyRef r = PyRef::checked(PyObject_Repr(py_float(v).get()));
  std::string s = str_of(r.get());
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

// The gradients through the attention kernel when every operand is a plain
// CPU tensor of one floating type and there is no mask; none otherwise.
std::optional<std::array<PyRef, 3>> sdpa_direct(const RuleCtx& c, const Operand& q, const Operand& k,
                                                const Operand& v, bool causal, double scale) {
  if (!c.direct || c.out_values.size() < 2) return std::nullopt;
  auto tq = plain_cpu_float(q.value.get()), tk = plain_cpu_float(k.value.get()), tv = plain_cpu_float(v.value.get());
  auto to = plain_cpu_float(c.out_values[0].get()), tl = plain_cpu_float(c.out_values[1].get());
  auto tg = plain_cpu_float(c.out_grads[0].get());
  if (!tq || !tk || !tv || !to || !tl || !tg) return std::nullopt;
  const ondrel::DType dt = tq->dtype();
  for (const auto* t : {&tk, &tv, &to, &tl, &tg})
    if ((*t)->dtype() != dt) return std::nullopt;
  auto r = maybe_without_gil(allow_threads_for(tq->elem_count() * tk->dims()[tk->rank() - 2], *tq, *tk), [&] {
    return dt == ondrel::DType::F64
               ? ondrel::attention::attend_rows_backward<double>(*tq, *tk, *tv, *to, *tg, *tl, causal, scale)
               : ondrel::attention::attend_rows_backward<float>(*tq, *tk, *tv, *to, *tg, *tl, causal, scale);
  });
  if (!r.ok()) return std::nullopt;
  auto& g = r.value();
  return std::array<PyRef, 3>{wrap_result(std::move(g[0])), wrap_result(std::move(g[1])), wrap_result(std::move(g[2]))};
}

}  // namespace

namespace {

// Upstream's kernel writes the gradients of query, key and value
// (batch, heads, length, features) in the memory order (batch, length,
// heads, features), as the engine's kernel does.
PyRef heads_inner(PyRef g) { return g ? transpose(contiguous(transpose(std::move(g), 1, 2)), 1, 2) : g; }

// `laid_out` tells whether the gradients came from the engine's kernel.
Grads sdpa_grads(const RuleCtx& c, bool& laid_out);

}  // namespace

Grads sdpa_backward(const RuleCtx& c) {
  bool laid_out = false;
  Grads r = sdpa_grads(c, laid_out);
  if (!laid_out)
    for (std::size_t i = 0; i < 3 && i < r.grads.size(); ++i) r.grads[i] = heads_inner(std::move(r.grads[i]));
  return r;
}

namespace {

Grads sdpa_grads(const RuleCtx& c, bool& laid_out) {
  Operands ops = bind(c.node, c.env, {"query", "key", "value", "dropout_p", "is_causal", "attn_mask", "scale"});
  if (c.has_grad(1))
    refuse("a gradient reached this op's logsumexp, which no forward in this repository consumes and which has no "
           "rule here");
  PyRef g = grad0(c);
  const Operand& q = need(ops, 0, c.op(), "query");
  const Operand& k = need(ops, 1, c.op(), "key");
  const Operand& v = need(ops, 2, c.op(), "value");
  double dropout = opt_f64(ops, 3, 0.0);
  if (dropout != 0.0)
    refuse("this op's forward refuses dropout_p > 0 and its gradient would need the draw that was never made "
           "(dropout_p=" + shortest(dropout) + ")");
  bool causal = opt_bool(ops, 4, false);
  Shape qs = dims(q.value.get()), ks = dims(k.value.get());
  if (qs.size() != 4 || ks.size() != 4)
    refuse("this op's gradient is written for rank-4 operands and query was " + list_text(qs.size() != 4 ? qs : ks));
  double scale = opt_f64(ops, 6, 1.0 / std::sqrt(static_cast<double>(qs[3])));
  int64_t rep = qs[1] / std::max<int64_t>(ks[1], 1);
  if (rep == 1 && !present(ops, 5))
    if (auto direct = sdpa_direct(c, q, k, v, causal, scale)) {
      Grads r{ops, std::vector<PyRef>(ops.size())};
      for (std::size_t i = 0; i < 3; ++i)
        if (c.wanted(ops[i])) r.grads[i] = std::move((*direct)[i]);
      laid_out = true;
      return r;
    }
  PyRef K = repeat_heads(k.value, rep), V = repeat_heads(v.value, rep);
  // A scaled product is scale * (A B), the scale a factor of the product: a
  // zero scale gives zeros whatever A and B hold (infinities, NaN). A mask
  // that takes a gradient itself is the exception: upstream then scales the
  // operands, and 0 * inf stays NaN.
  PyObject* mask_object = present(ops, 5);
  const bool mask_learns =
      mask_object && tensor::is_tensor(mask_object) && tensor::in_graph(*tensor::borrow(mask_object));
  auto scaled = [scale, mask_learns](PyRef product) {
    return scale == 0.0 && !mask_learns ? zeros_like(product) : muls(product, scale);
  };
  PyRef s = scaled(matmul(q.value, transpose(K, -2, -1)));
  if (PyObject* mask = present(ops, 5)) s = add(s, PyRef::borrow(mask));
  if (causal) {
    int64_t L = qs[2], Sk = dims(s.get())[3];
    PyRef ones = call(keys::ones, {py_list({L, Sk})});
    PyRef tri = call(keys::tril, {ones, py_int(0)});
    PyRef m = call(keys::eq_Scalar, {tri, py_float(0.0)});
    // The cut is built on the CPU and moved to the scores' device.
    m = call_kw(keys::_to_copy, {m}, {{"device", PyRef::checked(PyObject_GetAttrString(s.get(), "device"))}});
    s = call(keys::masked_fill_Scalar, {s, m, py_float(-std::numeric_limits<double>::infinity())});
  }
  PyRef P = call(keys::_safe_softmax, {s, py_int(-1)});
  Grads r{ops, std::vector<PyRef>(ops.size())};
  if (c.wanted(ops[2])) r.grads[2] = sum_head_groups(matmul(transpose(P, -2, -1), g), rep, dims(v.value.get()));
  PyRef dP = matmul(g, transpose(V, -2, -1));
  PyRef dS = mul(sub(dP, sum_dims(mul(dP, P), {-1}, true)), P);
  // An additive float mask (a learned position bias) receives the scores'
  // gradient, summed over the dimensions it was broadcast along.
  if (ops.size() > 5 && c.wanted(ops[5]) && present(ops, 5)) r.grads[5] = reduce_to(dS, dims(ops[5]->value.get()));
  if (c.wanted(ops[0])) r.grads[0] = scaled(matmul(dS, K));
  if (c.wanted(ops[1])) r.grads[1] = sum_head_groups(scaled(matmul(transpose(dS, -2, -1), q.value)), rep, ks);
  return r;
}

}  // namespace

}  // namespace torch_c::autograd
