#include "tensor/update_turn.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "python/gil.hpp"
#include "tensor/tensor.hpp"
#include "tensor/tensor_internal.hpp"

namespace torch_c::tensor {
namespace {

constexpr std::size_t kTurns = 64;
std::array<std::mutex, kTurns> g_turns;
thread_local bool t_turn_held = false;

// The address of the memory the receiver's elements lie in: the same for
// every tensor over it, whatever its element type (view(dtype) gives a cell
// of its own over the same block).
std::optional<uintptr_t> memory_of(PyObject* receiver) {
  std::optional<SharedBorrow> b = try_borrow(receiver);
  if (!b) return std::nullopt;
  const ondrel::Tensor* t = nullptr;
  if ((*b)->kind() == ReprKind::Dense) t = &(*b)->tensor();
  if (const auto* c = std::get_if<ComplexRepr>(&(*b)->repr())) t = &c->re;
  if (!t) return std::nullopt;
  ondrel::StorageReadGuard g = t->storage();
  return storage_address(*g, 1).base;
}

}  // namespace

UpdateTurn::UpdateTurn(PyObject* receiver) {
  if (t_turn_held || !is_tensor(receiver)) return;
  std::optional<uintptr_t> memory = memory_of(receiver);
  if (!memory) return;
  std::mutex& m = g_turns[std::hash<uintptr_t>{}(*memory >> 4) % kTurns];
  if (!m.try_lock()) {
    AllowThreads allow;
    m.lock();
    waited_ = true;
  }
  held_ = &m;
  t_turn_held = true;
}

UpdateTurn::~UpdateTurn() {
  if (!held_) return;
  t_turn_held = false;
  held_->unlock();
}

}  // namespace torch_c::tensor
