// Launcher of the matrix products: a tiled kernel for general shapes, a
// matrix-vector kernel when the output is one row or one column.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

enum class GemmDType : uint8_t { BF16, F16, F32 };

// Output tile (bm x bn), depth step bk and wm x wn SIMD-groups of a tiled kernel.
struct TileConfig {
  int bm, bn, bk, wm, wn;
  friend bool operator==(const TileConfig&, const TileConfig&) = default;
};

// The tile configuration for a product of M x k by k x n over `batch`
// batches; `small_device` is the class of architectures ending in 'p' or 'g'.
TileConfig select_tile_config(GemmDType dtype, uint64_t m, uint64_t n, uint64_t k, uint64_t batch, bool a_trans,
                              bool b_trans, bool small_device);

// out[i, r, c] = sum_j lhs[i, r, j] * rhs[i, j, c] for b batches of m x k
// times k x n, into a contiguous b x m x n output. Strides are in elements
// (at least two each, outermost first; the stride before the last two is the
// batch stride), offsets in bytes. Operands whose last two strides are
// neither row- nor column-major are refused.
KResult<void> call_mlx_gemm(const LaunchContext& c, GemmDType dtype, std::size_t b, std::size_t m, std::size_t n,
                            std::size_t k, Dims lhs_stride, uint64_t lhs_offset, const Buffer& lhs, Dims rhs_stride,
                            uint64_t rhs_offset, const Buffer& rhs, const Buffer& output);

}  // namespace ondrel_metal
