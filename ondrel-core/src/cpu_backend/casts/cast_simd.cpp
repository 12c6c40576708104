// Vector forms of the contiguous runs of the busiest conversion pairs. Each
// gives, lane by lane, exactly the bits of the pair's element rule.
#include <cstddef>
#include <cstdint>

#include "cpu_backend/casts/cast_scalar.hpp"
#include "cpu_backend/casts/cast_simd.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ondrel::fp {

namespace {

#if defined(__SSE2__)
// Four singles (as bits) to four bfloat16 in the low halves of 32-bit lanes.
inline __m128i bf16_round4(__m128i x) {
  // Clearing the sign bit lets one signed compare find every NaN: a magnitude above 0x7F800000 has
  // all exponent bits set and a nonzero mantissa, and both sides of the compare stay below 2^31.
  const __m128i abs = _mm_and_si128(x, _mm_set1_epi32(0x7FFFFFFF));
  const __m128i is_nan = _mm_cmpgt_epi32(abs, _mm_set1_epi32(0x7F800000));
  const __m128i hi = _mm_srli_epi32(x, 16);
  const __m128i lsb = _mm_and_si128(hi, _mm_set1_epi32(1));
  // Rounds to nearest, ties to even. Adding 0x7FFF carries into the upper half only when the lower
  // half exceeds 0x8000, and lsb adds the missing one for a tie whose kept half is odd. So
  // 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82.
  const __m128i rounded = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_set1_epi32(0x7FFF)), lsb), 16);
  // NaNs must bypass the rounding: 0x7FFFFFFF would carry through the exponent and come out as
  // 0x8000, negative zero. Setting bit 0x40 also keeps a NaN whose payload sits only in the
  // dropped bits, so 0x7F800001 gives 0x7FC0.
  const __m128i quiet = _mm_or_si128(hi, _mm_set1_epi32(0x40));
  return _mm_or_si128(_mm_and_si128(is_nan, quiet), _mm_andnot_si128(is_nan, rounded));
}
// Packs two vectors of 16-bit values held in 32-bit lanes into one vector.
inline __m128i pack_u16(__m128i a, __m128i b) {
  // SSE2 has only a signed saturating pack from 32 to 16 bits. Subtracting 0x8000 moves 0..65535
  // into the signed range so that nothing saturates, and flipping the top bit afterwards undoes
  // it: 0xFF80 packs as 0x7F80 and returns as 0xFF80. Lanes must not exceed 0xFFFF.
  const __m128i bias = _mm_set1_epi32(0x8000);
  const __m128i p = _mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias));
  return _mm_xor_si128(p, _mm_set1_epi16(static_cast<short>(0x8000)));
}
#endif

#if defined(__aarch64__)
// Four singles (as bits) to four bfloat16, the element rule lane by lane.
inline uint16x4_t bf16_round4(uint32x4_t x) {
  const uint32x4_t is_nan = vcgtq_u32(vandq_u32(x, vdupq_n_u32(0x7FFFFFFF)), vdupq_n_u32(0x7F800000));
  const uint32x4_t hi = vshrq_n_u32(x, 16);
  const uint32x4_t lsb = vandq_u32(hi, vdupq_n_u32(1));
  const uint32x4_t rounded = vshrq_n_u32(vaddq_u32(vaddq_u32(x, vdupq_n_u32(0x7FFF)), lsb), 16);
  const uint32x4_t quiet = vorrq_u32(hi, vdupq_n_u32(0x40));
  // The select takes quiet in NaN lanes and rounded elsewhere. The narrowing keeps the low 16 bits
  // and loses nothing, since both candidates fit there after the shift.
  return vmovn_u32(vbslq_u32(is_nan, quiet, rounded));
}
inline uint16x8_t bf16_round8(float32x4_t a, float32x4_t b) {
  return vcombine_u16(bf16_round4(vreinterpretq_u32_f32(a)), bf16_round4(vreinterpretq_u32_f32(b)));
}
#endif

}  // namespace

#if defined(__x86_64__)
// The bf16_round4 rule on eight lanes. The function is compiled for AVX2 whatever the rest of the
// file is built for, so it may be reached only after a runtime check of the processor.
__attribute__((target("avx2"))) static inline __m256i bf16_round8(__m256i x) {
  const __m256i abs = _mm256_and_si256(x, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i is_nan = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(0x7F800000));
  const __m256i hi = _mm256_srli_epi32(x, 16);
  const __m256i lsb = _mm256_and_si256(hi, _mm256_set1_epi32(1));
  const __m256i rounded =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(x, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  const __m256i quiet = _mm256_or_si256(hi, _mm256_set1_epi32(0x40));
  return _mm256_blendv_epi8(rounded, quiet, is_nan);
}

__attribute__((target("avx2"))) static void run_f32_to_bf16_avx2(const float* src, uint16_t* dst, size_t n) {
  size_t i = 0;
  if (n >= kStreamElems) {
    // Streaming stores need a 32-byte aligned address, so single elements are converted until dst
    // + i reaches one, or until the run ends.
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; ++i) dst[i] = fbits::f32_to_bf16(src[i]);
    for (; i + 16 <= n; i += 16) {
      const __m256i a = bf16_round8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
      const __m256i b = bf16_round8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 8)));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
    }
    // Streaming stores are weakly ordered. The fence makes them visible before any later store,
    // such as one that tells another thread the run is done.
    _mm_sfence();
  }
  // Serves the runs below kStreamElems. After the streaming loop fewer than 16 elements are left,
  // so this loop does nothing then and the scalar tail finishes.
  for (; i + 16 <= n; i += 16) {
    const __m256i a = bf16_round8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    const __m256i b = bf16_round8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 8)));
    // packus works within 128-bit halves; restore the element order after it.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
  }
  for (; i < n; ++i) dst[i] = fbits::f32_to_bf16(src[i]);
}
#endif

void run_f32_to_bf16(const float* src, uint16_t* dst, size_t n) {
#if defined(__x86_64__)
  if (ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2) return run_f32_to_bf16_avx2(src, dst, n);
#endif
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), pack_u16(bf16_round4(a), bf16_round4(b)));
  }
#elif defined(__aarch64__)
  for (; i + 8 <= n; i += 8) vst1q_u16(dst + i, bf16_round8(vld1q_f32(src + i), vld1q_f32(src + i + 4)));
#endif
  for (; i < n; ++i) dst[i] = fbits::f32_to_bf16(src[i]);
}

// Rounds in two steps, double to single and then single to bfloat16. 1 + 2^-8 + 2^-40 first
// becomes 1 + 2^-8, a tie that then goes to 1.0. The scalar tail has to follow the same rule, or a
// result would depend on its position in the run.
void run_f64_to_bf16(const double* src, uint16_t* dst, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    // Each conversion leaves two singles in the low half of its register; movelh joins two such
    // halves, giving src[i] to src[i + 3] in order.
    const __m128 a = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(src + i)), _mm_cvtpd_ps(_mm_loadu_pd(src + i + 2)));
    const __m128 b =
        _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(src + i + 4)), _mm_cvtpd_ps(_mm_loadu_pd(src + i + 6)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     pack_u16(bf16_round4(_mm_castps_si128(a)), bf16_round4(_mm_castps_si128(b))));
  }
#elif defined(__aarch64__)
  for (; i + 8 <= n; i += 8) {
    const float32x4_t a = vcvt_high_f32_f64(vcvt_f32_f64(vld1q_f64(src + i)), vld1q_f64(src + i + 2));
    const float32x4_t b = vcvt_high_f32_f64(vcvt_f32_f64(vld1q_f64(src + i + 4)), vld1q_f64(src + i + 6));
    vst1q_u16(dst + i, bf16_round8(a, b));
  }
#endif
  for (; i < n; ++i) dst[i] = fbits::f64_to_bf16(src[i]);
}

#if defined(__x86_64__)
// The conversion from 64-bit integers to singles needs AVX-512DQ and rounds once. Going through
// double would round twice: 2^60 + 2^36 + 1 would become a tie and fall to 2^60 instead of rising
// to 2^60 + 2^37.
__attribute__((target("avx512f,avx512dq"))) static void run_i64_to_f32_avx512(const int64_t* src, float* dst,
                                                                               size_t n) {
  size_t i = 0;
  if (n >= kStreamElems) {
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; ++i) dst[i] = static_cast<float>(src[i]);
    // Eight singles fill 32 bytes, so the alignment reached by the loop above is enough for these
    // stores.
    for (; i + 8 <= n; i += 8) _mm256_stream_ps(dst + i, _mm512_cvtepi64_ps(_mm512_loadu_si512(src + i)));
    _mm_sfence();
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm512_cvtepi64_ps(_mm512_loadu_si512(src + i)));
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx"))) static void run_f64_to_f32_avx(const double* src, float* dst, size_t n) {
  size_t i = 0;
  if (n >= kStreamElems) {
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; ++i) dst[i] = static_cast<float>(src[i]);
    for (; i + 8 <= n; i += 8) {
      const __m128 lo = _mm256_cvtpd_ps(_mm256_loadu_pd(src + i));
      const __m128 hi = _mm256_cvtpd_ps(_mm256_loadu_pd(src + i + 4));
      // The intrinsic takes the upper half first, hence hi before lo.
      _mm256_stream_ps(dst + i, _mm256_set_m128(hi, lo));
    }
    _mm_sfence();
  }
  // Converts whole runs below kStreamElems, and the up to seven elements that the streaming loop
  // leaves.
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
#endif

void run_f64_to_f32(const double* src, float* dst, size_t n) {
#if defined(__x86_64__)
  if (ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2) return run_f64_to_f32_avx(src, dst, n);
#endif
  size_t i = 0;
#if defined(__aarch64__)
  for (; i + 4 <= n; i += 4)
    vst1q_f32(dst + i, vcvt_high_f32_f64(vcvt_f32_f64(vld1q_f64(src + i)), vld1q_f64(src + i + 2)));
#endif
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

void run_i64_to_f32(const int64_t* src, float* dst, size_t n) {
#if defined(__x86_64__)
  if (ondrel::cpu::vector_width() == ondrel::cpu::VectorWidth::Avx512) return run_i64_to_f32_avx512(src, dst, n);
#endif
  // Each element converted by itself from all 64 bits (one rounding).
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

}  // namespace ondrel::fp
