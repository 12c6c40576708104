// The quantised tiles in 512-bit registers for processors with the AVX-512
// byte and word instructions but without the byte dot product. A register
// holds one lane of sixteen outputs, eight weight rows by a pair of
// activation rows (element 2w + a: weight row w, activation row a), so the
// scales' product f = d_w x d_y of an output is formed once per block for
// its four lanes. Each lane's sum is the exact integer of the plain dot
// product, converted, multiplied by f and added to the lane's running sum in
// block order; an output is (s0 + s1) + (s2 + s3).
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "quantized/simd_tiles_shared.hpp"

#if defined(__x86_64__)
namespace ondrel::quantized::simd {
namespace {

#define ONDREL_TILES_BW __attribute__((target("avx512f,avx512bw,avx512dq,f16c")))

// Eight weight rows at one block (a last group's missing rows repeat its
// last row). c[k][h]: for lane k and half h, element 2w + a holds weight
// row w's four codes of the lane in that half (lane order), for both
// activation rows a; Q8_0: their magnitudes, with the negative codes'
// masks in neg[k][h]; Q4_0: the codes plus 8 (the nibbles themselves, the
// panel's sums taking 8 x the activation's lane sums back off). dw: row w's
// scale in elements 2w and 2w + 1.
struct alignas(64) BwBlock {
  uint8_t c[4][2][64];
  float dw[16];
  uint64_t neg[4][2];
};

// A block's codes in lane order, Q4_0 as the unsigned nibbles (code + 8).
ONDREL_TILES inline __m256i bw_lane_codes(const BlockQ8_0& w) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.qs)), lane_shuffle());
}
ONDREL_TILES inline __m256i bw_lane_codes(const BlockQ4_0& w) {
  return _mm256_shuffle_epi8(_mm256_add_epi8(q4_codes(w), _mm256_set1_epi8(8)), lane_shuffle());
}

// Blocks [k0, k0 + kc) of `rows` weight rows (at most eight).
template <class W>
ONDREL_TILES_BW void bw_unpack(const W* w, std::size_t nb, std::size_t rows, std::size_t k0, std::size_t kc,
                               BwBlock* out) {
  constexpr bool kNibbles = std::is_same_v<W, BlockQ4_0>;
  // Lane k, half h: element e takes 32-bit word 4h + k of row e / 2 of its
  // pair of source registers (four rows each).
  __m512i pick[4][2];
  for (int k = 0; k < 4; ++k)
    for (int h = 0; h < 2; ++h) {
      alignas(64) int32_t at[16];
      for (int e = 0; e < 16; ++e) at[e] = (e / 2 % 4) * 8 + 4 * h + k;
      pick[k][h] = _mm512_load_si512(at);
    }
  for (std::size_t k = 0; k < kc; ++k) {
    BwBlock& b = out[k];
    __m512i two[4];
    alignas(64) float d[16];
    for (int p = 0; p < 4; ++p) {
      const W& x = w[nb * std::min<std::size_t>(2 * p, rows - 1) + k0 + k];
      const W& y = w[nb * std::min<std::size_t>(2 * p + 1, rows - 1) + k0 + k];
      two[p] = _mm512_inserti64x4(_mm512_castsi256_si512(bw_lane_codes(x)), bw_lane_codes(y), 1);
      d[4 * p] = d[4 * p + 1] = _cvtsh_ss(x.d);
      d[4 * p + 2] = d[4 * p + 3] = _cvtsh_ss(y.d);
    }
    _mm512_store_ps(b.dw, _mm512_load_ps(d));
    for (int l = 0; l < 4; ++l)
      for (int h = 0; h < 2; ++h) {
        const __m512i low = _mm512_permutex2var_epi32(two[0], pick[l][h], two[1]);
        const __m512i high = _mm512_permutex2var_epi32(two[2], pick[l][h], two[3]);
        const __m512i c = _mm512_mask_blend_epi32(0xFF00, low, high);
        if constexpr (kNibbles) {
          _mm512_store_si512(b.c[l][h], c);
        } else {
          _mm512_store_si512(b.c[l][h], _mm512_abs_epi8(c));
          b.neg[l][h] = _cvtmask64_u64(_mm512_movepi8_mask(c));
        }
      }
  }
}

ONDREL_TILES_BW inline __m512i bw_broadcast8(const void* p) {
  long long v;
  std::memcpy(&v, p, sizeof v);
  return _mm512_set1_epi64(v);
}

// A group of eight weight rows (blocks [k0, k0 + kc), unpacked) against Q
// panel pairs from the pair block `at0` on (the next pair nb blocks
// further): acc_io holds per panel pair its four lanes' running sums, 16
// floats each, carried from chunk to chunk. Q8_0: code x quant as
// magnitude x (quant negated where the code is negative), pair sums within
// 2 x 128 x 127; Q4_0: (code + 8) x quant, both halves' pair sums added
// (within 4 x 15 x 127) and 8 x the quants' lane sum taken back off.
template <int Q, bool kNibbles>
ONDREL_TILES_BW void bw_micro(const BwBlock* u, std::size_t kc, const TilePanel::Lanes& p, std::size_t nb,
                              std::size_t at0, float* acc_io, bool first) {
  const __m512i ones = _mm512_set1_epi16(1), zero = _mm512_setzero_si512();
  __m512 acc[Q][4];
  for (int t = 0; t < Q; ++t)
    for (int l = 0; l < 4; ++l) acc[t][l] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(acc_io + 64 * t + 16 * l);
  const int8_t* codes = p.codes.data() + 64 * at0;
  const int32_t* sums = p.sums.data() + 8 * at0;
  const float* scales = p.scales.data() + 2 * at0;
  for (std::size_t k = 0; k < kc; ++k) {
    const BwBlock& b = u[k];
    __m512 f[Q];
    const __m512 dw = _mm512_load_ps(b.dw);
#pragma GCC unroll 4
    for (int t = 0; t < Q; ++t) f[t] = _mm512_mul_ps(dw, _mm512_castsi512_ps(bw_broadcast8(scales + 2 * (nb * t + k))));
    // Every lane and pair unrolled: the running sums stay in registers.
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) {
      const __m512i c0 = _mm512_load_si512(b.c[l][0]), c1 = _mm512_load_si512(b.c[l][1]);
#pragma GCC unroll 4
      for (int t = 0; t < Q; ++t) {
        const int8_t* y = codes + 64 * (nb * t + k) + 16 * l;
        const __m512i y0 = bw_broadcast8(y), y1 = bw_broadcast8(y + 8);
        __m512i lanes;
        if constexpr (kNibbles) {
          const __m512i pairs = _mm512_add_epi16(_mm512_maddubs_epi16(c0, y0), _mm512_maddubs_epi16(c1, y1));
          lanes = _mm512_add_epi32(_mm512_madd_epi16(pairs, ones), bw_broadcast8(sums + 8 * (nb * t + k) + 2 * l));
        } else {
          const __mmask64 n0 = _cvtu64_mask64(b.neg[l][0]), n1 = _cvtu64_mask64(b.neg[l][1]);
          const __m512i s0 = _mm512_maddubs_epi16(c0, _mm512_mask_sub_epi8(y0, n0, zero, y0));
          const __m512i s1 = _mm512_maddubs_epi16(c1, _mm512_mask_sub_epi8(y1, n1, zero, y1));
          lanes = _mm512_add_epi32(_mm512_madd_epi16(s0, ones), _mm512_madd_epi16(s1, ones));
        }
        acc[t][l] = _mm512_add_ps(acc[t][l], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), f[t]));
      }
    }
  }
  for (int t = 0; t < Q; ++t)
    for (int l = 0; l < 4; ++l) _mm512_storeu_ps(acc_io + 64 * t + 16 * l, acc[t][l]);
}

template <bool kNibbles>
ONDREL_TILES_BW void bw_micro_run(std::size_t take, const BwBlock* u, std::size_t kc, const TilePanel::Lanes& p,
                                  std::size_t nb, std::size_t at0, float* acc_io, bool first) {
  if (take == 4) bw_micro<4, kNibbles>(u, kc, p, nb, at0, acc_io, first);
  else if (take == 2) bw_micro<2, kNibbles>(u, kc, p, nb, at0, acc_io, first);
  else bw_micro<1, kNibbles>(u, kc, p, nb, at0, acc_io, first);
}

// Blocks per step: a step's unpacked weight rows stay in the first-level
// cache and the panel's rows of the step in the second.
constexpr std::size_t kBwStep = 32;

template <class W>
void bw_tiles(const W* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0, std::size_t j1,
              float* dst, std::size_t ldd) {
  constexpr bool kNibbles = std::is_same_v<W, BlockQ4_0>;
  const std::size_t nb = tp.blocks, q0 = r0 / 2, pairs = (r1 + 1) / 2 - q0, groups = (j1 - j0 + 7) / 8;
  // Per group and panel pair, the four running lanes of sixteen outputs.
  static thread_local std::vector<float> held;
  held.resize(groups * pairs * 64);
  float* acc = held.data();
  static thread_local std::vector<BwBlock> rows_held(kBwStep);
  for (std::size_t k0 = 0; k0 < nb; k0 += kBwStep) {
    const std::size_t kc = std::min(kBwStep, nb - k0);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t j = j0 + 8 * g;
      bw_unpack(w + j * nb, nb, std::min<std::size_t>(8, j1 - j), k0, kc, rows_held.data());
      for (std::size_t q = 0; q < pairs;) {
        const std::size_t take = q + 4 <= pairs ? 4 : (q + 2 <= pairs ? 2 : 1);
        bw_micro_run<kNibbles>(take, rows_held.data(), kc, tp.lanes, nb, nb * (q0 + q) + k0,
                               acc + 64 * (pairs * g + q), k0 == 0);
        q += take;
      }
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t j = j0 + 8 * g, rows = std::min<std::size_t>(8, j1 - j);
    for (std::size_t q = 0; q < pairs; ++q) {
      const float* lanes = acc + 64 * (pairs * g + q);
      const std::size_t a = 2 * (q0 + q);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < 2 && a + i < tp.rows; ++i) {
          const std::size_t e = 2 * r + i;
          const float s[4] = {lanes[e], lanes[16 + e], lanes[32 + e], lanes[48 + e]};
          dst[(a + i) * ldd + j + r] = lane_total(s);
        }
    }
  }
}

}  // namespace

ONDREL_TILES_BW bool bw_panel(const BlockQ8_0* act, std::size_t q0, std::size_t q1, TilePanel& p) {
  const std::size_t nb = p.blocks;
  TilePanel::Lanes& n = p.lanes;
  // From both rows' codes in lane order (row a's eight 32-bit words, then
  // row b's): word 4k + 2h + i of the panel is word 4h + k of row i.
  const __m512i place = _mm512_setr_epi32(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
  // Lane k of row i: the panel's words 4k + i and 4k + 2 + i.
  const __m512i first = _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i second = _mm512_setr_epi32(2, 3, 6, 7, 10, 11, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i ones8 = _mm512_set1_epi8(1), ones16 = _mm512_set1_epi16(1), least = _mm512_set1_epi8(-128);
  __mmask64 seen = 0;
  for (std::size_t q = q0; q < q1; ++q) {
    const std::size_t a = 2 * q, b = a + 1 < p.rows ? a + 1 : a;
    for (std::size_t k = 0; k < nb; ++k) {
      const std::size_t at = nb * q + k;
      const BlockQ8_0& x = act[nb * a + k];
      const BlockQ8_0& y = act[nb * b + k];
      const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(bw_lane_codes(x)), bw_lane_codes(y), 1);
      seen |= _mm512_cmpeq_epi8_mask(both, least);
      const __m512i placed = _mm512_permutexvar_epi32(place, both);
      _mm512_storeu_si512(n.codes.data() + 64 * at, placed);
      const __m512i words = _mm512_madd_epi16(_mm512_maddubs_epi16(ones8, placed), ones16);
      const __m256i lanes = _mm512_castsi512_si256(
          _mm512_add_epi32(_mm512_permutexvar_epi32(first, words), _mm512_permutexvar_epi32(second, words)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(n.sums.data() + 8 * at),
                          _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(lanes, 3)));
      n.scales[2 * at] = _cvtsh_ss(x.d);
      n.scales[2 * at + 1] = _cvtsh_ss(y.d);
    }
  }
  return seen == 0;
}

void bw_product(const BlockQ8_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd) {
  bw_tiles(w, tp, r0, r1, j0, j1, dst, ldd);
}
void bw_product(const BlockQ4_0* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                std::size_t j1, float* dst, std::size_t ldd) {
  bw_tiles(w, tp, r0, r1, j0, j1, dst, ldd);
}

}  // namespace ondrel::quantized::simd
#endif
