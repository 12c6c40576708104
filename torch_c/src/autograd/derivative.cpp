#include "autograd/derivative.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "ondrel/panic.hpp"

namespace torch_c::autograd {
namespace {

const std::unordered_map<std::string_view, const RuleEntry*>& rule_map() {
  static const std::unordered_map<std::string_view, const RuleEntry*> m = [] {
    std::unordered_map<std::string_view, const RuleEntry*> out;
    for (auto table : {elementwise_rules(), shape_rules(), matmul_rules(), network_rules(), inplace_rules(), softmax_rules()})
      for (const RuleEntry& e : table)
        if (!out.emplace(e.key, &e).second) ondrel::panic("torch._C tape: two rules for " + std::string(e.key));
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

const RuleEntry* rule_entry(std::string_view key) {
  const auto& m = rule_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

std::span<const std::string_view> rule_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& [k, e] : rule_map()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return keys;
}

Grads derivative(const RuleCtx& ctx) {
  const auto& m = rule_map();
  auto it = m.find(ctx.op());
  if (it == m.end()) it = m.find(rule_key(ctx.op()));
  if (it == m.end())
    raise(PyExc_NotImplementedError,
          "torch._C tape: no derivative rule for " + std::string(ctx.op()) +
              " -- a gradient reached it, and the tape refuses to guess. Add a rule in tape and a gradient case in "
              "tests/_support/test_shim; trace.differentiable() lists every op in a trace that would need one");
  return it->second->rule(ctx);
}

}  // namespace torch_c::autograd
