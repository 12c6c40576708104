// Reduced-precision conversions and the fused bf16/f16 arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tensor/reduced.hpp"
#include "tensor/tensor_util.hpp"
#include "native_tensors.hpp"

using namespace ondrel::reduced;
using ondrel::DType;
using ondrel::Tensor;

namespace {

using native_tensors::bits;
using native_tensors::of;

// The inverse of bits: reinterprets the pattern without converting the number.
float value(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Builds the inputs with the narrowing under test, so callers should pass values that bf16 holds
// exactly if rounding must not affect them.
std::vector<ondrel::bf16> bf(std::initializer_list<float> v) {
  std::vector<ondrel::bf16> out;
  for (float x : v) out.push_back(ondrel::bf16::from_bits(narrow_bf16(bits(x))));
  return out;
}

}  // namespace

TEST(Reduced, NarrowToHalfRoundsOnceToNearestEven) {
  // The largest half is 65504 and the next step would be 65536. 65520 lies exactly between them
  // and the tie goes to infinity, while 65519 is still nearer to 65504.
  EXPECT_EQ(narrow_f16(bits(65519.0f)), 0x7BFF);
  EXPECT_EQ(narrow_f16(bits(65520.0f)), 0x7C00);
  // Overflow and underflow both keep the sign: the results are negative infinity here and negative
  // zero for -1e-8.
  EXPECT_EQ(narrow_f16(bits(-1e9f)), 0xFC00);
  EXPECT_EQ(narrow_f16(bits(1e-8f)), 0x0000);
  EXPECT_EQ(narrow_f16(bits(-1e-8f)), 0x8000);
  EXPECT_EQ(narrow_f16(bits(std::ldexp(1.0f, -25))), 0x0000);         // half the smallest subnormal: tie to even
  // This is 0.75 of the smallest subnormal, 2^-24, so it rounds up to one quantum.
  EXPECT_EQ(narrow_f16(bits(std::ldexp(1.5f, -25))), 0x0001);
  EXPECT_EQ(narrow_f16(bits(std::ldexp(3.0f, -25))), 0x0002);         // 1.5 quanta: tie to even (2)
  EXPECT_EQ(narrow_f16(bits(std::ldexp(1023.5f, -24))), 0x0400);      // rounds up into the normal range
  // The mantissa 0x200001 shifted right by 13 gives 0x100; the quiet bit 0x200 makes it 0x300, and
  // with the exponent bits that is 0x7F00.
  EXPECT_EQ(narrow_f16(0x7FA00001u), 0x7F00);  // quiet, top ten mantissa bits kept
  // Every half value survives widening and narrowing unchanged (NaNs come back quiet).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // All exponent bits set with a nonzero mantissa. The infinities have a zero mantissa and have
    // to come back exactly.
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF);
    const uint16_t back = narrow_f16(widen_f16(static_cast<uint16_t>(h)));
    // The quiet bit is the only permitted change: 0x7C01 comes back as 0x7E01.
    EXPECT_EQ(back, nan ? (h | 0x200) : h) << h;
  }
}

TEST(Reduced, BFloat16RoundingAndQuietNaNs) {
  EXPECT_EQ(narrow_bf16(0x3F808000u), 0x3F80);
  EXPECT_EQ(narrow_bf16(0x3F818000u), 0x3F82);
  EXPECT_EQ(narrow_bf16(0x7F7FFFFFu), 0x7F80);  // overflow carries into infinity
  // The only mantissa bit set is among those dropped. Without the quiet bit the result would be
  // 0x7F80, which is infinity.
  EXPECT_EQ(narrow_bf16(0x7F800001u), 0x7FC0);
  EXPECT_EQ(widen_bf16(0x7F81), 0x7FC10000u);
  EXPECT_EQ(widen_bf16(0x3F80), 0x3F800000u);
  // The payload bit moves up by 13 places to 0x2000 and the quiet bit 0x400000 is added.
  EXPECT_EQ(widen_f16(0x7C01), 0x7FC02000u);
  // The smallest half subnormal is a normal number in float32, so widening has to renormalise it.
  EXPECT_EQ(value(widen_f16(0x0001)), std::ldexp(1.0f, -24));
}

TEST(Reduced, ToDtypeTakesTheKernelsOnlyForContiguousCpuPairs) {
  Tensor h = of<ondrel::f16>({ondrel::f16::from_bits(0x3C00), ondrel::f16::from_bits(0x7C01)}, {2});
  Tensor w = to_dtype(h, DType::F32).value();
  std::vector<float> wv = w.to_vec1<float>().value();
  EXPECT_EQ(wv[0], 1.0f);
  EXPECT_EQ(bits(wv[1]), 0x7FC02000u);
  Tensor n = to_dtype(of<float>({65519.0f, 65520.0f, 1e-8f}, {3}), DType::F16).value();
  std::vector<ondrel::f16> nv = n.to_vec1<ondrel::f16>().value();
  EXPECT_EQ(nv[0].bits, 0x7BFF);
  EXPECT_EQ(nv[1].bits, 0x7C00);
  EXPECT_EQ(nv[2].bits, 0x0000);
  Tensor same = to_dtype(w, DType::F32).value();
  // Converting to the dtype a tensor already has shares its storage, so a write to one would be
  // seen in the other.
  EXPECT_TRUE(same.same_storage(w));
  // f8e4m3 -> f64 equals f8e4m3 -> f32 -> f64.
  std::vector<ondrel::f8e4m3> e;
  // Covers all 256 bit patterns. The conversion under test goes straight to double, and the
  // engine's float32 conversion serves as the reference.
  for (int b = 0; b < 256; ++b) e.push_back(ondrel::f8e4m3::from_bits(static_cast<uint8_t>(b)));
  Tensor f8 = of<ondrel::f8e4m3>(e, {256});
  std::vector<double> d = to_dtype(f8, DType::F64).value().to_vec1<double>().value();
  std::vector<float> f = f8.to_dtype(DType::F32).value().to_vec1<float>().value();
  for (int b = 0; b < 256; ++b) {
    // NaN never equals itself, so those patterns are checked by class and not by value.
    if (std::isnan(f[b])) EXPECT_TRUE(std::isnan(d[b]));
    else EXPECT_EQ(d[b], static_cast<double>(f[b])) << b;
  }
}

TEST(Reduced, FusedArithmeticRoundsOnceFromFloat32) {
  // bf16 1.0 + bf16 2^-8 + ... : the f32 sum rounds once.
  Tensor a = of<ondrel::bf16>(bf({1.0f, 3.0f, 1.0f, -2.0f, 1.0f, 0.0f}), {2, 3});
  // The three values repeat for both rows of a. The spacing of bf16 at 1.0 is 2^-7, so 1 + 2^-8 is
  // a tie that rounds back to 1.0; at 3.0 the spacing is 2^-6, so 3 + 0.01171875 rounds up to
  // 3.015625.
  Tensor b = of<ondrel::bf16>(bf({0.00390625f, 0.01171875f, 1.0f}), {3});
  auto r = fused_arith(kAdd, a, b, DType::BF16);
  // Two layers: an empty optional means the fused path does not apply, and a result that is not ok
  // means the kernel failed.
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value().dims(), (std::vector<std::size_t>{2, 3}));
  std::vector<ondrel::bf16> got = torch_c::tensor::host_elements<ondrel::bf16>(r->value()).value();
  auto ab = bf({1.0f, 3.0f, 1.0f, -2.0f, 1.0f, 0.0f});
  auto bb = bf({0.00390625f, 0.01171875f, 1.0f});
  for (std::size_t i = 0; i < 6; ++i) {
    // Adds in float32 and narrows once, with i % 3 standing in for the broadcast of b.
    const float want = value(widen_bf16(ab[i].bits)) + value(widen_bf16(bb[i % 3].bits));
    EXPECT_EQ(got[i].bits, narrow_bf16(bits(want))) << i;
  }
  auto div = fused_arith(kDiv, of<ondrel::f16>({ondrel::f16::from_bits(0x3C00)}, {1}),
                         of<ondrel::f16>({ondrel::f16::from_bits(0x0000)}, {1}), DType::F16);
  ASSERT_TRUE(div && div->ok());
  // One divided by zero is infinity, not an error.
  EXPECT_EQ(div->value().to_vec1<ondrel::f16>().value()[0].bits, 0x7C00);
  // Shapes that broadcast neither way, other types and mixed pairs: the fused path does not apply.
  EXPECT_FALSE(fused_arith(kAdd, of<ondrel::bf16>(bf({1, 2, 3}), {3, 1}), of<ondrel::bf16>(bf({1, 2, 3, 4}), {1, 4}),
                           DType::BF16));
  EXPECT_FALSE(fused_arith(kAdd, of<float>({1}, {1}), of<float>({1}, {1}), DType::F32));
  EXPECT_FALSE(fused_arith(kAdd, of<ondrel::bf16>(bf({1}), {1}),
                           of<ondrel::f16>({ondrel::f16::from_bits(0x3C00)}, {1}), DType::BF16));
}

// Calls the kernels directly on storages and layouts, so their own argument checks are what
// answers.
TEST(Reduced, KernelRefusalsAreEngineMessages) {
  ondrel::CpuStorage f32s(ondrel::HostVec<float>{1.0f, 2.0f});
  const std::vector<ondrel::bf16> two = bf({1.0f, 2.0f});
  ondrel::CpuStorage bfs(ondrel::HostVec<ondrel::bf16>(two.begin(), two.end()));
  ondrel::CpuStorage hs(ondrel::HostVec<ondrel::f16>{ondrel::f16::from_bits(0), ondrel::f16::from_bits(0)});
  ondrel::Layout l2 = ondrel::Layout::contiguous_with_offset(ondrel::Shape{2}, 0);
  // Two elements with stride 2 sit at indices 0 and 2, past the end of the two-element storages.
  // The kernels have to refuse this layout before reading through it.
  ondrel::Layout strided(ondrel::Shape{2}, {2}, 0);
  ondrel::Layout l1 = ondrel::Layout::contiguous_with_offset(ondrel::Shape{1}, 0);
  EXPECT_EQ(widen_cpu(f32s, l2).error().message(), "torch_c_widen: not a reduced float");
  EXPECT_EQ(widen_cpu(bfs, strided).error().message(), "torch_c_widen: not contiguous");
  EXPECT_EQ(narrow_cpu(bfs, l2, DType::F16).error().message(), "torch_c_narrow: source is not f32");
  EXPECT_EQ(narrow_cpu(f32s, strided, DType::F16).error().message(), "torch_c_narrow: not contiguous");
  EXPECT_EQ(narrow_cpu(f32s, l2, DType::F64).error().message(), "torch_c_narrow: F64 is not a reduced float");
  // One operand is bf16 and the other f16. On the next line the types agree but the layouts hold 2
  // and 1 elements; both give the same message.
  EXPECT_EQ(fused_cpu(kAdd, bfs, l2, hs, l2).error().message(), "torch_c_fused_opmath: unexpected operand");
  EXPECT_EQ(fused_cpu(kAdd, bfs, l2, bfs, l1).error().message(), "torch_c_fused_opmath: unexpected operand");
}

TEST(Reduced, HardwareAndSoftwareHalfConversionsAgree) {
  if (!f16_hardware()) GTEST_SKIP() << "no half-precision conversion instructions here";
  std::vector<uint16_t> halves(0x10000);
  for (uint32_t h = 0; h < 0x10000; ++h) halves[h] = static_cast<uint16_t>(h);
  std::vector<float> hw(halves.size()), sw(halves.size());
  // The last argument picks the route: true uses the processor's conversion instructions and false
  // the software code.
  widen_f16_run(halves.data(), hw.data(), halves.size(), true);
  widen_f16_run(halves.data(), sw.data(), halves.size(), false);
  for (std::size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(bits(hw[i]), bits(sw[i])) << i;

  // Every float32 exponent with edge and pseudo-random mantissas, both signs, NaNs included.
  std::vector<float> floats;
  // A fixed starting value makes the sequence, and so any failure, repeatable.
  uint32_t state = 12345;
  for (uint32_t e = 0; e < 256; ++e) {
    // Narrowing drops 13 mantissa bits, so 0x1000 is the exact tie. 0xFFF lies just below it, and
    // 0x1FFF just below the next half value.
    for (uint32_t m : {0u, 1u, 0xFFFu, 0x1000u, 0x1FFFu, 0x2000u, 0x3FFFu, 0x7FFFFFu, 0x400000u, 0x401000u}) {
      floats.push_back(value((e << 23) | m));
      floats.push_back(value(0x80000000u | (e << 23) | m));
    }
    for (int k = 0; k < 200; ++k) {
      // The unsigned multiplication wraps modulo 2^32, which is well defined.
      state = state * 1664525u + 1013904223u;
      // The mask keeps the random sign and mantissa, and e replaces the exponent. With the edge
      // cases that makes 220 floats for each exponent.
      floats.push_back(value((state & 0x807FFFFFu) | (e << 23)));
    }
  }
  std::vector<uint16_t> nh(floats.size()), ns(floats.size());
  narrow_f16_run(floats.data(), nh.data(), floats.size(), true);
  narrow_f16_run(floats.data(), ns.data(), floats.size(), false);
  for (std::size_t i = 0; i < floats.size(); ++i) ASSERT_EQ(nh[i], ns[i]) << std::hex << bits(floats[i]);
}
