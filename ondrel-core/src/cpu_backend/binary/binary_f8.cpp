// E4M3 members: one element function per operation, applied element by
// element by binary_map whatever the strides. Arithmetic widens to float32,
// makes one operation and narrows (saturating at +-448; every NaN result is
// 0x7F). Maximum and Minimum compare the codes and return one unchanged.
#include "cpu_backend/binary/binary_elem.hpp"
#include "cpu_backend/binary/small_float_bits.hpp"
#include "ondrel/float_types.hpp"

namespace ondrel::cpu_backend {

// A named namespace, not an anonymous one: these are bases of BinaryElem
// specialisations, which have external linkage.
namespace f8_members {

struct F8Max {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) {
    return f8e4m3::from_bits(
        static_cast<std::uint8_t>(bits::maximum<0x80u, 0x7Fu>(l.bits, r.bits, bits::E4M3Nan{})));
  }
};
struct F8Min {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) {
    return f8e4m3::from_bits(
        static_cast<std::uint8_t>(bits::minimum<0x80u, 0x7Fu>(l.bits, r.bits, bits::E4M3Nan{})));
  }
};

}  // namespace f8_members
using namespace f8_members;

template <> struct BinaryElem<op::Add, f8e4m3> {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) { return l + r; }
};
template <> struct BinaryElem<op::Sub, f8e4m3> {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) { return l - r; }
};
template <> struct BinaryElem<op::Mul, f8e4m3> {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) { return l * r; }
};
template <> struct BinaryElem<op::Div, f8e4m3> {
  static f8e4m3 scalar(f8e4m3 l, f8e4m3 r) { return l / r; }
};
template <> struct BinaryElem<op::Maximum, f8e4m3> : F8Max {};
template <> struct BinaryElem<op::Minimum, f8e4m3> : F8Min {};

ONDREL_INSTANTIATE_BINARY(f8e4m3)

}  // namespace ondrel::cpu_backend
