// Integer unary kernels, one per (type, behaviour).
#include <string>

#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "ondrel/cpu_backend/unary/unary_map.hpp"

namespace ondrel {

namespace unary_detail {

void refuse_integer_unary(const char* type_name) {
  panic(std::string("not yet implemented: no unary function for ") + type_name);
}

}  // namespace unary_detail

template <class T>
KernelVec<T> unary_identity(std::span<const T> in, const Layout& layout) {
  return unary_map<T>(in, layout, IdentityElem{});
}

// abs and sign walk the view paired with itself by the two-operand walk,
// compiled once per element type in binary_map.cpp.
template <class T>
KernelVec<T> unary_abs_int(std::span<const T> in, const Layout& layout) {
  auto f = [](T x, T) { return unary_detail::wrapping_abs(x); };
  return cpu_backend::binary_map<T, T, decltype(f), false>(layout, layout, in, in, f);
}

template <class T>
KernelVec<T> unary_sign_int(std::span<const T> in, const Layout& layout) {
  auto f = [](T x, T) { return unary_detail::int_sign(x); };
  return cpu_backend::binary_map<T, T, decltype(f), false>(layout, layout, in, in, f);
}

template <class T>
KernelVec<T> unary_zero_int(std::span<const T> in, const Layout& layout) {
  return unary_map<T>(in, layout, ZeroElem<T>{});
}

// Panics at the view's first element; a view without elements gives an empty
// vector. A contiguous view is checked against the buffer first and nothing
// is allocated.
template <class T>
KernelVec<T> unary_refuse_int(std::span<const T> in, const Layout& layout) {
  std::size_t n = 0;
  map_detail::visit_plan(
      layout, [&](std::size_t start, std::size_t len) {
        map_detail::check_run(start, len, in.size());
        n = len;
      },
      [&](std::size_t, std::size_t block_len, std::size_t count, std::size_t) { n = block_len * count; },
      [&](auto next_offset, std::size_t block_len) {
        if (block_len != 0 && next_offset()) n = 1;
      });
  if (n != 0) unary_detail::refuse_integer_unary(unary_detail::int_type_name<T>());
  return {};
}

#define ONDREL_INSTANTIATE(T)                                                             \
  template KernelVec<T> unary_identity<T>(std::span<const T>, const Layout&);           \
  template KernelVec<T> unary_abs_int<T>(std::span<const T>, const Layout&);            \
  template KernelVec<T> unary_sign_int<T>(std::span<const T>, const Layout&);           \
  template KernelVec<T> unary_zero_int<T>(std::span<const T>, const Layout&);           \
  template KernelVec<T> unary_refuse_int<T>(std::span<const T>, const Layout&);
ONDREL_INT_ELEMENT_TYPES(ONDREL_INSTANTIATE)
#undef ONDREL_INSTANTIATE

}  // namespace ondrel
