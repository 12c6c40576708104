// Selection of whole slices along one dimension by a one-dimensional index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

#include "ondrel/cpu_backend/indexing/index_types.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

namespace detail {
// Checks the source and index layouts; the output length on success.
Result<std::size_t> index_select_len(const Layout& src_l, const Layout& ids_l, std::size_t dim);
template <IndexElement I>
Status index_select_fill(const std::byte* src, std::size_t src_len, std::size_t width,
                         const Layout& src_l, std::span<const I> ids, const Layout& ids_l,
                         std::size_t dim, std::byte* out);
}  // namespace detail

// For every index value, in index order, the source's slice at that position
// along `dim`; a new contiguous vector for the source shape with the size of
// `dim` replaced by the number of indices.  The source must be contiguous;
// the index is read through its layout (any stride) over its whole vector.
// The largest value of the index type selects nothing (a zero slice); any
// other value at or beyond the size of `dim` is an error (negative 64-bit
// values included).
template <IndexElement I, class T>
Result<HostVec<T>> index_select(std::span<const T> src, const Layout& src_l,
                                    std::span<const I> ids, const Layout& ids_l,
                                    std::size_t dim) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t n = ONDREL_TRY(detail::index_select_len(src_l, ids_l, dim));
  // Every row is written by the fill (zeros for a selection of nothing).
  HostVec<T> out = host_vec_uninit<T>(n);
  ONDREL_TRY(detail::index_select_fill<I>(reinterpret_cast<const std::byte*>(src.data()),
                                          src.size(), sizeof(T), src_l, ids, ids_l, dim,
                                          reinterpret_cast<std::byte*>(out.data())));
  return out;
}

}  // namespace ondrel::cpu_backend
