/*
 * Pins down the element-type enumeration, the scalar values built on it, and the printed names of
 * reductions. A table in declaration order ties each type's numeric value to its names, width and
 * computability, and later tests cast small integers back to types on the strength of that order.
 * Scalars are checked by value or raw bits, by the panic for types that cannot be computed with,
 * and by their debug text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ondrel/dtype.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {
namespace {

TEST(DType, NamesWidthsAndKinds) {
  struct Row {
    DType dt;
    const char* debug;
    const char* lower;
    std::size_t size;
    bool computable;
  } rows[] = {
      {DType::U8, "U8", "u8", 1, true},
      {DType::U32, "U32", "u32", 4, true},
      {DType::I16, "I16", "i16", 2, true},
      {DType::I8, "I8", "i8", 1, true},
      {DType::I32, "I32", "i32", 4, true},
      {DType::I64, "I64", "i64", 8, true},
      {DType::BF16, "BF16", "bf16", 2, true},
      {DType::F16, "F16", "f16", 2, true},
      {DType::F32, "F32", "f32", 4, true},
      {DType::F64, "F64", "f64", 8, true},
      {DType::F8E4M3, "F8E4M3", "f8e4m3", 1, true},
      {DType::F6E2M3, "F6E2M3", "f6e2m3", 0, false},
      {DType::F6E3M2, "F6E3M2", "f6e3m2", 0, false},
      {DType::F4, "F4", "f4", 0, false},
      {DType::F8E8M0, "F8E8M0", "f8e8m0", 1, false},
  };
  // ASSERT stops here if a type is added without a row, since the loop below equates row index
  // with enum value.
  ASSERT_EQ(std::size(rows), kDTypeCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.dt), i);  // declaration order is part of the contract
    EXPECT_STREQ(dtype_debug_name(r.dt), r.debug);
    EXPECT_STREQ(as_str(r.dt), r.lower);
    // The types narrower than a byte report a size of 0, so the size alone cannot be used to
    // compute a buffer length for them.
    EXPECT_EQ(size_in_bytes(r.dt), r.size) << r.debug;
    EXPECT_EQ(is_computable(r.dt), r.computable) << r.debug;
    std::ostringstream os;
    os << r.dt;
    EXPECT_EQ(os.str(), r.debug);
  }
  static_assert(sizeof(DType) == 1);
}

TEST(Scalar, OneOfEveryComputableType) {
  EXPECT_EQ(*Scalar::one(DType::U8).get_if<uint8_t>(), 1);
  EXPECT_EQ(*Scalar::one(DType::U32).get_if<uint32_t>(), 1u);
  EXPECT_EQ(*Scalar::one(DType::I16).get_if<int16_t>(), 1);
  EXPECT_EQ(*Scalar::one(DType::I8).get_if<int8_t>(), 1);
  EXPECT_EQ(*Scalar::one(DType::I32).get_if<int32_t>(), 1);
  EXPECT_EQ(*Scalar::one(DType::I64).get_if<int64_t>(), 1);
  // The small floats are compared by bits. One has a zero mantissa and an exponent equal to the
  // bias: 127 << 7 is 0x3F80 for bf16, 15 << 10 is 0x3C00 for f16, and 7 << 3 is 0x38 for f8e4m3.
  EXPECT_EQ(Scalar::one(DType::BF16).get_if<bf16>()->bits, 0x3F80);
  EXPECT_EQ(Scalar::one(DType::F16).get_if<f16>()->bits, 0x3C00);
  EXPECT_EQ(*Scalar::one(DType::F32).get_if<float>(), 1.0f);
  EXPECT_EQ(*Scalar::one(DType::F64).get_if<double>(), 1.0);
  EXPECT_EQ(Scalar::one(DType::F8E4M3).get_if<f8e4m3>()->bits, 0x38);
  // The computable types occupy values 0 to 10, so the cast covers exactly those.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(Scalar::one(static_cast<DType>(i)).dtype(), static_cast<DType>(i));
}

TEST(Scalar, OneOfStorageOnlyTypePanics) {
  for (DType dt : {DType::F6E2M3, DType::F6E3M2, DType::F4, DType::F8E8M0}) {
    try {
      (void)Scalar::one(dt);
      FAIL() << "no panic for " << dt;
    } catch (const Panic& p) {
      EXPECT_EQ(std::string(p.what()), std::string("Cannot create one scalar for dummy type ") + dtype_debug_name(dt));
    }
  }
}

TEST(Scalar, DebugForm) {
  struct Case {
    Scalar s;
    const char* text;
  } cases[] = {
      {Scalar(1.0f), "F32(1.0)"},
      {Scalar(2.5), "F64(2.5)"},
      {Scalar(-0.0), "F64(-0.0)"},
      {Scalar(0.1f), "F32(0.1)"},
      {Scalar(1e-5), "F64(1e-5)"},
      {Scalar(1e16), "F64(1e16)"},
      {Scalar(1.5e16), "F64(1.5e16)"},
      {Scalar(1e15), "F64(1000000000000000.0)"},
      {Scalar(0.0001), "F64(0.0001)"},
      {Scalar(std::numeric_limits<double>::quiet_NaN()), "F64(NaN)"},
      {Scalar(-std::numeric_limits<float>::infinity()), "F32(-inf)"},
      {Scalar(uint8_t{7}), "U8(7)"},
      {Scalar(int8_t{-3}), "I8(-3)"},
      {Scalar(uint32_t{4000000000u}), "U32(4000000000)"},
      {Scalar(int64_t{-9}), "I64(-9)"},
      {Scalar(f16::from_bits(0x3C00)), "F16(1.0)"},
      {Scalar(bf16::from_bits(0xC020)), "BF16(-2.5)"},
      {Scalar(f8e4m3::from_bits(0x3C)), "F8E4M3(1.5)"},
  };
  // Floats print in plain decimal from 0.0001 up to below 1e16 and in exponent form outside that
  // range; whole values keep a trailing ".0". For raw bits, 0xC020 is negative with exponent 1 and
  // mantissa 1.25, hence -2.5.
  for (const auto& c : cases) EXPECT_EQ(c.s.debug(), c.text);
}

TEST(ReduceOp, Names) {
  std::ostringstream os;
  os << ReduceOp::Sum << ReduceOp::Min << ReduceOp::Max << ReduceOp::ArgMin << ReduceOp::ArgMax;
  EXPECT_EQ(os.str(), "SumMinMaxArgMinArgMax");
}

}  // namespace
}  // namespace ondrel
