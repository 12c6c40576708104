// Launchers of the element-wise kernel families. Each loads its pipeline,
// binds its arguments at their fixed indices and records one dispatch into
// the guard's compute encoder; none allocates or waits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "ondrel_metal/kernel.hpp"
#include "ondrel_metal/metal/commands.hpp"
#include "ondrel_metal/metal/encoder.hpp"

namespace ondrel_metal {

using Dims = std::span<const std::size_t>;

// The device, the encoder provider and the kernel cache every launcher takes.
struct LaunchContext {
  const Device& device;
  const CommandsGuard& encoder;
  Kernels& kernels;
};

KResult<void> call_unary_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                    std::size_t len, BufferOffset input, const Buffer& output);
KResult<void> call_unary_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                 Dims strides, BufferOffset output);
// The fill value is bound in its own width (`value_size` bytes at `value`).
KResult<void> call_const_set_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                        std::size_t len, const void* value, std::size_t value_size,
                                        BufferOffset output);
KResult<void> call_const_set_strided(const LaunchContext& c, KernelName name, Dims shape, const void* value,
                                     std::size_t value_size, Dims strides, BufferOffset output);
// Copies d1 rows of d2 elements: row i, element j from input element
// i * src_s + j to output element i * dst_s + j (offsets in bytes).
KResult<void> call_copy2d(const LaunchContext& c, KernelName name, const Buffer& input, const Buffer& output,
                          std::size_t d1, std::size_t d2, std::size_t src_s, std::size_t dst_s,
                          std::size_t src_offset_bytes, std::size_t dst_offset_bytes);
KResult<void> call_binary_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                     std::size_t len, BufferOffset left, BufferOffset right, const Buffer& output);
KResult<void> call_binary_strided(const LaunchContext& c, KernelName name, std::size_t dtype_size, Dims shape,
                                  BufferOffset left, Dims left_strides, BufferOffset right, Dims right_strides,
                                  const Buffer& output);
KResult<void> call_affine(const LaunchContext& c, KernelName name, std::size_t dtype_size, std::size_t len,
                          BufferOffset input, const Buffer& output, float mul, float add);
KResult<void> call_affine_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                  Dims strides, const Buffer& output, float mul, float add);
// Also launches the "powf_" kernels (same table, the exponent as coefficient).
KResult<void> call_elu(const LaunchContext& c, KernelName name, std::size_t dtype_size, std::size_t len,
                       BufferOffset input, const Buffer& output, float mul);
KResult<void> call_elu_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                               Dims strides, const Buffer& output, float mul);
KResult<void> call_cast_contiguous(const LaunchContext& c, KernelName name, std::size_t dtype_size,
                                   std::size_t len, BufferOffset input, const Buffer& output);
KResult<void> call_cast_strided(const LaunchContext& c, KernelName name, Dims shape, BufferOffset input,
                                Dims strides, const Buffer& output);

struct WhereOperand {
  BufferOffset buffer;
  Dims strides;
  bool contiguous;
};
KResult<void> call_where_cond(const LaunchContext& c, KernelName name, std::size_t dtype_size, Dims shape,
                              WhereOperand cond, WhereOperand on_true, WhereOperand on_false, const Buffer& output);

}  // namespace ondrel_metal
