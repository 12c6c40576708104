#include "host_dispatch.hpp"

#include <ucontext.h>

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

struct Lane {
  ucontext_t ctx;
  std::unique_ptr<char[]> stack;
  ThreadCtx tc;
  bool done = false;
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
  uint32_t current = 0;
  uint32_t arrived = 0;
  uint64_t generation = 0;
  std::vector<SimdSlot> simd;
};

thread_local Group* t_group = nullptr;

// Fiber stacks outlive their dispatch: each thread that runs dispatches keeps
// the stacks its last ones used. A dispatch of 1,024 lanes took and freed
// 256 MiB of stacks, mapped anew page by page on every launch (a third of a
// softmax test's time went to page faults and, under AddressSanitizer, to
// poisoning each fresh block). A dispatch takes its stacks from here and
// gives them back when it ends, so a nested one never shares a stack.
thread_local std::vector<std::unique_ptr<char[]>> t_spare_stacks;

std::unique_ptr<char[]> take_stack() {
  if (t_spare_stacks.empty()) return std::unique_ptr<char[]>(new char[kStackBytes]);  // left uninitialised: only the pages a fiber touches are mapped
  std::unique_ptr<char[]> stack = std::move(t_spare_stacks.back());
  t_spare_stacks.pop_back();
  return stack;
}

void give_back_stacks(std::vector<Lane>& lanes, std::size_t from) {
  for (std::size_t i = from; i < lanes.size(); ++i)
    if (lanes[i].stack) t_spare_stacks.push_back(std::move(lanes[i].stack));
}

void yield_lane() {
  Group& g = *t_group;
  swapcontext(&g.lanes[g.current].ctx, &g.scheduler);
}

void lane_entry() {
  Group& g = *t_group;
  Lane& lane = g.lanes[g.current];
  g.kernel->run(g.bound, lane.tc);
  lane.done = true;
  --g.live;
  // Returning resumes the scheduler through uc_link.
}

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

void run_cooperative(Group& g, const DispatchShape& s, const uint32_t gp[3], uint32_t threads) {
  // Threads beyond a non-uniform grid edge take no part, as on the device.
  std::vector<ThreadCtx> members;
  for (uint32_t i = 0; i < threads; ++i) {
    ThreadCtx tc;
    fill_ctx(tc, s, gp, i);
    if (inside(tc)) members.push_back(tc);
  }
  give_back_stacks(g.lanes, members.size());
  g.lanes.resize(members.size());
  g.simd.assign((members.size() + kSimdWidth - 1) / kSimdWidth, SimdSlot{});
  g.live = static_cast<uint32_t>(members.size());
  g.arrived = 0;
  for (uint32_t i = 0; i < members.size(); ++i) {
    Lane& lane = g.lanes[i];
    lane.tc = members[i];
    lane.tc.index_in_group = i;
    lane.done = false;
    if (!lane.stack) lane.stack = take_stack();
    getcontext(&lane.ctx);
    lane.ctx.uc_stack.ss_sp = lane.stack.get();
    lane.ctx.uc_stack.ss_size = kStackBytes;
    lane.ctx.uc_link = &g.scheduler;
    makecontext(&lane.ctx, lane_entry, 0);
  }
  while (g.live > 0) {
    for (uint32_t i = 0; i < g.lanes.size(); ++i) {
      if (g.lanes[i].done) continue;
      g.current = i;
      swapcontext(&g.scheduler, &g.lanes[i].ctx);
    }
  }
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
  give_back_stacks(group.lanes, 0);
}

}  // namespace platform::metal::host
