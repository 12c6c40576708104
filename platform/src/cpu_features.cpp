/*
 * Works out which vector instructions may be used here and how many processors the process may run
 * on. On x86 the cpuid and XCR0 answers are read once into a shared record, from which the
 * processor's own level follows. The level in use is that one, or a lower one asked for through
 * ONDREL_CPU_LEVEL, and is fixed at the first call. Some queries follow the level in use, while
 * others report the processor itself whatever was asked.
 */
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
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ondrel::platform {

namespace {

#if ONDREL_X86_CPUID
// What cpuid and XCR0 say, read once.
struct X86Features {
  bool avx2_fma = false;
  bool avx512_core = false;
  bool avx512_vnni = false;
  bool amd = false;
};

X86Features read_x86() {
  X86Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return f;
  const unsigned max_leaf = a;
  char vendor[13] = {};
  // The vendor text comes in the register order ebx, edx, ecx ("Auth", "enti", "cAMD"); the
  // thirteenth byte stays zero and ends the string.
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  f.amd = std::strcmp(vendor, "AuthenticAMD") == 0 || std::strcmp(vendor, "HygonGenuine") == 0;
  // The amd flag is already set, so these early returns keep it even when no vector level is
  // found.
  if (max_leaf < 7 || !__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
  // The instructions are there only if the system saves their registers:
  // XCR0 bits 1-2 (SSE and ymm halves), 5-7 (opmasks and zmm).
  if (!osxsave || !avx) return f;
  unsigned xlo = 0, xhi = 0;
  // xgetbv faults unless the system has enabled it, hence the osxsave test first; ecx = 0 selects
  // XCR0.
  __asm__ volatile("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  const bool ymm_state = (xlo & 0x06u) == 0x06u;
  const bool zmm_state = (xlo & 0xe6u) == 0xe6u;
  __get_cpuid_count(7, 0, &a, &b, &c, &d);
  const bool avx2 = b & (1u << 5);
  // F (16), DQ (17), CD (28), BW (30), VL (31).
  const unsigned avx512_set = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  f.avx2_fma = ymm_state && avx2 && fma && f16c;
  // Built on avx2_fma so that the levels nest: a processor with avx512 also passes the avx2 test.
  f.avx512_core = f.avx2_fma && zmm_state && (b & avx512_set) == avx512_set;
  f.avx512_vnni = f.avx512_core && (c & (1u << 11));
  return f;
}

const X86Features& x86() {
  static const X86Features f = read_x86();
  return f;
}
#endif

// The level names of this architecture, lowest first.
#if ONDREL_X86_CPUID
constexpr const char* kLevelNames[] = {"baseline", "avx2", "avx512"};
#else
constexpr const char* kLevelNames[] = {"neon"};
#endif
constexpr unsigned kLevelCount = sizeof(kLevelNames) / sizeof(kLevelNames[0]);

// The variable can only lower the level: "avx512" on an AVX2 processor still gives avx2, while
// "baseline" gives baseline. Unset or empty means the processor's own level, as does an unknown
// name, after a message.
CpuLevel choose_level() {
  const CpuLevel own = processor_cpu_level();
  const char* text = std::getenv("ONDREL_CPU_LEVEL");
  if (text == nullptr || text[0] == '\0') return own;
  CpuLevel asked;
  if (!parse_cpu_level(text, &asked)) {
    std::fprintf(stderr, "ondrel: ONDREL_CPU_LEVEL=%s names no instruction-set level here (", text);
    for (unsigned i = 0; i < kLevelCount; ++i) std::fprintf(stderr, i ? ", %s" : "%s", kLevelNames[i]);
    std::fprintf(stderr, "); the processor's own level, %s, is used\n", cpu_level_name(own));
    return own;
  }
  return asked < own ? asked : own;
}

}  // namespace

CpuLevel processor_cpu_level() {
#if ONDREL_X86_CPUID
  if (x86().avx512_core) return CpuLevel::avx512;
  if (x86().avx2_fma) return CpuLevel::avx2;
#endif
  return CpuLevel::baseline;
}

CpuLevel cpu_level() {
  static const CpuLevel level = choose_level();
  return level;
}

const char* cpu_level_name(CpuLevel level) {
  const unsigned i = static_cast<unsigned>(level);
  return i < kLevelCount ? kLevelNames[i] : "unknown";
}

// Compares without regard to case. The name's position in kLevelNames is the level's value, so the
// table must keep the order of CpuLevel. On failure, null text included, *level is left untouched.
bool parse_cpu_level(const char* text, CpuLevel* level) {
  for (unsigned i = 0; i < kLevelCount; ++i)
    if (text && strcasecmp(text, kLevelNames[i]) == 0) {
      *level = static_cast<CpuLevel>(i);
      return true;
    }
  return false;
}

bool has_avx512_vnni() {
#if ONDREL_X86_CPUID
  return cpu_level() >= CpuLevel::avx512 && x86().avx512_vnni;
#else
  return false;
#endif
}

bool has_f16_conversion() {
#if defined(__aarch64__)
  return true;
#elif ONDREL_X86_CPUID
  return cpu_level() >= CpuLevel::avx2;
#else
  return false;
#endif
}

// Reports the processor itself, so lowering ONDREL_CPU_LEVEL does not change the answer, unlike
// has_f16_conversion.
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
  // The affinity mask counts only the processors this thread may be scheduled on; if it cannot be
  // read, the online count stands in.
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
