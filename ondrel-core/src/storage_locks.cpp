// Several storages locked together in one global order.
#include <algorithm>
#include <functional>

#include "ondrel/panic.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {

StorageLocks::StorageLocks(std::span<const Entry> entries) {
  if (entries.size() > kMax) panic("StorageLocks: more than four storages");
  if (entries.size() == 2 && entries[0].mode == Mode::Read && entries[1].mode == Mode::Read) {
    // Two operands read (a binary operation): one cell, or two taken in
    // address order, without the general slot search and sort.
    StorageCell* a = entries[0].tensor->body_->storage.get();
    StorageCell* b = entries[1].tensor->body_->storage.get();
    entry_count_ = 2;
    slots_[0].cell = a;
    if (a == b) {
      slot_count_ = 1;
      slots_[0].reader.emplace(a->read());
      return;
    }
    slots_[1].cell = b;
    slot_of_[1] = 1;
    slot_count_ = 2;
    const std::size_t first = std::less<const StorageCell*>()(b, a) ? 1 : 0;
    slots_[first].reader.emplace(slots_[first].cell->read());
    slots_[1 - first].reader.emplace(slots_[1 - first].cell->read());
    return;
  }
  if (entries.size() == 2 && entries[0].mode == Mode::Write && entries[1].mode == Mode::Read) {
    // One tensor updated from another (an in-place binary operation): the
    // same steps as below without the slot search and sort.
    StorageCell* w = entries[0].tensor->body_->storage.get();
    StorageCell* r = entries[1].tensor->body_->storage.get();
    entry_count_ = 2;
    writes_[0] = true;
    slots_[0].cell = w;
    slots_[0].write = true;
    if (w == r) {
      slot_count_ = 1;
      slots_[0].writer.emplace(w->write());
      return;
    }
    slots_[1].cell = r;
    slot_of_[1] = 1;
    slot_count_ = 2;
    if (std::less<const StorageCell*>()(r, w)) {
      slots_[1].reader.emplace(r->read());
      slots_[0].writer.emplace(w->write());
    } else {
      slots_[0].writer.emplace(w->write());
      slots_[1].reader.emplace(r->read());
    }
    return;
  }
  for (const Entry& e : entries) {
    StorageCell* cell = e.tensor->body_->storage.get();
    std::size_t s = 0;
    while (s < slot_count_ && slots_[s].cell != cell) ++s;
    if (s == slot_count_) slots_[slot_count_++].cell = cell;
    slots_[s].write = slots_[s].write || e.mode == Mode::Write;
    writes_[entry_count_] = e.mode == Mode::Write;
    slot_of_[entry_count_++] = s;
  }
  // Lock in address order; the slots themselves keep their places, so the
  // order is taken through an index.
  std::array<std::size_t, kMax> order{};
  for (std::size_t i = 0; i < slot_count_; ++i) order[i] = i;
  // At most four slots: an insertion sort.
  for (std::size_t i = 1; i < slot_count_; ++i)
    for (std::size_t k = i; k > 0 && std::less<const StorageCell*>()(slots_[order[k]].cell, slots_[order[k - 1]].cell);
         --k)
      std::swap(order[k], order[k - 1]);
  for (std::size_t k = 0; k < slot_count_; ++k) {
    Slot& slot = slots_[order[k]];
    if (slot.write)
      slot.writer.emplace(slot.cell->write());
    else
      slot.reader.emplace(slot.cell->read());
  }
}

StorageLocks::~StorageLocks() {
  for (std::size_t s = slot_count_; s-- > 0;) {
    slots_[s].writer.reset();
    slots_[s].reader.reset();
  }
}

const Storage& StorageLocks::read(std::size_t i) const {
  if (i >= entry_count_) panic("StorageLocks: no such entry");
  const Slot& slot = slots_[slot_of_[i]];
  return slot.write ? **slot.writer : **slot.reader;
}

Storage& StorageLocks::write(std::size_t i) const {
  if (i >= entry_count_ || !writes_[i]) panic("StorageLocks: entry not locked for writing");
  return **slots_[slot_of_[i]].writer;
}

}  // namespace ondrel
