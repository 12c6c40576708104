// The value kernels of advanced indexing, one-hot, repeat-interleave and bool
// tensors from host values: values read where they lie, wrapping, the first
// value outside its dimension, broadcasting, masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "ondrel/cpu_backend/indexing/index_offsets.hpp"
#include "ondrel/cpu_backend/indexing/one_hot.hpp"
#include "ondrel/cpu_backend/indexing/repeat_positions.hpp"
#include "ondrel/cpu_backend/memory/bool_bytes.hpp"
#include "ondrel/tensor.hpp"

using namespace ondrel;

namespace {

template <class T>
Tensor index_tensor_of(std::vector<T> v, std::vector<std::size_t> dims) {
  return Tensor::from_vec(std::move(v), Shape(std::move(dims)), Device::cpu()).value();
}

std::vector<int64_t> offsets_of(const cpu::IndexOffsets& r) { return {r.offsets.begin(), r.offsets.end()}; }

template <class T>
std::vector<T> values_of(const Tensor& t) {
  return t.flatten_all().value().to_vec1<T>().value();
}

}  // namespace

// Input [4, 5]; weights 5 and 1 (row-major offsets of the chosen elements).
TEST(IndexOffsets, WrapsBroadcastsAndMixesTypes) {
  const std::vector<std::size_t> sizes{4, 5};
  const std::vector<int64_t> weights{5, 1};
  // Rows [[0], [-1]] (shape [2, 1]) and int32 columns [1, -5, 4] (shape [3]).
  const cpu::OffsetIndex idx[] = {{index_tensor_of<int64_t>({0, -1}, {2, 1}), 0, false},
                                  {index_tensor_of<int32_t>({1, -5, 4}, {3}), 1, false}};
  const cpu::IndexOffsets r = cpu::index_offsets(idx, sizes, weights).value();
  EXPECT_EQ(r.shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(offsets_of(r), (std::vector<int64_t>{1, 0, 4, 16, 15, 19}));
  EXPECT_FALSE(r.outside);
  EXPECT_FALSE(r.unbroadcastable);
}

// A view that is not contiguous (a transpose, a narrowed start) is read
// through its own strides.
TEST(IndexOffsets, ReadsStridedViewsInPlace) {
  const Tensor base = index_tensor_of<int64_t>({9, 0, 1, 9, 2, 3}, {2, 3});
  const Tensor view = base.narrow(1, 1, 2).value().t().value();  // [[0, 2], [1, 3]]
  const std::vector<std::size_t> sizes{4};
  const std::vector<int64_t> weights{10};
  const cpu::OffsetIndex idx[] = {{view, 0, false}};
  const cpu::IndexOffsets r = cpu::index_offsets(idx, sizes, weights).value();
  EXPECT_EQ(r.shape, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(offsets_of(r), (std::vector<int64_t>{0, 20, 10, 30}));
  // A broadcast (stride 0) view.
  const Tensor wide = index_tensor_of<int64_t>({3}, {1}).broadcast_as(Shape({3})).value();
  const cpu::OffsetIndex b[] = {{wide, 0, false}};
  EXPECT_EQ(offsets_of(cpu::index_offsets(b, sizes, weights).value()), (std::vector<int64_t>{30, 30, 30}));
}

// The first value outside, in row-major order over the broadcast shape and
// then in index order, is reported as given; no offsets then.
TEST(IndexOffsets, ReportsTheFirstValueOutside) {
  const std::vector<std::size_t> sizes{3, 2};
  const std::vector<int64_t> weights{2, 1};
  struct Case {
    std::vector<int64_t> rows, cols;
    int64_t value;
    std::size_t dim;
  };
  const Case cases[] = {
      {{0, 3}, {0, 0}, 3, 0},     // past the end
      {{-4, 0}, {0, 0}, -4, 0},   // before the start
      {{0, 1}, {2, 0}, 2, 1},     // the second index first
      {{0, 5}, {0, -3}, 5, 0},    // same position: the earlier index
      {{0, 0}, {-3, 0}, -3, 1},
  };
  for (const Case& c : cases) {
    const cpu::OffsetIndex idx[] = {{index_tensor_of<int64_t>(c.rows, {2}), 0, false},
                                    {index_tensor_of<int64_t>(c.cols, {2}), 1, false}};
    const cpu::IndexOffsets r = cpu::index_offsets(idx, sizes, weights).value();
    ASSERT_TRUE(r.outside);
    EXPECT_EQ(r.outside->value, c.value);
    EXPECT_EQ(r.outside->dim, c.dim);
    EXPECT_EQ(r.outside->size, sizes[c.dim]);
    EXPECT_TRUE(r.offsets.empty());
  }
  // int32 extremes.
  const cpu::OffsetIndex i32[] = {{index_tensor_of<int32_t>({std::numeric_limits<int32_t>::min()}, {1}), 0, false}};
  EXPECT_EQ(cpu::index_offsets(i32, sizes, weights).value().outside->value, std::numeric_limits<int32_t>::min());
}

// A mask stands for its nonzero coordinates; shapes that do not broadcast
// come back as they are, masks expanded; empty indices give no offsets.
TEST(IndexOffsets, MasksMismatchesAndEmpty) {
  const std::vector<std::size_t> sizes{2, 3, 4};
  const std::vector<int64_t> weights{12, 4, 1};
  const Tensor mask = index_tensor_of<uint8_t>({0, 1, 0, 2, 0, 1}, {2, 3});
  const cpu::OffsetIndex m[] = {{mask, 0, true}, {index_tensor_of<int64_t>({3}, {1}), 2, false}};
  const cpu::IndexOffsets r = cpu::index_offsets(m, sizes, weights).value();
  EXPECT_EQ(r.shape, (std::vector<std::size_t>{3}));
  EXPECT_EQ(offsets_of(r), (std::vector<int64_t>{4 + 3, 12 + 3, 12 + 8 + 3}));

  // A transposed mask is walked through its own strides: [[1, 0], [0, 1], [0, 1]].
  const Tensor tm = index_tensor_of<uint8_t>({1, 0, 0, 0, 1, 1}, {2, 3}).t().value();
  const std::vector<std::size_t> tsizes{3, 2, 4};
  const std::vector<int64_t> tweights{8, 4, 1};
  const cpu::OffsetIndex tmi[] = {{tm, 0, true}};
  EXPECT_EQ(offsets_of(cpu::index_offsets(tmi, tsizes, tweights).value()), (std::vector<int64_t>{0, 12, 20}));

  const cpu::OffsetIndex bad[] = {{mask, 0, true}, {index_tensor_of<int64_t>({0, 1}, {2}), 2, false}};
  const cpu::IndexOffsets u = cpu::index_offsets(bad, sizes, weights).value();
  ASSERT_TRUE(u.unbroadcastable);
  EXPECT_EQ(*u.unbroadcastable,
            (std::vector<std::vector<std::size_t>>{{3}, {3}, {2}}));

  // An empty index with a value outside elsewhere: nothing is read.
  const cpu::OffsetIndex e[] = {{index_tensor_of<int64_t>({}, {0}), 0, false},
                                {index_tensor_of<int64_t>({99}, {1}), 1, false}};
  const cpu::IndexOffsets z = cpu::index_offsets(e, sizes, weights).value();
  EXPECT_EQ(z.shape, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(z.offsets.empty());
  EXPECT_FALSE(z.outside);
  // A 0-dim index: one position.
  const cpu::OffsetIndex s[] = {{index_tensor_of<int64_t>({-1}, {}), 1, false}};
  EXPECT_EQ(offsets_of(cpu::index_offsets(s, sizes, weights).value()), (std::vector<int64_t>{8}));
  // An index past the input's dimensions, or weights of the wrong length.
  const cpu::OffsetIndex past[] = {{index_tensor_of<int64_t>({0}, {1}), 3, false}};
  EXPECT_FALSE(cpu::index_offsets(past, sizes, weights).ok());
  EXPECT_FALSE(cpu::index_offsets(s, sizes, std::vector<int64_t>{1}).ok());
}

TEST(OneHot, LargestValueAndTable) {
  const Tensor v = index_tensor_of<int64_t>({2, 0, 1, 9, 2, 3}, {2, 3}).narrow(1, 0, 2).value();  // [[2, 0], [9, 2]]
  EXPECT_EQ(cpu::largest_index_value(v).value(), std::optional<int64_t>(9));
  EXPECT_EQ(cpu::largest_index_value(index_tensor_of<int64_t>({}, {0})).value(), std::nullopt);
  const Tensor small = index_tensor_of<int64_t>({2, 0, 1}, {3});
  const Tensor t = cpu::one_hot(small, 3).value();
  EXPECT_EQ(t.dims(), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(values_of<int64_t>(t), (std::vector<int64_t>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(cpu::one_hot(index_tensor_of<int64_t>({}, {0, 2}), 4).value().dims(),
            (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_FALSE(cpu::one_hot(small, 2).ok());
  EXPECT_FALSE(cpu::one_hot(index_tensor_of<int32_t>({0}, {1}), 2).ok());
}

TEST(RepeatPositions, TotalsAndPositions) {
  for (const Tensor& counts : {index_tensor_of<int64_t>({2, 0, 3}, {3}), index_tensor_of<int32_t>({2, 0, 3}, {3})}) {
    ASSERT_EQ(cpu::repeat_total(counts).value(), std::optional<uint64_t>(5));
    const Tensor p = cpu::repeat_positions(counts, 5).value();
    EXPECT_EQ(p.dtype(), DType::I64);
    EXPECT_EQ(values_of<int64_t>(p), (std::vector<int64_t>{0, 0, 2, 2, 2}));
    EXPECT_FALSE(cpu::repeat_positions(counts, 4).ok());
    EXPECT_FALSE(cpu::repeat_positions(counts, 6).ok());
  }
  EXPECT_EQ(cpu::repeat_total(index_tensor_of<int64_t>({1, -1, 3}, {3})).value(), std::nullopt);
  EXPECT_EQ(cpu::repeat_total(index_tensor_of<int32_t>({}, {0})).value(), std::optional<uint64_t>(0));
  // Strided counts: every other element of [1, 9, 2, 9].
  const Tensor strided = index_tensor_of<int64_t>({1, 9, 2, 9}, {2, 2}).narrow(1, 0, 1).value().flatten_all().value();
  EXPECT_EQ(values_of<int64_t>(cpu::repeat_positions(strided, 3).value()), (std::vector<int64_t>{0, 1, 1}));
}

TEST(BoolBytes, NonzeroBecomesOne) {
  const std::vector<uint8_t> bytes{0, 1, 2, 255};
  const Tensor b = cpu::bool_tensor_from_bytes(bytes, Shape({2, 2}), Device::cpu()).value();
  EXPECT_EQ(b.dtype(), DType::U8);
  EXPECT_EQ(values_of<uint8_t>(b), (std::vector<uint8_t>{0, 1, 1, 1}));
  const std::vector<double> values{0.0, -0.0, std::nan(""), -2.5, 1e-300};
  const Tensor v = cpu::bool_tensor_from_values(values, Shape({5}), Device::cpu()).value();
  EXPECT_EQ(values_of<uint8_t>(v), (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  const std::vector<int64_t> words{0, -1, 2, std::numeric_limits<int64_t>::min()};
  EXPECT_EQ(values_of<uint8_t>(cpu::bool_tensor_from_integers(words, Shape({4}), Device::cpu()).value()),
            (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_FALSE(cpu::bool_tensor_from_bytes(bytes, Shape({3}), Device::cpu()).ok());
}
