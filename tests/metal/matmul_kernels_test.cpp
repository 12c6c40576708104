// The tiled and matrix-vector product kernels run directly: every kernel
// name of both families resolves, and one tile configuration with every
// extent unaligned matches a host product in each orientation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_rig.hpp"

namespace {
using kernel_rig::Rig;
using ondrel_metal::ConstantValue;
using ondrel_metal::ConstantValues;
using ondrel_metal::Source;

// Only looks each name up and dispatches nothing, so a missing kernel shows here by name instead
// of as a failed launch elsewhere.
TEST(MetalGemmKernels, EveryNameResolves) {
  Rig rig;
  const char* configs[] = {"32_32_16_2_2", "64_64_16_2_2", "64_64_16_1_2", "64_32_32_2_2", "32_64_16_1_2"};
  std::size_t tiled = 0, vector = 0;
  for (const char* ty : {"f32", "f16", "bf16"})
    for (const char* o : {"nn", "nt", "tn", "tt"})
      for (const char* c : configs) {
        // The type appears twice in the name, and both places carry the same one here.
        std::string name = std::string("gemm_") + o + "_" + ty + "_" + ty + "_" + c;
        EXPECT_TRUE(rig.resolves(Source::Gemm, name)) << name;
        ++tiled;
      }
  // These block shapes go with the `gemv_` prefix and those in `cols` with `gemv_t_`. The two
  // lists are not interchangeable.
  const char* rows[] = {"bm1_bn8_sm1_sn32_tm4_tn4", "bm1_bn8_sm1_sn32_tm1_tn4", "bm1_bn1_sm8_sn4_tm4_tn4",
                        "bm1_bn1_sm8_sn4_tm1_tn4",  "bm4_bn1_sm1_sn32_tm1_tn4", "bm4_bn1_sm1_sn32_tm4_tn4",
                        "bm8_bn1_sm1_sn32_tm4_tn4"};
  const char* cols[] = {"bm1_bn2_sm8_sn4_tm4_tn1", "bm1_bn2_sm8_sn4_tm4_tn4", "bm1_bn4_sm8_sn4_tm4_tn4",
                        "bm1_bn16_sm8_sn4_tm4_tn4", "bm1_bn16_sm4_sn8_tm4_tn4"};
  for (const char* ty : {"float32", "float16", "bfloat16"})
    for (const char* tail : {"_nc0_axpby0", "_nc0_axpby1", "_nc1_axpby0", "_nc1_axpby1"}) {
      for (const char* b : rows) {
        EXPECT_TRUE(rig.resolves(Source::Gemv, std::string("gemv_") + ty + "_" + b + tail)) << b;
        ++vector;
      }
      for (const char* b : cols) {
        EXPECT_TRUE(rig.resolves(Source::Gemv, std::string("gemv_t_") + ty + "_" + b + tail)) << b;
        ++vector;
      }
    }
  // 3 types x 4 orientations x 5 configurations make 60 tiled names, and 3 types x 4 suffixes x (7
  // + 5) shapes make 144 vector names. The counts catch a list that is shortened by accident.
  EXPECT_EQ(tiled, 60u);
  EXPECT_EQ(vector, 144u);
}

// The parameter block of the tiled kernels.
struct GemmParams {
  // Passed to the kernel as raw bytes, so the order and width of the fields are part of the
  // interface. The eight 32-bit fields fill 32 bytes, which leaves the 64-bit strides aligned
  // without padding.
  int32_t M, N, K, lda, ldb, ldd, tiles_n, tiles_m;
  int64_t batch_stride_a, batch_stride_b, batch_stride_d;
  int32_t swizzle_log, gemm_k_iterations_aligned, batch_ndim;
};

TEST(MetalGemmKernels, UnalignedTileInEveryOrientation) {
  // 33 x 33 outputs from depth 17 in 32 x 32 tiles of depth 16: no extent is
  // aligned, and the depth remainder of 1 is accumulated first.
  const int M = 33, N = 33, K = 17;
  for (bool ta : {false, true})
    for (bool tb : {false, true}) {
      // A new rig for each orientation makes its closing hazard check apply to that orientation
      // alone.
      Rig rig;
      std::vector<float> a(M * K), b(K * N);
      // The cast to int comes before the subtraction, as an unsigned value would wrap below zero.
      // The inputs are quarters between -1.5 and 1.5, so products are sixteenths and the sums are
      // exact in float.
      for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i * 7 % 13) - 6) / 4;
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i * 5 % 11) - 5) / 4;
      // Element (r, j) of A and (j, c) of B in their stored orientation.
      auto at = [&](int r, int j) { return ta ? a[j * M + r] : a[r * K + j]; };
      // A transposed B is stored as N rows of K, so element (j, c) is found at c * K + j.
      auto bt = [&](int j, int c) { return tb ? b[c * K + j] : b[j * N + c]; };
      auto abuf = rig.put(a), bbuf = rig.put(b);
      auto dbuf = rig.zeros(M * N * sizeof(float));
      // The leading dimensions follow the stored orientation: 17 for a plain A and 33 for a
      // transposed one. The 33 x 33 output needs 2 x 2 tiles, and K / 16 = 1 counts only the full
      // depth steps, leaving a remainder of 1.
      GemmParams p{M, N, K, ta ? M : K, tb ? K : N, N, 2, 2, 0, 0, M * N, 0, K / 16, 1};
      ConstantValues constants{{{10, ConstantValue(false)},
                                {100, ConstantValue(false)},
                                {110, ConstantValue(false)},
                                {200, ConstantValue(false)},
                                {201, ConstantValue(false)},
                                {202, ConstantValue(false)},
                                {300, ConstantValue(false)}}};
      std::string name = std::string("gemm_") + (ta ? "t" : "n") + (tb ? "t" : "n") + "_f32_f32_32_32_16_2_2";
      // One threadgroup per tile, each with 32 * 2 * 2 = 128 threads.
      rig.launch(Source::Gemm, name, {2, 2, 1, 32, 2, 2}, [&](const ondrel_metal::ComputeCommandEncoder& e) {
        e.set_input_buffer(0, abuf.get(), 0);
        e.set_input_buffer(1, bbuf.get(), 0);
        e.set_output_buffer(3, dbuf.get(), 0);
        ondrel_metal::set_param(e, 4, p);
        ondrel_metal::set_param(e, 6, int32_t{1});
        // There is a single batch, so both batch strides are zero.
        const int64_t strides[2] = {0, 0};
        e.set_bytes_directly(7, sizeof strides, strides);
        // The scratch sizes depend on orientation as well: 16 * 36 floats, or 2304 bytes, for a
        // transposed A and 32 * 20 floats, or 2560 bytes, for a plain one. For B the two sizes are
        // swapped.
        e.set_threadgroup_memory_length(0, (ta ? 16 * (32 + 4) : 32 * (16 + 4)) * 4);
        e.set_threadgroup_memory_length(1, (tb ? 32 * (16 + 4) : 16 * (32 + 4)) * 4);
        e.set_threadgroup_memory_length(2, 4 * 64 * 4);
      }, constants);
      std::vector<float> d = rig.get<float>(dbuf, M * N);
      for (int r = 0; r < M; ++r)
        for (int c = 0; c < N; ++c) {
          float want = 0;
          for (int j = 0; j < K; ++j) want += at(r, j) * bt(j, c);
          // Exact equality holds even though the kernel adds the depth remainder first and this
          // loop adds it last, because no sum is rounded.
          ASSERT_EQ(d[r * N + c], want) << name << " at " << r << ", " << c;
        }
    }
}

}  // namespace
