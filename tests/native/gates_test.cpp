/*
 * Checks how a device label resolves to an engine device and how the gates refuse work that a
 * device cannot do. Most cases run a call through error_of and compare the whole message, so
 * wording, label and device name are all pinned. The CUDA counters are shared by the whole process
 * and other tests may move them, so the tests mostly compare a reading taken before with one taken
 * after. The MPS resolution tests need a Metal device that opens as ordinal 0.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "objects/device.hpp"
#include "objects/gates.hpp"
#include "native_env.hpp"
#include "ondrel/dtype.hpp"
#include "ondrel/error.hpp"

using namespace torch_c;
using device::EngineDevice;
using device::PyDevice;
using native_env::error_of;
using D = ondrel::DType;

namespace {
PyDevice dev(std::string_view text) {
  auto [type, index] = device::parse_device_string(text);
  return PyDevice{type, index};
}
// Both the mps and the cuda refusal continue with this text; the device name goes in front of it
// and the label wording after it.
const std::string kGateTail =
    " device. This kernel reads the tensor back to host memory and computes there, so it would return a correct value "
    "that the GPU did not compute, under ";
}  // namespace

// The index is not checked for the CPU, so cpu:3 resolves like cpu instead of failing.
TEST(Resolve, CpuIgnoresTheIndex) {
  EXPECT_EQ(dev("cpu:3").resolve().kind, EngineDevice::Kind::Cpu);
  EXPECT_EQ(dev("cpu").resolve().kind, EngineDevice::Kind::Cpu);
}

TEST(Resolve, MetaAndUnservedTypesAreRefusedByName) {
  PyObject* type = nullptr;
  EXPECT_EQ(error_of([] { dev("meta").resolve(); }, &type),
            "torch._C shim: the meta device has no backend to resolve to -- a meta tensor holds shape and dtype and "
            "no storage, so this call site has to branch on PyDevice::is_meta() before resolving "
            "(docs/devices/META.md)");
  EXPECT_EQ(type, PyExc_NotImplementedError);
  for (const char* t : {"vulkan", "vulkan:1", "xla:2", "hpu"}) {
    // Only the type goes into the message, so vulkan and vulkan:1 are refused with the same text.
    std::string name = dev(t).type;
    EXPECT_EQ(error_of([&] { dev(t).resolve(); }, &type), "device not available in torch._C shim: " + name);
    EXPECT_EQ(type, PyExc_NotImplementedError);
  }
}

// The message is put together from the label with its index, the classified reason, the hint for
// that reason and the engine's own text.
TEST(Resolve, CudaIsRefusedWithItsClassifiedReason) {
  auto before = device::cuda_counters();
  PyObject* type = nullptr;
  std::string msg = error_of([] { dev("cuda:2").resolve(); }, &type);
  EXPECT_EQ(type, PyExc_NotImplementedError);
  std::string engine_text = ondrel::Error(ondrel::Error::CudaNotBuilt{}).message();
  EXPECT_EQ(msg, "cuda:2 is not available -- reason: not_built. " + std::string(device::cuda_refusal_hint("not_built")) +
                     " The underlying error was: " + engine_text);
  // rfind with position 0 looks only at the start of the string, so a result of 0 means the
  // message has this prefix.
  EXPECT_EQ(msg.rfind("cuda:2 is not available -- reason: not_built. This artefact has no CUDA in it.", 0), 0u);
  EXPECT_NE(msg.find("taking `import torch` with it (docs/devices/CUDA.md \u00a73). The underlying error was: "),
            std::string::npos);
  error_of([] { dev("cuda").resolve(); });
  auto after = device::cuda_counters();
  // Both refusals count, the one with an index and the one without. The next check is absolute: no
  // CUDA label has ever resolved in this process.
  EXPECT_EQ(after.refusals, before.refusals + 2);
  EXPECT_EQ(after.resolves, 0u);
}

// A label without an index means ordinal 0, so both spellings have to reach the same opened device
// and not open a second one.
TEST(Resolve, MpsOpensEachOrdinalOnce) {
  EngineDevice a = dev("mps").resolve(), b = dev("mps:0").resolve();
  ASSERT_TRUE(a.is_metal());
  EXPECT_EQ(a.ordinal, 0u);
  EXPECT_TRUE(a.device.same_device(b.device));
}

TEST(Resolve, ConcurrentMpsResolutionsShareOneDevice) {
  // Resolution itself touches no Python state, so plain threads may race on it.
  const PyDevice labels[2] = {dev("mps:0"), dev("mps")};
  // The vector has its full size before any thread starts, and each thread writes only its own
  // element, so no lock is needed. The elements are read only after every join.
  std::vector<ondrel::Device> seen(8);
  std::vector<std::thread> threads;
  // Even threads resolve mps:0 and odd ones mps, so the two spellings race with each other as
  // well.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, &labels, i] { seen[i] = labels[i % 2].resolve().device; });
  for (std::thread& t : threads) t.join();
  for (const ondrel::Device& d : seen) EXPECT_TRUE(d.same_device(seen[0]));
}

// Expects that ordinal 1 does not open, so it holds only on a machine with a single Metal device.
TEST(Resolve, MpsOrdinalWithoutDeviceIsRefusedAndRetried) {
  PyObject* type = nullptr;
  std::string msg = error_of([] { dev("mps:1").resolve(); }, &type);
  EXPECT_EQ(type, PyExc_NotImplementedError);
  // Only the prefix is compared, because the rest of the text comes from Metal.
  EXPECT_EQ(msg.rfind("torch._C shim: the mps device is compiled in but did not open" + std::string(18, ' ') +
                          "(metal device 1): Metal error ",
                      0),
            0u);
  // Nothing was kept: a later call tries again and fails the same way.
  EXPECT_EQ(error_of([] { dev("mps:1").resolve(); }), msg);
}

// The classifier searches the error text for known fragments, with case mattering: the lower-case
// form of CUDA_ERROR_NO_DEVICE stays unclassified.
TEST(Gates, ClassifyCudaRefusal) {
  EXPECT_EQ(device::classify_cuda_refusal("engine has not been built with cuda support"), "not_built");
  // Both a compute capability and a missing device are mentioned, and the capability wins. The
  // order of the checks matters, since the second fragment alone gives no_device on the next line.
  EXPECT_EQ(device::classify_cuda_refusal("compute capability 5.0, CUDA_ERROR_NO_DEVICE"), "wrong_arch");
  EXPECT_EQ(device::classify_cuda_refusal("CUDA_ERROR_NO_DEVICE"), "no_device");
  EXPECT_EQ(device::classify_cuda_refusal("cuda_error_no_device"), "unclassified");
  EXPECT_EQ(device::classify_cuda_refusal("x CUDA_ERROR_STUB_LIBRARY y"), "no_driver");
  EXPECT_EQ(device::classify_cuda_refusal("CUDA_ERROR_INVALID_PTX"), "wrong_arch");
  EXPECT_EQ(device::classify_cuda_refusal("CUDA_ERROR_DEVICE_NOT_LICENSED"), "no_device");
  EXPECT_EQ(device::classify_cuda_refusal(""), "unclassified");
  EXPECT_EQ(device::classify_cuda_refusal(ondrel::Error(ondrel::Error::CudaNotBuilt{}).message()), "not_built");
}

TEST(Gates, MetalDtypeGate) {
  // No device is opened for these; the gate has to decide from the kind and the dtype.
  EngineDevice cpu{EngineDevice::Kind::Cpu, 0, {}}, metal{EngineDevice::Kind::Metal, 0, {}},
      metal3{EngineDevice::Kind::Metal, 3, {}};
  EXPECT_EQ(error_of([&] { device::metal_dtype_gate(cpu, D::F64); }), "");
  EXPECT_EQ(error_of([&] { device::metal_dtype_gate(metal, D::F32); }), "");
  // The ordinal does not show in the message, so both devices have to give identical text.
  for (const EngineDevice& m : {metal, metal3}) {
    PyObject* type = nullptr;
    EXPECT_EQ(error_of([&] { device::metal_dtype_gate(m, D::F64); }, &type),
              "Cannot convert a MPS Tensor to float64 dtype as the MPS framework doesn't support float64. Please use "
              "float32 instead.");
    EXPECT_EQ(type, PyExc_TypeError);
  }
}

// An op with a note gets an extra sentence listing the dtypes that agree on the CPU, as sort does.
// One without a note, such as acos, goes straight on to the count of refused ops.
TEST(Gates, HostReadbackOnMps) {
  PyObject* type = nullptr;
  EXPECT_EQ(error_of([] { device::mps_host_readback_gate("aten.sort.default"); }, &type),
            "aten.sort.default: not implemented for the mps" + kGateTail +
                "an mps label -- the shim refuses that rather than doing it silently. Move the tensor with .cpu() to "
                "ask for the CPU on purpose. On the CPU this op agrees with upstream element-wise for float32, float16, "
                "bfloat16, float64, int64, int32, int8, bool; no dtype of it computes on mps, so .cpu() is the whole "
                "answer rather than a dtype change. 92 of the ops this build implements are refused on mps for this "
                "reason; torch._C._shim_mps_host_readback_ops() lists them (docs/devices/MPS.md).");
  EXPECT_EQ(type, PyExc_NotImplementedError);
  EXPECT_EQ(error_of([] { device::mps_host_readback_gate("aten.acos.default"); }),
            "aten.acos.default: not implemented for the mps" + kGateTail +
                "an mps label -- the shim refuses that rather than doing it silently. Move the tensor with .cpu() to "
                "ask for the CPU on purpose. 92 of the ops this build implements are refused on mps for this reason; "
                "torch._C._shim_mps_host_readback_ops() lists them (docs/devices/MPS.md).");
  EXPECT_EQ(error_of([] { device::mps_host_readback_gate("aten.add.Tensor"); }), "");
  // One letter short of a listed key: the lookup matches whole keys, not prefixes.
  EXPECT_EQ(error_of([] { device::mps_host_readback_gate("aten.sort.defaul"); }), "");
  // Gather and scatter with a source tensor run on the Metal kernels.
  for (const char* key : {"aten.gather.default", "aten.scatter.src", "aten.scatter_.src"})
    EXPECT_EQ(error_of([key] { device::mps_host_readback_gate(key); }), "") << key;
}

TEST(Gates, HostReadbackOnCudaIsCounted) {
  // Only this counter is copied out, so the later calls cannot change the starting value.
  auto before = device::cuda_counters().readback_refusals;
  std::string msg = error_of([] { device::cuda_host_readback_gate("aten.sort.default"); });
  EXPECT_EQ(msg.rfind("aten.sort.default: not implemented for the cuda" + kGateTail + "a cuda label -- ", 0), 0u);
  EXPECT_NE(msg.find("no dtype of it computes on cuda"), std::string::npos);
  EXPECT_NE(msg.find("refused on cuda for this reason; torch._C._shim_cuda_host_readback_ops() lists them "
                     "(docs/devices/CUDA.md)."),
            std::string::npos);
  EXPECT_NE(error_of([] { device::cuda_host_readback_gate("aten.acos.default"); }), "");
  EXPECT_EQ(error_of([] { device::cuda_host_readback_gate("aten.add.Tensor"); }), "");
  // Sort and acos were refused and add was let through, which makes two. A gate that passes leaves
  // the counter alone.
  EXPECT_EQ(device::cuda_counters().readback_refusals, before + 2);
}

// The 92 is also quoted in the refusal messages tested above, so adding or removing an op changes
// those strings too.
TEST(Gates, ReadbackTablesAreSortedAndCrossReferenced) {
  auto ops = device::host_readback_ops();
  ASSERT_EQ(ops.size(), 92u);
  // Strictly less, so this rules out duplicates as well as wrong order.
  for (size_t i = 1; i < ops.size(); ++i) EXPECT_LT(ops[i - 1], ops[i]);
  EXPECT_EQ(device::host_readback_notes().size(), 9u);
  // A note whose key is not among the ops could never be shown, so each key has to be found there.
  for (const auto& n : device::host_readback_notes())
    EXPECT_NE(std::find(ops.begin(), ops.end(), n.key), ops.end()) << n.key;
  EXPECT_EQ(device::mps_unsupported_int_dtype_names(), (std::vector<std::string>{"int16", "int32"}));
}

TEST(Gates, CudaDispatchCounts) {
  auto before = device::cuda_counters().dispatches;
  // A copy of the per-op counts. Indexing it below yields 0 for an op not dispatched before, so
  // the differences hold whichever tests ran first.
  auto ops_before = device::cuda_dispatched_ops();
  device::note_cuda_dispatch("aten.add.Tensor");
  device::note_cuda_dispatch("aten.mul.Tensor");
  device::note_cuda_dispatch("aten.add.Tensor");
  EXPECT_EQ(device::cuda_counters().dispatches, before + 3);
  auto ops = device::cuda_dispatched_ops();
  EXPECT_EQ(ops["aten.add.Tensor"], ops_before["aten.add.Tensor"] + 2);
  EXPECT_EQ(ops["aten.mul.Tensor"], ops_before["aten.mul.Tensor"] + 1);
  EXPECT_TRUE(std::is_sorted(ops.begin(), ops.end()));
}

// The original error is replaced only when a tensor has an integer type the Metal kernels lack and
// the error text names that same type. If either condition fails, the original comes back
// unchanged.
TEST(Gates, MpsIntRefusalNamesTheType) {
  PyError original{PyExc_RuntimeError, "aten.add.Tensor: ondrel: Metal error no kernel"};
  // Holds the op and the original error fixed so that each case varies only the operand types and
  // the engine text.
  auto refuse = [&](std::vector<D> types, std::string_view text) {
    return device::name_mps_int_refusal("aten.add.Tensor", types, original, text);
  };
  PyError by_kernel = refuse({D::I32}, "Metal error: function add_i32 not found");
  EXPECT_EQ(by_kernel.type, PyExc_NotImplementedError);
  EXPECT_EQ(by_kernel.message.rfind("aten.add.Tensor: not implemented for int32 tensors on the mps device. ondrel's "
                                    "Metal backend in this build instantiates its kernels for float32, float16, "
                                    "bfloat16, uint8, uint32, int64 and int8 only, so an int32 tensor on mps",
                                    0),
            0u);
  EXPECT_NE(by_kernel.message.find("(docs/numerics/DTYPEDEV.md \u00a74.2)."), std::string::npos);
  // The upper-case name counts as a word by itself, where spaces, underscores or non-ASCII bytes
  // set it apart. Glued to a letter, as in xI32, it does not count.
  EXPECT_EQ(refuse({D::I32}, "unsupported dtype I32 for op add").type, PyExc_NotImplementedError);
  EXPECT_EQ(refuse({D::I32}, "x\xc3\xa9I32\xc3\xa9y").type, PyExc_NotImplementedError);  // non-ASCII splits too
  // The lower-case name is accepted as a kernel suffix, as in add_i32, but not as a separate word.
  EXPECT_EQ(refuse({D::I32}, "kernel i32 missing").message, original.message);
  EXPECT_EQ(refuse({D::I32}, "xI32 missing").message, original.message);
  EXPECT_EQ(refuse({D::I32}, "I32_x").type, PyExc_NotImplementedError);  // underscore splits
  // The text decides which type is named: int16 is reported although I32 comes first in the list.
  PyError both = refuse({D::I32, D::I16}, "missing kernel mul_i16");
  EXPECT_NE(both.message.find("not implemented for int16 tensors"), std::string::npos);
  // The text names i32, but no operand has that type, so the original error stands.
  EXPECT_EQ(refuse({D::F32, D::U8}, "add_i32").message, original.message);
  EXPECT_EQ(refuse({}, "add_i32").type, PyExc_RuntimeError);
}
