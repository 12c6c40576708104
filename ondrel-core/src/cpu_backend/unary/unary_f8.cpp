// E4M3 unary kernels: a plain element loop per operation, walked by the
// two-operand walk over the view paired with itself (compiled once for the
// element type in binary_map.cpp) rather than by a walk of unary_map's for
// every operation.
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

template <class Op>
KernelVec<ondrel::f8e4m3> unary_f8e4m3(std::span<const ondrel::f8e4m3> in, const Layout& layout) {
  auto f = [](ondrel::f8e4m3 x, ondrel::f8e4m3) { return Op::f8e4m3(x); };
  return cpu_backend::binary_map<ondrel::f8e4m3, ondrel::f8e4m3, decltype(f), false>(layout, layout, in, in, f);
}

#define ONDREL_INSTANTIATE(Op) \
  template KernelVec<ondrel::f8e4m3> unary_f8e4m3<Op>(std::span<const ondrel::f8e4m3>, const Layout&);
ONDREL_UNARY_OPS(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
