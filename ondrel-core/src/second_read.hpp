// Read access to a second operand's storage while the first one's is held.
#pragma once
#include <optional>

#include "ondrel/tensor.hpp"

namespace ondrel {

// Read access to a second tensor's storage; nothing more when it shares the
// first one's cell, whose lock is already held.
class SecondRead {
 public:
  SecondRead(const Tensor& first, const StorageReadGuard& first_guard, const Tensor& second) {
    if (first.same_storage(second)) {
      storage_ = &*first_guard;
    } else {
      guard_.emplace(second.storage());
      storage_ = &**guard_;
    }
  }
  const Storage& operator*() const { return *storage_; }

 private:
  std::optional<StorageReadGuard> guard_;
  const Storage* storage_ = nullptr;
};

}  // namespace ondrel
