// Thin owners of platform Metal objects: creation retains, copying retains
// again, dropping releases. Nil results and platform errors become
// MetalKernelError values.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ondrel_metal/err.hpp"
#include "platform/metal/objc.hpp"

namespace ondrel_metal {

using platform::objc::Object;

// A retained platform object (or nil).
class Retained {
 public:
  Retained() = default;
  static Retained adopt(Object* owned) { return Retained(owned); }
  static Retained retain(Object* borrowed) {
    if (borrowed) borrowed->retain();
    return Retained(borrowed);
  }
  Retained(const Retained& o) : p_(o.p_) { if (p_) p_->retain(); }
  Retained(Retained&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Retained& operator=(Retained o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Retained() { if (p_) p_->release(); }
  Object* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Retained(Object* p) : p_(p) {}
  Object* p_ = nullptr;
};

// The localized description of an error object the platform handed back.
std::string error_text(Object* nserror);

constexpr uint64_t kSharedUntracked = 256;

class Buffer {
 public:
  explicit Buffer(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }
  uint64_t length() const;
  void* contents() const;
  // A stable identity for hazard tracking: the object's address.
  uintptr_t identity() const { return reinterpret_cast<uintptr_t>(obj_.get()); }

 private:
  Retained obj_;
};
using SharedBuffer = std::shared_ptr<Buffer>;

class Fence {
 public:
  explicit Fence(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }

 private:
  Retained obj_;
};
using SharedFence = std::shared_ptr<Fence>;

class Device {
 public:
  explicit Device(Retained obj) : obj_(std::move(obj)) {}
  Object* raw() const { return obj_.get(); }
  // The system default device, if any.
  static std::vector<Device> all();
  KResult<Retained> new_command_queue() const;
  KResult<Buffer> new_buffer(uint64_t length, uint64_t options) const;
  KResult<Buffer> new_buffer_with_data(const void* data, uint64_t length, uint64_t options) const;
  std::string architecture_name() const;
  uint32_t device_type() const;
  uint64_t registry_id() const;
  uint64_t recommended_max_working_set_size() const;
  uint64_t current_allocated_size() const;
  KResult<Retained> new_library_with_source(const std::string& text, Object* options) const;
  KResult<Retained> new_compute_pipeline_state_with_function(Object* function) const;

 private:
  Retained obj_;
};

// Device class from an architecture name: by its last character.
uint32_t device_class_of(const std::string& architecture);

class ResidencySet {
 public:
  static ResidencySet create(const Device& device);
  bool present() const { return static_cast<bool>(obj_); }
  Object* raw() const { return obj_.get(); }
  void insert(const Buffer& b) const;
  void remove(const Buffer& b) const;

 private:
  Retained obj_;
};

}  // namespace ondrel_metal
