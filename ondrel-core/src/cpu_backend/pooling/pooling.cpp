// Window pools on the host: averages, maxima and adaptive averages.
#include "ondrel/cpu_backend/pooling/pooling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace ondrel::cpu {
namespace {

template <class T>
bool pooling_is_nan(T v) {
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v);
  else return false;
}

// The lowest value of T: -inf for floats.
template <class T>
T pooling_lowest() {
  if constexpr (std::is_floating_point_v<T>) return -std::numeric_limits<T>::infinity();
  else return std::numeric_limits<T>::min();
}

// The maximum of a dilated window along a row; a NaN wins and ends it.
template <class T>
T pooling_window_max(const T* x, std::size_t base, int64_t start, int64_t k, int64_t dil, int64_t len) {
  // A window with no position inside the row returns this start value.
  T m = pooling_lowest<T>();
  for (int64_t i = 0; i < k; ++i) {
    const int64_t pos = start + i * dil;
    // Padded positions are skipped rather than read as zero, so padding cannot beat negative
    // values.
    if (pos < 0 || pos >= len) continue;
    const T v = x[base + static_cast<std::size_t>(pos)];
    // A comparison with NaN is false, so the test below alone would drop it.
    if (pooling_is_nan(v)) return v;
    if (v > m) m = v;
  }
  return m;
}

}  // namespace

// Averages each window in two clipping steps: first to the padded image, which gives the size with
// padding, then to the image itself, which gives the samples to add. Integer sums are kept in
// uint64_t, where overflow wraps instead of being undefined.
template <class T>
void avg_pool2d_planes(const T* x, T* out, std::size_t planes, const PoolGeometry2d& g, bool count_pad,
                       std::optional<int64_t> divisor) {
  using Acc = std::conditional_t<std::is_floating_point_v<T>, T, uint64_t>;
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t y = 0; y < g.oh; ++y)
      for (int64_t xo = 0; xo < g.ow; ++xo) {
        int64_t hs = y * g.sh - g.ph, ws = xo * g.sw - g.pw;
        // A window may run past the padded end, and the excess is not counted. With H = 5, kh = 3,
        // sh = 2 and ph = 0, row y = 2 spans 4 to min(7, 5) = 5, a height of 1.
        int64_t he = std::min(hs + g.kh, g.H + g.ph), we = std::min(ws + g.kw, g.W + g.pw);
        // Must be taken before the clipping below. With H = 4, kh = 3 and ph = 1, the first window
        // spans -1 to 2, height 3 here but 2 once clipped.
        const int64_t pool = (he - hs) * (we - ws);
        hs = std::max<int64_t>(hs, 0);
        ws = std::max<int64_t>(ws, 0);
        he = std::min(he, g.H);
        we = std::min(we, g.W);
        Acc sum = 0;
        for (int64_t i = hs; i < he; ++i)
          for (int64_t j = ws; j < we; ++j) sum += static_cast<Acc>(x[(pl * g.H + i) * g.W + j]);
        // An explicit divisor wins over count_pad; without either, only samples inside the image
        // count.
        const int64_t div = divisor ? *divisor : count_pad ? pool : (he - hs) * (we - ws);
        T& o = out[(pl * g.oh + y) * g.ow + xo];
        // Integer averages truncate toward zero and give 0 for a zero divisor, which would be
        // undefined to divide by; floats follow floating-point division.
        if constexpr (std::is_floating_point_v<T>) o = sum / static_cast<T>(div);
        else o = div == 0 ? T{0} : static_cast<T>(sum) / div;
      }
}

template <class T>
void max_pool2d_planes(const T* x, T* out, std::size_t planes, const PoolGeometry2d& g) {
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t y = 0; y < g.oh; ++y)
      for (int64_t xo = 0; xo < g.ow; ++xo) {
        T m = pooling_lowest<T>();
        // A NaN found in one row ends the scan of the remaining rows.
        for (int64_t i = 0; i < g.kh && !pooling_is_nan(m); ++i) {
          const int64_t iy = y * g.sh - g.ph + i * g.dh;
          if (iy < 0 || iy >= g.H) continue;
          // The row's offset is passed as base and the column start separately, so the helper can
          // test columns against W without reaching into a neighbouring row.
          const T v = pooling_window_max<T>(x, (pl * g.H + iy) * g.W, xo * g.sw - g.pw, g.kw, g.dw, g.W);
          if (pooling_is_nan(v) || v > m) m = v;
        }
        out[(pl * g.oh + y) * g.ow + xo] = m;
      }
}

template <class T>
void max_pool1d_planes(const T* x, T* out, std::size_t planes, int64_t L, int64_t out_len, int64_t k, int64_t stride,
                       int64_t pad, int64_t dil) {
  // Each plane is one row of length L, so the row helper does the whole window.
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t j = 0; j < out_len; ++j)
      out[pl * out_len + j] = pooling_window_max<T>(x, pl * L, j * stride - pad, k, dil, L);
}

template <class T>
void adaptive_avg_pool_planes(const T* x, T* out, std::size_t planes, int64_t H, int64_t W, int64_t OH, int64_t OW) {
  for (std::size_t pl = 0; pl < planes; ++pl)
    for (int64_t o = 0; o < OH; ++o) {
      // The start rounds down and the end rounds up, so windows cover all the input and may
      // overlap. With H = 5 and OH = 3 they are [0, 2), [1, 4) and [3, 5). Each window is
      // therefore divided by its own size.
      const int64_t h0 = o * H / OH, h1 = ((o + 1) * H + OH - 1) / OH;
      for (int64_t q = 0; q < OW; ++q) {
        const int64_t w0 = q * W / OW, w1 = ((q + 1) * W + OW - 1) / OW;
        T sum = 0;
        for (int64_t i = h0; i < h1; ++i)
          for (int64_t j = w0; j < w1; ++j) sum += x[(pl * H + i) * W + j];
        out[(pl * OH + o) * OW + q] = sum / static_cast<T>((h1 - h0) * (w1 - w0));
      }
    }
}

#define ONDREL_POOLING_INSTANTIATE(T)                                                                                 \
  template void avg_pool2d_planes<T>(const T*, T*, std::size_t, const PoolGeometry2d&, bool, std::optional<int64_t>); \
  template void max_pool2d_planes<T>(const T*, T*, std::size_t, const PoolGeometry2d&);                                \
  template void max_pool1d_planes<T>(const T*, T*, std::size_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
ONDREL_POOLING_INSTANTIATE(float)
ONDREL_POOLING_INSTANTIATE(double)
ONDREL_POOLING_INSTANTIATE(int64_t)
#undef ONDREL_POOLING_INSTANTIATE
template void adaptive_avg_pool_planes<float>(const float*, float*, std::size_t, int64_t, int64_t, int64_t, int64_t);
// The adaptive average is instantiated for the two floating types only, unlike the three pools in
// the macro.
template void adaptive_avg_pool_planes<double>(const double*, double*, std::size_t, int64_t, int64_t, int64_t, int64_t);

}  // namespace ondrel::cpu
