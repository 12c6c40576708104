// Storage: checks and routing of the single-operand operations.
#include "ondrel/storage.hpp"

#include "ondrel/panic.hpp"

namespace ondrel {

// Relies on cuda_not_enabled() not returning: the Cuda case breaks out of the switch to that call,
// and no value is returned after it. The same holds for device().
DType Storage::dtype() const {
  switch (backend()) {
    case Backend::Cpu: return std::get<CpuStorage>(v_).dtype();
    case Backend::Metal: return std::get<MetalStorage>(v_).dtype();
    case Backend::Cuda: break;
  }
  cuda_not_enabled();
}

Device Storage::device() const {
  switch (backend()) {
    case Backend::Cpu: return Device::cpu();
    case Backend::Metal: return Device::metal(std::get<MetalStorage>(v_).device());
    case Backend::Cuda: break;
  }
  cuda_not_enabled();
}

// Compares where two storages live before an operation reads both; `op` only labels the error.
// Returns an empty Status on a match, otherwise an error carrying both locations.
Status Storage::same_device(const Storage& rhs, std::string_view op) const {
  // Two host storages share the one CPU device: no device objects to build.
  if (backend() == Backend::Cpu && rhs.backend() == Backend::Cpu) return {};
  const Device lhs_dev = device();
  const Device rhs_dev = rhs.device();
  bool same;
  // Metal devices are compared by id, other devices by location. The is_metal() test on the right
  // side must come first, since as_metal() is dereferenced straight after it.
  if (lhs_dev.is_metal()) {
    same = rhs_dev.is_metal() && lhs_dev.as_metal()->id() == rhs_dev.as_metal()->id();
  } else {
    same = lhs_dev.location() == rhs_dev.location();
  }
  if (same) return {};
  return Error::bt(Error(Error::BinaryDeviceMismatch{std::string(op), lhs_dev.location(), rhs_dev.location()}));
}

Status Storage::same_dtype(const Storage& rhs, std::string_view op) const {
  const DType l = dtype();
  const DType r = rhs.dtype();
  if (l == r) return {};
  return Error::bt(Error(Error::BinaryDTypeMismatch{std::string(op), l, r}));
}

// The device check runs first and its failure ends the method, so operands that differ in both
// device and element type are reported as a device mismatch.
Status Storage::same_device_and_dtype(const Storage& rhs, std::string_view op) const {
  Status s = same_device(rhs, op);
  if (!s.ok()) return s;
  return same_dtype(rhs, op);
}

Result<Storage> Storage::try_clone(const Layout& layout) const {
  return route1([&](const CpuStorage& s) -> Result<CpuStorage> { return s.try_clone(layout); },
                [&](const MetalStorage& s) -> Result<MetalStorage> { return s.try_clone(layout); });
}

Result<Storage> Storage::to_dtype(const Layout& layout, DType dtype) const {
  return route1([&](const CpuStorage& s) { return s.to_dtype(layout, dtype); },
                [&](const MetalStorage& s) { return s.to_dtype(layout, dtype); });
}

// Fills in place the elements that `layout` selects, so it returns a Status and no new storage. A
// Cuda storage comes back as an error value here, where dtype() and device() end in
// cuda_not_enabled().
Status Storage::const_set(const Scalar& value, const Layout& layout) {
  switch (backend()) {
    case Backend::Cpu: return std::get<CpuStorage>(v_).const_set(value, layout);
    case Backend::Metal: return std::get<MetalStorage>(v_).const_set(value, layout);
    case Backend::Cuda: break;
  }
  return Error(Error::CudaNotBuilt{});
}

// Does its own switch because the result is a bare CpuStorage on either path, not a Storage
// holding the backend's variant.
Result<CpuStorage> Storage::to_cpu_storage() const {
  switch (backend()) {
    case Backend::Cpu: return std::get<CpuStorage>(v_).to_cpu_storage();
    case Backend::Metal: return std::get<MetalStorage>(v_).to_cpu_storage();
    case Backend::Cuda: break;
  }
  return Error(Error::CudaNotBuilt{});
}

}  // namespace ondrel
