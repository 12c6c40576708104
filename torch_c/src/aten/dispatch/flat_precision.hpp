// Running an engine kernel in float or double over the float64 values of a
// host Flat copy: float32, float16 and bfloat16 values read as float64
// exactly, so narrowing them to float and widening the result back loses
// nothing.
#pragma once
#include <cstddef>
#include <type_traits>
#include <vector>

namespace torch_c::aten {

// `kernel(const F* in, F* out)` fills n outputs; the result widened to double.
template <class F, class Kernel>
std::vector<double> run_in_precision(const std::vector<double>& x, std::size_t n, Kernel kernel) {
  if constexpr (std::is_same_v<F, double>) {
    std::vector<double> out(n);
    kernel(x.data(), out.data());
    return out;
  } else {
    const std::vector<F> in(x.begin(), x.end());
    std::vector<F> out(n);
    kernel(in.data(), out.data());
    return std::vector<double>(out.begin(), out.end());
  }
}

}  // namespace torch_c::aten
