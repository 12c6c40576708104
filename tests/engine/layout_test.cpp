/*
 * Checks the arithmetic that turns a shape, strides and a start offset into new views, without any
 * tensor data. Each test builds its own layouts, mostly contiguous ones, applies a view operation
 * and compares the resulting sizes, strides and offset with values worked out by hand. Operations
 * that can refuse their arguments return a result, and the refusals are matched by error kind or
 * by the exact message text. Several tests chain operations, since a view of a view must carry
 * over the strides and offset of the first.
 */
#include <gtest/gtest.h>

#include "ondrel/error.hpp"
#include "ondrel/layout.hpp"

namespace ondrel {
namespace {

using Dims = std::vector<std::size_t>;

TEST(Layout, ContiguousConstruction) {
  Layout l = Layout::contiguous_with_offset(Shape{2, 3, 4}, 5);
  // Each stride is the product of the sizes after it: 3 * 4 = 12, then 4, then 1. The offsets form
  // a half-open range, from 5 to 5 + 24 = 29.
  EXPECT_EQ(l.stride(), (Dims{12, 4, 1}));
  EXPECT_EQ(l.start_offset(), 5u);
  EXPECT_EQ(l.dims(), (Dims{2, 3, 4}));
  EXPECT_EQ(l.rank(), 3u);
  EXPECT_EQ(l.contiguous_offsets(), (std::pair<std::size_t, std::size_t>(5, 29)));
  EXPECT_EQ(Layout::contiguous(Shape{2, 3}).debug(), "Layout { shape: [2, 3], stride: [3, 1], start_offset: 0 }");
  EXPECT_EQ(Layout::contiguous(Shape{}).debug(), "Layout { shape: [], stride: [], start_offset: 0 }");
}

TEST(Layout, ContiguityPredicate) {
  struct Case {
    Dims dims, stride;
    bool contiguous;
  } cases[] = {
      {{3, 1}, {1, 3}, true},   // a size-1 dimension's stride is ignored
      {{3, 2}, {1, 3}, false},
      {{1, 4}, {7, 1}, true},
      {{}, {}, true},
      {{2, 0}, {0, 1}, true},
      {{2, 0}, {5, 1}, true},   // no elements: any strides read them in order
      {{0, 3}, {99, 1}, true},
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {4, 1}, false},  // padded rows
      {{2, 3}, {3, 2}, false},
      {{4}, {0}, false},        // broadcast
      {{1}, {0}, true},
      {{2, 3}, {3}, false},     // malformed: one stride short
  };
  // The offset of 11 shows that contiguity does not depend on where the data starts and that the
  // range is counted from there. An empty shape gives (11, 11), while rank 0 holds one element and
  // gives (11, 12).
  for (const auto& c : cases) {
    Layout l(Shape(c.dims), c.stride, 11);
    EXPECT_EQ(l.is_contiguous(), c.contiguous) << l;
    if (c.contiguous) {
      std::size_t n = Shape(c.dims).elem_count();
      EXPECT_EQ(l.contiguous_offsets(), (std::pair<std::size_t, std::size_t>(11, 11 + n))) << l;
    } else {
      EXPECT_FALSE(l.contiguous_offsets().has_value()) << l;
    }
  }
}

TEST(Layout, Narrow) {
  Layout l = Layout::contiguous(Shape{4, 6});
  Layout n = l.narrow(1, 2, 3).value();
  // Narrowing changes one size and moves the start by start * stride, leaving the strides alone: 2
  // * 1 = 2 here, then 1 * 6 more for the second narrow, which makes 8.
  EXPECT_EQ(n.dims(), (Dims{4, 3}));
  EXPECT_EQ(n.stride(), (Dims{6, 1}));
  EXPECT_EQ(n.start_offset(), 2u);
  Layout m = n.narrow(0, 1, 2).value();
  EXPECT_EQ(m.start_offset(), 8u);
  // A start equal to the size is allowed when the length is 0, as 6 + 0 does not exceed 6. A start
  // of 7 is refused below even for length 0.
  Layout empty = l.narrow(1, 6, 0).value();
  EXPECT_EQ(empty.dims(), (Dims{4, 0}));

  auto bad = l.narrow(1, 4, 3);
  ASSERT_TRUE(bad.error().is<Error::NarrowArgs>());
  EXPECT_EQ(bad.error().message(), "narrow invalid args start + len > dim_len: [4, 6], dim: 1, start: 4, len:3");
  EXPECT_EQ(l.narrow(1, 7, 0).error().message(),
            "narrow invalid args start + len > dim_len: [4, 6], dim: 1, start: 7, len:0");
  EXPECT_EQ(l.narrow(2, 0, 1).error().message(), "narrow: dimension index 2 out of range for shape [4, 6]");
  // A huge start must not wrap around.
  EXPECT_FALSE(l.narrow(0, SIZE_MAX, 2).ok());
}

TEST(Layout, PermuteAndTranspose) {
  Layout l = Layout::contiguous_with_offset(Shape{2, 3, 4}, 3);
  // Result dimension i takes the size and stride of input dimension idxs[i], so {2, 0, 1} brings
  // the last dimension, size 4 and stride 1, to the front.
  Layout p = l.permute({2, 0, 1}).value();
  EXPECT_EQ(p.dims(), (Dims{4, 2, 3}));
  EXPECT_EQ(p.stride(), (Dims{1, 12, 4}));
  EXPECT_EQ(p.start_offset(), 3u);
  // The indices must name each dimension exactly once. Too few, a repeat, one out of range and too
  // many all give the same error with the list echoed.
  struct Bad {
    Dims idxs;
    const char* message;
  } bad[] = {
      {{0, 1}, "dimension mismatch in permute, tensor [2, 3, 4], dims: [0, 1]"},
      {{0, 0, 1}, "dimension mismatch in permute, tensor [2, 3, 4], dims: [0, 0, 1]"},
      {{0, 1, 3}, "dimension mismatch in permute, tensor [2, 3, 4], dims: [0, 1, 3]"},
      {{0, 1, 2, 3}, "dimension mismatch in permute, tensor [2, 3, 4], dims: [0, 1, 2, 3]"},
  };
  for (const auto& b : bad) EXPECT_EQ(l.permute(b.idxs).error().message(), b.message);

  Layout t = Layout::contiguous(Shape{2, 3}).transpose(0, 1).value();
  EXPECT_EQ(t.dims(), (Dims{3, 2}));
  EXPECT_EQ(t.stride(), (Dims{1, 3}));
  EXPECT_FALSE(t.is_contiguous());
  EXPECT_EQ(Layout::contiguous(Shape{2, 3}).transpose(1, 1).value(), Layout::contiguous(Shape{2, 3}));
  auto r = Layout::contiguous(Shape{2, 3}).transpose(0, 5);
  const auto* rm = r.error().get_if<Error::RankMismatch>();
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->expected, 5u);  // the larger dimension itself
  EXPECT_EQ(r.error().message(), "unexpected rank, expected: 5, got: 2 ([2, 3])");
}

TEST(Layout, BroadcastAs) {
  // Shapes are lined up from the right. Added dimensions and stretched size-1 dimensions get
  // stride 0, so the same element is read again at each step, and kept dimensions keep their
  // stride. An out_stride of nullopt marks a refusal: a size other than 1 that differs, or a
  // target of lower rank.
  struct Case {
    Dims dims, stride, target;
    std::optional<Dims> out_stride;
  } cases[] = {
      {{3, 1}, {1, 1}, {2, 3, 4}, Dims{0, 1, 0}},
      {{3}, {1}, {3}, Dims{1}},
      {{3}, {2}, {5, 3}, Dims{0, 2}},
      {{1}, {1}, {0}, Dims{0}},
      {{}, {}, {2, 2}, Dims{0, 0}},
      {{3}, {1}, {2}, std::nullopt},
      {{2, 3}, {3, 1}, {3}, std::nullopt},
      {{2, 3}, {3, 1}, {4, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    Layout l(Shape(c.dims), c.stride, 4);
    auto r = l.broadcast_as(Shape(c.target));
    if (c.out_stride) {
      ASSERT_TRUE(r.ok()) << l;
      EXPECT_EQ(r->dims(), c.target);
      EXPECT_EQ(r->stride(), *c.out_stride);
      EXPECT_EQ(r->start_offset(), 4u);
    } else {
      ASSERT_FALSE(r.ok()) << l;
      EXPECT_TRUE(r.error().is<Error::NotBroadcastable>());
      EXPECT_EQ(r.error().message(), "cannot broadcast " + dims_debug(c.dims) + " to " + dims_debug(c.target));
    }
  }
}

TEST(Layout, OuterStrideForDim) {
  Layout c = Layout::contiguous(Shape{2, 3, 4});
  // The result is the distance between consecutive blocks made of the given dimension and those
  // inside it. For dimension 1 that is the stride of dimension 0, 12; dimension 0 has nothing
  // outside it, so the whole size, 24, is returned.
  EXPECT_EQ(c.outer_stride_for_dim(1), 12u);
  EXPECT_EQ(c.outer_stride_for_dim(0), 24u);
  EXPECT_EQ(c.outer_stride_for_dim(2), 4u);
  // Here the inner dimension steps by 3, so its elements form no solid block. In the next case a
  // size-1 dimension's odd stride of 9 matters, although is_contiguous ignores such strides.
  EXPECT_EQ(Layout(Shape{3, 2}, {1, 3}, 0).outer_stride_for_dim(1), std::nullopt);
  EXPECT_EQ(Layout(Shape{2, 1, 4}, {4, 9, 1}, 0).outer_stride_for_dim(1), std::nullopt);
  // Narrowed along the last dimension: blocks of 2 spaced 4 apart, rows 12 apart.
  Layout n = c.narrow(2, 1, 2).value();
  EXPECT_EQ(n.outer_stride_for_dim(2), 4u);
  EXPECT_EQ(n.outer_stride_for_dim(1), std::nullopt);
  // Narrowed along the middle: the outer dimensions must still chain.
  Layout m = c.narrow(1, 1, 2).value();
  // Blocks of 2 * 4 = 8 elements start 12 apart, so gaps between blocks are fine as long as the
  // spacing is even.
  EXPECT_EQ(m.outer_stride_for_dim(1), 12u);
  Layout chain_broken(Shape{2, 3, 4}, {100, 4, 1}, 0);
  // Blocks of 4 would be 4 apart within a group of three, yet the groups are 100 apart and not 12,
  // so no single spacing exists. Taking dimension 1 into the block leaves one outer dimension and
  // its stride of 100.
  EXPECT_EQ(chain_broken.outer_stride_for_dim(2), std::nullopt);
  EXPECT_EQ(chain_broken.outer_stride_for_dim(1), 100u);
}

}  // namespace
}  // namespace ondrel
