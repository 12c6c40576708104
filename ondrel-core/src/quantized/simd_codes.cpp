#include "quantized/simd_codes.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"

#include "quantized/quant_math.hpp"
#include "quantized/simd_dot.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ondrel::quantized::simd {
namespace {

void scalar_trunc_u8(const float* x, float m, float id, float c, uint8_t hi, uint8_t q[32]) {
  for (int p = 0; p < 32; ++p) {
    const auto v = static_cast<uint8_t>(qm::clampi(qm::trunc_i32((x[p] - m) * id + c), 0, 255));
    q[p] = v < hi ? v : hi;
  }
}

void scalar_trunc_s8(const float* x, float id, float c, int8_t hi, uint8_t q[32]) {
  for (int p = 0; p < 32; ++p) {
    const int32_t v = qm::clampi(qm::trunc_i32(x[p] * id + c), -128, 127);
    q[p] = static_cast<uint8_t>(static_cast<int8_t>(v < hi ? v : hi));
  }
}

void scalar_round_s8(const float* x, float id, int8_t q[32]) {
  for (int p = 0; p < 32; ++p) q[p] = static_cast<int8_t>(qm::clampi(qm::round_i32(x[p] * id), -128, 127));
}

void scalar_scale(const BlockQ8_0* x, std::size_t nb, float* y) {
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = qm::h2f(x[b].d);
    for (std::size_t p = 0; p < 32; ++p) y[32 * b + p] = d * static_cast<float>(x[b].qs[p]);
  }
}

void scalar_scale(const BlockQ4_0* x, std::size_t nb, float* y) {
  for (std::size_t b = 0; b < nb; ++b) {
    const float d = qm::h2f(x[b].d);
    for (std::size_t j = 0; j < 16; ++j) {
      y[32 * b + j] = d * static_cast<float>((x[b].qs[j] & 0x0F) - 8);
      y[32 * b + j + 16] = d * static_cast<float>((x[b].qs[j] >> 4) - 8);
    }
  }
}

#if defined(__x86_64__)
// 32 signed codes in position order times d, in four groups of eight;
// Stream: y is 32-byte aligned and the values go past the caches.
template <bool Stream>
__attribute__((target("avx2"))) inline void avx2_scale32(__m256i codes, float d, float* y) {
  const __m256 vd = _mm256_set1_ps(d);
  const __m128i lo = _mm256_castsi256_si128(codes), hi = _mm256_extracti128_si256(codes, 1);
  const __m128i parts[4] = {lo, _mm_unpackhi_epi64(lo, lo), hi, _mm_unpackhi_epi64(hi, hi)};
  for (int g = 0; g < 4; ++g) {
    const __m256 v = _mm256_mul_ps(vd, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(parts[g])));
    if constexpr (Stream) _mm256_stream_ps(y + 8 * g, v);
    else _mm256_storeu_ps(y + 8 * g, v);
  }
}

template <bool Stream>
__attribute__((target("avx2"))) void avx2_scale(const BlockQ8_0* x, std::size_t nb, float* y) {
  for (std::size_t b = 0; b < nb; ++b)
    avx2_scale32<Stream>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[b].qs)), qm::h2f(x[b].d), y + 32 * b);
}

template <bool Stream>
__attribute__((target("avx2"))) void avx2_scale(const BlockQ4_0* x, std::size_t nb, float* y) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  for (std::size_t b = 0; b < nb; ++b) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[b].qs));
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(q, low), eight);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low), eight);
    avx2_scale32<Stream>(_mm256_set_m128i(hi, lo), qm::h2f(x[b].d), y + 32 * b);
  }
}

// Sixteen signed codes at a time where the processor has AVX-512: each value
// the same single product d x code (the scale converted by F16C, exact as
// the scalar conversion; a signalling NaN scale comes out quiet, as the
// product makes it either way), half the instructions of the AVX2 form.
// Profiled, one thread, 8 MB panels written past the caches: 1202 / 1212
// samples against 1269 / 1710 (Q4_0), 1464 / 1402 against 1712 / 1825 (Q8_0).
// Stream: y is 64-byte aligned and the values go past the caches.
#define ONDREL_SCALE512 __attribute__((target("avx512f,avx512bw,f16c")))
template <bool Stream>
ONDREL_SCALE512 inline void avx512_scale16(__m128i codes, __m512 vd, float* y) {
  const __m512 v = _mm512_mul_ps(vd, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(codes)));
  if constexpr (Stream) _mm512_stream_ps(y, v);
  else _mm512_storeu_ps(y, v);
}

template <bool Stream>
ONDREL_SCALE512 void avx512_scale(const BlockQ8_0* x, std::size_t nb, float* y) {
  for (std::size_t b = 0; b < nb; ++b) {
    const __m512 vd = _mm512_set1_ps(_cvtsh_ss(x[b].d));
    avx512_scale16<Stream>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[b].qs)), vd, y + 32 * b);
    avx512_scale16<Stream>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[b].qs + 16)), vd, y + 32 * b + 16);
  }
}

template <bool Stream>
ONDREL_SCALE512 void avx512_scale(const BlockQ4_0* x, std::size_t nb, float* y) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  for (std::size_t b = 0; b < nb; ++b) {
    const __m512 vd = _mm512_set1_ps(_cvtsh_ss(x[b].d));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[b].qs));
    avx512_scale16<Stream>(_mm_sub_epi8(_mm_and_si128(q, low), eight), vd, y + 32 * b);
    avx512_scale16<Stream>(_mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low), eight), vd, y + 32 * b + 16);
  }
}

bool processor_has_avx512bw() {
  return ondrel::cpu::vector_width() == ondrel::cpu::VectorWidth::Avx512;
}

// Large runs to 32-byte aligned memory are written past the caches: the
// values are read again only after the whole run is written.
constexpr std::size_t kStreamMinBlocks = 1024;
template <class B>
__attribute__((target("avx2"))) void avx2_scale_any(const B* x, std::size_t nb, float* y, bool read_soon) {
  const bool stream = !read_soon && nb >= kStreamMinBlocks;
  if (processor_has_avx512bw()) {
    if (stream && reinterpret_cast<std::uintptr_t>(y) % 64 == 0) {
      avx512_scale<true>(x, nb, y);
      _mm_sfence();
    } else {
      avx512_scale<false>(x, nb, y);
    }
    return;
  }
  if (stream && reinterpret_cast<std::uintptr_t>(y) % 32 == 0) {
    avx2_scale<true>(x, nb, y);
    _mm_sfence();
  } else {
    avx2_scale<false>(x, nb, y);
  }
}

// Four groups of eight: the product, rounded halves away from zero as its
// truncation plus one step away where the fraction's magnitude (exact) is at
// least a half, clamped to -128 .. 127 (infinities to the ends, NaN to 0),
// then narrowed to bytes in position order.
__attribute__((target("avx2"))) void avx2_round_s8(const float* x, float id, int8_t q[32]) {
  const __m256 vid = _mm256_set1_ps(id), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f), lo = _mm256_set1_ps(-128.0f), hi = _mm256_set1_ps(127.0f);
  __m256i r[4];
  for (int g = 0; g < 4; ++g) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * g), vid);
    const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(v, t));
    const __m256 away = _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), _mm256_or_ps(_mm256_and_ps(v, sign), one));
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, away), lo), hi);
    r[g] = _mm256_cvttps_epi32(_mm256_and_ps(clamped, _mm256_cmp_ps(v, v, _CMP_ORD_Q)));
  }
  const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
#elif defined(__aarch64__)
// Eight groups of four: the float steps, then the conversion (truncating or
// rounding halves away, saturating to 32 bits, NaN to 0), then saturating
// narrowings to bytes.
template <class Convert>
inline int16x8_t convert8(const float* x, Convert convert) {
  return vcombine_s16(vqmovn_s32(convert(vld1q_f32(x))), vqmovn_s32(convert(vld1q_f32(x + 4))));
}

void neon_trunc_u8(const float* x, float m, float id, float c, uint8_t hi, uint8_t q[32]) {
  const float32x4_t vm = vdupq_n_f32(m), vid = vdupq_n_f32(id), vc = vdupq_n_f32(c);
  auto conv = [&](float32x4_t v) { return vcvtq_s32_f32(vaddq_f32(vmulq_f32(vsubq_f32(v, vm), vid), vc)); };
  for (int h = 0; h < 32; h += 16) {
    const uint8x16_t u = vcombine_u8(vqmovun_s16(convert8(x + h, conv)), vqmovun_s16(convert8(x + h + 8, conv)));
    vst1q_u8(q + h, vminq_u8(u, vdupq_n_u8(hi)));
  }
}

void neon_trunc_s8(const float* x, float id, float c, int8_t hi, uint8_t q[32]) {
  const float32x4_t vid = vdupq_n_f32(id), vc = vdupq_n_f32(c);
  auto conv = [&](float32x4_t v) { return vcvtq_s32_f32(vaddq_f32(vmulq_f32(v, vid), vc)); };
  for (int h = 0; h < 32; h += 16) {
    const int8x16_t s = vcombine_s8(vqmovn_s16(convert8(x + h, conv)), vqmovn_s16(convert8(x + h + 8, conv)));
    vst1q_u8(q + h, vreinterpretq_u8_s8(vminq_s8(s, vdupq_n_s8(hi))));
  }
}

void neon_round_s8(const float* x, float id, int8_t q[32]) {
  const float32x4_t vid = vdupq_n_f32(id);
  auto conv = [&](float32x4_t v) { return vcvtaq_s32_f32(vmulq_f32(v, vid)); };
  for (int h = 0; h < 32; h += 16)
    vst1q_s8(q + h, vcombine_s8(vqmovn_s16(convert8(x + h, conv)), vqmovn_s16(convert8(x + h + 8, conv))));
}
#endif

}  // namespace

void trunc_codes_u8(const float* x, float m, float id, float c, uint8_t hi, uint8_t q[32]) {
#if defined(__aarch64__)
  if (enabled()) return neon_trunc_u8(x, m, id, c, hi, q);
#endif
  scalar_trunc_u8(x, m, id, c, hi, q);
}

void trunc_codes_s8(const float* x, float id, float c, int8_t hi, uint8_t q[32]) {
#if defined(__aarch64__)
  if (enabled()) return neon_trunc_s8(x, id, c, hi, q);
#endif
  scalar_trunc_s8(x, id, c, hi, q);
}

void round_codes_s8(const float* x, float id, int8_t q[32]) {
#if defined(__x86_64__)
  if (enabled()) return avx2_round_s8(x, id, q);
#elif defined(__aarch64__)
  if (enabled()) return neon_round_s8(x, id, q);
#endif
  scalar_round_s8(x, id, q);
}

void scale_codes(const BlockQ8_0* x, std::size_t nb, float* y, bool read_soon) {
#if defined(__x86_64__)
  if (enabled()) return avx2_scale_any(x, nb, y, read_soon);
#endif
  scalar_scale(x, nb, y);
}

void scale_codes(const BlockQ4_0* x, std::size_t nb, float* y, bool read_soon) {
#if defined(__x86_64__)
  if (enabled()) return avx2_scale_any(x, nb, y, read_soon);
#endif
  scalar_scale(x, nb, y);
}

}  // namespace ondrel::quantized::simd
