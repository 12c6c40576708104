// Custom operations: forwards by backend, default refusals, in-place writes.
#include <gtest/gtest.h>

#include <vector>

#include "ondrel/custom_op.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ttest::kCpu;

// Doubles every element of an F32 view into a new contiguous storage.
struct Twice : CustomOp1 {
  std::string name() const override { return "twice"; }
  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& s, const Layout& l) const override {
    auto v = ONDREL_TRY(s.as_slice<float>());
    HostVec<float> out;
    // The offsets come in the view's logical order, not in storage order, so a transposed or
    // narrowed input is read correctly and the output is packed row by row.
    for (std::size_t off : l.strided_index()) out.push_back(2 * v[off]);
    return std::pair{CpuStorage(std::move(out)), l.shape()};
  }
};

// Walks both layouts in step, so the operands may have different strides. The loop ends when
// either runs out, and the result takes the left shape, which presumes equal shapes.
struct AddPair : CustomOp2 {
  std::string name() const override { return "add-pair"; }
  FwdResult<CpuStorage> cpu_fwd(const CpuStorage& a, const Layout& la, const CpuStorage& b,
                                const Layout& lb) const override {
    auto va = ONDREL_TRY(a.as_slice<float>());
    auto vb = ONDREL_TRY(b.as_slice<float>());
    HostVec<float> out;
    auto ia = la.strided_index(), ib = lb.strided_index();
    for (auto x = ia.next(), y = ib.next(); x && y; x = ia.next(), y = ib.next()) out.push_back(va[*x] + vb[*y]);
    return std::pair{CpuStorage(std::move(out)), la.shape()};
  }
};

struct Fill7 : InplaceOp1 {
  std::string name() const override { return "fill7"; }
  // Writes go only to offsets the layout yields, so elements of the same storage outside the view
  // keep their values.
  Status cpu_fwd(CpuStorage& s, const Layout& l) const override {
    auto v = ONDREL_TRY(s.as_mut_slice<float>());
    for (std::size_t off : l.strided_index()) v[off] = 7;
    return {};
  }
};

TEST(CustomOps, ForwardsAndRefusals) {
  Tensor t = Tensor::from_vec(std::vector<float>{1, 2, 3, 4, 5, 6}, Shape({2, 3}), kCpu).value();
  // The transpose reads 1, 4, 2, 5, 3, 6, which doubles to 2, 8, 4, 10, 6, 12. Ignoring the
  // strides would give 2, 4, 6 and so on.
  Tensor d = t.t().value().apply_op1_no_bwd(Twice()).value();
  EXPECT_EQ(d.dims(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(d.flatten_all().value().to_vec1<float>().value(), (std::vector<float>{2, 8, 4, 10, 6, 12}));
  EXPECT_TRUE(d.op().is_none());
  Tensor s = t.apply_op2_no_bwd(t, AddPair()).value();
  EXPECT_EQ(s.flatten_all().value().to_vec1<float>().value(), (std::vector<float>{2, 4, 6, 8, 10, 12}));

  // Row 1 covers the elements 4, 5, 6. Reading the sevens back through t shows that the view
  // writes into shared storage.
  Tensor row = t.narrow(0, 1, 1).value();
  ASSERT_TRUE(row.inplace_op1(Fill7()).ok());
  EXPECT_EQ(t.flatten_all().value().to_vec1<float>().value(), (std::vector<float>{1, 2, 3, 7, 7, 7}));

  // These operations define just a CPU forward, so Metal storage reaches the default refusal,
  // which quotes name().
  Storage ms(MetalStorage(MetalDevice::unbacked(), 6, DType::F32));
  Tensor m = Tensor::from_storage(std::move(ms), Shape({2, 3}), BackpropOp::none(), false);
  EXPECT_EQ(m.apply_op1_no_bwd(Twice()).error().message(), "Metal error no metal implementation for twice");
  EXPECT_EQ(m.inplace_op1(Fill7()).error().message(), "Metal error no metal implementation for fill7");
  // rfind at position 0 is a prefix test, leaving the device descriptions that follow unchecked.
  EXPECT_EQ(t.apply_op2_no_bwd(m, AddPair()).error().message().rfind("device mismatch in add-pair, lhs: ", 0), 0u);
  EXPECT_EQ(Twice().bwd(t, t, t).error().message(), "backward is not supported for twice");
}

}  // namespace
}  // namespace ondrel
