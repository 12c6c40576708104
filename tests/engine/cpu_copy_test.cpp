#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/copy_strided.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/layout.hpp"
#include "kernel_test_util.hpp"

using namespace ondrel;
using ondrel::cpu_backend::copy2d_;
using ondrel::cpu_backend::copy_strided_src_;

namespace {

using ktest::iota;

// Reference: the view's elements in row-major order through the engine's
// element-by-element walk.
template <class T>
std::vector<T> gather_view(const std::vector<T>& src, const Layout& l) {
  std::vector<T> out;
  for (std::size_t off : l.strided_index()) out.push_back(src[off]);
  return out;
}

}  // namespace

TEST(CpuCopy, ContiguousRunAtOffsetLeavesTheRest) {
  auto src = iota<float>(6, 1.f);
  std::vector<float> dst(10, -1.f);
  copy_strided_src_<float>(src, dst, 4, Layout::contiguous(Shape{2, 3}));
  EXPECT_EQ(dst, (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6}));
}

TEST(CpuCopy, TransposedAndNarrowedAndBroadcastViews) {
  struct Case {
    Layout l;
    std::size_t src_len;
  };
  const Case cases[] = {
      {Layout(Shape{3, 2}, {1, 3}, 0), 6},            // transpose of a 2 x 3
      {Layout(Shape{3, 2}, {4, 1}, 1), 12},           // rows of 2 every 4
      {Layout(Shape{2, 3, 4}, {1, 8, 2}, 0), 24},     // permuted
      {Layout(Shape{2, 3, 4}, {40, 8, 1}, 3), 80},    // indexed blocks of 4
      {Layout(Shape{4, 3}, {0, 1}, 2), 5},            // broadcast rows
      {Layout(Shape{3, 1, 2}, {1, 99, 0}, 0), 3},     // broadcast inner
      {Layout(Shape{4, 1, 3}, {8, 99, 1}, 0), 32},    // size-1 dim joins the block
      {Layout(Shape{5, 0, 2}, {1, 5, 7}, 0), 0},      // empty
      {Layout(Shape{}, {}, 4), 5},                    // rank 0
      {Layout(Shape{70, 45}, {1, 70}, 0), 70 * 45},   // transpose wider than a tile
      {Layout(Shape{3, 33, 40}, {1, 120, 3}, 0), 3 * 33 * 40},
      // transposed planes large enough for the worker pool, partial tiles
      {Layout(Shape{530, 517}, {1, 531}, 1), 1 + 531 * 517},
      {Layout(Shape{2, 515, 520}, {270000, 1, 515}, 5), 5 + 270000 + 520 * 515},
  };
  for (const auto& c : cases) {
    auto src = iota<int64_t>(c.src_len, 100);
    const auto want = gather_view(src, c.l);
    std::vector<int64_t> dst(want.size() + 3, -7);
    copy_strided_src_<int64_t>(src, dst, 2, c.l);
    EXPECT_EQ(dst[0], -7);
    EXPECT_EQ(dst[1], -7);
    EXPECT_EQ(std::vector<int64_t>(dst.begin() + 2, dst.end() - 1), want) << c.l.debug();
    EXPECT_EQ(dst.back(), -7);
    // Every width gives the same order.
    auto src8 = iota<uint8_t>(c.src_len);
    std::vector<uint8_t> dst8(want.size());
    copy_strided_src_<uint8_t>(src8, dst8, 0, c.l);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(dst8[i], static_cast<uint8_t>(want[i] - 100)) << c.l.debug();
    auto src16 = iota<uint16_t>(c.src_len);
    std::vector<uint16_t> dst16(want.size());
    copy_strided_src_<uint16_t>(src16, dst16, 0, c.l);
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(dst16[i], static_cast<uint16_t>(want[i] - 100)) << c.l.debug();
  }
}

TEST(CpuCopy, DestinationOrSourceOutOfRangePanics) {
  auto src = iota<float>(6);
  std::vector<float> dst(5, 0.f);
  EXPECT_THROW(copy_strided_src_<float>(src, dst, 0, Layout::contiguous(Shape{2, 3})), Panic);
  std::vector<float> big(12, 0.f);
  EXPECT_THROW(copy_strided_src_<float>(src, big, 0, Layout(Shape{3, 2}, {1, 3}, 1)), Panic);
  EXPECT_THROW(copy_strided_src_<float>(src, big, 10, Layout(Shape{3, 2}, {1, 3}, 0)), Panic);
  EXPECT_THROW(copy_strided_src_<float>(src, big, 0, Layout(Shape{2, 2}, {5, 1}, 0)), Panic);
  EXPECT_THROW(copy2d_<float>(src, big, 2, 3, 3, 3, 1, 0), Panic);
  EXPECT_THROW(copy2d_<float>(src, big, 2, 3, 8, 3, 0, 0), Panic);
  // Nothing is written by a refused single run.
  EXPECT_EQ(dst, std::vector<float>(5, 0.f));
}

TEST(CpuCopy, Copy2d) {
  auto src = iota<int32_t>(24);
  std::vector<int32_t> dst(20, -1);
  copy2d_<int32_t>(src, dst, 0, 5, 5, 5, 0, 0);  // d1 = 0 moves nothing
  EXPECT_EQ(dst, std::vector<int32_t>(20, -1));
  copy2d_<int32_t>(src, dst, 3, 5, 5, 5, 1, 2);  // one run of 15
  EXPECT_EQ(std::vector<int32_t>(dst.begin() + 2, dst.begin() + 17), iota<int32_t>(15, 1));
  std::fill(dst.begin(), dst.end(), -1);
  copy2d_<int32_t>(src, dst, 3, 2, 8, 3, 1, 0);  // rows of 2 every 8, laid every 3
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[1], 2);
  EXPECT_EQ(dst[2], -1);
  EXPECT_EQ(dst[3], 9);
  EXPECT_EQ(dst[6], 17);
  EXPECT_EQ(dst[7], 18);
  EXPECT_EQ(dst[8], -1);
}

// A tensor read out as a host vector of another element type: row-major
// order for any view, one conversion per element, and nothing for no elements.
TEST(CpuCopy, RowMajorValuesOfViewsAndTypes) {
  const Tensor m = Tensor::from_vec(std::vector<float>{1.5f, 2.f, 3.f, 4.f, 5.f, 6.25f}, Shape({2, 3}),
                                    Device::cpu())
                       .value();
  const Tensor t = m.t().value();  // [3, 2], not contiguous
  EXPECT_EQ(cpu::row_major_values<double>(t).value(), (std::vector<double>{1.5, 4., 2., 5., 3., 6.25}));
  EXPECT_EQ(cpu::row_major_values<int64_t>(t).value(), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));
  const Tensor d = Tensor::from_vec(std::vector<double>{0.1, 1e300}, Shape({2}), Device::cpu()).value();
  EXPECT_EQ(cpu::row_major_values<float>(d).value(),
            (std::vector<float>{0.1f, std::numeric_limits<float>::infinity()}));
  const Tensor empty = Tensor::from_vec(std::vector<float>{}, Shape({0, 3}), Device::cpu()).value();
  EXPECT_TRUE(cpu::row_major_values<double>(empty).value().empty());
}
