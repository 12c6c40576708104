// Element-wise gathering along one dimension.
#pragma once
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

#include "ondrel/cpu_backend/indexing/index_types.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"

namespace ondrel::cpu_backend {

namespace detail {
// Checks both layouts (index first); the output length on success.
Result<std::size_t> gather_len(const Layout& src_l, const Layout& ids_l);
template <IndexElement I>
Status gather_fill(const std::byte* src, std::size_t src_len, std::size_t width,
                   const Layout& src_l, std::span<const I> ids, const Layout& ids_l,
                   std::size_t dim, std::byte* out);
}  // namespace detail

// A new vector shaped like the index: element p is the source element at the
// coordinates of p in the index shape with the coordinate along `dim`
// replaced by the index value at p.  Both layouts must be contiguous; the
// index may be smaller than the source outside `dim`.  The largest value of
// the index type yields zero; other values at or beyond the source size along
// `dim` are an error (negative 64-bit values included).
template <IndexElement I, class T>
Result<HostVec<T>> gather(std::span<const T> src, const Layout& src_l,
                              std::span<const I> ids, const Layout& ids_l, std::size_t dim) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t n = ONDREL_TRY(detail::gather_len(src_l, ids_l));
  HostVec<T> out(n, T{});
  ONDREL_TRY(detail::gather_fill<I>(reinterpret_cast<const std::byte*>(src.data()), src.size(),
                                    sizeof(T), src_l, ids, ids_l, dim,
                                    reinterpret_cast<std::byte*>(out.data())));
  return out;
}

}  // namespace ondrel::cpu_backend
