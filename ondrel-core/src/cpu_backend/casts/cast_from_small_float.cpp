// Conversion kernels whose source is BF16, F16, F8.
#include "cpu_backend/casts/cast_pairs.hpp"

namespace ondrel::cast {

CastFn cast_kernel_from_small_float(int src_code, int dst_code) {
  switch (src_code) {
    case BF16: return kernel_for_target<BF16>(dst_code);
    case F16: return kernel_for_target<F16>(dst_code);
    case F8: return kernel_for_target<F8>(dst_code);
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
