// Quantisers of the 256-value K formats, plain and importance-weighted: fit
// per-sub-block scales (and mins), quantise those against f16 super-block
// scales, then requantise every value against the stored scales and pack.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "ondrel/quantized/k_quants.hpp"
#include "ondrel/quantized/scale_search.hpp"
#include "quantized/k_codes.hpp"
#include "quantized/quant_math.hpp"

namespace ondrel::quantized {
namespace {

using qm::clampi;
using qm::f2h;
using qm::h2f;
using qm::round_i32;

using Weights = std::optional<std::span<const float>>;

// Largest of 0 and the values, NaN ignored.
float max0(const float* v, int n) {
  // Starting from 0 means that negative or NaN-only input yields 0, which the callers treat as "no
  // scale" instead of dividing by it.
  float m = 0.0f;
  for (int i = 0; i < n; ++i)
    if (v[i] > m) m = v[i];
  return m;
}

// Per block: the values, and the importance weights when weighted.
struct Ctx {
  // Both pointers are borrowed and cover one super-block of 256 values. Leaving w null is what
  // selects the plain path in quantize_block.
  const float* x;
  const float* w = nullptr;  // per-value weights (importance-weighted only)
  // Formats with 32-value sub-blocks fill only the first eight sums. The plain path leaves them
  // zero and does not read them.
  float sw[16] = {};         // per-sub-block weight sums
};

// ---- requantise and pack, shared by the plain and weighted quantisers

void finish(BlockQ2K& y, const float* x, uint8_t* L) {
  // The scales are read back from their stored half-precision form, so the codes compensate for
  // the rounding of d and dmin. This is why the caller must store d, dmin and scales before
  // calling finish.
  const float D = h2f(y.d), M = h2f(y.dmin);
  for (int j = 0; j < 16; ++j) {
    const float a = D * static_cast<float>(y.scales[j] & 0x0F);
    // A zero scale would divide by zero. The codes already in L are kept instead, so L must be
    // initialised on entry.
    if (a == 0.0f) continue;
    const float b = M * static_cast<float>(y.scales[j] >> 4);
    // This inverts x = a * L - b. With a = 0.5 and b = 1, x = 0.2 gives 2.4, so code 2, which
    // stands for 0.0.
    for (int p = 16 * j; p < 16 * (j + 1); ++p) L[p] = static_cast<uint8_t>(clampi(round_i32((x[p] + b) / a), 0, 3));
  }
  for (int h = 0; h < 2; ++h)
    for (int u = 0; u < 32; ++u) {
      const uint8_t* l = L + 128 * h + u;
      // Four codes that lie 32 elements apart share a byte, in the layout that kc::codes reads.
      // They are ORed without a mask, so each must fit in two bits.
      y.qs[32 * h + u] = static_cast<uint8_t>(l[0] | (l[32] << 2) | (l[64] << 4) | (l[96] << 6));
    }
}

// Refits the codes of the two formats with eight sub-blocks against their unpacked stored scales
// and mins. It only fills L with 0 .. nmax; packing is left to the caller because Q5K has to split
// off a fifth bit first.
template <class B>
void requant_k4(const B& y, const float* x, uint8_t* L, int nmax) {
  const float D = h2f(y.d), M = h2f(y.dmin);
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    kc::scale_min_k4(j, y.scales, sc, m);
    const float a = D * static_cast<float>(sc);
    // As in the Q2K case, a sub-block with zero scale keeps its codes from L, which
    // quantize_block_k4 set to zero.
    if (a == 0.0f) continue;
    const float b = M * static_cast<float>(m);
    for (int p = 32 * j; p < 32 * (j + 1); ++p)
      L[p] = static_cast<uint8_t>(clampi(round_i32((x[p] + b) / a), 0, nmax));
  }
}
void finish(BlockQ4K& y, const float* x, uint8_t* L) {
  requant_k4(y, x, L, 15);
  for (int g = 0; g < 4; ++g)
    for (int u = 0; u < 32; ++u) y.qs[32 * g + u] = static_cast<uint8_t>(L[64 * g + u] | (L[64 * g + 32 + u] << 4));
}
void finish(BlockQ5K& y, const float* x, uint8_t* L) {
  requant_k4(y, x, L, 31);
  // The loop below only sets bits, so bits left over from earlier block contents would corrupt
  // codes.
  std::memset(y.qh, 0, sizeof y.qh);
  for (int p = 0; p < kc::kQK; ++p) {
    // Code 21 at p = 70 becomes 5 and sets bit 2 of qh[6]. The 16 must be taken off here, since
    // the nibble packing below does not mask and a fifth bit would run into the neighbouring code.
    if (L[p] > 15) {
      L[p] = static_cast<uint8_t>(L[p] - 16);
      y.qh[p % 32] = static_cast<uint8_t>(y.qh[p % 32] | (1u << (p / 32)));
    }
  }
  for (int g = 0; g < 4; ++g)
    for (int u = 0; u < 32; ++u) y.qs[32 * g + u] = static_cast<uint8_t>(L[64 * g + u] | (L[64 * g + 32 + u] << 4));
}
void finish(BlockQ3K& y, const float* x, uint8_t* L) {
  const float D = h2f(y.d);
  for (int j = 0; j < 16; ++j) {
    // Sub-block scales are stored with an offset of 32, so a stored 32 means a scale of zero and
    // the sub-block keeps the codes it came with.
    const float a = D * static_cast<float>(kc::scale_k3(j, y.scales) - 32);
    if (a == 0.0f) continue;
    // The signed code is shifted to 0 .. 7 for packing. A quotient of -2.3 rounds to -2 and is
    // held as 2.
    for (int p = 16 * j; p < 16 * (j + 1); ++p) L[p] = static_cast<uint8_t>(clampi(round_i32(x[p] / a), -4, 3) + 4);
  }
  std::memset(y.hmask, 0, sizeof y.hmask);
  for (int p = 0; p < kc::kQK; ++p) {
    // Codes 4 to 7 stand for 0 to 3: they set the mask bit and lose the 4, leaving two bits for
    // qs. Code 2 leaves the bit clear, and kc::codes turns it back into 2 - 4 = -2.
    if (L[p] > 3) {
      y.hmask[p % 32] = static_cast<uint8_t>(y.hmask[p % 32] | (1u << (p / 32)));
      L[p] = static_cast<uint8_t>(L[p] - 4);
    }
  }
  for (int h = 0; h < 2; ++h)
    for (int u = 0; u < 32; ++u) {
      const uint8_t* l = L + 128 * h + u;
      y.qs[32 * h + u] = static_cast<uint8_t>(l[0] | (l[32] << 2) | (l[64] << 4) | (l[96] << 6));
    }
}
void finish(BlockQ6K& y, const float* x, uint8_t* L) {
  const float D = h2f(y.d);
  for (int j = 0; j < 16; ++j) {
    // The scales here are plain signed bytes without an offset. Where the product is zero, the
    // codes from the first search stay in L.
    const float a = D * static_cast<float>(y.scales[j]);
    if (a == 0.0f) continue;
    // The shift by 32 makes codes 0 .. 63, which split cleanly into a nibble and a two-bit pair.
    for (int p = 16 * j; p < 16 * (j + 1); ++p) L[p] = static_cast<uint8_t>(clampi(round_i32(x[p] / a), -32, 31) + 32);
  }
  for (int h = 0; h < 2; ++h)
    for (int u = 0; u < 32; ++u) {
      const uint8_t* l = L + 128 * h + u;
      // Elements 64 apart share a ql byte, while the high pairs of four elements 32 apart share a
      // qh byte. kc::codes depends on exactly this pairing.
      y.ql[64 * h + u] = static_cast<uint8_t>((l[0] & 0x0F) | ((l[64] & 0x0F) << 4));
      y.ql[64 * h + 32 + u] = static_cast<uint8_t>((l[32] & 0x0F) | ((l[96] & 0x0F) << 4));
      y.qh[32 * h + u] = static_cast<uint8_t>((l[0] >> 4) | ((l[32] >> 4) << 2) | ((l[64] >> 4) << 4) | ((l[96] >> 4) << 6));
    }
}

// ---- second level

void store_q4k_scales(uint8_t* scales, const float* sc, const float* mn, float max_scale, float max_min,
                      uint16_t& d, uint16_t& dmin) {
  // The largest scale maps to 63. With max_scale = 1.26 the factor is 50, so a scale of 0.5 gets
  // code 25 and d is 0.02. A maximum of zero gives factor 0 and avoids the division.
  const float is = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
  const float im = max_min > 0.0f ? 63.0f / max_min : 0.0f;
  int ls[8], lm[8];
  for (int j = 0; j < 8; ++j) {
    // The cap keeps a code inside its six bits; pack_scale_min_k4 writes the first four sub-blocks
    // without masking.
    ls[j] = std::min(round_i32(is * sc[j]), 63);
    lm[j] = std::min(round_i32(im * mn[j]), 63);
  }
  kc::pack_scale_min_k4(ls, lm, scales);
  d = f2h(max_scale / 63.0f);
  dmin = f2h(max_min / 63.0f);
}

// Q6K second level: the largest-magnitude scale becomes -128.
void store_q6k_scales(BlockQ6K& y, const float* sc) {
  const float max_scale = qm::first_absmax(sc, 16);
  // With an extreme scale of 2 the factor is -64 and d is -1/64. The scale 2 becomes -128, while
  // -2 would become 128, one past the signed byte, and is capped at 127.
  const float iscale = -128.0f / max_scale;
  y.d = f2h(1.0f / iscale);
  for (int j = 0; j < 16; ++j) y.scales[j] = static_cast<int8_t>(std::min(round_i32(iscale * sc[j]), 127));
}

// ---- one block, plain (c.w null) or importance-weighted

void quantize_block(const Ctx& c, BlockQ2K& y) {
  float sc[16], mn[16];
  // Zeroed because finish skips sub-blocks whose stored scale is zero, and those codes are still
  // packed.
  uint8_t L[QK_K] = {};
  for (int j = 0; j < 16; ++j) {
    std::span<const float> xj(c.x + 16 * j, 16);
    // Both searches return a scale and a min for 16 values with codes 0 .. 3. The weighted one
    // also takes the matching slice of the weights.
    const auto r = c.w ? make_qkx3_quants(3, xj, std::span<const float>(c.w + 16 * j, 16), 36, false, -0.9f, 0.05f)
                       : make_qkx1_quants(3, 5, xj);
    sc[j] = r.first;
    mn[j] = r.second;
  }
  if (c.w) {
    uint8_t ls[16], lm[16];
    // Scales and mins are quantised separately to four bits, both weighted by the sub-block sums,
    // so sub-blocks with more weight count for more in the choice of the two steps.
    const float db = make_qp_quants(15, std::span<const float>(sc, 16), ls, std::span<const float>(c.sw, 16));
    const float mb = make_qp_quants(15, std::span<const float>(mn, 16), lm, std::span<const float>(c.sw, 16));
    for (int j = 0; j < 16; ++j) y.scales[j] = static_cast<uint8_t>(ls[j] | (lm[j] << 4));
    y.d = f2h(db);
    y.dmin = f2h(mb);
  } else {
    const float max_scale = max0(sc, 16), max_min = max0(mn, 16);
    int ls[16] = {}, lm[16] = {};
    // With a largest scale of 0.3 the factor is 50: a scale of 0.1 gets code 5 and d is 0.02. If
    // no scale is positive, the codes stay zero and d is stored as zero.
    if (max_scale > 0.0f) {
      const float iscale = 15.0f / max_scale;
      for (int j = 0; j < 16; ++j) ls[j] = round_i32(iscale * sc[j]) & 0xFF;
      y.d = f2h(max_scale / 15.0f);
    } else {
      y.d = 0;
    }
    if (max_min > 0.0f) {
      const float iscale = 15.0f / max_min;
      for (int j = 0; j < 16; ++j) lm[j] = round_i32(iscale * mn[j]);
      y.dmin = f2h(max_min / 15.0f);
    } else {
      y.dmin = 0;
    }
    // The scale goes in the low nibble and the min in the high one, as finish reads them.
    for (int j = 0; j < 16; ++j) y.scales[j] = static_cast<uint8_t>(ls[j] | (lm[j] << 4));
  }
  finish(y, c.x, L);
}

// Common path of Q4K and Q5K, which differ only in nmax and in the finish overload picked by the
// block type. It fits eight sub-blocks of 32 values, stores 6-bit scales and mins, then lets
// finish derive the final codes from what was stored.
template <class B>
void quantize_block_k4(const Ctx& c, B& y, int nmax) {
  float sc[8], mn[8];
  uint8_t L[QK_K] = {};
  for (int j = 0; j < 8; ++j) {
    std::span<const float> xj(c.x + 32 * j, 32);
    const auto r = c.w ? make_qkx3_quants(nmax, xj, std::span<const float>(c.w + 32 * j, 32), 36, false, -0.9f, 0.05f)
                       : make_qkx1_quants(nmax, 5, xj);
    sc[j] = r.first;
    mn[j] = r.second;
  }
  if (c.w) {
    uint8_t ls[8], lm[8];
    const float db = make_qp_quants(63, std::span<const float>(sc, 8), ls, std::span<const float>(c.sw, 8));
    const float mb = make_qp_quants(63, std::span<const float>(mn, 8), lm, std::span<const float>(c.sw, 8));
    int is[8], im[8];
    // The search writes bytes, whereas the packer takes ints.
    for (int j = 0; j < 8; ++j) {
      is[j] = ls[j];
      im[j] = lm[j];
    }
    kc::pack_scale_min_k4(is, im, y.scales);
    y.d = f2h(db);
    y.dmin = f2h(mb);
  } else {
    store_q4k_scales(y.scales, sc, mn, max0(sc, 8), max0(mn, 8), y.d, y.dmin);
  }
  finish(y, c.x, L);
}
void quantize_block(const Ctx& c, BlockQ4K& y) { quantize_block_k4(c, y, 15); }
void quantize_block(const Ctx& c, BlockQ5K& y) { quantize_block_k4(c, y, 31); }

void quantize_block(const Ctx& c, BlockQ3K& y) {
  float sc[16];
  uint8_t L[QK_K] = {};
  if (c.w) {
    int8_t codes[QK_K];
    for (int j = 0; j < 16; ++j)
      sc[j] = make_qx_quants(4, std::span<const float>(c.x + 16 * j, 16), std::span<int8_t>(codes + 16 * j, 16), 1,
                             std::span<const float>(c.w + 16 * j, 16));
    // The search codes seed L so that sub-blocks whose stored scale turns out to be zero still
    // have codes to pack; finish replaces the others.
    for (int p = 0; p < kc::kQK; ++p) L[p] = static_cast<uint8_t>(codes[p]);
    int8_t ls[16];
    const float db = make_qx_quants(32, std::span<const float>(sc, 16), ls, 1, std::span<const float>(c.sw, 16));
    int k[16];
    // No offset is added here, unlike in the plain branch: the codes from make_qx_quants are used
    // as already shifted by 32.
    for (int j = 0; j < 16; ++j) k[j] = ls[j];
    kc::pack_scales_k3(k, y.scales);
    y.d = f2h(db);
  } else {
    for (int j = 0; j < 16; ++j) sc[j] = make_q3_quants(std::span<const float>(c.x + 16 * j, 16), 4, true);
    const float max_scale = qm::first_absmax(sc, 16);
    // If every scale is zero, the codes stay 0, which reads back as -32. That is harmless because
    // d is zero too, and so is the product.
    int k[16] = {};
    if (max_scale != 0.0f) {
      // An extreme scale of 0.5 gives a factor of -64 and d = -1/64. A scale of 0.25 becomes -16,
      // is stored as 16 and reads back as (16 - 32) * -1/64 = 0.25.
      const float iscale = -32.0f / max_scale;
      // An opposite scale of equal magnitude would reach +32, so it is clamped to 31 before the
      // offset is added.
      for (int j = 0; j < 16; ++j) k[j] = clampi(round_i32(iscale * sc[j]), -32, 31) + 32;
      y.d = f2h(1.0f / iscale);
    } else {
      y.d = 0;
    }
    kc::pack_scales_k3(k, y.scales);
  }
  finish(y, c.x, L);
}

void quantize_block(const Ctx& c, BlockQ6K& y) {
  float sc[16];
  int8_t codes[QK_K];
  for (int j = 0; j < 16; ++j) {
    // Stays empty on the plain path, so one search call serves both cases.
    Weights w;
    if (c.w) w = std::span<const float>(c.w + 16 * j, 16);
    sc[j] = make_qx_quants(32, std::span<const float>(c.x + 16 * j, 16), std::span<int8_t>(codes + 16 * j, 16), 1, w);
  }
  uint8_t L[QK_K];
  for (int p = 0; p < kc::kQK; ++p) L[p] = static_cast<uint8_t>(codes[p]);
  // This must come before finish, which recomputes the codes from the stored d and scales.
  store_q6k_scales(y, sc);
  finish(y, c.x, L);
}

// A super-block that cannot stand for its values -- one of them NaN or
// infinite, or so large that the stored scales do not reach it (it would
// come back finite and far off) -- stores NaN scales, so that every value it
// gives back is NaN: never a finite value where there was none, nor one
// unrelated to the value it replaces.
template <class B>
void mark_unrepresented(const float* x, B& y) {
  float back[QK_K];
  // Decoding the finished block shows what a reader would get, including any infinity caused by a
  // scale that overflowed half precision.
  to_float(std::span<const B>(&y, 1), std::span<float>(back, QK_K));
  float top = 0.0f, top_back = 0.0f;
  bool bad = false;
  for (int p = 0; p < kc::kQK; ++p) {
    bad = bad || !std::isfinite(x[p]) || !std::isfinite(back[p]);
    // These maxima feed the range test below: 100000 that comes back as 40000 is rejected, as
    // 60000 it is kept. A NaN leaves them unchanged, but bad has already recorded it.
    top = std::max(top, std::fabs(x[p]));
    top_back = std::max(top_back, std::fabs(back[p]));
  }
  // Past the largest half-precision value the scales may overflow: the
  // largest magnitude must then still come back to within half of itself.
  if (top > 65504.0f && !(top_back >= 0.5f * top)) bad = true;
  if (!bad) return;
  // NaN times any code is NaN, so the packed codes and sub-block scales can stay as they are.
  // Formats without a dmin field skip the next step.
  y.d = qm::kHalfNaN;
  if constexpr (requires { y.dmin; }) y.dmin = qm::kHalfNaN;
}

template <class B>
void plain(std::span<const float> xs, std::span<B> ys, std::size_t nb) {
  for (std::size_t i = 0; i < nb; ++i) {
    Ctx c;
    c.x = xs.data() + QK_K * i;
    // Ctx is built afresh with w null, which selects the plain searches. The check that follows
    // decodes the block, so it has to run after quantization.
    quantize_block(c, ys[i]);
    mark_unrepresented(c.x, ys[i]);
  }
}

// Builds per-value weights and sub-block weight sums for each block, then runs the same two steps
// as plain. One row of importances serves every row of xs. The sub argument must match the
// sub-block size that quantize_block uses for B, since sw is indexed by sub-block.
template <class B>
void weighted(std::span<const float> xs, std::span<B> ys, std::size_t nb, std::span<const float> imp,
              std::size_t n_per_row, bool q2k, int sub) {
  // Fewer than 256 values per row would make R zero, and t % R below would divide by zero.
  if (n_per_row < QK_K) panic("from_float_imatrix: rows of " + std::to_string(n_per_row) + " values hold no block");
  const std::size_t R = n_per_row / QK_K;
  qm::need(imp.size(), QK_K * R, "from_float_imatrix importance row");
  for (std::size_t t = 0; t < nb; ++t) {
    const float* x = xs.data() + QK_K * t;
    // With 1024 values per row R is 4, so block 6 uses the importances of block 2, values 512 to
    // 767.
    const float* im = imp.data() + QK_K * (t % R);
    float w[QK_K];
    constexpr bool kSix = std::is_same_v<B, BlockQ6K>;
    // Q6K takes the importances as they are; the other formats also weight by magnitude.
    if (kSix) {
      for (int p = 0; p < kc::kQK; ++p) w[p] = im[p];
    } else {
      float sumx2 = 0.0f;
      for (int p = 0; p < kc::kQK; ++p) sumx2 = sumx2 + x[p] * x[p];
      // The mean square, doubled for formats other than Q2K. If every value is 3, it is 9 for Q2K
      // and 18 otherwise. Adding it under the root leaves zeros with some weight while larger
      // values count for more.
      const float sigma2 = q2k ? sumx2 / 256.0f : (2.0f * sumx2) / 256.0f;
      for (int p = 0; p < kc::kQK; ++p) w[p] = im[p] * std::sqrt(sigma2 + x[p] * x[p]);
    }
    Ctx c;
    c.x = x;
    c.w = w;
    // Gives 16 sums for 16-value sub-blocks and 8 for 32-value ones.
    for (int j = 0; j < kc::kQK / sub; ++j) {
      float s = 0.0f;
      for (int p = sub * j; p < sub * (j + 1); ++p) s = s + w[p];
      c.sw[j] = s;
    }
    quantize_block(c, ys[t]);
    mark_unrepresented(x, ys[t]);
  }
}

// Values past the last full 256 and blocks without input are left alone, so 600 values fill at
// most two blocks.
std::size_t whole_blocks(std::size_t nx, std::size_t ny) { return std::min(nx / QK_K, ny); }

}  // namespace

void from_float(std::span<const float> xs, std::span<BlockQ2K> ys) { plain(xs, ys, whole_blocks(xs.size(), ys.size())); }
void from_float(std::span<const float> xs, std::span<BlockQ3K> ys) { plain(xs, ys, whole_blocks(xs.size(), ys.size())); }
void from_float(std::span<const float> xs, std::span<BlockQ4K> ys) { plain(xs, ys, whole_blocks(xs.size(), ys.size())); }
void from_float(std::span<const float> xs, std::span<BlockQ5K> ys) { plain(xs, ys, whole_blocks(xs.size(), ys.size())); }
void from_float(std::span<const float> xs, std::span<BlockQ6K> ys) {
  // Q6K requires input for every output block, where the overloads above stop at the shorter side.
  qm::need(xs.size(), QK_K * ys.size(), "q6k from_float");
  plain(xs, ys, ys.size());
}

void from_float_imatrix(std::span<const float> xs, std::span<BlockQ2K> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  // The flag picks the undoubled mean square in weighted, and 16 is the sub-block size.
  weighted(xs, ys, whole_blocks(xs.size(), ys.size()), imp, n_per_row, true, 16);
}
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ3K> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  weighted(xs, ys, whole_blocks(xs.size(), ys.size()), imp, n_per_row, false, 16);
}
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ4K> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  // Q4K and Q5K have eight sub-blocks of 32 values, so the weight sums are taken over 32.
  weighted(xs, ys, whole_blocks(xs.size(), ys.size()), imp, n_per_row, false, 32);
}
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ5K> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  weighted(xs, ys, whole_blocks(xs.size(), ys.size()), imp, n_per_row, false, 32);
}
void from_float_imatrix(std::span<const float> xs, std::span<BlockQ6K> ys, std::span<const float> imp,
                        std::size_t n_per_row) {
  qm::need(xs.size(), QK_K * ys.size(), "q6k from_float_imatrix");
  weighted(xs, ys, ys.size(), imp, n_per_row, false, 16);
}

}  // namespace ondrel::quantized
