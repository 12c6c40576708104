// The dimension and stride vectors of tensor bodies. Each thread keeps the
// small vectors of the bodies it drops (up to a bound, and only vectors of a
// few dimensions) and hands them to the next layouts it builds, instead of a
// heap allocation and release per vector. Nothing is kept under
// AddressSanitizer (as the host block cache), so a use of a freed vector is
// still reported there.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

namespace ondrel::layout_buffers {

// A vector holding `dims`.
std::vector<std::size_t> copy_of(std::span<const std::size_t> dims);
// A vector of `n` zeros.
std::vector<std::size_t> zeros(std::size_t n);
// The row-major strides of `dims`.
std::vector<std::size_t> row_major_stride(std::span<const std::size_t> dims);
// Takes a dropped layout's vectors back for later layouts (or releases them).
void keep(std::vector<std::size_t>&& dims, std::vector<std::size_t>&& stride) noexcept;

}  // namespace ondrel::layout_buffers
