// Matrix products on the host Metal device against the CPU path: tile-edge
// sizes, transposed operands, batches, every served element type, the
// matrix-vector kernels and the refusals.
#include <gtest/gtest.h>

#include "metal_test_util.hpp"
#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel_metal/kernels/matmul.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;

using metal_test::on_gpu;
using metal_test::expect_close;
using metal_test::host_f64;
using metal_test::quarters;

using metal_test::tolerance;

// The CPU product in float32 (exact for these inputs), rounded once to the type.
Tensor reference(const Tensor& a, const Tensor& b) {
  return a.to_dtype(DType::F32).value().matmul(b.to_dtype(DType::F32).value()).value().to_dtype(a.dtype()).value();
}

struct Case {
  std::size_t m, n, k;
};
// Every size of {1, 7, 8, 9, 31, 32, 33, 64, 65} appears as m, as n and as k.
const Case kSizes[] = {{1, 65, 33}, {65, 1, 9},  {7, 9, 31},   {8, 32, 64}, {9, 33, 1},  {31, 64, 7},
                       {32, 8, 65}, {33, 31, 32}, {64, 65, 8}, {65, 7, 9},  {1, 1, 65}, {33, 33, 17}};

TEST(MetalMatmul, TileEdgeSizesMatchTheCpu) {
  for (DType dt : {DType::F32, DType::F16, DType::BF16})
    for (const Case& c : kSizes) {
      Tensor a = quarters(Shape({c.m, c.k}), dt, 1), b = quarters(Shape({c.k, c.n}), dt, 2);
      std::string what = std::string(dtype_debug_name(dt)) + " " + std::to_string(c.m) + "x" + std::to_string(c.n) +
                         "x" + std::to_string(c.k);
      expect_close(reference(a, b), on_gpu(a).matmul(on_gpu(b)).value(), tolerance(dt), what);
    }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalMatmul, TransposedOperandsAreReadInPlace) {
  // (m, n, k): tiled, matrix-vector with one column, with one row.
  const Case sizes[] = {{33, 17, 40}, {9, 1, 70}, {1, 9, 70}, {5, 1, 3}, {1, 6, 5}};
  for (const Case& c : sizes)
    for (int ta = 0; ta < 2; ++ta)
      for (int tb = 0; tb < 2; ++tb) {
        Tensor a = ta ? quarters(Shape({c.k, c.m}), DType::F32, 3).t().value() : quarters(Shape({c.m, c.k}), DType::F32, 3);
        Tensor b = tb ? quarters(Shape({c.n, c.k}), DType::F32, 4).t().value() : quarters(Shape({c.k, c.n}), DType::F32, 4);
        Tensor ga = ta ? on_gpu(quarters(Shape({c.k, c.m}), DType::F32, 3)).t().value() : on_gpu(a);
        Tensor gb = tb ? on_gpu(quarters(Shape({c.n, c.k}), DType::F32, 4)).t().value() : on_gpu(b);
        expect_close(reference(a, b), ga.matmul(gb).value(), 1e-6,
                     "ta=" + std::to_string(ta) + " tb=" + std::to_string(tb) + " m=" + std::to_string(c.m));
      }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalMatmul, BatchesFoldedSharedAndStrided) {
  for (DType dt : {DType::F32, DType::F16}) {
    // A contiguous left block times one shared right matrix (folded into one tall product).
    Tensor a = quarters(Shape({3, 4, 6}), dt, 5), w = quarters(Shape({6, 5}), dt, 6);
    Tensor wb = w.broadcast_as(Shape({3, 6, 5})).value();
    expect_close(reference(a, wb.contiguous().value()), on_gpu(a).matmul(on_gpu(w).broadcast_as(Shape({3, 6, 5})).value()).value(),
                 tolerance(dt), "shared right");
    // Batches of their own on both sides.
    Tensor b = quarters(Shape({3, 6, 5}), dt, 7);
    expect_close(reference(a, b), on_gpu(a).matmul(on_gpu(b)).value(), tolerance(dt), "batched");
    // A transposed left operand per batch against a shared right one: not folded.
    Tensor at = quarters(Shape({3, 6, 20}), dt, 8).transpose(1, 2).value();
    Tensor gat = on_gpu(quarters(Shape({3, 6, 20}), dt, 8)).transpose(1, 2).value();
    expect_close(reference(at, wb.contiguous().value()), gat.matmul(on_gpu(w).broadcast_as(Shape({3, 6, 5})).value()).value(),
                 tolerance(dt), "transposed left, shared right");
    // Matrix-vector products over a batch, and rank 4 with mergeable batch dims.
    Tensor v = quarters(Shape({3, 6, 1}), dt, 9);
    expect_close(reference(a, v), on_gpu(a).matmul(on_gpu(v)).value(), tolerance(dt), "batched gemv");
    Tensor r = quarters(Shape({3, 1, 6}), dt, 10);
    expect_close(reference(r, b), on_gpu(r).matmul(on_gpu(b)).value(), tolerance(dt), "batched gemv_t");
    Tensor a4 = quarters(Shape({2, 3, 9, 6}), dt, 11), b4 = quarters(Shape({2, 3, 6, 10}), dt, 12);
    expect_close(reference(a4, b4), on_gpu(a4).matmul(on_gpu(b4)).value(), tolerance(dt), "rank 4");
    // Batch dims that do not fold into one (swapped): read from a contiguous copy.
    Tensor p4 = quarters(Shape({3, 2, 9, 6}), dt, 13).transpose(0, 1).value();
    Tensor gp4 = on_gpu(quarters(Shape({3, 2, 9, 6}), dt, 13)).transpose(0, 1).value();
    Tensor q4 = quarters(Shape({3, 2, 6, 10}), dt, 14).transpose(0, 1).value();
    Tensor gq4 = on_gpu(quarters(Shape({3, 2, 6, 10}), dt, 14)).transpose(0, 1).value();
    expect_close(reference(p4.contiguous().value(), q4.contiguous().value()), gp4.matmul(gq4).value(), tolerance(dt), "rank 4 swapped batch dims");
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalMatmul, HalfPrecisionAccumulatesInFloat) {
  // Sums of products of 1 past the point where an accumulator of the type
  // stops growing (2048 for F16, 256 for BF16).
  for (auto [dt, k] : {std::pair{DType::F16, std::size_t{4096}}, std::pair{DType::BF16, std::size_t{512}}}) {
    Tensor a = Tensor::ones_impl(Shape({2, k}), dt, metal_test::gpu(), false).value();
    Tensor b = Tensor::ones_impl(Shape({k, 2}), dt, metal_test::gpu(), false).value();
    EXPECT_EQ(host_f64(a.matmul(b).value()), std::vector<double>(4, double(k))) << dtype_debug_name(dt);
  }
}

TEST(MetalMatmul, RefusesOtherTypesAndUnreadableLayouts) {
  for (DType dt : {DType::F64, DType::U8, DType::I64, DType::U32}) {
    Tensor a = on_gpu(quarters(Shape({2, 3}), DType::F32).to_dtype(dt).value());
    Tensor b = on_gpu(quarters(Shape({3, 2}), DType::F32).to_dtype(dt).value());
    auto before = metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS];
    auto r = a.matmul(b);
    ASSERT_FALSE(r.ok());
    // The compute encoder is taken (and counted) before the type is refused.
    EXPECT_EQ(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS], before + 1);
    EXPECT_EQ(r.error().without_backtrace().message(),
              std::string("Metal error mlx matmul doesn't support ") + dtype_debug_name(dt));
  }
  // A 3 x 2 column slice of a 3 x 4 matrix: strides [4, 1] are neither row- nor column-major.
  Tensor a = on_gpu(quarters(Shape({3, 4}), DType::F32)).narrow(1, 0, 2).value();
  Tensor b = on_gpu(quarters(Shape({2, 5}), DType::F32));
  EXPECT_EQ(a.matmul(b).error().without_backtrace().message(),
            "Metal error Invalid matmul arguments [4, 1] [5, 1] (3, 5, 2)");
}

TEST(MetalMatmul, TileConfigurations) {
  using ondrel_metal::GemmDType;
  using ondrel_metal::select_tile_config;
  using ondrel_metal::TileConfig;
  const TileConfig t0{64, 32, 32, 2, 2}, t1{64, 64, 16, 2, 2}, t2{64, 64, 16, 1, 2}, t3{32, 64, 16, 1, 2},
      t4{32, 32, 16, 2, 2};
  struct Row {
    GemmDType dt;
    uint64_t m, n, k, batch;
    bool ta, tb, small;
    TileConfig want;
  };
  const Row rows[] = {
      {GemmDType::F32, 15, 4096, 4096, 1, false, true, true, t4},     // M < 16 on any device
      {GemmDType::F32, 16, 16, 16, 1, false, false, true, t1},        // small device, F32
      {GemmDType::F16, 16, 16, 16, 1, false, false, true, t2},        // small device, half
      {GemmDType::BF16, 16, 16, 16, 1, false, true, true, t0},        // small device, nt
      {GemmDType::F16, 1024, 1024, 64, 1, false, false, false, t2},   // big, shallow
      {GemmDType::F16, 1024, 1024, 4096, 1, false, true, false, t0},  // big, deep, nt
      {GemmDType::F16, 1024, 1024, 4096, 1, true, false, false, t3},  // big, deep
      {GemmDType::F16, 64, 64, 64, 1, false, true, false, t0},        // not big, nt
      {GemmDType::BF16, 64, 64, 64, 1, true, true, false, t2},        // not big
      {GemmDType::F32, 512, 512, 64, 4, false, false, false, t1},     // big by batch
      {GemmDType::F32, 64, 64, 64, 1, false, true, false, t3},        // not big, nt
      {GemmDType::F32, 64, 64, 64, 1, false, false, false, t0},       // not big
  };
  for (const Row& r : rows)
    EXPECT_EQ(select_tile_config(r.dt, r.m, r.n, r.k, r.batch, r.ta, r.tb, r.small), r.want)
        << r.m << " " << r.n << " " << r.k;
}

TEST(MetalMatmul, SmallDeviceClassGivesTheSameProducts) {
  auto profile = platform::metal::device_profile();
  auto small = profile;
  small.architecture = "applegpu_g15p";
  platform::metal::set_device_profile(small);
  Device d = Device::new_metal(0).value();
  platform::metal::set_device_profile(profile);
  for (DType dt : {DType::F32, DType::F16}) {
    Tensor a = quarters(Shape({40, 24}), dt, 13), b = quarters(Shape({24, 70}), dt, 14);
    expect_close(reference(a, b),
                 a.to_device(d).value().matmul(b.to_device(d).value()).value(), tolerance(dt), "small device");
  }
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

}  // namespace
