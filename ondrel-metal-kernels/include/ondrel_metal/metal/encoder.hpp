// The concurrent compute encoder every launch records into, with automatic
// buffer barriers, and the binding of one argument at an index.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "ondrel_metal/kernel.hpp"
#include "ondrel_metal/metal/objects.hpp"

namespace ondrel_metal {

// Turns kernel arguments of mixed types into numbered bindings on one compute encoder. set_params
// numbers the arguments, overload resolution on set_param sorts each into raw bytes, an input or
// an output, and the matching encoder method receives it. Reads and writes have separate sets in
// the state, so a buffer the kernel writes has to be passed as an output.
struct EncoderState {
  std::unordered_set<uintptr_t> written_since_barrier, pending_writes, read_since_barrier, pending_reads, write_set;
  bool barrier = false;
};

// A buffer and a byte offset: an input binding.
struct BufferOffset {
  const Buffer* buffer;
  uint64_t offset_in_bytes = 0;
};
struct Input {
  const Buffer* buffer;
  uint64_t offset = 0;
};
// Needed even where a launcher already holds a BufferOffset for its destination: passed as it is,
// that would be bound as an input.
struct Output {
  const Buffer* buffer;
  uint64_t offset = 0;
};

class ComputeCommandEncoder {
 public:
  ComputeCommandEncoder(Retained encoder, Retained command_buffer, SharedFence fence);
  Object* raw() const { return encoder_.get(); }
  const SharedFence& fence() const { return fence_; }
  const std::shared_ptr<PoisonMutex>& state_mutex() const { return mutex_; }
  const std::shared_ptr<EncoderState>& state() const { return state_; }
  Object* command_buffer() const { return command_buffer_.get(); }

  void encode_pipeline(const ComputePipeline& pipeline) const;
  void set_input_buffer(uint64_t index, const Buffer* buffer, uint64_t offset) const;
  void set_output_buffer(uint64_t index, const Buffer* buffer, uint64_t offset) const;
  void set_bytes_directly(uint64_t index, uint64_t length, const void* bytes) const;
  void set_threadgroup_memory_length(uint64_t index, uint64_t length) const;
  void dispatch_thread_groups(uint64_t gx, uint64_t gy, uint64_t gz, uint64_t tx, uint64_t ty, uint64_t tz) const;
  void dispatch_threads(uint64_t nx, uint64_t ny, uint64_t nz, uint64_t tx, uint64_t ty, uint64_t tz) const;

 private:
  void auto_barrier() const;
  Retained encoder_;
  Retained command_buffer_;
  SharedFence fence_;
  // Held by pointer because a std::mutex cannot be moved while the encoder can, and so that const
  // methods can still lock and change the state.
  std::shared_ptr<PoisonMutex> mutex_;
  std::shared_ptr<EncoderState> state_;
};

// Binding one value at an index: scalars and blocks by value, buffers as
// inputs unless wrapped in Output.
template <class T>
struct is_span : std::false_type {};
// Keeps spans out of the by-value overload, which would bind the span object's own pointer and
// length instead of its elements.
template <class T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};

// The argument's static type sets the bound width: a uint32_t binds 4 bytes, a std::size_t 8 on a
// 64-bit target, so it must match what the kernel declares.
template <class T>
  requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !is_span<T>::value)
void set_param(const ComputeCommandEncoder& e, uint64_t index, const T& value) {
  e.set_bytes_directly(index, sizeof(T), &value);
}
template <class T>
void set_param(const ComputeCommandEncoder& e, uint64_t index, std::span<const T> values) {
  // An empty span may have a null data(); this gives the call a valid address to go with length 0.
  static const T empty{};
  e.set_bytes_directly(index, values.size() * sizeof(T), values.empty() ? &empty : values.data());
}
template <class T>
void set_param(const ComputeCommandEncoder& e, uint64_t index, const std::vector<T>& values) {
  set_param(e, index, std::span<const T>(values));
}
inline void set_param(const ComputeCommandEncoder& e, uint64_t index, const Buffer& b) {
  e.set_input_buffer(index, &b, 0);
}
// BufferOffset, Input and Output may also fit the by-value template; the non-template overload
// wins the tie, so the buffer is bound and not the struct's bytes.
inline void set_param(const ComputeCommandEncoder& e, uint64_t index, const BufferOffset& b) {
  e.set_input_buffer(index, b.buffer, b.offset_in_bytes);
}
inline void set_param(const ComputeCommandEncoder& e, uint64_t index, const Input& b) {
  e.set_input_buffer(index, b.buffer, b.offset);
}
inline void set_param(const ComputeCommandEncoder& e, uint64_t index, const Output& b) {
  e.set_output_buffer(index, b.buffer, b.offset);
}

// Binds the arguments at indices 0, 1, 2, ... in order.
template <class... A>
void set_params(const ComputeCommandEncoder& e, const A&... args) {
  // The comma fold runs left to right, so argument order is the index order: (n, in, Output{&out})
  // lands at 0, 1 and 2.
  uint64_t i = 0;
  (set_param(e, i++, args), ...);
}

}  // namespace ondrel_metal
