// The host prelude's runtime helpers and the registry of host-compiled sources.
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/metal/host_kernel.hpp"

namespace ondrel_msl_host {

uint32_t current_simd_lane() { return platform::metal::host::current_lane_in_simdgroup(); }

// Position and size attributes fill all three words; index attributes fill the first and zero the
// others, so thread index 5 gives 5, 0, 0. The return value is the first word in both cases.
uint32_t attr_value(const platform::metal::host::ThreadCtx& t, platform::metal::host::Attr a, uint32_t out[3]) {
  using platform::metal::host::Attr;
  const uint32_t* src = nullptr;
  uint32_t one = 0;
  switch (a) {
    case Attr::ThreadPositionInGrid: src = t.pos_in_grid; break;
    case Attr::ThreadPositionInThreadgroup: src = t.pos_in_group; break;
    case Attr::ThreadgroupPositionInGrid: src = t.group_pos; break;
    case Attr::ThreadsPerThreadgroup: src = t.group_size; break;
    case Attr::ThreadsPerGrid: src = t.grid_size; break;
    case Attr::ThreadgroupsPerGrid: src = t.groups; break;
    case Attr::ThreadIndexInThreadgroup: one = t.index_in_group; break;
    case Attr::ThreadIndexInSimdgroup: one = t.index_in_group % platform::metal::host::kSimdWidth; break;
    case Attr::SimdgroupIndexInThreadgroup: one = t.index_in_group / platform::metal::host::kSimdWidth; break;
    case Attr::ThreadsPerSimdgroup: one = platform::metal::host::kSimdWidth; break;
  }
  // src stays null just for the single-number attributes.
  if (src != nullptr) {
    std::memcpy(out, src, 3 * sizeof(uint32_t));
  } else {
    out[0] = one;
    out[1] = out[2] = 0;
  }
  return out[0];
}

}  // namespace ondrel_msl_host

namespace platform::metal::host {
namespace {
// A static inside a function is built on first use, so sources can register from static
// initializers of other files, whatever order those run in.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<const SourceRecord*>& registry() {
  static std::vector<const SourceRecord*> r;
  return r;
}
}  // namespace

// Keeps the pointer, so the record must outlive every lookup. The constant result lets a call
// initialize a variable.
bool register_source(const SourceRecord* record) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(record);
  return true;
}

const SourceRecord* find_source(const char* text, std::size_t length) {
  std::lock_guard lock(registry_mutex());
  for (const SourceRecord* r : registry())
    if (r->length == length && std::memcmp(r->text, text, length) == 0) return r;
  return nullptr;
}

}  // namespace platform::metal::host
