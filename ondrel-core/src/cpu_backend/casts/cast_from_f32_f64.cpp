// Conversion kernels whose source is F32, F64.
#include "cpu_backend/casts/cast_pairs.hpp"

namespace ondrel::cast {

CastFn cast_kernel_from_f32_f64(int src_code, int dst_code) {
  switch (src_code) {
    case F32: return kernel_for_target<F32>(dst_code);
    case F64: return kernel_for_target<F64>(dst_code);
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
