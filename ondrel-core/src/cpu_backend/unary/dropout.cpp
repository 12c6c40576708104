// Dropout's element step over the chunk grid: the draw decides, the kept or
// zeroed value is rescaled in float64.
#include "ondrel/cpu_backend/unary/dropout.hpp"

#include <cstdint>

#include "cpu_backend/unary/wide_elements.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"

namespace ondrel::cpu {

Result<std::pair<Tensor, Tensor>> dropout_apply(const Tensor& x, std::span<const double> draws, double keep,
                                                double scale, RoundToPrecision round) {
  if (!x.device().is_cpu()) return Error::msg("dropout: operand not in host memory");
  const std::size_t n = x.elem_count();
  if (draws.size() != n) return Error::msg("dropout: one draw per element expected");
  // Contiguous elements let one index i address the operand, its draw, the mask and the output
  // alike.
  const Tensor c = x.is_contiguous() ? x : ONDREL_TRY(x.contiguous());
  HostVec<uint8_t> mask = host_vec_uninit<uint8_t>(n);
  Result<Tensor> out = wide::visit_element(c.dtype(), "dropout", [&]<class T>() -> Result<Tensor> {
    if constexpr (!wide::kFloating<T>) {
      // Returns inside this lambda only set `out`; the check after the visit passes the error on.
      return Error::msg("dropout: the operand must be of a floating type");
    } else {
      HostVec<T> y = host_vec_uninit<T>(n);
      {
        StorageReadGuard g = c.storage();
        const CpuStorage* cpu = g->as_cpu();
        if (cpu == nullptr) return Error::msg("dropout: operand not in host memory");
        std::span<const T> all = ONDREL_TRY(cpu->as_slice<T>());
        const std::size_t start = c.layout().start_offset();
        // Comparing n with the remaining length, not start + n with the size, avoids overflow; an
        // empty tensor skips the test.
        if (n != 0 && (start > all.size() || n > all.size() - start)) panic("dropout: the view reaches past its storage");
        const T* in = all.data() + start;
        T* o = y.data();
        uint8_t* m = mask.data();
        // Chunks write only their own indices of y and mask, and together fill both uninitialised
        // buffers.
        parallel_chunks(n, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) {
            // Strict comparison: a draw equal to keep drops the element.
            const bool kept = draws[i] < keep;
            const double v = wide::widen(in[i]);
            m[i] = kept ? 1 : 0;
            // Multiplying by 0.0 keeps the sign of a dropped value and turns a dropped infinity or
            // NaN into NaN. Rounding happens after the masking and again after the scaling, so the
            // steps can't be merged: with scale 2, a kept 3 gives 6.
            o[i] = wide::narrow<T>(round(scale * round(kept ? v : v * 0.0)));
          }
        });
      }
      return Tensor::from_vec_impl<T>(std::move(y), Shape(c.dims()), Device::cpu(), false);
    }
  });
  if (!out.ok()) return std::move(out).error();
  Tensor mt = ONDREL_TRY(Tensor::from_vec_impl<uint8_t>(std::move(mask), Shape(c.dims()), Device::cpu(), false));
  return std::pair<Tensor, Tensor>{std::move(out).value(), std::move(mt)};
}

}  // namespace ondrel::cpu
