// Launchers of the block-quantised matrix products: y = x . W^T with W in
// GGML blocks and x, y float32. Each records one dispatch into the guard's
// compute encoder; none allocates or waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondrel_metal/kernels/elementwise.hpp"

namespace ondrel_metal {

// The block formats as the kernel layer names them; debug names as written.
enum class GgmlDType : uint8_t { Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K, F16, F32, BF16 };
const char* ggml_debug_name(GgmlDType t);

// The matrix-vector kernel's threadgroup shape (t0 x t1 threads) and the
// weight rows one threadgroup covers.
struct MvShape {
  uint64_t t0, t1, rows;
};
MvShape quantized_mv_shape(GgmlDType t);

// Weight (ne03, ne02, ne01 = n, ne00 = k) with byte strides (nb03, nb02,
// nb01, nb00); activation (ne13, ne12, ne11 = m, ne10 = k) with byte strides,
// bound at a byte offset; output (…, m, n) row-major float32. The dims and
// strides are read from the end of the slices. Q8_1 and Q8K are refused.
KResult<void> call_quantized_matmul_mm_t(const LaunchContext& c, GgmlDType dtype, Dims src0_shape,
                                         Dims src0_stride, const Buffer& src0, Dims src1_shape, Dims src1_stride,
                                         const Buffer& src1, uint64_t src1_offset, Dims dst_shape,
                                         uint64_t dst_offset, const Buffer& dst);

// One activation row of k values against the n rows of a (n, k) weight,
// writing n float32 values at the output's offset.
KResult<void> call_quantized_matmul_mv_t(const LaunchContext& c, GgmlDType dtype, uint64_t n, uint64_t k,
                                         const Buffer& src0, BufferOffset src1, BufferOffset dst);

}  // namespace ondrel_metal
