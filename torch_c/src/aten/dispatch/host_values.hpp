// Host value vectors, host constants and result wrapping: what handlers that
// compute on the host share.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"
#include "python/py.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

// The product of two int64 values wrapping on overflow, as integer tensors multiply.
inline int64_t wrapping_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Result values a handler holds on the host (a reduction's few outputs), as
// float64 or int64, before write_flat makes them a tensor.
struct Flat {
  std::variant<std::vector<double>, std::vector<int64_t>> values;
  bool is_f64() const { return values.index() == 0; }
  std::size_t size() const { return std::visit([](const auto& v) { return v.size(); }, values); }
  // A flat of the same variant holding n zeros.
  Flat empty_like(std::size_t n) const;
};

// The elements of an integer tensor (an index) in row-major order as int64.
std::vector<int64_t> int64_values(std::string_view op, const ondrel::Tensor& t);
// A tensor of `shape` on `device` in the dtype's storage type.
ondrel::Tensor write_flat(std::string_view op, Flat flat, std::vector<std::size_t> shape, const ondrel::Device& device,
                          Tag dtype);

// A zero-dimensional tensor holding the value, converted through `chain`
// (at most two steps for a float, one for an integer) on the CPU first.
ondrel::Result<ondrel::Tensor> host_const(double value, std::span<const ondrel::DType> chain,
                                          const ondrel::Device& device);
ondrel::Result<ondrel::Tensor> host_const(int64_t value, std::span<const ondrel::DType> chain,
                                          const ondrel::Device& device);
ondrel::Result<ondrel::Tensor> host_const(uint8_t value, const ondrel::Device& device);
// A tensor of `shape` (zero-dimensional for none) filled with the value.
ondrel::Result<ondrel::Tensor> host_full(double value, ondrel::DType storage,
                                         std::optional<std::vector<std::size_t>> shape, const ondrel::Device& device);
ondrel::Result<ondrel::Tensor> host_full(int64_t value, ondrel::DType storage,
                                         std::optional<std::vector<std::size_t>> shape, const ondrel::Device& device);
ondrel::Result<ondrel::Tensor> host_vec(std::vector<double> values, std::vector<std::size_t> shape,
                                        ondrel::DType storage, const ondrel::Device& device);
ondrel::Result<ondrel::Tensor> host_vec(std::vector<float> values, std::vector<std::size_t> shape,
                                        ondrel::DType storage, const ondrel::Device& device);

// The operand converted to a storage type.
ondrel::Tensor operand_in(std::string_view op, const ondrel::Tensor& t, ondrel::DType storage);
// The storage type of a dtype on a device kind; float64 on Metal is refused.
ondrel::DType storage_for(std::string_view op, Tag dtype, ondrel::Device::Kind kind);
// The tensor on the CPU as F64 (moved first, then converted).
ondrel::Result<ondrel::Tensor> widen_f64_host(const ondrel::Tensor& t);

using FloatNarrower = double (*)(double);
using IntNarrower = int64_t (*)(int64_t);
FloatNarrower float_narrower(Tag dtype);
IntNarrower int_narrower(Tag dtype);

// The Python value of a one-element tensor of the common kinds (float32 and
// float64 under a float tag, int64) read where it lies on the CPU: float32
// widens exactly. None for anything else, to be read the long way.
std::optional<PyRef> one_cpu_value(const tensor::PyTensorBase& t);

// The engine result as a new object of the registered tensor class under
// the tag; `tagged` stops before the object.
tensor::PyTensorBase tagged(ondrel::Tensor t, Tag dtype);
PyRef finish(ondrel::Tensor t, Tag dtype);

}  // namespace torch_c::aten
