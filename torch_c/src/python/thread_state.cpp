/*
 * Holds each thread's state and numbers threads from one shared counter.
 */
#include "python/thread_state.hpp"

#include <atomic>

namespace torch_c {

constinit thread_local ThreadState t_thread_state;

uint32_t first_thread_tag(ThreadState& s) {
  // Starts at 1 because 0 means no tag yet. Relaxed order suffices, since only distinctness
  // matters.
  static std::atomic<uint32_t> next{1};
  s.tag = next.fetch_add(1, std::memory_order_relaxed);
  return s.tag;
}

}  // namespace torch_c
