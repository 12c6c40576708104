// Device resolution and the GPU gates.
//
// `PyDevice::resolve` is the one place where a Python device becomes an engine
// device. The gates keep GPU labels honest: an operator whose kernel would
// read a device tensor back to host memory is refused on mps and cuda before
// it runs, float64 is refused on Metal, Metal failures caused by the missing
// int16/int32 kernels are re-worded to name the type, and calls routed to cuda
// are counted.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objects/device.hpp"
#include "python/py.hpp"

#include "ondrel/device.hpp"
#include "ondrel/dtype.hpp"

namespace torch_c::device {

// The engine device a Python device resolves to. A Metal device is opened
// once per ordinal and shared for the life of the process: `device` is a
// handle onto that one device.
struct EngineDevice {
  enum class Kind { Cpu, Metal, Cuda };
  Kind kind = Kind::Cpu;
  uint32_t ordinal = 0;
  ondrel::Device device;
  bool is_metal() const { return kind == Kind::Metal; }
};

// The operator keys whose kernels read a device tensor back to host memory,
// in byte order; one table serves the mps and the cuda gate.
std::span<const std::string_view> host_readback_ops();
struct ReadbackNote {
  std::string_view key;
  std::string_view dtypes;  // where the CPU result agrees with upstream element-wise
};
std::span<const ReadbackNote> host_readback_notes();
// Keys that read back on mps and are allowed anyway (listed, never gated).
std::span<const std::string_view> readback_but_allowed();
// The engine element types the Metal kernels are not built for (I16, I32),
// and their torch names.
std::span<const ondrel::DType> mps_unsupported_int_dtypes();
std::vector<std::string> mps_unsupported_int_dtype_names();
// "not_built", "no_driver", "no_device", "wrong_arch", "unclassified".
std::span<const std::string_view> cuda_refusal_reasons();

// The refusal class of a CUDA failure text.
std::string_view classify_cuda_refusal(std::string_view text);
// The explanation attached to a refusal class.
std::string_view cuda_refusal_hint(std::string_view reason);

// TypeError for float64 on a Metal device; nothing otherwise.
void metal_dtype_gate(const EngineDevice& device, ondrel::DType type);

// NotImplementedError when `key` reads back to host memory.
void host_readback_gate(std::string_view key, std::string_view device, std::string_view article,
                        std::string_view lister, std::string_view document);
void cuda_host_readback_gate(std::string_view key);
void mps_host_readback_gate(std::string_view key);

// Counts one operator call routed to cuda.
void note_cuda_dispatch(std::string_view key);

// The exception for a failed mps operator with int16/int32 operands: a
// NotImplementedError naming the type when the failure text names its missing
// kernel, else the operator's own error unchanged.
PyError name_mps_int_refusal(std::string_view key, std::span<const ondrel::DType> types, PyError error,
                             std::string_view text);

struct CudaCounters {
  uint64_t resolves, refusals, dispatches, readback_refusals;
};
CudaCounters cuda_counters();
// Operator key -> dispatch count, in byte order of the keys.
std::map<std::string, uint64_t> cuda_dispatched_ops();

}  // namespace torch_c::device
