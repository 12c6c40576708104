#include "autograd/rules/rule_facts.hpp"

#include <vector>

#include "autograd/custom_function.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules/rules.hpp"

namespace torch_c::autograd {
namespace {

RuleFacts facts_of_row(const aten::OpRow& row) {
  RuleFacts f;
  f.row = &row;
  f.differentiating = row.rule ? &row : row.out_of_place.empty() ? nullptr : aten::op_row(row.out_of_place);
  const aten::OpRow* d = f.differentiating;
  f.value_free = d && d->reads == Reads::Nothing;
  f.reads_results = !d || d->reads == Reads::Results || d->reads == Reads::LaterResults;
  f.reads_first_result = !d || d->reads == Reads::Results;
  f.reads_no_operand_values = f.value_free || (d && d->rule_skips_operands);
  // The rules whose gradients are placed by a condition, a mask or indices,
  // which they read at the backward as the forward did.
  const Rule dr = d ? d->rule : nullptr;
  f.reads_index_operands = dr == where_rule || dr == masked_fill_rule || dr == index_rule || dr == index_put_rule ||
                           dr == index_add_rule || dr == embedding_backward;
  f.operand_reads = d ? d->operand_reads : OperandReads::All;
  // A call keeps no values (a backward leaves it walkable) when its rule reads
  // none and it keeps no tensor operand that chooses where the gradient goes
  // (indices, a mask, a condition). Constant padding's rule reads only its
  // operand's shape.
  f.keeps_no_values = (f.value_free && !f.reads_index_operands) || dr == pad_rule;
  // E.g. split's rule makes zeros shaped like its unused chunks from the chunks.
  f.droppable_producer = !f.reads_results && (!d || !d->rule_keeps_results);
  const aten::OpRow* laid = row.out_of_place.empty() ? &row : aten::op_row(row.out_of_place);
  f.layout_follows_operands = f.value_free || (laid && (laid->meta == aten::MetaStride::Elementwise ||
                                                        laid->meta == aten::MetaStride::Preserve));
  const Rule r = row.rule;
  f.products_lay_out = r == mm_rule || r == bmm_rule || r == matmul_rule || r == addmm_rule;
  f.parts_lay_out = r == polar_rule;
  if (!row.out_of_place.empty()) {
    const aten::OpRow* plain = aten::op_row(row.out_of_place);
    const bool reads_no_operand =
        plain && plain->rule && (plain->reads == Reads::Nothing || plain->rule_skips_operands);
    f.needs_old_receiver = !reads_no_operand;
  }
  return f;
}

const std::vector<RuleFacts>& row_facts() {
  static const std::vector<RuleFacts> table = [] {
    std::vector<RuleFacts> t;
    for (const aten::OpRow* row : aten::op_rows()) t.push_back(facts_of_row(*row));
    return t;
  }();
  return table;
}

}  // namespace

const RuleFacts& rule_facts(std::string_view op) { return rule_facts_at(aten::op_key_index(op), op); }

const RuleFacts& rule_facts_at(int row, std::string_view op) {
  // A custom function's ctx frees what it saved itself, and refuses a
  // backward that reads it afterwards.
  static const RuleFacts custom{.custom = true,
                                .value_free = true,
                                .reads_results = false,
                                .reads_first_result = false,
                                .reads_no_operand_values = true,
                                .keeps_no_values = true,
                                .droppable_producer = true,
                                .layout_follows_operands = true};
  static const RuleFacts none;
  if (row >= 0) return row_facts()[static_cast<std::size_t>(row)];
  return is_custom_function(op) ? custom : none;
}

const RuleFacts& rule_facts(const Node& n) { return n.facts ? *n.facts : rule_facts(n.op); }

const aten::OpRow* differentiating_row(std::string_view op) { return rule_facts(op).differentiating; }

bool needs_old_receiver(std::string_view op) { return rule_facts(op).needs_old_receiver; }

bool is_value_free(std::string_view op) { return rule_facts(op).value_free; }

bool reads_results(std::string_view op) { return rule_facts(op).reads_results; }

}  // namespace torch_c::autograd
