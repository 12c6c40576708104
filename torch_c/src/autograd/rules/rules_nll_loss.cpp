// The derivative rule of the negative log-likelihood loss: one engine pass for
// plain CPU operands (ondrel/cpu_backend/gradients/direct_grads.hpp), otherwise a
// scatter of the per-row gradients composed of tape ops.
#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/rules/rules.hpp"
#include "autograd/rules/rules_support.hpp"
#include "autograd/direct.hpp"
#include "python/gil.hpp"
#include "ondrel/cpu_backend/gradients/direct_grads.hpp"

namespace torch_c::autograd {
namespace {

// The input's gradient in one pass when the input, weight and gradients are
// plain CPU tensors of one floating type and the target a plain int64 one.
PyRef nll_loss_direct(const RuleCtx& c, const Operands& ops, bool mean, int64_t ignore) {
  if (!c.direct || c.out_values.size() < 2) return PyRef();
  auto input = plain_cpu_float(need(ops, 0, c.op(), "self").value.get());
  auto target = plain_cpu(need(ops, 1, c.op(), "target").value.get(), dtype::TorchDType::Int64);
  auto g = plain_cpu_float(c.out_grads[0].get()), tw = plain_cpu_float(c.out_values[1].get());
  std::optional<ondrel::Tensor> weight;
  if (PyObject* w = present(ops, 2))
    if (!(weight = plain_cpu_float(w))) return PyRef();
  if (!input || !target || !g || !tw) return PyRef();
  const ondrel::DType dt = input->dtype();
  if (g->dtype() != dt || tw->dtype() != dt || (weight && weight->dtype() != dt)) return PyRef();
  auto r = maybe_without_gil(allow_threads_for(input->elem_count(), *input), [&] {
    return dt == ondrel::DType::F64 ? ondrel::cpu::nll_loss_grad<double>(*input, *target, weight, *g, *tw, mean, ignore)
                                    : ondrel::cpu::nll_loss_grad<float>(*input, *target, weight, *g, *tw, mean, ignore);
  });
  if (!r.ok() || !r.value()) return PyRef();
  return wrap_result(std::move(*r.value()));
}

}  // namespace

Grads nll_loss_backward(const RuleCtx& c) {
  Operands ops = bind(c.node, c.env, {"self", "target", "weight", "reduction", "ignore_index"});
  if (c.has_grad(1))
    refuse("a gradient reached nll_loss_forward's total_weight, which is a count rather than a differentiable value");
  PyRef g = grad0(c);
  PyRef self = need(ops, 0, c.op(), "self").value;
  PyRef target = need(ops, 1, c.op(), "target").value;
  // reduction: 0 none (one loss per row, so one gradient per row), 1 mean, 2 sum.
  int64_t reduction = opt_i64(ops, 3, 1);
  bool is_mean = reduction == 1, per_row = reduction == 0;
  int64_t ignore = opt_i64(ops, 4, -100);
  Shape s = dims(self.get());
  if (s.size() != 1 && s.size() != 2)
    refuse("nll_loss_forward's gradient is written for a 1-D or 2-D input and this one is " + list_text(s));
  // One unbatched row (C classes, a 0-d target) is a batch of one.
  const bool one_row = s.size() == 1;
  if (one_row) {
    self = reshape(self, {1, s[0]});
    target = reshape(target, {1});
  }
  int64_t N = one_row ? 1 : s[0];
  if (!per_row && !one_row)
    if (PyRef direct = nll_loss_direct(c, ops, is_mean, ignore)) return Grads{ops, {direct, PyRef()}};
  if (is_mean) g = div(g, c.value(1));
  PyRef h = per_row ? reshape(g, {N}) : expand_to(reshape(g, {1}), {N});
  if (PyObject* w = present(ops, 2)) {
    // Ignored rows may hold any class number (ignore_index outside the
    // classes); they are zeroed below, so their weight is read at a class in range.
    PyRef t0 = call(keys::clamp, {target, py_int(0), py_int(s.back() - 1)});
    PyRef idx = PyRef::checked(PyList_New(0));
    if (PyList_Append(idx.get(), t0.get()) < 0) throw PyErrSet{};
    h = mul(h, call(keys::index_Tensor, {PyRef::borrow(w), idx}));
  }
  PyRef keep = call(keys::ne_Scalar, {target, py_int(ignore)});
  PyRef v = call(keys::where_ScalarOther, {keep, neg(h), py_float(0.0)});
  PyRef t = call(keys::where_ScalarOther, {keep, target, py_int(0)});
  PyRef gi = call(keys::scatter_src, {zeros_like(self), py_int(1), reshape(t, {N, 1}), reshape(v, {N, 1})});
  return Grads{ops, {reshape(gi, s), PyRef()}};
}

}  // namespace torch_c::autograd
