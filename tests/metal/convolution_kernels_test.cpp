// The resampling and pooling kernels of the convolution source, which no
// storage operation launches: each run on the host device for every element
// type it exists for, against a host reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "metal_test_util.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel/storage.hpp"
#include "ondrel_metal/utils.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;

using metal_test::on_gpu;
using metal_test::host_f64;

const DType kConvKernelTypes[] = {DType::F32, DType::F16, DType::BF16, DType::U8, DType::U32};
bool is_int(DType dt) { return dt == DType::U8 || dt == DType::U32; }

// The reference points at a buffer held by the tensor's storage, so the tensor must outlive its
// use.
const ondrel_metal::Buffer& buffer_of(const Tensor& t) { return *t.storage()->as_metal()->buffer(); }

// Runs `name` with one thread per output element: `bind` sets the arguments
// before the input (at `input_index`) and the output (right after it).
Tensor run(const std::string& name, const Tensor& input, const Shape& out_shape, std::size_t input_index,
           const std::function<void(const ondrel_metal::ComputeCommandEncoder&)>& bind) {
  const MetalRuntime& rt = *metal_test::gpu().as_metal()->runtime();
  Tensor out = Tensor::zeros_impl(out_shape, input.dtype(), metal_test::gpu(), false).value();
  {
    // The enclosing braces end the encoder guard before out is handed back, so no caller reads the
    // result while the guard is held.
    ondrel_metal::CommandsGuard guard = rt.command_encoder().value();
    auto pipeline = rt.kernels().load_pipeline(rt.device(), ondrel_metal::Source::Conv, name);
    EXPECT_TRUE(pipeline.ok()) << name;
    // A name that fails to load returns the zeroed output, so value() isn't called on a failed
    // result and the caller's comparison still runs.
    if (!pipeline.ok()) return out;
    const ondrel_metal::ComputeCommandEncoder& e = guard.as_ref();
    e.encode_pipeline(pipeline.value());
    bind(e);
    // start_offset counts elements but the binding takes bytes, hence the factor of the element
    // size.
    uint64_t offset = input.layout().start_offset() * size_in_bytes(input.dtype());
    ondrel_metal::set_param(e, input_index, ondrel_metal::BufferOffset{&buffer_of(input), offset});
    ondrel_metal::set_param(e, input_index + 1, ondrel_metal::Output{&buffer_of(out), 0});
    auto g = ondrel_metal::linear_split(pipeline.value(), out_shape.elem_count());
    e.dispatch_thread_groups(g.groups, 1, 1, g.threads, 1, 1);
  }
  return out;
}

// Small non-negative values every element type holds: a (1, 2, 4, 5) input
// stored with its last two dims swapped, so the kernels read through strides.
Tensor input_of(DType dt) {
  // 7i mod 11 runs 0, 7, 3, 10, 6 and so on without passing 10, so even U8 holds the values and
  // neighbours differ.
  std::vector<float> v(40);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7) % 11);
  Tensor t = Tensor::from_vec(v, Shape({1, 2, 5, 4}), Device::cpu()).value().to_dtype(dt).value();
  // Transposing after the upload leaves the buffer in (1, 2, 5, 4) order: element (c, y, x) lies
  // at c * 20 + x * 4 + y, a stride of 4 along x and 1 along y.
  return on_gpu(t).transpose(2, 3).value();
}

// The reference value rounded as the kernel stores it.
double stored(double v, DType dt) {
  // Integer results lose their fraction, so an average of 5.5 is expected as 5; floating types are
  // rounded by going through a one-element tensor.
  if (is_int(dt)) return std::trunc(v);
  return host_f64(Tensor::from_vec(std::vector<float>{static_cast<float>(v)}, Shape({1}), Device::cpu())
                        .value()
                        .to_dtype(dt)
                        .value())[0];
}

void expect_values(const std::vector<double>& want, const Tensor& got, DType dt, const std::string& what) {
  auto g = host_f64(got);
  ASSERT_EQ(want.size(), g.size()) << what;
  for (std::size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(stored(want[i], dt), g[i], is_int(dt) ? 0 : 1e-6 * (1 + std::fabs(want[i])))
        << what << " " << dtype_debug_name(dt) << " at " << i;
}

// The values f(c, y, x) of a (1, 2, h_out, w_out) output in row-major order.
template <class F>
std::vector<double> per_pixel(std::size_t h_out, std::size_t w_out, F f) {
  std::vector<double> out;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < h_out; ++y)
      for (std::size_t x = 0; x < w_out; ++x) out.push_back(f(c, y, x));
  return out;
}

// On Apple platforms size_t and uint64_t are different types, so a vector of one doesn't convert
// to a vector of the other.
std::vector<uint64_t> u64(const std::vector<std::size_t>& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

TEST(MetalConvKernels, UpsampleNearest) {
  const std::size_t h_out = 7, w_out = 3;
  for (DType dt : kConvKernelTypes) {
    Tensor x = input_of(dt);
    auto src = host_f64(x);  // (1, 2, 4, 5) row-major
    // Input over output: 4 / 7 and 5 / 3. Row 6 maps to 3.43, so source row 3, and column 2 to
    // 3.33, so source column 3. The min calls below keep the index inside the input should float
    // rounding push it up.
    float h_scale = 4.0f / h_out, w_scale = 5.0f / w_out;
    auto want = per_pixel(h_out, w_out, [&](std::size_t c, std::size_t y, std::size_t xx) {
      std::size_t sy = std::min<std::size_t>(static_cast<std::size_t>(y * h_scale), 3);
      std::size_t sx = std::min<std::size_t>(static_cast<std::size_t>(xx * w_scale), 4);
      return src[c * 20 + sy * 5 + sx];
    });
    // bind fills slots 0 to 5 with four scalars, the dims and the strides, so the input goes to 6
    // and the output to 7.
    Tensor out = run(std::string("upsample_nearest2d_") + as_str(dt), x, Shape({1, 2, h_out, w_out}), 6,
                     [&](const ondrel_metal::ComputeCommandEncoder& e) {
                       ondrel_metal::set_params(e, uint64_t{w_out}, uint64_t{h_out}, w_scale, h_scale,
                                                u64(x.dims()), u64(x.layout().stride()));
                     });
    expect_values(want, out, dt, "nearest");
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalConvKernels, UpsampleBilinear) {
  struct Mode {
    bool align_corners, use_scale;
    float scale_h, scale_w;
  };
  // scale_h 1.5 equals 6 / 4, so the scaled mode agrees with the plain one in height; in width 1 /
  // 1.25 = 0.8 differs from 5 / 6, and that is where use_scale shows.
  const Mode modes[] = {{false, false, 0, 0}, {true, false, 0, 0}, {false, true, 1.5f, 1.25f}};
  const std::size_t h_out = 6, w_out = 6, h_in = 4, w_in = 5;
  auto source = [](std::size_t o, std::size_t in, std::size_t out, const Mode& m, float scale) {
    // Aligned corners map the last output onto the last input: for the height, o = 5 gives 5 * (3
    // / 5) = 3. A single output would divide by zero, so it takes position 0.
    if (m.align_corners) return out > 1 ? static_cast<float>(o) * (static_cast<float>(in - 1) / (out - 1)) : 0.0f;
    float ratio = m.use_scale ? 1.0f / scale : static_cast<float>(in) / out;
    // Works on pixel centres. For o = 0 and ratio 4 / 6 the position is -0.17, clamped to 0
    // because the later cast to an unsigned index can't take -1 or below and the blend weight must
    // not go negative.
    return std::max((static_cast<float>(o) + 0.5f) * ratio - 0.5f, 0.0f);
  };
  for (DType dt : kConvKernelTypes)
    for (const Mode& m : modes) {
      Tensor x = input_of(dt);
      auto src = host_f64(x);
      auto want = per_pixel(h_out, w_out, [&](std::size_t c, std::size_t y, std::size_t xx) {
        float fy = source(y, h_in, h_out, m, m.scale_h), fx = source(xx, w_in, w_out, m, m.scale_w);
        std::size_t y0 = std::min<std::size_t>(static_cast<std::size_t>(fy), h_in - 1);
        std::size_t x0 = std::min<std::size_t>(static_cast<std::size_t>(fx), w_in - 1);
        // At the far edge the second neighbour is the first one again, so the blend returns that
        // sample whatever the weight.
        std::size_t y1 = std::min(y0 + 1, h_in - 1), x1 = std::min(x0 + 1, w_in - 1);
        float ly = fy - y0, lx = fx - x0;
        // Float, not double: integer types truncate and are compared exactly, so a result a hair
        // below a whole number would change the expected value.
        auto at = [&](std::size_t r, std::size_t q) { return static_cast<float>(src[c * 20 + r * 5 + q]); };
        float top = (1 - lx) * at(y0, x0) + lx * at(y0, x1), bottom = (1 - lx) * at(y1, x0) + lx * at(y1, x1);
        return static_cast<double>((1 - ly) * top + ly * bottom);
      });
      Tensor out = run(std::string("upsample_bilinear2d_") + as_str(dt), x, Shape({1, 2, h_out, w_out}), 8,
                       [&](const ondrel_metal::ComputeCommandEncoder& e) {
                         ondrel_metal::set_params(e, uint64_t{w_out}, uint64_t{h_out}, m.align_corners, m.use_scale,
                                                  m.scale_h, m.scale_w, u64(x.dims()), u64(x.layout().stride()));
                       });
      expect_values(want, out, dt, m.align_corners ? "bilinear align" : m.use_scale ? "bilinear scale" : "bilinear");
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalConvKernels, MaxAndAveragePooling) {
  const std::size_t w_k = 3, h_k = 2, w_stride = 2, h_stride = 1;
  // (4 - 2) / 1 + 1 = 3 rows and (5 - 3) / 2 + 1 = 2 columns, so no window reaches past the input.
  const std::size_t h_out = (4 - h_k) / h_stride + 1, w_out = (5 - w_k) / w_stride + 1;
  for (DType dt : kConvKernelTypes)
    for (bool is_max : {true, false}) {
      Tensor x = input_of(dt);
      auto src = host_f64(x);
      auto want = per_pixel(h_out, w_out, [&](std::size_t c, std::size_t y, std::size_t xx) {
        double best = src[c * 20 + y * h_stride * 5 + xx * w_stride], sum = 0;
        for (std::size_t ky = 0; ky < h_k; ++ky)
          for (std::size_t kx = 0; kx < w_k; ++kx) {
            double v = src[c * 20 + (y * h_stride + ky) * 5 + xx * w_stride + kx];
            best = std::max(best, v);
            sum += v;
          }
        // The divisor is the full window of 6 elements; for integer types stored drops the
        // fraction later.
        return is_max ? best : sum / (w_k * h_k);
      });
      Tensor out = run(std::string(is_max ? "max_pool2d_" : "avg_pool2d_") + as_str(dt), x,
                       Shape({1, 2, h_out, w_out}), 6, [&](const ondrel_metal::ComputeCommandEncoder& e) {
                         ondrel_metal::set_params(e, uint64_t{w_k}, uint64_t{h_k}, uint64_t{w_stride},
                                                  uint64_t{h_stride}, u64(x.dims()), u64(x.layout().stride()));
                       });
      expect_values(want, out, dt, is_max ? "max_pool2d" : "avg_pool2d");
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

// A NaN anywhere in a window is that window's maximum, wherever it lies in
// the window (first, middle, last); windows without one keep their maximum.
TEST(MetalConvKernels, MaxPoolingPropagatesNan) {
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    // (1, 1, 2, 6) pooled by 1 x 2 windows at stride 2: three windows a row.
    std::vector<float> v = {NAN, 1.0f, 2.0f, NAN, -INFINITY, 3.0f, 4.0f, 5.0f, -1.0f, -2.0f, 7.0f, NAN};
    Tensor x = on_gpu(Tensor::from_vec(v, Shape({1, 1, 2, 6}), Device::cpu()).value().to_dtype(dt).value());
    Tensor out = run(std::string("max_pool2d_") + as_str(dt), x, Shape({1, 1, 2, 3}), 6,
                     [&](const ondrel_metal::ComputeCommandEncoder& e) {
                       // Window width 2 and height 1, then strides 2 and 1, width first. The
                       // tensor strides are written out for the contiguous upload: 6 elements per
                       // row, 12 for both outer dims.
                       ondrel_metal::set_params(e, uint64_t{2}, uint64_t{1}, uint64_t{2}, uint64_t{1},
                                                std::vector<uint64_t>{1, 1, 2, 6},
                                                std::vector<uint64_t>{12, 12, 6, 1});
                     });
    auto got = host_f64(out);
    ASSERT_EQ(got.size(), 6u);
    // The windows are (NaN, 1), (2, NaN), (-infinity, 3), then (4, 5), (-1, -2), (7, NaN). The
    // all-negative one catches a maximum that starts from zero.
    EXPECT_TRUE(std::isnan(got[0])) << as_str(dt);
    EXPECT_TRUE(std::isnan(got[1])) << as_str(dt);
    EXPECT_EQ(got[2], 3.0) << as_str(dt);
    EXPECT_EQ(got[3], 5.0) << as_str(dt);
    EXPECT_EQ(got[4], -1.0) << as_str(dt);
    EXPECT_TRUE(std::isnan(got[5])) << as_str(dt);
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

}  // namespace
