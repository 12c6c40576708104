// Convolutions on the host Metal device against the CPU convolutions: 1-D,
// 2-D and transposed, with padding, strides, dilation, groups, strided
// inputs and non-contiguous kernels, and the refusals.
#include <gtest/gtest.h>

#include "metal_test_util.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/storage.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;

using metal_test::on_gpu;
using metal_test::expect_close;
using metal_test::quarters;

const DType kConvTypes[] = {DType::F32, DType::F16, DType::BF16};
using metal_test::tolerance;

// The CPU result in float32 (exact for these inputs), rounded once to the type.
template <class F>
void expect_matches_cpu(const Tensor& x, const Tensor& w, F conv, const std::string& what) {
  // Half-precision arithmetic on the CPU would round at intermediate steps; going through float32
  // leaves one rounding at the end, so the tolerance is spent on the device's own error.
  Tensor want = conv(x.to_dtype(DType::F32).value(), w.to_dtype(DType::F32).value()).value().to_dtype(x.dtype()).value();
  expect_close(want, conv(on_gpu(x), on_gpu(w)).value(), tolerance(x.dtype()),
               what + " " + dtype_debug_name(x.dtype()));
}

struct Conv1dCase {
  std::size_t b, c_in, l_in, c_out, k, padding, stride, dilation, groups;
};

TEST(MetalConv, Conv1dMatchesTheCpu) {
  // In the second row the dilated kernel spans 2 * 3 + 1 = 7 of 16 samples and gives 10 outputs.
  // In the last the kernel is as long as the input, and padding 3 on both sides gives 7 + 6 - 7 +
  // 1 = 7.
  const Conv1dCase cases[] = {{2, 3, 5, 4, 3, 1, 2, 1, 1},  // l_out 3, a zero-padded first column
                              {1, 4, 16, 6, 4, 0, 1, 2, 1},
                              {2, 4, 9, 6, 3, 2, 3, 1, 2},
                              {1, 2, 7, 3, 7, 3, 1, 1, 1}};
  for (DType dt : kConvTypes)
    for (const Conv1dCase& c : cases) {
      Tensor x = quarters(Shape({c.b, c.c_in, c.l_in}), dt, 1);
      // A grouped kernel sees just its share of the channels: c_in 4 in 2 groups makes the second
      // dimension 2.
      Tensor w = quarters(Shape({c.c_out, c.c_in / c.groups, c.k}), dt, 2);
      expect_matches_cpu(x, w, [&](const Tensor& a, const Tensor& k) {
        return a.conv1d(k, c.padding, c.stride, c.dilation, c.groups);
      }, "conv1d l_in=" + std::to_string(c.l_in));
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

struct Conv2dCase {
  std::size_t b, c_in, h, w, c_out, kh, kw, padding, stride, dilation, groups;
};

TEST(MetalConv, Conv2dMatchesTheCpu) {
  // Uneven strides round down: the last row gives (4 + 4 - 4) / 3 + 1 = 2 per side. In the second,
  // dilation stretches the kernel to 5 by 3, and the output is 3 by 3.
  const Conv2dCase cases[] = {{2, 3, 7, 6, 4, 3, 3, 1, 1, 1, 1},
                              {1, 2, 9, 8, 3, 3, 2, 0, 2, 2, 1},
                              {1, 4, 5, 5, 4, 1, 1, 0, 1, 1, 2},
                              {1, 1, 4, 4, 2, 4, 4, 2, 3, 1, 1}};
  for (DType dt : kConvTypes)
    for (const Conv2dCase& c : cases) {
      Tensor x = quarters(Shape({c.b, c.c_in, c.h, c.w}), dt, 3);
      Tensor w = quarters(Shape({c.c_out, c.c_in / c.groups, c.kh, c.kw}), dt, 4);
      expect_matches_cpu(x, w, [&](const Tensor& a, const Tensor& k) {
        return a.conv2d(k, c.padding, c.stride, c.dilation, c.groups);
      }, "conv2d h=" + std::to_string(c.h));
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

struct ConvT1dCase {
  std::size_t b, c_in, l_in, c_out, k, padding, output_padding, stride, dilation;
};

TEST(MetalConv, ConvTranspose1dFoldedAndDirectMatchTheCpu) {
  // The output length is (l_in - 1) * stride - 2 * padding + dilation * (k - 1) + output_padding +
  // 1, so the rows give 11, 12, 10 and 11. In the last, no input reaches positions 2, 5 and 8, and
  // they must still read as zero.
  const ConvT1dCase cases[] = {{2, 3, 5, 4, 3, 0, 0, 2, 1},   // multiply, then fold
                               {2, 3, 5, 4, 3, 0, 1, 2, 1},   // output padding: the direct kernel
                               {1, 2, 6, 3, 4, 1, 0, 1, 2},   // padding and dilation
                               {1, 5, 4, 2, 2, 0, 0, 3, 1}};  // stride past the kernel: gaps of zeros
  for (DType dt : kConvTypes)
    for (const ConvT1dCase& c : cases) {
      Tensor x = quarters(Shape({c.b, c.c_in, c.l_in}), dt, 5);
      // Transposed kernels put the input channels first, the reverse of conv1d above.
      Tensor w = quarters(Shape({c.c_in, c.c_out, c.k}), dt, 6);
      expect_matches_cpu(x, w, [&](const Tensor& a, const Tensor& k) {
        return a.conv_transpose1d(k, c.padding, c.output_padding, c.stride, c.dilation, 1);
      }, "conv_transpose1d out_pad=" + std::to_string(c.output_padding));
    }
  // One larger with output padding 1.
  Tensor x = on_gpu(quarters(Shape({1, 2, 5}), DType::F32)), w = on_gpu(quarters(Shape({2, 3, 3}), DType::F32));
  // The lengths are 4 * 2 + 2 + 1 = 11 and 12; the comparison also crosses from the folded route
  // to the direct kernel.
  EXPECT_EQ(x.conv_transpose1d(w, 0, 0, 2, 1, 1).value().dims()[2] + 1,
            x.conv_transpose1d(w, 0, 1, 2, 1, 1).value().dims()[2]);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

struct ConvT2dCase {
  std::size_t b, c_in, h, w, c_out, kh, kw, padding, output_padding, stride, dilation;
};

TEST(MetalConv, ConvTranspose2dMatchesTheCpu) {
  // The 1-D length rule holds per side: the first row gives 3 * 2 - 2 + 2 + 1 = 7 by 9. The second
  // combines output padding with dilation and gives 4 + 2 + 1 + 1 = 8 a side.
  const ConvT2dCase cases[] = {{2, 3, 4, 5, 2, 3, 3, 1, 0, 2, 1}, {1, 2, 3, 3, 3, 2, 2, 0, 1, 2, 2},
                               {1, 1, 2, 3, 1, 1, 2, 0, 0, 1, 1}};
  for (DType dt : kConvTypes)
    for (const ConvT2dCase& c : cases) {
      Tensor x = quarters(Shape({c.b, c.c_in, c.h, c.w}), dt, 7);
      Tensor w = quarters(Shape({c.c_in, c.c_out, c.kh, c.kw}), dt, 8);
      expect_matches_cpu(x, w, [&](const Tensor& a, const Tensor& k) {
        return a.conv_transpose2d(k, c.padding, c.output_padding, c.stride, c.dilation);
      }, "conv_transpose2d h=" + std::to_string(c.h));
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalConv, StridedInputsAndNonContiguousKernels) {
  // Kernels stored with their first two dims swapped, inputs stored channels-last.
  Tensor x1 = quarters(Shape({2, 9, 3}), DType::F32, 9).transpose(1, 2).value();
  // Stored as (3, 4, 3) and viewed as (4, 3, 3): 4 output channels over 3 input channels, matching
  // x1's (2, 3, 9).
  Tensor w1 = quarters(Shape({3, 4, 3}), DType::F32, 10).transpose(0, 1).value();
  auto conv1 = [](const Tensor& a, const Tensor& k) { return a.conv1d(k, 1, 1, 1, 1); };
  // The same shape and seed as x1, so the same data. The upload comes before the transpose, which
  // leaves the device tensor strided.
  Tensor gx1 = on_gpu(quarters(Shape({2, 9, 3}), DType::F32, 9)).transpose(1, 2).value();
  Tensor gw1 = on_gpu(quarters(Shape({3, 4, 3}), DType::F32, 10)).transpose(0, 1).value();
  expect_close(conv1(x1, w1).value(), conv1(gx1, gw1).value(), 1e-6, "conv1d strided");
  // The same kernel made contiguous first gives the same result.
  expect_close(conv1(gx1, gw1.contiguous().value()).value(), conv1(gx1, gw1).value(), 0, "conv1d contiguous kernel");

  // The permutation turns (1, 6, 5, 2) into (1, 2, 6, 5): a step along the channels is one element
  // in memory, along the width 2 and along the height 10.
  Tensor x2 = quarters(Shape({1, 6, 5, 2}), DType::F32, 11).permute(std::vector<std::size_t>{0, 3, 1, 2}).value();
  Tensor w2 = quarters(Shape({2, 3, 3, 3}), DType::F32, 12).transpose(0, 1).value();
  Tensor gx2 = on_gpu(quarters(Shape({1, 6, 5, 2}), DType::F32, 11)).permute(std::vector<std::size_t>{0, 3, 1, 2}).value();
  Tensor gw2 = on_gpu(quarters(Shape({2, 3, 3, 3}), DType::F32, 12)).transpose(0, 1).value();
  auto conv2 = [](const Tensor& a, const Tensor& k) { return a.conv2d(k, 1, 2, 1, 1); };
  expect_close(conv2(x2, w2).value(), conv2(gx2, gw2).value(), 1e-6, "conv2d strided");

  // A non-contiguous kernel sends the transposed 1-D convolution to the direct kernel.
  Tensor wt = quarters(Shape({4, 3, 3}), DType::F32, 13).transpose(0, 1).value();
  Tensor gwt = on_gpu(quarters(Shape({4, 3, 3}), DType::F32, 13)).transpose(0, 1).value();
  auto convt = [](const Tensor& a, const Tensor& k) { return a.conv_transpose1d(k, 0, 0, 2, 1, 1); };
  expect_close(convt(x1, wt).value(), convt(gx1, gwt).value(), 1e-6, "conv_transpose1d strided");
  // Here the two spatial dims are swapped. The kernel becomes 3 by 2, while the 4 by 4 input keeps
  // its shape, so its strides alone tell rows from columns.
  Tensor wt2 = quarters(Shape({3, 2, 2, 3}), DType::F32, 14).transpose(2, 3).value();
  Tensor gwt2 = on_gpu(quarters(Shape({3, 2, 2, 3}), DType::F32, 14)).transpose(2, 3).value();
  Tensor xt2 = quarters(Shape({1, 3, 4, 4}), DType::F32, 15).transpose(2, 3).value();
  Tensor gxt2 = on_gpu(quarters(Shape({1, 3, 4, 4}), DType::F32, 15)).transpose(2, 3).value();
  auto convt2 = [](const Tensor& a, const Tensor& k) { return a.conv_transpose2d(k, 1, 0, 2, 1); };
  expect_close(convt2(xt2, wt2).value(), convt2(gxt2, gwt2).value(), 1e-6, "conv_transpose2d strided");
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalConv, RefusalsNameTheOperationAndType) {
  // A call that succeeds yields "ok", so a missing refusal fails the comparison with readable
  // text; the backtrace is stripped to leave a message that can be matched exactly.
  auto message = [](const Result<Tensor>& r) { return r.ok() ? std::string("ok") : r.error().without_backtrace().message(); };
  Tensor f64 = on_gpu(quarters(Shape({1, 2, 5}), DType::F64)), k64 = on_gpu(quarters(Shape({3, 2, 2}), DType::F64));
  EXPECT_EQ(message(f64.conv1d(k64, 0, 1, 1, 1)), "Metal conv1d F64 not implemented");
  // abs comes before the cast because U8 can't hold negative values.
  Tensor u8 = on_gpu(quarters(Shape({1, 2, 4, 4}), DType::F32).abs().value().to_dtype(DType::U8).value());
  Tensor ku8 = on_gpu(quarters(Shape({2, 2, 2, 2}), DType::F32).abs().value().to_dtype(DType::U8).value());
  // The unfolding exists for U8; the product refuses it.
  EXPECT_EQ(message(u8.conv2d(ku8, 0, 1, 1, 1)), "Metal error mlx matmul doesn't support U8");
  EXPECT_EQ(message(u8.conv_transpose2d(ku8, 0, 0, 1, 1)), "Metal conv_transpose2d U8 not implemented");
  Tensor u8_1d = on_gpu(quarters(Shape({1, 2, 4}), DType::F32).abs().value().to_dtype(DType::U8).value());
  Tensor k_1d = on_gpu(quarters(Shape({2, 2, 2}), DType::F32).abs().value().to_dtype(DType::U8).value());
  // With no output padding the call takes the multiply-then-fold route, and for U8 the refusal
  // comes from the product. For F64 below it comes from the fold, and an output padding of 1 leads
  // to the direct kernel's message instead.
  EXPECT_EQ(message(u8_1d.conv_transpose1d(k_1d, 0, 0, 1, 1, 1)), "Metal error mlx matmul doesn't support U8");
  Tensor f64t = on_gpu(quarters(Shape({1, 2, 4}), DType::F64)), kf64t = on_gpu(quarters(Shape({2, 2, 2}), DType::F64));
  EXPECT_EQ(message(f64t.conv_transpose1d(kf64t, 0, 0, 1, 1, 1)), "metal col2im1d F64 not implemented");
  EXPECT_EQ(message(f64t.conv_transpose1d(kf64t, 0, 1, 2, 1, 1)), "Metal conv_transpose1d F64 not implemented");

  // The storage checks the channel counts of the folded transposed convolution itself.
  Tensor x = on_gpu(quarters(Shape({1, 3, 5}), DType::F32)), w = on_gpu(quarters(Shape({4, 2, 3}), DType::F32));
  // Called on the storage directly, so no check made by the tensor method can come first. The
  // kernel's first dimension is 4 where the input has 3 channels.
  ParamsConvTranspose1D p{1, 5, 2, 3, 3, 0, 0, 1, 1};
  auto r = x.storage()->conv_transpose1d(x.layout(), *w.storage(), w.layout(), p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().without_backtrace().message(), "convtr1d: shape mismatch on c_in [1, 3, 5] [4, 2, 3]");
  // The same 3-D tensors again: the rank is refused here, ahead of the channel mismatch that is
  // also present.
  ParamsConvTranspose2D p2{1, 3, 5, 2, 2, 2, 3, 0, 0, 1, 1};
  auto r2 = x.storage()->conv_transpose2d(x.layout(), *w.storage(), w.layout(), p2);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().without_backtrace().message(),
            "unexpected input shape for conv_transpose2d [1, 3, 5], expected 4");
  // A zero stride is a broken invariant of the caller: a panic, not a crash.
  ParamsConv1D zero_stride{1, 5, 2, 3, 3, 0, 0, 1};
  // The refusals above come back as a failed Result, while this one is thrown. The cast to void
  // discards the unused return value.
  EXPECT_THROW((void)x.storage()->conv1d(x.layout(), *w.storage(), w.layout(), zero_stride), Panic);
}

}  // namespace
