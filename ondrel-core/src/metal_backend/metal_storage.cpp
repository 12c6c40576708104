// Metal device and storage of a build without Metal: values only.
#include "ondrel/metal_backend/metal_storage.hpp"

namespace ondrel {

namespace {
std::atomic<uint64_t> g_device_ids{1};
}

DeviceId DeviceId::next() { return DeviceId{g_device_ids.fetch_add(1, std::memory_order_relaxed)}; }

Error metal_not_built() { return Error::bt(Error(Error::MetalNotBuilt{})); }

Result<MetalDevice> MetalDevice::create(std::size_t ordinal) {
  std::shared_ptr<MetalRuntime> rt = ONDREL_TRY(MetalRuntime::open(ordinal));
  uint64_t registry = rt->registry_id();
  return MetalDevice(std::make_shared<const State>(State{DeviceId::next(), registry, std::move(rt)}));
}

MetalDevice MetalDevice::unbacked(uint64_t registry_id) {
  return MetalDevice(std::make_shared<const State>(State{DeviceId::next(), registry_id, nullptr}));
}

Result<MetalStorage> MetalDevice::zeros_impl(const Shape&, DType) const { return metal_not_built(); }
Result<MetalStorage> MetalDevice::alloc_uninit(const Shape&, DType) const { return metal_not_built(); }
Result<MetalStorage> MetalDevice::storage_from_cpu_storage(const CpuStorage&) const { return metal_not_built(); }
Result<MetalStorage> MetalDevice::storage_from_cpu_storage_owned(CpuStorage) const { return metal_not_built(); }
Result<MetalStorage> MetalDevice::storage_from_bytes(std::span<const uint8_t>, DType, const char*) const {
  return metal_not_built();
}

Result<CpuStorage> MetalStorage::to_cpu_storage() const { return metal_not_built(); }
Result<MetalStorage> MetalStorage::to_dtype(const Layout&, DType) const { return metal_not_built(); }
Status MetalStorage::const_set(const Scalar&, const Layout&) { return metal_not_built(); }

}  // namespace ondrel
