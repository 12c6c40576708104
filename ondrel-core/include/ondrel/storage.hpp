// Backend-tagged storage and the routing of every storage operation to the
// backend where the data lives. The backends are bound at build time: each
// operation is one match on the alternative.
//
// Adding an operation: a method here that runs its checks and routes with
// `route1`/`route2`, the backend methods it forwards to, and the kernel.
#pragma once
#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel/result.hpp"

namespace ondrel {

// The operation sets every backend storage and device implements, bound at
// build time; each operation added to `Storage` adds its backend method here.
template <class S>
concept BackendStorage = requires(const S& s, S& m, const Layout& l, DType dt, const Scalar& v) {
  { s.dtype() } -> std::same_as<DType>;
  s.device();
  s.try_clone(l);
  s.to_cpu_storage();
  s.to_dtype(l, dt);
  { m.const_set(v, l) } -> std::same_as<Status>;
  { s.copy_strided_src(m, std::size_t{0}, l) } -> std::same_as<Status>;
  { s.copy2d(m, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{0}) }
      -> std::same_as<Status>;
  s.index_select(s, l, l, std::size_t{0});
  s.gather(l, s, l, std::size_t{0});
  { m.scatter_set(l, s, l, s, l, std::size_t{0}) } -> std::same_as<Status>;
  s.reduce_op(ReduceOp::Sum, l, std::span<const std::size_t>());
  s.matmul(s, std::array<std::size_t, 4>{}, l, l);
};

template <class D>
concept BackendDevice = requires(const D& d, const Shape& shape, DType dt, const CpuStorage& host) {
  D::create(std::size_t{0});
  { d.location() } -> std::same_as<DeviceLocation>;
  { d.same_device(d) } -> std::same_as<bool>;
  d.zeros_impl(shape, dt);
  d.alloc_uninit(shape, dt);
  d.storage_from_slice(std::span<const float>());
  d.storage_from_cpu_storage(host);
  d.storage_from_cpu_storage_owned(CpuStorage(host));
};

static_assert(BackendStorage<CpuStorage> && BackendStorage<MetalStorage>);
static_assert(BackendDevice<CpuDevice> && BackendDevice<MetalDevice>);

// The CUDA placeholder storage: never holds data, never constructed.
struct CudaStorage {};

class CustomOp1;
class CustomOp2;
class InplaceOp1;

class Storage {
 public:
  enum class Backend : uint8_t { Cpu, Cuda, Metal };
  using Variant = std::variant<CpuStorage, CudaStorage, MetalStorage>;

  Storage(CpuStorage s) : v_(std::in_place_index<0>, std::move(s)) {}
  Storage(CudaStorage s) : v_(std::in_place_index<1>, s) {}
  Storage(MetalStorage s) : v_(std::in_place_index<2>, std::move(s)) {}

  Backend backend() const { return static_cast<Backend>(v_.index()); }
  const CpuStorage* as_cpu() const { return std::get_if<CpuStorage>(&v_); }
  CpuStorage* as_cpu() { return std::get_if<CpuStorage>(&v_); }
  const MetalStorage* as_metal() const { return std::get_if<MetalStorage>(&v_); }
  MetalStorage* as_metal() { return std::get_if<MetalStorage>(&v_); }

  DType dtype() const;
  Device device() const;

  // Checks. Failures: "device mismatch in {op}, lhs: {}, rhs: {}" and
  // "dtype mismatch in {op}, lhs: {}, rhs: {}".
  Status same_device(const Storage& rhs, std::string_view op) const;
  Status same_dtype(const Storage& rhs, std::string_view op) const;
  // Both checks in order: device first, then element type.
  Status same_device_and_dtype(const Storage& rhs, std::string_view op) const;

  // Single-operand operations.
  Result<Storage> try_clone(const Layout& layout) const;
  Result<Storage> to_dtype(const Layout& layout, DType dtype) const;
  Status const_set(const Scalar& value, const Layout& layout);
  // A host copy of the whole storage (read-back).
  Result<CpuStorage> to_cpu_storage() const;

  // Strided copies; self is the source. No up-front checks: a pair of
  // storages on different backends fails as a device mismatch naming "copy"
  // or "copy2d".
  Status copy_strided_src(Storage& dst, std::size_t dst_offset, const Layout& src_layout) const;
  Status copy2d(Storage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride, std::size_t dst_stride,
                std::size_t src_offset, std::size_t dst_offset) const;

  // Selection by index storages of any element type (the backends decide).
  Result<Storage> index_select(const Storage& ids, const Layout& layout, const Layout& ids_layout,
                               std::size_t dim) const;
  Result<Storage> gather(const Layout& layout, const Storage& ids, const Layout& ids_layout, std::size_t dim) const;
  Status scatter_set(const Layout& layout, const Storage& ids, const Layout& ids_layout, const Storage& src,
                     const Layout& src_layout, std::size_t dim);

  Result<Storage> reduce_op(ReduceOp op, const Layout& layout, std::span<const std::size_t> dims) const;

  // Custom operations: the forward of this storage's backend.
  Result<std::pair<Storage, Shape>> apply_op1(const Layout& layout, const CustomOp1& c) const;
  Result<std::pair<Storage, Shape>> apply_op2(const Layout& layout, const Storage& rhs, const Layout& rhs_layout,
                                              const CustomOp2& c) const;
  Status inplace_op1(const Layout& layout, const InplaceOp1& c);
  Result<Storage> matmul(const Storage& rhs, std::array<std::size_t, 4> bmnk, const Layout& lhs_layout,
                         const Layout& rhs_layout) const;

  // Convolutions of one group; this storage is the input. Devices, then
  // element types, are checked under the operation's name.
  Result<Storage> conv1d(const Layout& l, const Storage& kernel, const Layout& kernel_l,
                         const ParamsConv1D& params) const;
  Result<Storage> conv2d(const Layout& l, const Storage& kernel, const Layout& kernel_l,
                         const ParamsConv2D& params) const;
  Result<Storage> conv_transpose1d(const Layout& l, const Storage& kernel, const Layout& kernel_l,
                                   const ParamsConvTranspose1D& params) const;
  Result<Storage> conv_transpose2d(const Layout& l, const Storage& kernel, const Layout& kernel_l,
                                   const ParamsConvTranspose2D& params) const;

  // Single-operand element maps, run where the storage lives.
  template <class Op>
  Result<Storage> unary_impl(const Layout& layout) const;
  Result<Storage> affine(const Layout& layout, double mul, double add) const;
  Result<Storage> powf(const Layout& layout, double e) const;

  // Element-wise operations: devices are checked first, then element types,
  // with the operation's name; then the backend runs.
  template <class Op>
  Result<Storage> binary_impl(const Storage& rhs, const Layout& lhs_l, const Layout& rhs_l) const;
  Result<Storage> cmp(ComparisonOp op, const Storage& rhs, const Layout& lhs_l, const Layout& rhs_l) const;
  // This storage is the condition; on_true and on_false share its device and
  // one element type ("where").
  Result<Storage> where_cond(const Layout& layout, const Storage& on_true, const Layout& true_l,
                             const Storage& on_false, const Layout& false_l) const;

  // Routing frames. `cpu(const CpuStorage&)` and `metal(const MetalStorage&)`
  // return a Result of their backend's storage; a CUDA storage answers
  // CudaNotBuilt.
  template <class CpuF, class MetalF>
  Result<Storage> route1(CpuF&& cpu, MetalF&& metal) const;
  // Two operands already checked (or unchecked, for the copies): both on the
  // CPU or both on Metal, else the mismatch arm naming both locations.
  template <class CpuF, class MetalF>
  Result<Storage> route2(const Storage& rhs, std::string_view op, CpuF&& cpu, MetalF&& metal) const;

 private:
  Variant v_;
};

// Wraps a backend result into a Storage result.
template <class B>
Result<Storage> wrap_storage(Result<B> r) {
  if (!r.ok()) return std::move(r).error();
  return Storage(std::move(r).value());
}

template <class CpuF, class MetalF>
Result<Storage> Storage::route1(CpuF&& cpu, MetalF&& metal) const {
  switch (backend()) {
    case Backend::Cpu: return wrap_storage(cpu(std::get<CpuStorage>(v_)));
    case Backend::Metal: return wrap_storage(metal(std::get<MetalStorage>(v_)));
    case Backend::Cuda: break;
  }
  return Error(Error::CudaNotBuilt{});
}

template <class CpuF, class MetalF>
Result<Storage> Storage::route2(const Storage& rhs, std::string_view op, CpuF&& cpu, MetalF&& metal) const {
  if (backend() == Backend::Cpu && rhs.backend() == Backend::Cpu) {
    return wrap_storage(cpu(std::get<CpuStorage>(v_), std::get<CpuStorage>(rhs.v_)));
  }
  if (backend() == Backend::Metal && rhs.backend() == Backend::Metal) {
    return wrap_storage(metal(std::get<MetalStorage>(v_), std::get<MetalStorage>(rhs.v_)));
  }
  if (backend() == Backend::Cuda && rhs.backend() == Backend::Cuda) return Error(Error::CudaNotBuilt{});
  return Error::bt(Error(Error::BinaryDeviceMismatch{std::string(op), device().location(), rhs.device().location()}));
}

// Device operations that build a Storage.
template <HostElement T>
Result<Storage> Device::storage(T value) const {
  return storage_from_slice<T>(std::span<const T>(&value, 1));
}

template <HostElement T>
Result<Storage> Device::storage_from_slice(std::span<const T> data) const {
  switch (kind()) {
    case Kind::Cpu: return wrap_storage(CpuDevice().storage_from_slice<T>(data));
    case Kind::Metal: return wrap_storage(as_metal()->storage_from_slice<T>(data));
    case Kind::Cuda: break;
  }
  return cuda_not_built();
}

}  // namespace ondrel
