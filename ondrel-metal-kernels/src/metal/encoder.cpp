/*
 * Wraps a Metal compute encoder and inserts memory barriers between dispatches that conflict.
 * Binding a buffer compares it with those used since the last barrier and notes it as pending. The
 * next non-empty dispatch emits a barrier if one was flagged, then folds the pending sets into the
 * current ones. Buffers must therefore be bound through these methods before the dispatch that
 * uses them.
 */
#include "ondrel_metal/metal/encoder.hpp"

namespace ondrel_metal {

using platform::objc::send;
using platform::objc::Size3;

ComputeCommandEncoder::ComputeCommandEncoder(Retained encoder, Retained command_buffer, SharedFence fence)
    : encoder_(std::move(encoder)),
      command_buffer_(std::move(command_buffer)),
      fence_(std::move(fence)),
      mutex_(std::make_shared<PoisonMutex>()),
      state_(std::make_shared<EncoderState>()) {}

void ComputeCommandEncoder::encode_pipeline(const ComputePipeline& pipeline) const {
  send(raw(), "setComputePipelineState:", pipeline.raw());
}

void ComputeCommandEncoder::set_input_buffer(uint64_t index, const Buffer* buffer, uint64_t offset) const {
  if (buffer != nullptr) {
    auto g = mutex_->lock_or_fatal();
    uintptr_t id = buffer->identity();
    // Reading what an earlier dispatch wrote needs a barrier; two reads of the same buffer do not.
    if (state_->written_since_barrier.count(id)) state_->barrier = true;
    state_->pending_reads.insert(id);
  }
  send(raw(), "setBuffer:offset:atIndex:", buffer ? buffer->raw() : static_cast<Object*>(nullptr), offset, index);
}

void ComputeCommandEncoder::set_output_buffer(uint64_t index, const Buffer* buffer, uint64_t offset) const {
  if (buffer != nullptr) {
    auto g = mutex_->lock_or_fatal();
    uintptr_t id = buffer->identity();
    // A write conflicts with earlier writes and with earlier reads.
    if (state_->written_since_barrier.count(id) || state_->read_since_barrier.count(id)) state_->barrier = true;
    state_->pending_writes.insert(id);
    // Unlike the other sets, this one survives barriers: end_encoding uses it to register the
    // fence for everything written.
    state_->write_set.insert(id);
  }
  send(raw(), "setBuffer:offset:atIndex:", buffer ? buffer->raw() : static_cast<Object*>(nullptr), offset, index);
}

// Metal copies the bytes during the call, so the caller's memory may be reused afterwards.
void ComputeCommandEncoder::set_bytes_directly(uint64_t index, uint64_t length, const void* bytes) const {
  if (bytes == nullptr) fatal("set_bytes_directly with a null address");
  send(raw(), "setBytes:length:atIndex:", bytes, length, index);
}

void ComputeCommandEncoder::set_threadgroup_memory_length(uint64_t index, uint64_t length) const {
  send(raw(), "setThreadgroupMemoryLength:atIndex:", length, index);
}

// If dispatch 1 writes A and dispatch 2 reads it, the barrier goes before dispatch 2. A is then
// tracked only as read, so a third dispatch reading A needs none.
void ComputeCommandEncoder::auto_barrier() const {
  auto g = mutex_->lock_or_fatal();
  EncoderState& s = *state_;
  if (s.barrier) {
    send(raw(), "memoryBarrierWithScope:", uint64_t{1});
    s.barrier = false;
    // The barrier settles everything before it, so only this dispatch's own uses are kept.
    s.written_since_barrier = std::move(s.pending_writes);
    s.read_since_barrier = std::move(s.pending_reads);
  } else {
    s.written_since_barrier.merge(s.pending_writes);
    s.read_since_barrier.merge(s.pending_reads);
  }
  // merge leaves duplicates behind and a moved-from set has unspecified contents, so both are
  // emptied explicitly.
  s.pending_writes.clear();
  s.pending_reads.clear();
}

void ComputeCommandEncoder::dispatch_thread_groups(uint64_t gx, uint64_t gy, uint64_t gz, uint64_t tx, uint64_t ty,
                                                   uint64_t tz) const {
  // An empty grid returns before auto_barrier, so its bindings and barrier flag carry over to the
  // next real dispatch.
  if (gx == 0 || gy == 0 || gz == 0) return;
  auto_barrier();
  send(raw(), "dispatchThreadgroups:threadsPerThreadgroup:", Size3{gx, gy, gz}, Size3{tx, ty, tz});
}

void ComputeCommandEncoder::dispatch_threads(uint64_t nx, uint64_t ny, uint64_t nz, uint64_t tx, uint64_t ty,
                                             uint64_t tz) const {
  if (nx == 0 || ny == 0 || nz == 0) return;
  auto_barrier();
  send(raw(), "dispatchThreads:threadsPerThreadgroup:", Size3{nx, ny, nz}, Size3{tx, ty, tz});
}

}  // namespace ondrel_metal
