// Two caller threads using the engine at once, as two Python threads do
// while the module has let go of the interpreter lock: products,
// convolutions, unary maps, reductions, copies and casts over shared
// read-only weights give the results one caller alone gets, and a tensor written in place by one thread while another
// reads it is only ever seen whole (the storage lock orders the write and
// the read). Run under ThreadSanitizer in tools/run_tests.sh.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

Tensor F(std::vector<std::size_t> dims, unsigned seed) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i) + seed));
  return Tensor::from_vec(std::move(v), Shape(std::move(dims)), Device::cpu()).value();
}

using ttest::values;

// One "model step": two products through the shared weight (the second on a
// transposed view, as a backward product reads it), a convolution with the
// shared filter, and a sum; then the kernels the module also runs without
// the interpreter lock, on the step's own tensors and on the shared weight:
// unary maps, row sums, a transposed copy and casts there and back.
struct Step {
  std::vector<float> product, backward, conv;
  std::vector<float> total;
  std::vector<float> unary, rows, copied, cast;
};

Step step(const Tensor& x, const Tensor& w, const Tensor& img, const Tensor& filt) {
  Tensor y = x.matmul(w).value();
  Tensor g = y.matmul(w.t().value()).value();
  Tensor c = img.conv2d(filt, 1, 1, 1, 1).value();
  Tensor u = y.tanh().value().add(w.exp().value().gelu_erf().value().narrow(0, 0, 128).value()).value();
  const std::size_t dim[] = {1};
  Tensor r = g.sum_impl(dim, false).value().add(w.sum_impl(dim, false).value().narrow(0, 0, 128).value()).value();
  Tensor t = w.t().value().contiguous().value();
  Tensor h = g.to_dtype(DType::F16).value().to_dtype(DType::F64).value().to_dtype(DType::F32).value();
  return {values(y), values(g), values(c), values(c.sum_all().value().reshape(Shape({1})).value()),
          values(u), values(r), values(t), values(h)};
}

void expect_same(const Step& a, const Step& b) {
  EXPECT_EQ(a.product, b.product);
  EXPECT_EQ(a.backward, b.backward);
  EXPECT_EQ(a.conv, b.conv);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.unary, b.unary);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.copied, b.copied);
  EXPECT_EQ(a.cast, b.cast);
}

}  // namespace

TEST(ConcurrentCallers, SharedWeightsGiveTheSerialResults) {
  const Tensor w = F({256, 256}, 1);
  const Tensor filt = F({16, 8, 3, 3}, 2);
  const Tensor x0 = F({128, 256}, 3), x1 = F({128, 256}, 4);
  const Tensor i0 = F({2, 8, 24, 24}, 5), i1 = F({2, 8, 24, 24}, 6);
  const Step want0 = step(x0, w, i0, filt), want1 = step(x1, w, i1, filt);
  constexpr int kRounds = 6;
  std::vector<Step> got0(kRounds), got1(kRounds);
  std::thread a([&] {
    for (int r = 0; r < kRounds; ++r) got0[r] = step(x0, w, i0, filt);
  });
  std::thread b([&] {
    for (int r = 0; r < kRounds; ++r) got1[r] = step(x1, w, i1, filt);
  });
  a.join();
  b.join();
  for (int r = 0; r < kRounds; ++r) {
    expect_same(got0[r], want0);
    expect_same(got1[r], want1);
  }
}

TEST(ConcurrentCallers, ReaderSeesWholeInPlaceWrites) {
  constexpr std::size_t kElems = 1 << 16;
  constexpr int kWrites = 40;
  const Tensor shared = Tensor::full<float>(0.0f, Shape({kElems}), Device::cpu()).value();
  const Tensor one = Tensor::full<float>(1.0f, Shape({kElems}), Device::cpu()).value();
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(shared.add_assign(one).ok());
  });
  std::vector<float> seen;
  std::thread reader([&] {
    for (int i = 0; i < kWrites; ++i) {
      // A copy and a sum, each under one read of the storage: every element
      // holds the same count of finished writes.
      const std::vector<float> v = values(shared.contiguous().value().affine(1.0, 0.0).value());
      for (float e : v) ASSERT_EQ(e, v[0]);
      // A unary map and a cast there and back, each one read as well.
      for (const Tensor& r : {shared.sqrt().value(), shared.to_dtype(DType::F64).value().to_dtype(DType::F32).value()}) {
        const std::vector<float> m = values(r);
        for (float e : m) ASSERT_EQ(e, m[0]);
      }
      const float s = values(shared.sum_all().value().reshape(Shape({1})).value())[0];
      ASSERT_EQ(std::fmod(s, static_cast<float>(kElems)), 0.0f);
      seen.push_back(v[0]);
    }
  });
  writer.join();
  reader.join();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_EQ(values(shared), std::vector<float>(kElems, static_cast<float>(kWrites)));
}
