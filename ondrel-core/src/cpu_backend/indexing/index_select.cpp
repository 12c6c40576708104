/*
 * Copies the slices that a one-dimensional list of ids picks along one dimension of a row-major
 * source, as raw bytes of a given element width. index_select_len checks the shapes and gives the
 * element count of the result; index_select_fill then writes that many elements to the caller's
 * buffer. The fill checks the source block and the ids, but relies on the caller for a contiguous
 * source and a large enough buffer. Sentinel ids produce zero bytes.
 */
#include "ondrel/cpu_backend/indexing/index_select.hpp"

#include <cstring>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu_backend::detail {

Result<std::size_t> index_select_len(const Layout& src_l, const Layout& ids_l, std::size_t dim) {
  if (!src_l.is_contiguous()) return Error::bt(Error::NotContiguous{"index-select"});
  if (ids_l.dims().size() != 1)
    return Error::bt(Error::RankMismatch{1, ids_l.dims().size(), ids_l.shape()});
  const auto dims = src_l.dims();
  if (dim >= dims.size()) panic("index-select: dim " + std::to_string(dim) + " out of range");
  const std::size_t left = product(dims.data(), dims.data() + dim, "index-select");
  const std::size_t right = product(dims.data() + dim + 1, dims.data() + dims.size(), "index-select");
  return checked_mul(checked_mul(left, ids_l.dims()[0], "index-select"), right, "index-select");
}

template <IndexElement I>
Status index_select_fill(const std::byte* src, std::size_t src_len, std::size_t width,
                         const Layout& src_l, std::span<const I> ids, const Layout& ids_l,
                         std::size_t dim, std::byte* out) {
  const auto dims = src_l.dims();
  const std::size_t left = product(dims.data(), dims.data() + dim, "index-select");
  const std::size_t right = product(dims.data() + dim + 1, dims.data() + dims.size(), "index-select");
  const std::size_t d = dims[dim];
  const std::size_t elems = product(dims.data(), dims.data() + dims.size(), "index-select");
  const std::size_t start = src_l.start_offset();
  check_block(start, elems, src_len, "index-select");
  const std::size_t n = ids_l.dims()[0];
  const std::size_t s = ids_l.stride()[0];
  const std::size_t o = ids_l.start_offset();
  // Returning here also keeps n - 1 from wrapping below when there are no ids.
  if (left == 0 || n == 0) return {};
  check_block(o + (n - 1) * s, 1, ids.size(), "index-select");
  // Every index is checked before anything is written; the rows are then
  // copied on the fixed grid of a row walk (copies, so any split keeps the
  // bits).
  for (std::size_t i = 0; i < n; ++i) {
    const I v = ids[o + i * s];
    // A sentinel has no source row, so the range check does not apply to it.
    if (is_index_sentinel(v)) continue;
    const uint64_t p = index_position(v);
    if (p >= d) return Error::bt(Error::IndexOutOfBounds{"index-select", p, d});
  }
  const std::byte* block = src + start * width;
  const std::size_t run = right * width;
  // A zero extent after dim leaves nothing to copy, but bad ids have already been reported by now.
  if (run == 0) return {};
  cpu::parallel_rows(left * n, right, [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      // Output row r belongs to outer block b and id number i. With n = 3 and d = 5, row 4 gives b
      // = 1 and i = 1; if that id is 2, the source row is 1 * 5 + 2 = 7.
      const std::size_t b = r / n, i = r % n;
      const I v = ids[o + i * s];
      if (is_index_sentinel(v)) {
        std::memset(out + r * run, 0, run);
        continue;
      }
      std::memcpy(out + r * run, block + (b * d + index_position(v)) * run, run);
    }
  });
  return {};
}

template Status index_select_fill<uint8_t>(const std::byte*, std::size_t, std::size_t,
                                           const Layout&, std::span<const uint8_t>,
                                           const Layout&, std::size_t, std::byte*);
template Status index_select_fill<uint32_t>(const std::byte*, std::size_t, std::size_t,
                                            const Layout&, std::span<const uint32_t>,
                                            const Layout&, std::size_t, std::byte*);
template Status index_select_fill<int64_t>(const std::byte*, std::size_t, std::size_t,
                                           const Layout&, std::span<const int64_t>,
                                           const Layout&, std::size_t, std::byte*);

}  // namespace ondrel::cpu_backend::detail
