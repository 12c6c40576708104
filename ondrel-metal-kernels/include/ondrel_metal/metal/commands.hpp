// Batching of launches into command buffers, the fences that order encoders
// through the buffers they wrote, and blit encoding.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ondrel_metal/metal/encoder.hpp"
#include "ondrel_metal/metal/objects.hpp"

namespace ondrel_metal {

// Buffer identity to the fence of the last encoder that wrote it.
struct FenceRegistry {
  PoisonMutex mutex;
  std::unordered_map<uintptr_t, SharedFence> fences;
};

class CommandBuffer {
 public:
  explicit CommandBuffer(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }
  uint64_t status() const;
  // The localized description of the buffer's error, if any.
  std::optional<std::string> error() const;
  ComputeCommandEncoder compute_command_encoder(SharedFence fence) const;

 private:
  Retained obj_;
};

KResult<CommandBuffer> create_command_buffer(Object* queue);

// Parses ONDREL_METAL_COMPUTE_PER_BUFFER ("+"? digits, fitting 64 bits), else 50.
uint64_t compute_per_buffer_from_env();

class Commands;

class CommandsGuard {
 public:
  CommandsGuard(PoisonMutex::Guard g, const ComputeCommandEncoder* encoder) : guard_(std::move(g)), encoder_(encoder) {}
  const ComputeCommandEncoder& as_ref() const { return *encoder_; }

 private:
  PoisonMutex::Guard guard_;
  const ComputeCommandEncoder* encoder_;
};

class BlitCommandsGuard {
 public:
  BlitCommandsGuard(PoisonMutex::Guard g, Retained encoder, SharedFence fence, std::shared_ptr<FenceRegistry> registry);
  BlitCommandsGuard(BlitCommandsGuard&&) = default;
  ~BlitCommandsGuard();
  void fill_buffer(const Buffer& buffer, uint64_t start, uint64_t length, uint8_t value);
  void copy_from_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset, uint64_t size);
  void set_label(const std::string& text);

 private:
  void wait_for_registered(const Buffer& b);
  // Declared first so that it is released last: the encoder ends before the lock goes.
  PoisonMutex::Guard guard_;
  Retained encoder_;
  SharedFence fence_;
  std::shared_ptr<FenceRegistry> registry_;
  std::vector<uintptr_t> written_;
  bool moved_from_ = false;
};

class Commands {
 public:
  static KResult<std::shared_ptr<Commands>> create(Retained queue, const ResidencySet& residency);
  ~Commands();

  KResult<CommandsGuard> command_encoder();
  KResult<BlitCommandsGuard> blit_command_encoder();
  KResult<void> flush();
  KResult<void> flush_and_wait_current();

  uint64_t compute_per_buffer() const { return limit_; }
  // Inspection: command buffers committed and not yet seen completed, and
  // the fence registry's size.
  std::size_t committed_count();
  std::size_t registered_fences();

 private:
  Commands() = default;
  void count_request();
  KResult<void> commit_swap_locked(uint64_t new_counter);
  void end_encoding(ComputeCommandEncoder& encoder);
  SharedFence new_fence();
  std::vector<SharedFence> distinct_fences();

  Retained queue_;
  Object* device_ = nullptr;
  PoisonMutex mutex_;  // the command state
  std::optional<CommandBuffer> current_;
  std::vector<CommandBuffer> committed_;
  std::optional<ComputeCommandEncoder> encoder_;
  std::shared_ptr<FenceRegistry> registry_ = std::make_shared<FenceRegistry>();
  std::atomic<uint64_t> counter_{0};
  uint64_t limit_ = 50;
};

}  // namespace ondrel_metal
