// Sub-block scale fitting of the K-format quantisers.
#include "ondrel/quantized/scale_search.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "quantized/quant_math.hpp"

namespace ondrel::quantized {
namespace {

using qm::clampi;
using qm::round_i32;

// Key ordering floats as the IEEE total order.
int32_t total_key(float f) {
  // Reading the bits as an integer already orders non-negative floats. Negative ones run
  // backwards, so their lower 31 bits are flipped: -0.0 becomes -1, just below the key 0 of +0.0.
  int32_t i = std::bit_cast<int32_t>(f);
  return i < 0 ? (i ^ 0x7FFFFFFF) : i;
}

// Squares in integers, so rounding can occur only in the conversion; the product fits while the
// magnitude of l is at most 46340.
inline float sq(int32_t l) { return static_cast<float>(l * l); }

}  // namespace

// Fits one signed scale for levels -nmax to nmax - 1, weighting each value by its own square. The
// levels are worked out locally and dropped; the caller receives the scale alone.
float make_q3_quants(std::span<const float> x, int32_t nmax, bool do_rmse) {
  if (nmax < 1) panic("make_q3_quants: nmax must be at least 1");
  const std::size_t n = x.size();
  if (n == 0) return 0.0f;
  const float max = qm::first_absmax(x.data(), x.size());
  if (max == 0.0f) return 0.0f;
  // The minus sign sends the largest value to -nmax, the end with one more level. With nmax 4 and
  // max 2.0, iscale is -2, the level is -4 and the scale -0.5 gives back 2.0.
  const float iscale = static_cast<float>(-nmax) / max;
  if (!do_rmse) return 1.0f / iscale;
  int32_t l[32];
  // Guards the fixed array l; the return above does not use it and so takes any length.
  if (n > 32) panic("make_q3_quants: at most 32 values");
  float sumlx = 0.0f, suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    l[i] = clampi(round_i32(iscale * x[i]), -nmax, nmax - 1);
    const float w = x[i] * x[i];
    // For fixed levels the least-squares scale is sumlx / suml2, and the error it removes is sumlx
    // * sumlx / suml2. The passes below try to raise that second quantity.
    sumlx = sumlx + (x[i] * w) * static_cast<float>(l[i]);
    suml2 = suml2 + w * sq(l[i]);
  }
  for (int itry = 0; itry < 5; ++itry) {
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = x[i] * x[i];
      const float wx = x[i] * w;
      // Takes value i out of the sums, so slx / sl2 is the scale fitted to the others, and x[i] *
      // sl2 / slx is x[i] measured in that scale.
      float slx = sumlx - wx * static_cast<float>(l[i]);
      // Requiring a positive sum also keeps the division below away from zero, and the negated
      // test skips NaN.
      if (!(slx > 0.0f)) continue;
      float sl2 = suml2 - w * sq(l[i]);
      const int32_t nl = clampi(round_i32((x[i] * sl2) / slx), -nmax, nmax - 1);
      if (nl == l[i]) continue;
      slx = slx + wx * static_cast<float>(nl);
      sl2 = sl2 + w * sq(nl);
      // Compares slx * slx / sl2 with sumlx * sumlx / suml2 by cross-multiplying. The test is
      // strict, so a tie keeps the old level; the level and both sums must change together.
      if (sl2 > 0.0f && suml2 * (slx * slx) > (sumlx * sumlx) * sl2) {
        l[i] = nl;
        sumlx = slx;
        suml2 = sl2;
        ++changed;
      }
    }
    if (changed == 0) break;
  }
  return sumlx / suml2;
}

// Fits a signed scale and stores levels shifted by nmax, so L holds 0 to 2 * nmax - 1, which fits
// int8_t up to nmax 64. The stages are a first fit, re-rounding with the refitted scale,
// single-value moves and, from rmse_type 3, a search over nearby scales.
float make_qx_quants(int32_t nmax, std::span<const float> x, std::span<int8_t> L, int32_t rmse_type,
                     std::optional<std::span<const float>> weights) {
  if (nmax < 1) panic("make_qx_quants: nmax must be at least 1");
  const std::size_t n = x.size();
  qm::need(L.size(), n, "make_qx_quants levels");
  if (weights) qm::need(weights->size(), n, "make_qx_quants weights");
  const float max = qm::first_absmax(x.data(), x.size());
  // With scale 0 the levels carry no information, so plain zeros are stored rather than the
  // shifted zero nmax.
  if (max == 0.0f) {
    for (std::size_t i = 0; i < n; ++i) L[i] = 0;
    return 0.0f;
  }
  auto level = [nmax](float iscale, float v) { return clampi(round_i32(iscale * v), -nmax, nmax - 1); };
  float iscale = static_cast<float>(-nmax) / max;
  if (rmse_type == 0) {
    for (std::size_t i = 0; i < n; ++i) L[i] = static_cast<int8_t>(nmax + level(iscale, x[i]));
    return 1.0f / iscale;
  }
  // Given weights override the type; otherwise odd types weight by the square of the value and
  // even ones equally.
  auto weight = [&](std::size_t i) {
    if (weights) return (*weights)[i];
    return rmse_type % 2 == 1 ? x[i] * x[i] : 1.0f;
  };
  float sumlx = 0.0f, suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t l = level(iscale, x[i]);
    L[i] = static_cast<int8_t>(nmax + l);
    const float w = weight(i);
    sumlx = sumlx + (x[i] * w) * static_cast<float>(l);
    suml2 = suml2 + (w * static_cast<float>(l)) * static_cast<float>(l);
  }
  // With nmax 4, unit weights and values 2 and -1, the levels are -4 and 2, the sums -10 and 20,
  // and the scale -0.5.
  float scale = sumlx / suml2;
  for (int itry = 0; itry < 3; ++itry) {
    iscale = 1.0f / scale;
    bool changed = false;
    float slx = 0.0f, sl2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = level(iscale, x[i]);
      // Compares with the stored levels without writing them, so that a rejected round leaves L,
      // the sums and scale consistent.
      if (nmax + l != L[i]) changed = true;
      const float w = weight(i);
      slx = slx + (x[i] * w) * static_cast<float>(l);
      sl2 = sl2 + (w * static_cast<float>(l)) * static_cast<float>(l);
    }
    // Equals sumlx * sumlx / suml2, the figure the candidate's slx * slx / sl2 has to beat.
    const float best = sumlx * scale;
    if (!changed || sl2 == 0.0f || !(slx * slx > best * sl2)) break;
    for (std::size_t i = 0; i < n; ++i) L[i] = static_cast<int8_t>(nmax + level(iscale, x[i]));
    sumlx = slx;
    suml2 = sl2;
    scale = slx / sl2;
  }
  float best = sumlx * scale;
  for (int itry = 0; itry < 5; ++itry) {
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float w = weight(i);
      const int32_t l = L[i] - nmax;
      const float wx = x[i] * w;
      float slx = sumlx - wx * static_cast<float>(l);
      if (!(slx > 0.0f)) continue;
      float sl2 = suml2 - (w * static_cast<float>(l)) * static_cast<float>(l);
      // The quotient is already in level units, so iscale 1 reuses just the rounding and clamping.
      const int32_t nl = level(1.0f, (x[i] * sl2) / slx);
      if (nl == l) continue;
      slx = slx + wx * static_cast<float>(nl);
      sl2 = sl2 + (w * static_cast<float>(nl)) * static_cast<float>(nl);
      if (sl2 > 0.0f && suml2 * (slx * slx) > (sumlx * sumlx) * sl2) {
        L[i] = static_cast<int8_t>(nmax + nl);
        sumlx = slx;
        suml2 = sl2;
        scale = slx / sl2;
        // best has to follow each accepted move, since the scale search below measures its
        // candidates against it.
        best = slx * scale;
        ++changed;
      }
    }
    if (changed == 0) break;
  }
  if (rmse_type < 3) return scale;
  for (int is = -4; is <= 3; ++is) {
    if (is == 0) continue;
    // Scales slightly off the first fit round some values differently: for nmax 32 the numerators
    // run from 31.6 to 32.3, and 0 is skipped as already tried.
    iscale = -((static_cast<float>(is) * 0.1f) + static_cast<float>(nmax)) / max;
    float slx = 0.0f, sl2 = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = level(iscale, x[i]);
      const float w = weight(i);
      slx = slx + (x[i] * w) * static_cast<float>(l);
      sl2 = sl2 + (w * static_cast<float>(l)) * static_cast<float>(l);
    }
    if (sl2 > 0.0f && slx * slx > best * sl2) {
      // Levels are rounded a second time here so that losing candidates do not disturb L.
      for (std::size_t i = 0; i < n; ++i) L[i] = static_cast<int8_t>(nmax + level(iscale, x[i]));
      scale = slx / sl2;
      best = slx * scale;
    }
  }
  return scale;
}

// Fits x as scale * level + min with levels 0 to nmax, alternating between the two unknowns. It
// returns min negated, so the caller subtracts the second number.
std::pair<float, float> make_qkx1_quants(int32_t nmax, std::size_t ntry, std::span<const float> x) {
  const std::size_t n = x.size();
  if (n == 0) panic("make_qkx1_quants: no values");
  if (n > 32) panic("make_qkx1_quants: at most 32 values");
  if (nmax < 0) panic("make_qkx1_quants: nmax must not be negative");
  float min = x[0], max = x[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (total_key(x[i]) < total_key(min)) min = x[i];
    if (total_key(x[i]) >= total_key(max)) max = x[i];
  }
  if (max == min) return {0.0f, 0.0f};
  min = min < 0.0f ? min : 0.0f;
  float iscale = static_cast<float>(nmax) / (max - min);
  // Without refinement the range alone decides: values from -1 to 2 with nmax 15 give iscale 5 and
  // the pair 0.2 and 1.0.
  if (ntry == 0) return {1.0f / iscale, -min};
  int32_t L[32] = {};
  float scale = 0.0f;
  for (std::size_t itry = 0; itry < ntry; ++itry) {
    bool changed = false;
    float sumlx = 0.0f;
    int32_t suml2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = x[i] - min;
      const int32_t l = clampi(round_i32(iscale * d), 0, nmax);
      if (l != L[i]) changed = true;
      L[i] = l;
      sumlx = sumlx + d * static_cast<float>(l);
      suml2 += l * l;
    }
    scale = sumlx / static_cast<float>(suml2);
    // Negative zero is the true identity of float addition: a sum of negative zeros keeps its
    // sign.
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) s = s + (x[i] - scale * static_cast<float>(L[i]));
    // For fixed levels and scale, the mean residual is the least-squares min. Capping it at zero
    // keeps the returned offset from going negative.
    min = s / static_cast<float>(n);
    if (min > 0.0f) min = 0.0f;
    iscale = 1.0f / scale;
    // Tested after scale and min are updated, so the returned pair belongs to the final levels.
    if (!changed) break;
  }
  return {scale, -min};
}

// Fits an unsigned scale with levels 0 to nmax under the weights qw. It first picks the inverse
// scale with the least weighted squared error, then rebuilds L and the sums from it and refines
// single levels.
float make_qp_quants(uint8_t nmax, std::span<const float> x, std::span<uint8_t> L, std::span<const float> qw) {
  const std::size_t n = x.size();
  if (L.size() != n || qw.size() != n) panic("make_qp_quants: slices of different lengths");
  // Starting at zero means negative values and NaN cannot raise max; a block with nothing positive
  // returns scale 0 and zero levels.
  float max = 0.0f;
  for (float v : x)
    if (v > max) max = v;
  if (max == 0.0f) {
    for (auto& l : L) l = 0;
    return 0.0f;
  }
  const float fmax = static_cast<float>(nmax);
  // Keeps the low eight bits instead of saturating, so 300 becomes 44; going through uint32_t
  // makes the wrap explicit.
  auto low8 = [](float v) { return static_cast<uint8_t>(static_cast<uint32_t>(round_i32(v))); };
  float iscale = fmax / max;
  for (std::size_t i = 0; i < n; ++i) L[i] = low8(iscale * x[i]);
  const float scale0 = 1.0f / iscale;
  float best = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = x[i] - scale0 * static_cast<float>(L[i]);
    best = best + d * (qw[i] * d);
  }
  // Trial scales nmax - 0.4 ... nmax + 0.3 (0 is the first fit, +0.4 is not tried).
  for (int is = -4; is <= 3; ++is) {
    if (is == 0) continue;
    const float iscale_is = ((static_cast<float>(is) * 0.1f) + fmax) / max;
    const float scale_is = 1.0f / iscale_is;
    float mse = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const uint8_t l8 = low8(iscale_is * x[i]);
      const uint8_t l = l8 < nmax ? l8 : nmax;
      const float d = x[i] - scale_is * static_cast<float>(l);
      mse = mse + d * (qw[i] * d);
    }
    // Only the inverse scale is remembered; L still holds the first fit until the loop after the
    // search rewrites it.
    if (mse < best) {
      best = mse;
      iscale = iscale_is;
    }
  }
  float sumlx = 0.0f, suml2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const int32_t r = clampi(round_i32(iscale * x[i]), 0, 255);
    L[i] = static_cast<uint8_t>(r < nmax ? r : nmax);
    sumlx = sumlx + (qw[i] * x[i]) * static_cast<float>(L[i]);
    suml2 = suml2 + qw[i] * static_cast<float>(L[i] * L[i]);
  }
  for (int itry = 0; itry < 5; ++itry) {
    int changed = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float wx = qw[i] * x[i];
      float slx = sumlx - wx * static_cast<float>(L[i]);
      // If value i holds the one nonzero level, removing it leaves slx at zero and the level stays
      // as it is.
      if (!(slx > 0.0f)) continue;
      float sl2 = suml2 - qw[i] * static_cast<float>(L[i] * L[i]);
      // Checked before the division, which is why the acceptance test below needs no check of its
      // own on sl2.
      if (!(sl2 > 0.0f)) continue;
      const uint8_t l8 = low8((x[i] * sl2) / slx);
      const uint8_t nl = l8 < nmax ? l8 : nmax;
      if (nl == L[i]) continue;
      slx = slx + wx * static_cast<float>(nl);
      sl2 = sl2 + qw[i] * static_cast<float>(nl * nl);
      if (suml2 * (slx * slx) > (sumlx * sumlx) * sl2) {
        L[i] = nl;
        sumlx = slx;
        suml2 = sl2;
        ++changed;
      }
    }
    if (changed == 0) break;
  }
  return sumlx / suml2;
}

// Searches for a scale and a min of at most zero by weighted linear regression over several trial
// roundings. It returns the scale and the negated min; the levels stay local.
std::pair<float, float> make_qkx3_quants(int32_t nmax, std::span<const float> x,
                                         std::optional<std::span<const float>> weights, std::size_t nstep,
                                         bool use_mad, float rmin, float rdelta) {
  const std::size_t n = x.size();
  if (n == 0 || n > 32) panic("make_qkx3_quants: needs 1 to 32 values, got " + std::to_string(n));
  if (weights) qm::need(weights->size(), n, "make_qkx3_quants weights");
  if (nmax < 0) panic("make_qkx3_quants: nmax must not be negative");
  auto w = [&](std::size_t i) { return weights ? (*weights)[i] : x[i] * x[i]; };
  float min = x[0], max = x[0];
  float sum_w = w(0);
  float sum_x = x[0] * w(0);
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i] > max) max = x[i];
    if (x[i] < min) min = x[i];
    sum_w = sum_w + w(i);
    sum_x = sum_x + x[i] * w(i);
  }
  if (min > 0.0f) min = 0.0f;
  // With min capped at zero, this catches blocks of zeros and blocks of one repeated negative
  // value: all -3 returns 0 and 3, which reproduces the values exactly.
  if (max <= min) return {0.0f, -min};
  const float fmax = static_cast<float>(nmax);
  int32_t L[32];
  // Reads the shared L, so the levels for a candidate must be written before its error is taken.
  auto err = [&](float mn, float sc) {
    float e = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float diff = (mn + sc * static_cast<float>(L[i])) - x[i];
      e = e + (use_mad ? std::fabs(diff) : diff * diff) * w(i);
    }
    return e;
  };
  float iscale = fmax / (max - min);
  float scale = 1.0f / iscale;
  for (std::size_t i = 0; i < n; ++i) L[i] = clampi(round_i32(iscale * (x[i] - min)), 0, nmax);
  float best = err(min, scale);
  if (nstep == 0) return {scale, -min};
  // Runs nstep + 1 trials: rmin -1, rdelta 0.1 and nstep 20 sweep the numerator from nmax - 1 to
  // nmax + 1. An accepted min also feeds the range and rounding of later trials.
  for (std::size_t is = 0; is <= nstep; ++is) {
    iscale = ((rmin + rdelta * static_cast<float>(is)) + fmax) / (max - min);
    float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t l = clampi(round_i32(iscale * (x[i] - min)), 0, nmax);
      L[i] = l;
      const float wl = w(i) * static_cast<float>(l);
      sum_l = sum_l + wl;
      sum_l2 = sum_l2 + static_cast<float>(l * l) * w(i);
      sum_xl = sum_xl + x[i] * wl;
    }
    // Determinant of the two normal equations. It is zero when all levels are equal, where no
    // unique slope exists; the negated test also skips NaN.
    const float D = sum_w * sum_l2 - sum_l * sum_l;
    if (!(D > 0.0f)) continue;
    float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
    float this_min = (sum_x * sum_l2 - sum_l * sum_xl) / D;
    // A positive min is not allowed, so it is pinned to zero and the scale refitted through the
    // origin. D > 0 already implies that sum_l2 is not zero.
    if (this_min > 0.0f) {
      this_min = 0.0f;
      this_scale = sum_xl / sum_l2;
    }
    const float mad = err(this_min, this_scale);
    // On a tie the earlier candidate stays, and a NaN error cannot win.
    if (mad < best) {
      best = mad;
      scale = this_scale;
      min = this_min;
    }
  }
  return {scale, -min};
}

}  // namespace ondrel::quantized
