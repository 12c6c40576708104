/*
 * Checks the CPU reductions against answers worked out independently, either by plain loops in the
 * test or by hand on small literals. Requests for sums and single-dimension extrema go through
 * small helpers into reduce_op, which returns values or positions as the two alternatives of one
 * result, while the lower-level kernels are called directly on raw arrays. Where a kernel promises
 * a fixed order of additions or a single rounding, results are compared as bit patterns, so
 * regrouping a kernel's arithmetic can fail a test even when the new sum is just as accurate.
 * Elsewhere a tolerance scaled to the data is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "ondrel/cpu_backend/reductions/blocked_sum.hpp"
#include "ondrel/cpu_backend/reductions/lane_extrema.hpp"
#include "ondrel/cpu_backend/reductions/lane_products.hpp"
#include "ondrel/cpu_backend/reductions/nll_loss.hpp"
#include "ondrel/cpu_backend/reductions/variance.hpp"
#include "ondrel/cpu_backend/reductions/vector_norm.hpp"
#include "ondrel/cpu_backend/reductions/wide_sum.hpp"
#include "ondrel/cpu_backend/support/two_part.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/cpu_backend/pool/parallel_chunks.hpp"
#include "ondrel/cpu_backend/reductions/reduce.hpp"
#include "ondrel/layout.hpp"
#include "kernel_test_util.hpp"

using namespace ondrel;
namespace cb = ondrel::cpu_backend;

namespace {

using ktest::C;
using ktest::V;

// Unpacks alternative 0 of the result, which carries values; argx reads alternative 1, which
// carries uint32 positions. A refusal is recorded against the running test together with its
// message.
template <class T>
std::vector<T> sum(std::span<const T> src, const Layout& l, std::vector<std::size_t> dims) {
  auto r = cb::reduce_op<T>(ReduceOp::Sum, src, l, dims);
  if (!r.ok()) ADD_FAILURE() << r.error().message();
  return V(std::get<0>(*r));
}

// Template deduction cannot turn a vector into a span of const T, so this overload does the
// conversion and lets tests pass vectors directly.
template <class T>
std::vector<T> sum(const std::vector<T>& src, const Layout& l, std::vector<std::size_t> dims) {
  return sum<T>(std::span<const T>(src), l, std::move(dims));
}

// Reference: per output element, a running F64 sum in row-major order.
std::vector<double> ref_sum(const std::vector<double>& src, const Layout& l,
                            const std::vector<std::size_t>& dims) {
  const auto& sd = l.dims();
  // Reduced dims stay in the output with extent 1: {2, 3, 4} over dims {0, 2} gives {1, 3, 1},
  // three outputs.
  std::vector<std::size_t> od(sd);
  for (auto d : dims) od[d] = 1;
  // Starting at 1 gives a rank-0 layout one output, and an extent of 0 in a kept dim gives none.
  std::size_t eo = 1;
  for (auto d : od) eo *= d;
  std::vector<double> out(eo, 0.0);
  std::vector<std::size_t> idx(sd.size(), 0);
  // The layout supplies storage offsets, while idx follows the logical position of the same
  // element. The two must advance in step, or elements land in the wrong output.
  for (std::size_t off : l.strided_index()) {
    std::size_t o = 0;
    // Folds the logical index into a row-major output index, with reduced dims contributing 0. For
    // {2, 3, 4} over {0, 2}, element (1, 2, 3) goes 0, then 0 * 3 + 2 = 2, then 2 * 1 + 0 = 2, so
    // it adds to output 2.
    for (std::size_t d = 0; d < sd.size(); ++d) o = o * od[d] + (od[d] == 1 ? 0 : idx[d]);
    out[o] += src[off];
    // Steps idx like an odometer, last dim fastest: in {2, 3, 4}, (0, 0, 3) wraps its last digit
    // and becomes (0, 1, 0).
    for (std::size_t d = sd.size(); d-- > 0;) {
      if (++idx[d] < sd[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// Reduces a whole one-dimensional vector, so there is exactly one output, the winning position. T
// is given explicitly by callers so that a braced list can be passed.
template <class T>
uint32_t argx(ReduceOp op, std::vector<T> v) {
  auto r = cb::reduce_op<T>(op, std::span<const T>(v), C(Shape{v.size()}),
                            std::vector<std::size_t>{0});
  EXPECT_TRUE(r.ok());
  return std::get<1>(*r).at(0);
}

template <class T>
T valx(ReduceOp op, std::vector<T> v) {
  auto r = cb::reduce_op<T>(op, std::span<const T>(v), C(Shape{v.size()}),
                            std::vector<std::size_t>{0});
  EXPECT_TRUE(r.ok());
  return std::get<0>(*r).at(0);
}

}  // namespace

TEST(CpuReduce, DimPairs) {
  std::vector<std::size_t> ext{2, 3, 4};
  // Dims are given out of order on purpose: the plan has to sort them, and the pairs below follow
  // the sorted order.
  auto p = cb::ReduceSum::make(ext, std::vector<std::size_t>{2, 0});
  EXPECT_EQ(p.output_shape, (std::vector<std::size_t>{1, 3, 1}));
  EXPECT_EQ(p.sorted_dims, (std::vector<std::size_t>{0, 2}));
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(p.dim_pairs, (P{{2, 12}, {4, 1}}));
  // Each pair is a dim's extent and its row-major stride, the product of the extents after it: for
  // {2, 3, 4} the strides are 12, 4 and 1.
  EXPECT_EQ(cb::collect_dim_pairs(std::vector<std::size_t>{0, 1, 2}, ext),
            (P{{2, 12}, {3, 4}, {4, 1}}));
  EXPECT_EQ(cb::collect_dim_pairs(std::vector<std::size_t>{}, ext), P{});
  std::vector<std::size_t> z{2, 0, 3};
  // A zero extent further right makes the stride zero too: 0 * 3 = 0.
  EXPECT_EQ(cb::collect_dim_pairs(std::vector<std::size_t>{0}, z), (P{{2, 0}}));
  // Rank 3 has dims 0 to 2, so 3 is the first one out of range.
  EXPECT_THROW(cb::collect_dim_pairs(std::vector<std::size_t>{3}, ext), Panic);
}

// Every subset of dims of a rank-3 tensor, contiguous, transposed and offset
// views, against a reference sum (the values are small integers, so every
// summation order gives the same F64 and F32 results).
TEST(CpuReduce, SumOverEverySetOfDims) {
  const std::vector<Layout> layouts = {
      C(Shape{2, 3, 4}),
      Layout(Shape{2, 3, 4}, {1, 8, 2}, 0),         // permuted
      Layout(Shape{2, 3, 4}, {30, 6, 1}, 5),        // narrowed, offset
      Layout(Shape{2, 3, 4}, {0, 4, 1}, 0),         // broadcast
      C(Shape{2, 0, 4}),
      C(Shape{3, 1, 5}),
  };
  std::mt19937 rng(7);
  // Must cover the furthest offset of the layouts above, which is the narrowed view's 5 + 30 + 2 *
  // 6 + 3 = 50.
  std::vector<double> src(80);
  // Values lie in -100 to 99 and at most 24 are added, so totals stay within 2400 in magnitude:
  // exact in float32 and far from int32 overflow.
  for (auto& x : src) x = static_cast<double>(static_cast<int>(rng() % 200) - 100);
  std::vector<float> srcf(src.begin(), src.end());
  std::vector<int32_t> srci(src.begin(), src.end());
  for (const auto& l : layouts) {
    // Bit d of the mask selects dim d, so mask 0 reduces nothing and mask 7 reduces everything.
    for (unsigned mask = 0; mask < 8; ++mask) {
      std::vector<std::size_t> dims;
      for (std::size_t d = 0; d < 3; ++d)
        if (mask & (1u << d)) dims.push_back(d);
      const auto want = ref_sum(src, l, dims);
      EXPECT_EQ(sum(src, l, dims), want) << l.debug() << " mask " << mask;
      auto f = sum(srcf, l, dims);
      auto i = sum(srci, l, dims);
      ASSERT_EQ(f.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(f[k], static_cast<float>(want[k]));
        EXPECT_EQ(i[k], static_cast<int32_t>(want[k]));
      }
    }
  }
  // Reversed dims give the same result as sorted ones.
  EXPECT_EQ(sum(src, C(Shape{2, 3, 4}), {2, 0}), ref_sum(src, C(Shape{2, 3, 4}), {0, 2}));
  // Rank 0.
  EXPECT_EQ(sum(std::vector<double>{3.5}, Layout(Shape{}, {}, 0), {}), std::vector<double>{3.5});
}

TEST(CpuReduce, SumF32RoundsOnce) {
  // Every path adds float32 elements in float64 and rounds once: 16777247
  // is a tie, to the even 16777248.
  std::vector<float> v(32, 1.f);
  // At 2^24 the float32 spacing becomes 2, so a running float32 total would never move: 16777216 +
  // 1 is a tie that rounds back to 16777216. Only a wider accumulator sees the other 31 ones.
  v[0] = 16777216.f;
  EXPECT_EQ(sum(v, C(Shape{32}), {0}), std::vector<float>{16777248.f});  // block path
  EXPECT_EQ(sum(v, C(Shape{32, 1}), {0}), std::vector<float>{16777248.f});
  EXPECT_EQ(sum(v, Layout(Shape{32}, {1}, 0), {0}), std::vector<float>{16777248.f});
  // 32767 a thousand times: exactly 32767000.
  EXPECT_EQ(sum(std::vector<float>(1000, 32767.f), C(Shape{1000}), {0}), std::vector<float>{32767000.f});
  // The zeros in between expose a kernel that ignores the stride: the first 32 slots hold just
  // sixteen of the elements and would round to 16777232.
  std::vector<float> w(64, 0.f);
  for (std::size_t i = 0; i < 32; ++i) w[2 * i] = v[i];
  EXPECT_EQ(sum(w, Layout(Shape{32}, {2}, 0), {0}), std::vector<float>{16777248.f});
  // One element more than 32 leaves a remainder after a 32-element step; the total 16777248 is
  // exact here, so losing the last element would show as a tie or a smaller value.
  std::vector<float> v33(33, 1.f);
  v33[0] = 16777216.f;
  EXPECT_EQ(sum(v33, C(Shape{33}), {0}), std::vector<float>{16777248.f});
  EXPECT_EQ(sum(std::vector<float>{2048, 1, 1}, C(Shape{3}), {0}), std::vector<float>{2050});
  // Negative zeros sum to +0; no dims adds each element to +0.
  auto nz = sum(std::vector<float>{-0.f, -0.f}, C(Shape{2}), {0});
  // Compared as bits because -0 == +0 would pass either way.
  EXPECT_EQ(std::bit_cast<uint32_t>(nz[0]), 0u);
  auto id = sum(std::vector<float>{-0.f, 2.f}, C(Shape{2}), {});
  EXPECT_EQ(std::bit_cast<uint32_t>(id[0]), 0u);
  EXPECT_EQ(id[1], 2.f);
}

namespace {

// Mixed magnitudes: signs, exponents over thirteen binades.
std::vector<float> mixed(std::size_t n, unsigned seed) {
  // The standard fixes the engine's sequence but not how the distributions use it, so values may
  // differ between standard libraries. Tests therefore recompute their expectations from the data
  // instead of storing them.
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::uniform_int_distribution<int> e(-6, 6);
  std::vector<float> v(n);
  for (auto& x : v) x = std::ldexp(u(g), e(g));
  return v;
}

// A running float64 sum of n elements taken step apart from first. It does round, but far below
// the float32 tolerances it is used with.
double exact_sum(const std::vector<float>& v, std::size_t first, std::size_t n, std::size_t step = 1) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[first + i * step];
  return s;
}

using ktest::ThreadCount;

}  // namespace

TEST(CpuReduce, BlockedSumIsTheBlockTree) {
  // One block: stretches of eight 32-element steps in four eight-lane
  // accumulators, the stretches pairwise, the lanes pairwise, the tail in
  // order.
  std::vector<float> v = mixed(1037, 3);
  // 31 steps cover 992 elements, which leaves 8 for the tail; both the short last stretch and the
  // tail are therefore exercised.
  const std::size_t n = 1000;  // 31 steps: stretches of 8, 8, 8 and 7 steps
  float part[4][8];
  for (int st = 0; st < 4; ++st) {
    float acc[4][8] = {};
    // The last stretch is cut off by n / 32: st = 3 runs steps 24 to 30, seven of them.
    for (std::size_t t = 8 * st; t < std::min<std::size_t>(8 * st + 8, n / 32); ++t)
      for (int g = 0; g < 4; ++g)
        for (int l = 0; l < 8; ++l) acc[g][l] = acc[g][l] + v[32 * t + 8 * g + l];
    // The four accumulators are paired lane by lane before stretches are combined; adding them
    // left to right instead could round differently.
    for (int l = 0; l < 8; ++l) part[st][l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  }
  float a[8];
  for (int l = 0; l < 8; ++l) a[l] = (part[0][l] + part[1][l]) + (part[2][l] + part[3][l]);
  float want = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  // The tail joins the already reduced total one element at a time, here elements 992 to 999.
  for (std::size_t k = n / 32 * 32; k < n; ++k) want = want + v[k];
  EXPECT_EQ(std::bit_cast<uint32_t>(cpu::blocked_sum(v.data(), n)), std::bit_cast<uint32_t>(want));
  // Five blocks: ((b0 + b1) + (b2 + b3)) + b4.
  std::vector<float> w = mixed(4 * cpu::kSumBlock + 5, 4);
  float b[5];
  for (int i = 0; i < 5; ++i) {
    // The fifth block holds only the 5 leftover elements and, having no partner, is added last.
    const std::size_t len = i < 4 ? cpu::kSumBlock : 5;
    b[i] = cpu::blocked_sum(w.data() + i * cpu::kSumBlock, len);
  }
  const float tree = ((b[0] + b[1]) + (b[2] + b[3])) + b[4];
  EXPECT_EQ(std::bit_cast<uint32_t>(cpu::blocked_sum(w.data(), w.size())), std::bit_cast<uint32_t>(tree));
  // A term maps each element first.
  std::vector<float> absd(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) absd[i] = std::fabs(w[i]);
  // Taking magnitudes inside the kernel must not alter the grouping, so it has to match a plain
  // sum of precomputed magnitudes.
  EXPECT_EQ(cpu::blocked_sum(w.data(), w.size(), cpu::AbsTerm{}),
            cpu::blocked_sum(absd.data(), absd.size()));
  EXPECT_EQ(cpu::blocked_sum(w.data(), 0), 0.f);
}

TEST(CpuReduce, BlockedSumAccuracyOnLongRuns) {
  // Sixteen million tenths: 1.6e6 to within a few float32 ulps of it.
  std::vector<float> tenth(16'000'000, 0.1f);
  // Float32 values near 1.6e6 are 0.125 apart, so this allows two steps.
  EXPECT_NEAR(sum(tenth, C(Shape{tenth.size()}), {0})[0], 1.6e6, 0.25);
  // Sums along a leading dimension and over rows: 4000 rows of 4000.
  auto cols = sum(tenth, C(Shape{4000, 4000}), {0});
  auto rows = sum(tenth, C(Shape{4000, 4000}), {1});
  // Samples eleven of the 4000 outputs, 0 to 3970. Near 400 the float32 spacing is about 3.1e-5,
  // so the tolerance of 4e-5 admits one step of error and not two.
  for (std::size_t i = 0; i < 4000; i += 397) {
    EXPECT_NEAR(cols[i], 400.0, 4e-5);
    EXPECT_NEAR(rows[i], 400.0, 4e-5);
  }
  // Mixed magnitudes: within a few ulps of the float64 sum of the run.
  std::vector<float> m = mixed(3'000'001, 5);
  const double want = exact_sum(m, 0, m.size());
  // The tolerance scales with the sum of magnitudes, not with the result: positive and negative
  // terms cancel, and a bound relative to a total near zero would be meaninglessly tight.
  double mag = 0;
  for (float x : m) mag += std::fabs(x);
  EXPECT_NEAR(sum(m, C(Shape{m.size()}), {0})[0], want, 1e-6 * mag);
  // The same run as the middle dim between two extents of 1 must be just as accurate.
  auto mid = sum(m, C(Shape{1, 3'000'001, 1}), {1});
  EXPECT_NEAR(mid[0], want, 1e-6 * mag);
}

TEST(CpuReduce, BlockedSumsDoNotDependOnTheThreadCount) {
  ThreadCount keep;
  std::vector<float> m = mixed(2'100'003, 9);
  std::vector<double> md(m.size());
  // The factor fills bits below float32 precision, giving the float64 additions something to
  // round, so that a changed order can show.
  for (std::size_t i = 0; i < m.size(); ++i) md[i] = static_cast<double>(m[i]) * (1.0 + 0x1p-30 * static_cast<double>(i % 7));
  std::vector<uint64_t> first;
  for (std::size_t threads : {1, 2, 3, 8}) {
    cpu::set_parallel_threads(threads);
    std::vector<uint64_t> bits;
    // Both widths of bit pattern go into one list of uint64, which makes each thread count's
    // results a single comparison.
    bits.push_back(std::bit_cast<uint32_t>(cpu::blocked_sum(m.data(), m.size())));
    for (const auto& [shape, dims] : std::vector<std::pair<Shape, std::vector<std::size_t>>>{
             {Shape{m.size()}, {0}}, {Shape{3, 700'001}, {1}}, {Shape{700'001, 3}, {0}}, {Shape{3, 700'001}, {0}}}) {
      for (float x : sum(m, C(shape), dims)) bits.push_back(std::bit_cast<uint32_t>(x));
      for (double x : sum(md, C(shape), dims)) bits.push_back(std::bit_cast<uint64_t>(x));
    }
    // The single-thread run comes first and becomes the baseline for the others. The shapes all
    // hold 3 * 700001 = 2100003 elements, as a run, long rows, or many short rows.
    if (first.empty()) first = bits;
    else EXPECT_EQ(bits, first) << threads << " threads";
  }
}

// Column sums of contiguous float32 rows (leading dims reduced, trailing
// ones kept, as a bias gradient): each column a float64 total of its rows in
// row order, rounded once, for column counts around the vector widths, at
// one thread and several.
TEST(CpuReduce, ColumnSumsTakeTheirRowsInOrder) {
  ThreadCount keep;
  // rows is the product of the reduced extents and must agree with dims, because the column count
  // is derived from it: {2, 3, 1, 21} over {0, 1} has 6 rows, so 126 / 6 = 21 columns.
  struct Case {
    Shape shape;
    std::vector<std::size_t> dims;
    std::size_t rows;
  };
  std::vector<Case> cases;
  // Counts just below, at and just above multiples of 8 reach both full vectors and leftover
  // columns.
  for (std::size_t cols : {1, 7, 8, 9, 15, 16, 17, 24, 31, 33, 130, 1000})
    for (std::size_t rows : {1, 3, 64}) cases.push_back({Shape{rows, cols}, {0}, rows});
  cases.push_back({Shape{4, 1, 19}, {0}, 4});
  cases.push_back({Shape{2, 3, 1, 21}, {0, 1}, 6});
  cases.push_back({Shape{2, 3, 300}, {0, 1}, 6});
  for (std::size_t threads : {1, 3}) {
    cpu::set_parallel_threads(threads);
    for (const Case& c : cases) {
      const std::size_t n = c.shape.elem_count(), cols = n / c.rows;
      const std::vector<float> v = mixed(n, static_cast<unsigned>(n));
      const std::vector<float> got = sum(v, C(c.shape), c.dims);
      ASSERT_EQ(got.size(), cols);
      for (std::size_t j = 0; j < cols; ++j) {
        double s = 0;
        // Reduced dims all lead, so column j of row a sits at a * cols + j, and rows are added top
        // to bottom.
        for (std::size_t a = 0; a < c.rows; ++a) s += static_cast<double>(v[a * cols + j]);
        EXPECT_EQ(std::bit_cast<uint32_t>(got[j]), std::bit_cast<uint32_t>(static_cast<float>(s)))
            << c.shape.dims().size() << " dims, " << c.rows << " rows, column " << j << ", " << threads << " threads";
      }
    }
  }
}

TEST(CpuReduce, SumReducedPrecisionAndIntegers) {
  auto h = [](float x) { return f16::from_f32(x); };
  // Unlike float32, the reduced-precision total is rounded after each addition: f16 spacing at
  // 2048 is 2, so each 2048 + 1 is a tie back to 2048. A wide accumulator would give 2050. The
  // bf16 case below does the same at 256.
  auto hs = sum(std::vector<f16>{h(2048), h(1), h(1)}, C(Shape{3}), {0});
  EXPECT_EQ(hs[0].to_f32(), 2048.f);
  auto b = [](float x) { return bf16::from_f32(x); };
  auto bs = sum(std::vector<bf16>{b(256), b(1), b(1)}, C(Shape{3}), {0});
  EXPECT_EQ(bs[0].to_f32(), 256.f);
  auto e = [](uint8_t bits) { return f8e4m3{bits}; };
  const uint8_t f448 = 0x7E, m448 = 0xFE, f32v = 0x60;  // 448, -448, 32
  // The format has no infinity and 448 is its largest value, so 448 + 32 and 448 + 448 both stay
  // at 448, and the negative side stays at -448.
  EXPECT_EQ(sum(std::vector<f8e4m3>{e(f448), e(f32v)}, C(Shape{2}), {0})[0].bits, f448);
  EXPECT_EQ(sum(std::vector<f8e4m3>{e(f448), e(f448)}, C(Shape{2}), {0})[0].bits, f448);
  EXPECT_EQ(sum(std::vector<f8e4m3>{e(m448), e(m448)}, C(Shape{2}), {0})[0].bits, m448);
  // A NaN with its sign bit set comes out as the positive NaN pattern.
  EXPECT_EQ(sum(std::vector<f8e4m3>{e(0x38), e(0xFF)}, C(Shape{2}), {0})[0].bits, 0x7F);
  // Integer sums wrap to their own width: 200 + 100 = 300, and 300 - 256 = 44.
  EXPECT_EQ(sum(std::vector<uint8_t>{200, 100}, C(Shape{2}), {0})[0], 44);
  EXPECT_EQ(sum(std::vector<int8_t>{127, 1}, C(Shape{2}), {0})[0], -128);
  EXPECT_EQ(sum(std::vector<int32_t>{2147483647, 1}, C(Shape{2}), {0})[0], -2147483647 - 1);
  EXPECT_EQ(sum(std::vector<int64_t>{INT64_MAX, 1}, Layout(Shape{2}, {1}, 0), {0})[0], INT64_MIN);
}

TEST(CpuReduce, EmptySums) {
  std::vector<float> none;
  // An empty sum is 0, so reducing the zero extent yields three zeros, whereas reducing the other
  // dim of {0, 3} leaves no outputs at all.
  EXPECT_EQ(sum(none, C(Shape{3, 0}), {1}), std::vector<float>(3, 0.f));
  EXPECT_TRUE(sum(none, C(Shape{0, 3}), {1}).empty());
  EXPECT_EQ(sum(none, C(Shape{0, 3}), {0}), std::vector<float>(3, 0.f));
  // Strides {1, 2} are not row-major for this shape, so the strided route must handle emptiness as
  // well.
  EXPECT_EQ(sum(none, Layout(Shape{2, 0}, {1, 2}, 0), {1}), std::vector<float>(2, 0.f));
}

TEST(CpuReduce, SingleDimRuleAndRefusals) {
  std::vector<float> v{1, 2, 3, 4};
  struct Case {
    ReduceOp op;
    std::vector<std::size_t> dims;
    const char* msg;
  };
  // A repeated dim counts as two: {1, 1} is refused just like {0, 1}.
  const Case cases[] = {
      {ReduceOp::Max, {}, "max can only be performed on a single dimension"},
      {ReduceOp::ArgMin, {0, 1}, "argmin can only be performed on a single dimension"},
      {ReduceOp::ArgMin, {1, 1}, "argmin can only be performed on a single dimension"},
      {ReduceOp::Min, {}, "min can only be performed on a single dimension"},
      {ReduceOp::ArgMax, {}, "argmax can only be performed on a single dimension"},
  };
  for (const auto& c : cases) {
    auto r = cb::reduce_op<float>(c.op, v, C(Shape{2, 2}), c.dims);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.msg);
    const auto* nsd = r.error().get_if<Error::NotSingleDim>();
    ASSERT_NE(nsd, nullptr);
    // The error carries the dims as they were passed, duplicates included.
    EXPECT_EQ(nsd->dims, c.dims);
    // The refusal built without any data must read the same. The dims complaint takes precedence
    // over the unsupported dtype, which appears below once the dims are valid.
    EXPECT_EQ(cb::reduce_op_refusal(c.op, DType::F4, c.dims).message(), c.msg);
  }
  EXPECT_EQ(cb::reduce_op_refusal(ReduceOp::Sum, DType::F4, std::vector<std::size_t>{0}).message(),
            "unsupported dtype F4 for op map1");
  EXPECT_EQ(
      cb::reduce_op_refusal(ReduceOp::ArgMax, DType::F6E2M3, std::vector<std::size_t>{0}).message(),
      "unsupported dtype F6E2M3 for op map1any");
  // An extremum has no neutral value to return for an empty line. The refusal looks at the whole
  // tensor: {2, 0} over dim 0 is refused too, although that output would be empty.
  std::vector<float> none;
  for (auto op : {ReduceOp::Min, ReduceOp::Max, ReduceOp::ArgMin, ReduceOp::ArgMax}) {
    for (std::size_t d = 0; d < 2; ++d) {
      auto r = cb::reduce_op<float>(op, none, C(Shape{2, 0}), std::vector<std::size_t>{d});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "empty tensor for reduce");
    }
  }
}

TEST(CpuReduce, IndexReductionTiesAndNaN) {
  const float nan = std::nanf("");
  using R = ReduceOp;
  // The expectations fit a running best that starts at element 0 and is replaced only by a
  // strictly better one. Ties keep the first position, a leading NaN stays because comparisons
  // with it are false, and a later NaN is passed over: for the minimum of {1, NaN, 0}, NaN < 1
  // fails and 0 < 1 succeeds, giving position 2.
  EXPECT_EQ(argx<float>(R::ArgMin, {3, 1, 1}), 1u);
  EXPECT_EQ(argx<float>(R::ArgMax, {5, 5}), 0u);
  EXPECT_EQ(argx<float>(R::ArgMin, {nan, 1, 2}), 0u);
  EXPECT_EQ(argx<float>(R::ArgMax, {nan, 1, 2}), 0u);
  EXPECT_TRUE(std::isnan(valx<float>(R::Min, {nan, 1, 2})));
  EXPECT_EQ(argx<float>(R::ArgMin, {1, nan, 0}), 2u);
  EXPECT_EQ(valx<float>(R::Min, {1, nan, 0}), 0.f);
  EXPECT_EQ(argx<float>(R::ArgMax, {1, nan, 0}), 0u);
  EXPECT_EQ(argx<double>(R::ArgMax, {nan, nan}), 0u);
  // The two zeros compare equal, so the first is kept with its own sign; only the bits can tell
  // them apart.
  EXPECT_EQ(std::bit_cast<uint32_t>(valx<float>(R::Max, {-0.f, 0.f})), 0x80000000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(valx<float>(R::Min, {0.f, -0.f})), 0u);
  EXPECT_EQ(valx<float>(R::Max, {INFINITY, nan}), INFINITY);
  EXPECT_EQ(argx<float>(R::ArgMin, {-INFINITY, 5}), 0u);
  EXPECT_EQ(valx<uint8_t>(R::Max, {255, 0}), 255);
  EXPECT_EQ(valx<int8_t>(R::Min, {-128, 127}), -128);
  EXPECT_EQ(argx<int64_t>(R::ArgMax, {1, 9, 9, 2}), 1u);
  // Reduced-precision floats follow the same rules on their patterns.
  auto h = [](float x) { return f16::from_f32(x); };
  const f16 hn = f16::from_bits(0x7E00);
  EXPECT_EQ(argx<f16>(R::ArgMin, {hn, h(1), h(2)}), 0u);
  EXPECT_EQ(argx<f16>(R::ArgMin, {h(1), hn, h(0)}), 2u);
  // Comparing raw patterns as unsigned numbers would pick -5, since a negative of larger magnitude
  // has the larger pattern. The sign has to be taken into account.
  EXPECT_EQ(argx<f16>(R::ArgMax, {h(-3), h(-2), h(-5)}), 1u);
  EXPECT_EQ(valx<f16>(R::Max, {h(-0.f), h(0.f)}).bits, 0x8000);
  EXPECT_EQ(argx<f16>(R::ArgMax, {h(-1), h(0.f)}), 1u);
  auto b = [](float x) { return bf16::from_f32(x); };
  EXPECT_EQ(argx<bf16>(R::ArgMax, {b(1), bf16{0x7FC0}, b(3)}), 2u);
  EXPECT_EQ(argx<bf16>(R::ArgMin, {b(-1), b(-7), b(2)}), 1u);
  auto e = [](uint8_t bits) { return f8e4m3{bits}; };
  EXPECT_EQ(argx<f8e4m3>(R::ArgMax, {e(0x38), e(0x7F), e(0x7E)}), 2u);  // 448 is the largest
  EXPECT_EQ(argx<f8e4m3>(R::ArgMin, {e(0xFF), e(0x38)}), 0u);
  EXPECT_EQ(argx<f8e4m3>(R::ArgMin, {e(0x38), e(0xFE)}), 1u);  // -448
  EXPECT_EQ(valx<f8e4m3>(R::Min, {e(0x00), e(0x80)}).bits, 0x00);
}

// The three traversals agree, element for element.
TEST(CpuReduce, IndexReductionPaths) {
  std::mt19937 rng(3);
  std::vector<float> base(24);
  // Twenty-four elements drawn from seven values must repeat, which gives ties a chance to expose
  // traversals that pick different positions.
  for (auto& x : base) x = static_cast<float>(rng() % 7);
  // Contiguous (2, 3, 4) reduced over dim 1: output k covers 12a + 4j + c.
  for (std::size_t dim = 0; dim < 3; ++dim) {
    for (auto op : {ReduceOp::Min, ReduceOp::Max, ReduceOp::ArgMin, ReduceOp::ArgMax}) {
      auto c = cb::reduce_op<float>(op, base, C(Shape{2, 3, 4}), std::vector<std::size_t>{dim});
      // The same values through a permuted view of a (4, 3, 2) copy.
      std::vector<float> perm(24);
      // Writes each element where strides {1, 2, 6} will look for it: (1, 0, 2) is base[14] and
      // goes to perm[2 * 6 + 0 + 1], which is perm[13].
      for (std::size_t a = 0; a < 2; ++a)
        for (std::size_t j = 0; j < 3; ++j)
          for (std::size_t k = 0; k < 4; ++k) perm[k * 6 + j * 2 + a] = base[a * 12 + j * 4 + k];
      auto p = cb::reduce_op<float>(op, perm, Layout(Shape{2, 3, 4}, {1, 2, 6}, 0),
                                    std::vector<std::size_t>{dim});
      ASSERT_TRUE(c.ok() && p.ok());
      // Compares the whole result, so the kind of output has to match as well as its elements.
      EXPECT_EQ(*c, *p) << "dim " << dim;
    }
  }
  std::vector<float> v{4, 1, 9, 2, 8, 3};
  auto r = cb::reduce_op<float>(ReduceOp::ArgMax, v, C(Shape{2, 3}), std::vector<std::size_t>{1});
  EXPECT_EQ(V(std::get<1>(*r)), (std::vector<uint32_t>{2, 1}));
  auto m = cb::reduce_op<float>(ReduceOp::Min, v, C(Shape{2, 3}), std::vector<std::size_t>{0});
  EXPECT_EQ(V(std::get<0>(*m)), (std::vector<float>{2, 1, 3}));
  // Broadcast reduced dim: every line is one repeated element at position 0.
  auto bc = cb::reduce_op<float>(ReduceOp::ArgMin, v, Layout(Shape{3, 4}, {1, 0}, 0),
                                 std::vector<std::size_t>{1});
  EXPECT_EQ(V(std::get<1>(*bc)), (std::vector<uint32_t>{0, 0, 0}));
  // Extent-1 reduced dim with stride 0 on a contiguous view.
  auto one = cb::reduce_op<float>(ReduceOp::Max, v, Layout(Shape{2, 1, 3}, {3, 0, 1}, 0),
                                  std::vector<std::size_t>{1});
  EXPECT_EQ(V(std::get<0>(*one)), v);
  auto onei = cb::reduce_op<float>(ReduceOp::ArgMax, v, Layout(Shape{6, 1}, {1, 0}, 0),
                                   std::vector<std::size_t>{1});
  EXPECT_EQ(V(std::get<1>(*onei)), std::vector<uint32_t>(6, 0));
  // Integer value forms on the unit-stride path.
  std::vector<int16_t> iv{5, -3, 7, 7, -3, 0, 100, -100};
  auto imax = cb::reduce_op<int16_t>(ReduceOp::Max, iv, C(Shape{2, 4}), std::vector<std::size_t>{1});
  EXPECT_EQ(V(std::get<0>(*imax)), (std::vector<int16_t>{7, 100}));
}

TEST(CpuReduce, BlockSumSameBitsAtEveryVectorWidth) {
  // The block sum at the processor's widest vectors against the four-lane
  // form: every length of a block, each term, with infinities, NaN and −0.
  std::vector<float> v = mixed(cpu::kSumBlock, 7);
  // The positions divide the lengths into ranges. Plain sums are finite up to n = 77, +inf from 78
  // to 300, and NaN from 301, once both infinities are included. The magnitude and square terms
  // stay at +inf until the NaN at index 900 enters at n = 901.
  v[5] = -0.f;
  v[77] = std::numeric_limits<float>::infinity();
  v[300] = -std::numeric_limits<float>::infinity();
  v[900] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t n = 0; n <= cpu::kSumBlock; ++n) {
    SCOPED_TRACE(n);
    // Bit for bit, except that a NaN's sign and payload are not held: which
    // NaN an addition of two NaNs (or of inf and -inf) keeps follows the
    // operand order the compiler picks, and that differs between -O0 and
    // optimised builds.
    auto same = [](float a, float b) {
      return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    };
    EXPECT_TRUE(same(cpu::block_sum_lanes(v.data(), n), cpu::block_sum_lanes4(v.data(), n, cpu::SumTerm{})));
    EXPECT_TRUE(same(cpu::block_sum_lanes(v.data(), n, cpu::AbsTerm{}), cpu::block_sum_lanes4(v.data(), n, cpu::AbsTerm{})));
    EXPECT_TRUE(
        same(cpu::block_sum_lanes(v.data(), n, cpu::SquareTerm{}), cpu::block_sum_lanes4(v.data(), n, cpu::SquareTerm{})));
  }
}

namespace {

// Going through uint8_t keeps the low 8 bits, which are then read as signed: 300 becomes 44.
int64_t wrap_i8(int64_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
double same(double v) { return v; }

TEST(LaneProducts, IntegersWrapAndFloatsTruncateIntoTheResult) {
  // The shape triple is outer, lane length, inner. Wrapping follows each multiplication: 100 * 3 =
  // 300 wraps to 44, then 44 * 7 = 308 wraps to 52.
  const int64_t xi[] = {100, 3, 7, -2, 5, 1};  // 2 lanes of 3 along the middle axis
  int64_t out[2];
  ondrel::cpu::lane_products(xi, {2, 3, 1}, wrap_i8, out);
  EXPECT_EQ(out[0], wrap_i8(wrap_i8(100 * 3) * 7));
  EXPECT_EQ(out[1], -10);
  // With inner 2 the lanes interleave as {2.9, NaN} and {-1.5, 1e300}. Each element becomes an
  // integer before it is multiplied: 2.9 to 2, -1.5 to -1, NaN to 0, and 1e300 to the largest
  // int64.
  const double xd[] = {2.9, -1.5, std::nan(""), 1e300};
  int64_t o2[2];
  ondrel::cpu::lane_products(xd, {1, 2, 2}, [](int64_t v) { return v; }, o2);
  EXPECT_EQ(o2[0], 0);                                 // 2 · NaN→0
  EXPECT_EQ(o2[1], -1 * std::numeric_limits<int64_t>::max());  // -1 · saturated
  double f[1];
  ondrel::cpu::lane_products(xd, {1, 2, 1}, same, f);
  EXPECT_EQ(f[0], 2.9 * -1.5);
}

// Here a NaN anywhere in the lane wins, unlike in reduce_op, where one after the first element is
// passed over.
TEST(LaneExtrema, FirstNanElseFirstExtremumPerLane) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Inner 2 interleaves the lanes: {1, 5, NaN, 0} and {5, 2, 3, 9}. Passing false asks for the
  // maximum.
  const float x[] = {1, 5, 5, 2, nan, 3, 0, 9};  // outer 1, n 4, inner 2
  float v[2];
  int64_t i[2];
  ondrel::cpu::lane_extrema<float>(x, 1, 4, 2, false, v, i);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(i[0], 2);
  EXPECT_EQ(v[1], 9.0f);
  EXPECT_EQ(i[1], 3);
}

TEST(VarianceSlots, WalkAndRunsAgree) {
  // [2, 3] reduced over dim 1 (runs) and over dim 0 (the walk) against sums in order.
  const double x[] = {1, 2, 4, -3, 0.5, 8};
  const std::vector<std::size_t> sizes{2, 3};
  const std::vector<bool> last{false, true}, first{true, false};
  double var[3] = {}, mean[3] = {};
  // Two slots of three elements with correction 1, so squared deviations are divided by 3 - 1 = 2.
  ondrel::cpu::variance_slots<double>(x, 6, {&sizes, &last, 2, 3.0}, 1.0, false, var, mean);
  EXPECT_DOUBLE_EQ(mean[0], 7.0 / 3);
  EXPECT_NEAR(var[0], ((1 - 7.0 / 3) * (1 - 7.0 / 3) + (2 - 7.0 / 3) * (2 - 7.0 / 3) + (4 - 7.0 / 3) * (4 - 7.0 / 3)) / 2, 1e-12);
  double v2[3] = {}, m2[3] = {};
  // Three slots of two elements, the columns, with correction 0; the flag now asks for the square
  // root.
  ondrel::cpu::variance_slots<double>(x, 6, {&sizes, &first, 3, 2.0}, 0.0, true, v2, m2);
  EXPECT_DOUBLE_EQ(m2[2], 6.0);
  EXPECT_DOUBLE_EQ(v2[2], 2.0);  // sqrt(((4 - 6)² + (8 - 6)²) / 2)
}

TEST(VectorNorm, EmptySlotsAndOrders) {
  const std::vector<std::size_t> sizes{3, 0};
  const std::vector<bool> reduced{false, true};
  double out[3];
  // Three slots with nothing to reduce must still be written as 0, and no input is supplied to
  // read from.
  ondrel::cpu::vector_norm_slots<float, float>(nullptr, 0, sizes, reduced, 2.0, 3, out);
  EXPECT_EQ(out[0], 0.0);
  const float x[] = {3, -4};
  const std::vector<std::size_t> s1{2};
  const std::vector<bool> all{true};
  // Order 2 gives sqrt(9 + 16) = 5; order 1 below gives 3 + 4 = 7.
  ondrel::cpu::vector_norm_slots<float, double>(x, 2, s1, all, 2.0, 1, out);
  EXPECT_EQ(out[0], 5.0);
  EXPECT_TRUE(ondrel::cpu::vector_norm_runs_f32(x, 1, 2, 1.0, out));
  EXPECT_EQ(out[0], 7.0);
  // The run kernel reports by its return value whether it handles an order; callers must check it
  // before using the output.
  EXPECT_FALSE(ondrel::cpu::vector_norm_runs_f32(x, 1, 2, INFINITY, out));
}

TEST(VectorNorm, SlotsOfOneElementHoldTheirMagnitude) {
  // Every order but 0: no power is formed, so a tiny or huge element neither
  // underflows nor overflows.
  const float x[] = {1e-40f, -1e20f};
  const std::vector<std::size_t> sizes{2, 1};
  const std::vector<bool> inner{false, true};
  for (double p : {2.0, 3.0, 0.5, -1.0, 1.0}) {
    double out[2];
    ondrel::cpu::vector_norm_slots<float, float>(x, 2, sizes, inner, p, 2, out);
    EXPECT_EQ(out[0], static_cast<double>(1e-40f)) << p;
    EXPECT_EQ(out[1], 1e20f) << p;
    ASSERT_TRUE(ondrel::cpu::vector_norm_runs_f32(x, 2, 1, p, out));
    EXPECT_EQ(out[0], static_cast<double>(1e-40f)) << p;
    EXPECT_EQ(out[1], 1e20f) << p;
  }
  double out[2];
  // Order 0 counts nonzero elements, so even a subnormal counts as 1 rather than giving its
  // magnitude.
  ondrel::cpu::vector_norm_slots<float, float>(x, 2, sizes, inner, 0.0, 2, out);
  EXPECT_EQ(out[0], 1.0);
  // Without lone_magnitude the power is formed (and here underflows).
  ondrel::cpu::vector_norm_slots<float, float>(x, 2, sizes, inner, 2.0, 2, out, false);
  EXPECT_EQ(out[0], 0.0);
  ASSERT_TRUE(ondrel::cpu::vector_norm_runs_f32(x, 2, 1, 2.0, out, false));
  EXPECT_EQ(out[0], 0.0);
}

TEST(CpuReduce, Float32MeanOfAnOverflowingTotalIsItsInfinity) {
  // The float64 total 5e38 does not fit float32: the mean is +inf, as the
  // float32 sum it stands for is; a total that fits is divided before its
  // one rounding.
  const float big[] = {2.5e38f, 2.5e38f};
  float out[1];
  ondrel::cpu::wide_sum_rows(big, 1, 2, out, 2.0);
  EXPECT_EQ(out[0], INFINITY);
  const float fits[] = {1e38f, 1e38f};
  ondrel::cpu::wide_sum_rows(fits, 1, 2, out, 2.0);
  EXPECT_EQ(out[0], 1e38f);
  // The quotient, about -1.7e38, would fit; it is the undivided total that decides, and its sign
  // is kept.
  EXPECT_EQ(ondrel::cpu::float_divided(-5e38, 3.0), -INFINITY);
}

TEST(NllLossForward, ReadsPickedElementsOfAStridedInput) {
  // A [3, 2] tensor's transpose: rows of 3 classes, read where they lie.
  ondrel::Tensor base = ondrel::Tensor::from_vec(std::vector<float>{1, 2, 3, 4, 5, 6}, ondrel::Shape({3, 2}),
                                                 ondrel::Device::cpu()).value();
  ondrel::Tensor x = base.t().value();  // [[1, 3, 5], [2, 4, 6]]
  // Targets 2 and 1 pick 5 from the first row and 4 from the second; each loss is the negated
  // pick.
  ondrel::Tensor t = ondrel::Tensor::from_vec(std::vector<int64_t>{2, 1}, ondrel::Shape({2}), ondrel::Device::cpu()).value();
  auto r = ondrel::cpu::nll_loss_forward(x, t, std::nullopt, -100, true, ondrel::cpu::NllArithmetic::Float32, same);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value().bad_target);
  EXPECT_EQ(r.value().losses, (std::vector<double>{-5, -4}));
  // -100 equals the ignore index passed below and is not reported as bad; 3 is, because three
  // classes allow only 0 to 2.
  ondrel::Tensor bad = ondrel::Tensor::from_vec(std::vector<int64_t>{-100, 3}, ondrel::Shape({2}), ondrel::Device::cpu()).value();
  auto b = ondrel::cpu::nll_loss_forward(x, bad, std::nullopt, -100, false, ondrel::cpu::NllArithmetic::Float32, same);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value().bad_target, 3);
}

}  // namespace

TEST(CpuReduce, RoundEachAppliesTheRoundingToEveryValue) {
  std::vector<double> v{0.1, -2.5, 1e40};
  // Rounds through float32: 0.1 moves to its nearest float, -2.5 is exact and stays, and 1e40 is
  // beyond the range and becomes infinity.
  ondrel::cpu::round_each(v.data(), v.size(), [](double x) { return static_cast<double>(static_cast<float>(x)); });
  EXPECT_EQ(v, (std::vector<double>{static_cast<double>(0.1f), -2.5, std::numeric_limits<double>::infinity()}));
}
