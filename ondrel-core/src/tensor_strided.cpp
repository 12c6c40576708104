// Strided views over an existing storage and compact copies.
#include <optional>
#include <string>
#include <variant>

#include "ondrel/tensor.hpp"

namespace ondrel {

// Copies even when the tensor is already contiguous, where contiguous() would return the tensor
// itself. Only the elements the view addresses are taken over, not the whole storage.
Result<Tensor> Tensor::compact_copy() const {
  return copy_to_new_storage(shape(), BackpropOp::new1(*this, OpKind::Copy));
}

// Counts the elements of the whole storage, not of this view. For a storage that is neither CPU
// nor Metal it gives 0, which makes as_strided refuse each non-empty view.
std::size_t Tensor::storage_len() const {
  StorageReadGuard s = storage();
  if (const CpuStorage* cpu = s->as_cpu()) return cpu->len();
  if (const MetalStorage* metal = s->as_metal()) return metal->count();
  return 0;
}

// Strides and offset count elements from the start of the storage; this tensor's own layout plays
// no part. Sizes {2, 3} with strides {4, 1} from offset 5 reach element 5 + 4 + 2 = 11, so the
// storage needs at least 12.
Result<Tensor> Tensor::as_strided(std::vector<std::size_t> dims, std::vector<std::size_t> stride,
                                  std::size_t start_offset) const {
  if (dims.size() != stride.size())
    return Error::bt(Error::msg("as_strided: " + std::to_string(dims.size()) + " sizes but " +
                                std::to_string(stride.size()) + " strides"));
  // One past the last addressed element, computed without wrapping. A view
  // of no elements reads nothing: its offset may lie anywhere.
  unsigned __int128 extent = start_offset;
  bool empty = false;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // A size of 0 is kept out of the sum, since dims[i] - 1 would wrap.
    if (dims[i] == 0) empty = true;
    else extent += static_cast<unsigned __int128>(dims[i] - 1) * stride[i];
  }
  const std::size_t len = storage_len();
  if (!empty && extent + 1 > len)
    return Error::bt(Error::msg("as_strided: the view reaches element " + std::to_string(static_cast<uint64_t>(extent)) +
                                " of a storage of " + std::to_string(len) + " elements"));
  Shape shape(std::move(dims));
  // The bounds check does not cover this: with strides of 0 a view may stay on one element and
  // still have sizes whose product overflows.
  if (!shape.checked_elem_count()) return Error::bt(Error::msg("as_strided: the element count overflows"));
  return share_storage(Layout(std::move(shape), std::move(stride), start_offset),
                       BackpropOp::new1(*this, OpKind::Narrow));
}

namespace {

// The first byte of a CPU storage's memory (null when it holds none).
const void* first_byte(const CpuStorage& s) {
  return std::visit(
      [](const auto& v) -> const void* {
        // Some alternatives of the variant keep their memory in a bytes member, the others are
        // containers themselves.
        if constexpr (requires { v.bytes; }) return v.bytes.empty() ? nullptr : v.bytes.data();
        else return v.empty() ? nullptr : v.data();
      },
      s.variant());
}

}  // namespace

// Sizes, strides and offset count elements of the new dtype. The storage is first wrapped whole as
// a tensor of that type, so as_strided can check the bounds in those units. That wrapper starts
// with no backprop history.
Result<Tensor> Tensor::view_bytes_as(DType dtype, std::vector<std::size_t> dims, std::vector<std::size_t> stride,
                                     std::size_t start_offset) const {
  if (dtype == this->dtype()) return as_strided(std::move(dims), std::move(stride), start_offset);
  std::optional<Tensor> whole;
  {
    StorageReadGuard g = storage();
    const CpuStorage* cpu = g->as_cpu();
    if (cpu == nullptr)
      return Error::bt(Error::msg(std::string("view_bytes_as: the bytes of a storage on ") +
                                  device().location().debug() + " cannot be read as " + dtype_debug_name(dtype) +
                                  " in place; CPU storages only"));
    CpuStorage alias = ONDREL_TRY(cpu->bytes_as(dtype));
    const void* block = first_byte(alias);
    // The block address and the length are read here because alias is moved into the new storage
    // next.
    const std::size_t len = alias.len();
    whole = from_parts(Storage(std::move(alias)), Layout::contiguous(Shape({len})), BackpropOp::none(), dtype,
                       device());
    // Both storages are told of the same block address, since they now reach the same memory. An
    // empty storage has no address to note.
    if (block != nullptr) {
      body_->storage->note_shared_block(block);
      whole->body_->storage->note_shared_block(block);
    }
  }
  return whole->as_strided(std::move(dims), std::move(stride), start_offset);
}

}  // namespace ondrel
