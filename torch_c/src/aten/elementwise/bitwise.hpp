// Bitwise combination of integer tensors on any device, built from engine
// arithmetic (the engine has no bitwise kernels).
#pragma once
#include <cstdint>
#include <string_view>

#include "ondrel/tensor.hpp"

namespace torch_c::aten {

enum BitOp : uint32_t { kAnd = 0, kOr = 1, kXor = 2 };

// a (op) b over the broadcast shape, through a decomposition of the int64
// values into a sign flag and 63 low bits, in chunks of 32768 elements;
// converted to `result` at the end.
ondrel::Tensor bitwise_on_device(std::string_view label, const ondrel::Tensor& a, const ondrel::Tensor& b,
                                 uint32_t code, ondrel::DType result);

}  // namespace torch_c::aten
