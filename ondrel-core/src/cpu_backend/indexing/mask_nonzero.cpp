// The positions of a mask's nonzero elements.
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"

#include <span>
#include <vector>

#include "tensor_elements.hpp"

namespace ondrel::cpu {
Result<HostVec<int64_t>> mask_nonzero_positions(const Tensor& mask) {
  if (mask.dtype() != DType::U8) return Error::msg("mask_nonzero_positions: the mask is not U8");
  const Tensor bytes = ONDREL_TRY(detail::host_contiguous(mask));
  return detail::with_elements<uint8_t>(bytes, [](std::span<const uint8_t> b) {
    HostVec<int64_t> out;
    for (std::size_t f = 0; f < b.size(); ++f)
      if (b[f]) out.push_back(static_cast<int64_t>(f));
    return out;
  });
}

Result<MaskCoordinates> mask_nonzero_coordinates(const Tensor& mask) {
  if (mask.dtype() != DType::U8) return Error::msg("mask_nonzero_coordinates: the mask is not U8");
  const std::vector<std::size_t>& dims = mask.dims();
  const std::size_t rank = dims.size();
  // Row-major strides (1 for a dimension after an empty one: no element reaches it).
  std::vector<std::size_t> strides(rank, 1);
  for (std::size_t d = rank; d-- > 1;) strides[d - 1] = strides[d] * (dims[d] ? dims[d] : 1);
  const Tensor bytes = ONDREL_TRY(detail::host_contiguous(mask));
  return detail::with_elements<uint8_t>(bytes, [&](std::span<const uint8_t> b) {
    MaskCoordinates r;
    for (uint8_t v : b) r.count += v != 0;
    r.coords = HostVec<int64_t>(r.count * rank);
    std::size_t row = 0;
    for (std::size_t k = 0; k < b.size() && rank > 0; ++k) {
      if (!b[k]) continue;
      std::size_t rest = k;
      for (std::size_t d = 0; d < rank; ++d) {
        r.coords[d * r.count + row] = static_cast<int64_t>(rest / strides[d]);
        rest %= strides[d];
      }
      ++row;
    }
    return r;
  });
}

}  // namespace ondrel::cpu
