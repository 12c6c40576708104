// Strided copies between host vectors of one element type.
//
// Both copies move bits only: the kernels exist once per element width and
// serve every element type of that width, the storage-only types included.
// Ranges are checked before anything is moved; a range outside its vector is
// a broken invariant and panics.
#pragma once
#include <cstddef>
#include <span>
#include <type_traits>

#include "ondrel/layout.hpp"

namespace ondrel::cpu_backend {

namespace detail {
void copy2d_bytes(const std::byte* src, std::size_t src_len, std::byte* dst, std::size_t dst_len,
                  std::size_t width, std::size_t d1, std::size_t d2, std::size_t src_stride,
                  std::size_t dst_stride, std::size_t src_offset, std::size_t dst_offset);
void copy_strided_src_bytes(const std::byte* src, std::size_t src_len, std::byte* dst,
                            std::size_t dst_len, std::size_t width, std::size_t dst_offset,
                            const Layout& src_l);
}  // namespace detail

// Copies d1 rows of d2 elements: source row i starts at
// src_offset + i * src_stride, destination row i at dst_offset + i * dst_stride.
template <class T>
void copy2d_(std::span<const T> src, std::span<T> dst, std::size_t d1, std::size_t d2,
             std::size_t src_stride, std::size_t dst_stride, std::size_t src_offset,
             std::size_t dst_offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  detail::copy2d_bytes(reinterpret_cast<const std::byte*>(src.data()), src.size(),
                       reinterpret_cast<std::byte*>(dst.data()), dst.size(), sizeof(T), d1, d2,
                       src_stride, dst_stride, src_offset, dst_offset);
}

// Writes the elements of the view `src_l` of `src`, in row-major order, into
// `dst` as one contiguous run starting at `dst_offset`.
template <class T>
void copy_strided_src_(std::span<const T> src, std::span<T> dst, std::size_t dst_offset,
                       const Layout& src_l) {
  static_assert(std::is_trivially_copyable_v<T>);
  detail::copy_strided_src_bytes(reinterpret_cast<const std::byte*>(src.data()), src.size(),
                                 reinterpret_cast<std::byte*>(dst.data()), dst.size(), sizeof(T),
                                 dst_offset, src_l);
}

}  // namespace ondrel::cpu_backend
