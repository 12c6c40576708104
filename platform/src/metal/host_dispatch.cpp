#include "host_dispatch.hpp"

#include <setjmp.h>
#include <ucontext.h>
#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::metal::host {
namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "metal host dispatch: %s\n", what);
  std::abort();
}

constexpr std::size_t kStackBytes = 256 * 1024;

// Lanes switch by _setjmp/_longjmp, which keep the signal mask as it is:
// swapcontext saved and restored it with a system call on every switch, most
// of a cooperative kernel's time (80% of the softmax tests'), the more so
// under an emulator. A lane's fiber is entered once through its context
// (makecontext, setcontext) and then outlives its threadgroup and its
// dispatch: between them it waits at the foot of its stack for the next
// lane it runs, of any dispatch on its thread. Under AddressSanitizer each
// jump is announced as a switch of stacks (__sanitizer_start_switch_fiber
// and __sanitizer_finish_switch_fiber); under ThreadSanitizer, which follows
// stack switches only through the context calls it intercepts, the lanes
// switch by swapcontext.
#if defined(__SANITIZE_THREAD__)
#define ONDREL_FIBER_JUMPS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ONDREL_FIBER_JUMPS 0
#endif
#endif
#ifndef ONDREL_FIBER_JUMPS
#define ONDREL_FIBER_JUMPS 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ONDREL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ONDREL_FIBER_ASAN 1
#endif
#endif
#if ONDREL_FIBER_JUMPS && defined(__GNUC__) && !defined(__clang__)
// GCC takes locals of the functions around the jumps for clobbered; none is
// read after a jump returns to where it was set (each jump's state lives in
// the Group and its lanes).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wclobbered"
#define ONDREL_FIBER_JUMPS_PRAGMA 1
#endif

// A lane's stack, and where its fiber waits between lanes.
struct Fiber {
  std::unique_ptr<char[]> stack;
#if ONDREL_FIBER_JUMPS
  bool parked = false;  // `foot` holds where the fiber waits for its next lane
  jmp_buf foot{};
  void* fake_stack = nullptr;  // AddressSanitizer's, while the fiber waits
#endif
};

// The stack a context runs on, as AddressSanitizer is told at a switch.
struct StackSpan {
  const void* bottom = nullptr;
  std::size_t size = 0;
};

#ifdef ONDREL_FIBER_ASAN
// The stack this thread runs on: a fiber's, or (empty) the thread's own.
thread_local StackSpan t_running;

StackSpan running_stack() {
  if (t_running.bottom != nullptr) return t_running;
  thread_local StackSpan own;
  if (own.bottom == nullptr) {
    pthread_attr_t attr;
    void* bottom = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &bottom, &size);
      pthread_attr_destroy(&attr);
    }
    own = StackSpan{bottom, size};
  }
  return own;
}

void leaving(void** fake_stack, StackSpan to) {
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
  t_running = to;
}

void arrived(void* fake_stack) { __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr); }

// The sanitizer's own _longjmp takes the frames it leaves for abandoned and
// unpoisons them, after a system call (sigaltstack) to learn which stack it
// is on: most of a cooperative kernel's time. A lane's jump leaves frames
// that resume later, so the C library's _longjmp is called.
using LongJump = void (*)(jmp_buf, int);
LongJump library_longjmp() {
  static const LongJump jump = [] {
    LongJump found = nullptr;
    if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD))
      found = reinterpret_cast<LongJump>(dlsym(libc, "_longjmp"));
    return found != nullptr ? found : static_cast<LongJump>(_longjmp);
  }();
  return jump;
}
// Under the sanitizer the jumps are not declared [[noreturn]]: it unpoisons
// the stack before every call of such a function, as before a _longjmp.
#define ONDREL_FIBER_NORETURN
void jump_to(jmp_buf where) { library_longjmp()(where, 1); }
#else
#define ONDREL_FIBER_NORETURN [[noreturn]]
inline StackSpan running_stack() { return {}; }
inline void leaving(void**, StackSpan) {}
inline void arrived(void*) {}
[[noreturn]] inline void jump_to(jmp_buf where) { _longjmp(where, 1); }
#endif

struct Lane {
  ucontext_t ctx;
  Fiber fiber;
  ThreadCtx tc;
  bool done = false;
#if ONDREL_FIBER_JUMPS
  bool waiting = false;  // `resume` holds where the lane waits in this threadgroup
  jmp_buf resume{};
  void* fake_stack = nullptr;
#endif
};

struct SimdSlot {
  alignas(16) unsigned char bytes[kSimdWidth][16];
  uint32_t arrived = 0;
  uint64_t generation = 0;
};

struct Group {
  const KernelRecord* kernel = nullptr;
  Bound bound;
  std::vector<Lane> lanes;
  uint32_t live = 0;  // lanes that have not returned
  ucontext_t scheduler;
#if ONDREL_FIBER_JUMPS
  jmp_buf scheduler_jump;
  StackSpan scheduler_stack;
  void* scheduler_fake_stack = nullptr;
#endif
  uint32_t current = 0;
  uint32_t arrived = 0;
  uint64_t generation = 0;
  std::vector<SimdSlot> simd;
};

thread_local Group* t_group = nullptr;

// Fibers and their stacks outlive their dispatch: each thread that runs
// dispatches keeps the ones its last ones used. A dispatch of 1,024 lanes took
// and freed 256 MiB of stacks, mapped anew page by page on every launch (a
// third of a softmax test's time went to page faults and, under
// AddressSanitizer, to poisoning each fresh block). A dispatch takes its
// fibers from here and gives them back when it ends, so a nested one never
// shares a stack.
thread_local std::vector<Fiber> t_spare_fibers;

Fiber take_fiber() {
  if (t_spare_fibers.empty()) {
    Fiber fresh;
    fresh.stack.reset(new char[kStackBytes]);  // left uninitialised: only the pages a fiber touches are mapped
    return fresh;
  }
  Fiber fiber = std::move(t_spare_fibers.back());
  t_spare_fibers.pop_back();
  return fiber;
}

void give_back_fibers(std::vector<Lane>& lanes, std::size_t from) {
  for (std::size_t i = from; i < lanes.size(); ++i)
    if (lanes[i].fiber.stack) t_spare_fibers.push_back(std::move(lanes[i].fiber));
}

// The first lane after `from`, in the scheduler's round, that has not
// returned (`from` itself when it is the only one).
uint32_t next_live_lane(const Group& g, uint32_t from) {
  uint32_t n = static_cast<uint32_t>(g.lanes.size()), next = from;
  do {
    next = next + 1 == n ? 0 : next + 1;
  } while (g.lanes[next].done && next != from);
  return next;
}

#if ONDREL_FIBER_JUMPS
// Runs lane `i` from where it waits, or starts it: its fiber from the top of
// its stack the first time, from its foot when it ran an earlier lane.
// `fake_stack`: where the context left keeps AddressSanitizer's.
ONDREL_FIBER_NORETURN void enter_lane(Group& g, uint32_t i, void** fake_stack) {
  g.current = i;
  Lane& lane = g.lanes[i];
  leaving(fake_stack, StackSpan{lane.fiber.stack.get(), kStackBytes});
  if (lane.waiting) jump_to(lane.resume);
  if (lane.fiber.parked) {
    lane.fiber.parked = false;
    jump_to(lane.fiber.foot);
  }
  setcontext(&lane.ctx);
  fault("cannot enter a lane's context");
}
#endif

// A waiting lane passes straight to the next lane that has not returned, in
// the order the scheduler's rounds would take (the lanes after it, then from
// the first): one switch per turn instead of two through the scheduler, each
// of which saved and restored the signal mask with a system call.
void yield_lane() {
  Group& g = *t_group;
  uint32_t from = g.current, next = next_live_lane(g, from);
  if (next == from) return;  // the only lane left: it looks again at what it waits for
#if ONDREL_FIBER_JUMPS
  Lane& lane = g.lanes[from];
  lane.waiting = true;
  if (_setjmp(lane.resume) == 0) enter_lane(g, next, &lane.fake_stack);
  Lane& me = t_group->lanes[t_group->current];
  arrived(me.fake_stack);
  me.waiting = false;
#else
  g.current = next;
  swapcontext(&g.lanes[from].ctx, &g.lanes[next].ctx);
#endif
}

#if ONDREL_FIBER_JUMPS
// A lane's fiber: runs the kernel for one lane of a threadgroup, returns to
// the scheduler, and waits at its foot to run another lane (of the next
// threadgroup or of a later dispatch).
void lane_entry() {
  arrived(nullptr);
  for (;;) {
    Group& g = *t_group;
    Lane& lane = g.lanes[g.current];
    g.kernel->run(g.bound, lane.tc);
    lane.done = true;
    --g.live;
    lane.fiber.parked = true;
    if (_setjmp(lane.fiber.foot) == 0) {
      leaving(&lane.fiber.fake_stack, g.scheduler_stack);
      jump_to(g.scheduler_jump);
    }
    Group& next = *t_group;
    arrived(next.lanes[next.current].fiber.fake_stack);
  }
}
#else
void lane_entry() {
  Group& g = *t_group;
  Lane& lane = g.lanes[g.current];
  g.kernel->run(g.bound, lane.tc);
  lane.done = true;
  --g.live;
  // Returning resumes the scheduler through uc_link.
}
#endif

uint32_t simd_lanes_of(const Group& g, uint32_t simd_index) {
  uint32_t n = static_cast<uint32_t>(g.lanes.size());
  uint32_t first = simd_index * kSimdWidth;
  return std::min<uint32_t>(kSimdWidth, n - first);
}

// Waits until every live lane of the SIMD group has arrived.
void simd_rendezvous(Group& g, uint32_t sg) {
  SimdSlot& slot = g.simd[sg];
  uint64_t gen = slot.generation;
  if (++slot.arrived == simd_lanes_of(g, sg)) {
    slot.arrived = 0;
    ++slot.generation;
    return;
  }
  while (slot.generation == gen) yield_lane();
}

void fill_ctx(ThreadCtx& tc, const DispatchShape& s, const uint32_t gp[3], uint32_t local) {
  uint32_t lx = local % s.group_size[0];
  uint32_t ly = (local / s.group_size[0]) % s.group_size[1];
  uint32_t lz = local / (s.group_size[0] * s.group_size[1]);
  uint32_t l[3] = {lx, ly, lz};
  for (int d = 0; d < 3; ++d) {
    tc.pos_in_group[d] = l[d];
    tc.group_pos[d] = gp[d];
    tc.group_size[d] = s.group_size[d];
    tc.grid_size[d] = s.grid_size[d];
    tc.groups[d] = s.groups[d];
    tc.pos_in_grid[d] = gp[d] * s.group_size[d] + l[d];
  }
  tc.index_in_group = local;
}

bool inside(const ThreadCtx& tc) {
  for (int d = 0; d < 3; ++d)
    if (tc.pos_in_grid[d] >= tc.grid_size[d]) return false;
  return true;
}

// Lanes pass to each other while they wait (yield_lane); the scheduler
// resumes when one returns and starts the next that has not, from the first.
// (Not inlined: no local variable of the caller lives across the jumps.)
__attribute__((noinline)) void run_lanes(Group& g) {
  g.current = static_cast<uint32_t>(g.lanes.size()) - 1;
#if ONDREL_FIBER_JUMPS
  g.scheduler_stack = running_stack();
#endif
  while (g.live > 0) {
#if ONDREL_FIBER_JUMPS
    if (_setjmp(g.scheduler_jump) == 0)
      enter_lane(g, next_live_lane(g, g.current), &g.scheduler_fake_stack);
    else
      arrived(g.scheduler_fake_stack);
#else
    uint32_t i = next_live_lane(g, g.current);
    g.current = i;
    swapcontext(&g.scheduler, &g.lanes[i].ctx);
#endif
  }
}

void run_cooperative(Group& g, const DispatchShape& s, const uint32_t gp[3], uint32_t threads) {
  // Threads beyond a non-uniform grid edge take no part, as on the device.
  std::vector<ThreadCtx> members;
  for (uint32_t i = 0; i < threads; ++i) {
    ThreadCtx tc;
    fill_ctx(tc, s, gp, i);
    if (inside(tc)) members.push_back(tc);
  }
  give_back_fibers(g.lanes, members.size());
  g.lanes.resize(members.size());
  g.simd.assign((members.size() + kSimdWidth - 1) / kSimdWidth, SimdSlot{});
  g.live = static_cast<uint32_t>(members.size());
  g.arrived = 0;
  for (uint32_t i = 0; i < members.size(); ++i) {
    Lane& lane = g.lanes[i];
    lane.tc = members[i];
    lane.tc.index_in_group = i;
    lane.done = false;
#if ONDREL_FIBER_JUMPS
    lane.waiting = false;
    if (!lane.fiber.stack) lane.fiber = take_fiber();
    if (lane.fiber.parked) continue;  // its fiber waits at its foot
    getcontext(&lane.ctx);
    lane.ctx.uc_link = nullptr;  // the fiber never returns
#else
    if (!lane.fiber.stack) lane.fiber = take_fiber();
    getcontext(&lane.ctx);
    lane.ctx.uc_link = &g.scheduler;
#endif
    lane.ctx.uc_stack.ss_sp = lane.fiber.stack.get();
    lane.ctx.uc_stack.ss_size = kStackBytes;
    makecontext(&lane.ctx, lane_entry, 0);
  }
  run_lanes(g);
}

}  // namespace

void threadgroup_barrier_wait() {
  Group* g = t_group;
  if (g == nullptr) return;  // a kernel run as a plain loop has no peers to wait for
  uint64_t gen = g->generation;
  if (++g->arrived >= g->live) {
    g->arrived = 0;
    ++g->generation;
    return;
  }
  while (g->generation == gen) yield_lane();
}

uint32_t simd_gather(const void* value, std::size_t size, void* all) {
  if (size > 16) fault("SIMD-group value wider than 16 bytes");
  Group* g = t_group;
  if (g == nullptr) {
    std::memcpy(all, value, size);
    return 1;
  }
  uint32_t lane_index = g->current;
  uint32_t sg = lane_index / kSimdWidth, lane = lane_index % kSimdWidth;
  SimdSlot& slot = g->simd[sg];
  std::memcpy(slot.bytes[lane], value, size);
  simd_rendezvous(*g, sg);
  uint32_t n = simd_lanes_of(*g, sg);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(static_cast<char*>(all) + i * size, slot.bytes[i], size);
  // A second meeting keeps a fast lane from overwriting its slot before the
  // others have read it.
  simd_rendezvous(*g, sg);
  return n;
}

uint32_t current_lane_in_simdgroup() {
  Group* g = t_group;
  return g == nullptr ? 0 : g->current % kSimdWidth;
}

void run_dispatch(const KernelRecord& kernel, const Bound& bound, const uint64_t* tg_lengths,
                  const DispatchShape& s) {
  uint64_t threads64 = uint64_t{s.group_size[0]} * s.group_size[1] * s.group_size[2];
  if (threads64 == 0 || threads64 > 1024) fault("threads per threadgroup must be 1 to 1024");
  uint32_t threads = static_cast<uint32_t>(threads64);
  // Threadgroup memory: one block per index, fresh for every threadgroup.
  std::vector<std::unique_ptr<unsigned char[]>> tg_mem(kMaxBindings);
  Group group;
  group.kernel = &kernel;
  group.bound = bound;
  for (uint32_t i = 0; i < kMaxBindings; ++i) {
    if (tg_lengths[i] == 0) continue;
    tg_mem[i] = std::make_unique<unsigned char[]>(tg_lengths[i]);
    group.bound.group_memory[i] = tg_mem[i].get();
  }
  for (uint32_t gz = 0; gz < s.groups[2]; ++gz)
    for (uint32_t gy = 0; gy < s.groups[1]; ++gy)
      for (uint32_t gx = 0; gx < s.groups[0]; ++gx) {
        uint32_t gp[3] = {gx, gy, gz};
        if (kernel.cooperative) {
          Group* saved = t_group;
          t_group = &group;
          run_cooperative(group, s, gp, threads);
          t_group = saved;
          continue;
        }
        for (uint32_t i = 0; i < threads; ++i) {
          ThreadCtx tc;
          fill_ctx(tc, s, gp, i);
          if (inside(tc)) kernel.run(group.bound, tc);
        }
      }
  give_back_fibers(group.lanes, 0);
}

}  // namespace platform::metal::host

#ifdef ONDREL_FIBER_JUMPS_PRAGMA
#pragma GCC diagnostic pop
#undef ONDREL_FIBER_JUMPS_PRAGMA
#endif
#undef ONDREL_FIBER_JUMPS
#undef ONDREL_FIBER_ASAN
#undef ONDREL_FIBER_NORETURN
