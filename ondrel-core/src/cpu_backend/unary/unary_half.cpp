// bfloat16 and float16 unary kernels: every slice member applies the scalar
// rule element by element, so a kernel's result never depends on the layout.
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

template <class Op>
KernelVec<ondrel::bf16> unary_bf16(std::span<const ondrel::bf16> in, const Layout& layout) {
  return unary_map_vec<ondrel::bf16>(
      in, layout, [](ondrel::bf16 x) { return Op::bf16(x); },
      [](std::span<const ondrel::bf16> xs, std::span<ondrel::bf16> ys) { Op::bf16_vec(xs, ys); });
}

template <class Op>
KernelVec<ondrel::f16> unary_f16(std::span<const ondrel::f16> in, const Layout& layout) {
  return unary_map_vec<ondrel::f16>(
      in, layout, [](ondrel::f16 x) { return Op::f16(x); },
      [](std::span<const ondrel::f16> xs, std::span<ondrel::f16> ys) { Op::f16_vec(xs, ys); });
}

#define ONDREL_INSTANTIATE(Op)                                                                      \
  template KernelVec<ondrel::bf16> unary_bf16<Op>(std::span<const ondrel::bf16>, const Layout&); \
  template KernelVec<ondrel::f16> unary_f16<Op>(std::span<const ondrel::f16>, const Layout&);
ONDREL_UNARY_OPS(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
