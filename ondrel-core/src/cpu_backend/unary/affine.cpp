// Affine map kernels for the eleven computable element types.
#include "ondrel/cpu_backend/unary/affine.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

template <class T>
T affine_param(double v) {
  if constexpr (std::is_integral_v<T>) {
    if (std::isnan(v)) return T{0};
    const double t = std::trunc(v);
    if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The maximum of the 32- and 64-bit types is not a double; compare with
    // the power of two above it.
    if (t >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
  } else if constexpr (SmallFloat<T>) {
    return T::from_f64(v);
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
      return static_cast<T>(static_cast<U>(static_cast<U>(x) * static_cast<U>(mul) + static_cast<U>(add)));
    } else if constexpr (SmallFloat<T>) {
      // Each step in float32, narrowed to T (E4M3 without mapping NaN to one
      // code).
      const T p = T::from_f32(x.to_f32() * mul.to_f32());
      return T::from_f32(p.to_f32() + add.to_f32());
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

#define ONDREL_INSTANTIATE(T)                                                              \
  template T affine_param<T>(double);                                                     \
  template KernelVec<T> affine_kernel<T>(std::span<const T>, const Layout&, T, T);
ONDREL_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
