/*
 * Opens a Metal device and hands out its buffers and command encoders, counting transfers and
 * encoders on the way. Buffers sit in two pools of shared pointers, and one counts as free when
 * the pool holds its sole reference, so a caller releases a buffer by dropping its handle. Each
 * new buffer also joins the residency set and leaves it when a flush drops unused buffers. Reading
 * back ties these together: a staging buffer is taken, a blit is encoded, and the flush waits
 * before the host looks at the bytes.
 */
#include "ondrel/metal_backend/metal_runtime.hpp"

#include <bit>

#include "ondrel/metal_error.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

namespace metal_counters {
namespace {
// The length is repeated in snapshot's return type and loop, so a further counter means changing
// them together.
std::atomic<uint64_t> g_counters[6];
}
void add(Counter c, uint64_t n) { g_counters[c].fetch_add(n, std::memory_order_relaxed); }
// Loads the counters one by one, so a snapshot taken while another thread adds may mix older and
// newer values.
std::array<uint64_t, 6> snapshot() {
  std::array<uint64_t, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = g_counters[i].load(std::memory_order_relaxed);
  return out;
}
}  // namespace metal_counters

Error metal_kernel_error(const ondrel_metal::MetalKernelError& e) {
  return Error(Error::Metal{MetalError(e.message())});
}

Error metal_lock_error() {
  return Error(Error::Metal{MetalError("Poisoned(\"poisoned lock: another task failed inside\")")});
}

// Yields the moved-out value, or returns from the enclosing function on failure, which must
// therefore have a return type that an Error converts to. It relies on statement expressions, a
// GNU extension that Clang also accepts.
#define ONDREL_METAL_ENGINE_TRY(expr)                                           \
  ({                                                                            \
    auto ondrel_k_ = (expr);                                                    \
    if (!ondrel_k_.ok()) return metal_kernel_error(ondrel_k_.error());          \
    std::move(ondrel_k_).value();                                               \
  })

Result<std::shared_ptr<MetalRuntime>> MetalRuntime::open(std::size_t ordinal) {
  std::vector<ondrel_metal::Device> all = ondrel_metal::Device::all();
  if (ordinal >= all.size()) {
    return Error(Error::Metal{MetalError("no Metal device with ordinal " + std::to_string(ordinal))});
  }
  std::shared_ptr<MetalRuntime> rt(new MetalRuntime(std::move(all[ordinal])));
  ondrel_metal::Retained queue = ONDREL_METAL_ENGINE_TRY(rt->device_.new_command_queue());
  rt->residency_ = ondrel_metal::ResidencySet::create(rt->device_);
  static constexpr unsigned char kSeed[8] = {0x4A, 0x78, 0xDE, 0x11, 0, 0, 0, 0};
  ondrel_metal::Buffer seed =
      ONDREL_METAL_ENGINE_TRY(rt->device_.new_buffer_with_data(kSeed, 8, ondrel_metal::kSharedUntracked));
  // The insert needs the buffer object itself, so it precedes the move into the shared pointer.
  rt->residency_.insert(seed);
  rt->seed_buffer_ = std::make_shared<ondrel_metal::Buffer>(std::move(seed));
  rt->commands_ = ONDREL_METAL_ENGINE_TRY(ondrel_metal::Commands::create(std::move(queue), rt->residency_));
  return rt;
}

// A request for 100 bytes scans the classes from 100 upwards and may return a free buffer of 128
// or even 4096 bytes; if none is free, a 128-byte one is made. The length can thus exceed the
// request, and callers keep their own element count.
Result<ondrel_metal::SharedBuffer> MetalRuntime::pooled(BufferPool& pool, uint64_t size) const {
  auto guard = pool.mutex.lock();
  if (!guard) return metal_lock_error();
  // Best fit: the smallest size class holding a free buffer; the last free one in its list.
  for (auto it = pool.lists.lower_bound(size); it != pool.lists.end(); ++it) {
    for (auto b = it->second.rbegin(); b != it->second.rend(); ++b)
      if (b->use_count() == 1) return *b;
  }
  // A request for zero bytes becomes one byte, so empty storage still has a real buffer.
  uint64_t rounded = size <= 1 ? 1 : std::bit_ceil(size);
  auto& list = pool.lists[rounded];
  ondrel_metal::Buffer made = ONDREL_METAL_ENGINE_TRY(device_.new_buffer(rounded, ondrel_metal::kSharedUntracked));
  residency_.insert(made);
  list.push_back(std::make_shared<ondrel_metal::Buffer>(std::move(made)));
  return list.back();
}

Result<ondrel_metal::SharedBuffer> MetalRuntime::allocate_buffer(uint64_t size) const {
  return pooled(*allocation_pool_, size);
}

Result<ondrel_metal::SharedBuffer> MetalRuntime::new_buffer(std::size_t count, DType dtype) const {
  return pooled(*output_pool_, uint64_t{count} * size_in_bytes(dtype));
}

Result<ondrel_metal::SharedBuffer> MetalRuntime::allocate_zeros(uint64_t size) const {
  ondrel_metal::SharedBuffer b = ONDREL_TRY(allocate_buffer(size));
  ondrel_metal::BlitCommandsGuard blit = ONDREL_METAL_ENGINE_TRY(commands_->blit_command_encoder());
  metal_counters::add(metal_counters::BLIT_ENCODERS, 1);
  blit.set_label("zeros");
  // Clears the whole pooled buffer, which may be longer than the requested size.
  blit.fill_buffer(*b, 0, b->length(), 0);
  return b;
}

Result<ondrel_metal::SharedBuffer> MetalRuntime::new_buffer_with_data(const void* data, std::size_t count,
                                                                      std::size_t element_size) const {
  if (count == 0) return allocate_buffer(0);
  uint64_t bytes = uint64_t{count} * element_size;
  ondrel_metal::Buffer made =
      ONDREL_METAL_ENGINE_TRY(device_.new_buffer_with_data(data, bytes, ondrel_metal::kSharedUntracked));
  auto guard = allocation_pool_->mutex.lock();
  if (!guard) return metal_lock_error();
  residency_.insert(made);
  // Filed under the exact byte count, not a power of two: a freed 12-byte upload can later serve a
  // request for 10 bytes, since the scan takes any class that is large enough.
  auto& list = allocation_pool_->lists[bytes];
  list.push_back(std::make_shared<ondrel_metal::Buffer>(std::move(made)));
  metal_counters::add(metal_counters::HOST_UPLOADS, 1);
  metal_counters::add(metal_counters::HOST_UPLOAD_BYTES, bytes);
  return list.back();
}

Result<ondrel_metal::CommandsGuard> MetalRuntime::command_encoder() const {
  ondrel_metal::CommandsGuard g = ONDREL_METAL_ENGINE_TRY(commands_->command_encoder());
  metal_counters::add(metal_counters::COMPUTE_ENCODERS, 1);
  return g;
}

Result<ondrel_metal::BlitCommandsGuard> MetalRuntime::blit_command_encoder() const {
  ondrel_metal::BlitCommandsGuard g = ONDREL_METAL_ENGINE_TRY(commands_->blit_command_encoder());
  metal_counters::add(metal_counters::BLIT_ENCODERS, 1);
  return g;
}

Status MetalRuntime::flush_and_wait_current() const {
  auto r = commands_->flush_and_wait_current();
  if (!r.ok()) return metal_kernel_error(r.error());
  return drop_unused_buffers();
}

Result<ondrel_metal::SharedBuffer> MetalRuntime::read_back(const ondrel_metal::Buffer& buffer, uint64_t bytes) const {
  // This handle is a second owner beside the pool, which stops the flush below from dropping the
  // staging buffer as unused.
  ondrel_metal::SharedBuffer staging = ONDREL_TRY(allocate_buffer(bytes));
  {
    // The inner scope destroys the encoder guard before the flush, so the copy is fully encoded
    // when the wait begins.
    ondrel_metal::BlitCommandsGuard blit = ONDREL_TRY(blit_command_encoder());
    blit.set_label("blit_to_cpu");
    blit.copy_from_buffer(buffer, 0, *staging, 0, bytes);
  }
  ONDREL_TRY(flush_and_wait_current());
  if (staging->contents() == nullptr) panic("pooled Metal buffer without host contents");
  return staging;
}

// Holds both locks until it returns, taking the allocation pool first; code that ever needs both
// must keep that order to avoid a deadlock.
Status MetalRuntime::drop_unused_buffers() const {
  auto alloc = allocation_pool_->mutex.lock();
  if (!alloc) return metal_lock_error();
  auto drop = [&](BufferPool& pool) {
    for (auto& [size, list] : pool.lists) {
      std::erase_if(list, [&](const ondrel_metal::SharedBuffer& b) {
        if (b.use_count() != 1) return false;
        residency_.remove(*b);
        return true;
      });
    }
  };
  drop(*allocation_pool_);
  auto out = output_pool_->mutex.lock();
  if (!out) return metal_lock_error();
  drop(*output_pool_);
  return {};
}

Result<uint64_t> MetalRuntime::live_buffer_bytes() const {
  uint64_t total = 0;
  for (BufferPool* pool : {allocation_pool_.get(), output_pool_.get()}) {
    auto g = pool->mutex.lock();
    if (!g) return metal_lock_error();
    for (auto& [size, list] : pool->lists)
      for (auto& b : list)
        if (b.use_count() > 1) total += b->length();
  }
  return total;
}

void MetalRuntime::poison_allocation_pool_for_test() const {
  try {
    auto g = allocation_pool_->mutex.lock_or_fatal();
    ondrel_metal::fatal("a holder failed");
  } catch (const ondrel_metal::Fatal&) {
  }
}

}  // namespace ondrel
