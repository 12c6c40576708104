// Selection of the conversion kernel of a pair of element types.
#include "cpu_backend/casts/cast_kernels.hpp"

#include "cpu_backend/casts/cast_pairs.hpp"

namespace ondrel::cast {

CastFn cast_kernel(int src_code, int dst_code) {
  if (dst_code < 0 || dst_code >= kComputeTypes) return nullptr;
  switch (src_code) {
    case U8: case I8: case I16: return cast_kernel_from_narrow_int(src_code, dst_code);
    case U32: case I32: case I64: return cast_kernel_from_wide_int(src_code, dst_code);
    case BF16: case F16: case F8: return cast_kernel_from_small_float(src_code, dst_code);
    case F32: case F64: return cast_kernel_from_f32_f64(src_code, dst_code);
    default: return nullptr;
  }
}

}  // namespace ondrel::cast
