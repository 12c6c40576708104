// Helpers shared by the derivative rules of the network operators (rules_support.hpp).
#include "autograd/rules/rules_support.hpp"

#include <optional>

#include "aten/dispatch/host_values.hpp"
#include "aten/dispatch/tensor_tag.hpp"
#include "aten/shape/memory_format.hpp"
#include "autograd/ops.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {

// Collects what the derivative rules share: refusals raised as NotImplementedError, thin wrappers
// that build tensor expressions through `call`, and two layout fixers applied to a finished
// gradient. A rule first takes its incoming gradient from grad0, composes its result, then may
// pass it through in_input_format or in_convolution_format. Those two change layout only and hand
// back the gradient they were given when there is nothing to convert.
[[noreturn]] void refuse(const std::string& text) { raise(PyExc_NotImplementedError, "torch._C tape: " + text); }
PyRef narrow(PyRef t, int64_t dim, int64_t start, int64_t end) {
  return call(keys::slice_Tensor, {std::move(t), py_int(dim), py_int(start), py_int(end), py_int(1)});
}
PyRef contiguous(PyRef t) { return call(keys::contiguous, {std::move(t)}); }

PyRef mean_over(PyRef v, const Shape& axes, double m) {
  return call(keys::div_Scalar, {sum_dims(std::move(v), axes, true), py_float(m)});
}

PyRef in_input_format(PyRef g, PyObject* input) {
  std::optional<tensor::SharedBorrow> gb = tensor::try_borrow(g.get()), ib = tensor::try_borrow(input);
  // Layout is only compared between dense tensors; anything that cannot be borrowed, or has
  // another representation, keeps its gradient as it came.
  if (!gb || !ib || (*gb)->kind() != tensor::ReprKind::Dense || (*ib)->kind() != tensor::ReprKind::Dense) return g;
  const ondrel::Tensor& t = (*gb)->tensor();
  ondrel::Tensor r = aten::keep_memory_format("gradient", t, (*ib)->tensor());
  // Shared storage means no new layout was written, so the original object is returned instead of
  // a second wrapper.
  if (r.same_storage(t)) return g;
  return aten::finish(std::move(r), aten::tag_of(**gb));
}

PyRef in_convolution_format(PyRef g, PyObject* input, PyObject* weight) {
  std::optional<tensor::SharedBorrow> gb = tensor::try_borrow(g.get()), ib = tensor::try_borrow(input),
                                      wb = tensor::try_borrow(weight);
  if (!gb || !ib || !wb || (*gb)->kind() != tensor::ReprKind::Dense || (*ib)->kind() != tensor::ReprKind::Dense ||
      (*wb)->kind() != tensor::ReprKind::Dense)
    return g;
  const ondrel::Tensor& t = (*gb)->tensor();
  const ondrel::Tensor &x = (*ib)->tensor(), &w = (*wb)->tensor();
  // Rank 3 is a 1-D convolution, which has its own channels-last helper; both helpers also consult
  // the weight's layout.
  ondrel::Tensor r = t.rank() == 3 ? aten::keep_channels_last_1d("gradient", t, x, w)
                                   : aten::keep_channels_last("gradient", t, x, &w);
  if (r.same_storage(t)) return g;
  return aten::finish(std::move(r), aten::tag_of(**gb));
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
