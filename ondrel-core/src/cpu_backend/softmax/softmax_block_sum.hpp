// The float32 sum of a row in the engine's blocked order (blocked_sum.hpp)
// for rows whose terms are made block by block: fill(lo, len) writes the
// terms of elements [lo, lo + len) and returns where they are, so each block
// is summed while it is still in the first-level cache. Always inlined, so a
// caller compiled for wider vectors sums with them too.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"

namespace ondrel::cpu {

template <class Fill>
inline __attribute__((always_inline)) float blocked_fill_sum(std::size_t n, Fill&& fill) {
  const std::size_t blocks = sum_blocks(n);
  // One block (every row up to kSumBlock long) is its own sum: no block
  // sums to hold or combine.
  if (blocks == 1) return block_sum_lanes(fill(0, n), n);
  float small[64];
  std::vector<float> large(blocks > 64 ? blocks : 0);
  float* s = blocks > 64 ? large.data() : small;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t lo = b * kSumBlock, len = std::min(kSumBlock, n - lo);
    s[b] = block_sum_lanes(fill(lo, len), len);
  }
  return pairwise_combine(s, blocks);
}

}  // namespace ondrel::cpu
