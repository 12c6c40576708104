// The engine's convolutions against a direct sum over the taps, their
// refusals, and the data-parallel pool they run on.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "ondrel/cpu_backend/convolution/convolution.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/thread_pool.hpp"
#include "kernel_test_util.hpp"

using namespace ondrel;

namespace {

// A fixed formula fills the tensor, so a failing case repeats exactly. The seed shifts the sine's
// phase, which gives an input and a kernel different values at the same index. The element type is
// double, so the comparisons are not limited by float rounding.
Tensor T(std::vector<std::size_t> dims, unsigned seed = 0) {
  std::size_t n = 1;
  // A zero extent makes n zero and the tensor empty, which the empty-batch checks below use.
  for (auto d : dims) n *= d;
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.37 * static_cast<double>(i) + seed);
  // dims is moved from here, so it must not be read after this line.
  return Tensor::from_vec(std::move(v), Shape(std::move(dims)), Device::cpu()).value();
}

// Row-major values of a tensor or view, the order in which the reference sums push theirs. The
// tensor must hold doubles, so a float32 result is cast to F64 before it comes here.
std::vector<double> conv_values(const Tensor& t) { return t.contiguous().value().flatten_all().value().to_vec1<double>().value(); }

// Cross-correlation by definition, one group.
std::vector<double> direct2d(const Tensor& x, const Tensor& w, std::size_t pad, std::size_t stride, std::size_t dil) {
  // x is (batch, channels, height, width) and w is (output channels, input channels, kernel
  // height, kernel width).
  const auto xd = x.dims(), wd = w.dims();
  const auto xv = conv_values(x), wv = conv_values(w);
  // Number of places the dilated kernel fits along the padded height. Height 7, kernel 2, padding
  // 1, stride 4, dilation 1 gives (7 + 2 - 1 - 1) / 4 + 1 = 2. The arithmetic is unsigned, so the
  // padded input must be at least as long as the dilated kernel.
  const std::size_t oh = (xd[2] + 2 * pad - dil * (wd[2] - 1) - 1) / stride + 1;
  const std::size_t ow = (xd[3] + 2 * pad - dil * (wd[3] - 1) - 1) / stride + 1;
  std::vector<double> out;
  for (std::size_t b = 0; b < xd[0]; ++b)
    for (std::size_t co = 0; co < wd[0]; ++co)
      for (std::size_t oy = 0; oy < oh; ++oy)
        for (std::size_t ox = 0; ox < ow; ++ox) {
          double s = 0;
          for (std::size_t ci = 0; ci < wd[1]; ++ci)
            for (std::size_t kh = 0; kh < wd[2]; ++kh)
              for (std::size_t kw = 0; kw < wd[3]; ++kw) {
                // Signed, because a tap in the top or left padding has a negative position, which
                // an unsigned type would turn into a huge one.
                const long iy = static_cast<long>(oy * stride + kh * dil) - static_cast<long>(pad);
                const long ix = static_cast<long>(ox * stride + kw * dil) - static_cast<long>(pad);
                // Padding reads as zero, so a tap outside the image adds nothing to the sum.
                if (iy < 0 || ix < 0 || iy >= static_cast<long>(xd[2]) || ix >= static_cast<long>(xd[3])) continue;
                s += xv[((b * xd[1] + ci) * xd[2] + iy) * xd[3] + ix] * wv[((co * wd[1] + ci) * wd[2] + kh) * wd[3] + kw];
              }
          // Pushing in the order image, output channel, row, column keeps out in the row-major
          // order of conv_values, so the two compare index by index.
          out.push_back(s);
        }
  return out;
}

using ktest::expect_near;

}  // namespace

TEST(Conv2d, EveryPathMatchesTheDirectSum) {
  struct Case {
    std::vector<std::size_t> x, w;
    std::size_t pad, stride, dil;
  };
  // Each case lists input, kernel, padding, stride, dilation. The first four use 1 x 1 kernels:
  // one plain, then one each with a stride of 2, padding and a dilation of 2. With padding 3
  // around a 3 x 3 image, the 3 x 3 kernel gives a 7 x 7 output whose corner reads positions -3 to
  // -1, all padding, and so must be zero.
  for (const Case& c : std::vector<Case>{{{2, 3, 4, 5}, {6, 3, 1, 1}, 0, 1, 1},
                                         {{1, 2, 5, 5}, {3, 2, 1, 1}, 0, 2, 1},
                                         {{1, 2, 5, 5}, {3, 2, 1, 1}, 1, 1, 1},
                                         {{1, 2, 5, 5}, {3, 2, 1, 1}, 0, 1, 2},
                                         {{2, 3, 4, 4}, {2, 3, 3, 3}, 1, 1, 1},
                                         {{1, 1, 5, 5}, {1, 1, 3, 3}, 0, 1, 2},
                                         {{1, 2, 7, 7}, {2, 2, 3, 3}, 0, 2, 1},
                                         {{1, 2, 6, 7}, {3, 2, 1, 3}, 1, 1, 1},
                                         {{1, 1, 3, 3}, {1, 1, 3, 3}, 3, 1, 1},
                                         {{2, 2, 23, 23}, {3, 2, 2, 2}, 0, 1, 1},
                                         // Tiles of positions that end inside an output row.
                                         {{1, 2, 25, 27}, {3, 2, 3, 3}, 1, 1, 1},
                                         {{1, 2, 40, 33}, {2, 2, 3, 5}, 2, 1, 2},
                                         // Strided and dilated taps with padding on both sides.
                                         {{2, 3, 9, 11}, {2, 3, 3, 3}, 2, 2, 2},
                                         {{1, 1, 7, 7}, {1, 1, 2, 2}, 1, 4, 1},
                                         // A kernel wider than the input; a kernel nearly the image
                                         // (the weight gradient's shape).
                                         {{1, 1, 4, 3}, {1, 1, 3, 5}, 2, 3, 1},
                                         {{3, 2, 9, 9}, {4, 2, 8, 8}, 1, 1, 1}}) {
    Tensor x = T(c.x), w = T(c.w, 1);
    expect_near(conv_values(x.conv2d(w, c.pad, c.stride, c.dil, 1).value()), direct2d(x, w, c.pad, c.stride, c.dil));
  }
}

// One output channel per tap, its kernel 1 at that tap and 0 elsewhere: each
// output is the one input element the tap reads (0 in the padding), exactly,
// so every unfolded patch element is checked in its place, across tiles that
// end inside output rows and span images, for inputs whose columns are not
// adjacent, and both ways a tile unfolds (long runs copied, short runs of a
// few output columns gathered).
TEST(Conv2d, OneHotKernelsReadEveryTapInPlace) {
  // x is the shape the convolution sees, also when transposed is set; the kernel needs no values
  // here because the test builds it from kh and kw.
  struct Case {
    std::vector<std::size_t> x;
    std::size_t kh, kw, pad, stride, dil;
    bool transposed;
  };
  for (const Case& c : std::vector<Case>{{{3, 4, 16, 16}, 8, 8, 1, 1, 2, false},
                                         {{2, 3, 9, 11}, 3, 3, 2, 2, 2, false},
                                         {{1, 2, 25, 27}, 3, 3, 1, 1, 1, false},
                                         {{2, 2, 13, 10}, 3, 2, 1, 1, 1, true},
                                         {{2, 2, 12, 9}, 2, 3, 0, 3, 1, true},
                                         {{4, 1, 30, 40}, 1, 5, 2, 1, 3, false},
                                         // A strided layer's short rows, a tile ending inside a row.
                                         {{11, 2, 13, 13}, 3, 3, 1, 2, 1, false},
                                         {{5, 3, 13, 13}, 3, 3, 1, 2, 1, true}}) {
    Tensor x = T(c.x);
    // Built with height and width swapped, then swapped back: the shape is still c.x, but
    // neighbours in a row lie a full height apart in memory. For the 13 x 10 case they are 13
    // elements apart.
    if (c.transposed) x = T({c.x[0], c.x[1], c.x[3], c.x[2]}).transpose(2, 3).value();
    const std::size_t ci = c.x[1], taps = ci * c.kh * c.kw;
    std::vector<double> wv(taps * taps, 0.0);
    // The weight is a taps x taps identity matrix. Row t, read as (ci, kh, kw), is the kernel of
    // output channel t, with its single 1 at tap t.
    for (std::size_t t = 0; t < taps; ++t) wv[t * taps + t] = 1.0;
    Tensor w = Tensor::from_vec(std::move(wv), Shape({taps, ci, c.kh, c.kw}), Device::cpu()).value();
    const std::vector<double> got = conv_values(x.conv2d(w, c.pad, c.stride, c.dil, 1).value());
    // Read in logical order, so the index computed below holds for a transposed input as well.
    const std::vector<double> xv = conv_values(x);
    const std::size_t h = c.x[2], wd = c.x[3];
    const std::size_t oh = (h + 2 * c.pad - c.dil * (c.kh - 1) - 1) / c.stride + 1;
    const std::size_t ow = (wd + 2 * c.pad - c.dil * (c.kw - 1) - 1) / c.stride + 1;
    // Stops the test on a wrong output size before the loops index got.
    ASSERT_EQ(got.size(), c.x[0] * taps * oh * ow);
    // Moves on in the innermost loop, so it stays the row-major position of (b, t, oy, ox) in got.
    std::size_t i = 0;
    for (std::size_t b = 0; b < c.x[0]; ++b)
      for (std::size_t t = 0; t < taps; ++t)
        for (std::size_t oy = 0; oy < oh; ++oy)
          for (std::size_t ox = 0; ox < ow; ++ox, ++i) {
            // Splits t back into channel, kernel row and kernel column, the inverse of t = (ch *
            // kh + ky) * kw + kx. For a 3 x 2 kernel, t = 9 gives ch = 9 / 6 = 1, ky = 9 / 2 % 3 =
            // 1 and kx = 1, and (1 * 3 + 1) * 2 + 1 = 9.
            const std::size_t ch = t / (c.kh * c.kw), ky = t / c.kw % c.kh, kx = t % c.kw;
            const long iy = static_cast<long>(oy * c.stride + ky * c.dil) - static_cast<long>(c.pad);
            const long ix = static_cast<long>(ox * c.stride + kx * c.dil) - static_cast<long>(c.pad);
            const bool inside = iy >= 0 && ix >= 0 && iy < static_cast<long>(h) && ix < static_cast<long>(wd);
            // Equality can be exact: the sum holds one input times 1 and otherwise products with
            // 0, so nothing is rounded.
            const double want = inside ? xv[((b * ci + ch) * h + static_cast<std::size_t>(iy)) * wd +
                                            static_cast<std::size_t>(ix)]
                                       : 0.0;
            ASSERT_EQ(got[i], want) << "case " << c.x[2] << "x" << c.x[3] << " image " << b << " tap " << t
                                    << " at " << oy << "," << ox;
          }
  }
}

TEST(Conv2d, ViewsAndEmptyBatchesAndGroups) {
  // A transposed (non-contiguous) input and kernel give their copies' result.
  Tensor x = T({1, 2, 5, 6}).transpose(2, 3).value();
  Tensor w = T({3, 2, 3, 3}, 1).transpose(0, 0).value();
  expect_near(conv_values(x.conv2d(w, 1, 1, 1, 1).value()), conv_values(x.contiguous().value().conv2d(w, 1, 1, 1, 1).value()));
  Tensor w1 = T({2, 3, 1, 1}, 1).transpose(0, 1).value();  // (3, 2, 1, 1), rows not dense
  Tensor xi = T({2, 2, 3, 3});
  expect_near(conv_values(xi.conv2d(w1, 0, 1, 1, 1).value()), direct2d(xi, w1.contiguous().value(), 0, 1, 1));
  // With no images there is nothing to compute, yet the result must keep its full shape: 5 - k + 1
  // = 6 - k positions per side, 5 for the 1 x 1 kernel and 3 for the 3 x 3.
  for (std::size_t k : {1, 3}) {
    Tensor e = T({0, 2, 5, 5}).conv2d(T({3, 2, k, k}), 0, 1, 1, 1).value();
    EXPECT_EQ(e.dims(), (std::vector<std::size_t>{0, 3, 6 - k, 6 - k}));
  }
  // With two groups, the kernel's second extent is the input channels per group, 4 / 2 = 2, while
  // its first still counts all 6 output channels.
  Tensor g = T({1, 4, 5, 5}).conv2d(T({6, 2, 3, 3}), 0, 1, 1, 2).value();
  EXPECT_EQ(g.dims(), (std::vector<std::size_t>{1, 6, 3, 3}));
  // Each group reads its own channels of the input.
  Tensor xg = T({2, 4, 7, 6}), wg = T({6, 2, 3, 3}, 1);
  std::vector<double> want;
  // Group 0 pairs input channels 0 and 1 with kernels 0 to 2; group 1 below takes channels 2 and 3
  // with kernels 3 to 5.
  const std::vector<double> g0 = direct2d(xg.narrow(1, 0, 2).value(), wg.narrow(0, 0, 3).value(), 1, 2, 1);
  const std::vector<double> g1 = direct2d(xg.narrow(1, 2, 2).value(), wg.narrow(0, 3, 3).value(), 1, 2, 1);
  for (std::size_t b = 0; b < 2; ++b) {
    // g0 and g1 each hold both images, but the real output puts the channels of both groups
    // together within an image, so the halves are interleaved. Here per is 3 channels x 4 rows x 3
    // columns = 36 values.
    const std::size_t per = g0.size() / 2;
    want.insert(want.end(), g0.begin() + b * per, g0.begin() + (b + 1) * per);
    want.insert(want.end(), g1.begin() + b * per, g1.begin() + (b + 1) * per);
  }
  expect_near(conv_values(xg.conv2d(wg, 1, 2, 1, 2).value()), want);
  // Four groups of 2 kernel channels would need 8 input channels, and the input has 6, so the call
  // must return an error.
  auto bad = T({1, 6, 5, 5}).conv2d(T({6, 2, 3, 3}), 0, 1, 1, 4);
  EXPECT_EQ(bad.error().without_backtrace().message(), "in_channel mismatch between input (6, groups 4) and kernel (2)");
}

namespace {

// Group by group through the direct sum, joined along the channels.
std::vector<double> direct_groups(const Tensor& x, const Tensor& w, std::size_t groups, std::size_t pad,
                                  std::size_t stride, std::size_t dil) {
  // Channels per group on the input and output side. Both counts must divide evenly by groups, or
  // the trailing channels would be left out of the reference.
  const std::size_t ci = x.dims()[1] / groups, co = w.dims()[0] / groups, batch = x.dims()[0];
  std::vector<std::vector<double>> parts;
  for (std::size_t g = 0; g < groups; ++g)
    parts.push_back(direct2d(x.narrow(1, g * ci, ci).value(), w.narrow(0, g * co, co).value(), pad, stride, dil));
  std::vector<double> out;
  // Images outside, groups inside: each part is ordered by image first, so appending whole parts
  // would put image 1 of the first group ahead of image 0 of the second. The batch must not be
  // empty, since it divides the part size.
  for (std::size_t b = 0; b < batch; ++b)
    for (const auto& part : parts) {
      const std::size_t per = part.size() / batch;
      out.insert(out.end(), part.begin() + b * per, part.begin() + (b + 1) * per);
    }
  return out;
}

}  // namespace

TEST(Conv2d, DepthwiseMatchesTheGroupwiseSum) {
  struct Case {
    std::vector<std::size_t> x, w;
    std::size_t pad, stride, dil;
  };
  // In the case with padding 4, output row 0 reads rows -4 to -2 and row 1 reads -3 to -1, so both
  // are zero across their whole width; the last two rows and the outer columns are zero in the
  // same way.
  for (const Case& c : std::vector<Case>{{{2, 3, 9, 10}, {3, 1, 3, 3}, 1, 1, 1},
                                         {{1, 4, 12, 11}, {4, 1, 3, 3}, 2, 2, 2},
                                         {{2, 2, 7, 9}, {2, 1, 5, 2}, 0, 1, 1},
                                         // Padding past the kernel: whole rows and columns of zeros.
                                         {{1, 2, 4, 5}, {2, 1, 3, 3}, 4, 1, 1},
                                         {{1, 3, 3, 40}, {3, 1, 1, 1}, 0, 3, 1},
                                         {{1, 2, 6, 6}, {2, 1, 7, 7}, 3, 1, 1},
                                         // Rows wide enough for whole column blocks and a rest.
                                         {{1, 2, 5, 45}, {2, 1, 3, 3}, 1, 1, 1},
                                         {{2, 2, 6, 50}, {2, 1, 3, 5}, 2, 1, 2}}) {
    Tensor x = T(c.x), w = T(c.w, 1);
    // One group per input channel makes the convolution depthwise, which is why each kernel above
    // has a second extent of 1.
    const std::size_t groups = c.x[1];
    SCOPED_TRACE(testing::Message() << x.shape().debug() << " pad " << c.pad << " stride " << c.stride);
    expect_near(conv_values(x.conv2d(w, c.pad, c.stride, c.dil, groups).value()),
                direct_groups(x, w, groups, c.pad, c.stride, c.dil));
    // A transposed input and kernel read as their dense copies.
    Tensor xt = x.transpose(2, 3).value(), wt = w.transpose(2, 3).value();
    // Both spatial extents swap together, so the 7 x 9 image with a 5 x 2 kernel becomes 9 x 7
    // with 2 x 5, a new shape as well as a new memory layout.
    expect_near(conv_values(xt.conv2d(wt, c.pad, c.stride, c.dil, groups).value()),
                direct_groups(xt.contiguous().value(), wt.contiguous().value(), groups, c.pad, c.stride, c.dil));
    // float32 within its rounding.
    std::vector<double> f = conv_values(x.to_dtype(DType::F32).value().conv2d(w.to_dtype(DType::F32).value(), c.pad,
                                                                          c.stride, c.dil, groups).value().to_dtype(DType::F64).value());
    // The reference stays in double, so the difference measured is that of the float32 run. The
    // tolerance can be absolute because an output sums at most 49 products, each no larger than 1
    // in size.
    std::vector<double> want = direct_groups(x, w, groups, c.pad, c.stride, c.dil);
    ASSERT_EQ(f.size(), want.size());
    for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], want[i], 1e-5) << i;
  }
  Tensor e = T({0, 3, 5, 5}).conv2d(T({3, 1, 3, 3}), 1, 1, 1, 3).value();
  EXPECT_EQ(e.dims(), (std::vector<std::size_t>{0, 3, 5, 5}));
}

TEST(Conv1d, UnfoldsAndTransposedConvolutionFolds) {
  Tensor x = Tensor::from_vec(std::vector<float>{1, 2, 3, 4, 5}, Shape({1, 1, 5}), Device::cpu()).value();
  Tensor ones = Tensor::from_vec(std::vector<float>{1, 1, 1}, Shape({1, 1, 3}), Device::cpu()).value();
  // Padding 1 adds a zero at each end: 0+1+2 = 3, 1+2+3 = 6, up to 4+5+0 = 9. Stride 2 below keeps
  // the windows centred on 1, 3 and 5, hence 3, 9, 9. Small whole numbers are exact in float, so
  // plain equality works.
  EXPECT_EQ(x.conv1d(ones, 1, 1, 1, 1).value().flatten_all().value().to_vec1<float>().value(),
            (std::vector<float>{3, 6, 9, 12, 9}));
  EXPECT_EQ(x.conv1d(ones, 1, 2, 1, 1).value().flatten_all().value().to_vec1<float>().value(),
            (std::vector<float>{3, 9, 9}));
  // Two groups of 2 kernel channels take 4 input channels, not 5.
  auto bad = T({1, 5, 8}).conv1d(T({2, 2, 3}), 0, 1, 1, 2);
  EXPECT_NE(bad.error().without_backtrace().message().find("conv1d invalid args"), std::string::npos);
  // The fast path (contiguous kernel) and the direct path (a view) agree.
  Tensor xi = T({2, 3, 6});
  // A transposed convolution's kernel starts with the input channels, then the output channels, so
  // this one maps 3 channels to 4.
  Tensor k = T({3, 4, 3}, 2);
  // kv and kview hold the same elements at the same indices and differ only in memory layout, so a
  // difference in the results comes from the path taken.
  Tensor kv = T({4, 3, 3}, 2).transpose(0, 1).value().contiguous().value();
  Tensor kview = T({4, 3, 3}, 2).transpose(0, 1).value();
  expect_near(conv_values(xi.conv_transpose1d(kv, 0, 0, 2, 1, 1).value()),
              conv_values(xi.conv_transpose1d(kview, 0, 0, 2, 1, 1).value()));
  // Length (6 - 1) * 2 - 2 * 1 + (3 - 1) + 1 + 1 = 12, with stride 2, padding 1, output padding 1
  // and a kernel of 3.
  EXPECT_EQ(xi.conv_transpose1d(k, 1, 1, 2, 1, 1).value().dims(), (std::vector<std::size_t>{2, 4, 12}));
  auto nd = T({1, 6, 4}).conv_transpose1d(T({6, 2, 3}), 0, 0, 1, 1, 4);
  EXPECT_EQ(nd.error().without_backtrace().message(), "in_channel 6 is not divisible by the number of groups");
}

TEST(Conv1d, TransposedConvolutionTakesEveryInputLayout) {
  // A sliced, a channels-last and a batch-transposed view of the input give
  // what their contiguous copies give, on the fast path (contiguous kernel).
  Tensor k = T({3, 4, 2}, 2);
  // All three views have shape (2, 3, 6) and differ in their strides: the slice leaves steps of 2
  // between neighbours, the second puts the channels innermost, and the third puts the batch
  // inside the channels.
  const Tensor views[] = {T({2, 3, 6, 2}).narrow(3, 0, 1).value().squeeze(3).value(),
                          T({2, 6, 3}).transpose(1, 2).value(), T({3, 2, 6}).transpose(0, 1).value()};
  for (const Tensor& x : views) {
    Tensor dense = x.contiguous().value();
    // With a kernel of 2, stride 1 makes the contributions of neighbouring inputs overlap and add
    // up, while stride 3 leaves one output between them that receives nothing.
    for (std::size_t stride : {1, 3})
      expect_near(conv_values(x.conv_transpose1d(k, 0, 0, stride, 1, 1).value()),
                  conv_values(dense.conv_transpose1d(k, 0, 0, stride, 1, 1).value()));
  }
}

// 200 * 2 = 400 does not fit in a uint8_t and must come out modulo 256, as 400 - 256 = 144,
// neither clamped to 255 nor refused.
TEST(ConvTranspose, IntegersWrapOnTheDirectPath) {
  Tensor x = Tensor::from_vec(std::vector<uint8_t>{200}, Shape({1, 1, 1, 1}), Device::cpu()).value();
  Tensor w = Tensor::from_vec(std::vector<uint8_t>{2}, Shape({1, 1, 1, 1}), Device::cpu()).value();
  EXPECT_EQ(x.conv_transpose2d(w, 0, 0, 1, 1).value().flatten_all().value().to_vec1<uint8_t>().value(),
            std::vector<uint8_t>{144});
}

TEST(ThreadPool, NestedLoopsRunEveryIndexOnceAndReportFailures) {
  // One counter for each (i, j) pair, starting at zero. They are atomic so that an index run twice
  // by different threads counts as 2 instead of losing an increment. Atomics cannot be moved, so
  // the vector gets its full size at once.
  std::vector<std::atomic<int>> hits(64 * 33);
  Status st = parallel_for(64, [&](std::size_t i) -> Status {
    // The inner loop starts from inside a task of the outer one, so the pool must make progress
    // even while its threads wait on nested loops.
    return parallel_for(33, [&](std::size_t j) -> Status {
      hits[i * 33 + j].fetch_add(1);
      return {};
    });
  });
  EXPECT_TRUE(st.ok());
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  // A single index fails, so there is no doubt which error must come back. The test leaves open
  // whether the remaining indices still run.
  Status bad = parallel_for(100, [&](std::size_t i) -> Status {
    if (i == 57) return Error::msg("task 57 failed");
    return {};
  });
  // Must hold before error() is read on the next line.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "task 57 failed");
  // The lower bound is 1 so that the test also holds on a machine with a single core.
  EXPECT_GE(pool_threads(), 1u);
}
