/*
 * Compiles shader libraries, looks up functions in them and builds compute pipelines, caching both
 * libraries and pipelines. A launcher asks for a pipeline; on a miss the request goes through
 * load_function to load_library, then Library::get_function specializes the function with its
 * constants and the device makes the pipeline. Each cache has its own mutex, and the pipeline lock
 * is still held when the library lock is taken, so code needing both must keep that order. A lock
 * that cannot be taken is returned as an error, while the two count functions use lock_or_fatal.
 */
#include "ondrel_metal/kernel.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/metal/metal.hpp"

namespace ondrel_metal {

namespace {
// The platform's MTLMathMode and MTLMathFloatingPointFunctions values.
constexpr uint64_t kMathModeSafe = 0;
constexpr uint64_t kMathFloatingPointFunctionsPrecise = 1;
}  // namespace

using platform::objc::as_object;
using platform::objc::as_u64;
using platform::objc::send;

// Order matters: the same entries listed in another order compare unequal and so lead to a
// separate pipeline.
bool operator==(const ConstantValues& a, const ConstantValues& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const auto& [ia, va] = a.entries[i];
    const auto& [ib, vb] = b.entries[i];
    // The alternatives must match before the values are compared, because std::get below throws if
    // vb holds another type.
    if (ia != ib || va.index() != vb.index()) return false;
    if (!std::visit([&](auto x) { return x == std::get<decltype(x)>(vb); }, va)) return false;
  }
  return true;
}

// The table is indexed by the variant's position, so its order must follow the alternatives of
// ConstantValue; adding or moving one means changing both.
uint64_t constant_data_type(const ConstantValue& v) {
  static constexpr uint64_t kTypes[] = {85, 53, 3, 41};  // ulong, bool, float, ushort
  return kTypes[v.index()];
}

std::size_t PipelineKeyHash::operator()(const PipelineKey& k) const {
  std::size_t h = std::hash<std::string>()(k.name.text());
  auto mix = [&](uint64_t v) { h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  // Without constants the hash is that of the name alone; an empty list still mixes in its size of
  // zero.
  if (!k.constants) return h;
  mix(k.constants->entries.size());
  for (const auto& [index, value] : k.constants->entries) {
    mix(index);
    std::visit(
        [&](auto x) {
          // Floats that compare equal must hash equal: 0.0 and -0.0 alike.
          if constexpr (std::is_same_v<decltype(x), float>) {
            if (x == 0.0f) x = 0.0f;
          }
          // Zeroed first because memcpy fills just the bytes of the value, one for a bool, and the
          // rest must not vary between equal keys.
          uint64_t bits = 0;
          std::memcpy(&bits, &x, sizeof x);
          mix(bits);
        },
        value);
  }
  return h;
}

uint64_t ComputePipeline::max_total_threads_per_threadgroup() const {
  return as_u64(send(raw(), "maxTotalThreadsPerThreadgroup"));
}

KResult<Retained> Library::get_function(const KernelName& name, const std::optional<ConstantValues>& constants) const {
  if (!constants) {
    // This selector reports no error object, so the function name is all the failure can carry.
    Object* f = as_object(send(raw(), "newFunctionWithName:", name.text()));
    if (f == nullptr) return MetalKernelError::function_load(name.text());
    return Retained::adopt(f);
  }
  Retained values = Retained::adopt(platform::objc::new_object("MTLFunctionConstantValues"));
  for (const auto& [index, value] : constants->entries) {
    std::visit(
        [&](const auto& x) {
          // The value goes by address, and the type code tells Metal how many bytes to read there,
          // so the two must agree.
          send(values.get(), "setConstantValue:type:atIndex:", static_cast<const void*>(&x), constant_data_type(value),
               index);
        },
        value);
  }
  Object* err = nullptr;
  Object* f = as_object(
      send(raw(), "newFunctionWithName:constantValues:error:", name.text(), values.get(), static_cast<const void*>(&err)));
  Retained owned_err = Retained::adopt(err);
  if (f == nullptr) return MetalKernelError::function_load(error_text(err));
  return Retained::adopt(f);
}

// An unset variable gives the default. A set one is true only on an exact, case-sensitive match,
// so "TRUE", "on" and an empty string give false even when the default is true.
bool get_env_bool(const char* name, bool default_value) {
  const char* v = std::getenv(name);
  if (v == nullptr) return default_value;
  for (const char* yes : {"1", "y", "t", "yes", "true"})
    if (std::strcmp(v, yes) == 0) return true;
  return false;
}

// The lock is held through compilation, so two threads asking for the same pipeline build it once
// and the second finds it cached. The key holds neither source nor device: function names must be
// distinct across sources, and one Kernels must serve one device. A failure stores nothing, so a
// later call tries again.
KResult<ComputePipeline> Kernels::load_pipeline_with_constants(const Device& device, Source source, KernelName name,
                                                               std::optional<ConstantValues> constants) {
  auto guard = pipelines_mutex_.lock();
  if (!guard) return MetalKernelError::poisoned();
  PipelineKey key{std::move(name), std::move(constants)};
  if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
  Retained function = ONDREL_METAL_TRY(load_function(device, source, key.name, key.constants));
  auto made = device.new_compute_pipeline_state_with_function(function.get());
  if (!made.ok()) return MetalKernelError::pipeline_creation(made.error().message());
  ComputePipeline pipeline(std::move(made).value());
  // The key is moved only here, because load_function still reads its name and constants above.
  pipelines_.insert_or_assign(std::move(key), pipeline);
  return pipeline;
}

KResult<Retained> Kernels::load_function(const Device& device, Source source, const KernelName& name,
                                         const std::optional<ConstantValues>& constants) {
  Library library = ONDREL_METAL_TRY(load_library(device, source));
  return library.get_function(name, constants);
}

// Cached by source alone, so the options below must stay the same for all functions taken from one
// source.
KResult<Library> Kernels::load_library(const Device& device, Source source) {
  auto guard = libraries_mutex_.lock();
  if (!guard) return MetalKernelError::poisoned();
  if (auto it = libraries_.find(source); it != libraries_.end()) return it->second;
  // Every library compiles with IEEE semantics kept: fast math lets the
  // compiler assume no NaN and no infinity, and the kernels rely on both (NaN
  // tests in the reductions, the extrema and the casts, +-INFINITY as the
  // identity of max/min folds, NaN as sort padding, -INFINITY masking in
  // attention, pow with a negative base). From OS 18 on that is the safe math
  // mode with the precise function forms; before it, fast math switched off.
  Retained options = Retained::adopt(platform::objc::new_object("MTLCompileOptions"));
  if (platform::metal::os_major_version() >= 18) {
    send(options.get(), "setMathMode:", kMathModeSafe);
    send(options.get(), "setMathFloatingPointFunctions:", kMathFloatingPointFunctionsPrecise);
  } else {
    send(options.get(), "setFastMathEnabled:", uint64_t{0});
  }
  std::string_view text = source_text(source);
  auto made = device.new_library_with_source(std::string(text), options.get());
  if (!made.ok()) return MetalKernelError::library_load(made.error().message());
  Library library(std::move(made).value());
  libraries_.emplace(source, library);
  return library;
}

std::size_t Kernels::library_count() {
  auto g = libraries_mutex_.lock_or_fatal();
  return libraries_.size();
}
std::size_t Kernels::pipeline_count() {
  auto g = pipelines_mutex_.lock_or_fatal();
  return pipelines_.size();
}

namespace {
// The throw happens while the guard is alive, so the guard is destroyed during unwinding. The
// catch swallows the Fatal, letting the test go on to use the mutex.
void fail_holding(PoisonMutex& m) {
  try {
    auto g = m.lock_or_fatal();
    fatal("a holder failed");
  } catch (const Fatal&) {
  }
}
}  // namespace
void Kernels::poison_libraries_for_test() { fail_holding(libraries_mutex_); }
void Kernels::poison_pipelines_for_test() { fail_holding(pipelines_mutex_); }

}  // namespace ondrel_metal
