// The positions of a mask's nonzero elements.
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"

#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "ondrel/cpu_backend/indexing/element_visit.hpp"
#include "tensor_elements.hpp"

namespace ondrel::cpu {
namespace {

// Whether an element counts as set: nonzero, NaN included.
template <class T>
bool is_set(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v != T{0};
  } else {
    return v.to_f32() != 0.0f;
  }
}

}  // namespace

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
  const std::vector<std::size_t>& dims = mask.dims();
  const std::size_t rank = dims.size();
  // Row-major strides (1 for a dimension after an empty one: no element reaches it).
  std::vector<std::size_t> strides(rank, 1);
  for (std::size_t d = rank; d-- > 1;) strides[d - 1] = strides[d] * (dims[d] ? dims[d] : 1);
  const Tensor elems = ONDREL_TRY(detail::host_contiguous(mask));
  // Read in the tensor's own type: counted first, then the coordinates
  // written straight into a result of the count's size.
  auto run = [&](auto zero) -> Result<MaskCoordinates> {
    using T = decltype(zero);
    return detail::with_elements<T>(elems, [&](std::span<const T> b) {
      MaskCoordinates r;
      for (const T& v : b) r.count += is_set(v);
      r.coords = host_vec_uninit<int64_t>(r.count * rank);
      std::size_t row = 0;
      for (std::size_t k = 0; k < b.size() && rank > 0 && row < r.count; ++k) {
        if (!is_set(b[k])) continue;
        std::size_t rest = k;
        for (std::size_t d = 0; d < rank; ++d) {
          r.coords[d * r.count + row] = static_cast<int64_t>(rest / strides[d]);
          rest %= strides[d];
        }
        ++row;
      }
      return r;
    });
  };
  auto r = visit_element(elems.dtype(), run);
  if (!r) return Error::msg(std::string("mask_nonzero_coordinates: element type ") + dtype_debug_name(elems.dtype()) +
                            " is not served");
  return std::move(*r);
}

}  // namespace ondrel::cpu
