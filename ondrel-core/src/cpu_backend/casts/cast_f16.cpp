// The processor's half-precision conversions and the cached feature word.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "cpu_backend/casts/cast_kernels.hpp"
#include "cpu_backend/casts/cast_scalar.hpp"
#include "cpu_backend/casts/cast_simd.hpp"
#include "platform/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ONDREL_X86_F16C 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ondrel::fp {

std::atomic<uint32_t> g_cpu_features{0};

uint32_t probe_cpu_features() {
  // Bit 0 is always set, so the word is 1 without the conversions and 3 with them. Were it 0,
  // f16_hardware would take it for unprobed and probe again on each call.
  const uint32_t word = 1u | (platform::has_f16_conversion() ? kFeatureF16 : 0u);
  // Relaxed order is enough because the word stands alone and publishes no other data.
  g_cpu_features.store(word, std::memory_order_relaxed);
  return word;
}

#if defined(ONDREL_X86_F16C)

// The target attribute lets this one function use F16C instructions while the rest of the file is
// built without them. Running it on a processor that lacks them faults, so callers ask
// f16_hardware first.
__attribute__((target("f16c"))) float f16_to_f32_hw(uint16_t h) { return _cvtsh_ss(h); }
__attribute__((target("f16c"))) uint16_t f32_to_f16_hw(float v) {
  // The explicit mode rounds to nearest with ties to even, whatever rounding mode the thread has
  // set.
  return static_cast<uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx,f16c"))) void run_f16_to_f32_hw(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  if (n >= kStreamElems) {
    // The streaming store below faults unless dst is 32-byte aligned, so single elements are
    // converted up to that boundary. A dst 8 bytes past one needs (32 - 8) / 4 = 6 of them.
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; ++i) dst[i] = _cvtsh_ss(src[i]);
    for (; i + 8 <= n; i += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm256_stream_ps(dst + i, _mm256_cvtph_ps(h));
    }
    // Streaming stores are weakly ordered; the fence makes them visible before any later store,
    // such as one that tells another thread the data is ready.
    _mm_sfence();
  }
  // After the streaming loop fewer than 8 elements remain, so this loop then does nothing and the
  // scalar tail finishes.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = _cvtsh_ss(src[i]);
}

__attribute__((target("avx,f16c"))) void run_f32_to_f16_hw(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  if (n >= kStreamElems) {
    // Eight halves fill 16 bytes, so the boundary is 16 here, not 32.
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0; ++i) {
      dst[i] = static_cast<uint16_t>(_cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i + 8 <= n; i += 8) {
      const __m256 v = _mm256_loadu_ps(src + i);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    _mm_sfence();
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) dst[i] = static_cast<uint16_t>(_cvtss_sh(src[i], _MM_FROUND_TO_NEAREST_INT));
}

#elif defined(__aarch64__)

float f16_to_f32_hw(uint16_t h) { return static_cast<float>(std::bit_cast<__fp16>(h)); }
uint16_t f32_to_f16_hw(float v) { return std::bit_cast<uint16_t>(static_cast<__fp16>(v)); }
void run_f16_to_f32_hw(const uint16_t* src, float* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(src + i));
    vst1q_f32(dst + i, vcvt_f32_f16(vget_low_f16(h)));
    vst1q_f32(dst + i + 4, vcvt_high_f32_f16(h));
  }
  for (; i < n; ++i) dst[i] = f16_to_f32_hw(src[i]);
}
void run_f32_to_f16_hw(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The low four elements are narrowed first, then the high four are placed above them, which
    // keeps the source order.
    const float16x8_t h = vcvt_high_f16_f32(vcvt_f16_f32(vld1q_f32(src + i)), vld1q_f32(src + i + 4));
    vst1q_u16(dst + i, vreinterpretq_u16_f16(h));
  }
  for (; i < n; ++i) dst[i] = f32_to_f16_hw(src[i]);
}

#else

float f16_to_f32_hw(uint16_t h) { return fbits::f16_to_f32(h); }
uint16_t f32_to_f16_hw(float v) { return fbits::f32_to_f16(v); }
void run_f16_to_f32_hw(const uint16_t* src, float* dst, size_t n) { run_f16_to_f32_sw(src, dst, n); }
void run_f32_to_f16_hw(const float* src, uint16_t* dst, size_t n) { run_f32_to_f16_sw(src, dst, n); }

#endif

void run_f16_to_f32_sw(const uint16_t* src, float* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = fbits::f16_to_f32(src[i]);
}
void run_f32_to_f16_sw(const float* src, uint16_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = fbits::f32_to_f16(src[i]);
}

}  // namespace ondrel::fp
