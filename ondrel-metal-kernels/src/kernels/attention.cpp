/*
 * Names the attention data types for error text, with "F32" for values outside the enum.
 */
#include "ondrel_metal/kernels/attention.hpp"

namespace ondrel_metal {

const char* debug_name(SdpaDType t) {
  switch (t) {
    case SdpaDType::BF16: return "BF16";
    case SdpaDType::F16: return "F16";
    case SdpaDType::F32: return "F32";
  }
  return "F32";
}

}  // namespace ondrel_metal
