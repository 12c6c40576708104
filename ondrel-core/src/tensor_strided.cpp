// Strided views over an existing storage and compact copies.
#include <string>

#include "ondrel/tensor.hpp"

namespace ondrel {

Result<Tensor> Tensor::compact_copy() const {
  return copy_to_new_storage(shape(), BackpropOp::new1(*this, OpKind::Copy));
}

std::size_t Tensor::storage_len() const {
  StorageReadGuard s = storage();
  if (const CpuStorage* cpu = s->as_cpu()) return cpu->len();
  if (const MetalStorage* metal = s->as_metal()) return metal->count();
  return 0;
}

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
    if (dims[i] == 0) empty = true;
    else extent += static_cast<unsigned __int128>(dims[i] - 1) * stride[i];
  }
  const std::size_t len = storage_len();
  if (!empty && extent + 1 > len)
    return Error::bt(Error::msg("as_strided: the view reaches element " + std::to_string(static_cast<uint64_t>(extent)) +
                                " of a storage of " + std::to_string(len) + " elements"));
  Shape shape(std::move(dims));
  if (!shape.checked_elem_count()) return Error::bt(Error::msg("as_strided: the element count overflows"));
  return share_storage(Layout(std::move(shape), std::move(stride), start_offset),
                       BackpropOp::new1(*this, OpKind::Narrow));
}

}  // namespace ondrel
