// The attention kernels on the host device against softmax(Q K^T * scale +
// mask) V computed in double: the tiled kernels over several head
// dimensions and tile shapes with no mask, a boolean mask and an additive
// mask, partial query and key tiles, grouped key heads and a strided
// output; the one-pass and two-pass vector kernels likewise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel_rig.hpp"
#include "ondrel_metal/kernels/attention.hpp"

namespace {
using namespace kernel_rig;
using ondrel::bf16;
using ondrel::f16;

enum class Mask { None, Bool, Add };

struct AttnShape {
  int batch, heads, kv_heads, q_len, k_len, dim;
};

// Canonical layouts: Q and O (batch, heads, q_len, dim), K and V (batch,
// kv_heads, k_len, dim), masks (heads, q_len, k_len) shared by the batch.
struct Problem {
  AttnShape s;
  Mask mask;
  std::vector<double> q, k, v, add;
  std::vector<uint8_t> keep;
  double scale;
};

double wave(std::size_t i, int salt) { return std::sin(0.7 * double(i) + salt) * std::cos(0.13 * double(i) * salt); }

template <class T>
std::vector<double> rounded(std::size_t n, int salt) {
  std::vector<double> out(n);
  // The trip through T and back makes the double reference start from the values the kernel
  // receives, so input rounding isn't counted as kernel error.
  for (std::size_t i = 0; i < n; ++i) out[i] = to_f64(from_f64<T>(wave(i, salt)));
  return out;
}

template <class T>
Problem make_problem(const AttnShape& s, Mask mask) {
  Problem p{s, mask, {}, {}, {}, {}, {}, 1.0 / std::sqrt(double(s.dim))};
  p.q = rounded<T>(std::size_t(s.batch) * s.heads * s.q_len * s.dim, 1);
  p.k = rounded<T>(std::size_t(s.batch) * s.kv_heads * s.k_len * s.dim, 2);
  p.v = rounded<T>(std::size_t(s.batch) * s.kv_heads * s.k_len * s.dim, 3);
  std::size_t mn = std::size_t(s.heads) * s.q_len * s.k_len;
  p.add = rounded<T>(mn, 4);
  // Moves the additive mask from [-1, 1] to [-2, 0]: finite penalties that weaken a key without
  // removing it.
  for (double& a : p.add) a = a - 1.0;
  p.keep.resize(mn);
  // Key 0 of each row is kept, so no row is fully masked; otherwise the row maximum would be
  // -infinity and the softmax NaN. Elsewhere multiples of 5 are dropped: with k_len 45, i = 5
  // goes, while i = 45 stays as the start of the next row.
  for (std::size_t i = 0; i < mn; ++i) p.keep[i] = (i % s.k_len) == 0 || (i * 7) % 5 != 0;
  return p;
}

// O in the canonical layout.
std::vector<double> reference(const Problem& p) {
  const AttnShape& s = p.s;
  std::vector<double> out(std::size_t(s.batch) * s.heads * s.q_len * s.dim);
  std::vector<double> w(s.k_len);
  for (int b = 0; b < s.batch; ++b)
    for (int h = 0; h < s.heads; ++h) {
      // With 4 heads over 2 key heads the divisor is 2, so heads 0 and 1 read key head 0 and heads
      // 2 and 3 read key head 1. heads must be a multiple of kv_heads.
      int kh = h / (s.heads / s.kv_heads);
      for (int i = 0; i < s.q_len; ++i) {
        const double* q = &p.q[((std::size_t(b) * s.heads + h) * s.q_len + i) * s.dim];
        double mx = -INFINITY;
        for (int j = 0; j < s.k_len; ++j) {
          const double* k = &p.k[((std::size_t(b) * s.kv_heads + kh) * s.k_len + j) * s.dim];
          double dot = 0;
          for (int d = 0; d < s.dim; ++d) dot += q[d] * k[d];
          std::size_t m = (std::size_t(h) * s.q_len + i) * s.k_len + j;
          w[j] = dot * p.scale + (p.mask == Mask::Add ? p.add[m] : 0.0);
          if (p.mask == Mask::Bool && !p.keep[m]) w[j] = -INFINITY;
          mx = std::max(mx, w[j]);
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so the terms can't overflow
        // and the sum can't be zero; a masked key gives exp(-infinity) = 0. w is left
        // unnormalised, and the division by sum comes below.
        for (double& x : w) sum += (x = std::exp(x - mx));
        double* o = &out[((std::size_t(b) * s.heads + h) * s.q_len + i) * s.dim];
        for (int j = 0; j < s.k_len; ++j) {
          const double* v = &p.v[((std::size_t(b) * s.kv_heads + kh) * s.k_len + j) * s.dim];
          for (int d = 0; d < s.dim; ++d) o[d] += w[j] / sum * v[d];
        }
      }
    }
  return out;
}

template <class T>
std::vector<T> as(const std::vector<double>& v) {
  std::vector<T> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = from_f64<T>(v[i]);
  return out;
}

template <class T>
double tolerance() {
  if constexpr (std::is_same_v<T, float>) return 2e-5;
  else if constexpr (std::is_same_v<T, f16>) return 2e-3;
  else return 1.6e-2;
}

template <class T>
void expect_close(const std::vector<double>& want, const std::vector<T>& got, const std::string& what) {
  ASSERT_EQ(want.size(), got.size());
  int bad = 0;
  // Stops after five mismatches. The comparison is negated rather than written as >, so a NaN
  // result counts as a failure, and the 1 + |want| factor makes the bound absolute near zero and
  // relative for large values.
  for (std::size_t i = 0; i < want.size() && bad < 5; ++i)
    if (!(std::fabs(want[i] - to_f64(got[i])) <= tolerance<T>() * (1 + std::fabs(want[i])))) {
      ++bad;
      ADD_FAILURE() << what << " at " << i << ": want " << want[i] << ", got " << to_f64(got[i]);
    }
}

// Callers pass whether a mask is in use. An unmasked tiled run loads the same kernel name as a
// boolean-masked one, so this constant is what tells them apart.
std::optional<ConstantValues> mask_constant(bool on) {
  return ConstantValues{{{20, ondrel_metal::ConstantValue(on)}}};
}

// Passed to the kernel as one block, so field order and widths are part of the interface. Four
// 4-byte fields fill 16 bytes, leaving the 8-byte strides aligned without padding. Strides count
// elements, in the order batch, head, row.
struct AttnParams {
  int32_t q_len, k_len, gqa_factor;
  float scale;
  uint64_t q_strides[3], k_strides[3], v_strides[3], o_strides[3];
};
struct AttnMaskParams {
  uint64_t m_strides[3];
};

// bq query rows and bk keys make one tile, and wm scales the threads of a group. All three also go
// into the kernel name, so a combination must exist in the kernel source.
struct Tiles {
  int bq, bk, wm;
};

template <class T>
void check_steel(const std::string& tname, const Tiles& t, const AttnShape& s, Mask mask) {
  Rig rig;
  Problem p = make_problem<T>(s, mask);
  const std::string name = "steel_attention_" + tname + "_bq" + std::to_string(t.bq) + "_bk" + std::to_string(t.bk) +
                           "_bd" + std::to_string(s.dim) + "_wm" + std::to_string(t.wm) + "_wn1_mask" +
                           (mask == Mask::Add ? tname : "bool");
  const uint64_t D = s.dim, qL = s.q_len, kL = s.k_len, H = s.heads, Hk = s.kv_heads;
  auto q = rig.put(as<T>(p.q)), k = rig.put(as<T>(p.k)), v = rig.put(as<T>(p.v));
  auto o = rig.zeros(p.q.size() * sizeof(T));
  // Without a mask the keep buffer is still bound, which fills the argument slot; the constant
  // below says whether it applies.
  SharedBuffer m = mask == Mask::Add ? rig.put(as<T>(p.add)) : rig.put(p.keep);
  // The output is written (batch, q_len, heads, dim): strided rows.
  AttnParams params{s.q_len, s.k_len, s.heads / s.kv_heads, float(p.scale),
                    {H * qL * D, qL * D, D}, {Hk * kL * D, kL * D, D}, {Hk * kL * D, kL * D, D},
                    {qL * H * D, D, H * D}};
  // A batch stride of 0 makes the batches read the same mask.
  AttnMaskParams mp{{0, qL * kL, kL}};
  // One group per query tile, head and batch, with tiles rounded up: 37 rows at bq 32 give (37 +
  // 31) / 32 = 2, the second tile holding 5 rows.
  Grid grid{(qL + t.bq - 1) / t.bq, H, uint64_t(s.batch), uint64_t(32 * t.wm), 1, 1};
  rig.launch(
      Source::Sdpa, name, grid,
      [&](const ComputeCommandEncoder& e) {
        set_params(e, *q, *k, *v, Output{o.get(), 0}, params, mp, *m);
        // Both lengths are in bytes at 4 per value, even for the 16-bit types. For bk 32, D 64 and
        // wm 4 they come to 8192 and 5248.
        e.set_threadgroup_memory_length(0, uint64_t(t.bk) * D * 4);
        e.set_threadgroup_memory_length(1, uint64_t(t.wm) * (8 * t.bk + 72) * 4);
      },
      mask_constant(mask != Mask::None));
  auto got = rig.get<T>(o, p.q.size());
  // Back to the canonical layout.
  std::vector<T> canon(got.size());
  // Undoes the layout set by o_strides. With 2 heads, 37 rows and D 64, head 1 row 3 of batch 0
  // sits at (3 * 2 + 1) * 64 = 448 in got and belongs at (37 + 3) * 64 = 2560.
  for (uint64_t b = 0; b < uint64_t(s.batch); ++b)
    for (uint64_t h = 0; h < H; ++h)
      for (uint64_t i = 0; i < qL; ++i)
        for (uint64_t d = 0; d < D; ++d) canon[((b * H + h) * qL + i) * D + d] = got[((b * qL + i) * H + h) * D + d];
  expect_close(reference(p), canon, name);
}

TEST(MetalAttentionKernels, TiledAttentionMatchesReference) {
  // Query and key lengths that leave partial tiles and partial 8-row blocks.
  check_steel<float>("float32", {32, 32, 4}, {2, 2, 1, 37, 45, 64}, Mask::None);
  // 70 keys make two full tiles of 32 and one of 6, while 9 queries leave one row past an 8-row
  // block.
  check_steel<float>("float32", {32, 32, 4}, {1, 2, 2, 9, 70, 32}, Mask::Bool);
  check_steel<f16>("float16", {32, 32, 4}, {1, 2, 2, 33, 40, 80}, Mask::Bool);
  check_steel<f16>("float16", {32, 32, 4}, {1, 2, 1, 20, 31, 72}, Mask::Add);
  check_steel<bf16>("bfloat16", {32, 16, 4}, {1, 1, 1, 40, 33, 128}, Mask::Add);
  check_steel<float>("float32", {32, 32, 4}, {1, 1, 1, 8, 16, 96}, Mask::Add);
  check_steel<float>("float32", {32, 16, 4}, {1, 1, 1, 11, 17, 256}, Mask::Bool);
  check_steel<f16>("float16", {16, 8, 2}, {1, 1, 1, 17, 12, 512}, Mask::None);
}

TEST(MetalAttentionKernels, EveryListedAttentionKernelResolves) {
  Rig rig;
  for (std::string t : {"float32", "float16", "bfloat16"}) {
    for (int bd : {32, 64, 72, 80, 96, 128, 256, 512}) {
      // float32 has no kernel at this width; the last check of the test confirms that such a name
      // doesn't resolve.
      if (bd == 512 && t == "float32") continue;
      std::string tiles = bd == 512 ? "_bq16_bk8" : bd >= 128 ? "_bq32_bk16" : "_bq32_bk32";
      std::string wm = bd == 512 ? "_wm2_wn1" : "_wm4_wn1";
      for (std::string m : {t, std::string("bool")}) {
        std::string name = "steel_attention_" + t + tiles + "_bd" + std::to_string(bd) + wm + "_mask" + m;
        EXPECT_TRUE(rig.resolves(Source::Sdpa, name)) << name;
      }
    }
  }
  for (std::string t : {"float", "bfloat16_t", "float16_t"})
    for (int d : {32, 64, 72, 80, 96, 128, 256, 512})
      for (std::string stem : {"sdpa_vector_", "sdpa_vector_2pass_1_", "sdpa_vector_2pass_2_"}) {
        std::string name = stem + t + "_" + std::to_string(d);
        EXPECT_TRUE(rig.resolves(Source::Sdpa, name)) << name;
      }
  EXPECT_FALSE(rig.resolves(Source::Sdpa, "steel_attention_float32_bq16_bk8_bd512_wm2_wn1_maskbool"));
}

// The vector kernels: Q and O (batch * heads, q_len, dim) contiguous, K
// (batch * kv_heads, k_len, dim), V stored (k_len, batch * kv_heads, dim),
// the boolean mask (batch * heads, q_len, k_len). blocks = 0: one pass.
template <class T>
void check_vector(const std::string& tname, const AttnShape& s, bool masked, uint64_t blocks) {
  Rig rig;
  Problem p = make_problem<T>(s, masked ? Mask::Bool : Mask::None);
  const uint64_t D = s.dim, qL = s.q_len, kL = s.k_len, BH = uint64_t(s.batch) * s.heads,
                 BHk = uint64_t(s.batch) * s.kv_heads;
  // Values are stored with the key position outermost while keys stay head-first, so a kernel that
  // mixed up its key and value strides would read the wrong rows.
  std::vector<double> v_stored(p.v.size());
  for (uint64_t hk = 0; hk < BHk; ++hk)
    for (uint64_t j = 0; j < kL; ++j)
      for (uint64_t d = 0; d < D; ++d) v_stored[(j * BHk + hk) * D + d] = p.v[(hk * kL + j) * D + d];
  std::vector<uint8_t> mask(BH * qL * kL);
  // The mask has a batch dimension here, so the wrap-around index repeats the shared mask for each
  // batch.
  for (uint64_t i = 0; i < mask.size(); ++i) mask[i] = p.keep[i % p.keep.size()];
  auto q = rig.put(as<T>(p.q)), k = rig.put(as<T>(p.k)), v = rig.put(as<T>(v_stored)), m = rig.put(mask);
  auto o = rig.zeros(p.q.size() * sizeof(T));
  const int32_t gqa = s.heads / s.kv_heads, n = s.k_len;
  const float scale = float(p.scale);
  // Binds the arguments that the one-pass kernel and the first of two passes have in common, at
  // consecutive slots. first is 4 after Q, K, V and one output, and 6 where the first pass writes
  // three outputs.
  auto bind_keys = [&](const ComputeCommandEncoder& e, uint64_t first) {
    set_param(e, first, gqa);
    set_param(e, first + 1, n);
    // Key strides by head and by position, then the same pair for values; BHk * D steps one
    // position because v_stored interleaves the heads.
    set_param(e, first + 2, kL * D);
    set_param(e, first + 3, D);
    set_param(e, first + 4, D);
    set_param(e, first + 5, BHk * D);
    set_param(e, first + 6, scale);
    set_param(e, first + 7, *m);
    set_param(e, first + 8, uint64_t{1});
    set_param(e, first + 9, kL);
    set_param(e, first + 10, qL * kL);
  };
  const std::string suffix = tname + "_" + std::to_string(D);
  if (blocks == 0) {
    rig.launch(
        Source::Sdpa, "sdpa_vector_" + suffix, Grid{BH, qL, 1, 1024, 1, 1},
        [&](const ComputeCommandEncoder& e) {
          set_params(e, *q, *k, *v, Output{o.get(), 0});
          bind_keys(e, 4);
          e.set_threadgroup_memory_length(0, (2 * 32 + 32 * 32) * 4);
        },
        mask_constant(masked));
  } else {
    const uint64_t rows = BH * qL;
    // Intermediates take 4 bytes per value whatever T is, with one slot per row and block. For 4
    // heads, 2 queries, 4 blocks and D 80 that is 8 * 4 * 80 * 4 = 10240 bytes of partials and 128
    // each of sums and maxima.
    auto partials = rig.zeros(rows * blocks * D * 4), sums = rig.zeros(rows * blocks * 4),
         maxs = rig.zeros(rows * blocks * 4);
    rig.launch(
        Source::Sdpa, "sdpa_vector_2pass_1_" + suffix, Grid{BH, qL, blocks, 256, 1, 1},
        [&](const ComputeCommandEncoder& e) {
          set_params(e, *q, *k, *v, Output{partials.get(), 0}, Output{sums.get(), 0}, Output{maxs.get(), 0});
          bind_keys(e, 6);
          e.set_threadgroup_memory_length(0, (2 * 8 + 8 * 32) * 4);
        },
        mask_constant(masked));
    const int32_t nb = int32_t(blocks);
    // Merges the blocks of a row into one output row from the three intermediates alone, so it
    // must follow the first pass.
    rig.launch(Source::Sdpa, "sdpa_vector_2pass_2_" + suffix, Grid{BH, qL, 1, 32, 1, 1},
               [&](const ComputeCommandEncoder& e) {
                 set_params(e, *partials, *sums, *maxs, Output{o.get(), 0}, nb);
               });
  }
  expect_close(reference(p), rig.get<T>(o, p.q.size()), suffix + (blocks ? " two-pass" : " one-pass"));
}

TEST(MetalAttentionKernels, VectorAttentionOneAndTwoPasses) {
  check_vector<float>("float", {2, 2, 1, 1, 45, 64}, true, 0);
  check_vector<f16>("float16_t", {1, 2, 2, 3, 40, 72}, false, 0);
  check_vector<bf16>("bfloat16_t", {1, 2, 1, 1, 50, 128}, true, 0);
  check_vector<float>("float", {1, 4, 2, 2, 45, 80}, true, 4);
  check_vector<f16>("float16_t", {1, 1, 1, 1, 5, 512}, false, 8);  // blocks with no keys
  check_vector<bf16>("bfloat16_t", {2, 1, 1, 1, 37, 32}, true, 3);
}

TEST(MetalAttentionKernels, SdpaElementTypeNames) {
  using ondrel_metal::SdpaDType;
  EXPECT_EQ(ondrel_metal::debug_name(SdpaDType::BF16), std::string("BF16"));
  EXPECT_EQ(ondrel_metal::debug_name(SdpaDType::F16), std::string("F16"));
  EXPECT_EQ(ondrel_metal::debug_name(SdpaDType::F32), std::string("F32"));
  // The error text ends in the same spelling that debug_name gives.
  EXPECT_EQ(ondrel_metal::MetalKernelError::sdpa_head_dtype("vector", SdpaDType::F16).message(),
            "Sdpa vector got dtype F16");
}

}  // namespace
