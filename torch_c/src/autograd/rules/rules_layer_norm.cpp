// The derivative rule of layer normalisation: one engine pass for plain float
// CPU operands (ondrel/cpu_backend/gradients/direct_grads.hpp), tape ops otherwise.
#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

namespace torch_c::autograd {

// Turns the gradient of a layer normalisation's first result into gradients for the input and,
// when present, the weight and bias. The mean and rstd the node recorded are reused rather than
// computed again. Operands that pass the dtype checks go to one CPU kernel; when that path is
// closed or its kernel fails, the same gradients are built from tensor operations.
Grads layer_norm_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"input", "normalized_shape", "weight", "bias", "eps"});
  if (c.has_grad(1)) saved_statistic("native_layer_norm", "mean");
  if (c.has_grad(2)) saved_statistic("native_layer_norm", "rstd");
  PyRef g = grad0(c);
  PyRef input = need(ops, 0, c.op(), "input").value;
  Shape xs = dims(input.get());
  std::size_t R = xs.size();
  Shape ns = i64_list(ops, 1, "normalized_shape", c.op());
  // A normalized_shape longer than the input's rank must stop here, since the unsigned R - k below
  // would wrap around.
  if (ns.empty() || ns.size() > R)
    refuse("native_layer_norm's gradient was given normalized_shape " + list_text(ns) + " against a rank-" +
           std::to_string(R) + " input");
  if (c.out_values.size() < 3)
    refuse("native_layer_norm's gradient reads the mean and rstd this op returns, and this node recorded " +
           std::to_string(c.out_values.size()) + " result(s)");
  std::size_t k = ns.size();
  Shape axes, tail;
  double M = 1;
  // An input of shape [2, 3, 4] with normalized_shape [3, 4] gives axes {1, 2}, tail {3, 4} and M
  // = 12.
  for (std::size_t d = R - k; d < R; ++d) {
    axes.push_back(static_cast<int64_t>(d));
    tail.push_back(xs[d]);
    M *= static_cast<double>(xs[d]);
  }
  PyRef mean = c.value(1), rstd = c.value(2);
  if (c.direct) {
    auto tx = plain_cpu_float(input.get()), tm = plain_cpu_float(mean.get()), tr = plain_cpu_float(rstd.get());
    auto tg = plain_cpu_float(c.out_grads[0].get());
    std::optional<ondrel::Tensor> tw;
    PyObject* w = present(ops, 2);
    PyObject* b = present(ops, 3);
    // An absent weight leaves tw empty and still qualifies; a weight that is present must convert.
    bool ok = tx && tm && tr && tg && (!w || (tw = plain_cpu_float(w))) && (!b || plain_cpu_float(b));
    // tx may be empty when ok is false, so F32 only fills the slot and is not used.
    const ondrel::DType dt = ok ? tx->dtype() : ondrel::DType::F32;
    ok = ok && tm->dtype() == dt && tr->dtype() == dt && tg->dtype() == dt && (!tw || tw->dtype() == dt) &&
         (!b || plain_cpu_float(b)->dtype() == dt);
    if (ok) {
      auto inner = static_cast<std::size_t>(M);
      auto r = maybe_without_gil(allow_threads_for(tx->elem_count(), *tx), [&] {
        return dt == ondrel::DType::F64 ? ondrel::cpu::layer_norm_grads<double>(*tx, *tm, *tr, tw, *tg, inner, w || b)
                                        : ondrel::cpu::layer_norm_grads<float>(*tx, *tm, *tr, tw, *tg, inner, w || b);
      });
      if (r.ok()) {
        auto& gs = r.value();
        Grads out{ops, {wrap_result(std::move(*gs[0])), PyRef(), PyRef(), PyRef(), PyRef()}};
        if (w) out.grads[2] = reshape(wrap_result(std::move(*gs[1])), tail);
        if (b) out.grads[3] = reshape(wrap_result(std::move(*gs[2])), tail);
        return out;
      }
    }
  }
  // float16 and bfloat16 compute in float32 and round once at the end, as
  // upstream's kernel does.
  if (half_width(mean.get())) mean = in_float32(std::move(mean)), rstd = in_float32(std::move(rstd));
  PyRef x = cast_like(input, mean.get());
  PyRef gc = cast_like(g, mean.get());
  // The normalised input is rebuilt from the operand and the saved statistics, so the first result
  // is not read.
  PyRef xhat = mul(sub(x, mean), rstd);
  PyObject* weight = present(ops, 2);
  PyObject* bias = present(ops, 3);
  PyRef d = weight ? mul(gc, cast_like(PyRef::borrow(weight), mean.get())) : gc;
  PyRef a = mean_over(d, axes, M);
  PyRef cc = mean_over(mul(d, xhat), axes, M);
  // With d = (4, 0, 0, 0), xhat = (1, -1, 1, -1) and rstd = 0.5, a and cc are both 1 and gi is (1,
  // 0, -1, 0).
  PyRef gi = cast_like(mul(sub(sub(d, a), mul(xhat, cc)), rstd), input.get());
  Grads r{ops, {gi, PyRef(), PyRef(), PyRef(), PyRef()}};
  // Uses gc, not d, because d already contains the weight as a factor.
  if (weight) r.grads[2] = cast_like(reduce_to(mul(gc, xhat), tail), weight);
  if (bias) r.grads[3] = cast_like(reduce_to(gc, tail), bias);
  return r;
}

}  // namespace torch_c::autograd
