// The host's Metal classes. Each answers the messages the runtime sends.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_dispatch.hpp"
#include "platform/metal/metal.hpp"

namespace platform::metal::emu {

using objc::Object;
using objc::Value;

[[noreturn]] void fault(const std::string& what);
void report_hazard(std::string text);
void record_compile(const CompileRecord& r);
std::string take_failure();

// A strong reference to an object of this layer.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a count the caller already holds: nothing is retained here, yet the destructor
  // releases. A borrowed pointer has to come in through retain(), or the object ends one count
  // short.
  explicit Ref(T* adopt) : p_(adopt) {}
  static Ref retain(T* p) {
    if (p) p->retain();
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { if (p_) p_->retain(); }
  // The source is set to null so that its destructor releases nothing; the count passes over
  // unchanged.
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  // The parameter is taken by value, so the new object is already held before the swap, and the
  // old one is released when the parameter dies. Assigning a Ref to itself therefore never drops
  // the last count.
  Ref& operator=(Ref o) { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Device;

class Buffer final : public Object {
 public:
  Buffer(Device* device, uint64_t length);
  const char* class_name() const override { return "MTLBuffer"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;
  unsigned char* bytes() { return data_.get(); }
  uint64_t length() const { return length_; }
  ~Buffer() override;

 private:
  Device* device_;
  uint64_t length_;
  std::unique_ptr<unsigned char[]> data_;
};

class Fence final : public Object {
 public:
  const char* class_name() const override { return "MTLFence"; }
  bool signalled = false;  // set when an encoder that updates it has run
};

class Device final : public Object {
 public:
  const char* class_name() const override { return "MTLDevice"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;
  // Atomic, so threads can change the total without a lock.
  std::atomic<uint64_t> allocated{0};

 private:
  Ref<Object> architecture_;
};

// Function constant bytes by index; empty where unset.
using ConstantBytes = std::vector<std::vector<unsigned char>>;

class ComputePipeline final : public Object {
 public:
  ComputePipeline(const host::KernelRecord* k, ConstantBytes c) : kernel(k), constants(std::move(c)) {}
  const char* class_name() const override { return "MTLComputePipelineState"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;
  // A plain pointer that the pipeline does not own: the record has to outlive each use made of it
  // here.
  const host::KernelRecord* kernel;
  ConstantBytes constants;
};

// One encoded pass: its commands run in order on the queue thread.
struct Pass {
  std::vector<std::function<void()>> commands;
  // Held by strong references, so a fence outlives the caller's own release until the pass is
  // destroyed.
  std::vector<Ref<Fence>> waits, updates;
  // Used for identity: the sets keep no object alive, and an object used twice in a pass appears
  // once.
  std::set<const Object*> reads, writes;
};

class CommandQueue;

class CommandBuffer final : public Object {
 public:
  explicit CommandBuffer(CommandQueue* queue);
  const char* class_name() const override { return "MTLCommandBuffer"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;

  // Runs on the queue thread.
  void execute();
  void wait();

  // Encoders find their pass by index in this vector, so a pass must not be removed or reordered
  // while an encoder still refers to it.
  std::vector<Pass> passes;
  bool encoder_open = false;

 private:
  friend class CommandQueue;
  CommandQueue* queue_;
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t status_ = 0;
  std::string error_;
  Ref<objc::Error> error_object_;
  std::vector<objc::Block> handlers_;
  std::string fail_text_;
};

class CommandQueue final : public Object {
 public:
  explicit CommandQueue(Device* device);
  ~CommandQueue() override;
  const char* class_name() const override { return "MTLCommandQueue"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;
  void enqueue(CommandBuffer* cb);
  Device* device() const { return device_.get(); }

 private:
  void run();
  Ref<Device> device_;
  std::mutex m_;
  std::condition_variable cv_;
  // Plain pointers hold no count, so whatever keeps a waiting command buffer alive has to be
  // retained and released by hand around this queue.
  std::deque<CommandBuffer*> pending_;
  bool stop_ = false;
  // Declared after the mutex, the condition variable, the deque and the stop flag, since members
  // are built in that order and the thread's function may use them from its first moment. The
  // thread must be joined before this member is destroyed: destroying a joinable std::thread ends
  // the program.
  std::thread worker_;
  std::vector<Ref<Object>> residency_sets_;
};

// The state both encoder kinds share: their command buffer and pass.
class EncoderBase : public Object {
 public:
  explicit EncoderBase(CommandBuffer* cb);
  Value common(std::string_view sel, std::span<const Value> args, bool& handled);

 protected:
  // Looked up afresh on each call, because adding a pass can move the vector's elements and leave
  // a stored reference dangling.
  Pass& pass() { return cb_->passes[pass_index_]; }
  Ref<CommandBuffer> cb_;
  std::size_t pass_index_;
  bool ended_ = false;
};

class ComputeEncoder final : public EncoderBase {
 public:
  ComputeEncoder(CommandBuffer* cb, bool concurrent) : EncoderBase(cb), concurrent_(concurrent) {}
  const char* class_name() const override { return "MTLComputeCommandEncoder"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;

 private:
  void dispatch(const objc::Size3& groups, const objc::Size3& per_group, const objc::Size3* grid);
  bool concurrent_;
  Ref<ComputePipeline> pipeline_;
  // One argument slot, holding either a buffer with an offset or a copy of inline bytes; is_bytes
  // tells which form applies. A fresh slot has a null buffer, offset 0 and no bytes.
  struct Binding {
    Ref<Buffer> buffer;
    uint64_t offset = 0;
    std::vector<unsigned char> bytes;
    bool is_bytes = false;
  };
  // A fixed array, so an index has to be checked against host::kMaxBindings before it is used here
  // or in tg_lengths_.
  Binding bindings_[host::kMaxBindings];
  uint64_t tg_lengths_[host::kMaxBindings] = {};
  // Hazard checker state since the last barrier.
  std::set<const Object*> read_since_, written_since_;
  uint64_t dispatches_ = 0;
};

class BlitEncoder final : public EncoderBase {
 public:
  using EncoderBase::EncoderBase;
  const char* class_name() const override { return "MTLBlitCommandEncoder"; }
  Value receive(std::string_view sel, std::span<const Value> args) override;
};

}  // namespace platform::metal::emu
