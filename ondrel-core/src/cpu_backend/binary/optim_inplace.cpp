// The optimiser's in-place updates: one loop per update over a contiguous
// run, the fused multiply-adds written out (the build never contracts a
// product and a sum on its own), run over the fixed chunk grid of
// parallel_chunks. On x86 the loops are compiled a second time for AVX2
// with FMA, chosen once at run time; both give the same bits.
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"

#include <cmath>
#include <type_traits>

#include <algorithm>

#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

template <class T>
inline __attribute__((always_inline)) T fused(T x, T y, T z) {
  if constexpr (std::is_same_v<T, float>) return __builtin_fmaf(x, y, z);
  else return __builtin_fma(x, y, z);
}

template <class T>
inline __attribute__((always_inline)) void body(Update op, T* __restrict p, const T* __restrict a,
                                                const T* __restrict b, T s, std::size_t n) {
  switch (op) {
    case Update::AddScaled:
      for (std::size_t i = 0; i < n; ++i) p[i] = fused(a[i], s, p[i]);
      return;
    case Update::Lerp:
      if (std::fabs(s) < T(0.5)) {
        for (std::size_t i = 0; i < n; ++i) p[i] = fused(s, a[i] - p[i], p[i]);
      } else {
        const T c = s - T(1);
        for (std::size_t i = 0; i < n; ++i) p[i] = fused(c, a[i] - p[i], a[i]);
      }
      return;
    case Update::LerpTensor:
      for (std::size_t i = 0; i < n; ++i) {
        const T w = b[i];
        const bool small = std::fabs(w) < T(0.5);
        const T c = small ? w : w - T(1);
        const T base = small ? p[i] : a[i];
        p[i] = fused(c, a[i] - p[i], base);
      }
      return;
    case Update::AddCMul:
      for (std::size_t i = 0; i < n; ++i) p[i] = fused(s * a[i], b[i], p[i]);
      return;
    case Update::AddCDiv:
      for (std::size_t i = 0; i < n; ++i) p[i] = p[i] + (s * a[i]) / b[i];
      return;
    case Update::Scale:
      for (std::size_t i = 0; i < n; ++i) p[i] = p[i] * s;
      return;
    case Update::Divide:
      for (std::size_t i = 0; i < n; ++i) p[i] = p[i] / s;
      return;
    case Update::Shift:
      for (std::size_t i = 0; i < n; ++i) p[i] = p[i] + s;
      return;
  }
}

#if defined(__x86_64__)
template <class T>
__attribute__((target("avx2,fma"))) void body_avx2(Update op, T* p, const T* a, const T* b, T s, std::size_t n) {
  body<T>(op, p, a, b, s, n);
}
bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return yes;
}
#endif

template <class T>
void run_piece(Update op, T* p, const T* a, const T* b, T s, std::size_t n) {
#if defined(__x86_64__)
  if (has_avx2_fma()) return body_avx2<T>(op, p, a, b, s, n);
#endif
  body<T>(op, p, a, b, s, n);
}

// A float16/bfloat16 run: blocks of the receiver and the operands widened
// exactly to float32, the float32 update, the receiver narrowed once -- the
// float32 update's result rounded to the type.
template <class E>
void run_reduced(Update op, E* p, const E* a, const E* b, float s, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  alignas(64) float xp[kBlock], xa[kBlock], xb[kBlock];
  auto widen = [](const E* from, float* to, std::size_t m) {
    const auto* bits = reinterpret_cast<const uint16_t*>(from);
    if constexpr (std::is_same_v<E, bf16>) reduced::widen_bf16_run(bits, to, m);
    else reduced::widen_f16_run(bits, to, m);
  };
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    widen(p + i, xp, m);
    if (a) widen(a + i, xa, m);
    if (b) widen(b + i, xb, m);
    run_piece<float>(op, xp, a ? xa : nullptr, b ? xb : nullptr, s, m);
    auto* out = reinterpret_cast<uint16_t*>(p + i);
    if constexpr (std::is_same_v<E, bf16>) reduced::narrow_bf16_run(xp, out, m);
    else reduced::narrow_f16_run(xp, out, m);
  }
}

// E: the element type in storage; T: the type the update computes in (E
// itself, or float32 for float16/bfloat16).
template <class E, class T>
Status update_typed(Update op, const Tensor& self, const Tensor* a, const Tensor* b, T s) {
  using Mode = StorageLocks::Mode;
  const Tensor& ta = a ? *a : self;
  const Tensor& tb = b ? *b : self;
  StorageLocks locks{{&self, Mode::Write}, {&ta, Mode::Read}, {&tb, Mode::Read}};
  CpuStorage* dst = locks.write(0).as_cpu();
  const CpuStorage* sa = locks.read(1).as_cpu();
  const CpuStorage* sb = locks.read(2).as_cpu();
  if (dst == nullptr || sa == nullptr || sb == nullptr) return Error::msg("update: operands not in host memory");
  auto out = dst->as_mut_slice<E>();
  if (!out.ok()) return Error::msg("update: the receiver's element type changed");
  const std::size_t n = self.elem_count();
  auto inside = [n](std::size_t start, std::size_t size) { return start <= size && n <= size - start; };
  if (!inside(self.layout().start_offset(), out.value().size())) panic("update: the receiver reaches past its storage");
  E* p = out.value().data() + self.layout().start_offset();
  // The first element of an operand's run.
  auto first = [&](const CpuStorage* st, const Tensor* t) -> const E* {
    if (t == nullptr) return nullptr;
    auto v = st->as_slice<E>();
    if (!v.ok()) return nullptr;
    if (!inside(t->layout().start_offset(), v.value().size())) panic("update: an operand reaches past its storage");
    return v.value().data() + t->layout().start_offset();
  };
  const E* pa = first(sa, a);
  const E* pb = first(sb, b);
  if ((a && pa == nullptr) || (b && pb == nullptr)) return Error::msg("update: operand element type");
  parallel_chunks(n, [&](std::size_t lo, std::size_t hi) {
    if constexpr (std::is_same_v<E, T>)
      run_piece<T>(op, p + lo, pa ? pa + lo : nullptr, pb ? pb + lo : nullptr, s, hi - lo);
    else
      run_reduced<E>(op, p + lo, pa ? pa + lo : nullptr, pb ? pb + lo : nullptr, s, hi - lo);
  });
  return {};
}

// A contiguous CPU tensor of element type d and n elements, whose elements
// lie inside its storage.
bool fits(const Tensor& t, DType d, std::size_t n) {
  return t.device().is_cpu() && t.dtype() == d && t.elem_count() == n && t.is_contiguous();
}

}  // namespace

template <class T>
void update_run(Update op, T* self, const T* a, const T* b, T s, std::size_t n) {
  parallel_chunks(n, [&](std::size_t lo, std::size_t hi) {
    run_piece<T>(op, self + lo, a ? a + lo : nullptr, b ? b + lo : nullptr, s, hi - lo);
  });
}

template void update_run<float>(Update, float*, const float*, const float*, float, std::size_t);
template void update_run<double>(Update, double*, const double*, const double*, double, std::size_t);

Status update_tensors(Update op, const Tensor& self, const Tensor* a, const Tensor* b, double s) {
  const DType d = self.dtype();
  const std::size_t n = self.elem_count();
  if (d != DType::F32 && d != DType::F64 && d != DType::BF16 && d != DType::F16)
    return Error::msg("update: float32, float64, bfloat16 or float16 only");
  if (!fits(self, d, n) || (a && !fits(*a, d, n)) || (b && !fits(*b, d, n)))
    return Error::msg("update: operands must be contiguous host tensors of one type and size");
  if ((a && a->same_storage(self)) || (b && b->same_storage(self)))
    return Error::msg("update: an operand shares the receiver's storage");
  if (n == 0) return {};
  if (d == DType::F32) return update_typed<float, float>(op, self, a, b, static_cast<float>(s));
  if (d == DType::BF16) return update_typed<bf16, float>(op, self, a, b, static_cast<float>(s));
  if (d == DType::F16) return update_typed<f16, float>(op, self, a, b, static_cast<float>(s));
  return update_typed<double, double>(op, self, a, b, s);
}

}  // namespace ondrel::cpu
