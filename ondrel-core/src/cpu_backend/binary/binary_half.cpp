// bfloat16 and binary16 members. Arithmetic widens both operands exactly to
// float32, makes one float32 operation (left first) and rounds the result
// back once to nearest, ties to even, in every form, so that a result never
// depends on the strides that select the form. Maximum and Minimum compare
// the bit patterns and return one operand unchanged.
#include "cpu_backend/binary/binary_elem.hpp"
#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu_backend {

// A named namespace, not an anonymous one: these are bases of BinaryElem
// specialisations, which have external linkage.
namespace half_members {

struct Bf16Fmt {
  using T = bf16;
  static float widen(T v) { return bits::bf16_widen(v.bits); }
  static T narrow(float f) { return T::from_bits(bits::bf16_narrow(f)); }
  static constexpr std::uint32_t kInf = 0x7F80u;
};
struct F16Fmt {
  using T = f16;
  static float widen(T v) { return bits::f16_widen(v.bits); }
  static T narrow(float f) { return T::from_bits(bits::f16_narrow(f)); }
  static constexpr std::uint32_t kInf = 0x7C00u;
};

template <class Fmt>
struct HalfAdd : LoopedElem<typename Fmt::T, HalfAdd<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) { return Fmt::narrow(Fmt::widen(l) + Fmt::widen(r)); }
};
template <class Fmt>
struct HalfSub : LoopedElem<typename Fmt::T, HalfSub<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) { return Fmt::narrow(Fmt::widen(l) - Fmt::widen(r)); }
};
template <class Fmt>
struct HalfMul : LoopedElem<typename Fmt::T, HalfMul<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) { return Fmt::narrow(Fmt::widen(l) * Fmt::widen(r)); }
};
template <class Fmt>
struct HalfDiv : LoopedElem<typename Fmt::T, HalfDiv<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) { return Fmt::narrow(Fmt::widen(l) / Fmt::widen(r)); }
};

template <class Fmt>
struct HalfNan {
  bool operator()(std::uint32_t v) const { return (v & 0x7FFFu) > Fmt::kInf; }
};

template <class Fmt>
struct HalfMax : LoopedElem<typename Fmt::T, HalfMax<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) {
    return T::from_bits(static_cast<std::uint16_t>(
        bits::maximum<0x8000u, 0x7FFFu>(l.bits, r.bits, HalfNan<Fmt>{})));
  }
};
template <class Fmt>
struct HalfMin : LoopedElem<typename Fmt::T, HalfMin<Fmt>> {
  using T = typename Fmt::T;
  static T scalar(T l, T r) {
    return T::from_bits(static_cast<std::uint16_t>(
        bits::minimum<0x8000u, 0x7FFFu>(l.bits, r.bits, HalfNan<Fmt>{})));
  }
};

}  // namespace half_members
using namespace half_members;

#define ONDREL_HALF_MEMBERS(Fmt)                                                       \
  template <> struct BinaryElem<op::Add, Fmt::T> : HalfAdd<Fmt> {};                    \
  template <> struct BinaryElem<op::Sub, Fmt::T> : HalfSub<Fmt> {};                    \
  template <> struct BinaryElem<op::Mul, Fmt::T> : HalfMul<Fmt> {};                    \
  template <> struct BinaryElem<op::Div, Fmt::T> : HalfDiv<Fmt> {};                    \
  template <> struct BinaryElem<op::Maximum, Fmt::T> : HalfMax<Fmt> {};                \
  template <> struct BinaryElem<op::Minimum, Fmt::T> : HalfMin<Fmt> {};

ONDREL_HALF_MEMBERS(Bf16Fmt)
ONDREL_HALF_MEMBERS(F16Fmt)
ONDREL_INSTANTIATE_BINARY(bf16)
ONDREL_INSTANTIATE_BINARY(f16)

}  // namespace ondrel::cpu_backend
