#include "quantized/simd_tiles.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ondrel/panic.hpp"
#include "quantized/quant_math.hpp"
#include "quantized/simd_dot.hpp"
#include "quantized/simd_tiles_shared.hpp"

namespace ondrel::quantized::simd {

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

#if defined(__x86_64__)
namespace {
bool narrow_panel(const BlockQ8_0* act, std::size_t q0, std::size_t q1, TilePanel& p);
}  // namespace
#endif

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
  if (processor_has_bw512()) {
    panel.lanes.codes.resize(pairs * nb * 64);
    panel.lanes.sums.resize(pairs * nb * 8);
    panel.lanes.scales.resize(pairs * nb * 2);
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
  if (processor_has_bw512()) return bw_panel(act, r0 / 2, (r1 + 1) / 2, panel);
  if (enabled()) return narrow_panel(act, r0 / 2, (r1 + 1) / 2, panel);
#endif
  for (std::size_t q = r0 / 2; q < (r1 + 1) / 2; ++q)
    narrow_pair(act, 2 * q, 2 * q + 1 < panel.rows ? 2 * q + 1 : 2 * q, q, panel.narrow, nb);
  return codes_held(act, r0 * nb, r1 * nb);
}

#if defined(__x86_64__)
namespace {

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
  const __m256i order = lane_shuffle(), ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kc; ++k) {
      const BlockQ4_0& x = w[nb * r + k0 + k];
      const std::size_t at = kc * r + k;
      const __m256i c = _mm256_shuffle_epi8(q4_codes(x), order);
      store_halves(u.codes.data() + 64 * at, c);
      const __m256i sums = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c), ones16);
      const __m128i lanes = _mm_add_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(u.offsets.data() + 8 * at),
                          _mm256_broadcastsi128_si256(_mm_sub_epi32(_mm_setzero_si128(), _mm_slli_epi32(lanes, 7))));
      u.scales[at] = _cvtsh_ss(x.d);
    }
}

ONDREL_TILES inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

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
  store_running_lanes(dst, ldd, tp.rows, q0, pairs, j0, j1, acc);
}

}  // namespace

bool tiles_enabled() { return enabled(); }
std::size_t tile_rows() { return processor_has_vnni512() ? 256 : 128; }

void tile_product(const BlockQ8_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  if (processor_has_vnni512()) return wide_product(w, panel, r0, r1, j0, j1, dst, ldd);
  if (processor_has_bw512()) return bw_product(w, panel, r0, r1, j0, j1, dst, ldd);
  tiles(w, panel, r0, r1, j0, j1, dst, ldd);
}
void tile_product(const BlockQ4_0* w, const TilePanel& panel, std::size_t r0, std::size_t r1, std::size_t j0,
                  std::size_t j1, float* dst, std::size_t ldd) {
  if (processor_has_vnni512()) return wide_product(w, panel, r0, r1, j0, j1, dst, ldd);
  if (processor_has_bw512()) return bw_product(w, panel, r0, r1, j0, j1, dst, ldd);
  tiles(w, panel, r0, r1, j0, j1, dst, ldd);
}
#else
bool tiles_enabled() { return false; }
std::size_t tile_rows() { return 128; }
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
