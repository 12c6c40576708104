// What every direct call checks before it serves a call without the door:
// the door would consult nothing (no torch-dispatch mode held, no capture
// recording) and the autograd bookkeeping would record nothing for the
// operand.
#pragma once
#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/hooks.hpp"
#include "python/thread_state.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

inline bool direct_calm() { return dispatch_modes_quiet() && !hooks::CAPTURING.load(std::memory_order_relaxed); }

// A direct call's tensor operand, borrowed, with its dense engine tensor.
struct DirectOperand {
  tensor::SharedBorrow self;
  const ondrel::Tensor& x;
  // The calling thread's grad mode and tag, read with the call's other facts.
  bool grad_on;
  uint32_t thread_tag;
};

// `o`'s dense CPU payload, borrowed, when a call under grad mode `grad_on`
// has nothing of it to record; none otherwise.
inline std::optional<DirectOperand> dense_cpu_operand(PyObject* o, bool grad_on, uint32_t thread_tag) {
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o, thread_tag);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense || (grad_on && tensor::in_graph(**b))) return std::nullopt;
  const ondrel::Tensor& x = std::get<ondrel::Tensor>((*b)->repr());
  if (!x.device().is_cpu()) return std::nullopt;
  return DirectOperand{std::move(*b), x, grad_on, thread_tag};
}

// `o` as the operand of a direct call: exactly torch.Tensor (or, for the
// receiver of an in-place update, exactly torch.nn.Parameter), a dense CPU
// payload, nothing to record; none otherwise (or while the door would
// consult anything).
inline std::optional<DirectOperand> direct_operand(PyObject* o, bool parameter_ok = false) {
  if (!(plain_for_door(o) || (parameter_ok && exact_parameter(o))) || !direct_calm()) return std::nullopt;
  ThreadState& state = thread_state();
  return dense_cpu_operand(o, state.grad_enabled, thread_tag(state));
}

// `o` as a further operand of the call whose first operand `first` is: the
// same conditions, where the call's own facts (no mode held, no capture
// recording, the grad mode) are those read for `first` (no Python code runs
// between the two looks).
inline std::optional<DirectOperand> further_direct_operand(PyObject* o, const DirectOperand& first) {
  if (!plain_for_door(o)) return std::nullopt;
  return dense_cpu_operand(o, first.grad_on, first.thread_tag);
}

}  // namespace torch_c::aten
