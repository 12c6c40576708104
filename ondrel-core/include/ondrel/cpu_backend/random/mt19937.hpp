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
  // The words of the next n draws before tempering: temper(out[i]) is the
  // draw fill_u32 would give. The twists run here, in order; the tempering
  // of each word on its own may then run anywhere.
  void fill_untempered(uint32_t* out, std::size_t n);
  // Also on vectors of words (each lane tempered on its own), always inlined:
  // no vector crosses a call between code built for different processors.
  template <class W = uint32_t>
  [[gnu::always_inline]] static W temper(W y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }
  // Two draws, the first one the high word.
  uint64_t next_u64() {
    uint64_t hi = next_u32();
    return (hi << 32) | next_u32();
  }

 private:
  void twist();
  template <class Put>
  void take_words(uint32_t* out, std::size_t n, Put put);
};

}  // namespace ondrel::cpu
