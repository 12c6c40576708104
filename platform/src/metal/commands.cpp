// The host's command queue, command buffers and encoders. Committed command
// buffers run in order on the queue's own thread, started with the first
// commit (a queue that is only opened starts no thread); completion handlers
// are called from that thread.
#include <algorithm>
#include <cstring>

#include "objects.hpp"

namespace platform::metal::emu {

CommandQueue::CommandQueue(Device* device) : device_(Ref<Device>::retain(device)) {}

// The flag is set under the lock so that the worker cannot miss it between testing its condition
// and going to sleep. The join waits until the buffers already committed have run, because run()
// leaves only once the list is empty.
CommandQueue::~CommandQueue() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Value CommandQueue::receive(std::string_view sel, std::span<const Value> args) {
  if (sel == "commandBuffer") return static_cast<Object*>(new CommandBuffer(this));
  if (sel == "device") return static_cast<Object*>(device_.get());
  if (sel == "addResidencySet:") {
    residency_sets_.push_back(Ref<Object>::retain(objc::as_object(args[0])));
    return {};
  }
  return Object::receive(sel, args);
}

// The reference taken here belongs to the queue until run() releases it after execution, so the
// caller may drop its own right after the commit. Testing and starting the worker under the lock
// keeps two simultaneous commits from starting two threads.
void CommandQueue::enqueue(CommandBuffer* cb) {
  cb->retain();
  {
    std::lock_guard l(m_);
    pending_.push_back(cb);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void CommandQueue::run() {
  for (;;) {
    CommandBuffer* cb = nullptr;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping with nothing left
      cb = pending_.front();
      pending_.pop_front();
    }
    // Runs without the queue's lock, so other threads can commit more buffers meanwhile.
    cb->execute();
    cb->release();
  }
}

CommandBuffer::CommandBuffer(CommandQueue* queue) : queue_(queue) {}

// Runs the recorded passes in the order they were encoded and settles the outcome. The status goes
// from 0 (being encoded) to 2 (committed), 3 (taken up here), and then 4 (completed) or 5
// (failed). A failure text picked up at commit skips every pass and leads straight to 5.
void CommandBuffer::execute() {
  {
    std::lock_guard l(m_);
    status_ = 3;
  }
  std::string error = fail_text_;
  // Ordering between passes comes only from fences: a pass is ordered after
  // the passes whose fences it waits for, and after everything those were
  // ordered after.
  std::vector<std::set<std::size_t>> after(passes.size());
  for (std::size_t i = 0; i < passes.size() && error.empty(); ++i) {
    Pass& p = passes[i];
    for (auto& f : p.waits) {
      // A fence is signalled once the commands of a pass that updates it have run, so one updated
      // by an earlier command buffer also passes this test.
      if (!f->signalled) {
        error = "A fence was waited for before any encoder updated it (the GPU would wait forever)";
        break;
      }
      for (std::size_t j = 0; j < i; ++j) {
        bool updates = std::any_of(passes[j].updates.begin(), passes[j].updates.end(),
                                   [&](const Ref<Fence>& u) { return u.get() == f.get(); });
        if (updates) {
          // Taking over the earlier pass's own set makes the order transitive: if pass 1 waits for
          // pass 0 and pass 2 waits for pass 1, after[2] becomes {0, 1}.
          after[i].insert(j);
          after[i].insert(after[j].begin(), after[j].end());
        }
      }
    }
    // Compares this pass with each earlier one it is not ordered after. Write then read, write
    // then write, and read then write count as hazards; two reads do not. Whole buffers are
    // compared, not ranges, so passes using separate parts of one buffer are reported too. The
    // pointers in these sets own nothing: the recorded commands hold the references that keep the
    // buffers alive.
    for (std::size_t j = 0; j < i; ++j) {
      if (after[i].count(j)) continue;
      for (const Object* b : passes[j].writes)
        if (p.reads.count(b) || p.writes.count(b)) {
          report_hazard("encoder " + std::to_string(i) + " touches a buffer written by encoder " +
                        std::to_string(j) + " of the same command buffer without waiting for its fence");
          break;
        }
      for (const Object* b : passes[j].reads)
        if (p.writes.count(b)) {
          report_hazard("encoder " + std::to_string(i) + " writes a buffer read by encoder " + std::to_string(j) +
                        " of the same command buffer without waiting for its fence");
          break;
        }
    }
    // The failing pass runs none of its commands, but what earlier passes wrote stays written.
    if (!error.empty()) break;
    for (auto& c : p.commands) c();
    for (auto& f : p.updates) f->signalled = true;
  }
  // Drops the recorded commands, and with them their references to buffers and pipelines, before
  // any handler is called.
  passes.clear();
  std::vector<objc::Block> handlers;
  {
    std::lock_guard l(m_);
    if (!error.empty()) {
      error_ = error;
      error_object_ = Ref<objc::Error>(new objc::Error(error));
      status_ = 5;
    } else {
      status_ = 4;
    }
    // The handlers are moved out and called without the lock, since a handler may ask this object
    // for its status or error, which takes the same mutex.
    handlers = std::move(handlers_);
  }
  for (auto& h : handlers) h(this);
  cv_.notify_all();
}

void CommandBuffer::wait() {
  std::unique_lock l(m_);
  // Status 5 ends the wait as well, so a failed buffer does not leave its waiters asleep.
  cv_.wait(l, [&] { return status_ >= 4; });
}

Value CommandBuffer::receive(std::string_view sel, std::span<const Value> args) {
  if (sel == "status") {
    std::lock_guard l(m_);
    return status_;
  }
  if (sel == "computeCommandEncoderWithDispatchType:" || sel == "computeCommandEncoder" ||
      sel == "blitCommandEncoder") {
    if (encoder_open || status_ != 0) fault("an encoder was requested while another is open or after commit");
    encoder_open = true;
    // The pass must exist before the encoder is made, because the encoder's constructor takes the
    // last index as its own.
    passes.emplace_back();
    if (sel == "blitCommandEncoder") return static_cast<Object*>(new BlitEncoder(this));
    bool concurrent = !args.empty() && objc::as_u64(args[0]) == 1;
    return static_cast<Object*>(new ComputeEncoder(this, concurrent));
  }
  if (sel == "addCompletedHandler:") {
    std::lock_guard l(m_);
    // execute() takes the handler list only once, so a handler added too late might never be
    // called.
    if (status_ >= 2) fault("completion handler added after commit");
    handlers_.push_back(std::get<objc::Block>(args[0]));
    return {};
  }
  if (sel == "commit") {
    {
      std::lock_guard l(m_);
      if (status_ >= 2) fault("command buffer committed twice");
      if (encoder_open) fault("command buffer committed with an encoder still open");
      // Set before the buffer is queued; done afterwards, it could overwrite a status the worker
      // had already moved on.
      status_ = 2;
    }
    // Must come before enqueue(), as the worker reads this text without taking the buffer's lock.
    fail_text_ = take_failure();
    queue_->enqueue(this);
    return {};
  }
  if (sel == "waitUntilCompleted") {
    {
      std::lock_guard l(m_);
      if (status_ < 2) fault("waitUntilCompleted on a command buffer never committed");
    }
    wait();
    return {};
  }
  if (sel == "error") {
    std::lock_guard l(m_);
    return static_cast<Object*>(error_object_.get());
  }
  if (sel == "setLabel:") return {};
  return Object::receive(sel, args);
}

// Keeps an index rather than an address, which still names the right pass after further passes are
// appended.
EncoderBase::EncoderBase(CommandBuffer* cb) : cb_(Ref<CommandBuffer>::retain(cb)), pass_index_(cb->passes.size() - 1) {}

// Deals with the messages both kinds of encoder share. The derived receive() calls it first and
// goes on to its own selectors only when handled comes back false, so the check for an ended
// encoder covers those too.
Value EncoderBase::common(std::string_view sel, std::span<const Value> args, bool& handled) {
  handled = true;
  if (ended_ && sel != "retain" && sel != "release") fault(std::string(sel) + " sent to an ended encoder");
  if (sel == "waitForFence:" || sel == "updateFence:") {
    auto f = dynamic_cast<Fence*>(objc::as_object(args[0]));
    if (f == nullptr) fault("fence argument is not a fence");
    (sel == "waitForFence:" ? pass().waits : pass().updates).push_back(Ref<Fence>::retain(f));
    return {};
  }
  if (sel == "endEncoding") {
    ended_ = true;
    cb_->encoder_open = false;
    return {};
  }
  if (sel == "setLabel:") return {};
  handled = false;
  return {};
}

Value BlitEncoder::receive(std::string_view sel, std::span<const Value> args) {
  bool handled;
  Value v = common(sel, args, handled);
  if (handled) return v;
  if (sel == "fillBuffer:range:value:") {
    auto b = Ref<Buffer>::retain(dynamic_cast<Buffer*>(objc::as_object(args[0])));
    auto r = std::get<objc::Range>(args[1]);
    auto value = static_cast<unsigned char>(objc::as_u64(args[2]));
    // Testing the location first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With a length of 100 and a location of 90, a range of 20 fails because only
    // 10 bytes remain.
    if (!b || r.location > b->length() || r.length > b->length() - r.location) fault("fill range outside the buffer");
    pass().writes.insert(b.get());
    // The fill happens when the command buffer executes; the captured reference keeps the buffer
    // alive until then.
    pass().commands.push_back([b, r, value] { std::memset(b->bytes() + r.location, value, r.length); });
    return {};
  }
  if (sel == "copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:") {
    auto src = Ref<Buffer>::retain(dynamic_cast<Buffer*>(objc::as_object(args[0])));
    auto dst = Ref<Buffer>::retain(dynamic_cast<Buffer*>(objc::as_object(args[2])));
    uint64_t so = objc::as_u64(args[1]), d = objc::as_u64(args[3]), n = objc::as_u64(args[4]);
    if (!src || !dst || so > src->length() || n > src->length() - so || d > dst->length() || n > dst->length() - d)
      fault("copy range outside a buffer");
    pass().reads.insert(src.get());
    pass().writes.insert(dst.get());
    // memmove, because source and destination may be overlapping ranges of one buffer.
    pass().commands.push_back([src, dst, so, d, n] { std::memmove(dst->bytes() + d, src->bytes() + so, n); });
    return {};
  }
  return Object::receive(sel, args);
}

Value ComputeEncoder::receive(std::string_view sel, std::span<const Value> args) {
  bool handled;
  Value v = common(sel, args, handled);
  if (handled) return v;
  auto index_of = [&](std::size_t i) {
    uint64_t idx = objc::as_u64(args[i]);
    if (idx >= host::kMaxBindings) fault("argument index out of range");
    return idx;
  };
  if (sel == "setComputePipelineState:") {
    pipeline_ = Ref<ComputePipeline>::retain(dynamic_cast<ComputePipeline*>(objc::as_object(args[0])));
    return {};
  }
  if (sel == "setBuffer:offset:atIndex:") {
    Binding& b = bindings_[index_of(2)];
    // Clears the whole slot, so bytes set earlier at this index do not hide the new buffer.
    b = Binding{};
    b.buffer = Ref<Buffer>::retain(dynamic_cast<Buffer*>(objc::as_object(args[0])));
    b.offset = objc::as_u64(args[1]);
    return {};
  }
  if (sel == "setBytes:length:atIndex:") {
    Binding& b = bindings_[index_of(2)];
    b = Binding{};
    auto p = static_cast<const unsigned char*>(objc::as_pointer(args[0]));
    uint64_t n = objc::as_u64(args[1]);
    if (p == nullptr || n > 4096) fault("setBytes needs an address and at most 4096 bytes");
    // The bytes are copied now, so the caller may reuse its memory as soon as the call returns.
    b.bytes.assign(p, p + n);
    b.is_bytes = true;
    return {};
  }
  if (sel == "setThreadgroupMemoryLength:atIndex:") {
    tg_lengths_[index_of(1)] = objc::as_u64(args[0]);
    return {};
  }
  if (sel == "memoryBarrierWithScope:") {
    // Forgets the use of every buffer, whatever scope was passed.
    read_since_.clear();
    written_since_.clear();
    return {};
  }
  if (sel == "dispatchThreadgroups:threadsPerThreadgroup:") {
    dispatch(std::get<objc::Size3>(args[0]), std::get<objc::Size3>(args[1]), nullptr);
    return {};
  }
  if (sel == "dispatchThreads:threadsPerThreadgroup:") {
    auto grid = std::get<objc::Size3>(args[0]);
    auto per = std::get<objc::Size3>(args[1]);
    // Rounds up so that a partial group still counts: 100 threads in groups of 32 make 4 groups.
    // The zero case avoids a division by zero.
    auto up = [](uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; };
    objc::Size3 groups{up(grid.width, per.width), up(grid.height, per.height), up(grid.depth, per.depth)};
    dispatch(groups, per, &grid);
    return {};
  }
  return Object::receive(sel, args);
}

// Checks a dispatch against the kernel's argument table and records it; the kernel itself runs
// later, in CommandBuffer::execute(). Bindings are copied at this point, so changing one
// afterwards affects later dispatches only.
void ComputeEncoder::dispatch(const objc::Size3& groups, const objc::Size3& per, const objc::Size3* grid) {
  if (!pipeline_) fault("dispatch without a pipeline state");
  const host::KernelRecord& k = *pipeline_->kernel;
  auto fits = [](uint64_t v) { return v <= 0xffffffffu; };
  if (!fits(groups.width) || !fits(groups.height) || !fits(groups.depth)) fault("grid too large");
  if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return;
  host::DispatchShape shape{};
  uint64_t g[3] = {groups.width, groups.height, groups.depth}, t[3] = {per.width, per.height, per.depth};
  for (int d = 0; d < 3; ++d) {
    if (t[d] == 0 || t[d] > 1024) fault("threads per threadgroup out of range");
    shape.groups[d] = static_cast<uint32_t>(g[d]);
    shape.group_size[d] = static_cast<uint32_t>(t[d]);
    uint64_t full = g[d] * t[d];
    // For dispatchThreads the exact thread count is kept beside the rounded-up groups: 100 threads
    // in groups of 32 give 4 groups but a grid size of 100, not 128. A size above 32 bits is
    // clamped.
    uint64_t gs = grid ? (d == 0 ? grid->width : d == 1 ? grid->height : grid->depth) : full;
    shape.grid_size[d] = static_cast<uint32_t>(std::min<uint64_t>(gs, 0xffffffffu));
  }
  // Bind by the kernel's own argument table; reads and writes follow the
  // constness the kernel declares.
  struct Held {
    Ref<Buffer> buffer;
    uint64_t offset;
    std::vector<unsigned char> bytes;
  };
  std::vector<std::pair<host::ArgSpec, Held>> held;
  std::set<const Object*> reads, writes;
  for (std::size_t i = 0; i < k.arg_count; ++i) {
    const host::ArgSpec& a = k.args[i];
    if (a.kind == host::ArgKind::Threadgroup) {
      if (tg_lengths_[a.index] == 0) fault(std::string(k.name) + ": threadgroup memory " + std::to_string(a.index) + " not set");
      continue;
    }
    const Binding& b = bindings_[a.index];
    // Bytes set by value serve any argument in the constant address space.
    if (b.is_bytes) {
      if (a.kind == host::ArgKind::WriteBuffer) fault(std::string(k.name) + ": bytes bound to a writable argument");
      held.push_back({a, Held{{}, 0, b.bytes}});
      continue;
    }
    if (!b.buffer) fault(std::string(k.name) + ": argument " + std::to_string(a.index) + " not bound");
    if (b.offset > b.buffer->length()) fault(std::string(k.name) + ": buffer offset beyond its length");
    (a.kind == host::ArgKind::WriteBuffer ? writes : reads).insert(b.buffer.get());
    held.push_back({a, Held{b.buffer, b.offset, {}}});
  }
  // Only a concurrent encoder needs barriers between its dispatches. The two sets are updated
  // after the checks, so a kernel that reads and writes one buffer does not conflict with itself.
  if (concurrent_) {
    for (const Object* r : reads)
      if (written_since_.count(r))
        report_hazard(std::string(k.name) + " (dispatch " + std::to_string(dispatches_) +
                      ") reads a buffer written since the last barrier");
    for (const Object* w : writes)
      if (written_since_.count(w) || read_since_.count(w))
        report_hazard(std::string(k.name) + " (dispatch " + std::to_string(dispatches_) +
                      ") writes a buffer used since the last barrier");
    read_since_.insert(reads.begin(), reads.end());
    written_since_.insert(writes.begin(), writes.end());
  }
  ++dispatches_;
  // Adds this dispatch's buffers to the whole pass, which execute() compares with the other
  // passes.
  pass().reads.insert(reads.begin(), reads.end());
  pass().writes.insert(writes.begin(), writes.end());
  std::vector<uint64_t> tg(tg_lengths_, tg_lengths_ + host::kMaxBindings);
  const host::KernelRecord* kp = &k;
  // The command holds its own reference to the pipeline, since the encoder may switch to another
  // one or be gone before the command runs.
  auto pipeline = pipeline_;
  pass().commands.push_back([kp, pipeline, held = std::move(held), tg, shape]() mutable {
    host::ConstantTable constants;
    for (std::size_t i = 0; i < pipeline->constants.size(); ++i)
      if (!pipeline->constants[i].empty()) constants.value[i] = pipeline->constants[i].data();
    // Constants belong to the pipeline but are bound on the kernel record, so they are set again
    // before each run: two pipelines may share a kernel with different values.
    kp->bind_constants(constants);
    host::Bound bound;
    for (auto& [a, h] : held)
      bound.arg[a.index] = h.buffer ? static_cast<void*>(h.buffer->bytes() + h.offset) : h.bytes.data();
    host::run_dispatch(*kp, bound, tg.data(), shape);
  });
}

}  // namespace platform::metal::emu
