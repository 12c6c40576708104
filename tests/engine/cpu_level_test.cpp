// The instruction-set level every kernel chosen by processor features asks:
// the processor's own unless ONDREL_CPU_LEVEL lowers it, never above it, an
// unknown name ignored; the engine's choices, the platform's vector maths and
// the BLAS's kernel set all follow it. Each level the processor runs is
// checked in a fresh process with the variable set.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_backend/kernel_support.hpp"
#include "cpu_backend/vectorize.hpp"
#include "ondrel/cpu_backend/support/host_routines.hpp"
#include "ondrel/cpu_backend/support/vector_width.hpp"
#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"
#include "quantized/simd_dot.hpp"
#include "vecmath_sleef.hpp"

extern char** environ;

namespace {

namespace pf = ondrel::platform;
using pf::CpuLevel;

constexpr const char* kVariable = "ONDREL_CPU_LEVEL";
// In the child processes: the level's name the child must run at.
constexpr const char* kExpected = "ONDREL_TEST_CPU_LEVEL";

struct Name {
  const char* text;
  bool known;
  CpuLevel level;
};

#if defined(__x86_64__)
const Name kNames[] = {{"avx512", true, CpuLevel::avx512},  {"AVX2", true, CpuLevel::avx2},
                       {"baseline", true, CpuLevel::baseline}, {"Baseline", true, CpuLevel::baseline},
                       {"neon", false, {}},                  {"sse2", false, {}},
                       {"avx2 ", false, {}},                 {"", false, {}}};
#else
const Name kNames[] = {{"neon", true, CpuLevel::baseline}, {"NEON", true, CpuLevel::baseline},
                       {"avx2", false, {}},                {"baseline", false, {}},
                       {"", false, {}}};
#endif

TEST(CpuLevel, NamesReadAsTheirLevels) {
  for (const Name& n : kNames) {
    CpuLevel got = CpuLevel::avx512;
    EXPECT_EQ(pf::parse_cpu_level(n.text, &got), n.known) << "'" << n.text << "'";
    if (!n.known) continue;
    EXPECT_EQ(got, n.level) << n.text;
    EXPECT_TRUE(strcasecmp(pf::cpu_level_name(got), n.text) == 0) << n.text;
  }
}

// Also run in the fresh processes below, where kExpected names the level.
TEST(CpuLevel, EveryChoiceFollowsTheLevelInUse) {
  const CpuLevel own = pf::processor_cpu_level(), used = pf::cpu_level();
  EXPECT_LE(used, own);
  const char* asked_text = std::getenv(kVariable);
  CpuLevel asked;
  if (asked_text == nullptr || !pf::parse_cpu_level(asked_text, &asked)) EXPECT_EQ(used, own);
  else EXPECT_EQ(used, asked < own ? asked : own);
  if (const char* want = std::getenv(kExpected)) EXPECT_STREQ(pf::cpu_level_name(used), want);
  EXPECT_EQ(ondrel::cpu::instruction_level(), static_cast<unsigned>(used));
  EXPECT_STREQ(ondrel::cpu::instruction_level_name(), pf::cpu_level_name(used));
#if ONDREL_X86_WIDTHS
  namespace detail = ondrel::cpu_backend::detail;
  const bool avx2 = used >= CpuLevel::avx2, avx512 = used == CpuLevel::avx512;
  EXPECT_EQ(static_cast<unsigned>(ondrel::cpu::vector_width()), static_cast<unsigned>(used));
  EXPECT_EQ(ondrel::cpu::reference_vector_bytes(), avx512 ? 64u : 32u);
  EXPECT_EQ(ondrel::cpu_backend::wide_vectors(), avx2);
  EXPECT_EQ(detail::has_avx2(), avx2);
  EXPECT_EQ(detail::has_avx2_fma(), avx2);
  EXPECT_EQ(detail::has_avx512(), avx512);
  EXPECT_EQ(pf::has_f16_conversion(), avx2);
  EXPECT_EQ(ondrel::cpu::has_f16_conversion(), avx2);
  EXPECT_EQ(ondrel::quantized::simd::enabled(), avx2);
  EXPECT_LE(pf::has_avx512_vnni(), avx512);
  // (Both false where the platform is built without the SIMD library.)
  EXPECT_LE(pf::vecmath::use_avx2(), avx2);
  EXPECT_LE(pf::vecmath::use_avx512(), avx512);
  // A lowered level runs the BLAS kernels of a processor of that level,
  // unless the user named a core.
  pf::blas_on_calling_thread();
  if (used < own && std::getenv("OPENBLAS_CORETYPE") == nullptr) {
    EXPECT_TRUE(strcasecmp(pf::blas_core_name(), pf::blas_matching_core()) == 0) << pf::blas_core_name();
    EXPECT_EQ(pf::blas_core_chooser(), pf::BlasCoreChooser::platform);
  }
#endif
}

// Runs EveryChoiceFollowsTheLevelInUse in a fresh process with the variable
// set to `value`, expecting the level named `expected`. False when this
// program cannot start itself here.
bool run_child(const std::string& value, const char* expected) {
  std::array<char, 4096> self{};
  const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (len <= 0) return false;
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kVariable, std::strlen(kVariable)) != 0 && std::strncmp(*e, "GTEST_", 6) != 0)
      env_text.emplace_back(*e);
  env_text.push_back(std::string(kVariable) + "=" + value);
  env_text.push_back(std::string(kExpected) + "=" + expected);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=CpuLevel.EveryChoiceFollowsTheLevelInUse";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int err = posix_spawn(&child, self.data(), &quiet, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (err != 0) return false;
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  // 127: the program could not be started after all (under an emulator
  // without the system's help to run foreign programs).
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kVariable << "=" << value;
  return true;
}

TEST(CpuLevel, EachLevelTakesEffectInAFreshProcess) {
  const CpuLevel own = pf::processor_cpu_level();
  const char* own_name = pf::cpu_level_name(own);
  for (unsigned i = 0; i <= static_cast<unsigned>(CpuLevel::avx512); ++i) {
    const CpuLevel level = static_cast<CpuLevel>(i);
    const char* name = pf::cpu_level_name(level);
    if (std::strcmp(name, "unknown") == 0) break;
    // A level above the processor's runs at the processor's.
    if (!run_child(name, level <= own ? name : own_name)) GTEST_SKIP() << "this program cannot start itself here";
  }
  // An unknown name changes nothing and ends nothing.
  if (!run_child("avx9000", own_name)) GTEST_SKIP() << "this program cannot start itself here";
}

}  // namespace
