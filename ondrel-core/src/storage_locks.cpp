// Several storages locked together in one global order.
#include <algorithm>
#include <functional>

#include "ondrel/panic.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {

StorageLocks::StorageLocks(std::span<const Entry> entries) {
  if (entries.size() > kMax) panic("StorageLocks: more than four storages");
  if (entries.size() == 2 && entries[1].mode == Mode::Read) {
    // Two operands read (a binary operation), or one updated from another
    // (an in-place one): one cell, or two taken in address order, without
    // the general slot search and sort.
    StorageCell* a = entries[0].tensor->body_->storage.get();
    StorageCell* b = entries[1].tensor->body_->storage.get();
    const bool write = entries[0].mode == Mode::Write;
    auto lock = [](Slot& slot) {
      if (slot.write)
        slot.writer.emplace(slot.cell->write());
      else
        slot.reader.emplace(slot.cell->read());
    };
    entry_count_ = 2;
    writes_[0] = write;
    slots_[0].cell = a;
    slots_[0].write = write;
    if (a == b) {
      slot_count_ = 1;
      lock(slots_[0]);
      return;
    }
    slots_[1].cell = b;
    slot_of_[1] = 1;
    slot_count_ = 2;
    const std::size_t first = std::less<const StorageCell*>()(b, a) ? 1 : 0;
    lock(slots_[first]);
    lock(slots_[1 - first]);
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
