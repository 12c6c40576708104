// Helpers shared by the derivative rules of the network operators (rules_support.hpp).
#include "autograd/rules_support.hpp"

#include "autograd/ops.hpp"

namespace torch_c::autograd {

// Gives derivative rules small tensor steps, made through dispatched operator calls, and a common
// way to stop. A refusal raises NotImplementedError and does not return, so rules can use it as a
// guard with no return after it.
[[noreturn]] void refuse(const std::string& text) { raise(PyExc_NotImplementedError, "torch._C tape: " + text); }
PyRef narrow(PyRef t, int64_t dim, int64_t start, int64_t end) {
  return call(keys::slice_Tensor, {std::move(t), py_int(dim), py_int(start), py_int(end), py_int(1)});
}
PyRef contiguous(PyRef t) { return call(keys::contiguous, {std::move(t)}); }

// The divisor is the caller's and is not checked against the summed axes.
PyRef mean_over(PyRef v, const Shape& axes, double m) {
  return call(keys::div_Scalar, {sum_dims(std::move(v), axes, true), py_float(m)});
}

PyRef grad0(const RuleCtx& c) {
  if (!c.has_grad(0)) missing(c.op(), "grad");
  return c.out_grads[0];
}

[[noreturn]] void saved_statistic(const char* op, const char* name) {
  refuse("a gradient reached " + std::string(op) + "'s " + name +
         ", which this op returns so that a backward need not recompute it; nothing here differentiates a saved "
         "statistic");
}

}  // namespace torch_c::autograd
