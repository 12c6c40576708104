// Tensor views: shared storage, identities, layouts and the engine's errors.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "ondrel/tensor.hpp"
#include "kernel_test_util.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ktest::err;
using ttest::kCpu;
using ttest::range_f32;
using ttest::values;

// Checks that view operations read and write the storage of the tensor they came from, changing
// only shape, strides and start offset, and that layouts which cannot be reshaped in place get
// fresh storage. Elements made by range_f32 equal their row-major index, so an expected value also
// names the storage position that a view reads. Comparing id() separates calls that hand back the
// same tensor from calls that build a new one. Failures are compared by message text through err.
// The tests share no tensors.
TEST(TensorViews, ShareStorage) {
  Tensor t = Tensor::zeros_impl(Shape({2, 3}), DType::F32, kCpu, false).value();
  Tensor row = t.narrow(0, 1, 1).value();
  Tensor tt = t.t().value();
  EXPECT_TRUE(row.same_storage(t));
  EXPECT_TRUE(tt.same_storage(t));
  Tensor src = Tensor::from_vec(std::vector<float>{7, 8, 9}, Shape({1, 3}), kCpu).value();
  // The row starts at element 3 of t, so 7, 8, 9 land in elements 3 to 5. The transposed view was
  // built before the write and still sees it, reading positions 0, 3, 1, 4, 2, 5.
  ASSERT_TRUE(row.slice_set(src, 0, 0).ok());
  EXPECT_EQ(values(t), (std::vector<float>{0, 0, 0, 7, 8, 9}));
  EXPECT_EQ(values(tt), (std::vector<float>{0, 7, 0, 8, 0, 9}));
}

// A watch on a storage lasts while any tensor of the storage does, views
// included, and no longer: a fresh storage is never taken for the dead one.
TEST(TensorViews, StorageWatchExpiresWithTheLastBodyOfItsCell) {
  std::optional<Tensor> t = Tensor::zeros_impl(Shape({2, 3}), DType::F32, kCpu, false).value();
  std::optional<Tensor> row = t->narrow(0, 1, 1).value();
  std::weak_ptr<const void> watch = t->storage_watch();
  // Two weak pointers share an owner when neither orders before the other. This comparison also
  // works once they have expired, which the last check needs.
  EXPECT_FALSE(watch.owner_before(row->storage_watch()) || row->storage_watch().owner_before(watch));
  t.reset();
  EXPECT_FALSE(watch.expired());
  row.reset();
  EXPECT_TRUE(watch.expired());
  Tensor fresh = Tensor::zeros_impl(Shape({2, 3}), DType::F32, kCpu, false).value();
  EXPECT_FALSE(fresh.storage_watch().expired());
  // The expired watch still keeps its control block allocated, so the new storage's block cannot
  // take the same address, even if the element memory is reused.
  EXPECT_TRUE(watch.owner_before(fresh.storage_watch()) || fresh.storage_watch().owner_before(watch));
}

TEST(TensorViews, NarrowSqueezeUnsqueeze) {
  Tensor t = range_f32(Shape({4, 6}));
  EXPECT_EQ(t.narrow(1, 0, 6).value().id(), t.id());
  Tensor n = t.narrow(1, 2, 3).value();
  EXPECT_EQ(n.layout().start_offset(), 2u);
  EXPECT_EQ(values(n)[0], 2.f);
  // A start equal to the dimension length is accepted when the length is zero; a start of 7 fails
  // even then.
  EXPECT_EQ(t.narrow(1, 6, 0).value().elem_count(), 0u);
  EXPECT_EQ(err(t.narrow(1, 4, 3)), "narrow invalid args start + len > dim_len: [4, 6], dim: 1, start: 4, len:3");
  EXPECT_EQ(err(t.narrow(1, 7, 0)), "narrow invalid args start > dim_len: [4, 6], dim: 1, start: 7, len:0");
  // Here 1 + max wraps to 0, which a plain start + len comparison would accept. The message must
  // still report the range error, whose text begins after a 20-character prefix.
  EXPECT_EQ(err(t.narrow(1, 1, std::numeric_limits<std::size_t>::max())).find("start + len > dim_len"), 20u);
  EXPECT_EQ(err(t.narrow(2, 0, 1)), "narrow: dimension index 2 out of range for shape [4, 6]");

  // Dimension 0 has size 4, so there is nothing to squeeze: the same tensor comes back instead of
  // an error.
  EXPECT_EQ(t.squeeze(0).value().id(), t.id());
  Tensor s = range_f32(Shape({6})).narrow(0, 2, 3).value().unsqueeze(0).value();
  EXPECT_EQ(s.dims(), (std::vector<std::size_t>{1, 3}));
  Tensor sq = s.squeeze(0).value();
  EXPECT_EQ(sq.layout().start_offset(), 2u);
  EXPECT_EQ(values(sq), (std::vector<float>{2, 3, 4}));
  Tensor u = range_f32(Shape({2, 3})).unsqueeze(0).value();
  // A size-1 axis is only indexed at 0, so its stride never moves the position. The expected value
  // is nevertheless fixed: 3, as for the axis it precedes, not the 6 of a full row-major layout.
  EXPECT_EQ(u.layout().stride(), (std::vector<std::size_t>{3, 3, 1}));
  Tensor ue = range_f32(Shape({2, 3})).unsqueeze(2).value();
  EXPECT_EQ(ue.dims(), (std::vector<std::size_t>{2, 3, 1}));
  EXPECT_EQ(ue.layout().stride().back(), 1u);
  EXPECT_EQ(err(range_f32(Shape({2, 3})).unsqueeze(4)), "unsqueeze: dimension index 4 out of range for shape [2, 3]");
  Tensor sd = range_f32(Shape({2, 1, 4, 1}));
  EXPECT_EQ(sd.squeeze_dims(std::vector<std::size_t>{}).value().id(), sd.id());
  // Both indices refer to the original shape. Removing axis 1 first and then counting again would
  // leave no axis 3.
  EXPECT_EQ(sd.squeeze_dims(std::vector<std::size_t>{1, 3}).value().dims(), (std::vector<std::size_t>{2, 4}));
}

TEST(TensorViews, TransposePermuteBroadcast) {
  Tensor t = range_f32(Shape({2, 3}));
  EXPECT_EQ(t.transpose(1, 1).value().id(), t.id());
  Tensor tt = t.t().value();
  EXPECT_EQ(tt.layout().stride(), (std::vector<std::size_t>{1, 3}));
  EXPECT_FALSE(tt.is_contiguous());
  EXPECT_EQ(values(tt), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(err(range_f32(Shape({3})).t()), "unexpected rank, expected: 2, got: 1 ([3])");
  EXPECT_EQ(err(t.transpose(2, 0)), "transpose: dimension index 2 out of range for shape [2, 3]");

  Tensor p3 = range_f32(Shape({2, 3, 4}));
  Tensor p = p3.permute(std::vector<std::size_t>{2, 0, 1}).value();
  EXPECT_EQ(p.dims(), (std::vector<std::size_t>{4, 2, 3}));
  // Entry i of the list names the source axis for result axis i, so source strides 12, 4, 1 become
  // 1, 12, 4.
  EXPECT_EQ(p.layout().stride(), (std::vector<std::size_t>{1, 12, 4}));
  EXPECT_EQ(err(p3.permute(std::vector<std::size_t>{1, 0})), "dimension mismatch in permute, tensor [2, 3, 4], dims: [1, 0]");
  EXPECT_EQ(err(p3.permute(std::vector<std::size_t>{1, 0, 1})), "permute: duplicate dim index [1, 0, 1] for shape [2, 3, 4]");
  Tensor id = t.permute(std::vector<std::size_t>{0, 1}).value();
  // An identity permutation still yields a new id, unlike transpose(1, 1) above.
  EXPECT_FALSE(id.id() == t.id());

  Tensor col = range_f32(Shape({3, 1}));
  Tensor b = col.broadcast_as(Shape({2, 3, 4})).value();
  // Shapes align at the right: [3, 1] is read as [1, 3, 1]. The added axis and the stretched one
  // get stride 0, so they repeat elements without copying.
  EXPECT_EQ(b.layout().stride(), (std::vector<std::size_t>{0, 1, 0}));
  EXPECT_FALSE(col.broadcast_as(col.shape()).value().id() == col.id());
  EXPECT_EQ(err(range_f32(Shape({3})).broadcast_as(Shape({2}))), "cannot broadcast [3] to [2]");
  EXPECT_EQ(range_f32(Shape({3})).broadcast_left(std::vector<std::size_t>{2}).value().dims(),
            (std::vector<std::size_t>{2, 3}));
}

TEST(TensorViews, SoleOwner) {
  Tensor t = Tensor::zeros_impl(Shape({2, 3}), DType::F32, kCpu, false).value();
  EXPECT_TRUE(t.sole_owner());
  {
    Tensor copy = t;
    EXPECT_FALSE(t.sole_owner());
    EXPECT_FALSE(copy.sole_owner());
  }
  EXPECT_TRUE(t.sole_owner());
  {
    Tensor row = t.narrow(0, 1, 1).value();
    EXPECT_FALSE(t.sole_owner());
    EXPECT_FALSE(row.sole_owner());
  }
  EXPECT_TRUE(t.sole_owner());
  // The temporary transpose is gone after this statement, and making it contiguous needs new
  // storage, so fresh shares nothing with t.
  Tensor fresh = t.t().value().contiguous().value();
  EXPECT_TRUE(fresh.sole_owner());
  Tensor view = t.reshape(Shape({6})).value();
  // The assignment drops t's hold on the old storage, leaving view as its single owner; t now
  // shares storage with fresh instead.
  t = fresh;
  EXPECT_TRUE(view.sole_owner());
}

TEST(TensorViews, ReshapeContiguousChunk) {
  Tensor t = range_f32(Shape({2, 3}));
  Tensor tt = t.t().value();
  // Six elements in transposed order cannot be described by one stride, so reshape copies them in
  // the view's row-major order.
  Tensor r = tt.reshape(Shape({6})).value();
  EXPECT_FALSE(r.same_storage(t));
  EXPECT_EQ(r.to_vec1<float>().value(), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  Tensor off = range_f32(Shape({11})).narrow(0, 5, 6).value();
  Tensor rv = off.reshape(Shape({2, 3})).value();
  EXPECT_TRUE(rv.same_storage(off));
  // A start offset alone does not force a copy: the elements are adjacent, so the reshaped view
  // keeps offset 5.
  EXPECT_EQ(rv.layout().start_offset(), 5u);
  EXPECT_EQ(err(t.reshape(Shape({4}))), "shape mismatch in reshape, lhs: [2, 3], rhs: [4]");
  Tensor s0 = Tensor::from_vec(std::vector<float>{4}, Shape(), kCpu).value();
  EXPECT_EQ(s0.flatten_all().value().dims(), (std::vector<std::size_t>{1}));
  Tensor r1 = range_f32(Shape({3}));
  EXPECT_EQ(r1.flatten_all().value().id(), r1.id());
  EXPECT_EQ(t.contiguous().value().id(), t.id());
  Tensor c = tt.contiguous().value();
  EXPECT_TRUE(c.is_contiguous());
  EXPECT_EQ(c.dims(), (std::vector<std::size_t>{3, 2}));

  Tensor seven = range_f32(Shape({7, 2}));
  // 7 / 3 gives 2 with remainder 1, and the earliest piece takes the extra row. The last piece
  // starts at row 5, whose first element is 5 * 2 = 10.
  auto pieces = seven.chunk(3, 0).value();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].dims()[0], 3u);
  EXPECT_EQ(pieces[1].dims()[0], 2u);
  EXPECT_EQ(pieces[2].dims()[0], 2u);
  EXPECT_EQ(values(pieces[2])[0], 10.f);
  // Fewer rows than requested pieces gives one piece per row, and an empty axis gives none, so
  // callers must use the returned size.
  EXPECT_EQ(range_f32(Shape({2})).chunk(3, 0).value().size(), 2u);
  EXPECT_EQ(range_f32(Shape({0})).chunk(3, 0).value().size(), 0u);
  EXPECT_EQ(seven.chunk(1, 0).value()[0].id(), seven.id());
  EXPECT_FALSE(seven.chunk(0, 0).ok());
}

}  // namespace
}  // namespace ondrel
