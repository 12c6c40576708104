// The two drivers of the CPU two-operand kernels.
//
// Both walk the left and the right view jointly (NdIter, merged runs) and
// return a new vector holding one result per element of the left shape, in
// row-major order. The callers have broadcast both layouts to one shape.
//
// - binary_map_vec: the result has the operands' element type. Each run goes
//   to one of four forms chosen by the two inner strides: (1, 1) the run
//   function, (1, 0) the right-scalar function, (0, 1) a loop of the scalar
//   function against the broadcast left value, anything else a strided loop
//   of the scalar function.
// - binary_map: one element function from two T to one U, element by element.
//
// The walk itself (runs, tiles, bounds tests, the chunk grid) is compiled once
// per element type: it reaches the element function only through a tile
// function (tile_of), which holds the element loops of that function. The
// walks of the element types the kernels use are compiled in binary_map.cpp.
//
// Views whose joint walk needs more merged dimensions than NdIter holds are
// walked one index of their first dimension at a time, each such slice with
// the same element functions, so the results are those of one walk.
//
// Neither returns an engine Error: a layout that reaches outside its buffer
// or a result too large to reserve ends in a panic, and the output is
// released.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/nditer.hpp"

namespace ondrel::cpu_backend {

namespace detail {

[[noreturn]] void index_out_of_bounds(std::uint64_t len, std::uint64_t index);
[[noreturn]] void run_out_of_range(std::uint64_t start, std::uint64_t len, std::uint64_t n);

// Panics with "Storage size calculation overflowed ..." when count elements
// of elem_size bytes do not fit below 2^63 bytes.
void check_capacity(std::uint64_t count, std::size_t elem_size);

// The run [start, start + len) must lie inside a buffer of n elements. An
// empty run reads nothing: any start passes (an empty view keeps its offset).
inline void check_run(std::uint64_t start, std::uint64_t len, std::uint64_t n) {
  const std::uint64_t end = start + len;
  if (len != 0 && (start > n || end < start || end > n)) run_out_of_range(start, len, n);
}

inline void check_index(std::uint64_t index, std::uint64_t len) {
  if (index >= len) index_out_of_bounds(len, index);
}

// A vector of n elements whose contents are left for the caller to write
// (the memory is not cleared first).
template <class T>
HostVec<T> output_of(std::uint64_t n) {
  check_capacity(n, sizeof(T));
  return host_vec_uninit<T>(static_cast<std::size_t>(n));
}

// Every access of a run [start, start + (len - 1) * stride] lies below n.
inline bool run_inside(std::uint64_t start, std::uint64_t len, std::uint64_t stride,
                       std::uint64_t n) {
  if (start >= n) return false;
  if (len <= 1 || stride == 0) return true;
  const std::uint64_t steps = len - 1;
  if (steps > (n - 1 - start) / stride) return false;
  return true;
}

// The result of `part` over each index of the first dimension of two views
// of one shape (rank one or more), laid end to end in row-major order.
template <class U, class Part>
HostVec<U> by_leading_index(const Layout& lhs_l, const Layout& rhs_l, std::uint64_t n, Part part) {
  HostVec<U> out = output_of<U>(n);
  const auto& dims = lhs_l.dims();
  const Shape rest(std::vector<std::size_t>(dims.begin() + 1, dims.end()));
  const std::vector<std::size_t> ls(lhs_l.stride().begin() + 1, lhs_l.stride().end());
  const std::vector<std::size_t> rs(rhs_l.stride().begin() + 1, rhs_l.stride().end());
  const std::uint64_t row = dims[0] == 0 ? 0 : n / dims[0];
  for (std::size_t i = 0; i < dims[0]; ++i) {
    const HostVec<U> slice = part(Layout(rest, ls, lhs_l.start_offset() + i * lhs_l.stride()[0]),
                                  Layout(rest, rs, rhs_l.start_offset() + i * rhs_l.stride()[0]));
    std::copy(slice.data(), slice.data() + row, out.data() + i * row);
  }
  return out;
}

// The element loops of one element function f (type F), reached through a
// plain function pointer so that the walk below is compiled once per element
// type, not once per function: `count` runs of `len` elements, run r starting
// at lp[los[r]] and rp[ros[r]] with the strides a and b, written one after
// another from o. A lone run with unit or zero strides takes the contiguous
// loops (unless kUnitForms is false: binary_map_vec has its own); several
// runs go in chunks of kTileChunk elements across the runs, so
// that neighbouring runs share the cache lines of an operand read with a
// large stride (a transposed view). Every element is f of the same two
// elements whatever the loop, so the grouping never changes a result.
template <class U, class T>
using TileFn = void (*)(const void* f, const T* lp, const std::uint64_t* los, std::uint64_t a, const T* rp,
                        const std::uint64_t* ros, std::uint64_t b, U* o, std::size_t count, std::uint64_t len);

inline constexpr std::size_t kTileRuns = 32;
inline constexpr std::uint64_t kTileChunk = 256;

template <class U, class T, class F, bool kUnitForms = true>
void tile_of(const void* fp, const T* lp, const std::uint64_t* los, std::uint64_t a, const T* rp,
             const std::uint64_t* ros, std::uint64_t b, U* o, std::size_t count, std::uint64_t len) {
  const F& f = *static_cast<const F*>(fp);
  if (kUnitForms && count == 1 && a <= 1 && b <= 1 && (a | b) != 0) {
    const T* l = lp + los[0];
    const T* r = rp + ros[0];
    if (a == 1 && b == 1) {
      for (std::uint64_t i = 0; i < len; ++i) o[i] = f(l[i], r[i]);
    } else if (a == 1) {
      const T rv = r[0];
      for (std::uint64_t i = 0; i < len; ++i) o[i] = f(l[i], rv);
    } else {
      const T lv = l[0];
      for (std::uint64_t i = 0; i < len; ++i) o[i] = f(lv, r[i]);
    }
    return;
  }
  for (std::uint64_t i0 = 0; i0 < len; i0 += kTileChunk) {
    const std::uint64_t i1 = len - i0 < kTileChunk ? len : i0 + kTileChunk;
    for (std::size_t r = 0; r < count; ++r) {
      const T* l = lp + los[r];
      const T* rr = rp + ros[r];
      U* out = o + r * len;
      for (std::uint64_t i = i0; i < i1; ++i) out[i] = f(l[i * a], rr[i * b]);
    }
  }
}

// The runs left in `it` (each of len elements, strides a and b), written
// from op[p] on: in tiles of up to kTileRuns runs (one run when the function
// may panic, so that elements are computed in row-major order). A tile whose
// accesses all lie inside the buffers is computed without tests; one that
// reaches outside a buffer runs element by element in row-major order with
// every index tested, left then right then output, so the first failing test
// decides the panic.
template <class U, class T, bool kMayPanic>
void walk_tiles(NdIter& it, std::uint64_t len, std::uint64_t a, std::uint64_t b, const T* lp, std::uint64_t ln,
                const T* rp, std::uint64_t rn, U* op, std::uint64_t n, std::uint64_t p, const void* f,
                TileFn<U, T> tile) {
  std::uint64_t los[kTileRuns], ros[kTileRuns];
  for (;;) {
    std::size_t count = 0;
    while (count < (kMayPanic ? 1 : kTileRuns)) {
      const auto run = it.next();
      if (!run) break;
      los[count] = (*run)[0];
      ros[count] = (*run)[1];
      ++count;
    }
    if (count == 0) return;
    bool inside = len != 0 && p <= n && count * len <= n - p;
    for (std::size_t r = 0; inside && r < count; ++r)
      inside = run_inside(los[r], len, a, ln) && run_inside(ros[r], len, b, rn);
    if (inside) {
      tile(f, lp, los, a, rp, ros, b, op + p, count, len);
      p += count * len;
      continue;
    }
    for (std::size_t r = 0; r < count; ++r) {
      for (std::uint64_t i = 0; i < len; ++i) {
        const std::uint64_t li = los[r] + i * a, ri = ros[r] + i * b;
        check_index(li, ln);
        check_index(ri, rn);
        check_index(p + i, n);
        tile(f, lp, &li, 0, rp, &ri, 0, op + p + i, 1, 1);
      }
      p += len;
    }
  }
}

// The walk of binary_map for one element function given as a tile function.
// The runs go in tiles of up to kTileRuns (one run when the function may
// panic, so that elements are computed in row-major order); a tile whose
// accesses all lie inside the buffers is computed without tests, and one that
// reaches outside a buffer runs element by element in row-major order with
// every index tested, left then right then output, so the first failing test
// decides the panic. A result made of one run, when the function cannot
// panic, is computed over the fixed chunk grid.
template <class U, class T, bool kMayPanic>
HostVec<U> binary_walk(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs, std::span<const T> rhs,
                       const void* f, TileFn<U, T> tile) {
  const std::uint64_t n = lhs_l.shape().elem_count();
  std::optional<NdIter> walk = NdIter::make(lhs_l, rhs_l);
  if (!walk) {
    return by_leading_index<U>(lhs_l, rhs_l, n, [&](const Layout& l, const Layout& r) {
      return binary_walk<U, T, kMayPanic>(l, r, lhs, rhs, f, tile);
    });
  }
  HostVec<U> out = output_of<U>(n);
  NdIter& it = *walk;
  const std::uint64_t len = it.inner_len();
  const std::uint64_t a = it.inner_strides()[0], b = it.inner_strides()[1];
  const T* lp = lhs.data();
  const T* rp = rhs.data();
  U* op = out.data();
  const std::uint64_t ln = lhs.size(), rn = rhs.size();
  if (!kMayPanic && len == n && n >= cpu::split_min(cpu::kGrainPlain) && a <= 1 && b <= 1 && (a | b) != 0) {
    const auto run = it.next();
    if (!run) panic("binary map: missing run");
    const std::uint64_t lo = (*run)[0], ro = (*run)[1];
    if (a == 1) check_run(lo, n, ln);
    else check_index(lo, ln);
    if (b == 1) check_run(ro, n, rn);
    else check_index(ro, rn);
    cpu::parallel_chunks(static_cast<std::size_t>(n), [&](std::size_t s, std::size_t e) {
      const std::uint64_t ls = lo + s * a, rs = ro + s * b;
      tile(f, lp, &ls, a, rp, &rs, b, op + s, 1, e - s);
    });
    return out;
  }
  walk_tiles<U, T, kMayPanic>(it, len, a, b, lp, ln, rp, rn, op, n, 0, f, tile);
  return out;
}

#define ONDREL_BINARY_WALK(EXTERN, U, T, MAY_PANIC)                                                   \
  EXTERN template HostVec<U> binary_walk<U, T, MAY_PANIC>(const Layout&, const Layout&, std::span<const T>, \
                                                          std::span<const T>, const void*, TileFn<U, T>);
#define ONDREL_BINARY_WALKS(EXTERN)                       \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::uint8_t, false)  \
  ONDREL_BINARY_WALK(EXTERN, std::uint32_t, std::uint32_t, false) \
  ONDREL_BINARY_WALK(EXTERN, std::int16_t, std::int16_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, std::int8_t, std::int8_t, false)     \
  ONDREL_BINARY_WALK(EXTERN, std::int32_t, std::int32_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, std::int64_t, std::int64_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, bf16, bf16, false)                   \
  ONDREL_BINARY_WALK(EXTERN, f16, f16, false)                     \
  ONDREL_BINARY_WALK(EXTERN, float, float, false)                 \
  ONDREL_BINARY_WALK(EXTERN, double, double, false)               \
  ONDREL_BINARY_WALK(EXTERN, f8e4m3, f8e4m3, false)               \
  ONDREL_BINARY_WALK(EXTERN, f8e4m3, f8e4m3, true)                \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::uint32_t, false)  \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::int16_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::int8_t, false)    \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::int32_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, std::int64_t, false)   \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, bf16, false)           \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, f16, false)            \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, float, false)          \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, double, false)         \
  ONDREL_BINARY_WALK(EXTERN, std::uint8_t, f8e4m3, false)
ONDREL_BINARY_WALKS(extern)

}  // namespace detail

// kMayPanic: the scalar function can panic (integer division), so elements
// must be computed in row-major order.
template <class T, bool kMayPanic = false, class Scalar, class Run, class RightScalar>
HostVec<T> binary_map_vec(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                          std::span<const T> rhs, Scalar f, Run f_vec, RightScalar f_scalar_vec) {
  const std::uint64_t n = lhs_l.shape().elem_count();
  if (n != 0 && n < cpu::split_min(cpu::kGrainPlain) && lhs_l.shape() == rhs_l.shape() && lhs_l.is_contiguous() &&
      rhs_l.is_contiguous()) {
    // Both row-major over one shape, too short to split: one run, as the
    // walk below would find it.
    const std::uint64_t lo = lhs_l.start_offset(), ro = rhs_l.start_offset();
    detail::check_run(lo, n, lhs.size());
    detail::check_run(ro, n, rhs.size());
    HostVec<T> out = detail::output_of<T>(n);
    f_vec(lhs.data() + lo, rhs.data() + ro, out.data(), static_cast<std::size_t>(n));
    return out;
  }
  std::optional<NdIter> walk = NdIter::make(lhs_l, rhs_l);
  if (!walk) {
    return detail::by_leading_index<T>(lhs_l, rhs_l, n, [&](const Layout& l, const Layout& r) {
      return binary_map_vec<T, kMayPanic>(l, r, lhs, rhs, f, f_vec, f_scalar_vec);
    });
  }
  HostVec<T> out = detail::output_of<T>(n);
  NdIter& it = *walk;
  const std::uint64_t len = it.inner_len();
  const std::uint64_t a = it.inner_strides()[0], b = it.inner_strides()[1];
  const T* lp = lhs.data();
  const T* rp = rhs.data();
  T* op = out.data();
  const std::uint64_t ln = lhs.size(), rn = rhs.size();
  std::uint64_t p = 0;
  if (!kMayPanic && len == n && n >= cpu::split_min(cpu::kGrainPlain) && ((a == 1 && b == 1) || (a == 1 && b == 0))) {
    // One run covering the whole result: computed over the fixed chunk grid.
    const auto run = it.next();
    if (!run) panic("binary map: missing run");
    const std::uint64_t lo = (*run)[0], ro = (*run)[1];
    detail::check_run(lo, len, ln);
    if (b == 1) detail::check_run(ro, len, rn);
    else detail::check_index(ro, rn);
    cpu::parallel_chunks(static_cast<std::size_t>(n), [&](std::size_t s, std::size_t e) {
      if (b == 1) f_vec(lp + lo + s, rp + ro + s, op + s, e - s);
      else f_scalar_vec(lp + lo + s, rp[ro], op + s, e - s);
    });
  } else if (a == 1 && b == 1) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_run(lo, len, ln);
      detail::check_run(ro, len, rn);
      detail::check_run(p, len, n);
      f_vec(lp + lo, rp + ro, op + p, static_cast<std::size_t>(len));
      p += len;
    }
  } else if (a == 1 && b == 0) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_index(ro, rn);
      detail::check_run(lo, len, ln);
      detail::check_run(p, len, n);
      f_scalar_vec(lp + lo, rp[ro], op + p, static_cast<std::size_t>(len));
      p += len;
    }
  } else if (a == 0 && b == 1) {
    while (const auto run = it.next()) {
      const std::uint64_t lo = (*run)[0], ro = (*run)[1];
      detail::check_index(lo, ln);
      const T s = lp[lo];
      // The part of the run that lies inside both buffers runs without tests.
      std::uint64_t safe = 0;
      if (ro <= rn && p <= n) {
        safe = len;
        if (rn - ro < safe) safe = rn - ro;
        if (n - p < safe) safe = n - p;
      }
      const T* r = rp + ro;
      T* o = op + p;
      for (std::uint64_t i = 0; i < safe; ++i) o[i] = f(s, r[i]);
      for (std::uint64_t i = safe; i < len; ++i) {
        detail::check_index(ro + i, rn);
        detail::check_index(p + i, n);
        op[p + i] = f(s, rp[ro + i]);
      }
      p += len;
    }
  } else {
    detail::walk_tiles<T, T, kMayPanic>(it, len, a, b, lp, ln, rp, rn, op, n, p, &f,
                                        &detail::tile_of<T, T, Scalar, false>);
  }
  return out;
}

// kMayPanic as for binary_map_vec: a function that cannot panic lets a
// result made of one run be computed over the fixed chunk grid, and runs be
// taken in tiles.
template <class U, class T, class F, bool kMayPanic = true>
HostVec<U> binary_map(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                      std::span<const T> rhs, F f) {
  return detail::binary_walk<U, T, kMayPanic>(lhs_l, rhs_l, lhs, rhs, &f, &detail::tile_of<U, T, F>);
}

}  // namespace ondrel::cpu_backend
