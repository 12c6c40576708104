/*
 * Counts the holders of host memory blocks that have more than one owner, in a table keyed by
 * block address. Sharing a block enters or raises its count, and the release that brings the count
 * to zero frees the block. A block with no entry is left alone: the release returns false and the
 * caller still has to dispose of it.
 */
#include "ondrel/cpu_backend/memory/shared_blocks.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ondrel/cpu_backend/memory/host_vec.hpp"

namespace ondrel {
namespace {

struct SharedBlock {
  std::size_t holders = 0;
  std::size_t bytes = 0;  // as allocated
};

// Shared blocks by address. No other lock is taken while this one is held.
std::mutex g_shared_lock;
std::unordered_map<const void*, SharedBlock>* g_shared = nullptr;
// Entries in the table: releases skip the lock while it is 0.
std::atomic<std::size_t> g_shared_count{0};

}  // namespace

void host_block_share(void* block, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(g_shared_lock);
  if (!g_shared) g_shared = new std::unordered_map<const void*, SharedBlock>();
  SharedBlock& b = (*g_shared)[block];
  // A new entry starts at 1 for the holder the block already had, and the increment below adds the
  // new one, giving 2. Later shares ignore their bytes argument.
  if (b.holders == 0) {
    b = SharedBlock{1, bytes};
    g_shared_count.fetch_add(1, std::memory_order_release);
  }
  ++b.holders;
}

bool host_block_release_shared(void* block) noexcept {
  if (g_shared_count.load(std::memory_order_acquire) == 0) return false;
  std::size_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(g_shared_lock);
    // A non-zero count means the table exists, since sharing creates it before raising the count.
    auto it = g_shared->find(block);
    if (it == g_shared->end()) return false;
    if (--it->second.holders != 0) return true;
    bytes = it->second.bytes;
    g_shared->erase(it);
    g_shared_count.fetch_sub(1, std::memory_order_release);
  }
  // The free runs after the lock's scope has ended, so nothing it does happens under the table
  // lock.
  host_block_free(block, bytes);
  return true;
}

bool host_block_is_shared(const void* block) {
  if (g_shared_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_shared_lock);
  auto it = g_shared->find(block);
  // After one of two holders releases, the entry stays with a count of 1, which is not shared.
  return it != g_shared->end() && it->second.holders > 1;
}

}  // namespace ondrel
