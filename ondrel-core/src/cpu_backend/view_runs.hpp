// A strided view split into runs of consecutive storage elements (the
// layout's block plan: one run, equally spaced rows, or blocks at the offsets
// of a walk over the outer dimensions), as the CPU kernels consume it.
#pragma once
#include <cstddef>
#include <vector>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "ondrel/layout.hpp"

namespace ondrel::cpu {

// Walks the dimensions from the innermost outwards: size-1 dimensions join
// the block, a dimension whose stride equals the block length joins and
// multiplies it, the first other dimension stops the walk. The dimensions
// left over are the outer ones.
inline cast::CastView runs_of(const Layout& layout) {
  const auto& dims = layout.dims();
  const auto& stride = layout.stride();
  cast::CastView v;
  v.total = layout.shape().elem_count();
  v.start = layout.start_offset();
  // An empty view is one empty run, however many empty rows its other
  // dimensions count.
  if (v.total == 0) {
    v.form = cast::CastView::Form::Single;
    v.len = 0;
    return v;
  }
  std::size_t block_len = 1;
  std::size_t outer = 0;
  for (std::size_t d = dims.size(); d-- > 0;) {
    if (dims[d] == 1) continue;
    if (stride[d] != block_len) {
      outer = d + 1;
      break;
    }
    block_len *= dims[d];
  }
  if (outer == 0) {
    v.form = cast::CastView::Form::Single;
    v.len = block_len;
  } else if (outer == 1) {
    v.form = cast::CastView::Form::Rows;
    v.block_len = block_len;
    v.count = dims[0];
    v.block_stride = stride[0];
  } else {
    v.form = cast::CastView::Form::Indexed;
    v.block_len = block_len;
    v.outer_dims = dims.data();
    v.outer_strides = stride.data();
    v.outer_rank = outer;
  }
  return v;
}

// Calls f(start, len) for every run of the view, in row-major order.
template <class F>
void for_each_run(const cast::CastView& v, F&& f) {
  switch (v.form) {
    case cast::CastView::Form::Single:
      f(v.start, v.len);
      return;
    case cast::CastView::Form::Rows:
      for (std::size_t r = 0; r < v.count; ++r) f(v.start + r * v.block_stride, v.block_len);
      return;
    case cast::CastView::Form::Indexed: {
      std::size_t positions = 1;
      for (std::size_t d = 0; d < v.outer_rank; ++d) positions *= v.outer_dims[d];
      std::vector<std::size_t> counters(v.outer_rank, 0);
      std::size_t pos = v.start;
      for (std::size_t it = 0; it < positions; ++it) {
        f(pos, v.block_len);
        for (std::size_t d = v.outer_rank; d-- > 0;) {
          if (counters[d] + 1 < v.outer_dims[d]) {
            ++counters[d];
            pos += v.outer_strides[d];
            break;
          }
          pos -= counters[d] * v.outer_strides[d];
          counters[d] = 0;
        }
      }
      return;
    }
  }
}

}  // namespace ondrel::cpu
