// Bool tensors (U8 holding 0 or 1) built from host values: any nonzero
// value becomes 1.
#pragma once
#include <cstdint>
#include <span>

#include "ondrel/device.hpp"
#include "ondrel/result.hpp"
#include "ondrel/shape.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// From raw bytes (a checkpoint's bool record): 1 for each nonzero byte.
Result<Tensor> bool_tensor_from_bytes(std::span<const uint8_t> bytes, Shape shape, const Device& device);

// From float64 values: 1 for each value other than 0 and -0 (NaN counts as
// nonzero).
Result<Tensor> bool_tensor_from_values(std::span<const double> values, Shape shape, const Device& device);

// From int64 values (a device's integer words read back): 1 for each nonzero.
Result<Tensor> bool_tensor_from_integers(std::span<const int64_t> values, Shape shape, const Device& device);

}  // namespace ondrel::cpu
