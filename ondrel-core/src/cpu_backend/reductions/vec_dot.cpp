// Row dot products and row sums with a fixed accumulation order.
#include "ondrel/cpu_backend/reductions/vec_dot.hpp"

#include <bit>
#include <cmath>

#include "cpu_backend/kernel_support.hpp"
#include "ondrel/float_bits.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu {
namespace {

// Computes dot products of float32, binary16 and bfloat16 rows, plus elementwise half-precision
// sums and conversions. The element structs supply the widening, and one shared body accumulates
// in float32 in an order fixed by k alone, whether or not the AVX2 and FMA build is picked at run
// time. The paired dots are two plain calls sharing y, so they match separate calls. Raw-pointer
// functions take lengths on trust; the span conversions compare them first.
inline float widen_bf16_raw(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

// The body calls step for whole groups of 32 elements and tail for the remainder, so a type may
// widen differently in each, as BF16 does.
struct F32 {
  static float step(const float* p, std::size_t i) { return p[i]; }
  static float tail(const float* p, std::size_t i) { return p[i]; }
};
struct F16 {
  static float step(const uint16_t* p, std::size_t i) { return fbits::f16_to_f32(p[i]); }
  static float tail(const uint16_t* p, std::size_t i) { return fbits::f16_to_f32(p[i]); }
};
struct BF16 {
  static float step(const uint16_t* p, std::size_t i) { return widen_bf16_raw(p[i]); }
  static float tail(const uint16_t* p, std::size_t i) { return fbits::bf16_to_f32(p[i]); }
};

template <class E, class T>
inline __attribute__((always_inline)) float dot_body(const T* a, const T* b, std::size_t k) {
  float acc[8][4] = {};
  const std::size_t steps = k / 32;
  for (std::size_t s = 0; s < steps; ++s)
    for (std::size_t g = 0; g < 8; ++g)
      for (std::size_t l = 0; l < 4; ++l) {
        // Element 45 has s = 1, g = 3, l = 1, since 32 + 12 + 1 = 45, so it goes to acc[3][1].
        const std::size_t i = 32 * s + 4 * g + l;
        // A fused multiply-add rounds once by definition, so the lanes do not depend on whether
        // the processor has the instruction.
        acc[g][l] = __builtin_fmaf(E::step(a, i), E::step(b, i), acc[g][l]);
      }
  float r[4];
  // Float addition is not associative: changing these brackets changes result bits.
  for (std::size_t l = 0; l < 4; ++l)
    r[l] = ((acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l])) + ((acc[4][l] + acc[5][l]) + (acc[6][l] + acc[7][l]));
  float sum = (r[0] + r[1]) + (r[2] + r[3]);
  for (std::size_t i = 32 * steps; i < k; ++i) sum = sum + E::tail(a, i) * E::tail(b, i);
  return sum;
}

#if defined(__x86_64__)
// May run only after has_avx2_fma() succeeds; elsewhere its instructions would fault. The
// always-inlined body is compiled here for the wider target.
template <class E, class T>
__attribute__((target("avx2,fma"))) float dot_fma(const T* a, const T* b, std::size_t k) {
  return dot_body<E>(a, b, k);
}
#endif

template <class E, class T>
float dot(const T* a, const T* b, std::size_t k) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx2_fma()) return dot_fma<E>(a, b, k);
#endif
  return dot_body<E>(a, b, k);
}

void same_length(std::size_t a, std::size_t b) {
  if (a != b) panic("destination and source slices have different lengths");
}

}  // namespace

void vec_dot_f32(const float* a, const float* b, float* out, std::size_t k) { *out = dot<F32>(a, b, k); }
// Adding 0.0f alters only a result of -0, which becomes +0.
void vec_dot_f16(const uint16_t* a, const uint16_t* b, float* out, std::size_t k) { *out = 0.0f + dot<F16>(a, b, k); }
void vec_dot_bf16(const uint16_t* a, const uint16_t* b, float* out, std::size_t k) { *out = dot<BF16>(a, b, k); }

void vec_add_bf16(const uint16_t* a, const uint16_t* b, uint16_t* out, std::size_t k) {
  // With k = 70 the body covers 64 elements and the last 6 take the converting loop. The body
  // keeps the upper 16 bits of each float32 sum, cutting toward zero: 0x3F80 + 0x3BC0 gives
  // 0x3F80C000, stored as 0x3F80.
  const std::size_t body = k / 32 * 32;
  for (std::size_t i = 0; i < body; ++i)
    out[i] = static_cast<uint16_t>(std::bit_cast<uint32_t>(widen_bf16_raw(a[i]) + widen_bf16_raw(b[i])) >> 16);
  for (std::size_t i = body; i < k; ++i) out[i] = fbits::f32_to_bf16(fbits::bf16_to_f32(a[i]) + fbits::bf16_to_f32(b[i]));
}

// The length comes from a alone, so b and out must hold at least a.size() elements.
void vec_add_f16(std::span<const uint16_t> a, const uint16_t* b, uint16_t* out) {
  // The float32 sum of two binary16 values is exact, so one narrowing gives
  // the correctly rounded binary16 sum.
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = fbits::f32_to_f16(fbits::f16_to_f32(a[i]) + fbits::f16_to_f32(b[i]));
}

void f16_from_float(std::span<const float> xs, std::span<uint16_t> ys) {
  same_length(xs.size(), ys.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = fbits::f32_to_f16(xs[i]);
}
void f16_to_float(std::span<const uint16_t> xs, std::span<float> ys) {
  same_length(xs.size(), ys.size());
  for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = fbits::f16_to_f32(xs[i]);
}

std::pair<float, float> f16_vec_dot_2(std::size_t n, const uint16_t* x0, const uint16_t* x1, const uint16_t* y) {
  float r0, r1;
  vec_dot_f16(x0, y, &r0, n);
  vec_dot_f16(x1, y, &r1, n);
  return {r0, r1};
}
std::pair<float, float> f32_vec_dot_2(std::size_t n, const float* x0, const float* x1, const float* y) {
  float r0, r1;
  vec_dot_f32(x0, y, &r0, n);
  vec_dot_f32(x1, y, &r1, n);
  return {r0, r1};
}
std::pair<float, float> bf16_vec_dot_2(std::size_t n, const uint16_t* x0, const uint16_t* x1, const uint16_t* y) {
  float r0, r1;
  vec_dot_bf16(x0, y, &r0, n);
  vec_dot_bf16(x1, y, &r1, n);
  return {r0, r1};
}

}  // namespace ondrel::cpu
