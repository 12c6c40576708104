// bfloat16 and float16 unary kernels: every slice member applies the scalar
// rule element by element, so a kernel's result never depends on the layout.
#include <algorithm>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

namespace unary_detail {

namespace {
// Runs a float32 slice function over 16-bit elements in blocks: widen into `in`, map into `out`,
// narrow into ys. The stack buffers keep memory use fixed whatever the length, so nothing is
// allocated.
template <class T, class Widen, class Narrow>
void through_f32(std::span<const T> xs, std::span<T> ys, F32Slice f, Widen widen, Narrow narrow) {
  // Spans of different length don't panic here: the shorter one sets the count, and output
  // elements past it keep their old values.
  const std::size_t n = std::min(xs.size(), ys.size());
  constexpr std::size_t kBlock = 256;
  alignas(64) float in[kBlock], out[kBlock];
  const auto* x = reinterpret_cast<const uint16_t*>(xs.data());
  auto* y = reinterpret_cast<uint16_t*>(ys.data());
  // 600 elements go as blocks of 256, 256 and 88; the last m keeps f from reading stale buffer
  // entries.
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    widen(x + i, in, m);
    f(std::span<const float>(in, m), std::span<float>(out, m));
    narrow(out, y + i, m);
  }
}
}  // namespace

void bf16_through_f32(std::span<const ondrel::bf16> xs, std::span<ondrel::bf16> ys, F32Slice f) {
  through_f32(xs, ys, f, reduced::widen_bf16_run, reduced::narrow_bf16_run);
}

void f16_through_f32(std::span<const ondrel::f16> xs, std::span<ondrel::f16> ys, F32Slice f) {
  through_f32(
      xs, ys, f, [](const uint16_t* s, float* d, std::size_t m) { reduced::widen_f16_run(s, d, m); },
      [](const float* s, uint16_t* d, std::size_t m) { reduced::narrow_f16_run(s, d, m); });
}

}  // namespace unary_detail

// No grain is passed, so every operation takes unary_map_vec's default, unlike the float32 and
// float64 kernels, which choose one per operation.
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
// The kernel templates are defined in this source file, so other translation units can link only
// the operations instantiated here; one left out of the list fails at link time.
ONDREL_UNARY_OPS(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
