// A small Objective-C-style object layer: reference-counted objects that
// answer messages sent by selector name. The Metal runtime above talks to the
// GPU only through `send`, so the layer underneath is the only code that knows
// which GPU (or emulation) answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::objc {

class Object;

struct Size3 {
  uint64_t width = 0, height = 0, depth = 0;
};
struct Range {
  uint64_t location = 0, length = 0;
};
// A block taking the object that calls it (a completed command buffer).
using Block = std::function<void(Object*)>;

// One message argument or result. Pointers are plain addresses; objects are
// passed unretained (as in an Objective-C message send).
using Value = std::variant<std::monostate, uint64_t, double, const void*, Object*, Size3, Range, Block, std::string>;

class Object {
 public:
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint64_t retain_count() const { return refs_.load(std::memory_order_relaxed); }
  virtual const char* class_name() const = 0;
  // Answers one message. Unknown selectors stop the program, as on the device.
  virtual Value receive(std::string_view selector, std::span<const Value> args);

 protected:
  Object() = default;

 private:
  std::atomic<uint64_t> refs_{1};
};

// Sends a message; a nil receiver answers nil (monostate) to every message.
// Messages whose selector starts with "new" return objects the caller owns.
Value send_args(Object* receiver, std::string_view selector, std::span<const Value> args);
template <class... A>
Value send(Object* receiver, std::string_view selector, A&&... args) {
  Value packed[sizeof...(A) + 1] = {Value(std::forward<A>(args))...};
  return send_args(receiver, selector, std::span<const Value>(packed, sizeof...(A)));
}

// Creates a new instance of a class by name ("MTLCompileOptions"); nil for
// an unknown class. The caller owns it.
Object* new_object(std::string_view class_name);

// Result readers: nil, or the wrong kind, reads as 0 / nullptr / "".
uint64_t as_u64(const Value& v);
Object* as_object(const Value& v);
std::string as_string(const Value& v);
const void* as_pointer(const Value& v);

// The platform's error object: "localizedDescription" answers its text.
class Error final : public Object {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const char* class_name() const override { return "NSError"; }
  Value receive(std::string_view selector, std::span<const Value> args) override;

 private:
  std::string text_;
};

// Stores a new error into an `error:` out-argument (an `Object**`), if given.
void set_error(const Value& out, std::string text);

}  // namespace platform::objc
