// The Metal backend's device and storage. A device opened with `create`
// carries the runtime of the platform's Metal device; an `unbacked` device
// value has none, and every operation on it refuses with Error::MetalNotBuilt.
#pragma once
#include "ondrel/convolution.hpp"
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/device_location.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"

namespace ondrel {

// Process-unique identity of an opened Metal device.
struct DeviceId {
  uint64_t value = 0;
  static DeviceId next();
  friend bool operator==(DeviceId a, DeviceId b) { return a.value == b.value; }
  std::string debug() const { return "DeviceId(" + std::to_string(value) + ")"; }
};

class MetalStorage;

// Every GPU request of this build ends here.
Error metal_not_built();

class MetalDevice {
 public:
  // Opens the system's Metal device of that ordinal.
  static Result<MetalDevice> create(std::size_t ordinal);
  // A device value with a fresh identity and no GPU behind it; every
  // operation on it refuses. Lets the routing be exercised without Metal.
  static MetalDevice unbacked(uint64_t registry_id = 0);

  DeviceId id() const { return state_->id; }
  // The opened device's shared parts; null for an unbacked value.
  const std::shared_ptr<MetalRuntime>& runtime() const { return state_->runtime; }
  uint64_t registry_id() const { return state_->registry_id; }
  DeviceLocation location() const { return DeviceLocation::metal(registry_id()); }
  bool same_device(const MetalDevice& other) const { return id() == other.id(); }
  // "MetalDevice(DeviceId(3))".
  std::string debug() const { return "MetalDevice(" + id().debug() + ")"; }

  Result<MetalStorage> zeros_impl(const Shape& shape, DType dtype) const;
  Result<MetalStorage> alloc_uninit(const Shape& shape, DType dtype) const;
  Result<MetalStorage> storage_from_cpu_storage(const CpuStorage& s) const;
  Result<MetalStorage> storage_from_cpu_storage_owned(CpuStorage s) const;
  template <HostElement T>
  Result<MetalStorage> storage_from_slice(std::span<const T> data) const;
  // A device buffer holding a copy of host bytes, as a storage of `dtype`.
  Result<MetalStorage> storage_from_bytes(std::span<const uint8_t> bytes, DType dtype, const char* label) const;

 private:
  struct State {
    DeviceId id;
    uint64_t registry_id;
    std::shared_ptr<MetalRuntime> runtime;
  };
  explicit MetalDevice(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

class MetalStorage {
 public:
  // A storage value without a buffer (on an unbacked device).
  MetalStorage(MetalDevice device, std::size_t count, DType dtype)
      : device_(std::move(device)), count_(count), dtype_(dtype) {}
  MetalStorage(ondrel_metal::SharedBuffer buffer, MetalDevice device, std::size_t count, DType dtype)
      : buffer_(std::move(buffer)), device_(std::move(device)), count_(count), dtype_(dtype) {}
  const ondrel_metal::SharedBuffer& buffer() const { return buffer_; }

  DType dtype() const { return dtype_; }
  const MetalDevice& device() const { return device_; }
  std::size_t count() const { return count_; }

  // Shares the device buffer; never fails.
  MetalStorage try_clone(const Layout&) const { return *this; }
  Result<CpuStorage> to_cpu_storage() const;
  Result<MetalStorage> to_dtype(const Layout& layout, DType dtype) const;
  Status const_set(const Scalar& value, const Layout& layout);
  template <class Op>
  Result<MetalStorage> unary_impl(const Layout& layout) const {
    return unary(Op::NAME, layout);
  }
  // The unary kernel family by its name part ("abs", "gelu_erf", ...).
  Result<MetalStorage> unary(std::string_view name, const Layout& layout) const;
  Result<MetalStorage> affine(const Layout& layout, double mul, double add) const;
  Result<MetalStorage> powf(const Layout& layout, double e) const;
  // Element-wise kernels by stem ("badd", "eq", ...) and the selection.
  Result<MetalStorage> binary(const char* stem, const MetalStorage& rhs, const Layout& lhs_l,
                              const Layout& rhs_l) const;
  Result<MetalStorage> where_cond(const Layout& layout, const MetalStorage& on_true, const Layout& true_l,
                                  const MetalStorage& on_false, const Layout& false_l) const;

  // Copies, selection, reductions and products (refused in this build).
  Status copy_strided_src(MetalStorage& dst, std::size_t dst_offset, const Layout& layout) const;
  Status copy2d(MetalStorage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride, std::size_t dst_stride,
                std::size_t src_offset, std::size_t dst_offset) const;
  Result<MetalStorage> index_select(const MetalStorage& ids, const Layout& layout, const Layout& ids_layout,
                                    std::size_t dim) const;
  Result<MetalStorage> gather(const Layout& layout, const MetalStorage& ids, const Layout& ids_layout,
                              std::size_t dim) const;
  Status scatter_set(const Layout& layout, const MetalStorage& ids, const Layout& ids_layout, const MetalStorage& src,
                     const Layout& src_layout, std::size_t dim);
  Result<MetalStorage> reduce_op(ReduceOp op, const Layout& layout, std::span<const std::size_t> dims) const;
  Result<MetalStorage> matmul(const MetalStorage& rhs, std::array<std::size_t, 4> bmnk, const Layout& lhs_layout,
                              const Layout& rhs_layout) const;
  Result<MetalStorage> conv1d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                              const ParamsConv1D& params) const;
  Result<MetalStorage> conv2d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                              const ParamsConv2D& params) const;
  Result<MetalStorage> conv_transpose1d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                                        const ParamsConvTranspose1D& params) const;
  Result<MetalStorage> conv_transpose2d(const Layout& l, const MetalStorage& kernel, const Layout& kernel_l,
                                        const ParamsConvTranspose2D& params) const;

 private:
  ondrel_metal::SharedBuffer buffer_;
  MetalDevice device_;
  std::size_t count_;
  DType dtype_;
};

template <HostElement T>
Result<MetalStorage> MetalDevice::storage_from_slice(std::span<const T> data) const {
  return storage_from_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size_bytes()),
                            WithDType<T>::dtype, "storage_from_slice");
}

}  // namespace ondrel
