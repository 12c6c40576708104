/*
 * Builds, wraps and prints the library's errors. An Error holds one of many kinds in a variant,
 * and some kinds own a further Error, so contexts and backtraces form a chain around the first
 * cause. Error::bt adds a trace when the environment asks for one, without_backtrace() steps back
 * through such wrappers, and message() renders the chain by recursion. The stream operator prints
 * that same text.
 */
#include "ondrel/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "ondrel/layout.hpp"

#if defined(__has_include)
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ONDREL_HAVE_EXECINFO 1
#endif
#endif

namespace ondrel {

Error::Error(const Error& other) = default;
// The move is noexcept just when the variant's own move is, which is what containers such as
// std::vector test before they move elements instead of copying them.
Error::Error(Error&& other) noexcept(std::is_nothrow_move_constructible_v<Kind>) = default;
Error& Error::operator=(const Error& other) = default;
Error& Error::operator=(Error&& other) noexcept(std::is_nothrow_move_assignable_v<Kind>) = default;
Error::~Error() = default;

namespace {

// Joins the call operators of several lambdas into one overload set, from which std::visit picks
// by the kind's type. message() gives it no catch-all, so a new kind without a lambda there fails
// to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduction guide: lets Overloaded{...} take its base types from the lambdas passed in.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string str(std::size_t v) { return std::to_string(v); }

std::string capture_backtrace() {
#ifdef ONDREL_HAVE_EXECINFO
  // Holds the innermost 128 frames; a deeper stack is cut off at its outer end.
  void* frames[128];
  int n = ::backtrace(frames, 128);
  // backtrace_symbols returns one malloc'd block that holds the pointers and their texts, or null
  // on failure. Hence the "<unknown>" fallback in the loop and the single free, which accepts
  // null.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function and frame 1 is Error::bt: start with the caller.
  for (int i = 2; i < n; ++i) {
    if (!out.empty()) out += '\n';
    // Numbers are shifted by the two skipped frames, so the caller of Error::bt is printed as 0.
    out += std::to_string(i - 2) + ": ";
    out += symbols ? symbols[i] : "<unknown>";
  }
  std::free(symbols);
  return out;
#else
  return "<backtrace unavailable>";
#endif
}

}  // namespace

// Wraps text in double quotes and escapes quotes, backslashes and control characters, so that a
// path or message with a newline in it still prints on one line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned: as signed chars, those from 0x80 up would be negative, pass the c
  // < 0x20 test and be escaped. This way multi-byte UTF-8 text is copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Unset, empty and exactly "0" mean off; other values turn traces on, "false" and "00" included.
// The variable is read anew on each call.
bool Error::backtrace_enabled() {
  const char* v = std::getenv("ONDREL_BACKTRACE");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

Error Error::bt(Error err) {
  // With traces off the error comes back unwrapped, so the same failure has a different outer kind
  // depending on the environment.
  if (!backtrace_enabled()) return err;
  std::string trace = capture_backtrace();
  // The shared pointer lets an Error contain another Error, which a variant could not hold by
  // value, and copies of the wrapper share one inner error.
  return Error(Backtraced{std::make_shared<const Error>(std::move(err)), std::move(trace)});
}

// Steps through nested wrappers until another kind is met. It stops at context kinds, so a trace
// beneath a WithContext stays. The reference points into this error or one it owns and must not
// outlive it.
const Error& Error::without_backtrace() const {
  const Error* e = this;
  while (const auto* b = e->get_if<Backtraced>()) e = b->inner.get();
  return *e;
}

// Kinds with an inner error call its message() in turn, and a null inner error adds an empty
// string. A traced error prints the inner text first, then a newline and the trace.
std::string Error::message() const {
  return std::visit(
      Overloaded{
          [](const WrongDType& e) {
            return e.msg + ", expected: " + dtype_debug_name(e.expected) + ", got: " + dtype_debug_name(e.got);
          },
          [](const BinaryDTypeMismatch& e) {
            return "dtype mismatch in " + e.op + ", lhs: " + dtype_debug_name(e.lhs) + ", rhs: " +
                   dtype_debug_name(e.rhs);
          },
          [](const DTypeNotSupported& e) {
            return std::string("unsupported dtype ") + dtype_debug_name(e.dtype) + " for op " + e.op;
          },
          [](const DimIndexOutOfRange& e) {
            return e.op + ": dimension index " + std::to_string(e.dim) + " out of range for shape " + e.shape.debug();
          },
          [](const DimIndexRepeated& e) {
            return e.op + ": duplicate dim index " + dims_debug(e.dims) + " for shape " + e.shape.debug();
          },
          [](const RankMismatch& e) {
            return "unexpected rank, expected: " + str(e.expected) + ", got: " + str(e.got) + " (" + e.shape.debug() +
                   ")";
          },
          [](const WrongShape& e) {
            return e.msg + ", expected: " + e.expected.debug() + ", got: " + e.got.debug();
          },
          [](const BufferSizeMismatch& e) {
            return "Shape mismatch, got buffer of size " + str(e.buffer_size) + " which is compatible with shape " +
                   e.shape.debug();
          },
          [](const BinaryShapeMismatch& e) {
            return "shape mismatch in " + e.op + ", lhs: " + e.lhs.debug() + ", rhs: " + e.rhs.debug();
          },
          [](const CatShapeMismatch& e) {
            return "shape mismatch in cat for dim " + str(e.dim) + ", shape for arg 1: " + e.first_shape.debug() +
                   " shape for arg " + str(e.n) + ": " + e.nth_shape.debug();
          },
          [](const SplitNotEven& e) {
            return "Cannot divide tensor of shape " + e.shape.debug() + " equally along dim " + str(e.dim) + " into " +
                   str(e.n_parts);
          },
          [](const NotSingleDim& e) { return e.op + " can only be performed on a single dimension"; },
          [](const EmptyInput& e) { return "empty tensor for " + e.op; },
          [](const BinaryDeviceMismatch& e) {
            return "device mismatch in " + e.op + ", lhs: " + e.lhs.debug() + ", rhs: " + e.rhs.debug();
          },
          [](const NarrowArgs& e) {
            // Narrowing dimension 0 of size 5 with start 4 and len 3 ends this text in "dim: 0,
            // start: 4, len:3".
            return "narrow invalid args " + e.msg + ": " + e.shape.debug() + ", dim: " + str(e.dim) +
                   ", start: " + str(e.start) + ", len:" + str(e.len);
          },
          [](const Conv1dArgs& e) {
            return "conv1d invalid args " + e.msg + ": inp: " + e.inp_shape.debug() + ", k: " + e.k_shape.debug() +
                   ", pad: " + str(e.padding) + ", stride: " + str(e.stride);
          },
          [](const IndexOutOfBounds& e) {
            return e.op + " invalid index " + str(e.index) + " with dim size " + str(e.size);
          },
          [](const NotBroadcastable& e) {
            return "cannot broadcast " + e.src_shape.debug() + " to " + e.dst_shape.debug();
          },
          [](const VariableNotSettable& e) { return "cannot set variable " + e.msg; },
          [](const MatMulStriding& e) { return e.record ? e.record->debug() : std::string(); },
          [](const NotContiguous& e) { return e.op + " only supports contiguous tensors"; },
          [](const NeedsOneTensor& e) { return e.op + " expects at least one tensor"; },
          [](const NeedsTwoTensors& e) { return e.op + " expects at least two tensors"; },
          [](const NoBackward& e) { return "backward is not supported for " + e.op; },
          [](const CudaNotBuilt&) {
            // std::visit needs the same return type from all the lambdas, so a bare literal has to
            // be made a std::string.
            return std::string("ondrel_core has not been built with cuda support: this build has no CUDA backend");
          },
          [](const MetalNotBuilt&) { return std::string("ondrel_core was built without Metal support"); },
          [](const TensorNotFound& e) { return "cannot find tensor " + e.path; },
          [](const CudaBackend& e) { return e.text; },
          [](const Metal& e) { return "Metal error " + e.error.message(); },
          [](const IntConversion& e) { return e.text; },
          [](const NpyFormat& e) { return "npy/npz error " + e.text; },
          [](const ZipArchive& e) { return e.text; },
          [](const IntParse& e) { return e.text; },
          [](const Utf8& e) { return e.text; },
          [](const Io& e) { return e.text; },
          [](const TensorFileFormat& e) { return e.text; },
          [](const TensorFileDType& e) { return "unsupported safetensor dtype " + e.dtype; },
          [](const Wrapped& e) { return e.text; },
          [](const WrappedWithContext& e) { return e.wrapped_debug + "\n" + debug_quoted(e.context); },
          [](const WithContext& e) { return e.context + "\n" + (e.inner ? e.inner->message() : std::string()); },
          [](const PathContext& e) {
            return "path: " + debug_quoted(e.path) + " " + (e.inner ? e.inner->message() : std::string());
          },
          [](const Backtraced& e) { return (e.inner ? e.inner->message() : std::string()) + "\n" + e.backtrace; },
          [](const Message& e) { return e.text; },
          [](const MissingValue&) { return std::string("unwrap none"); },
      },
      kind_);
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

}  // namespace ondrel
