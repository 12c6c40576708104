/*
 * Checks that the unary map kernels read a strided view of a flat buffer in row-major order, and
 * that the vector variant picks the right callback for the view's shape. Buffers filled with 0, 1,
 * 2, ... make an output value name the buffer index it was read from. Expected values come from
 * the slow gather walk or from hand-written lists, while counters inside the callbacks show how
 * the kernel split the view. Views reaching past the buffer must panic, and views with a zero
 * dimension must give an empty result without a call.
 */
#include "ondrel/cpu_backend/unary/unary_map.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "ondrel/panic.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

using testing_util::gather;
using testing_util::view;

std::vector<int32_t> iota_buf(std::size_t n) {
  std::vector<int32_t> b(n);
  std::iota(b.begin(), b.end(), 0);
  return b;
}

TEST(UnaryMap, EveryViewFormGivesRowMajorOrder) {
  const auto buf = iota_buf(testing_util::kBufLen);
  for (const auto& c : testing_util::view_cases()) {
    SCOPED_TRACE(c.name);
    const Layout l = view(c.dims, c.strides, c.offset);
    auto expect = gather(buf, c.dims, c.strides, c.offset);
    for (auto& v : expect) v = v * 3 + 1;
    auto got = testing_util::std_vec(unary_map<int32_t>(std::span<const int32_t>(buf), l, [](int32_t x) { return x * 3 + 1; }));
    EXPECT_EQ(got, expect);
    EXPECT_EQ(testing_util::std_vec(unary_map<int32_t>(std::span<const int32_t>(buf), l, IdentityElem{})),
              gather(buf, c.dims, c.strides, c.offset));
    // A constant function must still yield one output per view element: 12 for the broadcast case,
    // 1 for rank 0 and none for the empty ones.
    auto zeros = testing_util::std_vec(unary_map<int32_t>(std::span<const int32_t>(buf), l, ZeroElem<int32_t>{}));
    EXPECT_EQ(zeros, std::vector<int32_t>(expect.size(), 0));
  }
}

TEST(UnaryMap, PlanExamples) {
  const auto b = iota_buf(32);
  auto run = [&](std::vector<std::size_t> d, std::vector<std::size_t> s, std::size_t o) {
    return testing_util::std_vec(unary_map<int32_t>(std::span<const int32_t>(b), view(d, s, o), IdentityElem{}));
  };
  EXPECT_EQ(run({}, {}, 7), (std::vector<int32_t>{7}));
  // A size-1 dimension only has index 0, so strides 9 and 13 contribute nothing and the offset
  // alone picks element 4.
  EXPECT_EQ(run({1, 1}, {9, 13}, 4), (std::vector<int32_t>{4}));
  // The outer stride 3 equals the row length, so both rows join into the single run 4..10.
  EXPECT_EQ(run({2, 3}, {3, 1}, 4), (std::vector<int32_t>{4, 5, 6, 7, 8, 9}));
  // Rows of 2 placed 5 apart leave gaps, so the runs start at 1, 6 and 11.
  EXPECT_EQ(run({3, 2}, {5, 1}, 1), (std::vector<int32_t>{1, 2, 6, 7, 11, 12}));
  // Element (i, j) sits at i + 3j, so the first row reads 0 and 3 and no two neighbours are
  // adjacent in memory.
  EXPECT_EQ(run({3, 2}, {1, 3}, 0), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(run({2, 2, 3}, {12, 4, 1}, 0),
            (std::vector<int32_t>{0, 1, 2, 4, 5, 6, 12, 13, 14, 16, 17, 18}));
}

TEST(UnaryMap, EmptyViewNeverCallsTheFunction) {
  const auto b = iota_buf(8);
  int calls = 0;
  auto f = [&](int32_t x) { ++calls; return x; };
  // The zero size appears as the sole, last, first and middle dimension, since the element count
  // is 0 wherever it stands.
  for (auto l : {view({0}, {1}), view({2, 0}, {5, 1}), view({0, 3}, {5, 1}), view({2, 0, 3}, {1, 9, 2})}) {
    EXPECT_TRUE(unary_map<int32_t>(std::span<const int32_t>(b), l, f).empty());
  }
  EXPECT_EQ(calls, 0);
}

TEST(UnaryMap, SingleRunPastTheBufferPanics) {
  const auto b = iota_buf(8);
  // The view is one run of 6 from offset 4, so it ends at 10 in a buffer of 8.
  try {
    (void)unary_map<int32_t>(std::span<const int32_t>(b), view({2, 3}, {3, 1}, 4), IdentityElem{});
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "range end index 10 out of range for slice of length 8");
  }
  // Here the start 9 is already beyond length 8, and the message must name the start rather than
  // the end, 11.
  try {
    (void)unary_map<int32_t>(std::span<const int32_t>(b), view({2}, {1}, 9), IdentityElem{});
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "range start index 9 out of range for slice of length 8");
  }
}

TEST(UnaryMap, PanickingFunctionPassesThrough) {
  const auto b = iota_buf(8);
  // The return type is spelled out because a body that only panics would be deduced as void.
  auto boom = [](int32_t) -> int32_t { panic("boom"); };
  EXPECT_THROW((void)unary_map<int32_t>(std::span<const int32_t>(b), view({4}, {2}), boom), Panic);
  EXPECT_THROW((void)unary_map<int32_t>(std::span<const int32_t>(b), view({2, 2}, {1, 2}), boom), Panic);
}

// Which form ran: the slice form once per contiguous run, the scalar form per
// element of one-element blocks.
struct Counting {
  int scalar_calls = 0;
  std::vector<std::size_t> slice_lens;
};

std::vector<double> run_vec(const std::vector<double>& b, const Layout& l, Counting& c) {
  return testing_util::std_vec(unary_map_vec<double>(
      std::span<const double>(b), l,
      [&](double x) { ++c.scalar_calls; return -x; },
      [&](std::span<const double> xs, std::span<double> ys) {
        // Lengths are kept in call order, so a test can compare how the view was cut as well as
        // how much was read.
        c.slice_lens.push_back(xs.size());
        EXPECT_EQ(xs.size(), ys.size());
        for (std::size_t i = 0; i < xs.size(); ++i) ys[i] = -xs[i];
      }));
}

TEST(UnaryMapVec, SliceFormPerRunScalarFormPerOneElementBlock) {
  std::vector<double> b(64);
  std::iota(b.begin(), b.end(), 0.0);
  struct Case {
    std::vector<std::size_t> d, s;
    std::size_t o;
    int scalar;
    std::vector<std::size_t> slices;
  };
  // A run grows outwards while a stride equals the size of the block inside it: {2, 3} with {3, 1}
  // is one slice of 6, but {3, 4} with {8, 1} is three of 4. An innermost stride above 1 gives
  // scalar calls, 12 for {4, 3} with {1, 4}. A view of a single element still uses the slice form,
  // and stride 0 outside passes the same row again for each repeat.
  const std::vector<Case> cases = {
      {{2, 3}, {3, 1}, 0, 0, {6}},
      {{3, 1, 4}, {4, 100, 1}, 0, 0, {12}},
      {{3, 4}, {8, 1}, 2, 0, {4, 4, 4}},
      {{2, 3, 4}, {24, 8, 1}, 1, 0, {4, 4, 4, 4, 4, 4}},
      {{4, 3}, {1, 4}, 0, 12, {}},
      {{5}, {2}, 0, 5, {}},
      {{1}, {7}, 3, 0, {1}},
      {{}, {}, 9, 0, {1}},
      {{3, 4}, {0, 1}, 0, 0, {4, 4, 4}},
      {{0, 4}, {8, 1}, 0, 0, {}},
      {{2, 0, 4}, {3, 9, 1}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    Counting cnt;
    auto got = run_vec(b, view(c.d, c.s, c.o), cnt);
    auto expect = gather(b, c.d, c.s, c.o);
    for (auto& v : expect) v = -v;
    EXPECT_EQ(got, expect);
    EXPECT_EQ(cnt.scalar_calls, c.scalar);
    EXPECT_EQ(cnt.slice_lens, c.slices);
  }
}

TEST(UnaryMapVec, RunsPastTheBufferPanic) {
  std::vector<double> b(10);
  Counting c;
  EXPECT_THROW(run_vec(b, view({3, 4}, {4, 1}, 0), c), Panic);   // single run of 12
  EXPECT_THROW(run_vec(b, view({3, 2}, {5, 1}, 0), c), Panic);   // last run 10..12
  // Blocks of 2 start at 0, 3, 8 and 11, so only the last one, 11..13, leaves the buffer of 10.
  EXPECT_THROW(run_vec(b, view({2, 2, 2}, {8, 3, 1}, 0), c), Panic);
}

}  // namespace
}  // namespace ondrel

namespace ondrel {
namespace {

// Views with two dimensions of size above 1 and no contiguous runs, in every
// arrangement of strides, offsets and interleaved size-1 dimensions.
TEST(UnaryMap, TwoDimensionalStridedViews) {
  std::vector<int32_t> b(4000);
  std::iota(b.begin(), b.end(), 0);
  std::vector<double> bd(b.begin(), b.end());
  struct Case {
    std::vector<std::size_t> d, s;
    std::size_t o;
  };
  // The highest index reached is 877, by {21, 37} with {40, 2} from 5: 5 + 20 * 40 + 36 * 2.
  // Stride 0 repeats an element along that dimension.
  const std::vector<Case> cases = {
      {{37, 21}, {1, 37}, 0},         {{37, 21}, {1, 40}, 3},        {{21, 37}, {40, 2}, 5},
      {{5, 1, 33}, {1, 7, 5}, 1},     {{1, 17, 1, 19}, {3, 1, 9, 17}, 2}, {{40, 3}, {3, 0}, 0},
      {{3, 40}, {0, 3}, 4},
  };
  for (const auto& c : cases) {
    const auto want = testing_util::gather(b, c.d, c.s, c.o);
    EXPECT_EQ(testing_util::std_vec(unary_map<int32_t>(std::span<const int32_t>(b), view(c.d, c.s, c.o), IdentityElem{})), want);
    // No case has an innermost stride of 1, so the slice callback must not run and fails the test
    // if it does.
    const auto got = unary_map_vec<double>(
        std::span<const double>(bd), view(c.d, c.s, c.o), [](double x) { return x; },
        [](std::span<const double>, std::span<double>) { FAIL(); });
    EXPECT_EQ(testing_util::std_vec(got), std::vector<double>(want.begin(), want.end()));
  }
  // The last element past the buffer is caught before anything is read.
  EXPECT_THROW((void)unary_map<int32_t>(std::span<const int32_t>(b), view({100, 100}, {1, 100}), IdentityElem{}),
               Panic);
}

}  // namespace
}  // namespace ondrel
