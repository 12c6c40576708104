// The 256-value K formats: dequantisers and dot products against Q8K rows.
#include <algorithm>

#include "ondrel/quantized/k_quants.hpp"
#include "quantized/k_codes.hpp"
#include "quantized/quant_math.hpp"
#include "quantized/simd_dot.hpp"

namespace ondrel::quantized {
namespace {

using qm::h2f;

using simd::sums16;

// Integer part of one block pair: isum, and summs for the formats with a min.
struct BlockSums {
  // Scale times code products, summed over the block. Being integer, it does not depend on the
  // order of additions; rounding starts in update.
  int32_t isum = 0;
  // Stays 0 for Q3K and Q6K, whose update does not read it.
  int32_t summs = 0;
};

BlockSums block_sums(const BlockQ2K& x, const BlockQ8K& y) {
  int8_t c[QK_K];
  int32_t s16[16];
  kc::codes(x, c);
  sums16(c, y.qs, s16);
  BlockSums r;
  for (int j = 0; j < 16; ++j) {
    // Each scales byte holds two 4-bit fields, the scale low and the min high. 0x53 gives scale 3
    // and min 5: with s16[j] = 100 and bsums[j] = 20, isum grows by 300 and summs by 100.
    r.isum += (x.scales[j] & 0x0F) * s16[j];
    r.summs += (x.scales[j] >> 4) * y.bsums[j];
  }
  return r;
}
BlockSums block_sums(const BlockQ3K& x, const BlockQ8K& y) {
  int8_t c[QK_K];
  int32_t s16[16];
  kc::codes(x, c);
  sums16(c, y.qs, s16);
  BlockSums r;
  // Scales are stored with an offset of 32: a stored 35 weighs its run by 3, a stored 30 by -2.
  // decode must take off the same offset.
  for (int j = 0; j < 16; ++j) r.isum += (kc::scale_k3(j, x.scales) - 32) * s16[j];
  return r;
}
template <class B>
BlockSums block_sums_k4(const B& x, const BlockQ8K& y) {
  int8_t c[QK_K];
  int32_t s16[16];
  kc::codes(x, c);
  sums16(c, y.qs, s16);
  BlockSums r;
  // This layout has eight sub-blocks of 32 values, while s16 and bsums cover runs of 16, so
  // neighbours are added in pairs: j = 3 takes entries 6 and 7.
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    kc::scale_min_k4(j, x.scales, sc, m);
    r.isum += sc * (s16[2 * j] + s16[2 * j + 1]);
    r.summs += m * (y.bsums[2 * j] + y.bsums[2 * j + 1]);
  }
  return r;
}
// Forms the same two sums as block_sums_k4, but sums32_q4k takes the packed bytes directly and
// gives one sum per 32-value sub-block, so only bsums still needs pairing.
BlockSums block_sums(const BlockQ4K& x, const BlockQ8K& y) {
  int32_t s32[8];
  simd::sums32_q4k(x.qs, y.qs, s32);
  BlockSums r;
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    kc::scale_min_k4(j, x.scales, sc, m);
    r.isum += sc * s32[j];
    r.summs += m * (y.bsums[2 * j] + y.bsums[2 * j + 1]);
  }
  return r;
}
BlockSums block_sums(const BlockQ5K& x, const BlockQ8K& y) { return block_sums_k4(x, y); }
BlockSums block_sums(const BlockQ6K& x, const BlockQ8K& y) {
  int8_t c[QK_K];
  int32_t s16[16];
  kc::codes(x, c);
  sums16(c, y.qs, s16);
  BlockSums r;
  // Q6K has one scale per 16 values, used as stored, without offset or min.
  for (int j = 0; j < 16; ++j) r.isum += x.scales[j] * s16[j];
  return r;
}

// The running-sum update of each format, in its fixed evaluation order.
float update(float sum, const BlockQ2K& x, const BlockQ8K& y, BlockSums s) {
  // The min term leaves the running sum before the scaled term joins it. With sum 10, y.d 0.5, d
  // 2, dmin 1, isum 300 and summs 100: 10 - 50 = -40, then -40 + 300 = 260. Regrouping can change
  // the last bits.
  return (sum - (y.d * h2f(x.dmin)) * static_cast<float>(s.summs)) + (y.d * h2f(x.d)) * static_cast<float>(s.isum);
}
float update(float sum, const BlockQ3K& x, const BlockQ8K& y, BlockSums s) {
  return sum + (y.d * h2f(x.d)) * static_cast<float>(s.isum);
}
float update(float sum, const BlockQ4K& x, const BlockQ8K& y, BlockSums s) {
  return (sum - (y.d * h2f(x.dmin)) * static_cast<float>(s.summs)) + (y.d * h2f(x.d)) * static_cast<float>(s.isum);
}
float update(float sum, const BlockQ5K& x, const BlockQ8K& y, BlockSums s) {
  // Unlike Q2K and Q4K, the block's two terms are combined first and their difference is added, so
  // these bodies cannot be merged without changing the rounding.
  return sum + ((y.d * h2f(x.d)) * static_cast<float>(s.isum) - (y.d * h2f(x.dmin)) * static_cast<float>(s.summs));
}
float update(float sum, const BlockQ6K& x, const BlockQ8K& y, BlockSums s) {
  return sum + (h2f(x.d) * y.d) * static_cast<float>(s.isum);
}

template <class B>
float dot(std::span<const B> xs, std::span<const BlockQ8K> ys) {
  float sum = 0.0f;
  // Surplus blocks on the longer side are ignored; an empty side gives 0.
  const std::size_t nb = std::min(xs.size(), ys.size());
  for (std::size_t i = 0; i < nb; ++i) sum = update(sum, xs[i], ys[i], block_sums(xs[i], ys[i]));
  return sum;
}

// Each row keeps its own sum and takes the updates in the order dot uses. The shortest of the five
// spans bounds all four rows.
template <class B>
std::array<float, 4> dot4(std::span<const B> x0, std::span<const B> x1, std::span<const B> x2,
                          std::span<const B> x3, std::span<const BlockQ8K> y) {
  const std::span<const B> rows[4] = {x0, x1, x2, x3};
  std::size_t nb = y.size();
  for (const auto& r : rows) nb = std::min(nb, r.size());
  std::array<float, 4> sum = {0.0f, 0.0f, 0.0f, 0.0f};
  // Blocks run outside and rows inside, so one activation block serves all four rows before the
  // next is read.
  for (std::size_t i = 0; i < nb; ++i)
    for (int r = 0; r < 4; ++r) sum[r] = update(sum[r], rows[r][i], y[i], block_sums(rows[r][i], y[i]));
  return sum;
}

// Dequantisation: y = a x c - b per value, a and b formed once per sub-block.
template <class B>
void decode_asym(const B& x, float* y, int sub, const int* sc, const int* m) {
  int8_t c[QK_K];
  kc::codes(x, c);
  const float D = h2f(x.d), M = h2f(x.dmin);
  // Q2K passes sub 16 and Q4K and Q5K pass 32, so sc and m must hold 16 or 8 entries to match.
  for (int j = 0; j < kc::kQK / sub; ++j) {
    const float a = D * static_cast<float>(sc[j]);
    const float b = M * static_cast<float>(m[j]);
    // With D 0.5, scale 3, M 0.25 and min 2, a is 1.5 and b is 0.5, so code 3 decodes to 4.5 - 0.5
    // = 4.
    for (int p = sub * j; p < sub * (j + 1); ++p) y[p] = a * static_cast<float>(c[p]) - b;
  }
}
// For formats without a min. The caller must have taken off any scale offset, as the Q3K decode
// does.
void decode_sym(const int8_t* c, float D, const int* s, float* y) {
  for (int j = 0; j < 16; ++j) {
    const float a = D * static_cast<float>(s[j]);
    for (int p = 16 * j; p < 16 * (j + 1); ++p) y[p] = a * static_cast<float>(c[p]);
  }
}

void decode(const BlockQ2K& x, float* y) {
  int sc[16], m[16];
  for (int j = 0; j < 16; ++j) {
    // The same field split as in block_sums, so dot products and decoded values read a block
    // alike.
    sc[j] = x.scales[j] & 0x0F;
    m[j] = x.scales[j] >> 4;
  }
  decode_asym(x, y, 16, sc, m);
}
template <class B>
void decode_k4(const B& x, float* y) {
  int sc[8], m[8];
  for (int j = 0; j < 8; ++j) kc::scale_min_k4(j, x.scales, sc[j], m[j]);
  decode_asym(x, y, 32, sc, m);
}
void decode(const BlockQ4K& x, float* y) { decode_k4(x, y); }
void decode(const BlockQ5K& x, float* y) { decode_k4(x, y); }
void decode(const BlockQ3K& x, float* y) {
  int8_t c[QK_K];
  int s[16];
  kc::codes(x, c);
  for (int j = 0; j < 16; ++j) s[j] = kc::scale_k3(j, x.scales) - 32;
  decode_sym(c, h2f(x.d), s, y);
}
void decode(const BlockQ6K& x, float* y) {
  int8_t c[QK_K];
  int s[16];
  kc::codes(x, c);
  for (int j = 0; j < 16; ++j) s[j] = x.scales[j];
  decode_sym(c, h2f(x.d), s, y);
}

template <class B>
void decode_whole_chunks(std::span<const B> xs, std::span<float> ys) {
  // The division rounds down, so only whole blocks are written: room for 600 values takes 2 blocks
  // and leaves the last 88 values untouched.
  const std::size_t nb = std::min(xs.size(), ys.size() / QK_K);
  for (std::size_t i = 0; i < nb; ++i) decode(xs[i], ys.data() + QK_K * i);
}

}  // namespace

void to_float(std::span<const BlockQ2K> xs, std::span<float> ys) { decode_whole_chunks(xs, ys); }
void to_float(std::span<const BlockQ3K> xs, std::span<float> ys) { decode_whole_chunks(xs, ys); }
void to_float(std::span<const BlockQ4K> xs, std::span<float> ys) { decode_whole_chunks(xs, ys); }
void to_float(std::span<const BlockQ5K> xs, std::span<float> ys) { decode_whole_chunks(xs, ys); }
void to_float(std::span<const BlockQ6K> xs, std::span<float> ys) {
  // Q6K hands both sizes to qm::need before decoding; the other four formats go straight to the
  // clamped loop.
  qm::need(ys.size(), QK_K * xs.size(), "q6k to_float");
  decode_whole_chunks(xs, ys);
}

// The count is unnamed and unused in these overloads: the block spans set the length.
float vec_dot(std::size_t, std::span<const BlockQ2K> xs, std::span<const BlockQ8K> ys) { return dot(xs, ys); }
float vec_dot(std::size_t, std::span<const BlockQ3K> xs, std::span<const BlockQ8K> ys) { return dot(xs, ys); }
float vec_dot(std::size_t, std::span<const BlockQ4K> xs, std::span<const BlockQ8K> ys) { return dot(xs, ys); }
float vec_dot(std::size_t, std::span<const BlockQ5K> xs, std::span<const BlockQ8K> ys) { return dot(xs, ys); }
float vec_dot(std::size_t, std::span<const BlockQ6K> xs, std::span<const BlockQ8K> ys) { return dot(xs, ys); }

// Reached through BlockFormat::dot4 for the formats that set Four.
std::array<float, 4> vec_dot_4(std::size_t, std::span<const BlockQ4K> x0, std::span<const BlockQ4K> x1,
                               std::span<const BlockQ4K> x2, std::span<const BlockQ4K> x3,
                               std::span<const BlockQ8K> y) {
  return dot4(x0, x1, x2, x3, y);
}
std::array<float, 4> vec_dot_4(std::size_t, std::span<const BlockQ6K> x0, std::span<const BlockQ6K> x1,
                               std::span<const BlockQ6K> x2, std::span<const BlockQ6K> x3,
                               std::span<const BlockQ8K> y) {
  return dot4(x0, x1, x2, x3, y);
}

}  // namespace ondrel::quantized
