#include "platform/cpu_features.hpp"

#if defined(__linux__)
#include <sched.h>
#endif
#include <unistd.h>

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

unsigned usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace ondrel::platform
