// The Metal device's storage creation (uploads, zeros, uninitialised
// outputs) and the storage's read-back, conversion and fill.
#include <cstring>

#include "metal_launch.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

namespace {
std::atomic<uint64_t> g_device_ids{1};
}

// Ids start at 1, as the add returns the value before it. Relaxed order is enough because only
// uniqueness matters.
DeviceId DeviceId::next() { return DeviceId{g_device_ids.fetch_add(1, std::memory_order_relaxed)}; }

Error metal_not_built() { return Error::bt(Error(Error::MetalNotBuilt{})); }

Result<MetalDevice> MetalDevice::create(std::size_t ordinal) {
  std::shared_ptr<MetalRuntime> rt = ONDREL_TRY(MetalRuntime::open(ordinal));
  // Read before the runtime pointer is moved into the state.
  uint64_t registry = rt->registry_id();
  return MetalDevice(std::make_shared<const State>(State{DeviceId::next(), registry, std::move(rt)}));
}

// Builds a device with a null runtime; it still gets a fresh id, so two calls with the same
// registry id yield devices with different ids.
MetalDevice MetalDevice::unbacked(uint64_t registry_id) {
  return MetalDevice(std::make_shared<const State>(State{DeviceId::next(), registry_id, nullptr}));
}

Result<MetalStorage> MetalDevice::zeros_impl(const Shape& shape, DType dtype) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(*this));
  std::size_t count = shape.elem_count();
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->allocate_zeros(uint64_t{count} * size_in_bytes(dtype)));
  return MetalStorage(std::move(b), *this, count, dtype);
}

// The buffer may be a recycled one that still holds old results, so the caller must write every
// element before any is read.
Result<MetalStorage> MetalDevice::alloc_uninit(const Shape& shape, DType dtype) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(*this));
  std::size_t count = shape.elem_count();
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->new_buffer(count, dtype));
  return MetalStorage(std::move(b), *this, count, dtype);
}

Result<MetalStorage> MetalDevice::storage_from_bytes(std::span<const uint8_t> bytes, DType dtype, const char*) const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(*this));
  std::size_t size = size_in_bytes(dtype);
  // Division drops a trailing partial element: 10 bytes of F32 give 2 elements and 8 uploaded
  // bytes. A dtype whose size is 0 is counted in plain bytes instead.
  std::size_t count = size == 0 ? bytes.size() : bytes.size() / size;
  ondrel_metal::SharedBuffer b = ONDREL_TRY(rt->new_buffer_with_data(bytes.data(), count, size == 0 ? 1 : size));
  return MetalStorage(std::move(b), *this, count, dtype);
}

Result<MetalStorage> MetalDevice::storage_from_cpu_storage(const CpuStorage& s) const {
  if (!is_computable(s.dtype())) return Error::bt(Error(Error::DTypeNotSupported{s.dtype(), "to_dtype"}));
  return std::visit(
      [&](const auto& v) -> Result<MetalStorage> {
        using V = std::decay_t<decltype(v)>;
        // Accepts just the alternatives that look like a vector; the rest fall through to the
        // unsupported dtype error.
        if constexpr (requires { v.data(); v.size(); typename V::value_type; }) {
          using T = typename V::value_type;
          return storage_from_bytes(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)), s.dtype(),
              "storage_from_cpu_storage");
        } else {
          return Error::bt(Error(Error::DTypeNotSupported{s.dtype(), "to_dtype"}));
        }
      },
      s.variant());
}

Result<MetalStorage> MetalDevice::storage_from_cpu_storage_owned(CpuStorage s) const {
  // Copies the bytes like the borrowing version; the host storage passed by value is freed when
  // the call ends.
  return storage_from_cpu_storage(s);
}

// Downloads all `count_` elements from the start of the buffer, ignoring any view, so callers
// apply their layout's offset themselves. It blocks until the device has finished the copy.
Result<CpuStorage> MetalStorage::to_cpu_storage() const {
  const MetalRuntime* rt = ONDREL_TRY(metal_runtime(device_));
  if (!is_computable(dtype_)) return Error::bt(Error(Error::DTypeNotSupported{dtype_, "to_cpu_storage"}));
  uint64_t bytes = uint64_t{count_} * size_in_bytes(dtype_);
  ondrel_metal::SharedBuffer staging = ONDREL_TRY(rt->read_back(*buffer_, bytes));
  metal_counters::add(metal_counters::HOST_DOWNLOADS, 1);
  metal_counters::add(metal_counters::HOST_DOWNLOAD_BYTES, bytes);
  // Points into the staging buffer, whose handle must therefore live until the memcpy is done.
  const void* src = staging->contents();
  return visit_dtype_vec(dtype_, count_, [&](auto vec) -> CpuStorage {
    // An empty vector may have a null data pointer, which memcpy does not allow even for zero
    // bytes.
    if (bytes != 0) std::memcpy(vec.data(), src, bytes);
    return CpuStorage(std::move(vec));
  });
}

}  // namespace ondrel
