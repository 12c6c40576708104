// Result<T>: an operation's value or the engine Error that stopped it.
#pragma once
#include <optional>
#include <utility>
#include <variant>

#include "ondrel/error.hpp"
#include "ondrel/panic.hpp"

namespace ondrel {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of a failed result is a broken invariant: it panics.
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  // By value, so that `for (x : f().value())` never reads a destroyed temporary.
  T value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!ok()) panic("called `Result::unwrap()` on an `Err` value: " + std::get<1>(v_).message());
  }
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (err_) panic("called `Result::unwrap()` on an `Err` value: " + err_->message());
  }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace ondrel

// Propagates the error of an expression yielding Result<T>; evaluates to its value.
#define ONDREL_TRY(expr)                                                \
  ({                                                                    \
    auto ondrel_try_r_ = (expr);                                        \
    if (!ondrel_try_r_.ok()) return std::move(ondrel_try_r_).error();   \
    std::move(ondrel_try_r_).value();                                   \
  })
