// Devices and backend-tagged storage: identity tests, printed forms, the
// routing checks with their messages, and the refusals of the Metal stand-in
// and the CUDA placeholder.
#include <gtest/gtest.h>

#include <vector>

#include "ondrel/device.hpp"
#include "ondrel/storage.hpp"

namespace ondrel {
namespace {

// The HostVec<float> is what makes the storage F32; its length is that of the list, and the
// element type is never passed separately.
Storage cpu_f32(std::vector<float> v) { return Storage(CpuStorage(HostVec<float>(v.begin(), v.end()))); }

// The variant is looked up on what without_backtrace() returns, so the test concerns the error
// itself and not a backtrace attached to it.
bool is_variant_metal_not_built(const Error& e) { return e.without_backtrace().is<Error::MetalNotBuilt>(); }
bool is_variant_cuda_not_built(const Error& e) { return e.without_backtrace().is<Error::CudaNotBuilt>(); }

// Identity and location are separate questions: a copy of a device is the same device, while two
// devices made with the same number share only a location.
TEST(Devices, IdentityAndPrintedForms) {
  EXPECT_TRUE(Device::cpu().same_device(Device::cpu()));
  EXPECT_EQ(Device::cpu().location().debug(), "Cpu");
  EXPECT_EQ(Device::cpu().debug(), "Cpu");
  MetalDevice m1 = MetalDevice::unbacked(42);
  MetalDevice m2 = MetalDevice::unbacked(42);
  Device d1 = Device::metal(m1);
  Device d1_clone = d1;
  EXPECT_TRUE(d1.same_device(d1_clone));
  EXPECT_FALSE(d1.same_device(Device::metal(m2)));
  EXPECT_TRUE(d1.location() == Device::metal(m2).location());
  EXPECT_FALSE(d1.same_device(Device::cpu()));
  EXPECT_EQ(d1.location().debug(), "Metal { gpu_id: 42 }");
  // The debug form carries the id of this one device value, so the expected text is built from
  // m1.id() instead of being written out.
  EXPECT_EQ(d1.debug(), "Metal(MetalDevice(DeviceId(" + std::to_string(m1.id().value) + ")))");
  EXPECT_EQ(Device::cuda(CudaDevice()).debug(), "Cuda(CudaDevice)");
  // same_device() returns a plain bool and has no Result to carry an error, so two CUDA
  // placeholders panic here.
  EXPECT_THROW((void)Device::cuda(CudaDevice()).same_device(Device::cuda(CudaDevice())), Panic);
}

TEST(Devices, AllocationPerDevice) {
  auto z = Device::cpu().zeros(Shape({2, 3}), DType::F32).value();
  EXPECT_EQ(z.as_cpu()->as_slice<float>().value().size(), 6u);
  // An empty shape is a scalar with one element, the product of no dimensions, while the zero
  // dimension on the next line gives length 0.
  EXPECT_EQ(Device::cpu().zeros(Shape(), DType::F32).value().as_cpu()->len(), 1u);
  EXPECT_EQ(Device::cpu().alloc_uninit(Shape({0}), DType::I8).value().as_cpu()->len(), 0u);
  // The element type follows the C++ type of the argument: 2.5 is a double, hence F64, and int64_t
  // gives I64 below.
  auto s = Device::cpu().storage(2.5).value();
  EXPECT_EQ(s.dtype(), DType::F64);
  EXPECT_EQ(s.as_cpu()->as_slice<double>().value()[0], 2.5);
  auto owned = Device::cpu().storage_owned(HostVec<int64_t>{3, 2, 1}).value();
  EXPECT_EQ(owned.dtype(), DType::I64);

  // The system's Metal device opens; an unbacked device value refuses every allocation.
  auto opened = Device::new_metal(0);
  ASSERT_TRUE(opened.ok());
  // Opening index 0 twice gives two devices that are not the same, so code that wants to share one
  // must copy the value it already holds.
  EXPECT_FALSE(opened.value().same_device(Device::new_metal(0).value()));
  Device metal = Device::metal(MetalDevice::unbacked());
  EXPECT_TRUE(is_variant_metal_not_built(metal.zeros(Shape({2}), DType::F32).error()));
  EXPECT_TRUE(is_variant_metal_not_built(metal.alloc_uninit(Shape({2}), DType::F32).error()));
  EXPECT_TRUE(is_variant_metal_not_built(metal.storage(1.0f).error()));

  Device cuda = Device::cuda(CudaDevice());
  EXPECT_TRUE(is_variant_cuda_not_built(cuda.zeros(Shape({2}), DType::F32).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cuda.alloc_uninit(Shape({2}), DType::F32).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cuda.storage(int64_t{1}).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cuda.storage_owned(HostVec<int64_t>{1}).error()));
}

TEST(StorageRouting, ChecksReportWordForWord) {
  Storage a = cpu_f32({1, 2});
  // The 2 is a length here, not a value. Both storages are on the CPU, so the device check passes
  // and only the element type can fail.
  Storage h = Storage(CpuStorage(HostVec<f16>(2)));
  EXPECT_TRUE(a.same_device(h, "add").ok());
  EXPECT_EQ(a.same_dtype(h, "add").error().message(), "dtype mismatch in add, lhs: F32, rhs: F16");
  EXPECT_EQ(a.same_device_and_dtype(h, "where").error().message(), "dtype mismatch in where, lhs: F32, rhs: F16");

  MetalDevice md = MetalDevice::unbacked(7);
  // This storage differs from a in device and in element type, so the combined check has two
  // possible complaints and the message shows which it makes first.
  Storage m = Storage(MetalStorage(md, 2, DType::F16));
  // Device before element type: the device mismatch wins.
  EXPECT_EQ(a.same_device_and_dtype(m, "matmul").error().message(),
            "device mismatch in matmul, lhs: Cpu, rhs: Metal { gpu_id: 7 }");
  EXPECT_EQ(m.same_device(a, "gather").error().message(),
            "device mismatch in gather, lhs: Metal { gpu_id: 7 }, rhs: Cpu");
  // Two Metal storages on different openings of the same GPU.
  Storage other = Storage(MetalStorage(MetalDevice::unbacked(7), 2, DType::F16));
  // Both sides print alike because the message shows locations, while the check compares device
  // identity.
  EXPECT_EQ(m.same_device(other, "index-select").error().message(),
            "device mismatch in index-select, lhs: Metal { gpu_id: 7 }, rhs: Metal { gpu_id: 7 }");
  // Length 3 against 2 still passes: these checks look at device and element type, not at size.
  Storage same = Storage(MetalStorage(md, 3, DType::F16));
  EXPECT_TRUE(m.same_device_and_dtype(same, "add").ok());
}

TEST(StorageRouting, MixedBackendsTakeTheMismatchArm) {
  Storage a = cpu_f32({1});
  Storage m = Storage(MetalStorage(MetalDevice::unbacked(3), 1, DType::F32));
  // route2 takes one callback per backend and runs one only when both operands are on that
  // backend. With a on the CPU and m on Metal neither fits, so the mismatch error comes back.
  auto r = a.route2(
      m, "copy", [](const CpuStorage& x, const CpuStorage&) -> Result<CpuStorage> { return x; },
      [](const MetalStorage& x, const MetalStorage&) -> Result<MetalStorage> { return x; });
  EXPECT_EQ(r.error().message(), "device mismatch in copy, lhs: Cpu, rhs: Metal { gpu_id: 3 }");
  auto both_cpu = a.route2(
      a, "copy", [](const CpuStorage& x, const CpuStorage&) -> Result<CpuStorage> { return x; },
      [](const MetalStorage& x, const MetalStorage&) -> Result<MetalStorage> { return x; });
  EXPECT_EQ(both_cpu.value().backend(), Storage::Backend::Cpu);
}

TEST(StorageRouting, SingleOperandOperations) {
  Storage a = cpu_f32({1.5f, -2.0f});
  Layout l = Layout::contiguous(Shape({2}));
  auto i = a.to_dtype(l, DType::I32).value();
  EXPECT_EQ(i.dtype(), DType::I32);
  EXPECT_EQ(i.as_cpu()->as_slice<int32_t>().value()[1], -2);
  auto c = a.try_clone(l).value();
  // Writing through the clone must leave a at 1.5, which shows that a CPU clone owns its own
  // buffer.
  c.as_cpu()->as_mut_slice<float>().value()[0] = 9;
  EXPECT_EQ(a.as_cpu()->as_slice<float>().value()[0], 1.5f);
  // const_set changes a in place, so the -2 at index 1 becomes 3; the checks on the old values
  // have to come before it.
  ASSERT_TRUE(a.const_set(Scalar(3.0f), l).ok());
  EXPECT_EQ(a.as_cpu()->as_slice<float>().value()[1], 3.0f);
  EXPECT_EQ(a.to_cpu_storage().value().len(), 2u);

  // The Metal stand-in refuses cleanly; a clone shares the (absent) buffer.
  Storage m = Storage(MetalStorage(MetalDevice::unbacked(), 2, DType::F32));
  EXPECT_EQ(m.dtype(), DType::F32);
  EXPECT_TRUE(m.device().is_metal());
  EXPECT_TRUE(is_variant_metal_not_built(m.to_dtype(l, DType::F16).error()));
  EXPECT_TRUE(is_variant_metal_not_built(m.const_set(Scalar(1.0f), l).error()));
  EXPECT_TRUE(is_variant_metal_not_built(m.to_cpu_storage().error()));
  // Cloning succeeds where the other Metal requests fail, since it needs no access to the
  // elements.
  EXPECT_EQ(m.try_clone(l).value().backend(), Storage::Backend::Metal);

  // The CUDA placeholder answers CudaNotBuilt to every routed request.
  Storage cu = Storage(CudaStorage{});
  EXPECT_TRUE(is_variant_cuda_not_built(cu.to_dtype(l, DType::F16).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cu.try_clone(l).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cu.const_set(Scalar(1.0f), l).error()));
  EXPECT_TRUE(is_variant_cuda_not_built(cu.to_cpu_storage().error()));
  // dtype() returns its value directly, so the placeholder panics where the routed requests return
  // an error.
  EXPECT_THROW((void)cu.dtype(), Panic);
}

}  // namespace
}  // namespace ondrel
