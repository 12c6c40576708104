// Powers of float32 and float64 CPU operands through the platform's vector
// power: each element pair goes through the same vector routine, in the
// engine's fixed chunk grid, so the result does not depend on the threads.
#pragma once
#include <optional>

#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// base ** exponent elementwise for two contiguous CPU tensors of one shape
// and one dtype (F32 or F64); none for any other operands (the caller takes
// its general path).
std::optional<ondrel::Tensor> vector_pow(const ondrel::Tensor& base, const ondrel::Tensor& exponent);

}  // namespace ondrel::cpu
