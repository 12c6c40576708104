// CPU kernels of the two scalar-parameter element maps: the affine map
// x * mul + add (every computable element type) and the power x ^ e (the
// floating types). Each reads a strided view and returns a new contiguous
// vector of the same element type in the view's row-major order.
#pragma once

#include <span>
#include <vector>

#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/memory/kernel_vec.hpp"
#include "ondrel/layout.hpp"

namespace ondrel {

// A 64-bit float parameter as an element of T: integers truncate toward zero
// and saturate (NaN gives 0); bf16 rounds through float32; f16 rounds once;
// f32 rounds to nearest; E4M3 rounds to nearest and saturates to +-448.
template <class T>
T affine_param(double v);

// x * mul + add, with the arithmetic of T: wrap-around on integers, two
// roundings (product, then sum) on the floating types, never fused.
template <class T>
KernelVec<T> affine_kernel(std::span<const T> in, const Layout& layout, T mul, T add);

// x ^ e for T in bf16, f16, float, double, f8e4m3. float32 and float64 take
// 2, 3, -2, 0.5, -0.5 and -1 as products, square roots or quotients. Other
// exponents use the platform's vector power on float64 and on float32 (the
// exponent rounded to float32 over whole groups of 32 contiguous elements,
// as given for the rest), powf on the widened values and the exponent
// rounded to T for the other types.
template <class T>
KernelVec<T> powf_kernel(std::span<const T> in, const Layout& layout, double e);

}  // namespace ondrel
