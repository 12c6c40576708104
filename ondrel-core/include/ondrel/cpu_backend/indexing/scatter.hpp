// In-place scattering of values into a destination along one dimension.
#pragma once
#include <cstddef>
#include <span>
#include <type_traits>

#include "ondrel/cpu_backend/indexing/index_types.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

namespace detail {
template <IndexElement I>
Status scatter_set_bytes(std::byte* dst, std::size_t dst_len, const Layout& dst_l,
                         std::span<const I> ids, const Layout& ids_l, const std::byte* src,
                         std::size_t src_len, const Layout& src_l, std::size_t dim,
                         std::size_t width);
}  // namespace detail

// Writes source element p (row-major over the index shape) into the
// destination at the same coordinates with the coordinate along `dim`
// replaced by the index value at p.  Destination, index and source must be
// contiguous; the index has the source's shape and the destination the
// source's sizes outside `dim`.  The largest value of the index type skips
// its position.  Writes happen in increasing p, so among positions naming one
// destination element the last wins.  An out-of-range value stops the call
// with an error; the writes made before it stay.
template <IndexElement I, class T>
Status scatter_set(std::span<T> dst, const Layout& dst_l, std::span<const I> ids,
                   const Layout& ids_l, std::span<const T> src, const Layout& src_l,
                   std::size_t dim) {
  static_assert(std::is_trivially_copyable_v<T>);
  return detail::scatter_set_bytes<I>(reinterpret_cast<std::byte*>(dst.data()), dst.size(), dst_l,
                                      ids, ids_l,
                                      reinterpret_cast<const std::byte*>(src.data()), src.size(),
                                      src_l, dim, sizeof(T));
}

}  // namespace ondrel::cpu_backend
