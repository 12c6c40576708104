/*
 * Checks shape arithmetic: element counts and strides, unpacking by rank, resolving dimension
 * indexes, broadcasting and convolution output sizes. Larger groups of inputs sit in local case
 * tables that one loop walks, with the shape or expected message often printed to identify a
 * failing row. Errors come back inside a Result and are mostly compared by full message text, so
 * rewording a message breaks these tests. The operation name passed to a call reappears in its
 * message, which is why the names vary between calls.
 */
#include <gtest/gtest.h>

#include "ondrel/error.hpp"
#include "ondrel/shape.hpp"

namespace ondrel {
namespace {

using Dims = std::vector<std::size_t>;

// Strides are built from the last dimension backwards, with a zero extent counted as 1. For [2, 0,
// 3] that gives 1, then 3, then 3 * 1 = 3, while the element count is still 0. A scalar has no
// strides but holds one element.
TEST(Shape, CountsStridesAndDebugForm) {
  struct Case {
    Shape shape;
    std::size_t count;
    Dims stride;
    const char* debug;
  } cases[] = {
      {Shape{}, 1, {}, "[]"},
      {Shape{2, 3, 4}, 24, {12, 4, 1}, "[2, 3, 4]"},
      {Shape{2, 0, 3}, 0, {3, 3, 1}, "[2, 0, 3]"},
      {Shape{0, 4, 0}, 0, {4, 1, 1}, "[0, 4, 0]"},
      {Shape(5), 5, {1}, "[5]"},
      {Shape{1, 1}, 1, {1, 1}, "[1, 1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shape.elem_count(), c.count) << c.debug;
    EXPECT_EQ(c.shape.stride_contiguous(), c.stride) << c.debug;
    EXPECT_EQ(c.shape.debug(), c.debug);
  }
  // A dimension list and a braced list must build equal shapes, whether it goes through from_dims
  // or the constructor.
  Dims dims{7, 8};
  EXPECT_EQ(Shape::from_dims(dims), (Shape{7, 8}));
  EXPECT_EQ(Shape(Dims{7, 8}).rank(), 2u);
}

TEST(Shape, FixedRankAccessors) {
  auto [a, b] = Shape{4, 5}.dims2().value();
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(b, 5u);
  EXPECT_EQ(Shape({1, 2, 3, 4}).dims4().value(), (std::array<std::size_t, 4>{1, 2, 3, 4}));

  auto r = Shape{4, 5}.dims3();
  ASSERT_FALSE(r.ok());
  // The error carries its fields as well as text, so callers can read the ranks and shape without
  // parsing the message. The ASSERT on the pointer stops the test before a null one is
  // dereferenced.
  const auto* rm = r.error().get_if<Error::RankMismatch>();
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->expected, 3u);
  EXPECT_EQ(rm->got, 2u);
  EXPECT_EQ(rm->shape, (Shape{4, 5}));
  EXPECT_EQ(r.error().message(), "unexpected rank, expected: 3, got: 2 ([4, 5])");

  // The free functions take a bare dimension list and report a wrong rank in the same words as the
  // Shape methods.
  Dims list{6, 7, 8};
  EXPECT_EQ(dims3(list).value(), (std::array<std::size_t, 3>{6, 7, 8}));
  EXPECT_EQ(dims4(list).error().message(), "unexpected rank, expected: 4, got: 3 ([6, 7, 8])");
  EXPECT_EQ(Shape{}.dims2().error().message(), "unexpected rank, expected: 2, got: 0 ([])");
}

// FromEnd(n) picks index rank - n, so FromEnd(3) on rank 3 reaches index 0 and size 7. Last and
// SecondLast are the cases n = 1 and n = 2.
TEST(Shape, DimFromTheEnd) {
  Shape s{7, 8, 9};
  EXPECT_EQ(s.dim(D::Last).value(), 9u);
  EXPECT_EQ(s.dim(D::SecondLast).value(), 8u);  // the size, not the index
  EXPECT_EQ(s.dim(D::Minus2).value(), 8u);
  EXPECT_EQ(s.dim(D::FromEnd(3)).value(), 7u);
  EXPECT_EQ(s.dim(std::size_t{0}).value(), 7u);

  // Messages show the index as counted from the end, not a wrapped unsigned value. FromEnd(0)
  // would point one past the last dimension, so it is refused and printed as a plain 0.
  struct Case {
    Shape shape;
    D d;
    const char* message;
  } failures[] = {
      {Shape{}, D::Last, "dim: dimension index -1 out of range for shape []"},
      {Shape{3}, D::SecondLast, "dim: dimension index -2 out of range for shape [3]"},
      {Shape{3}, D::FromEnd(0), "dim: dimension index 0 out of range for shape [3]"},
      {Shape{3, 4}, D::FromEnd(3), "dim: dimension index -3 out of range for shape [3, 4]"},
  };
  for (const auto& c : failures) {
    auto r = c.shape.dim(c.d);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.error().is<Error::DimIndexOutOfRange>());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Unlike dim, to_index returns the position: 1 for the last dimension of a rank 2 shape, not its
  // size 3.
  EXPECT_EQ(to_index(D::Last, Shape{2, 3}, "softmax").value(), 1u);
  EXPECT_EQ(to_index(D::Last, Shape{}, "softmax").error().message(),
            "softmax: dimension index -1 out of range for shape []");
}

// to_index accepts 0 to rank - 1, while to_index_plus_one also accepts the rank itself, since a
// new dimension may go after the last one. A scalar therefore has exactly one insertion position,
// 0.
TEST(Shape, IndexAndInsertionPosition) {
  Shape s{2, 3};
  EXPECT_EQ(to_index(1, s, "op").value(), 1u);
  EXPECT_EQ(to_index(2, s, "narrow").error().message(), "narrow: dimension index 2 out of range for shape [2, 3]");
  EXPECT_EQ(to_index_plus_one(2, s, "unsqueeze").value(), 2u);
  EXPECT_EQ(to_index_plus_one(3, s, "unsqueeze").error().message(),
            "unsqueeze: dimension index 3 out of range for shape [2, 3]");
  EXPECT_EQ(to_index_plus_one(0, Shape{}, "stack").value(), 0u);
}

TEST(Shape, DimensionLists) {
  Shape s{2, 3};
  // The caller's order is kept, not sorted; a permutation would lose its meaning otherwise.
  EXPECT_EQ(to_indexes(Dims{1, 0}, s, "permute").value(), (Dims{1, 0}));
  // An empty list is valid and resolves to no dimensions, rather than to all of them.
  EXPECT_EQ(to_indexes(Dims{}, s, "sum").value(), Dims{});
  EXPECT_EQ(to_indexes(std::size_t{1}, s, "sum").value(), Dims{1});
  Dims borrowed{0};
  EXPECT_EQ(to_indexes(std::span<const std::size_t>(borrowed), s, "sum").value(), Dims{0});

  // An out-of-range index is reported in preference to a repeat: in {1, 7, 1} the 7 is named
  // although 1 occurs twice. A repeat error prints the whole list, a range error just the
  // offending index.
  struct Case {
    Dims dims;
    bool repeated;
    const char* message;
  } failures[] = {
      {{0, 0}, true, "sum: duplicate dim index [0, 0] for shape [2, 3]"},
      {{1, 2}, false, "sum: dimension index 2 out of range for shape [2, 3]"},
      {{5, 5}, false, "sum: dimension index 5 out of range for shape [2, 3]"},  // the first element fails first
      {{1, 0, 1}, true, "sum: duplicate dim index [1, 0, 1] for shape [2, 3]"},
      {{1, 7, 1}, false, "sum: dimension index 7 out of range for shape [2, 3]"},
  };
  for (const auto& c : failures) {
    auto r = to_indexes(c.dims, s, "sum");
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().is<Error::DimIndexRepeated>(), c.repeated) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(to_indexes(std::size_t{2}, s, "max").error().message(),
            "max: dimension index 2 out of range for shape [2, 3]");
}

// Shapes are aligned at their last dimensions and missing leading ones count as 1. For [5, 1, 3]
// with [4, 1] the pairs are 3 and 1, 1 and 4, then 5 alone, giving [5, 4, 3]. A 1 yields to the
// other size even when that is 0, so the result is not simply the maximum, and 0 against 2 is a
// mismatch.
TEST(Shape, BroadcastBinary) {
  struct Case {
    Shape lhs, rhs;
    // An empty optional marks a pair that must be refused.
    std::optional<Shape> out;
  } cases[] = {
      {Shape{3, 1}, Shape{4}, Shape{3, 4}},
      {Shape{1}, Shape{0}, Shape{0}},
      {Shape{0}, Shape{0}, Shape{0}},
      {Shape{}, Shape{2, 2}, Shape{2, 2}},
      {Shape{2, 2}, Shape{}, Shape{2, 2}},
      {Shape{5, 1, 3}, Shape{4, 1}, Shape{5, 4, 3}},
      {Shape{1, 4}, Shape{2, 1, 1}, Shape{2, 1, 4}},
      {Shape{2, 3}, Shape{3, 2}, std::nullopt},
      {Shape{0}, Shape{2}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.lhs.broadcast_shape_binary_op(c.rhs, "add");
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.lhs << " " << c.rhs;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.lhs << " " << c.rhs;
      EXPECT_EQ(r.error().message(), "shape mismatch in add, lhs: " + c.lhs.debug() + ", rhs: " + c.rhs.debug());
    }
  }
}

TEST(Shape, BroadcastMatmul) {
  // Only the batch dimensions broadcast: [2, 1] and [5] become [2, 5]. The matrix parts 3x4 and
  // 4x6 are kept, so each operand gets its own target shape.
  auto r = Shape{2, 1, 3, 4}.broadcast_shape_matmul(Shape{5, 4, 6});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, (Shape{2, 5, 3, 4}));
  EXPECT_EQ(r->second, (Shape{2, 5, 4, 6}));
  auto plain = Shape{2, 3}.broadcast_shape_matmul(Shape{3, 7});
  EXPECT_EQ(plain->first, (Shape{2, 3}));
  EXPECT_EQ(plain->second, (Shape{3, 7}));

  struct Case {
    Shape lhs, rhs;
    const char* message;
  } failures[] = {
      {Shape{3}, Shape{3, 4}, "only 2d matrixes are supported [3] [3, 4]"},
      {Shape{2, 3}, Shape{4}, "only 2d matrixes are supported [2, 3] [4]"},
      {Shape{2, 3}, Shape{4, 5}, "different inner dimensions in broadcast matmul [2, 3] [4, 5]"},
      {Shape{2, 3, 4}, Shape{3, 4, 5}, "shape mismatch in broadcast_matmul, lhs: [2], rhs: [3]"},
  };
  for (const auto& c : failures) EXPECT_EQ(c.lhs.broadcast_shape_matmul(c.rhs).error().message(), c.message);
}

TEST(ParamsConv2D, OutputSize) {
  ParamsConv2D p{.b_size = 2, .h_in = 5, .w_in = 5, .h_k = 3, .w_k = 3, .c_out = 4, .c_in = 3,
                 .padding = 1, .stride = 2, .dilation = 1, .algorithm = std::nullopt};
  // Each side is (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1, here (5 + 2 - 2 -
  // 1) / 2 + 1 = 3.
  EXPECT_EQ(p.out_dims().value(), (Dims{2, 4, 3, 3}));
  ParamsConv2D q{.b_size = 1, .h_in = 10, .w_in = 7, .h_k = 3, .w_k = 2, .c_out = 8, .c_in = 1,
                 .padding = 0, .stride = 1, .dilation = 2, .algorithm = std::nullopt};
  // Dilation 2 widens the 3x2 kernel to 5x3, leaving 10 - 5 + 1 = 6 rows and 7 - 3 + 1 = 5
  // columns.
  EXPECT_EQ(q.out_dims().value(), (Dims{1, 8, 6, 5}));
  ParamsConv2D tight = q;
  tight.h_in = 4;  // dilated kernel height 5 does not fit
  EXPECT_FALSE(tight.out_dims().ok());
  // The stride is a divisor in the size formula, so zero has to come back as an error.
  ParamsConv2D zero_stride = p;
  zero_stride.stride = 0;
  EXPECT_FALSE(zero_stride.out_dims().ok());
}

}  // namespace
}  // namespace ondrel
