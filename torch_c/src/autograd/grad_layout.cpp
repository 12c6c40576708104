/*
 * Decides whether a gradient formed by a rule keeps its strides or is made row-major. The tests in
 * in_layout_for depend on their order: contiguous gradients and views of an incoming gradient
 * leave first, then the node's rule facts and the gradient's own strides settle the rest.
 */
#include "autograd/grad_layout.hpp"

#include <optional>

#include "autograd/derivative.hpp"
#include "autograd/recorder.hpp"
#include "autograd/rules/rule_facts.hpp"
#include "autograd/rules/rules_support.hpp"
#include "tensor/strides.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::autograd {
namespace {

struct Layout {
  strides::Dims sizes, strides;
  bool operator==(const Layout&) const = default;
};

// The sizes and strides are copied out, so the result outlives the borrow.
std::optional<Layout> dense_layout(PyObject* v) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(v);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense) return std::nullopt;
  std::span<const std::size_t> d = (*b)->dims();
  tensor::Dims st = (*b)->layout_stride();
  return Layout{strides::Dims(d.begin(), d.end()), strides::Dims(st.begin(), st.end())};
}

// Whether a dense tensor's elements lie row-major (dimensions of size 1
// aside), as strides::is_contiguous says, read in place; none for a tensor
// that is not dense.
std::optional<bool> dense_contiguous(PyObject* v) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(v);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense) return std::nullopt;
  std::span<const std::size_t> sizes = (*b)->dims();
  const std::vector<std::size_t>& st = (*b)->tensor().layout().stride();
  std::size_t count = 1;
  for (std::size_t n : sizes) count *= n;
  if (sizes.empty() || st.empty() || count <= 1) return true;
  uint64_t e = 1;
  // Walks from the last dimension with e as the stride expected there. Sizes [2, 3] with strides
  // [3, 1] pass; strides [1, 2] fail at once, since 2 is not 1.
  for (std::size_t i = std::min(sizes.size(), st.size()); i-- > 0;) {
    if (sizes[i] == 1) continue;
    if (st[i] != e) return false;
    e *= sizes[i];
  }
  return true;
}

}  // namespace

PyRef in_layout_for(const Node& node, std::span<const PyRef> incoming, PyRef g) {
  // A contiguous gradient is kept whichever rule below applies.
  std::optional<bool> kept = dense_contiguous(g.get());
  if (!kept || *kept) return g;
  std::optional<Layout> have = dense_layout(g.get());
  if (!have) return g;
  std::optional<uintptr_t> key = live_storage_address(g.get());
  // Shared storage is what marks g as a view of an incoming gradient.
  for (const PyRef& in : incoming)
    if (in && key && live_storage_address(in.get()) == key) return g;
  const RuleFacts& facts = rule_facts(node);
  if (facts.parts_lay_out) return g;
  // Catches expanded views, such as size 3 with stride 0. It comes before the next test, so keys
  // whose layout follows their operands are still made contiguous here.
  if (!strides::is_non_overlapping_and_dense(have->sizes, have->strides)) return contiguous(std::move(g));
  if (facts.layout_follows_operands || facts.products_lay_out) return g;
  // An absent or non-dense incoming gradient never matches, as have is known to hold a layout.
  for (const PyRef& in : incoming)
    if (in && dense_layout(in.get()) == have) return contiguous(std::move(g));
  return g;
}

}  // namespace torch_c::autograd
