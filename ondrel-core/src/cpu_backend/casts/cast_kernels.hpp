// The conversion kernels of a CPU storage: one per ordered pair of the eleven
// computable element types, selected by their type codes (the DType order:
// U8, U32, I16, I8, I32, I64, BF16, F16, F32, F64, F8E4M3).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cast {

inline constexpr int kComputeTypes = 11;

// A view of the source vector split into runs of consecutive elements, in the
// view's row-major order.
struct CastView {
  enum class Form { Single, Rows, Indexed };
  Form form = Form::Single;
  size_t start = 0;         // first position (Single, Rows, Indexed)
  size_t len = 0;           // Single: run length
  size_t block_len = 0;     // Rows, Indexed: elements per block
  size_t count = 0;         // Rows: number of blocks
  size_t block_stride = 0;  // Rows: distance between block starts
  // Indexed: sizes and strides of the outer dimensions, walked row-major
  // from `start`; each position starts one block.
  const size_t* outer_dims = nullptr;
  const size_t* outer_strides = nullptr;
  size_t outer_rank = 0;
  size_t total = 0;  // elements in the view
};

// Converts the view of `src` (src_len elements of the source type) into
// `dst` (room for view.total elements of the target type). A view reaching
// outside the source is a broken invariant and panics.
using CastFn = void (*)(const void* src, size_t src_len, const CastView& view, void* dst);

CastFn cast_kernel(int src_code, int dst_code);

// Per-source-group tables, one translation unit each.
CastFn cast_kernel_from_narrow_int(int src_code, int dst_code);
CastFn cast_kernel_from_wide_int(int src_code, int dst_code);
CastFn cast_kernel_from_small_float(int src_code, int dst_code);
CastFn cast_kernel_from_f32_f64(int src_code, int dst_code);

}  // namespace ondrel::cast
