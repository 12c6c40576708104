// Quantised blocks in Metal buffers: zeros, uploads, and quantising and
// dequantising through the host with the CPU block routines.
#include <cstring>

#include "metal_backend/metal_launch.hpp"
#include "ondrel/quantized/metal.hpp"
#include "ondrel/quantized/qtensor.hpp"

namespace ondrel::quantized {

// Quantised blocks live in a Metal buffer kept together with their format and byte size, while the
// conversions run on the host. Quantising copies the float32 source to the host, encodes it there
// and uploads the blocks; dequantising reads the blocks back, decodes them and uploads the floats.
// Each storage operation first obtains the device's runtime and returns early if that fails.
std::size_t quantized_byte_size(GgmlDType dtype, std::size_t elem_count) {
  // Multiplying first keeps whole blocks exact: 64 values of Q4_0, at 18 bytes per 32 values, give
  // 64 * 18 / 32 = 36 bytes.
  return elem_count * type_size(dtype) / block_size(dtype);
}

Result<QMetalStorage> QMetalStorage::zeros(const MetalDevice& device, std::size_t elem_count, GgmlDType dtype) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device));
  const std::size_t size = quantized_byte_size(dtype, elem_count);
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->allocate_zeros(size));
  return QMetalStorage(dtype, device, std::move(b), size);
}

// The length is taken as given; QStorage::from_data panics beforehand unless it is a multiple of
// the format's block size in bytes.
Result<QMetalStorage> load_quantized(const MetalDevice& device, GgmlDType dtype, std::span<const uint8_t> bytes) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device));
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->new_buffer_with_data(bytes.data(), bytes.size(), 1));
  return QMetalStorage(dtype, device, std::move(b), bytes.size());
}

Status QMetalStorage::quantize(const MetalStorage& src, std::size_t offset, std::size_t count) {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (src.dtype() != DType::F32) return Error::bt(Error(Error::WrongDType{"unexpected dtype", DType::F32, src.dtype()}));
  CpuStorage host = ONDREL_TRY(src.to_cpu_storage());
  auto all = ONDREL_TRY(host.as_slice<float>());
  // Subtracting instead of adding offset and count avoids wrap-around, and the first test keeps
  // the subtraction from going below zero.
  if (offset > all.size() || count > all.size() - offset) panic("quantize: values past the source storage");
  std::unique_ptr<QuantizedType> blocks = cpu_zeros(dtype_, count);
  blocks->from_float(all.subspan(offset, count));
  const std::size_t size = blocks->storage_size_in_bytes();
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->new_buffer_with_data(blocks->as_ptr(), size, 1));
  // The members change only once the upload has succeeded, so an earlier error leaves the old
  // blocks and size in place.
  buffer_ = std::move(b);
  size_ = size;
  return {};
}

Result<std::vector<uint8_t>> QMetalStorage::data() const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (size_ == 0) return std::vector<uint8_t>{};
  ondrel_metal::SharedBuffer staging = ONDREL_TRY(rt->read_back(*buffer_, size_));
  const auto* p = static_cast<const uint8_t*>(staging->contents());
  // The bytes are copied out because the staging buffer is released on return.
  return std::vector<uint8_t>(p, p + size_);
}

Result<MetalStorage> QMetalStorage::dequantize(std::size_t elem_count) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  const std::size_t need = quantized_byte_size(dtype_, elem_count);
  if (need > size_)
    return Error::bt(Error::msg("dequantize: " + std::to_string(elem_count) + " values need " + std::to_string(need) +
                                " bytes, the storage holds " + std::to_string(size_)));
  if (need == 0) return device_.storage_from_cpu_storage_owned(CpuStorage(HostVec<float>(elem_count, 0.0f)));
  ondrel_metal::SharedBuffer staging = ONDREL_TRY(rt->read_back(*buffer_, size_));
  const auto* p = static_cast<const uint8_t*>(staging->contents());
  // Only the first need bytes are decoded, though the whole buffer was read back. staging has to
  // stay alive until this is done, since p points into it.
  CpuStorage values = cpu_from_data(dtype_, std::span<const uint8_t>(p, need))->dequantize(elem_count);
  return device_.storage_from_cpu_storage_owned(std::move(values));
}

}  // namespace ondrel::quantized
