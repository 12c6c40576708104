#include "platform/cpu_features.hpp"

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__linux__) && defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ONDREL_X86_CPUID 1
#include <cpuid.h>
#endif
#include <unistd.h>

#include <cstring>

namespace ondrel::platform {

namespace {

#if ONDREL_X86_CPUID
// What cpuid and XCR0 say, read once.
struct X86Features {
  bool avx2_fma = false;
  bool avx512_core = false;
  bool amd = false;
};

X86Features read_x86() {
  X86Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  const unsigned max_leaf = a;
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  f.amd = std::strcmp(vendor, "AuthenticAMD") == 0 || std::strcmp(vendor, "HygonGenuine") == 0;
  if (max_leaf < 7 || !__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28);
  // The instructions are there only if the system saves their registers:
  // XCR0 bits 1-2 (SSE and ymm halves), 5-7 (opmasks and zmm).
  if (!osxsave || !avx) return f;
  unsigned xlo = 0, xhi = 0;
  __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  const bool ymm_state = (xlo & 0x06u) == 0x06u;
  const bool zmm_state = (xlo & 0xe6u) == 0xe6u;
  __get_cpuid_count(7, 0, &a, &b, &c, &d);
  const bool avx2 = b & (1u << 5);
  // F (16), DQ (17), CD (28), BW (30), VL (31).
  const unsigned avx512_set = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  f.avx2_fma = ymm_state && avx2 && fma;
  f.avx512_core = f.avx2_fma && zmm_state && (b & avx512_set) == avx512_set;
  return f;
}

const X86Features& x86() {
  static const X86Features f = read_x86();
  return f;
}
#endif

}  // namespace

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

bool has_avx2_fma() {
#if ONDREL_X86_CPUID
  return x86().avx2_fma;
#else
  return false;
#endif
}

bool has_avx512_core() {
#if ONDREL_X86_CPUID
  return x86().avx512_core;
#else
  return false;
#endif
}

bool is_amd_design() {
#if ONDREL_X86_CPUID
  return x86().amd;
#else
  return false;
#endif
}

bool has_asimd() {
#if defined(__linux__) && defined(__aarch64__)
  static const bool has = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
  return has;
#elif defined(__aarch64__)
  return true;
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
  return online_processors();
}

unsigned online_processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

}  // namespace ondrel::platform
