// A bounded cache of freed host blocks for the element vectors of CPU
// storages. A training step frees and allocates the same sizes over and over;
// handing the C library's heap every freed block lets it give the pages back
// to the system, and the next step faults them in again. Blocks of the middle
// sizes are kept here instead, up to a fixed number of bytes, and handed out
// again on the next allocation of their size class on any thread.
//
// A cached block comes back with whatever bytes it held, exactly as fresh
// heap memory may. Under AddressSanitizer nothing is cached, so that a use of
// a freed vector's memory is still reported.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ondrel {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHostBlockCacheOn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kHostBlockCacheOn = false;
#else
inline constexpr bool kHostBlockCacheOn = true;
#endif
#else
inline constexpr bool kHostBlockCacheOn = true;
#endif

// Blocks of a mebibyte and more are mapped from the system and unmapped when
// they leave (never the C library's heap, whose freed pages in the middle of
// the heap stay resident).
inline constexpr std::size_t kHostPagesFromBytes = std::size_t{1} << 20;
// Sizes are rounded up to a multiple of this (a page); each multiple below
// kHostPagesFromBytes is one size class of the heap's blocks.
inline constexpr std::size_t kHostBlockCacheGranule = std::size_t{4} << 10;
// Heap blocks of these byte sizes (inclusive) go through the cache of size
// classes; smaller ones are left to the heap as they are, larger ones are
// mapped blocks.
inline constexpr std::size_t kHostBlockCacheMinBytes = std::size_t{32} << 10;
inline constexpr std::size_t kHostBlockCacheMaxBytes = kHostPagesFromBytes - kHostBlockCacheGranule;
// At most this many bytes are held, and at most this many blocks of one class.
inline constexpr std::size_t kHostBlockCacheCapBytes = std::size_t{64} << 20;
inline constexpr std::size_t kHostBlockCacheCapPerClass = 128;
// Mapped blocks (above kHostBlockCacheMaxBytes) are kept, once freed, up to
// this many bytes in all, for the next allocation that fits one (a training
// step allocates the sizes of the one before, and GPT-2 small's step frees
// and allocates about 2 GB of them: with 256 MB held the kernel cleared 2.2
// GB of fresh pages per step, a fifth of the step's time; with 1 GB held it
// still mapped and unmapped 1.6 GB per step, and zero_grad, freeing 0.5 GB
// of gradients onto a full cache, unmapped as much, 14-20 ms of its time;
// with 2 GB held nothing is unmapped and the peak stays the same); the
// oldest leave first.
inline constexpr std::size_t kHostLargeCacheCapBytes = std::size_t{2} << 30;
// A request no held block serves unmaps held blocks of its size, oldest
// first, as long as this many bytes stay held (GPT-2 small's step: without
// this the held blocks added 0.5 GB to the peak; with none kept at all, the
// kernel cleared more fresh pages than with 256 MB held by exact size).
inline constexpr std::size_t kHostLargeKeepBytes = std::size_t{512} << 20;
// A held block serves a request of more than kHostLargeFitDen /
// kHostLargeFitNum of its size. GPT-2 small's step (bench/gpt2_bench.py)
// frees blocks of 1.5, 3 and 6 MB whose next requests come in the same
// sizes, and blocks of 154 MB (the embedding's gradient) that its 103 MB
// logits may take: with blocks of twice the request served, its 1.5 and 3 MB
// requests took the 3 and 6 MB blocks, whose own requests then went to fresh
// pages, and the second and third steps after the first still mapped 305 and
// 33 MB afresh; with 7/4, 34 MB and none, the peak unchanged.
inline constexpr std::size_t kHostLargeFitNum = 7;
inline constexpr std::size_t kHostLargeFitDen = 4;

// Whether a block of `bytes` goes through host_block_take/host_block_give.
constexpr bool host_block_cached_size(std::size_t bytes) {
  return kHostBlockCacheOn && bytes >= kHostBlockCacheMinBytes && bytes <= kHostBlockCacheMaxBytes;
}

// A block of at least `bytes` (a cached size), aligned for any type of at most
// the default new alignment: a kept block of its class, else a new one.
// Throws std::bad_alloc when the heap has none even after the cache is emptied.
void* host_block_take(std::size_t bytes);
// Returns a block from host_block_take(bytes) to the cache, or to the heap
// when the class is full (and the oldest blocks to the heap when the bytes
// held would pass the cap).
void host_block_give(void* block, std::size_t bytes) noexcept;

// Whether a block of `bytes` goes through host_large_take/host_large_give.
constexpr bool host_large_size(std::size_t bytes) { return kHostBlockCacheOn && bytes > kHostBlockCacheMaxBytes; }

// A page-aligned block of at least `bytes` (a large size): the smallest kept
// block that fits (lent whole, and held at its own size again when it comes
// back), else new pages. Throws std::bad_alloc when the system
// has none even after the caches are emptied.
void* host_large_take(std::size_t bytes);
// Returns a block from host_large_take(bytes) to the cache (and the oldest
// held blocks to the system when the bytes held would pass the cap).
void host_large_give(void* block, std::size_t bytes) noexcept;

struct HostBlockCacheStats {
  std::size_t bytes = 0;   // bytes held (sizes as rounded to their class)
  std::size_t blocks = 0;  // blocks held
};
HostBlockCacheStats host_block_cache_stats();
// The same for the blocks above the cached classes.
HostBlockCacheStats host_large_cache_stats();
// Gives every held block back to the heap or the system.
void host_block_cache_release() noexcept;

}  // namespace ondrel
