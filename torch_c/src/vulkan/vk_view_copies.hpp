// Writes on a device whose views are copies. A view other than the identity
// is materialised into a buffer of its own, which records where it reads its
// source; a buffer and every copy taken from it (and from those) form one
// family. An in-place write into a member reaches every other live member:
// the written copy is scattered back into its source, and the other live
// copies are gathered again from theirs. When that cannot be done (a
// member's source died while another member lives, the written copy repeats
// a source element, the other operand belongs to the family) the write is
// refused by name before anything is written.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "vulkan/vk_tensors.hpp"

namespace torch_c::vulkan {

// Records `copy` as the view (shape, strides, offset) of `from`'s row-major
// elements, materialised (as a view of from's own source when that lives).
void link_copy(const VkTensor& from, const std::shared_ptr<VkBuffer>& copy, const std::vector<std::size_t>& shape,
               const std::vector<std::size_t>& strides, std::size_t offset);

// The push words of strided_gather_u32 / strided_scatter_u32 for the view
// (shape, strides, offset) of a source of `source_elems` elements.
std::vector<uint32_t> strided_words(std::string_view op, const std::vector<std::size_t>& shape,
                                    const std::vector<std::size_t>& strides, std::size_t offset,
                                    std::size_t source_elems);

// What an in-place write into one member must bring up to date afterwards.
struct FamilyWrite {
  // The written buffer, then its sources while they live: each is
  // scattered into the next.
  std::vector<std::shared_ptr<VkBuffer>> chain;
  // The family's other live buffers, sources before their copies.
  std::vector<std::shared_ptr<VkBuffer>> others;
};

// The plan for writing into `target` (reading `other`, when given), or the
// refusal "vulkan views are copies".
FamilyWrite plan_family_write(std::string_view op, const VkTensor& target, const VkTensor* other);
// Carries a finished write through the plan.
void finish_family_write(std::string_view op, const FamilyWrite& plan);

}  // namespace torch_c::vulkan
