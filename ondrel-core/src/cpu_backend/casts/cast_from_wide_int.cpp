// Conversion kernels whose source is U32, I32, I64.
#include "cpu_backend/casts/cast_pairs.hpp"

namespace ondrel::cast {

CastFn cast_kernel_from_wide_int(int src_code, int dst_code) {
  switch (src_code) {
    case U32: return kernel_for_target<U32>(dst_code);
    case I32: return kernel_for_target<I32>(dst_code);
    case I64: return kernel_for_target<I64>(dst_code);
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
