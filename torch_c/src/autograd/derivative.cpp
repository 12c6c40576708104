/*
 * Turns the gradients of one recorded node's results into gradients for its operands by choosing
 * who computes them: a custom function's backward object, or the rule held in an operator row. The
 * RuleCtx accessors are what a rule reads its inputs through, and they raise instead of handing
 * back a null reference.
 */
#include "autograd/derivative.hpp"

#include <string>

#include "autograd/custom_function.hpp"
#include "autograd/rules/rule_facts.hpp"

namespace torch_c::autograd {

PyRef RuleCtx::g() const {
  if (out_grads.empty() || !out_grads[0])
    raise(PyExc_RuntimeError, "torch._C tape: " + std::string(op()) + " was reached with no gradient on its first result");
  return out_grads[0];
}

PyRef RuleCtx::value(std::size_t k) const {
  if (k >= out_values.size() || !out_values[k])
    raise(PyExc_RuntimeError, "torch._C tape: internal error: " + std::string(op()) + " has no recorded result " +
                                  std::to_string(k));
  return out_values[k];
}

PyRef RuleCtx::y() const { return value(0); }

const aten::OpRow* rule_row(std::string_view key) {
  const aten::OpRow* row = aten::op_row(key);
  return row && row->rule ? row : nullptr;
}

std::span<const std::string_view> rule_keys() {
  // Built on the first call and kept for the process, so the returned span stays valid.
  static const std::vector<std::string_view> keys = [] {
    return aten::row_keys_where([](const aten::OpRow& r) { return r.rule != nullptr; });
  }();
  return keys;
}

void no_rule(std::string_view op) {
  raise(PyExc_NotImplementedError,
        "torch._C tape: no derivative rule for " + std::string(op) +
            " -- a gradient reached it, and the tape refuses to guess. Add a rule in tape and a gradient case in "
            "tests/_support/test_shim; trace.differentiable() lists every op in a trace that would need one");
}

Grads derivative(const RuleCtx& ctx) {
  const RuleFacts& facts = rule_facts(ctx.node);
  if (facts.custom) return custom_function_derivative(ctx);
  // Custom nodes must have left by now, since their key has no row and would end in no_rule. The
  // row may be that of the out-of-place form, so an in-place key can get here without a rule of
  // its own.
  const aten::OpRow* row = facts.differentiating;
  if (!row) no_rule(ctx.op());
  return row->rule(ctx);
}

}  // namespace torch_c::autograd
