// The derivative rules of softmax, safe softmax and log-softmax. Along the
// last dimension of plain float CPU tensors (and for log-softmax contiguous
// bfloat16 and float16 ones, the same float32 terms rounded once) the
// gradient is one engine pass
// (ondrel/cpu_backend/softmax/softmax.hpp); otherwise it is composed of tape ops,
// in float32 for float16 and bfloat16 tensors and rounded once at the end, as
// the forward kernels work those dtypes.
#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "autograd/ops.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

int64_t softmax_dim(const RuleCtx& c, const Operands& ops) {
  auto rank = static_cast<int64_t>(dims(c.y().get()).size());
  return norm_dim(opt_i64(ops, 1, -1), rank);
}

// softmax's gradient y * (g - sum(g * y)) along `d`.
PyRef softmax_grad_terms(PyRef g, PyRef y, int64_t d) {
  bool narrow = half_width(y.get());
  PyRef like = y;
  if (narrow) g = in_float32(std::move(g)), y = in_float32(std::move(y));
  PyRef s = sum_dims(mul(g, y), {d}, true);
  PyRef r = mul(sub(g, s), y);
  return narrow ? cast_like(std::move(r), like.get()) : r;
}

}  // namespace

Grads softmax_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "half_to_float"});
  int64_t d = softmax_dim(c, ops);
  PyRef g = c.g(), y = c.y();
  if (c.direct && d + 1 == static_cast<int64_t>(dims(y.get()).size())) {
    auto yt = plain_cpu_float(y.get()), gt = plain_cpu_float(g.get());
    if (yt && gt && yt->dtype() == gt->dtype() && yt->is_contiguous() && gt->is_contiguous()) {
      auto r = maybe_without_gil(allow_threads_for(yt->elem_count(), *yt, *gt),
                                 [&] { return ondrel::cpu::softmax_grad(*yt, *gt); });
      if (r.ok()) return Grads{ops, {wrap_result(std::move(r).value())}};
    }
  }
  return Grads{ops, {softmax_grad_terms(g, y, d)}};
}

Grads log_softmax_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "half_to_float"});
  int64_t d = softmax_dim(c, ops);
  PyRef g = c.g();
  if (c.direct && d + 1 == static_cast<int64_t>(dims(c.y().get()).size())) {
    auto y = plain_cpu_float(c.y().get()), gt = plain_cpu_float(g.get());
    // bfloat16 and float16: the float32 terms below in one pass, rounded once.
    if (!y && half_width(c.y().get())) {
      for (auto tag : {dtype::TorchDType::BFloat16, dtype::TorchDType::Float16})
        if ((y = plain_cpu(c.y().get(), tag))) {
          gt = plain_cpu(g.get(), tag);
          break;
        }
      if (y && gt && !(y->is_contiguous() && gt->is_contiguous())) y.reset();
    }
    if (y && gt && y->dtype() == gt->dtype()) {
      auto r = maybe_without_gil(allow_threads_for(y->elem_count(), *y, *gt),
                                 [&] { return ondrel::cpu::log_softmax_grad(*y, *gt); });
      if (r.ok()) return Grads{ops, {wrap_result(std::move(r).value())}};
    }
  }
  PyRef y = c.y();
  bool narrow = half_width(y.get());
  if (narrow) g = in_float32(std::move(g)), y = in_float32(std::move(y));
  PyRef s = sum_dims(g, {d}, true);
  PyRef r = sub(g, mul(call(keys::exp, {y}), s));
  return Grads{ops, {narrow ? cast_like(std::move(r), c.y().get()) : r}};
}

Grads safe_softmax_rule(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "dim", "dtype"});
  int64_t d = softmax_dim(c, ops);
  PyRef r = softmax_grad_terms(c.g(), c.y(), d);
  PyRef x = need(ops, 0, c.op(), "self").value;
  return Grads{ops, {cast_like(std::move(r), x.get())}};
}

}  // namespace torch_c::autograd
