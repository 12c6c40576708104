// Selection, reductions and matrix products of tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "ondrel/tensor.hpp"
#include "kernel_test_util.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ktest::err;
using ttest::kCpu;
using ttest::range_f32;
using ttest::values;

// from_vec refuses a vector whose length differs from the shape's element count, so each index
// list below must fill its shape exactly.
Tensor i64(std::vector<int64_t> v, Shape shape) { return Tensor::from_vec(std::move(v), std::move(shape), kCpu).value(); }

TEST(TensorSelect, IndexSelectGatherScatter) {
  Tensor t = range_f32(Shape({4, 3}));
  // Rows come out in index order, not source order: row 2 first, then row 0.
  Tensor s = t.index_select(i64({2, 0}, Shape({2})), 0).value();
  EXPECT_EQ(s.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(values(s), (std::vector<float>{6, 7, 8, 0, 1, 2}));
  // The index must have rank 1. A [2, 1] index holds the same two ids and is still refused.
  EXPECT_EQ(err(t.index_select(i64({2, 0}, Shape({2, 1})), 0)), "shape mismatch in index-select, lhs: [4, 3], rhs: [2, 1]");
  EXPECT_EQ(err(t.index_select(i64({4}, Shape({1})), 0)), "index-select invalid index 4 with dim size 4");
  // A transposed source is read after making it contiguous only by the caller.
  EXPECT_EQ(err(t.t().value().index_select(i64({0}, Shape({1})), 0)), "index-select only supports contiguous tensors");
  Tensor f32ids = range_f32(Shape({1}));
  EXPECT_EQ(err(t.index_select(f32ids, 0)), "unsupported dtype F32 for op index-select");

  // The result takes the shape of the index, not of the source.
  EXPECT_EQ(t.gather(i64({0, 1, 2, 3, 0, 1}, Shape({2, 3})), 0).value().dims(), (std::vector<std::size_t>{2, 3}));
  // Along dim 0, output [i][j] is t[ids[i][j]][j]. The first row therefore reads t[3][0] = 9,
  // t[2][1] = 7 and t[1][2] = 5.
  EXPECT_EQ(values(t.gather(i64({3, 2, 1, 0, 0, 0}, Shape({2, 3})), 0).value()),
            (std::vector<float>{9, 7, 5, 0, 1, 2}));
  // All ids are valid here. The refusal comes from the index being wider than the source, 4
  // against 3, on the dim that is not gathered.
  EXPECT_EQ(err(t.gather(i64(std::vector<int64_t>(8, 0), Shape({2, 4})), 0)), "shape mismatch in gather, lhs: [4, 3], rhs: [2, 4]");
  // An index narrower than the source is accepted, and column 2 is simply not read.
  EXPECT_EQ(values(t.gather(i64({1, 0, 2, 2}, Shape({2, 2})), 0).value()), (std::vector<float>{3, 1, 6, 7}));
  // A negative id does not count from the end. It is reported as an unsigned 64-bit value, so -1
  // appears as 2^64 - 1.
  EXPECT_EQ(err(t.gather(i64({0, -1}, Shape({1, 2})), 1)), "gather invalid index 18446744073709551615 with dim size 3");

  Tensor self = range_f32(Shape({3, 4}));
  Tensor src = Tensor::full(-1.f, Shape({2, 4}), kCpu).value();
  // Each src[i][j] goes to row ids[i][j], column j. The first index row hits [2][0], [0][1],
  // [1][2] and [2][3], and the second fills row 0. Cell [0][1] is hit twice, which is harmless
  // here because src holds a single value.
  Tensor ids = i64({2, 0, 1, 2, 0, 0, 0, 0}, Shape({2, 4}));
  Tensor sc = self.scatter(ids, src, 0).value();
  EXPECT_EQ(values(sc), (std::vector<float>{-1, -1, -1, -1, 4, 5, -1, 7, -1, 9, 10, -1}));
  EXPECT_EQ(values(self)[0], 0.f);  // self unchanged
  // This src disagrees with both self and ids. The message shows that the mismatch with self is
  // the one reported.
  EXPECT_EQ(err(self.scatter(ids, Tensor::full(-1.f, Shape({2, 5}), kCpu).value(), 0)),
            "shape mismatch in scatter (self, src), lhs: [3, 4], rhs: [2, 5]");
  EXPECT_EQ(err(self.scatter(i64(std::vector<int64_t>(6, 0), Shape({2, 3})), src, 0)),
            "shape mismatch in scatter (indexes, src), lhs: [2, 3], rhs: [2, 4]");
  EXPECT_EQ(err(self.scatter(i64(std::vector<int64_t>(8, 3), Shape({2, 4})), src, 0)),
            "scatter invalid index 3 with dim size 3");
  // The refused scatters have left the receiver unchanged as well.
  EXPECT_EQ(values(self)[0], 0.f);
  // A transposed receiver is copied into row-major order first.
  Tensor tr = range_f32(Shape({4, 3})).t().value();
  EXPECT_EQ(values(tr.scatter(i64({0, 0, 0, 0}, Shape({1, 4})), Tensor::full(9.f, Shape({1, 4}), kCpu).value(), 0).value()),
            (std::vector<float>{9, 9, 9, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
}

TEST(TensorSelect, Reductions) {
  Tensor t = range_f32(Shape({2, 3}));
  Tensor s = t.sum_impl(std::vector<std::size_t>{0, 1}, false).value();
  // Reducing every dim without keeping them leaves rank 0, which to_scalar requires.
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(s.to_scalar<float>().value(), 15.f);
  EXPECT_EQ(t.sum_impl(std::vector<std::size_t>{0, 1}, true).value().dims(), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(err(t.sum_impl(std::vector<std::size_t>{0, 0}, false)), "sum: duplicate dim index [0, 0] for shape [2, 3]");
  EXPECT_EQ(values(t.sum_impl(std::vector<std::size_t>{1}, false).value()), (std::vector<float>{3, 12}));
  // The view is [3, 2] with a stride of 3 along the reduced dim, giving 0 + 3, 1 + 4 and 2 + 5.
  EXPECT_EQ(values(t.t().value().sum_impl(std::vector<std::size_t>{1}, false).value()), (std::vector<float>{3, 5, 7}));
  EXPECT_EQ(t.sum_all().value().to_scalar<float>().value(), 15.f);
  Tensor a = t.reduce_impl(1, false, ReduceOp::ArgMax).value();
  EXPECT_EQ(a.dtype(), DType::U32);
  EXPECT_EQ(a.dims(), (std::vector<std::size_t>{2}));
  // Positions count along the reduced dim, not through the whole tensor: the second row's maximum
  // gives 2, not 5.
  EXPECT_EQ(values<uint32_t>(a), (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(t.reduce_impl(1, true, ReduceOp::ArgMax).value().dims(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(values(t.reduce_impl(0, false, ReduceOp::Min).value()), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(err(t.reduce_impl(2, false, ReduceOp::ArgMin)), "argmin: dimension index 2 out of range for shape [2, 3]");
  Tensor m = t.mean(std::vector<std::size_t>{1}).value();
  EXPECT_EQ(values(m), (std::vector<float>{1, 4}));
  EXPECT_EQ(t.mean_keepdim(std::vector<std::size_t>{0}).value().dims(), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(values(t.mean_keepdim(std::vector<std::size_t>{0}).value()), (std::vector<float>{1.5, 2.5, 3.5}));
  EXPECT_EQ(t.mean_all().value().to_scalar<float>().value(), 2.5f);
  EXPECT_EQ(err(t.mean(std::vector<std::size_t>{1, 1})), "mean: duplicate dim index [1, 1] for shape [2, 3]");
  EXPECT_EQ(err(t.mean_keepdim(std::vector<std::size_t>{2})),
            "mean-keepdim: dimension index 2 out of range for shape [2, 3]");
  // Two rows of no elements. Their means are 0 / 0 and so NaN, their sums are 0, and a maximum has
  // no value to give.
  Tensor e = Tensor::zeros_impl(Shape({2, 0}), DType::F32, kCpu, false).value();
  for (float v : values(e.mean(std::vector<std::size_t>{1}).value())) EXPECT_TRUE(std::isnan(v));
  // Dim 0 has size 2, but the tensor holds no elements at all, and that is enough for the refusal.
  EXPECT_EQ(err(e.reduce_impl(0, false, ReduceOp::Max)), "empty tensor for reduce");
  EXPECT_EQ(values(e.sum_impl(std::vector<std::size_t>{1}, false).value()), (std::vector<float>{0, 0}));
}

// Float32 sums and means over dims on both sides of the kept ones (a batch
// norm's statistics): each output adds its elements in row-major order in
// float64 and is rounded once, bit for bit, whether the source is contiguous
// or a view with gaps; the values span many binary orders of magnitude, so
// any other order would show.
TEST(TensorSelect, SumsAroundKeptDimsKeepRowMajorOrder) {
  struct Case {
    std::vector<std::size_t> dims, reduced;
  };
  // The shapes vary where the kept dims lie: a single one, two neighbours, and some of size one.
  // In the last shape the innermost dim has size one, so the gapped view below has rows of one
  // element.
  for (const Case& c : std::vector<Case>{{{6, 17, 5, 7}, {0, 2, 3}},
                                         {{3, 8, 16, 16}, {0, 2, 3}},
                                         {{2, 1, 9, 1, 7}, {0, 3, 4}},
                                         {{4, 3, 5, 11}, {0, 3}},
                                         {{2, 3, 4, 5, 6}, {0, 1, 4}},
                                         {{5, 9, 1}, {0, 2}}}) {
    std::size_t n = 1;
    for (std::size_t d : c.dims) n *= d;
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
      v[i] = static_cast<float>(std::ldexp(std::sin(0.37 * static_cast<double>(i)) + 0.01, static_cast<int>(i * 7 % 41) - 20));
    Tensor x = Tensor::from_vec(v, Shape(c.dims), kCpu).value();
    // The same values in a view whose rows have gaps.
    std::vector<std::size_t> wide_dims = c.dims;
    // Each row of w elements gets three filler elements after it. The filler is -1, so a reduction
    // that read into a gap would give a different total.
    const std::size_t w = c.dims.back(), ww = w + 3;
    wide_dims.back() = ww;
    std::vector<float> wv(n / w * ww, -1.f);
    // Element i sits in row i / w, column i % w. With w = 7 and ww = 10, element 8 moves to 1 * 10
    // + 1 = 11.
    for (std::size_t i = 0; i < n; ++i) wv[i / w * ww + i % w] = v[i];
    Tensor gapped = Tensor::from_vec(std::move(wv), Shape(wide_dims), kCpu).value().narrow(c.dims.size() - 1, 0, w).value();
    // If this view were contiguous, the second pass below would only repeat the first.
    ASSERT_FALSE(gapped.is_contiguous());
    // The definition: row-major order, float64 totals, one rounding.
    std::vector<std::size_t> kept_stride(c.dims.size(), 0);
    std::size_t outs = 1;
    // Gives the kept dims row-major strides in the output and leaves reduced dims at 0. For {4, 3,
    // 5, 11} reduced over {0, 3}, dim 2 gets stride 1, dim 1 gets 5, and outs ends at 15.
    for (std::size_t d = c.dims.size(); d-- > 0;)
      if (std::find(c.reduced.begin(), c.reduced.end(), d) == c.reduced.end()) {
        kept_stride[d] = outs;
        outs *= c.dims[d];
      }
    std::vector<double> total(outs, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // Splits i into coordinates from the innermost dim outwards. In that same shape i = 200 has
      // coordinates 1, 0, 3, 2, and only the middle two count: o = 0 * 5 + 3 * 1 = 3.
      std::size_t rest = i, o = 0;
      for (std::size_t d = c.dims.size(); d-- > 0;) {
        o += rest % c.dims[d] * kept_stride[d];
        rest /= c.dims[d];
      }
      // Rising i makes each output add its elements in row-major order. Floating-point addition is
      // not associative, so this loop must not be reordered.
      total[o] += static_cast<double>(v[i]);
    }
    std::vector<float> want_sum(outs), want_mean(outs);
    for (std::size_t o = 0; o < outs; ++o) {
      want_sum[o] = static_cast<float>(total[o]);
      // n / outs is the number of elements behind each output, 660 / 15 = 44 in the example. The
      // division uses the float64 total, because dividing want_sum would round twice.
      want_mean[o] = static_cast<float>(total[o] / static_cast<double>(n / outs));
    }
    for (const Tensor& t : {x, gapped}) {
      // Exact equality is intended. A tolerance would hide a change in summation order.
      EXPECT_EQ(values(t.sum_impl(c.reduced, false).value()), want_sum);
      EXPECT_EQ(values(t.mean(c.reduced).value()), want_mean);
    }
  }
}

TEST(TensorSelect, MatMul) {
  Tensor a = range_f32(Shape({2, 3}));
  Tensor b = range_f32(Shape({3, 4}));
  Tensor c = a.matmul(b).value();
  EXPECT_EQ(c.dims(), (std::vector<std::size_t>{2, 4}));
  // The first entry is 0 * 0 + 1 * 4 + 2 * 8 = 20.
  EXPECT_EQ(values(c), (std::vector<float>{20, 23, 26, 29, 56, 68, 80, 92}));
  EXPECT_EQ(err(a.matmul(range_f32(Shape({4, 5})))), "shape mismatch in matmul, lhs: [2, 3], rhs: [4, 5]");
  EXPECT_FALSE(range_f32(Shape({5})).matmul(range_f32(Shape({5}))).ok());
  // The inner sizes agree at 3, so the differing ranks cause the refusal. matmul does not
  // broadcast a missing batch dim; broadcast_matmul below does.
  EXPECT_FALSE(range_f32(Shape({2, 2, 3})).matmul(b).ok());
  // With no elements on the left, inner sizes 0 and 5 are accepted although they differ, and the
  // [2, 3] result is all zeros.
  Tensor z = range_f32(Shape({2, 0})).matmul(range_f32(Shape({5, 3}))).value();
  EXPECT_EQ(values(z), std::vector<float>(6, 0.f));
  EXPECT_EQ(range_f32(Shape({0, 3})).matmul(range_f32(Shape({4, 5}))).value().dims(), (std::vector<std::size_t>{0, 5}));
  // The batch dims are [2, 3] and [3, 2], six matrices on each side, and the result takes those of
  // the left operand.
  EXPECT_EQ(range_f32(Shape({2, 3, 4, 5})).matmul(range_f32(Shape({3, 2, 5, 6}))).value().dims(),
            (std::vector<std::size_t>{2, 3, 4, 6}));
  // A transposed operand goes to the BLAS without a copy.
  Tensor at = range_f32(Shape({3, 2})).t().value();
  EXPECT_EQ(values(at.matmul(b).value()), values(at.contiguous().value().matmul(b).value()));
  // Batch dims [2, 1] and [5] broadcast to [2, 5], and each pair multiplies a 3 x 4 by a 4 x 6
  // matrix.
  Tensor bm = range_f32(Shape({2, 1, 3, 4})).broadcast_matmul(range_f32(Shape({5, 4, 6}))).value();
  EXPECT_EQ(bm.dims(), (std::vector<std::size_t>{2, 5, 3, 6}));
  auto dm = a.matmul(Tensor::zeros_impl(Shape({3, 4}), DType::F64, kCpu, false).value());
  EXPECT_EQ(err(dm), "dtype mismatch in matmul, lhs: F32, rhs: F64");
}

}  // namespace
}  // namespace ondrel
