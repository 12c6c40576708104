// The Metal backend's error, carried inside the engine error.
#pragma once
#include <string>
#include <utility>

namespace ondrel {

struct MetalError {
  std::string text;

  MetalError() = default;
  explicit MetalError(std::string t) : text(std::move(t)) {}

  // Display text, printed after "Metal error ".
  const std::string& message() const { return text; }
};

}  // namespace ondrel
