// Broken invariants end in a panic: a C++ exception that unwinds to the
// Python boundary, where the binding layer turns it into a Python exception.
#pragma once
#include <stdexcept>
#include <string>

namespace ondrel {

struct Panic : std::runtime_error {
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void panic(const std::string& what);

}  // namespace ondrel

#define ONDREL_ASSERT(cond, msg)                                              \
  do {                                                                        \
    if (!(cond)) ::ondrel::panic(std::string("assertion failed: ") + (msg)); \
  } while (0)
