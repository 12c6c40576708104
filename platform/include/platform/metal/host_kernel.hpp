// Kernels compiled for the host: the records a build step generates for each
// shader source, and the per-thread context the host dispatch hands them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform::metal::host {

enum class ArgKind : uint8_t { ReadBuffer, WriteBuffer, Bytes, Threadgroup };
struct ArgSpec {
  ArgKind kind;
  uint32_t index;
};

constexpr uint32_t kMaxBindings = 31;

// The addresses a dispatch binds: buffers (contents + offset) and by-value
// bytes by argument index, threadgroup memory by its own index.
struct Bound {
  void* arg[kMaxBindings] = {};
  void* group_memory[kMaxBindings] = {};
};

enum class Attr : uint8_t {
  ThreadPositionInGrid,
  ThreadPositionInThreadgroup,
  ThreadgroupPositionInGrid,
  ThreadsPerThreadgroup,
  ThreadsPerGrid,
  ThreadgroupsPerGrid,
  ThreadIndexInThreadgroup,
  ThreadIndexInSimdgroup,
  SimdgroupIndexInThreadgroup,
  ThreadsPerSimdgroup,
};

struct ThreadCtx {
  uint32_t pos_in_grid[3];
  uint32_t pos_in_group[3];
  uint32_t group_pos[3];
  uint32_t group_size[3];
  uint32_t grid_size[3];
  uint32_t groups[3];
  uint32_t index_in_group;
};

using KernelFn = void (*)(const Bound&, const ThreadCtx&);

// Function constant values by index (null where unset).
constexpr uint32_t kMaxConstants = 512;
struct ConstantTable {
  const void* value[kMaxConstants] = {};
};
using BindConstantsFn = void (*)(const ConstantTable&);

struct KernelRecord {
  const char* name;
  KernelFn run;
  bool cooperative;  // uses barriers or SIMD-group operations: one fiber per thread
  const ArgSpec* args;
  std::size_t arg_count;
  BindConstantsFn bind_constants;  // sets the source's function constants before a dispatch
};

struct SourceRecord {
  const char* text;
  std::size_t length;
  const KernelRecord* kernels;
  std::size_t kernel_count;
};

// Makes a source's kernels available to library compilation; returns true.
bool register_source(const SourceRecord* record);
// The registered source whose text is exactly this text, or null.
const SourceRecord* find_source(const char* text, std::size_t length);

constexpr uint32_t kSimdWidth = 32;

// Cooperative operations, valid inside a threadgroup run on fibers.
void threadgroup_barrier_wait();
// Every active lane of the caller's SIMD group contributes `size` bytes; the
// lanes' values land in `all` (kSimdWidth slots of `size` bytes, lane order).
// Returns the number of active lanes.
uint32_t simd_gather(const void* value, std::size_t size, void* all);

}  // namespace platform::metal::host

namespace platform::metal::host {
// The caller's lane within its SIMD group (0 outside cooperative runs).
uint32_t current_lane_in_simdgroup();
}  // namespace platform::metal::host
