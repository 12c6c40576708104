// What every direct call checks before it serves a call without the door:
// the door would consult nothing (no torch-dispatch mode held, no capture
// recording) and the autograd bookkeeping would record nothing for the
// operand.
#pragma once
#include <atomic>

#include "aten/dispatch/door.hpp"
#include "aten/dispatch/hooks.hpp"
#include "tensor/tensor.hpp"

namespace torch_c::aten {

inline bool direct_calm() { return dispatch_modes_quiet() && !hooks::CAPTURING.load(std::memory_order_relaxed); }

// Whether a call taking `t` would be marked and recorded for autograd.
inline bool direct_records(const tensor::PyTensorBase& t) {
  return tensor::grad_enabled() && (t.requires_grad() || t.from_op().has_value());
}

}  // namespace torch_c::aten
