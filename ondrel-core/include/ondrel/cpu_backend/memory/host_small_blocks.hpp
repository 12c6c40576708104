// Freed small host blocks kept per thread for the element vectors of CPU
// storages. A call on a tensor of a few elements allocates its result's
// vector and frees one as the last result goes: each thread keeps a few
// freed blocks of each small size class and hands them to its next
// allocations of that class, instead of a round trip through the C
// library's heap. A block is taken and given as a whole size class (a
// multiple of kHostSmallStep bytes), so it may be given on any thread.
//
// A kept block comes back with whatever bytes it held, exactly as fresh heap
// memory may. Under AddressSanitizer nothing is kept (kHostBlockCacheOn).
#pragma once
#include <cstddef>

#include "ondrel/cpu_backend/memory/host_block_cache.hpp"

namespace ondrel {

// Blocks of 1 to kHostSmallMaxBytes bytes, in classes of kHostSmallStep.
inline constexpr std::size_t kHostSmallStep = 16;
inline constexpr std::size_t kHostSmallMaxBytes = 256;
// At most this many blocks of one class are kept by a thread (16 KiB in all).
inline constexpr std::size_t kHostSmallPerClass = 8;
static_assert(kHostSmallMaxBytes < kHostBlockCacheMinBytes);

// Whether a block of `bytes` goes through host_small_take/host_small_give.
constexpr bool host_small_size(std::size_t bytes) {
  return kHostBlockCacheOn && bytes != 0 && bytes <= kHostSmallMaxBytes;
}

// A block of at least `bytes` (a small size), aligned as operator new aligns:
// the pending block when one of exactly `bytes` is offered, else a kept one.
void* host_small_take(std::size_t bytes);
// Gives back a block from host_small_take of the same `bytes`.
void host_small_give(void* block, std::size_t bytes) noexcept;

// The block the next allocation of exactly its size on this thread takes
// instead of allocating (offered only inside host_vec_adopt, withdrawn right
// after it, which answers whether it was taken). host_small_take asks it for
// small sizes, host_pending_take (null when none fits) for the others.
void host_pending_offer(void* block, std::size_t bytes) noexcept;
bool host_pending_withdraw() noexcept;
void* host_pending_take(std::size_t bytes) noexcept;

}  // namespace ondrel
