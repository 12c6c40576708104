// The kernel layer's error type, its result type, and the locks whose
// failed holders leave them poisoned.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ondrel_metal {

enum class SdpaDType : uint8_t;

// A broken invariant of the runtime (a nil fence or encoder, a poisoned
// lock where errors are not returned): unwinds to the caller's boundary.
struct Fatal : std::runtime_error {
  explicit Fatal(const std::string& what) : std::runtime_error(what) {}
};
[[noreturn]] void fatal(const std::string& what);

class MetalKernelError {
 public:
  enum class Kind : uint8_t {
    CommandBufferFailed,
    LockFailed,
    LibraryLoad,
    FunctionLoad,
    DTypeUnsupported,
    ComputeFunctionCreation,
    InvalidInput,
    ResourceCreation,
    PipelineCreation,
    MatMulArguments,
    SdpaHeadSize,
    SdpaHeadDType,
    Backtraced,
  };

  static MetalKernelError command_buffer_failed(std::string t) { return {Kind::CommandBufferFailed, std::move(t)}; }
  static MetalKernelError lock_failed(std::string t) { return {Kind::LockFailed, std::move(t)}; }
  static MetalKernelError poisoned() { return lock_failed("poisoned lock: another task failed inside"); }
  static MetalKernelError library_load(std::string t) { return {Kind::LibraryLoad, std::move(t)}; }
  static MetalKernelError function_load(std::string t) { return {Kind::FunctionLoad, std::move(t)}; }
  static MetalKernelError dtype_unsupported(const char* dtype, const char* op);
  static MetalKernelError compute_function_creation() { return {Kind::ComputeFunctionCreation, ""}; }
  static MetalKernelError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
  static MetalKernelError resource_creation(std::string t) { return {Kind::ResourceCreation, std::move(t)}; }
  static MetalKernelError pipeline_creation(std::string t) { return {Kind::PipelineCreation, std::move(t)}; }
  static MetalKernelError matmul_arguments(const std::vector<uint64_t>& lhs, const std::vector<uint64_t>& rhs,
                                           uint64_t m, uint64_t n, uint64_t k);
  static MetalKernelError sdpa_head_size(const std::string& variation, uint64_t got,
                                         const std::vector<uint64_t>& expected);
  static MetalKernelError sdpa_head_dtype(const std::string& variation, const std::string& dtype_debug);
  static MetalKernelError sdpa_head_dtype(const std::string& variation, SdpaDType got);
  // Wraps with a captured backtrace when the process asks for backtraces
  // (RUST_BACKTRACE-style switch ONDREL_BACKTRACE=1); otherwise unchanged.
  static MetalKernelError bt(MetalKernelError inner);

  Kind kind() const { return kind_; }
  // The payload text (for PipelineCreation, the platform's text).
  const std::string& payload() const { return payload_; }
  std::string message() const;

 private:
  MetalKernelError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
  std::string display_;  // composed text of the variants with structured payloads
  std::shared_ptr<const MetalKernelError> inner_;
};

template <class T>
class [[nodiscard]] KResult {
 public:
  KResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  KResult(MetalKernelError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() & { check(); return std::get<0>(v_); }
  T value() && { check(); return std::get<0>(std::move(v_)); }
  const MetalKernelError& error() const { return std::get<1>(v_); }

 private:
  void check() const {
    if (!ok()) fatal("called `Result::unwrap()` on an `Err` value: " + std::get<1>(v_).message());
  }
  std::variant<T, MetalKernelError> v_;
};

template <>
class [[nodiscard]] KResult<void> {
 public:
  KResult() = default;
  KResult(MetalKernelError e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  const MetalKernelError& error() const { return *e_; }

 private:
  std::optional<MetalKernelError> e_;
};

// A mutex that remembers a holder that unwound with an exception: later
// lockers learn that the state it guards may be half-changed.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
      std::exchange(m_, nullptr)->m_.unlock();
    }

   private:
    PoisonMutex* m_;
    int exceptions_;
  };

  // The guard, or nothing when the lock is poisoned (the lock is then
  // released again at once).
  std::optional<Guard> lock() {
    m_.lock();
    if (poisoned_) {
      m_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }
  // Where a poisoned lock is a broken invariant.
  Guard lock_or_fatal() {
    auto g = lock();
    if (!g) fatal("called `Result::unwrap()` on an `Err` value: PoisonError { .. }");
    return std::move(*g);
  }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex m_;
  bool poisoned_ = false;
};

}  // namespace ondrel_metal

#define ONDREL_METAL_TRY(expr)                          \
  ({                                                    \
    auto ondrel_metal_r_ = (expr);                      \
    if (!ondrel_metal_r_.ok()) return ondrel_metal_r_.error(); \
    std::move(ondrel_metal_r_).value();                 \
  })
#define ONDREL_METAL_CHECK(expr)                        \
  do {                                                  \
    auto ondrel_metal_s_ = (expr);                      \
    if (!ondrel_metal_s_.ok()) return ondrel_metal_s_.error(); \
  } while (0)
