// The float32 block transform of normal fills (16 uniforms -> 16 normals,
// Box-Muller on the pairs j, j + 8), in upstream's x86 arithmetic: a
// polynomial logarithm and sine/cosine in float with the products and sums
// fused where upstream's compiled code fuses them, so every value is the
// same bit for bit. The eight pairs of a block run as lanes, each
// fused step as a double product and sum; a lane whose double sum could
// round to float differently from the exact one (fused_f32.hpp) marks its
// block, which is then computed again one pair at a time with the exact
// fused step. Where the processor has a fused multiply-add, the whole block
// runs as eight (x86) or twice four (arm64) lanes of it: each fused step is
// then rounded once by the instruction itself, the same value, and no lane
// is ever in doubt. Each block on its own: the grid does not change a value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/random/fused_f32.hpp"
#include "cpu_backend/unary/erf_lanes.hpp"
#include "ondrel/cpu_backend/random/mt19937.hpp"
#include "ondrel/cpu_backend/random/samplers.hpp"

namespace ondrel::cpu {
namespace {

// One pair at a time.
struct PairScalar {
  using F = float;
  using U = uint32_t;
  using I = int32_t;
  static U bits(F v) {
    U b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }
  static F value(U b) {
    F v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  }
  using Doubt = bool;
  static F fused(F a, F b, F c, Doubt&) { return detail::fused_f32(a, b, c); }
  static F fused_checked(F a, F b, F c, Doubt&) { return detail::fused_f32(a, b, c); }
  static F select(bool m, F a, F b) { return m ? a : b; }
  static U select(bool m, U a, U b) { return m ? a : b; }
  static F sqrt(F v) { return std::sqrt(v); }
  static F from_int(I v) { return static_cast<F>(v); }
  static I to_int(F v) { return static_cast<I>(v); }
};

// The lanes' types and their float <-> double conversions, portable.
struct LaneTypes {
  static constexpr int kLanes = 4;
  typedef float F __attribute__((vector_size(16)));
  typedef uint32_t U __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
  typedef double D __attribute__((vector_size(32)));
  typedef uint64_t DU __attribute__((vector_size(32)));
  ONDREL_LANES_INLINE static D widen(F v) { return __builtin_convertvector(v, D); }
  ONDREL_LANES_INLINE static F narrow(D v) { return __builtin_convertvector(v, F); }
  ONDREL_LANES_INLINE static F root(F v) {
    for (int k = 0; k < kLanes; ++k) v[k] = std::sqrt(v[k]);
    return v;
  }
};

#if defined(__x86_64__)
// The same conversions as single AVX instructions (the portable form
// compiles to pieces of two lanes); blocks_avx2 takes them in whole.
struct LaneTypesAvx : LaneTypes {
  __attribute__((target("avx2"))) static D widen(F v) { return (D)_mm256_cvtps_pd((__m128)v); }
  __attribute__((target("avx2"))) static F narrow(D v) { return (F)_mm256_cvtpd_ps((__m256d)v); }
  __attribute__((target("avx2"))) static F root(F v) { return (F)_mm_sqrt_ps((__m128)v); }
};
#endif

// The steps every lane form shares: bit views, selects, conversions.
template <class T>
struct LaneSteps : T {
  using typename T::F;
  using typename T::U;
  using typename T::I;
  ONDREL_LANES_INLINE static U bits(F v) { return (U)v; }
  ONDREL_LANES_INLINE static F value(U b) { return (F)b; }
  template <class M, class V>
  ONDREL_LANES_INLINE static V select(M m, V a, V b) {
    const U k = (U)m;
    return (V)((k & (U)a) | (~k & (U)b));
  }
  ONDREL_LANES_INLINE static F sqrt(F v) { return T::root(v); }
  ONDREL_LANES_INLINE static F from_int(I v) { return __builtin_convertvector(v, F); }
  ONDREL_LANES_INLINE static I to_int(F v) { return __builtin_convertvector(v, I); }
};

// Four pairs at once (the fused steps' doubles fill one AVX register).
template <class T>
struct PairLanes : LaneSteps<T> {
  using typename T::F;
  using typename T::D;
  using typename T::DU;
  using Doubt = DU;
  // The fused step with a lane in doubt marked `slow` whenever its double
  // sum is halfway (cheap; rare where the product has many bits), and with
  // exactly those lanes whose sum was rounded (`checked`).
  ONDREL_LANES_INLINE static F fused(F a, F b, F c, DU& slow) {
    const D s = T::widen(a) * T::widen(b) + T::widen(c);
    slow |= detail::fused_f32_halfway((DU)s);
    return T::narrow(s);
  }
  ONDREL_LANES_INLINE static F fused_checked(F a, F b, F c, DU& slow) {
    const D p = T::widen(a) * T::widen(b);
    const D cd = T::widen(c);
    const D s = p + cd;
    slow |= detail::fused_f32_doubtful<D, DU>(p, cd, s, (DU)s);
    return T::narrow(s);
  }
};

// Lanes whose fused steps are the processor's fused multiply-add.
template <class T>
struct PairFused : LaneSteps<T> {
  using typename T::F;
  struct Doubt {};
  ONDREL_LANES_INLINE static F fused(F a, F b, F c, Doubt&) { return T::fma(a, b, c); }
  ONDREL_LANES_INLINE static F fused_checked(F a, F b, F c, Doubt&) { return T::fma(a, b, c); }
};

#if defined(__x86_64__)
#define ONDREL_FMA_TARGET __attribute__((target("avx2,fma")))
// Eight pairs: a whole block in two registers.
struct LaneTypesFma {
  static constexpr int kLanes = 8;
  typedef float F __attribute__((vector_size(32)));
  typedef uint32_t U __attribute__((vector_size(32)));
  typedef int32_t I __attribute__((vector_size(32)));
  ONDREL_FMA_TARGET static F fma(F a, F b, F c) { return (F)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c); }
  ONDREL_FMA_TARGET static F root(F v) { return (F)_mm256_sqrt_ps((__m256)v); }
};
#elif defined(__aarch64__)
struct LaneTypesNeon {
  static constexpr int kLanes = 4;
  typedef float F __attribute__((vector_size(16)));
  typedef uint32_t U __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
  ONDREL_LANES_INLINE static F fma(F a, F b, F c) {
    return (F)vfmaq_f32((float32x4_t)c, (float32x4_t)a, (float32x4_t)b);
  }
  ONDREL_LANES_INLINE static F root(F v) { return (F)vsqrtq_f32((float32x4_t)v); }
};
#endif

// The natural logarithm of x > 0: x = m * 2^e with m in [sqrt(1/2), sqrt(2)),
// log(m) from a degree-9 polynomial in m - 1, e * log(2) added in two parts.
template <class P>
ONDREL_LANES_INLINE typename P::F pair_log(typename P::F x, typename P::Doubt& slow) {
  using F = typename P::F;
  using U = typename P::U;
  using I = typename P::I;
  constexpr float kPoly[] = {7.0376836292E-2f, -1.1514610310E-1f, 1.1676998740E-1f,
                             -1.2420140846E-1f, 1.4249322787E-1f, -1.6668057665E-1f,
                             2.0000714765E-1f, -2.4999993993E-1f, 3.3333331174E-1f};
  const U b = P::bits(x);
  F e = P::from_int((I)(b >> 23) - 0x7f) + 1.0f;
  F m = P::value((b & ~0x7f800000u) | 0x3f000000u);  // in [0.5, 1)
  const auto low = m < 0.707106781186547524f;
  const F keep = P::select(low, m, F{});
  m = m - 1.0f;
  e = e - P::select(low, F{} + 1.0f, F{});
  m = m + keep;
  const F z = m * m;
  F y = F{} + kPoly[0];
  for (int k = 1; k < 9; ++k) y = P::fused(y, m, F{} + kPoly[k], slow);
  y = y * m;
  y = P::fused(y, z, e * -2.12194440e-4f, slow);
  // z * 0.5 and e * 0.693359375 (9 bits, |e| <= 150) are exact: the fused
  // steps are the float sums.
  y = y - z * 0.5f;
  m = m + y;
  return m + e * 0.693359375f;
}

// Sine and cosine of x: reduced by multiples of pi/4 in three parts, then
// the octant picks a polynomial and the signs.
template <class P>
ONDREL_LANES_INLINE void pair_sincos(typename P::F x, typename P::F& sine, typename P::F& cosine, typename P::Doubt& slow) {
  using F = typename P::F;
  using U = typename P::U;
  using I = typename P::I;
  U sign_sin = P::bits(x) & 0x80000000u;
  x = P::value(P::bits(x) & 0x7fffffffu);
  const I j = (P::to_int(x * 1.27323954473516f) + 1) & ~1;
  const F y = P::from_int(j);
  const U swap_sin = (U)(j & 4) << 29;
  const auto sine_poly = (j & 2) == 0;
  // The octant count is small (the argument is below 2 pi here, so y <= 8)
  // and the first two parts of pi/4 have 8 and 11 bits: those products are
  // exact and their fused steps the float sums.
  x = x + y * -0.78515625f;
  x = x + y * -2.4187564849853515625e-4f;
  x = P::fused_checked(y, F{} - 3.77489497744594108e-8f, x, slow);
  const U sign_cos = (U)(~(j - 2) & 4) << 29;
  sign_sin ^= swap_sin;
  const F z = x * x;
  F c = P::fused(F{} + 2.443315711809948E-005f, z, F{} - 1.388731625493765E-003f, slow);
  c = P::fused(c, z, F{} + 4.166664568298827E-002f, slow);
  c = c * z;
  c = P::fused(c, z, -(z * 0.5f), slow);
  c = c + 1.0f;
  F s = P::fused(F{} - 1.9515295891E-4f, z, F{} + 8.3321608736E-3f, slow);
  s = P::fused(s, z, F{} - 1.6666654611E-1f, slow);
  s = s * z;
  s = P::fused(s, x, x, slow);
  sine = P::value(P::bits(P::select(sine_poly, s, c)) ^ sign_sin);
  cosine = P::value(P::bits(P::select(sine_poly, c, s)) ^ sign_cos);
}

// Pairs (u1 = 1 - first uniform, second uniform) to (r cos, r sin) * std + mean.
template <class P>
ONDREL_LANES_INLINE void pair_normals(typename P::F& first, typename P::F& second, float mean, float std, typename P::Doubt& slow) {
  using F = typename P::F;
  const F u1 = 1.0f - first;  // (0, 1] for the logarithm
  const F radius = P::sqrt(-2.0f * pair_log<P>(u1, slow));
  F s, c;
  pair_sincos<P>(static_cast<float>(6.283185307179586) * second, s, c, slow);
  first = P::fused(radius * c, F{} + std, F{} + mean, slow);
  second = P::fused(radius * s, F{} + std, F{} + mean, slow);
}

// The block's 16 uniforms of [0, 1) from its untempered words, when there
// are words: the low 24 bits of each tempered word over 2^24 (exact), as the
// sampler's uniforms.
template <class P>
ONDREL_LANES_INLINE void block_uniforms(const uint32_t* words, std::size_t b, float* base) {
  using F = typename P::F;
  using U = typename P::U;
  using I = typename P::I;
  constexpr int kLanes = P::kLanes;
  if (words == nullptr) return;
  for (int h = 0; h < 16 / kLanes; ++h) {
    U y;
    std::memcpy(&y, words + 16 * b + kLanes * h, sizeof(U));
    y = Mt19937::temper(y);
    const F u = P::from_int((I)(y & 0xffffffu)) * 0x1p-24f;
    std::memcpy(base + kLanes * h, &u, sizeof(F));
  }
}

template <class P>
ONDREL_LANES_INLINE void blocks_in_lanes(const uint32_t* words, float* x, std::size_t blocks, float mean, float std) {
  using F = typename P::F;
  constexpr int kLanes = P::kLanes;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* base = x + 16 * b;
    block_uniforms<P>(words, b, base);
    F first[8 / kLanes], second[8 / kLanes];
    typename P::DU slow{};
    for (int h = 0; h < 8 / kLanes; ++h) {
      std::memcpy(&first[h], base + kLanes * h, sizeof(F));
      std::memcpy(&second[h], base + 8 + kLanes * h, sizeof(F));
      pair_normals<P>(first[h], second[h], mean, std, slow);
    }
    bool exact = true;
    for (int k = 0; k < kLanes; ++k) exact = exact && slow[k] == 0;
    if (exact) {
      for (int h = 0; h < 8 / kLanes; ++h) {
        std::memcpy(base + kLanes * h, &first[h], sizeof(F));
        std::memcpy(base + 8 + kLanes * h, &second[h], sizeof(F));
      }
      continue;
    }
    for (std::size_t j = 0; j < 8; ++j) {
      bool unused = false;
      pair_normals<PairScalar>(base[j], base[j + 8], mean, std, unused);
    }
  }
}

// Every lane exact: no block is ever computed again.
template <class P>
ONDREL_LANES_INLINE void blocks_fused(const uint32_t* words, float* x, std::size_t blocks, float mean, float std) {
  using F = typename P::F;
  constexpr int kLanes = P::kLanes;
  typename P::Doubt none;
  for (std::size_t b = 0; b < blocks; ++b) {
    float* base = x + 16 * b;
    block_uniforms<P>(words, b, base);
    for (int h = 0; h < 8 / kLanes; ++h) {
      F first, second;
      std::memcpy(&first, base + kLanes * h, sizeof(F));
      std::memcpy(&second, base + 8 + kLanes * h, sizeof(F));
      pair_normals<P>(first, second, mean, std, none);
      std::memcpy(base + kLanes * h, &first, sizeof(F));
      std::memcpy(base + 8 + kLanes * h, &second, sizeof(F));
    }
  }
}

[[gnu::noinline]] void blocks_base(const uint32_t* words, float* x, std::size_t blocks, float mean, float std) {
  blocks_in_lanes<PairLanes<LaneTypes>>(words, x, blocks, mean, std);
}

#if defined(__x86_64__)
[[gnu::noinline, gnu::flatten]] __attribute__((target("avx2"))) void blocks_avx2(const uint32_t* words, float* x,
                                                                   std::size_t blocks, float mean, float std) {
  blocks_in_lanes<PairLanes<LaneTypesAvx>>(words, x, blocks, mean, std);
}

[[gnu::noinline, gnu::flatten]] ONDREL_FMA_TARGET void blocks_fma(const uint32_t* words, float* x, std::size_t blocks, float mean,
                                                             float std) {
  blocks_fused<PairFused<LaneTypesFma>>(words, x, blocks, mean, std);
}

#elif defined(__aarch64__)
[[gnu::noinline]] void blocks_neon(const uint32_t* words, float* x, std::size_t blocks, float mean, float std) {
  blocks_fused<PairFused<LaneTypesNeon>>(words, x, blocks, mean, std);
}
#endif

}  // namespace

void normal_fill_words_f32(const uint32_t* words, float* x, std::size_t blocks, float mean, float std) {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx2_fma()) return blocks_fma(words, x, blocks, mean, std);
  if (cpu_backend::detail::has_avx2()) return blocks_avx2(words, x, blocks, mean, std);
#elif defined(__aarch64__)
  return blocks_neon(words, x, blocks, mean, std);
#endif
  blocks_base(words, x, blocks, mean, std);
}

void normal_fill_blocks_f32(float* x, std::size_t blocks, float mean, float std) {
  normal_fill_words_f32(nullptr, x, blocks, mean, std);
}

void normal_fill_16_f32(float* x, float mean, float std) { normal_fill_blocks_f32(x, 1, mean, std); }

}  // namespace ondrel::cpu
