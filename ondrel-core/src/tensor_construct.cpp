// Tensor construction from host data and from nothing, and the conversions to
// another element type or device.
#include <algorithm>
#include <cstring>
#include <optional>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {

// A shape whose element count cannot be computed is treated as a mismatch, the same as a wrong
// length. Dimensions 2 and 3 need a length of 6, and a shape with a zero dimension needs a length
// of 0.
Status Tensor::check_buffer_size(std::size_t len, const Shape& shape) {
  std::optional<std::size_t> n = shape.checked_elem_count();
  if (!n || *n != len) return Error::bt(Error::BufferSizeMismatch{len, shape});
  return {};
}

// The length is checked while `storage` still holds its data; both paths below move it away. The
// resulting tensor has no recorded operation, so it starts a gradient graph instead of continuing
// one.
Result<Tensor> Tensor::from_host_storage(CpuStorage storage, Shape shape, const Device& device, bool is_variable) {
  ONDREL_TRY(check_buffer_size(storage.len(), shape));
  // A host result stays where it is: no device copy, no wrapping result.
  if (device.is_cpu()) return from_storage(Storage(std::move(storage)), std::move(shape), BackpropOp::none(), is_variable);
  // The storage is handed over by move, so the device may take the host buffer instead of reading
  // from a borrowed one. On failure the host data is gone with it.
  Result<Storage> s = device.storage_from_cpu_storage_owned(std::move(storage));
  if (!s.ok()) return std::move(s).error();
  return from_storage(std::move(s).value(), std::move(shape), BackpropOp::none(), is_variable);
}

namespace {

// A host tensor of the bytes' elements, copied once over the worker pool's
// fixed chunk grid into storage that is not cleared first.
template <HostElement T>
Result<Tensor> host_copy(std::span<const uint8_t> bytes, std::span<const std::size_t> dims) {
  // The division is exact because convert_slice calls this only for a whole, nonzero number of
  // elements.
  const std::size_t n = bytes.size() / sizeof(T);
  HostVec<T> data(n);
  // Chunks are ranges of bytes, not elements. A boundary inside an element does no harm, as the
  // ranges do not overlap and together cover all n * sizeof(T) bytes.
  auto* out = reinterpret_cast<uint8_t*>(data.data());
  // Bytes: the copy grain in bytes of float32 elements.
  cpu::parallel_chunks(
      n * sizeof(T), [&](std::size_t b, std::size_t e) { std::memcpy(out + b, bytes.data() + b, e - b); },
      cpu::kGrainCopy * sizeof(float));
  return Tensor::from_vec_impl(std::move(data), Shape::from_dims(dims), Device::cpu(), false);
}

// Elements of width sizeof(T) read from bytes: in place when aligned, else
// through a temporary copy.
template <HostElement T>
Result<Tensor> convert_slice(std::span<const uint8_t> bytes, std::span<const std::size_t> dims, const Device& device) {
  // For 12 bytes of float, n is 3 and the host shortcut applies. It is skipped for an empty
  // buffer, for a length that is not a multiple of the element width, and for other devices.
  const std::size_t n = bytes.size() / sizeof(T);
  if (device.is_cpu() && n * sizeof(T) == bytes.size() && n != 0) return host_copy<T>(bytes, dims);
  // Raw bytes can start at any address, and reading them through a misaligned T pointer is
  // undefined. A float buffer starting at address 4098 leaves a remainder of 2 and takes the
  // copying path below.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) == 0) {
    return Tensor::from_slice<T>(std::span<const T>(reinterpret_cast<const T*>(bytes.data()), n), dims, device);
  }
  std::vector<T> tmp(n);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(tmp.data(), bytes.data(), n * sizeof(T));
  return Tensor::from_slice<T>(std::span<const T>(tmp), dims, device);
}

// One-byte types have no alignment to satisfy and their element count is the byte count, so the
// bytes are viewed in place on any device.
template <HostElement T>
Result<Tensor> byte_slice(std::span<const uint8_t> bytes, std::span<const std::size_t> dims, const Device& device) {
  static_assert(sizeof(T) == 1);
  return Tensor::from_slice<T>(std::span<const T>(reinterpret_cast<const T*>(bytes.data()), bytes.size()), dims,
                               device);
}

}  // namespace

// Reads the bytes as elements of `dtype` in the host's byte order, with no swapping. One-byte
// types go through byte_slice, wider ones through convert_slice, and the remaining types leave the
// switch to be stored as uninterpreted bytes.
Result<Tensor> Tensor::from_raw_buffer(std::span<const uint8_t> bytes, DType dtype, std::span<const std::size_t> dims,
                                       const Device& device) {
  switch (dtype) {
    case DType::U8: return byte_slice<uint8_t>(bytes, dims, device);
    case DType::I8: return byte_slice<int8_t>(bytes, dims, device);
    case DType::F8E4M3: return byte_slice<f8e4m3>(bytes, dims, device);
    case DType::U32: return convert_slice<uint32_t>(bytes, dims, device);
    case DType::I16: return convert_slice<int16_t>(bytes, dims, device);
    case DType::I32: return convert_slice<int32_t>(bytes, dims, device);
    case DType::I64: return convert_slice<int64_t>(bytes, dims, device);
    case DType::BF16: return convert_slice<bf16>(bytes, dims, device);
    case DType::F16: return convert_slice<f16>(bytes, dims, device);
    case DType::F32: return convert_slice<float>(bytes, dims, device);
    case DType::F64: return convert_slice<double>(bytes, dims, device);
    // Named one by one with no default, so that a compiler can warn when a new DType is not
    // handled. After the break, one byte per element is expected: dimensions 2 and 3 need 6 bytes,
    // even for F4.
    case DType::F6E2M3:
    case DType::F6E3M2:
    case DType::F4:
    case DType::F8E8M0: break;
  }
  // Storage-only types: one opaque byte per element.
  ONDREL_TRY(check_buffer_size(bytes.size(), Shape::from_dims(dims)));
  // Starts out as the Cuda error, which the Cuda case leaves in place; the other two cases
  // overwrite it.
  Result<Storage> s = Error::bt(Error::msg("CUDA support not compiled"));
  switch (device.kind()) {
    case Device::Kind::Cpu:
      // The vector is built from the iterators and so owns a copy; the tensor does not depend on
      // the caller's buffer afterwards.
      s = Storage(CpuStorage::opaque(dtype, HostVec<uint8_t>(bytes.begin(), bytes.end())));
      break;
    case Device::Kind::Metal: s = wrap_storage(device.as_metal()->storage_from_bytes(bytes, dtype, "safetensors_view")); break;
    case Device::Kind::Cuda: break;
  }
  if (!s.ok()) return std::move(s).error();
  return from_storage(std::move(s).value(), Shape::from_dims(dims), BackpropOp::none(), false);
}

namespace {

// Up to this many bytes a host constant is written by one loop on the
// calling thread, into storage allocated once and not cleared first.
constexpr std::size_t kSmallFillBytes = std::size_t{1} << 14;

// The vector starts with indeterminate contents, so the fill must cover it from begin to end
// before it becomes a storage. With n of 0 the fill does nothing.
template <class T>
Storage small_host_filled(std::size_t n, T value) {
  HostVec<T> v = host_vec_uninit<T>(n);
  std::fill(v.begin(), v.end(), value);
  return Storage(CpuStorage(std::move(v)));
}

// A small host storage of the shape's elements, each 0 or 1 by `one`; none
// for a device other than the CPU, a type outside the plain ones, or a
// larger shape (those go through the device's allocation and fill).
std::optional<Storage> small_host_constant(const Shape& shape, DType dtype, const Device& device, bool one) {
  if (!device.is_cpu()) return std::nullopt;
  const std::optional<std::size_t> n = shape.checked_elem_count();
  // The limit is counted in elements of the widest type for all types: 16384 / 8 gives 2048
  // elements, so 2048 U8 values use only 2 KiB while 2048 F64 values use the full 16 KiB. An
  // uncomputable element count also goes to the device path, which has a Result to report it in.
  if (!n || *n > kSmallFillBytes / sizeof(double)) return std::nullopt;
  switch (dtype) {
    case DType::U8: return small_host_filled<uint8_t>(*n, one ? 1 : 0);
    case DType::I8: return small_host_filled<int8_t>(*n, one ? 1 : 0);
    case DType::I16: return small_host_filled<int16_t>(*n, one ? 1 : 0);
    case DType::I32: return small_host_filled<int32_t>(*n, one ? 1 : 0);
    case DType::I64: return small_host_filled<int64_t>(*n, one ? 1 : 0);
    case DType::F32: return small_host_filled<float>(*n, one ? 1.0f : 0.0f);
    case DType::F64: return small_host_filled<double>(*n, one ? 1.0 : 0.0);
    // The other types, U32 and the 16-bit floats among them, take the general path even when the
    // shape is small.
    default: return std::nullopt;
  }
}

}  // namespace

// `shape` is lent to the allocation first and moved into the tensor last; moving it earlier would
// leave the allocation with an emptied shape.
Result<Tensor> Tensor::zeros_impl(Shape shape, DType dtype, const Device& device, bool is_variable) {
  if (std::optional<Storage> small = small_host_constant(shape, dtype, device, false))
    return from_storage(std::move(*small), std::move(shape), BackpropOp::none(), is_variable);
  Result<Storage> s = device.zeros(shape, dtype);
  if (!s.ok()) return std::move(s).error();
  return from_storage(std::move(s).value(), std::move(shape), BackpropOp::none(), is_variable);
}

// Tries the small host path as zeros_impl does, then allocates and fills in two steps, where
// zeros_impl needs a single device call.
Result<Tensor> Tensor::ones_impl(Shape shape, DType dtype, const Device& device, bool is_variable) {
  if (std::optional<Storage> small = small_host_constant(shape, dtype, device, true))
    return from_storage(std::move(*small), std::move(shape), BackpropOp::none(), is_variable);
  // The contents are indeterminate until const_set has succeeded. A failed fill returns before
  // from_storage, so no tensor can expose them.
  Result<Storage> s = device.alloc_uninit(shape, dtype);
  if (!s.ok()) return std::move(s).error();
  Storage storage = std::move(s).value();
  Status st = storage.const_set(Scalar::one(dtype), Layout::contiguous(shape));
  if (!st.ok()) return std::move(st).error();
  return from_storage(std::move(storage), std::move(shape), BackpropOp::none(), is_variable);
}

// Takes over shape, type and device but not the layout: from_storage gives the result a contiguous
// layout at offset 0, even when this tensor is a strided view. It is neither a variable nor linked
// to this tensor's graph; ones_like behaves the same.
Result<Tensor> Tensor::zeros_like() const { return zeros_impl(shape(), dtype(), device(), false); }

Result<Tensor> Tensor::ones_like() const { return ones_impl(shape(), dtype(), device(), false); }

// With an unchanged type the same handle is returned, sharing identity and storage, and no
// operation is recorded.
Result<Tensor> Tensor::to_dtype(DType target) const {
  if (target == dtype()) return *this;
  // The lambda limits the life of the read guard, so the storage lock is released before the
  // result tensor is built.
  Result<Storage> converted = [&] {
    StorageReadGuard guard = storage();
    return guard->to_dtype(layout(), target);
  }();
  if (!converted.ok()) return std::move(converted).error();
  // Recorded only when this tensor is tracked; otherwise new1 returns an empty op. The target type
  // is kept as a number in the op's parameters.
  BackpropOp op = BackpropOp::new1(*this, OpKind::ToDType, {static_cast<std::size_t>(target)});
  // The result gets a contiguous layout, so the converted storage must hold just the selected
  // elements, packed in the order of this tensor's layout.
  return from_storage(std::move(converted).value(), shape(), std::move(op), false);
}

// Like to_dtype, returns the same handle when nothing has to move. Transfers run only between the
// host and Metal; other pairs end in an error.
Result<Tensor> Tensor::to_device(const Device& target) const {
  if (device().same_device(target)) return *this;
  // The read guard lives only inside the lambda, so the source stays locked against writers during
  // the transfer and is free again afterwards.
  Result<Storage> moved = [&]() -> Result<Storage> {
    StorageReadGuard guard = storage();
    const Storage& src = *guard;
    auto not_yet = [&]() -> Result<Storage> {
      return Error::bt(Error::msg("not implemented yet, self.device: " + device().debug() +
                                  ", device: " + target.debug()));
    };
    switch (src.backend()) {
      case Storage::Backend::Cpu:
        if (target.is_metal()) return wrap_storage(target.as_metal()->storage_from_cpu_storage(*src.as_cpu()));
        if (target.is_cuda()) return cuda_not_built();
        return not_yet();  // CPU to CPU is the same device
      case Storage::Backend::Metal:
        if (target.is_cpu()) return wrap_storage(src.as_metal()->to_cpu_storage());
        return not_yet();
      case Storage::Backend::Cuda:
        if (target.is_cpu()) return cuda_not_built();
        return not_yet();
    }
    return not_yet();
  }();
  if (!moved.ok()) return std::move(moved).error();
  BackpropOp op = BackpropOp::new1(*this, OpKind::ToDevice);
  Storage storage = std::move(moved).value();
  // The transfers receive no layout and carry the storage as a whole, so the source's layout still
  // fits: a view at offset 3 is again a view at offset 3 on the target. from_storage would be
  // wrong here, as it assumes contiguous data from offset 0.
  return from_parts(std::move(storage), layout(), std::move(op), dtype(), target);
}

}  // namespace ondrel
