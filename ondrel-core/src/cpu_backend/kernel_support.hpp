// Small helpers shared by the CPU kernels.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <type_traits>

#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu_backend::detail {

inline std::size_t checked_mul(std::size_t a, std::size_t b, const char* what) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) panic(std::string(what) + ": element count overflows");
  return r;
}

inline std::size_t product(const std::size_t* first, const std::size_t* last, const char* what) {
  std::size_t p = 1;
  for (; first != last; ++first) p = checked_mul(p, *first, what);
  return p;
}

// [start, start + len) must lie inside a vector of `size` elements. An empty
// block is never read: any start passes (an empty view keeps its offset).
inline void check_block(std::size_t start, std::size_t len, std::size_t size, const char* what) {
  if (len == 0) return;
  if (start > size || len > size - start)
    panic(std::string(what) + ": layout range " + std::to_string(start) + "+" +
          std::to_string(len) + " outside a vector of " + std::to_string(size) + " elements");
}

// The same elements read as another type of their width (kernels that only
// move or test bits share one instance per width).
template <class To, class From>
std::span<const To> same_bits(std::span<const From> s) {
  static_assert(sizeof(To) == sizeof(From));
  return {reinterpret_cast<const To*>(s.data()), s.size()};
}

// a + b in the element type's own arithmetic (wrapping for integers).
template <class T>
inline T add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}

#if ONDREL_X86_WIDTHS
// Whether the AVX2 copies run: the level in use (vector_width.hpp) includes
// AVX2 with fused multiply-add and F16C.
inline bool has_avx2() { return cpu::vector_width() >= cpu::VectorWidth::Avx2; }
inline bool has_avx2_fma() { return has_avx2(); }

// Whether the AVX-512 copies run.
inline bool has_avx512() { return cpu::vector_width() == cpu::VectorWidth::Avx512; }
#endif

}  // namespace ondrel::cpu_backend::detail
