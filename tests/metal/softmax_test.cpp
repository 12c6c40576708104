// The one-launch Metal softmax (metal_softmax, softmax.metal) against the same
// softmax composed of the device's own operations -- maximum, subtract, exp,
// sum and divide in float32, rounded once -- byte for byte over slice lengths
// either side of every threadgroup width and cascade level, every dimension,
// strided views, the 16-bit types and -inf, +inf and NaN; against the CPU's
// softmax within float32 rounding; and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metal_test_util.hpp"
#include "ondrel/cpu_backend/softmax/softmax.hpp"
#include "ondrel/metal_backend/metal_softmax.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;
using namespace metal_test;

constexpr float kSoftmaxInf = std::numeric_limits<float>::infinity();

Tensor softmax_scalar_on_gpu(float v) { return on_gpu(Tensor::from_vec(std::vector<float>{v}, Shape(), Device::cpu()).value()); }

// Softmax as separate device operations; in the safe form a slice whose
// elements are all -inf gives zeros.
Tensor softmax_composed(const Tensor& x, std::size_t dim, bool safe) {
  const std::size_t one[] = {dim};
  Tensor t = x.to_dtype(DType::F32).value();
  Tensor m = t.reduce_impl(dim, true, ReduceOp::Max).value();
  Tensor e = t.broadcast_sub(m).value().exp().value();
  Tensor r = e.broadcast_div(e.sum_impl(one, true).value()).value();
  if (safe) {
    Tensor mask = t.broadcast_eq(softmax_scalar_on_gpu(-kSoftmaxInf)).value().to_dtype(DType::F32).value();
    Tensor size = softmax_scalar_on_gpu(static_cast<float>(t.dims()[dim]));
    Tensor full = mask.sum_impl(one, true).value().broadcast_eq(size).value().broadcast_as(r.shape()).value();
    r = full.where_cond(softmax_scalar_on_gpu(0.0f).broadcast_as(r.shape()).value(), r).value();
  }
  return r.to_dtype(x.dtype()).value();
}

// Values spread over [-6, 6] (times `spread`), every `ninf_every`-th -inf
// (0: none), then the marked positions.
std::vector<float> softmax_slice_values(std::size_t n, float spread, std::size_t ninf_every) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = spread * static_cast<float>(std::fmod(static_cast<double>(i) * 0.7548776662466927, 1.0) * 12.0 - 6.0);
    if (ninf_every != 0 && i % ninf_every == 0) v[i] = -kSoftmaxInf;
  }
  return v;
}

struct SoftmaxView {
  const char* name;
  std::vector<std::size_t> shape;  // of the base tensor
  Tensor (*take)(const Tensor&);
};

Tensor softmax_view_as_is(const Tensor& t) { return t; }

const SoftmaxView kSoftmaxViews[] = {
    {"vector of 1", {1}, softmax_view_as_is},
    {"vector of 2", {2}, softmax_view_as_is},
    {"3x5", {3, 5}, softmax_view_as_is},
    {"2x31", {2, 31}, softmax_view_as_is},
    {"2x32", {2, 32}, softmax_view_as_is},
    {"2x33", {2, 33}, softmax_view_as_is},
    {"2x63", {2, 63}, softmax_view_as_is},
    {"2x64", {2, 64}, softmax_view_as_is},
    {"2x65", {2, 65}, softmax_view_as_is},
    {"2x129", {2, 129}, softmax_view_as_is},
    {"3x1000", {3, 1000}, softmax_view_as_is},
    {"2x2049", {2, 2049}, softmax_view_as_is},
    {"1x33000", {1, 33000}, softmax_view_as_is},
    {"1x70000", {1, 70000}, softmax_view_as_is},
    {"4x7x3", {4, 7, 3}, softmax_view_as_is},
    {"5x1x3", {5, 1, 3}, softmax_view_as_is},
    {"transposed 6x40", {6, 40}, [](const Tensor& t) { return t.t().value(); }},
    {"rank-4 permuted", {2, 3, 4, 5},
     [](const Tensor& t) {
       const std::size_t p[] = {2, 0, 3, 1};
       return t.permute(p).value();
     }},
    {"sliced 9x70", {9, 70}, [](const Tensor& t) { return t.narrow(1, 3, 60).value().narrow(0, 1, 7).value(); }},
};

struct SoftmaxMarks {
  const char* name;
  float spread;
  std::size_t ninf_every;
  bool nan, inf, masked_slice;
};

const SoftmaxMarks kSoftmaxMarks[] = {
    {"plain", 1.0f, 0, false, false, false},
    {"wide", 15.0f, 0, false, false, false},
    {"-inf", 1.0f, 3, false, false, false},
    {"NaN, +inf and a masked slice", 1.0f, 0, true, true, true},
};

// The base tensor on the CPU with the marks applied: a NaN and a +inf at
// elements 1 and 2, the first slice along `dim` all -inf.
Tensor softmax_marked(const SoftmaxView& view, const SoftmaxMarks& marks, std::size_t dim_of_view) {
  std::size_t count = 1;
  for (std::size_t d : view.shape) count *= d;
  std::vector<float> v = softmax_slice_values(count, marks.spread, marks.ninf_every);
  if (marks.nan && count > 1) v[1] = std::nanf("");
  if (marks.inf && count > 2) v[2] = kSoftmaxInf;
  Tensor base = Tensor::from_vec(v, Shape(view.shape), Device::cpu()).value();
  if (!marks.masked_slice) return base;
  // The masked slice: element 0 of the view and its neighbours along dim.
  Tensor x = view.take(base);
  Tensor c = x.contiguous().value();
  std::vector<float> xv = c.flatten_all().value().to_vec1<float>().value();
  std::size_t inner = 1;
  for (std::size_t i = dim_of_view + 1; i < x.rank(); ++i) inner *= x.dims()[i];
  for (std::size_t k = 0; k < x.dims()[dim_of_view]; ++k) xv[k * inner] = -kSoftmaxInf;
  return Tensor::from_vec(xv, x.shape(), Device::cpu()).value();
}

TEST(MetalSoftmax, SameBytesAsTheComposedDeviceOperations) {
  for (const SoftmaxView& view : kSoftmaxViews) {
    const std::size_t rank = view.shape.size();
    for (std::size_t dim = 0; dim < rank; ++dim) {
      for (const SoftmaxMarks& marks : kSoftmaxMarks) {
        Tensor host = softmax_marked(view, marks, dim);
        // A masked base is already the view's values, laid out contiguously.
        Tensor dev = marks.masked_slice ? on_gpu(host) : view.take(on_gpu(host));
        for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
          Tensor x = dt == DType::F32 ? dev : dev.to_dtype(dt).value();
          for (bool safe : {false, true}) {
            const std::string what = std::string(view.name) + " dim " + std::to_string(dim) + " " + marks.name + " " +
                                     dtype_debug_name(dt) + (safe ? " safe" : "");
            Tensor got = metal_softmax(x, dim, safe, false).value();
            EXPECT_TRUE(got.is_contiguous()) << what;
            expect_same(softmax_composed(x, dim, safe), got, 0, what);
          }
        }
      }
    }
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalSoftmax, CloseToTheCpu) {
  for (const SoftmaxView& view : kSoftmaxViews) {
    for (std::size_t dim = 0; dim < view.shape.size(); ++dim) {
      Tensor host = view.take(softmax_marked(view, kSoftmaxMarks[2], dim));
      Tensor want = cpu::softmax(host, dim, cpu::SoftmaxKind::Safe, DType::F32).value();
      expect_close(want, metal_softmax(on_gpu(host), dim, true, false).value(), 1e-5,
                   std::string(view.name) + " dim " + std::to_string(dim));
    }
  }
}

TEST(MetalSoftmax, EmptyTensorsGiveEmptyResults) {
  Tensor x = on_gpu(Tensor::zeros_impl(Shape({4, 0, 3}), DType::F16, Device::cpu(), false).value());
  for (std::size_t dim = 0; dim < 3; ++dim) {
    Tensor r = metal_softmax(x, dim, false, false).value();
    EXPECT_EQ(r.dims(), x.dims());
    EXPECT_EQ(r.dtype(), DType::F16);
    EXPECT_EQ(r.device().kind(), Device::Kind::Metal);
  }
}

std::string softmax_refusal(const Result<Tensor>& r) { return r.ok() ? "ok" : r.error().without_backtrace().message(); }

TEST(MetalSoftmax, Refusals) {
  Tensor ints = on_gpu(iota(6, DType::U32));
  EXPECT_EQ(softmax_refusal(metal_softmax(ints, 0, false, false)), "Metal softmax U32 not implemented");
  Tensor f = on_gpu(iota(6, DType::F32));
  EXPECT_EQ(softmax_refusal(metal_softmax(f, 1, false, false)), "Metal softmax: dim 1 out of range for rank 1");
  Tensor scalar = softmax_scalar_on_gpu(2.0f);
  EXPECT_FALSE(metal_softmax(scalar, 0, false, false).ok());
  EXPECT_FALSE(metal_softmax(iota(6, DType::F32), 0, false, false).ok());
}

}  // namespace
