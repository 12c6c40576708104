// What an operator row says about its derivative: the rule that
// differentiates the key and what that rule reads. Kept apart from the rule
// machinery so the operator table can name rules without seeing it.
#pragma once
#include <cstdint>

namespace torch_c::autograd {

struct RuleCtx;
struct Grads;
using Rule = Grads (*)(const RuleCtx&);

// What a rule reads besides shapes, dtypes and index operands.
enum class Reads : uint8_t {
  Results,   // its own results' values (and perhaps its operands')
  // Its results after the first (the statistics or mask a forward returns for
  // its backward) and perhaps its operands', never its first result's: a
  // write into that result leaves its gradients unchanged.
  LaterResults,
  Operands,  // its operands' values, never its results': a write into a result leaves its gradients unchanged
  Nothing,   // no values at all: a node of it stays differentiable after its operands or results are written
};

// Which tensor operands' values a rule that reads operands reads.
enum class OperandReads : uint8_t {
  All,        // any of them
  EachOther,  // each only for the other's gradient: none unless both operands are tensors
  Quotient,   // the second operand, and the first only for the second's gradient
  Factors,    // the second and third (a product's factors added to the first), each for the other's gradient
};

}  // namespace torch_c::autograd
