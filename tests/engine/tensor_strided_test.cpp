// Strided views over an existing storage and compact copies.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ttest::kCpu;
using ttest::range_f32;
using ttest::values;

TEST(TensorStrided, ViewsAnyStridesOverTheStorage) {
  Tensor t = range_f32(Shape({2, 3}));
  Tensor v = t.as_strided({3, 2}, {1, 3}, 0).value();
  EXPECT_TRUE(v.same_storage(t));
  EXPECT_EQ(values(v), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  Tensor rep = t.as_strided({4}, {0}, 5).value();
  EXPECT_EQ(values(rep), (std::vector<float>{5, 5, 5, 5}));
  EXPECT_EQ(t.storage_len(), 6u);
}

TEST(TensorStrided, RefusesViewsPastTheStorage) {
  Tensor t = range_f32(Shape({4}));
  EXPECT_TRUE(t.as_strided({2}, {3}, 0).ok());
  EXPECT_FALSE(t.as_strided({2}, {4}, 0).ok());
  EXPECT_FALSE(t.as_strided({1}, {1}, 4).ok());
  EXPECT_TRUE(t.as_strided({0}, {100}, 4).ok());
  // A view of no elements reads nothing: its offset may lie past the storage,
  // and a copy of it is empty.
  Result<Tensor> past = t.as_strided({0, 2}, {2, 1}, 5);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past.value().layout().start_offset(), 5u);
  EXPECT_EQ(past.value().compact_copy().value().elem_count(), 0u);
  EXPECT_FALSE(t.as_strided({2, 2}, {1}, 0).ok());
  // Offsets and strides whose products wrap cannot sneak past the check.
  EXPECT_FALSE(t.as_strided({2}, {SIZE_MAX / 2 + 1}, 0).ok());
  EXPECT_FALSE(t.as_strided({SIZE_MAX, 2}, {0, 0}, 0).ok());
}

TEST(TensorStrided, CompactCopyOwnsNewStorage) {
  Tensor t = range_f32(Shape({2, 3}));
  Tensor c = t.compact_copy().value();
  EXPECT_FALSE(c.same_storage(t));
  EXPECT_EQ(values(c), values(t));
  Tensor tc = t.t().value().compact_copy().value();
  EXPECT_TRUE(tc.is_contiguous());
  EXPECT_EQ(values(tc), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

}  // namespace
}  // namespace ondrel
