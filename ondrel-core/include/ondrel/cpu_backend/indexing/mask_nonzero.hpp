// Where a mask is set: the row-major positions of the nonzero elements of a
// U8 mask (any layout and device) as flat positions, or the coordinates of
// the nonzero elements of a tensor of any unpacked element type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/result.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel::cpu {

struct MaskCoordinates {
  std::size_t count = 0;    // nonzero elements
  HostVec<int64_t> coords;  // [rank, count] row-major: one row of positions per dimension
};

Result<HostVec<int64_t>> mask_nonzero_positions(const Tensor& mask);
Result<MaskCoordinates> mask_nonzero_coordinates(const Tensor& mask);

}  // namespace ondrel::cpu
