// The kernel set ("core") the BLAS runs, chosen by the processor's features
// when the library's own choice falls back to a generic one, or by the
// instruction-set level in use when ONDREL_CPU_LEVEL lowers it.
//
// Debian's OpenBLAS carries kernels for many processors and picks one set
// when it is loaded, by the processor's model number (or by
// OPENBLAS_CORETYPE, read at the same moment). A model it does not know gets
// its generic set -- "Prescott" (SSE3) on x86, "armv8" on arm64 -- however
// wide the processor's vectors: on a current processor every product then
// runs three to five times slower than it could, silently.
//
// The library exports its own re-detection (gotoblas_dynamic_quit, then
// gotoblas_dynamic_init, which reads OPENBLAS_CORETYPE again), so the choice
// is mended in place at the first product (blas_on_calling_thread): when the
// user named no core and the library's choice is generic while the processor
// offers AVX2 and FMA, AVX-512, or (arm64) Advanced SIMD, the variable is set
// to the matching core for the re-detection alone and the environment put
// back as it was. That beats loading the library ourselves (dlopen with the
// variable set): the link stays an ordinary one, and whether the library
// "would fall back" is read from its answer rather than guessed from a copy
// of its model tables. A core the library recognised is never replaced, so
// products on processors it knows keep their bits; a name it does not accept
// (another build of it) leaves its own detection in place.
//
// The entry points are weak references: a BLAS without them (a build for one
// processor, or another library) links and runs on its own choice.
//
// Setting the variable touches the process environment, so this runs once,
// before any product, on the thread that makes the first one; the engine
// calls blas_on_calling_thread before every BLAS call, and nothing else in
// the process calls this library.
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/blas.hpp"
#include "platform/cpu_features.hpp"

extern "C" {
char* openblas_get_corename(void) __attribute__((weak));
void gotoblas_dynamic_quit(void) __attribute__((weak));
void gotoblas_dynamic_init(void) __attribute__((weak));
}

namespace ondrel::platform {

namespace {

constexpr const char* kCoreVariable = "OPENBLAS_CORETYPE";

std::atomic<BlasCoreChooser> chooser{BlasCoreChooser::library};

bool same_name(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

}  // namespace

const char* blas_core_name() {
  const char* name = openblas_get_corename ? openblas_get_corename() : nullptr;
  return name ? name : "";
}

BlasCoreChooser blas_core_chooser() { return chooser.load(std::memory_order_acquire); }

bool blas_core_is_generic(const char* name) {
#if defined(__aarch64__)
  return same_name(name, "armv8");
#else
  // The library's x86 cores whose kernels stop at SSE or AVX (no AVX2): its
  // fallback and everything it names for processors before AVX2.
  static const char* const narrow[] = {
      "Prescott", "Katmai", "Coppermine", "Northwood", "Banias", "Atom", "Core2",
      "Penryn", "Dunnington", "Nehalem", "Athlon", "Opteron", "Opteron_SSE3",
      "Barcelona", "Nano", "Sandybridge", "Bobcat", "Bulldozer", "Piledriver", "Steamroller"};
  for (const char* n : narrow)
    if (same_name(name, n)) return true;
  return false;
#endif
}

const char* blas_matching_core() {
#if defined(__aarch64__)
  // Cortex-A57's kernels use the base ARMv8.0 instructions and Advanced SIMD
  // alone (no SVE, dot-product or half-precision arithmetic), so they run on
  // every arm64 processor; the library's other named sets may not.
  return has_asimd() ? "cortexa57" : nullptr;
#else
  switch (cpu_level()) {
    case CpuLevel::avx512: return "SkylakeX";
    case CpuLevel::avx2: return is_amd_design() ? "Zen" : "Haswell";
    // Only where the level is lowered: a processor without AVX2 keeps the
    // library's own choice (see blas_choose_core).
    case CpuLevel::baseline: return "Prescott";
  }
  return nullptr;
#endif
}

bool blas_reload_core(const char* name) {
  if (!gotoblas_dynamic_quit || !gotoblas_dynamic_init) return false;
  const char* was = std::getenv(kCoreVariable);
  const bool had = was != nullptr;
  const std::string saved = had ? was : "";
  if (name) setenv(kCoreVariable, name, 1);
  else unsetenv(kCoreVariable);
  gotoblas_dynamic_quit();
  gotoblas_dynamic_init();
  if (had) setenv(kCoreVariable, saved.c_str(), 1);
  else unsetenv(kCoreVariable);
  return true;
}

BlasCoreChooser blas_choose_core() {
  BlasCoreChooser by = BlasCoreChooser::library;
  const char* want = nullptr;
  // With the instruction-set level lowered (ONDREL_CPU_LEVEL), the library
  // runs the kernels a processor of that level gets, so that a forced run
  // computes what such a machine computes, whatever core it recognised here.
  const bool lowered = cpu_level() < processor_cpu_level();
  if (std::getenv(kCoreVariable)) {
    by = BlasCoreChooser::user;
  } else if ((want = blas_matching_core()) &&
             (lowered || (blas_core_is_generic(blas_core_name()) && !blas_core_is_generic(want))) &&
             blas_reload_core(want)) {
    // The library falls back to its own detection on a name it lacks: then
    // detect again, which gives back exactly what it had.
    if (same_name(blas_core_name(), want)) by = BlasCoreChooser::platform;
    else blas_reload_core(nullptr);
  }
  chooser.store(by, std::memory_order_release);
  return by;
}

}  // namespace ondrel::platform
