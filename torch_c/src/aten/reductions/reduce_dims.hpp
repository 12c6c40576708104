// Dimension lists of the reductions: reading a dim argument into normalised
// indices, refusing repeats, and the shape a reduction leaves. Shared by every
// reduction, flip, squeeze over dims, the vector norms and the meta kernels.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace torch_c::aten {

// The dim argument at `pos` / `name`, each value normalised against `rank`
// (a rank of 0 counts as 1). None or absent gives no list; an empty sequence
// an empty list; repeats are kept.
std::optional<std::vector<std::size_t>> reduce_dims_named(std::string_view op, PyObject* args, PyObject* kwargs,
                                                          Py_ssize_t pos, std::string_view name, std::size_t rank);
// The argument read as a list of integers (a string or a non-integer fails
// with the interpreter's conversion error), not yet normalised.
std::vector<int64_t> read_dim_list(PyObject* obj);
// The number of dims upstream's mask of reduced (flipped, squeezed) dims holds.
inline constexpr std::size_t kDimMaskBits = 64;
// RuntimeError "only tensors with up to 64 dims are supported": upstream
// holds the dims an operator reduces (or flips, or squeezes by a list) as a
// mask of 64 bits and refuses a tensor of more dims wherever it builds one:
// dims given (the variances, linalg.vector_norm, flip and squeeze before
// they are read, the other reductions once they are in range); any, all, flip
// and squeeze over a list whatever the dims (any and all once in range);
// sum and mean given dim=None (not () and not left out); and, over every dim
// without keepdim, logsumexp of a tensor with elements and the vector norms
// of a tensor of one element. On the meta device only squeeze over a list
// refuses so (its reductions: refuse_meta_reduction_rank).
void refuse_unmaskable_rank(std::size_t rank);
// RuntimeError "Received a tensor with {dims} dimensions, but only tensors
// with up to 64 dims are supported!": upstream's meta reductions refuse an
// input past 64 dims whatever dims they are given, most before reading any
// argument (the norm after its dtype and the range of its dims); the
// cumulative sum counts one dim more than its input has.
void refuse_meta_reduction_rank(std::size_t dims);
// RuntimeError "dim {} appears multiple times in the list of dims" on the first repeat.
void refuse_duplicate_dims(const std::vector<std::size_t>& dims);
// The dims `raw` normalised against `rank` one after another, a repeat
// refused as soon as it is met (a later dim out of range is not reached), as
// flip, squeeze over dims, the variances and linalg.vector_norm read them.
std::vector<std::size_t> unrepeated_dims(std::string_view op, const std::vector<int64_t>& raw, std::size_t rank);
// The first element equal to an earlier one.
std::optional<std::size_t> first_repeat(const std::vector<std::size_t>& dims);
// The input shape with the listed dims set to 1 (keepdim) or removed.
std::vector<std::size_t> reduced_dims(const std::vector<std::size_t>& shape, const std::vector<std::size_t>& dims,
                                      bool keepdim);

}  // namespace torch_c::aten
