// Bitwise and, or, xor: one element function per operator, over two views or
// a view and one value, in the element type.
#include "ondrel/cpu_backend/binary/bitwise.hpp"

#include "cpu_backend/unary/wide_elements.hpp"

namespace ondrel::cpu {
namespace {

// For element types narrower than int, the operands are promoted and the operator yields an int,
// so each branch casts back to T.
template <BitwiseOp Op, class T>
T bitwise_elem(T a, T b) {
  if constexpr (Op == BitwiseOp::And) return static_cast<T>(a & b);
  else if constexpr (Op == BitwiseOp::Or) return static_cast<T>(a | b);
  else return static_cast<T>(a ^ b);
}

template <BitwiseOp Op>
Result<Tensor> bitwise_views(const Tensor& a, const Tensor& b) {
  // This must precede the dispatch, which looks only at a's type: past this point both views are
  // read as the same T.
  if (a.dtype() != b.dtype()) return Error::msg("bitwise: operands of different element types");
  return wide::visit_element(a.dtype(), "bitwise", [&]<class T>() -> Result<Tensor> {
    // The test is made at compile time, so the bitwise operators are never instantiated for a
    // floating T, where they would not compile; at run time such a tensor gives an error.
    if constexpr (wide::kFloating<T>) return Error::msg("bitwise: the operands must be of an integer type");
    else return wide::map_views<T, T>(a, b, "bitwise", [](T x, T y) { return bitwise_elem<Op, T>(x, y); });
  });
}

template <BitwiseOp Op>
Result<Tensor> bitwise_value(const Tensor& a, int64_t c) {
  return wide::visit_element(a.dtype(), "bitwise", [&]<class T>() -> Result<Tensor> {
    if constexpr (wide::kFloating<T>) {
      return Error::msg("bitwise: the operand must be of an integer type");
    } else {
      // The value is converted once, ahead of the element loop, so both operands of the operator
      // have type T.
      const T v = wide::narrow<T>(c);
      return wide::map_view_paired<T, T>(a, "bitwise", [v](T x) { return bitwise_elem<Op, T>(x, v); });
    }
  });
}

}  // namespace

Result<Tensor> bitwise(BitwiseOp op, const Tensor& a, const Tensor& b) {
  switch (op) {
    case BitwiseOp::And: return bitwise_views<BitwiseOp::And>(a, b);
    case BitwiseOp::Or: return bitwise_views<BitwiseOp::Or>(a, b);
    // Xor shares the default label, so an op value that is neither And nor Or also runs as Xor.
    default: return bitwise_views<BitwiseOp::Xor>(a, b);
  }
}

Result<Tensor> bitwise(BitwiseOp op, const Tensor& a, int64_t c) {
  switch (op) {
    case BitwiseOp::And: return bitwise_value<BitwiseOp::And>(a, c);
    case BitwiseOp::Or: return bitwise_value<BitwiseOp::Or>(a, c);
    default: return bitwise_value<BitwiseOp::Xor>(a, c);
  }
}

}  // namespace ondrel::cpu
