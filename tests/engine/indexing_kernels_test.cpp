// The ordering, masked, searching and index-combining kernels: own element
// types, strided inputs, NaN and ties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ondrel/cpu_backend/indexing/diagonal.hpp"
#include "ondrel/cpu_backend/reductions/histogram.hpp"
#include "ondrel/cpu_backend/indexing/index_add.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/indexing/masked.hpp"
#include "ondrel/cpu_backend/indexing/scatter_reduce.hpp"
#include "ondrel/cpu_backend/indexing/searching.hpp"
#include "ondrel/cpu_backend/indexing/sorting.hpp"
#include "ondrel/cpu_backend/indexing/diagonal.hpp"
#include "ondrel/cpu_backend/indexing/flip.hpp"
#include "ondrel/cpu_backend/reductions/histogram.hpp"
#include "ondrel/cpu_backend/indexing/index_add.hpp"
#include "ondrel/cpu_backend/indexing/index_put.hpp"
#include "ondrel/cpu_backend/indexing/index_bounds.hpp"
#include "ondrel/cpu_backend/indexing/mask_nonzero.hpp"
#include "ondrel/cpu_backend/indexing/masked.hpp"
#include "ondrel/cpu_backend/indexing/scatter_reduce.hpp"
#include "ondrel/cpu_backend/indexing/searching.hpp"
#include "ondrel/cpu_backend/indexing/sorting.hpp"
#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

using namespace ondrel;

namespace {

// The explicit T fixes the element type of the braced literals, so {1, 0} can become a uint8_t
// mask or an int16_t table instead of int. The copy into a HostVec is there because from_vec_impl
// is given that container by move.
template <class T>
Tensor vec_of(std::vector<T> v, Shape s) {
  HostVec<T> h(v.begin(), v.end());
  return Tensor::from_vec_impl<T>(std::move(h), std::move(s), Device::cpu(), false).value();
}

using ttest::values;
// NaN is unequal to itself, so results that hold it are checked with std::isnan, by bits or
// through their indices, and not by comparing whole vectors.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(OrderLanes, StableWithNaNLastThroughATransposedView) {
  // Columns of a [3, 2] table, ordered along dim 1 of its transpose.
  Tensor t = vec_of<float>({2, kNaN, -0.0f, 1, 0, 1}, Shape{3, 2}).transpose(0, 1).value();
  // The transpose has shape [2, 3], so its lanes are {2, -0, 0} and {NaN, 1, 1}, and neighbours in
  // a lane lie two elements apart in storage. The two 1s tie as well and keep positions 1 and 2,
  // ahead of the NaN from position 0.
  cpu::OrderedLanes o = cpu::order_lanes(t, 1, false, std::nullopt).value();
  // Lane 0 is {2, -0, 0}: -0 and 0 tie, kept in position order.
  EXPECT_EQ(values<int64_t>(o.indices), (std::vector<int64_t>{1, 2, 0, 1, 2, 0}));
  // The expected values are {-0, 0, 2, 1, 1, NaN}. Since -0 == 0 holds, only the sign bit shows
  // that the two zeros kept their order.
  const std::vector<float> v = values<float>(o.values);
  EXPECT_TRUE(std::signbit(v[0]) && v[1] == 0 && !std::signbit(v[1]) && v[2] == 2);
  EXPECT_TRUE(std::isnan(v[5]));
  // A limit of 1 keeps one entry per lane: the 2 of lane 0 and the NaN of lane 1, both at position
  // 0.
  cpu::OrderedLanes top = cpu::order_lanes(t, 1, true, 1).value();
  EXPECT_EQ(values<int64_t>(top.indices), (std::vector<int64_t>{0, 0}));  // NaN first descending
}

TEST(OrderLanes, HalfFloatsKeepTheirBits) {
  // 0x7E01 is a float16 NaN with its lowest payload bit set. It has to be compared through
  // to_bits, as a NaN rebuilt from a canonical pattern would still pass an isnan check.
  std::vector<f16> h{f16::from_f32(3), f16::from_bits(0x7E01), f16::from_f32(-1)};
  cpu::OrderedLanes o = cpu::order_lanes(vec_of<f16>(h, Shape{3}), 0, false, std::nullopt).value();
  const std::vector<f16> v = values<f16>(o.values);
  EXPECT_EQ(v[2].to_bits(), 0x7E01);  // the NaN's payload survives
  EXPECT_EQ(values<int64_t>(o.indices), (std::vector<int64_t>{2, 0, 1}));
}

TEST(Masked, SelectAndScatterInRowMajorOrder) {
  // Transposing makes storage order differ from row-major order, so a kernel that walked the raw
  // buffer would pick the wrong elements.
  Tensor x = vec_of<int16_t>({1, 2, 3, 4, 5, 6}, Shape{2, 3}).transpose(0, 1).value();  // [[1,4],[2,5],[3,6]]
  // As rows the mask is [[1, 0], [0, 1], [1, 1]], which selects 1, 5, 3 and 6 from x.
  Tensor m = vec_of<uint8_t>({1, 0, 0, 1, 1, 1}, Shape{3, 2});
  EXPECT_EQ(values<int16_t>(cpu::masked_select(x, m).value()), (std::vector<int16_t>{1, 5, 3, 6}));
  // There are five source elements for four set positions. The first four are consumed in order
  // and -5 is left over, which is accepted; a source shorter than the number of set positions is
  // refused below.
  Tensor s = vec_of<int16_t>({-1, -2, -3, -4, -5}, Shape{5});
  EXPECT_EQ(values<int16_t>(cpu::masked_scatter(x, m, s).value()), (std::vector<int16_t>{-1, 4, 2, -2, -3, -4}));
  EXPECT_FALSE(cpu::masked_scatter(x, m, vec_of<int16_t>({1}, Shape{1})).ok());
  EXPECT_EQ(cpu::mask_count(m).value(), 4u);
}

TEST(IndexAdd, RoundsEachHalfSumOnceInSourceOrder) {
  // 2048 + 1 rounds back to 2048 in float16 every time.
  Tensor x = vec_of<f16>({f16::from_f32(2048), f16::from_f32(0)}, Shape{2});
  // Float16 values from 2048 upwards are 2 apart, so 2049 is a tie that goes to the even
  // neighbour, 2048. Summing both ones in a wider type first would give 2050, which float16 can
  // hold, so the result tells the two methods apart.
  Tensor s = vec_of<f16>({f16::from_f32(1), f16::from_f32(1)}, Shape{2});
  const int64_t ids[] = {0, 0};
  Tensor r = cpu::index_add(x, 0, ids, s, {}).value();
  EXPECT_EQ(values<f16>(r)[0].to_f32(), 2048.0f);
  // Integers wrap; bools stay bools.
  Tensor i8 = vec_of<int8_t>({120}, Shape{1});
  const int64_t one[] = {0};
  cpu::IndexAddScale k;
  // 120 + 3 * 10 = 150 does not fit int8 and wraps to 150 - 256 = -106.
  k.int_alpha = 3;
  EXPECT_EQ(values<int8_t>(cpu::index_add(i8, 0, one, vec_of<int8_t>({10}, Shape{1}), k).value())[0],
            static_cast<int8_t>(150));
  cpu::IndexAddScale b;
  b.logical = true;
  EXPECT_EQ(values<uint8_t>(cpu::index_add(vec_of<uint8_t>({0}, Shape{1}), 0, one,
                                           vec_of<uint8_t>({1}, Shape{1}), b).value())[0], 1);
}

TEST(IndexPut, LogicalAndHalfAccumulation) {
  Tensor d = vec_of<uint8_t>({0, 1}, Shape{2});
  Tensor s = vec_of<uint8_t>({1, 1, 0}, Shape{3});
  // Both leading ones of s go to position 0 and the final 0 goes to position 1. Position 0 must
  // end as 1 and not 2, and position 1 must keep its 1, which a plain overwrite with 0 would
  // clear.
  cpu::IndexPutWalk w{{3}, {0}, {1}, {1}, {0, 0, 1}};
  // The kernel writes into d itself, so the result is read back from d and the returned status
  // tells just whether it ran.
  ASSERT_TRUE(cpu::index_put_tensors(d, s, w, true, true).ok());
  EXPECT_EQ(values<uint8_t>(d), (std::vector<uint8_t>{1, 1}));
  // Bfloat16 has 8 significant bits, so from 256 upwards its values are 2 apart. 256 + 1 ties back
  // to 256 twice, while a wide sum would give 258, which is representable.
  Tensor h = vec_of<bf16>({bf16::from_f32(256)}, Shape{1});
  Tensor hs = vec_of<bf16>({bf16::from_f32(1), bf16::from_f32(1)}, Shape{2});
  cpu::IndexPutWalk hw{{2}, {0}, {1}, {1}, {0, 0}};
  ASSERT_TRUE(cpu::index_put_tensors(h, hs, hw, true).ok());
  EXPECT_EQ(values<bf16>(h)[0].to_f32(), 256.0f);  // each sum rounds to bfloat16
}

TEST(ScatterReduce, WideAccumulatorsAndFlooredIntegerMeans) {
  Tensor x = vec_of<int32_t>({1, 7}, Shape{2});
  Tensor s = vec_of<int32_t>({-3, 0, 5}, Shape{3});
  // All three source elements land on position 0, so position 1 has no contributions and must keep
  // its 7 instead of being divided or reset.
  const int64_t ids[] = {0, 0, 0};
  const std::size_t dims[] = {3};
  cpu::ScatterReduceArgs args;
  args.kind = cpu::ScatterReduceKind::Mean;
  // (1 - 3 + 0 + 5) / 4 rounds down to 0; the untouched element stays.
  EXPECT_EQ(values<int32_t>(cpu::scatter_reduce(x, ids, dims, s, args).value()), (std::vector<int32_t>{0, 7}));
  args.kind = cpu::ScatterReduceKind::Amax;
  Tensor f = vec_of<float>({1, 2}, Shape{2});
  // The NaN is the first source element, followed by 3 and 0. It has to survive these later
  // comparisons, although each ordinary comparison with NaN is false.
  Tensor fs = vec_of<float>({kNaN, 3, 0}, Shape{3});
  EXPECT_TRUE(std::isnan(values<float>(cpu::scatter_reduce(f, ids, dims, fs, args).value())[0]));
}

TEST(UniqueSorted, SignedZerosGroupAndEachNaNStandsAlone) {
  // Sorted, this is -1, then the two zeros, then the two NaNs. The zeros compare equal and share
  // group 1, while each NaN differs from the other and opens its own group, 2 and 3, giving four
  // groups for five elements.
  Tensor x = vec_of<double>({0.0, kNaN, -0.0, kNaN, -1.0}, Shape{5});
  cpu::UniqueGroups u = cpu::unique_sorted(x).value();
  const std::vector<double> v = values<double>(u.values);
  // The size is asserted first because the lines below index into v.
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], -1.0);
  EXPECT_FALSE(std::signbit(v[1]));  // the group keeps its first element, 0.0
  EXPECT_EQ(values<int64_t>(u.inverse), (std::vector<int64_t>{1, 2, 1, 3, 0}));
  EXPECT_EQ(values<int64_t>(u.counts), (std::vector<int64_t>{1, 2, 1, 1}));
}

// Narrow integers are grouped by counting: the same groups, inverse and
// counts as sorting gives, and no inverse when it is not asked for.
TEST(UniqueSorted, CountedNarrowIntegers) {
  // -128 and 127 are the two ends of int8, so counting has to map negative values to valid slots
  // and cover the full range. The repeated 5 and -128 account for the two counts of 2.
  Tensor x = vec_of<int8_t>({5, -128, 127, 5, 0, -128}, Shape{2, 3});
  cpu::UniqueGroups u = cpu::unique_sorted(x).value();
  EXPECT_EQ(values<int8_t>(u.values), (std::vector<int8_t>{-128, 0, 5, 127}));
  // The inverse takes the shape of the input, while values and counts are flat.
  EXPECT_EQ(u.inverse.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(values<int64_t>(u.inverse), (std::vector<int64_t>{2, 0, 3, 2, 1, 0}));
  EXPECT_EQ(values<int64_t>(u.counts), (std::vector<int64_t>{2, 1, 2, 1}));
  // Passing false leaves the inverse empty, with values and counts still filled in.
  cpu::UniqueGroups bare = cpu::unique_sorted(vec_of<int16_t>({300, -2, 300}, Shape{3}), false).value();
  EXPECT_EQ(values<int16_t>(bare.values), (std::vector<int16_t>{-2, 300}));
  EXPECT_EQ(bare.inverse.elem_count(), 0u);
  EXPECT_EQ(values<int64_t>(bare.counts), (std::vector<int64_t>{1, 2}));
}

// Every element moves to its mirrored place along the flipped dimensions,
// whatever dimensions follow the last flipped one.
TEST(Flipped, OuterAndInnerDimensionsOfAStridedView) {
  std::vector<int32_t> v(24);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
  // After the transpose, element [a, b, c] has the value c * 12 + b * 4 + a, since each value
  // equals its storage position. No dimension is laid out as in a fresh tensor, so strides must be
  // honoured.
  Tensor x = vec_of<int32_t>(v, Shape{2, 3, 4}).transpose(0, 2).value();  // [4, 3, 2]
  Tensor f = cpu::flipped(x, std::vector<std::size_t>{0, 1}).value();
  ASSERT_EQ(f.dims(), (std::vector<std::size_t>{4, 3, 2}));
  const std::vector<int32_t> out = values<int32_t>(f);
  // Dimensions 0 and 1 are mirrored and 2 is not, so a becomes 3 - a and b becomes 2 - b. The
  // first output is 0 * 12 + 2 * 4 + 3 = 11 and the second, with c = 1, is 23.
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(out[(a * 3 + b) * 2 + c], static_cast<int32_t>(c * 12 + (2 - b) * 4 + (3 - a)));
  // Naming dimension 1 twice must leave the elements in x's own order.
  EXPECT_EQ(values<int32_t>(cpu::flipped(x, std::vector<std::size_t>{1, 1}).value()),
            values<int32_t>(x.contiguous().value()));
  // x has rank 3, so 2 is its last dimension and 3 is refused.
  EXPECT_FALSE(cpu::flipped(x, std::vector<std::size_t>{3}).ok());
}

TEST(Bucketize, IntegersExactFloatsWide) {
  Tensor b = vec_of<int64_t>({1, 3, 5}, Shape{3});
  Tensor v = vec_of<int32_t>({0, 3, 9}, Shape{3});
  // With false, a value equal to a boundary goes before it, so 3 gives 1; with true it goes after,
  // so 3 gives 2. 0 and 9 match no boundary and give 0 and 3 either way.
  EXPECT_EQ(values<int64_t>(cpu::bucketize(v, b, false).value()), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(values<int64_t>(cpu::bucketize(v, b, true).value()), (std::vector<int64_t>{0, 2, 3}));
  // 2.5 lies between 1 and 3, hence position 1. NaN is placed past the last boundary, in line with
  // NaN sorting last.
  Tensor fv = vec_of<float>({2.5f, kNaN}, Shape{2});
  EXPECT_EQ(values<int64_t>(cpu::bucketize(fv, b, false).value()), (std::vector<int64_t>{1, 3}));
}

TEST(Diagonal, OfAMatrixAndAsAMatrix) {
  Tensor m = vec_of<uint8_t>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  // A positive offset moves right along the columns: (0, 1) and (1, 2) hold 2 and 6. Offset -2
  // would start at row 2 of a two-row matrix, so that diagonal is empty and not an error.
  EXPECT_EQ(values<uint8_t>(cpu::diagonal_of(m, 1).value()), (std::vector<uint8_t>{2, 6}));
  EXPECT_EQ(values<uint8_t>(cpu::diagonal_of(m, -2).value()), (std::vector<uint8_t>{}));
  // The side is the length plus the size of the offset, 2 + 1 = 3. The values sit at (1, 0) and
  // (2, 1), flat positions 3 and 7.
  Tensor d = cpu::diagonal_matrix(vec_of<uint8_t>({7, 8}, Shape{2}), -1).value();
  EXPECT_EQ(d.dims(), (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(values<uint8_t>(d), (std::vector<uint8_t>{0, 0, 0, 7, 0, 0, 0, 8, 0}));
}

TEST(Histogram, RangeAndCounts) {
  Tensor x = vec_of<float>({0, 1, 2, 2, 4}, Shape{5});
  cpu::ValueRange r = cpu::value_range(x).value();
  EXPECT_TRUE(r.found && r.lo == 0 && r.hi == 4);
  // Four bins over [0, 4] are each 1 wide. The 4 lies on the upper edge and counts in the last
  // bin, as its own quotient would name a fifth bin.
  std::vector<double> counts(4, 0.0);
  ASSERT_TRUE(cpu::histogram_counts(x, 0, 4, counts).ok());
  EXPECT_EQ(counts, (std::vector<double>{1, 1, 2, 1}));
  // One NaN makes the range NaN even beside an ordinary 1. The sign bit of lo is part of the
  // expected result, and no comparison of values would reveal it.
  cpu::ValueRange n = cpu::value_range(vec_of<float>({1, kNaN}, Shape{2})).value();
  EXPECT_TRUE(std::isnan(n.lo) && std::signbit(n.lo));
}

// The first index outside [0, size) in row-major order, whatever the index
// type and layout; none when all are positions.
TEST(IndexingKernels, FirstIndexOutsideInRowMajorOrder) {
  const Device cpu = Device::cpu();
  // For size 4 the 4 is reported because it comes before -1; for size 5 it is a valid position, so
  // -1 is the first outside. Both ends of the range are thus checked.
  const Tensor i64 = Tensor::from_vec(std::vector<int64_t>{0, 3, 4, -1}, Shape({4}), cpu).value();
  EXPECT_EQ(cpu::first_index_outside(i64, 4).value(), std::optional<int64_t>(4));
  EXPECT_EQ(cpu::first_index_outside(i64, 5).value(), std::optional<int64_t>(-1));
  const Tensor i32 = Tensor::from_vec(std::vector<int32_t>{2, 1, 0}, Shape({3}), cpu).value();
  EXPECT_EQ(cpu::first_index_outside(i32, 3).value(), std::nullopt);
  EXPECT_EQ(cpu::first_index_outside(i32, 2).value(), std::optional<int64_t>(2));
  // Storage order 0, 9, 7, 1; row-major order of the transpose 0, 7, 9, 1.
  const Tensor m = Tensor::from_vec(std::vector<int64_t>{0, 9, 7, 1}, Shape({2, 2}), cpu).value();
  EXPECT_EQ(cpu::first_index_outside(m.t().value(), 5).value(), std::optional<int64_t>(7));
  // 200 must be read as unsigned; taken as a signed byte it would be reported as -56.
  const Tensor u8 = Tensor::from_vec(std::vector<uint8_t>{1, 200}, Shape({2}), cpu).value();
  EXPECT_EQ(cpu::first_index_outside(u8, 100).value(), std::optional<int64_t>(200));
  // Size 0 admits no index, yet an empty index tensor has none to refuse, so the answer is
  // nullopt.
  const Tensor none = Tensor::from_vec(std::vector<int64_t>{}, Shape({0}), cpu).value();
  EXPECT_EQ(cpu::first_index_outside(none, 0).value(), std::nullopt);
}

// The set elements of a mask in row-major order, as flat positions and as one
// row of coordinates per dimension, for a view that is not contiguous.
TEST(IndexingKernels, MaskNonzeroPositionsAndCoordinates) {
  const Device cpu = Device::cpu();
  // Storage [[1, 0, 0], [0, 2, 1]]; the transpose [[1, 0], [0, 2], [0, 1]].
  const Tensor m = Tensor::from_vec(std::vector<uint8_t>{1, 0, 0, 0, 2, 1}, Shape({2, 3}), cpu).value();
  const Tensor t = m.t().value();
  // Flat positions count in the transposed shape, row * 2 + column: (0, 0), (1, 1) and (2, 1) give
  // 0, 3 and 5. The mask value 2 is set just like 1.
  const HostVec<int64_t> flat = cpu::mask_nonzero_positions(t).value();
  EXPECT_EQ(std::vector<int64_t>(flat.begin(), flat.end()), (std::vector<int64_t>{0, 3, 5}));
  const cpu::MaskCoordinates c = cpu::mask_nonzero_coordinates(t).value();
  EXPECT_EQ(c.count, 3u);
  // The coordinates are stored dimension by dimension: the three rows 0, 1, 2 and then the three
  // columns 0, 1, 1.
  EXPECT_EQ(std::vector<int64_t>(c.coords.begin(), c.coords.end()), (std::vector<int64_t>{0, 1, 2, 0, 1, 1}));
  // A rank-0 mask that is set has one match but no dimensions to give coordinates for, so count
  // cannot be derived from the size of coords.
  const Tensor scalar = Tensor::from_vec(std::vector<uint8_t>{7}, Shape(std::vector<std::size_t>{}), cpu).value();
  const cpu::MaskCoordinates s = cpu::mask_nonzero_coordinates(scalar).value();
  EXPECT_EQ(s.count, 1u);
  EXPECT_TRUE(s.coords.empty());
  const Tensor empty = Tensor::from_vec(std::vector<uint8_t>{}, Shape({2, 0}), cpu).value();
  EXPECT_EQ(cpu::mask_nonzero_coordinates(empty).value().count, 0u);
  // A float tensor is refused as a mask even though its one element is nonzero.
  const Tensor f32 = Tensor::from_vec(std::vector<float>{1.f}, Shape({1}), cpu).value();
  EXPECT_FALSE(cpu::mask_nonzero_positions(f32).ok());
}
