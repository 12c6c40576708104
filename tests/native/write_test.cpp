// In-place write-through: the checks before a write and the strided write.
#include <gtest/gtest.h>

#include "native_env.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_write.hpp"
#include "tensor/write_barrier.hpp"
#include "native_tensors.hpp"

using namespace torch_c;
using namespace torch_c::tensor;
using native_env::error_of;
using ondrel::Tensor;

namespace {

using native_tensors::f32;

// Flattening goes in index order, so a strided or shifted view reads back as it is indexed, not as
// it lies in memory.
std::vector<float> values(const Tensor& t) { return t.flatten_all().value().to_vec1<float>().value(); }

constexpr const char* kOverlap =
    "unsupported operation: more than one element of the written-to tensor refers to a single memory location. "
    "Please clone() the tensor before performing the operation.";

}  // namespace

TEST(WriteInto, ExpandedReceiverIsRefusedUnlessOverlapIsAllowed) {
  Tensor base = f32({0, 0, 0}, {3});
  // Both rows of the 2x3 view sit on the same three elements: (0, j) and (1, j) name one location.
  Tensor expanded = base.broadcast_as(ondrel::Shape({2, 3})).value();
  PyTensorBase recv = PyTensorBase::new_(expanded);
  PyTensorBase src = PyTensorBase::new_(f32({1, 2, 3, 4, 5, 6}, {2, 3}));
  EXPECT_EQ(error_of([&] { write_into(recv, "aten.add_.Tensor", src, false); }), kOverlap);
  EXPECT_EQ(values(base), (std::vector<float>{0, 0, 0}));
  // With overlap allowed the elements go in row-major order: 1, 2, 3 land first and 4, 5, 6 then
  // replace them.
  write_into(recv, "aten.fill_.Scalar", src, true);
  EXPECT_EQ(values(base), (std::vector<float>{4, 5, 6}));  // the last row wins

  // A size-1 dimension with stride 0 does not overlap.
  Tensor one = f32({7}, {1}).broadcast_as(ondrel::Shape({1, 1})).value();
  EXPECT_FALSE(has_internal_overlap(one.layout()));
}

TEST(WriteInto, StridedReceiversGetRowMajorValues) {
  Tensor base = f32({0, 0, 0, 0, 0, 0}, {2, 3});
  // View element (i, j) is base element (j, i), so the source rows {1, 2}, {3, 4}, {5, 6} become
  // base columns and the first base row reads 1, 3, 5.
  PyTensorBase t = PyTensorBase::new_(base.transpose(0, 1).value());
  write_into(t, "aten.add_.Tensor", PyTensorBase::new_(f32({1, 2, 3, 4, 5, 6}, {3, 2})), false);
  EXPECT_EQ(values(base), (std::vector<float>{1, 3, 5, 2, 4, 6}));

  Tensor line = f32({9, 0, 0, 0}, {4});
  // The view starts one element into the storage; the 9 in front of it must survive the write.
  PyTensorBase tail = PyTensorBase::new_(line.narrow(0, 1, 3).value());
  write_into(tail, "aten.add_.Tensor", PyTensorBase::new_(f32({1, 2, 3}, {3})), false);
  EXPECT_EQ(values(line), (std::vector<float>{9, 1, 2, 3}));

  // A source over the receiver's own storage is read before anything is written.
  PyTensorBase head = PyTensorBase::new_(line.narrow(0, 0, 3).value());
  // The source is 9, 1, 2 at places 0 to 2 and the receiver is places 1 to 3. Copying one element
  // at a time from the front would smear the 9 over the whole line.
  write_into(tail, "aten.copy_.default", head, false);
  EXPECT_EQ(values(line), (std::vector<float>{9, 9, 1, 2}));

  // Squeezing the only dimension gives rank zero, which still holds one element to write; the
  // empty tensors below have none and must pass without an error.
  Tensor scalar = f32({5}, {1}).squeeze(0).value();
  write_into(PyTensorBase::new_(scalar), "aten.mul_.Scalar", PyTensorBase::new_(f32({8}, {1}).squeeze(0).value()),
             false);
  EXPECT_EQ(scalar.to_scalar<float>().value(), 8.0f);
  write_into(PyTensorBase::new_(f32({}, {0})), "aten.mul_.Scalar", PyTensorBase::new_(f32({}, {0})), false);
}

TEST(WriteInto, MismatchesAndBarriersRefuseBeforeWriting) {
  Tensor u8 = Tensor::from_vec(std::vector<uint8_t>{1, 0}, ondrel::Shape({2}), ondrel::Device::cpu()).value();
  PyTensorBase recv = PyTensorBase::new_(u8);
  // Both wrappers share one uint8 tensor, so only the dtype they report differs, and that alone
  // must cause the refusal.
  PyTensorBase as_bool = PyTensorBase::boolean(u8);
  EXPECT_EQ(error_of([&] { write_into(recv, "aten.mul_.Tensor", as_bool, false); }),
            "aten.mul_.Tensor: torch._C shim internal error -- an in-place op tried to write a torch.bool value into "
            "a torch.uint8 tensor. In-place ops cast into the receiver's dtype; changing it is `replace_with`'s job, "
            "not this one's (tensor::write_into)");
  PyTensorBase f = PyTensorBase::new_(f32({1, 2}, {2}));
  // The shapes have to match exactly here: three values for two places are refused.
  EXPECT_EQ(error_of([&] { write_into(f, "aten.add_.Tensor", PyTensorBase::new_(f32({1, 2, 3}, {3})), false); }),
            "aten.add_.Tensor: torch._C shim internal error -- an in-place op computed a [3] replacement for a [2] "
            "receiver (tensor::write_into)");

  Tensor base = f32({1, 2}, {2});
  PyTensorBase r = PyTensorBase::new_(base);
  auto owner = std::make_shared<Tensor>(base);
  // The barrier is given the storage address, and r was built from the same tensor, so a write
  // through r meets it.
  auto barrier = write_barrier::StridedBarrier::over_storages({&*base.storage()}, {owner}, "the barrier's reason");
  std::string msg = error_of([&] { write_into(r, "aten.add_.Tensor", PyTensorBase::new_(f32({5, 6}, {2})), false); });
  EXPECT_EQ(msg, "aten.add_.Tensor: the barrier's reason");
  EXPECT_EQ(values(base), (std::vector<float>{1, 2}));
  // Dropping the barrier lifts the refusal, and the same write through the same receiver now
  // succeeds.
  barrier.reset();
  write_into(r, "aten.add_.Tensor", PyTensorBase::new_(f32({5, 6}, {2})), false);
  EXPECT_EQ(values(base), (std::vector<float>{5, 6}));
}
