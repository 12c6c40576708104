// CPU unary kernels: one per (element type, unary operation). Each takes the
// storage's whole element vector and the view's layout and returns a new
// vector with the operation applied to every element of the view, in the
// view's row-major order.
//
//   BF16, F16, F32, F64   unary_map_vec with the operation's scalar and slice
//                         members (float32/float64 slices use vector maths);
//   F8E4M3, integers      unary_map with the operation's scalar member.
//
// On the integer types operations sharing a behaviour (IntUnary) share one
// kernel; a refused operation panics at the view's first element with
// "not yet implemented: no unary function for <type>".
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/layout.hpp"
#include "ondrel/unary_op.hpp"

namespace ondrel {

template <class Op>
KernelVec<float> unary_f32(std::span<const float> in, const Layout& layout);
template <class Op>
KernelVec<double> unary_f64(std::span<const double> in, const Layout& layout);
template <class Op>
KernelVec<ondrel::bf16> unary_bf16(std::span<const ondrel::bf16> in, const Layout& layout);
template <class Op>
KernelVec<ondrel::f16> unary_f16(std::span<const ondrel::f16> in, const Layout& layout);
template <class Op>
KernelVec<ondrel::f8e4m3> unary_f8e4m3(std::span<const ondrel::f8e4m3> in, const Layout& layout);

// Integer behaviour kernels, for T in u8, u32, i16, i8, i32, i64. The
// identity kernels also serve same-width integer conversions (the bits pass
// unchanged) and always return a new buffer.
template <class T>
KernelVec<T> unary_identity(std::span<const T> in, const Layout& layout);
template <class T>
KernelVec<T> unary_abs_int(std::span<const T> in, const Layout& layout);
template <class T>
KernelVec<T> unary_sign_int(std::span<const T> in, const Layout& layout);
template <class T>
KernelVec<T> unary_zero_int(std::span<const T> in, const Layout& layout);
template <class T>
KernelVec<T> unary_refuse_int(std::span<const T> in, const Layout& layout);

template <class Op, class T>
KernelVec<T> unary_int(std::span<const T> in, const Layout& layout) {
  if constexpr (Op::INT == IntUnary::Identity) return unary_identity<T>(in, layout);
  else if constexpr (Op::INT == IntUnary::Abs) {
    if constexpr (std::is_signed_v<T>) return unary_abs_int<T>(in, layout);
    else return unary_identity<T>(in, layout);
  } else if constexpr (Op::INT == IntUnary::Sign) return unary_sign_int<T>(in, layout);
  else if constexpr (Op::INT == IntUnary::Zero) return unary_zero_int<T>(in, layout);
  else return unary_refuse_int<T>(in, layout);
}

// The kernel of operation Op for element type T.
template <class Op, class T>
KernelVec<T> unary_kernel(std::span<const T> in, const Layout& layout) {
  if constexpr (std::is_same_v<T, float>) return unary_f32<Op>(in, layout);
  else if constexpr (std::is_same_v<T, double>) return unary_f64<Op>(in, layout);
  else if constexpr (std::is_same_v<T, ondrel::bf16>) return unary_bf16<Op>(in, layout);
  else if constexpr (std::is_same_v<T, ondrel::f16>) return unary_f16<Op>(in, layout);
  else if constexpr (std::is_same_v<T, ondrel::f8e4m3>) return unary_f8e4m3<Op>(in, layout);
  else return unary_int<Op, T>(in, layout);
}

}  // namespace ondrel
