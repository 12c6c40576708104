// Per element type and operation, the three members that binary_map_vec
// takes: the scalar function, the run function (both operands contiguous) and
// the right-scalar function (right operand one broadcast value).
#pragma once
#include "cpu_backend/vectorize.hpp"

#include <cstddef>
#include <type_traits>

#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu_backend {

// Specialised per (operation, element type) with
//   static T scalar(T l, T r);                         (every type)
//   static void vec(const T* l, const T* r, T* out, std::size_t n);
//   static void scalar_vec(const T* l, T s, T* out, std::size_t n);
// (the last two for every type but f8e4m3).
template <class Op, class T>
struct BinaryElem;

template <class Op, class T>
HostVec<T> binary_kernel(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                         std::span<const T> rhs) {
  using E = BinaryElem<Op, T>;
  if constexpr (std::is_same_v<T, f8e4m3>) {
    // The 8-bit float has no run forms: every element takes the scalar function.
    return binary_map<T>(lhs_l, rhs_l, lhs, rhs, [](T l, T r) { return E::scalar(l, r); });
  } else {
    constexpr bool kMayPanic = requires { E::kMayPanic; };
    return binary_map_vec<T, kMayPanic>(
        lhs_l, rhs_l, lhs, rhs, [](T l, T r) { return E::scalar(l, r); },
        [](const T* l, const T* r, T* o, std::size_t n) { E::vec(l, r, o, n); },
        [](const T* l, T s, T* o, std::size_t n) { E::scalar_vec(l, s, o, n); });
  }
}

// Members that are plain loops over the scalar function, at the machine's
// full vector width (vectorize.hpp).
template <class T, class Derived>
struct LoopedElem {
  static ONDREL_LOOP_INLINE void vec_loop(const T* __restrict l, const T* __restrict r, T* __restrict o,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = Derived::scalar(l[i], r[i]);
  }
  static ONDREL_LOOP_INLINE void scalar_loop(const T* __restrict l, T s, T* __restrict o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = Derived::scalar(l[i], s);
  }
#if ONDREL_WIDE_X86
  ONDREL_WIDE_TARGET static void vec_wide(const T* l, const T* r, T* o, std::size_t n) { vec_loop(l, r, o, n); }
  ONDREL_WIDE_TARGET static void scalar_wide(const T* l, T s, T* o, std::size_t n) { scalar_loop(l, s, o, n); }
#endif
  static void vec(const T* l, const T* r, T* o, std::size_t n) {
#if ONDREL_WIDE_X86
    if (wide_vectors()) return vec_wide(l, r, o, n);
#endif
    vec_loop(l, r, o, n);
  }
  static void scalar_vec(const T* l, T s, T* o, std::size_t n) {
#if ONDREL_WIDE_X86
    if (wide_vectors()) return scalar_wide(l, s, o, n);
#endif
    scalar_loop(l, s, o, n);
  }
};

#define ONDREL_INSTANTIATE_BINARY(T)                                                       \
  template HostVec<T> binary_kernel<op::Add, T>(const Layout&, const Layout&,          \
                                                    std::span<const T>, std::span<const T>); \
  template HostVec<T> binary_kernel<op::Sub, T>(const Layout&, const Layout&,          \
                                                    std::span<const T>, std::span<const T>); \
  template HostVec<T> binary_kernel<op::Mul, T>(const Layout&, const Layout&,          \
                                                    std::span<const T>, std::span<const T>); \
  template HostVec<T> binary_kernel<op::Div, T>(const Layout&, const Layout&,          \
                                                    std::span<const T>, std::span<const T>); \
  template HostVec<T> binary_kernel<op::Maximum, T>(                                   \
      const Layout&, const Layout&, std::span<const T>, std::span<const T>);               \
  template HostVec<T> binary_kernel<op::Minimum, T>(                                   \
      const Layout&, const Layout&, std::span<const T>, std::span<const T>);

}  // namespace ondrel::cpu_backend
