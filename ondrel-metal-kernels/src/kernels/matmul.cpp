/*
 * Launches matrix products. call_mlx_gemm checks the strides and decides how each operand is
 * stored, then passes matrix-matrix work to launch_tiled and anything with a single output row or
 * column to launch_gemv. Both pick block sizes from the problem's shape and write them into the
 * kernel's name, so a changed size needs a shader function of that name. They then bind fixed
 * slots and record a grid rounded up to whole blocks.
 */
#include "ondrel_metal/kernels/matmul.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "launch.hpp"
#include "ondrel_metal/utils.hpp"

namespace ondrel_metal {
namespace {

// The parameter block of the tiled kernels, as the shader declares it.
struct GemmParams {
  // Eight 4-byte fields fill 32 bytes, which puts the 8-byte strides below on their alignment
  // without a gap.
  int32_t M, N, K, lda, ldb, ldd, tiles_n, tiles_m;
  int64_t batch_stride_a, batch_stride_b, batch_stride_d;
  int32_t swizzle_log, gemm_k_iterations_aligned, batch_ndim;
};
// 32 + 24 + 12 bytes make 68, and alignment to 8 pads that to 72. A mismatch would shift the
// fields the shader reads.
static_assert(sizeof(GemmParams) == 72);

constexpr TileConfig kT0{64, 32, 32, 2, 2}, kT1{64, 64, 16, 2, 2}, kT2{64, 64, 16, 1, 2}, kT3{32, 64, 16, 1, 2},
    kT4{32, 32, 16, 2, 2};

const char* short_name(GemmDType d) { return d == GemmDType::BF16 ? "bf16" : d == GemmDType::F16 ? "f16" : "f32"; }
const char* long_name(GemmDType d) {
  return d == GemmDType::BF16 ? "bfloat16" : d == GemmDType::F16 ? "float16" : "float32";
}
uint64_t elem_size(GemmDType d) { return d == GemmDType::F32 ? 4 : 2; }

// How a kernel reads an operand: row-major, column-major, or not at all.
enum class Orientation { Plain, Transposed, Unreadable };

// Strides count elements. For 4 rows and 6 columns, (6, 1) is Plain and (1, 4) is Transposed. The
// stride of an axis of length 1 does not matter, and where both forms fit, Plain wins. The caller
// must have made sure of at least two strides.
Orientation classify(Dims s, std::size_t rows, std::size_t cols) {
  std::size_t s1 = s[s.size() - 1], s2 = s[s.size() - 2];
  if ((s1 == 1 || cols == 1) && (s2 == cols || rows == 1)) return Orientation::Plain;
  if ((s1 == rows || cols == 1) && (s2 == 1 || rows == 1)) return Orientation::Transposed;
  return Orientation::Unreadable;
}

// The stride before the last two, or `fallback` for a rank-2 operand.
uint64_t batch_stride(Dims s, uint64_t fallback) { return s.size() >= 3 ? s[s.size() - 3] : fallback; }

std::vector<uint64_t> as_u64(Dims s) { return std::vector<uint64_t>(s.begin(), s.end()); }

// F16 with only b transposed and sizes 64, 32, 32, 2, 2 gives gemm_nt_f16_f16_64_32_32_2_2.
std::string tiled_name(GemmDType d, bool a_trans, bool b_trans, const TileConfig& t) {
  std::string ty = short_name(d);
  return std::string("gemm_") + (a_trans ? "t" : "n") + (b_trans ? "t" : "n") + "_" + ty + "_" + ty + "_" +
         std::to_string(t.bm) + "_" + std::to_string(t.bn) + "_" + std::to_string(t.bk) + "_" +
         std::to_string(t.wm) + "_" + std::to_string(t.wn);
}

struct GemvBlocks {
  int bm, bn, sm, sn, tm, tn;
};

// Here k is the length summed over and v the length of the result. Without transposition, k 512
// and v 1024 take the middle branch and give bm 4, bn 1, sm 1, sn 32, tm 4, tn 4.
GemvBlocks gemv_blocks(bool transposed, uint64_t k, uint64_t v) {
  GemvBlocks g{};
  if (!transposed) {
    if (k <= 64) {
      g = {1, 1, 8, 4, 0, 4};
    } else if (k < 16 * v) {
      g = {v < 4096 ? 4 : 8, 1, 1, 32, 0, 4};
    } else {
      // For rows at least 16 times longer than the result, the 8 goes to bn instead of bm, so the
      // group no longer covers more result entries but has more SIMD-groups for the long sums.
      g = {1, 8, 1, 32, 0, 4};
    }
    g.tm = v < 4 ? 1 : 4;
    return g;
  }
  g.bm = 1;
  g.bn = v < 512 ? 2 : v < 2048 ? 4 : 16;
  bool narrow = k < 8192 || v < 2048;
  g.sm = narrow ? 8 : 4;
  g.sn = narrow ? 4 : 8;
  g.tm = 4;
  g.tn = v < 4 ? 1 : 4;
  return g;
}

KResult<void> launch_tiled(const LaunchContext& c, GemmDType dtype, std::size_t b, std::size_t m, std::size_t n,
                           std::size_t k, Dims ls, uint64_t lhs_offset, const Buffer& lhs, Dims rs,
                           uint64_t rhs_offset, const Buffer& rhs, const Buffer& output, bool a_trans, bool b_trans) {
  // Distance between stored lines: a plain left operand has lines of k elements, a transposed one
  // lines of m.
  uint64_t lda = a_trans ? m : k, ldb = b_trans ? k : n;
  uint64_t big_m = m, batch = b, stride_a = batch_stride(ls, m * k), stride_b = batch_stride(rs, n * k);
  // A contiguous left block against one shared right matrix is one tall product.
  if (!a_trans && b >= 2 && stride_a == m * k && (rs.size() == 2 || stride_b == 0)) {
    // Eight 4-row blocks become one 32-row product. The result's rows keep their places, as the
    // batches are packed one after another. A transposed left operand is excluded because its
    // batches do not continue each other's columns.
    big_m = b * m;
    batch = 1;
    stride_a = stride_b = 0;
  }
  // Called after the merge, so the choice sees the joined row count and a batch of 1.
  TileConfig t = select_tile_config(dtype, big_m, n, k, batch, a_trans, b_trans, c.device.device_type() <= 1);
  // Constants 200 to 202 tell the kernel whether each extent is a whole number of tiles; big_m 100
  // with bm 64 gives false. They become part of the pipeline key, so each combination is compiled
  // separately.
  ConstantValues constants{{{10, ConstantValue(batch > 1)},
                            {100, ConstantValue(false)},
                            {110, ConstantValue(false)},
                            {200, ConstantValue(big_m % t.bm == 0)},
                            {201, ConstantValue(n % t.bn == 0)},
                            {202, ConstantValue(k % t.bk == 0)},
                            {300, ConstantValue(false)}}};
  GemmParams p{};
  p.M = static_cast<int32_t>(big_m);
  p.N = static_cast<int32_t>(n);
  p.K = static_cast<int32_t>(k);
  p.lda = static_cast<int32_t>(lda);
  p.ldb = static_cast<int32_t>(ldb);
  p.ldd = static_cast<int32_t>(n);
  // Rounded up so a partial tile gets its own group: n 100 with bn 32 gives 4.
  p.tiles_n = static_cast<int32_t>((n + t.bn - 1) / t.bn);
  p.tiles_m = static_cast<int32_t>((big_m + t.bm - 1) / t.bm);
  p.batch_stride_a = static_cast<int64_t>(stride_a);
  p.batch_stride_b = static_cast<int64_t>(stride_b);
  // The result matrices are packed without gaps.
  p.batch_stride_d = static_cast<int64_t>(big_m * n);
  p.swizzle_log = 0;
  // Rounded down, unlike the tile counts: k 100 with bk 32 gives 3 full steps, and constant 202
  // being false announces the remaining 4.
  p.gemm_k_iterations_aligned = static_cast<int32_t>(k / t.bk);
  p.batch_ndim = 1;
  auto bind = [&](const ComputePipeline&, const ComputeCommandEncoder& e) {
    e.set_input_buffer(0, &lhs, lhs_offset);
    e.set_input_buffer(1, &rhs, rhs_offset);
    e.set_output_buffer(3, &output, 0);
    set_param(e, 4, p);
    set_param(e, 6, static_cast<int32_t>(batch));
    const int64_t strides[2] = {p.batch_stride_a, p.batch_stride_b};
    e.set_bytes_directly(7, sizeof strides, strides);
    // Staging tiles (float, rows padded) and one 8 x 8 scratch per SIMD-group.
    uint64_t pad = 16 / elem_size(dtype);
    // The padding goes on the tile's stored line, which is bm long when transposed and bk long
    // otherwise. For F32, pad is 4, so a plain 64 by 32 tile takes 64 * 36 = 2304 floats or 9216
    // bytes.
    uint64_t a_tile = a_trans ? t.bk * (t.bm + pad) : t.bm * (t.bk + pad);
    uint64_t b_tile = b_trans ? t.bn * (t.bk + pad) : t.bk * (t.bn + pad);
    e.set_threadgroup_memory_length(0, a_tile * 4);
    e.set_threadgroup_memory_length(1, b_tile * 4);
    e.set_threadgroup_memory_length(2, uint64_t(t.wm * t.wn) * 64 * 4);
    // One group per output tile and batch. Each group is 32 threads wide, one SIMD-group, with wn
    // * wm of them sharing the tile.
    e.dispatch_thread_groups(p.tiles_n, p.tiles_m, batch, 32, t.wn, t.wm);
  };
  return with_pipeline(c, Source::Gemm, tiled_name(dtype, a_trans, b_trans, t), std::move(constants), bind);
}

KResult<void> launch_gemv(const LaunchContext& c, GemmDType dtype, std::size_t b, std::size_t m, std::size_t n,
                          std::size_t k, Dims ls, uint64_t lhs_offset, const Buffer& lhs, Dims rs,
                          uint64_t rhs_offset, const Buffer& rhs, const Buffer& output, bool a_trans, bool b_trans) {
  const Buffer *mat, *vec;
  uint64_t mat_offset, vec_offset, v, ld, vec_stride, mat_stride;
  bool transposed;
  // With one output column the left operand is the matrix. If m and n are both 1 this branch is
  // taken too.
  if (n == 1) {
    mat = &lhs, mat_offset = lhs_offset, vec = &rhs, vec_offset = rhs_offset;
    v = m, ld = a_trans ? m : k;
    // The fallbacks differ on purpose: a rank-2 vector operand is read as packed vectors of k
    // elements, while a rank-2 matrix gets stride 0 and is shared by all batches.
    vec_stride = batch_stride(rs, k), mat_stride = batch_stride(ls, 0);
    transposed = a_trans;
  } else {
    mat = &rhs, mat_offset = rhs_offset, vec = &lhs, vec_offset = lhs_offset;
    v = n, ld = b_trans ? k : n;
    vec_stride = batch_stride(ls, k), mat_stride = batch_stride(rs, 0);
    // A row vector times b equals b transposed times that vector, so the flag is the opposite of
    // b's own storage.
    transposed = !b_trans;
  }
  GemvBlocks g = gemv_blocks(transposed, k, v);
  std::string name = std::string(transposed ? "gemv_t" : "gemv") + "_" + long_name(dtype) + "_bm" +
                     std::to_string(g.bm) + "_bn" + std::to_string(g.bn) + "_sm" + std::to_string(g.sm) + "_sn" +
                     std::to_string(g.sn) + "_tm" + std::to_string(g.tm) + "_tn" + std::to_string(g.tn) +
                     "_nc0_axpby0";
  auto bind = [&](const ComputePipeline&, const ComputeCommandEncoder& e) {
    e.set_input_buffer(0, mat, mat_offset);
    e.set_input_buffer(1, vec, vec_offset);
    e.set_output_buffer(3, &output, 0);
    set_param(e, 4, static_cast<int32_t>(k));
    set_param(e, 5, static_cast<int32_t>(v));
    set_param(e, 6, static_cast<int32_t>(ld));
    set_param(e, 7, 1.0f);
    set_param(e, 8, 0.0f);
    set_param(e, 9, int32_t{1});
    set_param(e, 10, static_cast<int32_t>(b));
    set_param(e, 11, static_cast<int64_t>(vec_stride));
    set_param(e, 12, static_cast<int64_t>(mat_stride));
    set_param(e, 13, int64_t{0});
    set_param(e, 14, int32_t{1});
    // Cross-SIMD-group partial sums.
    uint64_t per_group = transposed ? uint64_t(g.sn * g.tn) : uint64_t(g.sm * g.tm);
    e.set_threadgroup_memory_length(0, uint64_t(g.bm * g.bn) * per_group * 4);
    // r is the number of result entries one group produces. Transposed with k 1024 and v 1000, it
    // is 4 * 4 * 4 = 64, and rounding up gives 16 groups.
    uint64_t r = transposed ? uint64_t(g.bn * g.sn * g.tn) : uint64_t(g.bm * g.sm * g.tm);
    e.dispatch_thread_groups((v + r - 1) / r, 1, b, 32, g.bn, g.bm);
  };
  return with_pipeline(c, Source::Gemv, std::move(name), std::nullopt, bind);
}

}  // namespace

TileConfig select_tile_config(GemmDType dtype, uint64_t m, uint64_t n, uint64_t k, uint64_t batch, bool a_trans,
                              bool b_trans, bool small_device) {
  // Comes before the device and type tests, so short products use kT4 everywhere.
  if (m < 16) return kT4;
  bool nt = !a_trans && b_trans;
  bool half_type = dtype != GemmDType::F32;
  if (small_device) return nt ? kT0 : half_type ? kT2 : kT1;
  // Counts output entries over all batches; a single 1024 by 1024 result just reaches the limit.
  bool big = m * n * batch >= (uint64_t{1} << 20);
  if (half_type) {
    // For half types a big product also depends on depth: with m and n at 1024, k below 2048 gives
    // kT2 in any orientation, and from 2048 on the orientation decides.
    if (big) return k < 2 * std::max(m, n) ? kT2 : nt ? kT0 : kT3;
    return nt ? kT0 : kT2;
  }
  if (big) return kT1;
  return nt ? kT3 : kT0;
}

KResult<void> call_mlx_gemm(const LaunchContext& c, GemmDType dtype, std::size_t b, std::size_t m, std::size_t n,
                            std::size_t k, Dims lhs_stride, uint64_t lhs_offset, const Buffer& lhs, Dims rhs_stride,
                            uint64_t rhs_offset, const Buffer& rhs, const Buffer& output) {
  // Must come before classify, which indexes the last two strides unchecked.
  if (rhs_stride.size() < 2) fatal("assertion failed: rhs_stride.len() >= 2");
  if (lhs_stride.size() < 2) fatal("assertion failed: lhs_stride.len() >= 2");
  Orientation a = classify(lhs_stride, m, k);
  // An unreadable left operand is carried over into bo, so the single test below covers both
  // operands.
  Orientation bo = a == Orientation::Unreadable ? a : classify(rhs_stride, k, n);
  if (bo == Orientation::Unreadable)
    return MetalKernelError::matmul_arguments(as_u64(lhs_stride), as_u64(rhs_stride), m, n, k);
  bool a_trans = a == Orientation::Transposed, b_trans = bo == Orientation::Transposed;
  if (m != 1 && n != 1)
    return launch_tiled(c, dtype, b, m, n, k, lhs_stride, lhs_offset, lhs, rhs_stride, rhs_offset, rhs, output,
                        a_trans, b_trans);
  return launch_gemv(c, dtype, b, m, n, k, lhs_stride, lhs_offset, lhs, rhs_stride, rhs_offset, rhs, output, a_trans,
                     b_trans);
}

}  // namespace ondrel_metal
