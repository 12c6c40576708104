// E4M3 unary kernels: a plain element loop per operation.
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

template <class Op>
KernelVec<ondrel::f8e4m3> unary_f8e4m3(std::span<const ondrel::f8e4m3> in, const Layout& layout) {
  return unary_map<ondrel::f8e4m3>(in, layout, [](ondrel::f8e4m3 x) { return Op::f8e4m3(x); });
}

#define ONDREL_INSTANTIATE(Op) \
  template KernelVec<ondrel::f8e4m3> unary_f8e4m3<Op>(std::span<const ondrel::f8e4m3>, const Layout&);
ONDREL_UNARY_OPS(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
