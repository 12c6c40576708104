// Affine map kernels for the eleven computable element types.
#include "ondrel/cpu_backend/affine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ondrel/cpu_backend/float_bits.hpp"
#include "ondrel/cpu_backend/unary_map.hpp"

namespace ondrel {

template <class T>
T affine_param(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (std::isnan(v)) return T{0};
    const double t = std::trunc(v);
    // The minimum is 0 or a negative power of two, so it converts to double exactly; for uint8_t,
    // -0.5 truncates to -0.0 and leaves here as 0.
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The maximum of the 32- and 64-bit types is not a double; compare with
    // the power of two above it.
    if (t >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
  } else if constexpr (std::is_same_v<T, ondrel::bf16>) {
    // The helper takes the double itself, since a stop at float on the way could round twice.
    return std::bit_cast<T>(fbits::f64_to_bf16(v));
  } else if constexpr (std::is_same_v<T, ondrel::f16>) {
    return std::bit_cast<T>(fbits::f64_to_f16_round_once(v));
  } else if constexpr (std::is_same_v<T, ondrel::f8e4m3>) {
    return std::bit_cast<T>(fbits::f8_from_f64(v));
  } else {
    return static_cast<T>(v);
  }
}

namespace {

template <class T>
struct AffineElem {
  T mul, add;
  T operator()(T x) const {
    if constexpr (std::is_integral_v<T>) {
      // Wrap-around modulo 2^w, computed unsigned.
      using U = std::make_unsigned_t<std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, T>>;
      // For int8_t, 100 * 3 + 0 is 300 and wraps to 44. Types narrower than unsigned widen to it,
      // because 16-bit unsigned operands would promote to signed int, whose product can overflow.
      return static_cast<T>(static_cast<U>(static_cast<U>(x) * static_cast<U>(mul) + static_cast<U>(add)));
    } else if constexpr (std::is_same_v<T, ondrel::bf16>) {
      // The product is rounded to bf16 before the addition, whose result is rounded again; one
      // float expression for both could give other bits.
      const uint16_t p = fbits::f32_to_bf16(fbits::bf16_to_f32(std::bit_cast<uint16_t>(x)) *
                                            fbits::bf16_to_f32(std::bit_cast<uint16_t>(mul)));
      return std::bit_cast<T>(
          fbits::f32_to_bf16(fbits::bf16_to_f32(p) + fbits::bf16_to_f32(std::bit_cast<uint16_t>(add))));
    } else if constexpr (std::is_same_v<T, ondrel::f16>) {
      const uint16_t p = fbits::h_mul(std::bit_cast<uint16_t>(x), std::bit_cast<uint16_t>(mul));
      return std::bit_cast<T>(fbits::h_add(p, std::bit_cast<uint16_t>(add)));
    } else if constexpr (std::is_same_v<T, ondrel::f8e4m3>) {
      const uint8_t p = fbits::f8_from_f32(fbits::f8_to_f32(std::bit_cast<uint8_t>(x)) *
                                           fbits::f8_to_f32(std::bit_cast<uint8_t>(mul)));
      return std::bit_cast<T>(
          fbits::f8_from_f32(fbits::f8_to_f32(p) + fbits::f8_to_f32(std::bit_cast<uint8_t>(add))));
    } else {
      const T p = x * mul;  // rounded on its own: the build never contracts to fma
      return p + add;
    }
  }
};

}  // namespace

template <class T>
KernelVec<T> affine_kernel(std::span<const T> in, const Layout& layout, T mul, T add) {
  return unary_map<T>(in, layout, AffineElem<T>{mul, add});
}

// The template definitions live in this source file, so an element type that other units link
// against needs its own line below.
#define ONDREL_INSTANTIATE(T)                                                              \
  template T affine_param<T>(double);                                                     \
  template KernelVec<T> affine_kernel<T>(std::span<const T>, const Layout&, T, T);
ONDREL_INSTANTIATE(uint8_t)
ONDREL_INSTANTIATE(uint32_t)
ONDREL_INSTANTIATE(int16_t)
ONDREL_INSTANTIATE(int8_t)
ONDREL_INSTANTIATE(int32_t)
ONDREL_INSTANTIATE(int64_t)
ONDREL_INSTANTIATE(ondrel::bf16)
ONDREL_INSTANTIATE(ondrel::f16)
ONDREL_INSTANTIATE(float)
ONDREL_INSTANTIATE(double)
ONDREL_INSTANTIATE(ondrel::f8e4m3)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
