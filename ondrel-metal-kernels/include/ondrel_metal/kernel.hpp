// The embedded shader sources and the per-device cache of compiled
// libraries (one per source) and compute pipelines (one per kernel name and
// function constants).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ondrel_metal/err.hpp"
#include "ondrel_metal/metal/objects.hpp"

namespace ondrel_metal {

enum class Source : uint8_t {
  Affine = 0,
  Binary,
  Cast,
  Conv,
  Fill,
  Gemm,
  Gemv,
  Indexing,
  BlockSort,
  Quantized,
  Random,
  Reduce,
  Argsort,
  Ternary,
  Unary,
  Sdpa,
  Softmax,
};
constexpr std::size_t kSourceCount = 17;

// The stored text of a source, exactly as compiled.
std::string_view source_text(Source s);
// The start-address and byte-length tables, by source index.
extern const uint64_t kSourceStarts[kSourceCount];
extern const uint32_t kSourceLengths[kSourceCount];

// A kernel function's name; equal when the texts are equal, whichever form.
class KernelName {
 public:
  KernelName(const char* s) : text_(s) {}
  KernelName(std::string s) : text_(std::move(s)) {}
  const std::string& text() const { return text_; }
  friend bool operator==(const KernelName& a, const KernelName& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// Function constants: (index, value) in order. The value's kind decides the
// data type the constant is set with.
using ConstantValue = std::variant<uint64_t, bool, float, uint16_t>;
struct ConstantValues {
  std::vector<std::pair<uint64_t, ConstantValue>> entries;
  friend bool operator==(const ConstantValues& a, const ConstantValues& b);
};
// The platform's data-type number for a constant of that kind.
uint64_t constant_data_type(const ConstantValue& v);

struct PipelineKey {
  KernelName name;
  std::optional<ConstantValues> constants;
  friend bool operator==(const PipelineKey& a, const PipelineKey& b) {
    return a.name == b.name && a.constants == b.constants;
  }
};
struct PipelineKeyHash {
  std::size_t operator()(const PipelineKey& k) const;
};

class ComputePipeline {
 public:
  explicit ComputePipeline(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }
  uint64_t max_total_threads_per_threadgroup() const;

 private:
  Retained obj_;
};

class Library {
 public:
  explicit Library(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }
  KResult<Retained> get_function(const KernelName& name, const std::optional<ConstantValues>& constants) const;

 private:
  Retained obj_;
};

// "1", "y", "t", "yes", "true" are true; any other set value is false; an
// unset variable gives the default.
bool get_env_bool(const char* name, bool default_value);

class Kernels {
 public:
  Kernels() = default;
  KResult<ComputePipeline> load_pipeline_with_constants(const Device& device, Source source, KernelName name,
                                                        std::optional<ConstantValues> constants);
  KResult<ComputePipeline> load_pipeline(const Device& device, Source source, KernelName name) {
    return load_pipeline_with_constants(device, source, std::move(name), std::nullopt);
  }
  KResult<Retained> load_function(const Device& device, Source source, const KernelName& name,
                                  const std::optional<ConstantValues>& constants);
  KResult<Library> load_library(const Device& device, Source source);

  // Cache sizes, for inspection.
  std::size_t library_count();
  std::size_t pipeline_count();
  // Test seams: poisons a lock by failing while holding it.
  void poison_libraries_for_test();
  void poison_pipelines_for_test();

 private:
  PoisonMutex libraries_mutex_;
  std::map<Source, Library> libraries_;
  PoisonMutex pipelines_mutex_;
  std::unordered_map<PipelineKey, ComputePipeline, PipelineKeyHash> pipelines_;
};

}  // namespace ondrel_metal
