// float32 and float64 members: one IEEE operation of the element's own
// precision per element, true division in every form, and Maximum/Minimum
// that keep the left operand unless it is (ordered) below/above the right.
#include "cpu_backend/binary/binary_elem.hpp"
#include "platform/vdsp.hpp"

namespace ondrel::cpu_backend {

// A named namespace, not an anonymous one: these are bases of BinaryElem
// specialisations, which have external linkage.
namespace float_members {

template <class T>
struct FloatAdd : LoopedElem<T, FloatAdd<T>> {
  static T scalar(T l, T r) { return l + r; }
};
template <class T>
struct FloatSub : LoopedElem<T, FloatSub<T>> {
  static T scalar(T l, T r) { return l - r; }
};
template <class T>
struct FloatMul : LoopedElem<T, FloatMul<T>> {
  static T scalar(T l, T r) { return l * r; }
};
template <class T>
struct FloatDiv : LoopedElem<T, FloatDiv<T>> {
  static T scalar(T l, T r) { return l / r; }
};
template <class T>
struct FloatMax : LoopedElem<T, FloatMax<T>> {
  static T scalar(T l, T r) { return l < r ? r : l; }
};
template <class T>
struct FloatMin : LoopedElem<T, FloatMin<T>> {
  static T scalar(T l, T r) { return l > r ? r : l; }
};

}  // namespace float_members
using namespace float_members;

// Contiguous addition goes to the platform's vector addition, right first.
template <>
struct BinaryElem<op::Add, float> : FloatAdd<float> {
  static void vec(const float* l, const float* r, float* o, std::size_t n) {
    vDSP_vadd(r, 1, l, 1, o, 1, static_cast<vDSP_Length>(n));
  }
};
template <>
struct BinaryElem<op::Add, double> : FloatAdd<double> {
  static void vec(const double* l, const double* r, double* o, std::size_t n) {
    vDSP_vaddD(r, 1, l, 1, o, 1, static_cast<vDSP_Length>(n));
  }
};

#define ONDREL_FLOAT_MEMBERS(T)                                  \
  template <> struct BinaryElem<op::Sub, T> : FloatSub<T> {};     \
  template <> struct BinaryElem<op::Mul, T> : FloatMul<T> {};     \
  template <> struct BinaryElem<op::Div, T> : FloatDiv<T> {};     \
  template <> struct BinaryElem<op::Maximum, T> : FloatMax<T> {}; \
  template <> struct BinaryElem<op::Minimum, T> : FloatMin<T> {};
ONDREL_FLOAT_MEMBERS(float)
ONDREL_FLOAT_MEMBERS(double)
#undef ONDREL_FLOAT_MEMBERS

ONDREL_INSTANTIATE_BINARY(float)
ONDREL_INSTANTIATE_BINARY(double)

}  // namespace ondrel::cpu_backend
