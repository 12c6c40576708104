// The range check of an index tensor before it is used: its values read
// where they lie (a copy only for a view that is not contiguous or a tensor
// off the CPU), none copied out.
#pragma once
#include <cstdint>
#include <optional>

#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

// The first value, in row-major order, outside [0, size); none when every
// value is a position. An integer tensor of any type (int64 and int32 are
// read as they are, others converted to int64 first).
Result<std::optional<int64_t>> first_index_outside(const Tensor& idx, uint64_t size);

}  // namespace ondrel::cpu
