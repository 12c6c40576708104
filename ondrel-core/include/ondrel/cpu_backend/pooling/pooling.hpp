// Window pools over planes of row-major [planes, H, W] (or [planes, L])
// elements: averages, maxima and adaptive averages. Each output is computed
// in a fixed order from its window alone, so results do not depend on the
// thread count.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ondrel::cpu {

// The geometry of a 2-D window pool: input H x W, output oh x ow, kernel,
// stride, padding and dilation per axis.
struct PoolGeometry2d {
  int64_t H, W, oh, ow, kh, kw, sh, sw, ph, pw, dh = 1, dw = 1;
};

// Window averages. float and double sum and divide in T; int64 sums in
// wrapping 64-bit integers and divides truncating (a zero divisor gives 0).
// The divisor is the override when given, else the window size counted
// with padding (count_pad) or without.
template <class T>
void avg_pool2d_planes(const T* x, T* out, std::size_t planes, const PoolGeometry2d& g, bool count_pad,
                       std::optional<int64_t> divisor);

// Window maxima (dilated, padded windows; positions outside are skipped).
// A NaN wins its window. T is float, double or int64_t.
template <class T>
void max_pool2d_planes(const T* x, T* out, std::size_t planes, const PoolGeometry2d& g);

// Window maxima along the last axis of [planes, L] into [planes, out_len].
template <class T>
void max_pool1d_planes(const T* x, T* out, std::size_t planes, int64_t L, int64_t out_len, int64_t k, int64_t stride,
                       int64_t pad, int64_t dil);

// Adaptive averages of [planes, H, W] into [planes, OH, OW]: window o spans
// [o*H/OH, ceil((o+1)*H/OH)), summed and divided in T (float or double).
template <class T>
void adaptive_avg_pool_planes(const T* x, T* out, std::size_t planes, int64_t H, int64_t W, int64_t OH, int64_t OW);

}  // namespace ondrel::cpu
