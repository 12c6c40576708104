// Quantised blocks held in a Metal buffer, byte for byte as on the CPU.
// Quantising and dequantising run on the host (read back, convert, upload);
// the matrix products run as Metal kernels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ondrel/layout.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel/quantized/ggml_dtype.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"

namespace ondrel::quantized {

// Bytes of n values of the format: n x (bytes per block) / (values per block).
std::size_t quantized_byte_size(GgmlDType dtype, std::size_t elem_count);

class QMetalStorage {
 public:
  // `size` is the blocks' byte length; the buffer may be longer (pooled).
  QMetalStorage(GgmlDType dtype, MetalDevice device, ondrel_metal::SharedBuffer buffer, std::size_t size)
      : dtype_(dtype), device_(std::move(device)), buffer_(std::move(buffer)), size_(size) {}

  // Zero blocks for n values, in a pooled buffer.
  static Result<QMetalStorage> zeros(const MetalDevice& device, std::size_t elem_count, GgmlDType dtype);

  GgmlDType dtype() const { return dtype_; }
  const MetalDevice& device() const { return device_; }
  const ondrel_metal::SharedBuffer& buffer() const { return buffer_; }
  std::size_t storage_size_in_bytes() const { return size_; }

  // Replaces the blocks by the quantised form of `count` float32 values of
  // `src` starting at element `offset`; on error the old blocks stay.
  Status quantize(const MetalStorage& src, std::size_t offset, std::size_t count);
  // The first n values as a new float32 storage on the same device.
  Result<MetalStorage> dequantize(std::size_t elem_count) const;
  // The blocks' bytes, read back.
  Result<std::vector<uint8_t>> data() const;

  // x (…, m, k) times the transpose of this (…, n, k) weight: the output
  // storage (float32) and its shape. One-row activations take `fwd_mv`.
  Result<std::pair<MetalStorage, Shape>> fwd(const Shape& self_shape, const MetalStorage& storage,
                                             const Layout& layout) const;
  Result<std::pair<MetalStorage, Shape>> fwd_mv(const Shape& self_shape, const MetalStorage& storage,
                                                const Layout& layout) const;

 private:
  GgmlDType dtype_;
  MetalDevice device_;
  ondrel_metal::SharedBuffer buffer_;
  std::size_t size_;
};

// A storage whose buffer is a copy of host bytes of the format (blocks, or
// float32/float16/bfloat16 values); one upload.
Result<QMetalStorage> load_quantized(const MetalDevice& device, GgmlDType dtype, std::span<const uint8_t> bytes);

}  // namespace ondrel::quantized
