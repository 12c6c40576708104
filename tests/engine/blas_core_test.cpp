// The BLAS runs the kernels that match the processor's vector features, even
// where the library does not know the processor's model, keeps a core it
// recognised, and leaves a core the user named.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"

extern char** environ;

namespace {

namespace pf = ondrel::platform;
using Chooser = pf::BlasCoreChooser;

constexpr const char* kCoreVariable = "OPENBLAS_CORETYPE";

// The core the library took when it was loaded, before any product.
const std::string core_at_load = pf::blas_core_name();

#if defined(__aarch64__)
constexpr const char* kGenericCore = "armv8";
constexpr const char* kOtherKnownCore = "cortexa53";
#else
constexpr const char* kGenericCore = "Prescott";
constexpr const char* kOtherKnownCore = "Haswell";
#endif

bool user_named_core() { return std::getenv(kCoreVariable) != nullptr; }

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Puts the library back where the first product left it (its own detection,
// then the selection), whatever the test did, and checks that it is there.
struct RestoreCore {
  std::string name = pf::blas_core_name();
  Chooser by = pf::blas_core_chooser();
  ~RestoreCore() {
    pf::blas_reload_core(nullptr);
    pf::blas_choose_core();
    EXPECT_EQ(pf::blas_core_name(), name);
    EXPECT_EQ(pf::blas_core_chooser(), by);
  }
};

template <class T>
void gemm(int m, int n, int k, const T* a, const T* b, T* c) {
  const char no = 'N';
  const T one = 1, zero = 0;
  if constexpr (sizeof(T) == 4) sgemm_(&no, &no, &m, &n, &k, &one, a, &m, b, &k, &zero, c, &m);
  else dgemm_(&no, &no, &m, &n, &k, &one, a, &m, b, &k, &zero, c, &m);
}

template <class T>
void gemv(char trans, int m, int n, const T* a, const T* x, T* y) {
  const T one = 1, zero = 0;
  const int inc = 1;
  if constexpr (sizeof(T) == 4) sgemv_(&trans, &m, &n, &one, a, &m, x, &inc, &zero, y, &inc);
  else dgemv_(&trans, &m, &n, &one, a, &m, x, &inc, &zero, y, &inc);
}

// Products of small integers are exact in any order of summation, so every
// kernel set must give the plain loop's values exactly.
template <class T>
void expect_exact_products() {
  const std::array<std::array<int, 3>, 4> shapes{{{1, 3072, 768}, {64, 64, 64}, {97, 45, 130}, {300, 1, 200}}};
  for (const auto& [m, n, k] : shapes) {
    std::vector<T> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<T>(static_cast<int>(i * 7 % 11) - 5);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<T>(static_cast<int>(i * 5 % 13) - 6);
    std::vector<T> c(static_cast<std::size_t>(m) * n, T(99));
    gemm(m, n, k, a.data(), b.data(), c.data());
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < m; ++i) {
        T want = 0;
        for (int p = 0; p < k; ++p) want += a[i + static_cast<std::size_t>(p) * m] * b[p + static_cast<std::size_t>(j) * k];
        ASSERT_EQ(c[i + static_cast<std::size_t>(j) * m], want) << m << "x" << n << "x" << k << " at " << i << "," << j;
      }
    }
    // The matrix-vector forms: a times b's first column, and a^T times a column of m values.
    std::vector<T> y(m), z(k);
    gemv('N', m, k, a.data(), b.data(), y.data());
    for (int i = 0; i < m; ++i) {
      T want = 0;
      for (int p = 0; p < k; ++p) want += a[i + static_cast<std::size_t>(p) * m] * b[p];
      ASSERT_EQ(y[i], want) << "gemv N " << m << "x" << k << " at " << i;
    }
    std::vector<T> x(m);
    for (int i = 0; i < m; ++i) x[i] = static_cast<T>(i % 9 - 4);
    gemv('T', m, k, a.data(), x.data(), z.data());
    for (int p = 0; p < k; ++p) {
      T want = 0;
      for (int i = 0; i < m; ++i) want += a[i + static_cast<std::size_t>(p) * m] * x[i];
      ASSERT_EQ(z[p], want) << "gemv T " << m << "x" << k << " at " << p;
    }
  }
}

// Whether ONDREL_CPU_LEVEL lowers the instruction-set level (then the level's
// core replaces even one the library recognised: cpu_level_test.cpp).
bool level_lowered() { return pf::cpu_level() < pf::processor_cpu_level(); }

TEST(BlasCore, WideVectorsRunAMatchingCore) {
  pf::blas_on_calling_thread();
  if (user_named_core()) GTEST_SKIP() << "the core the user named decides";
  if (!pf::blas_matching_core() || pf::blas_core_is_generic(pf::blas_matching_core()))
    GTEST_SKIP() << "the level in use offers nothing wider than the generic kernels";
  const std::string name = pf::blas_core_name();
  EXPECT_FALSE(pf::blas_core_is_generic(name.c_str())) << name << " (loaded on " << core_at_load << ")";
  EXPECT_FALSE(same_name(name, kGenericCore));
  expect_exact_products<float>();
  expect_exact_products<double>();
}

// Also run in a fresh process with the variable set (below), where the
// expected core is named in ONDREL_TEST_BLAS_CORE.
TEST(BlasCore, UserNamedCoreIsKept) {
  pf::blas_on_calling_thread();
  if (user_named_core()) {
    EXPECT_EQ(pf::blas_core_chooser(), Chooser::user);
    EXPECT_EQ(pf::blas_core_name(), core_at_load);
    if (const char* want = std::getenv("ONDREL_TEST_BLAS_CORE")) {
      EXPECT_TRUE(same_name(pf::blas_core_name(), want)) << pf::blas_core_name();
    }
  } else {
    EXPECT_NE(pf::blas_core_chooser(), Chooser::user);
  }
  expect_exact_products<float>();
}

TEST(BlasCore, UserNamedCoreWinsInAFreshProcess) {
  if (user_named_core()) GTEST_SKIP() << "the environment names a core already";
  std::array<char, 4096> self{};
  const ssize_t len = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (len <= 0) GTEST_SKIP() << "no path to this program";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kCoreVariable) + "=" + kGenericCore);
  env_text.push_back(std::string("ONDREL_TEST_BLAS_CORE=") + kGenericCore);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=BlasCore.UserNamedCoreIsKept";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int err = posix_spawn(&child, self.data(), &quiet, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&quiet);
  if (err != 0) GTEST_SKIP() << "this program cannot start itself here (" << err << ")";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 127: the program could not be started after all (under an emulator
  // without the system's help to run foreign programs).
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "this program cannot start itself here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child with " << kCoreVariable << "=" << kGenericCore << " failed";
}

TEST(BlasCore, GenericFallbackMovesToTheMatchingCore) {
  pf::blas_on_calling_thread();
  if (user_named_core()) GTEST_SKIP() << "the core the user named decides";
  const char* want = pf::blas_matching_core();
  if (!want || (pf::blas_core_is_generic(want) && !level_lowered()))
    GTEST_SKIP() << "the processor offers nothing wider than the generic kernels";
  RestoreCore restore;
  // The library as if it had not known the processor.
  if (!pf::blas_reload_core(kGenericCore)) GTEST_SKIP() << "the library cannot re-initialise";
  ASSERT_TRUE(same_name(pf::blas_core_name(), kGenericCore)) << pf::blas_core_name();
  EXPECT_EQ(std::getenv(kCoreVariable), nullptr) << "the environment was not restored";
  EXPECT_EQ(pf::blas_choose_core(), Chooser::platform);
  EXPECT_TRUE(same_name(pf::blas_core_name(), want)) << pf::blas_core_name();
  EXPECT_EQ(std::getenv(kCoreVariable), nullptr) << "the environment was not restored";
  expect_exact_products<float>();
  expect_exact_products<double>();
}

TEST(BlasCore, RecognisedCoreIsKept) {
  pf::blas_on_calling_thread();
  if (user_named_core()) GTEST_SKIP() << "the core the user named decides";
  if (level_lowered()) GTEST_SKIP() << "a lowered level runs its own core";
  if (!pf::blas_matching_core()) GTEST_SKIP() << "the processor cannot run " << kOtherKnownCore << "'s kernels";
  RestoreCore restore;
  if (!pf::blas_reload_core(kOtherKnownCore)) GTEST_SKIP() << "the library cannot re-initialise";
  ASSERT_TRUE(same_name(pf::blas_core_name(), kOtherKnownCore)) << pf::blas_core_name();
  EXPECT_EQ(pf::blas_choose_core(), Chooser::library);
  EXPECT_TRUE(same_name(pf::blas_core_name(), kOtherKnownCore)) << pf::blas_core_name();
}

}  // namespace
