// The keys under which the tapes and the version table know storages, and
// the versions themselves.
//
// A storage is found by the memory its elements lie in (so that storages of
// other element types over the same block share versions), or, without host
// memory (empty, or on a device), by the address of its engine storage. An
// address outlives its storage: the allocator hands it to the next one. So a
// key names one life of an address, not the address: each life gets a serial
// of its own, which lasts while a storage cell seen at the address still
// lives (an engine watch, Tensor::storage_watch, expires with the last tensor
// body of its cell). Once they are all gone, the next storage there starts a
// new life, and every record kept under the old key -- its version, a tape's
// write record, a thread's own writes -- no longer applies to anything.
#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "autograd/recorder.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::autograd {
namespace {

// One life of an address: its key and the storage cells seen there in it.
struct StorageLife {
  uint64_t key = 0;
  std::vector<std::weak_ptr<const void>> cells;
};

// The lives by address, the address of each live key and the versions by key.
// Looked up on every recorded call and write: hashed, not ordered. No other
// lock is taken while this one is held.
struct StorageLives {
  std::mutex mutex;
  std::unordered_map<uintptr_t, StorageLife> by_address;
  std::unordered_map<uint64_t, uintptr_t> address_of_key;
  std::unordered_map<uint64_t, uint64_t> versions;
  uint64_t next_key = 1;
  // The table is swept for ended lives when it grows past this.
  std::size_t sweep_at = 1024;
};

StorageLives& lives_table() {
  static StorageLives* l = new StorageLives();  // used from thread exits: never destroyed
  return *l;
}

// The writes the calling thread made into each storage, by key; swept for
// ended lives when it grows past `t_sweep_at`.
thread_local std::unordered_map<uint64_t, uint64_t> t_own_versions;
thread_local std::size_t t_sweep_at = 1024;
// Every version step any thread made, and those the calling thread made.
std::atomic<uint64_t> g_all_writes{0};
thread_local uint64_t t_own_writes = 0;

bool life_goes_on(const StorageLife& life) {
  for (const std::weak_ptr<const void>& c : life.cells)
    if (!c.expired()) return true;
  return false;
}

// Forgets everything kept under a life's key (the lock held).
void end_storage_life(StorageLives& l, const StorageLife& life) {
  l.address_of_key.erase(life.key);
  l.versions.erase(life.key);
}

// Drops the lives whose cells are all gone (the lock held).
void sweep_ended_lives(StorageLives& l) {
  for (auto it = l.by_address.begin(); it != l.by_address.end();) {
    if (life_goes_on(it->second)) {
      ++it;
      continue;
    }
    end_storage_life(l, it->second);
    it = l.by_address.erase(it);
  }
  l.sweep_at = std::max<std::size_t>(1024, 2 * l.by_address.size());
}

// The key of the storage at `address` whose cell `watch` watches, from the
// table of lives.
uint64_t life_key(uintptr_t address, const std::weak_ptr<const void>& watch) {
  const void* cell = watch.lock().get();
  StorageLives& l = lives_table();
  std::lock_guard<std::mutex> lock(l.mutex);
  auto [it, fresh] = l.by_address.try_emplace(address);
  StorageLife& life = it->second;
  // The address's entry under an ended key serves the new one: no
  // allocation for a storage that takes over a dead one's memory.
  decltype(l.address_of_key)::node_type entry;
  if (!fresh) {
    bool alive = false;
    for (const std::weak_ptr<const void>& c : life.cells) {
      std::shared_ptr<const void> held = c.lock();
      if (!held) continue;
      if (held.get() == cell) return life.key;
      alive = true;
    }
    if (alive) {
      // Another cell over the same live memory (a view of other bytes).
      std::erase_if(life.cells, [](const std::weak_ptr<const void>& c) { return c.expired(); });
      life.cells.push_back(watch);
      return life.key;
    }
    entry = l.address_of_key.extract(life.key);
    end_storage_life(l, life);
  }
  life.key = l.next_key++;
  life.cells.assign(1, watch);
  if (entry) {
    entry.key() = life.key;
    l.address_of_key.insert(std::move(entry));
  } else {
    l.address_of_key[life.key] = address;
  }
  if (l.by_address.size() > l.sweep_at) sweep_ended_lives(l);
  return life.key;
}

// The calling thread's latest keys by cell. A cell keeps its key while it
// lives, and an entry's watch keeps the cell's control block, so no other
// cell is taken for it while the entry stays. Room for the storages of a
// small model's step, so that its parameters, inputs and the results it reads
// again are found without the table's lock. Reached once per look-up (a
// thread-local is an address computation of its own on each access).
struct RecentKey {
  std::weak_ptr<const void> cell;
  uint64_t key = 0;
};
struct RecentKeys {
  std::array<RecentKey, 32> entries;
  std::size_t next = 0;

  // The latest key of the cell `watch` watches, or zero.
  uint64_t find(const std::weak_ptr<const void>& watch) const {
    for (const RecentKey& r : entries)
      if (r.key && !r.cell.owner_before(watch) && !watch.owner_before(r.cell)) return r.key;
    return 0;
  }
  void add(std::weak_ptr<const void> watch, uint64_t key) {
    entries[next] = RecentKey{std::move(watch), key};
    next = (next + 1) % entries.size();
  }
};
// On the heap, so that the thread's block of the module's thread-locals
// stays small: the thread-local itself is one pointer.
RecentKeys& recent_keys() {
  thread_local std::unique_ptr<RecentKeys> keys;
  if (!keys) keys = std::make_unique<RecentKeys>();
  return *keys;
}

}  // namespace

namespace {

// The address a storage is known by: the memory its elements lie in, or the
// engine storage's own address without host memory.
uintptr_t storage_address_of(const ondrel::Tensor& t) {
  uintptr_t address = 0;
  ondrel::StorageReadGuard g = t.storage();
  const ondrel::CpuStorage* cpu = g->as_cpu();
  if (cpu && cpu->len()) address = tensor::storage_address(*g, 1).base;
  if (!address) address = reinterpret_cast<uintptr_t>(&*g);
  return address;
}

// The storage address of a dense or complex tensor object (a complex pair
// by its real plane's storage, which its imaginary plane shares once the
// pair is interleaved); none for any other object.
template <typename F>
auto with_keyed_tensor(const tensor::PyTensorBase& t, F&& f)
    -> std::optional<decltype(f(std::declval<const ondrel::Tensor&>()))> {
  const tensor::ReprKind kind = t.kind();
  if (kind != tensor::ReprKind::Dense && kind != tensor::ReprKind::Complex) return std::nullopt;
  try {
    return f(kind == tensor::ReprKind::Dense ? t.tensor() : std::get<tensor::ComplexRepr>(t.repr()).re);
  } catch (...) {
    return std::nullopt;
  }
}
template <typename F>
auto with_keyed_tensor(PyObject* o, F&& f) -> std::optional<decltype(f(std::declval<const ondrel::Tensor&>()))> {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o);
  if (!b) return std::nullopt;
  return with_keyed_tensor(**b, std::forward<F>(f));
}

}  // namespace

uint64_t storage_key_of(const ondrel::Tensor& t) {
  // A cell the thread met lately keeps its key: its address is not needed.
  std::weak_ptr<const void> watch = t.storage_watch();
  RecentKeys& recent = recent_keys();
  if (const uint64_t key = recent.find(watch)) return key;
  const uint64_t key = life_key(storage_address_of(t), watch);
  recent.add(std::move(watch), key);
  return key;
}

std::optional<uint64_t> storage_key(PyObject* o) {
  return with_keyed_tensor(o, [](const ondrel::Tensor& t) { return storage_key_of(t); });
}

std::optional<uint64_t> storage_key(const tensor::PyTensorBase& t) {
  return with_keyed_tensor(t, [](const ondrel::Tensor& x) { return storage_key_of(x); });
}

std::optional<uintptr_t> live_storage_address(PyObject* o) {
  return with_keyed_tensor(o, [](const ondrel::Tensor& t) { return storage_address_of(t); });
}

bool storage_lives(uint64_t key) {
  StorageLives& l = lives_table();
  std::lock_guard<std::mutex> lock(l.mutex);
  auto at = l.address_of_key.find(key);
  if (at == l.address_of_key.end()) return false;
  auto it = l.by_address.find(at->second);
  return it != l.by_address.end() && it->second.key == key && life_goes_on(it->second);
}

std::optional<Stamp> stamp_of(PyObject* o) {
  std::optional<uint64_t> key = storage_key(o);
  if (!key) return std::nullopt;
  auto own = t_own_versions.find(*key);
  const uint64_t mine = own == t_own_versions.end() ? 0 : own->second;
  // While every version step so far was this thread's, the key's version is
  // the count of its own writes into it: the table need not be asked. (A
  // live key's own count is exact; keys are never given again, so the
  // counts of ended lives the thread still keeps name nothing live.) A step
  // another thread takes after this load is ordered after this stamp, as it
  // would be had the table's lock been taken first.
  if (g_all_writes.load() == t_own_writes) return Stamp{*key, mine, mine};
  StorageLives& l = lives_table();
  std::lock_guard<std::mutex> lock(l.mutex);
  auto it = l.versions.find(*key);
  return Stamp{*key, it == l.versions.end() ? 0 : it->second, mine};
}

bool only_own_writes() { return g_all_writes.load() == t_own_writes; }

void bump(uint64_t key) {
  ++t_own_writes;
  g_all_writes.fetch_add(1);
  ++t_own_versions[key];
  StorageLives& l = lives_table();
  std::lock_guard<std::mutex> lock(l.mutex);
  ++l.versions[key];
  if (t_own_versions.size() > t_sweep_at) {
    // A key whose life ended has no version left.
    std::erase_if(t_own_versions, [&](const auto& e) { return !l.versions.count(e.first); });
    t_sweep_at = std::max<std::size_t>(1024, 2 * t_own_versions.size());
  }
}

}  // namespace torch_c::autograd
