// Power kernels with a scalar exponent for the five floating element types.
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "ondrel/cpu_backend/affine.hpp"
#include "ondrel/cpu_backend/float_bits.hpp"
#include "ondrel/cpu_backend/unary_map.hpp"

namespace ondrel {

template <class T>
KernelVec<T> powf_kernel(std::span<const T> in, const Layout& layout, double e) {
  const T et = affine_param<T>(e);
  if constexpr (std::is_same_v<T, double>) {
    return unary_map<T>(in, layout, [et](double x) { return std::pow(x, et); });
  } else if constexpr (std::is_same_v<T, float>) {
    return unary_map<T>(in, layout, [et](float x) { return ::powf(x, et); });
  } else if constexpr (std::is_same_v<T, ondrel::bf16>) {
    const float ef = fbits::bf16_to_f32(std::bit_cast<uint16_t>(et));
    return unary_map<T>(in, layout, [ef](T x) {
      return std::bit_cast<T>(fbits::f32_to_bf16(::powf(fbits::bf16_to_f32(std::bit_cast<uint16_t>(x)), ef)));
    });
  } else if constexpr (std::is_same_v<T, ondrel::f16>) {
    const float ef = fbits::f16_to_f32(std::bit_cast<uint16_t>(et));
    return unary_map<T>(in, layout, [ef](T x) {
      return std::bit_cast<T>(fbits::f32_to_f16(::powf(fbits::f16_to_f32(std::bit_cast<uint16_t>(x)), ef)));
    });
  } else {
    static_assert(std::is_same_v<T, ondrel::f8e4m3>);
    const float ef = fbits::f8_to_f32(std::bit_cast<uint8_t>(et));
    return unary_map<T>(in, layout, [ef](T x) {
      return std::bit_cast<T>(fbits::f8_from_f32(::powf(fbits::f8_to_f32(std::bit_cast<uint8_t>(x)), ef)));
    });
  }
}

template KernelVec<ondrel::bf16> powf_kernel<ondrel::bf16>(std::span<const ondrel::bf16>, const Layout&, double);
template KernelVec<ondrel::f16> powf_kernel<ondrel::f16>(std::span<const ondrel::f16>, const Layout&, double);
template KernelVec<float> powf_kernel<float>(std::span<const float>, const Layout&, double);
template KernelVec<double> powf_kernel<double>(std::span<const double>, const Layout&, double);
template KernelVec<ondrel::f8e4m3> powf_kernel<ondrel::f8e4m3>(std::span<const ondrel::f8e4m3>, const Layout&,
                                                                  double);

}  // namespace ondrel
