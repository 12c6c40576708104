// Host storage of the CPU device: one typed host vector per element type, the
// storage-only types as one opaque byte per element.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ondrel/binary_op.hpp"
#include "ondrel/convolution.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/device_location.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"

namespace ondrel {

// The bytes of a storage-only element type; one byte per element.
template <DType D>
struct OpaqueBytes {
  HostVec<uint8_t> bytes;
};

class CpuDevice;

class CpuStorage {
 public:
  // One alternative per DType, in DType order: the index is the DType.
  using Variant = std::variant<HostVec<uint8_t>, HostVec<uint32_t>, HostVec<int16_t>, HostVec<int8_t>,
                               HostVec<int32_t>, HostVec<int64_t>, HostVec<bf16>, HostVec<f16>, HostVec<float>,
                               HostVec<double>, HostVec<f8e4m3>, OpaqueBytes<DType::F6E2M3>,
                               OpaqueBytes<DType::F6E3M2>, OpaqueBytes<DType::F4>, OpaqueBytes<DType::F8E8M0>>;
  static_assert(std::variant_size_v<Variant> == kDTypeCount);

  template <HostElement T>
  explicit CpuStorage(HostVec<T> data) : v_(std::in_place_type<HostVec<T>>, std::move(data)) {}
  explicit CpuStorage(Variant v) : v_(std::move(v)) {}

  // A storage of a storage-only type holding the given bytes, one per element.
  // Panics for a computable type.
  static CpuStorage opaque(DType dtype, HostVec<uint8_t> bytes);

  DType dtype() const { return static_cast<DType>(v_.index()); }
  std::size_t len() const;  // elements held
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The whole vector as a slice of T, or WrongDType "unexpected dtype".
  template <HostElement T>
  Result<std::span<const T>> as_slice() const;
  template <HostElement T>
  Result<std::span<T>> as_mut_slice();

  // A storage over this storage's memory, its bytes read as elements of
  // `dtype` (as many whole ones as fit): writes through either show in the
  // other. A type of less than a byte per element is refused.
  Result<CpuStorage> bytes_as(DType dtype) const;

  // Backend operations.
  CpuStorage try_clone(const Layout& layout) const { return *this; }
  CpuDevice device() const;
  CpuStorage to_cpu_storage() const { return *this; }

  // Writes the scalar into every element of the view; the scalar must be of
  // the storage's own type. A failure leaves the storage unchanged.
  Status const_set(const Scalar& value, const Layout& layout);

  // The view's elements converted to `dtype`, contiguous in row-major order.
  Result<CpuStorage> to_dtype(const Layout& layout, DType dtype) const;

  // Strided copies into another storage of the same element type (bits
  // only, so the storage-only types too): the view `layout` of this storage
  // as one row-major run from `dst_offset`; d1 rows of d2 elements.
  Status copy_strided_src(CpuStorage& dst, std::size_t dst_offset, const Layout& layout) const;
  Status copy2d(CpuStorage& dst, std::size_t d1, std::size_t d2, std::size_t src_stride,
                std::size_t dst_stride, std::size_t src_offset, std::size_t dst_offset) const;

  // Selection along `dim` by an index storage of U8, U32 or I64 elements.
  Result<CpuStorage> index_select(const CpuStorage& ids, const Layout& layout, const Layout& ids_layout,
                                  std::size_t dim) const;
  Result<CpuStorage> gather(const Layout& layout, const CpuStorage& ids, const Layout& ids_layout,
                            std::size_t dim) const;
  // Writes `src` into this storage in place at the positions `ids` names.
  Status scatter_set(const Layout& layout, const CpuStorage& ids, const Layout& ids_layout, const CpuStorage& src,
                     const Layout& src_layout, std::size_t dim);

  // Sums over any dims; minimum, maximum and their positions over one dim.
  Result<CpuStorage> reduce_op(ReduceOp op, const Layout& layout, std::span<const std::size_t> dims) const;

  // b products of (m x k) by (k x n) matrices: row-major [b, m, n].
  Result<CpuStorage> matmul(const CpuStorage& rhs, std::array<std::size_t, 4> bmnk, const Layout& lhs_layout,
                            const Layout& rhs_layout) const;

  // Convolutions of one group; this storage is the input (cpu_backend/conv.hpp).
  Result<CpuStorage> conv1d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                            const ParamsConv1D& params) const;
  Result<CpuStorage> conv2d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                            const ParamsConv2D& params) const;
  Result<CpuStorage> conv_transpose1d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                      const ParamsConvTranspose1D& params) const;
  Result<CpuStorage> conv_transpose2d(const Layout& l, const CpuStorage& kernel, const Layout& kernel_l,
                                      const ParamsConvTranspose2D& params) const;

  // A unary operation (Abs, Cos, ... GeluErf of unary_op.hpp) over the view;
  // a storage-only type is refused with DTypeNotSupported "unary".
  template <class Op>
  Result<CpuStorage> unary_impl(const Layout& layout) const;
  // x * mul + add in the element type, mul and add converted to it first; a
  // storage-only type is refused with DTypeNotSupported "map1".
  Result<CpuStorage> affine(const Layout& layout, double mul, double add) const;
  // x ^ e on the floating types; others refused with DTypeNotSupported "powf".
  Result<CpuStorage> powf(const Layout& layout, double e) const;

  // Element-wise two-operand arithmetic over two views of one shape (Op is
  // op::Add, op::Sub, op::Mul, op::Div, op::Maximum or op::Minimum); both
  // storages must hold one computable type, else BinaryDTypeMismatch with
  // Op::name. The result has that type.
  template <class Op>
  Result<CpuStorage> binary_impl(const CpuStorage& rhs, const Layout& lhs_l, const Layout& rhs_l) const;
  // 1 where the comparison holds, else 0, as a U8 storage; both storages must
  // hold one computable type, else BinaryDTypeMismatch "cmp".
  Result<CpuStorage> cmp(ComparisonOp op, const CpuStorage& rhs, const Layout& lhs_l, const Layout& rhs_l) const;
  // This storage is the condition (an integer type, else DTypeNotSupported
  // "where-cond"); on_true and on_false must hold one computable type, else
  // BinaryDTypeMismatch "where". Element i comes from on_true where the
  // condition's element i is not zero, else from on_false.
  Result<CpuStorage> where_cond(const Layout& layout, const CpuStorage& on_true, const Layout& true_l,
                                const CpuStorage& on_false, const Layout& false_l) const;

 private:
  Variant v_;
};

template <HostElement T>
Result<std::span<const T>> CpuStorage::as_slice() const {
  if (const auto* v = std::get_if<HostVec<T>>(&v_)) return std::span<const T>(v->data(), v->size());
  return Error::bt(Error(Error::WrongDType{"unexpected dtype", WithDType<T>::dtype, dtype()}));
}
template <HostElement T>
Result<std::span<T>> CpuStorage::as_mut_slice() {
  if (auto* v = std::get_if<HostVec<T>>(&v_)) return std::span<T>(v->data(), v->size());
  return Error::bt(Error(Error::WrongDType{"unexpected dtype", WithDType<T>::dtype, dtype()}));
}

// The storage's vector as a slice of T (the per-type host interface).
template <HostElement T>
Result<std::span<const T>> cpu_storage_as_slice(const CpuStorage& s) {
  return s.as_slice<T>();
}

// The CPU device: no state; every CPU storage belongs to it.
class CpuDevice {
 public:
  static Result<CpuDevice> create(std::size_t ordinal) { return CpuDevice(); }
  DeviceLocation location() const { return DeviceLocation::cpu(); }
  bool same_device(const CpuDevice&) const { return true; }

  // Zero elements of the shape's count; refuses storage-only types ("zeros").
  Result<CpuStorage> zeros_impl(const Shape& shape, DType dtype) const;
  // Elements of the shape's count with unspecified contents ("alloc_uninit").
  Result<CpuStorage> alloc_uninit(const Shape& shape, DType dtype) const;

  template <HostElement T>
  Result<CpuStorage> storage_from_slice(std::span<const T> data) const {
    return CpuStorage(HostVec<T>(data.begin(), data.end()));
  }
  Result<CpuStorage> storage_from_cpu_storage(const CpuStorage& s) const { return CpuStorage(s); }
  Result<CpuStorage> storage_from_cpu_storage_owned(CpuStorage s) const { return s; }
};

inline CpuDevice CpuStorage::device() const { return CpuDevice(); }

}  // namespace ondrel
