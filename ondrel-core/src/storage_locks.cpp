// Several storages locked together in one global order.
#include <exception>
#include <functional>
#include <utility>

#include "ondrel/panic.hpp"
#include "ondrel/tensor.hpp"

namespace ondrel {

StorageLocks::StorageLocks(std::span<const Entry> entries) {
  // Two operands read (most binary operations): their one or two cells, without the slot search.
  if (entries.size() == 2 && entries[0].mode == Mode::Read && entries[1].mode == Mode::Read) {
    StorageCell* a = entries[0].tensor->body_->storage.get();
    StorageCell* b = entries[1].tensor->body_->storage.get();
    entry_count_ = 2;
    writes_[0] = writes_[1] = false;
    slots_[0] = Slot{a, false};
    slots_[1] = Slot{b, false};
    slot_of_[0] = 0;
    slot_of_[1] = a == b ? 0 : 1;
    slot_count_ = a == b ? 1 : 2;
    lock_slots();
    return;
  }
  if (entries.size() > kMax) panic("StorageLocks: more than four storages");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    StorageCell* cell = entries[i].tensor->body_->storage.get();
    const bool write = entries[i].mode == Mode::Write;
    uint8_t s = 0;
    while (s < slot_count_ && slots_[s].cell != cell) ++s;
    if (s == slot_count_) slots_[slot_count_++] = Slot{cell, false};
    slots_[s].write = slots_[s].write || write;
    any_write_ = any_write_ || write;
    writes_[i] = write;
    slot_of_[i] = s;
  }
  entry_count_ = static_cast<uint8_t>(entries.size());
  lock_slots();
}

void StorageLocks::lock_slots() {
  auto lock = [](const Slot& slot) {
    if (slot.write)
      slot.cell->mutex_.lock();
    else
      slot.cell->mutex_.lock_shared();
  };
  if (slot_count_ == 1) {
    lock(slots_[0]);
  } else if (slot_count_ == 2) {
    const std::size_t first = std::less<const StorageCell*>()(slots_[1].cell, slots_[0].cell) ? 1 : 0;
    lock(slots_[first]);
    lock(slots_[1 - first]);
  } else {
    // Lock in address order; the slots themselves keep their places, so the
    // order is taken through an index. At most four slots: an insertion sort.
    std::array<std::size_t, kMax> order{};
    for (std::size_t i = 0; i < slot_count_; ++i) order[i] = i;
    for (std::size_t i = 1; i < slot_count_; ++i)
      for (std::size_t k = i; k > 0 && std::less<const StorageCell*>()(slots_[order[k]].cell, slots_[order[k - 1]].cell);
           --k)
        std::swap(order[k], order[k - 1]);
    for (std::size_t k = 0; k < slot_count_; ++k) lock(slots_[order[k]]);
  }
  for (std::size_t s = 0; s < slot_count_; ++s)
    if (slots_[s].cell->poisoned()) {
      // Nothing was written under these locks: let them go unpoisoned.
      any_write_ = false;
      unlock_slots();
      StorageCell::refuse_poisoned();
    }
  if (any_write_) exceptions_ = std::uncaught_exceptions();
}

void StorageLocks::unlock_slots() noexcept {
  // Unwinding with a write lock held: that storage may be half written.
  const bool unwinding = any_write_ && std::uncaught_exceptions() > exceptions_;
  for (std::size_t s = slot_count_; s-- > 0;) {
    StorageCell* cell = slots_[s].cell;
    if (slots_[s].write) {
      if (unwinding) cell->poisoned_.store(true, std::memory_order_release);
      cell->mutex_.unlock();
    } else {
      cell->mutex_.unlock_shared();
    }
  }
  slot_count_ = 0;
}

StorageLocks::~StorageLocks() { unlock_slots(); }

const Storage& StorageLocks::read(std::size_t i) const {
  if (i >= entry_count_) panic("StorageLocks: no such entry");
  return slots_[slot_of_[i]].cell->storage_;
}

Storage& StorageLocks::write(std::size_t i) const {
  if (i >= entry_count_ || !writes_[i]) panic("StorageLocks: entry not locked for writing");
  return slots_[slot_of_[i]].cell->storage_;
}

}  // namespace ondrel
