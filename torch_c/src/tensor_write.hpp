// In-place write-through: an in-place operator computes a fresh tensor and
// stores it into the receiver through the receiver's own view, so that the
// receiver keeps its identity, layout and dtype and every tensor sharing its
// storage sees the new values.
#pragma once
#include <string_view>

#include "ondrel/layout.hpp"
#include "tensor.hpp"

namespace torch_c::tensor {

// Some dimension of size 2 or more has stride 0 (an expanded view).
bool has_internal_overlap(const ondrel::Layout& layout);

// Writes `source` (already in the receiver's shape and dtype) through the
// receiver's view. Checks tags, sizes, element types, the strided write
// barriers and (unless `overlap_ok`) internal overlap before writing anything.
void write_into(const PyTensorBase& receiver, std::string_view label, const PyTensorBase& source, bool overlap_ok);

}  // namespace torch_c::tensor
