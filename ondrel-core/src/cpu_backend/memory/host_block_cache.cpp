// The cache of freed host blocks: one list per size class (the newest block
// handed out first, while its pages are likely still warm) and one list of
// every held block from the oldest to the newest, from whose old end blocks
// go back to the heap when the bytes held would pass the cap. While held, a
// block's first bytes are its list links.
#include "ondrel/cpu_backend/host_block_cache.hpp"

#include <mutex>
#include <new>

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

// Frees a chain of unlinked blocks joined through `older`.
void free_chain(Node* n) {
  while (n) {
    Node* next = n->older;
    ::operator delete(static_cast<void*>(n));
    n = next;
  }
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
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    host_block_cache_release();
    return ::operator new(size);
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
  if (block) ::operator delete(block);
}

HostBlockCacheStats host_block_cache_stats() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return {c.bytes, c.blocks};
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
}

}  // namespace ondrel
