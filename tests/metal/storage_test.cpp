// Tensors on the host Metal device: uploads and read-back, element-wise
// kernels against the CPU path, refusals, and the hazard checker's verdict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ondrel/metal_backend/metal_runtime.hpp"
#include "ondrel/tensor.hpp"
#include "metal_test_util.hpp"
#include "platform/metal/metal.hpp"

namespace {
using namespace ondrel;

using namespace metal_test;

TEST(MetalStorage, UploadsOfEveryTypeRoundTrip) {
  // The test compares differences between snapshots, because the counters may already hold work
  // from earlier tests.
  auto before = metal_counters::snapshot();
  for (DType dt : {DType::U8, DType::U32, DType::I16, DType::I8, DType::I32, DType::I64, DType::BF16, DType::F16,
                   DType::F32, DType::F64, DType::F8E4M3}) {
    Tensor c = ramp(7, dt);
    Tensor g = on(gpu(), c);
    EXPECT_TRUE(g.device().same_device(gpu()));
    // Comparing raw bytes rather than converted numbers catches a changed bit pattern that would
    // still print as the same value.
    EXPECT_EQ(host_bytes(c), host_bytes(g)) << dtype_debug_name(dt);
  }
  auto after = metal_counters::snapshot();
  // One upload and one read-back for each of the 11 types listed above. Adding a type to the loop
  // means raising both counts.
  EXPECT_EQ(after[metal_counters::HOST_UPLOADS] - before[metal_counters::HOST_UPLOADS], 11u);
  EXPECT_EQ(after[metal_counters::HOST_DOWNLOADS] - before[metal_counters::HOST_DOWNLOADS], 11u);
}

TEST(MetalStorage, ZerosAndOnes) {
  Tensor z = Tensor::zeros_impl(Shape({2, 3}), DType::F16, gpu(), false).value();
  EXPECT_EQ(host_f64(z), std::vector<double>(6, 0.0));
  Tensor o = Tensor::ones_impl(Shape({3}), DType::F32, gpu(), false).value();
  // Feeds the filled buffer to a kernel: 1 * 1 + 1 = 2 comes out only if the kernel sees the ones.
  Tensor plus = o.affine(1.0, 1.0).value();
  EXPECT_EQ(host_f64(plus), std::vector<double>(3, 2.0));
}

TEST(MetalStorage, UnaryOpsMatchTheCpu) {
  using F = Result<Tensor> (Tensor::*)() const;
  // Holding each operation as a member pointer lets the same entry run on the CPU tensor and on
  // the device tensor. A tol of 0 stays 0 after scaling, so those operations get no slack in any
  // type.
  struct Op {
    const char* name;
    F f;
    double tol;
  };
  const Op ops[] = {{"abs", &Tensor::abs, 0},     {"neg", &Tensor::neg, 0},     {"sqr", &Tensor::sqr, 0},
                    {"ceil", &Tensor::ceil, 0},   {"floor", &Tensor::floor, 0}, {"recip", &Tensor::recip, 1e-6},
                    {"exp", &Tensor::exp, 1e-6},  {"cos", &Tensor::cos, 1e-6},  {"sin", &Tensor::sin, 1e-6},
                    {"tanh", &Tensor::tanh, 1e-6}, {"silu", &Tensor::silu, 1e-6}, {"erf", &Tensor::erf, 2e-6},
                    {"gelu_erf", &Tensor::gelu_erf, 2e-6}, {"sign", &Tensor::sign, 0}};
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    // Widens the float32 tolerance to the precision of the 16-bit types. 1e-6 becomes 1e-3 for
    // float16, whose step at 1.0 is about 0.00098, and 1e-2 for bfloat16, whose step is about
    // 0.0078.
    double scale = dt == DType::F32 ? 1 : dt == DType::F16 ? 1e3 : 1e4;
    // Covers a single element, a small odd length and the lengths on either side of 1024.
    for (std::size_t n : {1u, 7u, 1023u, 1025u}) {
      Tensor c = ramp(n, dt);
      Tensor g = on(gpu(), c);
      for (const Op& op : ops) expect_same((c.*op.f)().value(), (g.*op.f)().value(), op.tol * scale, op.name);
      // |x| + 0.5 keeps sqrt and log away from zero and negative input. It is computed once on the
      // CPU and then uploaded, so both sides start from the same values.
      Tensor pos = c.abs().value().affine(1.0, 0.5).value();
      Tensor gpos = on(gpu(), pos);
      expect_same(pos.sqrt().value(), gpos.sqrt().value(), dt == DType::F32 ? 0 : 1e-2, "sqrt");
      expect_same(pos.log().value(), gpos.log().value(), 1e-6 * scale, "log");
    }
    // Strided: a transposed view.
    Tensor c2 = ramp(35, dt).reshape(Shape({5, 7})).value().t().value();
    // Reshaped and transposed after the upload, so the view is built on the device tensor and the
    // kernel has to follow its strides.
    Tensor g2 = on(gpu(), ramp(35, dt)).reshape(Shape({5, 7})).value().t().value();
    expect_same(c2.exp().value(), g2.exp().value(), 1e-6 * scale, "exp strided");
    expect_same(c2.neg().value(), g2.neg().value(), 0, "neg strided");
  }
  // Right values do not prove that the GPU work was ordered correctly, so the hazard checker must
  // have nothing to report either.
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalStorage, BinaryOpsAndComparisonsMatchTheCpu) {
  auto launches = metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS];
  using B = Result<Tensor> (Tensor::*)(const Tensor&) const;
  const std::pair<const char*, B> arith[] = {{"add", &Tensor::add}, {"sub", &Tensor::sub}, {"mul", &Tensor::mul},
                                             {"div", &Tensor::div}, {"maximum", &Tensor::maximum},
                                             {"minimum", &Tensor::minimum}};
  for (DType dt : {DType::F32, DType::F16, DType::BF16, DType::U8, DType::U32, DType::I64}) {
    bool is_int = dt == DType::U8 || dt == DType::U32 || dt == DType::I64;
    for (std::size_t n : {1u, 9u, 1030u}) {
      Tensor a = ramp(n, dt, 0.37, is_int ? 1.0 : -3.0);
      Tensor b = ramp(n, dt, 0.71, is_int ? 1.0 : -2.5);
      Tensor ga = on(gpu(), a), gb = on(gpu(), b);
      for (auto& [name, f] : arith) {
        if (is_int && std::string(name) == "sub" && dt != DType::I64) continue;  // unsigned wrap differs by design
        expect_same((a.*f)(b).value(), (ga.*f)(gb).value(), 0, std::string(name) + " " + dtype_debug_name(dt));
      }
      for (auto op : {ComparisonOp::Equal, ComparisonOp::NotEqual, ComparisonOp::Less, ComparisonOp::LessEqual,
                      ComparisonOp::Greater, ComparisonOp::GreaterEqual})
        expect_same(a.cmp(b, op).value(), ga.cmp(gb, op).value(), 0, "cmp");
    }
    // Broadcast scalars on either side, and strided operands.
    Tensor m = ramp(12, dt, 0.37, is_int ? 1.0 : -3.0).reshape(Shape({3, 4})).value();
    Tensor s = ramp(1, dt, 1.0, 2.0).reshape(Shape({1, 1})).value();
    Tensor gm = on(gpu(), m), gs = on(gpu(), s);
    Shape sh({3, 4});
    // The operand order matters: here the broadcast scalar is on the left, in the next check on
    // the right. The labels in these checks tell the cases apart when one fails.
    expect_same(s.broadcast_as(sh).value().add(m).value(), gs.broadcast_as(sh).value().add(gm).value(), 0, "_sc");
    expect_same(m.add(s.broadcast_as(sh).value()).value(), gm.add(gs.broadcast_as(sh).value()).value(), 0, "_cs");
    Tensor mt = m.t().value(), gmt = gm.t().value();
    Tensor n2 = ramp(12, dt, 0.5, is_int ? 1.0 : -1.0).reshape(Shape({4, 3})).value();
    Tensor gn2 = on(gpu(), n2);
    // The transposed operand is on the left here, then on the right, then on both sides, since a
    // strided operand may sit in either position.
    expect_same(mt.mul(n2).value(), gmt.mul(gn2).value(), 0, "_lstrided");
    expect_same(n2.mul(mt).value(), gn2.mul(gmt).value(), 0, "_rstrided");
    expect_same(mt.mul(mt).value(), gmt.mul(gmt).value(), 0, "_strided");
    expect_same(mt.cmp(s.broadcast_as(Shape({4, 3})).value(), ComparisonOp::Less).value(),
                gmt.cmp(gs.broadcast_as(Shape({4, 3})).value(), ComparisonOp::Less).value(), 0, "_lss");
  }
  // Guards against the operations quietly running elsewhere. The loops make 246 device calls: 210
  // over the three lengths, with sub skipped for U8 and U32, and 36 on the broadcast and strided
  // operands. The bound sits a little below that.
  EXPECT_GT(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS] - launches, 200u);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalStorage, AffinePowerCastFillWhere) {
  for (DType dt : {DType::F32, DType::F16, DType::BF16, DType::U8, DType::U32, DType::I64}) {
    Tensor c = ramp(1027, dt, 0.37, 3.0);
    Tensor g = on(gpu(), c);
    // Integer kernels multiply in float32 (0.5 halves), the CPU in the element type: compare on integral factors.
    bool is_int = dt == DType::U8 || dt == DType::U32 || dt == DType::I64;
    double mul = is_int ? 2.0 : 0.5;
    expect_same(c.affine(mul, 1.0).value(), g.affine(mul, 1.0).value(), dt == DType::F32 || is_int ? 0 : 1e-2,
                "affine");
    if (dt == DType::U8) {
      Tensor x = on(gpu(), Tensor::from_vec(std::vector<uint8_t>{255}, Shape({1}), Device::cpu()).value());
      // The half factor avoided above is checked against a literal instead: 255 * 0.5 = 127.5 is
      // cut to 127, not rounded to 128.
      EXPECT_EQ(host_f64(x.affine(0.5, 0.0).value()), std::vector<double>{127});
    }
  }
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    // abs() is needed because a negative base with the exponent 1.7 gives NaN.
    Tensor c = ramp(33, dt, 0.37, 0.5).abs().value();
    expect_same(c.powf(1.7).value(), on(gpu(), c).powf(1.7).value(), dt == DType::F32 ? 1e-6 : 1e-2, "powf");
  }
  const DType casts[] = {DType::U8, DType::U32, DType::I8, DType::I64, DType::BF16, DType::F16, DType::F32};
  for (DType from : casts)
    for (DType to : casts) {
      // Leaves the 42 ordered pairs of different types out of 49, each compared with no tolerance.
      if (from == to) continue;
      Tensor c = ramp(19, from, 0.37, 1.0).reshape(Shape({19})).value();
      expect_same(c.to_dtype(to).value(), on(gpu(), c).to_dtype(to).value(), 0,
                  std::string("cast ") + dtype_debug_name(from) + " " + dtype_debug_name(to));
    }
  // The condition is computed on the CPU and uploaded, so a failure here points at the device's
  // where_cond and not at its comparison.
  Tensor cond = ramp(24, DType::F32, 0.37, -2.0).cmp(0.0, ComparisonOp::Greater).value();
  Tensor t = ramp(24, DType::F32, 0.5, 1.0), f = ramp(24, DType::F32, 0.25, -5.0);
  expect_same(cond.where_cond(t, f).value(), on(gpu(), cond).where_cond(on(gpu(), t), on(gpu(), f)).value(), 0,
              "where");
  // A fill of a strided view leaves the rest of the buffer alone.
  Tensor z = Tensor::zeros_impl(Shape({4, 4}), DType::F32, gpu(), false).value();
  // Columns 1 and 2 of each row: the view starts at element 1 and covers elements 1, 2, 5, 6, 9,
  // 10, 13 and 14. It is passed beside the storage, so z keeps its full layout and the read-back
  // shows the untouched columns too.
  Layout view = Layout::contiguous(Shape({4, 4})).narrow(1, 1, 2).value();
  ASSERT_TRUE(z.storage_mut()->const_set(Scalar(2.5f), view).ok());
  std::vector<double> want = {0, 2.5, 2.5, 0, 0, 2.5, 2.5, 0, 0, 2.5, 2.5, 0, 0, 2.5, 2.5, 0};
  EXPECT_EQ(host_f64(z), want);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

// NaN, infinities, signed zeros, tiny and out-of-range values through the
// device's unary kernels and float-to-integer casts: the CPU's bits, on a
// contiguous vector and on a transposed view.
TEST(MetalStorage, SpecialValuesMatchTheCpu) {
  // Many entries sit just past an integer type's limit, such as 255.5, -128.7, 2^32 and 9.3e18
  // (above 2^63), and 1e-40 is subnormal in float32. There must be exactly 25 of them for the 5x5
  // reshape below.
  const std::vector<float> v = {-6.3f,  300.0f,        INFINITY,      -INFINITY,     NAN,
                                -0.0f,  0.0f,          1e-6f,         -1e-4f,        0.5f,
                                -2.75f, 3.9f,          1e10f,         -1e10f,        3e38f,
                                -7e4f,  255.5f,        -128.7f,       4294967296.0f, 9.3e18f,
                                -9.3e18f, 2147483648.0f, -2147483904.0f, 127.9f,     1e-40f};
  using F = Result<Tensor> (Tensor::*)() const;
  const std::pair<const char*, F> unary[] = {{"sign", &Tensor::sign}, {"erf", &Tensor::erf},
                                             {"gelu_erf", &Tensor::gelu_erf}, {"abs", &Tensor::abs},
                                             {"neg", &Tensor::neg}, {"floor", &Tensor::floor},
                                             {"ceil", &Tensor::ceil}};
  for (DType dt : {DType::F32, DType::F16, DType::BF16}) {
    // Narrowed on the CPU before the upload, so both sides start from the same bits. In float16
    // some finite entries become infinite, such as -7e4, beyond the largest finite 65504.
    Tensor c = Tensor::from_vec(v, Shape({25}), Device::cpu()).value().to_dtype(dt).value();
    Tensor ct = c.reshape(Shape({5, 5})).value().t().value();
    Tensor g = on(gpu(), c);
    Tensor gt = g.reshape(Shape({5, 5})).value().t().value();
    const std::string tag = dtype_debug_name(dt);
    for (auto& [name, f] : unary) {
      // The CPU's bfloat16 gelu works in double, the device's in float: they
      // part only where 1 + erf cancels (gelu(-6.3) is -9e-10 or -0).
      const double tol = dt == DType::BF16 && std::string(name) == "gelu_erf" ? 1e-8 : 0;
      expect_same((c.*f)().value(), (g.*f)().value(), tol, std::string(name) + " " + tag);
      if (std::string(name) == "sign") continue;  // strided sign is refused by name (below)
      expect_same((ct.*f)().value(), (gt.*f)().value(), tol, std::string(name) + " strided " + tag);
    }
    // Only an exact match will do: a value out of range must end at the same limit on both sides,
    // and NaN at the same integer.
    for (DType to : {DType::U8, DType::I8, DType::U32, DType::I64}) {
      const std::string what = std::string("cast ") + tag + " " + dtype_debug_name(to);
      expect_same(c.to_dtype(to).value(), g.to_dtype(to).value(), 0, what);
      expect_same(ct.to_dtype(to).value(), gt.to_dtype(to).value(), 0, what + " strided");
    }
  }
  // The values the language's plain conversion got wrong.
  Tensor x = on(gpu(), Tensor::from_vec(std::vector<float>{-6.3f, 300.0f, INFINITY, NAN}, Shape({4}),
                                        Device::cpu()).value());
  // Casts clamp to the target's range, then drop the fraction: -6.3 gives 0 in an unsigned type
  // and -6 in a signed one, 300 stops at 255 or 127, and NaN gives 0.
  EXPECT_EQ(host_f64(x.to_dtype(DType::U8).value()), (std::vector<double>{0, 255, 255, 0}));
  EXPECT_EQ(host_f64(x.to_dtype(DType::I8).value()), (std::vector<double>{-6, 127, 127, 0}));
  EXPECT_EQ(host_f64(x.to_dtype(DType::U32).value()), (std::vector<double>{0, 300, 4294967295.0, 0}));
  // The largest I64 has no exact double and rounds to 2^63. The literal and the converted result
  // round alike, so == still holds.
  EXPECT_EQ(host_f64(x.to_dtype(DType::I64).value()), (std::vector<double>{-6, 300, 9223372036854775807.0, 0}));
  // sign(-0) is +0; erf of tiny arguments keeps its relative accuracy.
  Tensor z = on(gpu(), Tensor::from_vec(std::vector<float>{-0.0f, 1e-6f, 1e-4f}, Shape({3}), Device::cpu()).value());
  // Checked by sign bit because -0.0 == 0.0 is true and would hide a negative zero.
  EXPECT_FALSE(std::signbit(host_f64(z.sign().value())[0]));
  auto e = host_f64(z.erf().value());
  // erf(1e-6) is about 1.13e-6, so this bound allows a relative error near 2e-7, close to float32
  // precision. The 2e-6 allowed in the unary test would accept a plain 0 here.
  EXPECT_NEAR(e[1], std::erf(1e-6), 2e-13);
  EXPECT_NEAR(e[2], std::erf(1e-4), 2e-11);
  EXPECT_TRUE(platform::metal::take_hazard_reports().empty());
}

TEST(MetalStorage, RefusalsNameTheOperationAndType) {
  Tensor i64 = on(gpu(), ramp(4, DType::I64));
  auto before = metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS];
  auto e = i64.exp();
  // ASSERT ends the test on an unexpected success, before the next line asks for an error that
  // would not exist.
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().without_backtrace().message(), "Metal contiguous unary uexp I64 not implemented");
  // The refused call still adds one compute encoder, so the type is turned down after the encoder
  // has been counted.
  EXPECT_EQ(metal_counters::snapshot()[metal_counters::COMPUTE_ENCODERS], before + 1);
  Tensor f32t = on(gpu(), ramp(6, DType::F32)).reshape(Shape({2, 3})).value().t().value();
  // A strided float operand of sign is packed and served.
  ASSERT_TRUE(f32t.sign().ok());
  // No sign kernel is built for 64-bit integers: refused by name, not at the kernel load.
  EXPECT_EQ(i64.sign().error().without_backtrace().message(), "Metal contiguous unary usign I64 not implemented");
  Tensor i32 = on(gpu(), ramp(4, DType::I32));
  // Unlike the refusals above, this one comes from the kernel lookup: the message names the
  // missing function, made from the operation and the type.
  EXPECT_EQ(i32.mul(i32).error().without_backtrace().message(),
            "Metal error Error while loading function: bmul_i32");
  EXPECT_EQ(on(gpu(), ramp(4, DType::F32)).to_dtype(DType::I16).error().without_backtrace().message(),
            "Metal contiguous to_dtype F32 I16 not implemented");
  Tensor f = on(gpu(), ramp(4, DType::F32));
  // The scalar's type must match the storage exactly. A U8 one is refused for F32 storage and not
  // converted, although 1 would fit.
  EXPECT_EQ(f.storage_mut()->const_set(Scalar(uint8_t{1}), f.layout()).error().without_backtrace().message(),
            "dtype mismatch, expected F32, got U8(1)");
  EXPECT_EQ(on(gpu(), ramp(4, DType::I8)).affine(2, 0).error().without_backtrace().message(),
            "Metal contiguous affine I8 not implemented");
  Tensor c32 = on(gpu(), ramp(4, DType::U32));
  Tensor h = on(gpu(), ramp(4, DType::F16));
  // The message gives the condition's type first and then the type of the two branches, so swapped
  // types would show.
  EXPECT_EQ(c32.where_cond(h, h).error().without_backtrace().message(), "Metal where_cond U32 F16 not implemented");
}

}  // namespace
