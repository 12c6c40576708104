/*
 * Builds the error values that the Metal launchers return and turns them into text. Most factories
 * here format their text at once and store it with the error's kind, while message() joins a fixed
 * prefix to the payload for the simpler kinds. bt() can wrap an error in another one, in which
 * case message() descends through the wrapped error first.
 */
#include "ondrel_metal/err.hpp"

#include "ondrel_metal/kernels/attention.hpp"

#include <cstdlib>
#include <cstring>

namespace ondrel_metal {

// Leaves by exception, unlike the KResult errors, which callers receive as values. It serves
// broken preconditions such as a stride list of rank below 2 in call_mlx_gemm.
void fatal(const std::string& what) { throw Fatal(what); }

namespace {
// The separator goes before every element but the first: {2, 3} gives "[2, 3]" and an empty list
// gives "[]".
std::string list_debug(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}
}  // namespace

MetalKernelError MetalKernelError::dtype_unsupported(const char* dtype, const char* op) {
  MetalKernelError e(Kind::DTypeUnsupported, "");
  e.display_ = std::string("Unsupported dtype ") + dtype + " for operation " + op;
  return e;
}

MetalKernelError MetalKernelError::matmul_arguments(const std::vector<uint64_t>& lhs, const std::vector<uint64_t>& rhs,
                                                    uint64_t m, uint64_t n, uint64_t k) {
  MetalKernelError e(Kind::MatMulArguments, "");
  e.display_ = "Invalid matmul arguments " + list_debug(lhs) + " " + list_debug(rhs) + " (" + std::to_string(m) + ", " +
               std::to_string(n) + ", " + std::to_string(k) + ")";
  return e;
}

MetalKernelError MetalKernelError::sdpa_head_size(const std::string& variation, uint64_t got,
                                                  const std::vector<uint64_t>& expected) {
  MetalKernelError e(Kind::SdpaHeadSize, "");
  e.display_ = "Sdpa " + variation + " head size was " + std::to_string(got) + ", expectd " + list_debug(expected);
  return e;
}

MetalKernelError MetalKernelError::sdpa_head_dtype(const std::string& variation, const std::string& dtype_debug) {
  MetalKernelError e(Kind::SdpaHeadDType, "");
  e.display_ = "Sdpa " + variation + " got dtype " + dtype_debug;
  return e;
}

MetalKernelError MetalKernelError::sdpa_head_dtype(const std::string& variation, SdpaDType got) {
  return sdpa_head_dtype(variation, std::string(debug_name(got)));
}

// Wraps only if ONDREL_BACKTRACE is set, non-empty and not exactly "0"; otherwise the error comes
// back unchanged, with its own kind.
MetalKernelError MetalKernelError::bt(MetalKernelError inner) {
  const char* v = std::getenv("ONDREL_BACKTRACE");
  if (v == nullptr || v[0] == '\0' || std::strcmp(v, "0") == 0) return inner;
  MetalKernelError e(Kind::Backtraced, "");
  // The wrapped error is held as shared and const, since a class cannot contain itself by value.
  e.inner_ = std::make_shared<const MetalKernelError>(std::move(inner));
  e.display_ = "   0: ondrel_metal::MetalKernelError::bt";
  return e;
}

std::string MetalKernelError::message() const {
  switch (kind_) {
    case Kind::CommandBufferFailed: return "Command buffer had following error: " + payload_;
    case Kind::LockFailed: return "Could not lock resource: " + payload_;
    case Kind::LibraryLoad: return "Error while loading library: " + payload_;
    case Kind::FunctionLoad: return "Error while loading function: " + payload_;
    case Kind::ComputeFunctionCreation: return "Failed to create compute function";
    case Kind::InvalidInput: return "Invalid input: " + payload_;
    case Kind::ResourceCreation: return "Failed to create metal resource: " + payload_;
    case Kind::PipelineCreation: return "Failed to create pipeline";
    // Recursive: the innermost text comes first, then one trace line per wrapping.
    case Kind::Backtraced: return inner_->message() + "\n" + display_;
    case Kind::DTypeUnsupported:
    case Kind::MatMulArguments:
    case Kind::SdpaHeadSize:
    case Kind::SdpaHeadDType: return display_;
  }
  // Reached only by a kind value outside the enum.
  return display_;
}

}  // namespace ondrel_metal
