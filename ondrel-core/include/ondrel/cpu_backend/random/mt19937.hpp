// The published 32-bit Mersenne-Twister, the bit source of every random
// value: seeded from a 64-bit seed's low 32 bits, the full seed kept for
// reporting. The streams that own engines (and their locks) live above.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace ondrel::cpu {

struct Mt19937 {
  uint64_t seed = 0;
  uint64_t next = 0;
  std::array<uint32_t, 624> state{};
  uint32_t left = 1;
  bool seeded = false;

  void reseed(uint64_t s);
  uint32_t next_u32();
  // The next n draws, as n calls of next_u32 would give them.
  void fill_u32(uint32_t* out, std::size_t n);
  // Two draws, the first one the high word.
  uint64_t next_u64() {
    uint64_t hi = next_u32();
    return (hi << 32) | next_u32();
  }

 private:
  void twist();
};

}  // namespace ondrel::cpu
