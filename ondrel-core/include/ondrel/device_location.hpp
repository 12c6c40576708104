// Where a storage lives, as printed in device-mismatch messages.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <string>

namespace ondrel {

struct DeviceLocation {
  enum class Kind : uint8_t { Cpu, Cuda, Metal };
  Kind kind = Kind::Cpu;
  uint64_t gpu_id = 0;  // unused for Cpu

  static constexpr DeviceLocation cpu() { return {Kind::Cpu, 0}; }
  static constexpr DeviceLocation cuda(uint64_t gpu_id) { return {Kind::Cuda, gpu_id}; }
  static constexpr DeviceLocation metal(uint64_t gpu_id) { return {Kind::Metal, gpu_id}; }

  friend constexpr bool operator==(const DeviceLocation& a, const DeviceLocation& b) {
    return a.kind == b.kind && (a.kind == Kind::Cpu || a.gpu_id == b.gpu_id);
  }

  // "Cpu", "Cuda { gpu_id: 0 }", "Metal { gpu_id: 7 }".
  std::string debug() const;
};

std::ostream& operator<<(std::ostream& os, const DeviceLocation& loc);

}  // namespace ondrel
