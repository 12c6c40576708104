#include "layout_buffers.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "ondrel/cpu_backend/memory/host_block_cache.hpp"
#include "thread_end.hpp"
#include "this_thread.hpp"

namespace ondrel::layout_buffers {
namespace {

using Dims = std::vector<std::size_t>;

// At most this many vectors per thread, each of at most kLargest dimensions.
constexpr std::uint32_t kKept = kHostBlockCacheOn ? 64 : 0;
constexpr std::size_t kLargest = 8;

// The kept vectors live in raw slots, so that the thread-local list needs no
// construction on first use; the release at the thread's end is registered
// by the first vector kept.
struct Kept {
  alignas(Dims) unsigned char slots[kKept > 0 ? kKept : 1][sizeof(Dims)];
  std::uint32_t count = 0;
  bool armed = false;
  bool ended = false;

  Dims* slot(std::uint32_t i) { return std::launder(reinterpret_cast<Dims*>(slots[i])); }
};

constinit thread_local Kept t_kept{};

void release(Kept& k) {
  k.ended = true;
  while (k.count > 0) k.slot(--k.count)->~Dims();
}
using End = ThreadEnd<Kept, release>;

// A kept vector emptied, or a new one.
Dims take() {
  Kept& k = this_thread(t_kept);
  if (k.count == 0) return Dims();
  Dims* p = k.slot(--k.count);
  Dims out = std::move(*p);
  p->~Dims();
  out.clear();
  return out;
}

}  // namespace

Dims copy_of(std::span<const std::size_t> dims) {
  if (dims.size() > kLargest) return Dims(dims.begin(), dims.end());
  Dims v = take();
  v.assign(dims.begin(), dims.end());
  return v;
}

Dims zeros(std::size_t n) {
  if (n > kLargest) return Dims(n);
  Dims v = take();
  v.resize(n);
  return v;
}

Dims row_major_stride(std::span<const std::size_t> dims) {
  Dims stride = dims.size() > kLargest ? Dims() : take();
  stride.resize(dims.size());
  std::size_t acc = 1;
  for (std::size_t i = dims.size(); i-- > 0;) {
    stride[i] = acc;
    // A dimension of size 0 steps as one of size 1: the strides of the
    // dimensions before it stay those of the non-empty sizes, so that views
    // taken at an index of them keep their place in the (empty) storage.
    acc *= dims[i] > 1 ? dims[i] : 1;
  }
  return stride;
}

void keep(Dims&& dims, Dims&& stride) noexcept {
  Kept& k = this_thread(t_kept);
  // A full list (views' layouts come from elsewhere and keep it full) costs no more than this test.
  if (k.count + 2 > kKept || k.ended) return;
  // The first use of the release object registers its destructor for this thread.
  if (!k.armed) {
    k.armed = true;
    End::arm(k);
  }
  if (dims.capacity() - 1 < kLargest) new (k.slots[k.count++]) Dims(std::move(dims));
  if (stride.capacity() - 1 < kLargest) new (k.slots[k.count++]) Dims(std::move(stride));
}

}  // namespace ondrel::layout_buffers
