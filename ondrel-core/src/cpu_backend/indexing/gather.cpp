/*
 * Picks source elements along one dimension by index, working on raw bytes so that only the
 * element width matters, not its type. The filling routine validates shapes and blocks, works out
 * how index coordinates map to source offsets, and dispatches on width to a parallel loop. Each
 * chunk of that loop resolves its own starting coordinates and stops at its first bad index. The
 * chunks share only an atomic holding the earliest bad position, from which the error is built.
 */
#include "ondrel/cpu_backend/indexing/gather.hpp"

#include <atomic>
#include <cstring>
#include <vector>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu_backend::detail {
namespace {

// With W fixed at compile time the copy has a constant size, and memcpy puts no alignment demand
// on the byte pointers.
template <std::size_t W>
void move_elem(std::byte* dst, const std::byte* src) {
  std::memcpy(dst, src, W);
}

// Fills `out` with the source offsets (relative to the source block) of the
// row-major coordinates of `sizes`, each coordinate weighted by `strides`.
void coordinate_offsets(const std::size_t* sizes, const std::size_t* strides, std::size_t rank,
                        std::size_t count, std::vector<std::size_t>& out) {
  out.assign(count, 0);
  if (count == 0) return;
  std::vector<std::size_t> ctr(rank, 0);
  std::size_t off = 0;
  for (std::size_t p = 0; p < count; ++p) {
    out[p] = off;
    // Advances the counter from the last dimension, keeping `off` in step without multiplying out
    // all coordinates again. Sizes {2, 2} with strides {5, 1} give 0, 1, 5, 6. A dimension that
    // rolls over takes back the (size - 1) strides it had added before the next one out advances.
    for (std::size_t d = rank; d-- > 0;) {
      if (++ctr[d] < sizes[d]) {
        off += strides[d];
        break;
      }
      off -= (sizes[d] - 1) * strides[d];
      ctr[d] = 0;
    }
  }
}

// Gathers the flat index positions [p0, p1) (row-major over the index's
// shape: `left` x `n` x `right`). Returns the first position whose value
// lies outside the dimension, or p1 when every value is a position.
template <std::size_t W, IndexElement I>
std::size_t gather_range(const std::byte* block, const I* idx, std::byte* out, std::size_t p0, std::size_t p1,
                         std::size_t n, std::size_t right, std::size_t d, std::size_t dim_stride,
                         const std::vector<std::size_t>* left_off, std::size_t left_step,
                         const std::vector<std::size_t>* right_off) {
  // A chunk may begin in the middle of a row, so its coordinates are recovered from p0 = (l * n +
  // i) * right + r. With n = 3, right = 2 and p0 = 9 this gives r = 1, row = 4, i = 1 and l = 1.
  // `right` and `n` must not be zero.
  std::size_t p = p0;
  std::size_t r = p0 % right;
  const std::size_t row = p0 / right;
  std::size_t i = row % n, l = row / n;
  while (p < p1) {
    // The source offset is the sum of a leading part, the index value times the stride of the
    // dimension, and a trailing part. The leading part stays fixed for a whole row.
    const std::size_t lbase = left_off ? (*left_off)[l] : l * left_step;
    for (; r < right && p < p1; ++r, ++p) {
      const I v = idx[p];
      // A sentinel leaves its output element unwritten, so whatever the caller put there remains.
      if (is_index_sentinel(v)) continue;
      const uint64_t pos = index_position(v);
      if (pos >= d) return p;
      const std::size_t roff = right_off ? (*right_off)[r] : r;
      move_elem<W>(out + p * W, block + (lbase + pos * dim_stride + roff) * W);
    }
    // Only the first row can start partway; later ones begin at 0. `i` exists just to tell when
    // `l` moves on.
    r = 0;
    if (++i == n) {
      i = 0;
      ++l;
    }
  }
  return p1;
}

// Every position, in chunks of a fixed grid on the pool (each element is
// moved, never combined, so the thread count cannot change a bit). An index
// outside the dimension fails with the first such value in row-major order.
template <std::size_t W, IndexElement I>
Status gather_loop(const std::byte* block, const I* idx, std::byte* out, std::size_t total,
                   std::size_t n, std::size_t right, std::size_t d, std::size_t dim_stride,
                   const std::vector<std::size_t>* left_off, std::size_t left_step,
                   const std::vector<std::size_t>* right_off) {
  // `total` is no valid position, so it stands for "none found".
  std::atomic<std::size_t> first_bad{total};
  cpu::parallel_chunks(
      total,
      [&](std::size_t b, std::size_t e) {
        const std::size_t bad =
            gather_range<W>(block, idx, out, b, e, n, right, d, dim_stride, left_off, left_step, right_off);
        if (bad == e) return;
        std::size_t seen = first_bad.load(std::memory_order_relaxed);
        // An atomic minimum: a failed exchange reloads `seen`, and the loop ends once this
        // position is stored or an earlier one is already there. As each chunk reports its own
        // earliest failure, the minimum is the first in row-major order however the chunks are
        // scheduled.
        while (bad < seen && !first_bad.compare_exchange_weak(seen, bad, std::memory_order_relaxed)) {
        }
      },
      cpu::kGrainCopy);
  const std::size_t bad = first_bad.load();
  // Other chunks are not stopped by a failure, so `out` may be partly written when the error is
  // returned.
  if (bad != total) return Error::bt(Error::IndexOutOfBounds{"gather", index_position(idx[bad]), d});
  return {};
}

}  // namespace

// The number of elements the index holds, which is also the number of output positions in
// gather_fill. Both layouts must be contiguous, since the loops address them by plain row-major
// arithmetic.
Result<std::size_t> gather_len(const Layout& src_l, const Layout& ids_l) {
  if (!ids_l.is_contiguous()) return Error::bt(Error::NotContiguous{"gather"});
  if (!src_l.is_contiguous()) return Error::bt(Error::NotContiguous{"gather"});
  const auto dims = ids_l.dims();
  return product(dims.data(), dims.data() + dims.size(), "gather");
}

// Broken preconditions on shape or width panic, while an index value outside the dimension is
// returned as an error. `width` is the element size in bytes, and `out` needs room for one element
// per index position.
template <IndexElement I>
Status gather_fill(const std::byte* src, std::size_t src_len, std::size_t width,
                   const Layout& src_l, std::span<const I> ids, const Layout& ids_l,
                   std::size_t dim, std::byte* out) {
  const auto sdims = src_l.dims();
  const auto idims = ids_l.dims();
  const std::size_t rank = idims.size();
  // Rank 0 always panics here, so `rank - 1` below cannot wrap.
  if (dim >= rank || dim >= sdims.size())
    panic("gather: dim " + std::to_string(dim) + " out of range");
  if (sdims.size() != rank) panic("gather: index and source ranks differ");
  // Outside `dim` the index may be smaller than the source, which then is read only in its leading
  // corner. Along `dim` its size is free.
  for (std::size_t k = 0; k < rank; ++k)
    if (k != dim && idims[k] > sdims[k]) panic("gather: index larger than the source outside dim");
  const std::size_t left = product(idims.data(), idims.data() + dim, "gather");
  const std::size_t n = idims[dim];
  const std::size_t right = product(idims.data() + dim + 1, idims.data() + rank, "gather");
  const std::size_t total = product(idims.data(), idims.data() + rank, "gather");
  const std::size_t selems = product(sdims.data(), sdims.data() + rank, "gather");
  check_block(ids_l.start_offset(), total, ids.size(), "gather");
  check_block(src_l.start_offset(), selems, src_len, "gather");
  // Leaving here keeps zero sizes away from the divisions in gather_range.
  if (total == 0) return {};
  const std::size_t d = sdims[dim];
  // Row-major strides of the source shape.
  std::vector<std::size_t> sstride(rank, 1);
  for (std::size_t k = rank - 1; k > 0; --k) sstride[k - 1] = sstride[k] * sdims[k];
  // Where the index matches the source outside `dim`, the leading and
  // trailing coordinates map by plain arithmetic; otherwise through tables.
  bool lead_same = true, trail_same = true;
  for (std::size_t k = 0; k < dim; ++k) lead_same &= idims[k] == sdims[k];
  for (std::size_t k = dim + 1; k < rank; ++k) trail_same &= idims[k] == sdims[k];
  std::vector<std::size_t> left_tab, right_tab;
  // A source of {2, 3, 4, 5} with index {2, 3, 2, 2} and dim 1 has equal leading sizes, so `l *
  // 60` suffices. The trailing sizes differ, so positions 0 to 3 map through the table to 0, 1, 5,
  // 6.
  if (!lead_same) coordinate_offsets(idims.data(), sstride.data(), dim, left, left_tab);
  if (!trail_same)
    coordinate_offsets(idims.data() + dim + 1, sstride.data() + dim + 1, rank - dim - 1, right,
                       right_tab);
  // The distance between neighbouring leading positions in the source. With dim 0 there is only l
  // = 0, so the step is irrelevant.
  const std::size_t left_step = dim == 0 ? 0 : sstride[dim - 1];
  const std::byte* block = src + src_l.start_offset() * width;
  const I* idx = ids.data() + ids_l.start_offset();
  const auto* lt = lead_same ? nullptr : &left_tab;
  const auto* rt = trail_same ? nullptr : &right_tab;
  switch (width) {
    case 1: return gather_loop<1>(block, idx, out, total, n, right, d, sstride[dim], lt, left_step, rt);
    case 2: return gather_loop<2>(block, idx, out, total, n, right, d, sstride[dim], lt, left_step, rt);
    case 4: return gather_loop<4>(block, idx, out, total, n, right, d, sstride[dim], lt, left_step, rt);
    case 8: return gather_loop<8>(block, idx, out, total, n, right, d, sstride[dim], lt, left_step, rt);
    default: panic("gather: unsupported element width " + std::to_string(width));
  }
}

template Status gather_fill<uint8_t>(const std::byte*, std::size_t, std::size_t, const Layout&,
                                     std::span<const uint8_t>, const Layout&, std::size_t,
                                     std::byte*);
template Status gather_fill<uint32_t>(const std::byte*, std::size_t, std::size_t, const Layout&,
                                      std::span<const uint32_t>, const Layout&, std::size_t,
                                      std::byte*);
template Status gather_fill<int64_t>(const std::byte*, std::size_t, std::size_t, const Layout&,
                                     std::span<const int64_t>, const Layout&, std::size_t,
                                     std::byte*);

}  // namespace ondrel::cpu_backend::detail
