// What the random operators share: number formatting in their messages,
// the floating dtypes' integer precision, and integer draws made into
// tensors of any storage type.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aten/dispatch/dtype_tags.hpp"
#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/tensor.hpp"

namespace torch_c::aten {

// A double as upstream's messages print it ("1", "0.5", "-inf", "nan").
std::string number_text(double v);

// Significant bits and largest finite value (0: never overflows from int64)
// of the floating dtypes.
struct FloatDigits {
  int digits;
  double max;
};
std::optional<FloatDigits> float_digits(Tag dtype);

// int64 values as a tensor of the storage type: through float32 for the
// float32/float16/bfloat16 storage types, as float64 for F64, else through
// an int64 tensor.
ondrel::Tensor randint_narrow(std::string_view op, std::vector<int64_t> values, ondrel::DType storage,
                              const std::vector<std::size_t>& shape, const ondrel::Device& device);

}  // namespace torch_c::aten
