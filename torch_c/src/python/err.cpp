#include "python/err.hpp"

#include <utility>

namespace torch_c::err {

PyError ondrel_err(std::string_view label, ondrel::Error error) {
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
