// The TensorBase payload: representations and their refusals, meta storages,
// views and data pointers, re-classing and marking.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "native_env.hpp"
#include "objects/storage.hpp"
#include "python/gil.hpp"
#include "tensor/tensor.hpp"
#include "native_tensors.hpp"

using namespace torch_c;
using namespace torch_c::tensor;
using native_env::error_of;
using ondrel::DType;
using ondrel::Tensor;

namespace {

using native_tensors::f32;
using native_tensors::of;

// The null format string means a call without arguments. Tests that expect an exception use
// PyObject_CallMethod directly instead, because they need the raw null result and the pending
// error.
PyRef call_method(PyObject* o, const char* name) {
  return PyRef::checked(PyObject_CallMethod(o, name, nullptr));
}

long long as_ll(const PyRef& r) { return PyLong_AsLongLong(r.get()); }

// Zero-filled and sized 4 x 256 = 1024 elements. A row of 256 is a whole number of blocks both for
// the 32-element blocks of Q8_0 and for the 256-element blocks of Q4K, so one helper serves both
// formats.
std::shared_ptr<const quant::QTensor> qtensor(quant::GgmlDType f) {
  return std::make_shared<const quant::QTensor>(ondrel::quantized::cpu_zeros(f, 4 * 256), ondrel::Shape{4, 256});
}

}  // namespace

TEST(TensorPayload, MetaByteCountsAndStorageIdentities) {
  // The byte count comes from the furthest element reached, not from the product of the sizes:
  // (1*3 + 2*1 + 1) elements * 4 bytes = 24. The transposed strides below reach 1*1 + 2*2 + 1 = 6
  // elements as well.
  EXPECT_EQ(meta_nbytes(std::vector<std::size_t>{2, 3}, std::vector<std::size_t>{3, 1}, TorchDType::Float32), 24u);
  EXPECT_EQ(meta_nbytes(std::vector<std::size_t>{2, 3}, std::vector<std::size_t>{1, 2}, TorchDType::Float32), 24u);
  // With stride 0 the four positions share one element, so 4 bytes are enough.
  EXPECT_EQ(meta_nbytes(std::vector<std::size_t>{4}, std::vector<std::size_t>{0}, TorchDType::Float32), 4u);
  // A zero size anywhere means nothing is addressed, so the count is 0 rather than the one element
  // the furthest-offset formula would start from. Rank zero, below, is the opposite case: one
  // element of 8 bytes.
  EXPECT_EQ(meta_nbytes(std::vector<std::size_t>{2, 0, 3}, std::vector<std::size_t>{0, 3, 1}, TorchDType::Float32), 0u);
  EXPECT_EQ(meta_nbytes({}, {}, TorchDType::Float64), 8u);
  // Int2 is counted at one whole byte per element, with no packing: 5 elements take 5 bytes.
  EXPECT_EQ(meta_nbytes(std::vector<std::size_t>{5}, std::vector<std::size_t>{1}, TorchDType::Int2), 5u);

  PyTensorBase a = PyTensorBase::meta({2, 3}, TorchDType::Float32);
  PyTensorBase b = PyTensorBase::meta({2}, TorchDType::Float32);
  const MetaRepr* ma = a.as_meta();
  ASSERT_NE(ma, nullptr);
  // Ids are handed out consecutively, so this holds only while no other meta storage is created
  // between a and b.
  EXPECT_EQ(b.as_meta()->storage_id, ma->storage_id + 1);
  EXPECT_EQ(ma->storage->nbytes, 24u);
  // Three elements from offset 3 cover elements 3 to 5 of the 6 allocated. The view shares both
  // the id and the MetaStorage object of its base, which is how aliasing between meta tensors is
  // recognised.
  std::optional<PyTensorBase> view = a.meta_view({3}, {1}, 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->as_meta()->storage_id, ma->storage_id);
  EXPECT_EQ(view->as_meta()->storage.get(), ma->storage.get());
  PyTensorBase copy = a.payload_copy();
  EXPECT_EQ(copy.as_meta()->storage_id, ma->storage_id);
  // A tensor that holds data has no meta storage to view, so the result is an empty optional
  // rather than an exception.
  EXPECT_FALSE(PyTensorBase::new_(of<float>({1.0f})).meta_view({1}, {1}, 0));
  EXPECT_EQ(error_of([&] { a.tensor(); }), "Cannot copy out of meta tensor; no data!");
}

TEST(TensorPayload, RelayFreshMetaAcceptsOnlyExactUnsharedLayouts) {
  const std::string refusal =
      "torch._C shim: relay_fresh_meta was handed a tensor that is not a freshly allocated meta tensor, or a layout "
      "that does not address its storage exactly (docs/graph/STRIDE.md)";
  PyTensorBase a = PyTensorBase::meta({2, 3}, TorchDType::Float32);
  // Strides {3, 2} over sizes {2, 3} reach element 1*3 + 2*2 = 7, so they need 8 elements where
  // the storage has 6. Strides {1, 2} reach element 5 and fit exactly.
  EXPECT_EQ(error_of([&] { a.relay_fresh_meta({3, 2}); }), refusal);
  EXPECT_EQ(error_of([&] { a.relay_fresh_meta({1, 2}); }), "");
  EXPECT_EQ(a.layout_stride(), (Dims{1, 2}));
  // From here on the storage has two holders. Strides {3, 1} would address it exactly, yet both
  // the base and the view are refused, because a new layout for one would no longer agree with the
  // other.
  std::optional<PyTensorBase> v = a.meta_view({2, 3}, {1, 2}, 0);
  EXPECT_EQ(error_of([&] { a.relay_fresh_meta({3, 1}); }), refusal);
  EXPECT_EQ(error_of([&] { v->relay_fresh_meta({3, 1}); }), refusal);
  PyTensorBase d = PyTensorBase::new_(of<float>({1.0f}));
  EXPECT_EQ(error_of([&] { d.relay_fresh_meta({1}); }), refusal);
}

TEST(TensorPayload, ContiguityOfSizesAndStrides) {
  // The stride of a dimension of size 1 is never stepped over, so 100 does not matter here, nor
  // does 7 for the size {1} below. With a zero size no element exists and the strides are ignored
  // altogether.
  EXPECT_TRUE(PyTensorBase::meta_fresh({2, 1, 3}, {3, 100, 1}, TorchDType::Float32).is_contiguous_inner());
  EXPECT_TRUE(PyTensorBase::meta_fresh({0, 5}, {7, 9}, TorchDType::Float32).is_contiguous_inner());
  EXPECT_TRUE(PyTensorBase::meta_fresh({1}, {7}, TorchDType::Float32).is_contiguous_inner());
  EXPECT_FALSE(PyTensorBase::meta_fresh({3, 2}, {1, 3}, TorchDType::Float32).is_contiguous_inner());
  EXPECT_TRUE(PyTensorBase::quantized(qtensor(quant::GgmlDType::Q8_0)).is_contiguous_inner());
  // The null buffer is enough because contiguity is answered without touching device memory.
  EXPECT_TRUE(PyTensorBase::vulkan(vulkan::VkTensor{{2, 3}, nullptr}, TorchDType::Float32).is_contiguous_inner());
}

TEST(TensorPayload, ConstructorRefusals) {
  PyObject* type = nullptr;
  // The two bytes make two one-byte elements of an engine dtype that has no torch counterpart, so
  // the tensor itself is valid and the refusal comes from the wrapper's dtype mapping.
  Tensor raw = Tensor::from_raw_buffer(std::vector<uint8_t>{1, 2}, DType::F8E8M0, std::vector<std::size_t>{2},
                                       ondrel::Device::cpu())
                   .value();
  EXPECT_EQ(error_of([&] { PyTensorBase::new_(raw); }, &type), "torch._C shim has no torch dtype for ondrel dtype: f8e8m0");
  EXPECT_EQ(type, PyExc_NotImplementedError);
  EXPECT_EQ(PyTensorBase::new_(of<double>({1.0})).dtype(), TorchDType::Float64);
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(of<float>({1.0f})); }),
            "torch._C shim: a torch.bool tensor stores as U8, got f32");

  EXPECT_EQ(error_of([&] { PyTensorBase::complex(of<float>({1}), of<double>({1})); }),
            "torch._C shim: a complex tensor's real and imaginary parts must have one dtype, got F32 and F64");
  EXPECT_EQ(error_of([&] { PyTensorBase::complex(of<float>({1, 2}), of<float>({1, 2, 3})); }),
            "torch._C shim: a complex tensor's real and imaginary parts must have one shape, got [2] and [3]");
  EXPECT_EQ(error_of([&] { PyTensorBase::complex(of<int64_t>({1}), of<int64_t>({1})); }),
            "torch._C shim: no complex dtype over I64 -- complex tensors here are pairs of half, float or double "
            "(docs/kernels/COMPLEX.md §3)");
  PyTensorBase z = PyTensorBase::complex(of<float>({1}), of<float>({2}));
  EXPECT_EQ(z.dtype(), TorchDType::Complex64);
  // The pair is ordered real, then imaginary. The operator name passed in becomes the prefix of
  // the error when the tensor is not complex, as the float32 case below shows.
  EXPECT_EQ(z.complex_parts("aten.real.default").second.dims(), (std::vector<std::size_t>{1}));
  std::string msg = error_of([&] { z.tensor(); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the message may change freely.
  EXPECT_EQ(msg.rfind("torch._C shim: this is a complex64 tensor, held as a pair of real tensors", 0), 0u);
  PyTensorBase f = PyTensorBase::new_(of<float>({1}));
  EXPECT_EQ(error_of([&] { f.complex_parts("aten.view_as_real.default"); }, &type),
            "aten.view_as_real.default: expected a complex tensor, got a float32 one");
  EXPECT_EQ(type, PyExc_RuntimeError);
}

TEST(TensorPayload, BoolCheckFollowsTheEnvironment) {
  Tensor two = of<uint8_t>({0, 2});
  // The run of spaces inside the message is part of the expected text and is compared character by
  // character.
  const std::string violated =
      "torch._C shim: torch.bool invariant violated -- a byte under                      a bool tag is 2, not 0 or 1 "
      "(BOOL.md §6.3)";
  // The variable is read again on each construction, not cached at start-up: the same tensor
  // passes or fails as the setting changes within this one process.
  unsetenv("TAMSEL_CHECK_BOOL");
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(two); }), "");
  setenv("TAMSEL_CHECK_BOOL", "0", 1);
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(two); }), "");
  setenv("TAMSEL_CHECK_BOOL", "1", 1);
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(two); }), violated);
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(of<uint8_t>({0, 1})); }), "");
  // With the check on, an empty tensor fails as well, since the check reduces over the bytes and
  // the engine refuses to reduce nothing.
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(of<uint8_t>({})); }),
            "bool invariant check: ondrel: empty tensor for reduce");
  setenv("TAMSEL_CHECK_BOOL", "", 1);
  EXPECT_EQ(error_of([&] { PyTensorBase::boolean(two); }), violated);
  // The environment belongs to the whole process, so the setting is removed before other tests
  // build bool tensors.
  unsetenv("TAMSEL_CHECK_BOOL");
}

TEST(TensorPayload, QuantizedAndVulkanRepresentations) {
  PyTensorBase q = PyTensorBase::quantized(qtensor(quant::GgmlDType::Q4K));
  EXPECT_EQ(error_of([&] { q.tensor(); }).rfind("torch._C shim: this tensor is block-quantised (q4_k);", 0), 0u);
  // A quantised tensor presents itself by its logical view: float32 elements and the row-major
  // strides {256, 1} of its 4 x 256 shape, although the bytes are stored in blocks.
  EXPECT_EQ(q.dtype(), TorchDType::Float32);
  EXPECT_EQ(q.layout_stride(), (Dims{256, 1}));
  EXPECT_EQ(q.device_label().type, "cpu");
  PyTensorBase v = PyTensorBase::vulkan(vulkan::VkTensor{{2, 3}, nullptr}, TorchDType::Float32);
  EXPECT_EQ(error_of([&] { v.tensor(); }).rfind("torch._C shim: this tensor is on the vulkan device;", 0), 0u);
  EXPECT_EQ(v.device_label().str(), "vulkan");

  PyRef qo = create(PyTensorBase::quantized(qtensor(quant::GgmlDType::Q8_0)));
  PyObject* r = PyObject_CallMethod(qo.get(), "element_size", nullptr);
  ASSERT_EQ(r, nullptr);
  PyObject *t, *val, *tb;
  // PyErr_Fetch clears the pending error and hands over three owned references, which is why each
  // is released below. The traceback may be null, hence Py_XDECREF.
  PyErr_Fetch(&t, &val, &tb);
  PyRef s = PyRef::steal(PyObject_Str(val));
  EXPECT_EQ(str_of(s.get()),
            "TensorBase.element_size: a q8_0 tensor has no whole number of bytes per element (34 bytes per 32 "
            "elements). Use torch._C._quantized_nbytes(t) for the storage size.");
  Py_XDECREF(t);
  Py_XDECREF(val);
  Py_XDECREF(tb);
  PyRef isq = PyRef::checked(PyObject_GetAttrString(qo.get(), "is_quantized"));
  EXPECT_EQ(isq.get(), Py_True);
  PyRef vo = create(PyTensorBase::vulkan(vulkan::VkTensor{{2}, nullptr}, TorchDType::Float32));
  // A vulkan tensor answers False to each of these predicates, including is_cpu, so code that
  // branches on them must not treat "none of the others" as the CPU.
  for (const char* pred : {"is_cpu", "is_cuda", "is_mps", "is_meta", "is_xpu", "is_maia"}) {
    PyRef a = PyRef::checked(PyObject_GetAttrString(vo.get(), pred));
    EXPECT_EQ(a.get(), Py_False) << pred;
  }
}

TEST(TensorPayload, ReplaceWithKeepsTheReceiversAutogradFields) {
  PyTensorBase a = PyTensorBase::new_(of<float>({1}));
  a.set_requires_grad(true);
  a.set_from_op("aten.mul.Tensor");
  a.set_grad(py_int(3));
  // The data changes from one float to two int64 values, while requires_grad, the producer name
  // and the gradient stay with the receiver.
  a.replace_with(PyTensorBase::new_(of<int64_t>({4, 5})));
  EXPECT_EQ(a.dtype(), TorchDType::Int64);
  EXPECT_EQ(a.dims()[0], 2u);
  EXPECT_TRUE(a.requires_grad());
  EXPECT_EQ(*a.from_op(), "aten.mul.Tensor");
  EXPECT_NE(a.grad(), nullptr);
  // A copy starts outside the graph: it keeps requires_grad but takes neither the producer name
  // nor the gradient.
  PyTensorBase c = a.payload_copy();
  EXPECT_FALSE(c.from_op());
  EXPECT_EQ(c.grad(), nullptr);
  EXPECT_TRUE(c.requires_grad());
}

TEST(TensorObject, DataPointersOfViewsDifferByTheirByteOffsets) {
  Tensor base = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  // The last Layout argument is an offset in elements. The row starts at element 3, which is 3 * 4
  // = 12 bytes past the base; the column starts at element 1, which is 4 bytes, and its stride of
  // 3 picks the values 2 and 5.
  Tensor row = base.share_storage(ondrel::Layout(ondrel::Shape{3}, {1}, 3), ondrel::BackpropOp::none());
  Tensor col = base.share_storage(ondrel::Layout(ondrel::Shape{2}, {3}, 1), ondrel::BackpropOp::none());
  PyRef x = create(PyTensorBase::new_(base));
  PyRef r = create(PyTensorBase::new_(row));
  PyRef c = create(PyTensorBase::new_(col));
  const long long px = as_ll(call_method(x.get(), "data_ptr"));
  EXPECT_EQ(as_ll(call_method(r.get(), "data_ptr")) - px, 12);
  EXPECT_EQ(as_ll(call_method(c.get(), "data_ptr")) - px, 4);
  EXPECT_EQ(as_ll(call_method(r.get(), "storage_offset")), 3);
  // Equal values in a separate allocation must give a different address; both tensors are alive,
  // so the addresses cannot coincide.
  PyRef other = create(PyTensorBase::new_(f32({1, 2, 3, 4, 5, 6}, {2, 3})));
  EXPECT_NE(as_ll(call_method(other.get(), "data_ptr")), px);
  PyRef list = call_method(c.get(), "tolist");
  PyRef text = PyRef::checked(PyObject_Str(list.get()));
  EXPECT_EQ(str_of(text.get()), "[2.0, 5.0]");
  // Sizes {3, 2} with strides {1, 3} are the transpose over the same memory. The exported bytes
  // must follow the view's own order, 1, 4, 2, 5, 3, 6, not the order in storage.
  Tensor t = base.share_storage(ondrel::Layout(ondrel::Shape{3, 2}, {1, 3}, 0), ondrel::BackpropOp::none());
  PyRef to = create(PyTensorBase::new_(t));
  EXPECT_EQ(call_method(to.get(), "is_contiguous").get(), Py_False);
  PyRef bytes = PyRef::checked(PyObject_CallMethod(native_env::module(), "_shim_tensor_bytes", "O", to.get()));
  PyRef back = PyRef::checked(PyObject_CallMethod(bytes.get(), "hex", nullptr));
  EXPECT_EQ(str_of(back.get()), "0000803f00008040000000400000a040000040400000c040");
}

TEST(TensorObject, ReclassingAndMarking) {
  PyRef bare = create(PyTensorBase::new_(of<float>({1})));
  PyRef same = promote(bare);
  EXPECT_EQ(same.get(), bare.get());  // no class registered in this process

  PyRef a = create(PyTensorBase::new_(of<float>({1})));
  // The exclusive borrow is a temporary and ends with this statement, so the marking calls that
  // follow can read the tensor.
  borrow_mut(a.get())->set_requires_grad(true);
  PyRef out = create(PyTensorBase::new_(of<float>({2})));
  PyRef iout = create(PyTensorBase::new_(of<int64_t>({2})));
  PyRef args = PyRef::checked(PyTuple_Pack(1, a.get()));
  // An input that requires grad is not sufficient by itself: zeros_like does not depend on the
  // values it is given, and the comparison with an int64 result below is left unmarked too.
  EXPECT_FALSE(mark_from_op("aten.zeros_like.default", args.get(), nullptr, out.get()));
  EXPECT_FALSE(borrow(out.get())->from_op());
  EXPECT_FALSE(mark_from_op("aten.eq.Tensor", args.get(), nullptr, iout.get()));
  // Gradient mode outlives the call, so it has to be switched back on before the cases below,
  // which expect marking.
  set_grad_enabled(false);
  EXPECT_FALSE(mark_from_op("aten.add.Tensor", args.get(), nullptr, out.get()));
  set_grad_enabled(true);
  EXPECT_TRUE(mark_from_op("aten.add.Tensor", args.get(), nullptr, out.get()));
  EXPECT_EQ(*borrow(out.get())->from_op(), "aten.add.Tensor");
  // The return value says that the result is in the graph, not that the name was written: it is
  // true here while the first producer is kept.
  EXPECT_TRUE(mark_from_op("aten.mul.Tensor", args.get(), nullptr, out.get()));
  EXPECT_EQ(*borrow(out.get())->from_op(), "aten.add.Tensor");  // never overwritten
  EXPECT_FALSE(mark_from_op("aten.contiguous.default", args.get(), nullptr, a.get()));  // the result is an input
  // An in-place call reading a graph value puts its receiver in the graph.
  PyRef receiver = create(PyTensorBase::new_(of<float>({2})));
  PyRef write = PyRef::checked(PyTuple_Pack(2, receiver.get(), a.get()));
  EXPECT_TRUE(mark_from_op("aten.add_.Tensor", write.get(), nullptr, receiver.get()));
  EXPECT_EQ(*borrow(receiver.get())->from_op(), "aten.add_.Tensor");

  // One level of nesting, positional or keyword.
  PyRef fresh = create(PyTensorBase::new_(of<float>({2})));
  PyRef inner = PyRef::checked(PyList_New(0));
  // PyList_Append takes its own reference, so the PyRef still owns a separate one.
  PyList_Append(inner.get(), a.get());
  PyRef outer = PyRef::checked(PyList_New(0));
  PyList_Append(outer.get(), inner.get());
  // The tensor sits two lists deep here, beyond what the search for inputs reaches; with a single
  // list, below, it is found.
  PyRef deep = PyRef::checked(PyTuple_Pack(1, outer.get()));
  EXPECT_FALSE(mark_from_op("aten.cat.default", deep.get(), nullptr, fresh.get()));
  PyRef shallow = PyRef::checked(PyTuple_Pack(1, inner.get()));
  EXPECT_TRUE(mark_from_op("aten.cat.default", shallow.get(), nullptr, fresh.get()));
  PyRef fresh2 = create(PyTensorBase::new_(of<float>({2})));
  PyRef kwargs = PyRef::checked(PyDict_New());
  PyDict_SetItemString(kwargs.get(), "other", a.get());
  PyRef none = PyRef::checked(PyTuple_New(0));
  EXPECT_TRUE(mark_from_op("aten.add.Tensor", none.get(), kwargs.get(), fresh2.get()));

  // A payload being read is marked (the producer is an autograd field); one
  // whose data is being replaced is skipped.
  PyRef fresh3 = create(PyTensorBase::new_(of<float>({2})));
  {
    // The block limits how long the exclusive borrow lasts. While it is held, mark_from_op and
    // wants answer false instead of raising, unlike borrow and borrow_meta.
    ExclusiveBorrow hold = borrow_mut(fresh3.get());
    EXPECT_EQ(error_of([&] { borrow(fresh3.get()); }), "Already mutably borrowed");
    EXPECT_EQ(error_of([&] { borrow_meta(fresh3.get()); }), "Already mutably borrowed");
    EXPECT_FALSE(mark_from_op("aten.add.Tensor", args.get(), nullptr, fresh3.get()));
    EXPECT_FALSE(wants(fresh3.get()));
  }
  {
    SharedBorrow hold = borrow(fresh3.get());
    EXPECT_TRUE(mark_from_op("aten.add.Tensor", args.get(), nullptr, fresh3.get()));
    // The mark is visible through the shared borrow taken before it, because both refer to the
    // same payload.
    EXPECT_EQ(*hold->from_op(), "aten.add.Tensor");
    EXPECT_EQ(error_of([&] { borrow_mut(fresh3.get()); }), "Already borrowed");
  }
}

// The stage counter orders the two threads: 1 means the reader holds its borrow, 2 tells it to
// finish. The checks use EXPECT because an ASSERT would return early and destroy a joinable
// std::thread, which terminates the process.
TEST(TensorObject, AutogradFieldsChangeWhileAnotherThreadReads) {
  PyRef t = create(PyTensorBase::new_(of<float>({1, 2})));
  PyRef g = create(PyTensorBase::new_(of<float>({0, 0})));
  std::atomic<int> stage{0};
  // A reader that takes a shared borrow, then gives the interpreter lock up
  // as a kernel does, until told to finish.
  std::thread reader([&] {
    // This thread was not created by Python, so it has to register and take the interpreter lock
    // before it touches an object.
    PyGILState_STATE state = PyGILState_Ensure();
    {
      SharedBorrow b = borrow(t.get());
      stage = 1;
      // Declared after the borrow and therefore destroyed first: the interpreter lock is taken
      // back before the borrow is released.
      AllowThreads kernel;
      while (stage.load() != 2) std::this_thread::yield();
    }
    PyGILState_Release(state);
  });
  {
    // The lock must be given up while waiting, or the reader could not get it to reach stage 1 and
    // both threads would wait forever.
    AllowThreads wait;
    while (stage.load() != 1) std::this_thread::yield();
  }
  {
    // Autograd fields can be changed during another thread's read because they are separate from
    // the data. exchange_grad returns the previous gradient: nothing the first time, then g.
    MetaBorrow m = borrow_meta(t.get());
    m.set_requires_grad(true);
    EXPECT_FALSE(m.exchange_grad(g));
    EXPECT_EQ(m->grad(), g.get());
    EXPECT_EQ(m.exchange_grad(PyRef()).get(), g.get());
    m.set_retains_grad(true);
  }
  EXPECT_TRUE(borrow(t.get())->requires_grad());
  EXPECT_TRUE(borrow(t.get())->retains_grad());
  EXPECT_EQ(error_of([&] { borrow_mut(t.get()); }),
            "Already borrowed: another thread is reading this tensor, so its data cannot be replaced until that "
            "thread's call has returned");
  // The try form reports the conflict through its result instead of raising.
  EXPECT_FALSE(try_borrow_mut(t.get()));
  stage = 2;
  {
    // The reader needs the interpreter lock to release its borrow, so joining while holding it
    // would deadlock.
    AllowThreads wait;
    reader.join();
  }
  EXPECT_EQ(error_of([&] { borrow_mut(t.get()); }), "");
}

// The Bool tag is accepted over U8 storage. Other tags have to match the engine dtype, so Float64
// over f32 data is refused and not converted.
TEST(TensorObject, WrapEngineTagsBoolAndChecksOtherTags) {
  PyRef b = wrap_engine(of<uint8_t>({0, 1}), TorchDType::Bool);
  EXPECT_EQ(borrow(b.get())->dtype(), TorchDType::Bool);
  PyRef f = wrap_engine(of<float>({1}), TorchDType::Float32);
  EXPECT_EQ(borrow(f.get())->dtype(), TorchDType::Float32);
  EXPECT_NE(error_of([&] { wrap_engine(of<float>({1}), TorchDType::Float64); }), "");
}

TEST(StorageObject, SnapshotsAndMetaStorages) {
  PyRef bytes = PyRef::checked(PyBytes_FromStringAndSize("\x01\x02\x03\x04", 4));
  // The address is a plain number chosen by the caller: data_ptr and _cdata report it unchanged,
  // and the contents come from the bytes object.
  PyRef s = storage::snapshot(bytes, 0x1000);
  PyRef r = PyRef::checked(PyObject_Repr(s.get()));
  EXPECT_EQ(str_of(r.get()), "<torch._C.StorageBase 4 bytes on cpu>");
  EXPECT_EQ(as_ll(call_method(s.get(), "data_ptr")), 0x1000);
  PyRef cd = PyRef::checked(PyObject_GetAttrString(s.get(), "_cdata"));
  EXPECT_EQ(as_ll(cd), 0x1000);
  // The writer is handed the snapshot's own bytes object.
  EXPECT_EQ(PyRef::checked(PyObject_CallMethod(s.get(), "_shim_bytes", nullptr)).get(), bytes.get());
  // The "y#" format reads a Py_ssize_t from the variable arguments, where no conversion takes
  // place, so the cast on the length is required. Filling a snapshot fails, and the error is
  // cleared so that it does not leak into the next call.
  PyObject* fill = PyObject_CallMethod(s.get(), "_shim_fill", "y#", "abcd", (Py_ssize_t)4);
  EXPECT_EQ(fill, nullptr);
  PyErr_Clear();

  // The storage object keeps the shared cell rather than a copy of its size, so the later change
  // from 24 to 32 shows up in size(). Its _cdata is the storage id, 7, as there is no address to
  // report.
  auto cell = std::make_shared<MetaStorage>(MetaStorage{24});
  PyRef m = storage::meta(cell, 7);
  PyRef mr = PyRef::checked(PyObject_Repr(m.get()));
  EXPECT_EQ(str_of(mr.get()), "<torch._C.StorageBase 24 bytes on meta, unfilled>");
  EXPECT_EQ(as_ll(call_method(m.get(), "size")), 24);
  EXPECT_EQ(as_ll(call_method(m.get(), "data_ptr")), 0);
  EXPECT_EQ(as_ll(PyRef::checked(PyObject_GetAttrString(m.get(), "_cdata"))), 7);
  EXPECT_EQ(PyRef::checked(PyObject_GetAttrString(m.get(), "_shim_is_snapshot")).get(), Py_True);
  cell->nbytes = 32;
  EXPECT_EQ(as_ll(call_method(m.get(), "size")), 32);
  // A meta storage has a size but no contents, so reading an item or asking for the bytes raises.
  PyObject* item = PyObject_GetItem(m.get(), PyRef::checked(PyLong_FromLong(0)).get());
  EXPECT_EQ(item, nullptr);
  PyErr_Clear();
  EXPECT_EQ(PyObject_CallMethod(m.get(), "_shim_bytes", nullptr), nullptr);
  PyErr_Clear();
}
