// Copies and joins: copy, flip, cat (all three strategies), stack, zero
// padding and the in-place slice and runs writes.
#include <gtest/gtest.h>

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

TEST(TensorJoin, CatStrategies) {
  Tensor a = range_f32(Shape({2, 3}));
  Tensor b = range_f32(Shape({2, 1}), 10.f);
  // A single input is handed back as the same tensor, shown by the equal id. Dim 9 does not exist
  // on a rank-2 tensor, yet it is accepted, so the dimension is not validated on this path.
  EXPECT_EQ(Tensor::cat(std::vector<Tensor>{a}, 9).value().id(), a.id());
  EXPECT_EQ(err(Tensor::cat(std::vector<Tensor>{}, 0)), "cat expects at least one tensor");
  Tensor c = Tensor::cat(std::vector<Tensor>{a, b}, 1).value();
  EXPECT_EQ(values(c), (std::vector<float>{0, 1, 2, 10, 3, 4, 5, 11}));
  // Sizes may differ only on the joined dim. Here dim 1 is off the join axis with 3 against 4, and
  // the message counts the arguments from 1.
  EXPECT_EQ(err(Tensor::cat(std::vector<Tensor>{a, range_f32(Shape({2, 4}))}, 0)),
            "shape mismatch in cat for dim 1, shape for arg 1: [2, 3] shape for arg 2: [2, 4]");
  // Same shape as a, so the dtype is the only thing the next join can be refused for.
  Tensor h = Tensor::zeros_impl(Shape({2, 3}), DType::F16, kCpu, false).value();
  EXPECT_EQ(err(Tensor::cat(std::vector<Tensor>{a, h}, 0)), "dtype mismatch in cat, lhs: F32, rhs: F16");
  EXPECT_EQ(err(Tensor::cat(std::vector<Tensor>{a, a}, 2)), "cat: dimension index 2 out of range for shape [2, 3]");
  // Narrowed on the last dim (rows with gaps): block copies.
  Tensor w = range_f32(Shape({2, 5}));
  // Both windows share w's storage with a row stride of 5 and skip column 2, so the join must take
  // 0, 1 and 3, 4 from the first row, then 5, 6 and 8, 9 from the second.
  Tensor n1 = w.narrow(1, 0, 2).value(), n2 = w.narrow(1, 3, 2).value();
  EXPECT_EQ(values(Tensor::cat(std::vector<Tensor>{n1, n2}, 1).value()),
            (std::vector<float>{0, 1, 3, 4, 5, 6, 8, 9}));
  // Transposed inputs along dim 1: made contiguous, then joined by rows.
  Tensor t1 = range_f32(Shape({3, 2})).t().value();
  // Reads as rows 100, 102 and 101, 103. The two inputs have different widths, 3 and 2, so
  // mixed-up row lengths would show in the joined values.
  Tensor t2 = range_f32(Shape({2, 2}), 100.f).t().value();
  Tensor ct = Tensor::cat(std::vector<Tensor>{t1, t2}, 1).value();
  EXPECT_EQ(ct.dims(), (std::vector<std::size_t>{2, 5}));
  // values() reads in logical order and would also accept a strided result, so the layout needs
  // its own check.
  EXPECT_TRUE(ct.is_contiguous());
  EXPECT_EQ(values(ct), (std::vector<float>{0, 2, 4, 100, 102, 1, 3, 5, 101, 103}));
  // Transposed inputs along dim 0: one strided copy each.
  Tensor c0 = Tensor::cat(std::vector<Tensor>{t1, range_f32(Shape({1, 3}), 7.f)}, 0).value();
  EXPECT_EQ(values(c0), (std::vector<float>{0, 2, 4, 1, 3, 5, 7, 8, 9}));
}

TEST(TensorJoin, StackPadCopyFlip) {
  Tensor x = range_f32(Shape({3})), y = range_f32(Shape({3}), 3.f);
  EXPECT_EQ(Tensor::stack(std::vector<Tensor>{x, y}, 0).value().dims(), (std::vector<std::size_t>{2, 3}));
  // The new axis may go anywhere from 0 up to and including the input rank. At dim 1 of rank-1
  // inputs it comes last, which interleaves x and y in pairs.
  Tensor s1 = Tensor::stack(std::vector<Tensor>{x, y}, 1).value();
  EXPECT_EQ(s1.dims(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(values(s1), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(err(Tensor::stack(std::vector<Tensor>{x, y}, 2)), "stack: dimension index 2 out of range for shape [3]");

  // Padding by nothing returns the same tensor, even with dim 5 out of range for rank 1.
  EXPECT_EQ(x.pad_with_zeros(5, 0, 0).value().id(), x.id());
  Tensor p = range_f32(Shape({3}), 1.f).pad_with_zeros(0, 1, 2).value();
  EXPECT_EQ(values(p), (std::vector<float>{0, 1, 2, 3, 0, 0}));

  Tensor big = range_f32(Shape({4, 4}));
  Tensor v = big.narrow(1, 1, 2).value();
  Tensor cp = v.copy().value();
  // copy() keeps the layout as it is, here row stride 4 and offset 1, rather than packing the
  // view. A caller that needs contiguous data cannot rely on it.
  EXPECT_EQ(cp.layout(), v.layout());
  EXPECT_FALSE(cp.same_storage(v));
  EXPECT_EQ(values(cp), values(v));
  Tensor whole = big.copy().value();
  // Writing into the copy and then reading the source proves that the two buffers are separate.
  ASSERT_TRUE(whole.slice_set(range_f32(Shape({1, 4}), 50.f), 0, 0).ok());
  EXPECT_EQ(values(whole)[0], 50.f);
  EXPECT_EQ(values(big)[0], 0.f);

  Tensor m = range_f32(Shape({2, 3}));
  EXPECT_EQ(m.flip(std::vector<std::size_t>{}).value().id(), m.id());
  EXPECT_EQ(values(m.flip(std::vector<std::size_t>{1}).value()), (std::vector<float>{2, 1, 0, 5, 4, 3}));
  // A dim named twice is flipped twice, which restores the order, but the result still gets new
  // storage, unlike the empty list above.
  Tensor ff = m.flip(std::vector<std::size_t>{0, 0}).value();
  EXPECT_FALSE(ff.same_storage(m));
  EXPECT_EQ(values(ff), values(m));
  EXPECT_EQ(err(m.flip(std::vector<std::size_t>{2})), "dim: dimension index 2 out of range for shape [2, 3]");
}

TEST(TensorJoin, SliceSet) {
  Tensor dst = Tensor::zeros_impl(Shape({2, 4}), DType::F32, kCpu, false).value();
  // Covers all of dst through another handle, so it must show whatever slice_set writes in place.
  Tensor alias = dst.narrow(0, 0, 2).value();
  Tensor src = range_f32(Shape({2, 2}), 1.f);
  ASSERT_TRUE(dst.slice_set(src, 1, 2).ok());
  EXPECT_EQ(values(dst), (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
  EXPECT_EQ(values(alias), values(dst));
  // The write would have to end at column 2 + 3 = 5, past the 4 columns of dst.
  EXPECT_EQ(err(dst.slice_set(src, 1, 3)), "shape mismatch on target dim, dst: 4, src: 2 + 3");
  EXPECT_EQ(err(dst.slice_set(range_f32(Shape({3, 2})), 1, 0)), "shape mismatch on dim 0, 2 <> 3");
  EXPECT_EQ(err(dst.t().value().slice_set(range_f32(Shape({4, 1})), 1, 0)),
            "slice-set only supports contiguous tensors");
  // Row 1 does not overlap the row 0 it is written to. The refusal depends on the shared storage,
  // not on overlapping elements.
  Tensor own = dst.narrow(0, 1, 1).value();
  EXPECT_EQ(err(dst.slice_set(own, 0, 0)), "cannot use slice_set when self and src share their storage");
  EXPECT_EQ(err(dst.slice_set(range_f32(Shape({2, 2})).t().value(), 1, 0)), "slice-set only supports contiguous tensors");
}

TEST(TensorJoin, RunsSet) {
  // Columns 1..3 of a 2x4 tensor: two runs of two, four apart.
  Tensor dst = Tensor::zeros_impl(Shape({2, 4}), DType::F32, kCpu, false).value();
  // The view starts at offset 1, so its runs cover offsets 1 to 2 and 5 to 6, and the other
  // columns keep their zeros.
  ASSERT_TRUE(dst.narrow(1, 1, 2).value().runs_set(range_f32(Shape({2, 2}), 1.f)).ok());
  EXPECT_EQ(values(dst), (std::vector<float>{0, 1, 2, 0, 0, 3, 4, 0}));
  // Every other element: runs of one (a trailing axis of one element).
  Tensor every_other = dst.as_strided({4, 1}, {2, 1}, 1).value();
  // Offsets 1, 3, 5 and 7 take 7 to 10, while the even offsets keep what the previous write left
  // there.
  ASSERT_TRUE(every_other.runs_set(range_f32(Shape({4, 1}), 7.f)).ok());
  EXPECT_EQ(values(dst), (std::vector<float>{0, 7, 2, 8, 0, 9, 4, 10}));
  // Rows spaced unevenly, runs that would overlap, another shape, a shared storage.
  Tensor big = Tensor::zeros_impl(Shape({3, 3, 4}), DType::F32, kCpu, false).value();
  // Its runs of two start at offsets 6, 10, 18, 22, 30 and 34. The spacing alternates between 4
  // and 8, so no single step describes them.
  Tensor uneven = big.narrow(1, 1, 2).value().narrow(2, 2, 2).value();
  EXPECT_EQ(err(uneven.runs_set(range_f32(Shape({3, 2, 2})))), "runs-set only supports contiguous tensors");
  // Runs of four that start one element apart: offsets 0 to 3 and 1 to 4 share three elements.
  EXPECT_EQ(err(dst.as_strided({2, 4}, {1, 1}, 0).value().runs_set(range_f32(Shape({2, 4})))),
            "runs-set only supports contiguous tensors");
  EXPECT_FALSE(dst.narrow(1, 1, 2).value().runs_set(range_f32(Shape({2, 3}))).ok());
  // The source is contiguous and has the right shape, so only the shared storage is left to refuse
  // it.
  EXPECT_EQ(err(dst.narrow(1, 1, 2).value().runs_set(dst.narrow(0, 0, 1).value().reshape(Shape({2, 2})).value())),
            "cannot use runs_set when self and src share their storage");
}

}  // namespace
}  // namespace ondrel
