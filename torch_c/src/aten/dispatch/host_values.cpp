/*
 * Builds tensors from host values, reads small results back to the host, and rounds or wraps
 * single values to a dtype. The builders start from a CPU tensor, apply any conversion there and
 * only then move it to the target device, so the wide host types stay on the host. Functions that
 * return a Result hand engine errors to their caller, while those that take an operator key raise
 * them. The narrowers let buffers of double or int64_t hold the values a narrower dtype would
 * have.
 */
#include "aten/dispatch/host_values.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "objects/dtype.hpp"
#include "python/err.hpp"
#include "objects/gates.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/shape.hpp"
#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"

namespace torch_c::aten {
namespace {

using ondrel::DType;
using ondrel::Result;
using ondrel::Tensor;

// The error is moved out only on the failing path, so the value is still whole when it is taken
// below.
Tensor unwrap(std::string_view op, Result<Tensor> r) {
  if (!r.ok()) err::raise(err::ondrel_err(op, std::move(r).error()));
  return std::move(r).value();
}

// The operators' element-type conversion.
Result<Tensor> convert(const Tensor& t, DType to) { return reduced::to_dtype(t, to); }

double narrow_f32(double x) { return static_cast<double>(static_cast<float>(x)); }
double narrow_f64(double x) { return x; }

// Rounds once, in double, to the spacing of float16 values. Going through float first could round
// twice: 1 + 2^-11 + 2^-40 would become the tie 1 + 2^-11 and then 1, while here it gives 1 +
// 2^-10.
double narrow_f16(double x) {
  if (!std::isfinite(x)) return x;
  uint64_t bits = std::bit_cast<uint64_t>(x);
  int e = static_cast<int>((bits >> 52) & 0x7ff);
  // The spacing is 2^-10 of the value's power of two: 1.0 has the biased exponent 1023, so s is
  // 2^-10. The floor of 1009 keeps s at 2^-24, the fixed step of float16 subnormals, for
  // everything smaller, zero included.
  double s = std::ldexp(1.0, std::max(e, 1009) - 1033);
  double r = std::nearbyint(x / s) * s;
  // Tested after rounding, since that decides the overflow: with s = 32, 65519 rounds to 65504 and
  // stays finite, while 65520 is a tie that goes to the even 2048 * 32 = 65536 and becomes
  // infinity.
  if (std::fabs(r) > 65504.0) return std::copysign(std::numeric_limits<double>::infinity(), x);
  return ondrel::f16::from_f32(static_cast<float>(r)).to_f64();
}

double narrow_bf16(double x) { return ondrel::bf16::from_f32(static_cast<float>(x)).to_f64(); }

int64_t narrow_identity(int64_t v) { return v; }
int64_t narrow_bool(int64_t v) { return v != 0 ? 1 : 0; }
// The integer narrowers wrap modulo the width instead of clamping: 300 becomes 44 here and -1
// becomes 255, while narrow_i8 turns 200 into -56.
int64_t narrow_u8(int64_t v) { return static_cast<int64_t>(static_cast<uint8_t>(v)); }
int64_t narrow_u32(int64_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }
int64_t narrow_i8(int64_t v) { return static_cast<int8_t>(v); }
int64_t narrow_i16(int64_t v) { return static_cast<int16_t>(v); }
int64_t narrow_i32(int64_t v) { return static_cast<int32_t>(v); }

// Runs the conversion steps in order on the CPU tensor, then uploads the last result. Each step
// rounds on its own, so a chain of two types can give another value than its last type alone. An
// empty chain leaves the element type as it is.
template <class T>
Result<Tensor> place(Result<Tensor> cpu, std::span<const DType> chain, const ondrel::Device& device) {
  if (!cpu.ok()) return cpu;
  Tensor t = std::move(cpu).value();
  for (DType step : chain) {
    Result<Tensor> next = convert(t, step);
    if (!next.ok()) return next;
    t = std::move(next).value();
  }
  if (device.is_cpu()) return t;
  // Checked after the chain, so a double constant is accepted for Metal once a step has narrowed
  // it.
  if (device.is_metal() && t.dtype() == DType::F64)
    return ondrel::Error::msg("host_const: refusing to place an f64 constant on " + device.location().debug() +
                              " -- Metal has no f64. The call site must narrow to the storage dtype first; if the "
                              "caller asked for float64 on mps, storage_for refuses it.");
  return t.to_device(device);
}

}  // namespace

// The result holds n zeros, not an empty buffer, and keeps this Flat's alternative, double or
// int64_t, whatever its length.
Flat Flat::empty_like(std::size_t n) const {
  if (is_f64()) return Flat{std::vector<double>(n, 0.0)};
  return Flat{std::vector<int64_t>(n, 0)};
}

std::vector<int64_t> int64_values(std::string_view op, const Tensor& t) {
  Tensor i = unwrap(op, t.dtype() == DType::I64 ? Result<Tensor>(t) : t.to_dtype(DType::I64));
  auto v = tensor::host_elements<int64_t>(i);
  if (!v.ok()) err::raise(err::ondrel_err(op, std::move(v).error()));
  return std::move(v).value();
}

Tensor write_flat(std::string_view op, Flat flat, std::vector<std::size_t> shape, const ondrel::Device& device,
                  Tag dtype) {
  // The tag's number is used directly as the dtype code, so the two numberings must stay the same.
  DType storage = dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  ondrel::Shape s(std::move(shape));
  // Values beyond the shape's element count are not part of the tensor.
  std::visit([&](auto& v) { if (v.size() > s.elem_count()) v.resize(s.elem_count()); }, flat.values);
  // Converted on the host, so only the storage type crosses to a device (the
  // wide host types may not exist there).
  const ondrel::Device cpu = ondrel::Device::cpu();
  // The shape is moved away here, so the trimming above has to come first. Trimming only shortens:
  // too few values reach from_vec as they are.
  Result<Tensor> built = flat.is_f64() ? Tensor::from_vec(std::move(std::get<0>(flat.values)), std::move(s), cpu)
                                       : Tensor::from_vec(std::move(std::get<1>(flat.values)), std::move(s), cpu);
  Tensor t = unwrap(op, convert(unwrap(op, std::move(built)), storage));
  return device.is_cpu() ? t : unwrap(op, t.to_device(device));
}

// Steps after the second are ignored, and the int64_t form below uses only the first.
Result<Tensor> host_const(double value, std::span<const DType> chain, const ondrel::Device& device) {
  if (chain.size() > 2) chain = chain.first(2);
  return place<double>(Tensor::new_scalar(value, ondrel::Device::cpu()), chain, device);
}

Result<Tensor> host_const(int64_t value, std::span<const DType> chain, const ondrel::Device& device) {
  if (chain.size() > 1) chain = chain.first(1);
  return place<int64_t>(Tensor::new_scalar(value, ondrel::Device::cpu()), chain, device);
}

Result<Tensor> host_const(uint8_t value, const ondrel::Device& device) {
  return place<uint8_t>(Tensor::new_scalar(value, ondrel::Device::cpu()), {}, device);
}

namespace {
// Serves both host_full overloads. The value keeps its own type until it is converted, so an
// int64_t such as 2^53 + 1 does not pass through a double, which could not hold it.
template <class T>
Result<Tensor> full_impl(T value, DType storage, std::optional<std::vector<std::size_t>> shape,
                         const ondrel::Device& device) {
  ondrel::Shape s = shape ? ondrel::Shape(std::move(*shape)) : ondrel::Shape();
  // The Metal kernels are not built for every storage type: those values are
  // filled whole on the host and uploaded.
  const auto no_kernels = device::mps_unsupported_int_dtypes();
  // On the CPU a tensor of one element or none is filled whole, so its
  // strides are the ones of a fresh tensor (a spread value keeps stride 0).
  const bool spread = device.is_cpu() ? s.elem_count() > 1
      : !(device.is_metal() && std::find(no_kernels.begin(), no_kernels.end(), storage) != no_kernels.end());
  if (spread) {
    // One value converted to the storage type is spread where the tensor
    // lives, so the result owns real storage of the shape and no block of
    // a wider type is ever made.
    const DType chain[] = {storage};
    Result<Tensor> one = host_const(value, chain, device);
    // Moving the vector out above leaves the optional engaged, so this still tells a call without
    // a shape, which wants the scalar itself, from one with a shape.
    if (!one.ok() || !shape) return one;
    Result<Tensor> wide = one.value().broadcast_as(std::move(s));
    if (!wide.ok()) return wide;
    // The broadcast is a view that repeats one element through stride 0; this step gives every
    // position its own storage.
    return wide.value().contiguous();
  }
  // Filled on the host in the value's own type, converted and uploaded.
  Result<Tensor> t = Tensor::full(value, std::move(s), ondrel::Device::cpu());
  if (!t.ok()) return t;
  Result<Tensor> c = convert(t.value(), storage);
  if (!c.ok() || device.is_cpu()) return c;
  return c.value().to_device(device);
}

template <class T>
Result<Tensor> vec_impl(std::vector<T> values, std::vector<std::size_t> shape, DType storage,
                        const ondrel::Device& device) {
  Result<Tensor> t = Tensor::from_vec(std::move(values), ondrel::Shape(std::move(shape)), ondrel::Device::cpu());
  if (!t.ok()) return t;
  // Values already of the storage type, such as floats for F32, skip the conversion. Otherwise the
  // tensor's own to_dtype is used here, not the `convert` of full_impl.
  Result<Tensor> c = t.value().dtype() == storage ? Result<Tensor>(t.value()) : t.value().to_dtype(storage);
  if (!c.ok() || device.is_cpu()) return c;
  return c.value().to_device(device);
}
}  // namespace

Result<Tensor> host_full(double value, DType storage, std::optional<std::vector<std::size_t>> shape,
                         const ondrel::Device& device) {
  return full_impl(value, storage, std::move(shape), device);
}
Result<Tensor> host_full(int64_t value, DType storage, std::optional<std::vector<std::size_t>> shape,
                         const ondrel::Device& device) {
  return full_impl(value, storage, std::move(shape), device);
}
Result<Tensor> host_vec(std::vector<double> values, std::vector<std::size_t> shape, DType storage,
                        const ondrel::Device& device) {
  return vec_impl(std::move(values), std::move(shape), storage, device);
}
Result<Tensor> host_vec(std::vector<float> values, std::vector<std::size_t> shape, DType storage,
                        const ondrel::Device& device) {
  return vec_impl(std::move(values), std::move(shape), storage, device);
}

// Converts the operand on the device where it lies; unlike widen_f64_host it does not bring it to
// the CPU first.
Tensor operand_in(std::string_view op, const Tensor& t, DType storage) { return unwrap(op, convert(t, storage)); }

// Takes only the device kind, so a caller can have float64 on Metal refused with a TypeError
// before it builds any tensor.
DType storage_for(std::string_view op, Tag dtype, ondrel::Device::Kind kind) {
  DType s = dtype::PyDtype::storage(dtype::TorchDType(static_cast<dtype::TorchDType::Code>(dtype)), op);
  if (kind == ondrel::Device::Kind::Metal && s == DType::F64)
    raise(PyExc_TypeError,
          "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64. Please use "
          "float32 instead.");
  return s;
}

// The move comes before the widening because the source device may have no f64, as with Metal.
Result<Tensor> widen_f64_host(const Tensor& t) {
  Tensor host = t;
  if (!t.device().is_cpu()) {
    Result<Tensor> moved = t.to_device(ondrel::Device::cpu());
    if (!moved.ok()) return moved;
    host = std::move(moved).value();
  }
  return convert(host, DType::F64);
}

// Float64 and the tags without a case get the identity, so the returned pointer is never null;
// int_narrower does the same for integers.
FloatNarrower float_narrower(Tag dtype) {
  switch (dtype) {
    case tag::kFloat32: return narrow_f32;
    case tag::kFloat16: return narrow_f16;
    case tag::kBFloat16: return narrow_bf16;
    default: return narrow_f64;
  }
}

IntNarrower int_narrower(Tag dtype) {
  switch (dtype) {
    case tag::kBool: return narrow_bool;
    case tag::kUInt8: return narrow_u8;
    case tag::kUInt32: return narrow_u32;
    case tag::kInt8: return narrow_i8;
    case tag::kInt16: return narrow_i16;
    case tag::kInt32: return narrow_i32;
    default: return narrow_identity;
  }
}

// Only bool is handed on explicitly. For any other dtype the tag is not used further, so the
// tensor must already have an element type that stands for that dtype.
tensor::PyTensorBase tagged(Tensor t, Tag dtype) {
  if (dtype == tag::kBool) return tensor::PyTensorBase::boolean(std::move(t));
  return tensor::PyTensorBase::new_(std::move(t));
}

// Wrapped straight into the registered tensor class: the door's promote
// then has nothing left to re-class.
PyRef finish(Tensor t, Tag dtype) {
  if (dtype == tag::kBool) return tensor::wrap(tagged(std::move(t), dtype));
  return tensor::wrap_engine(std::move(t));
}

namespace {
// The one element of a one-element CPU tensor whose element type is T, read
// where it lies; none when the storage is elsewhere or of another type.
template <class T>
std::optional<T> one_cpu_element(const Tensor& x) {
  // The guard has to outlive the span below, which points into the storage; the element is copied
  // out before the guard is released.
  ondrel::StorageReadGuard guard = x.storage();
  const ondrel::CpuStorage* cpu = guard->as_cpu();
  if (!cpu) return std::nullopt;
  ondrel::Result<std::span<const T>> values = cpu->as_slice<T>();
  if (!values.ok()) return std::nullopt;
  // A view may begin inside a larger buffer: the element at index 3 of a vector that starts its
  // storage is read at offset 3, not 0.
  const std::size_t at = x.layout().start_offset();
  if (at >= values.value().size()) return std::nullopt;
  return values.value()[at];
}
}  // namespace

// Any shape with one element qualifies, [1, 1] as well as a scalar. Storage type and dtype tag
// must both match, because the storage type alone does not settle which Python value is due; every
// other combination returns nullopt, which is no error.
std::optional<PyRef> one_cpu_value(const tensor::PyTensorBase& t) {
  if (t.kind() != tensor::ReprKind::Dense) return std::nullopt;
  const Tensor& x = t.tensor();
  if (x.elem_count() != 1) return std::nullopt;
  const Tag tag = static_cast<Tag>(t.dtype().code());
  // Widening the float to the double of a Python float is exact.
  if (x.dtype() == DType::F32 && is_float_kind(tag))
    if (std::optional<float> v = one_cpu_element<float>(x)) return PyRef::checked(PyFloat_FromDouble(*v));
  if (x.dtype() == DType::F64 && is_float_kind(tag))
    if (std::optional<double> v = one_cpu_element<double>(x)) return PyRef::checked(PyFloat_FromDouble(*v));
  // Limited to the int64 tag, so I64 storage under another dtype is declined.
  if (x.dtype() == DType::I64 && tag == tag::kInt64)
    if (std::optional<int64_t> v = one_cpu_element<int64_t>(x)) return PyRef::checked(PyLong_FromLongLong(*v));
  return std::nullopt;
}

}  // namespace torch_c::aten
