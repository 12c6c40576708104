// Unfold (image windows to columns) and fold (columns summed back).
#include "ondrel/cpu_backend/pooling/unfold_fold.hpp"

#include <cstdint>
#include <type_traits>

#include "ondrel/float_types.hpp"

namespace ondrel::cpu {
namespace {

// Visits every (kernel tap, block) pair of one plane whose image position
// lies inside the image: f(column row, block index, image index).
template <class Fn>
void sliding_each_tap(const SlidingWindow& w, Fn&& f) {
  // Taps form the outer loops and blocks the inner ones, so one column row is visited in block
  // order before the next begins.
  for (int64_t i = 0; i < w.kh; ++i)
    for (int64_t j = 0; j < w.kw; ++j)
      for (int64_t y = 0; y < w.bh; ++y) {
        // Position of the tap in the unpadded image. With ph = 1, dh = 1 and sh = 1, tap 0 of
        // block 0 lands on row -1 and is skipped, while tap 1 lands on row 0.
        const int64_t r = i * w.dh + y * w.sh - w.ph;
        if (r < 0 || r >= w.H) continue;
        for (int64_t x = 0; x < w.bw; ++x) {
          const int64_t s = j * w.dw + x * w.sw - w.pw;
          if (s < 0 || s >= w.W) continue;
          f(i * w.kw + j, y * w.bw + x, r * w.W + s);
        }
      }
}

}  // namespace

// Writes, for each plane, kh * kw rows of L blocks. Taps that fall in the padding are not written,
// so out must already hold the padding value there.
template <class T>
void unfold_planes(const T* in, T* out, std::size_t planes, const SlidingWindow& w) {
  const std::size_t kk = static_cast<std::size_t>(w.kh * w.kw), L = static_cast<std::size_t>(w.bh * w.bw);
  for (std::size_t p = 0; p < planes; ++p)
    sliding_each_tap(w, [&](int64_t row, int64_t block, int64_t pix) {
      out[(p * kk + row) * L + block] = in[p * w.H * w.W + pix];
    });
}

// Uses the same index mapping as unfold_planes in the other direction. It adds to what out already
// holds and does not clear it, so out must be initialised first; pixels covered by several blocks
// collect one term from each.
template <class T>
void fold_planes(const T* in, T* out, std::size_t planes, const SlidingWindow& w) {
  const std::size_t kk = static_cast<std::size_t>(w.kh * w.kw), L = static_cast<std::size_t>(w.bh * w.bw);
  for (std::size_t p = 0; p < planes; ++p)
    sliding_each_tap(w, [&](int64_t row, int64_t block, int64_t pix) {
      T& o = out[p * w.H * w.W + pix];
      const T v = in[(p * kk + row) * L + block];
      // The addition depends on the type. int64_t is added as unsigned so that overflow wraps, and
      // uint8_t is combined by OR, so 1 and 1 give 1 and not 2. The 16-bit floats are added as
      // float and rounded back after each term, which makes their result depend on the visiting
      // order.
      if constexpr (std::is_same_v<T, int64_t>)
        o = static_cast<int64_t>(static_cast<uint64_t>(o) + static_cast<uint64_t>(v));
      else if constexpr (std::is_same_v<T, uint8_t>)
        o = static_cast<uint8_t>(o | v);
      else if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>)
        o = T::from_f32(o.to_f32() + v.to_f32());
      else
        o += v;
    });
}

template void unfold_planes<float>(const float*, float*, std::size_t, const SlidingWindow&);
template void unfold_planes<double>(const double*, double*, std::size_t, const SlidingWindow&);
template void unfold_planes<int64_t>(const int64_t*, int64_t*, std::size_t, const SlidingWindow&);
template void unfold_planes<uint8_t>(const uint8_t*, uint8_t*, std::size_t, const SlidingWindow&);
// The type lists of fold and unfold differ, so a new element type has to be added to each one that
// needs it.
template void fold_planes<double>(const double*, double*, std::size_t, const SlidingWindow&);
template void fold_planes<int64_t>(const int64_t*, int64_t*, std::size_t, const SlidingWindow&);
template void fold_planes<f16>(const f16*, f16*, std::size_t, const SlidingWindow&);
template void fold_planes<bf16>(const bf16*, bf16*, std::size_t, const SlidingWindow&);
template void fold_planes<uint8_t>(const uint8_t*, uint8_t*, std::size_t, const SlidingWindow&);

}  // namespace ondrel::cpu
