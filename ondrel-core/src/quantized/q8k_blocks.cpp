// Q8K, the 256-value activation partner of the K formats, and bfloat16 rows.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ondrel/quantized/k_quants.hpp"
#include "quantized/quant_math.hpp"

namespace ondrel::quantized {
namespace {

// The value of largest magnitude, searched in 16 interleaved lanes: element
// 16t + 4b + a belongs to lane (a, b), each lane keeps its first strictly
// larger magnitude (a NaN stops the lane), and among equal magnitudes the
// lanes rank by a in the order 0, 2, 1, 3, then by b.
float q8k_max(const float* x) {
  static constexpr int kRankA[4] = {0, 2, 1, 3};
  float best = 0.0f, best_mag = 0.0f;
  int best_rank = 1 << 30;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      float mag = 0.0f, val = 0.0f;
      bool stopped = false;
      for (int t = 0; t < 16 && !stopped; ++t) {
        const float v = x[16 * t + 4 * b + a];
        if (std::isnan(v)) stopped = true;
        else if (std::fabs(v) > mag) {
          mag = std::fabs(v);
          val = v;
        }
      }
      const int rank = kRankA[a] * 4 + b;
      if (mag > best_mag || (mag == best_mag && mag > 0.0f && rank < best_rank)) {
        best_mag = mag;
        best = val;
        best_rank = rank;
      }
    }
  }
  return best;
}

}  // namespace

void from_float(std::span<const float> xs, std::span<BlockQ8K> ys) {
  const std::size_t nb = std::min(ys.size(), xs.size() / QK_K);
  for (std::size_t i = 0; i < nb; ++i) {
    const float* x = xs.data() + QK_K * i;
    BlockQ8K& y = ys[i];
    const float max = q8k_max(x);
    if (max == 0.0f) {
      std::memset(&y, 0, sizeof y);
      continue;
    }
    const float iscale = -127.0f / max;
    for (std::size_t p = 0; p < QK_K; ++p)
      y.qs[p] = static_cast<int8_t>(qm::clampi(qm::round_i32(iscale * x[p]), -128, 127));
    for (std::size_t g = 0; g < QK_K / 16; ++g) {
      int sum = 0;
      for (std::size_t p = 0; p < 16; ++p) sum += y.qs[16 * g + p];
      y.bsums[g] = static_cast<int16_t>(sum);
    }
    y.d = 1.0f / iscale;
  }
}

void to_float(std::span<const BlockQ8K> xs, std::span<float> ys) {
  const std::size_t nb = ys.size() / QK_K;
  qm::need(xs.size(), nb, "q8k to_float");
  for (std::size_t i = 0; i < nb; ++i)
    for (std::size_t p = 0; p < QK_K; ++p) ys[QK_K * i + p] = xs[i].d * static_cast<float>(xs[i].qs[p]);
}

float vec_dot(std::size_t, std::span<const BlockQ8K> xs, std::span<const BlockQ8K> ys) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    int32_t sumi = 0;
    for (std::size_t p = 0; p < QK_K; ++p) sumi += xs[i].qs[p] * ys[i].qs[p];
    sum += (xs[i].d * ys[i].d) * static_cast<float>(sumi);
  }
  return sum;
}

void bf16_to_float(std::span<const uint16_t> xs, std::span<float> ys) {
  if (xs.size() != ys.size()) panic("destination and source slices have different lengths");
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = fbits::bf16_to_f32(xs[i]);
}

}  // namespace ondrel::quantized
