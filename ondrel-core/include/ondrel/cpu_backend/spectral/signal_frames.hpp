// The overlapping frames of signal rows, as a view.
#pragma once
#include <cstddef>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// Frames of `width` samples every `hop` samples along the rows of a [B, L]
// signal (L >= width, hop >= 1): a [B, (L - width) / hop + 1, width] view of
// the signal's storage (of a row-major copy when the rows are not
// contiguous).
Result<Tensor> signal_frames(const Tensor& signal, std::size_t width, std::size_t hop);

}  // namespace ondrel::cpu
