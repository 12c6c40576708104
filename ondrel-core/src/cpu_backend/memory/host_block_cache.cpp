// The cache of freed host blocks: one list per size class (the newest block
// handed out first, while its pages are likely still warm) and one list of
// every held block from the oldest to the newest, from whose old end blocks
// go back to the heap when the bytes held would pass the cap. While held, a
// block's first bytes are its list links.
//
// Blocks of a mebibyte and more are mapped from the system directly and
// unmapped when they leave, so the C library's heap never holds them (its
// freed middle-of-heap pages stay resident); they have a bounded cache of
// their own, reused by best fit.
#include "ondrel/cpu_backend/memory/host_block_cache.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace ondrel {
namespace {

constexpr std::size_t kFirstClass = kHostBlockCacheMinBytes / kHostBlockCacheGranule;
constexpr std::size_t kClasses = kHostBlockCacheMaxBytes / kHostBlockCacheGranule - kFirstClass + 1;
static_assert(kHostBlockCacheMinBytes % kHostBlockCacheGranule == 0);
static_assert(kHostBlockCacheMaxBytes % kHostBlockCacheGranule == 0);

struct Node {
  Node* class_newer;
  Node* class_older;
  Node* newer;
  Node* older;
  std::size_t cls;
};
static_assert(sizeof(Node) <= kHostBlockCacheMinBytes);

struct ClassList {
  Node* newest = nullptr;
  Node* oldest = nullptr;
  std::size_t count = 0;
};

constexpr std::size_t rounded_bytes(std::size_t bytes) {
  return (bytes + kHostBlockCacheGranule - 1) / kHostBlockCacheGranule * kHostBlockCacheGranule;
}

constexpr std::size_t class_bytes(std::size_t cls) { return (cls + kFirstClass) * kHostBlockCacheGranule; }

struct Cache {
  std::mutex mutex;
  ClassList classes[kClasses];
  Node* newest = nullptr;
  Node* oldest = nullptr;
  std::size_t bytes = 0;
  std::size_t blocks = 0;

  void unlink(Node* n) {
    ClassList& c = classes[n->cls];
    (n->class_newer ? n->class_newer->class_older : c.newest) = n->class_older;
    (n->class_older ? n->class_older->class_newer : c.oldest) = n->class_newer;
    --c.count;
    (n->newer ? n->newer->older : newest) = n->older;
    (n->older ? n->older->newer : oldest) = n->newer;
    bytes -= class_bytes(n->cls);
    --blocks;
  }

  void push(Node* n, std::size_t cls) {
    ClassList& c = classes[cls];
    *n = Node{nullptr, c.newest, nullptr, newest, cls};
    (c.newest ? c.newest->class_newer : c.oldest) = n;
    c.newest = n;
    ++c.count;
    (newest ? newest->newer : oldest) = n;
    newest = n;
    bytes += class_bytes(cls);
    ++blocks;
  }
};

// Never destroyed: vectors freed by other objects' destructors at exit still
// find it.
Cache& cache() {
  alignas(Cache) static unsigned char storage[sizeof(Cache)];
  static Cache* c = ::new (static_cast<void*>(storage)) Cache;
  return *c;
}

void* map_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

#if defined(MADV_HUGEPAGE)
// Where the system backs memory with huge pages on request, blocks of a huge
// page and more start on a huge page's boundary and ask for them: a training
// step's fresh blocks then fault in (and are unmapped) 512 pages at a time,
// which made GPT-2 small's step and zero_grad faster at 4 threads. They
// cost at start-up instead: on the development machine (a virtual one with
// a memory balloon) a fresh huge page faulted in at about 0.15 GB/s, ten
// times slower than small pages and forty times slower than a huge page
// the process had freed a moment before. Measured on GPT-2 small at 4
// threads (bench/gpt2_bench.py, our side alone, the two builds one after
// the other): with huge pages the model and the first step took 19 s of
// system time against 2.5 s without, while the timed step ran at 1.99 s
// against 2.65 s (AdamW's step 0.19 s against 0.33 s) and a generation at
// 0.86 s against 1.25 s.
// The start-up cost is the machine's, not the cache's: its balloon hands
// every free block of 2 MB and more back to the host a few seconds after it
// is freed (free page reporting at order 9), and a huge page can only come
// from such a block, so the host refills each fresh one page by page while
// the kernel clears it (clear_page is nine tenths of the fault's time);
// small pages mostly come from the smaller free blocks the host still backs.
// Touching a fresh block from four threads at once clears it no faster (the
// refill is serial). The start-up's fresh bytes are its peak (its tensors,
// each touched once; no block is cleared twice), so asking for huge pages
// on fewer blocks only trades that cost for slower steps: a second run of
// the comparison above on a loaded machine gave 9 to 14 s of system time
// for the model and the first step with huge pages against 5 to 8 s
// without, and at the fourth step forward 0.82 to 0.96 s against 1.36 to
// 1.40 s, backward 1.45 to 1.75 s against 2.14 to 2.61 s, AdamW 0.32 to
// 0.35 s against 0.49 to 0.61 s; huge pages on the first GiB alone lost
// about half of the steps' gain and saved no system time that showed.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

void* pages_new(std::size_t bytes) {
  if (bytes < kHugePageBytes) return map_pages(bytes);
  if (bytes > SIZE_MAX - kHugePageBytes) throw std::bad_alloc();
  // Over-mapped by a huge page, then trimmed to the aligned block (the
  // trimmed ends are whole pages: sizes are multiples of the granule).
  const std::size_t span = bytes + kHugePageBytes;
  char* p = static_cast<char*>(map_pages(span));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t head = ((at + kHugePageBytes - 1) & ~(kHugePageBytes - 1)) - at;
  const std::size_t tail = span - head - bytes;
  if (head) ::munmap(p, head);
  if (tail) ::munmap(p + head + bytes, tail);
  ::madvise(p + head, bytes, MADV_HUGEPAGE);
  return p + head;
}
#else
void* pages_new(std::size_t bytes) { return map_pages(bytes); }
#endif

void pages_free(void* p, std::size_t bytes) noexcept { ::munmap(p, bytes); }

// The heap's blocks of the size classes (all below kHostPagesFromBytes).
static_assert(kHostBlockCacheMaxBytes < kHostPagesFromBytes);
void* raw_new(std::size_t bytes) { return ::operator new(bytes); }

void raw_free(void* p, std::size_t) noexcept { ::operator delete(p); }

// Frees a chain of unlinked blocks joined through `older`.
void free_chain(Node* n) {
  while (n) {
    Node* next = n->older;
    raw_free(static_cast<void*>(n), class_bytes(n->cls));
    n = next;
  }
}

// The mapped blocks: held in the order they were freed, the oldest unmapped
// first. A request takes the smallest held block that holds it and is less
// than kHostLargeFitNum / kHostLargeFitDen times its size (the newest of
// equal sizes), so
// that the pages a training step faulted in serve the next step's tensors of
// any size instead of being cleared afresh by the kernel. A larger block is
// lent whole (its size noted until it comes back): trimming it to the
// request would leave the next request of its own size, later in the same
// step, to fresh pages, and a step of many sizes would clear a gigabyte and
// more of them every time (GPT-2 small). A request no held block
// serves unmaps the oldest held blocks of at least its size first, down to a
// floor of held bytes.
struct LargeBlock {
  void* data;
  std::size_t bytes;
};

struct LargeCache {
  std::mutex mutex;
  std::vector<LargeBlock> held;  // oldest first
  std::size_t bytes = 0;
  // Blocks handed out for smaller requests: address and mapped size.
  std::unordered_map<void*, std::size_t> lent;
};

LargeCache& large_cache() {
  alignas(LargeCache) static unsigned char storage[sizeof(LargeCache)];
  static LargeCache* c = ::new (static_cast<void*>(storage)) LargeCache;
  return *c;
}

}  // namespace

void* host_block_take(std::size_t bytes) {
  const std::size_t size = rounded_bytes(bytes);
  const std::size_t cls = size / kHostBlockCacheGranule - kFirstClass;
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (Node* n = c.classes[cls].newest) {
      c.unlink(n);
      return n;
    }
  }
  try {
    return raw_new(size);
  } catch (const std::bad_alloc&) {
    host_block_cache_release();
    return raw_new(size);
  }
}

void host_block_give(void* block, std::size_t bytes) noexcept {
  const std::size_t size = rounded_bytes(bytes);
  const std::size_t cls = size / kHostBlockCacheGranule - kFirstClass;
  Cache& c = cache();
  Node* evicted = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.classes[cls].count < kHostBlockCacheCapPerClass && size <= kHostBlockCacheCapBytes) {
      Node* tail = nullptr;
      while (c.bytes + size > kHostBlockCacheCapBytes) {
        Node* old = c.oldest;
        c.unlink(old);
        old->older = nullptr;
        (tail ? tail->older : evicted) = old;
        tail = old;
      }
      c.push(static_cast<Node*>(block), cls);
      block = nullptr;
    }
  }
  // The heap's own frees run outside the lock.
  free_chain(evicted);
  if (block) raw_free(block, size);
}

void* host_large_take(std::size_t bytes) {
  const std::size_t size = rounded_bytes(bytes);
  LargeCache& c = large_cache();
  LargeBlock got{nullptr, 0};
  std::vector<LargeBlock> evicted;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    std::size_t best = c.held.size();
    for (std::size_t i = c.held.size(); i-- > 0;) {
      const std::size_t b = c.held[i].bytes;
      if (b < size || b / kHostLargeFitNum * kHostLargeFitDen >= size) continue;
      if (best == c.held.size() || b < c.held[best].bytes) best = i;
      if (b == size) break;
    }
    bool lend = best != c.held.size() && c.held[best].bytes > size;
    if (lend) {
      try {
        c.lent.emplace(c.held[best].data, c.held[best].bytes);
      } catch (const std::bad_alloc&) {
        lend = false;
      }
    }
    if (best != c.held.size() && (lend || c.held[best].bytes == size)) {
      got = c.held[best];
      c.held.erase(c.held.begin() + static_cast<std::ptrdiff_t>(best));
      c.bytes -= got.bytes;
    } else {
      // New pages: as many held bytes as they take leave first (the oldest)
      // while more than kHostLargeKeepBytes stay held, so that the pages
      // resident do not grow on a cache full of blocks of other sizes: the
      // peak of a training step stays within that much of its tensors'.
      std::size_t out = 0, freed = 0;
      while (out < c.held.size() && freed < size && c.bytes - freed - c.held[out].bytes >= kHostLargeKeepBytes)
        freed += c.held[out++].bytes;
      try {
        evicted.assign(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(out));
        c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(out));
        c.bytes -= freed;
      } catch (const std::bad_alloc&) {
        evicted.clear();
      }
    }
  }
  for (const LargeBlock& b : evicted) pages_free(b.data, b.bytes);
  if (got.data) return got.data;
  try {
    return pages_new(size);
  } catch (const std::bad_alloc&) {
    host_block_cache_release();
    return pages_new(size);
  }
}

void host_large_give(void* block, std::size_t bytes) noexcept {
  std::size_t size = rounded_bytes(bytes);
  LargeCache& c = large_cache();
  std::vector<LargeBlock> evicted;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.lent.empty()) {
      auto it = c.lent.find(block);
      if (it != c.lent.end()) {
        size = it->second;
        c.lent.erase(it);
      }
    }
  }
  if (size <= kHostLargeCacheCapBytes) {
    std::lock_guard<std::mutex> lock(c.mutex);
    try {
      c.held.push_back({block, size});
      c.bytes += size;
      block = nullptr;
      std::size_t out = 0;
      while (c.bytes > kHostLargeCacheCapBytes) c.bytes -= c.held[out++].bytes;
      if (out) {
        evicted.assign(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(out));
        c.held.erase(c.held.begin(), c.held.begin() + static_cast<std::ptrdiff_t>(out));
      }
    } catch (const std::bad_alloc&) {
      // No room to note it: it goes back to the system below.
    }
  }
  for (const LargeBlock& b : evicted) pages_free(b.data, b.bytes);
  if (block) pages_free(block, size);
}

HostBlockCacheStats host_block_cache_stats() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return {c.bytes, c.blocks};
}

HostBlockCacheStats host_large_cache_stats() {
  LargeCache& c = large_cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return {c.bytes, c.held.size()};
}

void host_block_cache_release() noexcept {
  Cache& c = cache();
  Node* all = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    all = c.newest;
    for (ClassList& cl : c.classes) cl = ClassList{};
    c.newest = c.oldest = nullptr;
    c.bytes = c.blocks = 0;
  }
  free_chain(all);
  LargeCache& l = large_cache();
  std::vector<LargeBlock> large;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    large.swap(l.held);
    l.bytes = 0;
  }
  for (const LargeBlock& b : large) pages_free(b.data, b.bytes);
}

}  // namespace ondrel
