// CPU kernels of the two-operand arithmetic operations and the comparisons.
//
// binary_kernel<Op, T>: Op is one of op::Add, op::Sub, op::Mul, op::Div,
// op::Maximum, op::Minimum; T one of the eleven computable host types
// (uint8_t, uint32_t, int16_t, int8_t, int32_t, int64_t, bf16, f16, float,
// double, f8e4m3). The result has T and the left layout's element count, in
// row-major order. Integer division by zero, and signed division of the most
// negative value by -1, panic ("attempt to divide by zero", "attempt to
// divide with overflow") before any quotient of the call is returned.
//
// cmp_kernel<T>: 1 where the comparison of (left, right) holds, else 0.
//
// Both walk the operands with the drivers of binary_map.hpp; the callers have
// checked element types and broadcast both layouts to one shape.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "ondrel/binary_op.hpp"
#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/layout.hpp"

namespace ondrel::cpu_backend {

template <class Op, class T>
HostVec<T> binary_kernel(const Layout& lhs_l, const Layout& rhs_l, std::span<const T> lhs,
                             std::span<const T> rhs);

template <class T>
HostVec<std::uint8_t> cmp_kernel(ComparisonOp kind, const Layout& lhs_l, const Layout& rhs_l,
                                     std::span<const T> lhs, std::span<const T> rhs);

}  // namespace ondrel::cpu_backend
