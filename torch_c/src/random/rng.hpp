// Random streams: the Mersenne-Twister engine, one generator record per
// stream, the process stream behind torch.default_generator and the registry
// of streams made by torch.Generator().
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "python/py.hpp"

namespace torch_c::rng {

// The published 32-bit MT19937, with the full 64-bit seed kept for reporting.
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

 private:
  void twist();
};

// One random stream.
struct CpuGenerator {
  std::optional<double> cached_normal;
  std::optional<float> cached_normal_f32;
  Mt19937 engine;

  explicit CpuGenerator(uint64_t seed) { reseed(seed); }
  // A fresh engine from the seed; both cached normals cleared.
  void reseed(uint64_t s) {
    engine.reseed(s);
    cached_normal.reset();
    cached_normal_f32.reset();
  }
  uint32_t next_u32() { return engine.next_u32(); }
  void fill_u32(uint32_t* out, std::size_t n) { engine.fill_u32(out, n); }
  // Two draws, the first one the high word.
  uint64_t next_u64() {
    uint64_t hi = next_u32();
    return (hi << 32) | next_u32();
  }
};

// The seed of a fresh torch.Generator().
inline constexpr uint64_t kDefaultSeed = 67280421310721ULL;

// Exclusive access to one stream while it lives.
class StreamGuard {
 public:
  StreamGuard(std::mutex& m, CpuGenerator& g) : lock_(m), gen_(&g) {}
  CpuGenerator& operator*() const { return *gen_; }
  CpuGenerator* operator->() const { return gen_; }

 private:
  std::unique_lock<std::mutex> lock_;
  CpuGenerator* gen_;
};

// A seed from the clock, the process id and a heap address.
uint64_t nondeterministic_seed();
// The process stream (created and seeded non-deterministically on first use), locked.
StreamGuard default_generator();
// The registry stream `id`, or the process stream for none; a freed or
// never-issued id raises RuntimeError "torch._C shim: generator stream {} was freed".
StreamGuard stream(std::optional<uint64_t> id);

// Adds the generator functions to the module.
void register_module(PyObject* module);

}  // namespace torch_c::rng
