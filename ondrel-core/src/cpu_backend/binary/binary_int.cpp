// Integer members for U8, U32, I16, I8, I32 and I64. Sums, differences and
// products wrap modulo 2^w; comparisons and division read U8/U32 as unsigned
// and the others as two's complement. Division is the one failing member: a
// zero divisor, and for the signed types the most negative value divided by
// -1, panic before the division is made.
#include <limits>
#include <type_traits>

#include "cpu_backend/binary/binary_elem.hpp"
#include "ondrel/panic.hpp"

namespace ondrel::cpu_backend {

namespace {
[[noreturn]] void divide_by_zero() { panic("attempt to divide by zero"); }
[[noreturn]] void divide_overflow() { panic("attempt to divide with overflow"); }
}  // namespace

// A named namespace, not an anonymous one: these are bases of BinaryElem
// specialisations, which have external linkage.
namespace int_members {

// Unsigned type at least as wide as int, so that the wrapping arithmetic
// never goes through a signed promotion.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
struct IntAdd : LoopedElem<T, IntAdd<T>> {
  static T scalar(T l, T r) { return static_cast<T>(Wide<T>(l) + Wide<T>(r)); }
};
template <class T>
struct IntSub : LoopedElem<T, IntSub<T>> {
  static T scalar(T l, T r) { return static_cast<T>(Wide<T>(l) - Wide<T>(r)); }
};
template <class T>
struct IntMul : LoopedElem<T, IntMul<T>> {
  static T scalar(T l, T r) { return static_cast<T>(Wide<T>(l) * Wide<T>(r)); }
};
template <class T>
struct IntMax : LoopedElem<T, IntMax<T>> {
  static T scalar(T l, T r) { return l < r ? r : l; }
};
template <class T>
struct IntMin : LoopedElem<T, IntMin<T>> {
  static T scalar(T l, T r) { return r < l ? r : l; }
};

template <class T>
struct IntDiv {
  static constexpr bool kMayPanic = true;  // elements are computed in row-major order
  static constexpr bool kSigned = std::is_signed_v<T>;
  static constexpr T kMin = std::numeric_limits<T>::min();

  static T scalar(T l, T r) {
    if (r == 0) divide_by_zero();
    if constexpr (kSigned) {
      if (l == kMin && r == T(-1)) divide_overflow();
    }
    return static_cast<T>(l / r);
  }
  static void vec(const T* l, const T* r, T* o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) o[i] = scalar(l[i], r[i]);
  }
  // The broadcast divisor is tested once per non-empty run.
  static void scalar_vec(const T* l, T s, T* o, std::size_t n) {
    if (n == 0) return;
    if (s == 0) divide_by_zero();
    if constexpr (kSigned) {
      if (s == T(-1)) {
        for (std::size_t i = 0; i < n; ++i) {
          if (l[i] == kMin) divide_overflow();
          o[i] = static_cast<T>(-l[i]);
        }
        return;
      }
    }
    for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<T>(l[i] / s);
  }
};

}  // namespace int_members
using namespace int_members;

#define ONDREL_INT_MEMBERS(T)                                     \
  template <> struct BinaryElem<op::Add, T> : IntAdd<T> {};       \
  template <> struct BinaryElem<op::Sub, T> : IntSub<T> {};       \
  template <> struct BinaryElem<op::Mul, T> : IntMul<T> {};       \
  template <> struct BinaryElem<op::Div, T> : IntDiv<T> {};       \
  template <> struct BinaryElem<op::Maximum, T> : IntMax<T> {};   \
  template <> struct BinaryElem<op::Minimum, T> : IntMin<T> {};   \
  ONDREL_INSTANTIATE_BINARY(T)

ONDREL_INT_MEMBERS(std::uint8_t)
ONDREL_INT_MEMBERS(std::uint32_t)
ONDREL_INT_MEMBERS(std::int16_t)
ONDREL_INT_MEMBERS(std::int8_t)
ONDREL_INT_MEMBERS(std::int32_t)
ONDREL_INT_MEMBERS(std::int64_t)

}  // namespace ondrel::cpu_backend
