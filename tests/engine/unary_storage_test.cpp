// The unary, affine and power kernels run through the CPU storage's
// per-element-type frame, as the storage's unary operations call them.
#include <gtest/gtest.h>

#include "ondrel/cpu_backend/unary/affine.hpp"
#include "ondrel/cpu_backend/support/map.hpp"
#include "ondrel/cpu_backend/unary/unary.hpp"
#include "unary_test_util.hpp"

namespace ondrel {
namespace {

// The record passes itself to Map1 as a template argument because f is a member template, which
// C++ does not allow to be virtual. The operation is fixed by the record, the element type by each
// call.
template <class Op>
struct UnaryRecord : Map1<UnaryRecord<Op>> {
  template <class T>
  Result<HostVec<T>> f(std::span<const T> in, const Layout& layout) const {
    return unary_kernel<Op, T>(in, layout);
  }
};

// The factors stay double and are converted to T inside f, so one record can serve different
// element types.
struct AffineRecord : Map1<AffineRecord> {
  double mul, add;
  template <class T>
  Result<HostVec<T>> f(std::span<const T> in, const Layout& layout) const {
    return affine_kernel<T>(in, layout, affine_param<T>(mul), affine_param<T>(add));
  }
};

TEST(UnaryStorage, KernelsServeTheStorageFrame) {
  const CpuStorage f32(HostVec<float>{1.0f, -4.0f, 9.0f, -16.0f});
  // Strides {1, 2} transpose the 2 x 2 buffer: the view reads 1, 9, -4, -16.
  const Layout tr = testing_util::view({2, 2}, {1, 2});
  auto abs = UnaryRecord<Abs>{}.map(f32, tr);
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->dtype(), DType::F32);
  auto vals = abs->as_slice<float>();
  ASSERT_TRUE(vals.ok());
  EXPECT_EQ(std::vector<float>(vals->begin(), vals->end()), (std::vector<float>{1, 9, 4, 16}));

  const CpuStorage i16(HostVec<int16_t>{-3, 0, 5});
  auto sign = UnaryRecord<Sign>{}.map(i16, testing_util::view({3}, {1}));
  ASSERT_TRUE(sign.ok());
  auto s = sign->as_slice<int16_t>();
  EXPECT_EQ(std::vector<int16_t>(s->begin(), s->end()), (std::vector<int16_t>{-1, 0, 1}));

  // The empty braces initialise the Map1 base, which comes before mul and add in aggregate order;
  // -3 then gives -3 * 2 + 1 = -5.
  auto aff = AffineRecord{{}, 2.0, 1.0}.map(i16, testing_util::view({3}, {1}));
  ASSERT_TRUE(aff.ok());
  auto a = aff->as_slice<int16_t>();
  EXPECT_EQ(std::vector<int16_t>(a->begin(), a->end()), (std::vector<int16_t>{-5, 1, 11}));
}

}  // namespace
}  // namespace ondrel
