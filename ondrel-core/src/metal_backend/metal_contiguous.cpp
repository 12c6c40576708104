// Contiguous copies of Metal views, for kernels that need dense operands.
#include "metal_launch.hpp"

namespace ondrel {

Result<MetalStorage> contiguous_copy(const MetalStorage& s, const Layout& l) {
  MetalStorage dst = ONDREL_TRY(s.device().zeros_impl(l.shape(), s.dtype()));
  ONDREL_TRY(s.copy_strided_src(dst, 0, l));
  return dst;
}

}  // namespace ondrel
