/*
 * Copies source elements into a destination at the positions an index gives along one dimension,
 * treating elements as raw bytes of a fixed width. scatter_set_bytes checks layouts, shapes and
 * extents, flattens the shapes into a left, n, right walk and hands block pointers to the
 * scatter_loop built for the width. Layout and position errors come back as a Status, while
 * disagreeing shapes or an unsupported width panic. Positions are checked during the walk, so an
 * error can leave the destination partly written.
 */
#include "ondrel/cpu_backend/indexing/scatter.hpp"

#include <cstring>

#include "cpu_backend/kernel_support.hpp"

namespace ondrel::cpu_backend::detail {
namespace {

// One running p addresses both index and source, which are walked in the same row-major order.
// When two entries name the same destination element, the later one wins.
template <std::size_t W, IndexElement I>
Status scatter_loop(std::byte* dst, const I* idx, const std::byte* src, std::size_t left,
                    std::size_t n, std::size_t right, std::size_t dd) {
  std::size_t p = 0;
  for (std::size_t l = 0; l < left; ++l) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t r = 0; r < right; ++r, ++p) {
        const I v = idx[p];
        // A sentinel leaves its destination element as it was; p still moves on because the loop
        // header advances it.
        if (is_index_sentinel(v)) continue;
        const uint64_t pos = index_position(v);
        if (pos >= dd) return Error::bt(Error::IndexOutOfBounds{"scatter", pos, dd});
        // With dd = 3 and right = 2, the entry l = 1, pos = 2, r = 1 lands on element (1 * 3 + 2)
        // * 2 + 1 = 11.
        std::memcpy(dst + ((l * dd + pos) * right + r) * W, src + p * W, W);
      }
    }
  }
  return {};
}

}  // namespace

template <IndexElement I>
Status scatter_set_bytes(std::byte* dst, std::size_t dst_len, const Layout& dst_l,
                         std::span<const I> ids, const Layout& ids_l, const std::byte* src,
                         std::size_t src_len, const Layout& src_l, std::size_t dim,
                         std::size_t width) {
  if (!dst_l.is_contiguous()) return Error::bt(Error::NotContiguous{"scatter"});
  if (!src_l.is_contiguous()) return Error::bt(Error::NotContiguous{"scatter"});
  const auto ddims = dst_l.dims();
  const auto idims = ids_l.dims();
  if (dim >= ddims.size() || dim >= idims.size())
    panic("scatter: dim " + std::to_string(dim) + " out of range");
  const std::size_t right = product(ddims.data() + dim + 1, ddims.data() + ddims.size(), "scatter");
  const std::size_t left = product(idims.data(), idims.data() + dim, "scatter");
  const std::size_t n = idims[dim];
  const std::size_t dd = ddims[dim];
  if (!ids_l.is_contiguous()) return Error::bt(Error::NotContiguous{"scatter"});
  // An empty walk succeeds before width is looked at. dd is not part of the test: with entries to
  // place and dd = 0, the loop reports the first non-sentinel position as out of bounds.
  if (left == 0 || n == 0 || right == 0) return {};
  // The walk reads left * n * right index and source elements and writes
  // inside left * dd * right destination elements; all must exist.
  const std::size_t reads = checked_mul(checked_mul(left, n, "scatter"), right, "scatter");
  const std::size_t writes = checked_mul(checked_mul(left, dd, "scatter"), right, "scatter");
  const auto sdims = src_l.dims();
  const std::size_t ielems = product(idims.data(), idims.data() + idims.size(), "scatter");
  const std::size_t selems = product(sdims.data(), sdims.data() + sdims.size(), "scatter");
  const std::size_t delems = product(ddims.data(), ddims.data() + ddims.size(), "scatter");
  if (reads > ielems || reads > selems || writes > delems)
    panic("scatter: index, source and destination shapes do not agree");
  // Offsets and counts are in elements here; the byte pointers below scale them by width.
  check_block(ids_l.start_offset(), ielems, ids.size(), "scatter");
  check_block(src_l.start_offset(), selems, src_len, "scatter");
  check_block(dst_l.start_offset(), delems, dst_len, "scatter");
  std::byte* dblock = dst + dst_l.start_offset() * width;
  const std::byte* sblock = src + src_l.start_offset() * width;
  const I* idx = ids.data() + ids_l.start_offset();
  // The width becomes a template argument so that the memcpy in the loop has a constant size.
  switch (width) {
    case 1: return scatter_loop<1>(dblock, idx, sblock, left, n, right, dd);
    case 2: return scatter_loop<2>(dblock, idx, sblock, left, n, right, dd);
    case 4: return scatter_loop<4>(dblock, idx, sblock, left, n, right, dd);
    case 8: return scatter_loop<8>(dblock, idx, sblock, left, n, right, dd);
    default: panic("scatter: unsupported element width " + std::to_string(width));
  }
}

// The template body is visible in this source file alone, so an index type needs an instantiation
// here before other callers can link to it.
template Status scatter_set_bytes<uint8_t>(std::byte*, std::size_t, const Layout&,
                                           std::span<const uint8_t>, const Layout&,
                                           const std::byte*, std::size_t, const Layout&,
                                           std::size_t, std::size_t);
template Status scatter_set_bytes<uint32_t>(std::byte*, std::size_t, const Layout&,
                                            std::span<const uint32_t>, const Layout&,
                                            const std::byte*, std::size_t, const Layout&,
                                            std::size_t, std::size_t);
template Status scatter_set_bytes<int64_t>(std::byte*, std::size_t, const Layout&,
                                           std::span<const int64_t>, const Layout&,
                                           const std::byte*, std::size_t, const Layout&,
                                           std::size_t, std::size_t);

}  // namespace ondrel::cpu_backend::detail
