// The block-quantised tensor as the tensor object sees it: a shape, a GGML
// block format, a device and the shared block bytes. The quantisation layer
// builds these; the tensor object only reads their geometry and format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ondrel/device.hpp"
#include "ondrel/shape.hpp"

namespace torch_c::quant {

// The GGML block formats, in their fixed order.
enum class GgmlDType : uint8_t { F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q2K, Q3K, Q4K, Q5K, Q6K, Q8K };

// "q4_k".
std::string_view ggml_name(GgmlDType t);
// Bytes per block and values per block.
std::size_t ggml_type_size(GgmlDType t);
std::size_t ggml_block_size(GgmlDType t);

class QTensor {
 public:
  QTensor(ondrel::Shape shape, GgmlDType dtype, ondrel::Device device, std::shared_ptr<const std::vector<uint8_t>> data)
      : shape_(std::move(shape)), dtype_(dtype), device_(std::move(device)), data_(std::move(data)) {}
  const ondrel::Shape& shape() const { return shape_; }
  GgmlDType dtype() const { return dtype_; }
  const ondrel::Device& device() const { return device_; }
  const std::shared_ptr<const std::vector<uint8_t>>& data() const { return data_; }

 private:
  ondrel::Shape shape_;
  GgmlDType dtype_;
  ondrel::Device device_;
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

}  // namespace torch_c::quant
