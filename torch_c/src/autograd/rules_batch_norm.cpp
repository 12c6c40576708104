// The derivative rule of batch normalisation, in training mode (through the
// saved batch statistics) and in evaluation mode (through the running ones).
#include "autograd/derivative.hpp"
#include "autograd/rules.hpp"
#include "autograd/rules_support.hpp"

namespace torch_c::autograd {

// Turns the gradient of a batch-normalised output into gradients for the input, weight and bias.
// Statistics come from the node's saved results in training and from the running operands in
// evaluation, and are reshaped to broadcast along axis 1. Both modes then share the same
// normalised input; only training adds the terms for the input's own influence on the mean and
// variance. Work is done in the statistics' dtype, and each gradient is cast back to its
// operand's.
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
      // For input [8, 3, 4, 4] the axes are {0, 2, 3}, n is 128 and bshape is [1, 3, 1, 1].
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
    // eps goes in before the inverse square root, so a zero running variance still gives a finite
    // factor.
    invstd = reshape(call(keys::rsqrt, {call(keys::add_Scalar, {PyRef::borrow(rv), py_float(eps)})}), bshape);
    mean = reshape(PyRef::borrow(rm), bshape);
  }
  PyRef x = cast_like(input, mean.get());
  PyRef gc = cast_like(g, mean.get());
  PyRef xhat = mul(sub(x, mean), invstd);
  PyRef gw = weight ? mul(gc, reshape(cast_like(PyRef::borrow(weight), gc.get()), bshape)) : gc;
  PyRef gi;
  if (!training) {
    gi = mul(gw, invstd);
  } else {
    PyRef a = mean_over(gw, axes, n);
    PyRef b = mean_over(mul(gw, xhat), axes, n);
    // Subtracting a and xhat * b accounts for the batch mean and variance moving with the input;
    // evaluation treats both as constants and skips this.
    gi = mul(sub(sub(gw, a), mul(xhat, b)), invstd);
  }
  Grads r{ops, {in_input_format(cast_like(gi, input.get()), input.get()), PyRef(), PyRef(), PyRef(), PyRef()}};
  if (weight) r.grads[1] = cast_like(reshape(sum_dims(mul(gc, xhat), axes, false), {C}), weight);
  if (bias) r.grads[2] = cast_like(reshape(sum_dims(gc, axes, false), {C}), bias);
  return r;
}

}  // namespace torch_c::autograd
