// Devices: identity tests, printed forms and the storages they allocate.
#include "ondrel/device.hpp"

#include <ostream>

#include "ondrel/panic.hpp"
#include "ondrel/storage.hpp"

namespace ondrel {

// Callers rely on this not returning: the Cuda cases of same_device() and location() have no
// return of their own and would otherwise fall out of the switch to the values after it.
void cuda_not_enabled() { panic("not implemented: cuda support has not been enabled, add `cuda` feature to enable."); }

// The recoverable counterpart of cuda_not_enabled(), for the methods that return a Result.
Error cuda_not_built() { return Error::bt(Error(Error::CudaNotBuilt{})); }

Result<Device> Device::new_metal(std::size_t ordinal) {
  Result<MetalDevice> d = MetalDevice::create(ordinal);
  if (!d.ok()) return std::move(d).error();
  return Device::metal(std::move(d).value());
}

bool Device::same_device(const Device& other) const {
  // Kinds are compared first, so that in the Metal case below other is known to hold a Metal
  // device as well.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    // The host is a single device: two Cpu values are equal with nothing more to compare.
    case Kind::Cpu: return true;
    case Kind::Metal: return as_metal()->same_device(*other.as_metal());
    case Kind::Cuda: cuda_not_enabled();
  }
  return false;
}

DeviceLocation Device::location() const {
  switch (kind()) {
    case Kind::Cpu: return DeviceLocation::cpu();
    case Kind::Metal: return as_metal()->location();
    case Kind::Cuda: cuda_not_enabled();
  }
  return DeviceLocation::cpu();
}

// Prints a Cuda device from its own debug text, where same_device() and location() would panic.
std::string Device::debug() const {
  switch (kind()) {
    case Kind::Cpu: return "Cpu";
    case Kind::Cuda: return "Cuda(" + std::get<CudaDevice>(v_).debug() + ")";
    case Kind::Metal: return "Metal(" + as_metal()->debug() + ")";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const Device& d) { return os << d.debug(); }

Result<Storage> Device::zeros(const Shape& shape, DType dtype) const {
  switch (kind()) {
    case Kind::Cpu: return wrap_storage(CpuDevice().zeros_impl(shape, dtype));
    case Kind::Metal: return wrap_storage(as_metal()->zeros_impl(shape, dtype));
    // Leaves the switch for the shared error below; the other allocating methods treat Cuda the
    // same way.
    case Kind::Cuda: break;
  }
  return cuda_not_built();
}

Result<Storage> Device::alloc_uninit(const Shape& shape, DType dtype) const {
  switch (kind()) {
    case Kind::Cpu: return wrap_storage(CpuDevice().alloc_uninit(shape, dtype));
    case Kind::Metal: return wrap_storage(as_metal()->alloc_uninit(shape, dtype));
    case Kind::Cuda: break;
  }
  return cuda_not_built();
}

Result<Storage> Device::storage_owned(HostVec<int64_t> values) const {
  switch (kind()) {
    case Kind::Cpu: return Storage(CpuStorage(std::move(values)));
    // The Metal path first makes the values a temporary host storage, then has the device build
    // its own from that.
    case Kind::Metal: return wrap_storage(as_metal()->storage_from_cpu_storage(CpuStorage(std::move(values))));
    case Kind::Cuda: break;
  }
  return cuda_not_built();
}

// Takes the storage by value and moves it on in whichever case runs, so a caller that gives up its
// storage passes it with std::move.
Result<Storage> Device::storage_from_cpu_storage_owned(CpuStorage s) const {
  switch (kind()) {
    case Kind::Cpu: return Storage(std::move(s));
    case Kind::Metal: return wrap_storage(as_metal()->storage_from_cpu_storage_owned(std::move(s)));
    case Kind::Cuda: break;
  }
  return cuda_not_built();
}

}  // namespace ondrel
