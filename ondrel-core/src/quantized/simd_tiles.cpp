#include "quantized/simd_tiles.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "ondrel/panic.hpp"
#include "quantized/quant_math.hpp"
#include "quantized/simd_dot.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ondrel::quantized::simd {

// The lanes of a block: lane k holds the products at positions p with
// (p mod 8) div 2 == k. Within each half of 16 codes those are the local
// positions 2k, 2k + 1, 2k + 8, 2k + 9; the tiles keep them side by side
// (local slot 4k + t), so one pairwise byte product and one pairwise
// 16-bit sum leave lane k of each half in 32-bit element k.
namespace {
constexpr int8_t kLaneOrder[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

void lane_order(const int8_t* in, int8_t* out) {
  for (int h = 0; h < 2; ++h)
    for (int s = 0; s < 16; ++s) out[16 * h + s] = in[16 * h + kLaneOrder[s]];
}
}  // namespace

#if defined(__x86_64__)
namespace {
bool processor_has_vnni512();
void wide_panel(TilePanel& p, std::size_t q0, std::size_t q1);
bool narrow_panel(const BlockQ8_0* act, std::size_t q0, std::size_t q1, TilePanel& p);
}  // namespace
#endif

namespace {

// The narrow panel's pair q of rows a and b, scalar.
void narrow_pair(const BlockQ8_0* act, std::size_t a, std::size_t b, std::size_t q, TilePanel::Narrow& n,
                 std::size_t nb) {
  for (std::size_t k = 0; k < nb; ++k) {
    const std::size_t at = nb * q + k;
    int8_t ordered[2][32];
    lane_order(act[nb * a + k].qs, ordered[0]);
    lane_order(act[nb * b + k].qs, ordered[1]);
    for (int h = 0; h < 2; ++h)
      for (int row = 0; row < 2; ++row)
        std::memcpy(n.codes.data() + 64 * at + 32 * h + 16 * row, ordered[row] + 16 * h, 16);
    n.scales[2 * at] = qm::h2f(act[nb * a + k].d);
    n.scales[2 * at + 1] = qm::h2f(act[nb * b + k].d);
  }
}

bool codes_held(const BlockQ8_0* act, std::size_t i0, std::size_t i1) {
  bool held = true;
  for (std::size_t i = i0; i < i1; ++i)
    for (int p = 0; p < 32; ++p) held = held && act[i].qs[p] != -128;
  return held;
}

}  // namespace

void tile_panel_size(std::size_t m, std::size_t nb, TilePanel& panel) {
  panel.rows = m;
  panel.blocks = nb;
  const std::size_t pairs = (m + 1) / 2;
#if defined(__x86_64__)
  if (processor_has_vnni512()) {
    panel.codes.resize(m * nb * 32);
    panel.scales.resize(m * nb);
    panel.wide.codes.resize(pairs * nb * 64);
    panel.wide.scales.resize(pairs * nb * 2);
    return;
  }
#endif
  panel.narrow.codes.resize(pairs * nb * 64);
  panel.narrow.scales.resize(pairs * nb * 2);
}

bool tile_panel_rows(const BlockQ8_0* act, std::size_t r0, std::size_t r1, TilePanel& panel) {
  const std::size_t nb = panel.blocks;
#if defined(__x86_64__)
  if (processor_has_vnni512()) {
    for (std::size_t i = r0 * nb; i < r1 * nb; ++i) {
      lane_order(act[i].qs, panel.codes.data() + 32 * i);
      panel.scales[i] = qm::h2f(act[i].d);
    }
    wide_panel(panel, r0 / 2, (r1 + 1) / 2);
    return codes_held(act, r0 * nb, r1 * nb);
  }
  if (enabled()) return narrow_panel(act, r0 / 2, (r1 + 1) / 2, panel);
#endif
  for (std::size_t q = r0 / 2; q < (r1 + 1) / 2; ++q)
    narrow_pair(act, 2 * q, 2 * q + 1 < panel.rows ? 2 * q + 1 : 2 * q, q, panel.narrow, nb);
  return codes_held(act, r0 * nb, r1 * nb);
}

#if defined(__x86_64__)
#define ONDREL_TILES __attribute__((target("avx2,f16c")))
namespace {

// Weight rows unpacked for the tiles: per block the signed codes in lane
// order, their magnitudes, and the scale.
struct Unpacked {
  std::size_t blocks = 0;
  std::vector<int8_t> codes, mags;
  std::vector<float> scales;
  void reserve(std::size_t rows, std::size_t nb) {
    blocks = nb;
    codes.resize(rows * nb * 32);
    mags.resize(rows * nb * 32);
    scales.resize(rows * nb);
  }
};

ONDREL_TILES inline __m256i lane_shuffle() {
  const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneOrder));
  return _mm256_set_m128i(o, o);
}

ONDREL_TILES void store_unpacked(Unpacked& u, std::size_t at, __m256i codes, uint16_t d) {
  const __m256i c = _mm256_shuffle_epi8(codes, lane_shuffle());
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u.codes.data() + 32 * at), c);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u.mags.data() + 32 * at), _mm256_abs_epi8(c));
  u.scales[at] = _cvtsh_ss(d);
}

ONDREL_TILES void unpack_rows(const BlockQ8_0* w, std::size_t rows, Unpacked& u) {
  const std::size_t nb = u.blocks;
  for (std::size_t i = 0; i < rows * nb; ++i)
    store_unpacked(u, i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[i].qs)), w[i].d);
}

ONDREL_TILES void unpack_rows(const BlockQ4_0* w, std::size_t rows, Unpacked& u) {
  const std::size_t nb = u.blocks;
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  for (std::size_t i = 0; i < rows * nb; ++i) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[i].qs));
    // Positions 0 .. 15 in the low nibbles, 16 .. 31 in the high ones.
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(q, low), eight);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low), eight);
    store_unpacked(u, i, _mm256_set_m128i(hi, lo), w[i].d);
  }
}

// The narrow panel's pairs [q0, q1): each block's codes put in lane order
// by one byte shuffle, the halves of both rows gathered by two lane swaps.
ONDREL_TILES bool narrow_panel(const BlockQ8_0* act, std::size_t q0, std::size_t q1, TilePanel& p) {
  const std::size_t nb = p.blocks;
  TilePanel::Narrow& n = p.narrow;
  const __m256i order = lane_shuffle(), least = _mm256_set1_epi8(-128);
  __m256i seen = _mm256_setzero_si256();
  for (std::size_t q = q0; q < q1; ++q) {
    const std::size_t a = 2 * q, b = a + 1 < p.rows ? a + 1 : a;
    for (std::size_t k = 0; k < nb; ++k) {
      const std::size_t at = nb * q + k;
      const BlockQ8_0& x = act[nb * a + k];
      const BlockQ8_0& y = act[nb * b + k];
      const __m256i ya = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs));
      const __m256i yb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y.qs));
      seen = _mm256_or_si256(seen, _mm256_or_si256(_mm256_cmpeq_epi8(ya, least), _mm256_cmpeq_epi8(yb, least)));
      const __m256i oa = _mm256_shuffle_epi8(ya, order), ob = _mm256_shuffle_epi8(yb, order);
      const __m256i first = _mm256_permute2x128_si256(oa, ob, 0x20), last = _mm256_permute2x128_si256(oa, ob, 0x31);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(n.codes.data() + 64 * at), first);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(n.codes.data() + 64 * at + 32), last);
      n.scales[2 * at] = _cvtsh_ss(x.d);
      n.scales[2 * at + 1] = _cvtsh_ss(y.d);
    }
  }
  return _mm256_testz_si256(seen, seen) != 0;
}

// Weight rows for the narrow tiles, kc blocks per row: per block the first
// 16 codes (lane order) in both halves of a register, then the last 16;
// for Q8_0 their magnitudes the same way, for Q4_0 -128 x the code's four
// lane sums in both halves (the tiles read the activation codes plus 128).
struct NarrowRows {
  std::vector<int8_t> codes, mags;  // rows x kc x 64
  std::vector<int32_t> offsets;     // rows x kc x 8
  std::vector<float> scales;        // rows x kc
  void reserve(std::size_t rows, std::size_t kc) {
    codes.resize(rows * kc * 64);
    mags.resize(rows * kc * 64);
    offsets.resize(rows * kc * 8);
    scales.resize(rows * kc);
  }
};

// Codes in lane order, each half spread over a whole register.
ONDREL_TILES inline void store_halves(int8_t* out, __m256i ordered) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(ordered, 0x44));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute4x64_epi64(ordered, 0xEE));
}

// Blocks [k0, k0 + kc) of `rows` weight rows.
ONDREL_TILES void unpack_chunk(const BlockQ8_0* w, std::size_t nb, std::size_t rows, std::size_t k0, std::size_t kc,
                               NarrowRows& u) {
  const __m256i order = lane_shuffle();
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kc; ++k) {
      const BlockQ8_0& x = w[nb * r + k0 + k];
      const std::size_t at = kc * r + k;
      const __m256i c = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.qs)), order);
      store_halves(u.codes.data() + 64 * at, c);
      store_halves(u.mags.data() + 64 * at, _mm256_abs_epi8(c));
      u.scales[at] = _cvtsh_ss(x.d);
    }
}

ONDREL_TILES void unpack_chunk(const BlockQ4_0* w, std::size_t nb, std::size_t rows, std::size_t k0, std::size_t kc,
                               NarrowRows& u) {
  const __m128i low = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  const __m256i order = lane_shuffle(), ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kc; ++k) {
      const BlockQ4_0& x = w[nb * r + k0 + k];
      const std::size_t at = kc * r + k;
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.qs));
      // Positions 0 .. 15 in the low nibbles, 16 .. 31 in the high ones.
      const __m128i lo = _mm_sub_epi8(_mm_and_si128(q, low), eight);
      const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 4), low), eight);
      const __m256i c = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), order);
      store_halves(u.codes.data() + 64 * at, c);
      const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c), ones16);
      const __m128i lanes = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u.offsets.data() + 8 * at),
                          _mm256_broadcastsi128_si256(_mm_sub_epi32(_mm_setzero_si128(), _mm_slli_epi32(lanes, 7))));
      u.scales[at] = _cvtsh_ss(x.d);
    }
}

ONDREL_TILES inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

ONDREL_TILES inline float lane_total(__m128 v) {
  alignas(16) float s[4];
  _mm_store_ps(s, v);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// R weight rows (blocks [k0, k0 + kc), unpacked) against the panel pair q:
// acc holds per weight row the four lanes of both outputs, row a's low and
// b's high, carried from chunk to chunk. With the first 16 codes of both
// activation rows in one register and the weight's first 16 in both halves,
// one byte product gives both outputs' pair sums. Q8_0: code x quant as
// magnitude x (quant with the code's sign), pair sums within 2 x 128 x 127;
// Q4_0: (quant + 128) x code, pair sums within 2 x 255 x 8, both halves'
// added before widening and 128 x the code's lane sums taken back off.
template <int R, bool kNibbles>
ONDREL_TILES void micro(const NarrowRows& u, std::size_t kc, const TilePanel::Narrow& p, std::size_t at0,
                        float* acc_io, bool first) {
  const __m256i ones = _mm256_set1_epi16(1), flip = _mm256_set1_epi8(-128);
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc_io + 8 * r);
  for (std::size_t k = 0; k < kc; ++k) {
    const std::size_t at = at0 + k;
    __m256i y0 = load256(p.codes.data() + 64 * at), y1 = load256(p.codes.data() + 64 * at + 32);
    if constexpr (kNibbles) {
      y0 = _mm256_xor_si256(y0, flip);
      y1 = _mm256_xor_si256(y1, flip);
    }
    const __m256 dy = _mm256_permutevar8x32_ps(
        _mm256_castps128_ps256(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p.scales.data() + 2 * at)))),
        spread);
    for (int r = 0; r < R; ++r) {
      const std::size_t w = kc * r + k;
      const int8_t* c = u.codes.data() + 64 * w;
      __m256i lanes;
      if constexpr (kNibbles) {
        const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(y0, load256(c)), _mm256_maddubs_epi16(y1, load256(c + 32)));
        lanes = _mm256_add_epi32(_mm256_madd_epi16(pairs, ones), load256(u.offsets.data() + 8 * w));
      } else {
        const int8_t* m = u.mags.data() + 64 * w;
        const __m256i s0 = _mm256_maddubs_epi16(load256(m), _mm256_sign_epi8(y0, load256(c)));
        const __m256i s1 = _mm256_maddubs_epi16(load256(m + 32), _mm256_sign_epi8(y1, load256(c + 32)));
        lanes = _mm256_add_epi32(_mm256_madd_epi16(s0, ones), _mm256_madd_epi16(s1, ones));
      }
      const __m256 f = _mm256_mul_ps(_mm256_set1_ps(u.scales[w]), dy);
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), f));
    }
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_ps(acc_io + 8 * r, acc[r]);
}

// Blocks per step of the narrow tiles: a step's weight rows stay in the
// first-level cache and the panel's rows of the step in the second while
// every pair of the panel meets every group of four weight rows.
constexpr std::size_t kNarrowStep = 32;

template <class W>
ONDREL_TILES void tiles(const W* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                        std::size_t j1, float* dst, std::size_t ldd) {
  constexpr bool kNibbles = std::is_same_v<W, BlockQ4_0>;
  const std::size_t nb = tp.blocks, q0 = r0 / 2, pairs = (r1 + 1) / 2 - q0, groups = (j1 - j0 + 3) / 4;
  // Per group and pair, the running lanes of four weight rows.
  static thread_local std::vector<float> held;
  held.resize(groups * pairs * 32);
  float* acc = held.data();
  static thread_local NarrowRows u;
  u.reserve(4, kNarrowStep);
  for (std::size_t k0 = 0; k0 < nb; k0 += kNarrowStep) {
    const std::size_t kc = std::min(kNarrowStep, nb - k0);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t j = j0 + 4 * g, rows = std::min<std::size_t>(4, j1 - j);
      unpack_chunk(w + j * nb, nb, rows, k0, kc, u);
      for (std::size_t q = 0; q < pairs; ++q) {
        float* a = acc + 32 * (pairs * g + q);
        const std::size_t at = nb * (q0 + q) + k0;
        switch (rows) {
          case 4: micro<4, kNibbles>(u, kc, tp.narrow, at, a, k0 == 0); break;
          case 3: micro<3, kNibbles>(u, kc, tp.narrow, at, a, k0 == 0); break;
          case 2: micro<2, kNibbles>(u, kc, tp.narrow, at, a, k0 == 0); break;
          default: micro<1, kNibbles>(u, kc, tp.narrow, at, a, k0 == 0); break;
        }
      }
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t j = j0 + 4 * g, rows = std::min<std::size_t>(4, j1 - j);
    for (std::size_t q = 0; q < pairs; ++q) {
      const std::size_t a = 2 * (q0 + q), b = a + 1;
      const float* lanes = acc + 32 * (pairs * g + q);
      for (std::size_t r = 0; r < rows; ++r) {
        dst[a * ldd + j + r] = lane_total(_mm_loadu_ps(lanes + 8 * r));
        if (b < tp.rows) dst[b * ldd + j + r] = lane_total(_mm_loadu_ps(lanes + 8 * r + 4));
      }
    }
  }
}

// ---- AVX-512 with the byte dot-product instruction: a pair of activation
// rows in one register, two weight rows per accumulator (four outputs).
#define ONDREL_TILES512 __attribute__((target("avx512f,avx512bw,avx512vnni,f16c")))

std::atomic<bool> g_narrow_only{false};

bool processor_has_vnni512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vnni");
  return yes && !g_narrow_only.load(std::memory_order_relaxed);
}

// Weight rows for the wide tiles, in pairs (a last odd row paired with
// itself): per block each row's signed codes in lane order; per pair and
// block, -128 x the code sums of each 32-bit element (the activation codes
// are read with 128 added) and the two scales.
struct Unpacked512 {
  std::size_t blocks = 0;
  std::vector<int8_t> codes;      // rows x blocks x 32
  std::vector<int32_t> offsets;   // rows x blocks x 8
  std::vector<float> scales;      // pairs x blocks x 2
  void reserve(std::size_t rows, std::size_t nb) {
    blocks = nb;
    codes.resize(rows * nb * 32);
    offsets.resize(rows * nb * 8);
    scales.resize((rows + 1) / 2 * nb * 2);
  }
};

template <class W>
ONDREL_TILES void unpack_wide(const W* w, std::size_t rows, Unpacked512& v, Unpacked& u) {
  const std::size_t nb = v.blocks;
  u.reserve(rows, nb);
  unpack_rows(w, rows, u);
  std::memcpy(v.codes.data(), u.codes.data(), rows * nb * 32);
  const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  for (std::size_t i = 0; i < rows * nb; ++i) {
    // Sums of the four codes of each element, times -128.
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u.codes.data() + 32 * i));
    const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c), ones16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.offsets.data() + 8 * i), _mm256_slli_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), sums), 7));
  }
  for (std::size_t r = 0; r < rows; r += 2) {
    const std::size_t r1 = r + 1 < rows ? r + 1 : r;
    for (std::size_t k = 0; k < nb; ++k) {
      float* f = v.scales.data() + 2 * (nb * (r / 2) + k);
      f[0] = u.scales[nb * r + k];
      f[1] = u.scales[nb * r1 + k];
    }
  }
}

void wide_panel(TilePanel& p, std::size_t q0, std::size_t q1) {
  const std::size_t nb = p.blocks;
  TilePanel::Wide& w = p.wide;
  for (std::size_t q = q0; q < q1; ++q) {
    const std::size_t a = 2 * q, b = a + 1 < p.rows ? a + 1 : a;
    for (std::size_t k = 0; k < nb; ++k) {
      uint8_t* out = w.codes.data() + 64 * (nb * q + k);
      for (int t = 0; t < 32; ++t) {
        out[t] = static_cast<uint8_t>(p.codes[32 * (nb * a + k) + t] + 128);
        out[32 + t] = static_cast<uint8_t>(p.codes[32 * (nb * b + k) + t] + 128);
      }
      w.scales[2 * (nb * q + k)] = p.scales[nb * a + k];
      w.scales[2 * (nb * q + k) + 1] = p.scales[nb * b + k];
    }
  }
}

ONDREL_TILES512 inline void totals4(__m512 acc, float* out) {
  alignas(64) float s[16];
  _mm512_store_ps(s, acc);
  for (int o = 0; o < 4; ++o) out[o] = (s[4 * o] + s[4 * o + 1]) + (s[4 * o + 2] + s[4 * o + 3]);
}

// R2 pairs of weight rows against Q activation pairs from q on: out holds,
// per activation pair, four outputs per weight pair (row a, row b of each
// weight row).
template <int R2, int Q>
ONDREL_TILES512 void micro512(const Unpacked512& v, const TilePanel::Wide& p, std::size_t q, float* out) {
  const std::size_t nb = v.blocks;
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
  const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31);
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1);
  const __m512i halves = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const uint8_t* y = p.codes.data() + 64 * nb * q;
  const float* dy = p.scales.data() + 2 * nb * q;
  __m512 acc[Q][R2];
  for (int a = 0; a < Q; ++a)
    for (int r = 0; r < R2; ++r) acc[a][r] = _mm512_setzero_ps();
  for (std::size_t k = 0; k < nb; ++k) {
    __m512i ys[Q];
    __m512 dys[Q];
    for (int a = 0; a < Q; ++a) {
      ys[a] = _mm512_loadu_si512(y + 64 * (nb * a + k));
      double both;
      std::memcpy(&both, dy + 2 * (nb * a + k), sizeof both);
      dys[a] = _mm512_permutexvar_ps(spread, _mm512_castpd_ps(_mm512_set1_pd(both)));
    }
    for (int r = 0; r < R2; ++r) {
      __m512i x[2], o[2];
      for (int h = 0; h < 2; ++h) {
        const std::size_t at = nb * (2 * r + h) + k;
        x[h] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.codes.data() + 32 * at)));
        o[h] = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.offsets.data() + 8 * at)));
      }
      double both;
      std::memcpy(&both, v.scales.data() + 2 * (nb * r + k), sizeof both);
      const __m512 dx = _mm512_permutexvar_ps(halves, _mm512_castpd_ps(_mm512_set1_pd(both)));
      for (int a = 0; a < Q; ++a) {
        const __m512i s0 = _mm512_dpbusd_epi32(o[0], ys[a], x[0]);
        const __m512i s1 = _mm512_dpbusd_epi32(o[1], ys[a], x[1]);
        const __m512i lanes = _mm512_add_epi32(_mm512_permutex2var_epi32(s0, lo, s1), _mm512_permutex2var_epi32(s0, hi, s1));
        const __m512 f = _mm512_mul_ps(dx, dys[a]);
        acc[a][r] = _mm512_add_ps(acc[a][r], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), f));
      }
    }
  }
  for (int a = 0; a < Q; ++a)
    for (int r = 0; r < R2; ++r) totals4(acc[a][r], out + 8 * a + 4 * r);
}

template <class W>
ONDREL_TILES512 void tiles512(const W* w, const TilePanel& tp, std::size_t r0, std::size_t r1, std::size_t j0,
                              std::size_t j1, float* dst, std::size_t ldd) {
  // Weight rows are taken four at a time and each group runs against a run
  // of panel pairs that stays in cache.
  constexpr std::size_t kPanelRun = 128;
  const std::size_t nb = tp.blocks, pairs = (r1 + 1) / 2;
  const TilePanel::Wide& p = tp.wide;
  Unpacked u;
  Unpacked512 v;
  v.reserve(4, nb);
  float out[32];
  for (std::size_t q0 = r0 / 2; q0 < pairs; q0 += kPanelRun / 2) {
    const std::size_t q1 = std::min(pairs, q0 + kPanelRun / 2);
    for (std::size_t j = j0; j < j1; j += 4) {
      const std::size_t rows = std::min<std::size_t>(4, j1 - j);
      // Odd counts: the last row is unpacked twice (its pair with itself).
      unpack_wide(w + j * nb, rows, v, u);
      if (rows % 2 == 1) {
        std::memcpy(v.codes.data() + 32 * nb * rows, v.codes.data() + 32 * nb * (rows - 1), 32 * nb);
        std::memcpy(v.offsets.data() + 8 * nb * rows, v.offsets.data() + 8 * nb * (rows - 1), 32 * nb);
      }
      for (std::size_t q = q0; q < q1;) {
        const std::size_t take = q + 4 <= q1 ? 4 : (q + 2 <= q1 ? 2 : 1);
        if (rows > 2) {
          if (take == 4) micro512<2, 4>(v, p, q, out);
          else take == 2 ? micro512<2, 2>(v, p, q, out) : micro512<2, 1>(v, p, q, out);
        } else {
          if (take == 4) micro512<1, 4>(v, p, q, out);
          else take == 2 ? micro512<1, 2>(v, p, q, out) : micro512<1, 1>(v, p, q, out);
        }
        for (std::size_t t = 0; t < take; ++t) {
          const std::size_t a = 2 * (q + t), b = a + 1;
          for (std::size_t r = 0; r < rows; ++r) {
            dst[a * ldd + j + r] = out[8 * t + 2 * r];
            if (b < tp.rows) dst[b * ldd + j + r] = out[8 * t + 2 * r + 1];
          }
        }
        q += take;
      }
    }
  }
}

}  // namespace

bool tiles_enabled() { return enabled(); }
void set_wide_tiles_for_testing(bool on) { g_narrow_only.store(!on); }

void tile_product(const BlockQ8_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  if (processor_has_vnni512()) return tiles512(w, panel, r0, r1, j0, j1, dst, ldd);
  tiles(w, panel, r0, r1, j0, j1, dst, ldd);
}
void tile_product(const BlockQ4_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  if (processor_has_vnni512()) return tiles512(w, panel, r0, r1, j0, j1, dst, ldd);
  tiles(w, panel, r0, r1, j0, j1, dst, ldd);
}
#else
bool tiles_enabled() { return false; }
void set_wide_tiles_for_testing(bool) {}
void tile_product(const BlockQ8_0*, const TilePanel&, std::size_t, std::size_t, std::size_t, std::size_t, float*,
                  std::size_t) {
  panic("qmatmul: no tiled product on this processor");
}
void tile_product(const BlockQ4_0*, const TilePanel&, std::size_t, std::size_t, std::size_t, std::size_t, float*,
                  std::size_t) {
  panic("qmatmul: no tiled product on this processor");
}
#endif

}  // namespace ondrel::quantized::simd
