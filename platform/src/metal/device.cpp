// The host's Metal device, buffers, residency sets and the process-wide
// facts (profile, compile log, hazard reports).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "objects.hpp"

namespace platform::metal {
namespace {
// Guards the four globals below. The functions here hold it just long enough to copy, append or
// swap, and none calls another of them with it held, since a std::mutex locked twice by one thread
// would hang.
std::mutex g_mutex;
DeviceProfile g_profile;
std::vector<CompileRecord> g_compiles;
std::vector<std::string> g_hazards;
std::string g_fail_next;
}  // namespace

// Returns a copy, so a caller reads the fields without the lock, and a later set_device_profile
// does not change a profile already taken.
DeviceProfile device_profile() {
  std::lock_guard l(g_mutex);
  return g_profile;
}
void set_device_profile(const DeviceProfile& p) {
  std::lock_guard l(g_mutex);
  g_profile = p;
}
int os_major_version() { return device_profile().os_major; }

// Hands over the records and empties the log under one lock, so a compile recorded at the same
// moment lands in this result or the next one, never in both and never lost.
std::vector<CompileRecord> take_compile_log() {
  std::lock_guard l(g_mutex);
  return std::exchange(g_compiles, {});
}
std::vector<std::string> take_hazard_reports() {
  std::lock_guard l(g_mutex);
  return std::exchange(g_hazards, {});
}
// Holds a single text: a second call before take_failure replaces the first instead of queuing
// behind it.
void fail_next_command_buffer(std::string text) {
  std::lock_guard l(g_mutex);
  g_fail_next = std::move(text);
}

namespace emu {
void record_compile(const CompileRecord& r) {
  std::lock_guard l(g_mutex);
  g_compiles.push_back(r);
}
// Reading also clears, so a failure set once is handed out once; with none set the result is an
// empty string.
std::string take_failure() {
  std::lock_guard l(g_mutex);
  return std::exchange(g_fail_next, {});
}
void report_hazard(std::string text) {
  std::lock_guard l(g_mutex);
  g_hazards.push_back(std::move(text));
}
[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "metal host: %s\n", what.c_str());
  std::abort();
}
}  // namespace emu

namespace emu {
namespace {

class Architecture final : public Object {
 public:
  explicit Architecture(std::string name) : name_(std::move(name)) {}
  const char* class_name() const override { return "MTLArchitecture"; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel == "name") return name_;
    // Selectors not matched above go to the base, which handles the reference-count messages and
    // aborts on others. Every receive here ends this way, so a misspelled selector stops the
    // process instead of being ignored.
    return Object::receive(sel, args);
  }

 private:
  std::string name_;
};

// Adds and removes change only the staged set. After two different allocations are added,
// allocationCount is still 0; after commit it is 2.
class ResidencySet final : public Object {
 public:
  const char* class_name() const override { return "MTLResidencySet"; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel == "addAllocation:") {
      staged_.insert(objc::as_object(args[0]));
      return {};
    }
    if (sel == "removeAllocation:") {
      staged_.erase(objc::as_object(args[0]));
      return {};
    }
    if (sel == "commit") {
      // Copied rather than moved, because later adds and removes build on what is already staged.
      committed_ = staged_;
      return {};
    }
    if (sel == "requestResidency" || sel == "endResidency") return {};
    if (sel == "allocationCount") return static_cast<uint64_t>(committed_.size());
    return Object::receive(sel, args);
  }

 private:
  // Borrowed pointers: adding does not retain the allocation. They serve as keys for counting and
  // are never dereferenced here, and adding the same one twice counts once.
  std::set<const Object*> staged_, committed_;
};

// A descriptor without behaviour: a selector that starts with "set" and has an argument is
// accepted and noted with its first argument as an integer, which as_u64 makes 0 for other types.
class SimpleObject final : public Object {
 public:
  explicit SimpleObject(const char* name) : name_(name) {}
  const char* class_name() const override { return name_; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel.starts_with("set") && !args.empty()) {
      values_.emplace_back(std::string(sel), objc::as_u64(args[0]));
      return {};
    }
    return Object::receive(sel, args);
  }
 private:
  // The pointer is kept, not the characters, so the caller passes a string that outlives the
  // object, such as a literal.
  const char* name_;
  std::vector<std::pair<std::string, uint64_t>> values_;
};

// MTLCompileOptions with the math settings the platform has: the math mode
// (0 safe, 1 relaxed, 2 fast; fast by default), the floating-point function
// forms (0 fast, 1 precise) and, before OS 18, fastMathEnabled (on by
// default). Any other setter is an unrecognized selector, as on the platform;
// a value outside an enumeration fails the compilation.
class CompileOptions final : public Object {
 public:
  const char* class_name() const override { return "MTLCompileOptions"; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (!args.empty()) {
      if (sel == "setMathMode:") return set(math_mode_, args[0]);
      if (sel == "setMathFloatingPointFunctions:") return set(fp_functions_, args[0]);
      if (sel == "setFastMathEnabled:") return set(fast_math_, args[0]);
    }
    return Object::receive(sel, args);
  }
  // The compiler's refusal of these settings, or empty.
  std::string invalid() const {
    if (math_mode_ > 2) return "MTLCompileOptions: invalid math mode " + std::to_string(math_mode_);
    if (fp_functions_ > 1) return "MTLCompileOptions: invalid floating-point functions " + std::to_string(fp_functions_);
    if (fast_math_ > 1) return "MTLCompileOptions: invalid fastMathEnabled " + std::to_string(fast_math_);
    return {};
  }
  // Unset settings are recorded as -1. For example, mode 1 together with fastMathEnabled 1 gives
  // keeps_nan_inf true, because the mode decides and is not 2; fastMathEnabled 0 alone also gives
  // true.
  void fill(CompileRecord& rec) const {
    rec.math_mode = math_mode_;
    rec.math_fp_functions = fp_functions_;
    rec.fast_math_enabled = fast_math_;
    // A mode set wins over the older switch; neither set is fast math.
    rec.keeps_nan_inf = math_mode_ >= 0 ? math_mode_ != 2 : fast_math_ == 0;
  }

 private:
  static Value set(int64_t& slot, const Value& v) {
    slot = static_cast<int64_t>(objc::as_u64(v));
    return {};
  }
  // -1 means never set, which lets fill tell an explicit 0 from no choice at all. A repeated
  // setter overwrites the earlier value.
  int64_t math_mode_ = -1, fp_functions_ = -1, fast_math_ = -1;
};

// Pairs a kernel record it does not own with its own copy of the constants, so changing the
// constant values object afterwards does not affect a function already made.
class Function final : public Object {
 public:
  Function(const host::KernelRecord* k, ConstantBytes c) : kernel(k), constants(std::move(c)) {}
  const char* class_name() const override { return "MTLFunction"; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel == "name") return std::string(kernel->name);
    return Object::receive(sel, args);
  }
  const host::KernelRecord* kernel;
  ConstantBytes constants;
};

class FunctionConstants final : public Object {
 public:
  const char* class_name() const override { return "MTLFunctionConstantValues"; }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel == "setConstantValue:type:atIndex:") {
      uint64_t type = objc::as_u64(args[1]), index = objc::as_u64(args[2]);
      // The type number decides how many bytes are read from the caller's pointer; a number not
      // listed gives width 0 and is refused below.
      std::size_t width = type == 85 ? 8 : type == 53 ? 1 : type == 3 ? 4 : type == 41 ? 2 : 0;
      // This setter has no error argument, so the refusal is remembered in bad_ and reported when
      // a function is made with these constants. The index check also keeps the resize below
      // within kMaxConstants entries.
      if (width == 0 || index >= host::kMaxConstants) {
        bad_ = true;
        return {};
      }
      auto p = static_cast<const unsigned char*>(objc::as_pointer(args[0]));
      // Indices may come in any order: setting index 3 first grows the list to 4 and leaves
      // entries 0 to 2 without bytes. Setting an index again replaces its bytes.
      if (values.size() <= index) values.resize(index + 1);
      values[index].assign(p, p + width);
      return {};
    }
    return Object::receive(sel, args);
  }
  bool bad_ = false;
  ConstantBytes values;
};

class Library final : public Object {
 public:
  explicit Library(const host::SourceRecord* s) : source_(s) {}
  const char* class_name() const override { return "MTLLibrary"; }
  const host::KernelRecord* find(const std::string& name) const {
    for (std::size_t i = 0; i < source_->kernel_count; ++i)
      if (name == source_->kernels[i].name) return &source_->kernels[i];
    return nullptr;
  }
  Value receive(std::string_view sel, std::span<const Value> args) override {
    if (sel == "newFunctionWithName:") {
      auto k = find(objc::as_string(args[0]));
      if (k == nullptr) return {};
      // The cast selects the Object* alternative of Value, the one as_object looks for; a derived
      // pointer could also convert to const void*.
      return static_cast<Object*>(new Function(k, {}));
    }
    if (sel == "newFunctionWithName:constantValues:error:") {
      std::string name = objc::as_string(args[0]);
      // A null argument or an object of another class gives nullptr here, and the function is then
      // made with no constants.
      auto constants = dynamic_cast<FunctionConstants*>(objc::as_object(args[1]));
      // Tested before the name lookup, so a refused constant is the error reported even when the
      // name is missing too.
      if (constants != nullptr && constants->bad_) {
        objc::set_error(args[2], "Function " + name + " was given a constant of an unsupported data type or index");
        return {};
      }
      auto k = find(name);
      if (k == nullptr) {
        objc::set_error(args[2], "Function " + name + " was not found in the library");
        return {};
      }
      return static_cast<Object*>(new Function(k, constants ? constants->values : ConstantBytes{}));
    }
    return Object::receive(sel, args);
  }

 private:
  const host::SourceRecord* source_;
};

}  // namespace

// A zero-length buffer still gets one byte, so contents has an address to return, while length and
// the device's count stay 0. make_unique zero-fills the bytes. The retain keeps the device alive
// as long as its buffers.
Buffer::Buffer(Device* device, uint64_t length)
    : device_(device), length_(length), data_(std::make_unique<unsigned char[]>(length == 0 ? 1 : length)) {
  device_->retain();
  device_->allocated += length_;
}
Buffer::~Buffer() {
  // The count is lowered before the release, which may drop the last reference to the device.
  device_->allocated -= length_;
  device_->release();
}

Value Buffer::receive(std::string_view sel, std::span<const Value> args) {
  if (sel == "length") return length_;
  if (sel == "contents") return static_cast<const void*>(data_.get());
  if (sel == "device") return static_cast<Object*>(device_);
  return Object::receive(sel, args);
}

Value ComputePipeline::receive(std::string_view sel, std::span<const Value> args) {
  // Read from the current profile on each message, so a profile change also shows in pipelines
  // made earlier.
  if (sel == "maxTotalThreadsPerThreadgroup") return device_profile().max_threads_per_threadgroup;
  if (sel == "threadExecutionWidth") return uint64_t{host::kSimdWidth};
  return Object::receive(sel, args);
}

Value Device::receive(std::string_view sel, std::span<const Value> args) {
  // One snapshot serves the whole message, so its checks agree even if the profile is replaced
  // meanwhile.
  DeviceProfile p = device_profile();
  if (sel == "newCommandQueue") return static_cast<Object*>(new CommandQueue(this));
  if (sel == "newBufferWithLength:options:") {
    uint64_t n = objc::as_u64(args[0]);
    // A length equal to the limit is accepted; one byte more returns an empty value, as a failed
    // allocation does.
    if (n > p.max_buffer_length) return {};
    return static_cast<Object*>(new Buffer(this, n));
  }
  if (sel == "newBufferWithBytes:length:options:") {
    uint64_t n = objc::as_u64(args[1]);
    const void* src = objc::as_pointer(args[0]);
    if (n > p.max_buffer_length || src == nullptr) return {};
    auto b = new Buffer(this, n);
    std::memcpy(b->bytes(), src, n);
    return static_cast<Object*>(b);
  }
  if (sel == "newFence") return static_cast<Object*>(new Fence());
  if (sel == "architecture") {
    if (!p.has_architecture) return {};
    // Made on the first request and then kept, so its name stays that of the profile in force at
    // that time.
    if (!architecture_) architecture_ = Ref<Object>(new Architecture(p.architecture));
    return architecture_.get();
  }
  if (sel == "registryID") return p.registry_id;
  if (sel == "recommendedMaxWorkingSetSize") return p.recommended_max_working_set;
  if (sel == "currentAllocatedSize") return allocated.load();
  if (sel == "newResidencySetWithDescriptor:error:") {
    if (!p.residency_sets) {
      objc::set_error(args[1], "Residency sets are not supported on this device");
      return {};
    }
    return static_cast<Object*>(new ResidencySet());
  }
  if (sel == "newLibraryWithSource:options:error:") {
    std::string text = objc::as_string(args[0]);
    auto options = dynamic_cast<CompileOptions*>(objc::as_object(args[1]));
    // Nothing is compiled here: the text must match a registered source byte for byte, and the
    // library then refers to that record.
    const host::SourceRecord* src = host::find_source(text.data(), text.size());
    if (src == nullptr) {
      objc::set_error(args[2], "program_source: error: this source is not one the host compiler was built with");
      return {};
    }
    // Compiling without options records the same settings as options with nothing set.
    CompileRecord rec{text.size(), -1, -1, -1, false};
    if (options != nullptr) {
      if (std::string bad = options->invalid(); !bad.empty()) {
        objc::set_error(args[2], std::move(bad));
        return {};
      }
      options->fill(rec);
    }
    // Reached only after the source was found and the options accepted, so a refused compilation
    // leaves no record.
    record_compile(rec);
    return static_cast<Object*>(new Library(src));
  }
  if (sel == "newComputePipelineStateWithFunction:error:") {
    auto f = dynamic_cast<Function*>(objc::as_object(args[0]));
    if (f == nullptr) {
      objc::set_error(args[1], "Compiler encountered an internal error: no function");
      return {};
    }
    return static_cast<Object*>(new ComputePipeline(f->kernel, f->constants));
  }
  return Object::receive(sel, args);
}

}  // namespace emu

// Each call makes a separate device with its own allocation count and architecture object; the
// profile is shared by all of them.
objc::Object* MTLCreateSystemDefaultDevice() {
  if (!device_profile().present) return nullptr;
  return new emu::Device();
}

}  // namespace platform::metal

namespace platform::objc {

// An unknown class name gives null, and messages sent to null through send_args return an empty
// value.
Object* new_object(std::string_view class_name) {
  using namespace platform::metal::emu;
  if (class_name == "MTLCompileOptions") return new CompileOptions();
  if (class_name == "MTLResidencySetDescriptor") return new SimpleObject("MTLResidencySetDescriptor");
  if (class_name == "MTLFunctionConstantValues") return new FunctionConstants();
  return nullptr;
}

}  // namespace platform::objc
