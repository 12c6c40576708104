#include "autograd/derivative.hpp"

#include <unordered_map>

#include "ondrel/panic.hpp"

namespace torch_c::autograd {
namespace {

const std::unordered_map<std::string_view, Rule>& rule_map() {
  static const std::unordered_map<std::string_view, Rule> m = [] {
    std::unordered_map<std::string_view, Rule> out;
    for (auto table : {elementwise_rules(), shape_rules(), network_rules(), inplace_rules()})
      for (const RuleEntry& e : table) out.emplace(e.key, e.rule);
    return out;
  }();
  return m;
}

}  // namespace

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

Grads derivative(const RuleCtx& ctx) {
  const auto& m = rule_map();
  auto it = m.find(ctx.op());
  if (it == m.end()) it = m.find(rule_key(ctx.op()));
  if (it == m.end())
    raise(PyExc_NotImplementedError,
          "torch._C tape: no derivative rule for " + std::string(ctx.op()) +
              " -- a gradient reached it, and the tape refuses to guess. Add a rule in tape and a gradient case in "
              "tests/_support/test_shim; trace.differentiable() lists every op in a trace that would need one");
  return it->second(ctx);
}

}  // namespace torch_c::autograd
