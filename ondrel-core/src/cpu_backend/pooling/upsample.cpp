// Upsampling: nearest, linear, bilinear and bicubic interpolation of planes.
#include "ondrel/cpu_backend/pooling/upsample.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace ondrel::cpu {
namespace {

// The scale of one axis at the working precision F.
template <class F>
F upsample_axis_scale(int64_t in, int64_t out, std::optional<double> s, bool align) {
  // Aligned corners map the first and last outputs onto the first and last inputs: 4 to 7 samples
  // gives 3 / 6 = 0.5. A single output has no span to divide by and takes scale 0, which selects
  // input 0. A given scale is ignored here.
  if (align) return out > 1 ? static_cast<F>(in - 1) / static_cast<F>(out - 1) : F(0);
  // The given factor is output over input, so it is inverted: 2 becomes a step of 0.5. A zero or
  // negative factor falls through to the ratio of the sizes.
  if (s && *s > 0) return static_cast<F>(1.0 / *s);
  return static_cast<F>(in) / static_cast<F>(out);
}

// The two input samples for one output position and their weights. Weights computed as float
// survive the trip through double unchanged.
struct UpsampleLinearTap {
  int64_t i0, i1;
  double l0, l1;
};

// Builds the taps of one axis once, so the plane loops only look them up. The flag fused selects
// how the source position is rounded, which can change the last bits of the weights.
template <class F>
std::vector<UpsampleLinearTap> upsample_linear_table(int64_t in, int64_t out, std::optional<double> s, bool align,
                                                     bool fused) {
  std::vector<UpsampleLinearTap> t(static_cast<std::size_t>(out));
  const F scale = upsample_axis_scale<F>(in, out, s, align);
  for (int64_t i = 0; i < out; ++i) {
    // Equal sizes copy the sample, even when a scale was given.
    if (in == out) {
      t[i] = {i, i, 1.0, 0.0};
      continue;
    }
    F r;
    // Without alignment, pixel centres are mapped onto each other. For 2 to 4 samples the scale is
    // 0.5, so output 1 lands on 1.5 * 0.5 - 0.5 = 0.25 and weighs inputs 0 and 1 by 0.75 and 0.25.
    if (align) r = static_cast<F>(i) * scale;
    else if (fused) r = std::fma(static_cast<F>(i) + F(0.5), scale, F(-0.5));
    else r = (static_cast<F>(i) + F(0.5)) * scale - F(0.5);
    // Positions before the first centre use input 0 alone. The clamp also has to precede the cast,
    // which truncates toward zero and equals floor only for non-negative values.
    if (r < 0) r = 0;
    const int64_t i0 = static_cast<int64_t>(r);
    const F l1 = r - static_cast<F>(i0), l0 = F(1) - l1;
    // Past the last centre both indices become in - 1, so the weights still add up on the edge
    // sample.
    t[i] = {std::min(i0, in - 1), std::min(i0 + 1, in - 1), static_cast<double>(l0), static_cast<double>(l1)};
  }
  return t;
}

struct UpsampleCubicTap {
  int64_t idx[4];
  double w[4];
};

// Builds four taps per output with the cubic convolution kernel for A = -0.75. Equal sizes get no
// special case here, unlike in the linear table.
template <class F>
std::vector<UpsampleCubicTap> upsample_cubic_table(int64_t in, int64_t out, std::optional<double> s, bool align,
                                                   UpsampleWeightRounding narrow) {
  std::vector<UpsampleCubicTap> t(static_cast<std::size_t>(out));
  const F scale = upsample_axis_scale<F>(in, out, s, align);
  const F A = F(-0.75);
  for (int64_t i = 0; i < out; ++i) {
    const F r = align ? static_cast<F>(i) * scale : (static_cast<F>(i) + F(0.5)) * scale - F(0.5);
    // The position is not clamped, so it can be negative and needs floor: -0.25 gives index -1 and
    // a fraction of 0.75.
    const F fl = std::floor(r);
    const int64_t idx = static_cast<int64_t>(fl);
    const F x = r - fl;
    auto outer = [&](F v) { return ((A * v - F(5) * A) * v + F(8) * A) * v - F(4) * A; };
    auto inner = [&](F v) { return ((A + F(2)) * v - (A + F(3))) * v * v + F(1); };
    // The inner polynomial serves distances up to 1 and the outer one distances from 1 to 2. At x
    // = 0.5 the weights are -0.09375, 0.59375, 0.59375 and -0.09375, which sum to 1.
    const F w[4] = {outer(x + F(1)), inner(x), inner(F(1) - x), outer(F(2) - x)};
    UpsampleCubicTap c;
    for (int k = 0; k < 4; ++k) {
      c.w[k] = narrow(static_cast<double>(w[k]));
      // Only the index is clamped, not the weight, so taps beyond an edge repeat the edge sample.
      c.idx[k] = std::min(std::max<int64_t>(idx - 1 + k, 0), in - 1);
    }
    t[i] = c;
  }
  return t;
}

}  // namespace

template <class T>
void upsample_nearest_planes(UpsampleMethod m, const T* x, T* out, std::size_t planes, const UpsampleGeometry& g) {
  using F = std::conditional_t<std::is_same_v<T, double>, double, float>;
  const int64_t H = g.H, W = g.W, OH = g.OH, OW = g.OW;
  const F fh = upsample_axis_scale<F>(H, OH, g.scale_h, false), fw = upsample_axis_scale<F>(W, OW, g.scale_w, false);
  // The 2-D operator copies equal sizes and halves the index of doubled
  // sizes whatever the scale; the 1-D one always follows the scale.
  const bool shortcuts = m == UpsampleMethod::Nearest2d;
  auto index = [shortcuts](int64_t i, int64_t in, int64_t out, F f) {
    if (shortcuts && out == in) return i;
    // Doubling 3 samples to 6 reads 0, 0, 1, 1, 2, 2, with no rounding of a scale involved.
    if (shortcuts && out == 2 * in) return i >> 1;
    // The upper bound is needed because a given scale need not match the sizes, and the product
    // can reach in or more.
    return std::min(static_cast<int64_t>(std::floor(static_cast<F>(i) * f)), in - 1);
  };
  std::vector<int64_t> rows(OH), cols(OW);
  for (int64_t i = 0; i < OH; ++i) rows[i] = index(i, H, OH, fh);
  for (int64_t j = 0; j < OW; ++j) cols[j] = index(j, W, OW, fw);
  for (std::size_t p = 0; p < planes; ++p)
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j) out[(p * OH + i) * OW + j] = x[(p * H + rows[i]) * W + cols[j]];
}

// Picks the method; anything that is not nearest, linear or bilinear reaches the bicubic code at
// the end. Only that part uses narrow.
template <class F>
void upsample_planes(UpsampleMethod m, const F* x, F* out, std::size_t planes, const UpsampleGeometry& g,
                     UpsampleWeightRounding narrow) {
  const int64_t H = g.H, W = g.W, OH = g.OH, OW = g.OW;
  const bool align = g.align;
  if (m == UpsampleMethod::Nearest1d || m == UpsampleMethod::Nearest2d) {
    upsample_nearest_planes<F>(m, x, out, planes, g);
    return;
  }
  if (m == UpsampleMethod::Linear1d) {
    auto t = upsample_linear_table<F>(W, OW, g.scale_w, align, true);
    for (std::size_t p = 0; p < planes; ++p)
      for (int64_t j = 0; j < OW; ++j) {
        const F a = x[p * W + t[j].i0], b = x[p * W + t[j].i1];
        const F hi = static_cast<F>(t[j].l1) * b;
        // The product l1 * b is rounded first and the fused step rounds once more. Swapping the
        // operands or using plain arithmetic can change the last bit.
        out[p * OW + j] = std::fma(static_cast<F>(t[j].l0), a, hi);
      }
    return;
  }
  if (m == UpsampleMethod::Bilinear2d) {
    auto ty = upsample_linear_table<F>(H, OH, g.scale_h, align, false);
    auto tx = upsample_linear_table<F>(W, OW, g.scale_w, align, false);
    for (std::size_t p = 0; p < planes; ++p)
      for (int64_t i = 0; i < OH; ++i)
        for (int64_t j = 0; j < OW; ++j) {
          auto v = [&](int64_t y, int64_t xx) { return x[(p * H + y) * W + xx]; };
          const F l0 = static_cast<F>(tx[j].l0), l1 = static_cast<F>(tx[j].l1);
          // Blends along the width in the upper and lower rows first, then between the rows; this
          // order fixes the rounding.
          const F top = l0 * v(ty[i].i0, tx[j].i0) + l1 * v(ty[i].i0, tx[j].i1);
          const F bot = l0 * v(ty[i].i1, tx[j].i0) + l1 * v(ty[i].i1, tx[j].i1);
          out[(p * OH + i) * OW + j] = static_cast<F>(ty[i].l0) * top + static_cast<F>(ty[i].l1) * bot;
        }
    return;
  }
  auto ty = upsample_cubic_table<F>(H, OH, g.scale_h, align, narrow);
  auto tx = upsample_cubic_table<F>(W, OW, g.scale_w, align, narrow);
  for (std::size_t p = 0; p < planes; ++p)
    for (int64_t i = 0; i < OH; ++i)
      for (int64_t j = 0; j < OW; ++j) {
        F total = 0;
        for (int k = 0; k < 4; ++k) {
          F row = 0;
          // Each of the four rows is summed across the width before its height weight is applied.
          for (int q = 0; q < 4; ++q) row += static_cast<F>(tx[j].w[q]) * x[(p * H + ty[i].idx[k]) * W + tx[j].idx[q]];
          total += row * static_cast<F>(ty[i].w[k]);
        }
        out[(p * OH + i) * OW + j] = total;
      }
}

template void upsample_planes<float>(UpsampleMethod, const float*, float*, std::size_t, const UpsampleGeometry&,
                                     UpsampleWeightRounding);
template void upsample_planes<double>(UpsampleMethod, const double*, double*, std::size_t, const UpsampleGeometry&,
                                      UpsampleWeightRounding);
template void upsample_nearest_planes<float>(UpsampleMethod, const float*, float*, std::size_t,
                                             const UpsampleGeometry&);
template void upsample_nearest_planes<double>(UpsampleMethod, const double*, double*, std::size_t,
                                              const UpsampleGeometry&);
// Bytes have only the nearest method, which copies samples without blending; its index scale is
// then computed in float.
template void upsample_nearest_planes<uint8_t>(UpsampleMethod, const uint8_t*, uint8_t*, std::size_t,
                                               const UpsampleGeometry&);

}  // namespace ondrel::cpu
