// The two element maps of the CPU kernels, both walking a strided view of a
// host buffer by its strided-block plan and returning a new contiguous vector
// with the results in the view's row-major order:
//
//   unary_map(input, layout, f)           one element function per element;
//   unary_map_vec(input, layout, s, v)    the slice function v once per
//                                          contiguous run (the scalar function
//                                          s for runs of one element).
//
// Layouts made by the engine address only elements inside their buffer; the
// one contiguous run of a `Single` plan is checked against the buffer, the
// runs of the other plans are checked by unary_map_vec and trusted by
// unary_map (except that no plan may write past the output).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace map_detail {

// The `Single` run check: panics with the standard slice messages.
void check_run(std::size_t start, std::size_t len, std::size_t buffer_len);
// A run of the other plans: input range and output room.
void check_block(std::size_t src, std::size_t dst, std::size_t block_len, std::size_t in_len,
                 std::size_t out_len);
[[noreturn]] void capacity_overflow();

template <class T>
inline void check_capacity(std::size_t n) {
  if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) capacity_overflow();
}

template <class T>
inline KernelVec<T> alloc(std::size_t n) {
  check_capacity<T>(n);
  return KernelVec<T>(n);
}

inline std::size_t elem_count(const Layout& layout) {
  std::size_t n = 1;
  for (std::size_t d : layout.dims()) n *= d;
  return n;
}

// A view whose elements are not contiguous along any dimension and that has
// exactly two dimensions of size above 1 (a transposed matrix, a column
// slice of one): its rows, columns and strides.
struct Grid {
  std::size_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
};
inline bool as_grid(const Layout& layout, Grid& g) {
  std::size_t found = 0;
  const auto& dims = layout.dims();
  const auto& stride = layout.stride();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] == 1) continue;
    if (found == 2) return false;
    if (found == 0) {
      g.rows = dims[i];
      g.row_stride = stride[i];
    } else {
      g.cols = dims[i];
      g.col_stride = stride[i];
    }
    ++found;
  }
  return found == 2;
}

// Walks a grid in square tiles: within a tile, each column's elements are
// read together (usually from one or a few cache lines) and written to the
// tile's output rows. Every output element is stored at its row-major position, so
// the result equals the plain element-by-element walk for pure functions.
template <class O, class I, class F>
inline void map_grid(const I* x, std::size_t start, const Grid& g, O* y, F f) {
  constexpr std::size_t kTile = 64;
  for (std::size_t r0 = 0; r0 < g.rows; r0 += kTile) {
    const std::size_t r1 = r0 + kTile < g.rows ? r0 + kTile : g.rows;
    for (std::size_t c0 = 0; c0 < g.cols; c0 += kTile) {
      const std::size_t c1 = c0 + kTile < g.cols ? c0 + kTile : g.cols;
      for (std::size_t c = c0; c < c1; ++c) {
        const I* src = x + start + c * g.col_stride;
        for (std::size_t r = r0; r < r1; ++r) y[r * g.cols + c] = static_cast<O>(f(src[r * g.row_stride]));
      }
    }
  }
}

// The last offset of a grid must lie inside the buffer.
inline void check_grid(std::size_t start, const Grid& g, std::size_t in_len) {
  check_run(start + (g.rows - 1) * g.row_stride + (g.cols - 1) * g.col_stride, 1, in_len);
}

// Walks the plan of a layout: single(start, len), rows(start, block_len,
// count, block_stride) or indexed(next_offset, block_len), where next_offset()
// yields the next run start or nothing.
template <class OnSingle, class OnRows, class OnIndexed>
inline void visit_plan(const Layout& layout, OnSingle&& single, OnRows&& rows, OnIndexed&& indexed) {
  auto plan = layout.strided_blocks();
  if (auto* s = std::get_if<StridedBlockPlan::Single>(&plan.plan)) {
    single(s->start, s->len);
  } else if (auto* r = std::get_if<StridedBlockPlan::Rows>(&plan.plan)) {
    rows(r->start, r->block_len, r->count, r->block_stride);
  } else {
    auto& ix = std::get<StridedBlockPlan::Indexed>(plan.plan);
    indexed([&ix]() { return ix.index.next(); }, ix.block_len);
  }
}

}  // namespace map_detail

// Element functions that unary_map recognises: the identity copies a
// contiguous run with one block copy; the zero function allocates zeros and
// never reads the input.
struct IdentityElem {
  template <class T>
  T operator()(T x) const { return x; }
};
template <class O>
struct ZeroElem {
  template <class T>
  O operator()(T) const { return O{}; }
};

template <class O, class I, class F>
KernelVec<O> unary_map(std::span<const I> in, const Layout& layout, F f) {
  KernelVec<O> out;
  map_detail::visit_plan(
      layout,
      [&](std::size_t start, std::size_t len) {
        map_detail::check_run(start, len, in.size());
        if (len == 0) return;
        if constexpr (std::is_same_v<F, ZeroElem<O>>) {
          out = map_detail::alloc<O>(len);  // the result vector need not start zeroed
          std::fill(out.begin(), out.end(), O{});
        } else if constexpr (std::is_same_v<F, IdentityElem> && sizeof(I) == sizeof(O)) {
          out = map_detail::alloc<O>(len);
          const I* x = in.data() + start;
          O* y = out.data();
          cpu::parallel_chunks(
              len, [&](std::size_t b, std::size_t e) { std::memcpy(y + b, x + b, (e - b) * sizeof(O)); },
              cpu::kGrainCopy);
        } else {
          out = map_detail::alloc<O>(len);
          const I* x = in.data() + start;
          O* y = out.data();
          cpu::parallel_chunks(len, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) y[i] = static_cast<O>(f(x[i]));
          });
        }
      },
      [&](std::size_t start, std::size_t block_len, std::size_t count, std::size_t block_stride) {
        std::size_t n = block_len * count;
        if (block_len != 0 && n / block_len != count) map_detail::capacity_overflow();
        out = map_detail::alloc<O>(n);
        if (n == 0) return;
        O* y = out.data();
        const I* x = in.data();
        if (block_len == 1) {
          for (std::size_t i = 0; i < count; ++i) y[i] = static_cast<O>(f(x[start + i * block_stride]));
          return;
        }
        for (std::size_t i = 0; i < count; ++i) {
          const I* src = x + start + i * block_stride;
          for (std::size_t j = 0; j < block_len; ++j) y[j] = static_cast<O>(f(src[j]));
          y += block_len;
        }
      },
      [&](auto next_offset, std::size_t block_len) {
        const std::size_t n = map_detail::elem_count(layout);
        out = map_detail::alloc<O>(n);
        const I* x = in.data();
        std::size_t d = 0;
        map_detail::Grid g;
        if (block_len == 1 && n > 0 && map_detail::as_grid(layout, g)) {
          map_detail::check_grid(layout.start_offset(), g, in.size());
          map_detail::map_grid<O>(x, layout.start_offset(), g, out.data(), f);
          d = n;
        } else if (block_len == 1) {
          while (auto o = next_offset()) {
            if (d >= n) map_detail::check_block(*o, d, 1, in.size(), n);
            out[d++] = static_cast<O>(f(x[*o]));
          }
        } else {
          while (auto o = next_offset()) {
            if (block_len == 0) continue;
            if (d + block_len > n) map_detail::check_block(*o, d, block_len, in.size(), n);
            const I* src = x + *o;
            O* y = out.data() + d;
            for (std::size_t j = 0; j < block_len; ++j) y[j] = static_cast<O>(f(src[j]));
            d += block_len;
          }
        }
        out.resize(d);
      });
  return out;
}

// The vector map of the floating types. `scalar` maps one element; `slice`
// maps an input slice onto an output slice of the same length. `grain` is the
// slice function's grain on the parallel chunk grid (parallel_chunks.hpp).
template <class T, class S, class V>
KernelVec<T> unary_map_vec(std::span<const T> in, const Layout& layout, S scalar, V slice,
                           std::size_t grain = cpu::kGrainPlain) {
  KernelVec<T> out;
  map_detail::visit_plan(
      layout,
      [&](std::size_t start, std::size_t len) {
        map_detail::check_run(start, len, in.size());
        out = map_detail::alloc<T>(len);
        const std::span<const T> src = in.subspan(start, len);
        const std::span<T> dst(out);
        cpu::parallel_chunks(
            len, [&](std::size_t b, std::size_t e) { slice(src.subspan(b, e - b), dst.subspan(b, e - b)); },
            grain);
      },
      [&](std::size_t start, std::size_t block_len, std::size_t count, std::size_t block_stride) {
        std::size_t n = block_len * count;
        if (block_len != 0 && n / block_len != count) map_detail::capacity_overflow();
        out = map_detail::alloc<T>(n);
        if (n == 0) return;
        const T* x = in.data();
        if (block_len == 1) {
          T* y = out.data();
          for (std::size_t i = 0; i < count; ++i) y[i] = scalar(x[start + i * block_stride]);
          return;
        }
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t s = start + i * block_stride;
          const std::size_t d = i * block_len;
          map_detail::check_block(s, d, block_len, in.size(), n);
          slice(in.subspan(s, block_len), std::span<T>(out).subspan(d, block_len));
        }
      },
      [&](auto next_offset, std::size_t block_len) {
        const std::size_t n = map_detail::elem_count(layout);
        out = map_detail::alloc<T>(n);
        const T* x = in.data();
        std::size_t d = 0;
        map_detail::Grid g;
        if (block_len == 1 && n > 0 && map_detail::as_grid(layout, g)) {
          map_detail::check_grid(layout.start_offset(), g, in.size());
          map_detail::map_grid<T>(x, layout.start_offset(), g, out.data(), scalar);
          d = n;
        } else if (block_len == 1) {
          while (auto o = next_offset()) {
            if (d >= n || *o >= in.size()) map_detail::check_block(*o, d, 1, in.size(), n);
            out[d++] = scalar(x[*o]);
          }
        } else {
          while (auto o = next_offset()) {
            if (block_len == 0) continue;
            map_detail::check_block(*o, d, block_len, in.size(), n);
            slice(in.subspan(*o, block_len), std::span<T>(out).subspan(d, block_len));
            d += block_len;
          }
        }
        out.resize(d);
      });
  return out;
}

}  // namespace ondrel
