// Random streams: one generator record per stream (its engine the
// engine library's Mersenne-Twister), the process stream behind
// torch.default_generator and the registry of streams made by
// torch.Generator().
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "ondrel/cpu_backend/random/mt19937.hpp"
#include "python/py.hpp"

namespace torch_c::rng {

using Mt19937 = ondrel::cpu::Mt19937;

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
