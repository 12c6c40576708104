/*
 * Builds the PyError values through which engine failures, refused features and failed allocations
 * reach Python. ondrel_err looks at the kind of engine error first: shape clashes and oversized
 * storages are reworded or passed on without the label, and whatever is left gets the labelled
 * form. The shape messages rest on two helpers that align extents from the right, one finding a
 * clash and the other computing the joint shape.
 */
#include "python/err.hpp"
#include "python/broadcast_refusal.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>
#include <string_view>
#include <utility>

namespace torch_c::err {

namespace {
// Both constants are matched as prefixes of the engine's message text, so a change of wording
// there sends these errors to the labelled form instead.
constexpr std::string_view kAllocFailure = "DefaultCPUAllocator: can't allocate memory: you tried to allocate ";
constexpr std::string_view kSizeOverflow = "Storage size calculation overflowed";
}  // namespace

namespace {

std::string bracketed_dims(const std::vector<std::size_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// The first pair of extents, counted from the right, that do not broadcast,
// with its dimension in the broadcast shape; nullopt when a and b broadcast.
struct ExtentClash {
  std::size_t a, b, dim;
};
std::optional<ExtentClash> first_clash(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    // A missing leading extent counts as 1. For a = [2, 3] and b = [4, 3], k = 0 compares 3 with 3
    // and k = 1 finds 2 against 4, reported as dimension 2 - 1 - 1 = 0.
    const std::size_t x = k < a.size() ? a[a.size() - 1 - k] : 1, y = k < b.size() ? b[b.size() - 1 - k] : 1;
    if (x != y && x != 1 && y != 1) return ExtentClash{x, y, n - 1 - k};
  }
  return std::nullopt;
}

std::vector<std::size_t> broadcast_dims(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  std::vector<std::size_t> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t x = k < a.size() ? a[a.size() - 1 - k] : 1, y = k < b.size() ? b[b.size() - 1 - k] : 1;
    // Right only for shapes that first_clash has passed, since differing extents would silently
    // yield x. An extent of 0 against 1 gives 0.
    out[n - 1 - k] = x == 1 ? y : x;
  }
  return out;
}

}  // namespace

std::string broadcast_mismatch(std::size_t a, std::size_t b, std::size_t dim) {
  return "The size of tensor a (" + std::to_string(a) + ") must match the size of tensor b (" + std::to_string(b) +
         ") at non-singleton dimension " + std::to_string(dim);
}

std::optional<PyError> broadcast_into_refusal(const std::vector<std::size_t>& out, const std::vector<std::size_t>& in) {
  if (auto c = first_clash(out, in)) return PyError{PyExc_RuntimeError, broadcast_mismatch(c->a, c->b, c->dim)};
  std::vector<std::size_t> shape = broadcast_dims(out, in);
  // Shapes can broadcast together and still be refused: out [1, 3] with in [2, 3] gives [2, 3],
  // which would need a larger output than the one being written.
  if (shape == out) return std::nullopt;
  return PyError{PyExc_RuntimeError, "output with shape " + bracketed_dims(out) + " doesn't match the broadcast shape " +
                                         bracketed_dims(shape)};
}

PyError ondrel_err(std::string_view label, ondrel::Error error) {
  const ondrel::Error& bare = error.without_backtrace();
  // Operands whose shapes do not broadcast, and a result that cannot hold
  // their broadcast shape, read as upstream words them, without the label.
  if (const auto* e = bare.get_if<ondrel::Error::BinaryShapeMismatch>()) {
    if (auto c = first_clash(e->lhs.dims(), e->rhs.dims()))
      return PyError{PyExc_RuntimeError, broadcast_mismatch(c->a, c->b, c->dim)};
  }
  if (const auto* e = bare.get_if<ondrel::Error::NotBroadcastable>()) {
    if (auto refusal = broadcast_into_refusal(e->dst_shape.dims(), e->src_shape.dims())) return *refusal;
  }
  // The engine's refusals of a storage too large carry upstream's words:
  // they reach Python as upstream raises them, without the label.
  if (const auto* m = bare.get_if<ondrel::Error::Message>()) {
    const std::string_view t = m->text;
    if (t.starts_with(kAllocFailure)) {
      uint64_t nbytes = 0;
      // Reads the byte count that follows the prefix, stopping at the first character that is not
      // a digit; with no digits it stays 0.
      for (std::size_t i = kAllocFailure.size(); i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
        nbytes = nbytes * 10 + static_cast<uint64_t>(t[i] - '0');
      return cpu_alloc_failure(nbytes);
    }
    if (t.starts_with(kSizeOverflow)) return PyError{PyExc_RuntimeError, m->text};
  }
  std::string text;
  std::string detail = error.message();
  // The 10 is the length of ": ondrel: ".
  text.reserve(label.size() + 10 + detail.size());
  text.append(label).append(": ondrel: ").append(detail);
  return PyError{PyExc_RuntimeError, std::move(text)};
}

PyError not_implemented(std::string message) { return PyError{PyExc_NotImplementedError, std::move(message)}; }
PyError not_implemented(std::string_view message) { return not_implemented(std::string(message)); }
// A string literal converts equally well to std::string and std::string_view, so without this
// overload such a call would be ambiguous.
PyError not_implemented(const char* message) { return not_implemented(std::string(message)); }

PyError cpu_alloc_failure(uint64_t nbytes) {
  return PyError{PyExc_RuntimeError,
                 "[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: you tried "
                 "to allocate " + std::to_string(nbytes) + " bytes. Error code 12 (Cannot allocate memory)"};
}

void raise(PyError error) { throw std::move(error); }

}  // namespace torch_c::err
