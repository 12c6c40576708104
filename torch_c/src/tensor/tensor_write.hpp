// In-place write-through: an in-place operator computes a fresh tensor and
// stores it into the receiver through the receiver's own view, so that the
// receiver keeps its identity, layout and dtype and every tensor sharing its
// storage sees the new values.
#pragma once
#include <functional>
#include <string_view>

#include "ondrel/layout.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::tensor {

// Some dimension of size 2 or more has stride 0 (an expanded view).
bool has_internal_overlap(const ondrel::Layout& layout);

// Writes `source` (already in the receiver's shape and dtype) through the
// receiver's view. Checks tags, sizes, element types, the strided write
// barriers and (unless `overlap_ok`) internal overlap before writing anything.
// Whether writes into the tensor's storage are refused (a live write barrier
// names it, see write_barrier.hpp).
bool writes_barred(const ondrel::Tensor& t);

void write_into(const PyTensorBase& receiver, std::string_view label, const PyTensorBase& source, bool overlap_ok);

// For an operator that writes every element of its receiver: when the
// receiver is a contiguous CPU view of storage type `storage` that may be
// written, runs `fill` on its elements in place (under the storage's write
// lock) and returns true; otherwise writes nothing and returns false, and
// the caller takes the general path. `fill` gets the first element and the
// element count and must write all of them. With `unlocked` a large pass
// runs without the interpreter lock (`fill` then touches no Python object
// and no state another thread may use).
bool write_dense(const PyTensorBase& receiver, std::string_view label, ondrel::DType storage,
                 const std::function<void(void*, std::size_t)>& fill, bool unlocked = false);

// The same for one value stored in every element with the engine's constant
// fill: `value` must be of the receiver's storage type.
bool write_dense(const PyTensorBase& receiver, std::string_view label, const ondrel::Scalar& value);

}  // namespace torch_c::tensor
