// Softmax rows: values against a long double reference along the last and an
// inner dimension, fully masked slices, and the same bits for any thread
// count; the gradients' shape checks and values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"

namespace ondrel::cpu {
namespace {

// Fixed values within -7 to 7, so each run sees the same input and no exponential overflows.
template <class T>
std::vector<T> data(std::size_t n) {
  std::vector<T> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = static_cast<T>(std::sin(0.37 * static_cast<double>(k) + 0.1) * 7);
  return x;
}

// The softmax runs along the middle extent of an outer x n x inner block. Every slice is
// recomputed in long double, with the slice maximum subtracted first so that the largest exponent
// is 0.
template <class T>
void check_reference(std::size_t outer, std::size_t n, std::size_t inner, SoftmaxKind kind) {
  const std::vector<T> x = data<T>(outer * n * inner);
  std::vector<T> y(x.size());
  softmax_slices(x.data(), y.data(), outer, n, inner, kind);
  // Scaled below by 1 + |r|: absolute for results near zero, relative for large log values.
  const double tol = std::is_same_v<T, float> ? 2e-6 : 1e-14;
  for (std::size_t o = 0; o < outer; ++o)
    for (std::size_t i = 0; i < inner; ++i) {
      // Neighbours in a slice lie inner elements apart; with inner = 1 the slice is contiguous.
      auto at = [&](std::size_t k) { return o * n * inner + k * inner + i; };
      long double m = x[at(0)], s = 0;
      for (std::size_t k = 0; k < n; ++k) m = std::max<long double>(m, x[at(k)]);
      for (std::size_t k = 0; k < n; ++k) s += std::exp(static_cast<long double>(x[at(k)]) - m);
      for (std::size_t k = 0; k < n; ++k) {
        // The log form subtracts log(s) directly instead of taking the log of a quotient, which
        // would lose precision for tiny probabilities.
        const long double r = kind == SoftmaxKind::Log ? (x[at(k)] - m) - std::log(s) : std::exp(x[at(k)] - m) / s;
        EXPECT_NEAR(static_cast<double>(y[at(k)]), static_cast<double>(r), tol * (1 + std::fabs(static_cast<double>(r))))
            << outer << "x" << n << "x" << inner << " at " << at(k);
      }
    }
}

TEST(SoftmaxRows, AgainstLongDouble) {
  for (SoftmaxKind kind : {SoftmaxKind::Softmax, SoftmaxKind::Log}) {
    // None of the slice lengths used here is a multiple of 8, so a loop working in blocks of eight
    // must also get its remainder right.
    check_reference<float>(3, 2500, 1, kind);
    check_reference<float>(2, 37, 19, kind);
    check_reference<float>(1, 5, 1, kind);
    check_reference<double>(3, 1030, 1, kind);
    check_reference<double>(2, 33, 17, kind);
  }
}

TEST(SoftmaxRows, FullyMaskedSlices) {
  const float inf = std::numeric_limits<float>::infinity();
  // Two slices of three: one fully masked, one with a single masked entry. The second gives 1 / (1
  // + exp(-1)), about 0.731, for its last element.
  std::vector<float> x = {-inf, -inf, -inf, 1.0f, -inf, 2.0f};
  std::vector<float> y(6);
  softmax_slices(x.data(), y.data(), 2, 3, 1, SoftmaxKind::Safe);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[2], 0.0f);
  EXPECT_NEAR(y[5], 1 / (1 + std::exp(-1.0f)), 1e-6);
  // Without the Safe rule the maximum is -inf, and -inf minus -inf is NaN.
  softmax_slices(x.data(), y.data(), 2, 3, 1, SoftmaxKind::Softmax);
  EXPECT_TRUE(std::isnan(y[0]));
}

TEST(SoftmaxRows, SameBitsForAnyThreadCount) {
  // The thread count outlives this test, so it is saved here and put back at the end.
  const std::size_t before = parallel_threads();
  for (std::size_t inner : {std::size_t{1}, std::size_t{24}}) {
    // Both layouts come to 64 outer blocks: 192000 / 3000 for inner 1 and 384000 / (250 * 24) for
    // inner 24.
    const std::vector<float> x = data<float>(64 * 3000 * inner / (inner == 1 ? 1 : 12));
    const std::size_t n = inner == 1 ? 3000 : 250;
    std::vector<float> a(x.size()), b(x.size());
    set_parallel_threads(1);
    softmax_slices(x.data(), a.data(), x.size() / (n * inner), n, inner, SoftmaxKind::Softmax);
    set_parallel_threads(4);
    softmax_slices(x.data(), b.data(), x.size() / (n * inner), n, inner, SoftmaxKind::Softmax);
    // Compares bytes, not values within a tolerance, so a change in summation order that moves the
    // last bit fails.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << inner;
  }
  set_parallel_threads(before);
}

TEST(SoftmaxGrad, ValuesAndShapeChecks) {
  const std::vector<float> y = {0.25f, 0.75f, 0.5f, 0.5f}, g = {1.0f, 2.0f, -1.0f, 3.0f};
  Tensor ty = Tensor::from_vec_impl<float>(HostVec<float>(y.begin(), y.end()), Shape({2, 2}), Device::cpu(), false).value();
  Tensor tg = Tensor::from_vec_impl<float>(HostVec<float>(g.begin(), g.end()), Shape({2, 2}), Device::cpu(), false).value();
  const std::vector<float> r = softmax_grad(ty, tg).value().flatten_all().value().to_vec1<float>().value();
  const float s0 = 0.25f * 1 + 0.75f * 2, s1 = 0.5f * -1 + 0.5f * 3;
  // Each entry is (g - sum(y * g)) * y over its row. The first row sums to 1.75, so its first
  // entry is (1 - 1.75) * 0.25 = -0.1875. These inputs are sums of few powers of two, so exact
  // equality holds.
  EXPECT_EQ(r, (std::vector<float>{(1 - s0) * 0.25f, (2 - s0) * 0.75f, (-1 - s1) * 0.5f, (3 - s1) * 0.5f}));
  // Same four elements but another shape: an equal element count is not enough.
  Tensor other = Tensor::from_vec_impl<float>(HostVec<float>(g.begin(), g.end()), Shape({4}), Device::cpu(), false).value();
  EXPECT_FALSE(softmax_grad(ty, other).ok());
  EXPECT_FALSE(log_softmax_grad(ty, other).ok());
  const std::vector<float> l = log_softmax_grad(ty, tg).value().flatten_all().value().to_vec1<float>().value();
  // Here the rule is g - exp(y) * sum(g), and 3 is the first row's gradient sum 1 + 2.
  EXPECT_NEAR(l[0], 1 - std::exp(0.25f) * 3, 1e-6);
}

}  // namespace
}  // namespace ondrel::cpu
