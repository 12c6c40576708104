/*
 * Pins down the stride arithmetic behind tensor views and memory formats with small literal
 * shapes. Sizes and strides are parallel lists counted in elements, outermost dimension first. The
 * cases cover building strides for a format, recognising a format, carrying strides through view,
 * collapse and expand, and choosing the layout of a result. Sizes 0 and 1 get the most attention,
 * since their strides address nothing and each function treats them by its own rule.
 */
#include "tensor/strides.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "ondrel/panic.hpp"
#include <vector>

using namespace torch_c::strides;

namespace {
using Failure = CollapseFailure;
using K = CollapseFailure::Kind;

// On an unexpected failure this records the error and returns an empty pair, so the test goes on
// instead of throwing from std::get. The extra parentheses keep the comma in the template
// arguments from splitting the macro's argument.
std::pair<Dims, Dims> collapsed(const Dims& sizes, const Dims& strides, uint64_t start, uint64_t end) {
  auto r = collapse_view(sizes, strides, start, end);
  EXPECT_TRUE((std::holds_alternative<std::pair<Dims, Dims>>(r)));
  return std::holds_alternative<std::pair<Dims, Dims>>(r) ? std::get<std::pair<Dims, Dims>>(r) : std::pair<Dims, Dims>{};
}

// An empty optional means that the collapse succeeded, so comparing it with a Failure then fails
// the test.
std::optional<Failure> collapse_failure(const Dims& sizes, const Dims& strides, uint64_t start, uint64_t end) {
  auto r = collapse_view(sizes, strides, start, end);
  if (auto* f = std::get_if<Failure>(&r)) return *f;
  return std::nullopt;
}
}  // namespace

// Each stride is the product of the sizes to its right with 0 counted as 1: {2, 0, 3} gives 1,
// then 3, then 3 * 1 = 3. The first size never enters.
TEST(Strides, ContiguousTreatsEmptyAndUnitSizesAsOne) {
  EXPECT_EQ(contiguous(Dims{}), Dims{});
  EXPECT_EQ(contiguous(Dims{5}), Dims{1});
  EXPECT_EQ(contiguous(Dims{2, 1, 3}), (Dims{3, 3, 1}));
  EXPECT_EQ(contiguous(Dims{0, 4}), (Dims{4, 1}));
  EXPECT_EQ(contiguous(Dims{2, 0, 3}), (Dims{3, 3, 1}));
  EXPECT_EQ(contiguous(Dims{2, 3, 4, 5}), (Dims{60, 20, 5, 1}));
}

// Strides grow in the order channel, width, height, batch: for {2, 3, 4, 5} they are 1, 3, 3 * 5 =
// 15 and 15 * 4 = 60. A channel size of 0 is multiplied in as it is and turns the other strides to
// 0.
TEST(Strides, ChannelsLastUsesRawSizes) {
  EXPECT_EQ(channels_last(Dims{2, 3, 4}), std::nullopt);
  EXPECT_EQ(channels_last(Dims{2, 3, 4, 5}), (Dims{60, 1, 15, 3}));
  EXPECT_EQ(channels_last(Dims{2, 0, 4, 5}), (Dims{0, 1, 0, 0}));
  EXPECT_EQ(channels_last(Dims{2, 3, 4, 5, 6}), (Dims{360, 1, 90, 18, 3}));
}

TEST(Strides, StridesLikeChannelsLast) {
  EXPECT_TRUE(strides_like_channels_last(Dims{2, 3, 4, 5}, Dims{60, 1, 15, 3}));
  EXPECT_FALSE(strides_like_channels_last(Dims{2, 3, 4, 5}, Dims{60, 20, 5, 1}));
  EXPECT_FALSE(strides_like_channels_last(Dims{2, 3, 0, 5}, Dims{0, 1, 0, 3}));
  EXPECT_FALSE(strides_like_channels_last(Dims{4, 1, 1, 1}, Dims{1, 1, 1, 1}));  // ambiguous N111
  EXPECT_FALSE(strides_like_channels_last(Dims{2, 3, 4, 5}, Dims{60, 0, 15, 3}));
  EXPECT_FALSE(strides_like_channels_last(Dims{2, 3, 4}, Dims{12, 1, 3}));
  EXPECT_TRUE(strides_like_channels_last(Dims{2, 3, 4, 5, 6}, Dims{360, 1, 90, 18, 3}));
}

// A dimension of size 1 may carry any stride, as its index never leaves 0, and a tensor without
// elements passes whatever its strides are.
TEST(Strides, ContiguityIgnoresUnitDimensionsAndEmptyTensors) {
  EXPECT_TRUE(is_contiguous(Dims{1, 3}, Dims{99, 1}));
  EXPECT_TRUE(is_contiguous(Dims{2, 0}, Dims{7, 7}));
  EXPECT_TRUE(is_contiguous(Dims{}, Dims{}));
  EXPECT_TRUE(is_contiguous(Dims{2, 3}, Dims{3, 1}));
  EXPECT_FALSE(is_contiguous(Dims{2, 3}, Dims{1, 2}));
  EXPECT_FALSE(is_contiguous(Dims{2, 3}, Dims{0, 1}));  // expanded
  EXPECT_TRUE(is_contiguous(Dims{1, 1}, Dims{5, 9}));
}

TEST(Strides, ChannelsLastTest) {
  EXPECT_TRUE(is_channels_last(Dims{2, 3, 4, 5}, Dims{60, 1, 15, 3}, 4));
  EXPECT_FALSE(is_channels_last(Dims{2, 3, 4, 5}, Dims{60, 20, 5, 1}, 4));
  // The last argument is the rank asked about, so a valid 4-D channels-last layout fails when
  // asked as 5-D.
  EXPECT_FALSE(is_channels_last(Dims{2, 3, 4, 5}, Dims{60, 1, 15, 3}, 5));
  // Unit dimensions do not speak against the format here, whereas strides_like_channels_last turns
  // down the same kind of N111 shape.
  EXPECT_TRUE(is_channels_last(Dims{2, 1, 1, 1}, Dims{1, 1, 1, 1}, 4));
  EXPECT_TRUE(is_channels_last(Dims{2, 3, 4, 5, 6}, Dims{360, 1, 90, 18, 3}, 5));
  // No shortcut for empty tensors.
  EXPECT_FALSE(is_channels_last(Dims{2, 3, 0, 5}, Dims{0, 0, 5, 1}, 4));
}

TEST(Strides, ViewStride) {
  EXPECT_EQ(view_stride(Dims{2, 3}, Dims{3, 1}, Dims{6}), Dims{1});
  // Merging needs the outer stride to equal inner size times inner stride. Here 1 is not 3 * 2 =
  // 6, so no view exists and the caller would have to copy.
  EXPECT_EQ(view_stride(Dims{2, 3}, Dims{1, 2}, Dims{6}), std::nullopt);
  // An added trailing dimension of size 1 takes the stride of the run it joins, here 2.
  EXPECT_EQ(view_stride(Dims{2, 3}, Dims{1, 2}, Dims{2, 3, 1}), (Dims{1, 2, 2}));
  EXPECT_EQ(view_stride(Dims{0, 3}, Dims{7, 7}, Dims{0, 3}), (Dims{7, 7}));
  // With no elements any shape of the same count is viewable. The unchanged shape above keeps its
  // strides 7, while a new shape gets fresh row-major ones with 0 counted as 1.
  EXPECT_EQ(view_stride(Dims{0, 3}, Dims{7, 7}, Dims{3, 0}), (Dims{1, 1}));
  EXPECT_EQ(view_stride(Dims{}, Dims{}, Dims{1, 1}), (Dims{1, 1}));
  EXPECT_EQ(view_stride(Dims{2, 3, 4}, Dims{12, 4, 1}, Dims{6, 4}), (Dims{4, 1}));
  EXPECT_EQ(view_stride(Dims{2, 3, 4}, Dims{12, 4, 1}, Dims{2, 12}), (Dims{12, 1}));
  // A transposed inner pair cannot be merged, but the outer dimension can be split.
  EXPECT_EQ(view_stride(Dims{4, 2, 3}, Dims{6, 1, 2}, Dims{2, 2, 2, 3}), (Dims{12, 6, 1, 2}));
  // Joining the last two dimensions would need stride 3 * 2 = 6 on the middle one, which has 1.
  EXPECT_EQ(view_stride(Dims{4, 2, 3}, Dims{6, 1, 2}, Dims{4, 6}), std::nullopt);
  // Expanded dimensions: stride 0 survives a split of the broadcast dimension.
  EXPECT_EQ(view_stride(Dims{4, 3}, Dims{0, 1}, Dims{2, 2, 3}), (Dims{0, 0, 1}));
}

TEST(Strides, CollapseView) {
  // The end index is inclusive: 0 to 1 merges sizes 2 and 3 into 6 and takes over the inner stride
  // 4.
  EXPECT_EQ(collapsed(Dims{2, 3, 4}, Dims{12, 4, 1}, 0, 1), (std::pair<Dims, Dims>{Dims{6, 4}, Dims{4, 1}}));
  EXPECT_EQ(collapsed(Dims{2, 3, 4}, Dims{12, 4, 1}, 0, 2), (std::pair<Dims, Dims>{Dims{24}, Dims{1}}));
  EXPECT_EQ(collapse_failure(Dims{2, 3, 4}, Dims{1, 2, 6}, 0, 1), (Failure{K::NotViewable}));
  // For this kind the two numbers are start and end; for IndexOutOfRange below they are the
  // offending index and the rank.
  EXPECT_EQ(collapse_failure(Dims{2, 3, 4}, Dims{12, 4, 1}, 2, 1), (Failure{K::EndBeforeStart, 2, 1}));
  EXPECT_EQ(collapse_failure(Dims{2, 3, 4}, Dims{12, 4, 1}, 3, 3), (Failure{K::IndexOutOfRange, 3, 3}));
  EXPECT_EQ(collapse_failure(Dims{2, 3, 4}, Dims{12, 4, 1}, 0, 5), (Failure{K::IndexOutOfRange, 5, 3}));
  // A scalar counts as rank 1, so index 1 is reported against 1. End is also before start here,
  // which shows that the range of start is checked first.
  EXPECT_EQ(collapse_failure(Dims{}, Dims{}, 1, 0), (Failure{K::IndexOutOfRange, 1, 1}));
  EXPECT_EQ(collapsed(Dims{}, Dims{}, 0, 0), (std::pair<Dims, Dims>{Dims{1}, Dims{1}}));
  // An empty tensor skips the stride test: the meaningless 9s are replaced by row-major strides
  // for the collapsed shape {0, 4}.
  EXPECT_EQ(collapsed(Dims{2, 0, 4}, Dims{9, 9, 9}, 0, 1), (std::pair<Dims, Dims>{Dims{0, 4}, Dims{4, 1}}));
  // Collapsing a single dimension changes nothing, so strides that could not be merged are still
  // accepted.
  EXPECT_EQ(collapsed(Dims{2, 3}, Dims{1, 2}, 1, 1), (std::pair<Dims, Dims>{Dims{2, 3}, Dims{1, 2}}));
  // Size-1 dimensions neither block the merge nor give the merged stride.
  EXPECT_EQ(collapsed(Dims{2, 1, 3}, Dims{3, 100, 1}, 0, 2), (std::pair<Dims, Dims>{Dims{6}, Dims{1}}));
}

TEST(Strides, ExpandStride) {
  // Shapes are aligned at the right. The new leading 2 and the last dimension, grown from 1 to 4,
  // get stride 0 so that their elements repeat; the 3 keeps its stride.
  EXPECT_EQ(expand_stride(Dims{3, 1}, Dims{1, 1}, Dims{2, 3, 4}), (Dims{0, 1, 0}));
  EXPECT_EQ(expand_stride(Dims{}, Dims{}, Dims{1, 2}), (Dims{0, 0}));
  EXPECT_EQ(expand_stride(Dims{}, Dims{}, Dims{1}), Dims{1});
  // A new dimension of size 1 repeats nothing, so it gets size times stride of its right neighbour
  // instead of 0: 3 * 2 = 6, then 1 * 6 = 6.
  EXPECT_EQ(expand_stride(Dims{3}, Dims{2}, Dims{1, 1, 3}), (Dims{6, 6, 2}));
  EXPECT_EQ(expand_stride(Dims{2, 3}, Dims{3, 1}, Dims{2, 3}), (Dims{3, 1}));
}

TEST(Strides, ElementwiseStrideKeepsTheOperandLayout) {
  EXPECT_EQ(elementwise_stride(Dims{}, std::vector<Dims>{Dims{}}), Dims{});
  EXPECT_EQ(elementwise_stride(Dims{2, 3}, std::vector<Dims>{}), Dims{});
  // A one-dimensional result is packed, whatever the operand's stride.
  EXPECT_EQ(elementwise_stride(Dims{5}, std::vector<Dims>{Dims{2}}), Dims{1});
  EXPECT_EQ(elementwise_stride(Dims{2, 3}, std::vector<Dims>{Dims{3, 1}}), (Dims{3, 1}));
  EXPECT_EQ(elementwise_stride(Dims{2, 3}, std::vector<Dims>{Dims{1, 2}}), (Dims{1, 2}));
  EXPECT_EQ(elementwise_stride(Dims{2, 3, 4, 5}, std::vector<Dims>{Dims{60, 1, 15, 3}}), (Dims{60, 1, 15, 3}));
  // Contiguous and channels-last at once: row-major.
  EXPECT_EQ(elementwise_stride(Dims{2, 1, 1, 1}, std::vector<Dims>{Dims{1, 1, 1, 1}, Dims{1, 1, 1, 1}}), (Dims{1, 1, 1, 1}));
  // Where operands disagree the first one decides.
  EXPECT_EQ(elementwise_stride(Dims{2, 3, 4, 5}, std::vector<Dims>{Dims{60, 1, 15, 3}, Dims{60, 20, 5, 1}}),
            (Dims{60, 1, 15, 3}));
  EXPECT_EQ(elementwise_stride(Dims{2, 3, 4, 5}, std::vector<Dims>{Dims{60, 20, 5, 1}, Dims{60, 1, 15, 3}}),
            (Dims{60, 20, 5, 1}));
  // A broadcast operand (stride 0) never decides.
  EXPECT_EQ(elementwise_stride(Dims{2, 3}, std::vector<Dims>{Dims{0, 1}, Dims{1, 2}}), (Dims{1, 2}));
  // Permuted rank-3 operand: the physical order is recovered.
  EXPECT_EQ(elementwise_stride(Dims{2, 3, 4}, std::vector<Dims>{Dims{1, 8, 2}}), (Dims{1, 8, 2}));
}

// Cases measured on upstream: `same_shape` is false where a Python number or
// a broadcast operand takes part (then only the sort decides).
TEST(Strides, ElementwiseStrideSharedLayoutOnlyWithoutBroadcast) {
  struct Case {
    Dims shape;
    std::vector<Dims> operands;
    bool same_shape;
    Dims want;
  };
  // With same_shape false the dimensions are sorted by operand stride and packed from the inside
  // out. For {2, 1, 3} with strides {3, 7, 1} the order is last, first, middle, giving 1, then 3,
  // then 3 * 2 = 6: {3, 6, 1}. In the last case the zero-size dimension gets stride 2 and the one
  // outside it 2 * 0 = 0.
  const Case cases[] = {
      // Row-major with an odd stride on a dimension of size 1.
      {{2, 1, 3}, {{3, 7, 1}}, true, {3, 3, 1}},
      {{2, 1, 3}, {{3, 7, 1}, {0, 0, 0}}, false, {3, 6, 1}},
      // Row-major and channels-last at once.
      {{2, 3, 1, 1}, {{3, 1, 3, 3}}, true, {3, 1, 1, 1}},
      {{2, 3, 1, 1}, {{3, 1, 3, 3}, {0, 0, 0, 0}}, false, {3, 1, 3, 3}},
      // Dense operands sharing one permuted layout hand it on.
      {{2, 3, 4}, {{1, 2, 6}, {1, 2, 6}}, true, {1, 2, 6}},
      // Two dense layouts: the first operand decides.
      {{2, 3, 4}, {{1, 2, 6}, {12, 1, 3}}, true, {1, 2, 6}},
      // Equal strides: the smaller dimension goes inside.
      {{3, 1, 4}, {{4, 1, 1}}, false, {4, 1, 1}},
      // Every stride 0 or equal: row-major.
      {{3, 4}, {{1, 0}}, false, {4, 1}},
      // An empty dimension empties the strides outside it.
      {{2, 3, 0}, {{1, 2, 2}}, false, {1, 0, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(elementwise_stride(c.shape, c.operands, c.same_shape), c.want) << ::testing::PrintToString(c.shape);
}

TEST(Strides, PreserveFormatStride) {
  EXPECT_EQ(preserve_format_stride(Dims{2, 3}, Dims{1, 2}), (Dims{1, 2}));
  // Strides {2, 4} leave gaps, so they are not copied; the order of the dimensions is kept and
  // packed to {1, 2}.
  EXPECT_EQ(preserve_format_stride(Dims{2, 3}, Dims{2, 4}), (Dims{1, 2}));
  EXPECT_EQ(preserve_format_stride(Dims{5}, Dims{2}), Dims{1});
  // A 1-D input of 0 or 1 elements is dense whatever its stride, and keeps it.
  EXPECT_EQ(preserve_format_stride(Dims{1}, Dims{2}), Dims{2});
  // Compare {5} with stride 2 above, which is packed to 1: only with two or more elements can a
  // stride leave gaps.
  EXPECT_EQ(preserve_format_stride(Dims{0}, Dims{3}), Dims{3});
  EXPECT_EQ(preserve_format_stride(Dims{}, Dims{}), Dims{});
  EXPECT_EQ(preserve_format_stride(Dims{2, 3, 4, 5}, Dims{60, 1, 15, 3}), (Dims{60, 1, 15, 3}));
  // Overlapping (expanded) input: elementwise rule over the single operand.
  EXPECT_EQ(preserve_format_stride(Dims{2, 3}, Dims{0, 1}), (Dims{3, 1}));
}

TEST(Strides, NonOverlappingAndDense) {
  // Order does not matter, only that the elements fill their range once: stride 1 over size 2,
  // then 2 = 2 * 1 over size 3. Strides {2, 4} leave holes and a stride of 0 overlaps.
  EXPECT_TRUE(is_non_overlapping_and_dense(Dims{2, 3}, Dims{1, 2}));
  EXPECT_FALSE(is_non_overlapping_and_dense(Dims{2, 3}, Dims{2, 4}));
  EXPECT_FALSE(is_non_overlapping_and_dense(Dims{2, 3}, Dims{0, 1}));
  EXPECT_TRUE(is_non_overlapping_and_dense(Dims{1}, Dims{7}));
  EXPECT_TRUE(is_non_overlapping_and_dense(Dims{2, 1, 3}, Dims{3, 100, 1}));
}

TEST(Strides, MismatchedListsAreABrokenInvariantNotAnOutOfBoundsRead) {
  EXPECT_THROW(view_stride(Dims{2, 3}, Dims{1}, Dims{6}), ondrel::Panic);
  EXPECT_THROW(collapse_view(Dims{2, 3}, Dims{1}, 0, 1), ondrel::Panic);
  // Here each list pair matches, but the target has fewer dimensions than the operand, and
  // expanding cannot drop one.
  EXPECT_THROW(expand_stride(Dims{2, 3}, Dims{3, 1}, Dims{3}), ondrel::Panic);
  EXPECT_THROW(elementwise_stride(Dims{2, 3}, std::vector<Dims>{Dims{1}}), ondrel::Panic);
  // The tests only look at the common dimensions.
  EXPECT_FALSE(is_channels_last(Dims{2, 3, 4, 5}, Dims{60, 1}, 4));
  // The single stride is 1, as the innermost dimension of a row-major layout needs, so the part
  // that both lists share passes.
  EXPECT_TRUE(is_contiguous(Dims{2, 3}, Dims{1}));
}
