// Block-quantised weights: the CPU block vectors behind a quantised storage,
// the quantised tensor (blocks plus a logical shape) and the linear-layer
// weight that multiplies activations by a quantised or dequantised weight.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "ondrel/cpu_backend/memory/cpu_storage.hpp"
#include "ondrel/custom_op.hpp"
#include "ondrel/device.hpp"
#include "ondrel/quantized/ggml_dtype.hpp"
#include "ondrel/quantized/metal.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::quantized {

// A vector of the elements of one format (blocks, or plain f32/f16/bf16
// values); its bytes are the quantised blob.
class QuantizedType {
 public:
  virtual ~QuantizedType() = default;
  virtual GgmlDType dtype() const = 0;
  // dst (m x n) = lhs (m x k) x W^T with W this storage read as n rows of k
  // values; f32 on the barrier pool, f16 on the calling thread.
  virtual Status matmul_t(std::array<std::size_t, 3> mkn, std::span<const float> lhs, std::span<float> dst) const = 0;
  virtual Status matmul_t_f16(std::array<std::size_t, 3> mkn, std::span<const f16> lhs, std::span<f16> dst) const = 0;
  // Rows `ids` of a (rows x hidden) table, dequantised.
  virtual Result<CpuStorage> embedding(std::span<const uint32_t> ids, std::size_t rows, std::size_t hidden) const = 0;
  virtual CpuStorage dequantize(std::size_t elem_count) const = 0;
  virtual std::size_t storage_size_in_bytes() const = 0;
  virtual const uint8_t* as_ptr() const = 0;
  virtual std::size_t block_size() const = 0;
  // Overwrites every element from exactly elements x block_size values.
  virtual void from_float(std::span<const float> xs) = 0;
  virtual void from_float_imatrix(std::span<const float> xs, std::span<const float> imp, std::size_t n_per_row) = 0;
  std::size_t byte_size() const { return storage_size_in_bytes(); }
};

// floor(n / B) zero elements (n values for the float formats).
std::unique_ptr<QuantizedType> cpu_zeros(GgmlDType dtype, std::size_t elem_count);
// A copy of bytes taken as elements of the format; the length must be a
// multiple of the element size.
std::unique_ptr<QuantizedType> cpu_from_data(GgmlDType dtype, std::span<const uint8_t> bytes);

// Refuses a rank-0 shape and a last dimension that is not a multiple of B.
Status check_shape(const Shape& shape, std::size_t block_size);

// The blocks of a quantised tensor: a CPU block vector, or a Metal buffer.
class QStorage {
 public:
  QStorage(std::unique_ptr<QuantizedType> cpu) : v_(std::move(cpu)) {}
  QStorage(QMetalStorage metal) : v_(std::move(metal)) {}

  // Zero blocks for n values on the device.
  static Result<QStorage> zeros(const Device& device, std::size_t elem_count, GgmlDType dtype);
  // The blocks of a blob (its length a multiple of the element size) on the device.
  static Result<QStorage> from_data(std::span<const uint8_t> bytes, GgmlDType dtype, const Device& device);

  const QuantizedType* as_cpu() const {
    auto* p = std::get_if<0>(&v_);
    return p ? p->get() : nullptr;
  }
  const QMetalStorage* as_metal() const { return std::get_if<1>(&v_); }
  GgmlDType dtype() const;
  Device device() const;
  std::size_t storage_size_in_bytes() const;
  // Fills every block from `count` float32 values of `src` at element
  // `offset`; the source must sit on the same kind of device.
  Status quantize(const Storage& src, std::size_t offset, std::size_t count);
  // The first n values, dequantised, as a float32 tensor on the storage's device.
  Result<Tensor> dequantize(std::size_t elem_count, const Shape& shape) const;
  Result<std::vector<uint8_t>> data() const;

 private:
  std::variant<std::unique_ptr<QuantizedType>, QMetalStorage> v_;
};

class QTensor final : public CustomOp1 {
 public:
  QTensor(QStorage storage, Shape shape) : storage_(std::move(storage)), shape_(std::move(shape)) {}
  QTensor(std::unique_ptr<QuantizedType> storage, Shape shape) : storage_(std::move(storage)), shape_(std::move(shape)) {}

  static Result<std::shared_ptr<const QTensor>> quantize(const Tensor& src, GgmlDType dtype);
  // Blocks from a blob on the CPU, with the shape checked.
  static Result<std::shared_ptr<const QTensor>> from_data(std::span<const uint8_t> bytes, GgmlDType dtype,
                                                          Shape shape);
  // The same on a device (the Metal device keeps the blocks in a buffer).
  static Result<std::shared_ptr<const QTensor>> from_data(std::span<const uint8_t> bytes, GgmlDType dtype,
                                                          Shape shape, const Device& device);

  Result<Tensor> dequantize(const Device& device) const;
  Result<Tensor> dequantize_f16(const Device& device) const;
  // The blocks' bytes (read back from a device).
  Result<std::vector<uint8_t>> data() const { return storage_.data(); }
  std::size_t storage_size_in_bytes() const { return storage_.storage_size_in_bytes(); }
  GgmlDType dtype() const { return storage_.dtype(); }
  Device device() const { return storage_.device(); }
  const Shape& shape() const { return shape_; }
  const QStorage& storage() const { return storage_; }

  // The "qmatmul" operator: x (..., k) times this (n, k) weight transposed.
  std::string name() const override { return "qmatmul"; }
  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override;
  FwdResult<MetalStorage> metal_fwd(const MetalStorage& s, const Layout& l) const override;
  Result<std::optional<Tensor>> bwd(const Tensor& arg, const Tensor& res, const Tensor& grad_res) const override;

 private:
  QStorage storage_;
  Shape shape_;
};

// Per-thread switches, read from ONDREL_DEQUANTIZE_ALL and
// ONDREL_DEQUANTIZE_ALL_F16 on the thread's first read.
bool dequantize_all();
bool dequantize_all_f16();

// A linear-layer weight of shape (n, k): kept quantised, or dequantised once
// to dense float32 or float16.
class QMatMul {
 public:
  static Result<QMatMul> from_arc(std::shared_ptr<const QTensor> q);
  Result<Tensor> forward(const Tensor& x) const;
  bool is_quantized() const { return v_.index() == 0; }

 private:
  struct DenseF32 { Tensor w; };
  struct DenseF16 { Tensor w; };
  using Variant = std::variant<std::shared_ptr<const QTensor>, DenseF32, DenseF16>;
  explicit QMatMul(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

}  // namespace ondrel::quantized
