// Entry points of the Metal platform layer: the system default device and
// the facts about the system the runtime asks for. Every other Metal call is
// a message sent with platform::objc::send.
//
// Object results: messages that create an object ("new...", "commandBuffer",
// "computeCommandEncoderWithDispatchType:", "blitCommandEncoder") return it
// owned by the caller; accessors ("device", "architecture", "error") return
// objects the receiver keeps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/metal/objc.hpp"

namespace platform::metal {

// The system default device, owned by the caller; nil when there is none.
objc::Object* MTLCreateSystemDefaultDevice();

// The running operating system's major version.
int os_major_version();

// Values of the host's stand-in device. Tests change them to reach the
// device classes and the platform's refusals.
struct DeviceProfile {
  bool present = true;
  bool has_architecture = true;
  std::string architecture = "applegpu_g16s";
  uint64_t registry_id = 0x1000003e8;
  uint64_t recommended_max_working_set = uint64_t{16} << 30;
  uint64_t max_buffer_length = uint64_t{1} << 34;
  uint64_t max_threads_per_threadgroup = 1024;
  bool residency_sets = true;
  int os_major = 18;
};
DeviceProfile device_profile();
void set_device_profile(const DeviceProfile& profile);

// One library compilation as the host compiler saw it.
struct CompileRecord {
  std::size_t source_length;
  int64_t math_mode;            // -1 when not set
  int64_t math_fp_functions;    // -1 when not set
  int64_t fast_math_enabled;    // -1 when not set
  bool keeps_nan_inf;           // the settings keep IEEE NaN and infinity semantics
};
std::vector<CompileRecord> take_compile_log();

// Hazards the checker found since the last call: a dispatch or blit that
// touches a buffer written (or, for writes, read) earlier without an
// ordering barrier or fence in between.
std::vector<std::string> take_hazard_reports();

// Makes the next committed command buffer end in error with this text.
void fail_next_command_buffer(std::string text);

}  // namespace platform::metal
