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
#include "tensor/tensor.hpp"

namespace torch_c::aten {

inline bool direct_calm() { return dispatch_modes_quiet() && !hooks::CAPTURING.load(std::memory_order_relaxed); }

// Whether a call taking `t` would be marked and recorded for autograd.
inline bool direct_records(const tensor::PyTensorBase& t) {
  return tensor::grad_enabled() && tensor::in_graph(t);
}

// A direct call's tensor operand, borrowed, with its dense engine tensor.
struct DirectOperand {
  tensor::SharedBorrow self;
  const ondrel::Tensor& x;
};

// `o` as the operand of a direct call: exactly torch.Tensor (or, for the
// receiver of an in-place update, exactly torch.nn.Parameter), a dense CPU
// payload, nothing to record; none otherwise (or while the door would
// consult anything).
inline std::optional<DirectOperand> direct_operand(PyObject* o, bool parameter_ok = false) {
  if (!(plain_for_door(o) || (parameter_ok && exact_parameter(o))) || !direct_calm()) return std::nullopt;
  std::optional<tensor::SharedBorrow> b = tensor::try_borrow(o);
  if (!b || (*b)->kind() != tensor::ReprKind::Dense || direct_records(**b)) return std::nullopt;
  const ondrel::Tensor& x = std::get<ondrel::Tensor>((*b)->repr());
  if (!x.device().is_cpu()) return std::nullopt;
  return DirectOperand{std::move(*b), x};
}

}  // namespace torch_c::aten
