// The engine's error value (to be completed with every variant).
#pragma once
#include <string>

namespace ondrel {

class Error {
 public:
  static Error msg(std::string text) { Error e; e.text_ = std::move(text); return e; }
  std::string message() const { return text_; }

 private:
  std::string text_;
};

}  // namespace ondrel
