#include "python/err.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

namespace torch_c::err {

namespace {
constexpr std::string_view kAllocFailure = "DefaultCPUAllocator: can't allocate memory: you tried to allocate ";
constexpr std::string_view kSizeOverflow = "Storage size calculation overflowed";
}  // namespace

PyError ondrel_err(std::string_view label, ondrel::Error error) {
  // The engine's refusals of a storage too large carry upstream's words:
  // they reach Python as upstream raises them, without the label.
  if (const auto* m = error.without_backtrace().get_if<ondrel::Error::Message>()) {
    const std::string_view t = m->text;
    if (t.starts_with(kAllocFailure)) {
      uint64_t nbytes = 0;
      for (std::size_t i = kAllocFailure.size(); i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
        nbytes = nbytes * 10 + static_cast<uint64_t>(t[i] - '0');
      return cpu_alloc_failure(nbytes);
    }
    if (t.starts_with(kSizeOverflow)) return PyError{PyExc_RuntimeError, m->text};
  }
  std::string text;
  std::string detail = error.message();
  text.reserve(label.size() + 10 + detail.size());
  text.append(label).append(": ondrel: ").append(detail);
  return PyError{PyExc_RuntimeError, std::move(text)};
}

PyError not_implemented(std::string message) { return PyError{PyExc_NotImplementedError, std::move(message)}; }
PyError not_implemented(std::string_view message) { return not_implemented(std::string(message)); }
PyError not_implemented(const char* message) { return not_implemented(std::string(message)); }

PyError cpu_alloc_failure(uint64_t nbytes) {
  return PyError{PyExc_RuntimeError,
                 "[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: you tried "
                 "to allocate " + std::to_string(nbytes) + " bytes. Error code 12 (Cannot allocate memory)"};
}

void raise(PyError error) { throw std::move(error); }

}  // namespace torch_c::err
