/*
 * Keeps copied views consistent with the tensors they came from when one of them is written in
 * place. link_copy records where each copy's elements sit in its source and adds it to a member
 * list shared by the whole family. Before a write, plan_family_write finds the live members and
 * refuses cases that cannot be kept in step; after the write, finish_family_write pushes the new
 * values up to the root and out to the other members. Links between buffers are weak, so a family
 * never keeps a dropped tensor alive.
 */
#include "vulkan/vk_view_copies.hpp"

#include <algorithm>

#include "python/err.hpp"
#include "vulkan/vk_errors.hpp"
#include "vulkan/vk_views.hpp"

namespace torch_c::vulkan {
namespace {

using Shape = std::vector<std::size_t>;

// `why` is placed in mid-sentence, after "Here" and before ", so the write", so it must be a
// clause with no capital or full stop.
[[noreturn]] void refuse(std::string_view op, const std::string& why) {
  err::raise(err::not_implemented(
      "torch._C shim: " + std::string(op) +
      ": vulkan views are copies -- a slice, select, transpose or expand of a vulkan tensor is materialised into a "
      "buffer of its own, and a write into one tensor of such a family is carried to the others that live. Here " +
      why + ", so the write would leave a tensor upstream changes stale and is refused. Drop the other tensor, "
      "write into a clone(), or use the out-of-place spelling (`a = a * 0` rather than `a.mul_(0)`)."));
}

// Null means either that the buffer is not a view or that its source has died; callers that need
// to tell these apart must look at `source`.
std::shared_ptr<VkBuffer> parent_of(const VkBuffer& b) { return b.source ? b.source->buffer.lock() : nullptr; }

// The first buffer reached from `b` through sources that live.
const VkBuffer* root_of(const std::shared_ptr<VkBuffer>& b) {
  // The pointer returned owns nothing and serves for comparing identities.
  const VkBuffer* at = b.get();
  for (auto p = parent_of(*b); p; p = parent_of(*p)) at = p.get();
  return at;
}

// The element of the source's source that element `e` of a view's source is.
std::size_t through(const VkBuffer::ViewSource& view, std::size_t e) {
  std::size_t at = view.offset;
  // Splits a row-major index into coordinates, last dimension first. For the transpose of a [3, 2]
  // tensor, with shape [2, 3] and strides [1, 2], element 4 is coordinate (1, 1) and maps to 1 * 2
  // + 1 * 1 = 3. A zero extent would divide by zero, so the view must not be empty.
  for (std::size_t d = view.shape.size(); d-- > 0;) {
    at += (e % view.shape[d]) * view.strides[d];
    e /= view.shape[d];
  }
  return at;
}

// `inner`, a view of a buffer that is itself the view `outer` of `root`, as
// a view of root. The views here take whole dims (slices, selections,
// transposes, expansions), so a step along one of inner's dims is one fixed
// step in root.
VkBuffer::ViewSource compose(const VkBuffer::ViewSource& outer, std::shared_ptr<VkBuffer> root,
                             const VkBuffer::ViewSource& inner) {
  VkBuffer::ViewSource out{std::move(root), inner.shape, inner.strides, through(outer, inner.offset),
                           outer.source_elems};
  // Each stride is the distance in root between the view's first element and the next along that
  // dim. Selecting row 1 of the transpose above has offset 3 and stride 1, which map to offset 1
  // and stride 3 - 1 = 2. A dim of extent 1 gets 0, because its next element may lie outside the
  // source.
  for (std::size_t d = 0; d < inner.shape.size(); ++d)
    out.strides[d] = inner.shape[d] > 1 ? through(outer, inner.offset + inner.strides[d]) - out.offset : 0;
  return out;
}

void run_strided(std::string_view op, const char* kernel, const std::shared_ptr<VkBuffer>& from,
                 const std::shared_ptr<VkBuffer>& to, const VkBuffer::ViewSource& view) {
  if (elem_count(view.shape) == 0) return;
  run_kernel(op, require(op), kernel, {&from, &from, &to},
             strided_words(op, view.shape, view.strides, view.offset, view.source_elems));
}

}  // namespace

// `shape`, `strides` and `offset` count elements of `from`, and must describe exactly how `copy`
// was filled, since later writes are carried along them.
void link_copy(const VkTensor& from, const std::shared_ptr<VkBuffer>& copy, const Shape& shape, const Shape& strides,
               std::size_t offset) {
  const std::shared_ptr<VkBuffer>& src = from.buffer;
  // The list is created on the first copy, with the source as its first member.
  if (!src->copies) src->copies = std::make_shared<std::vector<std::weak_ptr<VkBuffer>>>(1, src);
  auto& members = *src->copies;
  // Dead members are dropped here, so repeated slicing of a long-lived tensor does not grow the
  // list without limit.
  std::erase_if(members, [](const std::weak_ptr<VkBuffer>& m) { return m.expired(); });
  members.push_back(copy);
  // One list is shared, not copied, so members that join later are visible from every buffer in
  // the family.
  copy->copies = src->copies;
  VkBuffer::ViewSource view{src, shape, strides, offset, elem_count(from.shape)};
  // A view of a view reads the first buffer directly, so that a write into
  // either still reaches it after the view between them dies.
  if (src->source && elem_count(shape) != 0)
    if (auto root = src->source->buffer.lock()) view = compose(*src->source, std::move(root), view);
  copy->source = std::move(view);
}

// Lays out 20 words: four header words, eight extents and eight strides, with unused slots left at
// 0. The shape may have at most eight dims, because the arrays are indexed by dim.
std::vector<uint32_t> strided_words(std::string_view op, const Shape& shape, const Shape& strides, std::size_t offset,
                                    std::size_t source_elems) {
  std::size_t n = elem_count(shape);
  std::vector<uint32_t> w{shader_u32(op, "output element count", n), static_cast<uint32_t>(shape.size()), 0, 0};
  std::vector<uint32_t> size(8, 0), stride(8, 0);
  if (n != 0) {
    // The farthest element read is the offset plus (extent - 1) * stride over all dims. Shape [2,
    // 3] with strides [1, 2] and offset 0 reaches 1 + 4 = 5, which fits a source of 6. Empty
    // shapes are excluded because extent - 1 would wrap around.
    std::size_t last = offset;
    for (std::size_t d = 0; d < shape.size(); ++d) last += (shape[d] - 1) * strides[d];
    if (last >= source_elems)
      raise(PyExc_RuntimeError, std::string(op) + ": vulkan: internal view error -- offset " + std::to_string(last) +
                                    " is outside a source of " + std::to_string(source_elems) + " elements (shape " +
                                    bracketed(shape) + ", stride " + bracketed(strides) + ", base " +
                                    std::to_string(offset) + ")");
    w[2] = shader_u32(op, "source offset", offset);
    for (std::size_t d = 0; d < shape.size(); ++d) {
      size[d] = static_cast<uint32_t>(shape[d]);
      stride[d] = shader_u32(op, "stride", strides[d]);
    }
  }
  w.insert(w.end(), size.begin(), size.end());
  w.insert(w.end(), stride.begin(), stride.end());
  return w;
}

// Must run before the write, since it may refuse it. An empty plan means that no other tensor
// needs updating.
FamilyWrite plan_family_write(std::string_view op, const VkTensor& target, const VkTensor* other) {
  FamilyWrite plan;
  if (!target.buffer->copies) return plan;
  // Locking gives shared ownership, so no member can die while the plan is being made.
  std::vector<std::shared_ptr<VkBuffer>> live;
  for (const auto& m : *target.buffer->copies)
    if (auto b = m.lock()) live.push_back(std::move(b));
  if (live.size() <= 1) return plan;
  // An operand that is the target's own buffer is allowed, as in a.mul_(a); only a different
  // member of the family is refused.
  if (other && other->buffer != target.buffer &&
      std::find(live.begin(), live.end(), other->buffer) != live.end())
    refuse(op, "the other operand is a view of the same tensor (or the tensor of a view being written), and the "
               "write would read elements it changes");
  // The chain runs from the written buffer through its live sources to the root, which ends up
  // last.
  plan.chain.push_back(target.buffer);
  for (auto p = parent_of(*target.buffer); p; p = parent_of(*p)) plan.chain.push_back(p);
  for (std::size_t k = 0; k + 1 < plan.chain.size(); ++k) {
    const auto& view = *plan.chain[k]->source;
    for (std::size_t d = 0; d < view.shape.size(); ++d)
      if (view.shape[d] > 1 && view.strides[d] == 0)
        refuse(op, "the written tensor is (a view of) an expansion, whose elements repeat one element of the tensor "
                   "it was expanded from");
  }
  const VkBuffer* root = plan.chain.back().get();
  for (const auto& b : live) {
    if (std::find(plan.chain.begin(), plan.chain.end(), b) != plan.chain.end()) continue;
    // A member with a different root cannot be reached by copying through this chain.
    if (root_of(b) != root)
      refuse(op, "the tensor these views were taken from has died while more than one of them lives, so the "
                 "others cannot be brought up to date");
    plan.others.push_back(b);
  }
  if (plan.chain.size() == 1 && plan.others.empty()) plan.chain.clear();
  return plan;
}

// Runs after the target has been written. Scatters go from the target towards the root, each
// reading the buffer the previous one updated, and the gathers follow because they read from those
// sources. If a row and a column of one matrix are both alive, writing the row updates the matrix
// first and then the column.
void finish_family_write(std::string_view op, const FamilyWrite& plan) {
  for (std::size_t k = 0; k + 1 < plan.chain.size(); ++k)
    run_strided(op, "strided_scatter_u32", plan.chain[k], plan.chain[k + 1], *plan.chain[k]->source);
  for (const auto& b : plan.others) run_strided(op, "strided_gather_u32", parent_of(*b), b, *b->source);
}

}  // namespace torch_c::vulkan
