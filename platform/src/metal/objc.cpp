/*
 * Carries Objective-C style messages as a selector string and a span of tagged values. send_args
 * passes a message to the receiver's virtual receive, and what a class does not know falls through
 * to Object::receive, which handles reference counting and aborts on the rest. The as_ functions
 * unpack arguments, giving zero, null or empty when the type differs.
 */
#include "platform/metal/objc.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform::objc {

[[noreturn]] void unrecognized(const Object* o, std::string_view selector) {
  std::fprintf(stderr, "-[%s %.*s]: unrecognized selector sent to instance\n", o->class_name(),
               static_cast<int>(selector.size()), selector.data());
  std::abort();
}

Value Object::receive(std::string_view selector, std::span<const Value>) {
  if (selector == "retain") {
    retain();
    return this;
  }
  if (selector == "release") {
    release();
    return {};
  }
  if (selector == "retainCount") return retain_count();
  unrecognized(this, selector);
}

Value send_args(Object* receiver, std::string_view selector, std::span<const Value> args) {
  // As in Objective-C, a message to null does nothing.
  if (receiver == nullptr) return {};
  return receiver->receive(selector, args);
}

uint64_t as_u64(const Value& v) {
  if (auto p = std::get_if<uint64_t>(&v)) return *p;
  return 0;
}
Object* as_object(const Value& v) {
  if (auto p = std::get_if<Object*>(&v)) return *p;
  return nullptr;
}
std::string as_string(const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  return {};
}
const void* as_pointer(const Value& v) {
  if (auto p = std::get_if<const void*>(&v)) return *p;
  return nullptr;
}

Value Error::receive(std::string_view selector, std::span<const Value> args) {
  if (selector == "localizedDescription" || selector == "description") return text_;
  return Object::receive(selector, args);
}

// The argument holds the address of the caller's object pointer; when it is null, no error object
// is made.
void set_error(const Value& out, std::string text) {
  auto slot = static_cast<Object**>(const_cast<void*>(as_pointer(out)));
  if (slot != nullptr) *slot = new Error(std::move(text));
}

}  // namespace platform::objc
