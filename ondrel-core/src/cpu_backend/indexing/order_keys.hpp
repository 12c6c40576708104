// The ordering keys of the sorting and grouping kernels: one signed integer
// per element whose integer order is the element order.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "ondrel/float_types.hpp"

namespace ondrel::cpu::detail {

// A lane element widened to its key's type: floats to double (exact, so the
// order is the same), integers to int64.
template <class T>
inline auto sort_widen(T v) {
  if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16> || std::is_same_v<T, f8e4m3>) {
    return static_cast<double>(v.to_f32());
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return static_cast<int64_t>(v);
  }
}

// A signed key whose integer order is the ordering rule: floats by their
// bits (-0.0 as 0.0, every NaN above +inf), integers as they are; descending
// order flips every bit, which reverses the order without overflow.
template <class W>
inline int64_t sort_key(W v, bool descending) {
  int64_t k;
  if constexpr (std::is_same_v<W, double>) {
    if (std::isnan(v)) {
      k = std::numeric_limits<int64_t>::max();
    } else {
      if (v == 0.0) v = 0.0;
      int64_t b;
      std::memcpy(&b, &v, sizeof b);
      k = b >= 0 ? b : b ^ std::numeric_limits<int64_t>::max();
    }
  } else {
    k = v;
  }
  return descending ? ~k : k;
}

// Below this many entries a comparison sort is as quick as the radix sort.
inline constexpr std::size_t kRadixOrderMin = 4096;

// Puts (key, position) entries that start in position order in key order,
// ties keeping their order (so the result is the pair order): a
// least-significant-byte-first radix sort, skipping the bytes every key shares.
inline void radix_order(std::vector<std::pair<int64_t, std::size_t>>& e) {
  const std::size_t n = e.size();
  std::vector<std::pair<int64_t, std::size_t>> tmp(n);
  auto ukey = [](int64_t k) { return static_cast<uint64_t>(k) ^ (uint64_t{1} << 63); };
  for (unsigned shift = 0; shift < 64; shift += 8) {
    std::size_t count[256] = {};
    for (const auto& x : e) ++count[(ukey(x.first) >> shift) & 0xFF];
    if (count[(ukey(e[0].first) >> shift) & 0xFF] == n) continue;
    std::size_t at = 0;
    for (std::size_t& c : count) {
      const std::size_t here = c;
      c = at;
      at += here;
    }
    for (const auto& x : e) tmp[count[(ukey(x.first) >> shift) & 0xFF]++] = x;
    e.swap(tmp);
  }
}

}  // namespace ondrel::cpu::detail
