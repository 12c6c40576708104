// Upsampling of row-major [planes, H, W] (or [planes, W]) image planes into
// [planes, OH, OW]: nearest, linear, bilinear and bicubic. Each axis gets a
// table of source indices and weights, built once; every output is then
// computed from its own taps in a fixed order, so results do not depend on
// the thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ondrel::cpu {

enum class UpsampleMethod : uint8_t { Nearest1d, Nearest2d, Linear1d, Bilinear2d, Bicubic2d };

// Input and output sizes (H = OH = 1 for the 1-D methods), the optional
// scale of each axis and whether corners align.
struct UpsampleGeometry {
  int64_t H, W, OH, OW;
  std::optional<double> scale_h, scale_w;
  bool align = false;
};

// The result dtype's rounding of a bicubic weight computed in F.
using UpsampleWeightRounding = double (*)(double);

// Interpolates in F (float or double): positions, weights and sums all at
// that precision; the bicubic weights are rounded to the result dtype first.
template <class F>
void upsample_planes(UpsampleMethod method, const F* x, F* out, std::size_t planes, const UpsampleGeometry& g,
                     UpsampleWeightRounding round_weight);

// Nearest neighbours (Nearest1d or Nearest2d) as exact copies of T (float,
// double or uint8_t); source positions computed in double for double, in
// float otherwise.
template <class T>
void upsample_nearest_planes(UpsampleMethod method, const T* x, T* out, std::size_t planes, const UpsampleGeometry& g);

}  // namespace ondrel::cpu
