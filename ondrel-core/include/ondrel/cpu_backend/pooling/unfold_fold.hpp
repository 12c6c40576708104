// Sliding windows of row-major image planes: unfold copies every kernel
// window of [planes, H, W] into a column of [planes, kh*kw, bh*bw]; fold sums
// such columns back into [planes, H, W] (taps in a fixed order, so results do
// not depend on the thread count).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

// Kernel size, dilation, padding and stride, height then width; bh x bw
// blocks cover an H x W image.
struct SlidingWindow {
  int64_t kh, kw, dh, dw, ph, pw, sh, sw;
  int64_t H, W, bh, bw;
};

// Taps outside the image leave their column entries as they were. T is
// float, double, int64_t or uint8_t (an exact copy of each element).
template <class T>
void unfold_planes(const T* image, T* columns, std::size_t planes, const SlidingWindow& w);

// Adds every column entry into its image position (out must start zeroed).
// Sums are in T: double for float32 and float64 (rounded once by the
// caller); f16 and bf16 round after every addition, tap by tap, as upstream's
// half-precision fold adds; int64_t wrapping; uint8_t (bool) takes the
// logical or.
template <class T>
void fold_planes(const T* columns, T* image, std::size_t planes, const SlidingWindow& w);

}  // namespace ondrel::cpu
