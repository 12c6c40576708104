/*
 * Renders a device location as debug text for messages and streams: the bare name for the host,
 * the name with its gpu_id for Cuda and Metal.
 */
#include "ondrel/device_location.hpp"

#include <ostream>

namespace ondrel {

std::string DeviceLocation::debug() const {
  switch (kind) {
    case Kind::Cpu: return "Cpu";
    case Kind::Cuda: return "Cuda { gpu_id: " + std::to_string(gpu_id) + " }";
    case Kind::Metal: return "Metal { gpu_id: " + std::to_string(gpu_id) + " }";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const DeviceLocation& loc) { return os << loc.debug(); }

}  // namespace ondrel
