// Uniform and normal random numbers from a combined generator: three
// Tausworthe steps and one linear congruential step, XORed. Each thread
// seeds its own state from the seed cell and its position and produces a
// pair of values: one for its element and one for the mirrored element
// size - 1 - tid; a grid of fewer than ceil(size / 2) threads goes on in
// steps of the grid size.
//
// The seed cell is read by every thread before thread 0 replaces it with the
// next seed: the kernel is dispatched as one threadgroup, so the barrier
// between the reads and that write orders them.
#include <metal_stdlib>
using namespace metal;

// Replacement states for seeds whose mixed words fall below the Tausworthe
// minimums (a component state below 2, 8 or 16 would stay stuck).
constant ulong kRandomFallback[16] = {
    0x9e3779b97f4a7c15ul, 0xbf58476d1ce4e5b9ul, 0x94d049bb133111ebul, 0xd6e8feb86659fd93ul,
    0xa0761d6478bd642ful, 0xe7037ed1a0b428dbul, 0x8ebc6af09c88c6e3ul, 0x589965cc75374cc3ul,
    0x1d8e4e27c47d124ful, 0xc2b2ae3d27d4eb4ful, 0x165667b19e3779f9ul, 0x85ebca77c2b2ae63ul,
    0x27d4eb2f165667c5ul, 0xff51afd7ed558ccdul, 0xc4ceb9fe1a85ec53ul, 0x2545f4914f6cdd1dul,
};

struct RandomState {
  uint z1, z2, z3, z4;
};

METAL_FUNC ulong random_mix(ulong x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ul;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebul;
  x ^= x >> 31;
  return x;
}

METAL_FUNC RandomState random_seed(uint seed, uint tid) {
  ulong a = random_mix((ulong(seed) << 32 | ulong(tid)) + 0x9e3779b97f4a7c15ul);
  ulong b = random_mix(a + 0x9e3779b97f4a7c15ul);
  RandomState s;
  s.z1 = uint(a);
  s.z2 = uint(a >> 32);
  s.z3 = uint(b);
  s.z4 = uint(b >> 32);
  if (s.z1 < 2) s.z1 = uint(kRandomFallback[tid % 16]);
  if (s.z2 < 8) s.z2 = uint(kRandomFallback[(tid + 5) % 16] >> 32);
  if (s.z3 < 16) s.z3 = uint(kRandomFallback[(tid + 11) % 16]);
  return s;
}

METAL_FUNC uint random_taus(thread uint& z, uint s1, uint s2, uint s3, uint m) {
  uint b = ((z << s1) ^ z) >> s2;
  z = ((z & m) << s3) ^ b;
  return z;
}

METAL_FUNC uint random_next(thread RandomState& s) {
  s.z4 = 1664525u * s.z4 + 1013904223u;
  return random_taus(s.z1, 13, 19, 12, 4294967294u) ^ random_taus(s.z2, 2, 25, 4, 4294967288u) ^
         random_taus(s.z3, 3, 11, 17, 4294967280u) ^ s.z4;
}

// A uniform float in [0, 1): the top 24 bits, exactly representable.
METAL_FUNC float random_unit(thread RandomState& s) { return float(random_next(s) >> 8) * 5.9604644775390625e-8f; }

template <bool NORMAL, class T>
METAL_FUNC void random_fill(constant size_t& size, float a, float b, device uint* seed, device T* out,
                            uint tid, uint threads) {
  uint start = seed[0];
  RandomState s = random_seed(start, tid);
  size_t pairs = (size + 1) / 2;
  for (size_t p = tid; p < pairs; p += threads) {
    float lo, hi;
    if (NORMAL) {
      // Box-Muller: u1 in (0, 1] keeps the logarithm finite.
      float u1 = 1.0f - random_unit(s);
      float u2 = random_unit(s);
      float r = sqrt(-2.0f * log(u1));
      float theta = 6.2831853071795864769f * u2;
      lo = a + b * r * cos(theta);
      hi = a + b * r * sin(theta);
    } else {
      lo = a + (b - a) * random_unit(s);
      hi = a + (b - a) * random_unit(s);
    }
    out[p] = T(lo);
    out[size - 1 - p] = T(hi);
  }
  threadgroup_barrier(mem_flags::mem_device);
  if (tid == 0) seed[0] = random_next(s);
}

#define RANDOM(NAME, T, NORMAL)                                                            \
  kernel void NAME(constant size_t& size [[buffer(0)]], constant float& a [[buffer(1)]],   \
                   constant float& b [[buffer(2)]], device uint* seed [[buffer(3)]],       \
                   device T* out [[buffer(4)]], uint tid [[thread_position_in_grid]],      \
                   uint threads [[threads_per_grid]]) {                                    \
    random_fill<NORMAL>(size, a, b, seed, out, tid, threads);                              \
  }

#define RANDOM_BOTH(TAG, T)              \
  RANDOM(rand_uniform_##TAG, T, false)   \
  RANDOM(rand_normal_##TAG, T, true)

RANDOM_BOTH(f32, float)
RANDOM_BOTH(f16, half)
#if __METAL_VERSION__ >= 310
RANDOM_BOTH(bf16, bfloat)
#endif
