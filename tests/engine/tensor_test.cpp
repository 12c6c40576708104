// The tensor handle: identities, construction from host data and from
// nothing, read-back in logical order, conversions, dims, and the storage's
// reader-writer lock with its poison rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ondrel/tensor.hpp"
#include "tensor_test_util.hpp"

namespace ondrel {
namespace {

using ttest::kCpu;

Tensor f32_tensor(std::vector<float> v, Shape shape) { return Tensor::from_vec(std::move(v), std::move(shape), kCpu).value(); }

Tensor view(const Tensor& t, std::vector<std::size_t> dims, std::vector<std::size_t> stride, std::size_t offset) {
  return t.share_storage(Layout(Shape(std::move(dims)), std::move(stride), offset), BackpropOp::none());
}

TEST(TensorHandle, IdentitiesAreFreshAndShared) {
  Tensor a = Tensor::zeros_impl(Shape({2}), DType::F32, kCpu, false).value();
  Tensor b = Tensor::zeros_impl(Shape({2}), DType::F32, kCpu, false).value();
  EXPECT_GE(a.id().value, 1u);
  EXPECT_EQ(b.id().value, a.id().value + 1);
  Tensor c = a;
  EXPECT_EQ(c.id(), a.id());
  Tensor v = view(a, {2}, {1}, 0);
  EXPECT_FALSE(v.id() == a.id());
  EXPECT_TRUE(v.same_storage(a));
}

TEST(TensorHandle, FromVecAndReadBack) {
  Tensor t = f32_tensor({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  EXPECT_TRUE(t.op().is_none());
  EXPECT_FALSE(t.is_variable());
  EXPECT_EQ(t.layout().start_offset(), 0u);
  EXPECT_EQ(t.layout().stride(), (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(t.elem_count(), 6u);
  EXPECT_EQ(view(t, {6}, {1}, 0).to_vec1<float>().value(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Logical order of strided views.
  EXPECT_EQ(view(t, {3, 2}, {1, 3}, 0).dims(), (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(view(t, {6}, {1}, 0).dims().size(), 1u);
  EXPECT_EQ(view(t, {2}, {3}, 1).to_vec1<float>().value(), (std::vector<float>{2, 5}));
  EXPECT_EQ(view(t, {3}, {1}, 2).to_vec1<float>().value(), (std::vector<float>{3, 4, 5}));
  // A rank-0 view at offset 5.
  EXPECT_EQ(view(t, {}, {}, 5).to_scalar<float>().value(), 6.0f);
}

TEST(TensorHandle, ReadBackRefusals) {
  Tensor t = f32_tensor({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  EXPECT_EQ(t.to_vec1<float>().error().message(), "unexpected rank, expected: 1, got: 2 ([2, 3])");
  Tensor r1 = f32_tensor({1}, Shape({1}));
  EXPECT_EQ(r1.to_scalar<float>().error().message(), "unexpected rank, expected: 0, got: 1 ([1])");
  Tensor d = Tensor::from_vec(std::vector<double>{1.0}, Shape({1}), kCpu).value();
  EXPECT_EQ(d.to_vec1<float>().error().message(), "unexpected dtype, expected: F32, got: F64");
}

TEST(TensorHandle, DimsAndChecks) {
  Tensor t = Tensor::zeros_impl(Shape({4, 5}), DType::U8, kCpu, false).value();
  EXPECT_EQ(t.dim(1).value(), 5u);
  EXPECT_EQ(t.dim(2).error().message(), "dim: dimension index 2 out of range for shape [4, 5]");
  EXPECT_EQ(t.check_dim(2, "cat").error().message(), "cat: dimension index 2 out of range for shape [4, 5]");
  EXPECT_TRUE(t.check_dim(1, "cat").ok());
  Tensor r3 = Tensor::zeros_impl(Shape({1, 2, 3}), DType::U8, kCpu, false).value();
  EXPECT_EQ(r3.dims4().error().message(), "unexpected rank, expected: 4, got: 3 ([1, 2, 3])");
  EXPECT_EQ(Tensor::zeros_impl(Shape({2, 0, 3}), DType::U8, kCpu, false).value().elem_count(), 0u);
  EXPECT_EQ(Tensor::zeros_impl(Shape(), DType::U8, kCpu, false).value().elem_count(), 1u);
}

TEST(TensorConstruction, FromSlicesScalarsAndFills) {
  std::vector<int16_t> data = {1, -2, 3};
  std::vector<std::size_t> dims = {3};
  Tensor s = Tensor::from_slice<int16_t>(data, dims, kCpu).value();
  data[0] = 100;  // the tensor holds a copy
  EXPECT_EQ(s.to_vec1<int16_t>().value(), (std::vector<int16_t>{1, -2, 3}));
  Tensor sc = Tensor::new_scalar(2.5, kCpu).value();
  EXPECT_EQ(sc.rank(), 0u);
  EXPECT_EQ(sc.dtype(), DType::F64);
  EXPECT_EQ(sc.to_scalar<double>().value(), 2.5);
  Tensor full = Tensor::full(uint8_t{7}, Shape({2, 2}), kCpu).value();
  EXPECT_EQ(view(full, {4}, {1}, 0).to_vec1<uint8_t>().value(), std::vector<uint8_t>(4, 7));
  Tensor ones = Tensor::ones_impl(Shape({3}), DType::F16, kCpu, false).value();
  const std::vector<f16> one_bits = ones.to_vec1<f16>().value();
  for (f16 h : one_bits) EXPECT_EQ(h.bits, 0x3C00);
  Tensor z = Tensor::zeros_impl(Shape(), DType::I64, kCpu, false).value();
  EXPECT_EQ(z.to_scalar<int64_t>().value(), 0);
  // *_like of a view: contiguous, of the view's shape and type.
  Tensor t = f32_tensor({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  Tensor tv = view(t, {3, 2}, {1, 3}, 0);
  Tensor ol = tv.ones_like().value();
  EXPECT_EQ(ol.dims(), (std::vector<std::size_t>{3, 2}));
  EXPECT_TRUE(ol.is_contiguous());
  EXPECT_EQ(view(ol, {6}, {1}, 0).to_vec1<float>().value(), std::vector<float>(6, 1.0f));
  EXPECT_EQ(view(tv.zeros_like().value(), {6}, {1}, 0).to_vec1<float>().value(), std::vector<float>(6, 0.0f));
  // Storage-only types cannot be allocated on the CPU.
  EXPECT_EQ(Tensor::ones_impl(Shape({1}), DType::F4, kCpu, false).error().message(),
            "unsupported dtype F4 for op alloc_uninit");
}

TEST(TensorConstruction, FromRawBytes) {
  // 10 bytes at a misaligned address, F32 of two elements: the first 8 bytes.
  alignas(8) uint8_t buf[12] = {};
  float vals[2] = {1.5f, -3.0f};
  std::memcpy(buf + 1, vals, 8);
  buf[9] = 0xAB;
  buf[10] = 0xCD;
  std::vector<std::size_t> dims = {2};
  Tensor t = Tensor::from_raw_buffer(std::span<const uint8_t>(buf + 1, 10), DType::F32, dims, kCpu).value();
  EXPECT_EQ(t.to_vec1<float>().value(), (std::vector<float>{1.5f, -3.0f}));
  // Aligned I16 and byte types.
  int16_t shorts[3] = {-1, 2, 300};
  std::vector<std::size_t> d3 = {3};
  Tensor i = Tensor::from_raw_buffer(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(shorts), 6), DType::I16, d3,
                                     kCpu).value();
  EXPECT_EQ(i.to_vec1<int16_t>().value(), (std::vector<int16_t>{-1, 2, 300}));
  uint8_t bytes[3] = {0xFF, 0x38, 0x7E};
  Tensor i8 = Tensor::from_raw_buffer(bytes, DType::I8, d3, kCpu).value();
  EXPECT_EQ(i8.to_vec1<int8_t>().value(), (std::vector<int8_t>{-1, 0x38, 0x7E}));
  Tensor f8 = Tensor::from_raw_buffer(bytes, DType::F8E4M3, d3, kCpu).value();
  EXPECT_EQ(f8.to_vec1<f8e4m3>().value()[1].bits, 0x38);
  // Storage-only types keep one opaque byte per element.
  Tensor op = Tensor::from_raw_buffer(bytes, DType::F8E8M0, d3, kCpu).value();
  EXPECT_EQ(op.dtype(), DType::F8E8M0);
  EXPECT_EQ(op.storage()->as_cpu()->len(), 3u);
  EXPECT_EQ(op.to_dtype(DType::F32).error().message(), "unsupported dtype F8E8M0 for op to_dtype");
  auto cuda = Tensor::from_raw_buffer(bytes, DType::F4, d3, Device::cuda(CudaDevice()));
  EXPECT_EQ(cuda.error().message(), "CUDA support not compiled");
}

// Host data that does not hold exactly the shape's elements is refused, so no
// view can ever reach past its storage.
TEST(TensorConstruction, DataMustMatchTheShape) {
  const std::vector<float> four{1, 2, 3, 4};
  const std::vector<std::size_t> big{64, 64};
  const std::size_t huge = std::size_t{1} << 63;
  struct Case {
    const char* what;
    Result<Tensor> got;
    const char* message;
  };
  Case cases[] = {
      {"slice too short", Tensor::from_slice<float>(four, big, kCpu),
       "Shape mismatch, got buffer of size 4 which is compatible with shape [64, 64]"},
      {"vector too long", Tensor::from_vec<float>(four, Shape({3}), kCpu),
       "Shape mismatch, got buffer of size 4 which is compatible with shape [3]"},
      {"overflowing count", Tensor::from_vec<float>(four, Shape({huge, 2, 2}), kCpu),
       "Shape mismatch, got buffer of size 4 which is compatible with shape [9223372036854775808, 2, 2]"},
      {"raw bytes", Tensor::from_raw_buffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(four.data()), 16),
                                            DType::F32, big, kCpu),
       "Shape mismatch, got buffer of size 4 which is compatible with shape [64, 64]"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error().message(), c.message) << c.what;
  }
  // A reshape whose element count wraps around is refused too.
  Tensor t = Tensor::from_vec<int64_t>({1, 2, 3, 4, 5, 6}, Shape({2, 3}), kCpu).value();
  EXPECT_FALSE(t.reshape(Shape({2, (std::size_t{1} << 63) + 3})).ok());
}

TEST(TensorConversion, DTypeAndDevice) {
  Tensor t = f32_tensor({1.5f, -2.5f, 300.0f, 65520.0f}, Shape({4}));
  EXPECT_EQ(t.to_dtype(DType::F32).value().id(), t.id());
  Tensor u8 = t.to_dtype(DType::U8).value();
  EXPECT_EQ(u8.to_vec1<uint8_t>().value(), (std::vector<uint8_t>{1, 0, 255, 255}));
  Tensor h = t.to_dtype(DType::F16).value();
  EXPECT_EQ(h.to_vec1<f16>().value()[3].bits, 0x7C00);
  // A strided view converts in logical order and comes back contiguous.
  Tensor m = f32_tensor({1, 2, 3, 4, 5, 6}, Shape({2, 3}));
  Tensor tr = view(m, {3, 2}, {1, 3}, 0).to_dtype(DType::I64).value();
  EXPECT_TRUE(tr.is_contiguous());
  EXPECT_EQ(view(tr, {6}, {1}, 0).to_vec1<int64_t>().value(), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));

  EXPECT_EQ(t.to_device(kCpu).value().id(), t.id());
  Device metal = Device::metal(MetalDevice::unbacked());
  auto up = t.to_device(metal);
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error().without_backtrace().is<Error::MetalNotBuilt>());
  auto cu = t.to_device(Device::cuda(CudaDevice()));
  EXPECT_TRUE(cu.error().without_backtrace().is<Error::CudaNotBuilt>());
  EXPECT_TRUE(Tensor::from_vec(std::vector<float>{1}, Shape({1}), metal).error().without_backtrace().is<Error::MetalNotBuilt>());
  EXPECT_TRUE(Tensor::zeros_impl(Shape({1}), DType::F32, Device::cuda(CudaDevice()), false)
                  .error().without_backtrace().is<Error::CudaNotBuilt>());
}

TEST(TensorStorageLock, ReadersRunTogetherAndWritersWait) {
  Tensor t = f32_tensor({1, 2, 3}, Shape({3}));
  Tensor v = view(t, {2}, {1}, 1);  // shares the storage
  constexpr int kReaders = 6;
  std::atomic<int> arrived{0}, inside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      auto [guard, layout] = (i % 2 == 0 ? t : v).storage_and_layout();
      ++inside;
      ++arrived;
      // Hold the read lock until every reader holds it at the same time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < kReaders && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      EXPECT_EQ(guard->as_cpu()->len(), 3u);
      --inside;
    });
  }
  std::thread writer([&] {
    while (arrived.load() < kReaders) std::this_thread::yield();
    auto w = v.storage_mut();
    EXPECT_EQ(inside.load(), 0);  // every reader has let go
    w->as_cpu()->as_mut_slice<float>().value()[0] = 10;
  });
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_EQ(arrived.load(), kReaders);
  EXPECT_EQ(t.to_vec1<float>().value()[0], 10.0f);
}

TEST(TensorStorageLock, PanicUnderTheWriteLockPoisons) {
  Tensor t = f32_tensor({1, 2}, Shape({2}));
  Tensor v = view(t, {1}, {1}, 1);
  std::thread th([&] {
    try {
      auto w = t.storage_mut();
      panic("kernel failed halfway");
    } catch (const Panic&) {
    }
  });
  th.join();
  try {
    (void)v.storage();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "called `Result::unwrap()` on an `Err` value");
  }
  EXPECT_THROW((void)t.storage_mut(), Panic);
  EXPECT_THROW((void)t.to_vec1<float>(), Panic);
}

TEST(TensorStorageLock, LockSetNamesEachCellOnceAndWritesThroughItsWriter) {
  Tensor t = f32_tensor({1, 2, 3}, Shape({3}));
  Tensor v = view(t, {2}, {1}, 1);  // the same cell as t
  Tensor u = f32_tensor({4, 5}, Shape({2}));
  {
    // A cell read by one entry and written by another is locked once, for writing.
    StorageLocks locks{{&t}, {&u}, {&v, StorageLocks::Mode::Write}};
    EXPECT_EQ(&locks.read(0), &locks.read(2));
    EXPECT_EQ(&locks.read(2), &locks.write(2));
    EXPECT_NE(&locks.read(0), &locks.read(1));
    locks.write(2).as_cpu()->as_mut_slice<float>().value()[0] = 10;
    EXPECT_THROW((void)locks.write(1), Panic);  // named for reading only
  }
  EXPECT_EQ(t.to_vec1<float>().value()[0], 10.0f);
  EXPECT_NO_THROW((void)t.storage_mut());  // every lock released
}

TEST(TensorStorageLock, PanicInsideALockSetPoisonsOnlyTheWrittenCells) {
  Tensor t = f32_tensor({1, 2}, Shape({2}));
  Tensor u = f32_tensor({3, 4}, Shape({2}));
  Tensor w = f32_tensor({5, 6}, Shape({2}));
  try {
    StorageLocks locks{{&t}, {&u, StorageLocks::Mode::Write}, {&w}};
    panic("kernel failed halfway");
  } catch (const Panic&) {
  }
  EXPECT_THROW((void)u.storage(), Panic);
  EXPECT_EQ(t.to_vec1<float>().value(), (std::vector<float>{1, 2}));
  EXPECT_EQ(w.to_vec1<float>().value(), (std::vector<float>{5, 6}));
  EXPECT_NO_THROW((void)t.storage_mut());
  EXPECT_NO_THROW((void)w.storage_mut());
  // A lock set that names the poisoned cell is refused, and the cells it had
  // locked before reaching it are free again.
  for (StorageLocks::Mode mode : {StorageLocks::Mode::Read, StorageLocks::Mode::Write}) {
    try {
      StorageLocks locks{{&t}, {&w}, {&u, mode}};
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "called `Result::unwrap()` on an `Err` value");
    }
    EXPECT_NO_THROW((void)t.storage_mut());
    EXPECT_NO_THROW((void)w.storage_mut());
  }
  // Leaving a lock set normally poisons nothing, whatever it wrote.
  {
    StorageLocks locks{{&w, StorageLocks::Mode::Write}, {&t, StorageLocks::Mode::Write}};
    locks.write(0).as_cpu()->as_mut_slice<float>().value()[1] = 7;
    EXPECT_EQ(&locks.read(1), &locks.write(1));
  }
  EXPECT_EQ(w.to_vec1<float>().value(), (std::vector<float>{5, 7}));
  EXPECT_EQ(t.to_vec1<float>().value(), (std::vector<float>{1, 2}));
}

TEST(TensorStorageLock, TwoReadEntriesInEitherOrderOrOfOneCell) {
  Tensor a = f32_tensor({1}, Shape({1}));
  Tensor b = f32_tensor({2}, Shape({1}));
  Tensor a_view = view(a, {1}, {1}, 0);  // a's cell again
  struct Case {
    const Tensor* first;
    const Tensor* second;
    float want_first, want_second;
  };
  for (const Case& c : {Case{&a, &b, 1, 2}, Case{&b, &a, 2, 1}, Case{&a, &a_view, 1, 1}, Case{&a, &a, 1, 1}}) {
    {
      StorageLocks locks{{c.first}, {c.second}};
      EXPECT_EQ(locks.read(0).as_cpu()->as_slice<float>().value()[0], c.want_first);
      EXPECT_EQ(locks.read(1).as_cpu()->as_slice<float>().value()[0], c.want_second);
      EXPECT_EQ(&locks.read(0) == &locks.read(1), c.first->same_storage(*c.second));
      EXPECT_THROW((void)locks.write(0), Panic);  // named for reading only
      EXPECT_THROW((void)locks.read(2), Panic);
      // Readers share the cells with further readers.
      StorageLocks again{{c.second}, {c.first}};
    }
    EXPECT_NO_THROW((void)a.storage_mut());  // every lock released
    EXPECT_NO_THROW((void)b.storage_mut());
  }
  // A poisoned cell is refused in either place; the other cell is free again.
  Tensor p = f32_tensor({3}, Shape({1}));
  try {
    StorageLocks locks{{&p, StorageLocks::Mode::Write}};
    panic("kernel failed halfway");
  } catch (const Panic&) {
  }
  for (bool poisoned_first : {true, false}) {
    try {
      StorageLocks locks{{poisoned_first ? &p : &a}, {poisoned_first ? &a : &p}};
      FAIL() << "no panic";
    } catch (const Panic& e) {
      EXPECT_STREQ(e.what(), "called `Result::unwrap()` on an `Err` value");
    }
    EXPECT_NO_THROW((void)a.storage_mut());
  }
}

TEST(TensorStorageLock, EveryEntryOrderOfFourEntriesFindsItsOwnStorage) {
  Tensor a = f32_tensor({1}, Shape({1}));
  Tensor b = f32_tensor({2}, Shape({1}));
  Tensor c = f32_tensor({3}, Shape({1}));
  Tensor b_view = view(b, {1}, {1}, 0);  // b's cell again
  std::vector<const Tensor*> ts{&a, &b, &c, &b_view};
  std::vector<std::size_t> order{0, 1, 2, 3};
  do {
    StorageLocks locks{{ts[order[0]]}, {ts[order[1]]}, {ts[order[2]], StorageLocks::Mode::Write}, {ts[order[3]]}};
    for (std::size_t i = 0; i < 4; ++i) {
      const float want = order[i] == 3 ? 2.0f : static_cast<float>(order[i] + 1);
      EXPECT_EQ(locks.read(i).as_cpu()->as_slice<float>().value()[0], want);
    }
    EXPECT_EQ(&locks.read(2), &locks.write(2));
    EXPECT_THROW((void)locks.write(0), Panic);
    EXPECT_THROW((void)locks.read(4), Panic);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_NO_THROW((void)a.storage_mut());
  EXPECT_NO_THROW((void)b.storage_mut());
  EXPECT_NO_THROW((void)c.storage_mut());
}

TEST(TensorRecords, BodiesMadeOnOneThreadAndDroppedOnAnotherKeepTheirValues) {
  // Each result's body and storage cell come from the making thread's kept
  // records and go back to those of the thread that drops them; threads end
  // with records kept. Every result must still read as made, every view
  // must outlive the body it was taken from.
  constexpr int kRounds = 4, kPerRound = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Tensor> made;
    std::thread maker([&] {
      for (int i = 0; i < kPerRound; ++i) {
        Tensor a = f32_tensor({static_cast<float>(i), 1}, Shape({2}));
        made.push_back(a.add(a).value());
      }
    });
    maker.join();
    std::vector<Tensor> views;
    std::thread dropper([&] {
      for (int i = 0; i < kPerRound; ++i) {
        views.push_back(view(made[i], {1}, {1}, 1));
        Tensor again = made[i].add(made[i]).value();
        EXPECT_EQ(again.to_vec1<float>().value(), (std::vector<float>{4.0f * i, 4})) << i;
      }
      made.clear();
    });
    dropper.join();
    for (const Tensor& v : views) EXPECT_EQ(v.to_vec1<float>().value(), std::vector<float>{2});
  }
}

TEST(TensorRecords, LayoutsOfNewBodiesHoldTheirOwnDimsAndStrides) {
  // A dropped body's dimension and stride vectors serve the thread's next
  // layouts: a body of any rank made after bodies of other ranks were dropped
  // holds exactly its own dims and row-major strides, and a copy of its shape
  // equals it.
  struct Case {
    Shape shape;
    std::vector<std::size_t> stride;
  } cases[] = {
      {Shape({2, 3, 4}), {12, 4, 1}},
      {Shape(std::vector<std::size_t>{}), {}},
      {Shape({5}), {1}},
      {Shape({2, 0, 3}), {3, 3, 1}},
      {Shape({1, 1}), {1, 1}},
      {Shape({2, 1, 2, 1, 2, 1, 2, 1, 2}), {16, 16, 8, 8, 4, 4, 2, 2, 1}},
      {Shape({3, 2}), {2, 1}},
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Tensor> alive;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[(k * (round + 2)) % std::size(cases)];
      Tensor t = Tensor::zeros_impl(c.shape, DType::F32, Device::cpu(), false).value();
      EXPECT_EQ(t.dims(), c.shape.dims()) << c.shape.debug();
      EXPECT_EQ(t.layout().stride(), c.stride) << c.shape.debug();
      EXPECT_EQ(Shape(t.shape()), c.shape) << c.shape.debug();
      if (k % 2 == 0) alive.push_back(t);
    }
  }
}

TEST(TensorStorageLock, OppositeOperandOrdersInTwoThreadsDoNotDeadlock) {
  // a -> b in one thread and b -> a in the other, reading one and writing the
  // other storage: locks taken in operand order would deadlock here.
  Tensor a = f32_tensor(std::vector<float>(64, 1.0f), Shape({64}));
  Tensor b = f32_tensor(std::vector<float>(64, 2.0f), Shape({64}));
  auto run = [](const Tensor& dst, const Tensor& src) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(dst.slice_set(src, 0, 0).ok());
      ASSERT_TRUE(dst.add(src).ok());
    }
  };
  std::thread one([&] { run(a, b); });
  std::thread two([&] { run(b, a); });
  one.join();
  two.join();
  const std::vector<float> va = a.to_vec1<float>().value(), vb = b.to_vec1<float>().value();
  EXPECT_TRUE(va == vb);
}

}  // namespace
}  // namespace ondrel
