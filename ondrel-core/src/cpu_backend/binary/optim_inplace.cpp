// The optimiser's in-place updates: one loop per update over a contiguous
// run, the fused multiply-adds written out (the build never contracts a
// product and a sum on its own), run over the fixed chunk grid of
// parallel_chunks. On x86 the loops are compiled a second time for AVX2
// with FMA and a third for AVX-512, chosen once at run time; all give the
// same bits.
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"

#include <cmath>
#include <cstring>
#include <span>
#include <type_traits>

#include <algorithm>

#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/cpu_backend/casts/reduced.hpp"
#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

template <class T>
inline __attribute__((always_inline)) T fused(T x, T y, T z) {
  if constexpr (std::is_same_v<T, float>) return __builtin_fmaf(x, y, z);
  else return __builtin_fma(x, y, z);
}

// How a loop reads and writes its elements: in place for float32 and
// float64; bfloat16 bit patterns widened exactly to float32 on reading and
// the float32 result rounded to bfloat16 on writing, so one pass over the run
// does all three and each element gets the arithmetic and the single rounding
// a widened block would.
template <class T>
struct Plain {
  using Elem = T;
  static T in(T x) { return x; }
  static T out(T x) { return x; }
};
struct Bf16Bits {
  using Elem = uint16_t;
  static float in(uint16_t x) { return cpu_backend::bits::bf16_widen(x); }
  static uint16_t out(float x) { return cpu_backend::bits::bf16_narrow(x); }
};

template <class T, class A = Plain<T>>
inline __attribute__((always_inline)) void body(Update op, typename A::Elem* __restrict p,
                                                const typename A::Elem* __restrict a,
                                                const typename A::Elem* __restrict b, T s, std::size_t n) {
  switch (op) {
    case Update::AddScaled:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(fused(A::in(a[i]), s, A::in(p[i])));
      return;
    case Update::Lerp:
      if (std::fabs(s) < T(0.5)) {
        for (std::size_t i = 0; i < n; ++i) {
          const T x = A::in(p[i]);
          p[i] = A::out(fused(s, A::in(a[i]) - x, x));
        }
      } else {
        const T c = s - T(1);
        for (std::size_t i = 0; i < n; ++i) {
          const T y = A::in(a[i]);
          p[i] = A::out(fused(c, y - A::in(p[i]), y));
        }
      }
      return;
    case Update::LerpTensor:
      for (std::size_t i = 0; i < n; ++i) {
        const T w = A::in(b[i]), x = A::in(p[i]), y = A::in(a[i]);
        const bool small = std::fabs(w) < T(0.5);
        const T c = small ? w : w - T(1);
        const T base = small ? x : y;
        p[i] = A::out(fused(c, y - x, base));
      }
      return;
    case Update::AddCMul:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(fused(s * A::in(a[i]), A::in(b[i]), A::in(p[i])));
      return;
    case Update::AddCDiv:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(A::in(p[i]) + (s * A::in(a[i])) / A::in(b[i]));
      return;
    case Update::Scale:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(A::in(p[i]) * s);
      return;
    case Update::Divide:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(A::in(p[i]) / s);
      return;
    case Update::Shift:
      for (std::size_t i = 0; i < n; ++i) p[i] = A::out(A::in(p[i]) + s);
      return;
  }
}

#if ONDREL_X86_WIDTHS
template <class T, class A>
__attribute__((target("avx2,fma"))) void body_avx2(Update op, typename A::Elem* p, const typename A::Elem* a,
                                                   const typename A::Elem* b, T s, std::size_t n) {
  body<T, A>(op, p, a, b, s, n);
}
template <class T, class A>
__attribute__((target("avx2,fma,avx512f,avx512dq,avx512bw,avx512vl"))) void body_avx512(
    Update op, typename A::Elem* p, const typename A::Elem* a, const typename A::Elem* b, T s, std::size_t n) {
  body<T, A>(op, p, a, b, s, n);
}
// The copy the level in use runs: 2 for AVX-512, 1 for AVX2 with FMA, 0 for the plain loops.
int update_width() {
  static const int w = [] {
    switch (vector_width()) {
      case VectorWidth::Avx512: return 2;
      case VectorWidth::Avx2: return 1;
      default: return 0;
    }
  }();
  return w;
}
#endif

template <class T, class A = Plain<T>>
void run_piece(Update op, typename A::Elem* p, const typename A::Elem* a, const typename A::Elem* b, T s,
               std::size_t n) {
#if ONDREL_X86_WIDTHS
  switch (update_width()) {
    case 2: return body_avx512<T, A>(op, p, a, b, s, n);
    case 1: return body_avx2<T, A>(op, p, a, b, s, n);
    default: break;
  }
#endif
  body<T, A>(op, p, a, b, s, n);
}

// A float16 run: blocks of the receiver and the operands widened exactly to
// float32, the float32 update, the receiver narrowed once -- the float32
// update's result rounded to the type.
void run_f16(Update op, f16* p, const f16* a, const f16* b, float s, std::size_t n) {
  constexpr std::size_t kBlock = 256;
  alignas(64) float xp[kBlock], xa[kBlock], xb[kBlock];
  auto widen = [](const f16* from, float* to, std::size_t m) {
    reduced::widen_f16_run(reinterpret_cast<const uint16_t*>(from), to, m);
  };
  for (std::size_t i = 0; i < n; i += kBlock) {
    const std::size_t m = std::min(kBlock, n - i);
    widen(p + i, xp, m);
    if (a) widen(a + i, xa, m);
    if (b) widen(b + i, xb, m);
    run_piece<float>(op, xp, a ? xa : nullptr, b ? xb : nullptr, s, m);
    reduced::narrow_f16_run(xp, reinterpret_cast<uint16_t*>(p + i), m);
  }
}

// A float16/bfloat16 run; bfloat16 widens and narrows inside the update's loop.
template <class E>
void run_reduced(Update op, E* p, const E* a, const E* b, float s, std::size_t n) {
  if constexpr (std::is_same_v<E, bf16>) {
    auto bits = [](const E* x) { return reinterpret_cast<const uint16_t*>(x); };
    run_piece<float, Bf16Bits>(op, reinterpret_cast<uint16_t*>(p), bits(a), bits(b), s, n);
  } else {
    run_f16(op, p, a, b, s, n);
  }
}

// E: the element type in storage; T: the type the update computes in (E
// itself, or float32 for float16/bfloat16). The receiver is `self`, locked
// for the update, or else `fresh`, a new storage no other thread can see yet
// (n elements from its start). With a `seed`, each chunk of the receiver
// first takes the seed's elements, so the update reads them as its
// receiver's values in the same pass.
template <class E, class T>
Status update_typed(Update op, const Tensor* self, CpuStorage* fresh, std::size_t n, const Tensor* a,
                    const Tensor* b, T s, const Tensor* seed) {
  using Mode = StorageLocks::Mode;
  // The tensors given, each locked once.
  StorageLocks::Entry entries[4];
  std::size_t count = 0, at_a = 0, at_b = 0, at_seed = 0;
  if (self) entries[count++] = {self, Mode::Write};
  if (a) at_a = count, entries[count++] = {a, Mode::Read};
  if (b) at_b = count, entries[count++] = {b, Mode::Read};
  if (seed) at_seed = count, entries[count++] = {seed, Mode::Read};
  StorageLocks locks{std::span<const StorageLocks::Entry>(entries, count)};
  CpuStorage* dst = self ? locks.write(0).as_cpu() : fresh;
  const CpuStorage* sa = a ? locks.read(at_a).as_cpu() : dst;
  const CpuStorage* sb = b ? locks.read(at_b).as_cpu() : dst;
  const CpuStorage* sseed = seed ? locks.read(at_seed).as_cpu() : dst;
  if (dst == nullptr || sa == nullptr || sb == nullptr || sseed == nullptr)
    return Error::msg("update: operands not in host memory");
  auto out = dst->as_mut_slice<E>();
  if (!out.ok()) return Error::msg("update: the receiver's element type changed");
  auto inside = [n](std::size_t start, std::size_t size) { return start <= size && n <= size - start; };
  const std::size_t start = self ? self->layout().start_offset() : 0;
  if (!inside(start, out.value().size())) panic("update: the receiver reaches past its storage");
  E* p = out.value().data() + start;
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
  const E* pseed = first(sseed, seed);
  if ((a && pa == nullptr) || (b && pb == nullptr) || (seed && pseed == nullptr))
    return Error::msg("update: operand element type");
  parallel_chunks(n, [&](std::size_t lo, std::size_t hi) {
    if (pseed) std::memcpy(p + lo, pseed + lo, (hi - lo) * sizeof(E));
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

// The update by element type d; the receiver and `seed` as update_typed takes them.
Status update_of_type(DType d, Update op, const Tensor* self, CpuStorage* fresh, std::size_t n, const Tensor* a,
                      const Tensor* b, double s, const Tensor* seed) {
  const float f = static_cast<float>(s);
  if (d == DType::F32) return update_typed<float, float>(op, self, fresh, n, a, b, f, seed);
  if (d == DType::BF16) return update_typed<bf16, float>(op, self, fresh, n, a, b, f, seed);
  if (d == DType::F16) return update_typed<f16, float>(op, self, fresh, n, a, b, f, seed);
  return update_typed<double, double>(op, self, fresh, n, a, b, s, seed);
}

bool updatable_type(DType d) { return d == DType::F32 || d == DType::F64 || d == DType::BF16 || d == DType::F16; }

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
  if (!updatable_type(d)) return Error::msg("update: float32, float64, bfloat16 or float16 only");
  if (!fits(self, d, n) || (a && !fits(*a, d, n)) || (b && !fits(*b, d, n)))
    return Error::msg("update: operands must be contiguous host tensors of one type and size");
  if ((a && a->same_storage(self)) || (b && b->same_storage(self)))
    return Error::msg("update: an operand shares the receiver's storage");
  if (n == 0) return {};
  return update_of_type(d, op, &self, nullptr, n, a, b, s, nullptr);
}

Result<Tensor> updated_copy(Update op, const Tensor& seed, const Tensor* a, const Tensor* b, double s) {
  const DType d = seed.dtype();
  const std::size_t n = seed.elem_count();
  if (!updatable_type(d)) return Error::msg("update: float32, float64, bfloat16 or float16 only");
  // The seed gives the type and size the others are held to.
  if (!seed.device().is_cpu() || !seed.is_contiguous() || (a && !fits(*a, d, n)) || (b && !fits(*b, d, n)))
    return Error::msg("update: operands must be contiguous host tensors of one type and size");
  // A float32 or float64 result takes its run straight from the host blocks.
  CpuStorage storage = d == DType::F32   ? CpuStorage(host_vec_uninit<float>(n))
                       : d == DType::F64 ? CpuStorage(host_vec_uninit<double>(n))
                                         : ONDREL_TRY(CpuDevice().alloc_uninit(seed.shape(), d));
  if (n > 0) ONDREL_TRY(update_of_type(d, op, nullptr, &storage, n, a, b, s, &seed));
  return Tensor::from_storage(Storage(std::move(storage)), seed.shape(), BackpropOp::none(), false);
}

}  // namespace ondrel::cpu
