#include "platform/cpu_features.hpp"

namespace ondrel::platform {

bool has_f16_conversion() {
#if defined(__aarch64__)
  return true;
#elif (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("f16c");
  return has;
#else
  return false;
#endif
}

}  // namespace ondrel::platform
