/*
 * Checks the ways of walking a strided layout: offset by offset, in contiguous runs, and jointly
 * over two or three layouts. Each walk is compared with a slow reference that works out every
 * offset from its multi-index, or with short lists written by hand. One set of awkward views
 * (narrowed, permuted, broadcast, empty, rank 0) feeds the single and the joint walks, so a view
 * added there is tried by both. Joint runs are first expanded into offset pairs, which makes the
 * result independent of how dimensions were merged.
 */
#include <gtest/gtest.h>

#include <variant>

#include "ondrel/layout.hpp"
#include "ondrel/nditer.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/strided_index.hpp"

namespace ondrel {
namespace {

using Dims = std::vector<std::size_t>;

// remaining() is read before the walk and then compared with the number of offsets produced, so
// each caller also checks the announced length.
Dims offsets_of(const Layout& l) {
  Dims out;
  StridedIndex idx = l.strided_index();
  std::size_t expected_len = idx.remaining();
  for (std::size_t o : idx) out.push_back(o);
  EXPECT_EQ(out.size(), expected_len);
  return out;
}

// Reference: the storage offset of every element by its multi-index.
Dims reference_offsets(const Layout& l) {
  Dims out;
  // A zero dimension makes this count 0, so the loop body never runs and the modulo below cannot
  // divide by zero.
  std::size_t n = l.shape().elem_count();
  for (std::size_t flat = 0; flat < n; ++flat) {
    std::size_t rem = flat, off = l.start_offset();
    for (std::size_t d = l.rank(); d-- > 0;) {
      // Peels the multi-index off the flat position, last dimension first. For shape {2, 3},
      // strides {1, 2} and start 10, position 4 gives 4 % 3 = 1, adding 2, then 1 % 2 = 1, adding
      // 1: offset 13.
      off += (rem % l.dims()[d]) * l.stride()[d];
      rem /= l.dims()[d];
    }
    out.push_back(off);
  }
  return out;
}

// Views with odd strides and offsets over a [3, 4, 5] buffer and others.
std::vector<Layout> odd_layouts() {
  // The base has strides {20, 5, 1} and starts at 7. Narrowing moves only the start and the size:
  // narrow(1, 3, 1) starts at 7 + 15 = 22, and narrow(2, 1, 4) after it at 23.
  Layout base = Layout::contiguous_with_offset(Shape{3, 4, 5}, 7);
  return {
      base,
      base.narrow(2, 1, 3).value(),
      base.narrow(1, 1, 2).value(),
      base.narrow(0, 2, 1).value(),
      base.permute({2, 0, 1}).value(),
      base.transpose(0, 2).value().narrow(1, 1, 2).value(),
      base.narrow(1, 3, 1).value().narrow(2, 1, 4).value(),
      Layout(Shape{4, 1, 3}, {8, 99, 1}, 2),
      Layout(Shape{2, 3, 4}, {40, 8, 1}, 1),
      Layout::contiguous_with_offset(Shape{3, 1}, 9).broadcast_as(Shape{2, 3, 4}).value(),
      Layout::contiguous(Shape{5}).broadcast_as(Shape{3, 5}).value(),
      Layout::contiguous_with_offset(Shape{}, 4),
      Layout(Shape{2, 0, 3}, {0, 3, 1}, 0),
      Layout(Shape{2, 3, 0}, {7, 2, 1}, 0),
      Layout(Shape{1, 1, 6}, {5, 3, 1}, 13),
      Layout(Shape{2, 2, 2, 2}, {1, 2, 4, 8}, 3),
  };
}

// Row-major refers to the view's own indices, not to memory order: with strides {1, 2} the offsets
// go 10, 12, 14 and then back to 11.
TEST(StridedIndex, OffsetsInRowMajorOrder) {
  EXPECT_EQ(offsets_of(Layout(Shape{2, 3}, {1, 2}, 10)), (Dims{10, 12, 14, 11, 13, 15}));
  EXPECT_EQ(offsets_of(Layout::contiguous_with_offset(Shape{}, 7)), Dims{7});
  EXPECT_EQ(offsets_of(Layout::contiguous(Shape{3, 0})), Dims{});
  for (const Layout& l : odd_layouts()) EXPECT_EQ(offsets_of(l), reference_offsets(l)) << l;

  Layout two_by_two(Shape{2, 2}, {2, 1}, 0);
  StridedIndex idx = two_by_two.strided_index();
  EXPECT_EQ(idx.remaining(), 4u);
  // The returned offset is dropped on purpose; only the count going from 4 to 3 matters.
  idx.next();
  EXPECT_EQ(idx.remaining(), 3u);
}

TEST(StridedIndex, LockStepOfThree) {
  Layout a = Layout::contiguous(Shape{2, 3});
  // On its own this layout visits 4, 6, 8, 5, 7, 9. The broadcast c repeats 0, 1, 2 in each row,
  // so step 3 gives {3, 5, 0}.
  Layout b = Layout(Shape{2, 3}, {1, 2}, 4);
  Layout c = Layout::contiguous(Shape{3}).broadcast_as(Shape{2, 3}).value();
  StridedIndex ia = a.strided_index(), ib = b.strided_index(), ic = c.strided_index();
  std::vector<std::array<std::size_t, 3>> got;
  while (auto t = next_lock_step(ia, ib, ic)) got.push_back(*t);
  // Must be an ASSERT, because the next lines index into the list.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], (std::array<std::size_t, 3>{1, 6, 1}));
  EXPECT_EQ(got[3], (std::array<std::size_t, 3>{3, 5, 0}));
}

// A plan takes one of three forms: one run for a contiguous view, evenly spaced rows, or an index
// of run starts when a single spacing cannot describe them.
TEST(StridedBlocks, PlanForms) {
  Layout contiguous = Layout::contiguous_with_offset(Shape{2, 3, 4}, 5);
  auto plan = contiguous.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Single>(plan.plan));
  EXPECT_EQ(std::get<StridedBlockPlan::Single>(plan.plan).start, 5u);
  EXPECT_EQ(std::get<StridedBlockPlan::Single>(plan.plan).len, 24u);

  Layout scalar_layout = Layout::contiguous_with_offset(Shape{}, 9);
  auto scalar = scalar_layout.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Single>(scalar.plan));
  EXPECT_EQ(std::get<StridedBlockPlan::Single>(scalar.plan).start, 9u);
  EXPECT_EQ(std::get<StridedBlockPlan::Single>(scalar.plan).len, 1u);

  // Strides 17 and 3 belong to dimensions of size 1, whose index is always 0, so they must not
  // keep the view from being a single run.
  Layout ones_layout(Shape{1, 1}, {17, 3}, 2);
  auto ones = ones_layout.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Single>(ones.plan));
  EXPECT_EQ(std::get<StridedBlockPlan::Single>(ones.plan).len, 1u);

  // The unit dimension with stride 99 drops out, leaving 4 rows of 3 elements that start at 6, 14,
  // 22 and 30.
  Layout rows_layout(Shape{4, 1, 3}, {8, 99, 1}, 6);
  auto rows = rows_layout.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Rows>(rows.plan));
  const auto& r = std::get<StridedBlockPlan::Rows>(rows.plan);
  EXPECT_EQ((std::array<std::size_t, 4>{r.start, r.block_len, r.count, r.block_stride}),
            (std::array<std::size_t, 4>{6, 3, 4, 8}));

  // Three rows 8 apart span 24, but the outer stride is 40, so the starts are not evenly spaced
  // and have to be indexed.
  Layout padded(Shape{2, 3, 4}, {40, 8, 1}, 0);
  auto indexed = padded.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Indexed>(indexed.plan));
  auto& ix = std::get<StridedBlockPlan::Indexed>(indexed.plan);
  EXPECT_EQ(ix.block_len, 4u);
  Dims starts;
  for (std::size_t o : ix.index) starts.push_back(o);
  EXPECT_EQ(starts, (Dims{0, 8, 16, 40, 48, 56}));

  // The innermost stride is 3, so no two neighbouring elements are adjacent in storage and the
  // plan falls back to 6 runs of length 1.
  Layout transposed_layout(Shape{3, 2}, {1, 3}, 0);
  auto transposed = transposed_layout.strided_blocks();
  ASSERT_TRUE(std::holds_alternative<StridedBlockPlan::Indexed>(transposed.plan));
  EXPECT_EQ(std::get<StridedBlockPlan::Indexed>(transposed.plan).block_len, 1u);
  EXPECT_EQ(std::get<StridedBlockPlan::Indexed>(transposed.plan).index.remaining(), 6u);
}

// The runs, read in order, visit exactly the view's elements in row-major order.
TEST(StridedBlocks, RunsCoverTheViewInOrder) {
  for (const Layout& l : odd_layouts()) {
    Dims walked;
    auto plan = l.strided_blocks();
    // for_each_block hides the form of the plan, so the same callback covers all three; a
    // zero-size view has to yield no elements.
    plan.for_each_block([&](std::size_t start, std::size_t len) {
      for (std::size_t j = 0; j < len; ++j) walked.push_back(start + j);
    });
    EXPECT_EQ(walked, reference_offsets(l)) << l;
  }
}

// Expands the runs of a joint walk into offset pairs.
std::vector<std::array<std::size_t, 2>> expand(NdIter it) {
  // The iterator comes in by value, so walking it here leaves the caller's copy where it was.
  // Within a run each side moves by its own stride: start {0, 0}, length 3 and strides {1, 0} give
  // (0,0), (1,0), (2,0).
  std::vector<std::array<std::size_t, 2>> out;
  std::size_t len = it.inner_len();
  auto s = it.inner_strides();
  while (auto o = it.next()) {
    for (std::size_t j = 0; j < len; ++j) out.push_back({(*o)[0] + j * s[0], (*o)[1] + j * s[1]});
  }
  return out;
}

// Both layouts need the same element count, since y is indexed up to the length of x.
std::vector<std::array<std::size_t, 2>> zip(const Layout& a, const Layout& b) {
  Dims x = reference_offsets(a), y = reference_offsets(b);
  std::vector<std::array<std::size_t, 2>> out;
  for (std::size_t i = 0; i < x.size(); ++i) out.push_back({x[i], y[i]});
  return out;
}

TEST(NdIter, MergesDimensionsContiguousForBoth) {
  struct Case {
    Layout lhs, rhs;
    // Neighbouring dimensions merge only if the outer stride equals inner size times inner stride
    // on both sides. In the second case the left has 3 = 3 * 1 but the broadcast right has 0, so
    // two runs of 3 remain.
    std::size_t runs, inner_len, left_stride, right_stride;
  } cases[] = {
      {Layout::contiguous(Shape{2, 3, 4}), Layout::contiguous_with_offset(Shape{2, 3, 4}, 1), 1, 24, 1, 1},
      {Layout::contiguous(Shape{2, 3}), Layout::contiguous(Shape{3}).broadcast_as(Shape{2, 3}).value(), 2, 3, 1, 1},
      {Layout::contiguous(Shape{2, 3}), Layout::contiguous(Shape{2, 1}).broadcast_as(Shape{2, 3}).value(), 2, 3, 1, 0},
      {Layout::contiguous(Shape{1, 5}), Layout::contiguous(Shape{1, 5}), 1, 5, 1, 1},
      {Layout::contiguous(Shape{}), Layout::contiguous_with_offset(Shape{}, 3), 1, 1, 0, 0},
      {Layout::contiguous(Shape{4, 1, 6}), Layout(Shape{4, 1, 6}, {6, 77, 1}, 0), 1, 24, 1, 1},
      {Layout::contiguous(Shape{3, 2}), Layout(Shape{3, 2}, {1, 3}, 0), 3, 2, 1, 3},
  };
  for (auto& c : cases) {
    NdIter it(c.lhs, c.rhs);
    EXPECT_EQ(it.remaining(), c.runs) << c.lhs << c.rhs;
    EXPECT_EQ(it.inner_len(), c.inner_len) << c.lhs << c.rhs;
    EXPECT_EQ(it.inner_strides()[0], c.left_stride) << c.lhs << c.rhs;
    EXPECT_EQ(it.inner_strides()[1], c.right_stride) << c.lhs << c.rhs;
    EXPECT_EQ(expand(it), zip(c.lhs, c.rhs)) << c.lhs << c.rhs;
  }
  // Both runs of the [3]-broadcast case start at right offset 0.
  NdIter b(Layout::contiguous(Shape{2, 3}), Layout::contiguous(Shape{3}).broadcast_as(Shape{2, 3}).value());
  // The right side's outer stride is 0, so the second run moves the left start to 3 and leaves the
  // right at 0.
  EXPECT_EQ(b.next(), (std::array<std::size_t, 2>{0, 0}));
  EXPECT_EQ(b.next(), (std::array<std::size_t, 2>{3, 0}));
  EXPECT_EQ(b.next(), std::nullopt);
}

TEST(NdIter, JointWalkOnOddLayouts) {
  std::vector<Layout> views = odd_layouts();
  for (const Layout& a : views) {
    for (const Layout& b : views) {
      // A joint walk needs equal dimensions. Each view also meets itself in this double loop.
      if (a.dims() != b.dims()) continue;
      EXPECT_EQ(expand(NdIter(a, b)), zip(a, b)) << a << " with " << b;
    }
    // Against a contiguous and a fully broadcast partner of the same shape.
    Layout c = Layout::contiguous_with_offset(a.shape(), 2);
    // Broadcasting a scalar gives stride 0 in the broadcast dimensions, so offset 5 repeats for
    // every element. It goes on the left below, while c is tried on the right.
    Layout z = Layout::contiguous_with_offset(Shape{}, 5).broadcast_as(a.shape()).value();
    EXPECT_EQ(expand(NdIter(a, c)), zip(a, c)) << a;
    EXPECT_EQ(expand(NdIter(z, a)), zip(z, a)) << a;
  }
}

// A reversed permutation leaves no neighbours to merge: rank 8 fits in the
// fixed slots, rank 9 does not.
Layout reversed(std::size_t rank) {
  Dims dims(rank, 2), stride(rank);
  // The strides are 1, 2, 4 and so on, but merging two dimensions of size 2 would need the outer
  // stride to be twice the inner one; here it is half.
  for (std::size_t i = 0; i < rank; ++i) stride[i] = std::size_t{1} << i;
  return Layout(Shape(dims), stride, 0);
}

TEST(NdIter, EightMergedDimensionsAtMost) {
  Layout r8 = reversed(8);
  NdIter it(r8, r8);
  // The innermost dimension becomes the run, which leaves 7 outer dimensions of size 2 and so 2^7
  // = 128 runs.
  EXPECT_EQ(it.outer_rank(), 7u);
  EXPECT_EQ(it.remaining(), 128u);
  EXPECT_EQ(expand(it), zip(r8, r8));
  Layout r9 = reversed(9);
  EXPECT_THROW(NdIter(r9, r9), Panic);
  // Alternating broadcast dimensions cannot merge either.
  Layout contiguous9 = Layout::contiguous(Shape(Dims(9, 2)));
  Dims alt_stride(9);
  // Gives 256, 0, 64, 0, 16, 0, 4, 0, 1. The contiguous partner could merge completely by itself,
  // so it is the other side that keeps all 9 dimensions apart.
  for (std::size_t i = 0; i < 9; ++i) alt_stride[i] = i % 2 ? 0 : contiguous9.stride()[i];
  EXPECT_THROW(NdIter(contiguous9, Layout(contiguous9.shape(), alt_stride, 0)), Panic);
}

}  // namespace
}  // namespace ondrel
