// The overlapping frames of signal rows as a strided view.
#include "ondrel/cpu_backend/spectral/signal_frames.hpp"

#include <string>

namespace ondrel::cpu {

Result<Tensor> signal_frames(const Tensor& signal, std::size_t width, std::size_t hop) {
  const auto& d = signal.dims();
  // The rank is tested first, so d[1] is not read on a vector; width <= L keeps the subtraction
  // below from wrapping.
  if (d.size() != 2 || hop == 0 || width == 0 || d[1] < width)
    return Error::msg("signal_frames: expected [B, L] rows with 0 < width <= L and hop > 0, got width " +
                      std::to_string(width) + ", hop " + std::to_string(hop));
  const Tensor rows = signal.is_contiguous() ? signal : ONDREL_TRY(signal.contiguous());
  // L = 11, width 4, hop 3 gives 7 / 3 + 1 = 3 frames, starting at 0, 3 and 6; the last point is
  // in none.
  const std::size_t frames = (d[1] - width) / hop + 1;
  return rows.as_strided({d[0], frames, width}, {d[1], hop, 1}, rows.layout().start_offset());
}

}  // namespace ondrel::cpu
