// Views of a storage's bytes as elements of another type: one memory block
// under two storage cells, written and read through either.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/memory/host_vec.hpp"
#include "ondrel/cpu_backend/memory/shared_blocks.hpp"
#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ttest::kCpu;
using ttest::values;

// Writes the scalar into every element the tensor views.
void fill(const Tensor& t, const Scalar& v) { ASSERT_TRUE(t.storage_mut()->const_set(v, t.layout()).ok()); }

TEST(TensorBytesView, WritesShowThroughEitherSide) {
  Tensor x = Tensor::from_vec(std::vector<float>{0.f, 0.f}, Shape({2}), kCpu).value();
  Tensor y = x.view_bytes_as(DType::I32, {2}, {1}, 0).value();
  EXPECT_EQ(y.dtype(), DType::I32);
  EXPECT_TRUE(y.same_storage(x));
  EXPECT_TRUE(x.same_storage(y));
  fill(y.narrow(0, 0, 1).value(), Scalar(int32_t{1065353216}));
  fill(x.narrow(0, 1, 1).value(), Scalar(2.f));
  EXPECT_EQ(values(x), (std::vector<float>{1.f, 2.f}));
  EXPECT_EQ(values<int32_t>(y), (std::vector<int32_t>{1065353216, 1073741824}));
}

TEST(TensorBytesView, LayoutsAreInTheNewElements) {
  // Six doubles; the float view of the last two rows of a [3, 2] view, and
  // its second column of halves.
  std::vector<double> d{0, 1, 2, 3, 4, 5};
  Tensor x = Tensor::from_vec(d, Shape({3, 2}), kCpu).value();
  EXPECT_EQ(x.storage_len(), 6u);
  Tensor f = x.view_bytes_as(DType::F32, {2, 4}, {4, 1}, 4).value();
  EXPECT_EQ(f.storage_len(), 12u);
  std::vector<float> got = values(f);
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    const uint64_t bits = std::bit_cast<uint64_t>(d[2 + i]);
    EXPECT_EQ(std::bit_cast<uint32_t>(got[2 * i]), static_cast<uint32_t>(bits));
    EXPECT_EQ(std::bit_cast<uint32_t>(got[2 * i + 1]), static_cast<uint32_t>(bits >> 32));
  }
  // Bytes that form no whole element are not addressable.
  Tensor b = Tensor::from_vec(std::vector<uint8_t>{1, 0, 0, 0, 2, 0}, Shape({6}), kCpu).value();
  Tensor i = b.view_bytes_as(DType::I32, {1}, {1}, 0).value();
  EXPECT_EQ(i.storage_len(), 1u);
  EXPECT_EQ(values<int32_t>(i), (std::vector<int32_t>{1}));
  EXPECT_FALSE(b.view_bytes_as(DType::I32, {2}, {1}, 0).ok());
}

TEST(TensorBytesView, SameTypeSharesTheCell) {
  Tensor x = ttest::range_f32(Shape({4}));
  Tensor v = x.view_bytes_as(DType::F32, {2}, {2}, 1).value();
  EXPECT_TRUE(v.same_storage(x));
  EXPECT_EQ(values(v), (std::vector<float>{1.f, 3.f}));
}

TEST(TensorBytesView, TheBlockOutlivesEitherHolder) {
  std::optional<Tensor> x = Tensor::from_vec(std::vector<int64_t>{7, -1}, Shape({2}), kCpu).value();
  Tensor y = x->view_bytes_as(DType::I32, {4}, {1}, 0).value();
  EXPECT_FALSE(x->sole_owner());
  // No other handle reaches either cell; the memory is what they share.
  EXPECT_TRUE(x->sole_cell_owner());
  EXPECT_TRUE(y.sole_cell_owner());
  x.reset();
  // The source's vector is gone; the block is still the view's.
  EXPECT_EQ(values<int32_t>(y), (std::vector<int32_t>{7, 0, -1, -1}));
  EXPECT_TRUE(y.sole_owner());
  Tensor z = Tensor::from_vec(std::vector<int16_t>{1, 2}, Shape({2}), kCpu).value();
  {
    Tensor w = z.view_bytes_as(DType::U8, {4}, {1}, 0).value();
    EXPECT_FALSE(z.sole_owner());
  }
  EXPECT_TRUE(z.sole_owner());
  EXPECT_EQ(values<int16_t>(z), (std::vector<int16_t>{1, 2}));
}

TEST(TensorBytesView, StorageOnlyTypesTakeOneBytePerElement) {
  Tensor x = Tensor::from_vec(std::vector<uint8_t>{1, 2, 3}, Shape({3}), kCpu).value();
  Tensor e = x.view_bytes_as(DType::F8E8M0, {3}, {1}, 0).value();
  EXPECT_EQ(e.dtype(), DType::F8E8M0);
  EXPECT_EQ(e.storage_len(), 3u);
  Result<Tensor> sub = x.view_bytes_as(DType::F4, {3}, {1}, 0);
  ASSERT_FALSE(sub.ok());
  EXPECT_NE(sub.error().message().find("not a whole number of bytes"), std::string::npos);
}

TEST(TensorBytesView, EmptyStoragesViewNothing) {
  Tensor x = Tensor::from_vec(std::vector<float>{}, Shape({0}), kCpu).value();
  Tensor y = x.view_bytes_as(DType::I64, {0}, {1}, 0).value();
  EXPECT_EQ(y.elem_count(), 0u);
  EXPECT_EQ(y.storage_len(), 0u);
}

TEST(SharedBlocks, TheLastHolderFrees) {
  HostVec<uint32_t> a{1, 2, 3, 4};
  const void* block = a.data();
  EXPECT_FALSE(host_block_is_shared(block));
  {
    std::optional<HostVec<uint8_t>> b = host_vec_alias<uint8_t>(a, 16);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(static_cast<const void*>(b->data()), block);
    EXPECT_TRUE(host_block_is_shared(block));
    (*b)[0] = 9;
    EXPECT_EQ(a[0], 9u);
    HostVec<uint32_t> gone = std::move(a);
  }
  // Both vectors released the block: nothing holds it any more.
  EXPECT_FALSE(host_block_is_shared(block));
  std::optional<HostVec<int8_t>> none = host_vec_alias<int8_t>(HostVec<float>{}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace ondrel
