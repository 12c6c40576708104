// The Mersenne-Twister's seeding, twist and tempering.
#include "ondrel/cpu_backend/random/mt19937.hpp"

#include <algorithm>
#include <cstring>

#include "cpu_backend/kernel_support.hpp"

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

// Each of the first two loops reads words at least 227 places away from the
// one it writes, so both run in vector lanes.
[[gnu::always_inline]] inline void mt_twist(uint32_t* state) {
  int i = 0;
  for (; i < 624 - 397; ++i) state[i] = state[i + 397] ^ mt_twisted(state[i], state[i + 1]);
  for (; i < 623; ++i) state[i] = state[i + 397 - 624] ^ mt_twisted(state[i], state[i + 1]);
  state[623] = state[396] ^ mt_twisted(state[623], state[0]);
}

#if defined(__x86_64__)
// Eight words a lane step instead of four (a tenth of a one-thread normal
// fill went to the twist).
[[gnu::noinline]] __attribute__((target("avx2"))) void mt_twist_avx2(uint32_t* state) { mt_twist(state); }
#endif
}  // namespace

void Mt19937::twist() {
#if defined(__x86_64__)
  if (cpu_backend::detail::has_avx2()) return mt_twist_avx2(state.data());
#endif
  mt_twist(state.data());
}

uint32_t Mt19937::next_u32() {
  if (--left == 0) {
    left = 624;
    next = 0;
    twist();
  }
  return temper(state[next++]);
}

// next_u32 keeps left - 1 untempered words in reserve: a whole run of them
// at a time, twisting when none is left; each word is passed to `put`.
template <class Put>
void Mt19937::take_words(uint32_t* out, std::size_t n, Put put) {
  while (n > 0) {
    if (left == 1) {
      left = 625;
      next = 0;
      twist();
    }
    const std::size_t take = std::min<std::size_t>(left - 1, n);
    const uint32_t* src = state.data() + next;
    put(out, src, take);
    next += take;
    left -= static_cast<uint32_t>(take);
    out += take;
    n -= take;
  }
}

void Mt19937::fill_u32(uint32_t* out, std::size_t n) {
  take_words(out, n, [](uint32_t* o, const uint32_t* src, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) o[i] = temper(src[i]);
  });
}

void Mt19937::fill_untempered(uint32_t* out, std::size_t n) {
  take_words(out, n, [](uint32_t* o, const uint32_t* src, std::size_t k) { std::memcpy(o, src, k * sizeof *o); });
}

}  // namespace ondrel::cpu
