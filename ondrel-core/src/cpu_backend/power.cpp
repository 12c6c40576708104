// Power kernels with a scalar exponent for the five floating element types.
#include <cmath>
#include <type_traits>

#include "ondrel/cpu_backend/affine.hpp"
#include "ondrel/cpu_backend/unary_map.hpp"

namespace ondrel {

// Raises each element to e. The exponent becomes a T once, before the map runs, so the whole
// tensor uses one value with the precision of T, not that of the double passed in.
template <class T>
KernelVec<T> powf_kernel(std::span<const T> in, const Layout& layout, double e) {
  const T et = affine_param<T>(e);
  if constexpr (std::is_same_v<T, double>) {
    return unary_map<T>(in, layout, [et](double x) { return std::pow(x, et); });
  } else if constexpr (std::is_same_v<T, float>) {
    return unary_map<T>(in, layout, [et](float x) { return ::powf(x, et); });
  } else {
    static_assert(SmallFloat<T>);
    // Small floats take the power in float: each element is widened, raised and converted back to
    // T, while the exponent is widened just once, outside the map.
    const float ef = et.to_f32();
    return unary_map<T>(in, layout, [ef](T x) { return T::from_f32(::powf(x.to_f32(), ef)); });
  }
}

// The template body lives in this file, so a further element type needs its own line here to link.
template KernelVec<ondrel::bf16> powf_kernel<ondrel::bf16>(std::span<const ondrel::bf16>, const Layout&, double);
template KernelVec<ondrel::f16> powf_kernel<ondrel::f16>(std::span<const ondrel::f16>, const Layout&, double);
template KernelVec<float> powf_kernel<float>(std::span<const float>, const Layout&, double);
template KernelVec<double> powf_kernel<double>(std::span<const double>, const Layout&, double);
template KernelVec<ondrel::f8e4m3> powf_kernel<ondrel::f8e4m3>(std::span<const ondrel::f8e4m3>, const Layout&,
                                                                  double);

}  // namespace ondrel
