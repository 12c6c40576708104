// Where the value codes and sub-block scale codes of the K formats live
// inside their records, shared by the dequantisers, dot products and
// quantisers.
#pragma once
#include <cstdint>

#include "ondrel/quantized/blocks.hpp"

namespace ondrel::quantized::kc {

// The values of a super-block, as a loop bound for signed indices.
inline constexpr int kQK = static_cast<int>(QK_K);

// 6-bit scale and min codes of Q4K/Q5K sub-block j (0 .. 7).
inline void scale_min_k4(int j, const uint8_t* q, int& sc, int& m) {
  // Sub-blocks 0 to 3 keep whole 6-bit codes in bytes 0 to 7. The top two bits of those bytes
  // carry the high bits of sub-blocks 4 to 7, hence the mask.
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    // For j = 5 the low nibbles come from q[9], the scale's high bits from q[1] and the min's from
    // q[5]. A scale of 45 is nibble 13 plus 2 << 4.
    sc = (q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}
inline void pack_scale_min_k4(const int sc[8], const int m[8], uint8_t* q) {
  for (int j = 0; j < 12; ++j) q[j] = 0;
  // Ascending order matters: the first four rounds assign bytes 0 to 7 outright, and the last four
  // OR high bits into them. Codes must lie in 0 .. 63, or they spill into a neighbour's bits.
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      q[j] = static_cast<uint8_t>(sc[j]);
      q[j + 4] = static_cast<uint8_t>(m[j]);
    } else {
      q[j + 4] = static_cast<uint8_t>((sc[j] & 0x0F) | ((m[j] & 0x0F) << 4));
      q[j - 4] = static_cast<uint8_t>(q[j - 4] | ((sc[j] >> 4) << 6));
      q[j] = static_cast<uint8_t>(q[j] | ((m[j] >> 4) << 6));
    }
  }
}

// 6-bit scale code k_j (0 .. 63) of Q3K sub-block j (0 .. 15).
inline int scale_k3(int j, const uint8_t* s) {
  const int low = j < 8 ? (s[j] & 0x0F) : (s[j - 8] >> 4);
  // For j = 13 the low nibble is the upper half of s[5] and the high pair is bits 6 and 7 of s[9].
  const int high = (s[8 + (j % 4)] >> (2 * (j / 4))) & 3;
  return low | (high << 4);
}
inline void pack_scales_k3(const int k[16], uint8_t* s) {
  // Bytes 8 to 11 are only ORed into below, so they must start clear.
  for (int j = 0; j < 12; ++j) s[j] = 0;
  for (int j = 0; j < 16; ++j) {
    if (j < 8) s[j] = static_cast<uint8_t>(k[j] & 0x0F);
    else s[j - 8] = static_cast<uint8_t>(s[j - 8] | ((k[j] & 0x0F) << 4));
    s[8 + (j % 4)] = static_cast<uint8_t>(s[8 + (j % 4)] | ((k[j] >> 4) << (2 * (j / 4))));
  }
}

// Value codes of one block, in element order.
inline void codes(const BlockQ2K& x, int8_t c[QK_K]) {
  // Element 200 is h = 1, s = 2, u = 8, so it sits in bits 4 and 5 of qs[40].
  for (int h = 0; h < 2; ++h)
    for (int s = 0; s < 4; ++s)
      for (int u = 0; u < 32; ++u) c[128 * h + 32 * s + u] = static_cast<int8_t>((x.qs[32 * h + u] >> (2 * s)) & 3);
}
inline void codes(const BlockQ3K& x, int8_t c[QK_K]) {
  for (int h = 0; h < 2; ++h)
    for (int s = 0; s < 4; ++s)
      for (int u = 0; u < 32; ++u) {
        const int low = (x.qs[32 * h + u] >> (2 * s)) & 3;
        // The mask bit index equals the element number divided by 32. A set bit gives 0 .. 3, a
        // clear one -4 .. -1.
        const int bit = (x.hmask[u] >> (4 * h + s)) & 1;
        c[128 * h + 32 * s + u] = static_cast<int8_t>(bit ? low : low - 4);
      }
}
inline void codes(const BlockQ4K& x, int8_t c[QK_K]) {
  for (int g = 0; g < 4; ++g)
    for (int u = 0; u < 32; ++u) {
      c[64 * g + u] = static_cast<int8_t>(x.qs[32 * g + u] & 0x0F);
      c[64 * g + 32 + u] = static_cast<int8_t>(x.qs[32 * g + u] >> 4);
    }
}
inline void codes(const BlockQ5K& x, int8_t c[QK_K]) {
  for (int g = 0; g < 4; ++g)
    for (int u = 0; u < 32; ++u) {
      // The fifth bit of element p is bit p / 32 of qh[p % 32].
      c[64 * g + u] = static_cast<int8_t>((x.qs[32 * g + u] & 0x0F) + 16 * ((x.qh[u] >> (2 * g)) & 1));
      c[64 * g + 32 + u] = static_cast<int8_t>((x.qs[32 * g + u] >> 4) + 16 * ((x.qh[u] >> (2 * g + 1)) & 1));
    }
}
inline void codes(const BlockQ6K& x, int8_t c[QK_K]) {
  for (int h = 0; h < 2; ++h)
    for (int u = 0; u < 32; ++u) {
      const uint8_t* ql = x.ql + 64 * h;
      const uint8_t qh = x.qh[32 * h + u];
      // Nibble 5 with high pair 2 makes 37, which is 5 once the offset of 32 is removed.
      c[128 * h + u] = static_cast<int8_t>(((ql[u] & 0x0F) | (((qh >> 0) & 3) << 4)) - 32);
      c[128 * h + 32 + u] = static_cast<int8_t>(((ql[u + 32] & 0x0F) | (((qh >> 2) & 3) << 4)) - 32);
      c[128 * h + 64 + u] = static_cast<int8_t>(((ql[u] >> 4) | (((qh >> 4) & 3) << 4)) - 32);
      c[128 * h + 96 + u] = static_cast<int8_t>(((ql[u + 32] >> 4) | (((qh >> 6) & 3) << 4)) - 32);
    }
}

}  // namespace ondrel::quantized::kc
