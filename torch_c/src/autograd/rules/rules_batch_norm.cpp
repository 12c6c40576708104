// The derivative rule of batch normalisation, in training mode (through the
// saved batch statistics) and in evaluation mode (through the running ones).
// Training gradients of plain float CPU operands take one engine pass
// (ondrel/cpu_backend/gradients/batch_norm_grads.hpp), everything else
// tape ops.
#include <array>
#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/direct.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "ondrel/cpu_backend/gradients/batch_norm_grads.hpp"
#include "python/gil.hpp"

namespace torch_c::autograd {
namespace {

// The training gradients in one engine pass, when every operand is a plain
// CPU tensor of one float dtype and the result's layout is the one the door
// composition gives: contiguous from contiguous operands, or the layout
// in_input_format imposes on any. None otherwise.
std::optional<Grads> direct_training(const Operands& ops, const PyRef& input, const PyRef& g,
                                     const PyRef& mean, const PyRef& invstd, PyObject* weight, PyObject* bias) {
  auto tx = plain_cpu_float(input.get()), tg = plain_cpu_float(g.get());
  auto tm = plain_cpu_float(mean.get()), ti = plain_cpu_float(invstd.get());
  std::optional<ondrel::Tensor> tw;
  if (!tx || !tg || !tm || !ti || (weight && !(tw = plain_cpu_float(weight)))) return std::nullopt;
  const ondrel::DType dt = tx->dtype();
  if (tg->dtype() != dt || tm->dtype() != dt || ti->dtype() != dt || (tw && tw->dtype() != dt)) return std::nullopt;
  if (bias && cpu_float_dtype(bias) != dt) return std::nullopt;
  // One channel's sums over a whole block take the door's blocked order.
  if (tx->rank() < 2 || tx->dims()[1] < 2 || tx->elem_count() == 0) return std::nullopt;
  auto r = maybe_without_gil(allow_threads_for(tx->elem_count(), *tx), [&] {
    return dt == ondrel::DType::F64 ? ondrel::cpu::batch_norm_train_grads<double>(*tx, *tg, *tm, *ti, tw)
                                    : ondrel::cpu::batch_norm_train_grads<float>(*tx, *tg, *tm, *ti, tw);
  });
  if (!r.ok()) return std::nullopt;
  auto& gs = r.value();
  PyRef plain = wrap_result(std::move(gs[0]));
  PyRef gi = in_input_format(plain, input.get());
  if (gi.get() == plain.get() && !(tx->is_contiguous() && tg->is_contiguous())) return std::nullopt;
  Grads out{ops, {gi, PyRef(), PyRef(), PyRef(), PyRef()}};
  if (weight) out.grads[1] = wrap_result(std::move(gs[1]));
  if (bias) out.grads[2] = wrap_result(std::move(gs[2]));
  return out;
}

}  // namespace

Grads batch_norm_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env,
                      {"input", "weight", "bias", "running_mean", "running_var", "training", "momentum", "eps"});
  if (c.has_grad(1)) saved_statistic("native_batch_norm", "save_mean");
  if (c.has_grad(2)) saved_statistic("native_batch_norm", "save_invstd");
  PyRef g = grad0(c);
  PyRef input = need(ops, 0, c.op(), "input").value;
  Shape s = dims(input.get());
  if (s.size() < 2)
    refuse("native_batch_norm's gradient was given a rank-" + std::to_string(s.size()) +
           " input, and this op's channel axis is 1 by definition");
  int64_t C = s[1];
  Shape axes, bshape(s.size(), 1);
  bshape[1] = C;
  double n = 1;
  for (std::size_t d = 0; d < s.size(); ++d)
    if (d != 1) {
      axes.push_back(static_cast<int64_t>(d));
      n *= static_cast<double>(s[d]);
    }
  bool training = opt_bool(ops, 5, true);
  double eps = opt_f64(ops, 7, 1e-5);
  PyObject* weight = present(ops, 1);
  PyObject* bias = present(ops, 2);
  PyRef mean, invstd;
  if (training) {
    if (c.out_values.size() < 3)
      refuse("native_batch_norm's training gradient reads the save_mean and save_invstd this op returns, and this "
             "node recorded " + std::to_string(c.out_values.size()) + " result(s)");
    if (c.direct)
      if (std::optional<Grads> d = direct_training(ops, input, g, c.value(1), c.value(2), weight, bias))
        return std::move(*d);
    mean = reshape(c.value(1), bshape);
    invstd = reshape(c.value(2), bshape);
  } else {
    need(ops, 3, c.op(), "running_mean");
    need(ops, 4, c.op(), "running_var");
    PyObject* rm = present(ops, 3);
    PyObject* rv = present(ops, 4);
    if (!rm || !rv)
      refuse("native_batch_norm with training=False and no running statistics normalises by nothing this rule can "
             "name -- upstream's kernel rejects that combination too");
    invstd = reshape(call(keys::rsqrt, {call(keys::add_Scalar, {PyRef::borrow(rv), py_float(eps)})}), bshape);
    mean = reshape(PyRef::borrow(rm), bshape);
  }
  PyRef x = cast_like(input, mean.get());
  PyRef gc = cast_like(g, mean.get());
  PyRef centred = sub(x, mean);
  PyRef xhat = mul(centred, invstd);
  PyRef gw = weight ? mul(gc, reshape(cast_like(PyRef::borrow(weight), gc.get()), bshape)) : gc;
  PyRef gi;
  if (!training) {
    gi = mul(gw, invstd);
  } else {
    PyRef a = mean_over(gw, axes, n);
    PyRef b = mean_over(mul(gw, xhat), axes, n);
    gi = mul(sub(sub(gw, a), mul(xhat, b)), invstd);
  }
  Grads r{ops, {in_input_format(cast_like(gi, input.get()), input.get()), PyRef(), PyRef(), PyRef(), PyRef()}};
  // In evaluation the weight's gradient is the channel's sum of
  // g * (x - mean) scaled by invstd once, as upstream forms it: where invstd
  // is infinite (a zero running variance and eps 0) an element at the running
  // mean adds no 0 * inf. In training x - mean is 0 wherever the saved
  // variance is, and the sum of g * xhat is the engine pass's.
  if (weight)
    r.grads[1] = cast_like(reshape(training ? sum_dims(mul(gc, xhat), axes, false)
                                            : mul(sum_dims(mul(gc, centred), axes, true), invstd),
                                   {C}),
                           weight);
  if (bias) r.grads[2] = cast_like(reshape(sum_dims(gc, axes, false), {C}), bias);
  return r;
}

}  // namespace torch_c::autograd
