/*
 * Computes sqrt(re^2 + im^2) element by element for two planes of one floating type, and returns
 * it in that type; planes of 3 and 4 give 5.
 */
#include "ondrel/cpu_backend/binary/complex_magnitude.hpp"

#include <cmath>
#include <type_traits>

#include "cpu_backend/unary/wide_elements.hpp"

namespace ondrel::cpu {

Result<Tensor> complex_magnitude(const Tensor& re, const Tensor& im) {
  if (re.dtype() != im.dtype()) return Error::msg("complex_magnitude: the planes' element types differ");
  return wide::visit_element(re.dtype(), "complex_magnitude", [&]<class T>() -> Result<Tensor> {
    if constexpr (!wide::kFloating<T>) {
      return Error::msg("complex_magnitude: the planes must be of a floating type");
    } else {
      return wide::map_views<T, T>(re, im, "complex_magnitude", [](T x, T y) -> T {
        if constexpr (std::is_same_v<T, double>) {
          return std::hypot(x, y);
        } else {
          // The float overload of std::hypot makes this a float32 computation even though the
          // operands pass through wider values. It also avoids overflow in the squares: 3e20
          // squared exceeds the float32 range.
          const float h = std::hypot(static_cast<float>(wide::widen(x)), static_cast<float>(wide::widen(y)));
          return wide::narrow<T>(static_cast<double>(h));
        }
      });
    }
  });
}

}  // namespace ondrel::cpu
