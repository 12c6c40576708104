// Element-wise operations through the tensor and the CPU storage: shape,
// device and element-type refusals word for word, broadcasting and scalar
// forms, the where-condition, and integer division panics at tensor level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernel_test_util.hpp"
#include "ondrel/metal_backend/metal_storage.hpp"
#include "ondrel/panic.hpp"
#include "ondrel/tensor.hpp"
#include "ondrel/unary_op.hpp"

namespace {

using namespace ondrel;

using ktest::make;
using ktest::values;

// A success turns into "<ok>", so a refusal that fails to happen shows up as a plain string
// mismatch instead of an access to a missing error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

TEST(ElementwiseTensor, SameShapeArithmetic) {
  const Tensor a = make<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  const Tensor b = make<float>({6, 5, 4, 3, 2, 1}, Shape{2, 3});
  EXPECT_EQ(values<float>(a.add(b).value()), (std::vector<float>{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(values<float>(a.sub(b).value()), (std::vector<float>{-5, -3, -1, 1, 3, 5}));
  EXPECT_EQ(values<float>(a.mul(b).value()), (std::vector<float>{6, 10, 12, 12, 10, 6}));
  // The expected quotients are computed in float as well, so both sides round the same way and
  // exact equality holds.
  EXPECT_EQ(values<float>(a.div(b).value()), (std::vector<float>{1.0f / 6, 2.0f / 5, 3.0f / 4, 4.0f / 3, 2.5f, 6}));
  EXPECT_EQ(values<float>(a.maximum(b).value()), (std::vector<float>{6, 5, 4, 4, 5, 6}));
  EXPECT_EQ(values<float>(a.minimum(b).value()), (std::vector<float>{1, 2, 3, 3, 2, 1}));
  const Tensor sum = a.add(b).value();
  EXPECT_EQ(sum.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(sum.dtype(), DType::F32);
  // Tensor ids tell a newly made result from an operand handed back unchanged.
  EXPECT_FALSE(sum.id() == a.id());
  // One storage as both operands.
  EXPECT_EQ(values<float>(a.add(a).value()), (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

// Shapes [2, 3] and [3, 2] hold the same number of elements, so these refusals depend on the
// dimensions and not on the count. Ordered comparisons report themselves under the shared name
// "cmp".
TEST(ElementwiseTensor, RefusalsNameTheOperation) {
  const Tensor a = make<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  const Tensor t = make<float>({1, 2, 3, 4, 5, 6}, Shape{3, 2});
  const Tensor h = make<f16>(std::vector<f16>(6), Shape{2, 3});
  EXPECT_EQ(error_of(a.add(t)), "shape mismatch in add, lhs: [2, 3], rhs: [3, 2]");
  EXPECT_EQ(error_of(a.div(t)), "shape mismatch in div, lhs: [2, 3], rhs: [3, 2]");
  EXPECT_EQ(error_of(a.add(h)), "dtype mismatch in add, lhs: F32, rhs: F16");
  EXPECT_EQ(error_of(a.minimum(h)), "dtype mismatch in minimum, lhs: F32, rhs: F16");
  EXPECT_EQ(error_of(a.cmp(h, ComparisonOp::Less)), "dtype mismatch in cmp, lhs: F32, rhs: F16");
  EXPECT_EQ(error_of(a.cmp(t, ComparisonOp::Less)), "shape mismatch in cmp, lhs: [2, 3], rhs: [3, 2]");
  // The broadcasting form names itself for the shapes, the inner operation
  // for the element types.
  const Tensor four = make<float>({1, 2, 3, 4}, Shape{4});
  // Four elements cannot stretch over a last dimension of 3. Only the operation's name is looked
  // for in the message, and the full text is printed on failure.
  EXPECT_NE(error_of(a.broadcast_add(four)).find("broadcast_add"), std::string::npos) << error_of(a.broadcast_add(four));
  const Tensor h3 = make<f16>(std::vector<f16>(3), Shape{3});
  // Shape [3] does broadcast to [2, 3], so the call gets past the shape stage and the element
  // types are what it refuses.
  EXPECT_EQ(error_of(a.broadcast_add(h3)), "dtype mismatch in add, lhs: F32, rhs: F16");
  EXPECT_EQ(error_of(a.broadcast_lt(h3)), "dtype mismatch in cmp, lhs: F32, rhs: F16");
}

TEST(ElementwiseTensor, DeviceChecksComeBeforeElementTypes) {
  const MetalDevice gpu = MetalDevice::unbacked(7);
  // This operand differs from the CPU one in both device and element type, so the message reveals
  // which check runs first.
  const Tensor m = Tensor::from_storage(Storage(MetalStorage(gpu, 6, DType::F16)), Shape{2, 3},
                                        BackpropOp::none(), false);
  const Tensor a = make<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  const std::string msg = error_of(a.add(m));
  EXPECT_EQ(msg.rfind("device mismatch in add, lhs: ", 0), 0u) << msg;
  EXPECT_EQ(error_of(a.cmp(m, ComparisonOp::Equal)).rfind("device mismatch in cmp", 0), 0u);
  // Two Metal operands reach the Metal backend, which refuses in this build.
  const Tensor m2 = Tensor::from_storage(Storage(MetalStorage(gpu, 6, DType::F16)), Shape{2, 3},
                                         BackpropOp::none(), false);
  EXPECT_EQ(error_of(m.mul(m2)), "ondrel_core was built without Metal support");
}

TEST(ElementwiseTensor, EmptyOperands) {
  // A zero dimension leaves no elements, yet the 4 must survive into the result's shape.
  const Tensor a = make<float>({}, Shape{0, 4});
  const Tensor h = make<f16>({}, Shape{0, 4});
  // A fresh empty tensor of the left operand's type, whatever the right one's.
  const Tensor sum = a.add(h).value();
  EXPECT_FALSE(sum.id() == a.id());
  EXPECT_EQ(sum.dtype(), DType::F32);
  EXPECT_EQ(sum.dims(), (std::vector<std::size_t>{0, 4}));
  // A comparison still yields a new, empty U8 tensor.
  const Tensor c = a.cmp(a, ComparisonOp::Equal).value();
  EXPECT_FALSE(c.id() == a.id());
  EXPECT_EQ(c.dtype(), DType::U8);
  EXPECT_EQ(c.dims(), (std::vector<std::size_t>{0, 4}));
}

TEST(ElementwiseTensor, BroadcastingForms) {
  const Tensor a = make<float>({1, 2, 3, 4, 5, 6}, Shape{2, 3});
  const Tensor row = make<float>({10, 20, 30}, Shape{3});
  const Tensor col = make<float>({100, 200}, Shape{2, 1});
  const Tensor r13 = make<float>({1, 2, 3}, Shape{1, 3});
  EXPECT_EQ(values<float>(a.broadcast_add(row).value()), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  // The smaller operand is on the left here, and broadcasting must not swap the sides: 10 - 1 = 9
  // in the first row and 10 - 4 = 6 in the second.
  EXPECT_EQ(values<float>(row.broadcast_sub(a).value()), (std::vector<float>{9, 18, 27, 6, 15, 24}));
  // Both sides stretch: [2, 1] repeats along the columns and [1, 3] along the rows, meeting at [2,
  // 3]. The last element is 200 * 3 = 600.
  const Tensor both = col.broadcast_mul(r13).value();
  EXPECT_EQ(both.dims(), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(values<float>(both), (std::vector<float>{100, 200, 300, 200, 400, 600}));
  // Each row is divided by its own column entry: 1 / 100 = 0.01 in the first row, 5 / 200 = 0.025
  // in the second.
  EXPECT_EQ(values<float>(a.broadcast_div(col).value()),
            (std::vector<float>{0.01f, 0.02f, 0.03f, 0.02f, 0.025f, 0.03f}));
  EXPECT_EQ(values<uint8_t>(a.broadcast_ge(r13).value()), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(values<uint8_t>(a.broadcast_gt(row).value()), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  // An empty shape means rank 0 with one element, which broadcasts to any shape.
  EXPECT_EQ(values<float>(a.broadcast_maximum(make<float>({3.5f}, Shape{})).value()),
            (std::vector<float>{3.5f, 3.5f, 3.5f, 4, 5, 6}));
  const Tensor u = make<uint8_t>({0, 7, 255}, Shape{3});
  EXPECT_EQ(values<uint8_t>(u.broadcast_eq(u).value()), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(values<uint8_t>(u.broadcast_ne(u).value()), (std::vector<uint8_t>{0, 0, 0}));
  // The right side becomes 10, 20, 30 as bytes, so 0 and 7 pass while 255 <= 30 fails. A signed
  // reading of 255 as -1 would wrongly pass.
  EXPECT_EQ(values<uint8_t>(u.broadcast_le(row.to_dtype(DType::U8).value()).value()),
            (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(values<uint8_t>(u.broadcast_lt(u).value()), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(values<float>(a.broadcast_minimum(col).value()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(ElementwiseTensor, ScalarForms) {
  const Tensor a = make<float>({0.25f, 0.5f, 0.75f, std::nanf("")}, Shape{2, 2});
  // The fourth element is NaN, and maximum must keep it instead of choosing the scalar. It is
  // tested with isnan because NaN compares unequal to itself.
  const auto mx = values<float>(a.maximum(0.5).value());
  EXPECT_EQ(mx[0], 0.5f);
  EXPECT_EQ(mx[1], 0.5f);
  EXPECT_EQ(mx[2], 0.75f);
  EXPECT_TRUE(std::isnan(mx[3]));
  // An f64 scalar becomes an integer by truncation: 3.7 compares as 3.
  const Tensor u = make<uint8_t>({1, 3, 4, 200}, Shape{4});
  EXPECT_EQ(values<uint8_t>(u.maximum(3.7).value()), (std::vector<uint8_t>{3, 3, 4, 200}));
  EXPECT_EQ(values<uint8_t>(u.minimum(int64_t{3}).value()), (std::vector<uint8_t>{1, 3, 3, 3}));
  const Tensor i = make<int32_t>({-5, 0, 5}, Shape{3});
  // Truncation goes toward zero, so -2.9 becomes -2 and the result is -5, -2, -2. Rounding down
  // would give -3 in the last two places.
  EXPECT_EQ(values<int32_t>(i.minimum(-2.9).value()), (std::vector<int32_t>{-5, -2, -2}));
  EXPECT_EQ(values<int32_t>(i.maximum(int64_t{1}).value()), (std::vector<int32_t>{1, 1, 5}));
  // NaN in the last place fails the ordered comparisons here and below and passes NotEqual, as
  // IEEE rules require. The element equal to 0.5 separates Greater from LessEqual.
  EXPECT_EQ(values<uint8_t>(a.cmp(0.5, ComparisonOp::Greater).value()), (std::vector<uint8_t>{0, 0, 1, 0}));
  EXPECT_EQ(values<uint8_t>(a.cmp(0.5f, ComparisonOp::LessEqual).value()), (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(values<uint8_t>(a.cmp(0.5, ComparisonOp::NotEqual).value()), (std::vector<uint8_t>{1, 0, 1, 1}));
  EXPECT_EQ(values<uint8_t>(u.cmp(uint8_t{200}, ComparisonOp::Equal).value()), (std::vector<uint8_t>{0, 0, 0, 1}));
  const Tensor bf = make<bf16>({bf16::from_f32(1.0f), bf16::from_f32(-2.0f)}, Shape{2});
  EXPECT_EQ(values<uint8_t>(bf.cmp(0.0, ComparisonOp::Less).value()), (std::vector<uint8_t>{0, 1}));
}

TEST(ElementwiseTensor, IntegerDivisionByZeroPanicsWithoutEndingTheProcess) {
  // The zero divisor sits in the last place, so the panic comes from an element after two valid
  // divisions. The same tensor is divided again at the end, where -7 / 2 gives -3 by truncation
  // toward zero.
  const Tensor a = make<int32_t>({7, -7, 9}, Shape{3});
  const Tensor z = make<int32_t>({2, 2, 0}, Shape{3});
  // Panic is an ordinary C++ exception here, so it can be caught. FAIL is reached only if the
  // division returns.
  try {
    (void)a.div(z);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to divide by zero");
  }
  // The negation of the smallest int64 is 2^63, one more than the type can hold. The divisor has
  // rank 0, so this also covers the broadcasting path.
  const Tensor m = make<int64_t>({std::numeric_limits<int64_t>::min()}, Shape{1});
  const Tensor neg = make<int64_t>({-1}, Shape{});
  try {
    (void)m.broadcast_div(neg);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "attempt to divide with overflow");
  }
  // The operands are intact and usable afterwards.
  EXPECT_EQ(values<int32_t>(a.div(make<int32_t>({2, 2, 2}, Shape{3})).value()), (std::vector<int32_t>{3, -3, 4}));
}

TEST(ElementwiseTensor, WhereCondition) {
  const Tensor c = make<uint8_t>({1, 0, 0, 1}, Shape{2, 2});
  const Tensor t = make<float>({1, 2, 3, 4}, Shape{2, 2});
  const Tensor f = make<float>({-1, -2, -3, -4}, Shape{2, 2});
  // A non-zero condition takes the element from the first value and zero takes it from the second:
  // positions 0 and 3 give 1 and 4, positions 1 and 2 give -2 and -3.
  const Tensor w = c.where_cond(t, f).value();
  EXPECT_EQ(w.dims(), (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(values<float>(w), (std::vector<float>{1, -2, -3, 4}));
  // A broadcast scalar value takes the strided path.
  const Tensor zero = make<float>({0}, Shape{});
  // The view has four positions but one stored element behind them, so reading it as a contiguous
  // run would go past the storage.
  const Tensor zb = zero.share_storage(zero.layout().broadcast_as(Shape{2, 2}).value(), BackpropOp::none());
  EXPECT_EQ(values<float>(c.where_cond(t, zb).value()), (std::vector<float>{1, 0, 0, 4}));
  // The broadcast value on either side, NaN and negative zero moved bit for bit.
  const Tensor nan_neg = make<float>({-0.0f, std::numeric_limits<float>::quiet_NaN(), 5, -0.0f}, Shape{2, 2});
  const Tensor fives = make<float>({7}, Shape{});
  const Tensor sb = fives.share_storage(fives.layout().broadcast_as(Shape{2, 2}).value(), BackpropOp::none());
  const std::vector<float> kept = values<float>(c.where_cond(nan_neg, sb).value());
  // Negative zero equals positive zero under ==, so the sign bit has to be checked separately to
  // show that the value was moved unchanged.
  EXPECT_TRUE(std::signbit(kept[0]) && kept[0] == 0.0f);
  EXPECT_EQ((std::vector<float>{kept[1], kept[2]}), (std::vector<float>{7, 7}));
  EXPECT_TRUE(std::signbit(kept[3]));
  // With the values swapped, positions 0 and 3 read the broadcast 7 and positions 1 and 2 read NaN
  // and 5, so the broadcast side is covered as the first value too.
  const std::vector<float> swapped = values<float>(c.where_cond(sb, nan_neg).value());
  EXPECT_EQ(swapped[0], 7.0f);
  EXPECT_TRUE(std::isnan(swapped[1]));
  EXPECT_EQ(swapped[2], 5.0f);
  EXPECT_EQ(swapped[3], 7.0f);
  // Refusals, in their order.
  const Tensor c4 = make<uint8_t>({1, 0, 1, 0}, Shape{4});
  const Tensor v41 = make<float>({1, 2, 3, 4}, Shape{4, 1});
  // where_cond does not broadcast: [4] and [4, 1] hold four elements each and are still refused.
  // The messages use three spellings, "where_cond" for shapes, "where" for value types and
  // "where-cond" for the condition type, and callers may see any of them.
  EXPECT_EQ(error_of(c4.where_cond(v41, v41)), "shape mismatch in where_cond, lhs: [4], rhs: [4, 1]");
  const Tensor h = make<f16>(std::vector<f16>(4), Shape{2, 2});
  EXPECT_EQ(error_of(c.where_cond(t, h)), "dtype mismatch in where, lhs: F32, rhs: F16");
  const Tensor fc = make<float>({1, 0, 0, 1}, Shape{2, 2});
  // Both the float condition and the mismatched values are wrong here, and the values are reported
  // first. The condition type is named only once the two values agree, as in the next check.
  EXPECT_EQ(error_of(fc.where_cond(t, h)), "dtype mismatch in where, lhs: F32, rhs: F16");
  EXPECT_EQ(error_of(fc.where_cond(t, f)), "unsupported dtype F32 for op where-cond");
  const Tensor bc = make<bf16>(std::vector<bf16>(4), Shape{2, 2});
  EXPECT_EQ(error_of(bc.where_cond(t, f)), "unsupported dtype BF16 for op where-cond");
  // Every integer condition type selects by non-zero.
  const Tensor i16 = make<int16_t>({-32768, 0, 0, -1}, Shape{2, 2});
  EXPECT_EQ(values<float>(i16.where_cond(t, f).value()), (std::vector<float>{1, -2, -3, 4}));
  const Tensor i64 = make<int64_t>({0, 5, 0, 0}, Shape{2, 2});
  EXPECT_EQ(values<float>(i64.where_cond(t, f).value()), (std::vector<float>{-1, 2, -3, -4}));
}

TEST(ElementwiseStorage, StorageOnlyTypesAreRefused) {
  const CpuStorage f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>(4));
  const CpuStorage e8 = CpuStorage::opaque(DType::F8E8M0, HostVec<uint8_t>(4));
  const CpuStorage u8(HostVec<uint8_t>(4, 1));
  const Layout l = Layout::contiguous(Shape{4});
  // The two types are equal, yet the refusal is still worded as a mismatch: binary operations and
  // comparisons use that error for types they cannot compute with.
  EXPECT_EQ(error_of(e8.binary_impl<op::Add>(e8, l, l)), "dtype mismatch in add, lhs: F8E8M0, rhs: F8E8M0");
  EXPECT_EQ(error_of(e8.cmp(ComparisonOp::Equal, e8, l, l)), "dtype mismatch in cmp, lhs: F8E8M0, rhs: F8E8M0");
  // With a valid condition the F4 values are refused as a mismatch. In the next check the values
  // are valid and the F4 condition gets the unsupported-type error instead.
  EXPECT_EQ(error_of(u8.where_cond(l, f4, l, f4, l)), "dtype mismatch in where, lhs: F4, rhs: F4");
  EXPECT_EQ(error_of(f4.where_cond(l, u8, l, u8, l)), "unsupported dtype F4 for op where-cond");
  // 200 and the int8 value -56 below share the same bits, 0xC8. Unsigned, 200 > 100 gives 1;
  // signed, -56 > 100 gives 0, so the element type must decide how the bytes are compared.
  const CpuStorage cmp = CpuStorage(HostVec<uint8_t>{200}).cmp(ComparisonOp::Greater, CpuStorage(HostVec<uint8_t>{100}),
                                                               Layout::contiguous(Shape{1}), Layout::contiguous(Shape{1})).value();
  EXPECT_EQ(cmp.dtype(), DType::U8);
  EXPECT_EQ(cmp.as_slice<uint8_t>().value()[0], 1);
  const CpuStorage cmp_i8 = CpuStorage(HostVec<int8_t>{-56}).cmp(ComparisonOp::Greater, CpuStorage(HostVec<int8_t>{100}),
                                                                 Layout::contiguous(Shape{1}), Layout::contiguous(Shape{1})).value();
  EXPECT_EQ(cmp_i8.as_slice<uint8_t>().value()[0], 0);
}

TEST(ElementwiseTensor, UnaryAffineAndPower) {
  const Tensor a = make<float>({1, 4, 9, 16}, Shape{2, 2});
  EXPECT_EQ(values<float>(a.sqrt().value()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(values<float>(a.neg().value()), (std::vector<float>{-1, -4, -9, -16}));
  // Affine multiplies first and then adds: 9 * 0.5 - 1 = 3.5. Adding first would give 4.
  EXPECT_EQ(values<float>(a.affine(0.5, -1.0).value()), (std::vector<float>{-0.5f, 1, 3.5f, 7}));
  EXPECT_EQ(values<float>(a.powf(0.5).value()), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(values<float>(a.sqr().value()), (std::vector<float>{1, 16, 81, 256}));
  EXPECT_EQ(values<float>(a.recip().value()), (std::vector<float>{1, 0.25f, 1.0f / 9, 0.0625f}));
  EXPECT_EQ(a.exp().value().dims(), (std::vector<std::size_t>{2, 2}));
  // A transposed view is read through its strides.
  const Tensor t = a.share_storage(a.layout().transpose(0, 1).value(), BackpropOp::none());
  // The view reads 1, 9, 4, 16, and adding 1 gives 2, 10, 5, 17 in a result laid out in the view's
  // order.
  EXPECT_EQ(values<float>(t.affine(1.0, 1.0).value()), (std::vector<float>{2, 10, 5, 17}));
  // Integers: absolute value wraps, sign, zero kinds.
  const Tensor i8 = make<int8_t>({-128, -3, 0, 5}, Shape{4});
  // 128 does not fit in int8, so the absolute value of -128 comes back as -128. Code that uses abs
  // on integers cannot assume a non-negative result.
  EXPECT_EQ(values<int8_t>(i8.abs().value()), (std::vector<int8_t>{-128, 3, 0, 5}));
  EXPECT_EQ(values<int8_t>(i8.sign().value()), (std::vector<int8_t>{-1, -1, 0, 1}));
  const Tensor u32 = make<uint32_t>({0, 7}, Shape{2});
  EXPECT_EQ(values<uint32_t>(u32.sign().value()), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(values<int32_t>(make<int32_t>({3, -4}, Shape{2}).erf().value()), (std::vector<int32_t>{0, 0}));
  try {
    (void)make<int64_t>({1}, Shape{1}).exp();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "not yet implemented: no unary function for i64");
  }
  // An empty tensor, whatever its strides, gives a fresh row-major empty one.
  const Tensor e = make<int64_t>({}, Shape{2, 0}).as_strided({0, 2}, {1, 1}, 0).value();
  for (const Tensor& r : {e.exp().value(), e.affine(2.0, 1.0).value(), e.powf(2.0).value()}) {
    EXPECT_FALSE(r.id() == e.id());
    EXPECT_EQ(r.dims(), e.dims());
    EXPECT_EQ(r.layout().stride(), (std::vector<std::size_t>{2, 1}));
  }
  // Integer affine parameters truncate and saturate.
  EXPECT_EQ(values<uint8_t>(make<uint8_t>({1, 2}, Shape{2}).affine(300.0, -5.0).value()),
            (std::vector<uint8_t>{255, 254}));
  // NaN converts to 0, so each element becomes x * 0 + 4 = 4. In the uint8 case above, 300
  // saturates to 255 and -5 to 0, while the product still wraps: 2 * 255 = 510 leaves 254.
  EXPECT_EQ(values<int16_t>(make<int16_t>({1, 2}, Shape{2}).affine(std::nan(""), 4.0).value()),
            (std::vector<int16_t>{4, 4}));
  // An integer powf returns an error, unlike an integer exp, which panics.
  EXPECT_EQ(error_of(make<int32_t>({1}, Shape{1}).powf(2.0)), "unsupported dtype I32 for op powf");
  // With 3 mantissa bits and a bias of 7, 0x40 has exponent field 8, so 2^1, and 0x48 has field 9,
  // so 2^2.
  const Tensor f8 = make<f8e4m3>({f8e4m3::from_bits(0x40)}, Shape{1});  // 2.0
  EXPECT_EQ(values<f8e4m3>(f8.powf(2.0).value())[0].bits, 0x48);      // 4.0
}

TEST(ElementwiseStorage, SingleOperandRefusals) {
  const CpuStorage f4 = CpuStorage::opaque(DType::F4, HostVec<uint8_t>(4));
  const Layout l = Layout::contiguous(Shape{4});
  // The three entry points share one refusal kind but name different operations; affine reports
  // itself as "map1".
  EXPECT_EQ(error_of(f4.unary_impl<Abs>(l)), "unsupported dtype F4 for op unary");
  EXPECT_EQ(error_of(f4.affine(l, 1.0, 0.0)), "unsupported dtype F4 for op map1");
  EXPECT_EQ(error_of(f4.powf(l, 1.0)), "unsupported dtype F4 for op powf");
  // An empty view of an integer type gives an empty result without the
  // refusal panic.
  const CpuStorage i64(HostVec<int64_t>{1, 2});
  // The layout, not the buffer, sets the result's length: two elements are stored, the view covers
  // none, and the result has length 0 while keeping the I64 type.
  const CpuStorage empty = i64.unary_impl<Exp>(Layout::contiguous(Shape{0})).value();
  EXPECT_EQ(empty.dtype(), DType::I64);
  EXPECT_EQ(empty.len(), 0u);
  const MetalDevice gpu = MetalDevice::unbacked(1);
  const Storage m(MetalStorage(gpu, 4, DType::F32));
  // The layout and type are valid here, so the error comes from the backend that the Metal storage
  // is routed to.
  EXPECT_EQ(error_of(m.unary_impl<Exp>(l)), "ondrel_core was built without Metal support");
  EXPECT_EQ(error_of(m.affine(l, 1.0, 0.0)), "ondrel_core was built without Metal support");
}

}  // namespace
