#include "tensor/strides.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "ondrel/panic.hpp"
#include <vector>

using namespace torch_c::strides;

namespace {
using V = std::vector<uint64_t>;
using Failure = CollapseFailure;
using K = CollapseFailure::Kind;

std::pair<V, V> collapsed(const V& sizes, const V& strides, uint64_t start, uint64_t end) {
  auto r = collapse_view(sizes, strides, start, end);
  EXPECT_TRUE((std::holds_alternative<std::pair<V, V>>(r)));
  return std::holds_alternative<std::pair<V, V>>(r) ? std::get<std::pair<V, V>>(r) : std::pair<V, V>{};
}

std::optional<Failure> collapse_failure(const V& sizes, const V& strides, uint64_t start, uint64_t end) {
  auto r = collapse_view(sizes, strides, start, end);
  if (auto* f = std::get_if<Failure>(&r)) return *f;
  return std::nullopt;
}
}  // namespace

TEST(Strides, ContiguousTreatsEmptyAndUnitSizesAsOne) {
  EXPECT_EQ(contiguous(V{}), V{});
  EXPECT_EQ(contiguous(V{5}), V{1});
  EXPECT_EQ(contiguous(V{2, 1, 3}), (V{3, 3, 1}));
  EXPECT_EQ(contiguous(V{0, 4}), (V{4, 1}));
  EXPECT_EQ(contiguous(V{2, 0, 3}), (V{3, 3, 1}));
  EXPECT_EQ(contiguous(V{2, 3, 4, 5}), (V{60, 20, 5, 1}));
}

TEST(Strides, ChannelsLastUsesRawSizes) {
  EXPECT_EQ(channels_last(V{2, 3, 4}), std::nullopt);
  EXPECT_EQ(channels_last(V{2, 3, 4, 5}), (V{60, 1, 15, 3}));
  EXPECT_EQ(channels_last(V{2, 0, 4, 5}), (V{0, 1, 0, 0}));
  EXPECT_EQ(channels_last(V{2, 3, 4, 5, 6}), (V{360, 1, 90, 18, 3}));
}

TEST(Strides, StridesLikeChannelsLast) {
  EXPECT_TRUE(strides_like_channels_last(V{2, 3, 4, 5}, V{60, 1, 15, 3}));
  EXPECT_FALSE(strides_like_channels_last(V{2, 3, 4, 5}, V{60, 20, 5, 1}));
  EXPECT_FALSE(strides_like_channels_last(V{2, 3, 0, 5}, V{0, 1, 0, 3}));
  EXPECT_FALSE(strides_like_channels_last(V{4, 1, 1, 1}, V{1, 1, 1, 1}));  // ambiguous N111
  EXPECT_FALSE(strides_like_channels_last(V{2, 3, 4, 5}, V{60, 0, 15, 3}));
  EXPECT_FALSE(strides_like_channels_last(V{2, 3, 4}, V{12, 1, 3}));
  EXPECT_TRUE(strides_like_channels_last(V{2, 3, 4, 5, 6}, V{360, 1, 90, 18, 3}));
}

TEST(Strides, ContiguityIgnoresUnitDimensionsAndEmptyTensors) {
  EXPECT_TRUE(is_contiguous(V{1, 3}, V{99, 1}));
  EXPECT_TRUE(is_contiguous(V{2, 0}, V{7, 7}));
  EXPECT_TRUE(is_contiguous(V{}, V{}));
  EXPECT_TRUE(is_contiguous(V{2, 3}, V{3, 1}));
  EXPECT_FALSE(is_contiguous(V{2, 3}, V{1, 2}));
  EXPECT_FALSE(is_contiguous(V{2, 3}, V{0, 1}));  // expanded
  EXPECT_TRUE(is_contiguous(V{1, 1}, V{5, 9}));
}

TEST(Strides, ChannelsLastTest) {
  EXPECT_TRUE(is_channels_last(V{2, 3, 4, 5}, V{60, 1, 15, 3}, 4));
  EXPECT_FALSE(is_channels_last(V{2, 3, 4, 5}, V{60, 20, 5, 1}, 4));
  EXPECT_FALSE(is_channels_last(V{2, 3, 4, 5}, V{60, 1, 15, 3}, 5));
  EXPECT_TRUE(is_channels_last(V{2, 1, 1, 1}, V{1, 1, 1, 1}, 4));
  EXPECT_TRUE(is_channels_last(V{2, 3, 4, 5, 6}, V{360, 1, 90, 18, 3}, 5));
  // No shortcut for empty tensors.
  EXPECT_FALSE(is_channels_last(V{2, 3, 0, 5}, V{0, 0, 5, 1}, 4));
}

TEST(Strides, ViewStride) {
  EXPECT_EQ(view_stride(V{2, 3}, V{3, 1}, V{6}), V{1});
  EXPECT_EQ(view_stride(V{2, 3}, V{1, 2}, V{6}), std::nullopt);
  EXPECT_EQ(view_stride(V{2, 3}, V{1, 2}, V{2, 3, 1}), (V{1, 2, 2}));
  EXPECT_EQ(view_stride(V{0, 3}, V{7, 7}, V{0, 3}), (V{7, 7}));
  EXPECT_EQ(view_stride(V{0, 3}, V{7, 7}, V{3, 0}), (V{1, 1}));
  EXPECT_EQ(view_stride(V{}, V{}, V{1, 1}), (V{1, 1}));
  EXPECT_EQ(view_stride(V{2, 3, 4}, V{12, 4, 1}, V{6, 4}), (V{4, 1}));
  EXPECT_EQ(view_stride(V{2, 3, 4}, V{12, 4, 1}, V{2, 12}), (V{12, 1}));
  // A transposed inner pair cannot be merged, but the outer dimension can be split.
  EXPECT_EQ(view_stride(V{4, 2, 3}, V{6, 1, 2}, V{2, 2, 2, 3}), (V{12, 6, 1, 2}));
  EXPECT_EQ(view_stride(V{4, 2, 3}, V{6, 1, 2}, V{4, 6}), std::nullopt);
  // Expanded dimensions: stride 0 survives a split of the broadcast dimension.
  EXPECT_EQ(view_stride(V{4, 3}, V{0, 1}, V{2, 2, 3}), (V{0, 0, 1}));
}

TEST(Strides, CollapseView) {
  EXPECT_EQ(collapsed(V{2, 3, 4}, V{12, 4, 1}, 0, 1), (std::pair<V, V>{V{6, 4}, V{4, 1}}));
  EXPECT_EQ(collapsed(V{2, 3, 4}, V{12, 4, 1}, 0, 2), (std::pair<V, V>{V{24}, V{1}}));
  EXPECT_EQ(collapse_failure(V{2, 3, 4}, V{1, 2, 6}, 0, 1), (Failure{K::NotViewable}));
  EXPECT_EQ(collapse_failure(V{2, 3, 4}, V{12, 4, 1}, 2, 1), (Failure{K::EndBeforeStart, 2, 1}));
  EXPECT_EQ(collapse_failure(V{2, 3, 4}, V{12, 4, 1}, 3, 3), (Failure{K::IndexOutOfRange, 3, 3}));
  EXPECT_EQ(collapse_failure(V{2, 3, 4}, V{12, 4, 1}, 0, 5), (Failure{K::IndexOutOfRange, 5, 3}));
  EXPECT_EQ(collapse_failure(V{}, V{}, 1, 0), (Failure{K::IndexOutOfRange, 1, 1}));
  EXPECT_EQ(collapsed(V{}, V{}, 0, 0), (std::pair<V, V>{V{1}, V{1}}));
  EXPECT_EQ(collapsed(V{2, 0, 4}, V{9, 9, 9}, 0, 1), (std::pair<V, V>{V{0, 4}, V{4, 1}}));
  EXPECT_EQ(collapsed(V{2, 3}, V{1, 2}, 1, 1), (std::pair<V, V>{V{2, 3}, V{1, 2}}));
  // Size-1 dimensions neither block the merge nor give the merged stride.
  EXPECT_EQ(collapsed(V{2, 1, 3}, V{3, 100, 1}, 0, 2), (std::pair<V, V>{V{6}, V{1}}));
}

TEST(Strides, ExpandStride) {
  EXPECT_EQ(expand_stride(V{3, 1}, V{1, 1}, V{2, 3, 4}), (V{0, 1, 0}));
  EXPECT_EQ(expand_stride(V{}, V{}, V{1, 2}), (V{0, 0}));
  EXPECT_EQ(expand_stride(V{}, V{}, V{1}), V{1});
  EXPECT_EQ(expand_stride(V{3}, V{2}, V{1, 1, 3}), (V{6, 6, 2}));
  EXPECT_EQ(expand_stride(V{2, 3}, V{3, 1}, V{2, 3}), (V{3, 1}));
}

TEST(Strides, ElementwiseStrideKeepsTheOperandLayout) {
  EXPECT_EQ(elementwise_stride(V{}, std::vector<V>{V{}}), V{});
  EXPECT_EQ(elementwise_stride(V{2, 3}, std::vector<V>{}), V{});
  EXPECT_EQ(elementwise_stride(V{5}, std::vector<V>{V{2}}), V{1});
  EXPECT_EQ(elementwise_stride(V{2, 3}, std::vector<V>{V{3, 1}}), (V{3, 1}));
  EXPECT_EQ(elementwise_stride(V{2, 3}, std::vector<V>{V{1, 2}}), (V{1, 2}));
  EXPECT_EQ(elementwise_stride(V{2, 3, 4, 5}, std::vector<V>{V{60, 1, 15, 3}}), (V{60, 1, 15, 3}));
  // Contiguous and channels-last at once: the sort decides.
  EXPECT_EQ(elementwise_stride(V{2, 1, 1, 1}, std::vector<V>{V{1, 1, 1, 1}, V{1, 1, 1, 1}}), (V{1, 1, 1, 1}));
  // Where operands disagree the first one decides.
  EXPECT_EQ(elementwise_stride(V{2, 3, 4, 5}, std::vector<V>{V{60, 1, 15, 3}, V{60, 20, 5, 1}}),
            (V{60, 1, 15, 3}));
  EXPECT_EQ(elementwise_stride(V{2, 3, 4, 5}, std::vector<V>{V{60, 20, 5, 1}, V{60, 1, 15, 3}}),
            (V{60, 20, 5, 1}));
  // A broadcast operand (stride 0) never decides.
  EXPECT_EQ(elementwise_stride(V{2, 3}, std::vector<V>{V{0, 1}, V{1, 2}}), (V{1, 2}));
  // Permuted rank-3 operand: the physical order is recovered.
  EXPECT_EQ(elementwise_stride(V{2, 3, 4}, std::vector<V>{V{1, 8, 2}}), (V{1, 8, 2}));
}

TEST(Strides, PreserveFormatStride) {
  EXPECT_EQ(preserve_format_stride(V{2, 3}, V{1, 2}), (V{1, 2}));
  EXPECT_EQ(preserve_format_stride(V{2, 3}, V{2, 4}), (V{1, 2}));
  EXPECT_EQ(preserve_format_stride(V{5}, V{2}), V{1});
  EXPECT_EQ(preserve_format_stride(V{}, V{}), V{});
  EXPECT_EQ(preserve_format_stride(V{2, 3, 4, 5}, V{60, 1, 15, 3}), (V{60, 1, 15, 3}));
  // Overlapping (expanded) input: elementwise rule over the single operand.
  EXPECT_EQ(preserve_format_stride(V{2, 3}, V{0, 1}), (V{3, 1}));
}

TEST(Strides, NonOverlappingAndDense) {
  EXPECT_TRUE(is_non_overlapping_and_dense(V{2, 3}, V{1, 2}));
  EXPECT_FALSE(is_non_overlapping_and_dense(V{2, 3}, V{2, 4}));
  EXPECT_FALSE(is_non_overlapping_and_dense(V{2, 3}, V{0, 1}));
  EXPECT_TRUE(is_non_overlapping_and_dense(V{1}, V{7}));
  EXPECT_TRUE(is_non_overlapping_and_dense(V{2, 1, 3}, V{3, 100, 1}));
}

TEST(Strides, MismatchedListsAreABrokenInvariantNotAnOutOfBoundsRead) {
  EXPECT_THROW(view_stride(V{2, 3}, V{1}, V{6}), ondrel::Panic);
  EXPECT_THROW(collapse_view(V{2, 3}, V{1}, 0, 1), ondrel::Panic);
  EXPECT_THROW(expand_stride(V{2, 3}, V{3, 1}, V{3}), ondrel::Panic);
  EXPECT_THROW(elementwise_stride(V{2, 3}, std::vector<V>{V{1}}), ondrel::Panic);
  // The tests only look at the common dimensions.
  EXPECT_FALSE(is_channels_last(V{2, 3, 4, 5}, V{60, 1}, 4));
  EXPECT_TRUE(is_contiguous(V{2, 3}, V{1}));
}
