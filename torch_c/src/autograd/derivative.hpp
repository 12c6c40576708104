// Derivative rules: for one recorded node and the gradients of its results,
// the gradients that flow into its operands. Every step is an operator call
// (ops.hpp).
#pragma once
#include <Python.h>

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "aten/dispatch/op_table.hpp"
#include "autograd/ops.hpp"
#include "autograd/rules/rule_row.hpp"

namespace torch_c::autograd {

// What a rule sees of its node.
struct RuleCtx {
  const Node& node;
  const Env& env;
  std::span<const PyRef> out_grads;   // one per output slot; empty = no gradient
  std::span<const PyRef> out_values;  // the node's results
  // Whether the sweep keeps a gradient for a value read from `source`; null
  // keeps every one.
  const std::function<bool(const Ref&)>* keeps = nullptr;
  // Whether the rule may form its gradients with an engine kernel when its
  // operands allow (direct.hpp); false keeps every step a door call.
  bool direct = false;

  std::string_view op() const { return node.op; }
  // Whether a gradient computed for the operand would be kept: it is present,
  // not literal, and the sweep wants its source. Rules skip the work for the rest.
  bool wanted(const std::optional<Operand>& o) const {
    return o && o->source && (!keeps || (*keeps)(*o->source));
  }
  // The gradient of the first result, or RuntimeError naming the key.
  PyRef g() const;
  // The first result.
  PyRef y() const;
  // Output value k, or an internal error.
  PyRef value(std::size_t k) const;
  bool has_grad(std::size_t k) const { return k < out_grads.size() && out_grads[k]; }
};

// Operands and, position for position, their gradients (null: none).
struct Grads {
  Operands operands;
  std::vector<PyRef> grads;
};

// The rule of a key; NotImplementedError naming a key without one.
Grads derivative(const RuleCtx& ctx);
// That NotImplementedError: the tape has no rule for `op` (or none for the
// operands it was given).
[[noreturn]] void no_rule(std::string_view op);

// The operator row of a key with a rule of its own, or null.
const aten::OpRow* rule_row(std::string_view key);
// Every key with a rule of its own, in byte order.
std::span<const std::string_view> rule_keys();

// The row whose rule differentiates `op`: its own when it has a rule, else
// the out-of-place form its row names (OpRow::out_of_place: mul_.Tensor is
// differentiated by mul.Tensor, recorded with the receiver's value from
// before the write as its first operand); null when none.
const aten::OpRow* differentiating_row(std::string_view op);
// Whether a recorded call of `op` needs a copy of its receiver taken before
// the write: an in-place key whose out-of-place rule reads operand values.
bool needs_old_receiver(std::string_view op);

// Whether the key's rule reads only shapes, dtypes and index operands, never
// the values of its tensor operands or results.
bool is_value_free(std::string_view op);
// Whether the key's rule may read its own results' values.
bool reads_results(std::string_view op);

}  // namespace torch_c::autograd
