// What the tape asks of a key's derivative rule, answered once per operator
// row: which row differentiates it, what its rule reads and how its
// gradients are laid out. A recorded node keeps a pointer to its key's
// answers, so the backward's checks and the sweep ask no key by name.
#pragma once
#include <string_view>

#include "aten/dispatch/op_table.hpp"
#include "autograd/rules/rule_row.hpp"

namespace torch_c::autograd {

struct Node;

struct RuleFacts {
  // The key's own row; null for a key without one.
  const aten::OpRow* row = nullptr;
  // The row whose rule differentiates the key: its own, or its out-of-place
  // form's; null when none.
  const aten::OpRow* differentiating = nullptr;
  // A custom function's node: its backward reads what its ctx saved.
  bool custom = false;
  // The rule reads only shapes, dtypes and index operands.
  bool value_free = false;
  // The rule may read its own results' values.
  bool reads_results = true;
  // Of them, its first result's (otherwise only the ones after it: batch
  // norm's saved statistics, dropout's mask).
  bool reads_first_result = true;
  // The rule reads its index operands' values (a condition, a mask,
  // indices), whatever else it reads.
  bool reads_index_operands = false;
  // The rule reads none of its operands' values (value-free, or reading
  // only its own results).
  bool reads_no_operand_values = false;
  // A node of the key keeps no values for its backward (its rule reads no
  // values, and no index, mask or condition operand; a product by a number
  // keeps the number, as upstream's does): a backward without retain_graph
  // frees nothing of it, so a later backward may walk it again, as
  // upstream's nodes that save no tensors allow.
  bool keeps_no_values = false;
  // Which operands' values the rule reads when it reads any.
  OperandReads operand_reads = OperandReads::All;
  // The tape may drop the key's results once nothing else holds them: its
  // rule reads neither their values nor their shapes.
  bool droppable_producer = false;
  // The gradient takes its layout from the values it is formed of
  // (elementwise steps or rearranging alone).
  bool layout_follows_operands = false;
  // The rule forms its gradients by products and transposes whose layouts
  // are already upstream's.
  bool products_lay_out = false;
  // The rule forms its gradients as parts (real or imaginary) of complex
  // products, which upstream's formula hands on as the strided views they are.
  bool parts_lay_out = false;
  // An in-place key whose out-of-place rule reads operand values: its call
  // is recorded with a copy of the receiver from before the write. (One whose
  // rule reads only its result, relu_ say, reads the receiver as written.)
  bool needs_old_receiver = false;
};

// The answers for a key (for a key without a row: nothing differentiates it).
const RuleFacts& rule_facts(std::string_view op);
// The same with the key's index in aten::op_rows() already found (-1: none).
const RuleFacts& rule_facts_at(int row, std::string_view op);
// The answers for a recorded node's key, resolved when it was recorded.
const RuleFacts& rule_facts(const Node& n);

}  // namespace torch_c::autograd
