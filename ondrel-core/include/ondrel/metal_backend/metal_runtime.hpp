// The parts an opened Metal device shares between all copies of its handle:
// the platform device, its command manager and kernel cache, the two pools
// of reusable buffers, the residency set and the random seed, plus the
// process-wide Metal counters.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/result.hpp"
#include "ondrel_metal/kernel.hpp"
#include "ondrel_metal/metal/commands.hpp"
#include "ondrel_metal/metal/objects.hpp"

namespace ondrel {

namespace metal_counters {
enum Counter : std::size_t {
  COMPUTE_ENCODERS,
  BLIT_ENCODERS,
  HOST_UPLOADS,
  HOST_UPLOAD_BYTES,
  HOST_DOWNLOADS,
  HOST_DOWNLOAD_BYTES,
};
void add(Counter c, uint64_t n);
std::array<uint64_t, 6> snapshot();
}  // namespace metal_counters

// Engine errors of the Metal backend.
Error metal_kernel_error(const ondrel_metal::MetalKernelError& e);
Error metal_lock_error();

struct BufferPool {
  ondrel_metal::PoisonMutex mutex;
  std::map<uint64_t, std::vector<ondrel_metal::SharedBuffer>> lists;
};

class MetalRuntime {
 public:
  static Result<std::shared_ptr<MetalRuntime>> open(std::size_t ordinal);

  const ondrel_metal::Device& device() const { return device_; }
  ondrel_metal::Kernels& kernels() const { return *kernels_; }
  ondrel_metal::Commands& commands() const { return *commands_; }
  uint64_t registry_id() const { return device_.registry_id(); }

  Result<ondrel_metal::SharedBuffer> allocate_buffer(uint64_t size) const;
  Result<ondrel_metal::SharedBuffer> new_buffer(std::size_t count, DType dtype) const;
  Result<ondrel_metal::SharedBuffer> allocate_zeros(uint64_t size) const;
  Result<ondrel_metal::SharedBuffer> new_buffer_with_data(const void* data, std::size_t count,
                                                          std::size_t element_size) const;
  Result<ondrel_metal::CommandsGuard> command_encoder() const;
  Result<ondrel_metal::BlitCommandsGuard> blit_command_encoder() const;
  Status flush_and_wait_current() const;
  // A staging copy of the first `bytes` of a buffer, made by a blit pass
  // labelled "blit_to_cpu" after everything encoded before it; waits.
  Result<ondrel_metal::SharedBuffer> read_back(const ondrel_metal::Buffer& buffer, uint64_t bytes) const;
  Status drop_unused_buffers() const;
  Result<uint64_t> live_buffer_bytes() const;

 private:
  MetalRuntime(ondrel_metal::Device d) : device_(std::move(d)) {}
  Result<ondrel_metal::SharedBuffer> pooled(BufferPool& pool, uint64_t size) const;

  ondrel_metal::Device device_;
  std::shared_ptr<ondrel_metal::Commands> commands_;
  std::shared_ptr<BufferPool> allocation_pool_ = std::make_shared<BufferPool>();
  std::shared_ptr<BufferPool> output_pool_ = std::make_shared<BufferPool>();
  std::shared_ptr<ondrel_metal::Kernels> kernels_ = std::make_shared<ondrel_metal::Kernels>();
  ondrel_metal::SharedBuffer seed_buffer_;
  uint64_t seed_ = 299792458;
  ondrel_metal::ResidencySet residency_;

 public:
  // Test seam: fails while holding the allocation pool's lock.
  void poison_allocation_pool_for_test() const;
};

}  // namespace ondrel
