// Comparison kernels: binary_map with one fixed predicate per element type and
// kind, producing bytes of 0 or 1. Integers compare in their own signedness
// (equality of U8/U32 is the equality of the I8/I32 bit patterns); float32
// and float64 use IEEE comparisons; bfloat16, binary16 and E4M3 compare their
// bit patterns with integer operations, with the IEEE outcome (a NaN on
// either side: only Ne holds; +0 equals -0).
#include <cstdint>
#include <type_traits>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/cpu_backend/binary/binary_kernels.hpp"
#include "ondrel/cpu_backend/binary/binary_map.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu_backend {

namespace {

// Predicates over native arithmetic types.
struct Native {
  template <class T> static bool eq(T a, T b) { return a == b; }
  template <class T> static bool ne(T a, T b) { return a != b; }
  template <class T> static bool le(T a, T b) { return a <= b; }
  template <class T> static bool ge(T a, T b) { return a >= b; }
  template <class T> static bool lt(T a, T b) { return a < b; }
  template <class T> static bool gt(T a, T b) { return a > b; }
};

// Predicates over the bit patterns of a small float type.
template <class Cmp>
struct OnBits {
  template <class T> static bool eq(T a, T b) { return Cmp::eq(a.bits, b.bits); }
  template <class T> static bool ne(T a, T b) { return Cmp::ne(a.bits, b.bits); }
  template <class T> static bool le(T a, T b) { return Cmp::le(a.bits, b.bits); }
  template <class T> static bool ge(T a, T b) { return Cmp::ge(a.bits, b.bits); }
  template <class T> static bool lt(T a, T b) { return Cmp::lt(a.bits, b.bits); }
  template <class T> static bool gt(T a, T b) { return Cmp::gt(a.bits, b.bits); }
};

template <class T>
struct PredicatesOf { using type = Native; };
template <> struct PredicatesOf<bf16> { using type = OnBits<bits::Bf16Cmp>; };
template <> struct PredicatesOf<f16> { using type = OnBits<bits::F16Cmp>; };
template <> struct PredicatesOf<f8e4m3> { using type = OnBits<bits::E4M3Cmp>; };

// a >= b is b <= a and a > b is b < a, NaN or not: the two are computed with
// the operands exchanged, which walks the same elements in the same order (both
// layouts have one shape), so each type compiles four predicates, not six.
// kEquality false: equality is computed elsewhere (the unsigned types).
template <class T, bool kEquality = true>
HostVec<std::uint8_t> compare(ComparisonOp kind, const Layout& ll, const Layout& rl,
                                  std::span<const T> lhs, std::span<const T> rhs) {
  using P = typename PredicatesOf<T>::type;
  auto run = [&](auto pred, bool exchanged) {
    auto f = [pred](T a, T b) { return static_cast<std::uint8_t>(pred(a, b) ? 1 : 0); };
    if (exchanged) return binary_map<std::uint8_t, T, decltype(f), false>(rl, ll, rhs, lhs, f);
    return binary_map<std::uint8_t, T, decltype(f), false>(ll, rl, lhs, rhs, f);
  };
  switch (kind) {
    case ComparisonOp::Equal:
      if constexpr (kEquality) return run([](T a, T b) { return P::eq(a, b); }, false);
      break;
    case ComparisonOp::NotEqual:
      if constexpr (kEquality) return run([](T a, T b) { return P::ne(a, b); }, false);
      break;
    case ComparisonOp::LessEqual:
    case ComparisonOp::GreaterEqual:
      return run([](T a, T b) { return P::le(a, b); }, kind == ComparisonOp::GreaterEqual);
    case ComparisonOp::Less:
    case ComparisonOp::Greater:
      return run([](T a, T b) { return P::lt(a, b); }, kind == ComparisonOp::Greater);
  }
  panic("internal error: entered unreachable code: comparison kind " +
        std::to_string(static_cast<int>(kind)));
}

}  // namespace

template <class T>
HostVec<std::uint8_t> cmp_kernel(ComparisonOp kind, const Layout& ll, const Layout& rl,
                                     std::span<const T> lhs, std::span<const T> rhs) {
  // Equality does not depend on signedness: the unsigned types share the
  // kernels of the signed types of their width.
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t>) {
    if (kind == ComparisonOp::Equal || kind == ComparisonOp::NotEqual) {
      using S = std::make_signed_t<T>;
      return compare<S>(kind, ll, rl, detail::same_bits<S>(lhs), detail::same_bits<S>(rhs));
    }
    return compare<T, false>(kind, ll, rl, lhs, rhs);
  } else {
    return compare<T>(kind, ll, rl, lhs, rhs);
  }
}

#define ONDREL_INSTANTIATE_CMP(T)                                                   \
  template HostVec<std::uint8_t> cmp_kernel<T>(ComparisonOp, const Layout&, const Layout&, \
                                                   std::span<const T>, std::span<const T>);
ONDREL_INSTANTIATE_CMP(std::uint8_t)
ONDREL_INSTANTIATE_CMP(std::uint32_t)
ONDREL_INSTANTIATE_CMP(std::int16_t)
ONDREL_INSTANTIATE_CMP(std::int8_t)
ONDREL_INSTANTIATE_CMP(std::int32_t)
ONDREL_INSTANTIATE_CMP(std::int64_t)
ONDREL_INSTANTIATE_CMP(bf16)
ONDREL_INSTANTIATE_CMP(f16)
ONDREL_INSTANTIATE_CMP(float)
ONDREL_INSTANTIATE_CMP(double)
ONDREL_INSTANTIATE_CMP(f8e4m3)

}  // namespace ondrel::cpu_backend
