// The keep-dim maximum and scaled causal mask kernels (the engine's) and the
// product helpers: operand widening, the striding
// retry test and the exact integer product.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "aten/linalg/matmul_support.hpp"
#include "ondrel/cpu_backend/attention/causal_mask.hpp"
#include "ondrel/cpu_backend/products/int_matmul.hpp"
#include "ondrel/cpu_backend/reductions/keepdim_max.hpp"
#include "native_tensors.hpp"

using ondrel::DType;
using ondrel::Error;
using ondrel::Shape;
using ondrel::Tensor;

namespace {

using native_tensors::of;

// Copies to a contiguous tensor first, so a transposed view is read in its logical order and not
// in storage order.
template <class T>
std::vector<T> values(const Tensor& t) {
  return t.contiguous().value().flatten_all().value().to_vec1<T>().value();
}

// Drops the backtrace so that exact comparisons hold whether or not backtraces are captured. The
// result has to be an error.
std::string message(const ondrel::Result<Tensor>& r) { return r.error().without_backtrace().message(); }

const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// The rows are 1 5 3 and 7 2 9. Over dimension 1 the maxima are 5 and 9, over dimension 0 they are
// 7, 5 and 9. The reduced dimension stays with size 1.
TEST(AMax, ReducesEitherDimensionKeepingIt) {
  Tensor t = of<float>({1, 5, 3, 7, 2, 9}, {2, 3});
  Tensor r1 = ondrel::cpu::amax_keepdim(t, 1).value();
  EXPECT_EQ(r1.dims(), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(values<float>(r1), (std::vector<float>{5, 9}));
  Tensor r0 = ondrel::cpu::amax_keepdim(t, 0).value();
  EXPECT_EQ(r0.dims(), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(values<float>(r0), (std::vector<float>{7, 5, 9}));
  // A transposed input gives its contiguous copy's answer.
  Tensor tt = t.t().value();
  EXPECT_EQ(values<float>(ondrel::cpu::amax_keepdim(tt, 1).value()), (std::vector<float>{7, 5, 9}));
}

TEST(AMax, NaNRowsGiveTheQuietNaNAndSignedZeroFollowsTheLanes) {
  // A negative NaN with payload 0x123. The answer has to be the plain 0x7FC00000, so neither the
  // sign nor the payload of the input gets through.
  float nan_payload = std::bit_cast<float>(0xFFC00123u);
  Tensor t = of<float>({1, nan_payload, 3}, {1, 3});
  EXPECT_EQ(std::bit_cast<uint32_t>(values<float>(ondrel::cpu::amax_keepdim(t, 1).value())[0]), 0x7FC00000u);
  EXPECT_TRUE(std::signbit(values<float>(ondrel::cpu::amax_keepdim(of<float>({-0.0f, 0.0f}, {2}), 0).value())[0]));
  // The positive zero comes first in this row, yet the negative zero is the answer. A plain
  // left-to-right scan that keeps the first of two equal zeros would give +0.
  std::vector<float> row(32, -1.0f);
  row[2] = 0.0f;
  row[17] = -0.0f;
  EXPECT_TRUE(std::signbit(values<float>(ondrel::cpu::amax_keepdim(of<float>(row, {32}), 0).value())[0]));
  // 200 and -56 are the same byte, 0xC8, so this pair shows that unsigned and signed types each
  // get their own comparison.
  EXPECT_EQ(values<uint8_t>(ondrel::cpu::amax_keepdim(of<uint8_t>({200, 100}, {2}), 0).value())[0], 200);
  EXPECT_EQ(values<int8_t>(ondrel::cpu::amax_keepdim(of<int8_t>({-56, 100}, {2}), 0).value())[0], 100);
}

TEST(AMax, RefusesBadDimensionsEmptyInputsAndFloat8) {
  Tensor t = of<float>({1, 2}, {2});
  // A rank-1 tensor has only dimension 0, so 1 is already out of range.
  EXPECT_EQ(message(ondrel::cpu::amax_keepdim(t, 1)), "amax_keepdim over dimension 1 of a rank-1 tensor");
  // Reducing a dimension of no elements is refused; any other reduction of an
  // empty tensor is an empty result (of a view whose offset lies past its storage too).
  Tensor e = of<float>({}, {3, 0});
  EXPECT_EQ(message(ondrel::cpu::amax_keepdim(e, 1)), "amax_keepdim of an empty tensor");
  Tensor rows = of<float>({}, {0, 3});
  Tensor none = ondrel::cpu::amax_keepdim(rows, 1).value();
  EXPECT_EQ(none.dims(), (std::vector<std::size_t>{0, 1}));
  // Asks for no elements at offset 1 of a storage that holds none, so the kernel must not form or
  // read an element address.
  Tensor past = rows.as_strided({0, 2}, {3, 1}, 1).value();
  EXPECT_EQ(ondrel::cpu::amax_keepdim(past, 1).value().dims(), (std::vector<std::size_t>{0, 1}));
  Tensor f8 = t.to_dtype(DType::F8E4M3).value();
  EXPECT_NE(message(ondrel::cpu::amax_keepdim(f8, 0)).find("has no kernel for this ondrel dtype"),
            std::string::npos);
}

TEST(ScaleCausal, ScalesAndMasksAboveTheDiagonal) {
  Tensor t = of<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  std::vector<float> v = values<float>(ondrel::cpu::scale_and_causal_mask(t, 0.5).value());
  // Column c of row r survives only while c <= r. Row 0 keeps 1 * 0.5, row 1 keeps 4 * 0.5 and 5 *
  // 0.5, and the rest becomes -inf.
  EXPECT_EQ(v, (std::vector<float>{0.5f, -kInf, -kInf, 2.0f, 2.5f, -kInf}));
  // More rows than columns: later rows keep every column.
  std::vector<float> w = values<float>(ondrel::cpu::scale_and_causal_mask(of<float>({1, 2, 3, 4, 5, 6}, {3, 2}), 1).value());
  // Row 2 could keep three columns but has only two, so the masked range is empty and must not go
  // negative.
  EXPECT_EQ(w, (std::vector<float>{1, -kInf, 3, 4, 5, 6}));
  // A masked score is -inf whatever it was (+inf, NaN), as the CPU attention's rows take it; -0 unmasked becomes +0.
  std::vector<float> x =
      values<float>(ondrel::cpu::scale_and_causal_mask(of<float>({-0.0f, kInf, NAN}, {1, 3}), 1).value());
  // Multiplying -0 by 1 alone would keep the sign, so the kernel's arithmetic has to do more than
  // scale.
  EXPECT_FALSE(std::signbit(x[0]));
  EXPECT_EQ(x[1], -kInf);
  EXPECT_EQ(x[2], -kInf);
  EXPECT_EQ(message(ondrel::cpu::scale_and_causal_mask(of<float>({1}, {1}), 1)),
            "a causal mask needs a rank-2 or deeper score matrix, got rank 1");
  EXPECT_NE(message(ondrel::cpu::scale_and_causal_mask(t.to_dtype(DType::F16).value(), 1))
                .find("float32 and float64 only"),
            std::string::npos);
}

TEST(TransposedCopy, CopiesSwappedViewsAcrossTileEdges) {
  // 33 and 65 are one more than a power of two, which leaves a last strip of a single row or
  // column for such tile sizes. The 3 by 2 case is smaller than those tiles altogether.
  for (auto [a, c] : {std::pair<std::size_t, std::size_t>{33, 40}, {65, 3}, {3, 2}}) {
    std::vector<double> src(3 * a * c);
    // Each element holds its own flat index, so one that is copied to the wrong place shows up.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<double>(i);
    Tensor base = of<double>(src, {3, c, a});
    Tensor view = base.transpose(1, 2).value();
    Tensor got = view.contiguous().value();
    EXPECT_TRUE(got.is_contiguous());
    std::vector<double> want(src.size());
    // Element (b, r, k) of the view is (b, k, r) of the base. With a = 3 and c = 2, view element
    // (0, 1, 1) comes from src[4] and lands in want[3].
    for (std::size_t b = 0; b < 3; ++b)
      for (std::size_t r = 0; r < a; ++r)
        for (std::size_t k = 0; k < c; ++k) want[(b * a + r) * c + k] = src[(b * c + k) * a + r];
    EXPECT_EQ(values<double>(got), want);
  }
  // A contiguous tensor comes back as itself.
  Tensor t = of<float>({1, 2}, {2});
  EXPECT_TRUE(t.contiguous().value().same_storage(t));
}

// The widened operand has to keep the transposed strides: it is not contiguous, but its own
// transpose is. A widening that first made a contiguous copy would give the same values and fail
// here.
TEST(Gemm, WideningKeepsATransposedLayout) {
  Tensor t = of<float>({1, 2, 3, 4, 5, 6}, {2, 3}).to_dtype(DType::BF16).value().t().value();
  Tensor w = torch_c::aten::widen_gemm_operand(t, DType::F32).value();
  EXPECT_EQ(w.dtype(), DType::F32);
  EXPECT_FALSE(w.is_contiguous());
  EXPECT_TRUE(w.t().value().is_contiguous());
  EXPECT_EQ(values<float>(w), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// The error kind counts as well as the text: a plain message that says non-contiguous is not
// recognised, and the Metal text is matched with its case.
TEST(Gemm, StridingRefusalIsRecognisedUnderBacktracesOnly) {
  // Three batch axes on both operands, a product that the engine's matmul refuses.
  Tensor a = of<float>(std::vector<float>(32, 1.0f), {2, 2, 2, 2, 2});
  auto r = a.matmul(a);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(torch_c::aten::is_matmul_striding_refusal(r.error()));
  EXPECT_TRUE(torch_c::aten::is_matmul_striding_refusal(Error::Metal{ondrel::MetalError("x Invalid matmul arguments y")}));
  EXPECT_FALSE(torch_c::aten::is_matmul_striding_refusal(Error::Metal{ondrel::MetalError("invalid matmul arguments")}));
  EXPECT_FALSE(torch_c::aten::is_matmul_striding_refusal(Error::msg("non-contiguous lhs")));
}

TEST(Gemm, ExactIntegerProductWrapsInTheStorageWidth) {
  Tensor a = of<int8_t>({100}, {1, 1});
  Tensor b = of<int8_t>({2}, {1, 1});
  // 100 * 2 is 200, which wraps to 200 - 256 = -56 in eight bits.
  EXPECT_EQ(values<int8_t>(ondrel::cpu::exact_int_matmul(a, b).value())[0], -56);
  Tensor big = of<int64_t>({int64_t{1} << 62}, {1, 1});
  Tensor four = of<int64_t>({4}, {1, 1});
  // 2^62 * 4 is 2^64, which is 0 modulo 2^64. Going through floating point would not wrap like
  // this.
  EXPECT_EQ(values<int64_t>(ondrel::cpu::exact_int_matmul(big, four).value())[0], 0);
  // Inner extent 0 gives zeros.
  Tensor z = ondrel::cpu::exact_int_matmul(of<int32_t>({}, {2, 0}), of<int32_t>({}, {0, 3})).value();
  // No product is ever added, so the 2 by 3 output has to start out as zeros.
  EXPECT_EQ(values<int32_t>(z), std::vector<int32_t>(6, 0));
  auto bad = ondrel::cpu::exact_int_matmul(of<int32_t>({1, 2}, {1, 2}), of<int32_t>({1, 2, 3}, {3, 1}));
  EXPECT_EQ(message(bad), "the exact integer matmul got inner extents 2 and 3");
  // Broadcast batch axes.
  Tensor x = of<int32_t>(std::vector<int32_t>(24, 1), {2, 3, 4});
  Tensor y = of<int32_t>(std::vector<int32_t>(20, 2), {1, 4, 5});
  // The batch sizes 2 and 1 broadcast to 2, and each element is the sum of four products 1 * 2,
  // which is 8.
  Tensor p = torch_c::aten::gemm_broadcast_multiply(x, y).value();
  EXPECT_EQ(p.dims(), (std::vector<std::size_t>{2, 3, 5}));
  EXPECT_EQ(values<int32_t>(p), std::vector<int32_t>(30, 8));
}

TEST(Gemm, RankFiveProductsFoldTheirBatchAxes) {
  Tensor a = of<float>(std::vector<float>(2 * 1 * 2 * 1 * 3 * 4, 1.0f), {2, 1, 2, 1, 3, 4});
  Tensor b = of<float>(std::vector<float>(3 * 1 * 2 * 4 * 2, 0.5f), {3, 1, 2, 4, 2});
  auto first = a.broadcast_matmul(b);
  // The direct product has to fail first, because its error is handed to the helper below.
  ASSERT_FALSE(first.ok());
  Tensor r = torch_c::aten::fold_batch_axes_matmul(a, b, std::move(first).error()).value();
  // The batch axes 2 1 2 1 and 3 1 2 align from the right and broadcast to 2 3 2 2; the matrices 3
  // by 4 and 4 by 2 give 3 by 2. Each element is 4 * 1.0 * 0.5 = 2.
  EXPECT_EQ(r.dims(), (std::vector<std::size_t>{2, 3, 2, 2, 3, 2}));
  EXPECT_EQ(values<float>(r), std::vector<float>(2 * 3 * 2 * 2 * 3 * 2, 2.0f));
}
