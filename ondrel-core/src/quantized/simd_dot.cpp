#include "quantized/simd_dot.hpp"

#include <atomic>
#include <bit>

#include "ondrel/quantized/blocks.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "quantized/quant_math.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ondrel::quantized::simd {
namespace {

std::atomic<int> g_forced{-1};  // -1: processor check, 0: off

// Lane k holds the products at positions p with (p mod 8) div 2 == k.
struct Lanes {
  float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  void add(const int32_t lane[4], float f) {
    for (int k = 0; k < 4; ++k) s[k] = s[k] + static_cast<float>(lane[k]) * f;
  }
  float result() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

template <class Code>
float dot_lanes_scalar(const BlockQ8_0* y, std::size_t nb, Code code_and_d) {
  Lanes acc;
  for (std::size_t b = 0; b < nb; ++b) {
    int32_t lane[4] = {0, 0, 0, 0};
    int8_t c[32];
    const float dx = code_and_d(b, c);
    for (std::size_t p = 0; p < 32; ++p) lane[(p % 8) / 2] += c[p] * y[b].qs[p];
    acc.add(lane, dx * qm::h2f(y[b].d));
  }
  return acc.result();
}

float scalar_q4_0(const BlockQ4_0* x, const BlockQ8_0* y, std::size_t nb) {
  return dot_lanes_scalar(y, nb, [x](std::size_t b, int8_t* c) {
    for (int j = 0; j < 16; ++j) {
      c[j] = static_cast<int8_t>((x[b].qs[j] & 0x0F) - 8);
      c[j + 16] = static_cast<int8_t>((x[b].qs[j] >> 4) - 8);
    }
    return qm::h2f(x[b].d);
  });
}

float scalar_q8_0(const BlockQ8_0* x, const BlockQ8_0* y, std::size_t nb) {
  return dot_lanes_scalar(y, nb, [x](std::size_t b, int8_t* c) {
    for (int j = 0; j < 32; ++j) c[j] = x[b].qs[j];
    return qm::h2f(x[b].d);
  });
}

void scalar_sums16(const int8_t* c, const int8_t* q8, int32_t out[16]) {
  for (int g = 0; g < 16; ++g) {
    int32_t s = 0;
    for (int p = 0; p < 16; ++p) s += c[16 * g + p] * q8[16 * g + p];
    out[g] = s;
  }
}

void scalar_sums32_q4k(const uint8_t* qs, const int8_t* q8, int32_t out[8]) {
  for (int g = 0; g < 4; ++g) {
    int32_t lo = 0, hi = 0;
    for (int u = 0; u < 32; ++u) {
      lo += (qs[32 * g + u] & 0x0F) * q8[64 * g + u];
      hi += (qs[32 * g + u] >> 4) * q8[64 * g + 32 + u];
    }
    out[2 * g] = lo;
    out[2 * g + 1] = hi;
  }
}

#if defined(__x86_64__)
#define ONDREL_AVX2 __attribute__((target("avx2,f16c")))

ONDREL_AVX2 inline float h2f_hw(uint16_t h) { return _cvtsh_ss(h); }

// Exact pair sums of 32 signed codes with 32 signed quants, folded into the
// four lanes (p mod 8) div 2.
ONDREL_AVX2 inline __m128i lanes32(__m256i c8, __m256i y8) {
  const __m256i c_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(c8));
  const __m256i c_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(c8, 1));
  const __m256i y_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(y8));
  const __m256i y_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(y8, 1));
  // Element e of a madd holds positions 2e, 2e+1 of its half: pair e, lane e mod 4.
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(c_lo, y_lo), _mm256_madd_epi16(c_hi, y_hi));
  return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

ONDREL_AVX2 inline __m128 lane_step(__m128 acc, __m128i lanes, float f) {
  return _mm_add_ps(acc, _mm_mul_ps(_mm_cvtepi32_ps(lanes), _mm_set1_ps(f)));
}

ONDREL_AVX2 inline float lane_result(__m128 acc) {
  alignas(16) float s[4];
  _mm_store_ps(s, acc);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Integer lanes of one Q4_0 x Q8_0 block pair.
struct Q4Lanes {
  ONDREL_AVX2 static __m128i of(const BlockQ4_0& x, const BlockQ8_0& y) {
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.qs));
    const __m128i lo = _mm_and_si128(q, low);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), low);
    const __m256i c = _mm256_set_m128i(hi, lo);  // unsigned codes 0 .. 15
    const __m256i yq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs));
    // Pair sums of c x y and of 8 x y (each within +-3,840, no saturation);
    // their difference is the pair sum of (c - 8) x y.
    const __m256i d = _mm256_sub_epi16(_mm256_maddubs_epi16(c, yq), _mm256_maddubs_epi16(_mm256_set1_epi8(8), yq));
    // Pair i lands in lane i mod 4: fold pairs i, i + 8, then i, i + 4
    // (sums stay within +-23,552).
    __m128i f = _mm_add_epi16(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    f = _mm_add_epi16(f, _mm_unpackhi_epi64(f, f));
    return _mm_cvtepi16_epi32(f);
  }
};

// Integer lanes of one Q8_0 x Q8_0 block pair.
struct Q8Lanes {
  ONDREL_AVX2 static __m128i of(const BlockQ8_0& x, const BlockQ8_0& y) {
    return lanes32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs)),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs)));
  }
};

// The lane-accumulated dot, two block pairs per step: their four scales are
// widened by one conversion and their lanes scaled by one product; the two
// additions into the running sums stay in block order.
template <class Lanes, class X>
ONDREL_AVX2 float avx2_lane_dot(const X* x, const BlockQ8_0* y, std::size_t nb) {
  __m128 acc = _mm_setzero_ps();
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  std::size_t b = 0;
  for (; b + 2 <= nb; b += 2) {
    __m128i h = _mm_cvtsi32_si128(x[b].d);
    h = _mm_insert_epi16(h, x[b + 1].d, 1);
    h = _mm_insert_epi16(h, y[b].d, 2);
    h = _mm_insert_epi16(h, y[b + 1].d, 3);
    const __m128 s = _mm_cvtph_ps(h);                  // dx0, dx1, dy0, dy1
    const __m128 f = _mm_mul_ps(s, _mm_movehl_ps(s, s));  // dx0 * dy0, dx1 * dy1
    const __m256 lanes = _mm256_cvtepi32_ps(_mm256_set_m128i(Lanes::of(x[b + 1], y[b + 1]), Lanes::of(x[b], y[b])));
    const __m256 t = _mm256_mul_ps(lanes, _mm256_permutevar8x32_ps(_mm256_castps128_ps256(f), spread));
    acc = _mm_add_ps(acc, _mm256_castps256_ps128(t));
    acc = _mm_add_ps(acc, _mm256_extractf128_ps(t, 1));
  }
  if (b < nb) acc = lane_step(acc, Lanes::of(x[b], y[b]), h2f_hw(x[b].d) * h2f_hw(y[b].d));
  return lane_result(acc);
}

ONDREL_AVX2 float avx2_q4_0(const BlockQ4_0* x, const BlockQ8_0* y, std::size_t nb) {
  return avx2_lane_dot<Q4Lanes>(x, y, nb);
}

ONDREL_AVX2 float avx2_q8_0(const BlockQ8_0* x, const BlockQ8_0* y, std::size_t nb) {
  return avx2_lane_dot<Q8Lanes>(x, y, nb);
}

ONDREL_AVX2 inline void totals8(const __m256i v[8], int32_t* out) {
  const __m256i a = _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  const __m256i b = _mm256_hadd_epi32(_mm256_hadd_epi32(v[4], v[5]), _mm256_hadd_epi32(v[6], v[7]));
  // Each 128-bit half holds the four totals of its half of the inputs.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                   _mm_add_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1)));
}

ONDREL_AVX2 void avx2_sums16(const int8_t* c, const int8_t* q8, int32_t out[16]) {
  for (int h = 0; h < 2; ++h) {
    __m256i v[8];
    for (int g = 0; g < 8; ++g) {
      const int o = 16 * (8 * h + g);
      const __m256i c16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + o)));
      const __m256i y16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q8 + o)));
      v[g] = _mm256_madd_epi16(c16, y16);
    }
    totals8(v, out + 8 * h);
  }
}

ONDREL_AVX2 void avx2_sums32_q4k(const uint8_t* qs, const int8_t* q8, int32_t out[8]) {
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i v[8];
  for (int g = 0; g < 4; ++g) {
    const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qs + 32 * g));
    const __m256i lo = _mm256_and_si256(q, low);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low);
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 64 * g));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 64 * g + 32));
    // Codes 0 .. 15 times quants: pair sums of at most 3,840 in magnitude,
    // so the saturating byte products never saturate.
    v[2 * g] = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, y0), ones);
    v[2 * g + 1] = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, y1), ones);
  }
  totals8(v, out);
}

bool processor_has_avx2() {
  return ondrel::cpu::vector_width() >= ondrel::cpu::VectorWidth::Avx2;
}
#elif defined(__aarch64__)
// Advanced SIMD and the half-precision conversions are part of every 64-bit
// Arm processor; the vector forms are still chosen through enabled() so that
// tests can compare them with the scalar forms.

inline float h2f_hw(uint16_t h) { return static_cast<float>(std::bit_cast<__fp16>(h)); }

// Widening products of 16 signed code-quant pairs, added pairwise into the
// four 32-bit lanes: products 2k, 2k+1 of each group of eight go to lane k.
inline int32x4_t pair_lanes16(int8x16_t c, int8x16_t y) {
  return vpadalq_s16(vpaddlq_s16(vmull_s8(vget_low_s8(c), vget_low_s8(y))), vmull_high_s8(c, y));
}
inline int32x4_t pair_lanes16(int32x4_t acc, int8x16_t c, int8x16_t y) {
  acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(c), vget_low_s8(y)));
  return vpadalq_s16(acc, vmull_high_s8(c, y));
}

inline float32x4_t lane_step(float32x4_t acc, int32x4_t lanes, float f) {
  return vaddq_f32(acc, vmulq_n_f32(vcvtq_f32_s32(lanes), f));
}

inline float lane_result(float32x4_t acc) {
  return (vgetq_lane_f32(acc, 0) + vgetq_lane_f32(acc, 1)) + (vgetq_lane_f32(acc, 2) + vgetq_lane_f32(acc, 3));
}

float neon_q4_0(const BlockQ4_0* x, const BlockQ8_0* y, std::size_t nb) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  const uint8x16_t low = vdupq_n_u8(0x0F);
  const int8x16_t eight = vdupq_n_s8(8);
  for (std::size_t b = 0; b < nb; ++b) {
    const uint8x16_t q = vld1q_u8(x[b].qs);
    // Positions 0 .. 15 in the low nibbles, 16 .. 31 in the high ones.
    const int8x16_t c_lo = vsubq_s8(vreinterpretq_s8_u8(vandq_u8(q, low)), eight);
    const int8x16_t c_hi = vsubq_s8(vreinterpretq_s8_u8(vshrq_n_u8(q, 4)), eight);
    int32x4_t lanes = pair_lanes16(c_lo, vld1q_s8(y[b].qs));
    lanes = pair_lanes16(lanes, c_hi, vld1q_s8(y[b].qs + 16));
    acc = lane_step(acc, lanes, h2f_hw(x[b].d) * h2f_hw(y[b].d));
  }
  return lane_result(acc);
}

float neon_q8_0(const BlockQ8_0* x, const BlockQ8_0* y, std::size_t nb) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  for (std::size_t b = 0; b < nb; ++b) {
    int32x4_t lanes = pair_lanes16(vld1q_s8(x[b].qs), vld1q_s8(y[b].qs));
    lanes = pair_lanes16(lanes, vld1q_s8(x[b].qs + 16), vld1q_s8(y[b].qs + 16));
    acc = lane_step(acc, lanes, h2f_hw(x[b].d) * h2f_hw(y[b].d));
  }
  return lane_result(acc);
}

void neon_sums16(const int8_t* c, const int8_t* q8, int32_t out[16]) {
  for (int g = 0; g < 16; ++g)
    out[g] = vaddvq_s32(pair_lanes16(vld1q_s8(c + 16 * g), vld1q_s8(q8 + 16 * g)));
}

void neon_sums32_q4k(const uint8_t* qs, const int8_t* q8, int32_t out[8]) {
  const uint8x16_t low = vdupq_n_u8(0x0F);
  // Codes 0 .. 15 are the same as signed bytes.
  auto lo = [&](uint8x16_t q) { return vreinterpretq_s8_u8(vandq_u8(q, low)); };
  auto hi = [](uint8x16_t q) { return vreinterpretq_s8_u8(vshrq_n_u8(q, 4)); };
  for (int g = 0; g < 4; ++g) {
    const uint8x16_t q0 = vld1q_u8(qs + 32 * g), q1 = vld1q_u8(qs + 32 * g + 16);
    const int8_t* y = q8 + 64 * g;
    out[2 * g] = vaddvq_s32(pair_lanes16(pair_lanes16(lo(q0), vld1q_s8(y)), lo(q1), vld1q_s8(y + 16)));
    out[2 * g + 1] = vaddvq_s32(pair_lanes16(pair_lanes16(hi(q0), vld1q_s8(y + 32)), hi(q1), vld1q_s8(y + 48)));
  }
}
#endif

}  // namespace

bool enabled() {
  const int f = g_forced.load(std::memory_order_relaxed);
  if (f == 0) return false;
#if defined(__x86_64__)
  return processor_has_avx2();
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

void set_enabled_for_testing(bool on) { g_forced.store(on ? -1 : 0); }

float dot_q4_0_q8_0(const void* x, const void* y, std::size_t nb) {
  const auto* xb = static_cast<const BlockQ4_0*>(x);
  const auto* yb = static_cast<const BlockQ8_0*>(y);
#if defined(__x86_64__)
  if (enabled()) return avx2_q4_0(xb, yb, nb);
#elif defined(__aarch64__)
  if (enabled()) return neon_q4_0(xb, yb, nb);
#endif
  return scalar_q4_0(xb, yb, nb);
}

float dot_q8_0_q8_0(const void* x, const void* y, std::size_t nb) {
  const auto* xb = static_cast<const BlockQ8_0*>(x);
  const auto* yb = static_cast<const BlockQ8_0*>(y);
#if defined(__x86_64__)
  if (enabled()) return avx2_q8_0(xb, yb, nb);
#elif defined(__aarch64__)
  if (enabled()) return neon_q8_0(xb, yb, nb);
#endif
  return scalar_q8_0(xb, yb, nb);
}

void sums16(const int8_t* codes, const int8_t* q8, int32_t out[16]) {
#if defined(__x86_64__)
  if (enabled()) return avx2_sums16(codes, q8, out);
#elif defined(__aarch64__)
  if (enabled()) return neon_sums16(codes, q8, out);
#endif
  scalar_sums16(codes, q8, out);
}

void sums32_q4k(const uint8_t* qs, const int8_t* q8, int32_t out[8]) {
#if defined(__x86_64__)
  if (enabled()) return avx2_sums32_q4k(qs, q8, out);
#elif defined(__aarch64__)
  if (enabled()) return neon_sums32_q4k(qs, q8, out);
#endif
  scalar_sums32_q4k(qs, q8, out);
}

}  // namespace ondrel::quantized::simd
