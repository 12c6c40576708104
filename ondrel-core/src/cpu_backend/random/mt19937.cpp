// The Mersenne-Twister's seeding, twist and tempering.
#include "ondrel/cpu_backend/random/mt19937.hpp"

#include <algorithm>

namespace ondrel::cpu {

void Mt19937::reseed(uint64_t s) {
  seed = s;
  state[0] = static_cast<uint32_t>(s);
  for (uint32_t i = 1; i < 624; ++i) state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
  left = 1;
  next = 0;
  seeded = true;
}

namespace {
inline uint32_t mt_twisted(uint32_t u, uint32_t v) {
  return (((u & 0x80000000u) | (v & 0x7fffffffu)) >> 1) ^ ((v & 1u) ? 0x9908b0dfu : 0u);
}

inline uint32_t mt_temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}
}  // namespace

void Mt19937::twist() {
  int i = 0;
  for (; i < 624 - 397; ++i) state[i] = state[i + 397] ^ mt_twisted(state[i], state[i + 1]);
  for (; i < 623; ++i) state[i] = state[i + 397 - 624] ^ mt_twisted(state[i], state[i + 1]);
  state[623] = state[396] ^ mt_twisted(state[623], state[0]);
}

uint32_t Mt19937::next_u32() {
  if (--left == 0) {
    left = 624;
    next = 0;
    twist();
  }
  return mt_temper(state[next++]);
}

// next_u32 keeps left - 1 untempered words in reserve: a whole run of them
// at a time, twisting when none is left.
void Mt19937::fill_u32(uint32_t* out, std::size_t n) {
  while (n > 0) {
    if (left == 1) {
      left = 625;
      next = 0;
      twist();
    }
    const std::size_t take = std::min<std::size_t>(left - 1, n);
    const uint32_t* src = state.data() + next;
    for (std::size_t i = 0; i < take; ++i) out[i] = mt_temper(src[i]);
    next += take;
    left -= static_cast<uint32_t>(take);
    out += take;
    n -= take;
  }
}

}  // namespace ondrel::cpu
