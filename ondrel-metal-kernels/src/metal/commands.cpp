/*
 * Batches GPU work into command buffers and orders encoders through fences. Callers borrow an
 * encoder through a guard that holds the Commands mutex; after a set number of requests the
 * current buffer is committed and replaced. When an encoder ends, its fence is registered for each
 * buffer it wrote, and later encoders wait on the registered fences. Where both are needed, the
 * Commands mutex is taken before the registry mutex, while completion handlers take only the
 * latter.
 */
#include "ondrel_metal/metal/commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace ondrel_metal {

using platform::objc::as_object;
using platform::objc::as_u64;
using platform::objc::send;

// Metal numbers the states 0 not enqueued, 1 enqueued, 2 committed, 3 scheduled, 4 completed and 5
// error.
uint64_t CommandBuffer::status() const { return as_u64(send(raw(), "status")); }

std::optional<std::string> CommandBuffer::error() const {
  Object* e = as_object(send(raw(), "error"));
  if (e == nullptr) return std::nullopt;
  return error_text(e);
}

// Dispatch type 1 is concurrent: Metal may overlap the dispatches of this encoder, so its barriers
// are what orders dependent ones. The encoder keeps its own reference to the command buffer, which
// end_encoding uses to add a handler.
ComputeCommandEncoder CommandBuffer::compute_command_encoder(SharedFence fence) const {
  Object* enc = as_object(send(raw(), "computeCommandEncoderWithDispatchType:", uint64_t{1}));
  if (enc == nullptr) fatal("failed to create compute command encoder");
  return ComputeCommandEncoder(Retained::adopt(enc), Retained::retain(raw()), std::move(fence));
}

KResult<CommandBuffer> create_command_buffer(Object* queue) {
  Object* cb = as_object(send(queue, "commandBuffer"));
  if (cb == nullptr) return MetalKernelError::resource_creation("CommandBuffer");
  return CommandBuffer(Retained::adopt(cb));
}

// Accepts decimal digits after an optional single plus sign. Unset, empty, malformed or
// overflowing text gives 50, while "0" is accepted and makes each encoder request swap the buffer
// first.
uint64_t compute_per_buffer_from_env() {
  const char* v = std::getenv("ONDREL_METAL_COMPUTE_PER_BUFFER");
  if (v == nullptr) return 50;
  const char* p = v;
  if (*p == '+') ++p;
  if (*p == '\0') return 50;
  uint64_t n = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 50;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, since n * 10 + d would wrap around silently.
    if (n > (UINT64_MAX - d) / 10) return 50;
    n = n * 10 + d;
  }
  return n;
}

KResult<std::shared_ptr<Commands>> Commands::create(Retained queue, const ResidencySet& residency) {
  std::shared_ptr<Commands> c(new Commands());
  c->limit_ = compute_per_buffer_from_env();
  if (residency.present()) send(queue.get(), "addResidencySet:", residency.raw());
  c->device_ = as_object(send(queue.get(), "device"));
  c->current_ = ONDREL_METAL_TRY(create_command_buffer(queue.get()));
  // Moved last because the lines above still use the queue.
  c->queue_ = std::move(queue);
  return c;
}

// Commits pending work without waiting for it. Errors and exceptions are dropped, as one leaving a
// destructor would end the process.
Commands::~Commands() {
  try {
    (void)flush();
  } catch (...) {
  }
}

SharedFence Commands::new_fence() {
  Object* f = as_object(send(device_, "newFence"));
  if (f == nullptr) fatal("failed to create MTLFence");
  return std::make_shared<Fence>(Retained::adopt(f));
}

// In the registry's order, each fence once: a set of those already taken, as
// many buffers written by few encoders would make a search of the list
// quadratic in the buffers.
std::vector<SharedFence> Commands::distinct_fences() {
  auto g = registry_->mutex.lock_or_fatal();
  std::vector<SharedFence> out;
  std::unordered_set<const Fence*> taken;
  for (auto& [id, f] : registry_->fences)
    if (taken.insert(f.get()).second) out.push_back(f);
  return out;
}

// Returns the open encoder, or opens one. The guard keeps the mutex locked, so the encoder it
// points to cannot be ended or replaced while the caller uses it.
KResult<CommandsGuard> Commands::command_encoder() {
  auto g = mutex_.lock_or_fatal();
  uint64_t old = counter_.fetch_add(1);
  // With a limit of 50 and a count starting at 0, requests 1 to 50 share a buffer. Request 51 sees
  // 50, swaps, and resets the count to 1 to include itself.
  if (old >= limit_) ONDREL_METAL_CHECK(commit_swap_locked(1));
  if (!encoder_) {
    SharedFence fence = new_fence();
    ComputeCommandEncoder enc = current_->compute_command_encoder(fence);
    // The buffers this encoder will read are not known yet, so it waits on each distinct
    // registered fence.
    for (const SharedFence& f : distinct_fences()) send(enc.raw(), "waitForFence:", f->raw());
    encoder_.emplace(std::move(enc));
  }
  return CommandsGuard(std::move(g), &*encoder_);
}

KResult<BlitCommandsGuard> Commands::blit_command_encoder() {
  auto g = mutex_.lock_or_fatal();
  uint64_t old = counter_.fetch_add(1);
  if (old >= limit_) ONDREL_METAL_CHECK(commit_swap_locked(1));
  // Metal allows one open encoder per command buffer, so the compute encoder ends first. That also
  // registers its fence in time for the blit to wait on it below.
  if (encoder_) {
    ComputeCommandEncoder enc = std::move(*encoder_);
    encoder_.reset();
    end_encoding(enc);
  }
  SharedFence fence = new_fence();
  Object* blit = as_object(send(current_->raw(), "blitCommandEncoder"));
  if (blit == nullptr) fatal("failed to create blit command encoder");
  for (const SharedFence& f : distinct_fences()) send(blit, "waitForFence:", f->raw());
  return BlitCommandsGuard(std::move(g), Retained::adopt(blit), std::move(fence), registry_);
}

// Publishes the encoder's writes and closes it. The fence update has to be encoded before
// endEncoding, and the handler has to be added before the buffer is committed.
void Commands::end_encoding(ComputeCommandEncoder& encoder) {
  std::vector<uintptr_t> written;
  {
    // The write set is copied so that this lock is released before the registry lock is taken.
    auto g = encoder.state_mutex()->lock_or_fatal();
    written.assign(encoder.state()->write_set.begin(), encoder.state()->write_set.end());
  }
  {
    auto g = registry_->mutex.lock_or_fatal();
    // The latest writer replaces an earlier fence for the same buffer.
    for (uintptr_t id : written) registry_->fences[id] = encoder.fence();
  }
  send(encoder.raw(), "updateFence:", encoder.fence()->raw());
  if (!written.empty()) {
    std::shared_ptr<FenceRegistry> registry = registry_;
    SharedFence fence = encoder.fence();
    // The handler captures shared ownership of the registry, so it can run after Commands is gone.
    // It erases an entry only if the fence is still its own: if a later encoder wrote the same
    // buffer meanwhile, that newer fence stays.
    send(encoder.command_buffer(), "addCompletedHandler:", platform::objc::Block([registry, fence, written](Object*) {
           auto g = registry->mutex.lock_or_fatal();
           for (uintptr_t id : written) {
             auto it = registry->fences.find(id);
             if (it != registry->fences.end() && it->second == fence) registry->fences.erase(it);
           }
         }));
  }
  send(encoder.raw(), "endEncoding");
}

// Expects the caller to hold mutex_. Ends the open encoder, commits the current buffer and
// installs a fresh one.
KResult<void> Commands::commit_swap_locked(uint64_t new_counter) {
  if (encoder_) {
    ComputeCommandEncoder enc = std::move(*encoder_);
    encoder_.reset();
    end_encoding(enc);
  }
  uint64_t s = current_->status();
  // A buffer may be committed only once, so one that is already past state 1 is left alone.
  if (s == 0 || s == 1) send(current_->raw(), "commit");
  // Created before current_ is moved out. On failure current_ and the counter stay as they were,
  // and the next request over the limit tries again.
  CommandBuffer fresh = ONDREL_METAL_TRY(create_command_buffer(queue_.get()));
  committed_.push_back(std::move(*current_));
  current_.emplace(std::move(fresh));
  counter_.store(new_counter);
  return {};
}

namespace {
KResult<void> failed(const CommandBuffer& cb) {
  return MetalKernelError::command_buffer_failed(cb.error().value_or("unknown error"));
}

// Waits for the buffer; a buffer that ends in error is reported even when it
// failed only while being waited for.
KResult<void> ensure_completed(const CommandBuffer& cb) {
  switch (cb.status()) {
    case 0:
    case 1:
      send(cb.raw(), "commit");
      [[fallthrough]];
    case 2:
    case 3:
      send(cb.raw(), "waitUntilCompleted");
      if (cb.status() == 5) return failed(cb);
      return {};
    case 4: return {};
    case 5: return failed(cb);
    default: fatal("unexpected command buffer status");
  }
}
}  // namespace

// A zero count means no encoder was requested since the last swap, so there is nothing to commit.
// A poisoned mutex is returned as an error here, not treated as fatal.
KResult<void> Commands::flush() {
  auto g = mutex_.lock();
  if (!g) return MetalKernelError::poisoned();
  if (counter_.load() != 0) ONDREL_METAL_CHECK(commit_swap_locked(0));
  return {};
}

KResult<void> Commands::flush_and_wait_current() {
  std::optional<CommandBuffer> last;
  {
    auto g = mutex_.lock();
    if (!g) return MetalKernelError::poisoned();
    // Swaps even when the count is zero, so the buffer waited for is the one that was current at
    // this call.
    ONDREL_METAL_CHECK(commit_swap_locked(0));
    if (committed_.empty()) return {};
    // Copied out so the wait below runs without the mutex and other threads can keep encoding.
    last.emplace(committed_.back());
  }
  ONDREL_METAL_CHECK(ensure_completed(*last));
  auto g = mutex_.lock();
  if (!g) return MetalKernelError::poisoned();
  // Only completed buffers are dropped; ones that are still running or ended in error stay in the
  // list.
  std::erase_if(committed_, [](const CommandBuffer& cb) { return cb.status() == 4; });
  return {};
}

std::size_t Commands::committed_count() {
  auto g = mutex_.lock_or_fatal();
  return committed_.size();
}

std::size_t Commands::registered_fences() {
  auto g = registry_->mutex.lock_or_fatal();
  return registry_->fences.size();
}

BlitCommandsGuard::BlitCommandsGuard(PoisonMutex::Guard g, Retained encoder, SharedFence fence,
                                     std::shared_ptr<FenceRegistry> registry)
    : guard_(std::move(g)), encoder_(std::move(encoder)), fence_(std::move(fence)), registry_(std::move(registry)) {}

// Ends the blit and registers its fence for the buffers it wrote. guard_ is released only after
// this body, so no other encoder can be opened between the two steps.
BlitCommandsGuard::~BlitCommandsGuard() {
  if (!encoder_) return;  // moved from
  send(encoder_.get(), "updateFence:", fence_->raw());
  send(encoder_.get(), "endEncoding");
  auto g = registry_->mutex.lock_or_fatal();
  for (uintptr_t id : written_) registry_->fences[id] = fence_;
}

void BlitCommandsGuard::wait_for_registered(const Buffer& b) {
  SharedFence f;
  {
    auto g = registry_->mutex.lock_or_fatal();
    auto it = registry_->fences.find(b.identity());
    // The shared pointer is copied under the lock, which keeps the fence alive if a completion
    // handler erases the entry.
    if (it != registry_->fences.end()) f = it->second;
  }
  if (f) send(encoder_.get(), "waitForFence:", f->raw());
}

void BlitCommandsGuard::fill_buffer(const Buffer& buffer, uint64_t start, uint64_t length, uint8_t value) {
  wait_for_registered(buffer);
  written_.push_back(buffer.identity());
  send(encoder_.get(), "fillBuffer:range:value:", buffer.raw(), platform::objc::Range{start, length}, uint64_t{value});
}

void BlitCommandsGuard::copy_from_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                                         uint64_t dst_offset, uint64_t size) {
  wait_for_registered(src);
  // Only the destination is recorded, since the source is merely read.
  written_.push_back(dst.identity());
  send(encoder_.get(), "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:", src.raw(), src_offset,
       dst.raw(), dst_offset, size);
}

void BlitCommandsGuard::set_label(const std::string& text) { send(encoder_.get(), "setLabel:", text); }

}  // namespace ondrel_metal
