#include "autograd/grad_layout.hpp"

#include <optional>

#include "aten/dispatch/op_table.hpp"
#include "autograd/derivative.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules.hpp"
#include "autograd/rules_support.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

struct Layout {
  strides::Dims sizes, strides;
  bool operator==(const Layout&) const = default;
};

std::optional<Layout> dense_layout(PyObject* v) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(v);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense) return std::nullopt;
  std::span<const std::size_t> d = (*b)->dims();
  tensor::Dims st = (*b)->layout_stride();
  return Layout{strides::Dims(d.begin(), d.end()), strides::Dims(st.begin(), st.end())};
}

// Keys whose gradient upstream forms by elementwise steps or rearranging
// alone, so that it takes its layout from the values it is formed of.
bool layout_follows_operands(std::string_view op) {
  if (is_value_free(op)) return true;
  const aten::OpRow* row = aten::op_row(op);
  if (row && !row->out_of_place.empty()) row = aten::op_row(row->out_of_place);
  return row && (row->meta == aten::MetaStride::Elementwise || row->meta == aten::MetaStride::Preserve);
}

// Keys whose rule forms each gradient by the products and transposes
// upstream's formulas use, so that its layout is already upstream's: a
// transposed product's result that happens to share the incoming gradient's
// layout (a square operand) did not take it from that gradient.
bool products_lay_out(std::string_view op) {
  const aten::OpRow* row = aten::op_row(op);
  if (!row) return false;
  Rule r = row->rule;
  return r == mm_rule || r == bmm_rule || r == matmul_rule || r == addmm_rule;
}

}  // namespace

PyRef in_layout_for(const Node& node, std::span<const PyRef> incoming, PyRef g) {
  std::optional<Layout> have = dense_layout(g.get());
  if (!have) return g;
  std::optional<uintptr_t> key = live_storage_address(g.get());
  for (const PyRef& in : incoming)
    if (in && key && live_storage_address(in.get()) == key) return g;
  if (!strides::is_non_overlapping_and_dense(have->sizes, have->strides)) return contiguous(std::move(g));
  if (strides::is_contiguous(have->sizes, have->strides) || layout_follows_operands(node.op) ||
      products_lay_out(node.op))
    return g;
  for (const PyRef& in : incoming)
    if (in && dense_layout(in.get()) == have) return contiguous(std::move(g));
  return g;
}

}  // namespace torch_c::autograd
