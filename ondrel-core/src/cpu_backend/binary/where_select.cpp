/*
 * Picks each output element from one of two sources according to a condition, with the three
 * inputs described by their own layouts. The typed entry point reinterprets the spans as unsigned
 * integers of equal width and passes them to one kernel, together with a callback that creates the
 * output. The kernel tries the cheapest walk first: dense ranges, then rows of equally shaped
 * views, then one element at a time. The first two walks prove their bounds before allocating and
 * may run in parallel, while the last checks each position as it reads. The output is dense in all
 * three cases.
 */
#include "cpu_backend/vectorize.hpp"
#include "cpu_backend/kernel_support.hpp"
#include "ondrel/cpu_backend/binary/where_select.hpp"

#include <algorithm>
#include <type_traits>

#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/strided_index.hpp"

namespace ondrel::cpu_backend {

namespace {

// The __restrict qualifiers promise that out overlaps none of the inputs, which holds because the
// output is newly allocated by the caller.
template <class I, class T>
void select_contiguous(const I* __restrict p, const T* __restrict t, const T* __restrict f,
                       T* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Both candidates are read, so that the choice is a blend and the loop
    // vectorises.
    const T tv = t[i];
    const T fv = f[i];
    out[i] = p[i] != 0 ? tv : fv;
  }
}

// One side a broadcast single value (stride 0 along the row): the other side
// and the predicate walked as ranges, so the blend vectorises as well.
template <class I, class T>
void select_one_fixed(const I* __restrict p, const T* __restrict row, T fixed, bool row_is_true,
                      T* __restrict out, std::size_t n) {
  // The side is decided once, outside the loops, so that each loop body holds a single blend and
  // no second test per element.
  if (row_is_true) {
    for (std::size_t i = 0; i < n; ++i) {
      const T tv = row[i];
      out[i] = p[i] != 0 ? tv : fixed;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const T fv = row[i];
      out[i] = p[i] != 0 ? fixed : fv;
    }
  }
}

// True when every element of the non-empty view lies below size.
bool view_inside(const Layout& l, std::size_t size) {
  // Strides are unsigned, so the last element of the view has the highest position. With
  // dimensions {2, 3}, strides {4, 1} and offset 5 it is 5 + 4 + 2 = 11, and size must be at least
  // 12. The view must not be empty, since d[i] - 1 would wrap for a dimension of zero. A sum that
  // overflows counts as outside.
  const auto& d = l.dims();
  const auto& st = l.stride();
  if (st.size() != d.size()) return false;
  std::size_t reach = l.start_offset();
  for (std::size_t i = 0; i < d.size(); ++i) {
    std::size_t step = 0;
    if (__builtin_mul_overflow(st[i], d[i] - 1, &step) || __builtin_add_overflow(reach, step, &reach))
      return false;
  }
  return reach < size;
}

// The values are only moved, never computed, and a condition element is true
// when its bits are not all zero: one kernel instance per pair of element
// widths serves every pair of types of those widths, reading and writing the
// elements as unsigned integers of their width. The output vector is made by
// the typed caller (alloc) once its length is known.
template <class I, class T>
void where_bits(std::span<const I> pred, const Layout& pl, std::span<const T> on_true, const Layout& tl,
                std::span<const T> on_false, const Layout& fl, T* (*alloc)(void*, std::uint64_t),
                void* sink) {
  // Each result is a start and an exclusive end, present only when the layout is one dense range
  // of its buffer.
  const auto pr = pl.contiguous_offsets();
  const auto tr = tl.contiguous_offsets();
  const auto fr = fl.contiguous_offsets();
  if (pr && tr && fr) {
    // All three ranges are checked before the output is allocated, because select_contiguous reads
    // both candidates without any bounds test of its own.
    detail::check_run(pr->first, pr->second - pr->first, pred.size());
    detail::check_run(tr->first, tr->second - tr->first, on_true.size());
    detail::check_run(fr->first, fr->second - fr->first, on_false.size());
    // The shortest range sets the length, so no input is read past its end if the three differ.
    const std::uint64_t n = std::min({pr->second - pr->first, tr->second - tr->first,
                                      fr->second - fr->first});
    T* o = alloc(sink, n);
    const I* p = pred.data() + pr->first;
    const T* t = on_true.data() + tr->first;
    const T* f = on_false.data() + fr->first;
    // Each chunk writes only its own part of the output, so chunks need no coordination. The same
    // offset b applies to all four pointers.
    cpu::parallel_chunks(static_cast<std::size_t>(n), [&](std::size_t b, std::size_t e) {
      select_contiguous(p + b, t + b, f + b, o + b, e - b);
    });
    return;
  }
  // The count is tested first because view_inside may only be called on a view with elements. An
  // empty view, differing dimensions or a failed bounds check falls through to the stepwise walk
  // below.
  const std::size_t count = pl.shape().elem_count();
  if (count != 0 && pl.dims() == tl.dims() && pl.dims() == fl.dims() && view_inside(pl, pred.size()) &&
      view_inside(tl, on_true.size()) && view_inside(fl, on_false.size())) {
    // Views of one shape, each inside its buffer: walked row by row.
    T* o = alloc(sink, count);
    const std::size_t rank = pl.dims().size();
    // A view of rank 0 is treated as one row of one element. Its strides are set to 0, as there is
    // no last dimension to take them from.
    const std::size_t len = rank == 0 ? 1 : pl.dims()[rank - 1];
    const std::size_t ps = rank == 0 ? 0 : pl.stride()[rank - 1];
    const std::size_t ts = rank == 0 ? 0 : tl.stride()[rank - 1];
    const std::size_t fs = rank == 0 ? 0 : fl.stride()[rank - 1];
    cpu::parallel_strided_rows<3>(
        pl.dims(), {pl.stride().data(), tl.stride().data(), fl.stride().data()},
        {pl.start_offset(), tl.start_offset(), fl.start_offset()},
        [&](std::size_t row, const std::array<std::size_t, 3>& off) {
          const I* p = pred.data() + off[0];
          const T* t = on_true.data() + off[1];
          const T* f = on_false.data() + off[2];
          // Rows are packed one after another in the output whatever the input strides are: with
          // dimensions {4, 5}, row 2 starts at element 10. A row's place depends only on its
          // number, so rows may finish in any order.
          T* dst = o + row * len;
          if (ps == 1 && ts == 1 && fs == 1) {
            // A stride of 1 on all three sides makes the row dense even though the whole view is
            // not, as in a slice of some columns of a matrix.
            select_contiguous(p, t, f, dst, len);
          } else if (ps == 1 && ts == 1 && fs == 0) {
            // A stride of 0 repeats the first element along the row, so f[0] is read once and
            // passed as the fixed value.
            select_one_fixed(p, t, f[0], true, dst, len);
          } else if (ps == 1 && ts == 0 && fs == 1) {
            // Here the true side is the fixed one, so the row pointer is f and the flag is false.
            // Passing true would invert the choice.
            select_one_fixed(p, f, t[0], false, dst, len);
          } else {
            // Takes the remaining stride patterns, such as a transposed input or a condition
            // broadcast along the row.
            for (std::size_t i = 0; i < len; ++i) {
              const T tv = t[i * ts];
              const T fv = f[i * fs];
              dst[i] = p[i * ps] != 0 ? tv : fv;
            }
          }
        });
    return;
  }
  StridedIndex pi = pl.strided_index();
  StridedIndex ti = tl.strided_index();
  StridedIndex fi = fl.strided_index();
  // The three indexes advance together, so the shortest one decides how many elements are
  // produced.
  const std::uint64_t n = std::min({pi.remaining(), ti.remaining(), fi.remaining()});
  T* out = alloc(sink, n);
  std::uint64_t k = 0;
  while (k < n) {
    const auto step = next_lock_step(pi, ti, fi);
    if (!step) break;
    const auto [pp, tp, fp] = *step;
    detail::check_index(pp, pred.size());
    // Only the position of the chosen side is checked and read, unlike in the two walks above,
    // which need both sides to lie inside their buffers.
    if (pred[pp] != 0) {
      detail::check_index(tp, on_true.size());
      out[k] = on_true[tp];
    } else {
      detail::check_index(fp, on_false.size());
      out[k] = on_false[fp];
    }
    ++k;
  }
}

// The unsigned integer of an element's width.
template <std::size_t N>
using BitsOf = std::conditional_t<
    N == 1, std::uint8_t,
    std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

}  // namespace

template <class I, class T>
HostVec<T> where_select(std::span<const I> pred, const Layout& pl, std::span<const T> on_true,
                            const Layout& tl, std::span<const T> on_false, const Layout& fl) {
  using IB = BitsOf<sizeof(I)>;
  using TB = BitsOf<sizeof(T)>;
  HostVec<T> out;
  // The lambda captures nothing, so that it converts to the plain function pointer where_bits
  // takes; the output vector travels through sink instead. The kernel thus needs only the width of
  // T and never its type.
  auto alloc = [](void* sink, std::uint64_t n) -> TB* {
    HostVec<T>& v = *static_cast<HostVec<T>*>(sink);
    v = detail::output_of<T>(n);
    return reinterpret_cast<TB*>(v.data());
  };
  // Testing bits equals testing the value for the integer conditions instantiated below. A
  // floating condition would differ at -0.0, whose sign bit would make it true.
  where_bits<IB, TB>(detail::same_bits<IB>(pred), pl, detail::same_bits<TB>(on_true), tl,
                     detail::same_bits<TB>(on_false), fl, alloc, &out);
  return out;
}

// The template body is visible only in this source file, so each usable pair of types must be
// instantiated here. Eleven value types times six condition types give 66 entry points, but these
// share at most 16 instances of where_bits, one per pair of widths.
#define ONDREL_WHERE_VALUES(I)                                                               \
  template HostVec<std::uint8_t> where_select<I, std::uint8_t>(                         \
      std::span<const I>, const Layout&, std::span<const std::uint8_t>, const Layout&,        \
      std::span<const std::uint8_t>, const Layout&);                                          \
  template HostVec<std::uint32_t> where_select<I, std::uint32_t>(                       \
      std::span<const I>, const Layout&, std::span<const std::uint32_t>, const Layout&,       \
      std::span<const std::uint32_t>, const Layout&);                                         \
  template HostVec<std::int16_t> where_select<I, std::int16_t>(                         \
      std::span<const I>, const Layout&, std::span<const std::int16_t>, const Layout&,        \
      std::span<const std::int16_t>, const Layout&);                                          \
  template HostVec<std::int8_t> where_select<I, std::int8_t>(                           \
      std::span<const I>, const Layout&, std::span<const std::int8_t>, const Layout&,         \
      std::span<const std::int8_t>, const Layout&);                                           \
  template HostVec<std::int32_t> where_select<I, std::int32_t>(                         \
      std::span<const I>, const Layout&, std::span<const std::int32_t>, const Layout&,        \
      std::span<const std::int32_t>, const Layout&);                                          \
  template HostVec<std::int64_t> where_select<I, std::int64_t>(                         \
      std::span<const I>, const Layout&, std::span<const std::int64_t>, const Layout&,        \
      std::span<const std::int64_t>, const Layout&);                                          \
  template HostVec<bf16> where_select<I, bf16>(std::span<const I>, const Layout&,       \
                                                   std::span<const bf16>, const Layout&,      \
                                                   std::span<const bf16>, const Layout&);     \
  template HostVec<f16> where_select<I, f16>(std::span<const I>, const Layout&,         \
                                                 std::span<const f16>, const Layout&,         \
                                                 std::span<const f16>, const Layout&);        \
  template HostVec<float> where_select<I, float>(std::span<const I>, const Layout&,     \
                                                     std::span<const float>, const Layout&,   \
                                                     std::span<const float>, const Layout&);  \
  template HostVec<double> where_select<I, double>(std::span<const I>, const Layout&,   \
                                                       std::span<const double>, const Layout&, \
                                                       std::span<const double>, const Layout&); \
  template HostVec<f8e4m3> where_select<I, f8e4m3>(std::span<const I>, const Layout&,   \
                                                       std::span<const f8e4m3>, const Layout&, \
                                                       std::span<const f8e4m3>, const Layout&);

ONDREL_WHERE_VALUES(std::uint8_t)
ONDREL_WHERE_VALUES(std::uint32_t)
ONDREL_WHERE_VALUES(std::int16_t)
ONDREL_WHERE_VALUES(std::int8_t)
ONDREL_WHERE_VALUES(std::int32_t)
ONDREL_WHERE_VALUES(std::int64_t)

}  // namespace ondrel::cpu_backend
