/*
 * Encodes products of a stored weight matrix with a float matrix or vector into the caller's
 * compute encoder. The dtype selects a row of a constant table, which gives the kernel name and,
 * for vectors, the threadgroup shape. Both calls then load the pipeline, bind buffers and sizes,
 * and dispatch one grid of threadgroups. They only record work: nothing here commits or waits.
 */
#include "ondrel_metal/kernels/quantized.hpp"

#include <array>

namespace ondrel_metal {
namespace {

// One row per dtype. The vector path reads mv and shape, while the matrix path reads mm and uses a
// fixed threadgroup size.
struct FormatEntry {
  const char* debug;
  const char* mv;  // matrix-vector kernel
  const char* mm;  // matrix-matrix kernel, null where refused
  MvShape shape;
};

// By GgmlDType order.
constexpr std::array<FormatEntry, 15> kFormats = {{
    {"Q4_0", "kernel_mul_mv_q4_0_f32", "kernel_mul_mm_q4_0_f32", {8, 8, 8}},
    {"Q4_1", "kernel_mul_mv_q4_1_f32", "kernel_mul_mm_q4_1_f32", {8, 8, 8}},
    {"Q5_0", "kernel_mul_mv_q5_0_f32", "kernel_mul_mm_q5_0_f32", {8, 8, 8}},
    {"Q5_1", "kernel_mul_mv_q5_1_f32", "kernel_mul_mm_q5_1_f32", {8, 8, 8}},
    {"Q8_0", "kernel_mul_mv_q8_0_f32", "kernel_mul_mm_q8_0_f32", {8, 8, 8}},
    {"Q8_1", "kernel_mul_mv_q8_1_f32", nullptr, {8, 8, 8}},
    {"Q2K", "kernel_mul_mv_q2_K_f32", "kernel_mul_mm_q2_K_f32", {2, 32, 8}},
    {"Q3K", "kernel_mul_mv_q3_K_f32", "kernel_mul_mm_q3_K_f32", {2, 32, 4}},
    {"Q4K", "kernel_mul_mv_q4_K_f32", "kernel_mul_mm_q4_K_f32", {4, 8, 4}},
    {"Q5K", "kernel_mul_mv_q5_K_f32", "kernel_mul_mm_q5_K_f32", {2, 32, 4}},
    {"Q6K", "kernel_mul_mv_q6_K_f32", "kernel_mul_mm_q6_K_f32", {2, 32, 2}},
    {"Q8K", "kernel_mul_mv_q8_K_f32", nullptr, {32, 1, 8}},
    {"F16", "kernel_mul_mv_f16_f32", "kernel_mul_mm_f16_f32", {32, 1, 8}},
    {"F32", "kernel_mul_mv_f32_f32", "kernel_mul_mm_f32_f32", {32, 1, 8}},
    {"BF16", "kernel_mul_mv_bf16_f32", "kernel_mul_mm_bf16_f32", {32, 1, 8}},
}};

// The enum value is the index and is not range-checked, so a new dtype needs its row at the same
// position and a larger array size.
const FormatEntry& entry(GgmlDType t) { return kFormats[static_cast<std::size_t>(t)]; }

// Element i counted from the end (0 = last), 1 where the slice is shorter.
uint64_t from_end(Dims d, std::size_t i, uint64_t missing = 1) {
  // For {2, 3, 4}, i = 0 gives 4, i = 2 gives 2 and i = 3 gives the missing value.
  return i < d.size() ? uint64_t{d[d.size() - 1 - i]} : missing;
}

// Rounds up, so 33 over 32 gives 2 and 0 gives 0. The divisor must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

const char* ggml_debug_name(GgmlDType t) { return entry(t).debug; }

MvShape quantized_mv_shape(GgmlDType t) { return entry(t).shape; }

KResult<void> call_quantized_matmul_mm_t(const LaunchContext& c, GgmlDType dtype, Dims src0_shape,
                                         Dims src0_stride, const Buffer& src0, Dims src1_shape, Dims src1_stride,
                                         const Buffer& src1, uint64_t src1_offset, Dims dst_shape,
                                         uint64_t dst_offset, const Buffer& dst) {
  const int64_t ne00 = static_cast<int64_t>(from_end(src0_shape, 0));
  const int64_t ne01 = static_cast<int64_t>(from_end(src0_shape, 1));
  const int64_t ne02 = static_cast<int64_t>(from_end(src0_shape, 2));
  const int64_t ne03 = static_cast<int64_t>(from_end(src0_shape, 3));
  // A dimension the slice lacks has extent 1, so its stride defaults to 0 instead of 1.
  const uint64_t nb01 = from_end(src0_stride, 1, 0), nb02 = from_end(src0_stride, 2, 0),
                 nb03 = from_end(src0_stride, 3, 0);
  const int64_t ne11 = static_cast<int64_t>(from_end(src1_shape, 1));
  const int64_t ne12 = static_cast<int64_t>(from_end(src1_shape, 2));
  const int64_t ne13 = static_cast<int64_t>(from_end(src1_shape, 3));
  const uint64_t nb10 = from_end(src1_stride, 0, 0), nb11 = from_end(src1_stride, 1, 0),
                 nb12 = from_end(src1_stride, 2, 0), nb13 = from_end(src1_stride, 3, 0);
  const int64_t ne0 = static_cast<int64_t>(from_end(dst_shape, 0));
  const int64_t ne1 = static_cast<int64_t>(from_end(dst_shape, 1));
  const FormatEntry& f = entry(dtype);
  // Refused before anything is encoded, so the encoder's state is untouched on this error.
  if (f.mm == nullptr) return MetalKernelError::dtype_unsupported(f.debug, "qmatmul");
  // Guards the two integer divisions that follow.
  if (ne02 == 0 || ne03 == 0) return MetalKernelError::invalid_input("qmatmul: a weight batch dimension is 0");
  // How many src1 batches share each weight batch: 6 batches over 2 give 3.
  const uint32_t r2 = static_cast<uint32_t>(ne12 / ne02), r3 = static_cast<uint32_t>(ne13 / ne03);
  ComputePipeline p = ONDREL_METAL_TRY(c.kernels.load_pipeline(c.device, Source::Quantized, f.mm));
  const ComputeCommandEncoder& e = c.encoder.as_ref();
  e.encode_pipeline(p);
  set_params(e, Input{&src0, 0}, Input{&src1, src1_offset}, Output{&dst, dst_offset}, ne00, ne02, nb01, nb02, nb03,
             ne12, nb10, nb11, nb12, nb13, ne0, ne1, r2, r3);
  e.set_threadgroup_memory_length(0, 12288);
  // With ne11 = 100 and ne01 = 130 this is 4 by 3 groups of 128 threads for each batch. An empty
  // dimension yields zero groups, which the encoder skips.
  e.dispatch_thread_groups(ceil_div(static_cast<uint64_t>(ne11), 32), ceil_div(static_cast<uint64_t>(ne01), 64),
                           static_cast<uint64_t>(ne12 * ne13), 128, 1, 1);
  return {};
}

// Multiplies an n by k weight matrix by one vector of k values, giving n values. The weights are
// read from offset 0.
KResult<void> call_quantized_matmul_mv_t(const LaunchContext& c, GgmlDType dtype, uint64_t n, uint64_t k,
                                         const Buffer& src0, BufferOffset src1, BufferOffset dst) {
  const FormatEntry& f = entry(dtype);
  ComputePipeline p = ONDREL_METAL_TRY(c.kernels.load_pipeline(c.device, Source::Quantized, f.mv));
  const ComputeCommandEncoder& e = c.encoder.as_ref();
  e.encode_pipeline(p);
  const int64_t ne00 = static_cast<int64_t>(k), ne01 = static_cast<int64_t>(n), one = 1;
  // Each batch extent is 1, so no stride is needed to step between batches and zeros are passed.
  const uint64_t zero = 0;
  const uint32_t r = 1;
  set_params(e, Input{&src0, 0}, src1, Output{dst.buffer, dst.offset_in_bytes}, ne00, ne01, one, zero, zero, zero,
             ne00, one, one, zero, zero, zero, ne01, one, r, r);
  // For Q4_0, n = 100 gives 13 groups of 8 by 8 threads; the last one covers only 4 rows.
  e.dispatch_thread_groups(ceil_div(n, f.shape.rows), 1, 1, f.shape.t0, f.shape.t1, 1);
  return {};
}

}  // namespace ondrel_metal
