// The one-pass logistic and tanh-approximated gelu give exactly what their
// engine compositions give.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ondrel/cpu_backend/unary/clamp_round.hpp"
#include "ondrel/cpu_backend/unary/activation_maps.hpp"
#include "aten/elementwise/rounding.hpp"
#include "native_tensors.hpp"

using ondrel::Tensor;

namespace {

// The grid steps by 1/97 from about -41.2 to 41.2. The extra values add both zeros, tiny
// magnitudes, and large ones: exp(88.5) is still finite in float32, while exp(1e6) overflows in
// both types.
template <class T>
std::vector<T> inputs() {
  std::vector<T> v;
  for (int k = -4000; k <= 4000; ++k) v.push_back(static_cast<T>(k) / T(97));
  for (T e : {T(0), T(-0.0), T(1e-30), T(-1e-30), T(88.5), T(-88.5), T(1e6), T(-1e6)}) v.push_back(e);
  return v;
}

using native_tensors::of;

Tensor constant(double c, ondrel::DType d) {
  return Tensor::new_scalar(c, ondrel::Device::cpu()).value().to_dtype(d).value();
}

// Computes 1 / (exp(-x) + 1) one engine operation at a time. Each step rounds, so regrouping them
// could change the last bit and break the comparison.
Tensor logistic_composed(const Tensor& x) {
  Tensor e = x.neg().value().exp().value();
  return e.affine(1.0, 1.0).value().recip().value();
}

// Computes 0.5x * (1 + tanh(0.79788...(x + 0.044715x^3))), with the cube taken as (x*x)*x. The
// order of the roundings is part of the expected result.
Tensor gelu_tanh_composed(const Tensor& x) {
  Tensor x3 = x.mul(x).value().mul(x).value();
  Tensor inner = x.add(x3.affine(0.044715, 0.0).value()).value().affine(0.7978845608028654, 0.0).value();
  Tensor one_plus = inner.tanh().value().affine(1.0, 1.0).value();
  return x.broadcast_mul(constant(0.5, x.dtype())).value().mul(one_plus).value();
}

// Compares bytes because == would accept -0 for +0 and would reject two identical NaNs.
template <class T>
void expect_same_bits(const Tensor& a, const Tensor& b) {
  std::vector<T> x = a.to_vec1<T>().value(), y = b.to_vec1<T>().value();
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(std::memcmp(&x[i], &y[i], sizeof(T)), 0) << i;
}

template <class T>
void check_both() {
  Tensor x = of(inputs<T>());
  expect_same_bits<T>(*ondrel::cpu::logistic_contiguous(x), logistic_composed(x));
  expect_same_bits<T>(*ondrel::cpu::gelu_tanh_contiguous(x), gelu_tanh_composed(x));
  std::vector<T> halves = inputs<T>();
  // Adds the ties from -8.5 to 9.5, where rounding to even differs from rounding away from zero:
  // 2.5 gives 2 and 3.5 gives 4.
  for (int k = -9; k <= 9; ++k) halves.push_back(static_cast<T>(k) + T(0.5));
  // Float64 keeps the half here, but float32 has a spacing of 1 at this size and stores 8388608.
  halves.push_back(T(8388608.5));
  halves.push_back(T(-4503599627370497.0));
  Tensor h = of(halves);
  expect_same_bits<T>(*ondrel::cpu::round_half_even_map(h), torch_c::aten::nearbyint_ties_even("t", h));
}

}  // namespace

TEST(FusedMap, Float32MatchesTheComposition) { check_both<float>(); }
TEST(FusedMap, Float64MatchesTheComposition) { check_both<double>(); }

// The maps return an empty optional for input they do not handle, here a half tensor and a
// transposed view. A caller has to test the result before using it.
TEST(FusedMap, DeclinesOtherTensors) {
  Tensor h = of(std::vector<float>{1.0f, 2.0f}).to_dtype(ondrel::DType::F16).value();
  EXPECT_FALSE(ondrel::cpu::logistic_contiguous(h).has_value());
  Tensor t = of(std::vector<float>{1, 2, 3, 4}).reshape(ondrel::Shape({2, 2})).value().t().value();
  EXPECT_FALSE(ondrel::cpu::logistic_contiguous(t).has_value());
}
