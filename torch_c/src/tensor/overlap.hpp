// Memory shared between the tensor an in-place operator writes and the
// tensors it reads, and between the elements of one tensor.
#pragma once
#include <span>
#include <string_view>

#include <Python.h>

#include "ondrel/layout.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::tensor {

enum class Overlap {
  None,     // no element of one is an element of the other
  Full,     // the same elements in the same order
  Partial,  // some elements shared, not all of them in the same places
  Unknown,  // not both dense: not told apart
};

// How the memory of two tensors overlaps. Only two dense tensors (no gaps,
// no element reached twice) are told apart, as upstream tells them.
Overlap overlap_between(const ondrel::Tensor& a, const ondrel::Tensor& b);

// Whether two elements of the layout share a location, exactly: an
// expansion, or windows (unfold, as_strided) that share elements.
bool elements_overlap(const ondrel::Layout& layout);

// Refuses an in-place call whose operands share memory with its receiver
// (argument 0) as upstream refuses it: in part for every operator that reads
// its operands element by element, and in part or in full for the index
// family (index_add_, index_copy_, index_put_, scatter_), which reads its
// source out of order. Operators that only store a value (fill_,
// masked_fill_) take any operand. Unless `overlapping_receiver` (the
// operator writes each element with a value independent of the others), a
// receiver with elements at one location (an expansion) is refused first.
void refuse_overlapping_operands(std::string_view op, PyObject* args, PyObject* kwargs, bool overlapping_receiver);

}  // namespace torch_c::tensor
