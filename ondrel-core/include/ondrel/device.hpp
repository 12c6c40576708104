// Where a tensor's storage lives: the CPU, a Metal GPU, or the CUDA
// placeholder (kept so that every device match has its arm; nothing can
// create a CUDA device and every CUDA request refuses).
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/device_location.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"

namespace ondrel {

class Storage;

// The CUDA placeholder device. Never constructed by the system.
struct CudaDevice {
  std::string debug() const { return "CudaDevice"; }
};

// The panic of every CUDA query that has no error result.
[[noreturn]] void cuda_not_enabled();

class Device {
 public:
  enum class Kind : uint8_t { Cpu, Cuda, Metal };

  Device() = default;  // the CPU
  static Device cpu() { return Device(); }
  static Device metal(MetalDevice d) { return Device(Variant(std::in_place_index<2>, std::move(d))); }
  static Device cuda(CudaDevice d) { return Device(Variant(std::in_place_index<1>, d)); }
  // The Metal device of that ordinal, or the Metal backend's refusal.
  static Result<Device> new_metal(std::size_t ordinal);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_cpu() const { return kind() == Kind::Cpu; }
  bool is_metal() const { return kind() == Kind::Metal; }
  bool is_cuda() const { return kind() == Kind::Cuda; }
  const MetalDevice* as_metal() const { return std::get_if<MetalDevice>(&v_); }

  // CPU and CPU; Metal and Metal with one DeviceId. Two CUDA devices panic.
  bool same_device(const Device& other) const;
  DeviceLocation location() const;
  // "Cpu", "Cuda(CudaDevice)", "Metal(MetalDevice(DeviceId(3)))".
  std::string debug() const;

  Result<Storage> zeros(const Shape& shape, DType dtype) const;
  Result<Storage> alloc_uninit(const Shape& shape, DType dtype) const;
  // A one-element storage holding the value (f64, f32, u8 or i64).
  template <HostElement T>
  Result<Storage> storage(T value) const;
  // A storage holding the vector (taken over on the CPU).
  Result<Storage> storage_owned(HostVec<int64_t> values) const;
  template <HostElement T>
  Result<Storage> storage_from_slice(std::span<const T> data) const;
  Result<Storage> storage_from_cpu_storage_owned(CpuStorage s) const;

 private:
  using Variant = std::variant<CpuDevice, CudaDevice, MetalDevice>;
  explicit Device(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const Device& d);

// Every CUDA request that has an error result.
Error cuda_not_built();

}  // namespace ondrel
