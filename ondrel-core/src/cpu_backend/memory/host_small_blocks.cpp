#include "ondrel/cpu_backend/memory/host_small_blocks.hpp"

#include <cstdint>
#include <new>
#include <utility>

#include "thread_end.hpp"
#include "this_thread.hpp"

namespace ondrel {
namespace small_kept {
namespace {

constexpr std::size_t kClasses = kHostSmallMaxBytes / kHostSmallStep;
constexpr std::uint32_t kPerClass = kHostSmallPerClass;

// The kept blocks, with no construction on first use; the release at the
// thread's end is registered by the first block kept. The pending block of
// host_vec_adopt lives beside them: a small allocation asks both with one
// look-up of the thread's object.
struct Kept {
  void* blocks[kClasses][kPerClass];
  std::uint32_t count[kClasses];
  bool armed;
  bool ended;
  void* pending;
  std::size_t pending_bytes;
};

constinit thread_local Kept t_kept{};

void release(Kept& k) {
  k.ended = true;
  for (std::size_t c = 0; c < kClasses; ++c)
    while (k.count[c] > 0) ::operator delete(k.blocks[c][--k.count[c]]);
}
using End = ThreadEnd<Kept, release>;

constexpr std::size_t class_of(std::size_t bytes) { return (bytes - 1) / kHostSmallStep; }

}  // namespace
}  // namespace small_kept

void* host_small_take(std::size_t bytes) {
  using namespace small_kept;
  const std::size_t c = class_of(bytes);
  Kept& k = this_thread(t_kept);
  if (k.pending && k.pending_bytes == bytes) [[unlikely]]
    return std::exchange(k.pending, nullptr);
  if (k.count[c] > 0) return k.blocks[c][--k.count[c]];
  return ::operator new((c + 1) * kHostSmallStep);
}

void host_small_give(void* block, std::size_t bytes) noexcept {
  using namespace small_kept;
  const std::size_t c = class_of(bytes);
  Kept& k = this_thread(t_kept);
  if (k.count[c] < kPerClass && !k.ended) {
    if (!k.armed) {
      k.armed = true;
      End::arm(k);
    }
    k.blocks[c][k.count[c]++] = block;
    return;
  }
  ::operator delete(block);
}

void host_pending_offer(void* block, std::size_t bytes) noexcept {
  small_kept::Kept& k = small_kept::t_kept;
  k.pending = block;
  k.pending_bytes = bytes;
}

bool host_pending_withdraw() noexcept {
  small_kept::Kept& k = small_kept::t_kept;
  const bool taken = k.pending == nullptr;
  k.pending = nullptr;
  return taken;
}

void* host_pending_take(std::size_t bytes) noexcept {
  small_kept::Kept& k = this_thread(small_kept::t_kept);
  if (!k.pending || k.pending_bytes != bytes) [[likely]]
    return nullptr;
  return std::exchange(k.pending, nullptr);
}

}  // namespace ondrel
