// Reductions of Metal storage (sum, min, max, argmin, argmax) against the CPU
// path over every dim of dense and strided views, the tie, NaN and wrap
// rules, the threadgroup width, and refusals. The kernels run as cooperative
// threadgroups (barriers and SIMD-group operations) on the host device.
#include <gtest/gtest.h>

#include <limits>

#include "metal_test_util.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel_metal/kernels/reduce.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;
using namespace metal_test;

constexpr DType kReduceTypes[] = {DType::F32, DType::F16, DType::BF16, DType::U8, DType::U32, DType::I64};

bool is_float(DType dt) { return dt == DType::F32 || dt == DType::F16 || dt == DType::BF16; }

// Values with ties and, for the float types, negatives.
Tensor values(std::size_t n, DType dt) {
  return ramp(n, dt, is_float(dt) ? 0.37 : 1.0, is_float(dt) ? -3.0 : 0.0);
}

struct ReduceSource {
  const char* name;
  std::vector<std::size_t> shape;
  Tensor (*view)(const Tensor&);
};

Tensor same(const Tensor& t) { return t; }

const ReduceSource kSources[] = {
    {"vector of 7", {7}, same},
    {"single element", {1}, same},
    {"2x3x4", {2, 3, 4}, same},
    {"5x1x3", {5, 1, 3}, same},
    {"3x1000", {3, 1000}, same},
    {"transposed 6x5", {6, 5}, [](const Tensor& t) { return t.t().value(); }},
    {"rank-5 permuted", {2, 3, 1, 4, 5},
     [](const Tensor& t) {
       const std::size_t p[] = {3, 0, 4, 2, 1};
       return t.permute(p).value();
     }},
    {"sliced", {4, 9}, [](const Tensor& t) { return t.narrow(1, 2, 6).value().narrow(0, 1, 3).value(); }},
};

double sum_tol(DType dt) { return dt == DType::F32 ? 1e-5 : dt == DType::F16 ? 1e-2 : dt == DType::BF16 ? 5e-2 : 0; }

// The sums of the 16-bit float types accumulate in their own precision, in
// tree order: they are held against a float32 sum rounded once.
Tensor sum_reference(const Tensor& c, std::span<const std::size_t> dims, bool keepdim) {
  if (c.dtype() != DType::F16 && c.dtype() != DType::BF16) return c.sum_impl(dims, keepdim).value();
  return c.to_dtype(DType::F32).value().sum_impl(dims, keepdim).value().to_dtype(c.dtype()).value();
}

TEST(MetalReduce, EveryOpOverEveryDimMatchesTheCpu) {
  for (DType dt : kReduceTypes) {
    for (const ReduceSource& src : kSources) {
      std::size_t n = 1;
      for (std::size_t d : src.shape) n *= d;
      Tensor c = src.view(values(n, dt).reshape(Shape(src.shape)).value());
      Tensor g = src.view(on(gpu(), values(n, dt)).reshape(Shape(src.shape)).value());
      for (std::size_t dim = 0; dim < c.rank(); ++dim) {
        std::string what = std::string(src.name) + " dim " + std::to_string(dim) + " " + dtype_debug_name(dt);
        const std::size_t one[] = {dim};
        expect_same(sum_reference(c, one, true), g.sum_impl(one, true).value(), sum_tol(dt), "sum " + what);
        for (ReduceOp op : {ReduceOp::Min, ReduceOp::Max, ReduceOp::ArgMin, ReduceOp::ArgMax})
          expect_same(c.reduce_impl(dim, false, op).value(), g.reduce_impl(dim, false, op).value(), 0,
                      std::string(reduce_op_name(op)) + " " + what);
      }
      std::vector<std::size_t> all(c.rank());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = all.size() - 1 - i;
      expect_same(sum_reference(c, all, false), g.sum_impl(all, false).value(), sum_tol(dt),
                  std::string("sum of all ") + src.name);
    }
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalReduce, SumsOverSeveralDimsInAnyOrder) {
  Tensor c = values(120, DType::F32).reshape(Shape({2, 3, 4, 5})).value();
  Tensor g = on(gpu(), c);
  const std::vector<std::vector<std::size_t>> lists = {{2, 1}, {1, 2}, {0, 3}, {3, 0, 1}, {}, {2, 3}};
  for (const auto& l : lists) {
    std::string what = "sum over";
    for (std::size_t d : l) what += " " + std::to_string(d);
    expect_same(c.sum_impl(l, true).value(), g.sum_impl(l, true).value(), 1e-5, what);
  }
  // A rank-0 source with no dims reduced is its own sum.
  Tensor s = on(gpu(), Tensor::from_vec(std::vector<float>{2.5f}, Shape(), Device::cpu()).value());
  EXPECT_EQ(host_f64(s.sum_impl(std::vector<std::size_t>{}, false).value()), std::vector<double>{2.5});
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

Tensor gpu_vec(std::vector<float> v, DType dt) {
  std::size_t n = v.size();
  return on(gpu(), Tensor::from_vec(std::move(v), Shape({n}), Device::cpu()).value().to_dtype(dt).value());
}

std::vector<double> reduce_all(const Tensor& t, ReduceOp op) { return host_f64(t.reduce_impl(0, false, op).value()); }

// 64-bit values cross SIMD lanes as two 32-bit halves: the high half must
// arrive with the low one (values apart only above bit 32, and negatives).
TEST(MetalReduce, WideIntegersCrossLanesWhole) {
  for (std::size_t n : {5u, 37u, 300u}) {
    std::vector<int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (int64_t{1} << 40) * static_cast<int64_t>(i % 7) - int64_t{3} * i;
    v[n / 2] = -(int64_t{1} << 50);
    v[n - 2] = (int64_t{1} << 45) + 1;
    Tensor c = Tensor::from_vec(v, Shape({n}), Device::cpu()).value();
    Tensor g = on(gpu(), c);
    for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Max, ReduceOp::Min, ReduceOp::ArgMax, ReduceOp::ArgMin})
      EXPECT_EQ(host_f64(g.reduce_impl(0, false, op).value()), host_f64(c.reduce_impl(0, false, op).value()))
          << reduce_op_name(op) << " of " << n;
  }
}

TEST(MetalReduce, TiesWrapNaNAndInfinities) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Ties go to the smaller index, also when they meet in different threads.
  EXPECT_EQ(reduce_all(gpu_vec({1, 3, 3}, DType::F32), ReduceOp::ArgMax), std::vector<double>{1});
  EXPECT_EQ(reduce_all(gpu_vec({2, 1, 1}, DType::F32), ReduceOp::ArgMin), std::vector<double>{1});
  std::vector<float> wide(1000, 0.0f);
  wide[700] = wide[301] = 5.0f;
  wide[900] = wide[3] = -5.0f;
  for (DType dt : kReduceTypes) {
    if (!is_float(dt) && dt != DType::I64) continue;
    EXPECT_EQ(reduce_all(gpu_vec(wide, dt), ReduceOp::ArgMax), std::vector<double>{301}) << dtype_debug_name(dt);
    EXPECT_EQ(reduce_all(gpu_vec(wide, dt), ReduceOp::ArgMin), std::vector<double>{3}) << dtype_debug_name(dt);
    EXPECT_EQ(reduce_all(gpu_vec(std::vector<float>(777, 2.0f), dt), ReduceOp::ArgMax), std::vector<double>{0});
  }
  // Unsigned sums wrap.
  EXPECT_EQ(host_f64(gpu_vec(std::vector<float>(300, 1.0f), DType::U8).sum_all().value()), std::vector<double>{44});
  // A NaN is the extremum of its block and the first NaN its position; blocks without one are unaffected.
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    std::vector<float> v(200, 1.0f);
    v[150] = nan;
    v[20] = 7.0f;
    v[180] = nan;
    for (ReduceOp op : {ReduceOp::Min, ReduceOp::Max}) EXPECT_TRUE(std::isnan(reduce_all(gpu_vec(v, dt), op)[0]));
    EXPECT_EQ(reduce_all(gpu_vec(v, dt), ReduceOp::ArgMax), std::vector<double>{150});
    EXPECT_EQ(reduce_all(gpu_vec(v, dt), ReduceOp::ArgMin), std::vector<double>{150});
    Tensor rows = gpu_vec({nan, 1, 2, 3, 4, 0}, dt).reshape(Shape({2, 3})).value();
    EXPECT_EQ(host_f64(rows.reduce_impl(1, false, ReduceOp::ArgMax).value()), (std::vector<double>{0, 1}));
    std::vector<double> mx = host_f64(rows.reduce_impl(1, false, ReduceOp::Max).value());
    EXPECT_TRUE(std::isnan(mx[0]));
    EXPECT_EQ(mx[1], 4.0);
    // Infinities are values like any other.
    EXPECT_EQ(reduce_all(gpu_vec({-inf, -inf}, dt), ReduceOp::Max), std::vector<double>{-inf});
    EXPECT_EQ(reduce_all(gpu_vec({inf, 2, inf}, dt), ReduceOp::Min), std::vector<double>{2});
    EXPECT_EQ(reduce_all(gpu_vec({inf, inf}, dt), ReduceOp::ArgMin), std::vector<double>{0});
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalReduce, ThreadgroupWidth) {
  EXPECT_EQ(ondrel_metal::reduce_width(1000, 1024), 512u);
  EXPECT_EQ(ondrel_metal::reduce_width(2, 1024), 1u);
  EXPECT_EQ(ondrel_metal::reduce_width(3, 1024), 1u);
  EXPECT_EQ(ondrel_metal::reduce_width(1, 1024), 1u);
  EXPECT_EQ(ondrel_metal::reduce_width(5000, 1024), 1024u);
  EXPECT_EQ(ondrel_metal::reduce_width(1000, 768), 512u);
  EXPECT_EQ(ondrel_metal::reduce_width(1000, 96), 64u);
  // A device whose pipelines allow 96 threads reduces in groups of 64.
  platform::metal::DeviceProfile saved = platform::metal::device_profile(), narrow = saved;
  narrow.max_threads_per_threadgroup = 96;
  platform::metal::set_device_profile(narrow);
  Tensor c = values(3000, DType::F32).reshape(Shape({3, 1000})).value();
  Tensor g = on(gpu(), c);
  expect_same(c.sum_impl(std::vector<std::size_t>{1}, false).value(),
              g.sum_impl(std::vector<std::size_t>{1}, false).value(), 1e-5, "sum with 96 threads");
  expect_same(c.reduce_impl(1, false, ReduceOp::ArgMax).value(), g.reduce_impl(1, false, ReduceOp::ArgMax).value(), 0,
              "argmax with 96 threads");
  platform::metal::set_device_profile(saved);
}

TEST(MetalReduce, Refusals) {
  auto msg = [](const Result<Tensor>& r) { return r.ok() ? std::string("ok") : r.error().without_backtrace().message(); };
  Tensor i8 = on(gpu(), ramp(6, DType::I8)).reshape(Shape({2, 3})).value();
  EXPECT_EQ(msg(i8.reduce_impl(1, false, ReduceOp::ArgMax)), "Metal contiguous reduce op ArgMax I8 not implemented");
  EXPECT_EQ(msg(i8.reduce_impl(0, false, ReduceOp::Sum)), "Metal strided reduce op Sum I8 not implemented");
  EXPECT_EQ(msg(i8.t().value().reduce_impl(1, false, ReduceOp::Min)), "Metal strided reduce op Min I8 not implemented");
  Tensor empty = Tensor::zeros_impl(Shape({3, 0}), DType::F32, gpu(), false).value();
  EXPECT_EQ(msg(empty.reduce_impl(1, false, ReduceOp::Min)), "empty tensor for reduce");
  // Reducing the non-empty dimension of an empty tensor gives an empty result.
  auto none = empty.reduce_impl(0, false, ReduceOp::ArgMax);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().elem_count(), 0u);
  // The sum of an empty block is 0.
  EXPECT_EQ(host_f64(empty.sum_impl(std::vector<std::size_t>{1}, false).value()), std::vector<double>(3, 0.0));
  EXPECT_EQ(host_f64(empty.sum_impl(std::vector<std::size_t>{0}, false).value()), std::vector<double>{});
}

}  // namespace
