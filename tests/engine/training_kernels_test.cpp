// The in-place kernels of a training step: index assignment through strided
// views, the optimiser's updates and the running sums and products.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ondrel/cpu_backend/reductions/cumulative.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/binary/optim_inplace.hpp"
#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

template <class T>
Tensor make(std::vector<T> v, Shape s) {
  HostVec<T> h(v.begin(), v.end());
  return Tensor::from_vec_impl<T>(std::move(h), std::move(s), Device::cpu(), false).value();
}

using ttest::values;

}  // namespace

TEST(IndexPut, AccumulatesRepeatedRowsInIndexOrderThroughAView) {
  // A [2, 3] view (transposed) of a [3, 2] table; view row 1 three times.
  Tensor table = make<float>({0, 0, 0, 0, 0, 0}, Shape{3, 2});
  Tensor view = table.transpose(0, 1).value();
  Tensor src = make<float>({1e8f, 1, 2, -1e8f, 4, 5, 1, 7, 8}, Shape{3, 3});
  cpu::IndexPutWalk w{{3, 3}, {0, 2}, {1, 0}, {3, 1}, {1, 1, 1}};
  ASSERT_TRUE(cpu::index_put_tensors(view, src, w, true).ok());
  // View row 1 is table column 1. In index order 1e8 - 1e8 + 1 is 1 (in the
  // reverse order it would be 0).
  EXPECT_EQ(values<float>(table), (std::vector<float>{0, 1, 0, 12, 0, 15}));
}

TEST(IndexPut, RefusesSharedStorageAndWalksOutside) {
  Tensor t = make<float>({1, 2, 3, 4}, Shape{4});
  cpu::IndexPutWalk w{{1}, {1}, {0}, {1}, {0}};
  EXPECT_FALSE(cpu::index_put_tensors(t, t, w, false).ok());
  Tensor src = make<float>({9}, Shape{1});
  cpu::IndexPutWalk outside{{1}, {1}, {0}, {1}, {4}};
  EXPECT_FALSE(cpu::index_put_tensors(t, src, outside, false).ok());
  EXPECT_EQ(values<float>(t), (std::vector<float>{1, 2, 3, 4}));
  Tensor half = make<int64_t>({1, 2}, Shape{2});
  EXPECT_FALSE(cpu::index_put_tensors(t, half, w, false).ok());
}

TEST(OptimUpdate, FusedFormulas) {
  const float a0 = 1.0f + 0x1p-20f, b0 = 3.0f, w = 0.1f;
  Tensor self = make<float>({a0, a0}, Shape{2});
  Tensor end = make<float>({b0, b0}, Shape{2});
  ASSERT_TRUE(cpu::update_tensors(cpu::Update::Lerp, self, &end, nullptr, w).ok());
  const float lerp = std::fma(w, b0 - a0, a0);
  EXPECT_EQ(values<float>(self), (std::vector<float>{lerp, lerp}));
  Tensor t1 = make<float>({3.0f, 5.0f}, Shape{2});
  Tensor t2 = make<float>({7.0f, 0.1f}, Shape{2});
  Tensor acc = make<float>({1.0f, -2.0f}, Shape{2});
  ASSERT_TRUE(cpu::update_tensors(cpu::Update::AddCDiv, acc, &t1, &t2, 0.3).ok());
  EXPECT_EQ(values<float>(acc), (std::vector<float>{1.0f + (0.3f * 3.0f) / 7.0f, -2.0f + (0.3f * 5.0f) / 0.1f}));
  EXPECT_FALSE(cpu::update_tensors(cpu::Update::AddScaled, acc, &acc, nullptr, 1.0).ok());
  Tensor short_one = make<float>({1.0f}, Shape{1});
  EXPECT_FALSE(cpu::update_tensors(cpu::Update::AddScaled, acc, &short_one, nullptr, 1.0).ok());
}

TEST(RunningSums, AccumulateInDoubleAlongEachAxis) {
  const std::vector<float> x{1e8f, 1, 1, -1e8f, 2, 3};
  std::vector<float> out(6);
  cpu::running_sum<float>(x.data(), out.data(), 1, 6, 1);
  EXPECT_EQ(out, (std::vector<float>{1e8f, 1e8f + 1, 1e8f + 2, 2, 4, 7}));
  // [2, 3] scanned along the leading axis (outer 1, n 2, inner 3).
  cpu::running_sum<float>(x.data(), out.data(), 1, 2, 3);
  EXPECT_EQ(out, (std::vector<float>{1e8f, 1, 1, 0, 3, 4}));
  cpu::running_product<float>(x.data() + 1, out.data(), 1, 5, 1);
  EXPECT_EQ(out[4], -6e8f);
}
