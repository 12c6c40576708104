// Conversion kernels whose source is U8, I8, I16.
#include "cpu_backend/casts/cast_pairs.hpp"

namespace ondrel::cast {

CastFn cast_kernel_from_narrow_int(int src_code, int dst_code) {
  switch (src_code) {
    case U8: return kernel_for_target<U8>(dst_code);
    case I8: return kernel_for_target<I8>(dst_code);
    case I16: return kernel_for_target<I16>(dst_code);
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
